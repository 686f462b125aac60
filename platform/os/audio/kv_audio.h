// The audio client: what the system's wave API does with a wave device "WAVn:" (a host-side stand-in
// for the tests and the board simulator, never linked into a deliverable). It sends the platform's wave
// messages, opens a stream with an event that signals each header coming back done, queues headers and
// waits for them.
#pragma once

#include "ce_platform.h"
#include "ce_wave.h"

namespace kvos {

// A PCM format record.
WAVEFORMATEX PcmFormat(DWORD rate, WORD bits, WORD channels);

class WaveClient {
public:
    WaveClient() = default;
    ~WaveClient() { Close(); }
    WaveClient(const WaveClient &) = delete;
    WaveClient &operator=(const WaveClient &) = delete;

    // Opens the device handle and the done event; false when the device cannot be opened.
    bool Open(const char16_t *name = u"WAV1:");
    void Close();
    HANDLE Handle() const { return handle_; }
    HANDLE DoneEvent() const { return event_; }

    // One wave message; the request's result (MMRESULT or the message's value). A failed request
    // gives 0xFFFFFFFF.
    DWORD Message(UINT msg, DWORD param1 = 0, DWORD param2 = 0);
    // One private request of the driver.
    DWORD Private(DWORD message, DWORD param1 = 0, DWORD param2 = 0);

    // Opens the output (WODM_OPEN) or input (WIDM_OPEN) stream with the done event.
    DWORD OpenStream(bool output, const WAVEFORMATEX &format, DWORD extraFlags = 0);

    // Output: pauses, queues the headers, restarts, so the sound starts with every header queued.
    DWORD Play(WAVEHDR *const *headers, unsigned count);
    // Waits until the header's done flag is set; false after timeoutMs of the platform clock.
    bool WaitDone(const WAVEHDR *header, DWORD timeoutMs);
    static bool IsDone(const WAVEHDR *header);

private:
    HANDLE handle_ = INVALID_HANDLE_VALUE;
    HANDLE event_ = nullptr;
};

}  // namespace kvos
