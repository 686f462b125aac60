// The wave library: the WAV_ stream entry points of a wave driver, the audio interrupt thread and the
// wave headers of the two streams. Every call into the audio layer runs under one lock, the interrupt
// thread's included. Each direction keeps its headers as a chain of the library's own copies linked by
// lpNext; a header's data stays mapped from its submission until it comes back done, when its count and
// done flag are copied back into the client's header and the client's event is signalled.
#include <string.h>

#include "wave_pdd.h"

// Turns wave messages into calls on the audio layer. WAV_IOControl copies a request, and Message
// takes the lock and picks the output or the input handler. Submit queues headers, and the layer
// is given the chain through PDD_WaveProc and left to advance the byte counts in it. AudioIst does
// the same for each interrupt, and ReturnDone then hands finished headers back. Everything hangs
// on the global g, which WAV_Init sets up; the thread must be stopped without the lock held,
// because it takes the lock itself.
DBGPARAM dpCurSettings = {
    u"WaveDriver",
    {u"Test", u"Params", u"Verbose", u"Interrupt", u"WODM", u"WIDM", u"PDD", u"MDD", u"Alloc", u"Function",
     u"", u"", u"", u"", u"Warning", u"Error"},
    (1u << WAVE_ZONE_BIT_WARN) | (1u << WAVE_ZONE_BIT_ERROR)};

