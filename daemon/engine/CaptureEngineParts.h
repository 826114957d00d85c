#pragma once

// Pieces the capture engine's source files share (not part of the engine's interface).

#include "core/dsp/Errors.h"
#include "daemon/engine/CaptureEngine.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

namespace kestrelux::daemon {

struct CaptureEngine::Resolved {
    CaptureRequest request;     // flags after the input-mode rule
    std::vector<uint32_t> pids; // chosen ids, duplicates merged, in request order
    std::vector<float> gains;   // one per id
};

// The formats one build of the pipeline works with.
struct CaptureEngine::BuildFormat {
    uint32_t rate;                 // the output asked for
    uint32_t channels;             // likewise
    uint32_t captureChannels;      // what is captured: stereo for a wider request (the rest is silence)
    dsp::AudioDescription session; // what the capture side hands to the rings, at the captured channels
};

namespace engine {

// The fixed format of the device ring (what the virtual input device plays).
inline constexpr uint32_t kDeviceRate = 48000;
inline constexpr uint32_t kDeviceChannels = 2;

// The engine's usage events are sent at most once an hour per event and tag values.
inline constexpr int64_t kFunnelIntervalSeconds = 3600;
// The code the test fault switch injects (a device change).
inline constexpr uint32_t kTestFaultCode = static_cast<uint32_t>(dsp::MediaFilterError::DeviceChanged);

inline dsp::AudioDescription describe(uint32_t rate, uint32_t channels, uint32_t bits,
                                      dsp::SampleFormat format) {
    dsp::AudioDescription d;
    d.sampleRate = rate;
    d.channels = channels;
    d.bitsPerSample = bits;
    d.format = format;
    d.blockAlign = bits / 8 * channels;
    d.bytesPerSecond = rate * d.blockAlign;
    return d;
}

inline bool sameStreamFormat(const dsp::AudioDescription& a, const dsp::AudioDescription& b) {
    return a.sampleRate == b.sampleRate && a.channels == b.channels && a.bitsPerSample == b.bitsPerSample &&
           a.format == b.format;
}

inline bool isFloat32(const dsp::AudioDescription& d) {
    return d.format == dsp::SampleFormat::Float && d.bitsPerSample == 32;
}

// What the input's channel adapter hands on: a 32-bit float input becomes stereo.
inline dsp::AudioDescription adaptedInputFormat(const dsp::AudioDescription& input) {
    dsp::AudioDescription d = input;
    if (isFloat32(input)) {
        d.channels = 2;
        d.blockAlign = 8;
        d.bytesPerSecond = input.sampleRate * 8;
    }
    return d;
}

inline double gainDb(float gain) {
    return gain > 0 ? 20.0 * std::log10(gain) : -120.0;
}

// A cell that keeps the first non-zero code a node reports, for the main thread to take.
inline dsp::MediaErrorCallback storeInto(const std::shared_ptr<std::atomic<uint32_t>>& cell) {
    std::weak_ptr<std::atomic<uint32_t>> weak = cell;
    return [weak](dsp::IMediaFilter*, const dsp::MediaFilterError& error) {
        const auto code = static_cast<uint32_t>(error);
        if (code == 0) {
            return;
        }
        if (auto c = weak.lock()) {
            c->store(code);
        }
    };
}

inline std::vector<uint32_t> sortedUnique(std::vector<uint32_t> ids) {
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    return ids;
}

inline bool contains(const std::vector<uint32_t>& ids, uint32_t id) {
    return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// The ids in order with duplicates merged (the first occurrence stays, with the gain at its
// position; 1.0 where the gains run out).
inline void mergeDuplicates(const std::vector<uint32_t>& ids, const std::vector<float>& gains,
                            std::vector<uint32_t>& outIds, std::vector<float>& outGains) {
    outIds.clear();
    outGains.clear();
    for (std::size_t i = 0; i < ids.size(); ++i) {
        if (contains(outIds, ids[i])) {
            continue;
        }
        outIds.push_back(ids[i]);
        outGains.push_back(i < gains.size() ? gains[i] : 1.0f);
    }
}

inline ipc::StartCaptureReplyPayload reply(uint32_t status, const std::string& message) {
    ipc::StartCaptureReplyPayload r{};
    r.status = status;
    ipc::setFieldText(r.message, message);
    return r;
}

} // namespace engine

} // namespace kestrelux::daemon
