// The interface between the wave library and the audio layer of a wave driver: the functions the layer
// defines and the library calls, the messages of PDD_WaveProc, the interrupt state byte and the debug
// zones the library's record gives the driver.
#pragma once

#include "ce_platform.h"
#include "ce_wave.h"

// Direction of a stream.
typedef enum _WAPI_INOUT { WAPI_IN = 0, WAPI_OUT = 1 } WAPI_INOUT;

// Messages of PDD_WaveProc (parameter 1 / parameter 2).
#define WPDM_CLOSE 1u
#define WPDM_CONTINUE 2u    // header chain
#define WPDM_ENDOFDATA 3u
#define WPDM_GETDEVCAPS 4u  // capabilities record / its size
#define WPDM_GETVOLUME 5u   // DWORD pointer
#define WPDM_OPEN 6u        // WAVEFORMATEX pointer / query flag
#define WPDM_PAUSE 7u
#define WPDM_RESTART 8u     // header chain
#define WPDM_SETVOLUME 9u   // volume word
#define WPDM_STANDBY 10u
#define WPDM_START 11u      // header chain
#define WPDM_STOP 12u       // header chain (capture) or nothing

// State byte of PDD_AudioGetInterruptType: playback in the high four bits, capture in the low four.
#define AUDIO_STATE_OUT_MASK 0xF0u
#define AUDIO_STATE_OUT_PLAYING 0x10u  // continue with the header chain (end of data when none is left)
#define AUDIO_STATE_OUT_STOPPED 0x30u  // standby and end
#define AUDIO_STATE_IN_MASK 0x0Fu
#define AUDIO_STATE_IN_RECORDING 0x01u  // continue with the header chain
#define AUDIO_STATE_IN_OVERFLOW 0x02u   // start again
#define AUDIO_STATE_IN_STOPPED 0x03u    // standby

// Debug zones of the wave driver (the library's record).
#define WAVE_ZONE_BIT_TEST 0
#define WAVE_ZONE_BIT_PARAMS 1
#define WAVE_ZONE_BIT_VERBOSE 2
#define WAVE_ZONE_BIT_INTERRUPT 3
#define WAVE_ZONE_BIT_WODM 4
#define WAVE_ZONE_BIT_WIDM 5
#define WAVE_ZONE_BIT_PDD 6
#define WAVE_ZONE_BIT_MDD 7
#define WAVE_ZONE_BIT_ALLOC 8
#define WAVE_ZONE_BIT_FUNCTION 9
#define WAVE_ZONE_BIT_WARN 14
#define WAVE_ZONE_BIT_ERROR 15
#define ZONE_TEST DEBUGZONE(WAVE_ZONE_BIT_TEST)
#define ZONE_PARAMS DEBUGZONE(WAVE_ZONE_BIT_PARAMS)
#define ZONE_VERBOSE DEBUGZONE(WAVE_ZONE_BIT_VERBOSE)
#define ZONE_INTERRUPT DEBUGZONE(WAVE_ZONE_BIT_INTERRUPT)
#define ZONE_WODM DEBUGZONE(WAVE_ZONE_BIT_WODM)
#define ZONE_WIDM DEBUGZONE(WAVE_ZONE_BIT_WIDM)
#define ZONE_PDD DEBUGZONE(WAVE_ZONE_BIT_PDD)
#define ZONE_MDD DEBUGZONE(WAVE_ZONE_BIT_MDD)
#define ZONE_ALLOC DEBUGZONE(WAVE_ZONE_BIT_ALLOC)
#define ZONE_FUNCTION DEBUGZONE(WAVE_ZONE_BIT_FUNCTION)
#define ZONE_WARN DEBUGZONE(WAVE_ZONE_BIT_WARN)
#define ZONE_ERROR DEBUGZONE(WAVE_ZONE_BIT_ERROR)

KV_BEGIN_C

// The audio layer's system interrupt (SYSINTR_UNDEFINED until PDD_AudioInitialize obtains it).
extern DWORD gIntrAudio;

// Defined by the audio layer.
BOOL PDD_AudioInitialize(LPCWSTR lpszActiveKey);
void PDD_AudioDeinit(void);
void PDD_AudioSetPower(BOOL bPowerDown);
BYTE PDD_AudioGetInterruptType(void);
DWORD PDD_WaveProc(WAPI_INOUT apidir, DWORD dwCode, DWORD dwParam1, DWORD dwParam2);
DWORD PDD_AudioPrivateMessage(DWORD dwMessage, DWORD dwParam1, DWORD dwParam2);

// Defined by the library: the wave driver's exports.
DWORD WAV_Init(LPCWSTR pContext, LPVOID lpvBusContext);
BOOL WAV_Deinit(DWORD dwContext);
DWORD WAV_Open(DWORD dwContext, DWORD dwAccess, DWORD dwShare);
BOOL WAV_Close(DWORD dwOpen);
void WAV_PowerUp(DWORD dwContext);
void WAV_PowerDown(DWORD dwContext);
BOOL WAV_IOControl(DWORD dwOpen, DWORD dwCode, PBYTE pBufIn, DWORD dwLenIn, PBYTE pBufOut, DWORD dwLenOut,
                   PDWORD pdwActualOut);
// Library entry of the wave driver.
BOOL WaveDllEntry(HANDLE hInstance, DWORD dwReason, LPVOID lpReserved);

KV_END_C
