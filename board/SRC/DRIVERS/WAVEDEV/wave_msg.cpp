// Wave messages of the audio layer: the dispatcher the wave library calls, the format check and
// converter choice of an open, the capabilities records and the volume word on the codec's output.
#include <string.h>

#include "wavepdd.h"

// Turns each wave message into calls on the playback or capture engine, and keeps the volume word.
// PDD_WaveProc filters out directions it cannot serve, then hands an open to PDD_WaveOpen, which
// checks the format, claims the direction in g_Format, picks the sample converters and only then
// sets the rate and wakes the codec path. A close undoes this by muting, powering down and
// releasing the claim, so one client at a time holds a direction. Volume requests go through
// g_VolumeTable, which PDD_BuildVolumeTable must have filled before the first PDD_SetVolume.
DWORD g_dwVolume = 0xEEEEEEEEu;
// Attenuation by volume step, so a larger entry is quieter. PDD_SetVolume indexes it with the top
// six bits of a 16-bit half, which reach 0 to 63. Its length must match kVolumeTableSize.
USHORT g_VolumeTable[100];

namespace {

const DWORD kVolumeTableSize = 100;
// Replaces the first seven table entries with a steeper curve, so the quietest steps fall off to
// the full attenuation of 63.
const USHORT kVolumeTop[] = {63, 58, 53, 47, 42, 37, 31};
const int kVolumeMax = 63;
const DWORD kVolumeIndexShift = 10;
const DWORD kVolumeHalfMask = 0xFFFF;
const int kVolumeRightShift = 8;
const int kVolumeHalfShift = 16;

// What the controller's channel A carries: 16-bit samples, a stereo pair for playback, mono for capture.
const WORD kLinkBits = 16;
const WORD kLinkOutChannels = 2;
const WORD kLinkInChannels = 1;

const WORD kManufacturer = 1;
const WORD kProductOut = 0x18;
const WORD kProductIn = 0x17;
const DWORD kDriverVersion = 1;
const DWORD kFormats = 0xFFF;
const WORD kCapsChannels = 2;

const DWORD kCaptureSettleMs = 100;
const DWORD kMsPerSecond = 1000;
const DWORD kDirections = 2;

const WCHAR *DirName(WAPI_INOUT d) { return d == WAPI_IN ? TEXT("in") : TEXT("out"); }

// The converter choice relies on this check: once it passes, "not 8 bits" means 16 and "not mono"
// means stereo.
bool FormatAccepted(const WAVEFORMATEX &f) {
    return f.wFormatTag == WAVE_FORMAT_PCM && (f.nChannels == 1 || f.nChannels == 2) &&
           PDD_RateSupported(f.nSamplesPerSec) && (f.wBitsPerSample == 8 || f.wBitsPerSample == 16);
}

// Capture page bytes: 2 x rate x latency / 1000 in 64 bits, at most one page.
DWORD CapturePageBytes(DWORD rate) {
    ULONGLONG bytes = 2ull * rate * g_dwCaptureLatency / kMsPerSecond;
    return bytes > AUDIO_PAGE_BYTES ? AUDIO_PAGE_BYTES : (DWORD)bytes;
}

// Source and destination swap with the direction: playback converts from the client's format to
// the link's, capture from the link's to the client's. The caller must have checked dir, which
// indexes g_Format here.
void ChooseConverters(WAPI_INOUT dir, const WAVEFORMATEX &f) {
    bool mono = f.nChannels == 1;
    PT_WAVE_FORMAT_INFO info = &g_Format[dir];
    if (dir == WAPI_OUT) {
        info->wSrcBits = f.wBitsPerSample;
        info->wSrcChannels = f.nChannels;
        info->wDstBits = kLinkBits;
        info->wDstChannels = kLinkOutChannels;
        info->dwPageBytes = AUDIO_PAGE_BYTES;
        if (f.wBitsPerSample == 8) {
            g_pfnFillOut = mono ? FillOut8Mono : FillOut8Stereo;
        } else {
            g_pfnFillOut = mono ? FillOut16Mono : FillOut16Stereo;
        }
    } else {
        info->wSrcBits = kLinkBits;
        info->wSrcChannels = kLinkInChannels;
        info->wDstBits = f.wBitsPerSample;
        info->wDstChannels = f.nChannels;
        // Capture pages are cut to the latency because a page's data can only be passed on once it
        // is full; playback uses whole pages.
        info->dwPageBytes = CapturePageBytes(f.nSamplesPerSec);
        if (f.wBitsPerSample == 8) {
            g_pfnGetIn = mono ? GetIn8Mono : GetIn8Stereo;
        } else {
            g_pfnGetIn = mono ? GetIn16Mono : GetIn16Stereo;
        }
    }
}

template <class CAPS>
void FillCommonCaps(CAPS *caps, WORD pid) {
    // Fields not set below, including those that only one of the two record types has, reach the
    // caller as zero.
    memset(caps, 0, sizeof(*caps));
    caps->wMid = kManufacturer;
    caps->wPid = pid;
    caps->vDriverVersion = kDriverVersion;
    _snwprintf(caps->szPname, MAXPNAMELEN, TEXT("AC '97  Stereo (%hs)"), __DATE__);
    // _snwprintf leaves out the terminator when the text fills or exceeds the buffer, so the last
    // character is forced to zero.
    caps->szPname[MAXPNAMELEN - 1] = 0;
    caps->dwFormats = kFormats;
    caps->wChannels = kCapsChannels;
}

PWAVEHDR Headers(DWORD p) { return (PWAVEHDR)(uintptr_t)p; }

}  // namespace

