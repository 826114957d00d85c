#pragma once
// A plug-in ring written by the test through the ring's own writer, in an isolated user, and the
// reading of the takes the tray writes.
#include "base/log/Sentry.h"
#include "core/identity/NamedObjects.h"
#include "core/identity/ObjectSecurity.h"
#include "core/ring/SharedAudioBuffer.h"
#include "core/ring/SharedMemory.h"
#include "tests/support/TestSupport.h"
#include "tests/support/ThreadSleeps.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kxrec {

using namespace kestrelux;
using kxtest::threadSleeps;

// Usage events, in order (sent from the engine's thread).
struct Events {
    static std::mutex& mu() {
        static std::mutex m;
        return m;
    }
    static std::vector<std::pair<std::string, sentry::Tags>>& list() {
        static std::vector<std::pair<std::string, sentry::Tags>> l;
        return l;
    }
    static void record(const std::string& name, const sentry::Tags& tags) {
        std::lock_guard<std::mutex> lock(mu());
        list().emplace_back(name, tags);
    }
    static std::vector<std::pair<std::string, sentry::Tags>> take() {
        std::lock_guard<std::mutex> lock(mu());
        return list();
    }
    static void clear() {
        std::lock_guard<std::mutex> lock(mu());
        list().clear();
    }
};

class RingWriter {
public:
    RingWriter() : security_(), open_(ring::openSharedMemory(security_, identity::kPluginRingName)) {
        EXPECT_TRUE(open_.ok()) << open_.message;
    }
    void* view() const { return open_.view(); }
    void setFormat(uint32_t rate, uint32_t channels) {
        ring::SharedAudioBuffer::setFormat(view(), rate, channels);
    }
    // Writes interleaved frames in pieces the writer accepts.
    void write(const std::vector<float>& samples, uint32_t channels) {
        const std::size_t frameBytes = std::size_t{channels} * 4;
        const std::size_t maxBytes = ring::kRingDataSize / 2 / frameBytes * frameBytes;
        const auto* bytes = reinterpret_cast<const uint8_t*>(samples.data());
        std::size_t left = samples.size() * 4;
        while (left > 0) {
            const std::size_t n = std::min(left, maxBytes);
            ASSERT_TRUE(ring::SharedAudioBuffer::write(view(), bytes, n));
            bytes += n;
            left -= n;
        }
    }
    // Readers other than the virtual device's slot.
    int readers() const { return __builtin_popcount(ring::SharedAudioBuffer::slotMask(view()) & ~1u); }

private:
    identity::ObjectSecurity security_;
    ring::SharedMemoryOpen open_;
};

