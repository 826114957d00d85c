// The fixes cmake/juce-patches makes to JUCE, through JUCE's public API: JUCE's timer thread sleeps
// while no timer runs, a timer started while it waits still waits its whole interval, a window
// with nothing to paint keeps serving a VBlankAttachment (its display timer otherwise stops), and
// the message loop handles input a descriptor's reader already holds (the X events Xlib read during
// a round trip; the settings window's rows check the screen after a list closes).

#include "tests/support/JuceTestSupport.h"

#include <chrono>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <thread>
#include <unistd.h>

// The message loop's check for input a descriptor's reader holds already
// (cmake/juce-patches/juce_events-buffered-input-is-dispatched.patch).
namespace juce {
void juce_linuxSetBufferedInputCheck(int fd, std::function<bool()> check);
}

namespace {

// JUCE's timer thread is made by the first timer; afterwards it waits with none due.
bool timerThreadMade(kxtest::JuceMessageLoop& loop) {
    bool fired = false;
    juce::Timer::callAfterDelay(1, [&] { fired = true; });
    return loop.pumpUntil([&] { return fired; });
}

// A timer's first callback never comes before its interval, whenever it is started. JUCE's timer
// thread waits up to 100 ms at a time with no timer due, and used to take the whole time since
// its last count off a timer started during that wait: a 50 ms delay often came at once.
TEST(JuceTimers, ATimerStartedWhileTheTimerThreadWaitsWaitsItsWholeInterval) {
    kxtest::IsolatedUser user;
    kxtest::JuceMessageLoop loop;
    ASSERT_TRUE(timerThreadMade(loop));

    // Starts at different points of the thread's wait; the message thread is busy in between.
    for (int trial = 0; trial < 6; ++trial) {
        SCOPED_TRACE(trial);
        std::this_thread::sleep_for(std::chrono::milliseconds(23 + 17 * trial));
        const double started = juce::Time::getMillisecondCounterHiRes();
        double fired = 0;
        juce::Timer::callAfterDelay(50, [&] { fired = juce::Time::getMillisecondCounterHiRes(); });
        ASSERT_TRUE(loop.pumpUntil([&] { return fired > 0; }));
        // The thread counts in whole milliseconds: a callback may come up to 1 ms short of 50.
        EXPECT_GE(fired - started, 48.0) << "a 50 ms timer fired after " << fired - started << " ms";
    }
}

// With no timer running, JUCE's timer thread sleeps until one starts (it used to wake every 100 ms
// for the life of the process), and a timer started then still runs.
TEST(JuceTimers, TheTimerThreadSleepsWhileNoTimerRuns) {
    kxtest::IsolatedUser user;
    kxtest::JuceMessageLoop loop;
    ASSERT_TRUE(timerThreadMade(loop));

    const auto idle = loop.runIdleFor(std::chrono::seconds(2));
    EXPECT_LE(idle.timerThread, 3.0) << "JUCE's timer thread woke " << idle.timerThread << " times in 2 s";

    bool fired = false;
    juce::Timer::callAfterDelay(20, [&] { fired = true; });
    EXPECT_TRUE(loop.pumpUntil([&] { return fired; }, std::chrono::seconds(10)));
}

class VBlankCounter : public juce::Component {
public:
    void paint(juce::Graphics& g) override { g.fillAll(juce::Colours::darkslategrey); }
    int ticks = 0;
    std::unique_ptr<juce::VBlankAttachment> attachment;
};

// A window that has painted everything and sits idle stops its display timer; a VBlankAttachment
// made then still gets its display-rate callbacks, and stops getting them when it is removed.
TEST(JuceWindows, AnIdleWindowServesAVBlankAttachment) {
    if (!kxtest::guiToolsAvailable())
        GTEST_SKIP() << "Xvfb or xdotool missing (scripts/setup installs them)";
    kxtest::IsolatedUser user;
    kxtest::XvfbDisplay display(320, 240);
    kxtest::JuceMessageLoop loop;
    VBlankCounter window;
    ASSERT_TRUE(kxtest::showOnDesktop(loop, window, 20, 20, 200, 150));
    // Nothing left to paint, the back buffer released (3 s after the last paint): idle.
    const auto idle = loop.runIdleFor(std::chrono::milliseconds(3500));
    EXPECT_LE(idle.messageThread, 35.0);

    window.attachment = std::make_unique<juce::VBlankAttachment>(&window, [&window] { ++window.ticks; });
    EXPECT_TRUE(loop.pumpUntil([&] { return window.ticks >= 10; }, std::chrono::seconds(20)))
        << "the attachment got " << window.ticks << " callbacks";

    window.attachment.reset();
    // Without it the window is idle again: the message thread sleeps through.
    loop.pumpFor(std::chrono::milliseconds(100));
    const auto after = loop.runIdleFor(std::chrono::seconds(2));
    EXPECT_LE(after.messageThread, 20.0);
}

// A reader that has read its input ahead (as Xlib does during any round trip to the X server)
// leaves its descriptor unreadable: the loop still calls its callback while it holds input, and
// sleeps again once it holds none.
TEST(JuceEventLoop, InputAReaderHoldsAlreadyReachesItsCallback) {
    kxtest::IsolatedUser user;
    kxtest::JuceMessageLoop loop;
    int fds[2] = {-1, -1};
    ASSERT_EQ(::pipe(fds), 0);
    int held = 0;
    int calls = 0;
    juce::LinuxEventLoop::registerFdCallback(fds[0], [&](int) {
        ++calls;
        held = 0; // the reader hands on all it holds
    });
    juce::juce_linuxSetBufferedInputCheck(fds[0], [&] { return held > 0; });

    held = 3; // nothing written: the pipe stays unreadable
    EXPECT_TRUE(loop.pumpUntil([&] { return held == 0; }, std::chrono::seconds(5)))
        << "the held input never reached the callback";
    EXPECT_EQ(calls, 1);

    // Holding nothing, the loop sleeps until a message comes.
    const auto idle = loop.runIdleFor(std::chrono::seconds(1));
    EXPECT_LE(idle.messageThread, 20.0);
    EXPECT_EQ(calls, 1);

    juce::LinuxEventLoop::unregisterFdCallback(fds[0]);
    ::close(fds[0]);
    ::close(fds[1]);
}

} // namespace
