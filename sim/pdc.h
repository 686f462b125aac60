// The peripheral DMA controller of a DMA-capable block: the register set at +0x100 of the owner's
// window, moving words between the owner and RAM by physical address.
//
// End flags: ENDRX / ENDTX read 1 whenever the current counter has come to 0 (after a transfer, after a
// counter write that leaves it at 0, and at power-on) and are cleared only by a write to the counter or
// the next counter that leaves the current counter nonzero. When the current counter runs out while the
// next counter is nonzero, the flag is latched ("current buffer done") and the next pair moves in at
// once (PTR := NPR, CR := NCR, NCR := 0), so the transfer continues and the flag stays set until the
// driver writes a counter. RXBUFF (RCR == 0 && RNCR == 0) and TXBUFE (TCR == 0 && TNCR == 0) are live.
#pragma once

#include <stdint.h>

#include <functional>

#include "sim/model.h"

namespace sim {

// Register offsets within the owner's window, and the control bits.
namespace pdc {
constexpr uint32_t RPR = 0x100;   // receive pointer
constexpr uint32_t RCR = 0x104;   // receive counter
constexpr uint32_t TPR = 0x108;   // transmit pointer
constexpr uint32_t TCR = 0x10C;   // transmit counter
constexpr uint32_t RNPR = 0x110;  // receive next pointer
constexpr uint32_t RNCR = 0x114;  // receive next counter
constexpr uint32_t TNPR = 0x118;  // transmit next pointer
constexpr uint32_t TNCR = 0x11C;  // transmit next counter
constexpr uint32_t PTCR = 0x120;  // transfer control (write-only)
constexpr uint32_t PTSR = 0x124;  // transfer status (read-only)

// PTCR bits; PTSR reports RXTEN and TXTEN.
constexpr uint32_t RXTEN = 1u << 0;
constexpr uint32_t RXTDIS = 1u << 1;
constexpr uint32_t TXTEN = 1u << 8;
constexpr uint32_t TXTDIS = 1u << 9;

}  // namespace pdc

class Pdc {
public:
    // Installs the register callbacks on the owner's window.
    explicit Pdc(Model &owner);
    Pdc(const Pdc &) = delete;
    Pdc &operator=(const Pdc &) = delete;

    // Transfer size in bytes (1, 2 or 4): the 16-bit counters count transfers of this size.
    void SetWordSize(unsigned bytes);
    unsigned WordSize() const { return size_; }

    // Called after every change of the PDC's state (register writes and transfers alike), so the owner
    // can recompute its status and interrupt line. An owner that moves data from inside this callback
    // must guard against re-entry: PopTx and PushRx call it too.
    void SetOnChange(std::function<void()> fn) { onChange_ = std::move(fn); }
    // While quiet, changes are not reported: the owner moves words in a loop of its own and derives
    // its status once afterwards.
    void SetQuiet(bool quiet) { quiet_ = quiet; }

    // Owner side.
    bool TxActive() const { return tx_.enabled && tx_.cr != 0; }
    bool RxActive() const { return rx_.enabled && rx_.cr != 0; }
    bool PopTx(uint32_t &word);   // next word to send; false when disabled or nothing is left
    bool PushRx(uint32_t word);   // stores one received word; false when disabled or the buffer is full
    // Bulk forms for owners that move whole blocks: up to count transfers from or into bytes (count *
    // WordSize() bytes, little-endian as the target), never past the current buffer. They return the
    // transfers moved (0 when disabled or empty) and report one change.
    unsigned PushRxBlock(const uint8_t *bytes, unsigned count);
    unsigned PopTxBlock(uint8_t *bytes, unsigned count);

    // Status flags for the owner's status register.
    bool EndRx() const { return rx_.end; }
    bool EndTx() const { return tx_.end; }
    bool RxBufferFull() const { return rx_.cr == 0 && rx_.ncr == 0; }
    bool TxBufferEmpty() const { return tx_.cr == 0 && tx_.ncr == 0; }
    bool RxEnabled() const { return rx_.enabled; }
    bool TxEnabled() const { return tx_.enabled; }

    void Reset();

private:
    // One direction: pointer, counter, next pair, enable and end flag.
    struct Channel {
        uint32_t pr = 0;
        uint32_t cr = 0;
        uint32_t npr = 0;
        uint32_t ncr = 0;
        bool enabled = false;
        bool end = true;
        // The RAM the buffer lies in, looked up once per pointer load rather than per word.
        uint8_t *host = nullptr;
        uint32_t hostPhys = 0;
        uint32_t hostBytes = 0;
    };
    uint8_t *HostAt(Channel &ch);
    void Install(uint32_t offset, uint32_t &reg);
    void InstallCounter(uint32_t offset, Channel &ch, bool next);
    void WriteCounter(Channel &ch, bool next, uint32_t value);
    void WriteControl(uint32_t value);
    uint32_t ReadStatus() const;
    void Advance(Channel &ch);
    void AdvanceBy(Channel &ch, unsigned n);
    void Changed();
    bool quiet_ = false;

    Model &owner_;
    unsigned size_ = 1;
    Channel rx_;
    Channel tx_;
    std::function<void()> onChange_;
};

}  // namespace sim
