#pragma once
// A timer on the message thread's own event loop: a timerfd that JUCE's event loop watches, so a
// stopped timer costs nothing at all. (JUCE's timers run on a thread of JUCE's that, once the
// first juce::Timer has started, wakes every 100 ms for as long as the program runs, timers or not.)
// The tray's timers that run without any window open are of this kind.
//
// The same calls as juce::Timer. Start, stop and delete it on the message thread (start and stop
// are safe from other threads too; the callback always comes on the message thread). A timer may
// stop, restart or delete itself in its callback.

#include <functional>
#include <memory>

namespace kestrelux::tray {

class LoopTimer {
public:
    LoopTimer();
    virtual ~LoopTimer();
    LoopTimer(const LoopTimer&) = delete;
    LoopTimer& operator=(const LoopTimer&) = delete;

    // Calls timerCallback every `ms` (at least 1), the first time `ms` from now; a running timer
    // starts its count again.
    void startTimer(int ms);
    void stopTimer();
    bool isTimerRunning() const { return intervalMs_ > 0; }
    int getTimerInterval() const { return intervalMs_; }

    virtual void timerCallback() = 0;

    // Calls `step` once after `ms` on the message thread (juce::Timer::callAfterDelay without
    // JUCE's timer thread).
    static void callAfterDelay(int ms, std::function<void()> step);

private:
    void watch();
    void fired();

    int fd_ = -1;
    bool watched_ = false;
    int intervalMs_ = 0;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

} // namespace kestrelux::tray
