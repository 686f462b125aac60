// The SD bus driver (host-side stand-in, one per process, libsdbus.so = "sdbus.dll"): it hands the
// host API table to the SD host library of a host driver, calls the host's handlers, enumerates a card
// that is reported inserted (SD, high-capacity SD, MMC or an SDIO function), and offers an SD or MMC
// memory card as a disk "DSKn:" of 512-byte sectors read and written through bus requests. An
// ejected card fails what is pending and ends its disk.
//
// This header is the control interface for the tests and the board simulator: settings, the state of
// each slot, raw requests and options, cancellation, counters and the log of every option and request.
#pragma once

#include <string>
#include <vector>

#include "ce_platform.h"
#include "ce_sdbus.h"

namespace kvos {
namespace sdbus {

struct Settings {
    bool fastPath = true;            // requests carry the fast-path bit
    DWORD maxBlocksPerRequest = 512; // disk transfers are split into requests of at most this many
    DWORD requestTimeoutMs = 10000;  // a request still pending then is cancelled (a host fault)
};
void SetSettings(const Settings &s);
Settings GetSettings();

enum class CardType { None, Sd, SdHighCapacity, Mmc, Sdio };
enum class SlotState { Empty, Enumerating, Ready, Failed };

struct SlotInfo {
    SlotState state = SlotState::Empty;
    CardType type = CardType::None;
    DWORD rca = 0;
    DWORD clock = 0;   // Hz, as the host set it
    DWORD width = 1;   // 1 or 4
    DWORD sectors = 0;
    std::string disk;  // "DSK1:" while a disk is active
    unsigned enumerations = 0;  // finished enumerations (good or failed)
    unsigned sdioInterrupts = 0;
};

struct Counters {
    unsigned requests;
    unsigned hostFaults;       // requests that ran out of time
    unsigned cancels;
    unsigned lateCompletions;  // completions of requests already completed or cancelled
    unsigned failedEnumerations;
    SD_API_STATUS lastHandlerResult;  // what the host's bus-request handler returned last
};

// Hosts in registration order (0 = the first registered still present).
unsigned HostCount();
std::string HostName(unsigned host);
SlotInfo Slot(unsigned host, unsigned slot = 0);
// Waits (real time) until the slot's enumeration count reaches at least count; false on time-out.
bool WaitEnumerations(unsigned host, unsigned slot, unsigned count, unsigned timeoutMs = 10000);
// Waits until the bus thread has no work queued or running.
bool WaitIdle(unsigned timeoutMs = 10000);

// A raw request from a test: submitted as the bus submits its own (fast-path bit per the settings
// unless fastPath says otherwise: 1 set, 0 clear, -1 settings), waited for, and its status returned.
SD_API_STATUS Submit(unsigned host, unsigned slot, SD_BUS_REQUEST *request, int fastPath = -1);
// Cancels the slot's request in progress (as the bus does on time-out); false when there is none.
bool CancelCurrent(unsigned host, unsigned slot);
// A slot option, logged like the bus's own.
SD_API_STATUS SlotOption(unsigned host, unsigned slot, DWORD option, PVOID data, ULONG size);

Counters GetCounters();
// "OPT11", "OPT1 4-bit 25000000", "CMD17 0x00000000 1x512", "ACMD41 0x40FF8000", "EVENT2", ...
std::vector<std::string> Log();
void ClearLog();

}  // namespace sdbus
}  // namespace kvos
