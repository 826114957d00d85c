// The tray's settings file and its mirror in AppState: defaults, the upgrades of older files, the
// hotkey rules, the colour's unsigned text, and the source choice that lives in the shared file.

#include "tray/app/TraySettings.h"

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

// Gives a test its own user folders, HOME and settings path, so that it drives the real settings
// code on files of its own. The usual path: writeOld or a planted file puts something on disk,
// load opens it and fills an AppState, the test changes that state, saveSettings writes it back,
// and reopen reads the result from disk. The source choice takes a second path, through the shared
// selection file that identity::loadSourceSelection reads, so the source tests look there too. The
// members build on one another in the order they are declared.
class TraySettings : public ::testing::Test {
protected:
    // The members are already built when this runs, so HOME names this folder before it is made
    // here.
    void SetUp() override { std::filesystem::create_directories(home); }

    // A settings file holding `values` (as an older version would have left it).
    void writeOld(const std::vector<std::pair<const char*, juce::String>>& values) {
        // Opens whatever is already at the path, so values are added to an existing file; the
        // table tests remove the file first to start from nothing.
        auto f = openSettingsFile(file);
        for (const auto& [k, v] : values)
            f->setValue(k, v);
        // A failed ASSERT leaves this helper but not the test that called it.
        ASSERT_TRUE(f->saveIfNeeded());
    }
    // Hands back the open file as well as filling the state: tests look in it for keys the load
    // added or removed before anything is saved, and pass the same object on to saveSettings.
    std::unique_ptr<SettingsFile> load(AppState& s) {
        auto f = openSettingsFile(file);
        loadSettings(*f, s);
        return f;
    }
    // A fresh object has to read from disk, so a check through it proves what was saved, not what
    // the first object still holds in memory.
    std::unique_ptr<SettingsFile> reopen() { return openSettingsFile(file); }

    // Declared first, so the message loop exists before the other members are built and outlives
    // them.
    kxtest::JuceMessageLoop loop;
    kxtest::IsolatedUser user;
    // The order of these three lines matters: the home path needs the user's root, HOME needs the
    // home path, and the settings path is worked out only once the environment is in place.
    std::filesystem::path home = user.root() / "home";
    kxtest::ScopedEnv homeEnv{"HOME", home.string()};
    std::filesystem::path file = settingsFilePath();
    kxtest::LogCapture log;
};

} // namespace

TEST_F(TraySettings, FileLivesInTheConfigFolderInJuceXmlPropertiesLayout) {
    EXPECT_EQ(file, user.configHome() / "Kestrelux" / "Kestrelux.settings");
    {
        // The inner block closes this object before JUCE's own class opens the same file.
        auto f = openSettingsFile(file);
        f->setValue("bufferSize", 256);
        // Angle brackets, an ampersand and quotes have a meaning in XML, so this value survives
        // only if it is escaped on writing and unescaped on reading.
        f->setValue("recordingFolder", "/a <b> & \"c\"");
        ASSERT_TRUE(f->saveIfNeeded());
    }
    // Earlier and later versions read it with JUCE's properties file: the same keys, case kept.
    juce::PropertiesFile::Options o;
    o.storageFormat = juce::PropertiesFile::storeAsXML;
    // With case ignored, "BufferSize" would find "bufferSize" and the check on the key's spelling
    // below would mean nothing.
    o.ignoreCaseOfKeyNames = false;
    juce::PropertiesFile juceFile(juce::File(file.string()), o);
    EXPECT_EQ(juceFile.getIntValue("bufferSize"), 256);
    EXPECT_EQ(juceFile.getValue("recordingFolder"), "/a <b> & \"c\"");
    EXPECT_FALSE(juceFile.containsKey("BufferSize"));
    // And a file JUCE wrote reads back.
    juceFile.setValue("hotkeyKey", 70);
    ASSERT_TRUE(juceFile.saveIfNeeded());
    EXPECT_EQ(openSettingsFile(file)->getIntValue("hotkeyKey"), 70);
}

