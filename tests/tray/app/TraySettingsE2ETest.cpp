// The settings window and the floating recorder end to end, as a user drives them: a whole tray
// (the harness, the real daemon) on a private X server with icewm's system tray, a private
// PulseAudio server playing a tone, and nothing but real clicks and keys through the X server.
// Icon → panel → "Settings..." → 44100 Hz, 16-bit, a new hotkey typed on the keyboard, the overlay
// switched on → the overlay's record button → about 3 s → its stop; the panel names the new take,
// a 44.1 kHz 16-bit WAV with the tone; the new chord (the real X11 grab) records a second take; a
// restart of the tray on the same settings file keeps every choice. Screenshots land in
// build/screenshots/.

#include "base/os/workarea/WorkArea.h"
#include "tests/support/GuiSupport.h"
#include "tests/support/JuceTestSupport.h"
#include "tests/support/PulseServer.h"
#include "tests/support/TestSupport.h"
#include "tests/tray/app/TrayHarness.h"
#include "tests/tray/recording/RingFixture.h"
#include "tray/app/TraySettings.h"
#include "tray/services/GlobalHotkey.h"
#include "tray/ui/KestreluxLookAndFeel.h"

#include <atomic>
#include <gtest/gtest.h>
#include <iostream>
#include <sstream>
#include <thread>

using namespace kestrelux;
using namespace kestrelux::tray;
using namespace std::chrono_literals;

namespace {

constexpr uint32_t kAccent = 0xff0a84ff;
// The overlay's red (0xfff44336); JUCE draws a button that holds the keyboard focus (the stop, just
// clicked) more saturated, so the probe sits between the two and takes both within 40.
constexpr uint32_t kRecordRed = 0xfff43325;
constexpr uint32_t kPanelBackground = 0xff1e1e1e;
constexpr uint32_t kSidebar = 0xff242426;
constexpr double kToneHz = 1000.0;

// What the test's user does: every action is a real event through the X server.
class User {
public:
    User(kxtest::XvfbDisplay& display, kxtest::tray::TrayHarness& harness) : display_(display), h_(harness) {}

    // A click at the centre of `area` (screen coordinates).
    void clickCentre(juce::Rectangle<int> area) const {
        const auto c = area.getCentre();
        display_.click(c.x, c.y);
    }
    void click(juce::Component& c) const { clickCentre(c.getScreenBounds()); }

