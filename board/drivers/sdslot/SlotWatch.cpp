// Slot loader: a thread samples the card-detect line of the two memory-card slots once a second and
// activates "Drivers\\sdmemSlotA" and "Drivers\\sdmemSlotB" when a card comes, deactivating them when
// it goes.
#include "ce_debug.h"
#include "ce_devmgr.h"
#include "ce_kernel.h"
#include "ce_platform.h"
#include "pio_lib.h"

namespace {

// Drives two memory-card drivers from one polled card-detect line. SML_Init creates a stop event
// and then CardDetectThread, which compares the last sample in g_dwPresent with the slots it has
// already handled and calls ActivateDevice or DeactivateDevice for the difference. SML_Deinit must
// signal the event and wait for the thread before it closes either handle, because the thread
// waits on that event and takes its devices down on the way out. The remaining stream entries
// carry no data.
const unsigned kDetectPin = 21;  // both slots, low while a card is in
const DWORD kPollMs = 1000;
const DWORD kSlotA = 0x1, kSlotB = 0x2;
const int kInitPriority = 3;  // normal
const DWORD kStreamContext = 1;
const DWORD kOpenContext = 4;

struct SlotRow {
    DWORD dwBit;
    LPCWSTR pszKey;
    LPCWSTR pszInserted;
    LPCWSTR pszRemoved;
};
const SlotRow kSlots[] = {
    {kSlotA, TEXT("Drivers\\sdmemSlotA"), TEXT("SD/MMC card insertion detected on Slot A\r\n"),
     TEXT("SD/MMC card removal detected on Slot A\r\n")},
    {kSlotB, TEXT("Drivers\\sdmemSlotB"), TEXT("SD/MMC card insertion detected on Slot B\r\n"),
     TEXT("SD/MMC card removal detected on Slot B\r\n")},
};
const DWORD kSlotCount = sizeof kSlots / sizeof kSlots[0];

DWORD g_dwPresent = 0;
HANDLE g_hThread = NULL;
HANDLE g_hStop = NULL;

// Both slots share the detect line: it is read once per sample and both slots are judged from that one
// level, so an insertion or removal is never split over two passes.
int ReadDetectLine() { return pio_get_value(kDetectPin); }
BOOL IsCardPresentSlotA(int nDetectLevel) { return nDetectLevel == 0; }
BOOL IsCardPresentSlotB(int nDetectLevel) { return nDetectLevel == 0; }

DWORD WINAPI CardDetectThread(LPVOID) {
    DWORD dwActive = 0;
    HANDLE ahDevice[kSlotCount] = {NULL, NULL};
    for (;;) {
        DWORD dwChanged = g_dwPresent ^ dwActive;
        for (DWORD i = 0; i < kSlotCount; ++i) {
            const SlotRow &slot = kSlots[i];
            if (!(dwChanged & slot.dwBit)) {
                continue;
            }
            if (g_dwPresent & slot.dwBit) {
                // A failed activation still counts as active until the card goes.
                dwActive |= slot.dwBit;
                NKDbgPrintfW(slot.pszInserted);
                ahDevice[i] = ActivateDevice(slot.pszKey, 0);
            } else if (dwActive & slot.dwBit) {
                dwActive &= ~slot.dwBit;
                NKDbgPrintfW(slot.pszRemoved);
                if (ahDevice[i] != NULL) {
                    DeactivateDevice(ahDevice[i]);
                    ahDevice[i] = NULL;
                }
            }
        }
        if (WaitForSingleObject(g_hStop, kPollMs) == WAIT_OBJECT_0) {
            break;
        }
        const int nDetectLevel = ReadDetectLine();
        g_dwPresent = (IsCardPresentSlotA(nDetectLevel) ? kSlotA : 0) |
                      (IsCardPresentSlotB(nDetectLevel) ? kSlotB : 0);
    }
    // Unloading: what this thread activated goes with it.
    for (DWORD i = 0; i < kSlotCount; ++i) {
        if (ahDevice[i] != NULL) {
            DeactivateDevice(ahDevice[i]);
        }
    }
    return 0;
}

}  // namespace

extern "C" {

KV_EXPORT DWORD SML_Init(LPCWSTR, LPVOID) {
    SetThreadPriority(GetCurrentThread(), kInitPriority);
    g_dwPresent = 0;
    // Manual reset and initially unsignalled: a stop set while the thread is busy activating a
    // driver is still there when it reaches its wait.
    g_hStop = CreateEventW(NULL, TRUE, FALSE, NULL);
    if (g_hStop != NULL) {
        g_hThread = CreateThread(NULL, 0, CardDetectThread, NULL, 0, NULL);
    }
    // Catches both failures, since g_hThread stays NULL when the event could not be created. The 0
    // returned tells the device manager that the load failed.
    if (g_hThread == NULL) {
        NKDbgPrintfW(TEXT("Fatal Error!  Failed to create MMC card detect thread.\r\n"));
        if (g_hStop != NULL) {
            CloseHandle(g_hStop);
            g_hStop = NULL;
        }
        return 0;
    }
    return kStreamContext;
}

KV_EXPORT BOOL SML_Deinit(DWORD) {
    if (g_hThread != NULL) {
        SetEvent(g_hStop);
        // Waits without limit, since the thread may be inside a driver activation and still has to
        // release its devices.
        WaitForSingleObject(g_hThread, INFINITE);
        CloseHandle(g_hThread);
        g_hThread = NULL;
    }
    if (g_hStop != NULL) {
        CloseHandle(g_hStop);
        g_hStop = NULL;
    }
    return TRUE;
}

KV_EXPORT DWORD SML_Open(DWORD, DWORD, DWORD) { return kOpenContext; }
KV_EXPORT BOOL SML_Close(DWORD) { return TRUE; }
KV_EXPORT DWORD SML_Read(DWORD, LPVOID, DWORD) { return 0; }
KV_EXPORT DWORD SML_Write(DWORD, LPCVOID, DWORD) { return 0; }
KV_EXPORT DWORD SML_Seek(DWORD, LONG, WORD) { return (DWORD)-1; }
KV_EXPORT BOOL SML_IOControl(DWORD, DWORD, PBYTE, DWORD, PBYTE, DWORD, PDWORD) { return TRUE; }
KV_EXPORT void SML_PowerUp(DWORD) {}
KV_EXPORT void SML_PowerDown(DWORD) {}

}  // extern "C"