TEST_F(TraySettings, FirstStartGetsDefaultsAndWritesNothingUntilSaved) {
    AppState s;
    // No file exists yet, so the values below are the built-in defaults.
    auto f = load(s);
    EXPECT_EQ(s.hotkeyModifiers, 6u);
    EXPECT_EQ(s.hotkeyKey, 82);
    EXPECT_EQ(s.daemonMode, "always");
    EXPECT_EQ(s.recordingFolder, home / "Music" / "Kestrelux");
    EXPECT_EQ(s.bufferSize, 512);
    EXPECT_EQ(s.recordingBitDepth, 32);
    EXPECT_TRUE(s.feedbackProtection);
    EXPECT_EQ(s.recordingIndicatorColour, 0xFFE0655Cu);
    // A first start differs from an older file that lacks the hotkey keys: there the load adds the
    // keys to the file object, here the defaults stay in the state until a save.
    EXPECT_FALSE(f->containsKey("hotkeyKey"));
    EXPECT_FALSE(std::filesystem::exists(file));

    saveSettings(*f, s);
    auto again = reopen();
    EXPECT_EQ(again->getIntValue("hotkeyKey"), 82);
    EXPECT_EQ(again->getValue("recordingFolder"), juce::String((home / "Music" / "Kestrelux").string()));
    // 0xFFE0655C is 4292896092 as an unsigned number; written through a signed 32-bit int it would
    // come out as -2071204.
    EXPECT_EQ(again->getValue("recordingIndicatorColour"), "4292896092");
}

TEST_F(TraySettings, LoadTable) {
    // One stored file and the state it must load into. Keys the row leaves out are expected to
    // take their defaults.
    struct Row {
        const char* what;
        std::vector<std::pair<const char*, juce::String>> stored;
        uint32_t mods;
        int32_t key;
        std::string mode;
        uint32_t colour;
        bool hotkeyWritten; // the load itself added the hotkey keys
    };
    // The hotkey rows show the rule: 0 for both parts means the user cleared the hotkey and stays
    // that way, while 0 for just one part is incomplete and that part takes its default. So 4 with
    // 0 loads as 4 with 82, and 0 with 49 loads as 6 with 49.
    const std::vector<Row> rows = {
        {"older file without hotkey keys", {{"bufferSize", "256"}}, 6, 82, "always", 0xFFE0655C, true},
        {"hotkey cleared", {{"hotkeyModifiers", "0"}, {"hotkeyKey", "0"}}, 0, 0, "always", 0xFFE0655C, false},
        {"modifiers without a key",
         {{"hotkeyModifiers", "4"}, {"hotkeyKey", "0"}},
         4,
         82,
         "always",
         0xFFE0655C,
         false},
        {"key without modifiers",
         {{"hotkeyModifiers", "0"}, {"hotkeyKey", "49"}},
         6,
         49,
         "always",
         0xFFE0655C,
         false},
        {"unknown mode",
         {{"daemonMode", "sometimes"}, {"hotkeyKey", "82"}},
         6,
         82,
         "always",
         0xFFE0655C,
         false},
        {"on-demand",
         {{"daemonMode", "on-demand"}, {"hotkeyKey", "82"}},
         6,
         82,
         "on-demand",
         0xFFE0655C,
         false},
        {"colour above 2^31",
         {{"recordingIndicatorColour", "4283215696"}, {"hotkeyKey", "82"}},
         6,
         82,
         "always",
         0xFF4CAF50,
         false},
    };
    for (const auto& r : rows) {
        // Without this, writeOld would add to the file the previous row saved, and that row's keys
        // would leak into this one.
        std::filesystem::remove(file);
        writeOld(r.stored);
        AppState s;
        auto f = load(s);
        EXPECT_EQ(s.hotkeyModifiers, r.mods) << r.what;
        EXPECT_EQ(s.hotkeyKey, r.key) << r.what;
        EXPECT_EQ(s.daemonMode, r.mode) << r.what;
        EXPECT_EQ(s.recordingIndicatorColour, r.colour) << r.what;
        // The keys are looked for in the open file object, before saveSettings runs, so they can
        // only have come from the load.
        if (r.hotkeyWritten) {
            EXPECT_EQ(f->getIntValue("hotkeyModifiers"), 6) << r.what;
            EXPECT_EQ(f->getIntValue("hotkeyKey"), 82) << r.what;
        }
        // The colour goes back as the same unsigned text.
        saveSettings(*f, s);
        // Read as a 64-bit value because these colours do not fit a signed 32-bit int: 0xFF4CAF50
        // is 4283215696, above the limit of 2147483647.
        EXPECT_EQ(reopen()->getValue("recordingIndicatorColour").getLargeIntValue(),
                  static_cast<juce::int64>(r.colour))
            << r.what;
    }
    // The log is not cleared in the loop, so it still holds what the first row, the older file
    // without hotkey keys, caused.
    EXPECT_TRUE(log.contains("pinned to the pre-1.3.0 chord"));
}

