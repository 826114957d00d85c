#pragma once
// Capture streams of the PipeWire backend (internal), each one native pw_stream capture node.
//
// On an endpoint the node is linked by the session manager to its target: a source, or a sink whose
// mix it records (stream.capture.sink). On a process tree the node is linked by us (TreeLinks): the
// output ports of the application streams of interest feed its input ports, and PipeWire mixes them
// in its graph, each after its own volume; once one has fed it sound, the node runs all the same with
// none linked and delivers silence. Packets are what the graph hands over each cycle,
// converted to the stream's format and gathered into packets of about the period the reader asked
// for (setPacketPeriod; the graph's own cycle is the least), one after another. The graph hands the node
// each cycle's audio in that cycle only: cycles this process is held up through (a machine that takes
// its CPU away) are lost, unless the streams feeding the node were held up alike; such cycles are
// counted and logged at stop. Audio the reader let overflow is flagged (DataDiscontinuity). Stamps come from
// the graph's time of the cycle less the delay it reports, on the monotonic clock the PulseAudio layer stamps
// with too, smoothed (StampSmoother).
//
// Threads: the API runs on application threads (taking the loop's lock for the node); the graph's
// real-time thread runs onProcess (reader lock only); the loop thread runs state and registry
// events. A reader's arrival handler runs on the real-time thread.

#include "platform/audio/AudioSystem.h"
#include "platform/audio/CapturePacketQueue.h"
#include "platform/audio/pipewire/PipeWireShared.h"
#include "platform/audio/pulse/StampSmoother.h"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <spa/utils/defs.h>
#include <spa/utils/hook.h>
#include <string>
#include <vector>

struct pw_stream;
struct pw_time;

namespace kestrelux::audio::pipewire::detail {

class TreeLinks;

struct SessionShared {
    std::atomic<SessionState> state{SessionState::Inactive};
    std::vector<std::shared_ptr<ISessionEvents>> handlers; // under the dispatcher's run mutex
    bool disconnected = false;                             // under the loop's lock
};

class StreamEngine {
public:
    StreamEngine(std::shared_ptr<SystemShared> shared, std::string endpointId,
                 std::optional<ProcessLoopbackParams> loopback);
    ~StreamEngine();
    StreamEngine(const StreamEngine&) = delete;
    StreamEngine& operator=(const StreamEngine&) = delete;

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
    bool audioOwed();
    Errc setPacketPeriod(int64_t period);
    Result<uint32_t> nextPacketSize();
    Errc getBuffer(CaptureBuffer& buffer);
    Errc releaseBuffer(uint32_t frames);
    const std::shared_ptr<SessionShared>& session() const { return session_; }
    const std::shared_ptr<SystemShared>& shared() const { return shared_; }

private:
    using Packet = CapturePacketQueue::Packet;

    // Under the loop's lock.
    Errc connectNode(const std::optional<EndpointName>& target);
    void disconnectNode();
    void watchTarget(uint32_t node);
    void applyLatency();
    void breakStream(Errc error, DisconnectReason reason);
    void setSessionState(SessionState state);
    void onStateChanged(int state, const char* error);
    // Real-time thread.
    void onProcess();
    // Whether a process-tree cycle holds sound; the first that does marks the tree heard.
    bool heardIn(const float* samples, uint32_t frames);
    void takeCycle(const float* samples, uint32_t frames);
    // Counts the graph's cycles this node was not run in (see the log at stop).
    void noteMissedCycles(const pw_time& t);
    void logMissedCycles(); // any thread
    void deliver(Packet packet);
    void flushPending(); // any thread; hands over a packet still being filled

    std::shared_ptr<SystemShared> shared_;
    const std::string endpointId_;
    const std::optional<ProcessLoopbackParams> loopback_;
    std::shared_ptr<SessionShared> session_ = std::make_shared<SessionShared>();

    // Under the loop's lock.
    pw_stream* stream_ = nullptr;
    spa_hook streamListener_{};
    std::unique_ptr<TreeLinks> links_;
    uint64_t registryToken_ = 0;
    uint64_t lostToken_ = 0;
    uint32_t targetNode_ = 0xffffffff;
    bool initialized_ = false;
    StreamParams params_;
    uint32_t channels_ = 2;
    uint32_t rate_ = 48000;
    int64_t periodUs_ = 10'000;
    std::string targetName_;

