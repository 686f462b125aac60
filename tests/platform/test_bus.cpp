// Physical bus, register mappings and accessors, virtual ranges, DMA memory and bus access handles.
#include <gtest/gtest.h>

#include <string.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "ce_platform.h"
#include "kv_bus.h"
#include "kv_host.h"
#include "kv_rig.h"

namespace {

const uint32_t PAGE = 0x1000;
const uint32_t RAM_BASE = 0x20000000;
const uint32_t RAM_SIZE = 64u << 20;
// The last 16 pages of RAM, 0x23FF0000 up to 0x24000000. The DMA tests work out their expected
// addresses from this base.
const uint32_t POOL_BASE = RAM_BASE + RAM_SIZE - 16 * PAGE;
const uint32_t POOL_SIZE = 16 * PAGE;
const uint32_t DEV_BASE = 0xFFFA0000;
const uint32_t DEV_SIZE = 0x4000;  // four host pages
const uint32_t REG_FIFO = 0x40;    // each read pops the next value
const uint32_t REG_STATUS = 0x44;  // read to clear
const uint32_t READ_TAG = 0xA5C30011;

// Width 4 is handled apart because shifting a 32-bit value by 32 is undefined. Width 1 gives 0xFF
// and width 2 gives 0xFFFF.
uint32_t WidthMask(unsigned width) { return width == 4 ? 0xFFFFFFFFu : (1u << (8 * width)) - 1; }
// The value depends on the offset, so a read that reaches the wrong register shows up in the
// result. Offset 0x10 gives 0xA5C30011 + 0x70 = 0xA5C30081.
uint32_t ReadValue(uint32_t offset) { return READ_TAG + offset * 7; }

// A block with an access log, a popping FIFO and a read-to-clear status register.
class TestDevice : public kv::BusDevice {
public:
    struct Access {
        bool write;
        uint32_t offset;
        unsigned width;
        uint32_t value;
        // Lets a test compare a whole log with a wanted vector, which checks the number and order
        // of the accesses as well as their fields.
        bool operator==(const Access &o) const {
            return write == o.write && offset == o.offset && width == o.width && value == o.value;
        }
    };
    std::vector<Access> log;
    uint32_t fifoNext = 1;
    uint32_t status = 0;

    uint32_t BusRead(uint32_t offset, unsigned width) override {
        // The full 32-bit value is returned and logged whatever the width. Narrowing happens on
        // the caller's side, so tests mask what an accessor returns but not what the log holds.
        uint32_t v = ReadValue(offset);
        if (offset == REG_FIFO) v = fifoNext++;
        if (offset == REG_STATUS) {
            // The value is taken before the clear, so both the caller and the log get the old
            // status.
            v = status;
            status = 0;
        }
        log.push_back({false, offset, width, v});
        return v;
    }
    // Writes are logged and change nothing else: a write to the FIFO or status offset does not
    // alter what the next read there returns.
    void BusWrite(uint32_t offset, uint32_t value, unsigned width) override {
        log.push_back({true, offset, width, value});
    }
    const char *BusName() const override { return "testdev"; }
};

// GoogleTest finds this by argument-dependent lookup and uses it in failure messages. A 4-byte
// write of 0x103 to the FIFO prints as W4@0x40=0x103.
void PrintTo(const TestDevice::Access &a, std::ostream *os) {
    *os << (a.write ? "W" : "R") << a.width << "@0x" << std::hex << a.offset << "=0x" << a.value;
}

PHYSICAL_ADDRESS Phys(uint32_t pa) {
    PHYSICAL_ADDRESS p;
    // Setting QuadPart fills both halves, so HighPart is 0 and the struct needs no initialiser.
    p.QuadPart = pa;
    return p;
}

bool Zeroed(const void *p, size_t n) {
    const uint8_t *b = (const uint8_t *)p;
    for (size_t i = 0; i < n; ++i)
        if (b[i] != 0) return false;
    return true;
}

// On the rig's board, whose SDRAM is RAM_BASE..RAM_SIZE; the DMA pool shrinks to a few pages so that a
// test can use it up.
class BusTest : public kvtest::RigTest {
protected:
    // An ASSERT that fails here also skips the test body, so tests can rely on dev being on the
    // bus. The fixture is built anew for each test, which gives an empty log and a FIFO that
    // starts at 1.
    void SetUp() override {
        ASSERT_TRUE(kv::BusSetDmaPool(POOL_BASE, POOL_SIZE));
        ASSERT_TRUE(kv::BusAddDevice(DEV_BASE, DEV_SIZE, &dev));
    }

