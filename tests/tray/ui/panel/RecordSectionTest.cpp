// The record section: which callback a click raises, its texts, its heights and rows in every state
// (the silent-take warning and a save-location notice beside a last file included), and the
// reveal button handing the take's folder to the desktop.

#include "tray/ui/panel/RecordSection.h"

#include "tests/support/JuceTestSupport.h"

#include <filesystem>
#include <gtest/gtest.h>

using namespace kestrelux::tray;

namespace {

// Gives each test a home folder of its own below the isolated user's root, so that default
// folders, "~" texts and take files never touch the real home. Tests change `state` and hand it to
// RecordSection::update(), then call the buttons' onClick directly, which runs the handler at once
// without a window or a mouse. `user` is declared first because the other paths come from it, and
// so it is destroyed last.
class RecordSectionTest : public ::testing::Test {
protected:
    // Runs before the test body, so a RecordSection built there already sees the new HOME.
    void SetUp() override {
        home = std::make_unique<kxtest::ScopedEnv>("HOME", (user.root() / "home").string());
        std::filesystem::create_directories(user.root() / "home");
    }
    // `folder` is relative to the test's home. The file holds only the four bytes "RIFF" and is
    // not a playable WAV; that is enough because these tests depend on the file's existence and
    // name, not on its audio.
    std::filesystem::path makeTake(const std::string& folder, const std::string& name) {
        const auto dir = user.root() / "home" / folder;
        std::filesystem::create_directories(dir);
        kxtest::writeFile(dir / name, "RIFF");
        return dir / name;
    }

    kxtest::IsolatedUser user;
    std::unique_ptr<kxtest::ScopedEnv> home;
    kxtest::JuceMessageLoop loop;
    AppState state;
};

} // namespace

TEST_F(RecordSectionTest, OneCallbackPerClickChosenByTheLastUpdate) {
    RecordSection section(state);
    section.setSize(276, 60);
    int records = 0, stops = 0, discards = 0;
    section.onRecord = [&] { ++records; };
    section.onStop = [&] { ++stops; };
    section.onDiscard = [&] { ++discards; };

    // Before any update the section counts as not recording: the main button starts a take, and
    // Discard does nothing.
    section.record().onClick();
    section.discard().onClick();
    EXPECT_EQ(std::make_tuple(records, stops, discards), std::make_tuple(1, 0, 0));

    state.recording = true;
    section.update(state);
    state.recording = false; // what the section acts on is its last update, not the state now
    // The section still remembers recording = true, so this click is a stop. Had it read `state`,
    // the record counter would have gone to 2.
    section.record().onClick();
    // Discard deletes the take: its first click only asks, the second one discards.
    section.discard().onClick();
    EXPECT_EQ(std::make_tuple(records, stops, discards), std::make_tuple(1, 1, 0));
    EXPECT_TRUE(section.discardArmed());
    EXPECT_EQ(section.discard().getButtonText(), "Delete take?");
    // The confirming click discards and also disarms, so a further discard needs two clicks again.
    section.discard().onClick();
    EXPECT_EQ(std::make_tuple(records, stops, discards), std::make_tuple(1, 1, 1));
    EXPECT_FALSE(section.discardArmed());
    EXPECT_EQ(section.discard().getButtonText(), "Discard");

    // Asked and not confirmed: the take's end puts the button back at rest, and nothing is deleted.
    state.recording = true;
    section.update(state);
    section.discard().onClick();
    ASSERT_TRUE(section.discardArmed());
    // The question must not outlive its take. If the button stayed armed, the first Discard click
    // in the next take would delete it without asking.
    state.recording = false;
    section.update(state);
    EXPECT_FALSE(section.discardArmed());
    // Back at rest the main button records again, which makes 2, and Discard is ignored, so its
    // count stays at 1.
    section.record().onClick();
    section.discard().onClick();
    EXPECT_EQ(std::make_tuple(records, stops, discards), std::make_tuple(2, 1, 1));

    section.onRecord = nullptr; // an empty callback is skipped
    section.record().onClick();
}

