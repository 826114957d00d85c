/*
 * Pins the text form of a source selection, then the file that holds it. Tables check reading and
 * writing apart, each row changing a default record, and round trips join the two halves. The file
 * tests work in folders of their own and, for the races, start a helper program twice in parallel.
 * Writers share a lock file that stays beside the target after a save, while readers do without it
 * and must still see whole records.
 */
#include "core/identity/SourceSelection.h"

#include "base/os/FileLock.h"
#include "tests/support/TestSupport.h"

#include <chrono>
#include <cmath>
#include <gtest/gtest.h>
#include <limits>
#include <set>
#include <sys/stat.h>

using namespace kestrelux;
namespace fs = std::filesystem;

namespace {

// A gain of 1 is the default here because it is also what an app line without a third field reads
// as.
identity::ChosenApp app(std::string identity, std::string name, float gain = 1.0f) {
    return identity::ChosenApp{std::move(identity), std::move(name), gain};
}

// Used in failure messages only. Texts stand in quotes so that a stray space or an empty field
// shows.
std::string describe(const identity::SourceSelection& s) {
    std::ostringstream o;
    o << "chooseApps=" << s.chooseApps << " inputOnly=" << s.inputOnly << " id='" << s.inputId << "' name='"
      << s.inputName << "' mix=" << s.inputMix << " offset=" << s.inputOffsetMs
      << " aec=" << s.inputEchoCancel << " gain=" << s.inputGain << " apps=[";
    for (const auto& a : s.apps) {
        o << "{'" << a.identity << "','" << a.name << "'," << a.gain << "}";
    }
    return o.str() + "]";
}

} // namespace

// ---- Reading ---------------------------------------------------------------------------------------

struct ReadCase {
    const char* name;
    const char* text;
    // A row names just the fields its text changes. The whole record is compared, so a field that
    // changes unexpectedly fails the row as well.
    std::function<void(identity::SourceSelection&)> expect; // applied to the defaults
};

// gtest finds this by argument-dependent lookup, so it must stay in the namespace of ReadCase.
// Without it a failing row would be printed as raw bytes.
void PrintTo(const ReadCase& c, std::ostream* os) {
    *os << c.name;
}

class SourceSelectionRead : public ::testing::TestWithParam<ReadCase> {};

TEST_P(SourceSelectionRead, ReadsAsExpected) {
    identity::SourceSelection expected;
    GetParam().expect(expected);
    const auto got = identity::SourceSelection::fromText(GetParam().text);
    EXPECT_EQ(got, expected) << "got      " << describe(got) << "\nexpected " << describe(expected);
}

