// The platform pieces the serial driver relies on: the processor's interrupt mask pair excludes other
// threads, a chosen wait can be made to fail, and the library's load entry leaves the zones alone.
#include "uart_fixture.h"

#include <atomic>

#include "kv_cpu.h"

using namespace uarttest;

namespace {

TEST(CpuInterruptMask, ExcludesOtherThreadsAndDoesNotNest) {
    DisableCpuInterrupts();
    DisableCpuInterrupts();  // the same thread: no nesting, no deadlock
    std::atomic<bool> entered{false};
    std::thread other([&] {
        DisableCpuInterrupts();
        entered = true;
        EnableCpuInterrupts();
    });
    Sleep(50);
    EXPECT_FALSE(entered);
    EXPECT_TRUE(kv::CpuIrqMasked());
    EnableCpuInterrupts();  // one call gives it back
    other.join();
    EXPECT_TRUE(entered);
    EXPECT_FALSE(kv::CpuIrqMasked());
}

TEST(WaitFault, FailsOnlyTheChosenThreadsWait) {
    HANDLE e = CreateEventW(nullptr, TRUE, TRUE, nullptr);
    char site[64];
    snprintf(site, sizeof site, "WaitForSingleObject:%08X", (unsigned)GetCurrentThreadId());
    kv::FaultFailNth(site, 2);
    DWORD otherResult = WAIT_FAILED;
    std::thread other([&] { otherResult = WaitForSingleObject(e, 0); });
    other.join();
    EXPECT_EQ(otherResult, WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_FAILED);
    EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_OBJECT_0);
    kv::FaultReset();
    CloseHandle(e);
}

class LoadEntry : public UartTest {};

TEST_F(LoadEntry, ZonesStayUnregisteredUntilDllEntryRuns) {
    ASSERT_TRUE(rig.LoadImage("[HKEY_LOCAL_MACHINE\\DebugZones]\n\"Serial\"=dword:FFFF\n"));
    ASSERT_TRUE(Start());
    HANDLE h = OpenCom();
    ASSERT_TRUE(SetCommMask(h, EV_RXCHAR));
    // The default mask 0xF1BF, not the registry's: Function and Events on, Infrared (bit 10) off.
    EXPECT_TRUE(kv::LogContains("+COM_Init"));
    EXPECT_TRUE(kv::LogContains(" SetWaitMask - mask x1"));
    EXPECT_TRUE(EscapeCommFunction(h, SETIR));
    EXPECT_FALSE(kv::LogContains("IOCTL Enable IR not supported"));
    EXPECT_FALSE(kv::LogContains("serial port process attach"));
    HMODULE lib = LoadLibraryW(u"uartport.dll");
    ASSERT_TRUE(lib);
    auto entry = reinterpret_cast<BOOL (*)(HANDLE, DWORD, LPVOID)>(
        reinterpret_cast<void (*)(void)>(GetProcAddressW(lib, u"DllEntry")));
    ASSERT_TRUE(entry);
    EXPECT_TRUE(entry(lib, DLL_PROCESS_ATTACH, nullptr));
    EXPECT_TRUE(kv::LogContains("serial port process attach"));
    EXPECT_TRUE(EscapeCommFunction(h, SETIR));  // the registry's mask is in force now
    EXPECT_TRUE(kv::LogContains("IOCTL Enable IR not supported"));
    EXPECT_TRUE(entry(lib, DLL_PROCESS_DETACH, nullptr));
    EXPECT_TRUE(kv::LogContains("process detach called"));
    FreeLibrary(lib);
}

}  // namespace
