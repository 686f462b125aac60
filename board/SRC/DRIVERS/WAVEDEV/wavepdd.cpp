// Audio initialisation and power: the controller and codec brought up and down, the converters' power,
// standby, mute, the private codec requests, the pins and the DMA area.
#include <string.h>

#include "kv_pins.h"
#include "pio_lib.h"
#include "wavepdd.h"

// Brings the AC'97 controller and codec up, powers and mutes the converters, and takes everything
// down again. PDD_AudioInitialize obtains the interrupt, register windows, DMA area, mutex and
// queues in turn, and calls ReleaseAll when a step fails. Handles, pointers and flags at file
// scope record what is held, so ReleaseAll also works after a partial start. Codec changes go
// through the retry wrappers, while cached power states and remembered mute states let the power
// functions skip or restore work. Teardown stops the streams first, then quiets the codec, then
// frees the memory and mappings they used.
DWORD gIntrAudio = SYSINTR_UNDEFINED;
// In milliseconds. ReadCaptureLatency never leaves it at zero, and CapturePageBytes turns it into
// the capture page size when a stream is opened.
DWORD g_dwCaptureLatency = AUDIO_DEFAULT_CAPTURE_LATENCY;
CRITICAL_SECTION g_csEngine;
// Page descriptors only: the sample memory lies in the DMA area, so their addresses are valid from
// FillPageDescriptors until FreeDmaArea.
AUDIO_PAGE g_OutPages[AUDIO_PAGES_PER_DIRECTION];
AUDIO_PAGE g_InPages[AUDIO_PAGES_PER_DIRECTION];
AUDIO_QUEUE g_OutFree, g_OutFilled, g_OutDma;
AUDIO_QUEUE g_InFree, g_InDma, g_InDone;

