#pragma once
// What reaches the running tray from outside, taken up on the message thread: a termination signal
// (SIGTERM, SIGINT, SIGHUP) and a second launch's command line, each woken by its descriptor on
// JUCE's event loop; and the claim of one tray per session that lets a second launch hand over.
//
// Thread contract: message thread only; the signal handler (any thread) only writes an eventfd and
// wakes the watchdog.

#include "tray/app/SingleInstance.h"
#include "tray/ui/LoopTimer.h"

#include <juce_core/juce_core.h>
#include <memory>

namespace kestrelux::tray {

class KestreluxApp;

class OutsideRequests {
public:
    explicit OutsideRequests(KestreluxApp& app);
    ~OutsideRequests();

    // One tray per session: false when another tray holds it (this launch's command line was
    // handed to that one). Always true when the environment keeps no single instance.
    bool claimSession(const juce::String& commandLine);
    // Hand-overs and termination requests wake the message thread when they come (nothing polls
    // for them); the timer runs only while a hand-over's command line is still on its way.
    void startWatching();
    bool watchStarted() const { return forwardTimer_ != nullptr; }
    void stopWatching();
    // The next tray may claim the session.
    void releaseSession() { instance_.reset(); }
    // The forwarded command lines are looked for (a launch that connects wakes it too).
    void pollForwardedLaunches();

    // See KestreluxApp::installTerminationHandlers.
    static void installTerminationHandlers(int orderlyQuitGraceMs);
    static bool terminationRequested();
    static void markOrderlyQuitReady();
    static void markOrderlyQuitDone();

private:
    void takeTerminationRequest();

    KestreluxApp& app_;
    std::unique_ptr<SingleInstance> instance_;
    std::unique_ptr<LoopTimer> forwardTimer_; // while a hand-over's command line is on its way
    int terminationFdWatched_ = -1;           // watched on JUCE's event loop
    int listenerFdWatched_ = -1;
    bool terminationHandled_ = false;
};

} // namespace kestrelux::tray
