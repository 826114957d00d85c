#pragma once
// A 32-bit IEEE float WAV file written as audio arrives. The header goes out first and its sizes are
// brought up to date after every append, so a writer that dies mid-take leaves a file that reads
// back whole up to its last append.
//
//   RIFF <size> WAVE
//   fmt  (18 bytes: format 3 = IEEE float, channels, rate, bytes/s, block align, 32 bits, cbSize 0)
//   fact (4 bytes: frames)
//   data <size> <interleaved float frames>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

namespace kestrelux::tools {

class WavWriter {
public:
    static constexpr std::size_t kHeaderSize = 58;
    // The largest data chunk a RIFF size field can describe.
    static constexpr uint64_t kMaxDataBytes = 0xFFFFFFFFull - (kHeaderSize - 8);

    WavWriter() = default;
    ~WavWriter();
    WavWriter(const WavWriter&) = delete;
    WavWriter& operator=(const WavWriter&) = delete;

    // Creates (or truncates) the file and writes its header. False with `error()` set on failure.
    bool open(const std::filesystem::path& path, uint32_t sampleRate, uint32_t channels);
    // Appends whole frames and updates the header's sizes. False (nothing more is written) when
    // the file cannot take them or the data would outgrow the RIFF limit.
    bool append(const float* samples, uint64_t frames);
    // Final header update and close; false when the last write failed.
    bool close();

    bool isOpen() const { return file_ != nullptr; }
    uint64_t frames() const { return frames_; }
    const std::string& error() const { return error_; }

    // The largest number of frames a file of this format can hold.
    static uint64_t maxFrames(uint32_t channels) {
        return channels == 0 ? 0 : kMaxDataBytes / (channels * 4ull);
    }

private:
    bool writeHeader();
    bool fail(const std::string& what);

    std::FILE* file_ = nullptr;
    uint32_t rate_ = 0;
    uint32_t channels_ = 0;
    uint64_t frames_ = 0;
    std::string error_;
};

} // namespace kestrelux::tools