namespace {

const WCHAR kAcLinkName[] = TEXT("ACLINK");
const WCHAR kCaptureLatencyValue[] = TEXT("CaptureLatency");

PBYTE g_pPmcRegs = NULL;
PBYTE g_pDmaVirt = NULL;
// Physical address of the same block as g_pDmaVirt; it gives the page descriptors their bus
// addresses and is needed again to free the block.
DWORD g_dwDmaPhys = 0;
// Tells ReleaseAll whether g_csEngine exists, since a critical section must not be deleted twice
// or before it is initialised.
bool g_bEngineLock = false;
bool g_bClockOn = false;

// Converter power state as last written: TRUE = powered down (both at load).
BOOL g_bAdcDown = TRUE;
BOOL g_bDacDown = TRUE;
// Mute memory of the power handler: TRUE when the path was unmuted before the power-down.
BOOL g_bOutputWasOn = FALSE;
BOOL g_bInputWasOn = FALSE;

// PDD_WaveProc passes its WAPI_INOUT to wavestandby as a plain number, so these two must keep that
// enum's values.
const DWORD kDirectionCapture = 0;
const DWORD kDirectionPlayback = 1;

const DWORD kPrivateWrite = 0x40A;
const DWORD kPrivateRead = 0x40B;
const DWORD kPrivateReadGains = 0x40C;
const DWORD kPrivateWriteGains = 0x40D;
const DWORD kPrivateRegisterMask = 0xFF;

const DWORD kPinLevelLow = 0;
const T_PIN_DESCRIPTOR kPinTemplate[] = {
    {"AC97FS", 32, kPinLevelLow, PIN_ATTR_PULLUP, {0, 0, 0}, PIN_TYPE_PERIPH_A},
    {"AC97CK", 33, kPinLevelLow, PIN_ATTR_PULLUP, {0, 0, 0}, PIN_TYPE_PERIPH_A},
    {"AC97TX", 34, kPinLevelLow, PIN_ATTR_PULLUP, {0, 0, 0}, PIN_TYPE_PERIPH_A},
    {"AC97RX", 35, kPinLevelLow, PIN_ATTR_PULLUP, {0, 0, 0}, PIN_TYPE_PERIPH_A},
};
const int kPinCount = sizeof(kPinTemplate) / sizeof(kPinTemplate[0]);

// Allocation and release both describe the adapter through this helper, so the two calls cannot
// drift apart.
void InitAdapter(DMA_ADAPTER_OBJECT *pAdapter) {
    memset(pAdapter, 0, sizeof(*pAdapter));
    pAdapter->ObjectSize = sizeof(DMA_ADAPTER_OBJECT);
    pAdapter->InterfaceType = Internal;
    pAdapter->BusNumber = 0;
}

void ReadCaptureLatency(LPCWSTR pActiveKey) {
    // Set first, so a missing key or an unusable value leaves the default in force.
    g_dwCaptureLatency = AUDIO_DEFAULT_CAPTURE_LATENCY;
    HKEY hKey = OpenDeviceKey(pActiveKey);
    if (hKey == NULL) {
        DEBUGMSG(ZONE_ERROR, (TEXT("ERROR: AudioInitialize: OpenDeviceKey('%s') failed.\r\n"), pActiveKey));
        return;
    }
    DWORD value = 0, size = sizeof(value);
    // The size is checked as well as the result, since a value shorter than a DWORD would also be
    // read successfully.
    LONG r = RegQueryValueExW(hKey, kCaptureLatencyValue, NULL, NULL, (LPBYTE)&value, &size);
    // A latency of 0 would give empty pages and an interrupt for every frame: it counts as missing.
    if (r != ERROR_SUCCESS || size != sizeof(value) || value == 0) {
        DEBUGMSG(ZONE_ERROR, (TEXT("ERROR: AudioInitialize: Query registry Capture Latency value failed. Setting ")
                              TEXT("default value : %d ms\r\n"),
                              AUDIO_DEFAULT_CAPTURE_LATENCY));
    } else {
        g_dwCaptureLatency = value;
    }
    RegCloseKey(hKey);
}

PBYTE MapWindow(DWORD dwPhys, DWORD dwSize) {
    PHYSICAL_ADDRESS pa = {};
    pa.LowPart = dwPhys;
    // Mapped uncached, so that each register access reaches the device instead of a cache line.
    return (PBYTE)MmMapIoSpace(pa, dwSize, FALSE);
}

// Clearing the pointers makes a repeated call harmless; a failed mapping in PDD_AudioInitialize
// runs this twice, directly and through ReleaseAll.
void UnmapWindows() {
    if (g_pAc97Regs) MmUnmapIoSpace(g_pAc97Regs, AC97C_WINDOW_SIZE);
    if (g_pPmcRegs) MmUnmapIoSpace(g_pPmcRegs, KV40_PMC_WINDOW_SIZE);
    g_pAc97Regs = NULL;
    g_pPmcRegs = NULL;
}

void FreeDmaArea() {
    if (g_pDmaVirt == NULL) return;
    DMA_ADAPTER_OBJECT adapter;
    InitAdapter(&adapter);
    PHYSICAL_ADDRESS pa = {};
    pa.LowPart = g_dwDmaPhys;
    HalFreeCommonBuffer(&adapter, AUDIO_DMA_BYTES, pa, g_pDmaVirt, FALSE);
    g_pDmaVirt = NULL;
    g_dwDmaPhys = 0;
}

// One uncached block holds the pages of both directions, so the CPU and the controller see the
// same samples without cache flushes.
BOOL AllocateDmaArea() {
    DMA_ADAPTER_OBJECT adapter;
    InitAdapter(&adapter);
    PHYSICAL_ADDRESS pa = {};
    g_pDmaVirt = (PBYTE)HalAllocateCommonBuffer(&adapter, AUDIO_DMA_BYTES, &pa, FALSE);
    if (g_pDmaVirt == NULL) return FALSE;
    g_dwDmaPhys = pa.LowPart;
    return TRUE;
}

// Enable and disable are separate registers that act on the bits written as one, so other
// peripherals' clocks stay as they are without a read first. The PMC window must be mapped.
void SetClock(BOOL bOn) {
    OUTREG32(g_pPmcRegs + (bOn ? PMC_PCER : PMC_PCDR), AC97C_CLOCK_BIT);
    g_bClockOn = bOn != FALSE;
}

// InitQueues and FreeQueues both walk this table, so a new queue has to be added here to be
// created and released.
AUDIO_QUEUE *const kQueues[] = {&g_OutFree, &g_OutFilled, &g_OutDma, &g_InFree, &g_InDma, &g_InDone};

void FreeQueues() {
    for (AUDIO_QUEUE *q : kQueues) QUEUE_Free(q);
}

BOOL InitQueues() {
    for (AUDIO_QUEUE *q : kQueues) {
        if (!QUEUE_Init(AUDIO_QUEUE_CAPACITY, q)) {
            // Frees the whole table, including queues not yet initialised, and ReleaseAll frees it
            // again afterwards. QUEUE_Free therefore has to accept both cases.
            FreeQueues();
            return FALSE;
        }
    }
    return TRUE;
}

// Playback pages come first in the DMA area and capture pages follow. With N pages per direction,
// capture page 0 starts at N x AUDIO_PAGE_BYTES, yet its stored index is 0. The area must already
// be allocated.
void FillPageDescriptors() {
    for (DWORD i = 0; i < AUDIO_PAGES_PER_DIRECTION; ++i) {
        DWORD in = i + AUDIO_PAGES_PER_DIRECTION;
        g_OutPages[i] = {g_pDmaVirt + i * AUDIO_PAGE_BYTES, g_dwDmaPhys + i * AUDIO_PAGE_BYTES, AUDIO_PAGE_BYTES, i};
        g_InPages[i] = {g_pDmaVirt + in * AUDIO_PAGE_BYTES, g_dwDmaPhys + in * AUDIO_PAGE_BYTES, AUDIO_PAGE_BYTES, i};
    }
}

void ReleaseSysIntr() {
    if (gIntrAudio != SYSINTR_UNDEFINED) {
        KernelIoControl(IOCTL_HAL_RELEASE_SYSINTR, &gIntrAudio, sizeof(gIntrAudio), NULL, 0, NULL);
        gIntrAudio = SYSINTR_UNDEFINED;
    }
}

void CloseAcLink() {
    if (g_hAcLinkMutex) CloseHandle(g_hAcLinkMutex);
    g_hAcLinkMutex = NULL;
}

// Releases everything initialisation obtained, in reverse order.
void ReleaseAll() {
    // The clock goes off first because SetClock writes through the PMC window, which UnmapWindows
    // removes below.
    if (g_bClockOn && g_pPmcRegs) SetClock(FALSE);
    CloseAcLink();
    FreeQueues();
    FreeDmaArea();
    UnmapWindows();
    ReleaseSysIntr();
    if (g_bEngineLock) DeleteCriticalSection(&g_csEngine);
    g_bEngineLock = false;
}

void ProgramController() {
    // The controller needs its clock before its registers can be programmed.
    SetClock(TRUE);
    OUTREG32(AC97_REG(AC97C_MR), AC97C_MR_VALUE);
    // Routes one input slot and two output slots to channel A, which makes capture mono and
    // playback stereo on the link.
    OUTREG32(AC97_REG(AC97C_ICA), AC97C_ICA_SLOT3_A);
    OUTREG32(AC97_REG(AC97C_OCA), AC97C_OCA_SLOTS34_A);
    EnterCriticalSection(&g_csEngine);
    OUTREG32(AC97_REG(AC97C_CAMR), AC97C_CAMR_SETUP);
    LeaveCriticalSection(&g_csEngine);
    // All sources are masked first, so that only the channel A event is enabled by the next write.
    OUTREG32(AC97_REG(AC97C_IDR), AC97C_IDR_ALL);
    OUTREG32(AC97_REG(AC97C_IER), AC97C_IER_CAEVT);
}

// Writes a codec register through the retry wrapper; a failure prints its line when one is given.
void CodecSet(BYTE bRegister, USHORT wValue, bool bZoned, const WCHAR *pFailure) {
    // The caller does not learn of a failure. The text is used as a format string, so it must not
    // contain percent signs.
    if (AC97_WriteCodecRetry(bRegister, wValue) || pFailure == NULL) return;
    if (bZoned) {
        DEBUGMSG(ZONE_ERROR, (pFailure));
    } else {
        NKDbgPrintfW(pFailure);
    }
}

// Mute of one codec register: a failed read writes nothing (and reports the path as muted).
USHORT MuteRegister(BYTE bRegister, BOOL bMute, PDWORD pWasMuted) {
    USHORT value = 0;
    if (!AC97_ReadCodecRetry(bRegister, &value)) {
        // Reporting "muted" on failure keeps PDD_AudioSetPower from later unmuting a path whose
        // state it never learned.
        if (pWasMuted) *pWasMuted = 1;
        return 0;
    }
    // Taken from the value before the change, so the caller sees the earlier state; the gain bits
    // in the same register are preserved.
    if (pWasMuted) *pWasMuted = (value & AC97_MUTE) ? 1 : 0;
    value = bMute ? (USHORT)(value | AC97_MUTE) : (USHORT)(value & ~AC97_MUTE);
    return AC97_WriteCodecRetry(bRegister, value);
}

// Stores a 16-bit result at a caller's pointer, which may be at an odd address.
void StoreWord(DWORD dwParam, USHORT wValue) {
    if (dwParam) memcpy((PVOID)(uintptr_t)dwParam, &wValue, sizeof(wValue));
}

}  // namespace

