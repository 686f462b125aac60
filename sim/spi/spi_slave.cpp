/*
 * Lets test slaves log words as frames and give chosen answers. Select opens a frame, Exchange
 * appends the received word to the last frame and asks Reply for the answer, and Deselect ends the
 * selection but keeps the frame. Reply runs inside Exchange, so the bus guard is already held
 * there.
 */
#include "sim/spi/spi_slave.h"

#include "kv_bus.h"

namespace sim {

void RecordingSlave::Select() {
    kv::BusGuard g;
    // A repeated Select must not split the running frame in two.
    if (!selected_) {
        selected_ = true;
        frames_.emplace_back();
    }
}

void RecordingSlave::Deselect() {
    kv::BusGuard g;
    selected_ = false;
}

uint32_t RecordingSlave::Exchange(uint32_t mosi, unsigned bits) {
    kv::BusGuard g;
    if (!selected_) {
        kv::ModelError("spi slave: word exchanged without chip select");
        return 0;
    }
    bits_ = bits;
    frames_.back().push_back(mosi);
    return Reply(mosi, bits);
}

bool RecordingSlave::Selected() const {
    kv::BusGuard g;
    return selected_;
}

unsigned RecordingSlave::Selections() const {
    kv::BusGuard g;
    return (unsigned)frames_.size();
}

std::vector<uint32_t> RecordingSlave::Received() const {
    kv::BusGuard g;
    std::vector<uint32_t> all;
    for (const auto &f : frames_) {
        all.insert(all.end(), f.begin(), f.end());
    }
    return all;
}

std::vector<std::vector<uint32_t>> RecordingSlave::Frames() const {
    kv::BusGuard g;
    return frames_;
}

unsigned RecordingSlave::LastBits() const {
    kv::BusGuard g;
    return bits_;
}

void RecordingSlave::Clear() {
    kv::BusGuard g;
    frames_.clear();
    // Exchange appends to the last frame while selected, so one must exist; after a Clear in
    // mid-selection, Selections gives 1.
    if (selected_) {
        frames_.emplace_back();
    }
}

void ScriptedSlave::Queue(const std::vector<uint32_t> &words) {
    kv::BusGuard g;
    script_.insert(script_.end(), words.begin(), words.end());
}

void ScriptedSlave::SetFill(uint32_t word) {
    kv::BusGuard g;
    fill_ = word;
}

size_t ScriptedSlave::Pending() const {
    kv::BusGuard g;
    return script_.size();
}

uint32_t ScriptedSlave::Reply(uint32_t mosi, unsigned bits) {
    if (script_.empty()) {
        return fill_;
    }
    uint32_t word = script_.front();
    script_.pop_front();
    return word;
}

}  // namespace sim
