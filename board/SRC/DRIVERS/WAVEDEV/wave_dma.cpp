// DMA page engine: the pages of each direction circulate between their queues and channel A of the
// controller; the converters copy samples between the wave headers and the pages.
//
// A page leaves the in-DMA queue only once the channel no longer holds it: the channel holds its
// current page while TCR/RCR is not 0 and its next page while TNCR/RNCR is not 0, so the pages still in
// the queue beyond that count (the oldest first) are done, whatever the status flags say.
#include <string.h>

#include "wavepdd.h"

T_WAVE_FORMAT_INFO g_Format[2];
PFN_AUDIO_CONVERT g_pfnFillOut = FillOut16Stereo;
PFN_AUDIO_CONVERT g_pfnGetIn = GetIn16Mono;

namespace {

volatile BOOL g_bOutRunning = FALSE;
volatile BOOL g_bInRunning = FALSE;
DWORD g_dwPlayedBytes = 0;  // page bytes taken back from the DMA since the last continue

const DWORD kDirectionCapture = 0;
const DWORD kDirectionPlayback = 1;
const DWORD kSampleBytes = 2;  // the DMA counters count 16-bit samples
const int kSampleOffset = 128;
const int kSampleShift = 8;

PT_WAVE_FORMAT_INFO OutFormat() { return &g_Format[WAPI_OUT]; }
PT_WAVE_FORMAT_INFO InFormat() { return &g_Format[WAPI_IN]; }

const DWORD kBitsPerByte = 8;
DWORD SourceFrame(const T_WAVE_FORMAT_INFO *f) { return (DWORD)(f->wSrcBits / kBitsPerByte) * f->wSrcChannels; }
DWORD DestFrame(const T_WAVE_FORMAT_INFO *f) { return (DWORD)(f->wDstBits / kBitsPerByte) * f->wDstChannels; }

// Frames in a byte count: frame sizes are 1, 2 or 4 bytes, so a shift does it (a division costs more
// than the copy of a short run).
inline DWORD Frames(DWORD bytes, DWORD frame) {
    switch (frame) {
    case 1:
        return bytes;
    case 2:
        return bytes >> 1;
    case 4:
        return bytes >> 2;
    default:
        return bytes / frame;
    }
}

DWORD Reg(DWORD off) { return INREG32(AC97_REG(off)); }
void SetReg(DWORD off, DWORD value) { OUTREG32(AC97_REG(off), value); }
DWORD Counter(const AUDIO_PAGE *p) { return p->dwBytes / kSampleBytes; }

inline short Load16(const BYTE *p) {
    short s;
    memcpy(&s, p, sizeof(s));
    return s;
}
inline void Store16(PBYTE p, short s) { memcpy(p, &s, sizeof(s)); }
inline short Widen8(BYTE b) { return (short)((b - kSampleOffset) * (1 << kSampleShift)); }
inline BYTE Narrow16(short s) { return (BYTE)((s >> kSampleShift) + kSampleOffset); }

// Pages the channel still holds: current while its counter is not 0, next while its counter is not 0.
DWORD HeldPages(DWORD cr, DWORD ncr) { return (cr != 0 ? 1u : 0u) + (ncr != 0 ? 1u : 0u); }

// Pages a channel holds now, from its counters read current first: a page that moves on between the
// two reads is still counted as held, never the other way round.
DWORD ChannelHolds(DWORD crOffset, DWORD ncrOffset) {
    DWORD cr = Reg(crOffset);
    return HeldPages(cr, Reg(ncrOffset));
}

// The oldest page of a queue, or null.
PAUDIO_PAGE Front(PAUDIO_QUEUE q) {
    EnterCriticalSection(&q->cs);
    PAUDIO_PAGE p = q->dwCount > 0 ? q->ppItems[q->dwRead] : NULL;
    LeaveCriticalSection(&q->cs);
    return p;
}

// Playback: returns the in-DMA pages the channel no longer holds to the free queue, crediting them.
// The channel holds the newest 'held' pages that carry bytes; an empty page (a short sound's second
// page, loaded with counter 0) is never held.
void ReleasePlayedPages(DWORD held) {
    for (PAUDIO_PAGE p = Front(&g_OutDma); p != NULL; p = Front(&g_OutDma)) {
        if (p->dwBytes != 0 && QUEUE_CountLoaded(&g_OutDma) <= held) break;
        QUEUE_Pop(&g_OutDma);
        g_dwPlayedBytes += p->dwBytes;
        p->dwBytes = OutFormat()->dwPageBytes;
        QUEUE_Push(&g_OutFree, p);
    }
}

// Capture: moves the in-DMA pages the channel no longer holds to the done queue; returns how many.
DWORD ReleaseRecordedPages(DWORD held) {
    DWORD moved = 0;
    while (g_InDma.dwCount > held) {
        PAUDIO_PAGE p = QUEUE_Pop(&g_InDma);
        if (p == NULL) break;
        QUEUE_Push(&g_InDone, p);
        ++moved;
    }
    return moved;
}

void SetCamr(DWORD set, DWORD clear) {
    DWORD camr = Reg(AC97C_CAMR);
    SetReg(AC97C_CAMR, (camr & ~clear) | set);
}

void LoadTxCurrent(PAUDIO_PAGE p) {
    SetReg(PDC_TPR, p->dwPhys);
    SetReg(PDC_TCR, Counter(p));
    QUEUE_Push(&g_OutDma, p);
}

void LoadTxNext(PAUDIO_PAGE p) {
    SetReg(PDC_TNPR, p->dwPhys);
    SetReg(PDC_TNCR, Counter(p));
    QUEUE_Push(&g_OutDma, p);
}

void LoadRxCurrent(PAUDIO_PAGE p) {
    SetReg(PDC_RPR, p->dwPhys);
    SetReg(PDC_RCR, Counter(p));
    QUEUE_Push(&g_InDma, p);
}

void LoadRxNext(PAUDIO_PAGE p) {
    SetReg(PDC_RNPR, p->dwPhys);
    SetReg(PDC_RNCR, Counter(p));
    QUEUE_Push(&g_InDma, p);
}

// Playback part of the interrupt, with the engine lock held.
BYTE ServicePlayback(DWORD casr, DWORD status) {
    if (!g_bOutRunning) {
        SetCamr(0, AC97C_OUT_INTERRUPTS);
        return AUDIO_STATE_OUT_STOPPED;
    }
    if (status & AC97C_OUT_INTERRUPTS) {
        DWORD tcr = Reg(PDC_TCR), tncr = Reg(PDC_TNCR);
        ReleasePlayedPages(HeldPages(tcr, tncr));
        if (tcr == 0 && tncr == 0) {
            if (casr & AC97C_TXBUFE) DEBUGMSG(ZONE_PDD, (TEXT("ac97 TXBUFE\r\n")));
            PAUDIO_PAGE p1 = QUEUE_Pop(&g_OutFilled);
            if (p1 != NULL) {
                bool restart = (casr & AC97C_UNRUN) != 0;
                if (restart) SetReg(PDC_PTCR, PDC_PTCR_TXTDIS);
                LoadTxCurrent(p1);
                PAUDIO_PAGE p2 = QUEUE_Pop(&g_OutFilled);
                if (p2 != NULL) {
                    DEBUGMSG(ZONE_PDD, (TEXT("playing %d puis %d\r\n"), p1->dwIndex, p2->dwIndex));
                    LoadTxNext(p2);
                } else {
                    DEBUGMSG(ZONE_PDD, (TEXT("playing %d puis ...(C'est tout)\r\n"), p1->dwIndex));
                }
                if (restart) SetReg(PDC_PTCR, PDC_PTCR_TXTEN);
                SetCamr(AC97C_OUT_INTERRUPTS, 0);
            } else {
                DEBUGMSG(ZONE_PDD, (TEXT("int handler. No buffer to play in the Fifo\r\n")));
                SetCamr(0, AC97C_OUT_INTERRUPTS);
            }
        } else if (tncr == 0) {
            DEBUGMSG(ZONE_PDD, (TEXT("ac97 ENDTX\r\n")));
            PAUDIO_PAGE p = QUEUE_Pop(&g_OutFilled);
            if (p != NULL) {
                DEBUGMSG(ZONE_PDD, (TEXT("playing seulement %d \r\n"), p->dwIndex));
                LoadTxNext(p);
                SetCamr(AC97C_OUT_INTERRUPTS, 0);
            } else {
                DEBUGMSG(ZONE_PDD, (TEXT("int handler. No buffer to play in the Fifo\r\n")));
                SetCamr(0, AC97C_OUT_INTERRUPTS);
            }
        }
        // Both pages still held (a stale status right after a start): nothing to release or load.
    }
    if (status & AC97C_UNRUN) NKDbgPrintfW(TEXT("PDD_AudioGetInterruptType : Transmit Underrun\r\n"));
    return AUDIO_STATE_OUT_PLAYING;
}

// Capture part of the interrupt, with the engine lock held.
BYTE ServiceCapture(DWORD casr, DWORD status) {
    if (!g_bInRunning) {
        SetCamr(0, AC97C_IN_INTERRUPTS);
        return AUDIO_STATE_IN_STOPPED;
    }
    BYTE r = 0;
    DWORD moved = 0;
    if (status & AC97C_IN_INTERRUPTS) {
        DWORD rcr = Reg(PDC_RCR), rncr = Reg(PDC_RNCR);
        moved = ReleaseRecordedPages(HeldPages(rcr, rncr));
        if (rcr == 0 && rncr == 0) {
            if (casr & AC97C_RXBUFF) DEBUGMSG(ZONE_PDD, (TEXT("ac97 RXBUFF\r\n")));
            PAUDIO_PAGE p1 = QUEUE_Pop(&g_InFree);
            if (p1 != NULL) {
                LoadRxCurrent(p1);
                PAUDIO_PAGE p2 = QUEUE_Pop(&g_InFree);
                if (p2 != NULL) {
                    DEBUGMSG(ZONE_PDD, (TEXT("recording %d puis %d\r\n"), p1->dwIndex, p2->dwIndex));
                    LoadRxNext(p2);
                } else {
                    DEBUGMSG(ZONE_PDD, (TEXT("recording %d puis ...(C'est tout)\r\n"), p1->dwIndex));
                }
                SetCamr(AC97C_IN_INTERRUPTS, 0);
            } else {
                DEBUGMSG(ZONE_PDD, (TEXT("int handler. No buffer to record in the Fifo\r\n")));
                SetCamr(0, AC97C_IN_INTERRUPTS);
            }
        } else if (rncr == 0) {
            DEBUGMSG(ZONE_PDD, (TEXT("ac97 ENDRX\r\n")));
            PAUDIO_PAGE p = QUEUE_Pop(&g_InFree);
            if (p != NULL) {
                DEBUGMSG(ZONE_PDD, (TEXT("recording seulement %d \r\n"), p->dwIndex));
                LoadRxNext(p);
                SetCamr(AC97C_IN_INTERRUPTS, 0);
            } else {
                DEBUGMSG(ZONE_PDD, (TEXT("int handler. No buffer to record in the Fifo\r\n")));
                SetCamr(0, AC97C_IN_INTERRUPTS);
            }
        }
        r = AUDIO_STATE_IN_RECORDING;
    }
    if (status & AC97C_OVRUN) {
        NKDbgPrintfW(TEXT("PDD_AudioGetInterruptType : Receive Overrun\r\n"));
        r = moved ? AUDIO_STATE_IN_RECORDING : AUDIO_STATE_IN_OVERFLOW;
    }
    return r;
}

// Credits a header at most its whole source frames; a fully copied header with all of them is played.
DWORD CreditHeader(PWAVEHDR pwh, DWORD dwBytes, DWORD dwFrame) {
    DWORD whole = pwh->dwBufferLength - pwh->dwBufferLength % dwFrame;
    DWORD copied = pwh->reserved < whole ? pwh->reserved : whole;
    DWORD n = 0;
    if (pwh->dwBytesRecorded < copied) {
        n = copied - pwh->dwBytesRecorded;
        if (n > dwBytes) n = dwBytes;
        pwh->dwBytesRecorded += n;
    }
    if (pwh->dwBytesRecorded >= whole && pwh->reserved >= pwh->dwBufferLength)
        pwh->dwBytesRecorded = pwh->dwBufferLength;
    return n;
}

}  // namespace

