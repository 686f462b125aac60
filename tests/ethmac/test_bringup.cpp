// Bring-up: configuration, attributes, pins and clock, the controller's set-up, failures and release.
#include <cstdio>

#include "emac_fixture.h"
#include "sim/pio.h"
#include "sim/pmc.h"

namespace emactest {
namespace {

using BringUpTest = EmacTest;

// In rows with ok false the bring-up must fail, and the vector and space fields are not compared.
struct ConfigRow {
    const char *name;
    std::string values;  // registry lines added to (or replacing) the defaults
    bool ok;
    UINT vector;
    ULONG txSpace, rxSpace;
};

// The image is built here instead of from kParms, because kParms sets IrqNumber and the first row
// needs it absent to show the default vector 3.
TEST_F(BringUpTest, ConfigurationIsReadAndChecked) {
    // The registry numbers are hexadecimal and the spaces are count * 1514: 4 transmit buffers
    // give 6056, and 20 hex, or 32, receive buffers give 48448. The rows sit on both sides of each
    // limit: 1 to 256 transmit buffers (0 and 101 hex fail) and 12 to 1024 receive buffers (B and
    // 401 hex fail).
    const ConfigRow rows[] = {
        {"no IrqNumber", "", true, 3, 32 * 1514, 16 * 1514},
        {"IrqNumber 21", "\"IrqNumber\"=dword:15\n", true, 21, 32 * 1514, 16 * 1514},
        {"IrqNumber unset", "\"IrqNumber\"=dword:FFFFFFFF\n", false, 0, 0, 0},
        {"MemBaseAddress unset", "\"MemBaseAddress\"=dword:FFFFFFFF\n", false, 0, 0, 0},
        {"MemBaseAddress elsewhere", "\"IrqNumber\"=dword:15\n\"MemBaseAddress\"=dword:300\n", true, 21, 32 * 1514, 16 * 1514},
        {"4 and 32", "\"XmitBuffer\"=dword:4\n\"RecvBuffer\"=dword:20\n", true, 3, 6056, 48448},
        {"bounds", "\"XmitBuffer\"=dword:1\n\"RecvBuffer\"=dword:C\n", true, 3, 1514, 12 * 1514},
        {"upper bounds", "\"XmitBuffer\"=dword:100\n\"RecvBuffer\"=dword:400\n", true, 3, 256 * 1514, 1024 * 1514},
        {"no transmit buffer", "\"XmitBuffer\"=dword:0\n", false, 0, 0, 0},
        {"too many transmit buffers", "\"XmitBuffer\"=dword:101\n", false, 0, 0, 0},
        {"too few receive buffers", "\"RecvBuffer\"=dword:B\n", false, 0, 0, 0},
        {"too many receive buffers", "\"RecvBuffer\"=dword:401\n", false, 0, 0, 0},
        {"huge count", "\"RecvBuffer\"=dword:7FFFFFFF\n", false, 0, 0, 0},
    };
    for (const ConfigRow &row : rows) {
        SCOPED_TRACE(row.name);
        // Without this, a value set by one row would remain for the next, which may rely on its
        // default.
        kv::RegClear();
        ASSERT_TRUE(rig.LoadImage("[HKEY_LOCAL_MACHINE\\COMM\\EMACB1\\Parms]\n"
                                  "\"MemBaseAddress\"=dword:FFFBC000\n\"NetworkAddress\"=\"00-12-34-56-78-9a\"\n" +
                                  row.values));
        kv::LogClear();
        EXPECT_EQ(BringUp(), row.ok);
        if (row.ok) {
            EXPECT_EQ(kvndis::GetInterrupt(adapter).vector, row.vector);
            EXPECT_EQ(device->m_Answers.TransmitBufferSpace, row.txSpace);
            EXPECT_EQ(device->m_Answers.ReceiveBufferSpace, row.rxSpace);
        } else {
            EXPECT_TRUE(kv::LogContains("EMAC Exception Level(0)N/A")) << kv::LogText();
            EXPECT_FALSE(kvndis::GetInterrupt(adapter).registered);
        }
        // Needed after failed rows too, since BringUp leaves its owner and device in place and the
        // next call would overwrite the pointers.
        Halt();
    }
}

TEST_F(BringUpTest, AttributesAndInterruptRegistration) {
    Start();
    kvndis::Attributes a = kvndis::GetAttributes(adapter);
    EXPECT_TRUE(a.set);
    // The context handed to NDIS is the driver object, not the device.
    EXPECT_EQ(a.context, owner);
    EXPECT_EQ(a.checkForHangSeconds, 3u);
    EXPECT_EQ(a.flags, 0u);
    EXPECT_EQ(a.type, 1);
    kvndis::Interrupt i = kvndis::GetInterrupt(adapter);
    EXPECT_TRUE(i.registered);
    EXPECT_EQ(i.vector, 21u);
    EXPECT_EQ(i.level, 15u);
    EXPECT_EQ(i.requestIsr, TRUE);
    EXPECT_EQ(i.shared, 1);
    EXPECT_EQ(i.mode, NdisInterruptLatched);
    // The device's own system interrupt is for the same line.
    EXPECT_EQ(kv::SysIntrIrq(device->m_dwSysIntr), 21u);
    uint8_t mac[6];
    // The call returns the caller's own buffer once filled, and null when given null.
    EXPECT_EQ(device->GetMacAddress(mac), mac);
    EXPECT_EQ(memcmp(mac, kMac, 6), 0);
    EXPECT_EQ(device->GetMacAddress(nullptr), nullptr);
}

TEST_F(BringUpTest, PinsAndClock) {
    Load();
    // Cleared after the image is loaded and before bring-up, so the count below covers the
    // bring-up's writes alone.
    board().pmc().ClearWrites();
    ASSERT_TRUE(BringUp());
    const unsigned periphA[] = {149, 150, 151, 152, 153, 154, 155, 156, 157, 158, 159};
    for (unsigned pin : periphA) EXPECT_EQ(board().pio().Function(pin), sim::PinFunction::PeriphA) << pin;
    EXPECT_EQ(board().pio().Function(89), sim::PinFunction::PeriphB);
    // The clock is enabled twice: before the pins and once more after them.
    unsigned clockWrites = 0;
    // The value is 1 << 21, the bit of peripheral 21, written to the clock enable register at
    // offset 0x10. Each matching write adds one.
    for (const sim::Pmc::Write &w : board().pmc().Writes()) clockWrites += w.offset == 0x10 && w.value == 0x00200000;
    EXPECT_EQ(clockWrites, 2u);
    EXPECT_TRUE(board().pmc().PeripheralClockOn(21));
}

// Two transmit and 12 receive buffers keep the rings short enough to check the first and last
// entries by hand.
TEST_F(BringUpTest, ControllerSetUpOrder) {
    Load("\"XmitBuffer\"=dword:2\n\"RecvBuffer\"=dword:C\n");
    phy->SetRmii(true);
    emac->LogEnable(true);
    ASSERT_TRUE(BringUp());
    // The writes from the first clear of NCR that starts InitializeController.
    std::vector<sim::Model::Access> log = emac->Log();
    std::vector<std::pair<uint32_t, uint32_t>> all, writes;
    for (const auto &a : log) {
        if (a.write) all.emplace_back(a.offset, a.value);
    }
    // The earlier part of bring-up also writes registers, so the search finds the first NCFG write
    // and steps back one to the NCR write before it. The assertion keeps first - 1 from wrapping
    // when nothing precedes it.
    size_t first = 0;
    while (first < all.size() && all[first].first != EMAC_NCFG) first++;
    ASSERT_GT(first, 0u);
    for (size_t i = first - 1; i < all.size(); i++) {
        writes.push_back(all[i]);
        // RBQP is the last write of the sequence, and later writes, such as the interrupt set-up,
        // are left out.
        if (all[i].first == EMAC_RBQP) break;
    }
    const uint32_t ncfg0 = 0;  // power-on value
    // The station address is packed low byte first: 00-12-34-56 becomes 0x56341200 in SA1B, and
    // 78-9a becomes 0x9a78 in SA1T. The ring addresses come last, after the descriptors' places
    // are known.
    std::vector<std::pair<uint32_t, uint32_t>> expected = {
        {EMAC_NCR, 0},
        {EMAC_NCFG, ncfg0 | 0x20000 | 3},
        {EMAC_RSR, 0xFFFFFFFF},
        {EMAC_TSR, 0xFFFFFFFF},
        {EMAC_IDR, 0xFFFFFFFF},
        {EMAC_NCR, 0x00020020},
        {EMAC_USRIO, 3},
        {EMAC_NCR, 0x0000000C},
        {EMAC_SA1B, 0x56341200},
        {EMAC_SA1T, 0x00009a78},
        {EMAC_TBQP, owner->m_ulTxDescriptorPhys},
        {EMAC_RBQP, owner->m_ulRxAreaPhys},
    };
    EXPECT_EQ(writes, expected);
    // The rings as built.
    const ULONG *tx = reinterpret_cast<const ULONG *>(owner->m_pTxDescriptors);
    // Each descriptor is two words, the buffer address and the status. Both start with bit 31 set,
    // meaning that the controller has nothing to send from them. The second, as the last of the
    // ring, also has the wrap bit 30, which gives 0xC0000000.
    EXPECT_EQ(tx[0], owner->m_ulTxBufferPhys);
    EXPECT_EQ(tx[1], 0x80000000u);
    EXPECT_EQ(tx[2], owner->m_ulTxBufferPhys + 1520);
    EXPECT_EQ(tx[3], 0xC0000000u);
    const ULONG *rx = reinterpret_cast<const ULONG *>(owner->m_pRxArea);
    // The 12 descriptors take 96 bytes and the 128-byte buffers follow in the same area. Entry 1
    // points to offset 96 + 128 = 224. Entry 11 holds 96 + 1408 + 2 = 1506, where the 2 is the
    // wrap bit carried in the address word.
    for (ULONG k = 0; k < 12; k++) {
        EXPECT_EQ(rx[2 * k], owner->m_ulRxAreaPhys + 12 * 8 + k * 128 + (k == 11 ? 2 : 0)) << k;
    }
    EXPECT_EQ(device->m_ulControllerInitialized, 1u);
    EXPECT_FALSE(kv::LogContains("DEBUGCHK"));
}

TEST_F(BringUpTest, NoLinkLeavesTheControllerUninitialised) {
    Load();
    wire->Plug(false);
    // In the standard control register 0x2100 selects 100 Mbit/s full duplex with autonegotiation
    // off, so bring-up meets a forced mode as well as an unplugged cable.
    phy->SetControl(0x2100);
    // A missing link is no failure: bring-up succeeds, with the receiver and transmitter left off.
    ASSERT_TRUE(BringUp());
    EXPECT_TRUE(kv::LogContains("No Link\r\n"));
    EXPECT_EQ(device->m_ulControllerInitialized, 0u);
    EXPECT_EQ(emac->Regs().ncr & EMAC_NCR_RE_TE, 0u);
}

TEST_F(BringUpTest, FixedMemoryAreasFromTheRegistry) {
    const uint32_t tx = sim::board::SDRAM_BASE + 0x100000, rx = sim::board::SDRAM_BASE + 0x200000;
    char extra[128];
    snprintf(extra, sizeof extra, "\"VramXmitBuffer\"=dword:%08X\n\"VramRecvBuffer\"=dword:%08X\n", tx, rx);
    Load(extra);
    // Taken after the image is loaded and before bring-up, so an unchanged count shows that no
    // common buffer was allocated for the areas.
    kv::Resources before = kv::Snapshot();
    StartLoaded();
    EXPECT_EQ(kv::Snapshot().n[kv::RES_COMMON_BUFFERS], before.n[kv::RES_COMMON_BUFFERS]);
    EXPECT_EQ(owner->m_ulTxDescriptorPhys, tx);
    // The default of 32 descriptors at 8 bytes each fills the first 256 bytes, and the transmit
    // buffers start right behind them.
    EXPECT_EQ(owner->m_ulTxBufferPhys, tx + 32 * 8);
    EXPECT_EQ(owner->m_ulRxAreaPhys, rx);
    // A frame in each direction shows that the controller really works from these areas, not just
    // that the addresses were recorded.
    TestPacket p{Frame(100, 3)};
    EXPECT_EQ(Send(p), NDIS_STATUS_PENDING);
    ASSERT_TRUE(WaitSent(1));
    EXPECT_EQ(wire->Sent()[0], p.data);
    wire->Inject(Frame(200, 4));
    ASSERT_TRUE(WaitReceives(1));
    EXPECT_EQ(kvndis::Receives(adapter)[0].Frame(), Frame(200, 4));
}

TEST_F(BringUpTest, FailedAreasAreReported) {
    Load();
    kv::FaultFailNth("HalAllocateCommonBuffer", 3);  // the receive area
    EXPECT_FALSE(BringUp());
    EXPECT_TRUE(kv::LogContains(
        "Error in TX buffer and DMA descriptor\r\nEMAC Exception Level(0)Error in TX buffer and DMA descriptor\r\n"))
        << kv::LogText();
}

TEST_F(BringUpTest, FailedWindowAndAddressAreReported) {
    struct Row {
        const char *name;
        std::function<void()> arm;
        const char *message;
    };
    // Each number says which call fails, counted from arming. The text after the colon narrows the
    // count to one mapped address, so the two windows can fail separately. A new allocation ahead
    // of the PHY's would shift its count of 3.
    const Row rows[] = {
        {"register window", [] { kv::FaultFailNth("MmMapIoSpace:FFFBC000", 1); }, "Error in mapping registers"},
        {"clock window", [] { kv::FaultFailNth("MmMapIoSpace:FFFFFC00", 1); }, "Error in mapping registers"},
        {"PHY", [] { kvndis::FailNth("NdisAllocateMemory", 3); }, "Error in creating PHY"},
        {"no address", [] { kvndis::FailNth("NdisReadNetworkAddress", 1); }, "Error in reading network address"},
        {"interrupt", [] { kvndis::FailNth("NdisMRegisterInterrupt", 1, 0xC000009A); }, "Error in registering interrupt"},
    };
    Load();
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        kv::LogClear();
        row.arm();
        EXPECT_FALSE(BringUp());
        EXPECT_TRUE(kv::LogContains(std::string("EMAC Exception Level(0)") + row.message)) << kv::LogText();
        // The injected failures are cleared before Halt, so that one left unused cannot strike the
        // release or the next row.
        kv::FaultReset();
        kvndis::ClearFailures();
        Halt();
    }
    // An address shorter than six bytes.
    kv::RegClear();
    // Load puts kParms first, so this repeated key replaces the full address with one of three
    // bytes and keeps the other defaults.
    Load("[HKEY_LOCAL_MACHINE\\COMM\\EMACB1\\Parms]\n\"NetworkAddress\"=\"00-12-34\"\n");
    kv::LogClear();
    EXPECT_FALSE(BringUp());
    EXPECT_TRUE(kv::LogContains("EMAC Exception Level(0)Error in reading network address"));
}

TEST_F(BringUpTest, EveryFailureLeavesNothingBehind) {
    Load();
    // The baseline is not zero, so each attempt is compared with it instead.
    const long allocations = kvndis::LiveAllocations();  // the exception stack
    // The first function is the attempt, the second releases what it left, whether it succeeded or
    // not. Starting the device is part of the attempt, so failures inside StartDevice are walked
    // too.
    kvtest::WalkReport r = kvtest::WalkFailures(
        [&] {
            bool ok = BringUp();
            if (ok) Serial([&] { owner->DriverStart(); });
            return ok;
        },
        [&](bool) {
            Halt();
            EXPECT_EQ(kvndis::LiveAllocations(), allocations);
        });
    EXPECT_TRUE(r.problems.empty()) << ::testing::PrintToString(r.problems);
    // An empty problem list would mean little if the walk had missed these calls, so each must
    // appear among the sites. A prefix is compared because a site name can carry a detail after
    // it, such as the mapped address.
    for (const char *site : {"MmMapIoSpace", "HalAllocateCommonBuffer", "LocalAlloc", "IOCTL_HAL_REQUEST_SYSINTR",
                             "CreateEventW", "InterruptInitialize", "CreateThread", "RegOpenKeyExW"}) {
        bool seen = false;
        for (const std::string &s : r.sites) seen = seen || s.rfind(site, 0) == 0;
        EXPECT_TRUE(seen) << site;
    }
}

TEST_F(BringUpTest, HaltStopsTheEnginesFirst) {
    Start();
    // Logging starts after Start, so the first two entries are the first things Halt does to the
    // controller.
    emac->LogEnable(true);
    emac->LogClear();
    Halt();
    std::vector<sim::Model::Access> log = emac->Log();
    ASSERT_GE(log.size(), 2u);
    // Writing 0 to NCR turns off the receiver and transmitter before the interrupts are masked, so
    // no transfer goes on while the device is taken down.
    EXPECT_EQ(log[0], (sim::Model::Access{true, EMAC_NCR, 4, 0}));
    EXPECT_EQ(log[1], (sim::Model::Access{true, EMAC_IDR, 4, 0xFFFFFFFF}));
    // A set bit in IMR means masked, so 0x3FFF shows all 14 interrupt sources off.
    EXPECT_EQ(emac->Regs().imr, 0x3FFFu);
    EXPECT_FALSE(kvndis::GetInterrupt(adapter).registered);
}

}  // namespace
}  // namespace emactest