void PDD_BuildVolumeTable(void) {
    // Each pair of steps shares one value: entries 10 and 11 both get (63 - 10) >> 1 = 26. The
    // signed subtraction goes negative from entry 64 on, beyond any index PDD_SetVolume can form.
    for (DWORD i = 0; i + 1 < kVolumeTableSize; i += 2) {
        USHORT v = (USHORT)((kVolumeMax - (int)i) >> 1);
        g_VolumeTable[i] = v;
        g_VolumeTable[i + 1] = v;
    }
    // Must follow the loop, which also writes these entries: entry 6 changes from 28 to 31, while
    // entry 7 keeps 28.
    memcpy(g_VolumeTable, kVolumeTop, sizeof(kVolumeTop));
}

// The low half of the word sets the low byte of the register, the high half the high byte. For
// 0xEEEEEEEE each half gives index 0xEEEE >> 10 = 59 and table value 2, so the word is 0x0202.
// Bits under AC97_VOLUME_KEEP_BITS are carried over from the register, and a failed read returns
// 0.
USHORT PDD_SetVolume(DWORD dwVolume) {
    USHORT a = g_VolumeTable[(dwVolume & kVolumeHalfMask) >> kVolumeIndexShift];
    USHORT b = g_VolumeTable[(dwVolume >> kVolumeHalfShift) >> kVolumeIndexShift];
    USHORT value = (USHORT)((b << kVolumeRightShift) | a);
    USHORT old = 0;
    if (!AC97_ReadCodecRetry(AC97_OUTPUT_VOLUME, &old)) return 0;  // never write a guess
    return AC97_WriteCodecRetry(AC97_OUTPUT_VOLUME,
                                (USHORT)((old & AC97_VOLUME_KEEP_BITS) | (value & AC97_VOLUME_FIELDS)));
}

