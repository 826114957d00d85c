/*
 * Supplies the concrete objects behind the processor's interfaces. Two adapters hold a session
 * thread and a record thread by value and forward each call to them unchanged, while the factories
 * in the returned ProcessorServices build these adapters, the recorder and the player only when
 * called. The session and record adapters work on the CaptureSessionState passed to their
 * factories, which is how the two threads meet.
 */
#include "plugin/processor/SessionServices.h"

#include "plugin/ipc/PluginIPC.h"
#include "plugin/record/CaptureRecordThread.h"
#include "plugin/takes/RecorderEngine.h"
#include "plugin/takes/TakePlayer.h"

#include <juce_audio_processors/juce_audio_processors.h>
#include <spdlog/spdlog.h>

namespace kestrelux::plugin {

namespace {

class SessionThread final : public ISessionThread {
public:
    SessionThread(CaptureSessionState& state, SessionEnvironment environment)
        : ipc_(state, std::move(environment)) {}
    void start() override { ipc_.start(); }
    void signalExit() override { ipc_.signalExit(); }
    void wake() override { ipc_.wake(); }
    bool waitForExit(int timeoutMs) override { return ipc_.waitForExit(timeoutMs); }
    void invalidateFeedbackChain() override { ipc_.invalidateFeedbackChain(); }
    void requestCapture(uint32_t rate, uint32_t channels, uint32_t bufferFrames) override {
        ipc_.requestCapture(rate, channels, bufferFrames);
    }
    void requestStop() override { ipc_.requestStop(); }
    void requestDaemonStart() override { ipc_.requestDaemonStart(); }
    void sourceChanged() override { ipc_.sourceChanged(); }

private:
    PluginIPC ipc_;
};

// Holds the state and the recorder by reference through `thread_`, so both must outlive this
// object. Until setParameterValues() is called the pointers are null: gain reads as 0 dB and mono
// as off.
class RecordThread final : public ICaptureRecordThread {
public:
    RecordThread(CaptureSessionState& state, RecorderInput& recorder) : thread_(state, recorder) {}
    void setParameterValues(std::atomic<float>* gain, std::atomic<float>* mono) override {
        thread_.setParameterValues(gain, mono);
    }
    void start() override { thread_.start(); }
    // After false the object must stay alive while the thread finishes; destroying it earlier
    // blocks in the thread's destructor until the thread has ended.
    bool stop(int timeoutMs) override { return thread_.stop(timeoutMs); }

private:
    CaptureRecordThread thread_;
};

} // namespace

std::unique_ptr<ISessionThread> makeDaemonSession(CaptureSessionState& state,
                                                  SessionEnvironment environment) {
    return std::make_unique<SessionThread>(state, std::move(environment));
}

// The lambdas capture nothing, so the result can be copied and kept freely. The millisecond
// counter stays null and reporting stays on, as the struct's defaults have it.
ProcessorServices defaultProcessorServices() {
    ProcessorServices services;
    services.makeSession = [](CaptureSessionState& state) -> std::unique_ptr<ISessionThread> {
        SessionEnvironment environment;
        environment.hostDescription = juce::PluginHostType().getHostDescription();
        return makeDaemonSession(state, std::move(environment));
    };
    // A recorder or player that cannot be built leaves the instance without it (it still loads).
    services.makeRecorder = []() -> std::unique_ptr<IRecorderEngine> {
        // Both handlers fall through to the null return, so no exception reaches the caller; only
        // a std::exception leaves a log line.
        try {
            return std::make_unique<RecorderEngine>();
        } catch (const std::exception& e) {
            SPDLOG_ERROR("KestreluxCapture: no take recorder: {}", e.what());
        } catch (...) {
        }
        return nullptr;
    };
    services.makePlayer = []() -> std::unique_ptr<ITakePlayer> {
        try {
            return std::make_unique<TakePlayer>();
        } catch (const std::exception& e) {
            SPDLOG_ERROR("KestreluxCapture: no take player: {}", e.what());
        } catch (...) {
        }
        return nullptr;
    };
    services.makeRecordThread = [](CaptureSessionState& state,
                                   IRecorderEngine& recorder) -> std::unique_ptr<ICaptureRecordThread> {
        // The recorder passes as its base RecorderInput, the only part of it the record thread
        // uses.
        return std::make_unique<RecordThread>(state, recorder);
    };
    return services;
}

} // namespace kestrelux::plugin
