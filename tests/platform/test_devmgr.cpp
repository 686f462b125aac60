// Device manager: activation from registry keys, stream handles, deactivation, boot order, power.
#include <gtest/gtest.h>

#include "kv_host.h"
#include "kv_rig.h"

namespace {

// The driver answers this code by copying the input to the output and returning the count. The one
// below takes no input and returns the number of open handles as a LONG.
const DWORD IOCTL_TST_ECHO = CTL_CODE(0x8000, 1, METHOD_BUFFERED, FILE_ANY_ACCESS);
const DWORD IOCTL_TST_OPENS = CTL_CODE(0x8000, 2, METHOD_BUFFERED, FILE_ANY_ACCESS);

// The keys are not listed in boot order. "Order" sorts them as TstEarly, Broken, Tst, Missing, so
// a boot that followed the listing would be noticed, and the failing Broken sits between two
// drivers that must still load. TstEarly spells the same library in another case. Touch has no
// "Dll" and so cannot become a device.
const char *kImage = R"(
[HKEY_LOCAL_MACHINE\Drivers\BuiltIn\Tst]
"Dll"="testdrv.dll"
"Prefix"="TST"
"Index"=dword:1
"Order"=dword:20

[HKEY_LOCAL_MACHINE\Drivers\BuiltIn\TstEarly]
"Dll"="TestDrv.DLL"
"Prefix"="TST"
"Index"=dword:2
"Order"=dword:5

[HKEY_LOCAL_MACHINE\Drivers\BuiltIn\Broken]
"Dll"="testdrv.dll"
"Prefix"="TST"
"Index"=dword:3
"Order"=dword:10
"FailInit"=dword:1

[HKEY_LOCAL_MACHINE\Drivers\BuiltIn\Missing]
"Dll"="nosuchdriver.dll"
"Prefix"="NOP"
"Order"=dword:30

[HKEY_LOCAL_MACHINE\Drivers\BuiltIn\Touch]
"Priority256"=dword:109
)";

