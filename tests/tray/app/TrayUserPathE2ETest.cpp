// The user's path through the tray, end to end: a private X server with icewm's system tray, the
// whole tray application (TrayHarness) with the real supervisor and daemon, and a private PulseAudio
// server where two programs play, kx-tone-player at 440 Hz and a copy of it under another name at
// 1000 Hz. Every step is a real click through the X server at the control's place on the screen:
// the tray icon, the panel's source row, the picker's "Choose apps" and kx-tone-player's row, Done,
// "Record to File", Stop, "Show in Explorer". Then the panel lists the take, the desktop was handed
// its folder (a fake xdg-open on PATH writes down what it got), and the file plays: a valid WAV of
// the take's length holding the chosen player's tone and nothing of the other one.
// Screenshots land in build/screenshots/.

#include "tests/platform/audio/pulse/AudioProbe.h"
#include "tests/support/GuiSupport.h"
#include "tests/support/JuceTestSupport.h"
#include "tests/support/PulseServer.h"
#include "tests/support/TestSupport.h"
#include "tests/tray/app/TrayHarness.h"
#include "tests/tray/recording/RingFixture.h"
#include "ui/picker/PickerRows.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <sstream>

using namespace kestrelux;
using namespace kestrelux::tray;
using namespace std::chrono_literals;
namespace probe = kestrelux::audio::pulse::test;

