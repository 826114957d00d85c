#pragma once
// One tray take as a canonical RIFF/WAVE file with a 44-byte header: 16-bit or 24-bit integer PCM or
// 32-bit IEEE float, interleaved. The header is zero while the take is written and patched in at
// close. The data never grows past what keeps both size fields of the header true (2^32 - 37 bytes
// by default): later audio is dropped whole, with one warning.
//
// Used by one thread (the recording engine's) for its whole life.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

namespace kestrelux::tray {

class WavWriter {
public:
    // The largest data size whose RIFF size (data + 36) still fits 32 bits.
    static constexpr uint64_t kDefaultDataLimit = 0xFFFFFFFFull - 36;
    static constexpr std::size_t kBufferBytes = 16384;

    WavWriter() = default;
    ~WavWriter();
    WavWriter(const WavWriter&) = delete;
    WavWriter& operator=(const WavWriter&) = delete;

    // Creates or truncates the file and writes the placeholder header. False with openErrno,
    // openError and (when the file could not be opened at all) parentExists/parentWritable set.
    bool open(const std::filesystem::path& file, int32_t sampleRate, int32_t channels, int32_t bitsPerSample);
    // `count` samples (frames x channels), converted from float.
    void writeFloat(const float* samples, std::size_t count);
    // Patches the header and closes; nothing when no file is open.
    void close();
    bool isOpen() const { return stream_ != nullptr; }

    // Tests: a smaller data limit.
    void setDataLimit(uint64_t bytes) { dataLimit_ = bytes; }

    uint32_t dataBytes = 0;
    int32_t sampleRate = 0;
    int32_t channels = 0;
    int32_t bitsPerSample = 32;
    float peak = 0.0f;
    int32_t openErrno = 0;
    std::string openError;
    bool parentExists = true;
    bool parentWritable = true;
    bool writeFailed = false;
    bool limitWarned = false;

private:
    bool put(const void* bytes, std::size_t n);

    std::FILE* stream_ = nullptr;
    uint64_t dataLimit_ = kDefaultDataLimit;
};

// The 44-byte header for `dataBytes` of data in the given format.
void makeWavHeader(uint8_t out[44], uint32_t dataBytes, int32_t sampleRate, int32_t channels, int32_t bitsPerSample);

// Float to integer sample: clamped to [-1, 1], scaled by 32767 or 8388607, truncated toward zero;
// NaN is 0.
int16_t floatToPcm16(float v);
int32_t floatToPcm24(float v);

} // namespace kestrelux::tray
