#pragma once
// A whole tray application built in-process for tests: KestreluxApp from a TrayEnvironment whose
// seams are fakes the test can see and drive — dialogs that wait for the test's answer, notices
// that are recorded, a hotkey backend whose chords the test presses or marks as taken, recorded
// reveals, links, restarts and quits — on a JUCE message loop of the test's thread. The panel and
// overlay are the real ones the application is built with; the tray icon is not docked.
//
// By default no worker thread talks to a daemon (the supervisor is created but not started); with
// Options::daemon the supervisor starts the real KestreluxDaemon of the build (the test chooses its
// audio backend through the environment, e.g. KESTRELUX_AUDIO=sim) and the level monitor runs.
// Every per-user folder follows the process environment, so build it inside a kxtest::IsolatedUser.

#include "tests/support/JuceTestSupport.h"
#include "tray/app/KestreluxApp.h"

#include <ctime>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace kxtest::tray {

using kestrelux::tray::TrayAlert;
using kestrelux::tray::TrayAlertAnswer;

// Dialogs that wait for the test: every window shown is kept with its answer.
class ScriptedDialogs {
public:
    struct Shown {
        TrayAlert alert;
        TrayAlertAnswer answer;
        bool answered = false;
    };
    std::vector<Shown> shown;

    // The windows with this title, oldest first.
    std::vector<Shown*> withTitle(const std::string& title);
    Shown* last() { return shown.empty() ? nullptr : &shown.back(); }
    // Answers the last window with this title (false when there is none open).
    bool answer(const std::string& title, int result, std::vector<bool> ticked = {});
    // The factory for TrayEnvironment::dialogs.
    std::function<std::unique_ptr<kestrelux::tray::TrayDialogs>()> factory();
};

class RecordedNotices {
public:
    struct Notice {
        std::string title;
        std::string text;
        std::function<void()> action;
    };
    std::vector<Notice> shown;
    std::function<std::unique_ptr<kestrelux::tray::TrayNotices>()> factory();
};

// A hotkey backend: chords in `taken` cannot be grabbed (another program holds them).
class FakeHotkeys {
public:
    std::set<std::pair<int, int>> taken;
    std::optional<std::pair<int, int>> grabbed;
    int grabs = 0;
    // The user presses `chord`: reaches the application only when it is the grabbed one.
    bool press(int modifiers, int key);
    std::function<std::unique_ptr<kestrelux::tray::HotkeyBackend>()> factory();

private:
    friend class FakeHotkeyBackend;
    std::function<void()> onChord_;
};

class TrayHarness {
public:
    struct Options {
        bool daemon = false;                  // the real supervisor and daemon, and the level monitor
        bool welcome = false;                 // the real welcome window (needs a screen)
        bool dockIcon = false;                // hand the icon to the system tray (needs one)
        bool realDialogs = false;             // JUCE alert windows on the screen instead of ScriptedDialogs
        std::function<std::tm()> localTime;   // default: the real local time
        std::function<int64_t()> wallClockMs; // default: manualMs below
    };

    TrayHarness();
    explicit TrayHarness(Options options);
    // Shuts the application down when the test has not; with Options::daemon, asks the daemon it
    // started to quit and waits (up to 10 s) until its control socket no longer answers.
    ~TrayHarness();

    // The environment the application will get; change it before start().
    kestrelux::tray::TrayEnvironment& environment() { return env_; }
    // With Options::daemon: pumps until the supervisor is connected to the daemon.
    bool waitForDaemon(std::chrono::milliseconds timeout = std::chrono::seconds(30));
    // Builds the application and runs its start-up with `commandLine`.
    kestrelux::tray::KestreluxApp& start(const std::string& commandLine = {});
    void stop();
    kestrelux::tray::KestreluxApp& app() { return *app_; }
    bool started() const { return app_ != nullptr; }

    JuceMessageLoop& loop() { return loop_; }
    // Pumps the message loop until `pred` holds.
    bool pumpUntil(const std::function<bool()>& pred,
                   std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
        return loop_.pumpUntil(pred, timeout);
    }

    ScriptedDialogs dialogs;
    RecordedNotices notices;
    FakeHotkeys hotkeys;
    std::vector<std::filesystem::path> revealed;
    std::vector<std::string> openedUrls;
    int restarts = 0;
    int quits = 0;
    std::vector<bool> autostartCalls; // the onDemand flag of every autostart reconciliation
    int64_t manualMs = 1'000'000;     // the wall clock the source re-read sees

private:
    Options options_;
    JuceMessageLoop loop_;
    kestrelux::tray::TrayEnvironment env_;
    std::unique_ptr<kestrelux::tray::KestreluxApp> app_;
};

} // namespace kxtest::tray