MMRESULT PDD_WaveOpen(WAPI_INOUT apidir, PWAVEFORMATEX pFormat, BOOL bQuery) {
    WAVEFORMATEX f;
    if (pFormat == NULL) return WAVERR_BADFORMAT;
    // All later steps use this local copy, so the values that were checked are the values applied.
    memcpy(&f, pFormat, sizeof(f));
    if (!FormatAccepted(f)) {
        DEBUGMSG(ZONE_ERROR, (TEXT("return bad format\r\n ")));
        return WAVERR_BADFORMAT;
    }
    // A query ends here, before the direction and in-use checks, so it changes no state and can
    // succeed while the direction is open.
    if (bQuery) {
        DEBUGMSG(ZONE_VERBOSE, (TEXT("Format Query\r\n ")));
        return MMSYSERR_NOERROR;
    }
    if ((DWORD)apidir >= kDirections) {
        DEBUGMSG(ZONE_VERBOSE, (TEXT("Invalid Direction\r\n ")));
        return WAVERR_BADFORMAT;
    }
    if (g_Format[apidir].dwInUse) {
        DEBUGMSG(ZONE_ERROR, (TEXT("channel already in use\r\n")));
        return MMSYSERR_ALLOCATED;
    }
    // Claimed before any converter or codec register changes, so a second open is turned away
    // above without disturbing the running stream.
    g_Format[apidir].dwInUse = 1;
    ChooseConverters(apidir, f);
    // Comes before the rate is set because an AC'97 codec accepts rates other than 48 kHz only
    // with variable rate audio enabled.
    if (!AC97_WriteCodecRetry(AC97_EXT_AUDIO_CTRL, AC97_VRA_ON)) DEBUGMSG(ZONE_ERROR, (TEXT("-- Bad VRA Value \r\n")));
    if (!PDD_SetSampleRate((USHORT)f.nSamplesPerSec, (DWORD)apidir)) {
        NKDbgPrintfW(TEXT("return bad sample rate:\r\n "));
        return MMSYSERR_NOTSUPPORTED;
    }
    if (apidir == WAPI_OUT) {
        PDD_CodecPowerDown(AC97_PD_DAC, FALSE);
        PDD_MuteOutput(FALSE, NULL);
    } else {
        PDD_MuteInput(FALSE, NULL);
        PDD_CodecPowerDown(AC97_PD_ADC, FALSE);
        // Gives the input path time to settle after the ADC is powered, so an open for capture
        // blocks for 100 ms.
        Sleep(kCaptureSettleMs);
    }
    return MMSYSERR_NOERROR;
}

MMRESULT PDD_WaveGetDevCaps(WAPI_INOUT apidir, PVOID pCaps, DWORD dwSize) {
    if (pCaps == NULL) return MMSYSERR_INVALPARAM;
    if (apidir == WAPI_OUT) {
        DEBUGMSG(ZONE_VERBOSE, (TEXT("API_OUT\r\n")));
        WAVEOUTCAPS caps;
        FillCommonCaps(&caps, kProductOut);
        // Copies no more than the caller's size, so a shorter buffer receives a truncated record
        // and a size of 0 receives nothing.
        memcpy(pCaps, &caps, dwSize < sizeof(caps) ? dwSize : sizeof(caps));
    } else {
        DEBUGMSG(ZONE_VERBOSE, (TEXT("API_IN\r\n")));
        WAVEINCAPS caps;
        FillCommonCaps(&caps, kProductIn);
        memcpy(pCaps, &caps, dwSize < sizeof(caps) ? dwSize : sizeof(caps));
    }
    return MMSYSERR_NOERROR;
}

