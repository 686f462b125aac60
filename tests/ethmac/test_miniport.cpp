// The miniport as NDIS loads it: DriverEntry, the initialisation and its failures, the boot loader's
// network settings, halt and unload.
#include "miniport_fixture.h"

namespace miniporttest {
namespace {

using EntryTest = MiniportTest;

// Nine entry points are filled and seven are null. The nulls matter as much: NDIS prefers a
// SendPackets handler over the Send handler when both are given, so a value in SendPacketsHandler
// would change the path that frames take. A handler added to the driver needs its line moved from
// one group to the other.
TEST_F(EntryTest, DriverEntryRegistersNineHandlers) {
    Load();
    kvndis::LoadReport r = kvndis::GetLoadReport();
    EXPECT_EQ(r.entryResult, 0u);
    EXPECT_EQ(r.characteristicsLength, 72u);
    const NDIS_MINIPORT_CHARACTERISTICS &c = r.characteristics;
    EXPECT_EQ(c.MajorNdisVersion, 4);
    EXPECT_EQ(c.MinorNdisVersion, 0);
    EXPECT_EQ(c.Filler, 0);
    EXPECT_EQ(c.Reserved, 0u);
    EXPECT_NE(c.CheckForHangHandler, nullptr);
    EXPECT_NE(c.HaltHandler, nullptr);
    EXPECT_NE(c.HandleInterruptHandler, nullptr);
    EXPECT_NE(c.InitializeHandler, nullptr);
    EXPECT_NE(c.ISRHandler, nullptr);
    EXPECT_NE(c.QueryInformationHandler, nullptr);
    EXPECT_NE(c.ResetHandler, nullptr);
    EXPECT_NE(c.SendHandler, nullptr);
    EXPECT_NE(c.SetInformationHandler, nullptr);
    EXPECT_EQ(c.DisableInterruptHandler, nullptr);
    EXPECT_EQ(c.EnableInterruptHandler, nullptr);
    EXPECT_EQ(c.ReconfigureHandler, nullptr);
    EXPECT_EQ(c.TransferDataHandler, nullptr);
    EXPECT_EQ(c.ReturnPacketHandler, nullptr);
    EXPECT_EQ(c.SendPacketsHandler, nullptr);
    EXPECT_EQ(c.AllocateCompleteHandler, nullptr);
    EXPECT_TRUE(kv::LogContains("Loading WinCE driver for ORVANE EMACB controller\r\n"));
    EXPECT_TRUE(kv::LogContains("<--NIC_DRIVER_OBJECT::DriverEntry\r\n"));
    EXPECT_TRUE(kv::LogContains("<EMACB:--MiniportInitialize>\r\n"));
}

// DriverEntry has to undo the wrapper set-up itself when it fails, since NDIS never calls halt or
// unload for a miniport that didn't register. Each row breaks a different call of the load, and
// both must end with result 1, the wrapper terminated and no allocation left.
TEST_F(EntryTest, FailedRegistrationTerminatesTheWrapper) {
    struct Row {
        const char *name;
        const char *site;
    };
    const Row rows[] = {{"registration", "NdisMRegisterMiniport"}, {"exception stack", "NdisAllocateMemory"}};
    LoadImage();
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        kvndis::FailNth(row.site, 1);
        EXPECT_FALSE(kvndis::LoadMiniport());
        kvndis::LoadReport r = kvndis::GetLoadReport();
        EXPECT_EQ(r.entryResult, 1u);
        EXPECT_TRUE(r.wrapperTerminated);
        EXPECT_EQ(kvndis::LiveAllocations(), 0);
        // An armed failure is dropped before the next row, so that each load meets only its own.
        kvndis::ClearFailures();
    }
}

// Here the adapters are initialised by hand, so that the test picks the media offered. A list
// without 802.3 is refused, and that refusal must leave the driver able to accept the next
// attempt.
TEST_F(EntryTest, MediumSelectionAndOneAdapter) {
    LoadImage("", false);
    ASSERT_TRUE(kvndis::LoadMiniport());
    // The status starts as 0, which is NDIS_STATUS_SUCCESS, so the failure expected below has to
    // be written by the call.
    NDIS_STATUS st = 0;
    UINT selected = 99;
    EXPECT_EQ(kvndis::InitializeAdapter("EMACB1", {NdisMedium802_5}, &st, &selected), nullptr);
    EXPECT_EQ(st, NDIS_STATUS_FAILURE);
    EXPECT_TRUE(kv::LogContains("EMAC Exception Level(0)Unsupported media-->MiniportInitialize FAILURE"))
        << kv::LogText();
    adapter = kvndis::InitializeAdapter("EMACB1", {NdisMedium802_5, NdisMedium802_3}, &st, &selected);
    ASSERT_NE(adapter, nullptr);
    EXPECT_EQ(st, NDIS_STATUS_SUCCESS);
    // The selected medium is an index into the array offered, not a medium value: 802.3 is the
    // second of the two entries, hence 1.
    EXPECT_EQ(selected, 1u);
    // The medium is fine this time; the refusal comes from the first adapter still being there.
    EXPECT_EQ(kvndis::InitializeAdapter("EMACB2", {NdisMedium802_3}, &st), nullptr);
    EXPECT_EQ(st, NDIS_STATUS_FAILURE);
}

struct FailRow {
    const char *name;
    std::function<void()> arm;
    std::string extra;  // registry lines for the adapter
    // Texts that must appear in the log in this order, other lines between them being allowed.
    std::vector<std::string> messages;
};

TEST_F(EntryTest, FailedInitialisationReportsAndReleases) {
    // The allocation rows depend on call order: device creation fails at the second
    // NdisAllocateMemory and node allocation at the third. An allocation added to the
    // initialisation ahead of them shifts these numbers.
    const FailRow rows[] = {
        {"device creation", [] { kvndis::FailNth("NdisAllocateMemory", 2); }, "",
         {"EMAC Exception Level(0)Error in creating device", "-->MiniportInitialize FAILURE"}},
        {"configuration open", [] { kvndis::FailNth("NdisOpenConfiguration", 1, 0xC0010017); }, "",
         {"EMAC Exception Level(0)Error in opening configuration", "-->MiniportInitialize FAILURE"}},
        {"validation", [] {}, "\"IrqNumber\"=dword:FFFFFFFF\n",
         {"EMAC Exception Level(1)N/A", "EMAC Exception Level(0)*** Error in retriving configurations.\n",
          "-->MiniportInitialize FAILURE"}},
        {"node allocation", [] { kvndis::FailNth("NdisAllocateMemory", 3); }, "",
         {"EMAC Exception Level(0)Insufficient memory", "-->MiniportInitialize FAILURE"}},
        {"interrupt registration", [] { kvndis::FailNth("NdisMRegisterInterrupt", 1); }, "",
         {"EMAC Exception Level(1)Error in registering interrupt", "EMAC Exception Level(0)Device error",
          "-->MiniportInitialize FAILURE"}},
    };
    for (const FailRow &row : rows) {
        SCOPED_TRACE(row.name);
        // Without this the bad IrqNumber of the validation row could stay in the registry and stop
        // the later rows before they reach their own failure.
        kv::RegClear();
        LoadImage("[HKEY_LOCAL_MACHINE\\Comm\\EMACB1\\Parms]\n" + row.extra, false);
        ASSERT_TRUE(kvndis::LoadMiniport());
        kv::LogClear();
        // Armed only after the load, so that the failure strikes the initialisation and not
        // DriverEntry, which allocates too.
        row.arm();
        NDIS_STATUS st = 0;
        EXPECT_EQ(kvndis::InitializeAdapter("EMACB1", {NdisMedium802_3}, &st), nullptr);
        EXPECT_EQ(st, NDIS_STATUS_FAILURE);
        std::string log = kv::LogText();
        size_t at = 0;
        for (const std::string &m : row.messages) {
            // The search resumes behind the previous match, which is what checks the order. After
            // a miss the position stays put, so the remaining messages are still looked for and
            // reported.
            size_t found = log.find(m, at);
            EXPECT_NE(found, std::string::npos) << m << "\n" << log;
            if (found != std::string::npos) at = found + m.size();
        }
        kvndis::ClearFailures();
        kvndis::UnloadMiniport();
        // Counted after the unload, because memory taken by DriverEntry lives as long as the
        // driver, even when an adapter fails.
        EXPECT_EQ(kvndis::LiveAllocations(), 0);
        EXPECT_EQ(kv::ResourceDiff(rig.Baseline(), kv::Snapshot()), "");
    }
}

TEST_F(EntryTest, EveryFailureLeavesNothingBehindOnceUnloaded) {
    LoadImage();
    // The first callback is the operation under test, the second cleans up after it. The clean-up
    // ignores its argument and unloads either way, so unloading must also work after a load that
    // failed.
    kvtest::WalkReport r = kvtest::WalkFailures([&] { return kvndis::LoadMiniport(); },
                                                [&](bool) {
                                                    kvndis::UnloadMiniport();
                                                    EXPECT_EQ(kvndis::LiveAllocations(), 0);
                                                });
    EXPECT_TRUE(r.problems.empty()) << ::testing::PrintToString(r.problems);
    // Guards against a walk that meets hardly any failure sites and so passes without testing
    // much.
    EXPECT_GT(r.sites.size(), 5u);
}

// ---- Boot configuration -----------------------------------------------------------------------

struct BootRow {
    const char *name;
    const char *settings;  // the TcpIp key's "BootSettings" line, or ""
    bool request;          // the board answers the request
    bool used;             // the boot loader's settings are copied and used
};

TEST_F(EntryTest, BootLoaderSettingsAreCopiedBeforeTheAddressIsRead) {
    const BootRow rows[] = {
        {"boot settings", "\"BootSettings\"=dword:1\n", true, true},
        {"registry settings", "\"BootSettings\"=dword:0\n", true, false},
        {"no boot settings", "", true, false},
        {"failed request", "\"BootSettings\"=dword:1\n", false, false},
    };
    BYTE boot[44] = {};
    // Both values are in network order once copied to memory on a little-endian machine: the
    // address becomes the bytes 192, 168, 1, 20 and the mask 255, 255, 255, 0.
    const uint32_t flags = 0x4, ip = 192u | 168u << 8 | 1u << 16 | 20u << 24, mask = 0x00FFFFFF;
    // Each word holds two address bytes, low byte first: 0x1200, 0x5634 and 0x9A78 give
    // 00-12-34-56-78-9a.
    const uint16_t words[3] = {0x1200, 0x5634, 0x9A78};
    memcpy(boot, &flags, 4);
    memcpy(boot + 24, words, 6);
    memcpy(boot + 32, &ip, 4);
    memcpy(boot + 36, &mask, 4);
    for (const BootRow &row : rows) {
        SCOPED_TRACE(row.name);
        kv::RegClear();
        LoadImage(std::string("[HKEY_LOCAL_MACHINE\\Comm\\EMACB1\\Parms]\n\"NetworkAddress\"=\"02-00-00-00-00-01\"\n") +
                  "[HKEY_LOCAL_MACHINE\\Comm\\EMACB1\\Parms\\TcpIp]\n" + row.settings);
        kv::BoardSetBootNetworkConfig(row.request ? boot : nullptr, row.request ? sizeof boot : 0);
        kv::LogClear();
        ASSERT_TRUE(kvndis::LoadMiniport());
        adapter = kvndis::FindAdapter("EMACB1");
        ASSERT_NE(adapter, nullptr);
        HKEY key = nullptr;
        ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Comm\\EMACB1\\Parms\\TcpIp", 0, 0, &key), ERROR_SUCCESS);
        DWORD type = 0, size = 0, dhcp = 0;
        WCHAR text[64] = {};
        size = sizeof dhcp;
        // EnableDHCP is absent from the registry text loaded above, so its presence alone shows
        // that the driver copied the settings.
        EXPECT_EQ(RegQueryValueExW(key, u"EnableDHCP", nullptr, &type, (LPBYTE)&dhcp, &size) == ERROR_SUCCESS, row.used);
        size = sizeof text;
        bool haveIp = RegQueryValueExW(key, u"IpAddress", nullptr, &type, (LPBYTE)text, &size) == ERROR_SUCCESS;
        EXPECT_EQ(haveIp, row.used);
        if (row.used) {
            EXPECT_EQ(dhcp, 1u);
            // Twelve characters of two bytes each: the address is stored without a terminating
            // zero, so the text is built from an explicit length.
            EXPECT_EQ(size, 24u);
            EXPECT_EQ(std::u16string(text, 12), u"192.168.1.20");
            size = sizeof text;
            ASSERT_EQ(RegQueryValueExW(key, u"Subnetmask", nullptr, &type, (LPBYTE)text, &size), ERROR_SUCCESS);
            EXPECT_EQ(std::u16string(text, size / 2), u"255.255.255.0");
        }
        RegCloseKey(key);
        ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Comm\\EMACB1\\Parms", 0, 0, &key), ERROR_SUCCESS);
        // The registry call overwrites the size with the length it found, so it is set again
        // before each query.
        size = sizeof text;
        memset(text, 0, sizeof text);
        ASSERT_EQ(RegQueryValueExW(key, u"NetworkAddress", nullptr, &type, (LPBYTE)text, &size), ERROR_SUCCESS);
        RegCloseKey(key);
        std::u16string stored(text, size / 2);
        while (!stored.empty() && stored.back() == 0) stored.pop_back();
        EXPECT_EQ(stored, row.used ? u"00-12-34-56-78-9a" : u"02-00-00-00-00-01");
        BYTE mac[6] = {};
        ULONG written = 0, needed = 0;
        EXPECT_EQ(kvndis::Query(adapter, 0x01010102, mac, 6, &written, &needed), NDIS_STATUS_SUCCESS);
        const BYTE registry[6] = {0x02, 0, 0, 0, 0, 0x01};
        EXPECT_EQ(memcmp(mac, row.used ? kMac : registry, 6), 0);
        // The first four address bytes go into one register, lowest first, and the last two into
        // the other: 00 12 34 56 gives 0x56341200 and 78 9a gives 0x9a78.
        EXPECT_EQ(emac->Regs().sa1b, row.used ? 0x56341200u : 0x00000002u);
        EXPECT_EQ(emac->Regs().sa1t, row.used ? 0x9a78u : 0x0100u);
        // The message follows the BootSettings value, not the outcome: it is logged in the failed
        // request row too, where the registry address stays in use.
        EXPECT_EQ(kv::LogContains("Using bootloader ethernet configuration\r\n"), strstr(row.settings, "dword:1") != nullptr);
        kvndis::UnloadMiniport();
    }
}

TEST_F(EntryTest, HaltAndUnloadLeaveNothingBehind) {
    Load();
    Connect();
    PNDIS_PACKET p = Packet({Frame(100, 1)});
    EXPECT_EQ(kvndis::Send(adapter, p), NDIS_STATUS_PENDING);
    ASSERT_TRUE(WaitCompletions(1));
    // Recording starts right before the unload, so the first two entries are the first register
    // accesses of the halt.
    emac->LogEnable(true);
    emac->LogClear();
    kvndis::UnloadMiniport();
    std::vector<sim::Model::Access> log = emac->Log();
    ASSERT_GE(log.size(), 2u);
    EXPECT_EQ(log[0], (sim::Model::Access{true, 0x00, 4, 0}));           // NCR: engines off first
    EXPECT_EQ(log[1], (sim::Model::Access{true, 0x2C, 4, 0xFFFFFFFF}));  // IDR: every source
    EXPECT_EQ(kvndis::LiveAllocations(), 0);
    EXPECT_EQ(kv::ResourceDiff(rig.Baseline(), kv::Snapshot()), "");
}

}  // namespace
}  // namespace miniporttest
