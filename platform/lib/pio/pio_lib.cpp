// The PIO library. Line state lives only in the PIO controllers. Each controller's window is mapped
// once, at the library's first use of that port, and held until the module that links the library
// unloads, so a line access costs a register access and nothing more.
#include "pio_lib.h"

#include <atomic>

#include "ce_ddk.h"

// The host kernel's resource tracker: the windows are the library's for as long as it stays loaded, not
// mappings of the driver whose call happened to map them. 'release' gives them back on the kernel's
// request (a board whose windows go away).
extern "C" void KvLibraryHoldsMapping(int delta, void (*release)(void));

namespace {

const uint32_t kPioBase = 0xFFFFF200;  // port A; one window of kPortStride per port
const uint32_t kPortStride = 0x200;
const unsigned kPorts = 5;
const unsigned kLinesPerPort = 32;
const unsigned kIrqBase = 64;
const unsigned kNoIrq = 0xFFFFFFFF;

// Controller registers (write one to set / clear; status).
const uint32_t kPER = 0x00;
const uint32_t kPDR = 0x04;
const uint32_t kPSR = 0x08;
const uint32_t kOER = 0x10;
const uint32_t kODR = 0x14;
const uint32_t kSODR = 0x30;
const uint32_t kCODR = 0x34;
const uint32_t kPDSR = 0x3C;
const uint32_t kMDER = 0x50;
const uint32_t kMDDR = 0x54;
const uint32_t kPUDR = 0x60;
const uint32_t kPUER = 0x64;
const uint32_t kASR = 0x70;
const uint32_t kBSR = 0x74;
const uint32_t kABSR = 0x78;

// Port A lines of the card interfaces: the first on 0, 1, 3, 4, 5 and 12, the second on 6 to 11.
const uint32_t kCardInterface0Lines = (1u << 0) | (1u << 1) | (1u << 3) | (1u << 4) | (1u << 5) | (1u << 12);
const uint32_t kCardInterface1Lines = (1u << 6) | (1u << 7) | (1u << 8) | (1u << 9) | (1u << 10) | (1u << 11);

bool ValidPin(unsigned pin) { return pin <= PIO_PIN_MAX; }

// The window of each port, mapped at its first use. Two threads that map a port at once keep the first
// mapping; the other gives its own back.
std::atomic<uint8_t *> g_windows[kPorts];

void ReleaseWindows() {
    for (std::atomic<uint8_t *> &w : g_windows) {
        uint8_t *base = w.exchange(nullptr);
        if (base != nullptr) {
            MmUnmapIoSpace(base, kPortStride);
            KvLibraryHoldsMapping(-1, ReleaseWindows);
        }
    }
}

// Gives the windows back when the module that links the library unloads.
struct WindowsOwner {
    ~WindowsOwner() { ReleaseWindows(); }
} g_windowsOwner;

// The window of the pin's port, or null when it cannot be mapped (the next call tries again).
uint8_t *Window(unsigned pin) {
    std::atomic<uint8_t *> &slot = g_windows[pin / kLinesPerPort];
    uint8_t *base = slot.load(std::memory_order_acquire);
    if (base != nullptr) {
        return base;
    }
    PHYSICAL_ADDRESS phys = {};
    phys.LowPart = kPioBase + (pin / kLinesPerPort) * kPortStride;
    uint8_t *mapped = static_cast<uint8_t *>(MmMapIoSpace(phys, kPortStride, FALSE));
    if (mapped == nullptr) {
        return nullptr;
    }
    KvLibraryHoldsMapping(+1, ReleaseWindows);  // before another thread can release it
    if (!slot.compare_exchange_strong(base, mapped, std::memory_order_acq_rel)) {
        MmUnmapIoSpace(mapped, kPortStride);
        KvLibraryHoldsMapping(-1, ReleaseWindows);
        return base;
    }
    return mapped;
}

volatile ULONG *Reg(uint8_t *port, uint32_t offset) { return reinterpret_cast<volatile ULONG *>(port + offset); }

uint32_t LineBit(unsigned pin) { return 1u << (pin % kLinesPerPort); }

// Writes the line's bit to a set / clear register.
void WriteLine(uint8_t *w, unsigned pin, uint32_t offset) { WRITE_REGISTER_ULONG(Reg(w, offset), LineBit(pin)); }

// The line's bit in a status register.
bool ReadLine(uint8_t *w, unsigned pin, uint32_t offset) {
    return (READ_REGISTER_ULONG(Reg(w, offset)) & LineBit(pin)) != 0;
}

// Function and direction. An output gets its level before it starts driving; an input stops driving
// before the PIO takes the line.
void ApplyType(uint8_t *w, const T_PIN_DESCRIPTOR &row) {
    unsigned pin = row.dwPin;
    switch (row.dwType) {
        case PIN_TYPE_PERIPH_A:
            WriteLine(w, pin, kASR);
            WriteLine(w, pin, kPDR);
            break;
        case PIN_TYPE_PERIPH_B:
            WriteLine(w, pin, kBSR);
            WriteLine(w, pin, kPDR);
            break;
        case PIN_TYPE_INPUT:
            WriteLine(w, pin, kODR);
            WriteLine(w, pin, kPER);
            break;
        case PIN_TYPE_OUTPUT:
            WriteLine(w, pin, row.dwDefaultLevel ? kSODR : kCODR);
            WriteLine(w, pin, kOER);
            WriteLine(w, pin, kPER);
            break;
    }
}

void ApplyAttributes(uint8_t *w, const T_PIN_DESCRIPTOR &row) {
    WriteLine(w, row.dwPin, (row.bAttribute & PIN_ATTR_PULLUP) ? kPUER : kPUDR);
    WriteLine(w, row.dwPin, (row.bAttribute & PIN_ATTR_OPENDRAIN) ? kMDER : kMDDR);
}

}  // namespace

int pio_setup(const T_PIN_DESCRIPTOR *table, int count) {
    if (table == nullptr) {
        return count > 0 ? 0 : 1;
    }
    for (int i = 0; i < count; ++i) {
        const T_PIN_DESCRIPTOR &row = table[i];
        if (!ValidPin(row.dwPin) || row.dwType > PIN_TYPE_OUTPUT) {
            return 0;
        }
        uint8_t *w = Window(row.dwPin);
        if (w == nullptr) {
            return 0;
        }
        ApplyType(w, row);
        ApplyAttributes(w, row);
    }
    return 1;
}

void pio_set_value(unsigned pin, int level) {
    uint8_t *w = ValidPin(pin) ? Window(pin) : nullptr;
    if (w != nullptr) {
        WriteLine(w, pin, level ? kSODR : kCODR);
    }
}

int pio_get_value(unsigned pin) {
    uint8_t *w = ValidPin(pin) ? Window(pin) : nullptr;
    return w != nullptr && ReadLine(w, pin, kPDSR) ? 1 : 0;
}

unsigned pio_get_logintr(unsigned pin) { return ValidPin(pin) ? kIrqBase + pin : kNoIrq; }

int pio_get_configuration(unsigned pin) {
    const uint32_t cardLines = kCardInterface0Lines | kCardInterface1Lines;
    if (pin >= kLinesPerPort || (cardLines & LineBit(pin)) == 0) {
        return 0;
    }
    uint8_t *w = Window(pin);
    if (w == nullptr) {
        return 0;
    }
    bool underPeripheral = !ReadLine(w, pin, kPSR);
    bool peripheralA = !ReadLine(w, pin, kABSR);
    return underPeripheral && peripheralA ? 1 : 0;
}
