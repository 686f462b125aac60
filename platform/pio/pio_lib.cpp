// The PIO library. Line state lives only in the PIO controllers; every call reads or writes their
// registers by physical address.
#include "pio_lib.h"

#include "kv_bus.h"

namespace {

const uint32_t kPioBase = 0xFFFFF200;  // port A; one window of kPortStride per port
const uint32_t kPortStride = 0x200;
const unsigned kLinesPerPort = 32;
const unsigned kRegWidth = 4;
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

uint32_t RegAddress(unsigned pin, uint32_t offset) { return kPioBase + (pin / kLinesPerPort) * kPortStride + offset; }

uint32_t LineBit(unsigned pin) { return 1u << (pin % kLinesPerPort); }

// Writes the line's bit to a set / clear register.
void WriteLine(unsigned pin, uint32_t offset) { kv::BusWrite(RegAddress(pin, offset), LineBit(pin), kRegWidth); }

// The line's bit in a status register.
bool ReadLine(unsigned pin, uint32_t offset) {
    return (kv::BusRead(RegAddress(pin, offset), kRegWidth) & LineBit(pin)) != 0;
}

// Function and direction. An output gets its level before it starts driving; an input stops driving
// before the PIO takes the line.
void ApplyType(const T_PIN_DESCRIPTOR &row) {
    unsigned pin = row.dwPin;
    switch (row.dwType) {
        case PIN_TYPE_PERIPH_A:
            WriteLine(pin, kASR);
            WriteLine(pin, kPDR);
            break;
        case PIN_TYPE_PERIPH_B:
            WriteLine(pin, kBSR);
            WriteLine(pin, kPDR);
            break;
        case PIN_TYPE_INPUT:
            WriteLine(pin, kODR);
            WriteLine(pin, kPER);
            break;
        case PIN_TYPE_OUTPUT:
            WriteLine(pin, row.dwDefaultLevel ? kSODR : kCODR);
            WriteLine(pin, kOER);
            WriteLine(pin, kPER);
            break;
    }
}

void ApplyAttributes(const T_PIN_DESCRIPTOR &row) {
    WriteLine(row.dwPin, (row.bAttribute & PIN_ATTR_PULLUP) ? kPUER : kPUDR);
    WriteLine(row.dwPin, (row.bAttribute & PIN_ATTR_OPENDRAIN) ? kMDER : kMDDR);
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
        ApplyType(row);
        ApplyAttributes(row);
    }
    return 1;
}

void pio_set_value(unsigned pin, int level) {
    if (ValidPin(pin)) {
        WriteLine(pin, level ? kSODR : kCODR);
    }
}

int pio_get_value(unsigned pin) { return ValidPin(pin) && ReadLine(pin, kPDSR) ? 1 : 0; }

unsigned pio_get_logintr(unsigned pin) { return ValidPin(pin) ? kIrqBase + pin : kNoIrq; }

int pio_get_configuration(unsigned pin) {
    const uint32_t cardLines = kCardInterface0Lines | kCardInterface1Lines;
    if (pin >= kLinesPerPort || (cardLines & LineBit(pin)) == 0) {
        return 0;
    }
    bool underPeripheral = !ReadLine(pin, kPSR);
    bool peripheralA = !ReadLine(pin, kABSR);
    return underPeripheral && peripheralA ? 1 : 0;
}