// The first line gives the mode, trimmed but case-sensitive: "Chosen" leaves the system mix, yet
// the app lines below it are still read. A line made of a tab, the exact word "input" and further
// tab-separated fields describes the input. Other non-blank lines are apps: identity, name, gain.
const ReadCase kReadCases[] = {
    {"EmptyTextIsTheSystemMix", "", [](identity::SourceSelection&) {}},
    {"SystemLine", "system\r\n", [](identity::SourceSelection&) {}},
    {"ChosenWithoutAppsIsTheSystemMix", "chosen\r\n", [](identity::SourceSelection&) {}},
    {"ChosenWithApps", "chosen\r\nplayer.exe\tMusic Player\t0.5000\r\nbrowser.exe\tWeb Browser\r\n",
     [](identity::SourceSelection& s) {
         s.chooseApps = true;
         s.apps = {app("player.exe", "Music Player", 0.5f), app("browser.exe", "Web Browser")};
     }},
    {"InputWithSpacesAndCrLf", "  input  \r\n", [](identity::SourceSelection& s) { s.inputOnly = true; }},
    {"ModeIsCaseSensitive", "Chosen\nplayer\tPlayer\n",
     [](identity::SourceSelection& s) { s.apps = {app("player", "Player")}; }},
    {"LfLineEndsToo", "chosen\nplayer.exe\tPlayer\t0.25\n",
     [](identity::SourceSelection& s) {
         s.chooseApps = true;
         s.apps = {app("player.exe", "Player", 0.25f)};
     }},
    {"FullInputLine",
     "chosen\r\n\tinput\t{dev}\tHeadset Microphone\tmix\toffset=12.5\taec\tgain=0.8000\r\na\tA\r\n",
     [](identity::SourceSelection& s) {
         // After the id and the name, which go by position, the rest of the input line is a set of
         // tokens: two bare flags and two of the form key=number.
         s.chooseApps = true;
         s.apps = {app("a", "A")};
         s.inputId = "{dev}";
         s.inputName = "Headset Microphone";
         s.inputMix = true;
         s.inputOffsetMs = 12.5f;
         s.inputEchoCancel = true;
         s.inputGain = 0.8f;
     }},
    {"MixIsOffInInputMode", "input\n\tinput\tid\tname\tmix\n",
     [](identity::SourceSelection& s) {
         // The text says "mix", but inputMix stays false: with the input as the only source there
         // is nothing to mix it into. The writer keeps the same rule in InputOnlyNeverWritesMix.
         s.inputOnly = true;
         s.inputId = "id";
         s.inputName = "name";
     }},
    {"InputLineWithOnlyTheWordInput", "system\n\tinput\n", [](identity::SourceSelection&) {}},
    {"InputLineOfAnotherKindIsIgnored", "system\n\toutput\tid\tname\tmix\n",
     [](identity::SourceSelection&) {}},
    {"TrimmedInputWordDoesNotCount", "system\n\t input\tid\tname\tmix\n", [](identity::SourceSelection&) {}},
    {"LaterInputLinesWinButFlagsStay", "system\n\tinput\tfirst\tFirst\tmix\taec\n\tinput\tsecond\tSecond\n",
     [](identity::SourceSelection& s) {
         // Id and name are overwritten by each input line, while a flag is only ever switched on.
         // The second line has neither "mix" nor "aec", and that does not clear what the first one
         // set.
         s.inputId = "second";
         s.inputName = "Second";
         s.inputMix = true;
         s.inputEchoCancel = true;
     }},
    {"IdentityAloneNamesItself", "chosen\nplayer.exe\n",
     [](identity::SourceSelection& s) {
         s.chooseApps = true;
         s.apps = {app("player.exe", "player.exe")};
     }},
    {"BlankAndSpaceLinesAreDropped", "chosen\n\n   \n\r\nplayer.exe\t\n",
     [](identity::SourceSelection& s) {
         // The last line ends in a tab, so its name field is present but empty. That falls back to
         // the identity just as a missing field does.
         s.chooseApps = true;
         s.apps = {app("player.exe", "player.exe")};
     }},
    {"FourthFieldIsIgnored", "chosen\np\tP\t0.3\textra\n",
     [](identity::SourceSelection& s) {
         s.chooseApps = true;
         s.apps = {app("p", "P", 0.3f)};
     }},
    {"BadAppGainsReadAsOne", "chosen\na\tA\t2\nb\tB\t-1\nc\tC\tloud\nd\tD\t\n",
     [](identity::SourceSelection& s) {
         // Out of range is not clamped on reading: 2 and -1 both give 1, as do a word and an empty
         // field. The writer differs and turns -1 into 0.
         s.chooseApps = true;
         s.apps = {app("a", "A"), app("b", "B"), app("c", "C"), app("d", "D")};
     }},
    {"DuplicatesStay", "chosen\na\tA\na\tA\n",
     [](identity::SourceSelection& s) {
         // Reading does not merge equal lines, so the list keeps its length and order.
         s.chooseApps = true;
         s.apps = {app("a", "A"), app("a", "A")};
     }},
    {"FieldsAreTrimmed", "chosen\n  a.exe  \t  App A  \t 0.5 \n",
     [](identity::SourceSelection& s) {
         // App fields lose the spaces around them. The word "input" gets no such leniency: with a
         // space before it, the line is dropped altogether.
         s.chooseApps = true;
         s.apps = {app("a.exe", "App A", 0.5f)};
     }},
};

// The row's name becomes part of the test's name, so gtest needs it to be unique and free of
// spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(Table, SourceSelectionRead, ::testing::ValuesIn(kReadCases),
                         [](const ::testing::TestParamInfo<ReadCase>& row) { return row.param.name; });

