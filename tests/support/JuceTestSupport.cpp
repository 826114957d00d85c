/*
 * Drives JUCE's message queue from tests, either by pumping it on the test's own thread or by
 * running its loop on a second one. With the pumped form, paints and input are handled only while
 * a pump runs, so the helpers that show or click a component pump afterwards until the effect is
 * there. Clicks and grabs go through the X server at screen coordinates, which takes the
 * component, its native window and the display together.
 */
#include "tests/support/JuceTestSupport.h"

#include "tests/support/ThreadSleeps.h"

#include <atomic>
#include <cstdio>
#include <thread>

namespace juce {
// JUCE's own one-message dispatch of the Linux run loop (juce_events); the public loop that wraps
// it needs modal loops, which the plug-in build leaves off.
bool dispatchNextMessageOnSystemQueue(bool returnIfNoPendingMessages);
} // namespace juce

namespace kxtest {

JuceMessageLoop::JuceMessageLoop() = default;
// Messages still waiting are delivered here, while the juce_ member is alive; JUCE shuts down
// after this body.
JuceMessageLoop::~JuceMessageLoop() {
    pump();
}

void JuceMessageLoop::pump() {
    // The dispatch returns false once nothing is pending. The cap keeps messages that post new
    // ones from holding the test here for good.
    for (int i = 0; i < 10000 && juce::dispatchNextMessageOnSystemQueue(true); ++i) {
    }
}

bool JuceMessageLoop::pumpUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        pump();
        // Tested before the clock, so even a timeout of 0 gets one pump and one check.
        if (pred()) {
            return true;
        }
        if (std::chrono::steady_clock::now() >= end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

void JuceMessageLoop::pumpFor(std::chrono::milliseconds time) {
    const auto end = std::chrono::steady_clock::now() + time;
    while (std::chrono::steady_clock::now() < end) {
        pump();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

JuceMessageLoop::Wakeups JuceMessageLoop::runIdleFor(std::chrono::milliseconds time) {
    // Clears the backlog first, so that only wake-ups of the idle stretch are counted.
    pump();
    std::atomic<bool> done{false};
    const Wakeups before{ownSleeps(), threadSleeps("JUCE Timer")};
    // The end comes as a message, as any event of a program's would.
    std::thread ender([&] {
        std::this_thread::sleep_for(time);
        juce::MessageManager::callAsync([&done] { done = true; });
    });
    while (!done) {
        // With false the call blocks until a message comes, instead of polling as pump does.
        juce::dispatchNextMessageOnSystemQueue(false);
    }
    // Read before the join, because waiting for the other thread could add a sleep of this one to
    // the count.
    const Wakeups after{ownSleeps(), threadSleeps("JUCE Timer")};
    ender.join();
    return {after.messageThread - before.messageThread, after.timerThread - before.timerThread};
}

JuceMessageThread::JuceMessageThread() {
    // Creates the manager before the new thread exists, so both threads find the same one.
    juce::MessageManager::getInstance();
    thread_ = std::thread([] {
        juce::MessageManager::getInstance()->setCurrentThreadAsMessageThread();
        juce::MessageManager::getInstance()->runDispatchLoop();
    });
    // Asked again until one call gets through: a call posted before the loop runs may wait for it.
    auto up = std::make_shared<std::atomic<bool>>(false);
    while (!*up) {
        // The flag is shared because a call from an earlier round may still run after the
        // constructor has returned.
        juce::MessageManager::callAsync([up] { *up = true; });
        waitFor([&] { return up->load(); }, std::chrono::milliseconds(200));
    }
}

// The loop must have ended before this thread takes over as message thread, and it takes over so
// that the manager is deleted on the message thread.
JuceMessageThread::~JuceMessageThread() {
    juce::MessageManager::getInstance()->stopDispatchLoop();
    thread_.join();
    juce::MessageManager::getInstance()->setCurrentThreadAsMessageThread();
    juce::MessageManager::deleteInstance();
}

bool showOnDesktop(JuceMessageLoop& loop, juce::Component& component, int x, int y, int w, int h) {
    component.setBounds(x, y, w, h);
    // Set before the native window is made, since JUCE picks the window's transparency from it.
    component.setOpaque(true);
    component.addToDesktop(juce::ComponentPeer::windowIsTemporary);
    component.setVisible(true);
    component.toFront(false);
    return loop.pumpUntil([&] { return component.isShowing() && component.getPeer() != nullptr; });
}

ScreenImage grabComponent(const XvfbDisplay& display, juce::Component& component) {
    const auto r = component.getScreenBounds();
    return display.grab(r.getX(), r.getY(), r.getWidth(), r.getHeight());
}

juce::Point<int> screenPosition(juce::Component& component, juce::Point<int> local) {
    return component.localPointToGlobal(local);
}

void clickComponent(JuceMessageLoop& loop, const XvfbDisplay& display, juce::Component& component,
                    juce::Point<int> local, const std::function<bool()>& after) {
    const auto p = screenPosition(component, local);
    // The press and release reach the window's queue here, but JUCE handles them only in the
    // pumping below.
    display.click(p.x, p.y);
    if (after) {
        loop.pumpUntil(after);
    } else {
        loop.pumpFor(std::chrono::milliseconds(100));
    }
}

std::string windowProperty(juce::Component& window, const std::string& property) {
    auto* peer = window.getPeer();
    if (peer == nullptr)
        return {};
    // On Linux the native handle is the X window id, which xprop takes as a number.
    const auto id = reinterpret_cast<std::uintptr_t>(peer->getNativeHandle());
    const std::string command = "/usr/bin/xprop -id " + std::to_string(id) + " " + property + " 2>/dev/null";
    std::string out;
    if (FILE* p = ::popen(command.c_str(), "r")) {
        char buffer[4096];
        // Long properties such as icons come in pieces: 10000 bytes are read as 4096, 4096 and
        // 1808.
        for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, p)) > 0;)
            out.append(buffer, n);
        ::pclose(p);
    }
    return out;
}

} // namespace kxtest