// Each test starts with the driver keys loaded but no device active, and activates what it needs.
// Most then compare the resource counts with the baseline after the last deactivation.
class DevMgr : public kvtest::RigTest {
protected:
    // A fatal failure in SetUp keeps the test body from running, so a bad image is reported here
    // with its own message and not as a string of failed activations.
    void SetUp() override { ASSERT_TRUE(rig.LoadImage(kImage)) << rig.Error(); }
    // The share mode is 0, yet a second open of the same device succeeds, as the test with two
    // handles relies on.
    HANDLE Open(const char16_t *name) {
        return CreateFileW(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    }
    // Reads one of the driver's exported counters through a library reference of its own. While a
    // device is active that reference is an extra one, so the load and release here do not disturb
    // the counters. With no other holder, the load made here is what brings the library in.
    LONG Global(const char16_t *symbol) {
        HMODULE m = LoadLibraryW(u"testdrv.dll");
        EXPECT_NE(m, nullptr);
        LONG *p = (LONG *)GetProcAddressW(m, symbol);
        EXPECT_NE(p, nullptr);
        // The value is copied before the release, because the pointer leads into the library's
        // data and may not be used once the library is gone. The -1 marks a missing symbol.
        LONG v = p ? *p : -1;
        FreeLibrary(m);
        return v;
    }
    const kv::Resources &base = rig.Baseline();
};

TEST_F(DevMgr, ActivatesNamesTheDeviceAndServesStreamCalls) {
    HANDLE dev = ActivateDeviceEx(u"Drivers\\BuiltIn\\Tst", nullptr, 0, nullptr);
    ASSERT_NE(dev, nullptr);
    auto devices = kv::Devices();
    ASSERT_EQ(devices.size(), 1u);
    // The name is built from the key: prefix "TST", index 1 and a colon.
    EXPECT_EQ(devices[0].name, "TST1:");

    // The active key names the device key and the device.
    HKEY active = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, kv::Widen(devices[0].activeKey.c_str()).c_str(), 0, 0, &active),
              ERROR_SUCCESS);
    WCHAR value[64];
    // The registry counts in bytes, so this is the size of the whole array and not its 64
    // characters.
    DWORD size = sizeof(value);
    ASSERT_EQ(RegQueryValueExW(active, u"Name", nullptr, nullptr, (LPBYTE)value, &size), ERROR_SUCCESS);
    EXPECT_EQ(std::u16string(value), u"TST1:");
    RegCloseKey(active);

    // The name is given in lower case on purpose: device names match without regard to case.
    HANDLE h = Open(u"tst1:");
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    BYTE in[3] = {7, 8, 9}, out[3] = {};
    DWORD got = 0;
    EXPECT_TRUE(DeviceIoControl(h, IOCTL_TST_ECHO, in, 3, out, 3, &got, nullptr));
    EXPECT_EQ(got, 3u);
    EXPECT_EQ(out[2], 9);
    // A null returned-count pointer reaches the driver as null.
    EXPECT_TRUE(DeviceIoControl(h, IOCTL_TST_ECHO, in, 3, out, 3, nullptr, nullptr));

    BYTE buf[4];
    // The test driver's data holds each byte's own offset, at least here: reading 4 bytes from
    // position 60 yields 63 as the last one, so the value proves that the seek took effect.
    EXPECT_EQ(SetFilePointer(h, 60, nullptr, FILE_BEGIN), 60u);
    ASSERT_TRUE(ReadFile(h, buf, 4, &got, nullptr));
    EXPECT_EQ(got, 4u);
    EXPECT_EQ(buf[3], 63);
    // A position before the beginning is refused and reported through the return value.
    EXPECT_EQ(SetFilePointer(h, -1, nullptr, FILE_BEGIN), INVALID_SET_FILE_POINTER);
    // A refused write reports nothing written, not the count a former call left in the caller's word.
    EXPECT_FALSE(WriteFile(h, buf, 4, &got, nullptr));
    EXPECT_EQ(got, 0u);

    // The handle goes first, so the deactivation below can finish at once and the device list is
    // empty right after it.
    EXPECT_TRUE(CloseHandle(h));
    EXPECT_TRUE(DeactivateDevice(dev));
    EXPECT_TRUE(kv::Devices().empty());
    EXPECT_EQ(kv::Snapshot(), base) << kv::ResourceDiff(base, kv::Snapshot());
    // The library was attached once and detached once.
    EXPECT_EQ(Global(u"TstAttach"), 1);
}