    // Real-time thread (and start(), with the node inactive).
    std::atomic<bool> running_{false};
    // A process-tree node: whether a stream of interest has fed it sound since the start. Until then
    // it delivers nothing and owes nothing (the reader fills the time), so a capture begins with the
    // tree's first sound, not with the silence of the cycles before its links stood; from then on it
    // delivers every cycle, silence included, so an application that ends holds nobody back.
    std::atomic<bool> treeHeard_{false};
    std::mutex cycleMu_; // held while a cycle is taken
    uint64_t position_ = 0;
    uint32_t pendingFlags_ = 0;
    std::optional<pulse::StampSmoother> smoother_;
    std::optional<uint64_t> lastTicks_;      // the graph's clock at the last cycle...
    spa_fraction lastRate_{0, 1};            // ...its unit...
    uint32_t lastFrames_ = 0;                // ...and the frames that cycle brought
    std::atomic<uint64_t> missedCycles_{0};  // times the graph ran cycles without this node...
    std::atomic<uint64_t> missedFrames_{0};  // ...and the frames of those cycles
    Packet pending_;                         // the packet being filled, cycle by cycle...
    std::atomic<uint32_t> batchFrames_{480}; // ...until it holds about this much
    std::vector<float> scratch_;
    std::mutex handlerMu_;
    std::function<bool()> arrivalHandler_; // under handlerMu_

    CapturePacketQueue queue_; // what the reader takes
};

class PipeWireCaptureStream final : public ICaptureStream {
public:
    explicit PipeWireCaptureStream(std::unique_ptr<StreamEngine> engine) : engine_(std::move(engine)) {}
    std::string endpointId() const override { return engine_->endpointId(); }
    Result<MixFormat> mixFormat() override { return engine_->mixFormat(); }
    Errc initialize(const StreamParams& params) override { return engine_->initialize(params); }
    Result<int64_t> devicePeriod() override { return engine_->devicePeriod(); }
    Result<int64_t> streamLatency() override { return engine_->streamLatency(); }
    Result<EnginePeriod> enginePeriod() override { return engine_->enginePeriod(); }
    // The graph's delay already moves a sink's stamps to when it plays: nothing to add.
    Result<int64_t> loopbackTimestampShift() override { return int64_t{0}; }
    Errc start() override { return engine_->start(); }
    Errc stop() override { return engine_->stop(); }
    WaitResult waitForData(uint32_t timeoutMs) override { return engine_->waitForData(timeoutMs); }
    void wake() override { engine_->wake(); }
    bool setArrivalHandler(std::function<bool()> handler) override {
        return engine_->setArrivalHandler(std::move(handler));
    }
    bool audioOwed() override { return engine_->audioOwed(); }
    // Audio the reader let overflow comes with the flag. Cycles the graph ran without this node do not:
    // the node cannot tell lost audio from a graph that was late as a whole, and silence put in for
    // the latter would break a sound that is whole.
    bool flagsEveryLoss() const override { return true; }
    Errc setPacketPeriod(int64_t period) override { return engine_->setPacketPeriod(period); }
    Result<uint32_t> nextPacketSize() override { return engine_->nextPacketSize(); }
    Errc getBuffer(CaptureBuffer& buffer) override { return engine_->getBuffer(buffer); }
    Errc releaseBuffer(uint32_t frames) override { return engine_->releaseBuffer(frames); }
    Result<std::shared_ptr<IAudioSession>> session() override;

private:
    std::unique_ptr<StreamEngine> engine_;
};

// Process-loopback activations complete at once: the node connects when the stream is initialised.
class PipeWireActivation final : public IActivation {
public:
    explicit PipeWireActivation(std::shared_ptr<ICaptureStream> stream) : stream_(std::move(stream)) {}
    bool wait(uint32_t) override { return true; }
    Result<std::shared_ptr<ICaptureStream>> result() override;
    void abandon() override;

private:
    std::mutex mu_;
    std::shared_ptr<ICaptureStream> stream_;
    bool abandoned_ = false;
};

} // namespace kestrelux::audio::pipewire::detail
