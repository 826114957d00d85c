// The settings section without a screen: every control raises its callback with the right value,
// `update` shows AppState and raises nothing, the rate hint, the shortened folder path, the
// indicator, the pages and the folder chooser's outcomes.

#include "tray/ui/settings/SettingsSection.h"

#include "tests/support/JuceTestSupport.h"
#include "tray/state/AppState.h"

#include <filesystem>
#include <gtest/gtest.h>

using namespace kestrelux;
using tray::AppState;
using tray::SettingsSection;

namespace {

// Holds a section that is never put on screen. Clicks are posted and then run by the loop, combo
// boxes are set with synchronous notification, and countAll, where a test calls it, records what
// comes out. Tests that leave it out look at the controls alone.
class SettingsSectionTest : public ::testing::Test {
protected:
    void SetUp() override { section = std::make_unique<SettingsSection>(); }

    // Counts every callback the section raises.
    void countAll() {
        // `raised` goes up for any callback, while the vectors keep the values where there are
        // some. A test can thus check the exact values and also that nothing else was raised, or
        // with `raised == 0` that `update` stayed silent.
        auto& s = *section;
        s.onHeightChanged = [this](int) { ++raised; };
        s.onSampleRateChanged = [this](unsigned r) {
            ++raised;
            rates.push_back(r);
        };
        s.onBitDepthChanged = [this](int d) {
            ++raised;
            depths.push_back(d);
        };
        s.onRecordingFolderChanged = [this](const juce::File& f) {
            ++raised;
            folders.push_back(f);
        };
        s.onExportLogs = [this] { ++raised; };
        s.onOverlayToggled = [this](bool on) {
            ++raised;
            overlays.push_back(on);
        };
        s.onIndicatorStyleChanged = [this](int st) {
            ++raised;
            styles.push_back(st);
        };
        s.onIndicatorColourChanged = [this](unsigned c) {
            ++raised;
            colours.push_back(c);
        };
        s.onDaemonModeChanged = [this](const juce::String& m) {
            ++raised;
            modes.push_back(m);
        };
        s.onHotkeyChanged = [this](unsigned m, int k) {
            ++raised;
            hotkeys.emplace_back(m, k);
        };
        s.onHotkeyCaptureActive = [this](bool on) {
            ++raised;
            captures.push_back(on);
        };
    }
    // The click is only posted by triggerClick; pumping the loop delivers it, so its callbacks
    // have run when this returns.
    void click(juce::Button& b) {
        b.triggerClick();
        loop.pump();
    }

    // Declared before the section, so it is destroyed after it and the components never outlive
    // the message loop.
    kxtest::JuceMessageLoop loop;
    std::unique_ptr<SettingsSection> section;
    int raised = 0;
    std::vector<unsigned> rates;
    std::vector<int> depths;
    std::vector<juce::File> folders;
    std::vector<bool> overlays;
    std::vector<int> styles;
    std::vector<unsigned> colours;
    std::vector<juce::String> modes;
    std::vector<std::pair<unsigned, int>> hotkeys;
    std::vector<bool> captures;
};

} // namespace

TEST_F(SettingsSectionTest, StartsOnTheRecordingPageWithTheDefaults) {
    EXPECT_EQ(section->getWidth(), 480);
    EXPECT_EQ(section->getHeight(), 340);
    EXPECT_EQ(section->getPreferredHeight(), 340);
    EXPECT_EQ(section->getCurrentPage(), 0);
    EXPECT_TRUE(section->sidebarButton(0).getToggleState());
    // Combo ids start at 1, because JUCE keeps 0 for "nothing selected". Rate id 1 is rate 0,
    // depth id 3 is 32 bits and daemon id 1 is "always".
    EXPECT_EQ(section->rateCombo().getSelectedId(), 1);
    EXPECT_EQ(section->bitDepthCombo().getSelectedId(), 3);
    EXPECT_EQ(section->daemonCombo().getSelectedId(), 1);
    EXPECT_TRUE(section->fullIconButton().getToggleState());
    EXPECT_TRUE(section->swatch(0).selected);
    EXPECT_EQ(section->getIndicatorColour(), 0xffe0655cu);
    EXPECT_TRUE(section->rateCombo().isVisible());
    EXPECT_FALSE(section->uninstallButton().isVisible());
}