namespace {

const WCHAR kPriorityValue[] = u"Priority256";
// On this scale 0 is the most urgent and 255 the least.
const DWORD kDefaultIstPriority = 210;
const DWORD kLowestPriority256 = 255;
const DWORD kDirections = 2;

// One submitted header: the library's copy (given to the audio layer) and the client's mappings.
struct WaveNode {
    WAVEHDR hdr;          // first: the chain links these
    PWAVEHDR client;      // the client's header (as given)
    PVOID clientMapped;   // the client's header, mapped
    PVOID dataMapped;     // the client's data, mapped
    // These three repeat the arguments the data was mapped with. The unmapping needs them, and
    // hdr.lpData no longer holds the client's pointer by then.
    PVOID dataClient;
    DWORD dataSize;
    DWORD dataAccess;
};

struct Stream {
    bool open;
    DWORD owner;      // open context that opened it
    HANDLE event;     // the client's event, or null
    DWORD blockAlign; // bytes per frame of the client's format
    bool started;
    bool paused;
    bool resume;      // running when the system powered down: started again at power-up
    WaveNode *head;
};

struct WaveLib {
    bool initialised;
    CRITICAL_SECTION cs;
    HANDLE event;
    HANDLE thread;
    // Set by StopThread and read by the interrupt thread without the lock.
    volatile LONG stop;
    DWORD priority;
    Stream streams[kDirections];
};

// The only instance; its address serves as the device context.
WaveLib g;

struct OpenContext {
    DWORD magic;
};
const DWORD kOpenMagic = 0x57415645;  // "WAVE"

WAVEHDR *Chain(Stream &s) { return s.head ? &s.head->hdr : nullptr; }

DWORD Proc(WAPI_INOUT dir, DWORD code, DWORD p1 = 0, DWORD p2 = 0) { return PDD_WaveProc(dir, code, p1, p2); }

// An empty chain is passed as 0.
DWORD ChainParam(Stream &s) { return (DWORD)(uintptr_t)Chain(s); }

// Copies the node's count and flags back to the client, releases its mappings and signals the client.
void ReturnNode(Stream &s, WaveNode *n) {
    // The other flags survive: 0x12 (prepared and in queue) becomes 0x03 (prepared and done).
    n->hdr.dwFlags = (n->hdr.dwFlags | WHDR_DONE) & ~WHDR_INQUEUE;
    PBYTE client = (PBYTE)n->clientMapped;
    // Only these two fields go back. In the library's copy lpData is the mapped address and lpNext
    // its own link, and neither means anything to the client.
    memcpy(client + offsetof(WAVEHDR, dwBytesRecorded), &n->hdr.dwBytesRecorded, sizeof(DWORD));
    memcpy(client + offsetof(WAVEHDR, dwFlags), &n->hdr.dwFlags, sizeof(DWORD));
    CeCloseCallerBuffer(n->dataMapped, n->dataClient, n->dataSize, n->dataAccess);
    CeCloseCallerBuffer(n->clientMapped, n->client, sizeof(WAVEHDR), ARG_IO_PTR);
    LocalFree(n);
    // Signalled last, since the client may reuse the header as soon as it wakes. One wake can
    // stand for several headers, so a client has to look at the done flag of each.
    if (s.event) SetEvent(s.event);
}

WaveNode *PopHead(Stream &s) {
    WaveNode *n = s.head;
    if (n) {
        // The cast holds because hdr sits at offset 0 of WaveNode.
        s.head = n->hdr.lpNext ? (WaveNode *)n->hdr.lpNext : nullptr;
        n->hdr.lpNext = nullptr;
    }
    return n;
}

bool HeaderDone(WAPI_INOUT dir, const Stream &s, const WAVEHDR &h) {
    // Example: 1002 bytes with 4-byte frames and 1000 recorded leave 2, less than a frame, so
    // nothing more will fit. The subtraction cannot wrap, because the test above has already
    // returned for a count at or beyond the length.
    if (h.dwBytesRecorded >= h.dwBufferLength) return true;
    // A capture header with less than one frame of room left is full.
    return dir == WAPI_IN && h.dwBufferLength - h.dwBytesRecorded < s.blockAlign;
}

// Returns the done headers at the head of the chain, in order.
void ReturnDone(WAPI_INOUT dir) {
    // Stops at the first unfinished header, so headers come back in the order they were submitted.
    Stream &s = g.streams[dir];
    while (s.head && HeaderDone(dir, s, s.head->hdr)) ReturnNode(s, PopHead(s));
}

void ReturnAll(WAPI_INOUT dir) {
    Stream &s = g.streams[dir];
    while (s.head) ReturnNode(s, PopHead(s));
}

// Capture stop: the full headers and a partly filled head come back.
void ReturnStopped(WAPI_INOUT dir) {
    Stream &s = g.streams[dir];
    ReturnDone(dir);
    // After ReturnDone the head is not full, and a count above zero means it holds some captured
    // data. Untouched headers stay queued for the next start.
    if (s.head && s.head->hdr.dwBytesRecorded > 0) ReturnNode(s, PopHead(s));
}

bool Queued(const Stream &s, PWAVEHDR client) {
    for (WaveNode *n = s.head; n; n = (WaveNode *)n->hdr.lpNext)
        if (n->client == client) return true;
    return false;
}

// Maps the client's header and data and appends the library's copy to the chain. A header already in
// the chain is refused: it would be played (or filled) and returned twice.
MMRESULT Submit(WAPI_INOUT dir, DWORD param1, DWORD param2) {
    Stream &s = g.streams[dir];
    PWAVEHDR client = (PWAVEHDR)(uintptr_t)param1;
    if (!s.open) return MMSYSERR_INVALHANDLE;
    if (!client || param2 < sizeof(WAVEHDR)) return MMSYSERR_INVALPARAM;
    if (Queued(s, client)) return WAVERR_STILLPLAYING;
    WaveNode *n = (WaveNode *)LocalAlloc(LMEM_ZEROINIT, sizeof(WaveNode));
    if (!n) return MMSYSERR_NOMEM;
    if (FAILED(CeOpenCallerBufferPtr(&n->clientMapped, client, sizeof(WAVEHDR), ARG_IO_PTR, FALSE))) {
        LocalFree(n);
        return MMSYSERR_INVALPARAM;
    }
    n->client = client;
    memcpy(&n->hdr, n->clientMapped, sizeof(WAVEHDR));
    n->dataClient = n->hdr.lpData;
    n->dataSize = n->hdr.dwBufferLength;
    n->dataAccess = dir == WAPI_OUT ? ARG_I_PTR : ARG_O_PTR;
    if ((n->dataSize && !n->dataClient) ||
        FAILED(CeOpenCallerBufferPtr(&n->dataMapped, n->dataClient, n->dataSize, n->dataAccess, FALSE))) {
        CeCloseCallerBuffer(n->clientMapped, client, sizeof(WAVEHDR), ARG_IO_PTR);
        LocalFree(n);
        return MMSYSERR_INVALPARAM;
    }
    n->hdr.lpData = (LPSTR)n->dataMapped;
    n->hdr.dwBytesRecorded = 0;
    n->hdr.reserved = 0;
    n->hdr.lpNext = nullptr;
    n->hdr.dwFlags = (n->hdr.dwFlags & ~WHDR_DONE) | WHDR_INQUEUE;
    memcpy((PBYTE)n->clientMapped + offsetof(WAVEHDR, dwFlags), &n->hdr.dwFlags, sizeof(DWORD));
    WaveNode **tail = &s.head;
    while (*tail) tail = (WaveNode **)&(*tail)->hdr.lpNext;
    *tail = n;
    return MMSYSERR_NOERROR;
}

MMRESULT OpenStream(WAPI_INOUT dir, DWORD owner, DWORD param1, DWORD flags) {
    Stream &s = g.streams[dir];
    WAVEOPENDESC desc;
    WAVEFORMATEX format;
    PVOID mapped = nullptr;
    PVOID pDesc = (PVOID)(uintptr_t)param1;
    if (!pDesc || FAILED(CeOpenCallerBufferPtr(&mapped, pDesc, sizeof(desc), ARG_I_PTR, FALSE)))
        return MMSYSERR_INVALPARAM;
    // The descriptor is copied and unmapped at once. Its lpFormat is itself a client pointer and
    // needs a mapping of its own.
    memcpy(&desc, mapped, sizeof(desc));
    CeCloseCallerBuffer(mapped, pDesc, sizeof(desc), ARG_I_PTR);
    if (!desc.lpFormat ||
        FAILED(CeOpenCallerBufferPtr(&mapped, desc.lpFormat, sizeof(format), ARG_I_PTR, FALSE)))
        return MMSYSERR_INVALPARAM;
    memcpy(&format, mapped, sizeof(format));
    CeCloseCallerBuffer(mapped, desc.lpFormat, sizeof(format), ARG_I_PTR);
    bool query = (flags & WAVE_FORMAT_QUERY) != 0;
    MMRESULT r = Proc(dir, WPDM_OPEN, (DWORD)(uintptr_t)&format, query ? 1 : 0);
    // A query only asks whether the format would work; it returns before any stream state changes,
    // so it can run while the stream is open.
    if (r != MMSYSERR_NOERROR || query) return r;
    s.open = true;
    s.owner = owner;
    // CALLBACK_EVENT is 0x00050000 and shares a bit with CALLBACK_WINDOW (0x00010000), so the
    // whole value is compared. A plain non-zero test would take a window handle for an event.
    s.event = (flags & CALLBACK_EVENT) == CALLBACK_EVENT ? (HANDLE)(uintptr_t)desc.dwCallback : nullptr;
    // 16-bit stereo gives 2 * 2 = 4 bytes per frame.
    s.blockAlign = (DWORD)(format.wBitsPerSample / 8) * format.nChannels;
    s.started = false;
    s.paused = false;
    return MMSYSERR_NOERROR;
}

// Stops an open stream and returns its headers; the audio layer's record is closed in every case (an
// open refused by the codec's rate leaves it in use until then).
void CloseStream(WAPI_INOUT dir) {
    Stream &s = g.streams[dir];
    if (s.open) {
        // The layer is stopped before any header goes back, because returning one unmaps the
        // memory the layer works on.
        Proc(dir, WPDM_STOP, dir == WAPI_IN ? ChainParam(s) : 0);
        if (dir == WAPI_IN) ReturnStopped(dir);
        ReturnAll(dir);
    }
    Proc(dir, WPDM_CLOSE);
    // Clears the owner, event and state, so the next open starts fresh.
    s = Stream();
}

// Copies a DWORD result to a client pointer that passes the caller-buffer check.
MMRESULT StoreDword(DWORD param, DWORD value) {
    PVOID p = (PVOID)(uintptr_t)param;
    PVOID mapped = nullptr;
    if (!p || FAILED(CeOpenCallerBufferPtr(&mapped, p, sizeof(DWORD), ARG_O_PTR, FALSE)))
        return MMSYSERR_INVALPARAM;
    memcpy(mapped, &value, sizeof(value));
    CeCloseCallerBuffer(mapped, p, sizeof(DWORD), ARG_O_PTR);
    return MMSYSERR_NOERROR;
}

MMRESULT GetCaps(WAPI_INOUT dir, DWORD param1, DWORD size) {
    PVOID p = (PVOID)(uintptr_t)param1;
    // With no buffer the request still reaches the layer, which decides the answer.
    if (!p) return Proc(dir, WPDM_GETDEVCAPS, 0, size);
    PVOID mapped = nullptr;
    if (FAILED(CeOpenCallerBufferPtr(&mapped, p, size, ARG_O_PTR, FALSE))) return MMSYSERR_INVALPARAM;
    MMRESULT r = Proc(dir, WPDM_GETDEVCAPS, (DWORD)(uintptr_t)mapped, size);
    CeCloseCallerBuffer(mapped, p, size, ARG_O_PTR);
    return r;
}

MMRESULT OutputMessage(DWORD owner, const MMDRV_MESSAGE_PARAMS &m) {
    Stream &s = g.streams[WAPI_OUT];
    MMRESULT r = MMSYSERR_NOERROR;
    switch (m.uMsg) {
    case WODM_GETNUMDEVS:
        return 1;
    case WODM_GETDEVCAPS:
        return GetCaps(WAPI_OUT, m.dwParam1, m.dwParam2);
    case WODM_OPEN:
        if (s.open && !(m.dwParam2 & WAVE_FORMAT_QUERY)) return MMSYSERR_ALLOCATED;
        return OpenStream(WAPI_OUT, owner, m.dwParam1, m.dwParam2);
    case WODM_CLOSE:
        CloseStream(WAPI_OUT);
        return MMSYSERR_NOERROR;
    case WODM_WRITE:
        r = Submit(WAPI_OUT, m.dwParam1, m.dwParam2);
        if (r != MMSYSERR_NOERROR || s.paused) return r;
        if (!s.started) {
            s.started = true;
            Proc(WAPI_OUT, WPDM_START, ChainParam(s));
        } else {
            Proc(WAPI_OUT, WPDM_CONTINUE, ChainParam(s));
        }
        ReturnDone(WAPI_OUT);
        return r;
    case WODM_PAUSE:
        if (!s.open) return MMSYSERR_INVALHANDLE;
        s.paused = true;
        s.started = false;
        return Proc(WAPI_OUT, WPDM_PAUSE);
    case WODM_RESTART:
        if (!s.open) return MMSYSERR_INVALHANDLE;
        if (!s.paused) return MMSYSERR_NOERROR;  // playing or never paused: nothing to restart
        s.paused = false;
        if (s.head) {
            s.started = true;
            r = Proc(WAPI_OUT, WPDM_RESTART, ChainParam(s));
            ReturnDone(WAPI_OUT);
        }
        return r;
    case WODM_RESET:
        if (!s.open) return MMSYSERR_INVALHANDLE;
        Proc(WAPI_OUT, WPDM_STOP);
        ReturnAll(WAPI_OUT);
        s.started = false;
        s.paused = false;
        return MMSYSERR_NOERROR;
    case WODM_GETVOLUME: {
        DWORD volume = 0;
        r = Proc(WAPI_OUT, WPDM_GETVOLUME, (DWORD)(uintptr_t)&volume);
        return r != MMSYSERR_NOERROR ? r : StoreDword(m.dwParam1, volume);
    }
    case WODM_SETVOLUME:
        return Proc(WAPI_OUT, WPDM_SETVOLUME, m.dwParam1);
    default:
        return MMSYSERR_NOTSUPPORTED;
    }
}

MMRESULT InputMessage(DWORD owner, const MMDRV_MESSAGE_PARAMS &m) {
    Stream &s = g.streams[WAPI_IN];
    MMRESULT r = MMSYSERR_NOERROR;
    switch (m.uMsg) {
    case WIDM_GETNUMDEVS:
        return 1;
    case WIDM_GETDEVCAPS:
        return GetCaps(WAPI_IN, m.dwParam1, m.dwParam2);
    case WIDM_OPEN:
        if (s.open && !(m.dwParam2 & WAVE_FORMAT_QUERY)) return MMSYSERR_ALLOCATED;
        return OpenStream(WAPI_IN, owner, m.dwParam1, m.dwParam2);
    case WIDM_CLOSE:
        CloseStream(WAPI_IN);
        return MMSYSERR_NOERROR;
    case WIDM_ADDBUFFER:
        // Only queues the header; the layer meets it at the next call that passes the chain.
        return Submit(WAPI_IN, m.dwParam1, m.dwParam2);
    case WIDM_START:
        if (!s.open) return MMSYSERR_INVALHANDLE;
        // A second start reports success and changes nothing.
        if (!s.started) {
            s.started = true;
            r = Proc(WAPI_IN, WPDM_START, ChainParam(s));
        }
        return r;
    case WIDM_STOP:
    case WIDM_RESET:
        if (!s.open) return MMSYSERR_INVALHANDLE;
        // The stop call gets the chain, and the byte counts are looked at only after it returns.
        Proc(WAPI_IN, WPDM_STOP, ChainParam(s));
        s.started = false;
        ReturnStopped(WAPI_IN);
        // A stop leaves the empty headers queued; a reset gives those back as well.
        if (m.uMsg == WIDM_RESET) ReturnAll(WAPI_IN);
        return MMSYSERR_NOERROR;
    default:
        return MMSYSERR_NOTSUPPORTED;
    }
}

// A range test, so it relies on the WIDM_ codes forming one block. Anything outside goes to
// OutputMessage, which rejects what it does not know.
bool IsInputMessage(UINT msg) { return msg >= WIDM_GETNUMDEVS && msg <= WIDM_RESET; }

// The lock is taken here for both handlers, so they and the helpers they call do not take it
// themselves.
MMRESULT Message(DWORD owner, const MMDRV_MESSAGE_PARAMS &m) {
    EnterCriticalSection(&g.cs);
    MMRESULT r = IsInputMessage(m.uMsg) ? InputMessage(owner, m) : OutputMessage(owner, m);
    LeaveCriticalSection(&g.cs);
    return r;
}

// The pointer parameters of the private requests pass the caller-buffer check and are mapped for the call.
struct MappedParam {
    PVOID client = nullptr;
    PVOID mapped = nullptr;
};

bool MapResult(DWORD param, MappedParam *m) {
    m->client = (PVOID)(uintptr_t)param;
    // A null pointer counts as success and is passed to the layer as null.
    if (!m->client) return true;
    return SUCCEEDED(CeOpenCallerBufferPtr(&m->mapped, m->client, sizeof(WORD), ARG_O_PTR, FALSE));
}

void UnmapResult(const MappedParam &m) {
    if (m.mapped) CeCloseCallerBuffer(m.mapped, m.client, sizeof(WORD), ARG_O_PTR);
}

const DWORD kPrivateReadOne = 0x40B;   // parameter 2 receives the value
const DWORD kPrivateReadPair = 0x40C;  // parameters 1 and 2 receive the values

DWORD PrivateMessage(const WAV_PRIVATE_MESSAGE &pm) {
    MappedParam p1, p2;
    DWORD a1 = pm.dwParam1, a2 = pm.dwParam2;
    bool ok = true;
    if (pm.dwMessage == kPrivateReadOne) {
        ok = MapResult(pm.dwParam2, &p2);
        a2 = (DWORD)(uintptr_t)p2.mapped;
    } else if (pm.dwMessage == kPrivateReadPair) {
        // If the first mapping fails the second is not tried. UnmapResult skips whatever was not
        // mapped.
        ok = MapResult(pm.dwParam1, &p1) && MapResult(pm.dwParam2, &p2);
        a1 = (DWORD)(uintptr_t)p1.mapped;
        a2 = (DWORD)(uintptr_t)p2.mapped;
    }
    // Stands as the result when a pointer fails the check, in which case the layer is not called.
    DWORD r = MMSYSERR_INVALPARAM;
    if (ok) {
        EnterCriticalSection(&g.cs);
        r = PDD_AudioPrivateMessage(pm.dwMessage, a1, a2);
        LeaveCriticalSection(&g.cs);
    }
    UnmapResult(p1);
    UnmapResult(p2);
    return r;
}

// Acts on the state byte of one interrupt.
void ServeInterrupt(BYTE state) {
    // The state byte carries a field for each direction, and one interrupt can report on both, so
    // the two switches run one after the other.
    Stream &out = g.streams[WAPI_OUT];
    Stream &in = g.streams[WAPI_IN];
    switch (state & AUDIO_STATE_OUT_MASK) {
    case AUDIO_STATE_OUT_PLAYING:
        if (out.head) {
            Proc(WAPI_OUT, WPDM_CONTINUE, ChainParam(out));
            ReturnDone(WAPI_OUT);
        } else {
            // Nothing is left to play. Clearing started makes the next write begin with
            // WPDM_START.
            Proc(WAPI_OUT, WPDM_ENDOFDATA);
            out.started = false;
        }
        break;
    case AUDIO_STATE_OUT_STOPPED:
        Proc(WAPI_OUT, WPDM_STANDBY);
        out.started = false;
        break;
    default:
        break;
    }
    switch (state & AUDIO_STATE_IN_MASK) {
    case AUDIO_STATE_IN_RECORDING:
        Proc(WAPI_IN, WPDM_CONTINUE, ChainParam(in));
        ReturnDone(WAPI_IN);
        break;
    case AUDIO_STATE_IN_OVERFLOW:
        // After an overflow, capture is started again on the headers now queued.
        Proc(WAPI_IN, WPDM_START, ChainParam(in));
        break;
    case AUDIO_STATE_IN_STOPPED:
        Proc(WAPI_IN, WPDM_STANDBY);
        break;
    default:
        break;
    }
}

DWORD AudioIst(LPVOID) {
    CeSetThreadPriority(GetCurrentThread(), (int)g.priority);
    for (;;) {
        DWORD wait = WaitForSingleObject(g.event, INFINITE);
        if (g.stop || wait != WAIT_OBJECT_0) break;
        EnterCriticalSection(&g.cs);
        // The interrupt is done once it has been served: pages given, headers returned.
        BYTE state = PDD_AudioGetInterruptType();
        ServeInterrupt(state);
        InterruptDone(gIntrAudio);
        LeaveCriticalSection(&g.cs);
    }
    return 0;
}

DWORD ReadPriority(LPCWSTR activeKey) {
    DWORD priority = kDefaultIstPriority;
    HKEY key = OpenDeviceKey(activeKey);
    if (!key) return priority;
    DWORD value = 0, size = sizeof(value), type = 0;
    // A value of another type or above 255 is ignored and the default of 210 stays.
    if (RegQueryValueExW(key, kPriorityValue, nullptr, &type, (LPBYTE)&value, &size) == ERROR_SUCCESS &&
        type == REG_DWORD && size == sizeof(value) && value <= kLowestPriority256)
        priority = value;
    RegCloseKey(key);
    return priority;
}

void StopThread() {
    if (g.thread) {
        // The flag is set before the event, so the thread finds it when it wakes. The caller must
        // not hold g.cs: the thread may be waiting for it, and the wait below has no timeout.
        InterlockedExchange(&g.stop, 1);
        SetEvent(g.event);
        WaitForSingleObject(g.thread, INFINITE);
        CloseHandle(g.thread);
        g.thread = nullptr;
    }
}

// bound says whether the interrupt is still attached to the event; if so it is detached before the
// event handle is closed.
void Release(bool bound) {
    StopThread();
    if (bound) InterruptDisable(gIntrAudio);
    if (g.event) CloseHandle(g.event);
    g.event = nullptr;
    DeleteCriticalSection(&g.cs);
    g.initialised = false;
}

}  // namespace

