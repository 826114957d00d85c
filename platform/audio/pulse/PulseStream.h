#pragma once
// Capture streams and peak meters of the PulseAudio backend (internal).
//
// A stream has one "pacer": a record stream whose arrivals drive output — on a device, its source
// (or a sink's monitor); for a process tree, the default sink's monitor. Process-tree streams add a
// "tap" per application stream of interest (a record stream fixed on that sink input with
// pa_stream_set_monitor_stream). Every pacer arrival emits what the pacer has, mixed from the taps
// (or taken from the pacer itself when it is the output). While taps are mixed, the output waits
// for a tap that has not delivered its part yet, at most a short delay; the server sends each
// render to the taps before the monitor, so normally nothing waits. A tap that starts, or comes back
// after staying away, is lined up at the pacer's next arrival: its newest frame with the pacer's.
// The server announces a new application stream before any of its audio can reach the monitor; a
// stream that leaves a tree out takes nothing more from the sink's mix until it knows whose the new
// stream is (at most kMaxHoldMs). Taps run from the start of a capture, since one opened only once
// the left-out tree announces a stream may start after that tree's first sound is in the sink's mix;
// a capture that leaves out this very process, which never plays (no child processes), has none
// while the sink's mix is its output.
//
// A reader may hand over a handler (setArrivalHandler) that the loop thread runs after each packet,
// in place of waking the reader.

