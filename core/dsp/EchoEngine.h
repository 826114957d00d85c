#pragma once
// The echo-cancellation engine behind EchoCancellerTransform: one instance per transform, fed in
// 10 ms blocks. The far end (what the computer plays) arrives as interleaved blocks of all channels;
// the near end (the microphone) is processed as one channel. The far and near ends are called from
// two different threads; an engine must allow that.

#include <cstdint>
#include <functional>
#include <memory>

namespace kestrelux::dsp {

class IEchoEngine {
public:
    virtual ~IEchoEngine() = default;
    // Frames per block: sample rate / 100.
    virtual uint32_t frameSize() const = 0;
    // One far-end block of frameSize() interleaved frames. Returns 0 or the engine's error code.
    virtual int analyzeFarEnd(const float* interleaved) = 0;
    // One near-end mono block of frameSize() samples into `out`. Returns 0 or the engine's error
    // code; on an error `out` is unspecified.
    virtual int processNearEnd(const float* in, float* out) = 0;
};

// Makes an engine for a stream of `sampleRate` and `channels` far-end channels; null when it cannot.
using EchoEngineFactory = std::function<std::unique_ptr<IEchoEngine>(uint32_t sampleRate, uint32_t channels)>;

// The engine of this build: webrtc-audio-processing's echo canceller (extended filter, delay-agnostic,
// every other stage off). Null, with a warning logged, when the library refuses the set-up.
std::unique_ptr<IEchoEngine> makeWebRtcEchoEngine(uint32_t sampleRate, uint32_t channels);

} // namespace kestrelux::dsp