// The order matters: the windows are mapped before the controller is programmed, the mutex exists
// before the first codec access, and the DMA area precedes the page descriptors. Each failure
// releases what was obtained so far and returns FALSE.
BOOL PDD_AudioInitialize(LPCWSTR lpszActiveKey) {
    DEBUGMSG(ZONE_ERROR, (TEXT("+Audio Initialize\r\n")));
    AC97_UseLockedAccess(TRUE);
    InitializeCriticalSection(&g_csEngine);
    g_bEngineLock = true;

    DWORD irq = KV40_ID_AC97C;
    DWORD sysIntr = SYSINTR_UNDEFINED;
    // Translates the peripheral's hardware interrupt number into the system interrupt that the
    // kernel signals.
    if (!KernelIoControl(IOCTL_HAL_REQUEST_SYSINTR, &irq, sizeof(irq), &sysIntr, sizeof(sysIntr), NULL)) {
        NKDbgPrintfW(TEXT("AudioInitialize : Cannot get a valid Sysintr ! \r\n"));
        ReleaseAll();
        return FALSE;
    }
    gIntrAudio = sysIntr;

    ReadCaptureLatency(lpszActiveKey);

    if (g_pAc97Regs == NULL) g_pAc97Regs = MapWindow(KV40_BASE_AC97C, AC97C_WINDOW_SIZE);
    if (g_pPmcRegs == NULL) g_pPmcRegs = MapWindow(KV40_BASE_PMC, KV40_PMC_WINDOW_SIZE);
    if (g_pAc97Regs == NULL || g_pPmcRegs == NULL) {
        NKDbgPrintfW(TEXT("ERROR:  Failed to allocate AC Link resources.\r\n"));
        UnmapWindows();
        DEBUGMSG(ZONE_ERROR, (TEXT("ERROR: AudioInitialize: failed to map device register(s).\r\n")));
        ReleaseAll();
        return FALSE;
    }

    T_PIN_DESCRIPTOR pins[kPinCount];
    // pio_setup receives a writable copy, which keeps the template unchanged for a later
    // initialisation.
    memcpy(pins, kPinTemplate, sizeof(pins));
    pio_setup(pins, kPinCount);

    if (!AllocateDmaArea()) {
        DEBUGMSG(ZONE_ERROR, (TEXT("ERROR: AudioInitialize: failed to allocate DMA buffer(s).\r\n")));
        ReleaseAll();
        return FALSE;
    }
    DEBUGMSG(ZONE_ALLOC, (TEXT("INFO: AudioInitialize: dmap[0]=0x%x, dmap[1]=0x%x, dmap[2]=0x%x, dmap[3]=0x%x\r\n"),
                          g_pDmaVirt, g_pDmaVirt + AUDIO_PAGE_BYTES, g_pDmaVirt + 2 * AUDIO_PAGE_BYTES,
                          g_pDmaVirt + 3 * AUDIO_PAGE_BYTES));

    // Must precede PDD_SetVolume below, which would otherwise read a table of zeros, meaning no
    // attenuation.
    PDD_BuildVolumeTable();
    ProgramController();

    // Created unowned. The name makes it system-wide, so another module that creates a mutex with
    // this name gets the same object and can share the link.
    if (g_hAcLinkMutex == NULL) g_hAcLinkMutex = CreateMutexW(NULL, FALSE, kAcLinkName);
    if (g_hAcLinkMutex == NULL) {
        DEBUGMSG(ZONE_ERROR, (TEXT("ERROR: AudioInitialize: cannot create the ACLINK mutex\r\n")));
        ReleaseAll();
        return FALSE;
    }
    PDD_CodecPowerOn();
    PDD_SetVolume(g_dwVolume);

    FillPageDescriptors();
    if (!InitQueues()) {
        DEBUGMSG(ZONE_ERROR, (TEXT("ERROR: AudioInitialize: cannot create the page queues\r\n")));
        ReleaseAll();
        return FALSE;
    }
    PDD_ResetEngineState();
    DEBUGMSG(ZONE_ERROR, (TEXT("-Audio Initialize\r\n")));
    return TRUE;
}

