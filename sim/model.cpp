/*
 * Routes bus accesses in one register window to callbacks found by offset, and owns the interrupt
 * level and the timed events of the model behind them. BusRead and BusWrite look up the handler,
 * test its width mask, and count and log the access, whether or not a handler served it. Events
 * stay in a pending set until they run or are cancelled, which lets Detach() stop the rest before
 * the window goes away.
 */
#include "sim/model.h"

#include "kv_regfault.h"

#include <stdio.h>

#include <memory>
#include <utility>

namespace sim {

Model::Model(std::string name, uint32_t base, uint32_t size, unsigned irq)
    : name_(std::move(name)), base_(base), size_(size), irq_(irq) {}

Model::~Model() { Detach(); }

bool Model::Attach() {
    if (attached_) {
        return true;
    }
    attached_ = kv::BusAddDevice(base_, size_, this);
    if (!attached_) {
        kv::ModelError(name_ + ": window does not fit on the bus");
    }
    return attached_;
}

void Model::Detach() {
    if (!attached_) {
        return;
    }
    // Events go first, since one that ran after SetIrq(false) could raise the line again.
    CancelEvents();
    SetIrq(false);
    kv::BusRemoveDevice(this);
    attached_ = false;
}

void Model::OnRead(uint32_t offset, ReadFn fn, unsigned widths) {
    // An offset holds one read handler: installing another replaces the earlier one together with
    // its widths.
    reads_[offset] = Handler<ReadFn>{std::move(fn), widths};
}

void Model::OnWrite(uint32_t offset, WriteFn fn, unsigned widths) {
    writes_[offset] = Handler<WriteFn>{std::move(fn), widths};
}

void Model::Name(uint32_t offset, const char *name) {
    if (name != nullptr) {
        names_[offset] = name;
    }
}

void Model::OnRead(uint32_t offset, const char *name, ReadFn fn, unsigned widths) {
    Name(offset, name);
    OnRead(offset, std::move(fn), widths);
}

void Model::OnWrite(uint32_t offset, const char *name, WriteFn fn, unsigned widths) {
    Name(offset, name);
    OnWrite(offset, std::move(fn), widths);
}

void Model::ReadBack(uint32_t offset, const char *name, uint32_t *field, uint32_t writeMask, unsigned widths) {
    // Both callbacks keep the raw pointer, so the field must live as long as they can be called.
    OnRead(offset, name, [field] { return *field; }, widths);
    OnWrite(offset, name, [this, field, writeMask](uint32_t v) {
        *field = v & writeMask;
        Update();
    }, widths);
}

const char *Model::RegisterName(uint32_t offset) const {
    auto it = names_.find(offset);
    return it == names_.end() ? nullptr : it->second.c_str();
}

void Model::NotModelled(const std::string &what) const { kv::ModelNotModelled(name_ + ": " + what); }

kv::SimEvent Model::After(uint64_t delayUs, std::function<void()> fn) {
    // Held until the id is stored and inserted. With a short delay the event could otherwise run
    // first, erase id 0 and leave its own id pending for good.
    kv::BusGuard g;
    // The id is known only once scheduled; the event drops it from the pending set when it runs.
    auto id = std::make_shared<kv::SimEvent>(0);
    kv::SimEvent ev = kv::SimAfter(delayUs, [this, id, fn = std::move(fn)] {
        events_.erase(*id);
        fn();
    });
    *id = ev;
    events_.insert(ev);
    return ev;
}

void Model::Cancel(kv::SimEvent ev) {
    kv::BusGuard g;
    // An event that has run or was cancelled is no longer in the set, so a stale id does nothing
    // here.
    if (events_.erase(ev) != 0) {
        kv::SimCancel(ev);
    }
}

void Model::CancelEvents() {
    kv::BusGuard g;  // no event runs while it is held
    for (kv::SimEvent ev : events_) {
        kv::SimCancel(ev);
    }
    events_.clear();
}

void Model::LogEnable(bool on) {
    kv::BusGuard g;
    logOn_ = on;
}

void Model::LogClear() {
    kv::BusGuard g;
    log_.clear();
}

std::vector<Model::Access> Model::Log() const {
    kv::BusGuard g;
    return log_;
}

void Model::SetIrq(bool up) {
    if (up == irqUp_) {
        return;
    }
    // The level is kept even without an interrupt line, so IrqUp() still tells what the model
    // asked for.
    irqUp_ = up;
    if (irq_ != NO_IRQ) {
        kv::IrqSetLevel(irq_, up);
    }
}

uint32_t Model::BusRead(uint32_t offset, unsigned width) {
    // A register fault a test armed on this window (raised, or reported and dropped).
    if (kv::RegisterFaultArmed() && kv::RegisterFaultHit(base_ + offset)) {
        // The handler does not run, and the access is neither counted nor logged.
        return ~0u;
    }
    auto it = reads_.find(offset);
    uint32_t value = 0;
    // The width in bytes (1, 2 or 4) is also its mask bit: a 2-byte access to a handler with mask
    // 5 gives 5 & 2 = 0 and is not served.
    if (it != reads_.end() && (it->second.widths & width) != 0) {
        value = it->second.fn();
    } else {
        Unknown("read", offset, width);
    }
    Record(false, offset, width, value);
    return value;
}

void Model::BusWrite(uint32_t offset, uint32_t value, unsigned width) {
    if (kv::RegisterFaultArmed() && kv::RegisterFaultHit(base_ + offset)) {
        return;
    }
    // Logged ahead of the handler, so the entry is there even if the write is then reported as
    // unknown.
    Record(true, offset, width, value);
    auto it = writes_.find(offset);
    if (it != writes_.end() && (it->second.widths & width) != 0) {
        it->second.fn(value);
    } else {
        Unknown("write", offset, width);
    }
}

void Model::Record(bool write, uint32_t offset, unsigned width, uint32_t value) {
    ++accesses_;
    if (logOn_) {
        log_.push_back(Access{write, offset, width, value});
    }
}

void Model::Unknown(const char *what, uint32_t offset, unsigned width) const {
    char text[128];
    if (const char *reg = RegisterName(offset)) {
        snprintf(text, sizeof text, " %s: %u-byte %s not served (offset 0x%X)", reg, width, what, (unsigned)offset);
        kv::ModelError(name_ + text);
        return;
    }
    snprintf(text, sizeof text, ": %s of unknown offset 0x%X (%u-byte access)", what, (unsigned)offset, width);
    kv::ModelError(name_ + text);
}

}  // namespace sim