// Follows one section from idle with a hotkey, through recording, to idle without one, so every
// change of view happens on children that already showed something else.
TEST_F(RecordSectionTest, RecordingShowsTimeSizeMeterAndStop) {
    RecordSection section(state);
    section.setSize(276, 60);
    state.hotkeyModifiers = 6;
    state.hotkeyKey = 'R';
    section.update(state);
    EXPECT_TRUE(section.hotkey().isVisible());
    EXPECT_FALSE(section.hotkey().getText().isEmpty());

    state.recording = true;
    state.recordingSeconds = 59.9;
    state.recordingBytes = 1025;
    section.update(state);
    EXPECT_EQ(section.record().getButtonText(), "Stop");
    EXPECT_EQ(section.record().findColour(juce::TextButton::buttonColourId).getARGB(), 0xfff44336u);
    EXPECT_EQ(section.time().getText(), "0:59");
    EXPECT_EQ(section.size().getText(), "1.0 KB");
    EXPECT_TRUE(section.rec().isVisible());
    EXPECT_TRUE(section.discard().isVisible());
    EXPECT_FALSE(section.hotkey().isVisible()); // never while recording
    EXPECT_TRUE(section.levelMeter().isVisible());
    EXPECT_TRUE(section.levelMeter().isActive());
    EXPECT_FALSE(section.savesTo().isVisible());
    // The recording view is two rows, the status row of 22 and the buttons from 26 to 54, with 6
    // pixels left below.
    EXPECT_EQ(section.getPreferredHeight(), 60);
    // REC 32, time 44, size 60, a gap of 6, the bar in the rest, 6 high in the 22 row; Stop at the right.
    EXPECT_EQ(section.levelMeter().getBounds(), juce::Rectangle<int>(142, 8, 134, 6));
    // Right-aligned: 192 + 84 is the full width of 276.
    EXPECT_EQ(section.record().getBounds(), juce::Rectangle<int>(192, 26, 84, 28));
    // Discard at the row's other end, an outline where Stop is filled.
    EXPECT_EQ(section.discard().getBounds(), juce::Rectangle<int>(0, 26, 104, 28));
    // Only the text and outline carry the red, so that the button that deletes does not look like
    // the filled Stop button.
    EXPECT_EQ(section.discard().findColour(juce::TextButton::buttonColourId),
              juce::Colours::transparentBlack);
    EXPECT_EQ(section.discard().findColour(juce::TextButton::textColourOffId).getARGB(), 0xfff44336u);

    state.recordingSeconds = 3600.0;
    state.recordingBytes = 1048576;
    section.update(state);
    EXPECT_EQ(section.time().getText(), "60:00");
    EXPECT_EQ(section.size().getText(), "1024.0 KB");

    state.recording = false;
    // The modifiers are still set, so it is the missing key alone that hides the hint.
    state.hotkeyKey = 0;
    section.update(state);
    EXPECT_EQ(section.record().getButtonText(), "Record to File");
    EXPECT_FALSE(section.levelMeter().isActive());
    EXPECT_FALSE(section.hotkey().isVisible()); // no chord: no hint
}