    // The result points at window offset `offset` itself, not at the start of its page. The caller
    // unmaps it with the same size.
    volatile UCHAR *MapDev(uint32_t offset, uint32_t size) {
        return (volatile UCHAR *)MmMapIoSpace(Phys(DEV_BASE + offset), size, FALSE);
    }
    TestDevice dev;
    // Tests compare kv::Snapshot() with this to show that a call took nothing or that everything
    // was given back.
    const kv::Resources &before = rig.Baseline();
};

// ---- Accessor dispatch ------------------------------------------------------------------------
struct Accessor {
    const char *name;
    unsigned width;
    uint32_t (*read)(volatile UCHAR *p);
    void (*write)(volatile UCHAR *p, uint32_t v);
};
const Accessor kAccessors[] = {
    {"REGISTER_UCHAR", 1, [](volatile UCHAR *p) -> uint32_t { return READ_REGISTER_UCHAR(p); },
     [](volatile UCHAR *p, uint32_t v) { WRITE_REGISTER_UCHAR(p, (UCHAR)v); }},
    {"REGISTER_USHORT", 2, [](volatile UCHAR *p) -> uint32_t { return READ_REGISTER_USHORT((volatile USHORT *)p); },
     [](volatile UCHAR *p, uint32_t v) { WRITE_REGISTER_USHORT((volatile USHORT *)p, (USHORT)v); }},
    {"REGISTER_ULONG", 4, [](volatile UCHAR *p) -> uint32_t { return READ_REGISTER_ULONG((volatile ULONG *)p); },
     [](volatile UCHAR *p, uint32_t v) { WRITE_REGISTER_ULONG((volatile ULONG *)p, v); }},
    {"PORT_UCHAR", 1, [](volatile UCHAR *p) -> uint32_t { return READ_PORT_UCHAR(p); },
     [](volatile UCHAR *p, uint32_t v) { WRITE_PORT_UCHAR(p, (UCHAR)v); }},
    {"PORT_USHORT", 2, [](volatile UCHAR *p) -> uint32_t { return READ_PORT_USHORT((volatile USHORT *)p); },
     [](volatile UCHAR *p, uint32_t v) { WRITE_PORT_USHORT((volatile USHORT *)p, (USHORT)v); }},
    {"PORT_ULONG", 4, [](volatile UCHAR *p) -> uint32_t { return READ_PORT_ULONG((volatile ULONG *)p); },
     [](volatile UCHAR *p, uint32_t v) { WRITE_PORT_ULONG((volatile ULONG *)p, v); }},
};
// First register, one in the second page, the last one of the window.
const uint32_t kOffsets[] = {0x0, 0x1234, DEV_SIZE - 4};

class AccessorDispatch : public BusTest,
                         public ::testing::WithParamInterface<std::tuple<Accessor, uint32_t>> {};

TEST_P(AccessorDispatch, ReachesTheDeviceAtItsOffsetAndWidth) {
    const Accessor &acc = std::get<0>(GetParam());
    uint32_t off = std::get<1>(GetParam());
    volatile UCHAR *base = MapDev(0, DEV_SIZE);
    ASSERT_NE(base, nullptr);

    // The device answers with all 32 bits and the accessor must return the low ones. At offset 0,
    // where the device gives 0xA5C30011, a byte read returns 0x11 and a 16-bit read 0x0011.
    EXPECT_EQ(acc.read(base + off), ReadValue(off) & WidthMask(acc.width));
    // Cut to the width, this is 0x0D, 0xF00D or the whole value, so the logged write can be
    // compared exactly.
    const uint32_t value = 0x8badf00d & WidthMask(acc.width);
    acc.write(base + off, value);

    // Exactly one entry per call: an accessor that split a 32-bit access into smaller ones, or
    // read before writing, would make the log longer.
    std::vector<TestDevice::Access> want = {{false, off, acc.width, ReadValue(off)}, {true, off, acc.width, value}};
    EXPECT_EQ(dev.log, want);
    EXPECT_EQ(kv::ModelErrorCount(), 0u);
    MmUnmapIoSpace((PVOID)base, DEV_SIZE);
}

// Six accessors at three offsets make 18 tests, with names such as REGISTER_UCHAR_at_4660 for
// offset 0x1234.
INSTANTIATE_TEST_SUITE_P(Widths, AccessorDispatch,
                         ::testing::Combine(::testing::ValuesIn(kAccessors), ::testing::ValuesIn(kOffsets)),
                         [](const ::testing::TestParamInfo<AccessorDispatch::ParamType> &i) {
                             return std::string(std::get<0>(i.param).name) + "_at_" +
                                    std::to_string(std::get<1>(i.param));
                         });

TEST_F(BusTest, ReadSideEffectsHappenOncePerAccess) {
    volatile UCHAR *base = MapDev(0, DEV_SIZE);
    ASSERT_NE(base, nullptr);
    // Set in the model directly and not over the bus, so it leaves no log entry and the count
    // below covers the four reads alone.
    dev.status = 0x5;
    EXPECT_EQ(INREG32(base + REG_STATUS), 0x5u);
    EXPECT_EQ(INREG32(base + REG_STATUS), 0u);
    EXPECT_EQ(INREG32(base + REG_FIFO), 1u);
    EXPECT_EQ(INREG32(base + REG_FIFO), 2u);
    EXPECT_EQ(dev.log.size(), 4u);
    // A read-modify-write helper is one read and one write.
    SETREG32(base + REG_FIFO, 0x100);
    ASSERT_EQ(dev.log.size(), 6u);
    // The helper's read pops 3, the next FIFO value, and 3 | 0x100 is 0x103. Entry 4 is that read
    // and entry 5 this write.
    EXPECT_EQ(dev.log[5], (TestDevice::Access{true, REG_FIFO, 4, 0x103}));
    MmUnmapIoSpace((PVOID)base, DEV_SIZE);
}

TEST_F(BusTest, PortBufferAccessesRepeatOnOnePort) {
    volatile UCHAR *base = MapDev(0, DEV_SIZE);
    ASSERT_NE(base, nullptr);
    USHORT in[3] = {};
    // The register address must stay put while the memory pointer advances. Each of the three
    // reads pops the FIFO; if the address moved too, the second read would go to offset 0x42 and
    // return no FIFO value.
    READ_PORT_BUFFER_USHORT((volatile USHORT *)(base + REG_FIFO), in, 3);
    EXPECT_EQ(in[0], 1);
    EXPECT_EQ(in[2], 3);
    const UCHAR out[2] = {0x11, 0x22};
    WRITE_PORT_BUFFER_UCHAR(base + REG_FIFO, out, 2);
    std::vector<TestDevice::Access> want = {{false, REG_FIFO, 2, 1}, {false, REG_FIFO, 2, 2},
                                            {false, REG_FIFO, 2, 3}, {true, REG_FIFO, 1, 0x11},
                                            {true, REG_FIFO, 1, 0x22}};
    EXPECT_EQ(dev.log, want);
    MmUnmapIoSpace((PVOID)base, DEV_SIZE);
}

TEST_F(BusTest, MappingsInsideAWindowKeepTheirOffsetAndReachOneDevice) {
    volatile UCHAR *whole = MapDev(0, DEV_SIZE);
    volatile UCHAR *part = MapDev(0x2104, 0x20);  // not page aligned
    ASSERT_NE(whole, nullptr);
    ASSERT_NE(part, nullptr);
    // 0x2104 lies 0x104 bytes into its page, and the host pointer has to keep that remainder for
    // register offsets to come out right.
    EXPECT_EQ((uintptr_t)part & (PAGE - 1), 0x104u);
    // 0x2104 + 4 is 0x2108, the register the next line reaches through the whole window. The
    // widths 4 and 2 tell the two writes apart in the log.
    OUTREG32(part + 4, 0x1234);
    OUTREG16(whole + 0x2108, 0x55);
    std::vector<TestDevice::Access> want = {{true, 0x2108, 4, 0x1234}, {true, 0x2108, 2, 0x55}};
    EXPECT_EQ(dev.log, want);
    MmUnmapIoSpace((PVOID)part, 0x20);
    MmUnmapIoSpace((PVOID)whole, DEV_SIZE);
}

// Accesses the driver gets wrong are reported and never reach the device.
struct BadAccess {
    const char *name;
    int32_t offset;  // of a 32-bit access from the pointer of a 0x20-byte mapping at window offset 0x104
};
// The limits are those of the mapping, not of its page: offset -4 is window offset 0x100, which
// belongs to the device but not to this mapping. 0x1E would cover bytes 0x1E to 0x21 of 0x20, and
// 2 is inside but not a multiple of four.
const BadAccess kBadAccesses[] = {
    {"PastTheEnd", 0x20},
    {"StraddlingTheEnd", 0x1E},
    {"BeforeTheStart", -4},
    {"Misaligned", 2},
};

class RejectedAccess : public BusTest, public ::testing::WithParamInterface<BadAccess> {};

TEST_P(RejectedAccess, IsAModelErrorAndReadsZero) {
    volatile UCHAR *part = MapDev(0x104, 0x20);
    ASSERT_NE(part, nullptr);
    volatile ULONG *p = (volatile ULONG *)(part + GetParam().offset);
    uint32_t v = READ_REGISTER_ULONG(p);
    WRITE_REGISTER_ULONG(p, 1);
    EXPECT_EQ(v, 0u);
    EXPECT_TRUE(dev.log.empty());
    // The read and the write are reported separately, one error each.
    EXPECT_EQ(kv::ModelErrorCount(), 2u);
    kv::ModelErrorsClear();  // the errors this test causes on purpose
    // Checked after the clear on purpose: clearing resets the error count but leaves the log text
    // in place.
    EXPECT_TRUE(kv::LogContains("MODEL ERROR: "));
    MmUnmapIoSpace((PVOID)part, 0x20);
}

INSTANTIATE_TEST_SUITE_P(Mapping, RejectedAccess, ::testing::ValuesIn(kBadAccesses),
                         [](const ::testing::TestParamInfo<BadAccess> &i) { return i.param.name; });

TEST_F(BusTest, AccessAfterTheDeviceLeftTheBusIsAModelError) {
    volatile UCHAR *base = MapDev(0, DEV_SIZE);
    ASSERT_NE(base, nullptr);
    // The mapping stays while its device goes, so base is still a mapped address with nothing
    // behind it.
    kv::BusRemoveDevice(&dev);
    EXPECT_EQ(INREG32(base), 0u);
    EXPECT_TRUE(dev.log.empty());
    EXPECT_EQ(kv::ModelErrorCount(), 1u);
    kv::ModelErrorsClear();  // the errors this test causes on purpose
    // The window is free again.
    TestDevice other;
    // The same base and size as dev had, which would be refused as an overlap if the removal had
    // left anything behind.
    EXPECT_TRUE(kv::BusAddDevice(DEV_BASE, DEV_SIZE, &other));
    // The bus was given a pointer to a local, so it is taken off before the local goes out of
    // scope.
    kv::BusRemoveDevice(&other);
    MmUnmapIoSpace((PVOID)base, DEV_SIZE);
}

TEST_F(BusTest, RawDereferenceOfARegisterPageFaults) {
    // In this style the child process runs the test binary afresh instead of carrying on from a
    // bare fork, which matters when the process has other threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    volatile ULONG *reg = (volatile ULONG *)MapDev(0x100, 0x10);
    ASSERT_NE(reg, nullptr);
    // Register mappings are not readable memory, so a driver that skips the accessors crashes at
    // once and does not read a made-up value. The pointer is volatile, so the compiler must
    // perform the load although its result is dropped.
    EXPECT_DEATH((void)*reg, "");
    EXPECT_DEATH(*reg = 1, "");
    MmUnmapIoSpace((PVOID)reg, 0x10);
}

TEST_F(BusTest, AccessorsOnRamArePlainMemoryAccesses) {
    volatile UCHAR *ram = (volatile UCHAR *)MmMapIoSpace(Phys(RAM_BASE + 0x100), 0x100, TRUE);
    ASSERT_NE(ram, nullptr);
    // RAM has real host memory behind it, so the mapping is the very pointer PhysToHost gives, and
    // what the accessors store can be read back by physical address.
    EXPECT_EQ(ram, kv::PhysToHost(RAM_BASE + 0x100, 0x100));
    OUTREG32(ram + 8, 0xCAFEF00D);
    OUTREG8(ram + 12, 0x7E);
    uint32_t word = 0;
    ASSERT_TRUE(kv::PhysRead(RAM_BASE + 0x108, &word, 4));
    EXPECT_EQ(word, 0xCAFEF00Du);
    // The byte written at +12 is the low half of this little-endian 16-bit read; the byte at +13
    // was not written and reads as zero.
    EXPECT_EQ(INREG16(ram + 12), 0x7Eu);

    // The accessors also take the address of an ordinary variable, which belongs to no mapping,
    // and treat it as plain memory.
    volatile ULONG local = 0x11223344;
    EXPECT_EQ(READ_REGISTER_ULONG(&local), 0x11223344u);
    WRITE_REGISTER_ULONG(&local, 7);
    EXPECT_EQ(local, 7u);
    EXPECT_TRUE(dev.log.empty());
    MmUnmapIoSpace((PVOID)ram, 0x100);
}

// ---- Mapping refusal and tracking -------------------------------------------------------------
struct BadMapping {
    const char *name;
    uint32_t phys;
    LONG high;
    uint32_t size;
};
// Each row has one thing wrong. LeavesTheWindow starts 0x10 bytes before the end and asks for
// 0x20, so a check of the start address alone would let it pass. Above4GiB has a valid low half,
// so the high half is its sole reason for refusal.
const BadMapping kBadMappings[] = {
    {"NothingThere", 0x50000000, 0, 0x100},
    {"LeavesTheWindow", DEV_BASE + DEV_SIZE - 0x10, 0, 0x20},
    {"StartsBeforeTheWindow", DEV_BASE - 0x10, 0, 0x20},
    {"LeavesRam", RAM_BASE + RAM_SIZE - 0x10, 0, 0x20},
    {"Above4GiB", DEV_BASE, 1, 0x10},
    {"ZeroBytes", DEV_BASE, 0, 0},
};

class MappingRefused : public BusTest, public ::testing::WithParamInterface<BadMapping> {};

TEST_P(MappingRefused, ReturnsNullAndSaysWhere) {
    PHYSICAL_ADDRESS pa = Phys(GetParam().phys);
    pa.HighPart = GetParam().high;
    EXPECT_EQ(MmMapIoSpace(pa, GetParam().size, FALSE), nullptr);
    char where[64];
    // The message carries the low 32 bits of the address, so the Above4GiB row expects 0xFFFA0000
    // as well.
    snprintf(where, sizeof where, "MmMapIoSpace: no device at 0x%08X", GetParam().phys);
    EXPECT_TRUE(kv::LogContains(where)) << kv::LogText();
}

INSTANTIATE_TEST_SUITE_P(Ranges, MappingRefused, ::testing::ValuesIn(kBadMappings),
                         [](const ::testing::TestParamInfo<BadMapping> &i) { return i.param.name; });

TEST_F(BusTest, MappingsAreCountedUntilUnmapped) {
    PVOID reg = MmMapIoSpace(Phys(DEV_BASE), 0x100, FALSE);
    PVOID ram = MmMapIoSpace(Phys(RAM_BASE), 0x100, FALSE);
    PVOID ram2 = MmMapIoSpace(Phys(RAM_BASE), 0x100, FALSE);
    ASSERT_TRUE(reg && ram && ram2);
    // ram and ram2 cover the same physical bytes and still count as two, so each needs its own
    // unmap.
    EXPECT_EQ(kv::Snapshot().n[kv::RES_MAPPINGS] - before.n[kv::RES_MAPPINGS], 3);
    MmUnmapIoSpace(reg, 0x100);
    MmUnmapIoSpace(ram, 0x100);
    MmUnmapIoSpace(ram2, 0x100);
    EXPECT_EQ(kv::Snapshot(), before);

    // Unmapping what is not mapped (again, or never) is reported and changes nothing.
    MmUnmapIoSpace(reg, 0x100);
    MmUnmapIoSpace(ram, 0x100);
    int local;
    MmUnmapIoSpace(&local, sizeof local);
    // One report each for the stale register pointer, the stale RAM pointer and the local that was
    // never mapped.
    EXPECT_EQ(kv::LogCount("MmUnmapIoSpace: ERROR"), 3u);
    EXPECT_EQ(kv::Snapshot(), before);
}

TEST_F(BusTest, UnmappedRegisterPointerNoLongerReachesTheDevice) {
    volatile UCHAR *base = MapDev(0, 0x100);
    ASSERT_NE(base, nullptr);
    MmUnmapIoSpace((PVOID)base, 0x100);
    // A new mapping of another block may reuse the host range; it must not reach the old device.
    TestDevice other;
    // This block lies past dev's window, which ends at 0xFFFA4000, so both devices can be on the
    // bus together.
    ASSERT_TRUE(kv::BusAddDevice(0xFFFB0000, 0x100, &other));
    volatile UCHAR *next = (volatile UCHAR *)MmMapIoSpace(Phys(0xFFFB0000), 0x100, FALSE);
    ASSERT_NE(next, nullptr);
    OUTREG32(next, 1);
    EXPECT_TRUE(dev.log.empty());
    EXPECT_EQ(other.log.size(), 1u);
    MmUnmapIoSpace((PVOID)next, 0x100);
    kv::BusRemoveDevice(&other);
}

TEST_F(BusTest, MmMapIoSpaceFaultFailsOnlyTheChosenCall) {
    // Calls are counted from here: the first succeeds, the second fails, and the third succeeds
    // again because the fault fires once.
    kv::FaultFailNth("MmMapIoSpace", 2);
    PVOID first = MmMapIoSpace(Phys(DEV_BASE), 0x100, FALSE);
    EXPECT_NE(first, nullptr);
    EXPECT_EQ(MmMapIoSpace(Phys(DEV_BASE), 0x100, FALSE), nullptr);
    PVOID third = MmMapIoSpace(Phys(DEV_BASE), 0x100, FALSE);
    EXPECT_NE(third, nullptr);
    MmUnmapIoSpace(first, 0x100);
    MmUnmapIoSpace(third, 0x100);
}

// ---- Bus windows ------------------------------------------------------------------------------
struct BadWindow {
    const char *name;
    uint32_t phys;
    uint32_t size;
};
// Every row breaks one rule of BusAddDevice. OverlapsTheStart runs from 0xFFF9FF00 to 0xFFFA0100,
// so its start is free but its end is not. For PastTheTopOfTheBus an end computed in 32 bits would
// wrap round to 0x100 and look small.
const BadWindow kBadWindows[] = {
    {"SameWindow", DEV_BASE, DEV_SIZE},
    {"OverlapsTheStart", DEV_BASE - 0x100, 0x200},
    {"OverlapsTheEnd", DEV_BASE + DEV_SIZE - 4, 0x100},
    {"Inside", DEV_BASE + 0x100, 4},
    {"OverlapsRam", RAM_BASE + RAM_SIZE - 4, 0x100},
    {"Empty", 0x60000000, 0},
    {"PastTheTopOfTheBus", 0xFFFFFF00, 0x200},
};

class WindowRefused : public BusTest, public ::testing::WithParamInterface<BadWindow> {};

TEST_P(WindowRefused, LeavesTheBusAsItWas) {
    TestDevice other;
    EXPECT_FALSE(kv::BusAddDevice(GetParam().phys, GetParam().size, &other));
    // A one-byte write at the refused base shows whether the device was added after all. It may
    // land in dev or in RAM, as with SameWindow and OverlapsRam, but not in other. The empty
    // window has no byte to try.
    if (GetParam().size) kv::BusWrite(GetParam().phys, 1, 1);
    EXPECT_TRUE(other.log.empty());
    kv::ModelErrorsClear();  // a write where no device answers is one
}

INSTANTIATE_TEST_SUITE_P(Windows, WindowRefused, ::testing::ValuesIn(kBadWindows),
                         [](const ::testing::TestParamInfo<BadWindow> &i) { return i.param.name; });

TEST_F(BusTest, RamRegionsAreRefusedWhereTheBusIsTaken) {
    EXPECT_FALSE(kv::BusAddRam(DEV_BASE, PAGE, "overlaps a window"));
    EXPECT_FALSE(kv::BusAddRam(RAM_BASE + RAM_SIZE - PAGE, 2 * PAGE, "overlaps RAM"));
    EXPECT_FALSE(kv::BusAddRam(0x00300100, PAGE, "not page aligned"));
    EXPECT_FALSE(kv::BusSetDmaPool(RAM_BASE + RAM_SIZE - PAGE, 2 * PAGE));  // leaves RAM
    ASSERT_TRUE(kv::BusAddRam(0x00300000, PAGE, "sram"));
    // Four bytes at PAGE - 4 end exactly at the edge of the region and fit; the five on the next
    // line end one byte past it.
    ASSERT_TRUE(kv::PhysWrite(0x00300000 + PAGE - 4, "abcd", 4));
    EXPECT_FALSE(kv::PhysWrite(0x00300000 + PAGE - 4, "abcde", 5));
}

TEST_F(BusTest, AdjacentWindowsAreAccepted) {
    TestDevice below, above;
    // The end of a window is exclusive: this one stops at DEV_BASE, where dev starts, and the next
    // begins where dev stops.
    EXPECT_TRUE(kv::BusAddDevice(DEV_BASE - 0x200, 0x200, &below));
    EXPECT_TRUE(kv::BusAddDevice(DEV_BASE + DEV_SIZE, 0x200, &above));
    // The last word of the lower window, then the first word of the upper one. A bounds check that
    // is off by one would send either of them to dev.
    kv::BusWrite(DEV_BASE - 4, 1, 4);
    kv::BusWrite(DEV_BASE + DEV_SIZE, 2, 4);
    EXPECT_EQ(below.log.size(), 1u);
    EXPECT_EQ(above.log.size(), 1u);
    EXPECT_TRUE(dev.log.empty());
    kv::BusRemoveDevice(&below);
    kv::BusRemoveDevice(&above);
}

TEST_F(BusTest, BusAccessByPhysicalAddress) {
    // BusRead narrows the result to the width asked for, here to 0x0081, while the device logs its
    // full value.
    EXPECT_EQ(kv::BusRead(DEV_BASE + 0x10, 2), ReadValue(0x10) & 0xFFFF);
    kv::BusWrite(DEV_BASE + 0x20, 0xAB, 1);
    std::vector<TestDevice::Access> want = {{false, 0x10, 2, ReadValue(0x10)}, {true, 0x20, 1, 0xAB}};
    EXPECT_EQ(dev.log, want);

    kv::BusWrite(RAM_BASE + 0x40, 0xDEADBEEF, 4);
    // Two bytes into the little-endian 0xDEADBEEF is its upper half. RAM may be read at another
    // width and address than it was written.
    EXPECT_EQ(kv::BusRead(RAM_BASE + 0x42, 2), 0xDEADu);

    // With nobody to answer, the read returns 0 and adds one model error, which names the width
    // and the address.
    EXPECT_EQ(kv::BusRead(0x50000000, 4), 0u);
    EXPECT_EQ(kv::ModelErrorCount(), 1u);
    kv::ModelErrorsClear();  // the errors this test causes on purpose
    EXPECT_TRUE(kv::LogContains("MODEL ERROR: bus read of 4 bytes at 0x50000000: no device"));
}

TEST(ModelErrors, AreLoggedCountedAndCleared) {
    // This test has no fixture, so it first drops whatever errors are already counted.
    kv::ModelErrorsClear();
    kv::ModelError("spi: offset 0x44 does not exist");
    kv::ModelError("pdc: transfer outside RAM");
    EXPECT_EQ(kv::ModelErrorCount(), 2u);
    // The text is given the MODEL ERROR prefix and a CR LF line end on its way to the log.
    EXPECT_TRUE(kv::LogContains("MODEL ERROR: spi: offset 0x44 does not exist\r\n"));
    EXPECT_NE(kv::ModelErrors().find("pdc: transfer outside RAM"), std::string::npos);
    kv::ModelErrorsClear();
    EXPECT_EQ(kv::ModelErrorCount(), 0u);
    EXPECT_EQ(kv::ModelErrors(), "");
}

// ---- Bus lock ---------------------------------------------------------------------------------
TEST_F(BusTest, BusLockIsRecursiveAndHoldsOffOtherThreads) {
    volatile UCHAR *base = MapDev(0, DEV_SIZE);
    ASSERT_NE(base, nullptr);
    kv::BusLockAcquire();
    kv::BusLockAcquire();
    EXPECT_EQ(INREG32(base + 0x10), ReadValue(0x10));  // the owner may access while holding it
    std::atomic<bool> done{false};
    std::thread t([&] {
        OUTREG32(base + 0x20, 9);
        done = true;
    });
    // Gives the thread time to reach the lock. If it is slow the check below still holds, since
    // done cannot become true while the lock is held, so a busy machine causes no false failure.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(done);
    kv::BusLockRelease();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(done);  // still held once
    kv::BusLockRelease();
    EXPECT_TRUE(kv::WaitUntil([&] { return done.load(); }));
    t.join();
    // The log is read after the join, so the thread's write to it is complete. The last entry is
    // that write; the owner's read comes before it.
    EXPECT_EQ(dev.log.back(), (TestDevice::Access{true, 0x20, 4, 9}));
    MmUnmapIoSpace((PVOID)base, DEV_SIZE);
}

// ---- Virtual ranges ---------------------------------------------------------------------------
LPVOID PhysSource(uint32_t pa) { return (LPVOID)(uintptr_t)(pa >> 8); }
// With PAGE_PHYSICAL the source argument is a physical address shifted right by 8 bits, which is
// what PhysSource builds: 0xFFFA0000 is passed as 0x00FFFA00. The low 8 bits are lost, so the
// source must be a multiple of 0x100.
const DWORD COPY_FLAGS = PAGE_READWRITE | PAGE_NOCACHE | PAGE_PHYSICAL;

TEST_F(BusTest, VirtualCopyOfRamAliasesThePhysicalPages) {
    const uint32_t pa = RAM_BASE + 0x10000;
    // Reserved but not committed: VirtualCopy binds pages into a reservation, and committed memory
    // is refused.
    uint8_t *view = (uint8_t *)VirtualAlloc(nullptr, 2 * PAGE, MEM_RESERVE, PAGE_NOACCESS);
    ASSERT_NE(view, nullptr);
    ASSERT_TRUE(VirtualCopy(view, PhysSource(pa), 2 * PAGE, COPY_FLAGS));
    uint8_t *primary = (uint8_t *)kv::PhysToHost(pa, 2 * PAGE);
    ASSERT_NE(primary, nullptr);
    // Two host addresses for the same pages, which is why a store through either one shows through
    // the other below.
    EXPECT_NE(view, primary);

    view[PAGE + 5] = 0x5A;
    EXPECT_EQ(primary[PAGE + 5], 0x5A);
    primary[7] = 0xA5;
    EXPECT_EQ(view[7], 0xA5);
    uint32_t back = 0;
    // A pointer into the view translates to the physical address too, so a driver may hand out
    // addresses from either range.
    EXPECT_TRUE(kv::HostToPhys(view + PAGE + 5, &back));
    EXPECT_EQ(back, pa + PAGE + 5);

    // The two-page view counts as one mapping, not one per page.
    EXPECT_EQ(kv::Snapshot().n[kv::RES_MAPPINGS] - before.n[kv::RES_MAPPINGS], 1);
    EXPECT_TRUE(VirtualFree(view, 0, MEM_RELEASE));
    EXPECT_EQ(primary[PAGE + 5], 0x5A);  // the RAM keeps what was written through the view
}

TEST_F(BusTest, VirtualCopyOfADeviceDispatchesToTheModel) {
    UCHAR *view = static_cast<UCHAR *>(VirtualAlloc(nullptr, PAGE, MEM_RESERVE, PAGE_NOACCESS));
    ASSERT_NE(view, nullptr);
    // The view starts at window offset 0x1000, so view + 8 has to arrive at the device as 0x1008.
    ASSERT_TRUE(VirtualCopy((LPVOID)view, PhysSource(DEV_BASE + 0x1000), PAGE, COPY_FLAGS));
    EXPECT_EQ(INREG32(view + 8), ReadValue(0x1008));
    OUTREG16(view + 0x10, 0x77);
    std::vector<TestDevice::Access> want = {{false, 0x1008, 4, ReadValue(0x1008)}, {true, 0x1010, 2, 0x77}};
    EXPECT_EQ(dev.log, want);
    EXPECT_TRUE(VirtualFree((LPVOID)view, 0, MEM_RELEASE));
}

TEST_F(BusTest, VirtualAllocCommitGivesZeroedMemory) {
    uint8_t *p = (uint8_t *)VirtualAlloc(nullptr, 3 * PAGE, MEM_COMMIT, PAGE_READWRITE);
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(Zeroed(p, 3 * PAGE));
    // A store to the very last byte shows that all three pages are usable.
    p[3 * PAGE - 1] = 1;
    EXPECT_FALSE(VirtualCopy(p, PhysSource(RAM_BASE), PAGE, COPY_FLAGS));
    EXPECT_TRUE(VirtualFree(p, 0, MEM_RELEASE));
}

struct BadCopy {
    const char *name;
    uint32_t destOffset;  // from a two-page reservation; ~0 for an address that is not reserved
    uint32_t phys;
    uint32_t size;
    DWORD flags;
};
// Marks the row whose destination is not in a reservation at all; the real offsets in the table
// are small, so it cannot be mistaken for one.
const uint32_t NOT_RESERVED = ~0u;
// The source is kept valid where the destination is at fault: three pages fit the four-page window
// but not the two-page reservation. LeavesTheWindow is the reverse, with a fitting size that
// starts on the window's last page.
const BadCopy kBadCopies[] = {
    {"NotReserved", NOT_RESERVED, DEV_BASE, PAGE, COPY_FLAGS},
    {"DestNotPageAligned", 0x10, DEV_BASE, 0x100, COPY_FLAGS},
    {"LargerThanTheReservation", 0, DEV_BASE, 3 * PAGE, COPY_FLAGS},
    {"NothingAtTheSource", 0, 0x50000000, PAGE, COPY_FLAGS},
    {"LeavesTheWindow", 0, DEV_BASE + DEV_SIZE - PAGE, 2 * PAGE, COPY_FLAGS},
    {"RamNotPageAligned", 0, RAM_BASE + 0x100, PAGE, COPY_FLAGS},
    {"VirtualSource", 0, RAM_BASE, PAGE, PAGE_READWRITE},
    {"ZeroBytes", 0, DEV_BASE, 0, COPY_FLAGS},
};

class VirtualCopyRefused : public BusTest, public ::testing::WithParamInterface<BadCopy> {};

TEST_P(VirtualCopyRefused, FailsWithInvalidArgumentsAndBindsNothing) {
    const BadCopy &c = GetParam();
    uint8_t *view = (uint8_t *)VirtualAlloc(nullptr, 2 * PAGE, MEM_RESERVE, PAGE_NOACCESS);
    ASSERT_NE(view, nullptr);
    // For NOT_RESERVED the destination is real, writable RAM, so the call is refused for the
    // missing reservation and not for a bad pointer.
    LPVOID dest = c.destOffset == NOT_RESERVED ? kv::PhysToHost(RAM_BASE, PAGE) : (LPVOID)(view + c.destOffset);
    // Without PAGE_PHYSICAL the source is an ordinary host pointer to RAM, valid in itself; it is
    // the kind of source that is refused.
    LPVOID src = c.flags & PAGE_PHYSICAL ? PhysSource(c.phys) : kv::PhysToHost(c.phys, 1);
    EXPECT_FALSE(VirtualCopy(dest, src, c.size, c.flags));
    EXPECT_NE(GetLastError(), (DWORD)ERROR_SUCCESS);
    // The reservation is still free for a good binding.
    EXPECT_TRUE(VirtualCopy(view, PhysSource(DEV_BASE), 2 * PAGE, COPY_FLAGS));
    // Binding a view, whether refused or granted, must not touch a register, since a stray read
    // could pop a FIFO or clear a status.
    EXPECT_TRUE(dev.log.empty());
    EXPECT_TRUE(VirtualFree(view, 0, MEM_RELEASE));
}

INSTANTIATE_TEST_SUITE_P(Arguments, VirtualCopyRefused, ::testing::ValuesIn(kBadCopies),
                         [](const ::testing::TestParamInfo<BadCopy> &i) { return i.param.name; });

TEST_F(BusTest, VirtualCopyRefusesABoundRange) {
    uint8_t *view = (uint8_t *)VirtualAlloc(nullptr, 2 * PAGE, MEM_RESERVE, PAGE_NOACCESS);
    ASSERT_NE(view, nullptr);
    // Binds the second page alone and leaves the first one free.
    ASSERT_TRUE(VirtualCopy(view + PAGE, PhysSource(DEV_BASE), PAGE, COPY_FLAGS));
    // This needs both pages and the second is taken. The next line then binds the first page,
    // which shows that the refused call did not claim it, and that one reservation can hold RAM
    // and device pages side by side.
    EXPECT_FALSE(VirtualCopy(view, PhysSource(RAM_BASE), 2 * PAGE, COPY_FLAGS));
    EXPECT_TRUE(VirtualCopy(view, PhysSource(RAM_BASE), PAGE, COPY_FLAGS));
    EXPECT_TRUE(VirtualFree(view, 0, MEM_RELEASE));
    // The first release dropped the whole reservation with both bindings, so the address is no
    // longer known.
    EXPECT_FALSE(VirtualFree(view, 0, MEM_RELEASE));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
}

TEST_F(BusTest, VirtualRangeFaults) {
    kv::FaultFailNth("VirtualAlloc", 1);
    EXPECT_EQ(VirtualAlloc(nullptr, PAGE, MEM_RESERVE, PAGE_NOACCESS), nullptr);
    EXPECT_EQ(kv::Snapshot(), before);
    LPVOID view = VirtualAlloc(nullptr, PAGE, MEM_RESERVE, PAGE_NOACCESS);
    ASSERT_NE(view, nullptr);
    kv::FaultFailNth("VirtualCopy", 1);
    // The injected failure leaves the reservation unbound, so the same call succeeds on the next
    // line.
    EXPECT_FALSE(VirtualCopy(view, PhysSource(DEV_BASE), PAGE, COPY_FLAGS));
    EXPECT_TRUE(VirtualCopy(view, PhysSource(DEV_BASE), PAGE, COPY_FLAGS));
    EXPECT_TRUE(VirtualFree(view, 0, MEM_RELEASE));
}

// ---- DMA memory -------------------------------------------------------------------------------
DMA_ADAPTER_OBJECT Adapter() {
    DMA_ADAPTER_OBJECT a = {};
    // The allocator checks this size; BadArgumentsAreRefused sets it to 8 and gets null.
    a.ObjectSize = sizeof(DMA_ADAPTER_OBJECT);
    a.InterfaceType = Internal;
    return a;
}

class DmaTest : public BusTest {
protected:
    // Hands back the low 32 bits of the physical address. *phys is written even when the
    // allocation fails, so callers check the pointer and not the address.
    void *Common(ULONG len, uint32_t *phys) {
        PHYSICAL_ADDRESS pa = {};
        void *p = HalAllocateCommonBuffer(&adapter, len, &pa, FALSE);
        *phys = pa.LowPart;
        return p;
    }
    // Length, physical address and pointer have to be those of the allocation: an address that
    // does not match is reported.
    void FreeCommon(ULONG len, uint32_t phys, void *p) { HalFreeCommonBuffer(&adapter, len, Phys(phys), p, FALSE); }
    DMA_ADAPTER_OBJECT adapter = Adapter();
};

TEST_F(DmaTest, CommonBufferIsZeroedRamAtItsPhysicalAddress) {
    // Fills the first two pool pages with 0xEE beforehand, so the zeros found later must come from
    // the allocation and not from fresh RAM.
    ASSERT_TRUE(kv::PhysWrite(POOL_BASE, std::vector<uint8_t>(2 * PAGE, 0xEE).data(), 2 * PAGE));
    uint32_t phys = 0;
    // One byte more than a page takes two pages, which is why the check for zeros covers 2 * PAGE.
    uint8_t *p = (uint8_t *)Common(PAGE + 1, &phys);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(phys, POOL_BASE);
    EXPECT_EQ(kv::PhysToHost(phys, PAGE + 1), p);
    uint32_t back = 0;
    EXPECT_TRUE(kv::HostToPhys(p + PAGE, &back));
    EXPECT_EQ(back, phys + PAGE);
    EXPECT_TRUE(Zeroed(p, 2 * PAGE));  // whole pages
    EXPECT_EQ(kv::Snapshot().n[kv::RES_COMMON_BUFFERS] - before.n[kv::RES_COMMON_BUFFERS], 1);
    FreeCommon(PAGE + 1, phys, p);
}

TEST_F(DmaTest, DmaByPhysicalAddressMeetsTheDriverPointer) {
    uint32_t phys = 0;
    uint8_t *p = (uint8_t *)Common(256, &phys);
    ASSERT_NE(p, nullptr);
    const char frame[] = "frame from the wire";
    // Plays the device's side: it writes by physical address, and the driver must see the bytes
    // through its own pointer without a copy step. The size includes the terminating zero, which
    // the string comparison needs.
    ASSERT_TRUE(kv::PhysWrite(phys + 16, frame, sizeof frame));
    EXPECT_STREQ((const char *)p + 16, frame);
    // Eleven letters and the terminating zero, now in the other direction: the driver writes and
    // the device reads.
    memcpy(p + 64, "to the wire", 12);
    char out[12] = {};
    ASSERT_TRUE(kv::PhysRead(phys + 64, out, sizeof out));
    EXPECT_STREQ(out, "to the wire");
    EXPECT_FALSE(kv::PhysRead(RAM_BASE + RAM_SIZE - 4, out, 8));  // leaves RAM
    FreeCommon(256, phys, p);
}

TEST_F(DmaTest, FirstFitReusesFreedPagesAndTheOnePoolRunsOut) {
    std::vector<std::pair<void *, uint32_t>> bufs;
    // Even pages come from HalAllocateCommonBuffer and odd ones from AllocPhysMem. The addresses
    // still follow each other without a gap, so both draw on one pool.
    for (uint32_t i = 0; i < POOL_SIZE / PAGE; ++i) {
        uint32_t phys = 0;
        void *p = i % 2 ? AllocPhysMem(PAGE, PAGE_READWRITE, 0, 0, (PULONG)&phys) : Common(PAGE, &phys);
        ASSERT_NE(p, nullptr) << i;
        EXPECT_EQ(phys, POOL_BASE + i * PAGE);
        bufs.push_back({p, phys});
    }
    uint32_t phys = 0;
    // Even a single byte needs a whole page, and all 16 are taken.
    EXPECT_EQ(Common(1, &phys), nullptr);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_NOT_ENOUGH_MEMORY);