// ---- Converters ---------------------------------------------------------------------------------------
//
// Each converter moves blocks of 16 bytes in the compiler's vector type, loaded and stored with memcpy
// (a header's data may lie at any address), and ends a run with its last frames one by one. On an x86
// host each also has versions for the SSE2 and AVX2 units, the one the processor has chosen when the
// library loads.

#if defined(__i386__) || defined(__x86_64__)
#define AUDIO_VECTOR_CODE __attribute__((target_clones("avx2", "sse2", "default")))
#else
#define AUDIO_VECTOR_CODE
#endif

namespace {

typedef BYTE Bytes16 __attribute__((vector_size(16)));
typedef USHORT Words8 __attribute__((vector_size(16)));
const DWORD kBlock = 16;
const BYTE kSignFlip = 0x80;  // (b - 128) * 256 has b ^ 0x80 as its high byte; (s >> 8) + 128 likewise

// Interleaving patterns: the low or high halves of two vectors, element by element.
#define LOW_BYTES {0, 16, 1, 17, 2, 18, 3, 19, 4, 20, 5, 21, 6, 22, 7, 23}
#define HIGH_BYTES {8, 24, 9, 25, 10, 26, 11, 27, 12, 28, 13, 29, 14, 30, 15, 31}
#define ODD_BYTES {1, 3, 5, 7, 9, 11, 13, 15, 17, 19, 21, 23, 25, 27, 29, 31}
#define LOW_WORDS {0, 8, 1, 9, 2, 10, 3, 11}
#define HIGH_WORDS {4, 12, 5, 13, 6, 14, 7, 15}

// Writes each 16-bit sample twice; returns the frames done (whole blocks of 8).
inline DWORD DuplicateWordBlocks(PBYTE pDst, const BYTE *pSrc, DWORD dwFrames) {
    const DWORD perBlock = kBlock / 2;
    DWORD blocks = dwFrames / perBlock;
    for (DWORD i = 0; i < blocks; ++i, pSrc += kBlock, pDst += 2 * kBlock) {
        Words8 w, lo, hi;
        memcpy(&w, pSrc, kBlock);
        lo = __builtin_shuffle(w, w, (Words8)LOW_WORDS);
        hi = __builtin_shuffle(w, w, (Words8)HIGH_WORDS);
        memcpy(pDst, &lo, kBlock);
        memcpy(pDst + kBlock, &hi, kBlock);
    }
    return blocks * perBlock;
}

// Writes each 16-bit sample twice, one frame at a time.
inline void DuplicateWords(PBYTE pDst, const BYTE *pSrc, DWORD dwFrames) {
    DWORD done = DuplicateWordBlocks(pDst, pSrc, dwFrames);
    pSrc += done * 2;
    pDst += done * 4;
    for (DWORD i = done; i < dwFrames; ++i, pSrc += 2, pDst += 4) {
        short s = Load16(pSrc);
        Store16(pDst, s);
        Store16(pDst + 2, s);
    }
}

// The 8-bit samples of 16 bytes of 16-bit samples (their high bytes, sign flipped).
inline void NarrowBlock(Bytes16 *pOut, const BYTE *pSrc) {
    Bytes16 a, b;
    memcpy(&a, pSrc, kBlock);
    memcpy(&b, pSrc + kBlock, kBlock);
    *pOut = __builtin_shuffle(a, b, (Bytes16)ODD_BYTES) ^ kSignFlip;
}

}  // namespace

