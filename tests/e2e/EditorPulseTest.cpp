// The plug-in editor end to end: a private PulseAudio server, the real KestreluxDaemon and two tone
// players of their own identities — A plays 440 Hz at half scale, B plays silence. The players are
// started outside the test's process tree, because the test is the host here and feedback
// protection leaves the host's tree out of every capture. The processor runs at 48 kHz with a thread
// calling processBlock as a host would; its editor is on a private X server and is driven by real
// clicks: "Source", "Choose apps", B, "Done" captures B (the meters stay empty), then B off, A on
// fills the bars past -20 dB with a readout of about -6 dB. Screenshots in build/screenshots/.

#include "core/identity/SourceSelection.h"
#include "core/ipc/NamedPipeClient.h"
#include "plugin/processor/KestreluxCapturePlugin.h"
#include "plugin/processor/PluginEditor.h"
#include "plugin/processor/SessionServices.h"
#include "tests/support/JuceTestSupport.h"
#include "tests/support/PulseServer.h"
#include "ui/picker/SourcePickerView.h"

#include <atomic>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace kestrelux;
using namespace kestrelux::plugin;
using namespace std::chrono_literals;

namespace {

// A program started by a double fork in a session of its own: its parent is gone before it runs,
// so it belongs to no process tree of the test. Stopped by its pid.
class DetachedProcess {
public:
    DetachedProcess(const std::string& program, const std::vector<std::string>& args) {
        std::vector<std::string> argvStore{program};
        argvStore.insert(argvStore.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : argvStore)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        int fds[2];
        if (pipe(fds) != 0)
            return;
        const pid_t child = fork();
        if (child == 0) {
            close(fds[0]);
            setsid();
            const pid_t grandchild = fork();
            if (grandchild == 0) {
                close(fds[1]);
                execv(argv[0], argv.data());
                _exit(127);
            }
            (void)!write(fds[1], &grandchild, sizeof grandchild);
            _exit(0);
        }
        close(fds[1]);
        if (child > 0) {
            int status = 0;
            waitpid(child, &status, 0);
            pid_t pid = -1;
            if (read(fds[0], &pid, sizeof pid) == sizeof pid)
                pid_ = pid;
        }
        close(fds[0]);
    }
    ~DetachedProcess() {
        if (pid_ <= 0)
            return;
        kill(pid_, SIGTERM);
        if (!kxtest::waitFor([&] { return kill(pid_, 0) != 0 || zombie(); }, 10s))
            kill(pid_, SIGKILL);
    }
    DetachedProcess(const DetachedProcess&) = delete;
    DetachedProcess& operator=(const DetachedProcess&) = delete;
    int pid() const { return pid_; }

private:
    bool zombie() const {
        const std::string stat = kxtest::readFile("/proc/" + std::to_string(pid_) + "/stat");
        const auto close = stat.rfind(')');
        return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
    }
    int pid_ = -1;
};

juce::Button* findButton(juce::Component& root, const juce::String& text) {
    for (auto* c : root.getChildren()) {
        if (auto* b = dynamic_cast<juce::Button*>(c);
            b != nullptr && b->getButtonText() == text && b->isShowing())
            return b;
        if (auto* found = findButton(*c, text))
            return found;
    }
    return nullptr;
}

bool chosen(const std::string& identity) {
    const identity::SourceSelection s = identity::loadSourceSelection();
    if (!s.chooseApps)
        return false;
    for (const auto& a : s.apps)
        if (a.identity == identity)
            return true;
    return false;
}

class EditorPulse : public ::testing::Test {
protected:
    void SetUp() override {
        if (!kxtest::guiToolsAvailable())
            GTEST_SKIP() << "Xvfb or xdotool missing (scripts/setup installs them)";
        ASSERT_TRUE(server.ok()) << server.log();
        // Live to track with the output on, as a user who set up the routing leaves it.
        kxtest::writeFile(user.dataDir() / ".vst-capture-mode", "route");
        kxtest::writeFile(user.dataDir() / ".vst-auto-output", "\n");
        const auto bin = user.root() / "bin";
        playerA = std::make_unique<DetachedProcess>(
            kxtest::tonePlayerCopy(bin, "kx-player-a"),
            std::vector<std::string>{"--sine", "440", "--amplitude", "0.5"});
        playerB =
            std::make_unique<DetachedProcess>(kxtest::tonePlayerCopy(bin, "kx-player-b"),
                                              std::vector<std::string>{"--sine", "660", "--amplitude", "0"});
        ASSERT_GT(playerA->pid(), 0);
        ASSERT_GT(playerB->pid(), 0);
        daemon = std::make_unique<kxtest::ChildProcess>(kxtest::binPath("KestreluxDaemon"));
        ASSERT_TRUE(kxtest::waitFor(
            [] {
                ipc::NamedPipeClient c;
                return c.connect() && c.ping();
            },
            20s))
            << "the daemon never answered";
        display = std::make_unique<kxtest::XvfbDisplay>();
        loop = std::make_unique<kxtest::JuceMessageLoop>();
    }
    void TearDown() override {
        loop.reset();
        if (daemon && daemon->running()) {
            daemon->signal(SIGTERM);
            daemon->waitExit(20s);
        }
        if (HasFailure())
            std::printf("--- daemon log ---\n%s\n",
                        kxtest::readFile(user.dataDir() / "Logs" / "kestrelux-daemon.log").c_str());
    }

