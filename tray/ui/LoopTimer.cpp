/*
 * A repeating timer built on a Linux timerfd that JUCE's event loop watches. startTimer() arms the
 * descriptor and watch() registers it, on the message thread only; each wake-up then reaches
 * fired(), which reads the expiry count and calls timerCallback(). Callbacks hold a weak reference
 * to alive_, so one that outlives the timer does nothing.
 */
#include "tray/ui/LoopTimer.h"

#include <cerrno>
#include <cstdint>
#include <juce_events/juce_events.h>
#include <sys/timerfd.h>
#include <unistd.h>

namespace kestrelux::tray {

LoopTimer::LoopTimer() : fd_(::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC)) {}

LoopTimer::~LoopTimer() {
    *alive_ = false;
    // Unregistered before the close, so the loop never polls a closed or reused descriptor number.
    if (watched_)
        juce::LinuxEventLoop::unregisterFdCallback(fd_);
    if (fd_ >= 0)
        ::close(fd_);
}

void LoopTimer::startTimer(int ms) {
    // At least 1 ms: 0 marks a stopped timer here, and a zero it_value would disarm the
    // descriptor.
    intervalMs_ = ms < 1 ? 1 : ms;
    if (fd_ < 0)
        return;
    itimerspec spec{};
    spec.it_interval.tv_sec = intervalMs_ / 1000;
    // Nanoseconds must stay below one second: 1500 ms becomes 1 s and 500000000 ns.
    spec.it_interval.tv_nsec = static_cast<long>(intervalMs_ % 1000) * 1000000L;
    spec.it_value = spec.it_interval;
    ::timerfd_settime(fd_, 0, &spec, nullptr);
    watch();
}

void LoopTimer::stopTimer() {
    if (intervalMs_ == 0)
        return;
    intervalMs_ = 0;
    if (fd_ < 0)
        return;
    const itimerspec off{};
    ::timerfd_settime(fd_, 0, &off, nullptr);
    // An expiry already counted is dropped (the callback finds the timer stopped anyway).
    std::uint64_t expiries = 0;
    [[maybe_unused]] const auto n = ::read(fd_, &expiries, sizeof expiries);
}

void LoopTimer::watch() {
    if (watched_)
        return;
    auto* mm = juce::MessageManager::getInstanceWithoutCreating();
    if (mm == nullptr)
        return;
    if (!mm->isThisTheMessageThread()) {
        // The descriptor is armed already; it is watched once the message thread gets to it.
        juce::MessageManager::callAsync([this, alive = std::weak_ptr<bool>(alive_)] {
            if (alive.lock())
                watch();
        });
        return;
    }
    watched_ = true;
    juce::LinuxEventLoop::registerFdCallback(fd_, [this, alive = std::weak_ptr<bool>(alive_)](int) {
        if (auto token = alive.lock(); token && *token)
            fired();
    });
}

void LoopTimer::fired() {
    std::uint64_t expiries = 0;
    const auto n = ::read(fd_, &expiries, sizeof expiries);
    // Nothing to deliver when the read found no expiry or the timer was stopped meanwhile. Several
    // expiries in one read make one callback.
    if (n != static_cast<ssize_t>(sizeof expiries) || intervalMs_ == 0)
        return;
    timerCallback(); // may delete this
}

void LoopTimer::callAfterDelay(int ms, std::function<void()> step) {
    struct Once final : LoopTimer {
        explicit Once(std::function<void()> s) : step(std::move(s)) {}
        void timerCallback() override {
            // The step is moved out first because the delete destroys the member; deleting before
            // the call also keeps the timer from firing twice.
            auto s = std::move(step);
            delete this;
            if (s)
                s();
        }
        std::function<void()> step;
    };
    (new Once(std::move(step)))->startTimer(ms);
}

} // namespace kestrelux::tray