    FreeCommon(PAGE, bufs[4].second, bufs[4].first);
    EXPECT_EQ(Common(2 * PAGE, &phys), nullptr);  // one free page is not two
    // 100 bytes round up to one page, and the freed page 4 is the one hole, so both the pointer
    // and the address come back.
    void *again = Common(100, &phys);
    EXPECT_EQ(again, bufs[4].first);
    EXPECT_EQ(phys, bufs[4].second);
    bufs[4].first = again;
    for (uint32_t i = 0; i < bufs.size(); ++i) {
        // Each page goes back through the call that matches its allocator; FreePhysMem refuses a
        // common buffer.
        if (i % 2)
            EXPECT_TRUE(FreePhysMem(bufs[i].first));
        else
            FreeCommon(PAGE, bufs[i].second, bufs[i].first);
    }
}

TEST_F(DmaTest, AllocPhysMemHonoursTheAlignmentMask) {
    uint32_t first = 0;
    void *head = AllocPhysMem(100, PAGE_READWRITE, 0, 0, (PULONG)&first);  // pool start is taken
    ASSERT_NE(head, nullptr);
    // The mask names the address bits that must be zero. With the page at 0x23FF0000 taken, mask
    // 0x1FFF has to skip 0x23FF1000, and mask 0x7FFF leaves 0x23FF8000 as the single fit.
    for (DWORD mask : {0x0u, 0xFFFu, 0x1FFFu, 0x7FFFu}) {
        uint32_t phys = 0;
        void *p = AllocPhysMem(PAGE, PAGE_READWRITE, mask, 0, (PULONG)&phys);
        ASSERT_NE(p, nullptr) << mask;
        EXPECT_EQ(phys & mask, 0u) << mask;
        EXPECT_GT(phys, first);
        // Freed in each round, so the next mask meets the same pool with just the head page taken.
        EXPECT_TRUE(FreePhysMem(p));
    }
    uint32_t phys = 0;
    EXPECT_EQ(AllocPhysMem(PAGE, PAGE_READWRITE, 0x1000, 0, (PULONG)&phys), nullptr);  // not 2^n - 1
    // This mask asks for a multiple of 1 MiB. The pool runs from 0x23FF0000 to 0x24000000, whose
    // end is exclusive, so it holds none even though pages are free.
    EXPECT_EQ(AllocPhysMem(PAGE, PAGE_READWRITE, 0xFFFFF, 0, (PULONG)&phys), nullptr);  // no such room
    EXPECT_TRUE(FreePhysMem(head));
}

