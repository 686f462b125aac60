// AC97 audio layer: controller registers, codec registers, page descriptors and queues, the format
// records, and the functions its modules give each other.
#pragma once

#include "ce_platform.h"
#include "kv_regs.h"
#include "wave_pdd.h"

// ---- AC97 controller ----------------------------------------------------------------------------------
#define KV40_BASE_AC97C 0xFFFA0000u
#define KV40_ID_AC97C 18u
#define AC97C_WINDOW_SIZE PDC_WINDOW_END  // 0x128: the controller and its PDC
// The peripheral number doubles as a bit position: 1 << 18 = 0x40000.
#define AC97C_CLOCK_BIT (1u << KV40_ID_AC97C)

#define AC97C_MR 0x08u
#define AC97C_ICA 0x10u
#define AC97C_OCA 0x14u
#define AC97C_CASR 0x28u
#define AC97C_CAMR 0x2Cu
#define AC97C_CORHR 0x40u
#define AC97C_COTHR 0x44u
#define AC97C_COSR 0x48u
#define AC97C_IER 0x54u
#define AC97C_IDR 0x58u

#define AC97C_MR_ENA 0x1u
// Variable rate needs both ends: this bit in the controller and AC97_VRA_ON in the codec.
#define AC97C_MR_VRA 0x4u
#define AC97C_MR_VALUE (AC97C_MR_ENA | AC97C_MR_VRA)  // 5
#define AC97C_ICA_SLOT3_A 0x1u                         // capture: slot 3 to channel A
// Each slot has a three-bit field and channel A is code 1: slot 3 gives 1 and slot 4 gives 1 << 3
// = 8, together 9. Capture maps slot 3 alone, so it takes one sample per frame.
#define AC97C_OCA_SLOTS34_A 0x9u                       // playback: slots 3 and 4 to channel A
// The low 4 is the same bit as AC97C_UNRUN: the mode register takes its interrupt enables at the
// positions used by the channel A masks below.
#define AC97C_CAMR_SETUP 0x620004u  // channel A on, 16-bit samples, DMA on, underrun interrupt
// Ones written to AC97C_IDR switch interrupts off and zeros change nothing, so all ones masks
// every source without reading the mask first.
#define AC97C_IDR_ALL 0xFFFFFFFFu
#define AC97C_IER_CAEVT 0x8u        // channel A events

#define AC97C_COSR_TXRDY 0x1u
#define AC97C_COSR_RXRDY 0x10u

// Set for a codec read, clear for a write. Reading register 0x26 sends 0x800000 | 0x26 << 16 =
// 0xA60000; a write carries its value in the low 16 bits.
#define AC97C_COTHR_READ 0x800000u
#define AC97C_COTHR_INDEX_SHIFT 16
// The index fills bits 16 to 22. An index of 0x80 would land on bit 23 and turn a write into a
// read.
#define AC97_REGISTER_MAX 0x7Fu

// Channel A status and mask bits.
#define AC97C_UNRUN 0x4u
#define AC97C_OVRUN 0x20u
#define AC97C_ENDTX 0x400u
#define AC97C_TXBUFE 0x800u
#define AC97C_ENDRX 0x4000u
#define AC97C_RXBUFF 0x8000u
// Union of the two direction masks below: 0xC04 | 0xC020 = 0xCC24. It is a literal, so a bit added
// to either mask must be added here too.
#define AC97C_EVENTS 0xCC24u
#define AC97C_OUT_INTERRUPTS (AC97C_ENDTX | AC97C_TXBUFE | AC97C_UNRUN)    // 0xC04
#define AC97C_IN_INTERRUPTS (AC97C_ENDRX | AC97C_RXBUFF | AC97C_OVRUN)     // 0xC020

// ---- Codec registers ----------------------------------------------------------------------------------
#define AC97_OUTPUT_VOLUME 0x04u
#define AC97_PC_BEEP_VOLUME 0x0Au
#define AC97_PHONE_VOLUME 0x0Cu
#define AC97_MIC_VOLUME 0x0Eu
#define AC97_LINE_IN_VOLUME 0x10u
#define AC97_CD_VOLUME 0x12u
#define AC97_VIDEO_VOLUME 0x14u
#define AC97_AUX_VOLUME 0x16u
#define AC97_PCM_OUT_VOL 0x18u
#define AC97_RECORD_SELECT 0x1Au
#define AC97_RECORD_GAIN 0x1Cu
#define AC97_GENERAL_PURPOSE 0x20u
#define AC97_POWERDOWN 0x26u
#define AC97_EXT_AUDIO_CTRL 0x2Au
#define AC97_DAC_RATE 0x2Cu
#define AC97_ADC_RATE 0x32u
#define AC97_VENDOR_ID1 0x7Cu
#define AC97_VENDOR_ID2 0x7Eu

