#pragma once
// The small sinks the capture engine puts between the end of a pipeline and the shared rings: a ring
// writer per ring, a tee into both rings, a channel expander for captures wider than stereo, one
// input node per application of the application mixer, and a channel adapter for an input device.
//
// Every push runs on the thread that delivers the pipeline's output (a capture thread, the
// application mixer's thread, or the thread that drains the time-aligned mixer), one thread at a
// time per node. None of them takes a lock on the audio path.

#include "core/dsp/MediaNode.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

namespace kestrelux::daemon {

namespace detail {

// Writes every packet's bytes into one ring. The byte counter counts what was pushed, also a packet
// the ring dropped for being larger than its data area.
class SharedMemorySink final : public dsp::IMediaSink {
public:
    explicit SharedMemorySink(void* ringView) : view_(ringView) {}
    void start() override {}
    void stop() override {}
    void push(uint32_t streamIndex, const std::shared_ptr<dsp::MediaPacketSample>& packet) override;
    bool pushMayWait() const override { return false; }
    uint64_t bytesWritten() const { return bytes_.load(std::memory_order_relaxed); }
    // From now on packets are dropped: the capture is ending and nobody reads what it still hands
    // over, while a reader that starts meanwhile would take it for the audio of its own press.
    void close() { closed_.store(true, std::memory_order_release); }

private:
    void* view_;
    std::atomic<uint64_t> bytes_{0};
    std::atomic<bool> closed_{false};
};

// Feeds the plug-in ring side first, then the device side (when there is one). With the device
// ring's view, the device side gets packets only while the virtual device has streams running on
// that ring: nobody reads it otherwise, and its conversion and copy cost a capture for nothing.
class RingTee final : public dsp::IMediaSink {
public:
    RingTee(std::shared_ptr<dsp::IMediaSink> pluginSide, std::shared_ptr<dsp::IMediaSink> deviceSide,
            const void* deviceRing = nullptr)
        : plugin_(std::move(pluginSide)), device_(std::move(deviceSide)), deviceRing_(deviceRing) {}
    void start() override {}
    void stop() override {}
    void push(uint32_t streamIndex, const std::shared_ptr<dsp::MediaPacketSample>& packet) override;
    bool pushMayWait() const override {
        return (plugin_ && plugin_->pushMayWait()) || (device_ && device_->pushMayWait());
    }

private:
    std::shared_ptr<dsp::IMediaSink> plugin_;
    std::shared_ptr<dsp::IMediaSink> device_;
    const void* deviceRing_;
};

// Stereo 32-bit float in, N channels out: left and right on channels 1 and 2, silence above.
class ChannelExpandSink final : public dsp::IMediaSink {
public:
    ChannelExpandSink(std::shared_ptr<dsp::IMediaSink> downstream, uint32_t channels)
        : downstream_(std::move(downstream)), channels_(channels) {}
    void start() override {}
    void stop() override {}
    void push(uint32_t streamIndex, const std::shared_ptr<dsp::MediaPacketSample>& packet) override;
    bool pushMayWait() const override { return downstream_ && downstream_->pushMayWait(); }

private:
    std::shared_ptr<dsp::IMediaSink> downstream_;
    uint32_t channels_;
    // Both grow to the largest packet seen and are reused after that.
    std::vector<float> stereo_;
    std::vector<float> expanded_;
};

// One application's way into the application mixer. A slot re-attached to a relaunched application
// gets a new input and a new generation; packets still arriving through an older input are dropped.
class MixerInput final : public dsp::IMediaSink {
public:
    MixerInput(std::shared_ptr<dsp::IMediaSink> mixer, uint32_t streamId, uint32_t pid,
               std::shared_ptr<std::atomic<uint64_t>> generationCell, uint64_t generation)
        : mixer_(std::move(mixer)), streamId_(streamId), pid_(pid), cell_(std::move(generationCell)),
          generation_(generation) {}
    void start() override {}
    void stop() override {}
    void push(uint32_t streamIndex, const std::shared_ptr<dsp::MediaPacketSample>& packet) override;
    // Ends this input's stream in the mixer (an empty packet); the mixer's stop needs every input ended.
    void close();
    uint32_t streamId() const { return streamId_; }
    uint32_t pid() const { return pid_; }

private:
    std::shared_ptr<dsp::IMediaSink> mixer_;
    uint32_t streamId_;
    uint32_t pid_;
    std::atomic<bool> rejectionReported_{false};
    std::shared_ptr<std::atomic<uint64_t>> cell_;
    uint64_t generation_;
};

} // namespace detail

// An input device's frames as stereo: mono is doubled, more than two channels keep the first two.
// Anything that is not 32-bit float, or already stereo, passes unchanged.
class InputChannelAdapter final : public dsp::IMediaSink {
public:
    // `streamIdOverride` >= 0 replaces the incoming stream id.
    InputChannelAdapter(std::shared_ptr<dsp::IMediaSink> downstream, const dsp::AudioDescription& input,
                        int32_t streamIdOverride = -1);
    void start() override {}
    void stop() override {}
    void push(uint32_t streamIndex, const std::shared_ptr<dsp::MediaPacketSample>& packet) override;
    bool reconfigureInput(const dsp::MediaFormat& format) override;

private:
    std::shared_ptr<dsp::IMediaSink> downstream_;
    int32_t streamIdOverride_;
    uint32_t channels_;
    bool isFloat_;
    std::vector<float> buffer_;
};

} // namespace kestrelux::daemon