TEST_F(TraySettings, OldChosenAppsMoveIntoTheSharedFile) {
    // The old format is one application to a line, identity and name parted by a tab. Of these
    // lines the empty one and the one with a blank identity are dropped, which leaves two, and
    // "vlc" without a name takes its identity as its name.
    writeOld({{"chosenApps", "spotify\tSpotify\n\n  \t ignored\nvlc\t\n"},
              {"sourceChosenApps", "1"},
              {"hotkeyKey", "82"}});
    AppState s;
    auto f = load(s);
    // Nothing has called saveSettings, so finding the choice here shows that the load itself wrote
    // the shared file. The old format has no gain, and both applications get 1.0.
    const auto sel = identity::loadSourceSelection();
    ASSERT_EQ(sel.apps.size(), 2u);
    EXPECT_TRUE(sel.chooseApps);
    EXPECT_EQ(sel.apps[0], (identity::ChosenApp{"spotify", "Spotify", 1.0f}));
    EXPECT_EQ(sel.apps[1], (identity::ChosenApp{"vlc", "vlc", 1.0f}));
    // The old keys go once the choice has moved; left in place, they could be migrated again over
    // a later choice.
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
    // The old keys are the sole copy of the choice when the shared file cannot be written, so the
    // load must not drop them.
    EXPECT_TRUE(f->containsKey("chosenApps"));
    EXPECT_TRUE(f->containsKey("sourceChosenApps"));
    EXPECT_FALSE(log.contains("Source: migrated"));
    // Saved and loaded again from a writable folder, the choice is still there to migrate.
    f->saveIfNeeded();
    kxtest::ScopedEnv writable("LOCALAPPDATA", user.localAppData().string());
    AppState again;
    // Opens the settings file anew, so the migration that now succeeds works from the keys saved a
    // moment ago, not from the first load's state.
    load(again);
    EXPECT_TRUE(again.sourceChosenApps);
    ASSERT_EQ(again.chosenApps.size(), 1u);
    EXPECT_EQ(again.chosenApps[0].identity, "spotify");
}

TEST_F(TraySettings, MigrationIntoAReadOnlyDataFolderKeepsTheKeys) {
    if (::geteuid() == 0)
        GTEST_SKIP() << "root writes into a 0500 folder; the case above covers it";
    writeOld({{"chosenApps", "spotify\tSpotify"}, {"sourceChosenApps", "1"}, {"hotkeyKey", "82"}});
    // The folder has to exist before its mode can be changed. Mode 0500 lets the owner list and
    // enter it but not create a file in it.
    std::filesystem::create_directories(identity::appDataDirectory());
    ::chmod(identity::appDataDirectory().c_str(), 0500);
    // The load runs while the folder is read-only; the mode is put back straight after it, before
    // the checks.
    AppState s;
    auto f = load(s);
    ::chmod(identity::appDataDirectory().c_str(), 0700);
    EXPECT_TRUE(f->containsKey("chosenApps"));
    EXPECT_TRUE(f->containsKey("sourceChosenApps"));
}