AUDIO_VECTOR_CODE void FillOut8Mono(PBYTE pDst, const BYTE *pSrc, DWORD dwFrames) {
    DWORD blocks = dwFrames / kBlock;
    const Bytes16 zero = {};
    for (DWORD i = 0; i < blocks; ++i, pSrc += kBlock, pDst += 4 * kBlock) {
        Bytes16 x;
        memcpy(&x, pSrc, kBlock);
        x ^= kSignFlip;
        Words8 lo = (Words8)__builtin_shuffle(zero, x, (Bytes16)LOW_BYTES);
        Words8 hi = (Words8)__builtin_shuffle(zero, x, (Bytes16)HIGH_BYTES);
        Words8 out[4] = {__builtin_shuffle(lo, lo, (Words8)LOW_WORDS), __builtin_shuffle(lo, lo, (Words8)HIGH_WORDS),
                         __builtin_shuffle(hi, hi, (Words8)LOW_WORDS), __builtin_shuffle(hi, hi, (Words8)HIGH_WORDS)};
        memcpy(pDst, out, sizeof(out));
    }
    for (DWORD i = blocks * kBlock; i < dwFrames; ++i, ++pSrc, pDst += 4) {
        short s = Widen8(*pSrc);
        Store16(pDst, s);
        Store16(pDst + 2, s);
    }
}