extern "C" {

BOOL WaveDllEntry(HANDLE hInstance, DWORD dwReason, LPVOID) {
    if (dwReason == DLL_PROCESS_ATTACH) {
        RegisterDbgZones((HMODULE)hInstance, &dpCurSettings);
        DisableThreadLibraryCalls((HMODULE)hInstance);
    }
    return TRUE;
}

DWORD WAV_Init(LPCWSTR pContext, LPVOID) {
    if (g.initialised) return 0;
    // Also clears the stop flag of an earlier run, which would make the new thread leave at its
    // first wake.
    memset(&g, 0, sizeof(g));
    InitializeCriticalSection(&g.cs);
    g.initialised = true;
    if (!PDD_AudioInitialize(pContext)) {
        DEBUGMSG(ZONE_ERROR, (u"WAV_Init: audio layer initialisation failed\r\n"));
        Release(false);
        return 0;
    }
    g.priority = ReadPriority(pContext);
    // Auto-reset, so each wait that succeeds consumes the signal and the thread sleeps again.
    g.event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (!g.event || !InterruptInitialize(gIntrAudio, g.event, nullptr, 0)) {
        DEBUGMSG(ZONE_ERROR, (u"WAV_Init: cannot bind the audio interrupt\r\n"));
        Release(false);
        PDD_AudioDeinit();
        return 0;
    }
    // The interrupt is already bound; one that fires before the thread first waits is kept in the
    // event.
    g.thread = CreateThread(nullptr, 0, AudioIst, nullptr, 0, nullptr);
    if (!g.thread) {
        DEBUGMSG(ZONE_ERROR, (u"WAV_Init: cannot create the interrupt thread\r\n"));
        Release(true);
        PDD_AudioDeinit();
        return 0;
    }
    return (DWORD)(uintptr_t)&g;
}

BOOL WAV_Deinit(DWORD dwContext) {
    if (dwContext != (DWORD)(uintptr_t)&g || !g.initialised) return FALSE;
    // Done before taking the lock, and after it no interrupt work can touch the streams closed
    // below.
    StopThread();
    EnterCriticalSection(&g.cs);
    for (DWORD d = 0; d < kDirections; ++d) {
        if (g.streams[d].open) CloseStream((WAPI_INOUT)d);
    }
    LeaveCriticalSection(&g.cs);
    InterruptDisable(gIntrAudio);
    PDD_AudioDeinit();
    // Passes false because the interrupt was disabled above; the thread is gone too, so this
    // closes the event and deletes the lock.
    Release(false);
    return TRUE;
}

DWORD WAV_Open(DWORD dwContext, DWORD, DWORD) {
    if (dwContext != (DWORD)(uintptr_t)&g) return 0;
    OpenContext *o = (OpenContext *)LocalAlloc(LMEM_ZEROINIT, sizeof(OpenContext));
    if (!o) return 0;
    o->magic = kOpenMagic;
    return (DWORD)(uintptr_t)o;
}

BOOL WAV_Close(DWORD dwOpen) {
    OpenContext *o = (OpenContext *)(uintptr_t)dwOpen;
    if (!o || o->magic != kOpenMagic) return FALSE;
    EnterCriticalSection(&g.cs);
    for (DWORD d = 0; d < kDirections; ++d) {
        // Closes only streams this context opened, so a client that leaves without a close message
        // gives up its own stream and not that of another.
        if (g.streams[d].open && g.streams[d].owner == dwOpen) CloseStream((WAPI_INOUT)d);
    }
    LeaveCriticalSection(&g.cs);
    o->magic = 0;
    LocalFree(o);
    return TRUE;
}

// The streams that ran at power-down go on from the last bytes played (or recorded): the audio layer
// stops both directions for the power-down and does not start them again.
void WAV_PowerUp(DWORD) {
    EnterCriticalSection(&g.cs);
    PDD_AudioSetPower(FALSE);
    for (DWORD d = 0; d < kDirections; ++d) {
        Stream &s = g.streams[d];
        bool resume = s.resume && s.open && s.head;
        s.resume = false;
        if (!resume) continue;
        s.started = true;
        Proc((WAPI_INOUT)d, WPDM_START, ChainParam(s));
        ReturnDone((WAPI_INOUT)d);
    }
    LeaveCriticalSection(&g.cs);
}

void WAV_PowerDown(DWORD) {
    EnterCriticalSection(&g.cs);
    for (DWORD d = 0; d < kDirections; ++d) {
        Stream &s = g.streams[d];
        s.resume = s.open && s.started && !s.paused;
        s.started = false;
    }
    PDD_AudioSetPower(TRUE);
    LeaveCriticalSection(&g.cs);
}

BOOL WAV_IOControl(DWORD dwOpen, DWORD dwCode, PBYTE pBufIn, DWORD dwLenIn, PBYTE pBufOut, DWORD dwLenOut,
                   PDWORD pdwActualOut) {
    OpenContext *o = (OpenContext *)(uintptr_t)dwOpen;
    if (!o || o->magic != kOpenMagic) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    DWORD result;
    if (dwCode == IOCTL_WAV_MESSAGE && pBufIn && dwLenIn >= sizeof(MMDRV_MESSAGE_PARAMS)) {
        MMDRV_MESSAGE_PARAMS m;
        // Works on a copy, so the request cannot change while it is handled.
        memcpy(&m, pBufIn, sizeof(m));
        result = Message(dwOpen, m);
    } else if (dwCode == IOCTL_WAV_PRIVATE_MESSAGE && pBufIn && dwLenIn >= sizeof(WAV_PRIVATE_MESSAGE)) {
        WAV_PRIVATE_MESSAGE pm;
        memcpy(&pm, pBufIn, sizeof(pm));
        result = PrivateMessage(pm);
    } else {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // TRUE from this call says only that the message was delivered. The wave result, errors
    // included, travels in the output buffer and is dropped when that is missing or shorter than a
    // DWORD.
    if (pBufOut && dwLenOut >= sizeof(DWORD)) {
        memcpy(pBufOut, &result, sizeof(result));
        DWORD returned = sizeof(result);
        if (pdwActualOut) memcpy(pdwActualOut, &returned, sizeof(returned));
    }
    return TRUE;
}

}  // extern "C"
