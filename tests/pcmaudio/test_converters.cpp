// The sample converters against the conversions they stand for, on runs that end inside, at and past
// a whole block, from and to odd addresses.
#include "playback_util.h"

using namespace audiotest;

namespace {

// Checks the driver's block converters against a plain model that handles one frame at a time.
// Each row of kConverters ties an entry's name to its frame sizes and its model; the test looks
// the entry up, converts random bytes and compares the result with the model's output. The
// arguments are destination, source and a count of frames, not bytes.
typedef void (*PfnConvert)(PBYTE, const BYTE *, DWORD);

// Reads low byte first, one byte at a time, so an odd address is no problem: 34 12 gives 0x1234.
int16_t Sample(const uint8_t *p) { return (int16_t)(uint16_t)(p[0] | p[1] << 8); }
void Put(std::vector<uint8_t> &out, int16_t s) {
    out.push_back((uint8_t)(s & 0xFF));
    out.push_back((uint8_t)((uint16_t)s >> 8));
}
// Unsigned 8-bit has its middle at 128: 0 becomes -32768, 128 becomes 0 and 255 becomes 32512.
int16_t Widen(uint8_t b) { return (int16_t)((b - 128) * 256); }
// Keeps the high byte and rounds down: -1 becomes 127, 0 becomes 128. It undoes Widen exactly.
uint8_t Narrow(int16_t s) { return (uint8_t)((s >> 8) + 128); }

// Frame sizes are in bytes, and `frame` must append exactly dstFrame bytes, or the comparison goes
// out of step.
struct ConverterCase {
    const char16_t *name;
    DWORD srcFrame, dstFrame;
    // What one frame becomes.
    void (*frame)(const uint8_t *src, std::vector<uint8_t> &out);
};

// The FillOut rows end in 4-byte stereo pairs, the GetIn rows begin with one 16-bit mono sample,
// doubled for stereo.
const ConverterCase kConverters[] = {
    {u"FillOut8Mono", 1, 4, [](const uint8_t *s, std::vector<uint8_t> &o) { Put(o, Widen(s[0])); Put(o, Widen(s[0])); }},
    {u"FillOut8Stereo", 2, 4, [](const uint8_t *s, std::vector<uint8_t> &o) { Put(o, Widen(s[0])); Put(o, Widen(s[1])); }},
    {u"FillOut16Mono", 2, 4, [](const uint8_t *s, std::vector<uint8_t> &o) { Put(o, Sample(s)); Put(o, Sample(s)); }},
    {u"FillOut16Stereo", 4, 4, [](const uint8_t *s, std::vector<uint8_t> &o) { Put(o, Sample(s)); Put(o, Sample(s + 2)); }},
    {u"GetIn8Mono", 2, 1, [](const uint8_t *s, std::vector<uint8_t> &o) { o.push_back(Narrow(Sample(s))); }},
    {u"GetIn8Stereo", 2, 2,
     [](const uint8_t *s, std::vector<uint8_t> &o) { o.push_back(Narrow(Sample(s))); o.push_back(Narrow(Sample(s))); }},
    {u"GetIn16Mono", 2, 2, [](const uint8_t *s, std::vector<uint8_t> &o) { Put(o, Sample(s)); }},
    {u"GetIn16Stereo", 2, 4, [](const uint8_t *s, std::vector<uint8_t> &o) { Put(o, Sample(s)); Put(o, Sample(s)); }},
};

class Converters : public AudioTest {};

TEST_F(Converters, MatchTheirConversionOnEveryRunLength) {
    ASSERT_NE(Start(), nullptr);
    // Lengths on both sides of 16, 32 and 64 reach the block loops and their remainders; 0 must
    // write nothing.
    const DWORD runs[] = {0, 1, 7, 15, 16, 17, 31, 32, 33, 63, 64, 65, 1024};
    unsigned seed = 1;
    for (const ConverterCase &c : kConverters) {
        PfnConvert convert = Entry<PfnConvert>(c.name);
        ASSERT_NE(convert, nullptr);
        for (DWORD frames : runs) {
            SCOPED_TRACE(::testing::PrintToString(std::u16string(c.name)) + " frames " + std::to_string(frames));
            // The extra byte lets the source begin at offset 1.
            std::vector<uint8_t> src = RandomBytes(frames * c.srcFrame + 1, seed++);
            std::vector<uint8_t> want;
            for (DWORD i = 0; i < frames; ++i) c.frame(src.data() + 1 + i * c.srcFrame, want);
            // Odd addresses, with a guard byte past the end.
            std::vector<uint8_t> dst(frames * c.dstFrame + 2, 0xEE);
            convert(dst.data() + 1, src.data() + 1, frames);
            // Seven frames of FillOut8Mono make 28 bytes, at offsets 1 to 28 of a 30-byte buffer;
            // offsets 0 and 29 must keep 0xEE.
            EXPECT_TRUE(std::equal(want.begin(), want.end(), dst.begin() + 1));
            EXPECT_EQ(dst.back(), 0xEE) << "written past the run";
            EXPECT_EQ(dst.front(), 0xEE) << "written before the run";
        }
    }
}

}  // namespace