    // The screen under `c` once `ready` holds for it (pumping meanwhile).
    kxtest::ScreenImage grabWhen(juce::Component& c,
                                 const std::function<bool(const kxtest::ScreenImage&)>& ready,
                                 std::chrono::milliseconds limit = 30s) const {
        kxtest::ScreenImage img;
        const bool ok = h_.pumpUntil(
            [&] {
                const auto r = c.getScreenBounds();
                if (!c.isShowing() || r.isEmpty())
                    return false;
                img = display_.grab(r.getX(), r.getY(), r.getWidth(), r.getHeight());
                return ready(img);
            },
            limit);
        EXPECT_TRUE(ok) << "the screen never showed what was expected under " << c.getName() << " at "
                        << c.getScreenBounds().toString() << "; "
                        << display_.grab().savePng("tray-settings-e2e-unexpected").string();
        return img;
    }

private:
    kxtest::XvfbDisplay& display_;
    kxtest::tray::TrayHarness& h_;
};

// Pixels of `colour` in `r` of an image grabbed at the screen position `origin`.
int count(const kxtest::ScreenImage& img, juce::Point<int> origin, juce::Rectangle<int> screen,
          uint32_t colour, int tol = 8) {
    const auto r = screen - origin;
    return img.countNear(r.getX(), r.getY(), r.getWidth(), r.getHeight(), colour, tol);
}

// The showing item `text` of an open popup menu (found through its accessibility title).
juce::Component* findMenuItem(juce::Component& root, const juce::String& text) {
    for (auto* child : root.getChildren()) {
        if (!child->isShowing())
            continue;
        if (auto* handler = child->getAccessibilityHandler();
            handler != nullptr && handler->getRole() == juce::AccessibilityRole::menuItem &&
            handler->getTitle() == text) {
            return child;
        }
        if (auto* inner = findMenuItem(*child, text))
            return inner;
    }
    return nullptr;
}
juce::Component* findMenuItem(const juce::String& text) {
    auto& desktop = juce::Desktop::getInstance();
    for (int i = 0; i < desktop.getNumComponents(); ++i) {
        if (auto* window = desktop.getComponent(i); window != nullptr && window->isShowing()) {
            if (auto* item = findMenuItem(*window, text))
                return item;
        }
    }
    return nullptr;
}

float peak(const kxrec::Take& take) {
    float p = 0.0f;
    for (const float s : take.samples)
        p = std::max(p, std::abs(s));
    return p;
}

double seconds(const kxrec::Take& take) {
    return take.channels == 0 || take.rate == 0
               ? 0.0
               : static_cast<double>(take.samples.size()) / take.channels / static_cast<double>(take.rate);
}

class TraySettingsEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        if (!kxtest::guiToolsAvailable() || !kxtest::trayHostAvailable())
            GTEST_SKIP() << "Xvfb, xdotool or icewm missing";
        std::filesystem::create_directories(home);
        server = std::make_unique<kxtest::PulseServer>();
        ASSERT_TRUE(server->ok()) << server->log();
        tone = std::make_unique<kxtest::ChildProcess>(kxtest::tonePlayerPath(),
                                                      std::vector<std::string>{"--sine", "1000"});
        ASSERT_TRUE(kxtest::waitFor(
            [&] {
                return server->pactl({"list", "sink-inputs"}).out.find("application.process.id") !=
                       std::string::npos;
            },
            30s))
            << "the tone player never played";
        display = std::make_unique<kxtest::XvfbDisplay>(1280, 900);
        desktop = std::make_unique<kxtest::TrayHostDesktop>(*display);
        ASSERT_TRUE(desktop->ready()) << "icewm's tray never came up";
        // A user who went through the welcome once.
        {
            kxtest::JuceMessageLoop loop;
            auto f = openSettingsFile(settingsFilePath());
            f->setValue("audioPermissionGranted", true);
            ASSERT_TRUE(f->saveIfNeeded());
        }
    }

    void TearDown() override {
        // The tray's log is on the test's output already; a failure also needs the daemon's side.
        if (HasFailure()) {
            std::cout << "--- daemon log ---\n"
                      << kxtest::readFile(isolated.dataDir() / "Logs" / "kestrelux-daemon.log") << std::endl;
        }
    }

    // Builds the tray: the real daemon, the icon docked in icewm's tray, the real X11 hotkey grab.
    void startTray() {
        kxtest::tray::TrayHarness::Options o;
        o.daemon = true;
        o.dockIcon = true;
        harness = std::make_unique<kxtest::tray::TrayHarness>(o);
        harness->environment().hotkeyBackend = [] { return makeX11HotkeyBackend(); };
        harness->start();
        // A failure here also shows the daemon's log (TearDown).
        ASSERT_TRUE(harness->waitForDaemon(60s)) << log.dump();
        user = std::make_unique<User>(*display, *harness);
    }

    KestreluxApp& app() { return harness->app(); }
    template <typename F>
    auto withState(F f) {
        std::lock_guard lock(app().appState().lock);
        return f(app().appState());
    }

    // The docked icon's place on the screen, once icewm shows its glyph in the taskbar.
    juce::Rectangle<int> dockedIcon() {
        juce::Rectangle<int> onScreen;
        auto* icon = app().icon();
        const bool docked = harness->pumpUntil(
            [&] {
                if (icon == nullptr || !icon->docked())
                    return false;
                int x = 0, y = 0;
                if (!display->windowOrigin(icon->trayWindow(), x, y))
                    return false;
                onScreen = {x, y, icon->getWidth(), icon->getHeight()};
                if (y < display->height() / 2 || onScreen.isEmpty())
                    return false;
                const auto img = display->grab(x, y, onScreen.getWidth(), onScreen.getHeight());
                return img.countNear(0, 0, img.width(), img.height(), 0xffffffff, 40) >= 6;
            },
            60s);
        EXPECT_TRUE(docked) << "the icon never docked; "
                            << display->grab().savePng("tray-settings-e2e-not-docked").string();
        return onScreen;
    }

    // Clicks the docked icon and waits for the panel on the screen, in its connected view.
    TrayPopupPanel& openPanel() {
        auto& panel = *app().popupPanel();
        const auto icon = dockedIcon();
        user->clickCentre(icon);
        EXPECT_TRUE(harness->pumpUntil([&] { return panel.isShowing() && panel.isConnectedView(); }, 30s))
            << "the panel did not open on a click on the icon";
        user->grabWhen(panel, [&](const kxtest::ScreenImage& img) {
            return img.countNear(0, 0, img.width(), img.height(), kPanelBackground, 4) >
                   img.width() * img.height() / 3;
        });
        return panel;
    }

    // Clicks a sidebar button and waits for its page, the button drawn selected.
    void openPage(SettingsSection& section, int page) {
        auto& button = section.sidebarButton(page);
        user->click(button);
        ASSERT_TRUE(harness->pumpUntil([&] { return section.getCurrentPage() == page; }, 30s))
            << "page " << page;
        user->grabWhen(button, [&](const kxtest::ScreenImage& img) {
            return img.countNear(0, 0, img.width(), img.height(), kAccent) > img.width() * img.height() / 3;
        });
    }

    // Opens `combo`'s list with a click and clicks its item `text`.
    void choose(juce::ComboBox& combo, const juce::String& text) {
        user->click(combo);
        juce::Component* item = nullptr;
        ASSERT_TRUE(harness->pumpUntil(
            [&] { return (item = findMenuItem(text)) != nullptr && item->getPeer() != nullptr; }, 30s))
            << "no item " << text << " in the open list";
        // A JUCE list ignores a release within 250 ms of opening (the release of the click that
        // opened it): the item is clicked once the list has been open a little longer, as a
        // person's would be.
        const auto seen = std::chrono::steady_clock::now();
        ASSERT_TRUE(harness->pumpUntil([&] { return std::chrono::steady_clock::now() - seen >= 400ms; }));
        ASSERT_EQ(findMenuItem(text), item) << "the list closed by itself";
        const auto listArea = item->getTopLevelComponent()->getScreenBounds();
        user->click(*item);
        ASSERT_TRUE(
            harness->pumpUntil([&] { return combo.getText() == text && findMenuItem(text) == nullptr; }, 30s))
            << "the list did not take the click on " << text << " ("
            << (findMenuItem(text) != nullptr ? "still open" : "closed") << ", combo reads "
            << combo.getText() << "); " << display->grab().savePng("tray-settings-e2e-list-click").string();
        // The window repaints where the list was: no highlighted row is left drawn over it.
        auto& window = *combo.getTopLevelComponent();
        user->grabWhen(window, [&](const kxtest::ScreenImage& img) {
            return count(img, window.getScreenPosition(), listArea.getIntersection(window.getScreenBounds()),
                         kAccent) == 0;
        });
    }

    // Saves the settings window's content as build/screenshots/<name>.png.
    kxtest::ScreenImage shootSettings(SettingsSection& section, const std::string& name) {
        harness->loop().pumpFor(100ms);
        const auto r = section.getScreenBounds();
        auto img = display->grab(r.getX(), r.getY(), r.getWidth(), r.getHeight());
        img.savePng(name);
        return img;
    }

    std::filesystem::path lastTake() {
        return withState([](AppState& s) { return s.lastTakeFile; });
    }

    kxtest::IsolatedUser isolated;
    std::filesystem::path home = isolated.root() / "home";
    kxtest::ScopedEnv homeEnv{"HOME", home.string()};
    kxtest::ScopedEnv realAudio{"KESTRELUX_AUDIO", std::nullopt};
    kxtest::LogCapture log;
    std::unique_ptr<kxtest::PulseServer> server;
    std::unique_ptr<kxtest::ChildProcess> tone;
    std::unique_ptr<kxtest::XvfbDisplay> display;
    std::unique_ptr<kxtest::TrayHostDesktop> desktop;
    std::unique_ptr<kxtest::tray::TrayHarness> harness;
    std::unique_ptr<User> user;
};

} // namespace