TEST_F(SettingsSectionTest, RateIdsAndRatesBothWays) {
    countAll();
    // The rate for an id is at index id - 1: id 1 is 0, which records at the captured rate, and id
    // 5 is 96000.
    const unsigned expected[] = {0, 44100, 48000, 88200, 96000, 176400, 192000, 352800, 384000};
    // Id 1 comes last because the box starts on it, and JUCE does not notify when the selected id
    // is set again.
    for (int id : {2, 3, 4, 5, 6, 7, 8, 9, 1}) {
        section->rateCombo().setSelectedId(id, juce::sendNotificationSync);
    }
    EXPECT_EQ(rates, (std::vector<unsigned>{44100, 48000, 88200, 96000, 176400, 192000, 352800, 384000, 0}));

    rates.clear();
    raised = 0;
    AppState state;
    // Runs downwards because the box was left on id 1: beginning with 9 makes each update change
    // the selection. It ends on id 1, which the unknown rate below must then leave alone.
    for (int id = 9; id >= 1; --id) {
        state.recordingSampleRate = expected[id - 1];
        section->update(state);
        EXPECT_EQ(section->rateCombo().getSelectedId(), id) << expected[id - 1];
    }
    // A rate not in the list leaves the selection.
    state.recordingSampleRate = 22050;
    section->update(state);
    EXPECT_EQ(section->rateCombo().getSelectedId(), 1);
    EXPECT_EQ(raised, 0);
}

TEST_F(SettingsSectionTest, BitDepthsBothWays) {
    countAll();
    // The box starts on id 3, so going 1, 2, 3 makes every step a change that is reported.
    for (int id = 1; id <= 3; ++id)
        section->bitDepthCombo().setSelectedId(id, juce::sendNotificationSync);
    EXPECT_EQ(depths, (std::vector<int>{16, 24, 32}));
    raised = 0;
    AppState state;
    // Pairs of stored depth and expected id. Depths without an entry of their own, here 20 and 0,
    // end on id 3.
    const std::pair<int, int> table[] = {{16, 1}, {24, 2}, {32, 3}, {20, 3}, {0, 3}};
    for (auto [depth, id] : table) {
        state.recordingBitDepth = depth;
        section->update(state);
        EXPECT_EQ(section->bitDepthCombo().getSelectedId(), id) << depth;
    }
    EXPECT_EQ(raised, 0);
}

TEST_F(SettingsSectionTest, UpdateShowsEveryStoredValueAndRaisesNothing) {
    countAll();
    kxtest::TempDir dir;
    AppState state;
    // Rate, depth, style, colour and daemon mode all differ from what a new section shows, so a
    // value that `update` skipped would be noticed.
    state.recordingSampleRate = 96000;
    state.captureSampleRate = 48000;
    state.recordingBitDepth = 16;
    state.recordingFolder = dir.path();
    state.showOverlay = true;
    state.recordingIndicatorStyle = 1;
    state.recordingIndicatorColour = 0xff4caf50;
    state.daemonMode = "on-demand";
    state.hotkeyModifiers = 3;
    state.hotkeyKey = 'K';
    section->update(state);
    // The same state again: a repeated update must be as silent as the first.
    section->update(state);

    EXPECT_EQ(raised, 0);
    // 96000 is the fifth entry of the rate list, counting the 0 at its head.
    EXPECT_EQ(section->rateCombo().getSelectedId(), 5);
    EXPECT_EQ(section->bitDepthCombo().getSelectedId(), 1);
    EXPECT_TRUE(section->overlayToggle().getToggleState());
    EXPECT_TRUE(section->dotButton().getToggleState());
    EXPECT_FALSE(section->fullIconButton().getToggleState());
    EXPECT_EQ(section->iconPreview().style, 1);
    EXPECT_EQ(section->iconPreview().colour, 0xff4caf50u);
    // Checks all swatches, so that exactly one is selected: 0xff4caf50 is the palette's entry 3,
    // and the default, 0, has to let go.
    for (int i = 0; i < section->swatchCount(); ++i)
        EXPECT_EQ(section->swatch(i).selected, i == 3) << i;
    EXPECT_EQ(section->daemonCombo().getSelectedId(), 2);
    EXPECT_EQ(section->hotkeyButton().getButtonText(), "Ctrl+Shift+K");
    EXPECT_FALSE(section->folderPathLabel().getText().isEmpty());

    // Any other style is the full icon; another mode is "always".
    state.recordingIndicatorStyle = 7;
    state.daemonMode = "something";
    // The section showed style 1 and "on-demand" just before, so the results prove that unknown
    // values fall back to a default. An unknown sample rate behaves differently and keeps the
    // selection.
    section->update(state);
    EXPECT_TRUE(section->fullIconButton().getToggleState());
    EXPECT_EQ(section->daemonCombo().getSelectedId(), 1);
    EXPECT_EQ(raised, 0);
}

