// USB host controller (OHCI) with a two-port root hub and a device model per port.
//
// Clocks: the registers answer only while the host port's system clock (0x40) and its peripheral clock
// (identifier 29) run; an access with either off is a driver error. The interrupt line is down while
// they are off.
//
// Controller: revision 1.0; the control register keeps the functional state (reset, resume,
// operational, suspend) and the list enables; a host-controller reset in the command status register
// clears itself 10 us later and puts the operational registers back to their reset values (the root
// hub keeps its state). Interrupt status bits are write-one-to-clear; the enable and disable registers
// set and clear the mask, the master enable included; the line is status & mask while the master
// enable is set. The frame number counts milliseconds while the controller is operational.
//
// Control list: a control-list-filled command, with the control list enabled and the controller
// operational, runs the endpoint descriptor at the control head at once: its general transfer
// descriptors from head to tail go to the device at address 0 on the port reset last (setup, data in
// and status), are retired to the done queue with their completion code, the done head is written to
// the HCCA and the writeback-done-head flag is raised. The devices answer GET_DESCRIPTOR of their
// configuration (9 bytes, bMaxPower = power / 2); any other request stalls and is reported as not
// modelled.
//
// Root hub: two ports. A port has power while the driver has switched it on and its enable line is a PIO
// output driven low (port 1: pin 24, port 2: pin 21). An attached device on a powered port is connected
// (connect change); a reset lasts 10 ms and enables the port (reset change); both raise the root-hub
// status change interrupt. The over-current flag lines (port 1: pin 23, port 2: pin 20) are driven
// high (no over-current) unless a test sets an over-current.
//
// Simplifications: no periodic, isochronous or bulk lists, no frame timing beyond the frame number,
// no bus addressing (the enumerating device answers at address 0), full speed only.
#pragma once

#include <stdint.h>

#include "sim/model.h"
#include "sim/pio.h"
#include "sim/pmc.h"

namespace sim {

namespace ohci {

constexpr uint32_t BASE = 0x00A00000;
constexpr uint32_t WINDOW = 0x5C;
constexpr unsigned ID = 29;
constexpr uint32_t SYSTEM_CLOCK = 0x40;
constexpr unsigned PORTS = 2;

// Registers.
constexpr uint32_t REVISION = 0x00;
constexpr uint32_t CONTROL = 0x04;
constexpr uint32_t COMMAND_STATUS = 0x08;
constexpr uint32_t INT_STATUS = 0x0C;
constexpr uint32_t INT_ENABLE = 0x10;
constexpr uint32_t INT_DISABLE = 0x14;
constexpr uint32_t HCCA = 0x18;
constexpr uint32_t PERIOD_CURRENT_ED = 0x1C;
constexpr uint32_t CONTROL_HEAD_ED = 0x20;
constexpr uint32_t CONTROL_CURRENT_ED = 0x24;
constexpr uint32_t BULK_HEAD_ED = 0x28;
constexpr uint32_t BULK_CURRENT_ED = 0x2C;
constexpr uint32_t DONE_HEAD = 0x30;
constexpr uint32_t FM_INTERVAL = 0x34;
constexpr uint32_t FM_REMAINING = 0x38;
constexpr uint32_t FM_NUMBER = 0x3C;
constexpr uint32_t PERIODIC_START = 0x40;
constexpr uint32_t LS_THRESHOLD = 0x44;
constexpr uint32_t RH_DESCRIPTOR_A = 0x48;
constexpr uint32_t RH_DESCRIPTOR_B = 0x4C;
constexpr uint32_t RH_STATUS = 0x50;
constexpr uint32_t RH_PORT_STATUS = 0x54;  // port n at + 4 * n

constexpr uint32_t REVISION_VALUE = 0x10;

constexpr uint32_t CONTROL_CLE = 0x10;
constexpr uint32_t CONTROL_HCFS_MASK = 0xC0;
constexpr uint32_t CONTROL_MASK = 0x7FF;
enum FunctionalState : uint32_t { HCFS_RESET = 0x00, HCFS_RESUME = 0x40, HCFS_OPERATIONAL = 0x80, HCFS_SUSPEND = 0xC0 };

constexpr uint32_t CMD_HCR = 0x01;
constexpr uint32_t CMD_CLF = 0x02;
constexpr uint32_t CMD_BLF = 0x04;
constexpr uint32_t CMD_OCR = 0x08;

constexpr uint32_t INT_WDH = 0x00000002;
constexpr uint32_t INT_RD = 0x00000008;
constexpr uint32_t INT_RHSC = 0x00000040;
constexpr uint32_t INT_OC = 0x40000000;
constexpr uint32_t INT_MIE = 0x80000000;
constexpr uint32_t INT_SOURCES = 0x4000007F;

// Port status: read bits and the write-one actions at the same positions.
constexpr uint32_t PS_CCS = 0x00000001;   // connected / clear port enable
constexpr uint32_t PS_PES = 0x00000002;   // enabled / set port enable
constexpr uint32_t PS_PSS = 0x00000004;   // suspended / set port suspend
constexpr uint32_t PS_POCI = 0x00000008;  // over-current / clear suspend status
constexpr uint32_t PS_PRS = 0x00000010;   // in reset / set port reset
constexpr uint32_t PS_PPS = 0x00000100;   // powered / set port power
constexpr uint32_t PS_LSDA = 0x00000200;  // low speed / clear port power
constexpr uint32_t PS_CSC = 0x00010000;
constexpr uint32_t PS_PESC = 0x00020000;
constexpr uint32_t PS_PSSC = 0x00040000;
constexpr uint32_t PS_OCIC = 0x00080000;
constexpr uint32_t PS_PRSC = 0x00100000;
constexpr uint32_t PS_CHANGES = PS_CSC | PS_PESC | PS_PSSC | PS_OCIC | PS_PRSC;

constexpr uint32_t HCCA_DONE_HEAD = 0x84;
constexpr uint64_t RESET_US = 10;
constexpr uint64_t PORT_RESET_US = 10000;

constexpr unsigned PIN_ENABLE[PORTS] = {24, 21};
constexpr unsigned PIN_FLAG[PORTS] = {23, 20};

}  // namespace ohci

class Ohci : public Model {
public:
    struct Port {
        bool switchedOn;  // the driver's set port power
        bool device;      // a device is attached
        uint32_t powerMa; // its configuration power
        bool connected, enabled, suspended, inReset, overCurrent;
        uint32_t changes;
        kv::SimEvent resetEvent;
    };