AUDIO_VECTOR_CODE void FillOut8Stereo(PBYTE pDst, const BYTE *pSrc, DWORD dwFrames) {
    DWORD bytes = 2 * dwFrames, blocks = bytes / kBlock;
    const Bytes16 zero = {};
    for (DWORD i = 0; i < blocks; ++i, pSrc += kBlock, pDst += 2 * kBlock) {
        Bytes16 x;
        memcpy(&x, pSrc, kBlock);
        x ^= kSignFlip;
        Bytes16 out[2] = {__builtin_shuffle(zero, x, (Bytes16)LOW_BYTES), __builtin_shuffle(zero, x, (Bytes16)HIGH_BYTES)};
        memcpy(pDst, out, sizeof(out));
    }
    for (DWORD i = blocks * kBlock; i < bytes; ++i, ++pSrc, pDst += 2) Store16(pDst, Widen8(*pSrc));
}

AUDIO_VECTOR_CODE void FillOut16Mono(PBYTE pDst, const BYTE *pSrc, DWORD dwFrames) { DuplicateWords(pDst, pSrc, dwFrames); }

void FillOut16Stereo(PBYTE pDst, const BYTE *pSrc, DWORD dwFrames) { memcpy(pDst, pSrc, dwFrames * 4); }

AUDIO_VECTOR_CODE void GetIn8Mono(PBYTE pDst, const BYTE *pSrc, DWORD dwFrames) {
    DWORD pairs = dwFrames / (2 * kBlock);
    for (DWORD i = 0; i < pairs; ++i, pSrc += 4 * kBlock, pDst += 2 * kBlock) {
        Bytes16 b[2];
        NarrowBlock(&b[0], pSrc);
        NarrowBlock(&b[1], pSrc + 2 * kBlock);
        memcpy(pDst, b, sizeof(b));
    }
    for (DWORD i = pairs * 2 * kBlock; i < dwFrames; ++i, pSrc += 2, ++pDst) *pDst = Narrow16(Load16(pSrc));
}

