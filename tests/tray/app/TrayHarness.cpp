/*
 * Builds a tray application inside the test process and replaces its outward effects with
 * recorders that the test can read and drive. The constructor fills one environment with factories
 * and callbacks, most of which write to the harness or its fakes; `start()` then builds the
 * application from it. Dialogs, notices and chords land in objects owned by the harness, so the
 * records outlive the application that made them. `stop()` takes the application down, and the
 * destructor also ends a daemon if the options asked for one.
 */
#include "tests/tray/app/TrayHarness.h"

#include "base/os/InstanceLock.h"
#include "base/os/MessageSocket.h"
#include "base/os/ProcessLaunch.h"
#include "base/os/RuntimeDir.h"
#include "core/identity/NamedObjects.h"
#include "tests/support/TestSupport.h"
#include "tray/core/DaemonControl.h"
#include "tray/core/LaunchAgent.h"

#include <csignal>

namespace kxtest::tray {

using namespace kestrelux::tray;

// The pointers lead into `shown` itself, so they hold only until another window is recorded and
// the vector grows.
std::vector<ScriptedDialogs::Shown*> ScriptedDialogs::withTitle(const std::string& title) {
    std::vector<Shown*> found;
    for (auto& s : shown) {
        if (s.alert.title == title)
            found.push_back(&s);
    }
    return found;
}

bool ScriptedDialogs::answer(const std::string& title, int result, std::vector<bool> ticked) {
    // Searches newest first and skips answered windows: with two open windows of the same title,
    // the first call answers the later one and a second call the earlier one.
    for (auto it = shown.rbegin(); it != shown.rend(); ++it) {
        if (it->alert.title != title || it->answered)
            continue;
        // Marked before the callback runs, so a nested call for the same title cannot answer this
        // window twice.
        it->answered = true;
        // The answer may show another window: call a copy, the vector may grow.
        auto answer = it->answer;
        // No ticks given means every toggle is off: an alert with two toggles gets {false, false}.
        // This reads through the iterator, so it has to come before the callback, which may
        // invalidate it.
        if (ticked.empty())
            ticked.assign(it->alert.toggles.size(), false);
        if (answer)
            answer(result, ticked);
        return true;
    }
    return false;
}

namespace {
class ScriptedDialogsImpl final : public TrayDialogs {
public:
    explicit ScriptedDialogsImpl(ScriptedDialogs& owner) : owner_(owner) {}
    void show(TrayAlert alert, TrayAlertAnswer answer) override {
        // Returns at once without calling the answer; it stays stored until the test calls
        // `ScriptedDialogs::answer()`.
        owner_.shown.push_back({std::move(alert), std::move(answer), false});
    }

private:
    ScriptedDialogs& owner_;
};

class RecordedNoticesImpl final : public TrayNotices {
public:
    explicit RecordedNoticesImpl(RecordedNotices& owner) : owner_(owner) {}
    void show(const juce::String& title, const juce::String& text, Action action) override {
        owner_.shown.push_back({title.toStdString(), text.toStdString(), std::move(action)});
    }

private:
    RecordedNotices& owner_;
};
} // namespace

std::function<std::unique_ptr<TrayDialogs>()> ScriptedDialogs::factory() {
    // The product keeps a reference to this object, which must therefore stay in place and outlive
    // it.
    return [this] { return std::make_unique<ScriptedDialogsImpl>(*this); };
}

std::function<std::unique_ptr<TrayNotices>()> RecordedNotices::factory() {
    return [this] { return std::make_unique<RecordedNoticesImpl>(*this); };
}

class FakeHotkeyBackend final : public HotkeyBackend {
public:
    explicit FakeHotkeyBackend(FakeHotkeys& owner) : owner_(owner) {}
    // The stored callback captures this backend, so it is cleared here; a later `press()` then
    // returns false instead of calling into a destroyed object.
    ~FakeHotkeyBackend() override { owner_.onChord_ = nullptr; }
    bool grab(int modifiers, int key, std::string* why) override {
        ++owner_.grabs;
        // The earlier chord is dropped before the check, so a refused grab leaves nothing grabbed.
        // The attempt still counts: one refusal gives `grabs` 1 and an empty `grabbed`.
        owner_.grabbed.reset();
        if (owner_.taken.count({modifiers, key}) != 0) {
            if (why)
                *why = "taken by another program";
            return false;
        }
        owner_.grabbed = std::make_pair(modifiers, key);
        // Looks up `onChord` at the time of the press, so a handler assigned or replaced after the
        // grab is the one that runs.
        owner_.onChord_ = [this] {
            if (onChord)
                onChord();
        };
        return true;
    }
    void release() override { owner_.grabbed.reset(); }

private:
    FakeHotkeys& owner_;
};

bool FakeHotkeys::press(int modifiers, int key) {
    // `release()` clears only `grabbed` and leaves the callback in place, so it is this comparison
    // that stops a released chord.
    if (!grabbed || *grabbed != std::make_pair(modifiers, key) || !onChord_)
        return false;
    onChord_();
    return true;
}

std::function<std::unique_ptr<HotkeyBackend>()> FakeHotkeys::factory() {
    return [this] { return std::make_unique<FakeHotkeyBackend>(*this); };
}

TrayHarness::TrayHarness() : TrayHarness(Options{}) {}

TrayHarness::TrayHarness(Options options) : options_(std::move(options)) {
    env_.trayProgram = binPath("Kestrelux");
    env_.daemonProgram = binPath("KestreluxDaemon");
    // The default clock reads `manualMs` on each call, so a test moves time by changing that
    // field, even after `start()`.
    env_.wallClockMs =
        options_.wallClockMs ? options_.wallClockMs : std::function<int64_t()>([this] { return manualMs; });
    if (options_.localTime)
        env_.localTime = options_.localTime;
    env_.ui.notices = notices.factory();
    if (!options_.realDialogs) {
        env_.dialogs = dialogs.factory();
    } else {
        // The JUCE windows on the screen, each also kept in `dialogs` with what it was asked to show.
        env_.dialogs = [this]() -> std::unique_ptr<TrayDialogs> {
            struct Recording final : TrayDialogs {
                Recording(ScriptedDialogs& d, std::unique_ptr<TrayDialogs> real)
                    : owner(d), inner(std::move(real)) {}
                void show(TrayAlert alert, TrayAlertAnswer answer) override {
                    // Stores a copy of the alert, because the original is moved on to the real
                    // window below. The stored answer is empty: calling
                    // `ScriptedDialogs::answer()` on this entry only marks it answered and does
                    // not press the real window's button.
                    owner.shown.push_back({alert, {}, false});
                    // An index stays right when further windows make the vector reallocate, where
                    // a pointer or reference would dangle. It relies on entries not being removed
                    // while a window is open.
                    const auto index = owner.shown.size() - 1;
                    inner->show(std::move(alert),
                                [this, index, answer = std::move(answer)](int r, const std::vector<bool>& t) {
                                    owner.shown[index].answered = true;
                                    if (answer)
                                        answer(r, t);
                                });
                }
                ScriptedDialogs& owner;
                std::unique_ptr<TrayDialogs> inner;
            };
            return std::make_unique<Recording>(dialogs, makeJuceTrayDialogs(env_.openUrl));
        };
    }
    const bool dock = options_.dockIcon;
    env_.ui.trayIcon = [dock](TrayIcon::Options o) {
        o.dock = dock;
        return std::make_unique<TrayIcon>(std::move(o));
    };
    // A null window stands for no welcome; with the option set, the environment's own factory is
    // left as it was.
    if (!options_.welcome)
        env_.ui.welcome = [] { return std::unique_ptr<WelcomeWindow>(); };
    env_.reveal = [this](const std::filesystem::path& p) {
        revealed.push_back(p);
        return true;
    };
    env_.openUrl = [this](const std::string& url) {
        openedUrls.push_back(url);
        return true;
    };
    env_.restartMachine = [this] {
        ++restarts;
        return true;
    };
    env_.quit = [this] { ++quits; };
    env_.relaunchDeElevated = [] { return false; };
    // The real autostart entries, in the isolated user's config folder; the calls are recorded.
    env_.installAutostart = [this](bool onDemand) {
        // Recorded before the install runs, so the call is listed even when the install fails.
        autostartCalls.push_back(onDemand);
        kestrelux::launch_agent::Context c;
        c.trayProgram = env_.trayProgram;
        c.env = env_.env;
        return kestrelux::launch_agent::install(onDemand, c);
    };
    env_.vst3PendingReplacement = [] { return true; };
    env_.hotkeyBackend = hotkeys.factory();
    env_.updater = [] { return std::unique_ptr<SparkleUpdater>(); };
    env_.kernelCrashScan = [] {};
    env_.logging = false;
    env_.crashReporting = false;
    env_.telemetry = false;
    env_.startSupervisor = options_.daemon;
    env_.levelMonitor = options_.daemon;
}

TrayHarness::~TrayHarness() {
    // The application is shut down before the daemon is told to quit, and this also covers tests
    // that never called `stop()`.
    stop();
    if (!options_.daemon)
        return;
    signalDaemonQuit(env_.env);
    // The daemon is gone once its instance lock is free: a tray started next would otherwise start a
    // daemon that finds this one still ending, and leaves (the first pass starts it only once).
    const auto lockFile = kestrelux::identity::lockFilePath(kestrelux::os::runtimeDirectoryPath(env_.env),
                                                            kestrelux::identity::kDaemonSingletonName);
    // The outcome is not checked: if the lock is still held after 30 seconds, the loop below kills
    // what remains. Any result other than HeldElsewhere ends the wait, not only a successful
    // acquire.
    kxtest::waitFor(
        [&] {
            kestrelux::os::reapChildren();
            kestrelux::os::InstanceLock probe;
            return probe.tryAcquire(lockFile) != kestrelux::os::InstanceLock::Result::HeldElsewhere;
        },
        std::chrono::seconds(30));
    // One that never came far enough to have a quit flag goes the hard way: nothing of a test
    // outlives it.
    for (int pid : kxtest::daemonsOf(kestrelux::os::runtimeDirectoryPath(env_.env))) {
        ::kill(pid, SIGKILL);
    }
    kestrelux::os::reapChildren();
}

bool TrayHarness::waitForDaemon(std::chrono::milliseconds timeout) {
    // Before `start()` or after `stop()` there is no state to look at, so this fails at once
    // rather than waiting out the timeout.
    if (!app_)
        return false;
    return loop_.pumpUntil(
        [&] {
            // The lock is held only for the single read and released between checks, so other
            // users of the state can make progress while the loop pumps.
            std::lock_guard lock(app_->appState().lock);
            return app_->appState().daemonConnected;
        },
        timeout);
}

KestreluxApp& TrayHarness::start(const std::string& commandLine) {
    // Stored before `initialise()` runs, so `app()` is already usable from callbacks during
    // start-up. Call `stop()` before starting again, as the new application is built while the old
    // one still exists.
    app_ = std::make_unique<KestreluxApp>(env_);
    app_->initialise(juce::String::fromUTF8(commandLine.c_str()));
    return *app_;
}

void TrayHarness::stop() {
    // Makes a repeated call harmless, such as the destructor's after a test has stopped the
    // application itself.
    if (!app_)
        return;
    app_->shutdown();
    app_.reset();
    // Pumps once more after the application is gone, so messages it left in the queue are handled
    // here and not during a later `start()`.
    loop_.pump();
}

} // namespace kxtest::tray