DWORD PDD_WaveProc(WAPI_INOUT apidir, DWORD dwCode, DWORD dwParam1, DWORD dwParam2) {
    DEBUGMSG(ZONE_VERBOSE, (TEXT("PDD_WaveProc: ")));
    bool in = apidir == WAPI_IN;
    bool known = (DWORD)apidir < kDirections;
    // Open and standby pass with an unknown direction because PDD_WaveOpen and wavestandby test it
    // themselves. The other cases index g_Format or treat "not in" as playback, so they depend on
    // this filter.
    if (!known && dwCode != WPDM_OPEN && dwCode != WPDM_STANDBY) return MMSYSERR_NOTSUPPORTED;
    DWORD r = MMSYSERR_NOERROR;
    switch (dwCode) {
    case WPDM_CLOSE:
        if (in) {
            // Capture is stopped before its path is muted and powered down, and only when it is
            // open.
            if (g_Format[WAPI_IN].dwInUse) PDD_WaveInStop(NULL);
            PDD_MuteInput(TRUE, NULL);
            PDD_CodecPowerDown(AC97_PD_ADC, TRUE);
        } else {
            PDD_MuteOutput(TRUE, NULL);
            PDD_CodecPowerDown(AC97_PD_DAC, TRUE);
        }
        // Cleared last, so the direction becomes available to a new open only after its path is
        // down.
        g_Format[apidir].dwInUse = 0;
        DEBUGMSG(ZONE_VERBOSE, (TEXT("....close %s\r\n"), DirName(apidir)));
        break;
    case WPDM_CONTINUE:
        DEBUGMSG(ZONE_VERBOSE, (TEXT("....continue %s\r\n"), DirName(apidir)));
        if (in) {
            PDD_WaveInContinue(Headers(dwParam1));
        } else {
            PDD_WaveOutContinue(Headers(dwParam1));
        }
        break;
    case WPDM_ENDOFDATA:
        DEBUGMSG(ZONE_VERBOSE, (TEXT("....endofdata\r\n")));
        if (in) return MMSYSERR_NOTSUPPORTED;
        PDD_WaveOutEndOfData();
        break;
    case WPDM_GETDEVCAPS:
        DEBUGMSG(ZONE_VERBOSE, (TEXT("....getdevcaps\r\n")));
        r = PDD_WaveGetDevCaps(apidir, (PVOID)(uintptr_t)dwParam1, dwParam2);
        break;
    case WPDM_GETVOLUME:
        DEBUGMSG(ZONE_VERBOSE, (TEXT("....getvolume\r\n")));
        if (dwParam1 == 0) return MMSYSERR_INVALPARAM;
        // Reports the word last requested, not the codec's coarser setting; memcpy allows an
        // unaligned destination.
        memcpy((PVOID)(uintptr_t)dwParam1, &g_dwVolume, sizeof(g_dwVolume));
        break;
    case WPDM_OPEN:
        DEBUGMSG(ZONE_VERBOSE, (TEXT("....open %s\r\n"), DirName(apidir)));
        r = PDD_WaveOpen(apidir, (PWAVEFORMATEX)(uintptr_t)dwParam1, dwParam2 != 0);
        break;
    case WPDM_PAUSE:
        DEBUGMSG(ZONE_VERBOSE, (TEXT("....pause\r\n")));
        if (in) return MMSYSERR_NOTSUPPORTED;
        PDD_WaveOutPause();
        break;
    case WPDM_RESTART:
        DEBUGMSG(ZONE_VERBOSE, (TEXT("....restart\r\n")));
        if (in) return MMSYSERR_NOTSUPPORTED;
        PDD_WaveOutRestart(Headers(dwParam1));
        break;
    case WPDM_SETVOLUME:
        DEBUGMSG(ZONE_VERBOSE, (TEXT("....setvolume %d\r\n"), dwParam1));
        g_dwVolume = dwParam1;
        PDD_SetVolume(g_dwVolume);
        break;
    case WPDM_STANDBY:
        DEBUGMSG(ZONE_VERBOSE, (TEXT("....standby\r\n")));
        wavestandby((DWORD)apidir);
        break;
    case WPDM_START:
        DEBUGMSG(ZONE_VERBOSE, (TEXT("....start %s\r\n"), DirName(apidir)));
        if (in) {
            PDD_WaveInStart(Headers(dwParam1));
        } else {
            PDD_WaveOutStart(Headers(dwParam1));
        }
        break;
    case WPDM_STOP:
        DEBUGMSG(ZONE_VERBOSE, (TEXT("....stop  %s\r\n"), DirName(apidir)));
        if (in) {
            PDD_WaveInStop(Headers(dwParam1));
        } else {
            private_WaveOutStop();
        }
        break;
    default:
        DEBUGMSG(ZONE_VERBOSE, (TEXT("....unsupported\r\n")));
        r = MMSYSERR_NOTSUPPORTED;
        break;
    }
    return r;
}
