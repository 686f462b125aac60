// Caller buffers and the safe copy: argument rules, bad ranges, duplication and tracking.
#include <gtest/gtest.h>

#include <string.h>

#include "ce_platform.h"
#include "kv_host.h"
#include "kv_rig.h"

namespace {

// BUF is split around the marked range: bytes 0 to 15 are usable, 16 to 31 are bad and 32 to 63
// are usable again. BAD_AT + BAD_LEN must stay well below BUF, because the spans below also need
// room after the bad part: the longest reach there is 24 + 16 = 40.
const DWORD BUF = 64;
const DWORD BAD_AT = 16;
const DWORD BAD_LEN = 16;

// Gives each test a buffer filled with 'a' and the resource counts to compare against. A test can
// therefore tell its own writes, done with other letters, from bytes nobody touched.
class CallerBufTest : public kvtest::RigTest {
protected:
    void SetUp() override { memset(buf, 'a', sizeof buf); }
    // The ranges are registered with kv and not with the fixture, while buf goes away with the
    // fixture. One left behind would still name that address when a later test reuses it, so they
    // are cleared before the base class tears down.
    void TearDown() override {
        kv::BadRangesClear();
        RigTest::TearDown();
    }
    uint8_t buf[BUF];
    const kv::Resources &before = rig.Baseline();
};

// ---- Argument rules ---------------------------------------------------------------------------
struct OpenArgs {
    // Becomes the suffix of the test name, so it has to be unique in the table and made of
    // letters, digits or underscores.
    const char *name;
    bool nullDest;
    bool nullSrc;
    DWORD size;
    DWORD descriptor;
    HRESULT want;
};
// A null source is an error only when bytes are claimed: size 4 gives E_INVALIDARG, size 0 gives
// S_OK. Both rows use otherwise valid arguments, so the size decides the result.
const OpenArgs kOpenArgs[] = {
    {"NullDestination", true, false, 4, ARG_I_PTR, E_INVALIDARG},
    {"NullSourceWithBytes", false, true, 4, ARG_I_PTR, E_INVALIDARG},
    {"NullSourceNoBytes", false, true, 0, ARG_IO_PTR, S_OK},
    {"UnknownDescriptor", false, false, 4, 0, E_INVALIDARG},
    {"PlainInput", false, false, BUF, ARG_I_PTR, S_OK},
};

class OpenRules : public CallerBufTest, public ::testing::WithParamInterface<OpenArgs> {};

// Runs each row in place and duplicated, since the argument rules must not depend on the duplicate
// flag. A refused open must leave the counts unchanged; a successful one adds exactly one caller
// buffer, which the close at the end of the loop gives back before the next pass.
TEST_P(OpenRules, ResultAndTracking) {
    const OpenArgs &a = GetParam();
    PVOID dest = (PVOID)&before;  // anything but the expected result
    PVOID src = a.nullSrc ? nullptr : buf;
    for (BOOL dup : {FALSE, TRUE}) {
        SCOPED_TRACE(dup ? "duplicated" : "in place");
        HRESULT hr = CeOpenCallerBufferPtr(a.nullDest ? nullptr : &dest, src, a.size, a.descriptor, dup);
        EXPECT_EQ(hr, a.want);
        // A failed open hands out nothing to close, so the pass ends here once the counts are
        // shown to be unchanged.
        if (FAILED(hr)) {
            EXPECT_EQ(kv::Snapshot(), before);
            continue;
        }
        EXPECT_EQ(kv::Snapshot().n[kv::RES_CALLER_BUFFERS] - before.n[kv::RES_CALLER_BUFFERS], 1);
        // With no source there is nothing to duplicate, so both passes expect null. As dest starts
        // out non-null, this also shows that the open really wrote it.
        if (!src) {
            EXPECT_EQ(dest, nullptr);
        } else if (dup) {
            EXPECT_NE(dest, src);
        } else {
            EXPECT_EQ(dest, src);
        }
        // The close repeats the source, size and descriptor of the open. Skipping it would leave
        // the second pass one buffer above the baseline.
        EXPECT_EQ(CeCloseCallerBuffer(dest, src, a.size, a.descriptor), S_OK);
    }
}

INSTANTIATE_TEST_SUITE_P(Arguments, OpenRules, ::testing::ValuesIn(kOpenArgs),
                         [](const ::testing::TestParamInfo<OpenArgs> &i) { return i.param.name; });

// ---- The lowest 64 KiB ----------------------------------------------------------------------------
// A small integer in a record's pointer field is refused before anything touches it; the first address
// above the range is a pointer like any other (opened in place, so nothing reads it).
TEST_F(CallerBufTest, PointersIntoTheLowest64KiBAreRefused) {
    // The start address alone decides: 0xFFF0 + 0x20 ends at 0x10010, past the limit, and is still
    // refused. Size 0 does not help a low pointer either, although a null source of size 0 is
    // accepted in the argument table above.
    struct Case {
        uintptr_t at;
        DWORD size;
        HRESULT want;
    } cases[] = {
        {0x1, 4, E_ACCESSDENIED},
        {0xFFFF, 1, E_ACCESSDENIED},
        {0x8000, 0, E_ACCESSDENIED},
        {0xFFF0, 0x20, E_ACCESSDENIED},  // reaches past the range: it still starts inside
        {0x10000, 4, S_OK},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.at);
        PVOID src = (PVOID)c.at, dest = nullptr;
        for (BOOL dup : {FALSE, TRUE}) {
            if (c.want == S_OK && dup) continue;  // a copy would read the address
            EXPECT_EQ(CeOpenCallerBufferPtr(&dest, src, c.size, ARG_IO_PTR, dup), c.want);
            if (c.want == S_OK) {
                EXPECT_EQ(CeCloseCallerBuffer(dest, src, c.size, ARG_IO_PTR), S_OK);
            }
        }
        // The safe copy is tried only with refused addresses, as a source and as a destination.
        // 0x10000 is left out because the copy would touch that address, and the case of size 0
        // because it moves no bytes.
        if (c.want != S_OK && c.size != 0) {
            EXPECT_FALSE(CeSafeCopyMemory(buf, src, c.size));
            EXPECT_FALSE(CeSafeCopyMemory(src, buf, c.size));
        }
    }
    EXPECT_EQ(kv::Snapshot(), before);
}

