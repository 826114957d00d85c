/*
 * Writes the samples behind a fixed-size header and rewrites that header from the frame count
 * after each append and again on close. The frame count is the one source for all sizes in the
 * file, so it grows only once the samples are written. Failures leave a text in error_ and a false
 * result.
 */
#include "tools/capture/WavWriter.h"

#include <cerrno>
#include <cstring>

namespace kestrelux::tools {

namespace {

void put16(uint8_t*& p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p += 2;
}

// Lowest byte first on any host: 44100 (0xAC44) becomes 44 AC 00 00.
void put32(uint8_t*& p, uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        p[i] = static_cast<uint8_t>(v >> (8 * i));
    }
    p += 4;
}

void putTag(uint8_t*& p, const char* tag) {
    std::memcpy(p, tag, 4);
    p += 4;
}

} // namespace

WavWriter::~WavWriter() {
    close();
}

bool WavWriter::fail(const std::string& what) {
    error_ = what + ": " + std::strerror(errno);
    return false;
}

bool WavWriter::open(const std::filesystem::path& path, uint32_t sampleRate, uint32_t channels) {
    // Finishes a file that is still open. Its error, if any, is cleared by the next line and does
    // not count against the new file.
    close();
    error_.clear();
    if (channels == 0 || sampleRate == 0) {
        error_ = "no audio format to write";
        return false;
    }
    rate_ = sampleRate;
    channels_ = channels;
    frames_ = 0;
    file_ = std::fopen(path.c_str(), "wb");
    if (!file_) {
        return fail("cannot create " + path.string());
    }
    if (!writeHeader()) {
        std::fclose(file_);
        file_ = nullptr;
        return false;
    }
    return true;
}

bool WavWriter::writeHeader() {
    const uint64_t dataBytes = frames_ * channels_ * 4;
    uint8_t h[kHeaderSize];
    uint8_t* p = h;
    putTag(p, "RIFF");
    // The RIFF size leaves out its own 8-byte chunk header: 384000 data bytes give 384050.
    put32(p, static_cast<uint32_t>(kHeaderSize - 8 + dataBytes));
    putTag(p, "WAVE");
    putTag(p, "fmt ");
    put32(p, 18);
    put16(p, 3); // IEEE float
    put16(p, static_cast<uint16_t>(channels_));
    put32(p, rate_);
    put32(p, rate_ * channels_ * 4);
    put16(p, static_cast<uint16_t>(channels_ * 4));
    put16(p, 32);
    put16(p, 0);
    putTag(p, "fact");
    put32(p, 4);
    put32(p, static_cast<uint32_t>(frames_));
    putTag(p, "data");
    put32(p, static_cast<uint32_t>(dataBytes));
    // The second seek returns to the end, or the next append would overwrite the samples.
    if (std::fseek(file_, 0, SEEK_SET) != 0 || std::fwrite(h, 1, sizeof(h), file_) != sizeof(h) ||
        std::fseek(file_, 0, SEEK_END) != 0 || std::fflush(file_) != 0) {
        return fail("cannot write the WAV header");
    }
    return true;
}

bool WavWriter::append(const float* samples, uint64_t frames) {
    if (!file_) {
        return false;
    }
    if (frames == 0) {
        return true;
    }
    // Comparing with the room left avoids an overflow that adding `frames` first could cause.
    if (frames > maxFrames(channels_) - frames_) {
        error_ = "the take outgrew the largest WAV file";
        return false;
    }
    const std::size_t count = static_cast<std::size_t>(frames * channels_);
    if (std::fwrite(samples, sizeof(float), count, file_) != count) {
        return fail("cannot write audio");
    }
    frames_ += frames;
    return writeHeader();
}

bool WavWriter::close() {
    if (!file_) {
        return error_.empty();
    }
    const bool ok = writeHeader();
    const bool closed = std::fclose(file_) == 0;
    file_ = nullptr;
    // A header error keeps its own message, as it came first.
    if (!closed && ok) {
        return fail("cannot close the WAV file");
    }
    return ok && closed;
}

} // namespace kestrelux::tools
