// Interrupt controller and board layer: system interrupts, delivery rules, KernelIoControl and the board
// settings; AdvertiseInterface records.
#include <gtest/gtest.h>

#include <string.h>

#include <vector>

#include "ce_platform.h"
#include "kv_bus.h"
#include "kv_host.h"
#include "kv_rig.h"

namespace {

// Drives the interrupt controller and the board's KernelIoControl codes through the calls a driver
// would use, with the kv functions playing the hardware. An interrupt test takes a system
// interrupt for a line, binds an event to it, moves the line and polls the event, then undoes this
// in reverse: disable, release, close. Level lines and PIO edges go through the same steps and
// differ in what InterruptDone finds afterwards. The refusal tests check that a failed call leaves
// the resource counts as they were. The board and power tests need no line and use plain TEST
// without the rig.
const DWORD DEVICE_IRQ = 7;
const DWORD PIO_IRQ = IRQ_PIO_BASE + 12;
// IRQ_LINES is a count, so the highest valid line is one less; kForms requests both this line and
// the number after it.
const DWORD LAST_PIO_IRQ = kv::IRQ_LINES - 1;
// The range is half open: SYSINTR_FIRMWARE is the first one handed out and SYSINTR_MAXIMUM is
// already outside.
const DWORD SYSINTR_COUNT = SYSINTR_MAXIMUM - SYSINTR_FIRMWARE;

// Polls with a zero timeout, so the signal must be there already. The events of these tests are
// auto-reset, so a true result also consumes the signal, and the next call reports only what came
// after it.
bool Signalled(HANDLE ev) { return WaitForSingleObject(ev, 0) == WAIT_OBJECT_0; }

// For requests that must succeed. A refusal is recorded as a failure but the test goes on, with id
// normally still SYSINTR_UNDEFINED; tests that expect a refusal call KernelIoControl themselves.
DWORD Request(DWORD irq) {
    DWORD id = SYSINTR_UNDEFINED;
    EXPECT_TRUE(KernelIoControl(IOCTL_HAL_REQUEST_SYSINTR, &irq, sizeof irq, &id, sizeof id, nullptr));
    return id;
}

// Returns the result unchecked, because some tests expect the refusal.
BOOL Release(DWORD id) { return KernelIoControl(IOCTL_HAL_RELEASE_SYSINTR, &id, sizeof id, nullptr, 0, nullptr); }

class IntrTest : public kvtest::RigTest {
protected:
    // The CPU mask is cleared before the base class tears down, since an ASSERT that leaves a test
    // between CPU_MASK and CPU_UNMASK would otherwise leave it set.
    void TearDown() override {
        kv::CpuSetIrqMask(false);
        RigTest::TearDown();
    }
    // The resource counts that tests compare later snapshots with. The rig belongs to the base
    // class, which is constructed first, so this initializer may use it.
    const kv::Resources &before = rig.Baseline();
};

// ---- Delivery rules ---------------------------------------------------------------------------
enum Op { INIT, UP, DOWN, LATCH, DONE, MASK, UNMASK, CPU_MASK, CPU_UNMASK, DISABLE };
// One action and what the event must show right after it. The check consumes the signal, so the
// flag speaks of this step alone and not of earlier ones.
struct Step {
    Op op;
    bool signalled;  // the event was signalled by this step
};
// The name becomes part of the gtest test name, so it must be unique and made of letters and
// digits.
struct Scenario {
    const char *name;
    DWORD irq;
    std::vector<Step> steps;
};

// In the first row UP signals, DONE signals again because the line is still up, and after DOWN the
// next DONE is quiet. PIO lines deliver edges instead: in PioEdgeDuringServiceFollowsDone the
// first LATCH signals, the next two arrive in service and merge into one pending edge, the first
// DONE delivers it and the second finds nothing.
const Scenario kScenarios[] = {
    {"LevelLineSignalsAgainAfterDoneWhileUp", DEVICE_IRQ,
     {{INIT, false}, {UP, true}, {DONE, true}, {DOWN, false}, {DONE, false}}},
    {"LevelLineDroppedBeforeDoneIsQuiet", DEVICE_IRQ,
     {{INIT, false}, {UP, true}, {DOWN, false}, {DONE, false}, {UP, true}}},
    {"LineAlreadyUpSignalsOnInitialize", DEVICE_IRQ, {{UP, false}, {INIT, true}}},
    {"InServiceHoldsANewAssertionUntilDone", DEVICE_IRQ,
     {{INIT, false}, {UP, true}, {DOWN, false}, {UP, false}, {DONE, true}}},
    {"InterruptMaskHoldsDeliveryUntilUnmasked", DEVICE_IRQ,
     {{INIT, false}, {MASK, false}, {UP, false}, {DONE, false}, {UNMASK, true}}},
    {"CpuMaskHoldsDeliveryUntilCleared", DEVICE_IRQ,
     {{INIT, false}, {CPU_MASK, false}, {UP, false}, {CPU_UNMASK, true}, {DONE, true}}},
    {"DisabledInterruptSignalsNothing", DEVICE_IRQ, {{INIT, false}, {DISABLE, false}, {UP, false}}},
    {"PioEdgeIsDeliveredOncePerLatch", PIO_IRQ,
     {{INIT, false}, {LATCH, true}, {DONE, false}, {LATCH, true}, {DONE, false}}},
    {"PioEdgeDuringServiceFollowsDone", PIO_IRQ,
     {{INIT, false}, {LATCH, true}, {LATCH, false}, {LATCH, false}, {DONE, true}, {DONE, false}}},
    {"PioEdgeBeforeInitializeIsStale", PIO_IRQ, {{LATCH, false}, {INIT, false}, {DONE, false}}},
    {"PioLevelAloneDeliversNothing", PIO_IRQ, {{INIT, false}, {UP, false}, {DONE, false}}},
    {"PioMaskedEdgeIsDeliveredOnUnmask", PIO_IRQ,
     {{INIT, false}, {MASK, false}, {LATCH, false}, {UNMASK, true}}},
    {"PioCpuMaskedEdgeIsDeliveredOnUnmask", PIO_IRQ,
     {{INIT, false}, {CPU_MASK, false}, {LATCH, false}, {CPU_UNMASK, true}}},
    {"PioPendingEdgeDiesWithTheBinding", PIO_IRQ,
     {{INIT, false}, {MASK, false}, {LATCH, false}, {DISABLE, false}, {INIT, false}}},
};

class Delivery : public IntrTest, public ::testing::WithParamInterface<Scenario> {};

// Plays the steps on one system interrupt and one event, and checks the event after every step,
// quiet ones included, so a signal that comes too early fails at the step that caused it.
TEST_P(Delivery, FollowsTheLineAndTheMasks) {
    const Scenario &sc = GetParam();
    DWORD id = Request(sc.irq);
    // Auto-reset, as the per-step check relies on the wait clearing the event.
    HANDLE ev = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    ASSERT_NE(ev, nullptr);
    // Tracks whether the cleanup must unbind: a scenario may end disabled, or be disabled and then
    // bound again.
    bool bound = false;
    for (size_t i = 0; i < sc.steps.size(); ++i) {
        SCOPED_TRACE("step " + std::to_string(i));
        switch (sc.steps[i].op) {
        case INIT:
            ASSERT_TRUE(InterruptInitialize(id, ev, nullptr, 0));
            bound = true;
            break;
        case UP: kv::IrqSetLevel(sc.irq, true); break;
        case DOWN: kv::IrqSetLevel(sc.irq, false); break;
        case LATCH: kv::IrqLatch(sc.irq); break;
        case DONE: InterruptDone(id); break;
        case MASK: InterruptMask(id, TRUE); break;
        case UNMASK: InterruptMask(id, FALSE); break;
        case CPU_MASK: kv::CpuSetIrqMask(true); break;
        case CPU_UNMASK: kv::CpuSetIrqMask(false); break;
        case DISABLE:
            InterruptDisable(id);
            bound = false;
            break;
        }
        // This also empties the event for the next step.
        EXPECT_EQ(Signalled(ev), sc.steps[i].signalled);
    }
    // Several scenarios end with the line up, and a line left up would signal at the next
    // InterruptInitialize, as LineAlreadyUpSignalsOnInitialize shows.
    kv::IrqSetLevel(sc.irq, false);
    // Unbinding comes before the release, because releasing a bound system interrupt succeeds too
    // but logs it.
    if (bound) InterruptDisable(id);
    EXPECT_TRUE(Release(id));
    EXPECT_TRUE(CloseHandle(ev));
}

INSTANTIATE_TEST_SUITE_P(Rules, Delivery, ::testing::ValuesIn(kScenarios),
                         [](const ::testing::TestParamInfo<Scenario> &i) { return i.param.name; });

class SharedLine : public IntrTest, public ::testing::WithParamInterface<DWORD> {};

// Binds two system interrupts to one line and finishes them at different times, to show that each
// has its own in-service state and its own pending edge.
TEST_P(SharedLine, EverySystemInterruptOfTheLineIsServedOnItsOwn) {
    const DWORD irq = GetParam();
    const bool pio = irq >= IRQ_PIO_BASE;
    DWORD a = Request(irq), b = Request(irq);
    EXPECT_NE(a, b);
    HANDLE ea = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    HANDLE eb = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    ASSERT_TRUE(InterruptInitialize(a, ea, nullptr, 0));
    ASSERT_TRUE(InterruptInitialize(b, eb, nullptr, 0));
    // A PIO line needs an edge, since its level alone delivers nothing; the device line needs its
    // level held.
    if (pio)
        kv::IrqLatch(irq);
    else
        kv::IrqSetLevel(irq, true);
    EXPECT_TRUE(Signalled(ea));
    EXPECT_TRUE(Signalled(eb));
    if (pio) kv::IrqLatch(irq);  // a second edge while both are in service
    // Only a is finished. It signals again, from the level still up or from the second edge, while
    // b stays in service and must remain quiet.
    InterruptDone(a);
    EXPECT_TRUE(Signalled(ea));
    EXPECT_FALSE(Signalled(eb));
    // Dropping the level before b is done separates the two kinds of line: the level line has
    // nothing left to deliver, whereas the latched edge is still pending for b. Hence the expected
    // result for b is pio itself.
    kv::IrqSetLevel(irq, false);
    InterruptDone(b);
    EXPECT_EQ(Signalled(eb), pio);
    InterruptDisable(a);
    InterruptDisable(b);
    EXPECT_TRUE(Release(a));
    EXPECT_TRUE(Release(b));
    CloseHandle(ea);
    CloseHandle(eb);
}

INSTANTIATE_TEST_SUITE_P(Lines, SharedLine, ::testing::Values(DEVICE_IRQ, PIO_IRQ));

// A model raising its line from a register handler signals the event before the access returns.
class Doorbell : public kv::BusDevice {
public:
    static const uint32_t REG_RAISE = 0x0;
    static const uint32_t REG_CLEAR = 0x4;
    uint32_t BusRead(uint32_t, unsigned) override { return 0; }
    // The offset alone decides: a write to REG_RAISE raises the line and one to any other offset
    // lowers it. The value and the width are ignored, so writing 1 to REG_CLEAR lowers the line.
    void BusWrite(uint32_t offset, uint32_t, unsigned) override { kv::IrqSetLevel(DEVICE_IRQ, offset == REG_RAISE); }
    const char *BusName() const override { return "doorbell"; }
};

TEST_F(IntrTest, ModelRegisterHandlerDeliversSynchronously) {
    const uint32_t base = 0xFFFB8000;
    Doorbell bell;
    ASSERT_TRUE(kv::BusAddDevice(base, 0x10, &bell));
    PHYSICAL_ADDRESS pa;
    pa.QuadPart = base;
    // The 0x10 bytes match the range given to the bus and cover both registers, at 0x0 and 0x4.
    volatile UCHAR *regs = (volatile UCHAR *)MmMapIoSpace(pa, 0x10, FALSE);
    ASSERT_NE(regs, nullptr);
    DWORD id = Request(DEVICE_IRQ);
    HANDLE ev = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    ASSERT_TRUE(InterruptInitialize(id, ev, nullptr, 0));

    OUTREG32(regs + Doorbell::REG_RAISE, 1);
    // Signalled does not wait, so this passes only if the event was set before the register write
    // returned.
    EXPECT_TRUE(Signalled(ev));
    // The line goes down before InterruptDone, as a driver clears its device first; with the line
    // still up, InterruptDone would signal again.
    OUTREG32(regs + Doorbell::REG_CLEAR, 1);
    InterruptDone(id);
    EXPECT_FALSE(Signalled(ev));
    EXPECT_FALSE(kv::IrqLevel(DEVICE_IRQ));

    InterruptDisable(id);
    EXPECT_TRUE(Release(id));
    CloseHandle(ev);
    MmUnmapIoSpace((PVOID)regs, 0x10);
    // The bus was given the address of bell, a local, so this has to happen before the function
    // returns.
    kv::BusReset();
}

TEST_F(IntrTest, SetInterruptEventSignalsTheBoundEvent) {
    DWORD id = Request(DEVICE_IRQ);
    HANDLE ev = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    SetInterruptEvent(id);  // not bound yet: nothing to signal
    ASSERT_TRUE(InterruptInitialize(id, ev, nullptr, 0));
    // The call made before the binding was not remembered, so the event starts out quiet.
    EXPECT_FALSE(Signalled(ev));
    // Signals from software: the line never moves in this test.
    SetInterruptEvent(id);
    EXPECT_TRUE(Signalled(ev));
    InterruptDisable(id);
    EXPECT_TRUE(Release(id));
    CloseHandle(ev);
}

// ---- InterruptInitialize refusals -------------------------------------------------------------
enum InitCase { UNALLOCATED, ALREADY_BOUND, CLOSED_EVENT, NOT_AN_EVENT, RELEASED, INIT_FAULT };
struct InitRefusal {
    const char *name;
    InitCase c;
};
class InitRefused : public IntrTest, public ::testing::WithParamInterface<InitRefusal> {};

// Starts from arguments that would work and lets each case spoil one thing, then checks that the
// call fails, that the resource counts do not move and that the line does not reach the event.
TEST_P(InitRefused, FailsAndBindsNothing) {
    DWORD id = Request(DEVICE_IRQ);
    HANDLE ev = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    HANDLE other = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    HANDLE sem = CreateSemaphoreW(nullptr, 0, 1, nullptr);
    // Created last and closed at once, so that none of the other handles can be given the same
    // value and make it valid again.
    HANDLE closed = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    CloseHandle(closed);
    DWORD target = id;
    HANDLE use = ev;
    switch (GetParam().c) {
    // Only one system interrupt was requested, so the number after it is free.
    case UNALLOCATED: target = id + 1; break;
    // Bound to another event, so a signal on ev would mean that the refused call had replaced the
    // binding.
    case ALREADY_BOUND: ASSERT_TRUE(InterruptInitialize(id, other, nullptr, 0)); break;
    case CLOSED_EVENT: use = closed; break;
    case NOT_AN_EVENT: use = sem; break;
    case RELEASED: ASSERT_TRUE(Release(id)); break;
    case INIT_FAULT: kv::FaultFailNth("InterruptInitialize", 1); break;
    }
    // Taken after the switch, because ALREADY_BOUND and RELEASED have changed the counts
    // themselves; the baseline in before would not match here.
    const kv::Resources mid = kv::Snapshot();
    EXPECT_FALSE(InterruptInitialize(target, use, nullptr, 0));
    EXPECT_EQ(kv::Snapshot(), mid);
    // Raises the line to prove that nothing was bound to ev. In the ALREADY_BOUND case the signal
    // belongs to other.
    kv::IrqSetLevel(DEVICE_IRQ, true);
    EXPECT_FALSE(Signalled(ev));
    kv::IrqSetLevel(DEVICE_IRQ, false);
    if (GetParam().c == ALREADY_BOUND) InterruptDisable(id);
    // In the RELEASED case the id was given back in the switch, and a second release would be
    // refused.
    if (GetParam().c != RELEASED) {
        EXPECT_TRUE(Release(id));
    }
    CloseHandle(ev);
    CloseHandle(other);
    CloseHandle(sem);
}

INSTANTIATE_TEST_SUITE_P(Cases, InitRefused,
                         ::testing::Values(InitRefusal{"Unallocated", UNALLOCATED},
                                           InitRefusal{"AlreadyBound", ALREADY_BOUND},
                                           InitRefusal{"ClosedEvent", CLOSED_EVENT},
                                           InitRefusal{"NotAnEvent", NOT_AN_EVENT},
                                           InitRefusal{"Released", RELEASED},
                                           InitRefusal{"Fault", INIT_FAULT}),
                         [](const ::testing::TestParamInfo<InitRefusal> &i) { return i.param.name; });

// ---- Requesting and releasing system interrupts -----------------------------------------------
struct RequestForm {
    const char *name;
    std::vector<DWORD> in;  // empty: null input buffer
    // In bytes and kept apart from the vector, so that NullInput can claim 4 bytes with no buffer
    // behind them.
    DWORD inSize;
    DWORD outSize;          // 0: null output buffer
    bool ok;
};
// The short form is one DWORD, the line. The long form is three, 12 bytes: the marker, a zero and
// the line; without the marker, or with 8 bytes, it is refused. An output buffer may be larger
// than a DWORD but not smaller.
const RequestForm kForms[] = {
    {"ShortForm", {DEVICE_IRQ}, 4, 4, true},
    {"LongForm", {IRQ_REQUEST_FORM_EXTENDED, 0, PIO_IRQ}, 12, 4, true},
    {"LastPioLine", {LAST_PIO_IRQ}, 4, 4, true},
    {"LargerOutput", {0}, 4, 8, true},
    {"LongFormWithoutMarker", {0, 0, DEVICE_IRQ}, 12, 4, false},
    {"EightBytes", {IRQ_REQUEST_FORM_EXTENDED, DEVICE_IRQ}, 8, 4, false},
    {"ShortOutput", {DEVICE_IRQ}, 4, 2, false},
    {"NullOutput", {DEVICE_IRQ}, 4, 0, false},
    {"NullInput", {}, 4, 4, false},
    {"GapBetweenLines", {40}, 4, 4, false},
    {"PastTheLastLine", {kv::IRQ_LINES}, 4, 4, false},
    {"LongFormBadLine", {IRQ_REQUEST_FORM_EXTENDED, 0, 32}, 12, 4, false},
};

class RequestForms : public IntrTest, public ::testing::WithParamInterface<RequestForm> {};

TEST_P(RequestForms, AllocateOnlyForAValidRequest) {
    const RequestForm &f = GetParam();
    // Two elements, as LargerOutput offers 8 bytes.
    DWORD out[2] = {SYSINTR_UNDEFINED, SYSINTR_UNDEFINED};
    // Neither 0 nor 4, so both the zero of a refusal and the size of a success must have been
    // written by the call.
    DWORD returned = 99;
    SetLastError(0);
    BOOL ok = KernelIoControl(IOCTL_HAL_REQUEST_SYSINTR, f.in.empty() ? nullptr : (LPVOID)f.in.data(), f.inSize,
                              f.outSize ? out : nullptr, f.outSize, &returned);
    ASSERT_EQ(ok != FALSE, f.ok);
    if (!f.ok) {
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
        EXPECT_EQ(returned, 0u);
        EXPECT_EQ(out[0], SYSINTR_UNDEFINED);
        return;  // TearDown proves nothing was taken
    }
    EXPECT_EQ(returned, sizeof(DWORD));
    // Nothing else is allocated at this point, so the first number of the range comes back.
    EXPECT_EQ(out[0], SYSINTR_FIRMWARE);
    // The line is the last DWORD in both forms, which is why back() serves for either.
    EXPECT_EQ(kv::SysIntrIrq(out[0]), f.in.back());
    EXPECT_EQ(kv::Snapshot().n[kv::RES_SYSINTRS] - before.n[kv::RES_SYSINTRS], 1);
    EXPECT_TRUE(Release(out[0]));
    EXPECT_EQ(kv::SysIntrIrq(out[0]), IRQ_UNDEFINED);
}

INSTANTIATE_TEST_SUITE_P(Forms, RequestForms, ::testing::ValuesIn(kForms),
                         [](const ::testing::TestParamInfo<RequestForm> &i) { return i.param.name; });

// Takes the whole range, checks that one more is refused, then frees one in the middle and sees it
// come back.
TEST_F(IntrTest, SystemInterruptsRunOutAndFreedOnesAreReused) {
    std::vector<DWORD> ids;
    for (DWORD i = 0; i < SYSINTR_COUNT; ++i) ids.push_back(Request(DEVICE_IRQ));
    for (DWORD i = 0; i < SYSINTR_COUNT; ++i) EXPECT_EQ(ids[i], SYSINTR_FIRMWARE + i);
    DWORD irq = DEVICE_IRQ, id = 0;
    EXPECT_FALSE(KernelIoControl(IOCTL_HAL_REQUEST_SYSINTR, &irq, sizeof irq, &id, sizeof id, nullptr));
    EXPECT_TRUE(Release(ids[10]));
    // ids[10] is the only free number, so the request must return it. It asks for a different line
    // to show that the old mapping is replaced, and since the number is allocated again, the loop
    // below can release every id.
    EXPECT_EQ(Request(PIO_IRQ), ids[10]);
    EXPECT_EQ(kv::SysIntrIrq(ids[10]), PIO_IRQ);
    for (DWORD i : ids) EXPECT_TRUE(Release(i));
}

TEST_F(IntrTest, ReleaseRefusesWhatIsNotAllocated) {
    DWORD id = Request(DEVICE_IRQ);
    EXPECT_TRUE(Release(id));
    // An id already released, then values around the valid range: SYSINTR_MAXIMUM is the first one
    // past its end.
    for (DWORD bad : {id, SYSINTR_NOP, SYSINTR_FIRMWARE - 1, SYSINTR_MAXIMUM, SYSINTR_UNDEFINED}) {
        // Cleared on each pass, so the error left by the previous value cannot satisfy the check.
        SetLastError(0);
        EXPECT_FALSE(Release(bad)) << bad;
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
    }
    EXPECT_FALSE(KernelIoControl(IOCTL_HAL_RELEASE_SYSINTR, nullptr, sizeof(DWORD), nullptr, 0, nullptr));
}

TEST_F(IntrTest, ReleasingABoundSystemInterruptUnbindsItAndSaysSo) {
    DWORD id = Request(DEVICE_IRQ);
    HANDLE ev = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    ASSERT_TRUE(InterruptInitialize(id, ev, nullptr, 0));
    EXPECT_TRUE(Release(id));
    // The release does the unbinding and leaves a log line; the raised line below then finds no
    // event to signal, and the event handle is still the test's to close.
    EXPECT_TRUE(kv::LogContains("released while bound"));
    kv::IrqSetLevel(DEVICE_IRQ, true);
    EXPECT_FALSE(Signalled(ev));
    kv::IrqSetLevel(DEVICE_IRQ, false);
    CloseHandle(ev);
}

TEST_F(IntrTest, RequestFaultTakesNothing) {
    kv::FaultFailNth("IOCTL_HAL_REQUEST_SYSINTR", 1);
    DWORD irq = DEVICE_IRQ, id = SYSINTR_UNDEFINED;
    EXPECT_FALSE(KernelIoControl(IOCTL_HAL_REQUEST_SYSINTR, &irq, sizeof irq, &id, sizeof id, nullptr));
    EXPECT_EQ(id, SYSINTR_UNDEFINED);
    EXPECT_EQ(kv::Snapshot(), before);
    // The fault was set for the first call only, so this one succeeds, and it gets the first
    // number because the failed request used none up.
    id = Request(DEVICE_IRQ);
    EXPECT_EQ(id, SYSINTR_FIRMWARE);
    EXPECT_TRUE(Release(id));
}

TEST_F(IntrTest, WakeSourcesAreRecorded) {
    DWORD id = Request(DEVICE_IRQ);
    EXPECT_FALSE(kv::WakeEnabled(id));
    EXPECT_TRUE(KernelIoControl(IOCTL_HAL_ENABLE_WAKE, &id, sizeof id, nullptr, 0, nullptr));
    EXPECT_TRUE(kv::WakeEnabled(id));
    EXPECT_TRUE(KernelIoControl(IOCTL_HAL_DISABLE_WAKE, &id, sizeof id, nullptr, 0, nullptr));
    EXPECT_FALSE(kv::WakeEnabled(id));
    EXPECT_TRUE(KernelIoControl(IOCTL_HAL_ENABLE_WAKE, &id, sizeof id, nullptr, 0, nullptr));
    // Released with the wake flag still set, so the check below shows that the release itself
    // clears it.
    EXPECT_TRUE(Release(id));
    EXPECT_FALSE(kv::WakeEnabled(id));  // a reused system interrupt does not inherit it
    DWORD unallocated = id;
    EXPECT_FALSE(KernelIoControl(IOCTL_HAL_ENABLE_WAKE, &unallocated, sizeof unallocated, nullptr, 0, nullptr));
    EXPECT_FALSE(KernelIoControl(IOCTL_HAL_ENABLE_WAKE, &id, 2, nullptr, 0, nullptr));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
}

// ---- Board settings ---------------------------------------------------------------------------
TEST(BoardLayer, MasterClockDefaultsTo100MHzAndFollowsTheBoard) {
    DWORD hz = 0, returned = 0;
    ASSERT_TRUE(KernelIoControl(IOCTL_HAL_MASTERCLOCK, nullptr, 0, &hz, sizeof hz, &returned));
    EXPECT_EQ(hz, 100000000u);
    EXPECT_EQ(returned, sizeof hz);
    // The new rate must show in the very next query.
    kv::BoardSetMasterClock(48000000);
    ASSERT_TRUE(KernelIoControl(IOCTL_HAL_MASTERCLOCK, nullptr, 0, &hz, sizeof hz, nullptr));
    EXPECT_EQ(hz, 48000000u);

    EXPECT_FALSE(KernelIoControl(IOCTL_HAL_MASTERCLOCK, nullptr, 0, &hz, 2, nullptr));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
    EXPECT_FALSE(KernelIoControl(IOCTL_HAL_MASTERCLOCK, nullptr, 0, nullptr, sizeof hz, nullptr));
    kv::FaultFailNth("IOCTL_HAL_MASTERCLOCK", 1);
    // Zeroed so that a value written by the failing call would be seen.
    hz = 0;
    EXPECT_FALSE(KernelIoControl(IOCTL_HAL_MASTERCLOCK, nullptr, 0, &hz, sizeof hz, nullptr));
    EXPECT_EQ(hz, 0u);
}

TEST(BoardLayer, BootNetworkConfigIsTheBoardRecord) {
    const DWORD RECORD = 44;
    // Four bytes longer than the record, to leave room for a check on writes past its end.
    uint8_t buf[RECORD + 4];
    DWORD returned = 0;
    // Fails even with a large enough buffer, because the board has no record yet.
    EXPECT_FALSE(KernelIoControl(IOCTL_HAL_BOOT_NETWORK_CONFIG, nullptr, 0, buf, RECORD, &returned));

    uint8_t record[RECORD];
    // Gives each byte its own value, 0x30 to 0x5B, so a shifted or partial copy does not compare
    // equal; the 0xFF fill below lies outside that range.
    for (DWORD i = 0; i < RECORD; ++i) record[i] = (uint8_t)(0x30 + i);
    kv::BoardSetBootNetworkConfig(record, RECORD);
    memset(buf, 0xFF, sizeof buf);
    // Offers 48 bytes and expects 44 back, with the byte after the record untouched.
    ASSERT_TRUE(KernelIoControl(IOCTL_HAL_BOOT_NETWORK_CONFIG, nullptr, 0, buf, sizeof buf, &returned));
    EXPECT_EQ(returned, RECORD);
    EXPECT_EQ(memcmp(buf, record, RECORD), 0);
    EXPECT_EQ(buf[RECORD], 0xFF);

    // One byte too few is refused rather than filled with a shortened record.
    EXPECT_FALSE(KernelIoControl(IOCTL_HAL_BOOT_NETWORK_CONFIG, nullptr, 0, buf, RECORD - 1, &returned));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
    EXPECT_FALSE(KernelIoControl(IOCTL_HAL_BOOT_NETWORK_CONFIG, nullptr, 0, nullptr, RECORD, &returned));
    kv::FaultFailNth("IOCTL_HAL_BOOT_NETWORK_CONFIG", 1);
    EXPECT_FALSE(KernelIoControl(IOCTL_HAL_BOOT_NETWORK_CONFIG, nullptr, 0, buf, RECORD, &returned));

    // Takes the record away again, so the query fails as it did at the start.
    kv::BoardSetBootNetworkConfig(nullptr, 0);
    EXPECT_FALSE(KernelIoControl(IOCTL_HAL_BOOT_NETWORK_CONFIG, nullptr, 0, buf, RECORD, &returned));
}

TEST(BoardLayer, UnknownCodeIsNotSupported) {
    // Starts at a nonzero count to show that the refusal sets it to 0.
    DWORD out = 0, returned = 5;
    EXPECT_FALSE(KernelIoControl(0x01010FFCu, nullptr, 0, &out, sizeof out, &returned));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_NOT_SUPPORTED);
    EXPECT_EQ(returned, 0u);
}

// ---- Power-class interfaces -------------------------------------------------------------------
TEST(Power, AdvertiseInterfaceIsRecorded) {
    const GUID cls = {0xA32942B7, 0x920C, 0x486B, {0xB0, 0xE6, 0x92, 0xA7, 0x02, 0xA9, 0x9B, 0x35}};
    // An array and not a pointer to a literal, because the test changes it after the call.
    WCHAR name[] = u"SPI1:";
    EXPECT_EQ(AdvertiseInterface(&cls, name, TRUE), (DWORD)ERROR_SUCCESS);
    name[3] = u'2';  // the record keeps its own copy of the name
    // Withdrawing the interface adds a second record instead of removing the first, so both calls
    // can be checked in order.
    EXPECT_EQ(AdvertiseInterface(&cls, u"SPI1:", FALSE), (DWORD)ERROR_SUCCESS);
    auto recs = kv::AdvertisedInterfaces();
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(memcmp(&recs[0].guid, &cls, sizeof cls), 0);
    EXPECT_EQ(recs[0].name, u"SPI1:");
    EXPECT_TRUE(recs[0].add);
    EXPECT_FALSE(recs[1].add);
}

}  // namespace