TEST_F(SettingsSectionTest, RateHint) {
    const juce::String arrow = juce::String::fromUTF8("\xe2\x86\x92");
    // A recorded rate of 0 means "as captured" and reads like two equal rates. A captured rate of
    // 0 leaves nothing to say, so the text is empty even when a recorded rate is set. The kHz
    // value has a decimal only where it needs one: 44100 gives 44.1, 48000 gives 48.
    const struct {
        unsigned captured, recorded;
        juce::String text;
        juce::uint32 colour;
    } cases[] = {
        {48000, 0, "48 kHz, no conversion", 0xff888888},
        {48000, 48000, "48 kHz, no conversion", 0xff888888},
        {48000, 44100, "Converting 48 " + arrow + " 44.1 kHz", 0xffe0e0e0},
        {44100, 96000, "Converting 44.1 " + arrow + " 96 kHz", 0xffe0e0e0},
        {0, 44100, "", 0xff888888},
        {0, 0, "", 0xff888888},
    };
    // All rows go through the same section, so the grey rows after the converting ones also prove
    // that the light colour is taken back.
    AppState state;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        state.captureSampleRate = c.captured;
        state.recordingSampleRate = c.recorded;
        section->update(state);
        EXPECT_EQ(section->rateHintLabel().getText(), c.text);
        EXPECT_EQ(section->rateHintLabel().findColour(juce::Label::textColourId).getARGB(), c.colour);
    }
}

TEST_F(SettingsSectionTest, FolderPathUnderHomeIsShortenedFrom35Characters) {
    // HOME points at the temporary folder for this test, so paths inside it are the ones shortened
    // to "~".
    kxtest::TempDir home;
    kxtest::ScopedEnv homeEnv("HOME", home.path().string());
    // "~/aaaaaaaaaa/bbbbbbbbbb/cccccccccc" is 34 characters.
    const auto exact = home.path() / "aaaaaaaaaa" / "bbbbbbbbbb" / "cccccccccc";
    // One letter more than `exact`: 2 + 10 + 1 + 10 + 1 + 11 = 35 characters, the first length
    // that is shortened.
    const auto longer = home.path() / "aaaaaaaaaa" / "bbbbbbbbbb" / "ccccccccccc";
    // Both have to exist, because `update` passes over a folder that is not there, as the "gone"
    // step below shows.
    std::filesystem::create_directories(exact);
    std::filesystem::create_directories(longer);
    AppState state;
    state.recordingFolder = exact;
    section->update(state);
    EXPECT_EQ(section->folderPathLabel().getText(), "~/aaaaaaaaaa/bbbbbbbbbb/cccccccccc");
    state.recordingFolder = longer;
    section->update(state);
    EXPECT_EQ(section->folderPathLabel().getText(), ".../bbbbbbbbbb/ccccccccccc");
    // A folder that does not exist keeps the text.
    state.recordingFolder = home.path() / "gone";
    section->update(state);
    EXPECT_EQ(section->folderPathLabel().getText(), ".../bbbbbbbbbb/ccccccccccc");
    // The home folder itself.
    state.recordingFolder = home.path();
    section->update(state);
    EXPECT_EQ(section->folderPathLabel().getText(), "~");
}

TEST_F(SettingsSectionTest, ShortenedFolderText) {
    // The last row has 34 characters and stays, while the Windows path has exactly 35 and is cut
    // to its last two parts. Backslashes separate parts too and come out as "/", and the doubled
    // slash in the third row makes no empty part. A single long name is never cut, so the second
    // row grows from 41 to 44 characters.
    const std::pair<const char*, const char*> table[] = {
        {"/short/path", "/short/path"},
        {"/0123456789012345678901234567890123456789", ".../0123456789012345678901234567890123456789"},
        {"/media/recordings//2026/december/takes", ".../december/takes"},
        {"D:\\Audio\\Kestrelux Recordings\\Takes", ".../Kestrelux Recordings/Takes"},
        {"~/Music/Kestrelux/recordings/today", "~/Music/Kestrelux/recordings/today"},
    };
    for (auto [in, out] : table)
        EXPECT_EQ(SettingsSection::shortenFolderText(in), out) << in;
}

