// The settings section as a real window on a private X server: the four pages on screen with
// pixel probes (screenshots in build/screenshots/), real clicks on the sidebar, a swatch and the
// style buttons, real keys typed into the listening hotkey button, and the uninstall question as
// an alert window that leaves the message loop running.

#include "base/os/ProcessLaunch.h"
#include "tests/support/JuceTestSupport.h"
#include "tray/state/AppState.h"
#include "tray/ui/KestreluxLookAndFeel.h"
#include "tray/ui/settings/SettingsSection.h"

#include <gtest/gtest.h>

using namespace kestrelux;
using namespace kestrelux::tray;

namespace {

// Where the section's top left corner lies on the screen. grabWhen cuts the image from this point,
// so probe coordinates count from the section's own corner.
constexpr int kX = 100;
constexpr int kY = 100;

// Shows one section on the test display, sends it real input and checks the pixels or the recorded
// callbacks. Input and painting both pass through the X server, so a test waits for a condition
// after each action instead of reading the result at once.
class SettingsScreenTest : public kxtest::ScreenTest<> {
protected:
    SettingsScreenTest() : ScreenTest(800, 600) {}
    void SetUp() override {
        ScreenTest::SetUp();
        // A skip in the base SetUp returns from that function alone, so it has to be asked for
        // here before the display is used.
        if (IsSkipped())
            return;
        look = std::make_unique<KestreluxLookAndFeel>();
        // JUCE does not take ownership of the default look. It is set before the section is built
        // and has to outlive it.
        juce::LookAndFeel::setDefaultLookAndFeel(look.get());
        section = std::make_unique<SettingsSection>();
        section->onIndicatorColourChanged = [this](unsigned c) { colours.push_back(c); };
        section->onIndicatorStyleChanged = [this](int s) { styles.push_back(s); };
        section->onHotkeyChanged = [this](unsigned m, int k) { hotkeys.emplace_back(m, k); };
        section->onHotkeyCaptureActive = [this](bool on) { captures.push_back(on); };
        // The values are picked for the probes: 48000 captured against 44100 recorded gives the
        // light "Converting" hint on page 0, and showOverlay turns on the switch on page 2. The
        // indicator's style and colour keep AppState's defaults.
        AppState state;
        state.showOverlay = true;
        state.captureSampleRate = 48000;
        state.recordingSampleRate = 44100;
        state.hotkeyModifiers = 6;
        state.hotkeyKey = 'R';
        section->update(state);
        ASSERT_TRUE(kxtest::showOnDesktop(*loop, *section, kX, kY, 480, 340));
    }
    void TearDown() override {
        // The order counts: the section goes first, the loop then handles what its window left
        // behind, and the look is withdrawn as the default before it is deleted. `loop` is tested
        // because a skipped test may not have one.
        section.reset();
        if (loop)
            loop->pumpFor(std::chrono::milliseconds(50));
        juce::LookAndFeel::setDefaultLookAndFeel(nullptr);
        look.reset();
        ScreenTest::TearDown();
    }
    // The section's area of the screen, once it shows `ready`.
    kxtest::ScreenImage grabWhen(const std::function<bool(const kxtest::ScreenImage&)>& ready) {
        kxtest::ScreenImage img;
        // A repaint arrives some time after the change that caused it, so the area is grabbed anew
        // until `ready` accepts it. On a timeout the failure is recorded and the last image
        // returned, so the caller's probes still run and show what was wrong.
        EXPECT_TRUE(loop->pumpUntil([&] {
            img = display->grab(kX, kY, 480, 340);
            return ready(img);
        }));
        return img;
    }
    // Clicks the middle of the component; `after` is the condition that shows the click has taken
    // effect.
    void clickLocal(juce::Component& c, const std::function<bool()>& after) {
        kxtest::clickComponent(*loop, *display, c, c.getLocalBounds().getCentre(), after);
    }
    // Bounds relative to the parent, which fit the grabbed image for components that sit directly
    // in the section.
    static juce::Rectangle<int> in(juce::Component& c) { return c.getBoundsInParent(); }
    // Counts pixels close to a colour. Text and rounded edges are blended into the background, so
    // callers mostly ask for a minimum, and pass a wider `tol` where the shade varies.
    static int count(const kxtest::ScreenImage& img, juce::Rectangle<int> r, uint32_t colour, int tol = 8) {
        return img.countNear(r.getX(), r.getY(), r.getWidth(), r.getHeight(), colour, tol);
    }

