// Opening "COMn:", access rights, defaults at every first open, the device key's values and the failure
// walk over the port's initialisation.
#include "uart_fixture.h"

using namespace uarttest;

namespace {

// Drives the serial driver through the application calls and checks the result on three sides: the
// return value with its last error, the simulated USART's registers and counters, and the driver's
// log. Tests that open a port first put a device key in the registry and activate it with Start,
// since the COM name exists only after that. The line settings and time-outs belong to the port's
// open period, so closing the sole handle and opening again is what brings the defaults back. The
// last test uses the key alone and lets the walk do the activating.
class Open : public UartTest {};

TEST_F(Open, OneReaderAndAccessRights) {
    ASSERT_TRUE(Start());
    HANDLE reader = OpenCom(1, GENERIC_READ);
    ASSERT_NE(reader, INVALID_HANDLE_VALUE);
    // Asking for read access is what collides here; the write-only and access 0 opens below
    // succeed while the reader is still open.
    EXPECT_EQ(OpenCom(1, GENERIC_READ | GENERIC_WRITE), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_ACCESS);
    HANDLE writer = OpenCom(1, GENERIC_WRITE);
    ASSERT_NE(writer, INVALID_HANDLE_VALUE);
    HANDLE none = OpenCom(1, 0);
    ASSERT_NE(none, INVALID_HANDLE_VALUE);

    // Access 0: the line and the time-outs may be read, nothing else.
    DCB dcb = {};
    COMMTIMEOUTS to = {};
    EXPECT_TRUE(GetCommState(none, &dcb));
    EXPECT_TRUE(GetCommTimeouts(none, &to));
    EXPECT_FALSE(PurgeComm(none, PURGE_RXCLEAR));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_ACCESS);
    // The block passed is the one just read from the port, so the refusal comes from the handle's
    // access and not from bad settings.
    EXPECT_FALSE(SetCommState(none, &dcb));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_ACCESS);
    EXPECT_FALSE(ClearCommError(none, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_ACCESS);

    // Only the read owner reads.
    char buffer[8];
    DWORD got = 0;
    for (HANDLE h : {writer, none}) {
        // The odd address makes the buffer unaligned; four bytes from offset 1 still fit in the
        // eight.
        EXPECT_FALSE(ReadFile(h, buffer + 1, 4, &got, nullptr));
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_ACCESS);
    }
    // Only a handle opened for writing sends.
    const uint64_t sentBefore = us().CharsSent();
    for (HANDLE h : {reader, none}) {
        DWORD sent = 0;
        EXPECT_FALSE(WriteFile(h, "hello", 5, &sent, nullptr));
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_ACCESS);
    }
    // A refused write must also leave the line untouched, not merely return an error.
    EXPECT_EQ(us().CharsSent(), sentBefore);
}

TEST_F(Open, ReopenRestoresTheDefaults) {
    ASSERT_TRUE(Start());
    HANDLE h = OpenCom();
    DCB def = {};
    ASSERT_TRUE(GetCommState(h, &def));
    const DCB expected = Line(9600);
    // Compares every byte, reserved fields included, so Line(9600) has to match the driver's whole
    // block.
    EXPECT_EQ(memcmp(&def, &expected, sizeof(DCB)), 0);
    ASSERT_TRUE(SetLine(h, Line(115200, 7, EVENPARITY, ONESTOPBIT, RTS_CONTROL_HANDSHAKE)));
    ASSERT_TRUE(SetTimeoutsOf(h, Timeouts(10, 1, 2, 3, 4)));
    // This is the only handle, so the close shuts the receiver off and the next open counts as a
    // first one.
    rig.Close(h);
    EXPECT_FALSE(us().Regs().rxEnabled);
    h = OpenCom();
    DCB now = {};
    // Starts at ones so that the zeros expected below can only have come from the driver.
    COMMTIMEOUTS to = {1, 1, 1, 1, 1};
    ASSERT_TRUE(GetCommState(h, &now));
    ASSERT_TRUE(GetCommTimeouts(h, &to));
    EXPECT_EQ(memcmp(&now, &def, sizeof(DCB)), 0);
    COMMTIMEOUTS zero = {};
    EXPECT_EQ(memcmp(&to, &zero, sizeof(to)), 0);
    // 100000000 / (16 * 9600) = 651.04, cut to 651.
    EXPECT_EQ(us().Regs().brgr, 651u);  // 9600 baud at 100 MHz
    EXPECT_EQ(us().Regs().mr & sim::usart::MR_MODE_MASK, sim::usart::MODE_NORMAL);
}

struct KeyCase {
    const char *name;
    std::string values;
    bool loads;
    DWORD rxSize, txSize;
    const char *message;  // expected in the log, or null
};