// ---- Bad ranges -------------------------------------------------------------------------------
// Ranges of buf against the bad range [16, 32).
struct Span {
    const char *name;
    DWORD at;
    DWORD size;
    bool bad;
};
// Ranges are half open, so [0, 16) and [32, 40) merely touch the bad range and pass, while one
// shared byte is enough to fail: byte 16 is the first bad one and byte 31 the last. "Covers" has
// both of its ends in usable memory, so checking the end points alone would miss it.
const Span kSpans[] = {
    {"EndsWhereBadStarts", 0, BAD_AT, false},  {"StartsWhereBadEnds", BAD_AT + BAD_LEN, 8, false},
    {"OverlapsTheStart", 8, 16, true},         {"OverlapsTheEnd", 24, 16, true},
    {"Inside", 20, 4, true},                   {"Covers", 0, BUF, true},
    {"OneByteAtTheStart", BAD_AT, 1, true},    {"OneByteAtTheEnd", BAD_AT + BAD_LEN - 1, 1, true},
};

class BadRange : public CallerBufTest, public ::testing::WithParamInterface<Span> {
protected:
    // The base SetUp fills the buffer first; the range is marked afterwards. The inherited
    // TearDown clears it again.
    void SetUp() override {
        CallerBufTest::SetUp();
        kv::BadRangeAdd(buf + BAD_AT, BAD_LEN);
    }
    uint8_t *At() { return buf + GetParam().at; }
};

// Denial comes before any tracking, so the counts must match the baseline at once. An accepted
// span is closed inside the loop, so the duplicated pass starts from the same state as the
// in-place one.
TEST_P(BadRange, OpenIsDeniedOnlyWhenTouchingIt) {
    for (BOOL dup : {FALSE, TRUE}) {
        PVOID dest = nullptr;
        HRESULT hr = CeOpenCallerBufferPtr(&dest, At(), GetParam().size, ARG_IO_PTR, dup);
        if (GetParam().bad) {
            EXPECT_EQ(hr, E_ACCESSDENIED);
            EXPECT_EQ(kv::Snapshot(), before);
        } else {
            ASSERT_EQ(hr, S_OK);
            EXPECT_EQ(CeCloseCallerBuffer(dest, At(), GetParam().size, ARG_IO_PTR), S_OK);
        }
    }
}

TEST_P(BadRange, SafeCopyRefusesItAsSourceAndAsDestination) {
    uint8_t other[BUF];
    memset(other, 'z', sizeof other);
    // The comparison with FALSE turns the BOOL into a bool that can be matched against the flag in
    // the table, whatever nonzero value stands for success.
    EXPECT_EQ(CeSafeCopyMemory(other, At(), GetParam().size) != FALSE, !GetParam().bad);
    EXPECT_EQ(other[0], GetParam().bad ? 'z' : 'a');
    // Refilled with 'z' because an accepted first copy has left 'a' here, which would make the
    // copy back invisible.
    memset(other, 'z', sizeof other);
    EXPECT_EQ(CeSafeCopyMemory(At(), other, GetParam().size) != FALSE, !GetParam().bad);
    // The test reads the marked bytes directly. Marking changes what the calls under test accept,
    // not whether the memory can be read.
    EXPECT_EQ(At()[0], GetParam().bad ? 'a' : 'z');
}

INSTANTIATE_TEST_SUITE_P(Spans, BadRange, ::testing::ValuesIn(kSpans),
                         [](const ::testing::TestParamInfo<Span> &i) { return i.param.name; });

TEST_F(CallerBufTest, ClearedBadRangesAreUsableAgain) {
    kv::BadRangeAdd(buf, BUF);
    PVOID dest = nullptr;
    EXPECT_EQ(CeOpenCallerBufferPtr(&dest, buf, 4, ARG_I_PTR, FALSE), E_ACCESSDENIED);
    kv::BadRangesClear();
    ASSERT_EQ(CeOpenCallerBufferPtr(&dest, buf, 4, ARG_I_PTR, FALSE), S_OK);
    EXPECT_EQ(CeCloseCallerBuffer(dest, buf, 4, ARG_I_PTR), S_OK);
}