// DMA stops before ReleaseAll frees its memory, or the controller could still transfer to pages
// that are gone. The codec is quieted while the register window and mutex still exist.
void PDD_AudioDeinit(void) {
    PDD_StopDma(kDirectionCapture);
    PDD_StopDma(kDirectionPlayback);
    PDD_AudioPowerOff();
    ReleaseAll();
    // Restores the load-time assumption, so that the first power-up after a new initialisation is
    // not skipped as already done.
    g_bAdcDown = TRUE;
    g_bDacDown = TRUE;
}

// Sets the fixed mixer state: microphone as record source, with the unused analogue inputs muted.
// A failed write is at most reported, and the result is TRUE regardless.
BOOL PDD_CodecPowerOn(void) {
    USHORT value = 0;
    DEBUGMSG(ZONE_VERBOSE, (TEXT("+Audio PowerOn\r\n")));
    CodecSet(AC97_EXT_AUDIO_CTRL, AC97_VRA_ON, true, TEXT("-- Bad VRA Value \r\n"));
    AC97_ReadCodecRetry(AC97_EXT_AUDIO_CTRL, &value);
    CodecSet(AC97_RECORD_SELECT, AC97_RECORD_SELECT_MIC, true, TEXT("-- Bad RECORD_SELECT \r\n"));
    CodecSet(AC97_RECORD_GAIN, AC97_RECORD_GAIN_MAX, false, TEXT("-- error setting RECORD_GAIN \r\n"));
    CodecSet(AC97_MIC_VOLUME, AC97_MIC_MUTED_BOOST, false, NULL);
    CodecSet(AC97_PC_BEEP_VOLUME, AC97_MUTE, false, TEXT("-- error setting PC_BEEP_VOLUME\r\n"));
    CodecSet(AC97_PHONE_VOLUME, AC97_MUTE, false, TEXT("-- error setting PHONE_VOLUME\r\n"));
    CodecSet(AC97_LINE_IN_VOLUME, AC97_MUTE, false, TEXT("-- error setting LINE_IN_VOLUME\r\n"));
    CodecSet(AC97_CD_VOLUME, AC97_MUTE, false, TEXT("-- error setting CD_VOLUME\r\n"));
    CodecSet(AC97_VIDEO_VOLUME, AC97_MUTE, false, TEXT("-- error setting VIDEO_VOLUME\r\n"));
    CodecSet(AC97_AUX_VOLUME, AC97_MUTE, false, TEXT("-- error setting AUX_VOLUME\r\n"));
    AC97_ReadCodecRetry(AC97_VENDOR_ID1, &value);
    AC97_ReadCodecRetry(AC97_VENDOR_ID2, &value);
    CodecSet(AC97_GENERAL_PURPOSE, AC97_GENERAL_PURPOSE_VALUE, false, TEXT("-- error setting GENERAL_PURPOSE\r\n"));
    CodecSet(AC97_PCM_OUT_VOL, AC97_PCM_OUT_LEVEL, false, TEXT("-- error setting PCM_OUT_VOL\r\n"));
    // Rates come after variable rate audio is enabled above, and reapply the values last held in
    // g_wDacRate and g_wAdcRate.
    PDD_SetSampleRate(g_wDacRate, kDirectionPlayback);
    PDD_SetSampleRate(g_wAdcRate, kDirectionCapture);
    return TRUE;
}