// Top-level buffers are checked before the driver runs: one below 64 KiB or in a range marked bad, with a
// nonzero size, fails the call with ERROR_INVALID_PARAMETER and the driver never sees it. A zero size and a
// null buffer are the driver's to judge.
TEST_F(DevMgr, UnreachableTopLevelBuffersNeverReachTheDriver) {
    HANDLE dev = ActivateDeviceEx(u"Drivers\\BuiltIn\\Tst", nullptr, 0, nullptr);
    ASSERT_NE(dev, nullptr);
    HANDLE h = Open(u"TST1:");
    ASSERT_NE(h, INVALID_HANDLE_VALUE);

    // The marked part is bytes 32 to 39. Reading 4 bytes at 28 ends at byte 31 and is allowed,
    // while 4 bytes at 30 reach byte 33 and are refused. The array is static, so the marked
    // address cannot become part of another stack frame.
    static BYTE bad[64];
    BYTE good[4] = {1, 2, 3, 4};
    kv::BadRangeAdd(bad + 32, 8);
    // 0x100 is 256, far below the 64 KiB limit. It is never dereferenced by the test.
    BYTE *low = (BYTE *)(uintptr_t)0x100;
    enum class Call { IoctlIn, IoctlOut, Read, Write };
    struct Case {
        const char *what;
        Call call;
        BYTE *buf;
        DWORD size;
        bool refused;
    } cases[] = {
        {"ioctl in, low", Call::IoctlIn, low, 4, true},
        {"ioctl out, low", Call::IoctlOut, low, 4, true},
        {"ioctl in, overlaps a bad range", Call::IoctlIn, bad + 30, 4, true},
        {"ioctl out, inside a bad range", Call::IoctlOut, bad + 36, 2, true},
        {"read, low", Call::Read, low, 4, true},
        {"read, bad range", Call::Read, bad + 39, 1, true},
        {"write, low", Call::Write, low, 4, true},
        {"write, bad range", Call::Write, bad + 28, 8, true},
        {"ioctl in, null: the driver's missing buffer", Call::IoctlIn, nullptr, 4, false},
        {"read, beside the bad range", Call::Read, bad + 28, 4, false},
        {"read, low with size 0", Call::Read, low, 0, false},
        {"ioctl out, low with size 0", Call::IoctlOut, low, 0, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The driver counts the stream calls it receives. The difference across one call tells
        // whether it got there, which the return value alone cannot: a failure could come from the
        // driver itself.
        LONG before = Global(u"TstStreamCalls");
        // Cleared so that ERROR_INVALID_PARAMETER left over from the case before cannot satisfy
        // the check below.
        SetLastError(ERROR_SUCCESS);
        // A nonzero start value, so that a count of 0 after a refused transfer must have been
        // written by the call.
        const DWORD kStale = 0xA5A5A5A5u;
        DWORD got = kStale;
        BOOL ok = FALSE;
        switch (c.call) {
        case Call::IoctlIn: ok = DeviceIoControl(h, IOCTL_TST_ECHO, c.buf, c.size, good, 4, &got, nullptr); break;
        // The input size is 0, which leaves the output buffer as the only one under test.
        case Call::IoctlOut: ok = DeviceIoControl(h, IOCTL_TST_ECHO, good, 0, c.buf, c.size, &got, nullptr); break;
        case Call::Read: ok = ReadFile(h, c.buf, c.size, &got, nullptr); break;
        case Call::Write: ok = WriteFile(h, c.buf, c.size, &got, nullptr); break;
        }
        LONG reached = Global(u"TstStreamCalls") - before;
        if (c.refused) {
            EXPECT_FALSE(ok);
            EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
            EXPECT_EQ(reached, 0);
            // Only reads and writes promise a zeroed count on refusal; for a refused control call
            // the count is not checked.
            if (c.call == Call::Read || c.call == Call::Write) {
                EXPECT_EQ(got, 0u) << "a refused transfer reports bytes moved";
            }
        } else {
            // Says only that the driver was called once. Whether it then accepted a null buffer or
            // a zero size is its own decision, so ok is not checked.
            EXPECT_EQ(reached, 1);
        }
    }
    // The word a call returns its count in is the caller's too: one the caller cannot own refuses the call
    // before the driver runs; one at an odd address takes the count.
    BYTE word[8] = {};
    // Here the data buffers are good and only the count pointer varies, so a refusal can come from
    // nothing else. A count at bad + 30 covers bytes 30 to 33 and is refused for its last two.
    struct CountCase {
        const char *what;
        Call call;
        BYTE *count;
        bool refused;
    } counts[] = {
        {"ioctl, count word low", Call::IoctlIn, low, true},
        {"ioctl, count word in a bad range", Call::IoctlIn, bad + 34, true},
        {"read, count word overlapping a bad range", Call::Read, bad + 30, true},
        {"write, count word low", Call::Write, low, true},
        {"read, count word at an odd address", Call::Read, word + 1, false},
        {"write, count word at an odd address", Call::Write, word + 3, false},
    };
    for (const CountCase &c : counts) {
        SCOPED_TRACE(c.what);
        LONG before = Global(u"TstStreamCalls");
        LPDWORD count = reinterpret_cast<LPDWORD>(c.count);
        BYTE data[4] = {};
        SetLastError(ERROR_SUCCESS);
        BOOL ok = FALSE;
        switch (c.call) {
        case Call::IoctlIn:
        case Call::IoctlOut: ok = DeviceIoControl(h, IOCTL_TST_ECHO, good, 4, data, 4, count, nullptr); break;
        case Call::Read: ok = ReadFile(h, data, 1, count, nullptr); break;
        case Call::Write: ok = WriteFile(h, data, 1, count, nullptr); break;
        }
        LONG reached = Global(u"TstStreamCalls") - before;
        if (c.refused) {
            EXPECT_FALSE(ok);
            EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
            EXPECT_EQ(reached, 0);
        } else if (c.call == Call::Read) {
            EXPECT_TRUE(ok);
            DWORD got = 0;
            // Copied out bytewise, since the count lies at an odd address and reading it through a
            // DWORD pointer would be misaligned.
            memcpy(&got, c.count, sizeof got);
            EXPECT_EQ(got, 1u);
        }
    }
    // The calls below depend only on the 64 KiB rule, which needs no marked range. Marks are
    // cleared before the handle and the device are let go.
    kv::BadRangesClear();

    // A refused call does not count as inside the driver: the close and the deactivation finish at once.
    EXPECT_FALSE(ReadFile(h, low, 4, nullptr, nullptr));
    // Read while the device still holds the library. The close must add exactly one, at once, even
    // though refused calls came before it.
    LONG closes = Global(u"TstCloses");
    EXPECT_TRUE(CloseHandle(h));
    EXPECT_EQ(Global(u"TstCloses"), closes + 1);
    EXPECT_TRUE(DeactivateDevice(dev));
    EXPECT_TRUE(kv::Devices().empty());
    EXPECT_EQ(kv::Snapshot(), base) << kv::ResourceDiff(base, kv::Snapshot());
}

// The driver is found and loaded, but its init fails because of "FailInit". Activation must then
// undo its earlier steps: no key under Drivers\Active, no name that can be opened and no resource
// still held.
TEST_F(DevMgr, FailedInitLeavesNoActiveKeyAndNothingBehind) {
    EXPECT_EQ(ActivateDeviceEx(u"Drivers\\BuiltIn\\Broken", nullptr, 0, nullptr), nullptr);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
    HKEY active = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Drivers\\Active", 0, 0, &active), ERROR_SUCCESS);
    WCHAR name[32];
    DWORD cch = 32;
    // Index 0 is the first subkey, so running out of items right there means that the active key
    // has no children.
    EXPECT_EQ(RegEnumKeyExW(active, 0, name, &cch, nullptr, nullptr, nullptr, nullptr), ERROR_NO_MORE_ITEMS);
    RegCloseKey(active);
    EXPECT_EQ(Open(u"TST3:"), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(kv::Snapshot(), base) << kv::ResourceDiff(base, kv::Snapshot());
}

TEST_F(DevMgr, ActivationFailuresAreReported) {
    // Each row fails at a different stage: no such key, a key without a library name, and a
    // library that cannot be loaded.
    struct Case {
        const char16_t *key;
        DWORD error;
    } cases[] = {
        {u"Drivers\\BuiltIn\\NoSuchKey", ERROR_FILE_NOT_FOUND},
        {u"Drivers\\BuiltIn\\Touch", ERROR_INVALID_PARAMETER},  // no "Dll"
        {u"Drivers\\BuiltIn\\Missing", 126},                     // library not found
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(kv::Narrow(c.key));
        EXPECT_EQ(ActivateDeviceEx(c.key, nullptr, 0, nullptr), nullptr);
        EXPECT_EQ(GetLastError(), c.error);
    }
    // A second device on a name already in use is refused.
    HANDLE dev = ActivateDeviceEx(u"Drivers\\BuiltIn\\Tst", nullptr, 0, nullptr);
    ASSERT_NE(dev, nullptr);
    // The same key yields the same name, TST1:, which the first device still holds. The refusal
    // must leave that device intact, as its deactivation below shows.
    EXPECT_EQ(ActivateDeviceEx(u"Drivers\\BuiltIn\\Tst", nullptr, 0, nullptr), nullptr);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_ALREADY_EXISTS);
    EXPECT_TRUE(DeactivateDevice(dev));
    // The handle is spent after the first deactivation; a second one is refused and changes
    // nothing.
    EXPECT_FALSE(DeactivateDevice(dev));
    EXPECT_EQ(kv::Snapshot(), base) << kv::ResourceDiff(base, kv::Snapshot());
}

// A device deactivated under open handles takes no new opens and no new calls (error 6), but every
// close still reaches the driver, and its deinit runs (then the library goes) at the last close.
TEST_F(DevMgr, DeactivationUnderOpenHandlesEndsAtTheLastClose) {
    HANDLE dev = ActivateDeviceEx(u"Drivers\\BuiltIn\\Tst", nullptr, 0, nullptr);
    ASSERT_NE(dev, nullptr);
    // Two handles, so that the closes can be told apart: the first one must not end the device,
    // the second must.
    HANDLE h1 = Open(u"TST1:"), h2 = Open(u"TST1:");
    ASSERT_NE(h1, INVALID_HANDLE_VALUE);
    ASSERT_NE(h2, INVALID_HANDLE_VALUE);
    LONG opens = 0;
    EXPECT_TRUE(DeviceIoControl(h1, IOCTL_TST_OPENS, nullptr, 0, &opens, sizeof(opens), nullptr, nullptr));
    EXPECT_EQ(opens, 2);
    HMODULE keep = LoadLibraryW(u"testdrv.dll");  // to read its counters after the device manager lets go
    ASSERT_NE(keep, nullptr);
    // These point into the library's own data and stay valid only as long as keep holds its
    // reference. The values can be read directly at each step, without a load and release in
    // between.
    LONG *deinits = (LONG *)GetProcAddressW(keep, u"TstDeinits");
    LONG *closes = (LONG *)GetProcAddressW(keep, u"TstCloses");
    ASSERT_TRUE(deinits && closes);

    // Succeeds without waiting for the handles. From here on the device is refused to callers, but
    // the driver has not been deinitialized yet, as the next check shows.
    EXPECT_TRUE(DeactivateDevice(dev));  // at once, with the handles still open
    EXPECT_EQ(*deinits, 0);
    EXPECT_EQ(Open(u"TST1:"), INVALID_HANDLE_VALUE);
    BYTE b;
    DWORD got;
    EXPECT_FALSE(ReadFile(h1, &b, 1, &got, nullptr));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_HANDLE);
    EXPECT_FALSE(DeviceIoControl(h2, IOCTL_TST_OPENS, nullptr, 0, &opens, sizeof(opens), nullptr, nullptr));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_HANDLE);
    // The device is already being taken down although its driver is still loaded, so a second
    // request is refused.
    EXPECT_FALSE(DeactivateDevice(dev));

    // Closed in the reverse order of opening. Each close reaches the driver, giving counts of 1
    // and then 2, and the deinit follows only the second.
    EXPECT_TRUE(CloseHandle(h2));
    EXPECT_EQ(*closes, 1);
    EXPECT_EQ(*deinits, 0);
    EXPECT_TRUE(CloseHandle(h1));
    EXPECT_EQ(*closes, 2);
    EXPECT_EQ(*deinits, 1);
    EXPECT_FALSE(kv::LogContains("Deinit refused"));
    {
        // Lives for this block only, so the allowance covers the one deliberate second close of h1
        // and nothing after it.
        kv::InvalidCloseAllowed closedTwice;
        EXPECT_FALSE(CloseHandle(h1));
    }
    // Must come before the comparison, because a loaded module counts as a resource. The counter
    // pointers must not be used after this.
    FreeLibrary(keep);
    EXPECT_EQ(kv::Snapshot(), base) << kv::ResourceDiff(base, kv::Snapshot());
    // The name is free again.
    dev = ActivateDeviceEx(u"Drivers\\BuiltIn\\Tst", nullptr, 0, nullptr);
    ASSERT_NE(dev, nullptr);
    EXPECT_TRUE(DeactivateDevice(dev));
}