// Runs all eight combinations of last file, silent-take warning and save-location notice, and
// checks both the height the section asks for and where its rows land.
TEST_F(RecordSectionTest, HeightsAndRowsInEveryIdleState) {
    const auto take = makeTake("Music/Kestrelux", "Kestrelux 2026-12-16 12-00-00.wav");
    struct Case {
        bool file;
        bool silent;
        bool notice;
        int height;
    };
    // Without a file the notice replaces the folder text in the same row, so it adds no height (44
    // either way). Beside a file it needs a row of its own, which adds 16: 56 becomes 72. The
    // silent-take warning adds 54 in each case, for example 72 + 54 = 126.
    const Case cases[] = {
        {false, false, false, 44}, {false, false, true, 44}, {false, true, false, 98},
        {false, true, true, 98},   {true, false, false, 56}, {true, false, true, 72},
        {true, true, false, 110},  {true, true, true, 126},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.file) + std::to_string(c.silent) + std::to_string(c.notice));
        // The section is new for each case but `state` is shared, so every field a case depends on
        // has to be set again below.
        RecordSection section(state);
        // 130 is more than the tallest case, 126, so no row is squeezed by the section's own size.
        section.setSize(276, 130);
        state.lastTakeFile = c.file ? take : std::filesystem::path();
        state.silentTakeWarning = c.silent;
        state.lastTakeSilent = false; // the one-shot flag is taken before the panel refreshes
        // Shown with one decimal, -71.25 must read -71.2 and not -71.3.
        state.lastTakePeakDb = -71.25f;
        state.saveLocationNotice = c.notice ? "Saved to your Music folder: the chosen folder is missing" : "";
        section.update(state);
        EXPECT_EQ(section.getPreferredHeight(), c.height);
        EXPECT_EQ(section.silentTake().isVisible(), c.silent);
        EXPECT_EQ(section.file().isVisible(), c.file);
        EXPECT_EQ(section.reveal().isVisible(), c.file);
        // This row serves two purposes: the target folder when there is no last file, and the
        // notice whenever there is one. Only a file without a notice leaves it out.
        EXPECT_EQ(section.savesTo().isVisible(), !c.file || c.notice);
        if (c.notice) {
            EXPECT_EQ(section.savesTo().getText(),
                      "Saved to your Music folder: the chosen folder is missing");
        }
        // `bottom` follows the lower edge of the last row above the warning, because the warning
        // is placed relative to it.
        int bottom = 24; // the button row
        if (c.file) {
            EXPECT_EQ(section.file().getText(), "Kestrelux 2026-12-16 12-00-00.wav");
            EXPECT_EQ(section.reveal().getBounds(), juce::Rectangle<int>(176, 28, 100, 20));
            bottom = 48;
            if (c.notice) {
                EXPECT_EQ(section.savesTo().getBounds(), juce::Rectangle<int>(0, 50, 276, 14));
                bottom = 64;
            }
        } else {
            EXPECT_EQ(section.savesTo().getBounds(), juce::Rectangle<int>(0, 28, 276, 14));
            bottom = 42;
        }
        if (c.silent) {
            EXPECT_EQ(section.silentTake().getText(), "No audio in that take (peak -71.2 dBFS)");
            // The warning starts 5 pixels below that row; its title takes 17 and the hint 30. With
            // file and notice that is 64 + 5 + 17 + 30 = 116, inside the 126 asked for.
            EXPECT_EQ(section.silentTake().getY(), bottom + 5);
            EXPECT_EQ(section.silentHint().getBounds().getBottom(), bottom + 5 + 17 + 30);
            EXPECT_LE(section.silentHint().getBounds().getBottom(), c.height);
        }
        // Every visible row lies inside the height the section asks for.
        for (auto* child : section.getChildren()) {
            // Hidden children are skipped, since they take up no room in the height.
            if (child->isVisible()) {
                EXPECT_LE(child->getBottom(), section.getPreferredHeight()) << child->getName();
            }
        }
    }
}

TEST_F(RecordSectionTest, SavesToNamesTheFolderFromHome) {
    // The text is already filled in by the constructor, before any update. Only its start, its end
    // and the absence of the full home path are checked, which leaves the folder in between open.
    RecordSection fresh(state);
    EXPECT_TRUE(fresh.savesTo().getText().startsWith("Saves to ")) << fresh.savesTo().getText();
    EXPECT_TRUE(fresh.savesTo().getText().endsWith("/Kestrelux")) << fresh.savesTo().getText();
    EXPECT_FALSE(fresh.savesTo().getText().contains((user.root() / "home").string()))
        << fresh.savesTo().getText();

    // The folder has to exist before the update, because a missing one does not change the text,
    // as the second half shows.
    std::filesystem::create_directories(user.root() / "home" / "Takes");
    state.recordingFolder = user.root() / "home" / "Takes";
    fresh.update(state);
    EXPECT_EQ(fresh.savesTo().getText(), "Saves to ~/Takes");
    state.recordingFolder = user.root() / "gone"; // missing: the text stays
    fresh.update(state);
    EXPECT_EQ(fresh.savesTo().getText(), "Saves to ~/Takes");
}