    struct State {
        uint32_t control, intStatus, intEnable, hcca, periodCurrentEd, controlHeadEd, controlCurrentEd,
            bulkHeadEd, bulkCurrentEd, doneHead, fmInterval, periodicStart, lsThreshold, rhDescriptorB;
        bool resetPending;
        uint64_t resetDueUs;  // simulated time the software reset ends
        uint64_t operationalSinceUs;
        int addressZeroPort;  // the port that completed a reset last, -1 when none
        Port port[ohci::PORTS];
    };

    Ohci(Pmc &pmc, Pio &pio);
    ~Ohci() override;

    // Devices on the root-hub ports (0 and 1).
    void AttachDevice(unsigned port, uint32_t powerMa);
    void DetachDevice(unsigned port);
    void SetOverCurrent(unsigned port, bool on);
    // A device's remote wake-up: resume detected.
    void SignalResume();

    State Regs() const;
    uint32_t FunctionalState() const;
    bool PortPowered(unsigned port) const;
    bool PortEnabled(unsigned port) const;
    unsigned ControlTransfers() const;

    uint32_t BusRead(uint32_t offset, unsigned width) override;
    void BusWrite(uint32_t offset, uint32_t value, unsigned width) override;
    void Update() override;
    void Reset() override;

private:
    bool ClocksOn() const;
    void ResetOperational();
    void FinishResetWhenDue();
    void WriteControl(uint32_t v);
    void WriteCommand(uint32_t v);
    uint32_t FrameNumber() const;
    uint32_t PortStatus(unsigned n) const;
    void WritePort(unsigned n, uint32_t v);
    bool Powered(unsigned n) const;
    void SettlePort(unsigned n);
    void PortChange(unsigned n, uint32_t bits);
    void RunControlList();
    // A general transfer descriptor as it sits in memory.
    struct Td {
        uint32_t control, cbp, next, be;
    };
    bool RunTd(Td *pTd, uint8_t *setup, unsigned *dataSent);

    Pmc &pmc_;
    Pio &pio_;
    State s_{};
    kv::SimEvent resetEvent_ = 0;  // the software reset's end on simulated time
    unsigned transfers_ = 0;
    unsigned levelObserver_ = 0;
    unsigned configObserver_ = 0;
};

}  // namespace sim