TEST_F(DmaTest, BadArgumentsAreRefused) {
    PHYSICAL_ADDRESS pa = {};
    // Each call below has one bad argument: the adapter's size, a null adapter, a null address
    // pointer, a zero length and, for AllocPhysMem, a null address pointer.
    DMA_ADAPTER_OBJECT wrong = Adapter();
    wrong.ObjectSize = 8;
    EXPECT_EQ(HalAllocateCommonBuffer(&wrong, PAGE, &pa, FALSE), nullptr);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
    EXPECT_EQ(HalAllocateCommonBuffer(nullptr, PAGE, &pa, FALSE), nullptr);
    EXPECT_EQ(HalAllocateCommonBuffer(&adapter, PAGE, nullptr, FALSE), nullptr);
    EXPECT_EQ(HalAllocateCommonBuffer(&adapter, 0, &pa, FALSE), nullptr);
    EXPECT_EQ(AllocPhysMem(PAGE, PAGE_READWRITE, 0, 0, nullptr), nullptr);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
}

TEST_F(DmaTest, WrongFreesAreReportedNotFatal) {
    uint32_t phys = 0;
    void *common = Common(PAGE, &phys);
    ASSERT_NE(common, nullptr);
    EXPECT_FALSE(FreePhysMem(common));  // a common buffer is not AllocPhysMem memory
    // The pointer is right but the physical address is one page off, which the free must notice
    // and report.
    FreeCommon(PAGE, phys + PAGE, common);
    EXPECT_TRUE(kv::LogContains("does not match"));
    FreeCommon(PAGE, phys, common);  // already freed
    EXPECT_TRUE(kv::LogContains("HalFreeCommonBuffer: ERROR: "));
    int local;
    EXPECT_FALSE(FreePhysMem(&local));
    EXPECT_TRUE(kv::LogContains("FreePhysMem: ERROR: "));
}

