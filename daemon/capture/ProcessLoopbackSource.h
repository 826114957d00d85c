#pragma once
// The capture source for what the desktop plays: the whole mix minus one process tree (the daemon's
// own, or the tree of a client's host that must not hear itself), or one application's tree alone.
// It activates a process-loopback stream on the audio layer, always captures 32-bit float stereo,
// and pushes float frames with the channel count its owner asked for. Its capture thread asks for
// real-time priority (and goes on at normal priority when that is refused).

#include "core/dsp/MediaNode.h"
#include "core/dsp/SampleConversion.h"
#include "daemon/capture/CaptureLoop.h"
#include "platform/audio/AudioSystem.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace kestrelux::daemon {

class ProcessLoopbackSource final : public dsp::ICaptureSource, private CaptureFamily {
public:
    static constexpr uint32_t kActivationTimeoutMs = 5000;
    static constexpr uint32_t kDefaultRate = 48000;
    static constexpr uint32_t kDefaultChannels = 2;
    static constexpr uint32_t kMaxChannels = 32;
    static constexpr uint32_t kMaxLoggedAnomalies = 20;

    ProcessLoopbackSource(audio::IAudioSystem& audio, std::shared_ptr<dsp::IMediaSink> sink);
    ~ProcessLoopbackSource() override;
    ProcessLoopbackSource(const ProcessLoopbackSource&) = delete;
    ProcessLoopbackSource& operator=(const ProcessLoopbackSource&) = delete;

    // Set by the owner before config.
    bool includeProcessTree = false;  // true: only the target tree; false: everything but it
    uint32_t targetPid = 0;           // root of the tree; 0: the daemon's own process
    uint32_t requestedSampleRate = 0; // 0: 48000
    uint32_t requestedChannels = 0;   // 0: 2

    void start() override;
    void stop() override;
    void setErrorCallback(dsp::MediaErrorCallback callback) override;
    // Ignores the device id: the engine passes "default".
    dsp::AudioDescription config(const std::string& deviceId) override;
    void setSink(std::shared_ptr<dsp::IMediaSink> sink) override;
    void setGapFilling(bool fillUnflaggedGaps, bool keepTimelineWhenIdle) override;
    void setPacketPeriod(int64_t period) override;

    // The rates config tries, in order: the requested one, the default output's mix rate (when
    // known and different), then 48000 (when neither is 48000).
    static std::vector<uint32_t> candidateRates(uint32_t requestedRate, uint32_t mixRate);

    uint32_t capturedRate() const;
    bool isRunning() const { return running_.load(); }

private:
    std::shared_ptr<audio::ICaptureStream> activateProcessLoopback();
    uint32_t defaultOutputMixRate();
    void captureThread();

    // CaptureFamily
    void convert(const uint8_t* in, uint8_t* out, uint32_t frames) override;
    void onAnomaly(const dsp::LatchResult& result, int64_t raw, int64_t now) override;
    void onHole(const dsp::LatchResult& result, bool discontinuity) override;
    [[noreturn]] void fail(CaptureStep step, audio::Errc error, bool sinkAttached) override;

    audio::IAudioSystem& audio_;
    mutable std::mutex mutex_;
    std::shared_ptr<dsp::IMediaSink> sink_;
    dsp::MediaErrorCallback errorCallback_;
    bool fillUnflaggedGaps_ = false;
    bool keepTimelineWhenIdle_ = false;
    std::shared_ptr<audio::ICaptureStream> stream_;
    int64_t packetPeriod_ = 0; // 0: the stream's own
    std::thread thread_;
    std::atomic<bool> running_{false};
    uint32_t capturedRate_ = 0;
    uint32_t outputChannels_ = 0;
    static constexpr uint32_t kCapturedBytesPerFrame = 8; // two float channels
    CaptureLoop loop_{*this};
    uint32_t anomalies_ = 0;
};

} // namespace kestrelux::daemon