TEST(SourceSelection, InputOptionTokensReadAsNumbersWithinTheirRules) {
    struct Row {
        const char* token;
        float gain;
        float offsetMs;
    };
    // The leading number counts and what follows is ignored, so "0.25xyz" gives 0.25 and "2,5"
    // gives 2. A gain outside 0 to 1 falls back to 1. An offset may be negative, but one that is
    // not finite, or too large for a float such as 1e60, falls back to 0.
    const Row rows[] = {
        {"gain=0.25", 0.25f, 0.0f},   {"gain=0.25xyz", 0.25f, 0.0f}, {"gain=+0.5", 0.5f, 0.0f},
        {"gain=1.5", 1.0f, 0.0f},     {"gain=-0.2", 1.0f, 0.0f},     {"gain=abc", 1.0f, 0.0f},
        {"gain=nan", 1.0f, 0.0f},     {"gain=", 1.0f, 0.0f},         {"offset=-37.5", 1.0f, -37.5f},
        {"offset=1e2", 1.0f, 100.0f}, {"offset=", 1.0f, 0.0f},       {"offset", 1.0f, 0.0f},
        {"offset=inf", 1.0f, 0.0f},   {"offset=nan", 1.0f, 0.0f},    {"offset=1e60", 1.0f, 0.0f},
        {"offset=2,5", 1.0f, 2.0f},   {" offset=3 ", 1.0f, 3.0f},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.token);
        // The token goes in behind an id and a name because those two fields are taken by
        // position; any earlier it would be read as one of them.
        const auto s =
            identity::SourceSelection::fromText(std::string("system\n\tinput\tid\tn\t") + r.token + "\n");
        EXPECT_EQ(s.inputId, "id");
        // Both numbers are checked for every token, so a bad gain must not disturb the offset, nor
        // the other way round.
        EXPECT_EQ(s.inputGain, r.gain);
        EXPECT_EQ(s.inputOffsetMs, r.offsetMs);
    }
}

// ---- Writing ---------------------------------------------------------------------------------------

struct WriteCase {
    const char* name;
    std::function<void(identity::SourceSelection&)> make; // applied to the defaults
    // Compared byte for byte, including the CR LF ends, which the writer uses although the reader
    // also takes a bare LF.
    const char* text;
};

void PrintTo(const WriteCase& c, std::ostream* os) {
    *os << c.name;
}

class SourceSelectionWrite : public ::testing::TestWithParam<WriteCase> {};

TEST_P(SourceSelectionWrite, WritesExactly) {
    identity::SourceSelection s;
    GetParam().make(s);
    EXPECT_EQ(s.toText(), GetParam().text);
}