#define AC97_MUTE 0x8000u
#define AC97_VRA_ON 0x1u
// Power-down bits work inverted: a set bit switches the converter off. Both converters off is
// 0x300.
#define AC97_PD_ADC 0x100u
#define AC97_PD_DAC 0x200u
#define AC97_RECORD_SELECT_MIC 0x0000u
#define AC97_RECORD_GAIN_MAX 0x0F0Fu
// AC97_MUTE plus bit 6, the microphone boost, so the boost is already selected while the input is
// silent.
#define AC97_MIC_MUTED_BOOST 0x8040u
#define AC97_GENERAL_PURPOSE_VALUE 0x2200u
#define AC97_PCM_OUT_LEVEL 0x0404u
// Exact complement of AC97_VOLUME_FIELDS: together they make 0xFFFF. The mute bit 0x8000 is among
// the kept bits, so replacing only the volume fields does not unmute.
#define AC97_VOLUME_KEEP_BITS 0xC0C0u
#define AC97_VOLUME_FIELDS 0x3F3Fu

#define AC97_DEFAULT_RATE 48000u

// ---- Pages and queues ---------------------------------------------------------------------------------
#define AUDIO_DMA_BYTES 0x8000u
#define AUDIO_PAGE_BYTES 4096u
// Two directions of 4 pages of 4096 bytes take 32768 bytes, exactly AUDIO_DMA_BYTES, so the three
// values must change together.
#define AUDIO_PAGES_PER_DIRECTION 4u
// Equal to the pages of one direction, so a single queue can hold them all while the others are
// empty.
#define AUDIO_QUEUE_CAPACITY 4u
#define AUDIO_DEFAULT_CAPTURE_LATENCY 20u  // ms

typedef struct _AUDIO_PAGE {
    // The same memory under two addresses: the processor uses this one, the DMA controller needs
    // dwPhys.
    PBYTE pVirt;
    DWORD dwPhys;
    DWORD dwBytes;  // valid (playback) or wanted (capture) bytes
    DWORD dwIndex;
} AUDIO_PAGE, *PAUDIO_PAGE;
// Four 4-byte fields; it holds only where pointers are 32 bits wide.
static_assert(sizeof(AUDIO_PAGE) == 16, "page descriptor is 16 bytes");

typedef struct _AUDIO_QUEUE {
    DWORD dwSize;
    DWORD dwCount;
    // Equal read and write positions can mean empty or full; the count tells the two apart.
    DWORD dwRead;
    DWORD dwWrite;
    CRITICAL_SECTION cs;
    // Pointers only: the descriptors themselves stay in g_OutPages and g_InPages.
    PAUDIO_PAGE *ppItems;
} AUDIO_QUEUE, *PAUDIO_QUEUE;

KV_BEGIN_C

BOOL QUEUE_Init(DWORD dwCapacity, PAUDIO_QUEUE pQueue);
BOOL QUEUE_Reset(PAUDIO_QUEUE pQueue);
PAUDIO_PAGE QUEUE_Pop(PAUDIO_QUEUE pQueue);
BOOL QUEUE_Push(PAUDIO_QUEUE pQueue, PAUDIO_PAGE pPage);
BOOL QUEUE_Free(PAUDIO_QUEUE pQueue);
// Pages in the queue whose byte count is not 0.
DWORD QUEUE_CountLoaded(PAUDIO_QUEUE pQueue);

// ---- Formats and converters ---------------------------------------------------------------------------
typedef void (*PFN_AUDIO_CONVERT)(PBYTE pDst, const BYTE *pSrc, DWORD dwFrames);

typedef struct _T_WAVE_FORMAT_INFO {
    WORD wSrcBits;
    WORD wDstBits;
    WORD wSrcChannels;
    WORD wDstChannels;
    DWORD dwInUse;
    DWORD dwPageBytes;
} T_WAVE_FORMAT_INFO, *PT_WAVE_FORMAT_INFO;

// The eight converters share one signature so that g_pfnFillOut and g_pfnGetIn can point to the
// one that fits the format. The count is in frames because bytes differ between the sides: 100
// frames are 100 bytes in 8-bit mono but 400 in 16-bit stereo.
void FillOut8Mono(PBYTE pDst, const BYTE *pSrc, DWORD dwFrames);
void FillOut8Stereo(PBYTE pDst, const BYTE *pSrc, DWORD dwFrames);
void FillOut16Mono(PBYTE pDst, const BYTE *pSrc, DWORD dwFrames);
void FillOut16Stereo(PBYTE pDst, const BYTE *pSrc, DWORD dwFrames);
void GetIn8Mono(PBYTE pDst, const BYTE *pSrc, DWORD dwFrames);
void GetIn8Stereo(PBYTE pDst, const BYTE *pSrc, DWORD dwFrames);
void GetIn16Mono(PBYTE pDst, const BYTE *pSrc, DWORD dwFrames);
void GetIn16Stereo(PBYTE pDst, const BYTE *pSrc, DWORD dwFrames);

