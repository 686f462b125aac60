#include "sim/model.h"

#include <stdio.h>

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
    SetIrq(false);
    kv::BusRemoveDevice(this);
    attached_ = false;
}

void Model::OnRead(uint32_t offset, ReadFn fn, unsigned widths) {
    reads_[offset] = Handler<ReadFn>{std::move(fn), widths};
}

void Model::OnWrite(uint32_t offset, WriteFn fn, unsigned widths) {
    writes_[offset] = Handler<WriteFn>{std::move(fn), widths};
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
    irqUp_ = up;
    if (irq_ != NO_IRQ) {
        kv::IrqSetLevel(irq_, up);
    }
}

uint32_t Model::BusRead(uint32_t offset, unsigned width) {
    auto it = reads_.find(offset);
    uint32_t value = 0;
    if (it != reads_.end() && (it->second.widths & width) != 0) {
        value = it->second.fn();
    } else {
        Unknown("read", offset, width);
    }
    Record(false, offset, width, value);
    return value;
}

void Model::BusWrite(uint32_t offset, uint32_t value, unsigned width) {
    Record(true, offset, width, value);
    auto it = writes_.find(offset);
    if (it != writes_.end() && (it->second.widths & width) != 0) {
        it->second.fn(value);
    } else {
        Unknown("write", offset, width);
    }
}

void Model::Record(bool write, uint32_t offset, unsigned width, uint32_t value) {
    if (logOn_) {
        log_.push_back(Access{write, offset, width, value});
    }
}

void Model::Unknown(const char *what, uint32_t offset, unsigned width) const {
    char text[96];
    snprintf(text, sizeof text, ": %s of unknown offset 0x%X (%u-byte access)", what, (unsigned)offset, width);
    kv::ModelError(name_ + text);
}

}  // namespace sim
