// Ethernet MAC (EMAC) with its descriptor-ring DMA, the MII management bus with the PHY on it, and the
// cable with a peer at its far end.
//
// Transmit: a start (NCR TSTART with transmit enabled) walks the transmit ring from the current
// descriptor. Each descriptor with its used bit clear is one frame in one buffer: it is sent (padded to
// 60 bytes), gets its used bit back, TSR COMP and ISR TCOMP. A descriptor with the used bit set stops the
// engine with TSR UBR and ISR TXUBR; TBQP then reads that descriptor. An underrun injected on a frame
// marks its word 1 (bit 28), sets TSR UND, ISR TUND and ISR TXUBR, counts in TUND, does not send the
// frame and puts the queue pointer back to the queue base.
// Receive: frames addressed to SA1 and broadcast frames (the hash filter is never enabled, so other
// unicast and every multicast frame is dropped) are written into 128-byte pieces from the current
// receive descriptor on: data, then word 1 (start of frame in the first piece, end of frame and the
// length in the last, 0 between), then the ownership bit. A piece still owned drops the rest of the
// frame (the pieces filled keep a start without an end) with RSR BNA and ISR RXUBR; the next frame
// starts at that descriptor again. A complete frame sets RSR REC and ISR RCOMP.
// Management: a MAN write reaches the MII bus only while NCR MPE is set (else a driver error); NSR IDLE
// is clear while the frame runs and ISR MFD is set when it ends.
// ISR is set whatever the mask and cleared by a read; IMR bit 1 means disabled (all at power-on); the
// line is ISR & ~IMR.
// Instant by default (every action completes inside the register access); clocked, frames and
// management frames take their wire time on the simulated clock.
// Simplifications: one buffer per transmitted frame, no statistics registers beyond TUND, no
// collisions, no pause frames, no jumbo frames.
#pragma once

#include <stdint.h>

#include <deque>
#include <map>
#include <vector>

#include "sim/model.h"