// The site is both the fault to arm and the test's name; common picks the allocator that contains
// that site, so the two must agree.
struct DmaFault {
    const char *site;
    bool common;
};
class DmaFaults : public DmaTest, public ::testing::WithParamInterface<DmaFault> {};

TEST_P(DmaFaults, InjectedFailureTakesNothing) {
    kv::FaultFailNth(GetParam().site, 1);
    uint32_t phys = 0;
    void *p = GetParam().common ? Common(PAGE, &phys) : AllocPhysMem(PAGE, PAGE_READWRITE, 0, 0, (PULONG)&phys);
    EXPECT_EQ(p, nullptr);
    // No resource may be counted for an allocation that failed.
    EXPECT_EQ(kv::Snapshot(), before);
    // The pool is untouched: the next allocation gets its first page.
    void *q = GetParam().common ? Common(PAGE, &phys) : AllocPhysMem(PAGE, PAGE_READWRITE, 0, 0, (PULONG)&phys);
    ASSERT_NE(q, nullptr);
    // With first fit, a page lost by the failed call would push this allocation to POOL_BASE +
    // PAGE.
    EXPECT_EQ(phys, POOL_BASE);
    if (GetParam().common)
        FreeCommon(PAGE, phys, q);
    else
        EXPECT_TRUE(FreePhysMem(q));
}

