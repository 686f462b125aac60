// The SD bus driver stand-in: host table, host registration, request submission and completion,
// slot events on the bus thread, card enumeration and the disk per memory card.
#include "sdbus_internal.h"

#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <chrono>

#include "kv_host.h"

namespace kvos {
namespace sdbus {

namespace {

// The longest sleep between two looks at the clock while a request is pending. A completion wakes
// the waiter sooner through reqCv.
const DWORD kPollSliceMs = 1;
const unsigned kEnumerationLimitMs = 1000;
// A card still busy powering up is given up only once the limit has passed and it had this many polls:
// a host that runs the bus late may let the second go by in a handful of polls.
const unsigned kEnumerationMinPolls = 100;

// One power-up poll loop: polls counted from its start, given up by both rules above.
class PowerUpBound {
public:
    PowerUpBound() : start_(GetTickCount()) {}
    // Both limits must be passed: 40 polls in 1500 ms go on, and so do 500 polls in 800 ms. Each
    // call counts as a poll, so the earliest true is on call 101. The unsigned subtraction stays
    // right when the tick count wraps.
    bool Expired() { return ++polls_ > kEnumerationMinPolls && GetTickCount() - start_ > kEnumerationLimitMs; }

private:
    DWORD start_;
    unsigned polls_ = 0;
};
// Bits 15 to 23 of the operating-conditions register, one for each voltage step the host offers.
const DWORD kOcrVoltages = 0x00FF8000;
const DWORD kOcrReady = 0x80000000u;
const DWORD kOcrHighCapacity = 0x40000000u;
// The low byte is a check pattern and the bits above it give the supply voltage. A card that
// accepts them sends the same 12 bits back.
const DWORD kIfCondArgument = 0x1AA;
const DWORD kIfCondEchoMask = 0xFFF;
// An MMC card is given its address by the host, while an SD card picks its own and reports it.
const DWORD kMmcRca = 1;
const DWORD kRcaShift = 16;
const DWORD kScrBytes = 8;
// Tested in byte 1 of the SCR, which arrives most significant byte first.
const BYTE kScrBusWidth4 = 0x04;
const DWORD kBusWidth4Argument = 2;
const DWORD kSectorBytes = 512;
const DWORD kIdleClock = 400000;

// Commands.
const UCHAR GO_IDLE = 0, SEND_OP_COND = 1, ALL_SEND_CID = 2, SEND_RELATIVE_ADDR = 3, IO_SEND_OP_COND = 5,
            SET_BUS_WIDTH = 6, SELECT_CARD = 7, SEND_IF_COND = 8, SEND_CSD = 9, SET_BLOCKLEN = 16, SEND_SCR = 51,
            APP_CMD = 55, SD_SEND_OP_COND = 41;

// Transfer-rate units (100 kbit/s .. 100 Mbit/s) and factors (tenths) of the CSD's TRAN_SPEED.
const DWORD kRateUnits[] = {100000, 1000000, 10000000, 100000000};
// In tenths, so 25 stands for 2.5. The 16 entries cover every value of the 4-bit index.
const DWORD kRateFactors[] = {0, 10, 12, 13, 15, 20, 25, 30, 35, 40, 45, 50, 55, 60, 70, 80};

}  // namespace

// Built on first use and shared by the whole process.
Bus &TheBus() {
    static Bus bus;
    return bus;
}

// Takes only logMu and calls nothing that locks, so it can be used whatever other bus lock the
// caller holds.
void Bus::Note(const std::string &line) {
    std::lock_guard<std::mutex> lk(logMu);
    log.push_back(line);
}

// ---- Host API table ----------------------------------------------------------------------------------

namespace {

// Makes the context and its Host together, each pointing at the other: the host driver sees only
// the context, and the bus finds its own record through pBusPrivate. Nothing is allocated when the
// slot count is 0 or above kMaxSlots.
SD_API_STATUS AllocateContext(DWORD dwSlots, PSDCARD_HC_CONTEXT *ppContext) {
    if (ppContext == nullptr || dwSlots == 0 || dwSlots > kMaxSlots) {
        return SD_API_STATUS_INVALID_PARAMETER;
    }
    auto *ctx = new SDCARD_HC_CONTEXT;
    // Leaves all handler pointers null, so RegisterHost can tell which ones the driver has filled
    // in.
    memset(ctx, 0, sizeof *ctx);
    InitializeCriticalSection(&ctx->HCCritSection);
    ctx->dwSlots = dwSlots;
    auto *host = new Host;
    host->ctx = ctx;
    host->slotCount = dwSlots;
    // Most bus functions are given just a slot, and reach the host's handlers through this back
    // pointer.
    for (DWORD i = 0; i < dwSlots; ++i) {
        host->slots[i].host = host;
        host->slots[i].index = i;
    }
    ctx->pBusPrivate = host;
    *ppContext = ctx;
    return SD_API_STATUS_SUCCESS;
}

void DeleteContext(PSDCARD_HC_CONTEXT ctx) {
    if (ctx == nullptr) {
        return;
    }
    Host *host = static_cast<Host *>(ctx->pBusPrivate);
    // Someone else may still hold the Host. Clearing ctx first means they find null there and not
    // a deleted context.
    host->ctx = nullptr;
    ReleaseHost(host);
    DeleteCriticalSection(&ctx->HCCritSection);
    delete ctx;
}

}  // namespace

// Each call must be matched by one ReleaseHost, and the release that brings the count to 0 deletes
// the host.
void HoldHost(Host *host) { ++host->refs; }

void ReleaseHost(Host *host) {
    if (--host->refs == 0) {
        delete host;
    }
}

namespace {

// The three handlers tested here are called without a further check. The cancel and deinit
// handlers are optional and are tested where they are used.
SD_API_STATUS RegisterHost(PSDCARD_HC_CONTEXT ctx) {
    if (ctx == nullptr || ctx->pInitHandler == nullptr || ctx->pBusRequestHandler == nullptr ||
        ctx->pSlotOptionHandler == nullptr) {
        return SD_API_STATUS_INVALID_PARAMETER;
    }
    return TheBus().Register(static_cast<Host *>(ctx->pBusPrivate));
}

SD_API_STATUS DeregisterHost(PSDCARD_HC_CONTEXT ctx) {
    if (ctx == nullptr) {
        return SD_API_STATUS_INVALID_PARAMETER;
    }
    return TheBus().Deregister(static_cast<Host *>(ctx->pBusPrivate));
}

// Only queues the event. Ejection and enumeration run on the bus thread, so the host driver can
// report from its own interrupt thread without waiting for them.
void IndicateSlotStateChange(PSDCARD_HC_CONTEXT ctx, DWORD slot, DWORD event) {
    if (ctx != nullptr) {
        TheBus().Post(static_cast<Host *>(ctx->pBusPrivate), slot, event);
    }
}

// A null context goes on as a null host, which Complete counts as a late completion.
void IndicateBusRequestComplete(PSDCARD_HC_CONTEXT ctx, PSD_BUS_REQUEST req, SD_API_STATUS status) {
    TheBus().Complete(ctx != nullptr ? static_cast<Host *>(ctx->pBusPrivate) : nullptr, req, status);
}

PSD_BUS_REQUEST GetAndLockCurrentRequest(PSDCARD_HC_CONTEXT ctx, DWORD slot) {
    return ctx != nullptr ? TheBus().GetAndLock(static_cast<Host *>(ctx->pBusPrivate), slot) : nullptr;
}

void UnlockRequest(PSDCARD_HC_CONTEXT ctx, PSD_BUS_REQUEST req) {
    if (ctx != nullptr) {
        TheBus().Unlock(static_cast<Host *>(ctx->pBusPrivate), req);
    }
}

// The request is only logged. No slot's power or state changes here.
void PowerUpDown(PSDCARD_HC_CONTEXT, BOOL up, BOOL keep, DWORD slot) {
    char text[64];
    snprintf(text, sizeof text, "POWER %s%s slot %u", up ? "up" : "down", keep ? " keep" : "", (unsigned)slot);
    TheBus().Note(text);
}

}  // namespace

// ---- Registration -----------------------------------------------------------------------------------

SD_API_STATUS Bus::Register(Host *host) {
    {
        std::lock_guard<std::mutex> lk(mu);
        hosts.push_back(host);
        // Set before the init handler runs, since Post drops events of unregistered hosts and a
        // host may report a card from inside that handler.
        host->registered = true;
        // The bus thread starts with the first host. Drop ends it with the last one, so a later
        // registration starts it again.
        if (!worker.joinable()) {
            stop = false;
            worker = std::thread([this] { Run(); });
        }
    }
    // Called with mu released, because an event posted from the handler needs that lock.
    SD_API_STATUS status = host->ctx->pInitHandler(host->ctx);
    if (!SD_API_SUCCESS(status)) {
        Drop(host);
    }
    return status;
}

// Waits until the bus thread is done with the host, so it must not be called on that thread, for
// example from a handler the thread is running.
void Bus::Drop(Host *host) {
    std::thread old;
    {
        std::unique_lock<std::mutex> lk(mu);
        // Cleared first, so that Post refuses new events for this host from here on.
        host->registered = false;
        // Wait for the bus thread to leave this host, then forget its queued events.
        idleCv.wait(lk, [&] { return busyHost != host; });
        queue.erase(std::remove_if(queue.begin(), queue.end(), [&](const Work &w) { return w.host == host; }),
                    queue.end());
        hosts.erase(std::remove(hosts.begin(), hosts.end(), host), hosts.end());
        // The thread is moved out here but joined after mu is released: Run needs mu to see stop
        // and return.
        if (hosts.empty() && worker.joinable()) {
            stop = true;
            cv.notify_all();
            old = std::move(worker);
        }
    }
    if (old.joinable()) {
        old.join();
    }
}

SD_API_STATUS Bus::Deregister(Host *host) {
    {
        std::unique_lock<std::mutex> lk(mu);
        if (std::find(hosts.begin(), hosts.end(), host) == hosts.end()) {
            return SD_API_STATUS_INVALID_PARAMETER;
        }
        // No new events are taken from here on, and the one in progress is allowed to finish
        // before the slots are ejected.
        host->registered = false;
        idleCv.wait(lk, [&] { return busyHost != host; });
    }
    // Done before the deinit handler, since cancelling what is pending still calls the host's
    // cancel handler.
    for (DWORD i = 0; i < host->slotCount; ++i) {
        Eject(host->slots[i], false);
    }
    if (host->ctx->pDeinitHandler != nullptr) {
        host->ctx->pDeinitHandler(host->ctx);
    }
    Drop(host);
    return SD_API_STATUS_SUCCESS;
}

// ---- Slot events on the bus thread -------------------------------------------------------------------

void Bus::Post(Host *host, DWORD slot, DWORD event) {
    char text[32];
    snprintf(text, sizeof text, "EVENT%u", (unsigned)event);
    // Logged before the checks below, so an event that is then dropped still shows up in the log.
    Note(text);
    std::lock_guard<std::mutex> lk(mu);
    if (host == nullptr || !host->registered || slot >= host->slotCount) {
        return;
    }
    queue.push_back(Work{host, slot, event});
    cv.notify_all();
}

// One thread takes the events of all hosts one at a time, in the order they were posted. stop
// outranks the queue, so events still waiting at the end are not handled.
void Bus::Run() {
    std::unique_lock<std::mutex> lk(mu);
    for (;;) {
        cv.wait(lk, [&] { return stop || !queue.empty(); });
        if (stop) {
            return;
        }
        Work w = queue.front();
        queue.pop_front();
        // Set under the same lock as the pop, so nobody can see the event gone from the queue and
        // the host not yet busy. Drop, Deregister and WaitIdle count on this.
        busyHost = w.host;
        // The handlers called below may post events or take long, so mu is not held during the
        // work.
        lk.unlock();
        BusSlot &slot = w.host->slots[w.slot];
        switch (w.event) {
        case SD_EVENT_CARD_INSERTED:
            // A card reported inserted twice without an ejection in between must not leave the
            // first one's disk running.
            Eject(slot, true);
            Enumerate(slot);
            break;
        case SD_EVENT_CARD_EJECTED:
            Eject(slot, true);
            break;
        case SD_EVENT_DEVICE_INTERRUPTING:
            {
                std::lock_guard<std::mutex> g(stateMu);
                ++slot.info.sdioInterrupts;
            }
            // Tells the host that the interrupt has been taken, after it was counted.
            Option(slot, SDHCD_ACK_SDIO_INTERRUPT, nullptr, 0);
            break;
        default:
            break;
        }
        lk.lock();
        busyHost = nullptr;
        idleCv.notify_all();
    }
}

void Bus::Eject(BusSlot &slot, bool logged) {
    (void)logged;
    // Must come before ioMu is taken: Submit holds ioMu while its request is pending, so waiting
    // for the lock first would last until that request ended by itself or timed out.
    CancelPending(slot, SD_API_STATUS_DEVICE_REMOVED);
    std::string disk;
    HANDLE device = nullptr;
    {
        std::lock_guard<std::mutex> io(slot.ioMu);
        std::lock_guard<std::mutex> g(stateMu);
        device = slot.disk;
        slot.disk = nullptr;
        ++slot.diskGeneration;  // a call of the ended disk still running finds it gone
        bool had = slot.info.state != SlotState::Empty;
        unsigned count = slot.info.enumerations;
        unsigned irqs = slot.info.sdioInterrupts;
        // Everything about the card is reset, but the two counts carry over. WaitEnumerations
        // compares with a total that must not fall back when a card goes.
        slot.info = SlotInfo{};
        slot.info.enumerations = count;
        slot.info.sdioInterrupts = irqs;
        slot.highCapacity = false;
        (void)had;
    }
    // Both locks are released by now, so nothing that runs while the device ends can block on this
    // thread holding them.
    if (device != nullptr) {
        DeactivateDevice(device);
    }
}

// ---- Requests -----------------------------------------------------------------------------------------

std::string Bus::Describe(const SD_BUS_REQUEST &r, bool app) {
    char text[96];
    snprintf(text, sizeof text, "%sCMD%u 0x%08X", app ? "A" : "", (unsigned)r.CommandCode, (unsigned)r.CommandArgument);
    std::string s = text;
    // A read of one 512-byte block with command 17 and argument 0 gives "CMD17 0x00000000 read
    // 1x512". Commands without data end after the argument.
    if (r.TransferClass != SD_TRANSFER_COMMAND) {
        snprintf(text, sizeof text, " %s %ux%u", r.TransferClass == SD_TRANSFER_READ ? "read" : "write",
                 (unsigned)r.NumBlocks, (unsigned)r.BlockSize);
        s += text;
    }
    return s;
}

// Hands one request to the host and waits until it is finished, timed out or cancelled. Callers
// see a final status: a pending result is waited for, and fast-path success becomes plain success.
SD_API_STATUS Bus::Request(BusSlot &slot, SD_BUS_REQUEST *req, int fastPath) {
    Host *host = slot.host;
    // One request per slot at a time: slot.current has room for just one.
    std::lock_guard<std::mutex> one(slot.requestMu);
    // Set by a successful APP_CMD just before this one. It holds for a single command, so it is
    // cleared at once and decided again at the end.
    bool app = slot.appNext;
    slot.appNext = false;
    Note(Describe(*req, app));
    bool fast = fastPath < 0 ? GetSettings().fastPath : fastPath != 0;
    if (fast) {
        req->SystemFlags |= SD_FAST_PATH_AVAILABLE;
    } else {
        req->SystemFlags &= ~SD_FAST_PATH_AVAILABLE;
    }
    // Lives on this stack frame while other threads reach it through slot.current, so current must
    // be cleared under reqMu before this function returns.
    Pending p;
    p.req = req;
    p.slot = &slot;
    {
        std::lock_guard<std::mutex> lk(reqMu);
        ++counters.requests;
        // Set before the handler is called, because the host may complete the request from another
        // thread, or from inside the handler, before it returns.
        slot.current = &p;
    }
    req->pBusPrivate = &p;
    // reqMu is free here, so the handler may complete, lock or unlock the request itself.
    SD_API_STATUS status = host->ctx->pBusRequestHandler(host->ctx, slot.index, req);
    {
        std::lock_guard<std::mutex> lk(reqMu);
        counters.lastHandlerResult = status;
    }
    if (status == SD_API_STATUS_PENDING) {
        DWORD start = GetTickCount();
        DWORD limit = GetSettings().requestTimeoutMs;
        std::unique_lock<std::mutex> lk(reqMu);
        while (!p.completed) {
            if (GetTickCount() - start >= limit) {
                ++counters.hostFaults;
                // Cancel takes reqMu itself and calls the host, so the lock is let go. If the host
                // completes the request in this gap, Cancel does nothing and the host's own status
                // is returned.
                lk.unlock();
                Cancel(slot, &p, SD_API_STATUS_CANCELED);
                lk.lock();
                break;
            }
            reqCv.wait_for(lk, std::chrono::milliseconds(kPollSliceMs));
        }
        status = p.status;
    } else {
        std::lock_guard<std::mutex> lk(reqMu);
        if (status == SD_API_STATUS_FAST_PATH_SUCCESS) {
            status = SD_API_STATUS_SUCCESS;
        }
        if (p.completed) {
            status = p.status;  // completed through the indication while the handler ran
        }
        // From here on a stray completion is counted as late and a cancel finds nothing to do.
        p.completed = true;
    }
    {
        std::lock_guard<std::mutex> lk(reqMu);
        if (slot.current == &p) {
            slot.current = nullptr;
        }
    }
    req->pBusPrivate = nullptr;
    req->Status = status;
    // A failed APP_CMD leaves the card expecting an ordinary command, so only success marks the
    // next one as an application command.
    slot.appNext = req->CommandCode == APP_CMD && SD_API_SUCCESS(status);
    return status;
}

// The request is found by comparing pointers with those in progress and is not read, so an
// indication for one that has already ended is harmless.
void Bus::Complete(Host *host, PSD_BUS_REQUEST req, SD_API_STATUS status) {
    std::lock_guard<std::mutex> lk(reqMu);
    Pending *p = nullptr;
    if (host != nullptr) {
        for (DWORD i = 0; i < host->slotCount; ++i) {
            if (host->slots[i].current != nullptr && host->slots[i].current->req == req) {
                p = host->slots[i].current;
            }
        }
    }
    // Once cancelled, a request keeps the canceller's status: the host's later completion is
    // counted but changes nothing.
    if (p == nullptr || p->completed || p->cancelled) {
        ++counters.lateCompletions;
        return;
    }
    p->status = status;
    p->completed = true;
    p->locked = false;  // completing a request also unlocks it
    reqCv.notify_all();
}

// Gives the host its request only while that is still in progress. Null tells it that the slot has
// nothing left to work on.
PSD_BUS_REQUEST Bus::GetAndLock(Host *host, DWORD slot) {
    std::lock_guard<std::mutex> lk(reqMu);
    if (host == nullptr || slot >= host->slotCount) {
        return nullptr;
    }
    Pending *p = host->slots[slot].current;
    if (p == nullptr || p->cancelled || p->completed) {
        return nullptr;
    }
    p->locked = true;
    return p->req;
}

void Bus::Unlock(Host *host, PSD_BUS_REQUEST req) {
    std::lock_guard<std::mutex> lk(reqMu);
    if (host == nullptr) {
        return;
    }
    for (DWORD i = 0; i < host->slotCount; ++i) {
        Pending *p = host->slots[i].current;
        if (p != nullptr && p->req == req) {
            p->locked = false;
        }
    }
}

// The request p is the slot's current one only while its submitter waits for it: p is touched under
// reqMu and only while it is still current, since the submitter may return (and p go) at any moment
// while the host's cancel handler runs.
bool Bus::Cancel(BusSlot &slot, Pending *p, SD_API_STATUS status) {
    SD_BUS_REQUEST *req = nullptr;
    {
        std::lock_guard<std::mutex> lk(reqMu);
        if (p == nullptr || slot.current != p || p->completed || p->cancelled) {
            return false;
        }
        // Decides under the lock who ends the request: a second Cancel returns false, and a
        // completion from the host now counts as late.
        p->cancelled = true;
        ++counters.cancels;
        req = p->req;
    }
    Host *host = slot.host;
    Note("CANCEL");
    // Called without reqMu, since the host may ask for, unlock or complete the request from here.
    if (host->ctx->pCancelIOHandler != nullptr) {
        host->ctx->pCancelIOHandler(host->ctx, slot.index, req);
    }
    std::lock_guard<std::mutex> lk(reqMu);
    // While the handler ran, Request may have ended with a direct status and gone. current is
    // compared first, so p is read only if it still exists.
    if (slot.current == p && p->cancelled && !p->completed) {
        p->status = status;
        p->completed = true;
        reqCv.notify_all();
    }
    return true;
}

void Bus::CancelPending(BusSlot &slot, SD_API_STATUS status) {
    Pending *p = nullptr;
    {
        std::lock_guard<std::mutex> lk(reqMu);
        p = slot.current;
    }
    // The request may end between the lock above and this call. Cancel checks again that p is
    // current before it reads it, and returns false for null.
    Cancel(slot, p, status);
}

SD_API_STATUS Bus::Option(BusSlot &slot, DWORD option, PVOID data, ULONG size) {
    char text[96];
    if (option == SDHCD_SET_SLOT_INTERFACE && data != nullptr && size == sizeof(SD_CARD_INTERFACE)) {
        SD_CARD_INTERFACE ci;
        memcpy(&ci, data, sizeof ci);
        snprintf(text, sizeof text, "OPT1 %s %u", ci.InterfaceMode == SD_INTERFACE_4BIT ? "4-bit" : "1-bit",
                 (unsigned)ci.ClockRate);
    } else {
        snprintf(text, sizeof text, "OPT%u", (unsigned)option);
    }
    Note(text);
    Host *host = slot.host;
    SD_API_STATUS status = host->ctx->pSlotOptionHandler(host->ctx, slot.index, option, data, size);
    // Read from the block again after the call, so if the host writes back the rate it really set,
    // that is the one recorded. A refused change leaves the slot's clock and width as they were.
    if (option == SDHCD_SET_SLOT_INTERFACE && SD_API_SUCCESS(status) && data != nullptr) {
        SD_CARD_INTERFACE ci;
        memcpy(&ci, data, sizeof ci);
        std::lock_guard<std::mutex> g(stateMu);
        slot.info.clock = ci.ClockRate;
        slot.info.width = ci.InterfaceMode == SD_INTERFACE_4BIT ? 4 : 1;
    }
    return status;
}

// ---- Enumeration -----------------------------------------------------------------------------------------

namespace {

// Bytes 1 to 4 carry the 32-bit answer, lowest byte first. Bytes 00 80 FF C0 there give
// 0xC0FF8000: ready, high capacity, all voltages.
DWORD ShortResponse(const SD_BUS_REQUEST &r) {
    const UCHAR *b = r.CommandResponse.ResponseBuffer;
    return DWORD(b[1]) | (DWORD(b[2]) << 8) | (DWORD(b[3]) << 16) | (DWORD(b[4]) << 24);
}

// A field of a 136-bit answer (bytes 0-15, byte i = bits 8i+7 .. 8i).
DWORD Bits(const UCHAR *reg, unsigned hi, unsigned lo) {
    DWORD v = 0;
    // Goes from hi down to lo, shifting each bit in from the right, so a field may cross byte
    // borders. For 127 to 126 it reads bits 7 and 6 of byte 15. Fields may be at most 32 bits
    // wide.
    for (unsigned bit = hi + 1; bit-- > lo;) {
        v = (v << 1) | ((reg[bit / 8] >> (bit % 8)) & 1u);
    }
    return v;
}

}  // namespace

SD_API_STATUS Bus::Command(BusSlot &slot, UCHAR code, DWORD arg, DWORD type, SD_BUS_REQUEST *out) {
    SD_BUS_REQUEST r;
    memset(&r, 0, sizeof r);
    r.TransferClass = SD_TRANSFER_COMMAND;
    r.CommandCode = code;
    r.CommandArgument = arg;
    r.CommandResponse.ResponseType = type;
    SD_API_STATUS s = Request(slot, &r, -1);
    // Copied whatever the status, so callers must check the result before using the response.
    if (out != nullptr) {
        *out = r;
    }
    return s;
}

bool Bus::Enumerate(BusSlot &slot) {
    // Nothing else reaches the card while it is being identified.
    std::lock_guard<std::mutex> io(slot.ioMu);
    {
        std::lock_guard<std::mutex> g(stateMu);
        slot.info.state = SlotState::Enumerating;
    }
    const char *failed = nullptr;
    SD_API_STATUS status = SD_API_STATUS_SUCCESS;
    CardType type = CardType::None;
    DWORD rca = 0;
    DWORD sectors = 0;
    DWORD clock = 0;
    bool wide = false;
    // Notes the step and its status for the log message and returns false, so any step can end the
    // sequence with a single return.
    auto fail = [&](const char *step, SD_API_STATUS s) {
        failed = step;
        status = s;
        return false;
    };
    auto run = [&]() -> bool {
        SDCARD_HC_SLOT_INFO si;
        memset(&si, 0, sizeof si);
        // The order matters: the slot must have power and a clock before the first command can
        // reach the card.
        SD_API_STATUS s = Option(slot, SDHCD_GET_SLOT_INFO, &si, sizeof si);
        if (!SD_API_SUCCESS(s)) return fail("slot information", s);
        DWORD power = si.DesiredVoltageMask;
        s = Option(slot, SDHCD_SET_SLOT_POWER, &power, sizeof power);
        if (!SD_API_SUCCESS(s)) return fail("slot power", s);
        // Identification uses one data line. The clock asked for is the slot's reported maximum,
        // or kIdleClock if it reports 0.
        SD_CARD_INTERFACE ci = {SD_INTERFACE_1BIT, si.MaxClockRate != 0 ? si.MaxClockRate : kIdleClock, 0};
        s = Option(slot, SDHCD_SET_SLOT_INTERFACE, &ci, sizeof ci);
        if (!SD_API_SUCCESS(s)) return fail("slot interface", s);
        SD_BUS_REQUEST r;
        // No card answers this command, so its status says nothing and is ignored.
        Command(slot, GO_IDLE, 0, SD_RESPONSE_NONE, nullptr);
        // Tried first because only SDIO cards answer it. Failure is the normal case for a memory
        // card and leads on to the next probes.
        if (SD_API_SUCCESS(Command(slot, IO_SEND_OP_COND, 0, SD_RESPONSE_R4, &r))) {
            PowerUpBound bound;
            DWORD ocr = ShortResponse(r);
            // The first command, with argument 0, only asked what the card supports. Now a voltage
            // range is offered until the card reports that it is ready.
            while (!(ocr & kOcrReady)) {
                if (bound.Expired()) return fail("CMD5", SD_API_STATUS_RESPONSE_TIMEOUT);
                s = Command(slot, IO_SEND_OP_COND, kOcrVoltages, SD_RESPONSE_R4, &r);
                if (!SD_API_SUCCESS(s)) return fail("CMD5", s);
                ocr = ShortResponse(r);
            }
            s = Command(slot, SEND_RELATIVE_ADDR, 0, SD_RESPONSE_R6, &r);
            if (!SD_API_SUCCESS(s)) return fail("CMD3", s);
            // The card's address is in the upper half of the answer: 0x12340000 gives 0x1234.
            // Commands to this card send it back in the same place.
            rca = ShortResponse(r) >> kRcaShift;
            s = Command(slot, SELECT_CARD, rca << kRcaShift, SD_RESPONSE_R1B, nullptr);
            if (!SD_API_SUCCESS(s)) return fail("CMD7", s);
            type = CardType::Sdio;
            SD_CARD_INTERFACE fast = {SD_INTERFACE_1BIT, 25000000, 0};
            s = Option(slot, SDHCD_SET_SLOT_INTERFACE, &fast, sizeof fast);
            if (!SD_API_SUCCESS(s)) return fail("slot interface", s);
            s = Option(slot, SDHCD_ENABLE_SDIO_INTERRUPTS, nullptr, 0);
            if (!SD_API_SUCCESS(s)) return fail("SDIO interrupts", s);
            // An SDIO card ends here, with no size read and no disk started.
            return true;
        }
        // Older cards don't answer this command. Only a card that echoes the pattern is told below
        // that the host can handle high capacity.
        bool v2 = SD_API_SUCCESS(Command(slot, SEND_IF_COND, kIfCondArgument, SD_RESPONSE_R1, &r)) &&
                  (ShortResponse(r) & kIfCondEchoMask) == kIfCondArgument;
        PowerUpBound sdBound;
        bool mmc = false;
        DWORD ocr = 0;
        for (;;) {
            if (sdBound.Expired()) return fail("ACMD41", SD_API_STATUS_RESPONSE_TIMEOUT);
            // The prefix covers one command only, so it is sent again before every ACMD41.
            s = Command(slot, APP_CMD, 0, SD_RESPONSE_R1, nullptr);
            // SD memory cards accept the prefix. One that is refused is taken as the sign of an
            // MMC card, which is then powered up with CMD1.
            if (!SD_API_SUCCESS(s)) {
                mmc = true;
                break;
            }
            // The argument is 0x40FF8000 for a card that echoed the pattern and 0x00FF8000 for an
            // older one.
            s = Command(slot, SD_SEND_OP_COND, kOcrVoltages | (v2 ? kOcrHighCapacity : 0), SD_RESPONSE_R3, &r);
            if (!SD_API_SUCCESS(s)) return fail("ACMD41", s);
            ocr = ShortResponse(r);
            if (ocr & kOcrReady) break;
        }
        if (mmc) {
            PowerUpBound mmcBound;
            for (;;) {
                if (mmcBound.Expired()) return fail("CMD1", SD_API_STATUS_RESPONSE_TIMEOUT);
                s = Command(slot, SEND_OP_COND, kOcrVoltages, SD_RESPONSE_R3, &r);
                if (!SD_API_SUCCESS(s)) return fail("CMD1", s);
                if (ShortResponse(r) & kOcrReady) break;
            }
            type = CardType::Mmc;
        } else {
            // The capacity bit means something only once the ready bit is set, and the loop above
            // ends without failure only then.
            type = (ocr & kOcrHighCapacity) ? CardType::SdHighCapacity : CardType::Sd;
        }
        // The identity itself is not kept, but a card takes an address only after it has been
        // asked for it.
        s = Command(slot, ALL_SEND_CID, 0, SD_RESPONSE_R2, nullptr);
        if (!SD_API_SUCCESS(s)) return fail("CMD2", s);
        if (mmc) {
            rca = kMmcRca;
            s = Command(slot, SEND_RELATIVE_ADDR, rca << kRcaShift, SD_RESPONSE_R1, nullptr);
        } else {
            s = Command(slot, SEND_RELATIVE_ADDR, 0, SD_RESPONSE_R6, &r);
            rca = ShortResponse(r) >> kRcaShift;
        }
        if (!SD_API_SUCCESS(s)) return fail("CMD3", s);
        // Must come before the card is selected: it answers this command only in the stand-by
        // state.
        s = Command(slot, SEND_CSD, rca << kRcaShift, SD_RESPONSE_R2, &r);
        if (!SD_API_SUCCESS(s)) return fail("CMD9", s);
        const UCHAR *csd = r.CommandResponse.ResponseBuffer;
        // In this layout the size counts units of 512 KB, which is 1024 sectors: a field of 15159
        // gives 15160 * 1024 = 15523840 sectors.
        if (Bits(csd, 127, 126) == 1) {
            sectors = (Bits(csd, 69, 48) + 1) * 1024;
        } else {
            // Older layout: (size + 1) blocks, times 2^(multiplier + 2), times the block length
            // 2^n. Size 1919, multiplier 7 and n = 9 give 1920 * 512 * 512 = 503316480 bytes, or
            // 983040 sectors. 64 bits are needed, as 4095, 7 and 11 already make 2^32 bytes.
            uint64_t bytes = uint64_t(Bits(csd, 73, 62) + 1) << (Bits(csd, 49, 47) + 2) << Bits(csd, 83, 80);
            sectors = DWORD(bytes / kSectorBytes);
        }
        DWORD speed = Bits(csd, 103, 96);
        // For a speed byte of 0x32 the low bits pick 10000000 and the next four pick entry 6, 25
        // tenths: 1000000 * 25 = 25 MHz. The masks keep both indexes inside their tables.
        clock = kRateUnits[speed & 3] / 10 * kRateFactors[(speed >> 3) & 0xF];
        // Selecting the card moves it to the transfer state, which the SCR read and the width and
        // block-length commands need.
        s = Command(slot, SELECT_CARD, rca << kRcaShift, SD_RESPONSE_R1B, nullptr);
        if (!SD_API_SUCCESS(s)) return fail("CMD7", s);
        if (!mmc) {
            BYTE scr[kScrBytes] = {};
            s = Command(slot, APP_CMD, rca << kRcaShift, SD_RESPONSE_R1, nullptr);
            if (!SD_API_SUCCESS(s)) return fail("CMD55", s);
            // Built by hand because Command only sends requests without data.
            SD_BUS_REQUEST rd;
            memset(&rd, 0, sizeof rd);
            rd.TransferClass = SD_TRANSFER_READ;
            rd.CommandCode = SEND_SCR;
            rd.CommandResponse.ResponseType = SD_RESPONSE_R1;
            rd.NumBlocks = 1;
            rd.BlockSize = kScrBytes;
            rd.pBlockBuffer = scr;
            s = Request(slot, &rd, -1);
            if (!SD_API_SUCCESS(s)) return fail("ACMD51", s);
            // Card and slot must both manage four lines. An MMC card skips this block and stays on
            // one.
            if ((scr[1] & kScrBusWidth4) && (si.Capabilities & SD_SLOT_SD_4BIT_CAPABLE)) {
                s = Command(slot, APP_CMD, rca << kRcaShift, SD_RESPONSE_R1, nullptr);
                if (SD_API_SUCCESS(s)) s = Command(slot, SET_BUS_WIDTH, kBusWidth4Argument, SD_RESPONSE_R1, nullptr);
                if (!SD_API_SUCCESS(s)) return fail("ACMD6", s);
                // The card has switched by now. The host follows with the interface option below,
                // before any more data moves.
                wide = true;
            }
        }
        SD_CARD_INTERFACE run = {wide ? SD_INTERFACE_4BIT : SD_INTERFACE_1BIT, clock, 0};
        s = Option(slot, SDHCD_SET_SLOT_INTERFACE, &run, sizeof run);
        if (!SD_API_SUCCESS(s)) return fail("slot interface", s);
        s = Command(slot, SET_BLOCKLEN, kSectorBytes, SD_RESPONSE_R1, nullptr);
        if (!SD_API_SUCCESS(s)) return fail("CMD16", s);
        return true;
    };
    bool ok = run();
    {
        std::lock_guard<std::mutex> g(stateMu);
        slot.info.type = ok ? type : CardType::None;
        slot.info.rca = rca;
        slot.info.sectors = sectors;
        slot.highCapacity = type == CardType::SdHighCapacity;
        slot.info.state = ok ? SlotState::Ready : SlotState::Failed;
        // A memory card that succeeded is counted only after StartDisk, so whoever waits for the
        // count finds the disk already dealt with.
        if (!ok || type == CardType::Sdio) {
            ++slot.info.enumerations;
        }
    }
    if (!ok) {
        {
            std::lock_guard<std::mutex> lk(reqMu);
            ++counters.failedEnumerations;
        }
        char text[128];
        // failed is set here, since the sequence returns false only through fail. A long host name
        // is cut to fit the buffer.
        snprintf(text, sizeof text, "SDBus: no card answers on %s slot %u (%s: 0x%08X)\r\n",
                 kv::Narrow(slot.host->ctx->HostControllerName).c_str(), (unsigned)slot.index, failed,
                 (unsigned)status);
        kv::LogAppend(text);
        return false;
    }
    if (type != CardType::Sdio) {
        // ioMu is still held, so raw requests wait until the disk has been started. stateMu is
        // free and is taken again just for the count.
        StartDisk(slot);
        std::lock_guard<std::mutex> g(stateMu);
        ++slot.info.enumerations;
    }
    return true;
}

// ---- Control interface ------------------------------------------------------------------------------------

void SetSettings(const Settings &s) {
    // Request reads the settings afresh each time, so a change applies from the next request on.
    std::lock_guard<std::mutex> lk(TheBus().stateMu);
    TheBus().settings = s;
}

Settings GetSettings() {
    std::lock_guard<std::mutex> lk(TheBus().stateMu);
    return TheBus().settings;
}

// The index is a position and not a lasting number: when a host goes, the ones after it move down
// by one. The lock ends with the call, so the caller must keep the host from being removed while
// it uses the pointer.
Host *Bus::HostAt(unsigned index) {
    std::lock_guard<std::mutex> lk(mu);
    return index < hosts.size() ? hosts[index] : nullptr;
}

unsigned HostCount() {
    std::lock_guard<std::mutex> lk(TheBus().mu);
    return (unsigned)TheBus().hosts.size();
}

std::string HostName(unsigned host) {
    Host *h = TheBus().HostAt(host);
    return h != nullptr ? kv::Narrow(h->ctx->HostControllerName) : "";
}

SlotInfo Slot(unsigned host, unsigned slot) {
    Host *h = TheBus().HostAt(host);
    if (h == nullptr || slot >= h->slotCount) {
        return SlotInfo{};
    }
    std::lock_guard<std::mutex> lk(TheBus().stateMu);
    return h->slots[slot].info;
}

// count is a total over the slot's life and includes failed attempts. To wait for a new card, read
// the count first and wait for one more. A host that doesn't exist reads as 0.
bool WaitEnumerations(unsigned host, unsigned slot, unsigned count, unsigned timeoutMs) {
    return kv::WaitUntil([&] { return Slot(host, slot).enumerations >= count; }, timeoutMs);
}

bool WaitIdle(unsigned timeoutMs) {
    Bus &b = TheBus();
    return kv::WaitUntil(
        [&] {
            // Run removes an event and marks the host busy under this same lock, so work can't
            // slip by unseen between the two tests.
            std::lock_guard<std::mutex> lk(b.mu);
            return b.queue.empty() && b.busyHost == nullptr;
        },
        timeoutMs);
}

SD_API_STATUS Submit(unsigned host, unsigned slot, SD_BUS_REQUEST *request, int fastPath) {
    Host *h = TheBus().HostAt(host);
    if (h == nullptr || slot >= h->slotCount || request == nullptr) {
        return SD_API_STATUS_INVALID_PARAMETER;
    }
    // Keeps raw requests out of an enumeration, and makes this call wait until a running one is
    // over.
    std::lock_guard<std::mutex> io(h->slots[slot].ioMu);
    return TheBus().Request(h->slots[slot], request, fastPath);
}

bool CancelCurrent(unsigned host, unsigned slot) {
    Host *h = TheBus().HostAt(host);
    if (h == nullptr || slot >= h->slotCount) {
        return false;
    }
    // ioMu is deliberately not taken: Submit holds it while waiting for the very request that is
    // to be cancelled.
    Pending *p = nullptr;
    {
        std::lock_guard<std::mutex> lk(TheBus().reqMu);
        p = h->slots[slot].current;
    }
    return TheBus().Cancel(h->slots[slot], p, SD_API_STATUS_CANCELED);
}

SD_API_STATUS SlotOption(unsigned host, unsigned slot, DWORD option, PVOID data, ULONG size) {
    Host *h = TheBus().HostAt(host);
    if (h == nullptr || slot >= h->slotCount) {
        return SD_API_STATUS_INVALID_PARAMETER;
    }
    return TheBus().Option(h->slots[slot], option, data, size);
}

Counters GetCounters() {
    std::lock_guard<std::mutex> lk(TheBus().reqMu);
    return TheBus().counters;
}

std::vector<std::string> Log() {
    std::lock_guard<std::mutex> lk(TheBus().logMu);
    return TheBus().log;
}

void ClearLog() {
    std::lock_guard<std::mutex> lk(TheBus().logMu);
    TheBus().log.clear();
}

}  // namespace sdbus
}  // namespace kvos

using namespace kvos::sdbus;

extern "C" KV_EXPORT SD_API_STATUS SDHCDGetHCFunctions(PSDHOST_API_FUNCTIONS pFunctions) {
    // The size must match exactly, so the table is filled in only when both sides agree on its
    // layout. Otherwise nothing is written to it.
    if (pFunctions == nullptr || pFunctions->dwSize != sizeof(SDHOST_API_FUNCTIONS)) {
        return SD_API_STATUS_INVALID_PARAMETER;
    }
    pFunctions->pAllocateContext = AllocateContext;
    pFunctions->pDeleteContext = DeleteContext;
    pFunctions->pRegisterHostController = RegisterHost;
    pFunctions->pDeregisterHostController = DeregisterHost;
    pFunctions->pIndicateSlotStateChange = IndicateSlotStateChange;
    pFunctions->pIndicateBusRequestComplete = IndicateBusRequestComplete;
    pFunctions->pGetAndLockCurrentRequest = GetAndLockCurrentRequest;
    pFunctions->pUnlockRequest = UnlockRequest;
    pFunctions->pPowerUpDown = PowerUpDown;
    return SD_API_STATUS_SUCCESS;
}
