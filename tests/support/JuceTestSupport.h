#pragma once
// A JUCE message loop for GUI tests: JUCE set up on the test's thread (which becomes the message
// thread), pumping until a condition holds, top-level windows for components, grabs of them and
// real clicks at a component's screen position; the opening screen fixtures share; or JUCE's loop
// on a thread of its own.

#include "tests/support/GuiSupport.h"

#include <chrono>
#include <functional>
#include <future>
#include <gtest/gtest.h>
#include <juce_gui_basics/juce_gui_basics.h>
#include <memory>
#include <thread>

namespace kxtest {

class JuceMessageLoop {
public:
    JuceMessageLoop();
    ~JuceMessageLoop();
    // Dispatches every message that is pending now.
    void pump();
    // Pumps until `pred` holds or `timeout` passes; returns whether it held.
    bool pumpUntil(const std::function<bool()>& pred,
                   std::chrono::milliseconds timeout = std::chrono::milliseconds(30000));
    // Pumps for a while (lets repaints land before a grab).
    void pumpFor(std::chrono::milliseconds time);

    // How often JUCE's threads woke (went to sleep again of their own accord) while the message
    // loop ran as a program's does, blocked until a message comes, for `time`.
    struct Wakeups {
        double messageThread = 0; // this thread, dispatching JUCE's messages
        double timerThread = 0;   // JUCE's timer thread ("JUCE Timer"), 0 when it was never made
    };
    Wakeups runIdleFor(std::chrono::milliseconds time);

private:
    juce::ScopedJuceInitialiser_GUI juce_;
};

// JUCE's message loop on a thread of its own, dispatching once construction returns; the test's
// thread stays free to wait. The test's thread is the message thread again afterwards.
class JuceMessageThread {
public:
    JuceMessageThread();
    ~JuceMessageThread();
    JuceMessageThread(const JuceMessageThread&) = delete;
    JuceMessageThread& operator=(const JuceMessageThread&) = delete;

    // Runs `f` on the message thread and waits (20 s at most) for its result.
    template <typename F>
    auto run(F f) {
        using R = decltype(f());
        auto task = std::make_shared<std::packaged_task<R()>>(std::move(f));
        auto result = task->get_future();
        juce::MessageManager::callAsync([task] { (*task)(); });
        EXPECT_EQ(result.wait_for(std::chrono::seconds(20)), std::future_status::ready);
        return result.get();
    }

private:
    std::thread thread_;
};

// Puts `component` on the desktop as a borderless window at (x, y) and waits until it shows.
bool showOnDesktop(JuceMessageLoop& loop, juce::Component& component, int x, int y, int w, int h);

// What `display` shows where `component` is.
ScreenImage grabComponent(const XvfbDisplay& display, juce::Component& component);

// The screen position of a point in `component`'s own coordinates.
juce::Point<int> screenPosition(juce::Component& component, juce::Point<int> local);

// A property of the native window of `window` (on the desktop) as xprop prints it, e.g. "_NET_WM_ICON"
// or "WM_NORMAL_HINTS"; empty when the window has no peer or xprop is missing.
std::string windowProperty(juce::Component& window, const std::string& property);

// Clicks through the X server at `local` in `component`, then pumps until the press and release
// have been handled (or `after` holds, when given).
void clickComponent(JuceMessageLoop& loop, const XvfbDisplay& display, juce::Component& component,
                    juce::Point<int> local, const std::function<bool()>& after = {});

// How a screen fixture opens: skipped where Xvfb or xdotool are missing; otherwise a private X
// server of `width` x `height` and, unless `messageLoop` is false (the program under test runs in a
// process of its own), a JUCE message loop on the test's thread. The loop ends in TearDown; the
// display outlives it. A fixture with steps of its own calls SetUp first (returning when
// IsSkipped()) and TearDown last.
template <typename Base = ::testing::Test>
class ScreenTest : public Base {
protected:
    explicit ScreenTest(int width = 1280, int height = 900, bool messageLoop = true)
        : width_(width), height_(height), messageLoop_(messageLoop) {}

    void SetUp() override {
        if (!guiToolsAvailable())
            GTEST_SKIP() << "Xvfb or xdotool missing (scripts/setup installs them)";
        display = std::make_unique<XvfbDisplay>(width_, height_);
        if (messageLoop_)
            loop = std::make_unique<JuceMessageLoop>();
    }
    void TearDown() override { loop.reset(); }

    ScreenImage grabOf(juce::Component& component) const { return grabComponent(*display, component); }

    std::unique_ptr<XvfbDisplay> display;
    std::unique_ptr<JuceMessageLoop> loop;

private:
    int width_;
    int height_;
    bool messageLoop_;
};

} // namespace kxtest