TEST_F(TraySettingsEndToEnd, ChosenSettingsAndTheOverlayRecordATakeAndSurviveARestart) {
    ASSERT_NO_FATAL_FAILURE(startTray());
    ASSERT_NE(app().hotkey(), nullptr);
    ASSERT_EQ(app().hotkey()->chordText(), "Ctrl+Alt+R") << "the default chord is grabbed on the X server";

    // ---- Icon → panel → "Settings..."
    auto& panel = openPanel();
    auto* settingsButton = panel.child("settingsButton");
    ASSERT_NE(settingsButton, nullptr);
    user->click(*settingsButton);
    ASSERT_TRUE(harness->pumpUntil(
        [&] { return panel.settingsWindowIfOpen() != nullptr && panel.settingsWindowIfOpen()->isShowing(); },
        30s));
    auto& window = *panel.settingsWindowIfOpen();
    EXPECT_EQ(window.getName(), "Kestrelux Settings");
    auto& section = panel.settings();
    // The window manager has placed it where JUCE believes it is: its sidebar shows there, and the
    // divider beside it runs exactly from the top of the section to its bottom (every click below
    // is aimed from JUCE's screen bounds).
    user->grabWhen(section, [&](const kxtest::ScreenImage& img) {
        return img.countNear(0, 0, 140, img.height(), kSidebar, 6) > 140 * img.height() / 2 &&
               img.countNear(SettingsSection::kSidebarWidth, 0, 1, img.height(), 0xff3a3a3a) == img.height();
    });

    // ---- Recording: 44100 Hz, 16-bit.
    openPage(section, 0);
    choose(section.rateCombo(), "44100");
    choose(section.bitDepthCombo(), "16-bit");
    EXPECT_TRUE(harness->pumpUntil([&] {
        return withState(
            [](AppState& s) { return s.recordingSampleRate == 44100u && s.recordingBitDepth == 16; });
    }));
    // The daemon captures at the output's 48 kHz: the take is converted, and the hint says so.
    EXPECT_TRUE(harness->pumpUntil([&] {
        return section.rateHintLabel().getText() ==
               juce::String::fromUTF8("Converting 48 \xe2\x86\x92 44.1 kHz");
    })) << section.rateHintLabel().getText();
    {
        const auto img = shootSettings(section, "tray-settings-e2e-recording");
        const auto origin = section.getScreenPosition();
        EXPECT_GT(count(img, origin, section.rateCombo().getScreenBounds(), 0xff222224), 1000)
            << "the rate list";
        EXPECT_GT(count(img, origin, section.rateHintLabel().getScreenBounds(), 0xffe0e0e0, 40), 10)
            << "the hint in light text";
    }

    // ---- System: a new chord typed on the keyboard into the listening hotkey button.
    openPage(section, 3);
    auto& capture = section.hotkeyButton();
    user->click(capture);
    ASSERT_TRUE(harness->pumpUntil(
        [&] {
            return capture.isListening() && capture.hasKeyboardFocus(false) && window.getPeer() != nullptr &&
                   window.getPeer()->isFocused();
        },
        30s))
        << "the hotkey button is not listening with the keyboard focus";
    EXPECT_EQ(app().hotkey()->chordText(), "") << "the old chord is let go while the button listens";
    display->key("ctrl+alt+k");
    ASSERT_TRUE(harness->pumpUntil(
        [&] { return withState([](AppState& s) { return s.hotkeyModifiers == 6u && s.hotkeyKey == 'K'; }); },
        30s));
    EXPECT_TRUE(harness->pumpUntil(
        [&] { return !capture.isListening() && app().hotkey()->chordText() == "Ctrl+Alt+K"; }));
    EXPECT_EQ(capture.getButtonText(), "Ctrl+Alt+K");
    EXPECT_TRUE(harness->dialogs.withTitle("Hotkey unavailable").empty())
        << "the X server let the tray grab the chord";
    {
        const auto img = shootSettings(section, "tray-settings-e2e-system");
        EXPECT_EQ(count(img, section.getScreenPosition(), capture.getScreenBounds(), kAccent), 0)
            << "no longer listening";
        EXPECT_GT(count(img, section.getScreenPosition(), capture.getScreenBounds(), 0xffe0e0e0, 60), 10)
            << "the chord's text";
    }

    // ---- Behaviour: the overlay switched on.
    openPage(section, 2);
    auto& overlaySwitch = section.overlayToggle();
    const auto track = KestreluxLookAndFeel::trackBounds(overlaySwitch.getLocalBounds()).toNearestInt() +
                       overlaySwitch.getScreenPosition();
    ASSERT_FALSE(overlaySwitch.getToggleState());
    user->clickCentre(track);
    ASSERT_TRUE(harness->pumpUntil(
        [&] {
            return overlaySwitch.getToggleState() && withState([](AppState& s) { return s.showOverlay; });
        },
        30s));
    {
        const auto img = user->grabWhen(section, [&](const kxtest::ScreenImage& i) {
            return count(i, section.getScreenPosition(), track, kAccent) > 200;
        });
        img.savePng("tray-settings-e2e-behaviour");
    }

    // ---- The overlay: ready, its record button, about 3 s, its stop.
    auto* overlay = app().floatingOverlay();
    ASSERT_NE(overlay, nullptr);
    auto& recordButton = overlay->getRecordButton();
    {
        const auto img = user->grabWhen(*overlay, [&](const kxtest::ScreenImage& i) {
            return count(i, overlay->getScreenPosition(), recordButton.getScreenBounds(), kAccent, 40) > 400;
        });
        img.savePng("tray-settings-e2e-overlay-ready");
        EXPECT_EQ(overlay->getStateLabel().getText(), "Ctrl+Alt+K") << "the overlay shows the new chord";
    }
    user->click(recordButton);
    ASSERT_TRUE(harness->pumpUntil([&] { return withState([](AppState& s) { return s.recording; }); }, 30s))
        << "the overlay's record button started no take";
    // The pointer leaves the overlay (a hovered button is drawn lighter).
    display->moveMouse(40, 40);
    {
        // Recording: a red stop, discard as a red outline, the tone on the bars, its level in dB, the
        // time running.
        std::string seen;
        bool shown = false;
        const auto img = user->grabWhen(*overlay, [&](const kxtest::ScreenImage& i) {
            const auto o = overlay->getScreenPosition();
            // The meter moves right when the discard button comes: its place is read each time.
            const auto m = overlay->getMeter().getScreenBounds();
            const auto time = overlay->getStateLabel().getText();
            const auto level = overlay->getLevelLabel().getText();
            const int stop = count(i, o, recordButton.getScreenBounds(), kRecordRed, 40);
            const int discard = count(i, o, overlay->getDiscardButton().getScreenBounds(), kRecordRed, 40);
            const int bar = count(i, o, m.withWidth(6).withHeight(5), kAccent, 40);
            seen = "time " + time.toStdString() + ", level " + level.toStdString() + ", stop " +
                   std::to_string(stop) + ", discard " + std::to_string(discard) + ", bar " +
                   std::to_string(bar);
            shown = time.containsChar(':') && time != "0:00" && stop > 400 && discard > 60 && discard < 400 &&
                    bar > 10 && level.endsWith(" dB");
            return shown;
        });
        EXPECT_TRUE(shown) << "last seen: " << seen;
        img.savePng("tray-settings-e2e-overlay-recording");
        display->grab().savePng("tray-settings-e2e-desktop-recording");
        EXPECT_EQ(count(img, overlay->getScreenPosition(), recordButton.getScreenBounds(), kAccent, 40), 0);
    }
    // The take's length is the point here: stop once it has run 3 s.
    ASSERT_TRUE(harness->pumpUntil(
        [&] { return withState([](AppState& s) { return s.recordingSeconds >= 3.0; }); }, 60s));
    user->click(recordButton);
    ASSERT_TRUE(harness->pumpUntil(
        [&] { return withState([](AppState& s) { return !s.recording && !s.lastTakeFile.empty(); }); }, 60s))
        << "the overlay's stop did not end the take";
    const auto first = lastTake();
    // The overlay is ready again: a blue record button, no discard, the chord as its text.
    display->moveMouse(40, 40);
    user->grabWhen(*overlay, [&](const kxtest::ScreenImage& i) {
        const auto o = overlay->getScreenPosition();
        return overlay->getStateLabel().getText() == "Ctrl+Alt+K" &&
               count(i, o, recordButton.getScreenBounds(), kAccent, 40) > 400 &&
               count(i, o, overlay->getDiscardButton().getScreenBounds(), kRecordRed, 40) == 0;
    });

    // The panel names the new file.
    auto& shown = openPanel();
    EXPECT_TRUE(harness->pumpUntil([&] {
        return shown.record().file().isShowing() &&
               shown.record().file().getText() == juce::String(first.filename().string());
    })) << shown.record().file().getText();
    harness->loop().pumpFor(100ms);
    display->grab().savePng("tray-settings-e2e-panel-after-take");

    {
        const auto take = kxrec::readTake(first);
        ASSERT_TRUE(take.ok) << first;
        EXPECT_EQ(take.format, 1) << "integer PCM";
        EXPECT_EQ(take.rate, 44100u);
        EXPECT_EQ(take.bits, 16);
        EXPECT_EQ(take.channels, 2);
        // Stopped once the take had run 3 s: the capture's start-up (the daemon's stream opening) is
        // not in the file, a busy machine's late click is.
        EXPECT_GE(seconds(take), 2.5);
        EXPECT_LE(seconds(take), 8.0) << "about 3 s, with the stop's click on a busy machine";
        EXPECT_NEAR(kxrec::toneFrequency(take), kToneHz, 10.0);
        EXPECT_GT(peak(take), 0.05f);
    }

    // ---- The new chord, pressed on the keyboard, records a second take (the tray's X11 grab).
    user->clickCentre(dockedIcon()); // the panel goes
    EXPECT_TRUE(harness->pumpUntil([&] { return !shown.isVisible(); }));
    display->key("ctrl+alt+k");
    ASSERT_TRUE(harness->pumpUntil([&] { return withState([](AppState& s) { return s.recording; }); }, 30s))
        << "the chord started no take";
    ASSERT_TRUE(harness->pumpUntil(
        [&] { return withState([](AppState& s) { return s.recordingSeconds >= 1.0; }); }, 60s));
    display->key("ctrl+alt+k");
    ASSERT_TRUE(harness->pumpUntil(
        [&] {
            return withState([&](AppState& s) {
                return !s.recording && s.lastTakeFile != first && !s.lastTakeFile.empty();
            });
        },
        60s))
        << "the chord did not stop the second take";
    const auto second = lastTake();
    {
        const auto take = kxrec::readTake(second);
        ASSERT_TRUE(take.ok) << second;
        EXPECT_EQ(take.rate, 44100u);
        EXPECT_EQ(take.bits, 16);
        EXPECT_GE(seconds(take), 0.5) << "stopped after 1 s, less the capture's start-up";
        EXPECT_NEAR(kxrec::toneFrequency(take), kToneHz, 10.0);
    }
    EXPECT_TRUE(std::filesystem::exists(first)) << "the first take is kept";

    // ---- A restart: a new KestreluxApp on the same settings file keeps every choice.
    harness.reset();
    auto stored = [&] {
        kxtest::JuceMessageLoop loop;
        auto f = openSettingsFile(settingsFilePath());
        std::ostringstream out;
        out << f->getIntValue("recordingSampleRate") << " " << f->getIntValue("recordingBitDepth") << " "
            << f->getIntValue("hotkeyModifiers") << " " << f->getIntValue("hotkeyKey") << " "
            << f->getBoolValue("showOverlay");
        return out.str();
    };
    const std::string expected = "44100 16 6 75 1";
    EXPECT_EQ(stored(), expected) << "the file the tray left";
    ASSERT_NO_FATAL_FAILURE(startTray());
    EXPECT_TRUE(withState([](AppState& s) {
        return s.recordingSampleRate == 44100u && s.recordingBitDepth == 16 && s.hotkeyModifiers == 6u &&
               s.hotkeyKey == 'K' && s.showOverlay;
    }));
    EXPECT_EQ(app().hotkey()->chordText(), "Ctrl+Alt+K") << "the stored chord is grabbed again";
    auto& again = app().popupPanel()->settings();
    EXPECT_TRUE(harness->pumpUntil([&] {
        return again.rateCombo().getText() == "44100" && again.bitDepthCombo().getText() == "16-bit" &&
               again.hotkeyButton().getButtonText() == "Ctrl+Alt+K" && again.overlayToggle().getToggleState();
    })) << "the settings show the stored choices";
    // The overlay is back on the screen by itself.
    auto* overlayAgain = app().floatingOverlay();
    ASSERT_NE(overlayAgain, nullptr);
    user->grabWhen(*overlayAgain, [&](const kxtest::ScreenImage& i) {
        return count(i, overlayAgain->getScreenPosition(), overlayAgain->getRecordButton().getScreenBounds(),
                     kAccent, 40) > 400;
    });
    harness.reset();
    EXPECT_EQ(stored(), expected) << "the file after the second run";
}