TEST_F(SettingsSectionTest, IndicatorButtonsAndSwatches) {
    countAll();
    // Turning this button on makes the radio group turn the full icon off, which is a state change
    // of a second button. Just the one clicked may report.
    click(section->dotButton());
    EXPECT_EQ(styles, std::vector<int>{1}) << "the button the radio group turned off reports nothing";
    EXPECT_EQ(section->iconPreview().style, 1);
    EXPECT_FALSE(section->fullIconButton().getToggleState());
    // Calls the swatch's click handler directly, so no loop has to run. The ring and the preview
    // follow at once, without an `update`.
    section->swatch(4).onClick();
    EXPECT_EQ(colours, std::vector<unsigned>{0xff0a84ff});
    EXPECT_TRUE(section->swatch(4).selected);
    EXPECT_FALSE(section->swatch(0).selected);
    EXPECT_EQ(section->iconPreview().colour, 0xff0a84ffu);
    EXPECT_EQ(section->iconPreview().style, 1);
    // The selected swatch clicked again raises again.
    section->swatch(4).onClick();
    EXPECT_EQ(colours, (std::vector<unsigned>{0xff0a84ff, 0xff0a84ff}));
    // The second click finds the button already on and still reports, so style 0 appears twice.
    click(section->fullIconButton());
    click(section->fullIconButton());
    EXPECT_EQ(styles, (std::vector<int>{1, 0, 0}));
    EXPECT_EQ(section->iconPreview().colour, 0xff0a84ffu);
    // The order is part of what is tested: other tests address swatches by index, such as 3 for
    // 0xff4caf50 and 5 for 0xffc07be0.
    const juce::uint32 palette[] = {0xffe0655c, 0xffff3b30, 0xffff9800, 0xff4caf50,
                                    0xff0a84ff, 0xffc07be0, 0xff2ec5c5};
    ASSERT_EQ(section->swatchCount(), 7);
    for (int i = 0; i < 7; ++i)
        EXPECT_EQ(section->swatch(i).colour, palette[i]);
}

TEST_F(SettingsSectionTest, OverlayDaemonHotkeyResetAndExport) {
    countAll();
    // The toggle starts off, so the two clicks report true and then false.
    click(section->overlayToggle());
    click(section->overlayToggle());
    EXPECT_EQ(overlays, (std::vector<bool>{true, false}));
    // The box starts on id 1, so 2 has to come first for both settings to count as changes.
    section->daemonCombo().setSelectedId(2, juce::sendNotificationSync);
    section->daemonCombo().setSelectedId(1, juce::sendNotificationSync);
    EXPECT_EQ(modes, (std::vector<juce::String>{"on-demand", "always"}));
    click(section->exportLogsButton());
    // Two overlay changes, two daemon modes and one export, and nothing besides.
    EXPECT_EQ(raised, 5);

    // Reset raises Ctrl+Alt+R even when that chord is set; the button shows it only after update.
    AppState state;
    state.hotkeyModifiers = 6;
    state.hotkeyKey = 'R';
    section->update(state);
    click(section->resetButton());
    state.hotkeyModifiers = 2;
    state.hotkeyKey = 'K';
    section->update(state);
    click(section->resetButton());
    // 82 is 'R' and 6 is Ctrl+Alt. Both resets raise the same chord, whatever was stored.
    EXPECT_EQ(hotkeys, (std::vector<std::pair<unsigned, int>>{{6u, 82}, {6u, 82}}));
    // The reset did not touch the button, which still shows the chord of the last update: the
    // owner has to store the new one and call `update`.
    EXPECT_EQ(section->hotkeyButton().getButtonText(), "Ctrl+K");

    // The capture button's chord and listening state go through.
    click(section->hotkeyButton());
    // keyPressed runs at once, so the results can be read without pumping. Alt is 4, and the small
    // 'j' is reported as 'J'.
    section->hotkeyButton().keyPressed(juce::KeyPress('j', juce::ModifierKeys::altModifier, 0));
    EXPECT_EQ(captures, (std::vector<bool>{true, false}));
    EXPECT_EQ(hotkeys.back(), std::make_pair(4u, static_cast<int>('J')));
    // With no callbacks assigned nothing breaks.
    SettingsSection bare;
    bare.overlayToggle().triggerClick();
    bare.resetButton().triggerClick();
    bare.rateCombo().setSelectedId(3, juce::sendNotificationSync);
    // The two triggered clicks have only been queued so far and run here, while `bare` still
    // exists.
    loop.pump();
}