TEST_F(DevMgr, BootLoadsBuiltInKeysInOrderAndPowersThem) {
    // Four keys name a library, but only two become devices: Broken fails its init and Missing has
    // no library to load. The return value counts the successes, the boot log all four attempts.
    EXPECT_EQ(kv::DevMgrBoot(), 2u);
    auto log = kv::DevMgrBootLog();
    ASSERT_EQ(log.size(), 4u);  // the key without "Dll" is not a device
    EXPECT_EQ(log[0].deviceKey, "Drivers\\BuiltIn\\TstEarly");
    EXPECT_EQ(log[0].name, "TST2:");
    EXPECT_EQ(log[1].deviceKey, "Drivers\\BuiltIn\\Broken");
    EXPECT_FALSE(log[1].active);
    // Tst comes up after Broken has failed, so one bad driver does not stop the boot.
    EXPECT_EQ(log[2].name, "TST1:");
    EXPECT_FALSE(log[3].active);
    EXPECT_TRUE(kv::LogContains("DEVMGR: Drivers\\BuiltIn\\Broken failed: Init failed"));

    kv::DevMgrPowerDown();
    kv::DevMgrPowerUp();
    // One call for each of the two active devices. A driver whose init failed must not receive
    // power calls, or this would be 3.
    EXPECT_EQ(Global(u"TstPowerDowns"), 2);
    EXPECT_EQ(Global(u"TstPowerUps"), 2);
    // Takes down what the boot activated; the test holds no device handles of its own to
    // deactivate.
    kv::DevMgrShutdown();
    EXPECT_TRUE(kv::Devices().empty());
    EXPECT_EQ(kv::Snapshot(), base) << kv::ResourceDiff(base, kv::Snapshot());
}

