/*
 * Drives a wave device through its stream interface: each message is packed into a record, sent
 * with DeviceIoControl, and answered by one DWORD. Open must succeed first, because OpenStream
 * hands the event made there to the driver. Play then queues headers on that stream, and WaitDone
 * sleeps on the same event until a given header is marked done.
 */
#include "kv_audio.h"

#include <string.h>

namespace kvos {

WAVEFORMATEX PcmFormat(DWORD rate, WORD bits, WORD channels) {
    WAVEFORMATEX f;
    memset(&f, 0, sizeof(f));
    f.wFormatTag = WAVE_FORMAT_PCM;
    f.nChannels = channels;
    f.nSamplesPerSec = rate;
    f.wBitsPerSample = bits;
    // Bytes per frame: 16 bits and 2 channels give 16 / 8 * 2 = 4, so 44100 frames a second need
    // 176400 bytes.
    f.nBlockAlign = (WORD)(bits / 8 * channels);
    f.nAvgBytesPerSec = rate * f.nBlockAlign;
    return f;
}

bool WaveClient::Open(const char16_t *name) {
    Close();
    handle_ = CreateFileW(name, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                          OPEN_EXISTING, 0, nullptr);
    if (handle_ == INVALID_HANDLE_VALUE) return false;
    event_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    return event_ != nullptr;
}

void WaveClient::Close() {
    if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
    if (event_) CloseHandle(event_);
    handle_ = INVALID_HANDLE_VALUE;
    event_ = nullptr;
}

DWORD WaveClient::Message(UINT msg, DWORD param1, DWORD param2) {
    MMDRV_MESSAGE_PARAMS m = {0, msg, 0, param1, param2};
    DWORD result = 0, returned = 0;
    if (!DeviceIoControl(handle_, IOCTL_WAV_MESSAGE, &m, sizeof(m), &result, sizeof(result), &returned, nullptr))
        return 0xFFFFFFFFu;
    return result;
}

DWORD WaveClient::Private(DWORD message, DWORD param1, DWORD param2) {
    WAV_PRIVATE_MESSAGE m = {message, param1, param2};
    DWORD result = 0, returned = 0;
    if (!DeviceIoControl(handle_, IOCTL_WAV_PRIVATE_MESSAGE, &m, sizeof(m), &result, sizeof(result), &returned,
                         nullptr))
        return 0xFFFFFFFFu;
    return result;
}

DWORD WaveClient::OpenStream(bool output, const WAVEFORMATEX &format, DWORD extraFlags) {
    WAVEOPENDESC desc = {nullptr, const_cast<LPWAVEFORMATEX>(&format), (DWORD)(uintptr_t)event_, 0};
    return Message(output ? WODM_OPEN : WIDM_OPEN, (DWORD)(uintptr_t)&desc, CALLBACK_EVENT | extraFlags);
}

DWORD WaveClient::Play(WAVEHDR *const *headers, unsigned count) {
    DWORD r = Message(WODM_PAUSE);
    // The first message that fails ends the queueing, and its result is what the caller gets.
    for (unsigned i = 0; i < count && r == MMSYSERR_NOERROR; ++i)
        r = Message(WODM_WRITE, (DWORD)(uintptr_t)headers[i], sizeof(WAVEHDR));
    if (r == MMSYSERR_NOERROR) r = Message(WODM_RESTART);
    return r;
}

bool WaveClient::IsDone(const WAVEHDR *header) {
    DWORD flags = 0;
    memcpy(&flags, (const BYTE *)header + offsetof(WAVEHDR, dwFlags), sizeof(flags));
    return (flags & WHDR_DONE) != 0;
}

// The event resets itself after one wait and may signal another header, so a wake-up proves
// nothing and the flag is tested again. Unsigned subtraction survives a tick wrap: from 0xFFFFFFF0
// to 0x10 is 0x20, 32 ms.
bool WaveClient::WaitDone(const WAVEHDR *header, DWORD timeoutMs) {
    DWORD start = GetTickCount();
    while (!IsDone(header)) {
        DWORD waited = GetTickCount() - start;
        if (waited >= timeoutMs) return false;
        WaitForSingleObject(event_, timeoutMs - waited);
    }
    return true;
}

}  // namespace kvos
