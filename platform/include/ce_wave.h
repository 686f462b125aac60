// The platform's wave audio records and the wave message request of a wave device ("WAV1:").
#pragma once

#include <stddef.h>

#include "ce_types.h"

// ---- Formats ------------------------------------------------------------------------------------------
#define WAVE_FORMAT_PCM 1

#pragma pack(push, 1)
typedef struct _WAVEFORMATEX {
    WORD wFormatTag;
    WORD nChannels;
    DWORD nSamplesPerSec;
    DWORD nAvgBytesPerSec;
    WORD nBlockAlign;
    WORD wBitsPerSample;
    WORD cbSize;
} WAVEFORMATEX, *PWAVEFORMATEX, *LPWAVEFORMATEX;
#pragma pack(pop)
static_assert(sizeof(WAVEFORMATEX) == 18, "wave format record is 18 bytes");
static_assert(offsetof(WAVEFORMATEX, wBitsPerSample) == 14, "wave format layout");

// ---- Wave headers -------------------------------------------------------------------------------------
typedef struct _WAVEHDR {
    LPSTR lpData;
    DWORD dwBufferLength;
    DWORD dwBytesRecorded;
    DWORD dwUser;
    DWORD dwFlags;
    DWORD dwLoops;
    struct _WAVEHDR *lpNext;
    DWORD reserved;
} WAVEHDR, *PWAVEHDR, *LPWAVEHDR;
static_assert(sizeof(WAVEHDR) == 32, "wave header is 32 bytes");

#define WHDR_DONE 0x00000001u
#define WHDR_PREPARED 0x00000002u
#define WHDR_INQUEUE 0x00000010u

// ---- Capabilities -------------------------------------------------------------------------------------
#define MAXPNAMELEN 32

typedef struct _WAVEOUTCAPS {
    WORD wMid;
    WORD wPid;
    DWORD vDriverVersion;
    WCHAR szPname[MAXPNAMELEN];
    DWORD dwFormats;
    WORD wChannels;
    WORD wReserved1;
    DWORD dwSupport;
} WAVEOUTCAPS, *PWAVEOUTCAPS;
static_assert(sizeof(WAVEOUTCAPS) == 84, "output capabilities record is 84 bytes");

typedef struct _WAVEINCAPS {
    WORD wMid;
    WORD wPid;
    DWORD vDriverVersion;
    WCHAR szPname[MAXPNAMELEN];
    DWORD dwFormats;
    WORD wChannels;
    WORD wReserved1;
} WAVEINCAPS, *PWAVEINCAPS;
static_assert(sizeof(WAVEINCAPS) == 80, "input capabilities record is 80 bytes");

// ---- Results ------------------------------------------------------------------------------------------
typedef DWORD MMRESULT;
#define MMSYSERR_NOERROR 0u
#define MMSYSERR_ERROR 1u
#define MMSYSERR_BADDEVICEID 2u
#define MMSYSERR_ALLOCATED 4u
#define MMSYSERR_INVALHANDLE 5u
#define MMSYSERR_NOMEM 7u
#define MMSYSERR_NOTSUPPORTED 8u
#define MMSYSERR_INVALFLAG 10u
#define MMSYSERR_INVALPARAM 11u
#define WAVERR_BADFORMAT 32u
#define WAVERR_STILLPLAYING 33u

// ---- The wave message request -------------------------------------------------------------------------
#define FILE_DEVICE_SOUND 0x0000001Du
// In: MMDRV_MESSAGE_PARAMS; out: the DWORD result (MMRESULT or a message's value).
#define IOCTL_WAV_MESSAGE CTL_CODE(FILE_DEVICE_SOUND, 3, METHOD_BUFFERED, FILE_ANY_ACCESS)
// In: WAV_PRIVATE_MESSAGE; out: the DWORD result of the driver's private request.
#define IOCTL_WAV_PRIVATE_MESSAGE CTL_CODE(FILE_DEVICE_SOUND, 4, METHOD_BUFFERED, FILE_ANY_ACCESS)

typedef struct _MMDRV_MESSAGE_PARAMS {
    UINT uDeviceId;
    UINT uMsg;
    DWORD dwUser;
    DWORD dwParam1;
    DWORD dwParam2;
} MMDRV_MESSAGE_PARAMS, *PMMDRV_MESSAGE_PARAMS;
static_assert(sizeof(MMDRV_MESSAGE_PARAMS) == 20, "wave message record is 20 bytes");

typedef struct _WAV_PRIVATE_MESSAGE {
    DWORD dwMessage;
    DWORD dwParam1;
    DWORD dwParam2;
} WAV_PRIVATE_MESSAGE, *PWAV_PRIVATE_MESSAGE;
static_assert(sizeof(WAV_PRIVATE_MESSAGE) == 12, "private wave message record is 12 bytes");

// Open: dwParam1 points to a WAVEOPENDESC, dwParam2 carries the flags.
typedef struct _WAVEOPENDESC {
    HANDLE hWave;
    LPWAVEFORMATEX lpFormat;
    DWORD dwCallback;  // with CALLBACK_EVENT: the event signalled whenever a header comes back done
    DWORD dwInstance;
} WAVEOPENDESC, *PWAVEOPENDESC;
static_assert(sizeof(WAVEOPENDESC) == 16, "open record is 16 bytes");

#define WAVE_FORMAT_QUERY 0x00000001u
#define CALLBACK_EVENT 0x00050000u

// Output messages (dwParam1 / dwParam2).
#define WODM_GETNUMDEVS 3u
#define WODM_GETDEVCAPS 4u   // WAVEOUTCAPS pointer / its size
#define WODM_OPEN 5u         // WAVEOPENDESC pointer / flags
#define WODM_CLOSE 6u
#define WODM_WRITE 9u        // WAVEHDR pointer / its size
#define WODM_PAUSE 10u
#define WODM_RESTART 11u
#define WODM_RESET 12u
#define WODM_GETVOLUME 16u   // DWORD pointer
#define WODM_SETVOLUME 17u   // volume word

// Input messages.
#define WIDM_GETNUMDEVS 50u
#define WIDM_GETDEVCAPS 51u  // WAVEINCAPS pointer / its size
#define WIDM_OPEN 52u        // WAVEOPENDESC pointer / flags
#define WIDM_CLOSE 53u
#define WIDM_ADDBUFFER 56u   // WAVEHDR pointer / its size
#define WIDM_START 57u
#define WIDM_STOP 58u
#define WIDM_RESET 59u
