// The tray's settings file and its mirror in AppState: defaults, the upgrades of older files, the
// hotkey rules, the colour's unsigned text, and the source choice that lives in the shared file.

#include "app/tray/app/TraySettings.h"

#include "core/identity/DataFolder.h"
#include "core/identity/SourceSelection.h"
#include "tests/support/JuceTestSupport.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

using namespace kestrelux;
using namespace kestrelux::tray;

namespace {

// Runs the settings load and save paths against a real file under an isolated user, then checks
// three things: the AppState mirror, the keys in the properties file and the captured log. A test
// first leaves an old file on disk or none at all, loads it through the fixture, and compares.
// Results of a save are read through a second PropertiesFile, so they come from disk and not from
// the first object's memory. The source choice takes another path: it lives in the shared
// selection file, which the tests move or block through LOCALAPPDATA.
class TraySettings : public ::testing::Test {
protected:
    void SetUp() override { std::filesystem::create_directories(home); }

    // A settings file holding `values` (as an older version would have left it).
    void writeOld(const std::vector<std::pair<const char*, juce::String>>& values) {
        auto f = openSettingsFile(file);
        for (const auto& [k, v] : values) f->setValue(k, v);
        // An ASSERT in a helper returns from the helper alone, so after a failed save the calling
        // test still goes on.
        ASSERT_TRUE(f->saveIfNeeded());
    }
    // Hands back the open file along with the filled state, so that a test can see which keys the
    // load itself added or removed before anything is saved.
    std::unique_ptr<juce::PropertiesFile> load(AppState& s) {
        auto f = openSettingsFile(file);
        loadSettings(*f, s);
        return f;
    }
    std::unique_ptr<juce::PropertiesFile> reopen() { return openSettingsFile(file); }

    kxtest::JuceMessageLoop loop;
    kxtest::IsolatedUser user;
    std::filesystem::path home = user.root() / "home";
    kxtest::ScopedEnv homeEnv{"HOME", home.string()};
    // Members are built in declaration order, so the path is worked out after `user` and `homeEnv`
    // have redirected the environment. Moved above them, it could point into the real user's
    // folders.
    std::filesystem::path file = settingsFilePath();
    kxtest::LogCapture log;
};

} // namespace

TEST_F(TraySettings, FileLivesInTheConfigFolder) {
    EXPECT_EQ(file, user.configHome() / "Kestrelux" / "Kestrelux.settings");
    const auto o = settingsOptions();
    EXPECT_EQ(o.millisecondsBeforeSaving, 3000);
    EXPECT_EQ(o.storageFormat, juce::PropertiesFile::storeAsXML);
    // Key names are case-sensitive: "hotkeyKey" and "hotkeykey" would be two entries.
    EXPECT_FALSE(o.ignoreCaseOfKeyNames);
}

TEST_F(TraySettings, FirstStartGetsDefaultsAndWritesNothingUntilSaved) {
    AppState s;
    auto f = load(s);
    EXPECT_EQ(s.hotkeyModifiers, 6u);
    EXPECT_EQ(s.hotkeyKey, 82);
    EXPECT_EQ(s.daemonMode, "always");
    EXPECT_EQ(s.recordingFolder, home / "Music" / "Kestrelux");
    EXPECT_EQ(s.bufferSize, 512);
    EXPECT_EQ(s.recordingBitDepth, 32);
    EXPECT_TRUE(s.feedbackProtection);
    EXPECT_EQ(s.recordingIndicatorColour, 0xFFE0655Cu);
    // With no file at all the defaults stay in AppState only. This differs from an older file that
    // lacks the hotkey keys, where the load writes them (first row of LoadTable).
    EXPECT_FALSE(f->containsKey("hotkeyKey"));
    EXPECT_FALSE(std::filesystem::exists(file));

    saveSettings(*f, s);
    auto again = reopen();
    EXPECT_EQ(again->getIntValue("hotkeyKey"), 82);
    EXPECT_EQ(again->getValue("recordingFolder"), juce::String((home / "Music" / "Kestrelux").string()));
    // 0xFFE0655C is 4292896092, which is above 2147483647. Written through a signed 32-bit integer
    // it would come out negative.
    EXPECT_EQ(again->getValue("recordingIndicatorColour"), "4292896092");
}