TEST_F(TraySettings, SharedSourceChoice) {
    // Chosen mode with no applications reads as system audio.
    identity::SourceSelection empty;
    // This state can lie on disk, since save accepts it; the reading side turns it into system
    // audio.
    empty.chooseApps = true;
    ASSERT_TRUE(empty.save());
    AppState s;
    auto f = load(s);
    EXPECT_FALSE(s.sourceChosenApps);

    // Saving replaces the choice and keeps the input's offset, echo cancellation and gain.
    identity::SourceSelection stored;
    // These three values reach the file after the tray's load, so neither the state nor the open
    // settings file knows them. They survive only if saveSettings works from what the shared file
    // holds now.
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
    const auto sel = identity::loadSourceSelection();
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
    // Moves just the shared file to a place that cannot be made; the settings file lies under the
    // config folder and can still be written.
    kxtest::ScopedEnv local("LOCALAPPDATA", (blocked / "local").string());
    s.recordingBitDepth = 16;
    saveSettings(*f, s);
    EXPECT_TRUE(log.contains("Source: could not write the shared selection file at"));
    EXPECT_EQ(reopen()->getIntValue("recordingBitDepth"), 16);
}

// A plug-in (or the test client) changes the shared choice after the tray last read it; the tray
// then saves for a change of its own. Only what the tray changed goes in: the other program's
// choice stays, and the tray shows it from then on.
TEST_F(TraySettings, AChoiceAnotherProgramMadeSinceTheTrayReadTheFileIsKept) {
    identity::SourceSelection first;
    first.inputId = "mic";
    first.inputName = "Mic";
    ASSERT_TRUE(first.save());
    // The state and the file are loaded once and used for all rows, so a row starts from what the
    // one before it left in both.
    AppState s;
    auto f = load(s);

    struct Row {
        const char* what;
        std::function<void(identity::SourceSelection&)> plugin; // what the other program chose
        std::function<void(AppState&)> tray;                    // what the tray changed, if anything
        std::function<void(const identity::SourceSelection&)> check;
    };
    // The second and third rows depend on that carry-over. In the second the tray still mirrors
    // one application while the file holds two; writing the whole mirror back would lose one. In
    // the third the tray still has the input mixed in from the second row, and must not put that
    // back over the plug-in's input-only choice.
    const std::vector<Row> rows = {
        {"a setting of the tray's own",
         [](identity::SourceSelection& p) {
             p.chooseApps = true;
             p.apps = {{"player.exe", "Player", 0.5f}};
         },
         [](AppState& a) { a.recordingBitDepth = 24; },
         [](const identity::SourceSelection& now) {
             EXPECT_TRUE(now.chooseApps);
             ASSERT_EQ(now.apps.size(), 1u);
             EXPECT_EQ(now.apps[0].identity, "player.exe");
         }},
        {"the tray mixes the input in while the plug-in picks other applications",
         [](identity::SourceSelection& p) {
             p.apps = {{"browser.exe", "Browser", 1.0f}, {"player.exe", "Player", 0.5f}};
         },
         [](AppState& a) { a.sourceInputMixed = true; },
         [](const identity::SourceSelection& now) {
             EXPECT_TRUE(now.inputMix);
             EXPECT_EQ(now.apps.size(), 2u);
             EXPECT_EQ(now.inputId, "mic");
         }},
        {"the plug-in switches to the input alone, the tray changes nothing of the source",
         [](identity::SourceSelection& p) {
             p.inputOnly = true;
             p.inputMix = false;
         },
         [](AppState&) {}, [](const identity::SourceSelection& now) { EXPECT_TRUE(now.inputOnly); }},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        // The other program writes first and the tray's state is not reloaded, so that state is
        // out of date when saveSettings runs.
        ASSERT_TRUE(identity::updateSourceSelection(os::processEnv(), r.plugin));
        r.tray(s);
        saveSettings(*f, s);
        const auto now = identity::loadSourceSelection();
        r.check(now);
        // And the tray mirrors the file.
        EXPECT_EQ(s.chosenApps, now.apps);
        // saveSettings has to bring the other program's changes into the state as well as leave
        // them in the file.
        EXPECT_EQ(s.sourceInputOnly, now.inputOnly);
        EXPECT_EQ(s.sourceInputMixed, now.inputMix);
    }
}