INSTANTIATE_TEST_SUITE_P(Sites, DmaFaults,
                         ::testing::Values(DmaFault{"HalAllocateCommonBuffer", true}, DmaFault{"AllocPhysMem", false}),
                         [](const ::testing::TestParamInfo<DmaFault> &i) { return std::string(i.param.site); });

// ---- Bus access handles -----------------------------------------------------------------------
TEST_F(BusTest, BusAccessHandlesAreCountedUntilClosed) {
    HANDLE a = CreateBusAccessHandle(u"Drivers\\Active\\02");
    HANDLE b = CreateBusAccessHandle(u"Drivers\\Active\\03");
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(kv::Snapshot().n[kv::RES_BUS_HANDLES] - before.n[kv::RES_BUS_HANDLES], 2);
    // A bus handle may be closed by its own function or by CloseHandle, and both take it off the
    // count.
    CloseBusAccessHandle(a);
    EXPECT_TRUE(CloseHandle(b));
    EXPECT_EQ(kv::Snapshot(), before);

    kv::FaultFailNth("CreateBusAccessHandle", 1);
    EXPECT_EQ(CreateBusAccessHandle(u"Drivers\\Active\\02"), nullptr);
    EXPECT_EQ(kv::Snapshot(), before);

    HANDLE ev = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    CloseBusAccessHandle(ev);  // not a bus handle: reported, left open
    EXPECT_TRUE(kv::LogContains("CloseBusAccessHandle: ERROR"));
    // Succeeds only if the event is still open, which shows that the wrong close left it alone.
    EXPECT_TRUE(CloseHandle(ev));
}

}  // namespace

// A thread that releases the bus while another waits cannot take it straight back: a driver polling a
// status register must not starve a model's thread.
TEST(BusLock, AReleaseWithAWaiterHandsTheLockOver) {
    // Both threads append to this, so note() takes orderMu; the bus lock under test is not relied
    // on to protect it.
    std::vector<char> order;
    std::mutex orderMu;
    auto note = [&](char who) {
        std::lock_guard<std::mutex> lk(orderMu);
        order.push_back(who);
    };
    std::atomic<bool> held{false};
    // Taken before the waiter exists, so the waiter is bound to find the lock held.
    kv::BusLockAcquire();
    held = true;
    std::thread waiter([&] {
        while (!held) std::this_thread::yield();
        kv::BusLockAcquire();
        note('W');
        kv::BusLockRelease();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the waiter is backing off by now
    kv::BusLockRelease();
    // Without the handover this thread, already running, would probably win the lock again and the
    // order would be P, W.
    kv::BusLockAcquire();  // the poller's next access
    note('P');
    kv::BusLockRelease();
    // After the join no other thread touches order, so it is read without the mutex.
    waiter.join();
    EXPECT_EQ(order, (std::vector<char>{'W', 'P'}));
}