    kxtest::IsolatedUser user;
    std::unique_ptr<KestreluxLookAndFeel> look;
    std::unique_ptr<SettingsSection> section;
    std::vector<unsigned> colours;
    std::vector<int> styles;
    std::vector<std::pair<unsigned, int>> hotkeys;
    std::vector<bool> captures;
};

} // namespace

TEST_F(SettingsScreenTest, FourPagesOnScreen) {
    const char* names[] = {"recording", "tray-icon", "behaviour", "system"};
    for (int page = 0; page < 4; ++page) {
        SCOPED_TRACE(names[page]);
        // Page 0 is open from the start and needs no click.
        if (page != 0)
            clickLocal(section->sidebarButton(page), [&] { return section->getCurrentPage() == page; });
        ASSERT_EQ(section->getCurrentPage(), page);
        // A sidebar button is 120 x 32, or 3840 pixels, so more than 2000 in the accent mean a
        // filled button, with room left for its label and corners.
        auto& selected = section->sidebarButton(page);
        // The selected sidebar button filled in the accent, the others not.
        const auto img =
            grabWhen([&](const kxtest::ScreenImage& i) { return count(i, in(selected), 0xff0a84ff) > 2000; });
        img.savePng(std::string("settings-page-") + names[page]);
        // The sidebar takes columns 0 to 139, the divider column 140, and the content is probed
        // from 142 to 479. Half of each surface is enough, since controls and text cover the rest.
        EXPECT_GT(img.countNear(0, 0, 140, 340, 0xff242426), 140 * 340 / 2) << "sidebar surface";
        EXPECT_GT(img.countNear(142, 0, 338, 340, 0xff1e1e1e), 338 * 340 / 2) << "content background";
        // One column wide and 340 high, so the exact count proves a line without gaps from top to
        // bottom.
        EXPECT_EQ(img.countNear(140, 0, 1, 340, 0xff3a3a3a), 340) << "divider";
        for (int other = 0; other < 4; ++other) {
            if (other != page) {
                EXPECT_EQ(count(img, in(section->sidebarButton(other)), 0xff0a84ff), 0) << other;
            }
        }
        if (page == 0) {
            EXPECT_GT(count(img, in(section->rateCombo()), 0xff222224), 1500) << "combo background";
            EXPECT_GT(count(img, in(section->rateHintLabel()), 0xffe0e0e0, 40), 10)
                << "converting hint in light text";
            EXPECT_TRUE(img.anyNear(300, 200, 170, 130, 0xff1e1e1e)) << "nothing below the folder row";
        }
        if (page == 1) {
            for (int i = 0; i < section->swatchCount(); ++i) {
                // A swatch is 26 x 28; reduced by 4 on each side it leaves 18 x 20, or 360 pixels,
                // of which 250 must have its colour. The ring is looked for in the full bounds,
                // and comparing with `i == 0` also proves that the other swatches have none.
                const auto r = in(section->swatch(i));
                EXPECT_GT(count(img, r.reduced(4), section->swatch(i).colour), 250) << "swatch " << i;
                EXPECT_EQ(count(img, r, 0xffe0e0e0, 12) > 20, i == 0) << "selection ring " << i;
            }
            const auto preview = in(section->iconPreview());
            EXPECT_GT(count(img, preview, 0xffe0655c, 12), 30) << "preview glyph in the indicator colour";
            EXPECT_GT(count(img, in(section->fullIconButton()), 0xff0a84ff, 40), 1000)
                << "Full icon on (the look lightens it a little)";
            EXPECT_EQ(count(img, in(section->dotButton()), 0xff0a84ff, 40), 0);
        }
        if (page == 2) {
            // trackBounds tells where the look draws the switch inside the toggle, so the accent
            // is counted there and not across the whole row. The label is looked for in the first
            // 150 pixels.
            const auto track = KestreluxLookAndFeel::trackBounds(in(section->overlayToggle())).toNearestInt();
            EXPECT_GT(count(img, track, 0xff0a84ff), 200) << "the switch is on";
            EXPECT_GT(count(img, in(section->overlayToggle()).withWidth(150), 0xffe0e0e0, 60), 20)
                << "its label";
        }
        if (page == 3) {
            EXPECT_GT(count(img, in(section->uninstallButton()), 0xffcc4444, 40), 20) << "uninstall in red";
            EXPECT_GT(count(img, in(section->hotkeyButton()), 0xff2a2a2a, 4), 1500) << "capture button";
            EXPECT_GT(count(img, in(section->daemonCombo()), 0xff222224), 1500);
            // The accent appears on this button while it listens, which the hotkey test below
            // waits for; idle it must have none.
            EXPECT_EQ(count(img, in(section->hotkeyButton()), 0xff0a84ff), 0) << "not listening";
        }
    }
}