void PDD_CodecPowerDown(USHORT wMask, BOOL bPowerDown) {
    // Any mask other than AC97_PD_ADC is accounted to the DAC, so callers should pass one of the
    // two converter masks.
    BOOL *pState = wMask == AC97_PD_ADC ? &g_bAdcDown : &g_bDacDown;
    BOOL wanted = bPowerDown ? TRUE : FALSE;
    // A request for the recorded state returns without codec traffic, so callers may repeat it
    // freely.
    if (*pState == wanted) return;
    USHORT value = 0;
    if (!AC97_ReadCodecRetry(AC97_POWERDOWN, &value)) {
        DEBUGMSG(ZONE_ERROR, (TEXT("-- read of PwrDnCtrl failed \r\n")));
        value = 0;
    }
    USHORT bits = wanted ? wMask : 0;
    // Writes only when the converter's bits differ, and merges them so that the other power-down
    // bits keep the values read.
    if ((value & wMask) != bits) {
        if (!AC97_WriteCodecRetry(AC97_POWERDOWN, (USHORT)((value & ~wMask) | bits))) {
            DEBUGMSG(ZONE_ERROR, (TEXT("-- write of PwrDnCtrl failed \r\n")));
        }
    }
    *pState = wanted;
}

void wavestandby(DWORD dwDirection) {
    if (dwDirection == kDirectionCapture) {
        DEBUGMSG(ZONE_TEST, (TEXT("wavestandby PowerDownIn: %x WAPI_INOUT: %x\r\n"), 1, dwDirection));
        PDD_CodecPowerDown(AC97_PD_ADC, TRUE);
    } else if (dwDirection == kDirectionPlayback) {
        DEBUGMSG(ZONE_TEST, (TEXT("wavestandby PowerDownOut: %x WAPI_INOUT: %x\r\n"), 1, dwDirection));
        PDD_CodecPowerDown(AC97_PD_DAC, TRUE);
    } else {
        DEBUGMSG(ZONE_TEST, (TEXT("bad param in wavestandby\r\n")));
        PDD_DebugCheckFailed(__LINE__);
    }
}