const WriteCase kWriteCases[] = {
    {"Defaults", [](identity::SourceSelection&) {}, "system\r\n"},
    {"ChosenWithoutAppsWritesSystem", [](identity::SourceSelection& s) { s.chooseApps = true; },
     "system\r\n"},
    {"FullExample",
     [](identity::SourceSelection& s) {
         s.chooseApps = true;
         // Gains are written with four decimals, 0.5 as "0.5000". A gain of 1 is the reader's
         // default, so the browser line ends after its name.
         s.apps = {app("player.exe", "Music Player", 0.5f), app("browser.exe", "Web Browser")};
         s.inputId = "{dev}";
         s.inputName = "Headset Microphone";
         s.inputMix = true;
         s.inputOffsetMs = 12.5f;
         s.inputEchoCancel = true;
         s.inputGain = 0.8f;
     },
     "chosen\r\n\tinput\t{dev}\tHeadset Microphone\tmix\toffset=12.5\taec\tgain=0.8000\r\n"
     "player.exe\tMusic Player\t0.5000\r\nbrowser.exe\tWeb Browser\r\n"},
    {"InputOnlyNeverWritesMix",
     [](identity::SourceSelection& s) {
         // Id and name are empty but still written as empty fields. Three tabs therefore stand
         // before "offset=-40"; with fewer, the reader would take the offset for the id or the
         // name.
         s.inputOnly = true;
         s.inputMix = true;
         s.inputOffsetMs = -40.0f;
     },
     "input\r\n\tinput\t\t\toffset=-40\r\n"},
    {"AnInputThatIsOffKeepsItsSettings",
     [](identity::SourceSelection& s) {
         // No device is chosen and mix is off, yet one setting that differs from its default is
         // enough to get an input line. With all defaults, as in the first row, there is none.
         s.inputOffsetMs = 5.0f;
         s.inputEchoCancel = true;
         s.inputGain = 0.5f;
     },
     "system\r\n\tinput\t\t\toffset=5\taec\tgain=0.5000\r\n"},
    {"AnInputThatIsOffKeepsItsName", [](identity::SourceSelection& s) { s.inputName = "USB Mic"; },
     "system\r\n\tinput\t\tUSB Mic\r\n"},
    {"AppGains",
     [](identity::SourceSelection& s) {
         s.chooseApps = true;
         // -1 is clamped to 0 and written. 2 and NaN end up without a gain field, like 1 itself,
         // and so read back as 1.
         s.apps = {app("a", "A", 0.5f), app("b", "B", -1.0f), app("c", "C", 1.0f), app("d", "D", 2.0f),
                   app("e", "E", std::numeric_limits<float>::quiet_NaN())};
     },
     "chosen\r\na\tA\t0.5000\r\nb\tB\t0.0000\r\nc\tC\r\nd\tD\r\ne\tE\r\n"},
    {"EmptyNameWritesTheIdentityAndEmptyIdentityIsSkipped",
     [](identity::SourceSelection& s) {
         // An app without an identity has nothing to be matched by and gets no line. One without a
         // name is written with its identity twice.
         s.chooseApps = true;
         s.apps = {app("", "Nobody"), app("x.exe", "")};
     },
     "chosen\r\nx.exe\tx.exe\r\n"},
    {"TabsAndLineEndsInTextsBecomeSpaces",
     [](identity::SourceSelection& s) {
         // Tabs separate fields and line ends separate records, so either one inside a text would
         // split it on the next read. Each such character becomes one space, which is why CR LF
         // leaves two in "Line  Break". These texts do not come back unchanged.
         s.chooseApps = true;
         s.apps = {app("evil\tname.exe", "Line\r\nBreak")};
         s.inputId = "id\twith\ttabs";
         s.inputName = "Mic\n2";
         s.inputMix = true;
     },
     "chosen\r\n\tinput\tid with tabs\tMic 2\tmix\r\nevil name.exe\tLine  Break\r\n"},
    {"SmallAndNanOffsets",
     [](identity::SourceSelection& s) {
         // A tiny offset is written in exponent form and not rounded away to zero, so the token is
         // still there.
         s.inputId = "d";
         s.inputOffsetMs = 1e-7f;
     },
     "system\r\n\tinput\td\t\toffset=1e-07\r\n"},
    {"NegativeInputGainIsClampedToZero",
     [](identity::SourceSelection& s) {
         // Clamping here matters because of the reader: "gain=-3" would read back as full volume,
         // while "gain=0.0000" reads back as silence.
         s.inputId = "d";
         s.inputGain = -3.0f;
     },
     "system\r\n\tinput\td\t\tgain=0.0000\r\n"},
};

INSTANTIATE_TEST_SUITE_P(Table, SourceSelectionWrite, ::testing::ValuesIn(kWriteCases),
                         [](const ::testing::TestParamInfo<WriteCase>& row) { return row.param.name; });

TEST(SourceSelection, RecordsWithinTheRulesSurviveARoundTrip) {
    identity::SourceSelection a;
    a.chooseApps = true;
    a.apps = {app("player.exe", "Music Player", 0.125f), app("браузер.exe", "Браузер ✓"),
              app("x", "x", 0.0f)};
    a.inputId = "{0.0.1.00000000}.{abc}";
    a.inputName = "USB Mic (2- Device)";
    a.inputMix = true;
    a.inputOffsetMs = -12.25f;
    a.inputEchoCancel = true;
    a.inputGain = 0.3333f;

    identity::SourceSelection b;
    b.inputOnly = true;
    b.inputId = "dev";
    // Zero has to survive as zero and not be mistaken for a missing gain, which would read as 1.
    b.inputGain = 0.0f;

    identity::SourceSelection c; // the system mix with apps remembered
    c.apps = {app("a.exe", "A")};

    for (const auto* s : {&a, &b, &c}) {
        const auto back = identity::SourceSelection::fromText(s->toText());
        EXPECT_EQ(back, *s) << describe(back);
    }
}

TEST(SourceSelection, NanOffsetIsWrittenAndReadsBackAsZero) {
    identity::SourceSelection s;
    s.inputId = "d";
    s.inputOffsetMs = std::numeric_limits<float>::quiet_NaN();
    // NaN never equals itself, so comparing whole records could not show this. The token is
    // checked in the text and the reader's fallback to 0 separately.
    EXPECT_NE(s.toText().find("offset=nan"), std::string::npos);
    EXPECT_EQ(identity::SourceSelection::fromText(s.toText()).inputOffsetMs, 0.0f);
}

// ---- The file ----------------------------------------------------------------------------------------

