#include "sim/pdc.h"

#include <stdio.h>

#include <string>

namespace sim {

namespace {

const uint32_t kCounterMask = 0xFFFF;  // the counters are 16 bits wide
const unsigned kMaxWord = 4;

std::string DmaFault(const Model &owner, const char *what, uint32_t phys) {
    char text[96];
    snprintf(text, sizeof text, ": PDC %s outside RAM at 0x%08X", what, (unsigned)phys);
    return owner.Name() + text;
}

}  // namespace

Pdc::Pdc(Model &owner) : owner_(owner) {
    Install(pdc::RPR, rx_.pr);
    Install(pdc::TPR, tx_.pr);
    Install(pdc::RNPR, rx_.npr);
    Install(pdc::TNPR, tx_.npr);
    InstallCounter(pdc::RCR, rx_, false);
    InstallCounter(pdc::RNCR, rx_, true);
    InstallCounter(pdc::TCR, tx_, false);
    InstallCounter(pdc::TNCR, tx_, true);
    owner_.OnWrite(pdc::PTCR, [this](uint32_t v) { WriteControl(v); });
    owner_.OnRead(pdc::PTSR, [this] { return ReadStatus(); });
}

void Pdc::Install(uint32_t offset, uint32_t &reg) {
    owner_.OnRead(offset, [&reg] { return reg; });
    owner_.OnWrite(offset, [this, &reg](uint32_t v) {
        reg = v;
        Changed();
    });
}

void Pdc::InstallCounter(uint32_t offset, Channel &ch, bool next) {
    owner_.OnRead(offset, [&ch, next] { return next ? ch.ncr : ch.cr; });
    owner_.OnWrite(offset, [this, &ch, next](uint32_t v) { WriteCounter(ch, next, v); });
}

void Pdc::SetWordSize(unsigned bytes) {
    if (bytes == 1 || bytes == 2 || bytes == kMaxWord) {
        size_ = bytes;
    } else {
        kv::ModelError(owner_.Name() + ": PDC word size must be 1, 2 or 4 bytes");
    }
}

void Pdc::WriteCounter(Channel &ch, bool next, uint32_t value) {
    (next ? ch.ncr : ch.cr) = value & kCounterMask;
    if (ch.cr == 0 && ch.ncr != 0) {
        ch.pr = ch.npr;
        ch.cr = ch.ncr;
        ch.ncr = 0;
    }
    // Only a nonzero counter write clears the end flag; an empty current buffer always reads as ended.
    ch.end = value == 0 ? (ch.end || ch.cr == 0) : (ch.cr == 0);
    Changed();
}

void Pdc::WriteControl(uint32_t value) {
    // A disable bit wins over the enable bit of the same direction.
    if (value & pdc::RXTEN) rx_.enabled = true;
    if (value & pdc::RXTDIS) rx_.enabled = false;
    if (value & pdc::TXTEN) tx_.enabled = true;
    if (value & pdc::TXTDIS) tx_.enabled = false;
    Changed();
}

uint32_t Pdc::ReadStatus() const {
    return (rx_.enabled ? pdc::RXTEN : 0) | (tx_.enabled ? pdc::TXTEN : 0);
}

// n words of the current buffer done (n <= the counter): the last of them as Advance does it.
void Pdc::AdvanceBy(Channel &ch, unsigned n) {
    ch.pr += (n - 1) * size_;
    ch.cr -= n - 1;
    Advance(ch);
}

// One word done: the pointer and counter advance; at 0 the end flag latches and the next pair moves in.
void Pdc::Advance(Channel &ch) {
    ch.pr += size_;
    ch.cr -= 1;
    if (ch.cr != 0) {
        return;
    }
    ch.end = true;
    if (ch.ncr != 0) {
        ch.pr = ch.npr;
        ch.cr = ch.ncr;
        ch.ncr = 0;
    }
}

// The host address of the channel's next word, or null outside RAM. The whole rest of the buffer is
// resolved at once; a pointer outside that range resolves again.
uint8_t *Pdc::HostAt(Channel &ch) {
    if (ch.host != nullptr && ch.pr >= ch.hostPhys && uint64_t(ch.pr) + size_ <= uint64_t(ch.hostPhys) + ch.hostBytes) {
        return ch.host + (ch.pr - ch.hostPhys);
    }
    uint32_t bytes = ch.cr * size_;
    uint8_t *p = static_cast<uint8_t *>(kv::PhysToHost(ch.pr, bytes));
    if (p == nullptr) {
        bytes = size_;
        p = static_cast<uint8_t *>(kv::PhysToHost(ch.pr, bytes));  // at least this word
    }
    ch.host = p;
    ch.hostPhys = ch.pr;
    ch.hostBytes = p != nullptr ? bytes : 0;
    return p;
}

bool Pdc::PopTx(uint32_t &word) {
    if (!TxActive()) {
        return false;
    }
    const uint8_t *bytes = HostAt(tx_);
    if (bytes == nullptr) {
        kv::ModelError(DmaFault(owner_, "transmit read", tx_.pr));
        tx_.enabled = false;
        Changed();
        return false;
    }
    word = 0;
    for (unsigned i = 0; i < size_; ++i) {
        word |= uint32_t(bytes[i]) << (8 * i);  // little-endian, as the target
    }
    Advance(tx_);
    Changed();
    return true;
}

bool Pdc::PushRx(uint32_t word) {
    if (!RxActive()) {
        return false;
    }
    uint8_t *bytes = HostAt(rx_);
    if (bytes == nullptr) {
        kv::ModelError(DmaFault(owner_, "receive write", rx_.pr));
        rx_.enabled = false;
        Changed();
        return false;
    }
    for (unsigned i = 0; i < size_; ++i) {
        bytes[i] = uint8_t(word >> (8 * i));
    }
    Advance(rx_);
    Changed();
    return true;
}

unsigned Pdc::PushRxBlock(const uint8_t *bytes, unsigned count) {
    if (!RxActive() || count == 0) {
        return 0;
    }
    unsigned n = count < rx_.cr ? count : rx_.cr;
    if (!kv::PhysWrite(rx_.pr, bytes, n * size_)) {
        kv::ModelError(DmaFault(owner_, "receive write", rx_.pr));
        rx_.enabled = false;
        Changed();
        return 0;
    }
    AdvanceBy(rx_, n);
    Changed();
    return n;
}

unsigned Pdc::PopTxBlock(uint8_t *bytes, unsigned count) {
    if (!TxActive() || count == 0) {
        return 0;
    }
    unsigned n = count < tx_.cr ? count : tx_.cr;
    if (!kv::PhysRead(tx_.pr, bytes, n * size_)) {
        kv::ModelError(DmaFault(owner_, "transmit read", tx_.pr));
        tx_.enabled = false;
        Changed();
        return 0;
    }
    AdvanceBy(tx_, n);
    Changed();
    return n;
}

void Pdc::Reset() {
    rx_ = Channel();
    tx_ = Channel();
    quiet_ = false;
}

void Pdc::Changed() {
    if (onChange_ && !quiet_) {
        onChange_();
    }
}

}  // namespace sim