// A window manager that answers in bursts (it runs 0.3 ms of every 3.3 ms): JUCE reads the
// window's geometry from the server while our own resize and move still wait there. The settings
// window must still end at its size, centred, where JUCE and the server agree.
TEST(SettingsWindowOnABusyDesktop, KeepsItsSizeAndPlaceWhileTheWindowManagerLags) {
    if (!kxtest::guiToolsAvailable() || !kxtest::trayHostAvailable())
        GTEST_SKIP() << "Xvfb, xdotool or icewm missing";
    kxtest::IsolatedUser user;
    kxtest::XvfbDisplay display(1280, 900);
    kxtest::TrayHostDesktop desktop(display);
    ASSERT_TRUE(desktop.ready()) << "icewm never came up";
    kxtest::JuceMessageLoop loop;
    KestreluxLookAndFeel look;
    juce::LookAndFeel::setDefaultLookAndFeel(&look);
    // The race is lost only some of the time: a few windows, each opened anew.
    for (int attempt = 0; attempt < 10; ++attempt) {
        SCOPED_TRACE("attempt " + std::to_string(attempt));
        AppState state;
        TrayPopupPanel panel(state);
        std::atomic<bool> run{true};
        std::thread busy([&] {
            while (run) {
                desktop.suspend(true);
                std::this_thread::sleep_for(3ms);
                desktop.suspend(false);
                std::this_thread::sleep_for(300us);
            }
        });
        panel.openSettings();
        loop.pumpFor(1500ms);
        run = false;
        busy.join();

        auto* window = panel.settingsWindowIfOpen();
        ASSERT_NE(window, nullptr);
        auto& section = panel.settings();
        juce::Point<int> origin;
        // Judged by what the X server shows: on a loaded machine JUCE may still place the window
        // by the frame's offset (a notice it has not had yet), which is not what this is about.
        const bool placed = loop.pumpUntil(
            [&] {
                if (window->getPeer() == nullptr ||
                    !display.windowOrigin(reinterpret_cast<uintptr_t>(window->getPeer()->getNativeHandle()),
                                          origin.x, origin.y))
                    return false;
                const auto r = section.getScreenBounds();
                if (r.getWidth() != SettingsSection::kWidth || r.getHeight() != SettingsSection::kHeight)
                    return false;
                const auto img = display.grab(origin.x, origin.y, r.getWidth(), r.getHeight());
                return img.countNear(SettingsSection::kSidebarWidth, 0, 1, img.height(), 0xff3a3a3a) ==
                       img.height();
            },
            20s);
        if (!placed)
            display.grab().savePng("settings-window-busy-desktop-failed");
        ASSERT_TRUE(placed) << "JUCE: " << section.getScreenBounds().toString() << ", X: " << origin.x << ","
                            << origin.y;
        const auto centre =
            origin + juce::Point<int>(SettingsSection::kWidth / 2, SettingsSection::kHeight / 2);
        EXPECT_NEAR(centre.x, display.width() / 2, 40) << "centred, not in the corner";
        EXPECT_NEAR(centre.y, display.height() / 2, 40) << "centred, not in the corner";
    }
    juce::LookAndFeel::setDefaultLookAndFeel(nullptr);
}