namespace sim {

namespace emac {

constexpr uint32_t BASE = 0xFFFBC000;
constexpr uint32_t WINDOW = 0x100;
constexpr unsigned ID = 21;  // peripheral identifier and interrupt number

// Registers.
constexpr uint32_t NCR = 0x00;
constexpr uint32_t NCFG = 0x04;
constexpr uint32_t NSR = 0x08;
constexpr uint32_t TSR = 0x14;
constexpr uint32_t RBQP = 0x18;
constexpr uint32_t TBQP = 0x1C;
constexpr uint32_t RSR = 0x20;
constexpr uint32_t ISR = 0x24;
constexpr uint32_t IER = 0x28;
constexpr uint32_t IDR = 0x2C;
constexpr uint32_t IMR = 0x30;
constexpr uint32_t MAN = 0x34;
constexpr uint32_t TUND = 0x64;
constexpr uint32_t SA1B = 0x98;
constexpr uint32_t SA1T = 0x9C;
constexpr uint32_t USRIO = 0xC0;

// NCR bits.
constexpr uint32_t NCR_RE = 1u << 2;
constexpr uint32_t NCR_TE = 1u << 3;
constexpr uint32_t NCR_MPE = 1u << 4;
constexpr uint32_t NCR_CLRSTAT = 1u << 5;
constexpr uint32_t NCR_TSTART = 1u << 9;
constexpr uint32_t NCR_STORED = 0x1DF;  // bits 0-8 but the statistics clear; the others are strobes
// NCFG bits.
constexpr uint32_t NCFG_SPD = 1u << 0;
constexpr uint32_t NCFG_FD = 1u << 1;
// NSR bits.
constexpr uint32_t NSR_IDLE = 1u << 2;
// TSR bits.
constexpr uint32_t TSR_UBR = 1u << 0;
constexpr uint32_t TSR_COMP = 1u << 5;
constexpr uint32_t TSR_UND = 1u << 6;
constexpr uint32_t TSR_MASK = 0x7F;
// RSR bits.
constexpr uint32_t RSR_BNA = 1u << 0;
constexpr uint32_t RSR_REC = 1u << 1;
constexpr uint32_t RSR_OVR = 1u << 2;
constexpr uint32_t RSR_MASK = 0x7;
// Interrupt sources (ISR, IER, IDR, IMR).
constexpr uint32_t INT_MFD = 1u << 0;
constexpr uint32_t INT_RCOMP = 1u << 1;
constexpr uint32_t INT_RXUBR = 1u << 2;
constexpr uint32_t INT_TXUBR = 1u << 3;
constexpr uint32_t INT_TUND = 1u << 4;
constexpr uint32_t INT_TCOMP = 1u << 7;
constexpr uint32_t INT_ROVR = 1u << 10;
constexpr uint32_t INT_ALL = 0x3FFF;
// MAN fields.
constexpr uint32_t MAN_SOF = 1u << 30;
constexpr uint32_t MAN_OP_READ = 2u << 28;
constexpr uint32_t MAN_OP_WRITE = 1u << 28;
constexpr uint32_t MAN_OP_MASK = 3u << 28;
constexpr uint32_t MAN_CODE = 2u << 16;
constexpr unsigned MAN_PHY_SHIFT = 23;
constexpr unsigned MAN_REG_SHIFT = 18;
constexpr uint32_t MAN_FIELD_MASK = 0x1F;
constexpr uint32_t MAN_DATA_MASK = 0xFFFF;
// USRIO bits.
constexpr uint32_t USRIO_RMII = 1u << 0;
constexpr uint32_t USRIO_CLKEN = 1u << 1;

// Descriptors.
constexpr uint32_t TX_USED = 1u << 31;
constexpr uint32_t TX_WRAP = 1u << 30;
constexpr uint32_t TX_UNDERRUN = 1u << 28;
constexpr uint32_t TX_LAST = 1u << 15;
constexpr uint32_t TX_LENGTH_MASK = 0x7FF;
constexpr uint32_t RX_OWNERSHIP = 1u << 0;
constexpr uint32_t RX_WRAP = 1u << 1;
constexpr uint32_t RX_ADDRESS_MASK = ~3u;
constexpr uint32_t RX_SOF = 1u << 14;
constexpr uint32_t RX_EOF = 1u << 15;
constexpr uint32_t RX_LENGTH_MASK = 0x7FF;
constexpr uint32_t RX_PIECE = 128;
constexpr uint32_t DESCRIPTOR_SIZE = 8;
constexpr uint32_t MIN_FRAME = 60;  // without the check sequence
constexpr uint32_t MAX_FRAME = 1514;

}  // namespace emac

// A device on the MII management bus.
class MiiDevice {
public:
    virtual ~MiiDevice() = default;
    virtual uint16_t MiiRead(unsigned reg) = 0;
    virtual void MiiWrite(unsigned reg, uint16_t value) = 0;
};

// Link as the PHY has resolved it.
struct LinkState {
    bool up;
    bool speed100;
    bool fullDuplex;
    bool rmii;
};

class Wire;

// The board's PHY: control, status (link latched low until read), identifier, partner abilities and
// the vendor register with the RMII bit. Autonegotiation completes a settable time after the link comes
// up or after a restart.
class Phy : public MiiDevice {
public:
    static constexpr uint32_t DEFAULT_ID = 0x0181B880;
    static constexpr uint16_t DEFAULT_PARTNER = 0x01E1;
    static constexpr uint16_t DEFAULT_CONTROL = 0x3100;  // 100 Mbit/s, autonegotiation, full duplex
    static constexpr uint32_t NEVER = ~0u;

    // Registers.
    static constexpr unsigned CONTROL = 0, STATUS = 1, ID_HIGH = 2, ID_LOW = 3, PARTNER = 5, VENDOR = 16;
    static constexpr uint16_t CONTROL_FULL = 1u << 8, CONTROL_RESTART = 1u << 9, CONTROL_AUTONEG = 1u << 12,
                              CONTROL_100 = 1u << 13;
    static constexpr uint16_t STATUS_LINK = 1u << 2, STATUS_AN_DONE = 1u << 5, STATUS_ABILITIES = 0x7809;
    static constexpr uint16_t PARTNER_10FD = 1u << 6, PARTNER_100HD = 1u << 7, PARTNER_100FD = 1u << 8;
    static constexpr uint16_t VENDOR_RMII = 1u << 8;

    Phy();
    uint16_t MiiRead(unsigned reg) override;
    void MiiWrite(unsigned reg, uint16_t value) override;

    // Test settings (take the bus lock).
    void SetId(uint32_t id);
    void SetUnstableId(bool unstable);  // every identifier reading differs from the one before
    void SetPartner(uint16_t abilities);
    void SetControl(uint16_t control);
    void SetRmii(bool rmii);
    void SetAutonegMs(uint32_t ms);  // NEVER: autonegotiation never completes
    // The cable (Wire calls it).
    void SetCable(bool plugged);

    LinkState Link() const;
    unsigned Reads() const { return reads_; }

private:
    bool AutonegDone() const;
    void StartAutoneg();