namespace {

// Lists one level only, folders included. Comparing the whole set makes a leftover temporary file
// fail a test whatever it is called.
std::set<std::string> filesIn(const fs::path& dir) {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir))
        names.insert(e.path().filename().string());
    return names;
}

} // namespace

TEST(SourceSelectionFile, MissingFileGivesTheDefaultsAndSaveCreatesTheFolder) {
    kxtest::IsolatedUser user;
    EXPECT_EQ(identity::sourceSelectionFile(), user.dataDir() / "source-selection");
    EXPECT_EQ(identity::sourceSelectionPath(), (user.dataDir() / "source-selection").string());
    // Checked after both path calls and before the first save, so working out the path must not
    // create the folder.
    EXPECT_FALSE(fs::exists(user.dataDir()));
    EXPECT_EQ(identity::loadSourceSelection(), identity::SourceSelection{});

    identity::SourceSelection s;
    s.chooseApps = true;
    s.apps = {app("player.exe", "Player", 0.5f)};
    ASSERT_TRUE(s.save());
    EXPECT_EQ(kxtest::readFile(identity::sourceSelectionFile()), "chosen\r\nplayer.exe\tPlayer\t0.5000\r\n");
    EXPECT_EQ(identity::loadSourceSelection(), s);
    // Only the file itself is left in the folder, beside the writers' lock.
    EXPECT_EQ(filesIn(user.dataDir()), (std::set<std::string>{"source-selection", "source-selection.lock"}));
}

TEST(SourceSelectionFile, FailedSaveKeepsThePreviousFileAndLeavesNoTemporaryFile) {
    kxtest::IsolatedUser user;
    // The first record differs from the defaults, so finding it again later proves the old file
    // survived; a lost file would read as the defaults.
    identity::SourceSelection first;
    first.inputOnly = true;
    ASSERT_TRUE(first.save());
    // A folder the writer may not create files in.
    fs::permissions(user.dataDir(), fs::perms::owner_read | fs::perms::owner_exec, fs::perm_options::replace);
    identity::SourceSelection second;
    second.chooseApps = true;
    second.apps = {app("a", "A")};
    const bool saved = second.save();
    // Full access is restored before anything is checked, since the load, the listings and the
    // clean-up below need it even when an expectation fails.
    fs::permissions(user.dataDir(), fs::perms::owner_all, fs::perm_options::replace);
    if (::geteuid() != 0) { // root writes anyway
        EXPECT_FALSE(saved);
        EXPECT_EQ(identity::loadSourceSelection(), first);
    }
    // The target being a folder makes the final step fail.
    const auto elsewhere = user.root() / "elsewhere" / "source-selection";
    // This creates a folder under the target's own name, not just its parent.
    fs::create_directories(elsewhere);
    EXPECT_FALSE(second.saveTo(elsewhere));
    EXPECT_TRUE(fs::is_directory(elsewhere));
    // The lock file is expected even though the save failed: it is made on the way and left in
    // place. A temporary file would show up as a third name.
    EXPECT_EQ(filesIn(elsewhere.parent_path()),
              (std::set<std::string>{"source-selection", "source-selection.lock"}));
    EXPECT_EQ(filesIn(user.dataDir()), (std::set<std::string>{"source-selection", "source-selection.lock"}));
}

TEST(SourceSelectionFile, TwoProcessesSavingAtOnceNeverLeaveAMixedFile) {
    kxtest::IsolatedUser user;
    constexpr int kSaves = 300;
    // Each helper saves 300 complete records under its own tag. Both run at once, against each
    // other and against the reads below.
    kxtest::ChildProcess a(KX_SELECTION_SAVER, {"alpha", std::to_string(kSaves)});
    kxtest::ChildProcess b(KX_SELECTION_SAVER, {"beta", std::to_string(kSaves)});
    // Meanwhile read as the daemon and the tray do: every read must be one whole record of one writer.
    int reads = 0;
    std::set<std::string> seen;
    while (a.running() || b.running()) {
        const auto s = identity::loadSourceSelection();
        ++reads;
        if (s == identity::SourceSelection{}) {
            continue; // before the first save
        }
        // The helper puts three apps in each record and the same mark in every name and id. Fewer
        // apps would mean a cut-off file, a differing mark a blend of two saves.
        ASSERT_EQ(s.apps.size(), 3u) << describe(s);
        const std::string tag = s.inputName; // "<writer>-<n>"
        seen.insert(tag.substr(0, tag.find('-')));
        for (const auto& x : s.apps) {
            ASSERT_EQ(x.name, tag) << "a line of another save: " << describe(s);
        }
        ASSERT_EQ(s.inputId, tag) << describe(s);
    }
    // The helper stops with 1 at its first failed save, so 0 means that all 300 went through.
    EXPECT_EQ(a.waitExit(std::chrono::seconds(60)), 0);
    EXPECT_EQ(b.waitExit(std::chrono::seconds(60)), 0);
    EXPECT_GT(reads, 0);
    const auto last = identity::loadSourceSelection();
    // Which writer comes last is open, but the file must hold the final record of one of them,
    // "alpha-299" or "beta-299".
    EXPECT_TRUE(last.inputName == "alpha-" + std::to_string(kSaves - 1) ||
                last.inputName == "beta-" + std::to_string(kSaves - 1))
        << describe(last);
    // Every temporary file was renamed or removed; beside the file only the writers' lock.
    EXPECT_EQ(filesIn(user.dataDir()), (std::set<std::string>{"source-selection", "source-selection.lock"}));
}