AUDIO_VECTOR_CODE void GetIn8Stereo(PBYTE pDst, const BYTE *pSrc, DWORD dwFrames) {
    DWORD blocks = dwFrames / kBlock;
    for (DWORD i = 0; i < blocks; ++i, pSrc += 2 * kBlock, pDst += 2 * kBlock) {
        Bytes16 b;
        NarrowBlock(&b, pSrc);
        Bytes16 out[2] = {__builtin_shuffle(b, b, (Bytes16)LOW_BYTES), __builtin_shuffle(b, b, (Bytes16)HIGH_BYTES)};
        memcpy(pDst, out, sizeof(out));
    }
    for (DWORD i = blocks * kBlock; i < dwFrames; ++i, pSrc += 2, pDst += 2) {
        BYTE b = Narrow16(Load16(pSrc));
        pDst[0] = b;
        pDst[1] = b;
    }
}

void GetIn16Mono(PBYTE pDst, const BYTE *pSrc, DWORD dwFrames) { memcpy(pDst, pSrc, dwFrames * 2); }

AUDIO_VECTOR_CODE void GetIn16Stereo(PBYTE pDst, const BYTE *pSrc, DWORD dwFrames) { DuplicateWords(pDst, pSrc, dwFrames); }

// ---- Copies between headers and pages -----------------------------------------------------------------