TEST_F(TraySettings, LoadTable) {
    struct Row {
        const char* what;
        std::vector<std::pair<const char*, juce::String>> stored;
        uint32_t mods;
        int32_t key;
        std::string mode;
        uint32_t colour;
        bool hotkeyWritten; // the load itself added the hotkey keys
    };
    // Only a hotkey with both values 0 counts as cleared and stays 0/0. If just one is 0, that one
    // takes its default and the other is kept: 4/0 loads as 4/82, and 0/49 as 6/49. A mode that is
    // not known falls back to "always".
    const std::vector<Row> rows = {
        {"older file without hotkey keys", {{"bufferSize", "256"}}, 6, 82, "always", 0xFFE0655C, true},
        {"hotkey cleared", {{"hotkeyModifiers", "0"}, {"hotkeyKey", "0"}}, 0, 0, "always", 0xFFE0655C, false},
        {"modifiers without a key", {{"hotkeyModifiers", "4"}, {"hotkeyKey", "0"}}, 4, 82, "always", 0xFFE0655C, false},
        {"key without modifiers", {{"hotkeyModifiers", "0"}, {"hotkeyKey", "49"}}, 6, 49, "always", 0xFFE0655C, false},
        {"unknown mode", {{"daemonMode", "sometimes"}, {"hotkeyKey", "82"}}, 6, 82, "always", 0xFFE0655C, false},
        {"on-demand", {{"daemonMode", "on-demand"}, {"hotkeyKey", "82"}}, 6, 82, "on-demand", 0xFFE0655C, false},
        {"colour above 2^31", {{"recordingIndicatorColour", "4278255360"}, {"hotkeyKey", "82"}}, 6, 82, "always",
         0xFF00FF00, false},
    };
    for (const auto& r : rows) {
        // Each row starts without a file, so keys from the row before cannot leak in. That row's
        // PropertiesFile is already destroyed here and cannot write the file again.
        std::filesystem::remove(file);
        writeOld(r.stored);
        AppState s;
        auto f = load(s);
        EXPECT_EQ(s.hotkeyModifiers, r.mods) << r.what;
        EXPECT_EQ(s.hotkeyKey, r.key) << r.what;
        EXPECT_EQ(s.daemonMode, r.mode) << r.what;
        EXPECT_EQ(s.recordingIndicatorColour, r.colour) << r.what;
        if (r.hotkeyWritten) {
            EXPECT_EQ(f->getIntValue("hotkeyModifiers"), 6) << r.what;
            EXPECT_EQ(f->getIntValue("hotkeyKey"), 82) << r.what;
        }
        // The colour goes back as the same unsigned text.
        saveSettings(*f, s);
        // Compared as 64-bit values, because a colour such as 4278255360 does not fit a signed
        // 32-bit integer.
        EXPECT_EQ(reopen()->getValue("recordingIndicatorColour").getLargeIntValue(), static_cast<juce::int64>(r.colour))
            << r.what;
    }
    EXPECT_TRUE(log.contains("pinned to the pre-1.3.0 chord"));
}

TEST_F(TraySettings, OldChosenAppsMoveIntoTheSharedFile) {
    // Entries are separated by newlines, and a tab splits identity from name. The empty line and
    // the entry with a blank identity are dropped; "vlc" has no name and takes its identity as
    // one. Two of the four lines remain.
    writeOld({{"chosenApps", "spotify\tSpotify\n\n  \t ignored\nvlc\t\n"}, {"sourceChosenApps", "1"}, {"hotkeyKey", "82"}});
    AppState s;
    auto f = load(s);
    // Reads the shared file itself rather than `s`, which proves that the migration reached the
    // disk.
    const auto sel = loadSourceSelection();
    ASSERT_EQ(sel.apps.size(), 2u);
    EXPECT_TRUE(sel.chooseApps);
    // The old text holds no gain, so migrated apps get 1.0.
    EXPECT_EQ(sel.apps[0], (ChosenApp{"spotify", "Spotify", 1.0f}));
    EXPECT_EQ(sel.apps[1], (ChosenApp{"vlc", "vlc", 1.0f}));
    // The old keys go once the shared file holds the choice; left in place, they would be there to
    // migrate again at the next load.
    EXPECT_FALSE(f->containsKey("chosenApps"));
    EXPECT_FALSE(f->containsKey("sourceChosenApps"));
    EXPECT_TRUE(s.sourceChosenApps);
    EXPECT_EQ(s.chosenApps.size(), 2u);
    EXPECT_TRUE(log.contains("Source: migrated 2 chosen app(s) to the shared selection file"));
}