// Two programs each changing the file as every writer does (read, change, write back) under the
// writers' lock: no change of one is written over by the other's older copy.
TEST(SourceSelectionFile, TwoProcessesChangingTheFileAtOnceLoseNoChange) {
    kxtest::IsolatedUser user;
    constexpr int kChanges = 300;
    identity::SourceSelection start;
    // Values the helpers never touch. They would be lost if a change wrote a fresh record instead
    // of the one it had read.
    start.inputId = "mic";
    start.inputMix = true;
    ASSERT_TRUE(start.save());
    kxtest::ChildProcess a(KX_SELECTION_SAVER, {"alpha", std::to_string(kChanges), "increment"});
    kxtest::ChildProcess b(KX_SELECTION_SAVER, {"beta", std::to_string(kChanges), "increment"});
    EXPECT_EQ(a.waitExit(std::chrono::seconds(120)), 0);
    EXPECT_EQ(b.waitExit(std::chrono::seconds(120)), 0);
    const auto last = identity::loadSourceSelection();
    // Each change adds exactly 1, so two times 300 must give 600. If one writer read before the
    // other's write and wrote after it, the sum would fall short. Whole numbers of this size are
    // exact in a float, so plain equality will do.
    EXPECT_EQ(last.inputOffsetMs, 2.0f * kChanges) << "every change of both writers is in the file";
    EXPECT_EQ(last.inputId, "mic") << "and what neither changed stayed";
    EXPECT_TRUE(last.inputMix);
}

TEST(SourceSelectionFile, AChangeWaitsForTheWritersLockAndGivesUpOnAHungWriter) {
    kxtest::IsolatedUser user;
    identity::SourceSelection start;
    start.inputGain = 0.5f;
    start.inputId = "mic";
    ASSERT_TRUE(start.save());
    // The lock is held by this same process, so the test relies on FileLock also shutting out a
    // second holder within one process.
    kestrelux::os::FileLock held;
    ASSERT_TRUE(held.acquire(identity::sourceSelectionLockFile(identity::sourceSelectionFile()),
                             kestrelux::os::FileLock::Mode::Wait));
    // A writer that holds the lock for good: the change gives up (within the generous guard) and
    // leaves the file as it was.
    const auto began = std::chrono::steady_clock::now();
    EXPECT_FALSE(identity::updateSourceSelection(kestrelux::os::processEnv(),
                                                 [](identity::SourceSelection& s) { s.inputGain = 0.25f; }));
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(30));
    // The lock is still held here: reading does not wait for writers.
    EXPECT_EQ(identity::loadSourceSelection().inputGain, 0.5f);
    // Released, the change goes in and the result is what the file holds.
    held.release();
    identity::SourceSelection now;
    ASSERT_TRUE(identity::updateSourceSelection(
        kestrelux::os::processEnv(), [](identity::SourceSelection& s) { s.inputGain = 0.25f; }, &now));
    EXPECT_EQ(now.inputGain, 0.25f);
    // The callback sets only the gain, so the id shows that the change was applied to the record
    // in the file.
    EXPECT_EQ(now.inputId, "mic");
    EXPECT_EQ(identity::loadSourceSelection(), now);
}

// ---- What else may lie at the file's name ------------------------------------------------------------