// ---- Shared state (one set per loaded library) --------------------------------------------------------
typedef BOOL (*PFN_CODEC_READ)(BYTE bRegister, PUSHORT pValue);
typedef BOOL (*PFN_CODEC_WRITE)(BYTE bRegister, USHORT wValue);

extern PBYTE g_pAc97Regs;
extern HANDLE g_hAcLinkMutex;
// Fits both AC97_ReadCodec and AC97_ReadCodecLocked, so the kind of access can be switched without
// touching the callers.
extern PFN_CODEC_READ g_pfnReadCodec;
extern PFN_CODEC_WRITE g_pfnWriteCodec;
extern USHORT g_wDacRate;
extern USHORT g_wAdcRate;
extern DWORD g_dwCaptureLatency;
extern DWORD g_dwVolume;
// Declared without a bound, so sizeof does not work on it here.
extern USHORT g_VolumeTable[];
extern CRITICAL_SECTION g_csEngine;
// A direction is used as the index, so only 0 and 1 are valid.
extern T_WAVE_FORMAT_INFO g_Format[2];  // by direction
extern PFN_AUDIO_CONVERT g_pfnFillOut;
extern PFN_AUDIO_CONVERT g_pfnGetIn;
extern AUDIO_PAGE g_OutPages[AUDIO_PAGES_PER_DIRECTION];
extern AUDIO_PAGE g_InPages[AUDIO_PAGES_PER_DIRECTION];
extern AUDIO_QUEUE g_OutFree, g_OutFilled, g_OutDma;
extern AUDIO_QUEUE g_InFree, g_InDma, g_InDone;

// The offset is in bytes and is added before the cast; added after it, 0x28 would reach 0xA0.
// Volatile makes each poll of a status register a real read. g_pAc97Regs must be mapped first.
#define AC97_REG(off) ((volatile ULONG *)(g_pAc97Regs + (off)))

// ---- Codec access and rates ---------------------------------------------------------------------------
BOOL AC97_WriteCodec(BYTE bRegister, USHORT wValue);
BOOL AC97_ReadCodec(BYTE bRegister, PUSHORT pValue);
BOOL AC97_WriteCodecLocked(BYTE bRegister, USHORT wValue);
BOOL AC97_ReadCodecLocked(BYTE bRegister, PUSHORT pValue);
// The retry forms return USHORT, not BOOL, so they do not fit the codec function pointers.
USHORT AC97_WriteCodecRetry(BYTE bRegister, USHORT wValue);
USHORT AC97_ReadCodecRetry(BYTE bRegister, PUSHORT pValue);
void AC97_UseLockedAccess(BOOL bLocked);
BOOL PDD_SetSampleRate(USHORT wRate, DWORD dwDirection);
BOOL PDD_StopDma(DWORD dwDirection);
// Takes the whole DWORD: ask before narrowing a rate for PDD_SetSampleRate, since 113536 cut to 16
// bits becomes 48000.
BOOL PDD_RateSupported(DWORD dwRate);
// Prints the consistency-check line for this module.
void PDD_DebugCheckFailed(int line);

// ---- Initialisation and power -------------------------------------------------------------------------
BOOL PDD_CodecPowerOn(void);
void PDD_CodecPowerDown(USHORT wMask, BOOL bPowerDown);
void wavestandby(DWORD dwDirection);
USHORT PDD_MuteOutput(BOOL bMute, PDWORD pWasMuted);
USHORT PDD_MuteInput(BOOL bMute, PDWORD pWasMuted);
void PDD_AudioPowerOff(void);
void PDD_BuildVolumeTable(void);
USHORT PDD_SetVolume(DWORD dwVolume);

// ---- Page engine --------------------------------------------------------------------------------------
DWORD PDD_AudioFillBuffer(PWAVEHDR pwh, PBYTE pPage, DWORD dwPageBytes);
void PDD_AdvancePlayed(PWAVEHDR pwh, DWORD dwSourceBytes);
DWORD PDD_AudioGetBuffer(PWAVEHDR pwh, PBYTE pPage, DWORD dwPageBytes);
void PDD_WaveOutStart(PWAVEHDR pwh);
void PDD_WaveOutContinue(PWAVEHDR pwh);
void PDD_WaveOutRestart(PWAVEHDR pwh);
void PDD_WaveOutPause(void);
void PDD_WaveOutEndOfData(void);
void private_WaveOutStop(void);
void PDD_WaveInStart(PWAVEHDR pwh);
void PDD_WaveInContinue(PWAVEHDR pwh);
void PDD_WaveInStop(PWAVEHDR pwh);
void PDD_ResetEngineState(void);

// ---- Messages -----------------------------------------------------------------------------------------
MMRESULT PDD_WaveOpen(WAPI_INOUT apidir, PWAVEFORMATEX pFormat, BOOL bQuery);
MMRESULT PDD_WaveGetDevCaps(WAPI_INOUT apidir, PVOID pCaps, DWORD dwSize);

KV_END_C
