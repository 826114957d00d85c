#pragma once
// Removes from the microphone the sound the computer itself plays ("Remove speaker sound").
//
// The captured playback reaches the canceller as the far-end signal through the nested sink
// Reference, which sits on the capture path and passes every packet on unchanged; the microphone
// passes through the transform itself. Both sides are cut into 10 ms blocks; the microphone is
// processed as mono and the result written into every channel. When cancellation is off, the format
// cannot be processed or the engine fails on a block, the microphone passes through unchanged.
//
// The Reference is pushed on the capture thread, the transform on the input branch's thread; each
// side has its own mutex. setEnabled only flips an atomic flag. Downstream pushes of the microphone
// path happen after its mutex is released, from a buffer that no other push can refill meanwhile.

#include "core/dsp/EchoEngine.h"
#include "core/dsp/MediaNode.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace kestrelux::dsp {

class EchoCancellerTransform : public IMediaSink {
public:
    static constexpr int64_t kMaxMicBreak = 200'000; // 20 ms: a larger break drops the partial block

    // The far-end tap on the capture path. It holds its canceller weakly: once the canceller is gone
    // the Reference only passes packets on.
    class Reference : public IMediaSink {
    public:
        Reference(const std::shared_ptr<EchoCancellerTransform>& owner, std::shared_ptr<IMediaSink> sink);
        void start() override {}
        void stop() override {}
        void push(uint32_t streamIndex, const std::shared_ptr<MediaPacketSample>& packet) override;
        bool reconfigureInput(const MediaFormat& format) override;

    private:
        std::weak_ptr<EchoCancellerTransform> owner_;
        std::shared_ptr<IMediaSink> sink_;
    };

    // Uses the engine of this build (webrtc-audio-processing).
    EchoCancellerTransform(std::shared_ptr<IMediaSink> sink, const AudioDescription& format);
    // Uses `factory` for the engine; tests pass a fake.
    EchoCancellerTransform(std::shared_ptr<IMediaSink> sink, const AudioDescription& format,
                           const EchoEngineFactory& factory);

    void start() override;
    void stop() override {}
    // The microphone path.
    void push(uint32_t streamIndex, const std::shared_ptr<MediaPacketSample>& packet) override;
    // Drops the pending microphone audio and forwards the format; the canceller keeps its own format.
    bool reconfigureInput(const MediaFormat& format) override;

    void setEnabled(bool enabled);
    bool enabled() const { return enabled_.load(); }
    bool hasEngine() const { return engine_ != nullptr; }
    // The far-end path, called by the Reference.
    void analyzeReference(const MediaPacketSample& packet);

private:
    void pushOut(uint32_t streamIndex, int64_t stamp, std::vector<float>& samples);
    static void giveBack(std::mutex& mutex, std::vector<float>& slot, std::vector<float>& buffer);

    std::shared_ptr<IMediaSink> sink_;
    AudioDescription format_;
    std::atomic<bool> enabled_{false};
    std::unique_ptr<IEchoEngine> engine_;
    uint32_t frameSize_ = 0;

    std::mutex micMutex_;
    std::vector<float> micPending_;
    int64_t micStart_ = 0;
    std::vector<float> micSpare_; // output buffer handed to one push at a time
    std::vector<float> nearIn_;   // mono block in (microphone side only)
    std::vector<float> nearOut_;  // mono block out
    uint64_t nearFailures_ = 0;   // consecutive failed blocks

    std::mutex refMutex_;
    std::vector<float> refPending_;
    uint64_t farFailures_ = 0;
};

} // namespace kestrelux::dsp