DWORD PDD_AudioFillBuffer(PWAVEHDR pwh, PBYTE pPage, DWORD dwPageBytes) {
    PT_WAVE_FORMAT_INFO f = OutFormat();
    DWORD srcFrame = SourceFrame(f), dstFrame = DestFrame(f);
    DWORD frames = Frames(dwPageBytes, dstFrame);
    PBYTE pos = pPage;
    while (pwh != NULL && frames > 0) {
        if (pwh->reserved >= pwh->dwBufferLength) {
            if (pwh->reserved > pwh->dwBufferLength)
                NKDbgPrintfW(TEXT("SHOULD NEVER HAPPEN !!! pwh reserved %d buf length %d\r\n"), pwh->reserved,
                             pwh->dwBufferLength);
            pwh = pwh->lpNext;
            continue;
        }
        DWORD n = Frames(pwh->dwBufferLength - pwh->reserved, srcFrame);
        if (n == 0) {
            pwh->reserved = pwh->dwBufferLength;  // less than one frame left: copied
            continue;
        }
        if (n > frames) n = frames;
        g_pfnFillOut(pos, (const BYTE *)pwh->lpData + pwh->reserved, n);
        pwh->reserved += n * srcFrame;
        if (pwh->dwBufferLength - pwh->reserved < srcFrame) pwh->reserved = pwh->dwBufferLength;
        pos += n * dstFrame;
        frames -= n;
    }
    return (DWORD)(pos - pPage);
}

void PDD_AdvancePlayed(PWAVEHDR pwh, DWORD dwSourceBytes) {
    DWORD frame = SourceFrame(OutFormat());
    // Headers play in order: a header that is not complete after its credit takes the rest.
    for (; pwh != NULL; pwh = pwh->lpNext) {
        dwSourceBytes -= CreditHeader(pwh, dwSourceBytes, frame);
        if (pwh->dwBytesRecorded < pwh->dwBufferLength) break;
    }
}

DWORD PDD_AudioGetBuffer(PWAVEHDR pwh, PBYTE pPage, DWORD dwPageBytes) {
    PT_WAVE_FORMAT_INFO f = InFormat();
    DWORD srcFrame = SourceFrame(f), dstFrame = DestFrame(f);
    DWORD frames = Frames(dwPageBytes, srcFrame);
    const BYTE *pos = pPage;
    while (pwh != NULL && frames > 0) {
        if (pwh->dwBytesRecorded >= pwh->dwBufferLength ||
            pwh->dwBufferLength - pwh->dwBytesRecorded < dstFrame) {
            pwh = pwh->lpNext;
            continue;
        }
        DWORD n = Frames(pwh->dwBufferLength - pwh->dwBytesRecorded, dstFrame);
        if (n > frames) n = frames;
        g_pfnGetIn((PBYTE)pwh->lpData + pwh->dwBytesRecorded, pos, n);
        pwh->dwBytesRecorded += n * dstFrame;
        pos += n * srcFrame;
        frames -= n;
    }
    return (DWORD)(pos - pPage);
}

// ---- Playback -----------------------------------------------------------------------------------------

void PDD_WaveOutStart(PWAVEHDR pwh) {
    PDD_CodecPowerDown(AC97_PD_DAC, FALSE);
    EnterCriticalSection(&g_csEngine);
    // Whatever was copied but not played is copied again; nothing of an earlier sound counts as played.
    for (PWAVEHDR h = pwh; h != NULL; h = h->lpNext) h->reserved = h->dwBytesRecorded;
    g_dwPlayedBytes = 0;
    QUEUE_Reset(&g_OutFree);
    QUEUE_Reset(&g_OutFilled);
    QUEUE_Reset(&g_OutDma);
    for (DWORD i = 0; i < AUDIO_PAGES_PER_DIRECTION; ++i) {
        g_OutPages[i].dwBytes = OutFormat()->dwPageBytes;
        QUEUE_Push(&g_OutFree, &g_OutPages[i]);
    }
    g_bOutRunning = TRUE;
    for (int i = 0; i < 2; ++i) {
        PAUDIO_PAGE p = QUEUE_Pop(&g_OutFree);
        p->dwBytes = PDD_AudioFillBuffer(pwh, p->pVirt, OutFormat()->dwPageBytes);
        QUEUE_Push(&g_OutFilled, p);
    }
    PAUDIO_PAGE p1 = QUEUE_Pop(&g_OutFilled);
    PAUDIO_PAGE p2 = QUEUE_Pop(&g_OutFilled);
    SetReg(PDC_PTCR, PDC_PTCR_TXTDIS);
    SetReg(PDC_TPR, p1->dwPhys);
    SetReg(PDC_TNPR, p2->dwPhys);
    SetReg(PDC_TCR, Counter(p1));
    SetReg(PDC_TNCR, Counter(p2));
    SetReg(PDC_PTCR, PDC_PTCR_TXTEN);
    QUEUE_Push(&g_OutDma, p1);
    QUEUE_Push(&g_OutDma, p2);
    SetCamr(AC97C_OUT_INTERRUPTS, 0);
    LeaveCriticalSection(&g_csEngine);
}