TEST_F(TraySettings, ValuesTheSettingsDoNotOfferFallBackWithOneWarningEach) {
    struct Row {
        const char* key;
        juce::String stored;
        bool warned;
        std::function<void(const AppState&)> check;
    };
    // Rows pair refused values with accepted ones for most keys. A refused value gives the key's
    // default, not the nearest valid one: a bit depth of 20 becomes 32, not 16. The negative rate
    // matters because the field is compared as unsigned, where -44100 would wrap to 4294923196.
    const std::vector<Row> rows = {
        {"recordingSampleRate", "1000", true,
         [](const AppState& s) { EXPECT_EQ(s.recordingSampleRate, 0u); }},
        {"recordingSampleRate", "-44100", true,
         [](const AppState& s) { EXPECT_EQ(s.recordingSampleRate, 0u); }},
        {"recordingSampleRate", "96000", false,
         [](const AppState& s) { EXPECT_EQ(s.recordingSampleRate, 96000u); }},
        {"recordingBitDepth", "20", true, [](const AppState& s) { EXPECT_EQ(s.recordingBitDepth, 32); }},
        {"recordingBitDepth", "16", false, [](const AppState& s) { EXPECT_EQ(s.recordingBitDepth, 16); }},
        {"recordingIndicatorStyle", "7", true,
         [](const AppState& s) { EXPECT_EQ(s.recordingIndicatorStyle, 0); }},
        {"recordingIndicatorColour", "123", true,
         [](const AppState& s) { EXPECT_EQ(s.recordingIndicatorColour, 0xFFE0655Cu); }},
        {"recordingIndicatorColour", "red", true,
         [](const AppState& s) { EXPECT_EQ(s.recordingIndicatorColour, 0xFFE0655Cu); }},
        {"recordingIndicatorColour", "4281255365", false, // Teal (0xff2ec5c5), as the palette offers it
         [](const AppState& s) { EXPECT_EQ(s.recordingIndicatorColour, 0xFF2EC5C5u); }},
        {"hotkeyModifiers", "16", true, [](const AppState& s) { EXPECT_EQ(s.hotkeyModifiers, 6u); }},
        {"hotkeyModifiers", "1", true, [](const AppState& s) { EXPECT_EQ(s.hotkeyModifiers, 6u); }},
        {"hotkeyModifiers", "8", true, [](const AppState& s) { EXPECT_EQ(s.hotkeyModifiers, 6u); }},
        {"hotkeyModifiers", "10", false, [](const AppState& s) { EXPECT_EQ(s.hotkeyModifiers, 10u); }},
        {"hotkeyKey", "300", true, [](const AppState& s) { EXPECT_EQ(s.hotkeyKey, 82); }},
        {"hotkeyKey", "97", true, [](const AppState& s) { EXPECT_EQ(s.hotkeyKey, 82); }},
        {"hotkeyKey", "55", false, [](const AppState& s) { EXPECT_EQ(s.hotkeyKey, 55); }},
        {"bufferSize", "0", true, [](const AppState& s) { EXPECT_EQ(s.bufferSize, 512); }},
        {"bufferSize", "1000000", true, [](const AppState& s) { EXPECT_EQ(s.bufferSize, 512); }},
        {"bufferSize", "256", false, [](const AppState& s) { EXPECT_EQ(s.bufferSize, 256); }},
        {"daemonMode", "sometimes", true, [](const AppState& s) { EXPECT_EQ(s.daemonMode, "always"); }},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(std::string(r.key) + "=" + r.stored.toStdString());
        std::filesystem::remove(file);
        // The count below must cover this row alone.
        log.clear();
        writeOld({{r.key, r.stored}, {"latencyMode", "1"}});
        AppState s;
        auto f = load(s);
        r.check(s);
        // The text up to the opening quote names the key exactly, and the count catches a repeated
        // warning as well as a missing one.
        EXPECT_EQ(log.count(std::string("Settings: ") + r.key + "=\""), r.warned ? 1 : 0) << log.dump();
    }
}

