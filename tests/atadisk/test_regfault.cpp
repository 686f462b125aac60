// The platform's protected blocks and register-fault control, on the card's control block.
#include "ata_fixture.h"
#include "ce_except.h"

namespace atatest {
namespace {

// Maps the card's control block and arms faults on it, to show where control goes when a register
// access fails inside nested protected blocks and what the access yields outside one. SetUp
// assigns the chip select first, since an access without it counts as a model error and would
// upset the error counts. TearDown clears the fault before it unmaps the window.
class RegisterFaultTest : public AtaTest {
protected:
    void SetUp() override {
        AtaTest::SetUp();
        kv::BusWrite(sim::matrix::BASE + sim::matrix::EBI0CSA, sim::ata::EBI0CSA_CF, 4);
        PHYSICAL_ADDRESS pa;
        pa.QuadPart = sim::ata::CONTROL_BASE;
        ctl_ = (volatile UCHAR *)MmMapIoSpace(pa, sim::ata::WINDOW, FALSE);
        ASSERT_NE(ctl_, nullptr);
    }
    void TearDown() override {
        kv::RegisterFaultClear();
        MmUnmapIoSpace((PVOID)ctl_, sim::ata::WINDOW);
        AtaTest::TearDown();
    }
    volatile UCHAR *ctl_ = nullptr;
};

TEST_F(RegisterFaultTest, FaultFromTheNthAccessLeavesTheInnermostBlock) {
    kv::RegisterFaultSet(sim::ata::CONTROL_BASE, sim::ata::WINDOW, 3);
    int reads = 0;
    bool inner = false, outer = false;
    CE_TRY {
        CE_TRY {
            for (; reads < 5; ++reads) READ_REGISTER_UCHAR(ctl_ + sim::ata::ALTSTATUS);
        }
        CE_EXCEPT {
            inner = true;
        }
        READ_REGISTER_UCHAR(ctl_ + sim::ata::ALTSTATUS);  // still faulting: the outer block takes it
    }
    CE_EXCEPT {
        outer = true;
    }
    // Accesses 1 and 2 succeed and the third faults before the increment, so the counter stays at
    // 2; the outer block's read is the fourth.
    EXPECT_EQ(reads, 2);
    EXPECT_TRUE(inner);
    EXPECT_TRUE(outer);
    EXPECT_EQ(kv::RegisterFaultAccesses(), 4u);
    EXPECT_EQ(disk_->GetStats().altStatusReads, 2u);  // the faulting reads never reached the card
}

TEST_F(RegisterFaultTest, FaultOutsideABlockIsADriverErrorAndIsDropped) {
    // With no access number given, the very first access faults.
    kv::RegisterFaultSet(sim::ata::CONTROL_BASE, sim::ata::WINDOW);
    EXPECT_EQ(READ_REGISTER_UCHAR(ctl_ + sim::ata::ALTSTATUS), 0xFFu);
    // The value is non-zero, so a register that still holds 0 proves the write was dropped.
    WRITE_REGISTER_UCHAR(ctl_ + sim::ata::ALTSTATUS, sim::ata::DC_NIEN);
    EXPECT_EQ(disk_->DeviceControl(), 0u);
    EXPECT_EQ(kv::ModelErrorCount(), 2u);
    EXPECT_NE(kv::ModelErrors().find("faulted outside a protected block"), std::string::npos);
    kv::ModelErrorsClear();
    // Cleared: the window answers again.
    kv::RegisterFaultClear();
    EXPECT_EQ(READ_REGISTER_UCHAR(ctl_ + sim::ata::ALTSTATUS), sim::ata::ST_DRDY | sim::ata::ST_DSC);
}

}  // namespace
}  // namespace atatest
