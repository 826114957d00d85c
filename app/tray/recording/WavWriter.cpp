/*
 * Writes float samples to a WAV file, as 16-bit or 24-bit integers or as unchanged 32-bit floats.
 * open reserves 44 zero bytes, writeFloat appends samples and counts their bytes in dataBytes, and
 * close returns to the start and writes the real header from that count. A take is therefore
 * complete only after close, which the destructor and the next open also run. Failures after a
 * successful open gather in writeFailed, which stays set until another open succeeds.
 */
#include "app/tray/recording/WavWriter.h"

#include "platform/os/Files.h"

#include <spdlog/spdlog.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <vector>

namespace kestrelux::tray {

namespace {

void put16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
// Stores the low byte first whatever the CPU's own byte order: 0x01020304 becomes 04 03 02 01.
void put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        p[i] = static_cast<uint8_t>(v >> (8 * i));
    }
}

// NaN needs its own test: both comparisons below are false for it, so it would pass through and
// make the later integer cast undefined.
float clampUnit(float v) {
    if (std::isnan(v)) {
        return 0.0f;
    }
    return v > 1.0f ? 1.0f : (v < -1.0f ? -1.0f : v);
}

} // namespace

// Both ends are symmetric: -1.0 gives -32767, never -32768, and 0.5 gives 16383.5, cut to 16383.
int16_t floatToPcm16(float v) {
    return static_cast<int16_t>(std::trunc(clampUnit(v) * 32767.0f));
}

// The product is formed in double because a float keeps only 24 significant bits and would round
// the result before it is truncated.
int32_t floatToPcm24(float v) {
    return static_cast<int32_t>(std::trunc(static_cast<double>(clampUnit(v)) * 8388607.0));
}

void makeWavHeader(uint8_t out[44], uint32_t dataBytes, int32_t sampleRate, int32_t channels, int32_t bitsPerSample) {
    // Bytes per frame: 24-bit stereo gives 3 * 2 = 6, and at 48000 Hz a byte rate of 288000.
    const uint32_t block = static_cast<uint32_t>(bitsPerSample / 8) * static_cast<uint32_t>(channels);
    std::memcpy(out, "RIFF", 4);
    // The RIFF size leaves out its own first 8 bytes, so the header adds 44 - 8 = 36 to the data.
    put32(out + 4, dataBytes + 36u);
    std::memcpy(out + 8, "WAVE", 4);
    std::memcpy(out + 12, "fmt ", 4);
    put32(out + 16, 16);
    put16(out + 20, bitsPerSample == 32 ? 3 : 1);
    put16(out + 22, static_cast<uint16_t>(channels));
    put32(out + 24, static_cast<uint32_t>(sampleRate));
    put32(out + 28, block * static_cast<uint32_t>(sampleRate));
    put16(out + 32, static_cast<uint16_t>(block));
    put16(out + 34, static_cast<uint16_t>(bitsPerSample));
    std::memcpy(out + 36, "data", 4);
    put32(out + 40, dataBytes);
}

WavWriter::~WavWriter() {
    close();
}

bool WavWriter::open(const std::filesystem::path& file, int32_t rate, int32_t channelCount, int32_t bits) {
    close();
    openErrno = 0;
    openError.clear();
    errno = 0;
    // "wb" creates the file or truncates an existing one.
    stream_ = std::fopen(file.c_str(), "wb");
    if (!stream_) {
        // Saved at once, because the folder checks below can change errno.
        openErrno = errno;
        openError = std::string("could not open the output file: ") + std::strerror(openErrno);
        const auto parent = file.parent_path().empty() ? std::filesystem::path(".") : file.parent_path();
        std::error_code ec;
        parentExists = std::filesystem::is_directory(parent, ec);
        parentWritable = parentExists && os::isWritableFolder(parent);
        return false;
    }
    // Has to precede the first write, since setvbuf is valid only on a stream that has not been
    // used yet.
    std::setvbuf(stream_, nullptr, _IOFBF, kBufferBytes);
    const uint8_t zeros[44] = {};
    if (std::fwrite(zeros, 1, sizeof zeros, stream_) != sizeof zeros) {
        openErrno = errno;
        openError = "could not write the WAV header";
        std::fclose(stream_);
        stream_ = nullptr;
        return false;
    }
    // Reached only when the header space is written, so after a failed open these fields still
    // describe the previous take.
    dataBytes = 0;
    writeFailed = false;
    limitWarned = false;
    peak = 0.0f;
    sampleRate = rate;
    channels = channelCount;
    bitsPerSample = bits;
    return true;
}