// A receive size below the minimum is raised to it (2048 gives 4096), but one above the maximum
// falls back to the default (131071 gives 10240). Both bad transmit sizes, 0 and 65536, give 1024.
TEST_F(Open, DeviceKeyValues) {
    const KeyCase cases[] = {
        {"defaults", "", true, 10240, 1024, "No registry value found for RX buffer size, using default value."},
        {"rx 2048 raised", Dword("RxBufferSize", 2048), true, 4096, 1024,
         "Bad value for RX buffer size, must be >= 4096, using default value."},
        {"rx at its bound", Dword("RxBufferSize", 131070), true, 131070, 1024, nullptr},
        {"rx past its bound", Dword("RxBufferSize", 131071), true, 10240, 1024,
         "Bad value for RX buffer size, must be <= 131070, using default value."},
        {"tx 0", Dword("TxBufferSize", 0), true, 10240, 1024, "Bad value for TX buffer size, using default value."},
        {"tx at its bound", Dword("TxBufferSize", 65535), true, 10240, 65535, nullptr},
        {"tx past its bound", Dword("TxBufferSize", 65536), true, 10240, 1024,
         "Bad value for TX buffer size, using default value."},
        {"tx missing", Dword("RxBufferSize", 4096), true, 4096, 1024,
         "No registry value found for TX buffer size, using default value."},
    };
    for (const KeyCase &c : cases) {
        SCOPED_TRACE(c.name);
        // Without these two clears, a value or message left by an earlier case could decide this
        // one.
        kv::RegClear();
        kv::LogClear();
        HANDLE dev = Start(c.values);
        ASSERT_EQ(dev != nullptr, c.loads);
        if (c.message) {
            EXPECT_TRUE(kv::LogContains(c.message));
        }
        HANDLE h = OpenCom();
        COMMPROP prop = {};
        ASSERT_TRUE(GetCommProperties(h, &prop));
        EXPECT_EQ(prop.dwMaxRxQueue, c.rxSize);
        // The driver reports twice the configured transmit size: 1024 shows as 2048, 65535 as
        // 131070.
        EXPECT_EQ(prop.dwMaxTxQueue, 2 * c.txSize);
        rig.Close(h);
        rig.Deactivate(dev);
    }
}

// "Index" is present in both keys and does not stand in for "SerialPortIndex": without the latter
// the registry read fails, and with 3, one past the last port, the hardware initialisation does.
TEST_F(Open, PortIndexMissingOrOutOfRange) {
    EXPECT_TRUE(rig.LoadImage("[HKEY_LOCAL_MACHINE\\Drivers\\BuiltIn\\SerialX]\n\"Dll\"=\"uartport.dll\"\n"
                              "\"Prefix\"=\"COM\"\n\"Index\"=dword:1\n"));
    EXPECT_FALSE(rig.ActivateBuiltIn("SerialX"));
    EXPECT_TRUE(kv::LogContains("Failed to get registry data, GetRegistryData failed"));
    EXPECT_TRUE(rig.LoadImage("[HKEY_LOCAL_MACHINE\\Drivers\\BuiltIn\\SerialY]\n\"Dll\"=\"uartport.dll\"\n"
                              "\"Prefix\"=\"COM\"\n\"Index\"=dword:1\n\"SerialPortIndex\"=dword:3\n"));
    EXPECT_FALSE(rig.ActivateBuiltIn("SerialY"));
    EXPECT_TRUE(kv::LogContains("Hardware Init Error"));
}

// Nothing is deactivated between rounds, so the ports are loaded side by side; port 0 is COM1,
// port 2 is COM3.
TEST_F(Open, EveryPortLoads) {
    for (unsigned port = 0; port < 3; ++port) {
        ASSERT_TRUE(Start("", port));
        HANDLE h = OpenCom(port + 1);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        EXPECT_TRUE(us(port).Regs().rxEnabled);
        EXPECT_TRUE(board().pmc().PeripheralClockOn(sim::usart::ID[port]));
    }
}

TEST_F(Open, FailureWalkOverInit) {
    ASSERT_TRUE(rig.LoadImage(PortKey(0)));
    kvtest::WalkReport r = kvtest::WalkActivation(kvtest::BuiltInKey("Serial0"));
    // An empty problem list proves little if the walk never got to a call, hence the check of the
    // sites below.
    EXPECT_TRUE(r.problems.empty()) << ::testing::PrintToString(r.problems);
    for (const char *site : {"MmMapIoSpace", "IOCTL_HAL_REQUEST_SYSINTR", "CreateThread", "CreateEventW",
                             "HalAllocateCommonBuffer", "LocalAlloc", "CreateMutexW"}) {
        bool seen = false;
        // Matches at position 0 only, so a site name followed by more text still counts.
        for (const std::string &s : r.sites) seen = seen || s.rfind(site, 0) == 0;
        EXPECT_TRUE(seen) << site;
    }
}

}  // namespace