// The mute bit shares its register with the volume, so this and PDD_SetVolume both read the
// register before changing it.
USHORT PDD_MuteOutput(BOOL bMute, PDWORD pWasMuted) { return MuteRegister(AC97_OUTPUT_VOLUME, bMute, pWasMuted); }

USHORT PDD_MuteInput(BOOL bMute, PDWORD pWasMuted) { return MuteRegister(AC97_RECORD_GAIN, bMute, pWasMuted); }

void PDD_AudioSetPower(BOOL bPowerDown) {
    AC97_UseLockedAccess(FALSE);
    if (bPowerDown) {
        // The mute states are saved before the stops: stopping capture mutes the input.
        DWORD wasMuted = 1;
        PDD_MuteOutput(TRUE, &wasMuted);
        g_bOutputWasOn = wasMuted == 0;
        wasMuted = 1;
        PDD_MuteInput(TRUE, &wasMuted);
        g_bInputWasOn = wasMuted == 0;
        private_WaveOutStop();
        PDD_WaveInStop(NULL);
        PDD_CodecPowerDown(AC97_PD_DAC, TRUE);
        PDD_CodecPowerDown(AC97_PD_ADC, TRUE);
    } else {
        if (g_bOutputWasOn) {
            PDD_MuteOutput(FALSE, NULL);
            PDD_CodecPowerDown(AC97_PD_DAC, FALSE);
        }
        if (g_bInputWasOn) {
            PDD_MuteInput(FALSE, NULL);
            PDD_CodecPowerDown(AC97_PD_ADC, FALSE);
        }
    }
    AC97_UseLockedAccess(TRUE);
}

