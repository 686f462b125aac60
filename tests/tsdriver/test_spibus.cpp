// End to end on the board as it boots: the touch driver opens "SPI2:" of the board's registry image,
// the SPI driver reads the touch converter model on the second controller's lines, and calibrated
// samples arrive at the registered callback.
#include "sim/spi/spi_board.h"
#include "ts_fixture.h"

namespace tstest {
namespace {

const char16_t kSpi2Key[] = u"Drivers\\BuiltIn\\SPI1";  // the board image's instance for "SPI2:"
const BYTE kReadX = 0xD0;
const BYTE kReadY = 0x90;
const Mapping kQvga = {320, 240, 300, 3800, 11, -14, false};

class SpiBusTouch : public TouchTest {
protected:
    void SetUp() override {
        TouchTest::SetUp();
        spi = sim::AddSpiDevices(board);
        ASSERT_TRUE(rig.LoadBoardImage()) << rig.Error();
        device = rig.Activate(kSpi2Key);
        ASSERT_NE(device, nullptr);
        base = kv::Snapshot();
    }
    // The converter model's own pen line.
    void PenDown() override { spi.touch->SetPenDown(true); }
    void PenUp() override { spi.touch->SetPenDown(false); }

    sim::SpiDevices spi = {};
    HANDLE device = nullptr;
    kv::Resources base;
};

TEST_F(SpiBusTouch, PenDownOnTheConverterDeliversCalibratedSamples) {
    Calibrate(kQvga);
    INT rx, ry;
    kQvga.Raw(100, 60, &rx, &ry);
    spi.touch->SetPosition((uint16_t)rx, (uint16_t)ry);
    size_t conversionsAtFirst = 0;
    Recorder::Get().OnSample([&](const Sample &) {
        if (conversionsAtFirst == 0) conversionsAtFirst = spi.touch->Conversions();
    });
    ASSERT_TRUE(ts.Enable(Recorder::Callback));
    auto s = Touch(3);
    ts.Disable();

    const DWORD down = TouchSampleValidFlag | TouchSampleDownFlag | TouchSampleIsCalibratedFlag;
    ASSERT_GE(s.size(), 4u);
    EXPECT_EQ(s[0], (Sample{down, 100, 60}));
    for (size_t i = 1; i + 1 < s.size(); ++i) {
        EXPECT_EQ(s[i], (Sample{down | TouchSamplePreviousDownFlag, 100, 60}));
    }
    EXPECT_EQ(s.back(), (Sample{TouchSampleValidFlag | TouchSampleIsCalibratedFlag | TouchSamplePreviousDownFlag,
                                100, 60}));
    // Two X/Y pairs dropped before the first delivery; X before Y in every pair.
    EXPECT_EQ(conversionsAtFirst, 6u);
    auto commands = spi.touch->Commands();
    ASSERT_EQ(commands.size() % 2, 0u);
    for (size_t i = 0; i < commands.size(); i += 2) {
        EXPECT_EQ(commands[i], kReadX);
        EXPECT_EQ(commands[i + 1], kReadY);
    }
    EXPECT_EQ(kv::Snapshot(), base) << kv::ResourceDiff(base, kv::Snapshot());
}

// A converter whose BUSY line sticks fails each conversion: the touch is ignored, nothing arrives,
// and the samples flow again once the converter recovers.
TEST_F(SpiBusTouch, StuckConverterGivesNoSamples) {
    spi.touch->SetPosition(1000, 2000);
    spi.touch->SetStuckBusy(true);
    ASSERT_TRUE(ts.Enable(Recorder::Callback));
    PenDown();
    ASSERT_TRUE(kv::WaitUntil([&] { return spi.touch->Conversions() >= 4; }));
    EXPECT_TRUE(Recorder::Get().Samples().empty());
    spi.touch->SetStuckBusy(false);
    EXPECT_TRUE(Recorder::Get().WaitCount(1));
    ts.Disable();
    EXPECT_EQ(Recorder::Get().Samples()[0], (Sample{TouchSampleValidFlag | TouchSampleDownFlag, 1000, 2000}));
}

}  // namespace
}  // namespace tstest