TEST_F(TraySettings, MigrationIntoAnUnwritableDataFolderKeepsTheKeys) {
    writeOld({{"chosenApps", "spotify\tSpotify"}, {"sourceChosenApps", "1"}, {"hotkeyKey", "82"}});
    // The data folder cannot be made: a file stands where its parent should be (root writes
    // through mode bits, so a mode alone would not stop it).
    const auto blocked = user.root() / "blocked";
    kxtest::writeFile(blocked, "");
    kxtest::ScopedEnv local("LOCALAPPDATA", (blocked / "local").string());
    AppState s;
    auto f = load(s);
    // While the shared file cannot be written, these keys are the only copy of the user's choice,
    // so the load must not drop them.
    EXPECT_TRUE(f->containsKey("chosenApps"));
    EXPECT_TRUE(f->containsKey("sourceChosenApps"));
    EXPECT_FALSE(log.contains("Source: migrated"));
    // Saved and loaded again from a writable folder, the choice is still there to migrate.
    f->saveIfNeeded();
    kxtest::ScopedEnv writable("LOCALAPPDATA", user.localAppData().string());
    AppState again;
    load(again);
    EXPECT_TRUE(again.sourceChosenApps);
    ASSERT_EQ(again.chosenApps.size(), 1u);
    EXPECT_EQ(again.chosenApps[0].identity, "spotify");
}

TEST_F(TraySettings, MigrationIntoAReadOnlyDataFolderKeepsTheKeys) {
    if (::geteuid() == 0) GTEST_SKIP() << "root writes into a 0500 folder; the case above covers it";
    writeOld({{"chosenApps", "spotify\tSpotify"}, {"sourceChosenApps", "1"}, {"hotkeyKey", "82"}});
    // The folder has to exist before its mode can be changed. With 0500 it can be read and
    // entered, but no file can be created in it.
    std::filesystem::create_directories(appDataDirectory());
    ::chmod(appDataDirectory().c_str(), 0500);
    AppState s;
    // Only the load runs under the read-only mode. Write permission returns straight after it,
    // before the checks.
    auto f = load(s);
    ::chmod(appDataDirectory().c_str(), 0700);
    EXPECT_TRUE(f->containsKey("chosenApps"));
    EXPECT_TRUE(f->containsKey("sourceChosenApps"));
}

TEST_F(TraySettings, SharedSourceChoice) {
    // Chosen mode with no applications reads as system audio.
    SourceSelection empty;
    empty.chooseApps = true;
    ASSERT_TRUE(empty.save());
    AppState s;
    auto f = load(s);
    EXPECT_FALSE(s.sourceChosenApps);

    // Saving replaces the choice and keeps the input's offset, echo cancellation and gain.
    SourceSelection stored;
    stored.inputOffsetMs = 12.5f;
    stored.inputEchoCancel = true;
    stored.inputGain = 0.5f;
    ASSERT_TRUE(stored.save());
    s.sourceChosenApps = true;
    s.chosenApps = {{"mpv", "mpv", 0.75f}};
    s.sourceInputMixed = true;
    s.inputDeviceId = "alsa_input.usb";
    s.inputDeviceName = "USB Mic";
    saveSettings(*f, s);
    const auto sel = loadSourceSelection();
    EXPECT_TRUE(sel.chooseApps);
    ASSERT_EQ(sel.apps.size(), 1u);
    EXPECT_FLOAT_EQ(sel.apps[0].gain, 0.75f);
    EXPECT_TRUE(sel.inputMix);
    EXPECT_EQ(sel.inputName, "USB Mic");
    EXPECT_FLOAT_EQ(sel.inputOffsetMs, 12.5f);
    EXPECT_TRUE(sel.inputEchoCancel);
    EXPECT_FLOAT_EQ(sel.inputGain, 0.5f);

    // A shared file that cannot be written is logged; the settings file is still saved.
    const auto blocked = user.root() / "blocked";
    kxtest::writeFile(blocked, "");
    kxtest::ScopedEnv local("LOCALAPPDATA", (blocked / "local").string());
    // A new value, 16 in place of the default 32, shows that the settings file was written in this
    // save and not left over from the earlier one.
    s.recordingBitDepth = 16;
    saveSettings(*f, s);
    EXPECT_TRUE(log.contains("Source: could not write the shared selection file at"));
    EXPECT_EQ(reopen()->getIntValue("recordingBitDepth"), 16);
}
