#pragma once
// What the processor drives but does not implement itself: the daemon session thread, the take
// recorder, the take preview player and the capture-record thread. A real instance gets the session
// and record threads from SessionServices.h; without a service the processor runs without it (no
// session thread: nothing is requested of a daemon; no recorder or player: record mode leaves the
// buffer as the variant leaves it).
//
// Tests plug in their own to watch what the processor asks of them.

#include "plugin/session/RecorderInput.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <juce_audio_basics/juce_audio_basics.h>
#include <memory>

namespace kestrelux::plugin {

class CaptureSessionState;

// The daemon session thread of one instance.
class ISessionThread {
public:
    virtual ~ISessionThread() = default;
    // Starts the thread at a low priority.
    virtual void start() = 0;
    virtual void signalExit() = 0;
    virtual void wake() = 0;
    // True when the thread ended within the time.
    virtual bool waitForExit(int timeoutMs) = 0;
    // The host's process chain is collected again before the next request.
    virtual void invalidateFeedbackChain() = 0;
    virtual void requestCapture(uint32_t rate, uint32_t channels, uint32_t bufferFrames) = 0;
    virtual void requestStop() = 0;
    // The editor's "Start Daemon".
    virtual void requestDaemonStart() = 0;
    // The editor wrote a new source selection: send it to the daemon on the next pass.
    virtual void sourceChanged() = 0;
};

// The take recorder; the capture-record thread feeds it through RecorderInput.
class IRecorderEngine : public RecorderInput {
public:
    virtual ~IRecorderEngine() = default;
    virtual void resume() = 0;
    virtual void suspend() = 0;
};

class ITakePlayer {
public:
    virtual ~ITakePlayer() = default;
    virtual void prepare(double sampleRate, int maxBlock) = 0;
    // Audio thread: mixes the preview into the buffer.
    virtual void process(juce::AudioBuffer<float>& buffer) = 0;
};

class ICaptureRecordThread {
public:
    virtual ~ICaptureRecordThread() = default;
    // The raw "gain" and "mono" values, which it applies to what it records.
    virtual void setParameterValues(std::atomic<float>* gain, std::atomic<float>* mono) = 0;
    virtual void start() = 0;
    // Tells it to end and waits up to `timeoutMs`; false when it is still running then (the
    // processor then lets it finish in the background).
    virtual bool stop(int timeoutMs) = 0;
};

struct ProcessorServices {
    std::function<std::unique_ptr<ISessionThread>(CaptureSessionState&)> makeSession;
    std::function<std::unique_ptr<IRecorderEngine>()> makeRecorder;
    std::function<std::unique_ptr<ITakePlayer>()> makePlayer;
    std::function<std::unique_ptr<ICaptureRecordThread>(CaptureSessionState&, IRecorderEngine&)>
        makeRecordThread;
    // The millisecond counter of the heartbeat watch (default: JUCE's).
    uint32_t (*millisecondCounter)() = nullptr;
    // Skips the process-wide logging, crash-reporting and usage-event set-up (tests that construct
    // many processors).
    bool skipReporting = false;
};

} // namespace kestrelux::plugin