TEST_F(RecordSectionTest, RevealOfADeletedTakeDoesNothing) {
    std::vector<std::filesystem::path> revealed;
    // The second constructor argument replaces the desktop's reveal, so the test can record each
    // path without starting a program. It receives the take itself, not its folder.
    RecordSection section(state, [&](const std::filesystem::path& p) {
        revealed.push_back(p);
        return true;
    });
    section.setSize(276, 60);
    const auto take = makeTake("Music", "take.wav");
    state.lastTakeFile = take;
    section.update(state);
    section.reveal().onClick();
    ASSERT_EQ(revealed.size(), 1u);
    EXPECT_EQ(revealed[0], take);
    // No update follows the removal, so the button has to check the file at the moment of the
    // click and not rely on what the last update found.
    std::filesystem::remove(take);
    section.reveal().onClick();
    EXPECT_EQ(revealed.size(), 1u);
}

TEST_F(RecordSectionTest, RevealHandsAHostileFolderNameOverAsOneArgument) {
    const auto bin = user.root() / "bin";
    std::filesystem::create_directories(bin);
    const auto calls = user.root() / "calls";
    // The script writes to a temporary name and renames it at the end. The wait below only looks
    // for the file's existence, so without the rename it could read a half-written one. Arguments
    // are printed with %s, which leaves their content as it is.
    kxtest::writeFile(bin / "xdg-open",
                      "#!/bin/sh\nout='" + calls.string() +
                          "'\n{ echo \"argc=$#\"; for a in \"$@\"; do printf 'arg=%s\\n' \"$a\"; done; } "
                          ">> \"$out.tmp\"\nmv \"$out.tmp\" \"$out\"\n");
    std::filesystem::permissions(bin / "xdg-open", std::filesystem::perms::owner_all);
    const char* path = std::getenv("PATH");
    // The old PATH stays behind the test's folder because the script itself needs mv. The override
    // is a local, so it lasts through the click and the wait.
    kxtest::ScopedEnv pathEnv("PATH", bin.string() + ":" + (path ? path : "/usr/bin:/bin"));

    // The name holds both forms of shell command substitution, a semicolon, quotes and spaces.
    // Split at spaces it would give more than one argument, and run by a shell it would create
    // files.
    const auto take = makeTake("$(touch pwned); `touch pwned2` 'x'", "take.wav");
    RecordSection section(state); // the desktop's own reveal
    state.lastTakeFile = take;
    section.update(state);
    section.reveal().onClick();
    // The opener is a separate process, so its result can arrive after onClick has returned.
    ASSERT_TRUE(kxtest::waitFor([&] { return std::filesystem::exists(calls); }));
    // The argument is the take's folder, not the file as with an injected reveal.
    EXPECT_EQ(kxtest::readFile(calls), "argc=1\narg=" + take.parent_path().string() + "\n");
    // The touch commands use relative names, so their files would land in the working folder of
    // whatever shell ran them; these are the likely places.
    for (const auto& dir : {user.root().path(), take.parent_path(), std::filesystem::current_path()}) {
        EXPECT_FALSE(std::filesystem::exists(dir / "pwned")) << dir;
        EXPECT_FALSE(std::filesystem::exists(dir / "pwned2")) << dir;
    }
}

// The first take exists and gets its file row, for a height of 56. The second path names a file
// that was never created, so it must count as no file: the row goes, the "Saves to" row returns to
// its place, and the height falls to 44.
TEST_F(RecordSectionTest, AGoneLastTakeLeavesNoEmptyFileRow) {
    RecordSection section(state);
    section.setSize(276, 60);
    state.lastTakeFile = makeTake("Music", "first.wav");
    section.update(state);
    EXPECT_EQ(section.getPreferredHeight(), 56);
    state.lastTakeFile = user.root() / "home" / "Music" / "discarded.wav"; // never written
    section.update(state);
    EXPECT_FALSE(section.file().isVisible());
    EXPECT_EQ(section.getPreferredHeight(), 44);
    EXPECT_EQ(section.savesTo().getBounds(), juce::Rectangle<int>(0, 28, 276, 14));
}