void PDD_WaveOutRestart(PWAVEHDR pwh) { PDD_WaveOutStart(pwh); }

namespace {

// Playback: a channel that plays its current page with no next one gets the oldest filled page as its
// next, so that it moves on without running dry. True when a page was given.
bool GiveTxNext() {
    if (!g_bOutRunning || Reg(PDC_TCR) == 0 || Reg(PDC_TNCR) != 0) return false;
    PAUDIO_PAGE p = QUEUE_Pop(&g_OutFilled);
    if (p == NULL) return false;
    LoadTxNext(p);
    return true;
}

// Capture: the same with a free page.
bool GiveRxNext() {
    if (!g_bInRunning || Reg(PDC_RCR) == 0 || Reg(PDC_RNCR) != 0) return false;
    PAUDIO_PAGE p = QUEUE_Pop(&g_InFree);
    if (p == NULL) return false;
    LoadRxNext(p);
    return true;
}

}  // namespace

void PDD_WaveOutContinue(PWAVEHDR pwh) {
    EnterCriticalSection(&g_csEngine);
    if (g_bOutRunning) ReleasePlayedPages(ChannelHolds(PDC_TCR, PDC_TNCR));
    PT_WAVE_FORMAT_INFO f = OutFormat();
    DWORD source = (DWORD)((ULONGLONG)g_dwPlayedBytes * f->wSrcBits * f->wSrcChannels /
                           ((DWORD)f->wDstBits * f->wDstChannels));
    PDD_AdvancePlayed(pwh, source);
    g_dwPlayedBytes = 0;
    for (;;) {
        PAUDIO_PAGE p = QUEUE_Pop(&g_OutFree);
        if (p == NULL) break;
        DWORD wanted = p->dwBytes;
        DWORD written = PDD_AudioFillBuffer(pwh, p->pVirt, wanted);
        DEBUGMSG(ZONE_PDD, (TEXT("ID %d : %d / %d\r\n"), p->dwIndex, wanted, written));
        if (written > 0) {
            p->dwBytes = written;
            QUEUE_Push(&g_OutFilled, p);
        } else {
            QUEUE_Push(&g_OutFree, p);
        }
        if (written < wanted) break;
    }
    bool given = GiveTxNext();
    // ENDTX stays latched until a counter is written: unmask it only with a page to load, or once the
    // page just given (its counter write cleared the flag) is there to report the end of the current.
    DWORD unmask = AC97C_TXBUFE | AC97C_UNRUN | (given || g_OutFilled.dwCount > 0 ? AC97C_ENDTX : 0);
    SetCamr(unmask, 0);
    LeaveCriticalSection(&g_csEngine);
    PDD_CodecPowerDown(AC97_PD_DAC, FALSE);
}

// The channel stops; its events stay unmasked, so the next frame's underrun brings the interrupt that
// finds playback stopped and asks for the standby of the DAC.
void PDD_WaveOutEndOfData(void) {
    g_bOutRunning = FALSE;
    PDD_StopDma(kDirectionPlayback);
    EnterCriticalSection(&g_csEngine);
    SetCamr(AC97C_OUT_INTERRUPTS, 0);
    LeaveCriticalSection(&g_csEngine);
}

void PDD_WaveOutPause(void) { PDD_WaveOutEndOfData(); }

void private_WaveOutStop(void) {
    g_bOutRunning = FALSE;
    PDD_StopDma(kDirectionPlayback);
}

// ---- Capture ------------------------------------------------------------------------------------------