bool WavWriter::put(const void* bytes, std::size_t n) {
    return std::fwrite(bytes, 1, n, stream_) == n;
}

void WavWriter::writeFloat(const float* samples, std::size_t count) {
    if (!stream_ || count == 0) {
        return;
    }
    for (std::size_t i = 0; i < count; ++i) {
        // Measured on the raw input, before clamping and before the limit test, so peak can exceed
        // 1.0 and includes blocks that are then dropped.
        const float a = std::fabs(samples[i]);
        if (a > peak) { // false for NaN
            peak = a;
        }
    }
    const uint64_t bytesPerSample = bitsPerSample == 32 ? 4 : (bitsPerSample == 24 ? 3 : 2);
    // Added in 64 bits; a 32-bit sum could wrap round and pass the test.
    if (uint64_t{dataBytes} + count * bytesPerSample > dataLimit_) {
        if (!limitWarned) {
            limitWarned = true;
            SPDLOG_WARN("WavWriter: reached the 4 GB WAV data limit; no further audio will be written to this take");
        }
        return;
    }
    // Floats go out as they are, so values beyond 1.0 and NaN reach the file. After a short write
    // dataBytes stays put and the header will not count the partial block.
    if (bitsPerSample == 32) {
        if (put(samples, count * 4)) {
            dataBytes += static_cast<uint32_t>(count * 4);
        } else {
            writeFailed = true;
        }
        return;
    }
    if (bitsPerSample != 16 && bitsPerSample != 24) {
        return;
    }
    // Converted a block at a time into a small buffer; the byte count only grows by what was written.
    uint8_t buf[3 * 1024];
    std::size_t i = 0;
    while (i < count) {
        // At most 1024 samples, which at 3 bytes each fill buf exactly.
        const std::size_t n = std::min<std::size_t>(count - i, 1024);
        std::size_t bytes = 0;
        for (std::size_t k = 0; k < n; ++k) {
            if (bitsPerSample == 16) {
                const auto v = static_cast<uint16_t>(floatToPcm16(samples[i + k]));
                buf[bytes++] = static_cast<uint8_t>(v);
                buf[bytes++] = static_cast<uint8_t>(v >> 8);
            } else {
                const auto v = static_cast<uint32_t>(floatToPcm24(samples[i + k]));
                buf[bytes++] = static_cast<uint8_t>(v);
                buf[bytes++] = static_cast<uint8_t>(v >> 8);
                buf[bytes++] = static_cast<uint8_t>(v >> 16);
            }
        }
        // A short write can end inside a sample: 3071 bytes at 24 bits leave a remainder of 2, so
        // 3069 are counted.
        const std::size_t wrote = std::fwrite(buf, 1, bytes, stream_);
        // Whole samples only count.
        dataBytes += static_cast<uint32_t>(wrote - wrote % bytesPerSample);
        if (wrote != bytes) {
            writeFailed = true;
            return;
        }
        i += n;
    }
}

void WavWriter::close() {
    if (!stream_) {
        return;
    }
    if (std::fflush(stream_) != 0) {
        writeFailed = true;
    }
    if (std::fseek(stream_, 0, SEEK_SET) == 0) {
        uint8_t header[44];
        makeWavHeader(header, dataBytes, sampleRate, channels, bitsPerSample);
        // The flush makes a failed header write show here, where it can be logged, and not first
        // in fclose.
        if (!put(header, sizeof header) || std::fflush(stream_) != 0) {
            SPDLOG_ERROR("WavWriter: could not write the WAV header at close; the take will not open in a player");
            writeFailed = true;
        }
    } else {
        SPDLOG_ERROR("WavWriter: could not rewind to patch the WAV header; the take is left with its placeholder "
                     "header and will not open in a player");
        writeFailed = true;
    }
    // fclose gives up the stream even when it fails, so the pointer is cleared in either case and
    // a second close does nothing.
    if (std::fclose(stream_) != 0) {
        writeFailed = true;
    }
    stream_ = nullptr;
}

} // namespace kestrelux::tray
