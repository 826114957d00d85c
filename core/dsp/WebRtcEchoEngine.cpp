// The echo-cancellation engine of this build, on webrtc-audio-processing 0.3: its classic echo
// canceller with the extended filter and delay-agnostic mode (it estimates the far-to-near delay
// itself, so the stream delay is always given as 0), and every other processing stage off.

#include "base/log/Log.h"
#include "core/dsp/EchoEngine.h"

#include <vector>
#include <webrtc/common.h>
#include <webrtc/modules/audio_processing/include/audio_processing.h>

namespace kestrelux::dsp {

namespace {

// Adapts interleaved far-end audio and a mono near end to the module's per-channel float
// interface. Both directions feed the same module instance, which uses the far end as the
// reference for the echo it removes from the near end. Each call handles exactly one 10 ms frame.
class EchoCancellerEngine final : public IEchoEngine {
public:
    EchoCancellerEngine(std::unique_ptr<webrtc::AudioProcessing> apm, uint32_t sampleRate, uint32_t channels)
        : apm_(std::move(apm)), channels_(channels), frameSize_(sampleRate / 100),
          nearConfig_(static_cast<int>(sampleRate), 1),
          farConfig_(static_cast<int>(sampleRate), static_cast<int>(channels)),
          far_(static_cast<size_t>(channels) * frameSize_), farPtrs_(channels) {
        for (uint32_t c = 0; c < channels; ++c) {
            // These pointers lead into far_, so far_ must keep its size and storage for the life
            // of the engine.
            farPtrs_[c] = far_.data() + static_cast<size_t>(c) * frameSize_;
        }
    }

    uint32_t frameSize() const override { return frameSize_; }

    int analyzeFarEnd(const float* interleaved) override {
        for (uint32_t i = 0; i < frameSize_; ++i) {
            for (uint32_t c = 0; c < channels_; ++c) {
                // For stereo at 48000 Hz, frame 3 of channel 1 is read from index 7 and lands at
                // far_[483].
                farPtrs_[c][i] = interleaved[static_cast<size_t>(i) * channels_ + c];
            }
        }
        // Input and output are the same buffers; the module's output is not used, and the next
        // call overwrites it.
        return apm_->ProcessReverseStream(farPtrs_.data(), farConfig_, farConfig_, farPtrs_.data());
    }

    int processNearEnd(const float* in, float* out) override {
        // The module wants the stream delay set again before each near-end frame while echo
        // cancellation is on.
        const int delay = apm_->set_stream_delay_ms(0);
        // The warning only says that the delay was clamped to the accepted range, so the frame is
        // still processed; other codes end the call before out is filled.
        if (delay != webrtc::AudioProcessing::kNoError &&
            delay != webrtc::AudioProcessing::kBadStreamParameterWarning) {
            return delay;
        }
        const float* src[1] = {in};
        float* dst[1] = {out};
        return apm_->ProcessStream(src, nearConfig_, nearConfig_, dst);
    }

private:
    std::unique_ptr<webrtc::AudioProcessing> apm_;
    uint32_t channels_;
    // Must stay declared before far_, whose size is computed from it during construction.
    uint32_t frameSize_;
    webrtc::StreamConfig nearConfig_;
    webrtc::StreamConfig farConfig_;
    std::vector<float> far_; // per-channel far-end work buffers, used on the far end's thread only
    std::vector<float*> farPtrs_;
};

bool ok(int code, const char* what) {
    if (code == webrtc::AudioProcessing::kNoError) {
        return true;
    }
    SPDLOG_WARN("EchoCanceller: {} failed (error {})", what, code);
    return false;
}

} // namespace

std::unique_ptr<IEchoEngine> makeWebRtcEchoEngine(uint32_t sampleRate, uint32_t channels) {
    webrtc::Config config;
    // The config takes ownership of the objects passed to Set.
    config.Set<webrtc::ExtendedFilter>(new webrtc::ExtendedFilter(true));
    config.Set<webrtc::DelayAgnostic>(new webrtc::DelayAgnostic(true));
    std::unique_ptr<webrtc::AudioProcessing> apm(webrtc::AudioProcessing::Create(config));
    if (!apm) {
        SPDLOG_WARN("EchoCanceller: the audio processing module could not be created");
        return nullptr;
    }
    const int rate = static_cast<int>(sampleRate);
    // The order is fixed by the library: near input, near output, far input, far output. The
    // formats must match nearConfig_ and farConfig_.
    webrtc::ProcessingConfig streams = {{
        webrtc::StreamConfig(rate, 1),
        webrtc::StreamConfig(rate, 1),
        webrtc::StreamConfig(rate, static_cast<int>(channels)),
        webrtc::StreamConfig(rate, static_cast<int>(channels)),
    }};
    // The chain stops at the first failing step, which ok logs, and the module is then released on
    // return.
    if (!ok(apm->Initialize(streams), "Initialize") ||
        !ok(apm->high_pass_filter()->Enable(false), "high-pass filter off") ||
        !ok(apm->noise_suppression()->Enable(false), "noise suppression off") ||
        !ok(apm->gain_control()->Enable(false), "gain control off") ||
        !ok(apm->level_estimator()->Enable(false), "level estimator off") ||
        !ok(apm->voice_detection()->Enable(false), "voice detection off") ||
        !ok(apm->echo_cancellation()->enable_drift_compensation(false), "drift compensation off") ||
        !ok(apm->echo_cancellation()->Enable(true), "echo canceller on")) {
        return nullptr;
    }
    return std::make_unique<EchoCancellerEngine>(std::move(apm), sampleRate, channels);
}

} // namespace kestrelux::dsp