void PDD_WaveInStart(PWAVEHDR) {
    PDD_CodecPowerDown(AC97_PD_ADC, FALSE);
    EnterCriticalSection(&g_csEngine);
    QUEUE_Reset(&g_InFree);
    QUEUE_Reset(&g_InDma);
    QUEUE_Reset(&g_InDone);
    for (DWORD i = 0; i < AUDIO_PAGES_PER_DIRECTION; ++i) {
        g_InPages[i].dwBytes = InFormat()->dwPageBytes;
        QUEUE_Push(&g_InFree, &g_InPages[i]);
    }
    PDD_MuteInput(FALSE, NULL);
    g_bInRunning = TRUE;
    PAUDIO_PAGE p1 = QUEUE_Pop(&g_InFree);
    PAUDIO_PAGE p2 = QUEUE_Pop(&g_InFree);
    SetReg(PDC_PTCR, PDC_PTCR_RXTDIS);
    SetReg(PDC_RPR, p1->dwPhys);
    SetReg(PDC_RNPR, p2->dwPhys);
    SetReg(PDC_RCR, Counter(p1));
    SetReg(PDC_RNCR, Counter(p2));
    SetReg(PDC_PTCR, PDC_PTCR_RXTEN);
    QUEUE_Push(&g_InDma, p1);
    QUEUE_Push(&g_InDma, p2);
    SetCamr(AC97C_IN_INTERRUPTS, 0);
    LeaveCriticalSection(&g_csEngine);
}

void PDD_WaveInContinue(PWAVEHDR pwh) {
    EnterCriticalSection(&g_csEngine);
    if (g_bInRunning) ReleaseRecordedPages(ChannelHolds(PDC_RCR, PDC_RNCR));
    // Every done page goes to the headers: a page left behind would leave the channel short of one.
    for (PAUDIO_PAGE p = QUEUE_Pop(&g_InDone); p != NULL; p = QUEUE_Pop(&g_InDone)) {
        DEBUGMSG(ZONE_PDD, (TEXT("getting buffer %d\r\n"), p->dwIndex));
        PDD_AudioGetBuffer(pwh, p->pVirt, p->dwBytes);
        QUEUE_Push(&g_InFree, p);
    }
    bool given = GiveRxNext();
    // ENDRX stays latched until a counter is written: unmask it only with a free page to load, or once
    // the page just given is there to report the end of the current.
    DWORD unmask = AC97C_RXBUFF | AC97C_OVRUN | (given || g_InFree.dwCount > 0 ? AC97C_ENDRX : 0);
    SetCamr(unmask, 0);
    LeaveCriticalSection(&g_csEngine);
    PDD_CodecPowerDown(AC97_PD_ADC, FALSE);
}

void PDD_WaveInStop(PWAVEHDR pwh) {
    g_bInRunning = FALSE;
    PDD_StopDma(kDirectionCapture);
    PDD_MuteInput(TRUE, NULL);
    for (;;) {
        PAUDIO_PAGE p = QUEUE_Pop(&g_InDone);
        if (p == NULL) break;
        if (pwh != NULL) PDD_AudioGetBuffer(pwh, p->pVirt, p->dwBytes);
        QUEUE_Push(&g_InFree, p);
    }
}

// ---- Interrupt ----------------------------------------------------------------------------------------

BYTE PDD_AudioGetInterruptType(void) {
    DWORD casr = Reg(AC97C_CASR);  // read once: it clears UNRUN and OVRUN
    DWORD status = casr & Reg(AC97C_CAMR) & AC97C_EVENTS;
    DEBUGMSG(ZONE_VERBOSE, (TEXT("+PDD_AudioGetInterruptType\r\n")));
    EnterCriticalSection(&g_csEngine);
    BYTE r = ServiceCapture(casr, status);
    r |= ServicePlayback(casr, status);
    LeaveCriticalSection(&g_csEngine);
    DEBUGMSG(ZONE_VERBOSE, (TEXT("-PDD_AudioGetInterruptType\r\n")));
    return r;
}

void PDD_ResetEngineState(void) {
    g_bOutRunning = FALSE;
    g_bInRunning = FALSE;
    g_dwPlayedBytes = 0;
    g_Format[WAPI_OUT] = {16, 16, 2, 2, 0, AUDIO_PAGE_BYTES};
    g_Format[WAPI_IN] = {16, 16, 1, 1, 0, AUDIO_PAGE_BYTES};
    g_pfnFillOut = FillOut16Stereo;
    g_pfnGetIn = GetIn16Mono;
}