TEST_F(SettingsSectionTest, PagesShowTheirControlsAndAskForHeightOnlyWhenNeeded) {
    countAll();
    // Begins with the page that is already open, so clicking the selected entry must keep it
    // selected too.
    for (int page = 0; page < 4; ++page) {
        click(section->sidebarButton(page));
        EXPECT_EQ(section->getCurrentPage(), page);
        for (int i = 0; i < 4; ++i) {
            EXPECT_EQ(section->sidebarButton(i).getToggleState(), i == page);
            EXPECT_TRUE(section->sidebarButton(i).isVisible());
        }
        // One or two controls stand for each page; each must be visible on its own page and hidden
        // on the other three.
        EXPECT_EQ(section->rateCombo().isVisible(), page == 0);
        EXPECT_EQ(section->changeFolderButton().isVisible(), page == 0);
        EXPECT_EQ(section->iconPreview().isVisible(), page == 1);
        EXPECT_EQ(section->swatch(6).isVisible(), page == 1);
        EXPECT_EQ(section->overlayToggle().isVisible(), page == 2);
        EXPECT_EQ(section->hotkeyButton().isVisible(), page == 3);
        EXPECT_EQ(section->uninstallButton().isVisible(), page == 3);
    }
    EXPECT_EQ(raised, 0) << "at 340 no height change is asked for";

    std::vector<int> heights;
    section->onHeightChanged = [&](int h) { heights.push_back(h); };
    // 300 is below the preferred 340, so selecting a page asks for 340 through the callback. The
    // section does not resize itself; the test does it in the owner's place, and at 340 the next
    // page asks for nothing.
    section->setSize(480, 300);
    section->selectPage(1);
    EXPECT_EQ(heights, std::vector<int>{340});
    section->setSize(480, 340);
    section->selectPage(2);
    EXPECT_EQ(heights, std::vector<int>{340});
    // A sidebar click selects one page once: the button the radio group turns off selects nothing.
    std::vector<int> pages;
    // Records the page at the moment the height is asked for, which shows that the page has
    // changed before the callback runs.
    section->onHeightChanged = [&](int) { pages.push_back(section->getCurrentPage()); };
    // Too low again on purpose, so that any page selection asks for height. A single entry then
    // means a single selection.
    section->setSize(480, 300);
    click(section->sidebarButton(3));
    EXPECT_EQ(pages, std::vector<int>{3});
}

TEST_F(SettingsSectionTest, LayoutFollowsTheGrid) {
    // Content: x 162..458, y 20..320.
    EXPECT_EQ(section->sidebarButton(0).getBounds(), juce::Rectangle<int>(10, 16, 120, 32));
    // The sidebar entries are 36 apart: 16 + 3 * 36 = 124, which is 32 of height and a gap of 4.
    EXPECT_EQ(section->sidebarButton(3).getBounds(), juce::Rectangle<int>(10, 124, 120, 32));
    EXPECT_EQ(section->rateCombo().getBounds(), juce::Rectangle<int>(240, 22, 150, 24));
    EXPECT_EQ(section->rateHintLabel().getBounds(), juce::Rectangle<int>(236, 50, 222, 16));
    EXPECT_EQ(section->bitDepthCombo().getBounds(), juce::Rectangle<int>(240, 80, 150, 24));
    // The right column ends at x 458: 378 + 80. The path label fills what is left of the row, from
    // 240 to 372, with a gap of 6.
    EXPECT_EQ(section->changeFolderButton().getBounds(), juce::Rectangle<int>(378, 120, 80, 24));
    EXPECT_EQ(section->folderPathLabel().getBounds(), juce::Rectangle<int>(240, 118, 132, 28));
    EXPECT_EQ(section->iconPreview().getBounds(), juce::Rectangle<int>(162, 20, 140, 40));
    // The two style buttons share the width right of the preview: 316 + 71 = 387, and 387 + 71 =
    // 458.
    EXPECT_EQ(section->fullIconButton().getBounds(), juce::Rectangle<int>(316, 20, 71, 32));
    EXPECT_EQ(section->dotButton().getBounds(), juce::Rectangle<int>(387, 20, 71, 32));
    // Swatches are 34 apart, 26 wide with a gap of 8, so number 1 starts at 162 + 34 = 196.
    EXPECT_EQ(section->swatch(1).getBounds(), juce::Rectangle<int>(196, 94, 26, 28));
    EXPECT_EQ(section->overlayToggle().getBounds(), juce::Rectangle<int>(162, 20, 296, 30));
    EXPECT_EQ(section->resetButton().getBounds(), juce::Rectangle<int>(404, 62, 54, 24));
    EXPECT_EQ(section->hotkeyButton().getBounds(), juce::Rectangle<int>(240, 62, 150, 24));
    EXPECT_EQ(section->exportLogsButton().getBounds(), juce::Rectangle<int>(162, 132, 150, 24));
    // Tied to the bottom of the content: 290 + 30 = 320.
    EXPECT_EQ(section->uninstallButton().getBounds(), juce::Rectangle<int>(162, 290, 296, 30));
}