TEST_F(DevMgr, LibrariesAreReferenceCounted) {
    HMODULE a = LoadLibraryW(u"testdrv.dll");
    // A full path in another case leads to the same module, so it returns the same handle and adds
    // a reference instead of loading a second copy.
    HMODULE b = LoadLibraryW(u"\\Windows\\TESTDRV.dll");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a, b);
    WCHAR path[64];
    // The returned length leaves out the terminator: 9 characters for the directory and 11 for the
    // file make 20. The name comes back in the form of the first load, not in the capitals of the
    // second.
    EXPECT_EQ(GetModuleFileNameW(a, path, 64), wcslen(u"\\Windows\\testdrv.dll"));
    EXPECT_EQ(std::u16string(path), u"\\Windows\\testdrv.dll");
    EXPECT_EQ(GetProcAddressW(a, u"NoSuchExport"), nullptr);
    LONG *attach = (LONG *)GetProcAddressW(a, u"TstAttach");
    ASSERT_NE(attach, nullptr);
    // Two loads, one attach: the second load only adds a reference.
    EXPECT_EQ(*attach, 1);
    EXPECT_TRUE(FreeLibrary(b));
    // One reference is left after the first release, so the module still counts. Only the second
    // release brings the counts back to the baseline, and a third one fails.
    EXPECT_EQ(kv::Snapshot().n[kv::RES_MODULES], base.n[kv::RES_MODULES] + 1);
    EXPECT_TRUE(FreeLibrary(a));
    EXPECT_EQ(kv::Snapshot(), base);
    EXPECT_FALSE(FreeLibrary(a));
}