// Every one of these once held a reader up (a FIFO for good, /dev/zero until memory ran out, a sparse
// file for seconds) or let a bad name through. Each reads at once, as the defaults or the file's values.
TEST(SourceSelectionFile, HostileFilesReadAtOnceAsDefaultsOrTheirValues) {
    kxtest::TempDir tmp;
    const fs::path data = tmp / "Kestrelux";
    fs::create_directories(data);
    const fs::path file = data / identity::kSourceSelectionFileName;
    // A valid selection on purpose. If the link to it were followed, the result would have an app
    // and differ from the defaults.
    kxtest::writeFile(tmp / "outside", "chosen\nplayer.exe\tPlayer\n");
    struct Case {
        const char* name;
        std::function<void()> plant;
        std::function<void(identity::SourceSelection&)> expect; // applied to the defaults
    } cases[] = {
        {"FIFO", [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }, [](identity::SourceSelection&) {}},
        {"link to /dev/zero", [&] { fs::create_symlink("/dev/zero", file); },
         [](identity::SourceSelection&) {}},
        {"link out of the data folder", [&] { fs::create_symlink(tmp / "outside", file); },
         [](identity::SourceSelection&) {}},
        {"link inside the data folder",
         [&] {
             // The link is relative and its target lies in the same folder, which makes it
             // acceptable, unlike the link to "outside".
             kxtest::writeFile(data / "saved", "input\n\tinput\tmic-1\tMic\n");
             fs::create_symlink("saved", file);
         },
         [](identity::SourceSelection& s) {
             s.inputOnly = true;
             s.inputId = "mic-1";
             s.inputName = "Mic";
         }},
        {"sparse 512 MiB file",
         [&] {
             kxtest::writeFile(file, "input\n");
             // Growing the file keeps its first line, so a reader that merely stopped at its limit
             // would still report input mode. The defaults show that the file is refused as a
             // whole.
             fs::resize_file(file, 512ull << 20);
         },
         [](identity::SourceSelection&) {}},
        {"one byte over the bound",
         [&] {
             // "input\n" takes 6 bytes, so the filler brings the total to the limit plus one.
             kxtest::writeFile(file,
                               "input\n" + std::string(identity::kSourceSelectionMaxBytes - 6 + 1, '#'));
         },
         [](identity::SourceSelection&) {}},
        {"exactly the bound",
         [&] {
             kxtest::writeFile(file, "input\n" + std::string(identity::kSourceSelectionMaxBytes - 6, '#'));
         },
         [](identity::SourceSelection& s) {
             // At the limit the file is read in full. The filler is an ordinary line to the
             // reader, hence one app whose name repeats its identity.
             s.inputOnly = true;
             s.apps.push_back({std::string(identity::kSourceSelectionMaxBytes - 6, '#'),
                               std::string(identity::kSourceSelectionMaxBytes - 6, '#'), 1.0f});
         }},
        {"directory", [&] { fs::create_directory(file); }, [](identity::SourceSelection&) {}},
        {"bad UTF-8",
         [&] {
             kxtest::writeFile(
                 file,
                 "chosen\n\tinput\tmic\xff\tMic \xc0\xaf\tmix\nplay\xe2\x82.exe\tPlayer \xed\xa0\x80\n");
         },
         [](identity::SourceSelection& s) {
             s.chooseApps = true;
             s.inputMix = true;
             // EF BF BD is the UTF-8 form of U+FFFD, and each bad byte gets one of its own: one
             // for FF, two for C0 AF, two for the cut-off E2 82 and three for the surrogate ED A0
             // 80. The tabs and text around them stay intact.
             s.inputId = "mic\xEF\xBF\xBD";
             s.inputName = "Mic \xEF\xBF\xBD\xEF\xBF\xBD";
             s.apps.push_back(
                 {"play\xEF\xBF\xBD\xEF\xBF\xBD.exe", "Player \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD", 1.0f});
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ec;
        // Clears what the previous case planted, folders included. For a link only the link goes,
        // so the outside file stays.
        fs::remove_all(file, ec);
        c.plant();
        identity::SourceSelection expected;
        c.expect(expected);
        const auto started = std::chrono::steady_clock::now();
        const identity::SourceSelection got = identity::loadSourceSelectionFrom(file);
        const auto ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
        EXPECT_EQ(got, expected) << describe(got);
        // The time is only noted in the test report; no limit is checked here.
        RecordProperty(std::string("ms_") + c.name, static_cast<int>(ms.count()));
    }
}