// Writes the ring as the daemon does: a block of 10 ms of silence-free stereo audio every 10 ms, on
// a thread of its own, until destroyed.
class PacedWriter {
public:
    PacedWriter(RingWriter& ring, uint32_t channels, float level = 0.25f) : ring_(ring) {
        thread_ = std::thread([this, channels, level] {
            std::vector<float> block(std::size_t{480} * channels);
            for (std::size_t i = 0; i < block.size(); ++i) {
                block[i] = (i / channels) % 2 ? -level : level;
            }
            auto next = std::chrono::steady_clock::now();
            while (!stop_.load()) {
                ring::SharedAudioBuffer::write(ring_.view(), block.data(), block.size() * 4);
                next += std::chrono::milliseconds(10);
                std::this_thread::sleep_until(next);
            }
        });
    }
    ~PacedWriter() {
        stop_ = true;
        thread_.join();
    }
    PacedWriter(const PacedWriter&) = delete;
    PacedWriter& operator=(const PacedWriter&) = delete;

private:
    RingWriter& ring_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// A frame counter: channel c of frame f carries (f mod 2^20 + 1) / 2^21 + c / 64 (exact in a float).
inline float counterSample(int64_t f, uint32_t c) {
    return static_cast<float>((f % (1 << 20)) + 1) / static_cast<float>(1 << 21) +
           static_cast<float>(c) / 64.0f;
}
inline int64_t counterFrame(float left) {
    return static_cast<int64_t>(std::lround(left * static_cast<float>(1 << 21))) - 1;
}
inline std::vector<float> counterFrames(int64_t first, int64_t count, uint32_t channels) {
    std::vector<float> out(static_cast<std::size_t>(count) * channels);
    for (int64_t f = 0; f < count; ++f) {
        for (uint32_t c = 0; c < channels; ++c) {
            out[static_cast<std::size_t>(f) * channels + c] = counterSample(first + f, c);
        }
    }
    return out;
}

struct Take {
    uint16_t format = 0, channels = 0, bits = 0;
    uint32_t rate = 0, dataBytes = 0, riffSize = 0;
    std::vector<float> samples; // 32-bit float or integers scaled to [-1, 1]
    bool ok = false;
};

inline Take readTake(const std::filesystem::path& file) {
    Take t;
    const std::string s = kxtest::readFile(file);
    if (s.size() < 44 || s.compare(0, 4, "RIFF") != 0 || s.compare(36, 4, "data") != 0) {
        return t;
    }
    auto u16 = [&](std::size_t o) { return static_cast<uint16_t>(uint8_t(s[o]) | uint8_t(s[o + 1]) << 8); };
    auto u32 = [&](std::size_t o) { return uint32_t(u16(o)) | uint32_t(u16(o + 2)) << 16; };
    t.riffSize = u32(4);
    t.format = u16(20);
    t.channels = u16(22);
    t.rate = u32(24);
    t.bits = u16(34);
    t.dataBytes = u32(40);
    if (s.size() != 44u + t.dataBytes) {
        return t;
    }
    const char* d = s.data() + 44;
    if (t.bits == 32) {
        t.samples.resize(t.dataBytes / 4);
        std::memcpy(t.samples.data(), d, t.samples.size() * 4);
    } else if (t.bits == 24) {
        for (uint32_t i = 0; i + 3 <= t.dataBytes; i += 3) {
            int32_t v = uint8_t(d[i]) | uint8_t(d[i + 1]) << 8 | uint8_t(d[i + 2]) << 16;
            if (v & 0x800000)
                v -= 0x1000000;
            t.samples.push_back(static_cast<float>(v) / 8388607.0f);
        }
    } else if (t.bits == 16) {
        for (uint32_t i = 0; i + 2 <= t.dataBytes; i += 2) {
            const auto v = static_cast<int16_t>(uint8_t(d[i]) | uint8_t(d[i + 1]) << 8);
            t.samples.push_back(static_cast<float>(v) / 32767.0f);
        }
    }
    t.ok = true;
    return t;
}

// The frequency of the tone in channel 0 of a take: the median period between rising zero
// crossings (placed between samples by interpolation); 0 when too few. A gap in the take (the
// player starved on a busy machine) only lengthens a few periods, which the median passes over,
// while a wrong rate moves every period.
inline double toneFrequency(const Take& take) {
    const size_t ch = take.channels;
    std::vector<double> at;
    for (size_t i = ch; ch > 0 && i < take.samples.size(); i += ch) {
        const float a = take.samples[i - ch], b = take.samples[i];
        if (a < 0.0f && b >= 0.0f) {
            at.push_back(static_cast<double>(i / ch) - 1.0 +
                         static_cast<double>(a) / (static_cast<double>(a) - b));
        }
    }
    if (at.size() < 3)
        return 0.0;
    std::vector<double> periods;
    for (size_t k = 1; k < at.size(); ++k)
        periods.push_back(at[k] - at[k - 1]);
    std::nth_element(periods.begin(), periods.begin() + periods.size() / 2, periods.end());
    const double period = periods[periods.size() / 2];
    return period > 0.0 ? take.rate / period : 0.0;
}

} // namespace kxrec