#include "platform/audio/CapturePacketQueue.h"
#include "platform/audio/pulse/PulseCore.h"
#include "platform/audio/pulse/SampleFifo.h"
#include "platform/audio/pulse/StampSmoother.h"

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kestrelux::audio::pulse::detail {

class StreamEngine {
public:
    // A stream on an endpoint (empty `loopback`) or on a process tree.
    StreamEngine(std::shared_ptr<Core> core, std::string endpointId,
                 std::optional<ProcessLoopbackParams> loopback);
    ~StreamEngine();
    StreamEngine(const StreamEngine&) = delete;
    StreamEngine& operator=(const StreamEngine&) = delete;

    // ---- application threads
    const std::string& endpointId() const { return endpointId_; }
    Result<MixFormat> mixFormat();
    Errc initialize(const StreamParams& params);
    Result<int64_t> devicePeriod();
    Result<int64_t> streamLatency();
    Result<EnginePeriod> enginePeriod();
    Errc start();
    Errc stop();
    WaitResult waitForData(uint32_t timeoutMs);
    void wake();
    bool setArrivalHandler(std::function<bool()> handler);
    Result<uint32_t> nextPacketSize();
    bool audioOwed();
    Errc setPacketPeriod(int64_t period);
    Errc getBuffer(CaptureBuffer& buffer);
    Errc releaseBuffer(uint32_t frames);
    const std::shared_ptr<SessionShared>& sessionShared() const { return session_; }
    const std::shared_ptr<Core>& core() const { return core_; }

    // ---- loop thread (lock held)
    void onServerLost();
    void onDevicesChanged();
    void onInputsChanged();
    void onInputAnnounced();

private:
    struct Tap {
        StreamEngine* owner = nullptr;
        uint32_t input = PA_INVALID_INDEX;
        uint32_t sink = PA_INVALID_INDEX;
        pa_stream* stream = nullptr;
        SampleFifo fifo;
        bool aligned = false;
        size_t owed = 0; // frames the output took while it was late, dropped when they come
        float gain = 1.0f;
        int64_t askedUs = 0;      // the fragment it asked the server for
        bool playing = true;      // its application stream is not paused (corked)
        bool delivered = false;   // it has delivered audio since it was opened
        int64_t openedAt = 0;     // 100 ns
        bool starving = false;    // the output is putting silence in its place (logged once)
        size_t silenceFrames = 0; // ...this much so far
    };
    using Packet = CapturePacketQueue::Packet;

    // Under the lock.
    Errc openPacer(const std::string& sourceName, bool corked);
    void closePacer();
    size_t treeDelayFrames() const;
    int64_t leastFragmentUs() const; // the shortest packet period the server keeps every frame at
    void askFragment(pa_stream* s, int64_t& askedUs);
    void closeTap(Tap& tap);
    void closeTaps();
    void breakStream(Errc error, DisconnectReason reason);
    void onPacerState();
    void onPacerData(size_t readable);
    void onTapState(Tap& tap);
    void onTapData(Tap& tap, size_t readable);
    size_t tapWaitFrames(const Tap& tap) const;
    size_t tapLeadFrames(const Tap& tap) const;
    void noteTapArrival(Tap& tap);
    void alignTaps();
    void observeTiming();
    void emit(bool everything);
    void emitPacket(size_t frames, size_t available, bool everything);
    void deliver(Packet packet);
    void reconcile();
    void rehomePacer();
    bool inTree(const SinkInputRecord& input);
    bool treeMayPlay() const;
    void setSessionState(SessionState state);
    pa_sample_spec sampleSpec() const;

    static void pacerStateCb(pa_stream* s, void* userdata);
    static void pacerReadCb(pa_stream* s, size_t bytes, void* userdata);
    static void pacerOverflowCb(pa_stream* s, void* userdata);
    static void pacerSuspendedCb(pa_stream* s, void* userdata);
    static void tapStateCb(pa_stream* s, void* userdata);
    static void tapReadCb(pa_stream* s, size_t bytes, void* userdata);

    std::shared_ptr<Core> core_;
    const std::string endpointId_;
    const std::optional<ProcessLoopbackParams> loopback_;
    std::shared_ptr<SessionShared> session_ = std::make_shared<SessionShared>();

    // Under the main loop's lock.
    bool initialized_ = false;
    bool started_ = false;
    StreamParams params_;
    uint32_t channels_ = 2;
    uint32_t rate_ = 48000;
    uint64_t generation_ = 0;
    std::string deviceSource_; // a device stream's source
    pa_stream* pacer_ = nullptr;
    int64_t fragmentUs_ = 10'000;           // the packet period readers asked for, µs (10 ms unless asked)
    int64_t pacerAskedUs_ = 0;              // the fragment the pacer asked the server for
    uint32_t pacerSink_ = PA_INVALID_INDEX; // process tree: the sink whose monitor paces
    bool pacerFailed_ = false;
    SampleFifo pacerFifo_;
    std::map<uint32_t, std::unique_ptr<Tap>> taps_;
    std::map<uint32_t, std::pair<uint32_t, bool>> treeCache_; // input -> (pid, in tree)
    std::map<uint32_t, int> tapFailures_;
    bool monitorOutput_ = true;   // the pacer's own frames are the output
    bool monitorPending_ = false; // back to the pacer's frames once the output reaches...
    uint64_t monitorFrom_ = 0;    // ...this position
    size_t delayFrames_ = 0;
    bool holding_ = false; // exclude mode: an announced application is not known yet...
    uint64_t holdAt_ = 0;  // ...so nothing from this position on goes out from the sink's mix
    uint64_t outTotal_ = 0;
    uint32_t pendingFlags_ = 0;
    bool resyncPending_ = false;
    std::optional<StampSmoother> smoother_;
    std::vector<float> mix_;
    uint64_t starvedTaps_ = 0;
    std::function<bool()> arrivalHandler_; // under the main loop's lock

    CapturePacketQueue queue_;                // what the reader takes
    std::atomic<bool> pacerSuspended_{false}; // the server suspended the pacer's source
};

class MeterEngine {
public:
    MeterEngine(std::shared_ptr<Core> core, std::string sourceName);
    ~MeterEngine();
    Errc open();
    Result<float> peak();
    void onServerLost(); // loop thread

private:
    static void stateCb(pa_stream* s, void* userdata);
    static void readCb(pa_stream* s, size_t bytes, void* userdata);
    void release();

    std::shared_ptr<Core> core_;
    std::string sourceName_;
    pa_stream* stream_ = nullptr;
    bool broken_ = false;
    std::atomic<float> peak_{0.0f};
};

// The interface objects handed out.
class PulseCaptureStream final : public ICaptureStream {
public:
    explicit PulseCaptureStream(std::unique_ptr<StreamEngine> engine) : engine_(std::move(engine)) {}
    std::string endpointId() const override { return engine_->endpointId(); }
    Result<MixFormat> mixFormat() override { return engine_->mixFormat(); }
    Errc initialize(const StreamParams& params) override { return engine_->initialize(params); }
    Result<int64_t> devicePeriod() override { return engine_->devicePeriod(); }
    Result<int64_t> streamLatency() override { return engine_->streamLatency(); }
    Result<EnginePeriod> enginePeriod() override { return engine_->enginePeriod(); }
    // The stamps of a monitor already say when the sink plays the audio: nothing to add.
    Result<int64_t> loopbackTimestampShift() override { return int64_t{0}; }
    Errc start() override { return engine_->start(); }
    Errc stop() override { return engine_->stop(); }
    WaitResult waitForData(uint32_t timeoutMs) override { return engine_->waitForData(timeoutMs); }
    void wake() override { engine_->wake(); }
    bool setArrivalHandler(std::function<bool()> handler) override {
        return engine_->setArrivalHandler(std::move(handler));
    }
    Result<uint32_t> nextPacketSize() override { return engine_->nextPacketSize(); }
    bool audioOwed() override { return engine_->audioOwed(); }
    // Lost audio (an overflow, a server that skipped ahead) always comes with the flag.
    bool flagsEveryLoss() const override { return true; }
    Errc setPacketPeriod(int64_t period) override { return engine_->setPacketPeriod(period); }
    Errc getBuffer(CaptureBuffer& buffer) override { return engine_->getBuffer(buffer); }
    Errc releaseBuffer(uint32_t frames) override { return engine_->releaseBuffer(frames); }
    Result<std::shared_ptr<IAudioSession>> session() override;

private:
    std::unique_ptr<StreamEngine> engine_;
};

class PulseMeter final : public IPeakMeter {
public:
    explicit PulseMeter(std::unique_ptr<MeterEngine> engine) : engine_(std::move(engine)) {}
    Result<float> peak() override { return engine_->peak(); }

private:
    std::unique_ptr<MeterEngine> engine_;
};

// Process-loopback activations complete at once: the stream connects when it is initialised.
class PulseActivation final : public IActivation {
public:
    explicit PulseActivation(std::shared_ptr<ICaptureStream> stream) : stream_(std::move(stream)) {}
    bool wait(uint32_t) override { return true; }
    Result<std::shared_ptr<ICaptureStream>> result() override;
    void abandon() override;

private:
    std::mutex mu_;
    std::shared_ptr<ICaptureStream> stream_;
    bool abandoned_ = false;
};

} // namespace kestrelux::audio::pulse::detail