// ---- Duplicates -------------------------------------------------------------------------------
struct Direction {
    const char *name;
    DWORD descriptor;
    bool copiedIn;
    bool copiedOut;
};
class Duplicate : public CallerBufTest, public ::testing::WithParamInterface<Direction> {};

// Two separate fills show the direction: 'a' in the caller's buffer before the open, 'b' in the
// duplicate before the close. For ARG_O_PTR the duplicate must not show the 'a', and for ARG_I_PTR
// the 'b' must not come back.
TEST_P(Duplicate, CopiesInOnOpenAndOutOnClose) {
    const Direction &d = GetParam();
    uint8_t *dest = nullptr;
    ASSERT_EQ(CeOpenCallerBufferPtr((PVOID *)&dest, buf, BUF, d.descriptor, TRUE), S_OK);
    ASSERT_NE(dest, buf);
    // Looks at the last byte, index 63, so a copy that stops short is noticed.
    EXPECT_EQ(dest[BUF - 1] == 'a', d.copiedIn);
    memset(dest, 'b', BUF);
    EXPECT_EQ(buf[0], 'a');  // the caller's memory is untouched until the close
    EXPECT_EQ(CeCloseCallerBuffer(dest, buf, BUF, d.descriptor), S_OK);
    EXPECT_EQ(buf[0], d.copiedOut ? 'b' : 'a');
    EXPECT_EQ(buf[BUF - 1], d.copiedOut ? 'b' : 'a');
}

INSTANTIATE_TEST_SUITE_P(Directions, Duplicate,
                         ::testing::Values(Direction{"In", ARG_I_PTR, true, false},
                                           Direction{"Out", ARG_O_PTR, false, true},
                                           Direction{"InOut", ARG_IO_PTR, true, true}),
                         [](const ::testing::TestParamInfo<Direction> &i) { return i.param.name; });

// ---- Closing and faults -----------------------------------------------------------------------
TEST_F(CallerBufTest, ClosingWhatWasNotOpenedIsRefused) {
    PVOID dest = nullptr;
    ASSERT_EQ(CeOpenCallerBufferPtr(&dest, buf, BUF, ARG_IO_PTR, TRUE), S_OK);
    EXPECT_EQ(CeCloseCallerBuffer(buf, buf, BUF, ARG_IO_PTR), E_INVALIDARG);  // the wrong pointer
    // The right pointer with 32 bytes instead of 64: half a buffer cannot be closed.
    EXPECT_EQ(CeCloseCallerBuffer(dest, buf, BUF / 2, ARG_IO_PTR), E_INVALIDARG);
    EXPECT_TRUE(kv::LogContains("CeCloseCallerBuffer: ERROR"));
    EXPECT_EQ(kv::Snapshot().n[kv::RES_CALLER_BUFFERS] - before.n[kv::RES_CALLER_BUFFERS], 1);
    EXPECT_EQ(CeCloseCallerBuffer(dest, buf, BUF, ARG_IO_PTR), S_OK);
    EXPECT_EQ(CeCloseCallerBuffer(dest, buf, BUF, ARG_IO_PTR), E_INVALIDARG);  // twice
}

TEST_F(CallerBufTest, OpenFaultTakesNothing) {
    // The fault hits one call. The same open further down succeeds, which shows that the failure
    // left nothing in the way of a retry.
    kv::FaultFailNth("CeOpenCallerBufferPtr", 1);
    PVOID dest = nullptr;
    EXPECT_TRUE(FAILED(CeOpenCallerBufferPtr(&dest, buf, BUF, ARG_I_PTR, TRUE)));
    EXPECT_EQ(kv::Snapshot(), before);
    ASSERT_EQ(CeOpenCallerBufferPtr(&dest, buf, BUF, ARG_I_PTR, TRUE), S_OK);
    EXPECT_EQ(CeCloseCallerBuffer(dest, buf, BUF, ARG_I_PTR), S_OK);
}

TEST_F(CallerBufTest, SafeCopyCopiesAndItsFaultCopiesNothing) {
    uint8_t out[BUF] = {};
    // Makes the last byte differ from the fill, so the memcmp below also proves that the end of
    // the buffer arrived in its place.
    buf[BUF - 1] = 'q';
    EXPECT_TRUE(CeSafeCopyMemory(out, buf, BUF));
    EXPECT_EQ(memcmp(out, buf, BUF), 0);
    memset(out, 0, sizeof out);
    // The count starts when the fault is set: the successful copy above does not use it up, and
    // the next call is the one that fails.
    kv::FaultFailNth("CeSafeCopyMemory", 1);
    EXPECT_FALSE(CeSafeCopyMemory(out, buf, BUF));
    EXPECT_EQ(out[0], 0);
    EXPECT_FALSE(CeSafeCopyMemory(nullptr, buf, 4));
    EXPECT_FALSE(CeSafeCopyMemory(out, nullptr, 4));
}

}  // namespace