TEST_F(SettingsScreenTest, RealClicksOnTheStyleAndASwatch) {
    clickLocal(section->sidebarButton(1), [&] { return section->getCurrentPage() == 1; });
    clickLocal(section->swatch(5), [&] { return !colours.empty(); });
    // The second click hits a swatch that is already selected and must be reported again, so the
    // wait is for a second entry.
    clickLocal(section->swatch(5), [&] { return colours.size() == 2; });
    EXPECT_EQ(colours, (std::vector<unsigned>{0xffc07be0, 0xffc07be0}));
    clickLocal(section->dotButton(), [&] { return !styles.empty(); });
    EXPECT_EQ(styles, std::vector<int>{1});
    // Both changes are awaited in the same image, because a grab between two repaints could show
    // the new ring with the old style.
    const auto img = grabWhen([&](const kxtest::ScreenImage& i) {
        return count(i, in(section->swatch(5)), 0xffe0e0e0, 12) > 20 &&
               count(i, in(section->dotButton()), 0xff0a84ff, 40) > 1000;
    });
    img.savePng("settings-dot-purple");
    EXPECT_LE(count(img, in(section->swatch(0)), 0xffe0e0e0, 12), 20) << "the old ring is gone";
    // The dot style: a grey glyph with a purple badge.
    const auto preview = in(section->iconPreview());
    EXPECT_GT(count(img, preview, 0xffcfcfcf, 12), 20);
    EXPECT_GT(count(img, preview, 0xffc07be0, 12), 10);
}

TEST_F(SettingsScreenTest, RealKeysIntoTheListeningHotkeyButton) {
    clickLocal(section->sidebarButton(3), [&] { return section->getCurrentPage() == 3; });
    auto& button = section->hotkeyButton();
    // Listening alone is not enough: typed keys go to whatever has the keyboard focus, so the
    // focus is awaited too before the first one is sent.
    clickLocal(button, [&] { return button.isListening() && button.hasKeyboardFocus(false); });
    ASSERT_TRUE(button.isListening());
    ASSERT_TRUE(button.hasKeyboardFocus(false));
    const auto img =
        grabWhen([&](const kxtest::ScreenImage& i) { return count(i, in(button), 0xff0a84ff, 20) > 40; });
    img.savePng("settings-hotkey-listening");

    display->key("shift+r");
    // Each key is awaited through its text before the next is sent. The real timer is at work
    // here, so a refusal is on show just until the prompt returns.
    ASSERT_TRUE(loop->pumpUntil([&] { return button.getButtonText() == "Add Ctrl or Alt"; }));
    EXPECT_TRUE(button.isListening());
    // On X11 Shift with a digit arrives as the shifted character: refused, as the README says.
    display->key("ctrl+shift+1");
    ASSERT_TRUE(loop->pumpUntil([&] { return button.getButtonText() == "Letters and numbers only"; }));
    EXPECT_TRUE(button.isListening());
    display->key("ctrl+alt+k");
    ASSERT_TRUE(loop->pumpUntil([&] { return !hotkeys.empty(); }));
    // 6 is Ctrl 2 + Alt 4. The callback merely records and no update follows, so the new text
    // below comes from the button itself.
    EXPECT_EQ(hotkeys, (std::vector<std::pair<unsigned, int>>{{6u, static_cast<int>('K')}}));
    EXPECT_EQ(captures, (std::vector<bool>{true, false}));
    EXPECT_EQ(button.getButtonText(), "Ctrl+Alt+K");

    // Listening again, a click elsewhere in the window takes the focus away and ends it.
    clickLocal(button, [&] { return button.isListening() && button.hasKeyboardFocus(false); });
    // The focus moves when the clicked component accepts it, so the export button is made to
    // accept it for this click.
    section->exportLogsButton().setWantsKeyboardFocus(true);
    clickLocal(section->exportLogsButton(), [&] { return !button.isListening(); });
    EXPECT_FALSE(button.isListening());
    EXPECT_EQ(captures, (std::vector<bool>{true, false, true, false}));
}