    uint32_t id_ = DEFAULT_ID;
    bool unstable_ = false;
    unsigned idReads_ = 0;
    uint16_t control_ = DEFAULT_CONTROL;
    uint16_t partner_ = DEFAULT_PARTNER;
    uint16_t vendor_ = 0;
    bool cable_ = false;
    bool latchedLink_ = true;  // false from a link drop until the next status read
    uint32_t autonegMs_ = 0;
    uint64_t autonegStartUs_ = 0;
    unsigned reads_ = 0;
};

class Emac : public Model {
public:
    struct State {
        uint32_t ncr, ncfg, tsr, rsr, isr, imr, tund, sa1b, sa1t, usrio, man;
        uint32_t rbqBase, rbqCur, tbqBase, tbqCur;
        bool manBusy;
    };
    struct Stats {
        unsigned accesses;        // register reads and writes
        unsigned framesSent;
        unsigned framesReceived;  // written into the ring
        unsigned filtered;        // dropped by the address filter or with receive off
        unsigned bna, overruns, underruns;
        unsigned manFrames;
    };

    Emac();
    ~Emac() override;

    // The PHY at an MII address (null removes it).
    void ConnectPhy(unsigned address, MiiDevice *phy, Phy *linkSource);
    void SetWire(Wire *wire) { wire_ = wire; }
    void SetClocked(bool clocked);

    // A frame from the cable (without the check sequence).
    void Receive(const std::vector<uint8_t> &frame);
    // Faults: the nth frame sent from now (1-based) underruns; the next received frame overruns; the next
    // frame's end-of-frame length field is written as 'length' instead of its size.
    void UnderrunFrame(unsigned nth);
    void OverrunNext();
    void OverrideNextLength(uint32_t length);
    // A slow peer: while held, a transmit start sends nothing (the frames stay in the ring); the release
    // carries out a start that came meanwhile.
    void HoldTransmit(bool hold);

    State Regs() const;
    Stats GetStats() const;
    void ClearStats();

    void Update() override;
    void Reset() override;

private:
    void WriteControl(uint32_t v);
    void WriteMan(uint32_t v);
    void FinishMan();
    void StartTransmit();
    void TransmitStep();
    bool TransmitOne();  // false when the engine stops
    void CheckLinkSettings();
    bool Accepts(const std::vector<uint8_t> &frame) const;
    uint32_t ReadWord(uint32_t phys) const;
    void WriteWord(uint32_t phys, uint32_t value);

    State s_{};
    Stats stats_{};
    uint64_t accessesBase_ = 0;  // Accesses() at the last ClearStats()
    bool clocked_ = false;
    uint64_t manDoneUs_ = 0;
    kv::SimEvent manEvent_ = 0;
    bool txRunning_ = false;
    bool txHeld_ = false;
    bool txStartWaiting_ = false;  // a start came while transmit was held
    unsigned underrunAt_ = 0;
    bool overrunNext_ = false;
    bool overrideLength_ = false;
    uint32_t nextLength_ = 0;
    std::map<unsigned, MiiDevice *> mii_;
    Phy *linkSource_ = nullptr;
    Wire *wire_ = nullptr;
};

// The cable and the peer at its far end: gives the PHY its link, takes every frame sent while plugged
// (frames sent unplugged are lost), injects frames and can echo each frame back to the sender.
class Wire {
public:
    Wire(Emac &emac, Phy &phy);
    ~Wire();

    void Plug(bool plugged);
    bool Plugged() const { return plugged_; }
    void SetEcho(bool echo) { echo_ = echo; }

    // Called by the EMAC for each frame it sends.
    void Transmitted(const std::vector<uint8_t> &frame);

    void Inject(const std::vector<uint8_t> &frame);
    void InjectBurst(const std::vector<uint8_t> &frame, unsigned count);
    // count frames, one every intervalUs of simulated time.
    void InjectAtRate(const std::vector<uint8_t> &frame, unsigned count, uint64_t intervalUs);

    std::vector<std::vector<uint8_t>> Sent() const;
    size_t SentCount() const;
    void ClearSent();
    unsigned Lost() const { return lost_; }
    void KeepSent(bool keep) { keep_ = keep; }  // off: only count (benchmarks)

private:
    void InjectNext(std::vector<uint8_t> frame, unsigned remaining, uint64_t intervalUs);

    Emac &emac_;
    Phy &phy_;
    bool plugged_ = false;
    bool echo_ = false;
    bool keep_ = true;
    std::vector<std::vector<uint8_t>> sent_;
    size_t sentCount_ = 0;
    unsigned lost_ = 0;
    kv::SimEvent pending_{};
};

}  // namespace sim