namespace {

// The compressor writes its last bytes when it is destroyed, so the inner block must end before
// the output is read; otherwise the data would be cut short.
std::string zlibOf(const std::string& bytes) {
    juce::MemoryOutputStream out;
    {
        juce::GZIPCompressorOutputStream z(out, 9);
        z.write(bytes.data(), bytes.size());
    }
    return std::string(static_cast<const char*>(out.getData()), out.getDataSize());
}

// Builds the body of JUCE's binary form: a 32-bit little-endian count, then the keys and values in
// turn, each ended by a zero byte. The four-letter mark is left to the caller, because in the
// compressed form it stands outside the compressed data.
std::string binaryProperties(const std::vector<std::pair<std::string, std::string>>& values) {
    juce::MemoryOutputStream out;
    out.writeInt(static_cast<int>(values.size()));
    for (const auto& [k, v] : values) {
        out.writeString(juce::String(k));
        out.writeString(juce::String(v));
    }
    return std::string(static_cast<const char*>(out.getData()), out.getDataSize());
}

} // namespace

// Whatever lies at the settings file's name is read at once, with a bound; a file that cannot be
// used is kept aside as "Kestrelux.settings.damaged" and logged before the defaults are used, and
// the next save writes a good file beside it.
TEST_F(TraySettings, DamagedOrPlantedFilesAreKeptAsideAndTheDefaultsUsed) {
    // The bit depth of 24 differs from the default 32, so a row can tell a file that was read from
    // one that was set aside.
    const std::string good = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<PROPERTIES>\n  <VALUE "
                             "name=\"recordingBitDepth\" val=\"24\"/>\n"
                             "  <VALUE name=\"audioPermissionGranted\" val=\"1\"/>\n</PROPERTIES>\n";
    // A parser that calls itself for each level would go 30000 calls deep here, so the depth has
    // to be limited before such a parser sees the text.
    std::string nested = "<?xml version=\"1.0\"?><PROPERTIES><VALUE name=\"x\">";
    for (int i = 0; i < 30000; ++i)
        nested += "<a>";
    for (int i = 0; i < 30000; ++i)
        nested += "</a>";
    nested += "</VALUE></PROPERTIES>";
    // Entity c grows to 640 characters (8 times 8 times 10), and self refers to itself without
    // end. The expected reason is the document type, so the file is refused for declaring one,
    // whatever its entities would expand to.
    const std::string laughs = "<?xml version=\"1.0\"?><!DOCTYPE p [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b "
                               "\"&a;&a;&a;&a;&a;&a;&a;&a;\">"
                               "<!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;\"><!ENTITY self \"&self;\">]>"
                               "<PROPERTIES><VALUE name=\"recordingFolder\" val=\"&c;&self;\"/></PROPERTIES>";
    struct Row {
        const char* what;
        std::function<void(const std::filesystem::path&)> plant;
        bool damaged;
        const char* why; // in the log line
    };
    // The damaged rows run from broken text through size limits to things that are not plain
    // files. Opening a FIFO with no writer normally blocks, and /dev/zero never ends, so those two
    // would hang a plain read. The first cut falls at byte 80 of 160, inside the first VALUE tag;
    // the second loses just the closing tag.
    const std::vector<Row> rows = {
        {"a good file", [&](const auto& p) { kxtest::writeFile(p, good); }, false, ""},
        {"JUCE's binary form",
         [&](const auto& p) {
             kxtest::writeFile(p, "PROP" + binaryProperties({{"recordingBitDepth", "24"},
                                                             {"audioPermissionGranted", "1"}}));
         },
         false, ""},
        {"JUCE's compressed form",
         [&](const auto& p) {
             kxtest::writeFile(p, "CPRP" + zlibOf(binaryProperties({{"recordingBitDepth", "24"},
                                                                    {"audioPermissionGranted", "1"}})));
         },
         false, ""},
        {"cut off in a tag", [&](const auto& p) { kxtest::writeFile(p, good.substr(0, good.size() / 2)); },
         true, "never ends"},
        {"cut off before its end",
         [&](const auto& p) { kxtest::writeFile(p, good.substr(0, good.rfind("</PROPERTIES>"))); }, true,
         "is not XML"},
        {"empty", [&](const auto& p) { kxtest::writeFile(p, ""); }, true, "is empty"},
        {"entities", [&](const auto& p) { kxtest::writeFile(p, laughs); }, true, "declares a document type"},
        {"30 000 nested elements", [&](const auto& p) { kxtest::writeFile(p, nested); }, true,
         "nest deeper than"},
        {"another document", [&](const auto& p) { kxtest::writeFile(p, "<?xml version=\"1.0\"?><rss/>"); },
         true, "instead of the settings"},
        {"binary that ends early",
         [&](const auto& p) {
             // The count says 5 but a single pair follows. The lengths are given because the
             // literals contain zero bytes, which would otherwise end the strings early.
             kxtest::writeFile(p, "PROP" + std::string("\x05\x00\x00\x00", 4) + std::string("a\0b\0", 4));
         },
         true, "ends after 1 of 5 values"},
        {"compressed to inflate to 64 MiB",
         [&](const auto& p) {
             // The run of equal bytes compresses to a small file, so a limit on the file's size
             // would not catch it; the limit has to apply while inflating.
             kxtest::writeFile(p, "CPRP" + zlibOf(std::string(4, '\x01') + std::string(64 << 20, 'x')));
         },
         true, "inflates past"},
        {"2 MiB", [&](const auto& p) { kxtest::writeFile(p, std::string(2 << 20, ' ')); }, true,
         "larger than"},
        {"a FIFO", [&](const auto& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, true, "FIFO"},
        {"a folder", [&](const auto& p) { std::filesystem::create_directories(p / "x"); }, true, "folder"},
        {"a link to /dev/zero", [&](const auto& p) { std::filesystem::create_symlink("/dev/zero", p); }, true,
         "link"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        std::error_code ec;
        // The last row may have left a folder, a FIFO or a link here. remove_all takes any of
        // these and removes a link itself, not its target. The kept copy goes too, so that one
        // found later belongs to this row.
        std::filesystem::remove_all(file, ec);
        std::filesystem::remove_all(std::filesystem::path(file.string() + ".damaged"), ec);
        std::filesystem::create_directories(file.parent_path());
        r.plant(file);
        log.clear();
        AppState s;
        const auto began = std::chrono::steady_clock::now();
        auto f = load(s);
        EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(20)) << "read with a bound";
        EXPECT_EQ(f->wasDamaged(), r.damaged);
        const auto kept = std::filesystem::path(file.string() + ".damaged");
        if (!r.damaged) {
            EXPECT_EQ(s.recordingBitDepth, 24);
            EXPECT_TRUE(f->getBoolValue("audioPermissionGranted"));
            EXPECT_FALSE(std::filesystem::exists(kept));
            continue;
        }
        EXPECT_EQ(s.recordingBitDepth, 32);
        EXPECT_TRUE(log.contains("is damaged (")) << log.dump();
        EXPECT_TRUE(log.contains(r.why)) << log.dump();
        // symlink_status does not follow links, so a kept link counts as itself whatever it points
        // to.
        EXPECT_TRUE(std::filesystem::symlink_status(kept).type() != std::filesystem::file_type::not_found)
            << "kept aside";
        // The next save writes a good file; what was kept aside stays.
        s.recordingBitDepth = 16;
        saveSettings(*f, s);
        // 16 is neither the default 32 nor the 24 of the good file, so it can only come from this
        // save.
        EXPECT_EQ(reopen()->getIntValue("recordingBitDepth"), 16);
        EXPECT_TRUE(std::filesystem::symlink_status(kept).type() != std::filesystem::file_type::not_found);
    }
}

// In the picker the mode comes first and the applications after: a chosen mode without applications
// reads back from the file as the system mix, and must not make the tray forget its own choice.
TEST_F(TraySettings, TheChosenModeWaitsForItsFirstApplication) {
    AppState s;
    auto f = load(s);
    s.sourceChosenApps = true;
    saveSettings(*f, s);
    // After a save the state normally follows the shared file, which says system mix here; the
    // mode must be spared from that.
    EXPECT_TRUE(s.sourceChosenApps) << "the tray keeps the mode it chose";
    EXPECT_FALSE(identity::loadSourceSelection().chooseApps);
    s.chosenApps = {{"player.exe", "Player", 1.0f}};
    // The mode is not set again: the one kept in the state since the first save now goes to the
    // file together with the application.
    saveSettings(*f, s);
    const auto now = identity::loadSourceSelection();
    EXPECT_TRUE(now.chooseApps);
    ASSERT_EQ(now.apps.size(), 1u);
    EXPECT_EQ(now.apps[0].identity, "player.exe");
}