TEST_F(SettingsScreenTest, TheUninstallQuestionDoesNotBlock) {
    clickLocal(section->sidebarButton(3), [&] { return section->getCurrentPage() == 3; });
    kxtest::TempDir empty;
    // Points the registry at a path that is never created, for the rest of the test, so confirming
    // the question finds no uninstaller to start.
    kxtest::ScopedEnv machine("KESTRELUX_MACHINE_REGISTRY", (empty.path() / "registry").string());
    // The click returns while the question is open: the message loop keeps running.
    clickLocal(section->uninstallButton(),
               [&] { return juce::Component::getCurrentlyModalComponent() != nullptr; });
    auto* alert = dynamic_cast<juce::AlertWindow*>(juce::Component::getCurrentlyModalComponent());
    ASSERT_NE(alert, nullptr);
    EXPECT_EQ(alert->getName(), "Uninstall Kestrelux");
    ASSERT_TRUE(loop->pumpUntil([&] { return alert->isShowing(); }));
    // An alert is a window of its own in the task bar: it carries the application's icon.
    EXPECT_TRUE(loop->pumpUntil([&] {
        return kxtest::windowProperty(*alert, "_NET_WM_ICON").find("Icon (64 x 64)") != std::string::npos;
    })) << kxtest::windowProperty(*alert, "_NET_WM_ICON").substr(0, 200);
    // Gives the window time to paint before the screenshot; no check depends on this pause.
    loop->pumpFor(std::chrono::milliseconds(150));
    display->grab().savePng("settings-uninstall-question");
    // OK: the registry has no uninstaller, so the error follows, again without blocking.
    alert->exitModalState(1);
    // The first alert may still be the modal one for a moment, so the wait goes by the name of the
    // second. `alert` is not used from here on, since its window can be deleted once its modal
    // state has ended.
    ASSERT_TRUE(loop->pumpUntil([&] {
        auto* next = dynamic_cast<juce::AlertWindow*>(juce::Component::getCurrentlyModalComponent());
        return next != nullptr && next->getName() == "Kestrelux";
    }));
    auto* error = dynamic_cast<juce::AlertWindow*>(juce::Component::getCurrentlyModalComponent());
    loop->pumpFor(std::chrono::milliseconds(150));
    display->grab().savePng("settings-uninstall-no-key");
    // Closes the error as well, and the wait below makes sure that no modal window is left to
    // block the input of a later test.
    error->exitModalState(0);
    ASSERT_TRUE(loop->pumpUntil([&] { return juce::Component::getCurrentlyModalComponent() == nullptr; }));
}

namespace {
// Depth-first search that starts with `c` itself and returns null when there is no browser. The
// test uses it to reach the file browser inside the chooser's dialog, to which it has no direct
// access.
juce::FileBrowserComponent* findBrowser(juce::Component& c) {
    if (auto* b = dynamic_cast<juce::FileBrowserComponent*>(&c))
        return b;
    for (auto* child : c.getChildren()) {
        if (auto* b = findBrowser(*child))
            return b;
    }
    return nullptr;
}
} // namespace

TEST_F(SettingsScreenTest, TheFolderChooserCancelledOrAnswered) {
    std::vector<juce::File> folders;
    section->onRecordingFolderChanged = [&](const juce::File& f) { folders.push_back(f); };
    // Asks afresh at each use, because a pointer kept from an earlier call would dangle once that
    // chooser has closed.
    auto modal = [] { return juce::Component::getCurrentlyModalComponent(); };

    // JUCE's own chooser, shown without blocking (with zenity or kdialog JUCE runs those instead).
    if (os::findProgram("zenity") || os::findProgram("kdialog"))
        GTEST_SKIP() << "a native chooser program is installed";
    clickLocal(section->changeFolderButton(), [&] { return modal() != nullptr; });
    ASSERT_NE(modal(), nullptr);
    EXPECT_EQ(modal()->getName(), "Select recording folder");
    ASSERT_TRUE(loop->pumpUntil([&] { return modal()->isShowing(); }));
    loop->pumpFor(std::chrono::milliseconds(150));
    display->grab().savePng("settings-folder-chooser");
    // 0 is the dialog's cancel; 1, further down, is its OK.
    modal()->exitModalState(0);
    ASSERT_TRUE(loop->pumpUntil([&] { return modal() == nullptr; }));
    // Lets a late answer arrive. Without this the empty list below could just mean that the
    // callback had not run yet.
    loop->pumpFor(std::chrono::milliseconds(100));
    EXPECT_TRUE(folders.empty()) << "a cancelled chooser raises nothing";

    // Answered with a folder.
    kxtest::TempDir dir;
    clickLocal(section->changeFolderButton(), [&] { return modal() != nullptr; });
    ASSERT_NE(modal(), nullptr);
    auto* browser = findBrowser(*modal());
    ASSERT_NE(browser, nullptr);
    // Takes the place of the user browsing to the folder: nothing in the list is picked, and the
    // folder on show is expected as the answer.
    browser->setRoot(juce::File(dir.path().string()));
    modal()->exitModalState(1);
    ASSERT_TRUE(loop->pumpUntil([&] { return !folders.empty(); }));
    EXPECT_EQ(folders[0], juce::File(dir.path().string()));
}