TEST_F(DevMgr, OpenDeviceKeyFollowsTheActiveKey) {
    HANDLE dev = ActivateDeviceEx(u"Drivers\\BuiltIn\\TstEarly", nullptr, 0, nullptr);
    ASSERT_NE(dev, nullptr);
    // Takes the path of the active key and returns the device key it refers to. "Order" exists in
    // the image only under the device keys, and the value 5 identifies TstEarly.
    HKEY k = OpenDeviceKey(kv::Widen(kv::Devices()[0].activeKey.c_str()).c_str());
    ASSERT_NE(k, nullptr);
    DWORD order = 0, size = sizeof(order);
    EXPECT_EQ(RegQueryValueExW(k, u"Order", nullptr, nullptr, (LPBYTE)&order, &size), ERROR_SUCCESS);
    EXPECT_EQ(order, 5u);
    RegCloseKey(k);
    EXPECT_EQ(OpenDeviceKey(u"Drivers\\Active\\99"), nullptr);
    // Set after the direct calls, so it strikes the first OpenDeviceKey made during the activation
    // below, which must then fail as a whole. The device that is already active is not affected
    // and still deactivates normally.
    kv::FaultFailNth("OpenDeviceKey", 1);
    EXPECT_EQ(ActivateDeviceEx(u"Drivers\\BuiltIn\\Tst", nullptr, 0, nullptr), nullptr);
    EXPECT_TRUE(DeactivateDevice(dev));
    EXPECT_EQ(kv::Snapshot(), base) << kv::ResourceDiff(base, kv::Snapshot());
}

}  // namespace