// Same sequence as the power-down branch of PDD_AudioSetPower, but it keeps the locking mode and
// remembers no mute state, so nothing is restored afterwards.
void PDD_AudioPowerOff(void) {
    private_WaveOutStop();
    PDD_WaveInStop(NULL);
    PDD_MuteOutput(TRUE, NULL);
    PDD_MuteInput(TRUE, NULL);
    PDD_CodecPowerDown(AC97_PD_DAC, TRUE);
    PDD_CodecPowerDown(AC97_PD_ADC, TRUE);
}

DWORD PDD_AudioPrivateMessage(DWORD dwMessage, DWORD dwParam1, DWORD dwParam2) {
    USHORT a = 0, b = 0;
    // Only the low byte selects the register: 0x102 addresses register 0x02. The two gain messages
    // ignore this value.
    BYTE reg = (BYTE)(dwParam1 & kPrivateRegisterMask);
    switch (dwMessage) {
    case kPrivateWrite:
        if (!AC97_WriteCodecRetry(reg, (USHORT)dwParam2)) return MMSYSERR_ERROR;
        DEBUGMSG(ZONE_ERROR, (TEXT("write %x %x \r\n"), reg, (USHORT)dwParam2));
        return MMSYSERR_NOERROR;
    case kPrivateRead:
        if (!AC97_ReadCodecRetry(reg, &a)) return MMSYSERR_ERROR;
        DEBUGMSG(ZONE_ERROR, (TEXT("read %x %x \r\n"), reg, a));
        StoreWord(dwParam2, a);
        return MMSYSERR_NOERROR;
    case kPrivateReadGains:
        // Both registers are read before either result is stored, so a failure leaves the caller's
        // memory untouched.
        if (!AC97_ReadCodecRetry(AC97_MIC_VOLUME, &a) || !AC97_ReadCodecRetry(AC97_RECORD_GAIN, &b))
            return MMSYSERR_ERROR;
        StoreWord(dwParam1, a);
        StoreWord(dwParam2, b);
        return MMSYSERR_NOERROR;
    case kPrivateWriteGains:
        // If the microphone write fails, the record gain is not attempted; if the second fails,
        // the first stays in effect. Whole words are written, so the caller's value also decides
        // the mute bit that PDD_MuteInput manages.
        if (!AC97_WriteCodecRetry(AC97_MIC_VOLUME, (USHORT)dwParam1) ||
            !AC97_WriteCodecRetry(AC97_RECORD_GAIN, (USHORT)dwParam2))
            return MMSYSERR_ERROR;
        return MMSYSERR_NOERROR;
    default:
        return MMSYSERR_NOTSUPPORTED;
    }
}