namespace {

// The panel's colours (tray/ui/panel).
constexpr uint32_t kPanelBackground = 0xff1e1e1e;
constexpr uint32_t kAccent = 0xff0a84ff;
constexpr uint32_t kRed = 0xfff44336;
constexpr uint32_t kIdleButton = 0xff2a2a2a;
constexpr uint32_t kSecondary = 0xff888888;

constexpr const char* kChosen = "kx-tone-player";
constexpr const char* kOther = "kx-tone-other";

class TrayUserPath : public ::testing::Test {
protected:
    void SetUp() override {
        if (!kxtest::guiToolsAvailable() || !kxtest::trayHostAvailable()) {
            GTEST_SKIP() << "Xvfb, xdotool or icewm missing (scripts/setup installs them)";
        }
        std::filesystem::create_directories(home);
        writeFakeXdgOpen();
        path = std::make_unique<kxtest::ScopedEnv>(
            "PATH", fakeBin.string() + ":" +
                        std::string(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"));
    }
    void TearDown() override {
        if (HasFailure()) {
            if (display)
                display->grab().savePng("tray-user-path-failed");
            std::printf("--- tray log ---\n%s\n--- daemon log ---\n%s\n", log.dump().c_str(),
                        kxtest::readFile(user.dataDir() / "Logs" / "kestrelux-daemon.log").c_str());
        }
    }

    // Stands in for the desktop's opener: writes down how many arguments it got and each of them.
    void writeFakeXdgOpen() {
        std::filesystem::create_directories(fakeBin);
        const auto script = fakeBin / "xdg-open";
        kxtest::writeFile(
            script, "#!/bin/sh\n"
                    "out='" +
                        opened.string() +
                        "'\n"
                        "{ echo \"$#\"; for a in \"$@\"; do printf '%s\\n' \"$a\"; done; } > \"$out.tmp\"\n"
                        "mv \"$out.tmp\" \"$out\"\n");
        std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    }

    std::unique_ptr<kxtest::ChildProcess> play(const std::string& program, double hz) {
        auto p = std::make_unique<kxtest::ChildProcess>(
            program, std::vector<std::string>{"--sine", std::to_string(hz), "--amplitude", "0.5"});
        const std::string tag = "application.process.id = \"" + std::to_string(p->pid()) + "\"";
        EXPECT_TRUE(kxtest::waitFor(
            [&] {
                return server->pactl({"list", "sink-inputs"}).out.find(tag) != std::string::npos;
            },
            30s))
            << program << " never showed up on the audio server";
        return p;
    }

    kxtest::ScreenImage grabOf(const juce::Rectangle<int>& r) const {
        return display->grab(r.getX(), r.getY(), r.getWidth(), r.getHeight());
    }
    int countIn(const juce::Rectangle<int>& r, uint32_t argb, int tolerance) const {
        const auto img = grabOf(r);
        return img.countNear(0, 0, img.width(), img.height(), argb, tolerance);
    }

    // The panel's window painted where its bounds say (no desktop left showing through it).
    bool drawnAt(juce::Component& window) const {
        const auto b = window.getScreenBounds();
        return window.isShowing() && !b.isEmpty() && countIn(b, kxtest::XvfbDisplay::kDesktopColour, 2) < 100;
    }

    // A real click at the middle of `c` (or at `local` in it) once the screen shows it there: at
    // least `pixels` of `argb` inside its bounds. The window may still be on its way to a new place
    // or size, so the bounds are read again each time.
    ::testing::AssertionResult clickWhenShown(kxtest::tray::TrayHarness& h, juce::Component& c, uint32_t argb,
                                              int pixels, std::optional<juce::Point<int>> local = {},
                                              int tolerance = 8) {
        juce::Rectangle<int> r;
        const bool shown = h.pumpUntil(
            [&] {
                if (!c.isShowing())
                    return false;
                r = c.getScreenBounds();
                return !r.isEmpty() && countIn(r, argb, tolerance) >= pixels;
            },
            30s);
        if (!shown) {
            return ::testing::AssertionFailure()
                   << c.getComponentID() << " never showed at " << r.toString() << " ("
                   << kxtest::hexColour(argb) << " x " << pixels << "); "
                   << display->grab().savePng("tray-user-path-not-shown").string();
        }
        const auto p = c.localPointToGlobal(local.value_or(c.getLocalBounds().getCentre()));
        display->click(p.x, p.y);
        return ::testing::AssertionSuccess();
    }

    kxtest::IsolatedUser user;
    std::filesystem::path home = user.root() / "home";
    kxtest::ScopedEnv homeEnv{"HOME", home.string()};
    // No session bus: nothing reaches the desktop of whoever runs the tests.
    kxtest::ScopedEnv bus{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/kestrelux-test-bus"};
    std::filesystem::path fakeBin = user.root() / "fake-bin";
    std::filesystem::path opened = user.root() / "xdg-open.args";
    std::unique_ptr<kxtest::ScopedEnv> path;
    kxtest::LogCapture log;
    std::unique_ptr<kxtest::PulseServer> server;
    std::unique_ptr<kxtest::XvfbDisplay> display;
};

std::string chosenIdentities(AppState& s) {
    std::lock_guard lock(s.lock);
    std::string out = s.sourceChosenApps ? "chosen:" : "system:";
    for (const auto& a : s.chosenApps)
        out += " " + a.identity;
    return out;
}

bool rowPlaying(picker::SourcePickerView& view, const char* id) {
    auto* row = dynamic_cast<picker::SourcePickerView::Row*>(view.findRow(id));
    return row != nullptr && row->playing;
}

} // namespace

TEST_F(TrayUserPath, IconPanelPickAnAppRecordStopShowTheFileAndPlayIt) {
    server = std::make_unique<kxtest::PulseServer>();
    ASSERT_TRUE(server->ok()) << server->log();
    const auto other = user.root() / "bin" / kOther;
    std::filesystem::create_directories(other.parent_path());
    std::filesystem::copy_file(kxtest::tonePlayerPath(), other);
    std::filesystem::permissions(other, std::filesystem::perms::owner_all);
    auto chosenPlayer = play(kxtest::tonePlayerPath(), 440);
    auto otherPlayer = play(other.string(), 1000);

    display = std::make_unique<kxtest::XvfbDisplay>(1280, 900);
    kxtest::TrayHostDesktop desktop(*display);
    ASSERT_TRUE(desktop.ready()) << "icewm's tray never came up";

    kxtest::tray::TrayHarness::Options o;
    o.daemon = true;
    o.dockIcon = true;
    kxtest::tray::TrayHarness h(o);
    // The program's own way to the file manager: xdg-open (here the fake one on PATH).
    h.environment().reveal = {};
    h.start();
    ASSERT_TRUE(h.waitForDaemon(60s));
    auto& app = h.app();
    auto& state = app.appState();
    auto* panel = app.popupPanel();
    auto* icon = app.icon();
    ASSERT_NE(panel, nullptr);
    ASSERT_NE(icon, nullptr);

    // The icon docks in the taskbar at the bottom; its glyph shows there.
    juce::Rectangle<int> iconArea;
    const bool docked = h.pumpUntil(
        [&] {
            if (!icon->docked())
                return false;
            int x = 0, y = 0;
            if (!display->windowOrigin(icon->trayWindow(), x, y))
                return false;
            iconArea = {x, y, icon->getWidth(), icon->getHeight()};
            return y > display->height() / 2 && !iconArea.isEmpty() && countIn(iconArea, 0xffffffff, 40) >= 6;
        },
        60s);
    ASSERT_TRUE(docked) << "icon at " << iconArea.toString() << "; "
                        << display->grab().savePng("tray-user-path-not-docked").string();

    // 1. The icon: the panel opens, connected.
    display->click(iconArea.getCentreX(), iconArea.getCentreY());
    auto* statusLabel = dynamic_cast<juce::Label*>(panel->child("statusLabel"));
    ASSERT_NE(statusLabel, nullptr);
    ASSERT_TRUE(h.pumpUntil(
        [&] {
            if (!panel->isShowing() || !panel->hasKeyboardFocus(true) ||
                statusLabel->getText() != "Connected")
                return false;
            const auto b = panel->getScreenBounds();
            return countIn(b, kPanelBackground, 4) > b.getWidth() * b.getHeight() / 3 &&
                   countIn(statusLabel->getScreenBounds(), kAccent, 40) >= 10;
        },
        30s))
        << "panel at " << panel->getScreenBounds().toString() << ", status '" << statusLabel->getText()
        << "'; " << display->grab().savePng("tray-user-path-no-panel").string();
    display->grab().savePng("tray-user-path-1-panel");

    // 2. The source row: the picker opens inside the panel, both players listed as playing.
    auto* sourceRow = panel->child("sourceSection");
    ASSERT_NE(sourceRow, nullptr);
    ASSERT_TRUE(clickWhenShown(h, *sourceRow, kSecondary, 10, {}, 60));
    auto& picker = panel->picker();
    ASSERT_TRUE(
        h.pumpUntil([&] { return panel->isSourcePageOpen() && picker.isShowing() && drawnAt(*panel); }, 30s))
        << "the page never showed at " << panel->getScreenBounds().toString();
    const auto pageArea = panel->getScreenBounds();
    ASSERT_TRUE(h.pumpUntil([&] { return rowPlaying(picker, kChosen) && rowPlaying(picker, kOther); }, 60s))
        << "the picker never listed both players";

    // 3. "Choose apps" (the right half of the segmented control), then kx-tone-player's row only.
    auto* segmented = picker.findRow("segmented");
    ASSERT_NE(segmented, nullptr);
    ASSERT_TRUE(clickWhenShown(h, *segmented, kPanelBackground, 1000,
                               juce::Point<int>{segmented->getWidth() * 3 / 4, segmented->getHeight() / 2},
                               2));
    ASSERT_TRUE(h.pumpUntil([&] { return picker.isChooseAppsMode(); }, 30s));
    ASSERT_TRUE(h.pumpUntil(
        [&] { return picker.findRow(kChosen) != nullptr && picker.findRow(kOther) != nullptr; }, 30s));
    auto* row = picker.findRow(kChosen);
    const auto viewport = picker.pageViewport().getScreenBounds();
    ASSERT_TRUE(viewport.contains(row->getScreenBounds().getCentre()))
        << "kx-tone-player's row at " << row->getScreenBounds().toString() << " is outside the page "
        << viewport.toString();
    // The row's text at its left, where a tick lands (the level slider sits at its right end).
    ASSERT_TRUE(clickWhenShown(h, *row, 0xffdcdce1, 10, juce::Point<int>{60, row->getHeight() / 2}, 90));
    ASSERT_TRUE(
        h.pumpUntil([&] { return chosenIdentities(state) == std::string("chosen: ") + kChosen; }, 30s))
        << chosenIdentities(state);
    ASSERT_TRUE(h.pumpUntil([&] { return picker.findRow(kChosen) != nullptr; }));
    ASSERT_TRUE(h.pumpUntil([&] {
        return countIn(picker.findRow(kChosen)->getScreenBounds(), kAccent, 12) >= 50;
    })) << "the ticked row is not drawn ticked";
    display->grab().savePng("tray-user-path-2-picker");

    // 4. Done: back to the panel, the source row naming the chosen application.
    auto* done = picker.findChildWithID("done");
    ASSERT_NE(done, nullptr);
    ASSERT_TRUE(clickWhenShown(h, *done, kAccent, 100, {}, 30));
    // The window is the small panel again: the page's area beside it shows the desktop.
    ASSERT_TRUE(h.pumpUntil(
        [&] {
            if (panel->isSourcePageOpen() || panel->getWidth() != TrayPopupPanel::kWidth || !drawnAt(*panel))
                return false;
            const auto left = pageArea.withRight(panel->getScreenX());
            return left.isEmpty() || countIn(left, kxtest::XvfbDisplay::kDesktopColour, 2) ==
                                         left.getWidth() * left.getHeight();
        },
        30s))
        << "the panel never came back from the page; "
        << display->grab().savePng("tray-user-path-page-stays").string();
    EXPECT_EQ(chosenIdentities(state), std::string("chosen: ") + kChosen) << "Done keeps the choice";

    // 5. "Record to File".
    auto& record = panel->record().record();
    ASSERT_TRUE(clickWhenShown(h, record, kIdleButton, 200));
    const auto clicked = std::chrono::steady_clock::now();
    ASSERT_TRUE(h.pumpUntil(
        [&] {
            std::lock_guard lock(state.lock);
            return state.recording;
        },
        30s))
        << "the click on Record to File did not start a take";

    // 6. About three seconds as the panel counts them; meanwhile the panel shows REC and the time.
    double shownSeconds = 0.0;
    ASSERT_TRUE(h.pumpUntil(
        [&] {
            std::lock_guard lock(state.lock);
            shownSeconds = state.recordingSeconds;
            return state.recording && shownSeconds >= 3.0;
        },
        60s))
        << "the take never reached 3 s (" << shownSeconds << ")";
    const auto& rec = panel->record().rec();
    ASSERT_TRUE(
        h.pumpUntil([&] { return rec.isShowing() && countIn(rec.getScreenBounds(), kRed, 60) >= 10; }));
    display->grab().savePng("tray-user-path-3-recording");

    // 7. Stop (the same button, red now, at the section's right).
    // JUCE draws the focused button more saturated (0xf41100): a wide tolerance.
    ASSERT_TRUE(clickWhenShown(h, record, kRed, 200, {}, 60));
    std::filesystem::path take;
    ASSERT_TRUE(h.pumpUntil(
        [&] {
            std::lock_guard lock(state.lock);
            if (state.recording || state.lastTakeFile.empty())
                return false;
            take = state.lastTakeFile;
            return true;
        },
        60s))
        << "the click on Stop did not end the take";
    const double wallSeconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - clicked).count();

    // The record section lists the new file with its reveal button; the take went to the music
    // folder's Kestrelux folder (made on the way).
    EXPECT_EQ(take.parent_path(), home / "Music" / "Kestrelux");
    EXPECT_EQ(take.filename().string().rfind("recording_", 0), 0u) << take;
    auto& section = panel->record();
    auto& reveal = section.reveal();
    const auto& fileLabel = section.file();
    ASSERT_TRUE(h.pumpUntil(
        [&] {
            return panel->isShowing() && fileLabel.isShowing() && reveal.isShowing() &&
                   fileLabel.getText().toStdString() == take.filename().string() &&
                   countIn(reveal.getScreenBounds(), kAccent, 40) >= 30 &&
                   countIn(fileLabel.getScreenBounds(), kSecondary, 40) >= 30;
        },
        30s))
        << "file label '" << fileLabel.getText() << "' at " << fileLabel.getScreenBounds().toString() << "; "
        << display->grab().savePng("tray-user-path-no-file").string();
    h.loop().pumpFor(150ms);
    const auto panelArea = panel->getScreenBounds();
    const auto shot = grabOf(panelArea);
    shot.savePng("tray-user-path-4-take-listed");
    // Probes on the snapshot: the record button idle again, no REC left, the file row under it.
    const auto inPanel = [&](const juce::Component& c) {
        return c.getScreenBounds() - panelArea.getPosition();
    };
    const auto button = inPanel(record);
    EXPECT_GT(
        shot.countNear(button.getX(), button.getY(), button.getWidth(), button.getHeight(), kIdleButton, 4),
        button.getWidth() * 10);
    EXPECT_EQ(shot.countNear(0, 0, shot.width(), shot.height(), kRed, 20), 0)
        << "nothing red once the take is over";
    const auto fileRow = inPanel(fileLabel);
    EXPECT_GT(fileRow.getY(), button.getBottom());
    EXPECT_GT(shot.countNear(fileRow.getX(), fileRow.getY(), fileRow.getWidth(), fileRow.getHeight(),
                             kSecondary, 40),
              30);

    // 8. "Show in Explorer": the desktop gets the take's folder, as one argument.
    ASSERT_TRUE(clickWhenShown(h, reveal, kAccent, 30, {}, 40));
    ASSERT_TRUE(h.pumpUntil([&] { return std::filesystem::exists(opened); }, 30s))
        << "xdg-open was never run";
    EXPECT_EQ(kxtest::readFile(opened), "1\n" + take.parent_path().string() + "\n");
    EXPECT_TRUE(panel->isShowing()) << "the panel stays open while the user works in it";

    // 9. The file plays: a whole WAV of the take's length with the chosen player's tone only.
    const auto wav = kxrec::readTake(take);
    ASSERT_TRUE(wav.ok) << take;
    EXPECT_EQ(wav.riffSize, wav.dataBytes + 36);
    EXPECT_EQ(std::filesystem::file_size(take), 44u + wav.dataBytes);
    ASSERT_EQ(wav.channels, 2);
    EXPECT_EQ(wav.rate, 48000u) << "Auto: the device's rate";
    const double seconds = static_cast<double>(wav.samples.size()) / wav.channels / wav.rate;
    probe::Capture c;
    c.samples = wav.samples;
    c.channels = wav.channels;
    c.rate = wav.rate;
    size_t first = 0; // the silence before the capture's first frame
    while (first < c.frames() && c.samples[first * c.channels] == 0.0f)
        ++first;
    std::printf("take %.3f s (%.3f s silent at the start); the panel showed %.3f s before Stop; %.3f s from "
                "the click on "
                "Record to the end of the stop\n",
                seconds, static_cast<double>(first) / wav.rate, shownSeconds, wallSeconds);
    // What the panel counted is in the file (less the daemon's start-up before its first frame),
    // and nothing after the stop.
    EXPECT_GE(seconds, shownSeconds - 1.0);
    EXPECT_LE(seconds, wallSeconds + 0.25);
    ASSERT_GT(c.frames() - first, size_t{wav.rate}) << "less than a second of sound";
    for (uint32_t ch = 0; ch < 2; ++ch) {
        // Level and frequency where the tone is steadiest (a quarter-second window): a player starved
        // on a busy machine breaks the tone's phase now and then, a wrong level or rate shows in
        // every window. The other player's tone is looked for in the whole take.
        const probe::Capture steady = probe::steadiestWindow(c, 440.0, ch, first, wav.rate / 4);
        EXPECT_NEAR(probe::toneAmplitude(steady, 440.0, ch), 0.5, 0.05) << "channel " << ch;
        EXPECT_LT(probe::toneAmplitude(c, 1000.0, ch, first), 0.005)
            << "channel " << ch << ": the other player is in the take";
        EXPECT_NEAR(probe::zeroCrossingFrequency(steady, ch), 440.0, 2.0) << "channel " << ch;
    }
}