    kxtest::ScreenImage grabOf(juce::Component& c) { return kxtest::grabComponent(*display, c); }

    kxtest::IsolatedUser user;
    kxtest::PulseServer server;
    std::unique_ptr<DetachedProcess> playerA, playerB;
    std::unique_ptr<kxtest::ChildProcess> daemon;
    std::unique_ptr<kxtest::XvfbDisplay> display;
    std::unique_ptr<kxtest::JuceMessageLoop> loop;
};

// The audio thread of a host: one block of 512 frames every 512 / 48000 s.
class HostAudioThread {
public:
    explicit HostAudioThread(KestreluxCapturePlugin& p) : plugin_(p) {
        thread_ = std::thread([this] {
            juce::AudioBuffer<float> buffer(2, 512);
            juce::MidiBuffer midi;
            auto next = std::chrono::steady_clock::now();
            while (!stop_.load()) {
                buffer.clear();
                plugin_.processBlock(buffer, midi);
                next += std::chrono::microseconds(512 * 1'000'000 / 48000);
                std::this_thread::sleep_until(next);
            }
        });
    }
    ~HostAudioThread() {
        stop_.store(true);
        thread_.join();
    }

private:
    KestreluxCapturePlugin& plugin_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

TEST_F(EditorPulse, ChoosingAppsWithRealClicksMovesTheMeters) {
    auto plugin =
        std::make_unique<KestreluxCapturePlugin>(CaptureVariant::Effect, defaultProcessorServices());
    plugin->setRateAndBufferSizeDetails(48000, 512);
    plugin->prepareToPlay(48000, 512);
    auto host = std::make_unique<HostAudioThread>(*plugin);
    auto editor = std::make_unique<PluginEditor>(*plugin);
    ASSERT_FALSE(editor->isChooserShown());
    ASSERT_TRUE(kxtest::showOnDesktop(*loop, *editor, 20, 20, 440, editor->getHeight()));
    const juce::String capturing = juce::String::fromUTF8("Capturing \xc2\xb7 48 kHz \xc2\xb7 2 ch");
    ASSERT_TRUE(loop->pumpUntil([&] { return editor->statusText() == capturing; }, 30s))
        << editor->statusText();

    // "Source" → the picker; "Choose apps"; B; "Done".
    kxtest::clickComponent(*loop, *display, editor->source(), {60, editor->source().getHeight() / 2},
                           [&] { return editor->isPickerOpen(); });
    ASSERT_TRUE(editor->isPickerOpen());
    auto& picker = editor->picker();
    ASSERT_TRUE(loop->pumpUntil(
        [&] { return picker.findRow("kx-player-a") != nullptr && picker.findRow("kx-player-b") != nullptr; },
        30s));
    auto* segmented = picker.findRow("segmented");
    ASSERT_NE(segmented, nullptr);
    kxtest::clickComponent(*loop, *display, *segmented,
                           {segmented->getWidth() * 3 / 4, segmented->getHeight() / 2},
                           [&] { return picker.isChooseAppsMode(); });
    ASSERT_TRUE(picker.isChooseAppsMode());
    ASSERT_TRUE(loop->pumpUntil([&] { return picker.findRow("kx-player-b") != nullptr; }));
    auto* b = picker.findRow("kx-player-b");
    kxtest::clickComponent(*loop, *display, *b, {60, b->getHeight() / 2},
                           [&] { return chosen("kx-player-b"); });
    ASSERT_TRUE(chosen("kx-player-b"));
    loop->pumpFor(300ms);
    grabOf(*editor).savePng("plugin-editor-e2e-picker");
    juce::Button* done = findButton(picker, "Done");
    ASSERT_NE(done, nullptr);
    kxtest::clickComponent(*loop, *display, *done, {done->getWidth() / 2, done->getHeight() / 2},
                           [&] { return !editor->isPickerOpen(); });
    ASSERT_FALSE(editor->isPickerOpen());
    EXPECT_EQ(editor->getWidth(), 440);

    // Only the silent player is captured: the meters run empty.
    ASSERT_TRUE(loop->pumpUntil(
        [&] {
            const auto& m = editor->meters();
            return editor->statusText() == capturing && m.readout[0] < 0.001f && m.display[0] < 0.001f &&
                   m.display[1] < 0.001f;
        },
        30s))
        << editor->statusText() << " readout " << editor->meters().readout[0];
    loop->pumpFor(1500ms);
    EXPECT_LT(editor->meters().held[0], 0.001f) << "B is silent";

    // B off, A on.
    kxtest::clickComponent(*loop, *display, editor->source(), {60, editor->source().getHeight() / 2},
                           [&] { return editor->isPickerOpen(); });
    ASSERT_TRUE(loop->pumpUntil([&] { return picker.findRow("kx-player-b") != nullptr; }, 30s));
    b = picker.findRow("kx-player-b");
    kxtest::clickComponent(*loop, *display, *b, {60, b->getHeight() / 2},
                           [&] { return !chosen("kx-player-b"); });
    ASSERT_TRUE(loop->pumpUntil(
        [&] { return picker.findRow("kx-player-a") != nullptr && picker.isChooseAppsMode(); }));
    auto* a = picker.findRow("kx-player-a");
    kxtest::clickComponent(*loop, *display, *a, {60, a->getHeight() / 2},
                           [&] { return chosen("kx-player-a"); });
    ASSERT_TRUE(chosen("kx-player-a"));
    EXPECT_FALSE(chosen("kx-player-b"));
    done = findButton(picker, "Done");
    ASSERT_NE(done, nullptr);
    kxtest::clickComponent(*loop, *display, *done, {done->getWidth() / 2, done->getHeight() / 2},
                           [&] { return !editor->isPickerOpen(); });

    // Within seconds the bars fill past -20 dB and the readout reads about -6 dB.
    ASSERT_TRUE(loop->pumpUntil([&] { return editor->meters().readout[0] > 0.1f; }, 30s))
        << "readout " << editor->meters().readout[0];
    loop->pumpFor(500ms);
    const auto& meter = editor->layout().meter;
    const int barX = meter.x + 14, barW = meter.w - 82;
    auto shot = grabOf(*editor);
    shot.savePng("plugin-editor-e2e-capturing");
    const int past20 = barX + static_cast<int>(barW * 0.4167f) + 4;
    for (int y : {meter.y + 5 + 3, meter.y + 20 + 3}) {
        const uint32_t px = shot.pixel(past20, y);
        EXPECT_FALSE(kxtest::colourNear(px, 0xff121212, 12))
            << "bar past -20 dB at y " << y << ": " << kxtest::hexColour(px);
        EXPECT_FALSE(kxtest::colourNear(px, 0xff1e1e1e, 12)) << kxtest::hexColour(px);
    }
    for (int side = 0; side < 2; ++side) {
        const float db = 20.0f * std::log10(editor->meters().readout[static_cast<size_t>(side)]);
        EXPECT_NEAR(db, -6.02f, 0.5f) << "side " << side;
    }
    EXPECT_EQ(editor->statusText(), capturing);

    editor.reset();
    host.reset();
    plugin->releaseResources();
}

// The user's choice, made in the tray, is an application that has closed since. A plug-in in system
// mode names no source and so gets that choice: the daemon refuses it, and the editor says why
// rather than play silence without a word.
TEST_F(EditorPulse, AChosenApplicationThatHasClosedIsRefusedAndTheEditorSaysWhy) {
    kxtest::ChildProcess closed("/bin/true");
    ASSERT_EQ(closed.waitExit(10s), 0);
    ipc::NamedPipeClient tray;
    ASSERT_TRUE(tray.connect());
    ASSERT_TRUE(tray.setCaptureSource(true, {static_cast<uint32_t>(closed.pid())}, {1.0f}, false, false));

    auto plugin =
        std::make_unique<KestreluxCapturePlugin>(CaptureVariant::Effect, defaultProcessorServices());
    plugin->setRateAndBufferSizeDetails(48000, 512);
    plugin->prepareToPlay(48000, 512);
    auto host = std::make_unique<HostAudioThread>(*plugin);
    auto editor = std::make_unique<PluginEditor>(*plugin);
    ASSERT_TRUE(kxtest::showOnDesktop(*loop, *editor, 20, 20, 440, editor->getHeight()));
    const juce::String why = juce::String::fromUTF8(ipc::kRefusedAppGone);
    ASSERT_TRUE(loop->pumpUntil([&] { return editor->errorLineText() == why; }, 30s))
        << "error line: \"" << editor->errorLineText() << "\", status: " << editor->statusText();
    // The plug-in asks again now and then; every answer keeps the reason on show.
    loop->pumpFor(3s);
    EXPECT_EQ(editor->errorLineText(), why);
    grabOf(*editor).savePng("plugin-editor-e2e-app-closed");

    editor.reset();
    host.reset();
    plugin->releaseResources();
}

} // namespace
