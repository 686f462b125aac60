// IOCTL_SPI_TOUCH_CONVERSION through the touch converter model on the second controller's lines.
#include <string.h>

#include "spi_fixture.h"

namespace {

using namespace spitest;
namespace touch = sim::touch;

// Preset for returned counts, so that a count the driver did not write can be recognised.
const DWORD kUntouched = 0xDEADBEEF;
const unsigned kLines[] = {touch::PIN_DOUT, touch::PIN_DIN, touch::PIN_DCLK, touch::PIN_CS};

// Opens the second controller's instance for conversions. The first controller is activated as
// well, because one test needs an instance there to be refused.
class Touch : public SpiFixture {
protected:
    void SetUp() override {
        SpiFixture::SetUp();
        ASSERT_NE(Activate("SPI0"), nullptr);
        ASSERT_NE(Activate("SPI1"), nullptr);
        h = Open(u"SPI2:");
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
    }
    // Sends exactly one command byte. Without a handle in "on" it uses the fixture's own instance.
    BOOL Convert(BYTE command, void *out, DWORD outLen, DWORD *returned, HANDLE on = nullptr) {
        return DeviceIoControl(on ? on : h, IOCTL_SPI_TOUCH_CONVERSION, &command, 1, out, outLen, returned, nullptr);
    }
    // A conversion must return all four lines to peripheral A, or later transfers on this
    // controller would not reach the pins. The tests check this after success, time-out and
    // refusal alike.
    void ExpectLinesBackOnTheController() {
        for (unsigned pin : kLines) {
            EXPECT_EQ(board.pio().Function(pin), sim::PinFunction::PeriphA) << "pin " << pin;
        }
    }
    HANDLE h = nullptr;
};

TEST_F(Touch, ConvertsXAndY) {
    // Both ends of the 12-bit range, the top bit alone and alternating bits. Y gets the
    // complement, for example 0xAAA beside 0x555, so swapped axes or shifted bits show up.
    const uint16_t values[] = {0, 0xFFF, 0x800, 0x555};
    for (uint16_t v : values) {
        SCOPED_TRACE(v);
        spi.touch->SetPosition(v, uint16_t(0xFFF - v));
        // 0xFFFF lies outside the 12-bit range, so an unwritten result cannot pass for a converted
        // one.
        WORD x = 0xFFFF, y = 0xFFFF;
        DWORD returned = kUntouched;
        ASSERT_TRUE(Convert(touch::COMMAND_X, &x, sizeof x, &returned));
        EXPECT_EQ(returned, 2u);
        EXPECT_EQ(x, v);
        ASSERT_TRUE(Convert(touch::COMMAND_Y, &y, sizeof y, nullptr));
        EXPECT_EQ(y, 0xFFF - v);
        ExpectLinesBackOnTheController();
    }
    EXPECT_EQ(spi.touch->Commands(),
              (std::vector<uint8_t>{0xD0, 0x90, 0xD0, 0x90, 0xD0, 0x90, 0xD0, 0x90}));
}

// The whole output length is reported; an output shorter than the word converts nothing.
TEST_F(Touch, OutputLength) {
    spi.touch->SetX(0x321);
    BYTE out[4] = {0xAA, 0xAA, 0xAA, 0xAA};
    DWORD returned = kUntouched;
    ASSERT_TRUE(Convert(touch::COMMAND_X, out, sizeof out, &returned));
    // The count is the length offered, 4, although the converted word fills just two bytes.
    EXPECT_EQ(returned, 4u);
    // The word is stored low byte first: 0x21 | (0x03 << 8) is 0x321.
    EXPECT_EQ(out[0] | (out[1] << 8), 0x321);

    // Still 4 from the call above, so it is preset again to show that the short call leaves it
    // alone.
    returned = kUntouched;
    ASSERT_TRUE(Convert(touch::COMMAND_X, out, 1, &returned));
    EXPECT_EQ(returned, kUntouched);
    EXPECT_EQ(spi.touch->Conversions(), 1u);

    // Without an input byte nothing is converted either.
    EXPECT_TRUE(DeviceIoControl(h, IOCTL_SPI_TOUCH_CONVERSION, nullptr, 0, out, 2, &returned, nullptr));
    EXPECT_EQ(spi.touch->Conversions(), 1u);
}

TEST_F(Touch, StuckBusyFailsWithTheLinesRestored) {
    spi.touch->SetStuckBusy(true);
    // A failed conversion must leave the caller's word as it was.
    WORD word = 0x1234;
    DWORD returned = kUntouched;
    SetLastError(0);
    EXPECT_FALSE(Convert(touch::COMMAND_X, &word, sizeof word, &returned));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_TIMEOUT);
    EXPECT_EQ(returned, kUntouched);
    EXPECT_EQ(word, 0x1234);
    ExpectLinesBackOnTheController();
    EXPECT_TRUE(BusSemaphoreFree());

    // The same handle must work again once the converter recovers, without a new activation.
    spi.touch->SetStuckBusy(false);
    spi.touch->SetY(0x0AB);
    ASSERT_TRUE(Convert(touch::COMMAND_Y, &word, sizeof word, &returned));
    EXPECT_EQ(word, 0x0AB);
}

// An instance of the first controller must not drive the second controller's lines.
TEST_F(Touch, RefusedOnTheFirstController) {
    HANDLE h1 = Open(u"SPI1:");
    WORD word = 0x1234;
    DWORD returned = kUntouched;
    SetLastError(0);
    EXPECT_FALSE(Convert(touch::COMMAND_X, &word, sizeof word, &returned, h1));
    // The refusal comes before the converter is addressed: the count, the conversions and the
    // lines are all unchanged.
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
    EXPECT_EQ(returned, kUntouched);
    EXPECT_EQ(spi.touch->Conversions(), 0u);
    ExpectLinesBackOnTheController();
}

// A conversion between two lists on the second controller leaves them and their chip select intact.
TEST_F(Touch, ConversionBesideTransfersOnTheSameController) {
    sim::EchoSlave dev;
    spi.spi1->Connect(1, &dev);
    // Adds an instance that opens as SPI5: on controller 1 with chip select 1, the one the echo
    // device is connected to.
    LoadImage(DeviceKey("SPI1b", 5, 1, 1, kSetup8));
    ASSERT_NE(Activate("SPI1b"), nullptr);
    HANDLE h5 = Open(u"SPI5:");
    uint8_t out[4] = {1, 2, 3, 4}, in[4] = {};
    ASSERT_TRUE(Transfer(h5, {{in, out, 4}}));
    spi.touch->SetX(0x7AB);
    WORD x = 0;
    ASSERT_TRUE(Convert(touch::COMMAND_X, &x, sizeof x, nullptr));
    EXPECT_EQ(x, 0x7AB);
    // Cleared so that the comparison cannot pass on the first transfer's data.
    memset(in, 0, sizeof in);
    ASSERT_TRUE(Transfer(h5, {{in, out, 4}}));
    EXPECT_EQ(memcmp(in, out, 4), 0);
    // Exactly the eight words of the two lists: nothing clocked for the conversion may reach this
    // device.
    EXPECT_EQ(dev.Received(), (std::vector<uint32_t>{1, 2, 3, 4, 1, 2, 3, 4}));
    // The conversion must also leave the setup of chip select 0 in place, with its keep-active
    // bit.
    EXPECT_EQ(spi.spi1->Regs().csr[0], kSetup8 | kCsaat);
}

}  // namespace