TEST_F(SettingsSectionTest, FolderChooserOutcomes) {
    countAll();
    kxtest::TempDir dir;
    // A real file, so this answer exists on disk and is refused for not being a folder.
    const auto file = dir.path() / "not-a-folder.wav";
    std::FILE* f = std::fopen(file.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);

    // In order: an empty File, which is how a cancel arrives, an existing file, a missing folder
    // and an existing folder. The last alone may be reported.
    std::vector<juce::File> answers{juce::File(), juce::File(file.string()),
                                    juce::File((dir.path() / "missing").string()),
                                    juce::File(dir.path().string())};
    std::function<void(const juce::File&)> pendingAnswer;
    // Takes the chooser's place and keeps the answer function instead of calling it, so the test
    // can answer later, as a dialog that does not block would.
    section->setFolderChooser([&](const juce::File&, std::function<void(const juce::File&)> done) {
        pendingAnswer = std::move(done);
    });
    for (const auto& answer : answers) {
        click(section->changeFolderButton());
        ASSERT_TRUE(pendingAnswer);
        pendingAnswer(answer);
        // Emptied so that the next round's ASSERT proves that its own click opened a chooser, and
        // does not find the function left from this one.
        pendingAnswer = nullptr;
    }
    ASSERT_EQ(folders.size(), 1u) << "cancel, a file and a missing folder raise nothing";
    EXPECT_EQ(folders[0], juce::File(dir.path().string()));

    // The chooser answering after the section is gone does nothing.
    click(section->changeFolderButton());
    // The section is destroyed between opening and answering, so the kept function must find that
    // out before it uses the section. `folders` belongs to the fixture and can still be counted.
    section.reset();
    pendingAnswer(juce::File(dir.path().string()));
    EXPECT_EQ(folders.size(), 1u);
}

// The chooser opens where the recordings go: the stored folder `update` showed, and after a later
// update the new one; a stored folder that is gone leaves the one shown before.
TEST_F(SettingsSectionTest, FolderChooserStartsInTheRecordingFolder) {
    kxtest::TempDir dir;
    const auto first = dir.path() / "takes";
    const auto second = dir.path() / "more takes";
    std::filesystem::create_directories(first);
    std::filesystem::create_directories(second);
    std::vector<juce::File> startedIn;
    // This chooser notes where it would start and never answers. Each click must open one all the
    // same, so an unanswered chooser does not hold up the next.
    section->setFolderChooser(
        [&](const juce::File& start, std::function<void(const juce::File&)>) { startedIn.push_back(start); });
    AppState state;
    // "gone" is never created, so the third update leaves the start folder at `second`.
    for (const auto& folder : {first, second, dir.path() / "gone"}) {
        state.recordingFolder = folder;
        section->update(state);
        click(section->changeFolderButton());
    }
    ASSERT_EQ(startedIn.size(), 3u);
    EXPECT_EQ(startedIn[0], juce::File(first.string()));
    EXPECT_EQ(startedIn[1], juce::File(second.string()));
    EXPECT_EQ(startedIn[2], juce::File(second.string()));
}
