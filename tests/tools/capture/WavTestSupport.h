#pragma once
// Reads back the 32-bit float WAV files kestrelux-capture writes, checking every header field.

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace kxtest {

struct FloatWav {
    uint32_t riffSize = 0;
    uint16_t formatTag = 0;
    uint16_t channels = 0;
    uint32_t sampleRate = 0;
    uint32_t byteRate = 0;
    uint16_t blockAlign = 0;
    uint16_t bits = 0;
    uint32_t factFrames = 0;
    uint32_t dataBytes = 0;
    std::vector<float> samples; // what the data chunk holds

    uint64_t frames() const { return channels ? samples.size() / channels : 0; }
};

// The file's fields in the layout the tool writes; nullopt when the chunks are not where they
// belong or the data chunk runs past the end of the file.
inline std::optional<FloatWav> parseFloatWav(const std::string& bytes) {
    auto u32 = [&](std::size_t at) {
        uint32_t v = 0;
        std::memcpy(&v, bytes.data() + at, 4);
        return v;
    };
    auto u16 = [&](std::size_t at) {
        uint16_t v = 0;
        std::memcpy(&v, bytes.data() + at, 2);
        return v;
    };
    if (bytes.size() < 58 || bytes.compare(0, 4, "RIFF") != 0 || bytes.compare(8, 8, "WAVEfmt ") != 0 ||
        u32(16) != 18 || bytes.compare(38, 4, "fact") != 0 || u32(42) != 4 ||
        bytes.compare(50, 4, "data") != 0) {
        return std::nullopt;
    }
    FloatWav w;
    w.riffSize = u32(4);
    w.formatTag = u16(20);
    w.channels = u16(22);
    w.sampleRate = u32(24);
    w.byteRate = u32(28);
    w.blockAlign = u16(32);
    w.bits = u16(34);
    w.factFrames = u32(46);
    w.dataBytes = u32(54);
    if (58 + static_cast<std::size_t>(w.dataBytes) > bytes.size()) {
        return std::nullopt;
    }
    w.samples.resize(w.dataBytes / 4);
    std::memcpy(w.samples.data(), bytes.data() + 58, w.samples.size() * 4);
    return w;
}

} // namespace kxtest
