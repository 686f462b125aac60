// Playback helpers: a sound as a set of odd-address headers, the samples the DAC must receive for it,
// and the checks on the sink; the bytes capture must deliver from the codec's source.
#pragma once

#include "audio_fixture.h"

namespace audiotest {

// Builds random sounds as wave headers and works out the left and right pairs the codec should
// receive for them. Sound keeps its own copy of the bytes, so the expected pairs do not depend on
// the header memory after play. Expected and Samples return the same pair type and can be compared
// directly.
struct Format {
    DWORD rate;
    WORD bits, channels;
    DWORD Frame() const { return (DWORD)(bits / 8) * channels; }
};

inline std::string FormatName(const Format &f) {
    return std::to_string(f.bits) + "bit" + (f.channels == 1 ? "Mono" : "Stereo") + std::to_string(f.rate);
}

using Pair = std::pair<int16_t, int16_t>;

// The pairs the DAC receives for one header's whole frames.
inline std::vector<Pair> Converted(const Format &f, const std::vector<uint8_t> &src) {
    std::vector<Pair> out;
    DWORD frame = f.Frame();
    // An incomplete last frame is dropped: 7 bytes of 16-bit stereo give one pair.
    for (size_t pos = 0; pos + frame <= src.size(); pos += frame) {
        int16_t s[2];
        for (int c = 0; c < f.channels; ++c) {
            if (f.bits == 8) {
                // Unsigned 8-bit is centred on 128: 0 becomes -32768, 128 becomes 0, 255 becomes
                // 32512.
                s[c] = (int16_t)((src[pos + c] - 128) * 256);
            } else {
                // Low byte first: 0x34, 0x12 gives 0x1234.
                s[c] = (int16_t)(uint16_t)(src[pos + 2 * c] | (src[pos + 2 * c + 1] << 8));
            }
        }
        out.push_back(f.channels == 1 ? Pair{s[0], s[0]} : Pair{s[0], s[1]});
    }
    return out;
}

class Sound {
public:
    Sound(const Format &f, const std::vector<DWORD> &lengths, unsigned seed) : format_(f) {
        for (DWORD len : lengths) {
            // A new seed per header makes swapped or repeated buffers show.
            data_.push_back(RandomBytes(len, seed++));
            headers_.push_back(std::make_unique<OddHeader>(len, data_.back()));
        }
    }
    std::vector<WAVEHDR *> Headers() {
        std::vector<WAVEHDR *> v;
        for (auto &h : headers_) v.push_back(h->Header());
        return v;
    }
    OddHeader &Header(size_t i) { return *headers_[i]; }
    size_t Count() const { return headers_.size(); }
    bool AllDone() const {
        for (auto &h : headers_)
            if (!h->Done()) return false;
        return true;
    }
    std::vector<Pair> Expected(size_t firstHeader = 0) const {
        std::vector<Pair> all;
        // Converted one by one, so leftover bytes never join the next header.
        for (size_t i = firstHeader; i < data_.size(); ++i) {
            std::vector<Pair> p = Converted(format_, data_[i]);
            all.insert(all.end(), p.begin(), p.end());
        }
        return all;
    }

private:
    Format format_;
    std::vector<std::vector<uint8_t>> data_;
    std::vector<std::unique_ptr<OddHeader>> headers_;
};

inline std::vector<Pair> Samples(const sim::Codec &codec, size_t from = 0) {
    std::vector<Pair> v;
    const auto &r = codec.Received();
    for (size_t i = from; i < r.size(); ++i) v.push_back({r[i].left, r[i].right});
    return v;
}

// The bytes a capture header receives for the codec's source samples from 'first' on.
inline std::vector<uint8_t> CapturedBytes(const sim::Codec &codec, const Format &f, uint64_t first, size_t bytes) {
    std::vector<uint8_t> out;
    for (uint64_t pos = first; out.size() < bytes; ++pos) {
        int16_t s = codec.SourceSample(pos);
        for (int c = 0; c < f.channels; ++c) {
            if (f.bits == 8) {
                out.push_back((uint8_t)((s >> 8) + 128));
            } else {
                out.push_back((uint8_t)(s & 0xFF));
                out.push_back((uint8_t)((uint16_t)s >> 8));
            }
        }
    }
    out.resize(bytes);
    return out;
}

// Starved frames between the first and the last pair from 'from' on.
inline uint64_t UnderrunsInside(const sim::Codec &codec, size_t from = 0) {
    const auto &r = codec.Received();
    // Also keeps back() off an empty list.
    if (r.size() <= from) return 0;
    // The count is cumulative: 3 at the start and 5 at the end means 2 inside.
    return r.back().underruns - r[from].underruns;
}

}  // namespace audiotest
