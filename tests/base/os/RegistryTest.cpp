/*
 * Drives a registry kept as a text file: values go in through a store's setters, are saved and
 * loaded again, and are compared by key, name and type. Hand-written lines go straight to the
 * parser to show which ones are dropped and counted. The setters are held to the same line rules
 * as the reader, so whatever is accepted can be read back. Updates run a callback between loading
 * and saving, and they are checked against unreadable files and against writers in several
 * processes.
 */
#include "base/os/Registry.h"

#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>
#include <map>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace kestrelux::os;

namespace {

// The map is captured by copy, so the returned lookup stays valid after the argument is gone. An
// absent name gives nullopt, which is not the same as a variable set to an empty string.
EnvLookup fakeEnv(std::map<std::string, std::string> vars) {
    return [vars](const std::string& name) -> std::optional<std::string> {
        auto it = vars.find(name);
        if (it == vars.end())
            return std::nullopt;
        return it->second;
    };
}

} // namespace

TEST(RegistryTest, TypedValuesRoundTripThroughTheFile) {
    // Has to exist before userRegistryPath() is called, as the path is expected below this
    // object's configHome().
    kxtest::IsolatedUser user;
    const auto file = userRegistryPath();
    EXPECT_EQ(file, user.configHome() / "Kestrelux" / "registry");

    RegistryStore store(file);
    // Holds single backslashes, a real tab, a CR LF pair and, at the end, a backslash followed by
    // the letter t. If escaping and unescaping did not mirror each other exactly, those last two
    // characters would come back as a tab.
    const std::string awkward = "C:\\Tools\\a\tb\r\nc\\t";
    ASSERT_TRUE(store.setString("Software\\Kestrelux", "TrayExe", awkward));
    // An empty value name is legal and names a value of its own, whereas an empty key is refused.
    ASSERT_TRUE(store.setString("Software\\Kestrelux", "", "default value"));
    // Above the signed 32-bit maximum of 2,147,483,647, so a signed conversion on the way would
    // show. The 64-bit value below likewise exceeds the signed 64-bit maximum.
    ASSERT_TRUE(store.setU32("Software\\Kestrelux", "Count", 4'000'000'000u));
    ASSERT_TRUE(store.setU64("Software\\Kestrelux\\Sub", "Big", 18'000'000'000'000'000'000ull));
    ASSERT_TRUE(store.save());

    struct stat st {};
    ASSERT_EQ(::stat(file.parent_path().c_str(), &st), 0);
    // The mask removes the file type bits that stat also reports. What is left must give the owner
    // full access and everyone else none.
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // A separate store, so the values below come from the file and not from the memory of the one
    // that saved them.
    const RegistryStore back = userRegistry();
    EXPECT_EQ(back.rejectedLines(), 0u);
    EXPECT_EQ(back.readString("Software\\Kestrelux", "TrayExe"), awkward);
    EXPECT_EQ(back.readString("SOFTWARE\\kestrelux", "trayexe"), awkward) << "names ignore letter case";
    EXPECT_EQ(back.readString("Software\\Kestrelux", ""), "default value");
    EXPECT_EQ(back.readU32("Software\\Kestrelux", "Count"), 4'000'000'000u);
    EXPECT_EQ(back.readU64("Software\\Kestrelux\\Sub", "Big"), 18'000'000'000'000'000'000ull);

    // Absent values and values of another type are not readable.
    EXPECT_FALSE(back.readString("Software\\Kestrelux", "Missing"));
    EXPECT_FALSE(back.readString("Software\\Kestrelux", "Count"));
    EXPECT_FALSE(back.readU32("Software\\Kestrelux", "TrayExe"));
    // Reads do not widen: a 32-bit value is no 64-bit value, even though its number would fit.
    EXPECT_FALSE(back.readU64("Software\\Kestrelux", "Count"));

    // Only the target remains: no temporary files beside it.
    int files = 0;
    // The iterator leaves out "." and "..", so a count of 1 means the registry file alone.
    for (const auto& e : std::filesystem::directory_iterator(file.parent_path())) {
        (void)e;
        ++files;
    }
    EXPECT_EQ(files, 1);
}

TEST(RegistryTest, SettingReplacesAndRemovingForgets) {
    RegistryStore store;
    ASSERT_TRUE(store.setU32("K", "V", 1));
    // K/V and k/v are the same value, so this replaces both the number and its type, and the store
    // still holds one entry.
    ASSERT_TRUE(store.setString("k", "v", "now text"));
    EXPECT_EQ(store.values().size(), 1u);
    EXPECT_EQ(store.readString("K", "V"), "now text");
    EXPECT_TRUE(store.remove("K", "V"));
    // The result of remove tells whether there was something to remove, hence false the second
    // time.
    EXPECT_FALSE(store.remove("K", "V"));
    EXPECT_FALSE(store.readString("K", "V"));

    // Names that would break a line are refused.
    EXPECT_FALSE(store.setString("Key\twith tab", "V", "x"));
    // A tab separates fields, a line end closes the entry and a leading # marks a comment. Names
    // containing these would be read back as something else.
    EXPECT_FALSE(store.setString("Key", "V\n", "x"));
    EXPECT_FALSE(store.setString("", "V", "x"));
    EXPECT_FALSE(store.setString("#comment", "V", "x"));
    EXPECT_TRUE(store.values().empty());
    EXPECT_FALSE(store.save()) << "a store bound to no file cannot be saved";
}

TEST(RegistryTest, MalformedLinesAreSkippedAndTheRestIsRead) {
    // The lines C to M are the 11 rejected ones. The comment and the blank line are not counted,
    // nor is the first A line, which is valid and merely replaced. A, B and N remain, which makes
    // 3 values. CR LF and plain LF endings are mixed, and both are accepted.
    const std::string content = "# comment\r\n"
                                "Good\tA\tsz\tfirst\r\n"
                                "\n"
                                "Good\tB\tdword\t42\n"
                                "Good\tC\tdword\t4294967296\n" // beyond 32 bits
                                "Good\tD\tdword\t-1\n"         // not unsigned
                                "Good\tE\tdword\t12x\n"        // trailing junk
                                "Good\tF\tqword\t\n"           // no number
                                "Good\tG\tsz\tbad\\q escape\n" // unknown escape
                                "Good\tH\tsz\tends in \\\n"    // dangling backslash
                                "Good\tI\tbinary\t00ff\n"      // unknown type
                                "Good\tJ\tsz\n"                // missing data field
                                "\tK\tsz\tno key\n"            // empty key
                                "Good\tL\tsz\ttoo\tmany\n"     // extra field
                                "Good\tM\tsz\t" +
                                std::string("nul\0inside", 10) + "\n" +
                                "Good\tA\tsz\tsecond\n"                 // later line wins
                                "Good\tN\tqword\t18446744073709551615"; // no final line end
    size_t rejected = 0;
    const auto values = RegistryStore::parse(content, &rejected);
    EXPECT_EQ(rejected, 11u);
    ASSERT_EQ(values.size(), 3u);
    RegistryStore store;
    for (const auto& v : values) {
        if (v.type == RegistryType::String) {
            store.setString(v.key, v.name, v.text);
        } else if (v.type == RegistryType::U32) {
            // The narrowing loses nothing: the parser has already rejected a dword above
            // 4294967295, as line C shows.
            store.setU32(v.key, v.name, static_cast<uint32_t>(v.number));
        } else {
            store.setU64(v.key, v.name, v.number);
        }
    }
    EXPECT_EQ(store.readString("Good", "A"), "second");
    EXPECT_EQ(store.readU32("Good", "B"), 42u);
    EXPECT_EQ(store.readU64("Good", "N"), UINT64_MAX);
}

TEST(RegistryTest, UnreadableFilesReadAsEmpty) {
    kxtest::TempDir tmp;
    // Missing.
    EXPECT_TRUE(RegistryStore::load(tmp / "missing").values().empty());
    // A folder.
    std::filesystem::create_directory(tmp / "dir");
    EXPECT_TRUE(RegistryStore::load(tmp / "dir").values().empty());
    // Too big: refused whole rather than read in part.
    std::string big = "K\tV\tsz\tx\n";
    // The 9-byte first line is valid by itself and the filler takes the file 9 bytes past the cap.
    // A partial read would therefore show up as a value.
    big += std::string(RegistryStore::kMaxFileBytes, '#');
    kxtest::writeFile(tmp / "big", big);
    EXPECT_TRUE(RegistryStore::load(tmp / "big").values().empty());
    // A line over the limit is skipped, the next one read.
    kxtest::writeFile(tmp / "long",
                      "K\tV\tsz\t" + std::string(RegistryStore::kMaxLineBytes, 'x') + "\nK\tW\tdword\t7\n");
    const auto store = RegistryStore::load(tmp / "long");
    EXPECT_FALSE(store.readString("K", "V"));
    EXPECT_EQ(store.readU32("K", "W"), 7u);
    EXPECT_EQ(store.rejectedLines(), 1u);
}

TEST(RegistryTest, AnUpdateNeverReplacesAFileItCouldNotRead) {
    kxtest::TempDir tmp;
    std::string big = "K\tV\tsz\tkept\n";
    big += std::string(RegistryStore::kMaxFileBytes, '#');
    kxtest::writeFile(tmp / "big", big);
    std::filesystem::create_directory(tmp / "dir");
    for (const char* name : {"big", "dir"}) {
        SCOPED_TRACE(name);
        // Starts at 0 so that a non-zero value afterwards must come from the failed update.
        int error = 0;
        EXPECT_FALSE(RegistryStore::update(
            tmp / name, [](RegistryStore& s) { return s.setU32("K", "W", 1); }, &error));
        EXPECT_NE(error, 0);
    }
    // Compared in full: the refused update must not have shortened or rewritten a single byte.
    EXPECT_EQ(kxtest::readFile(tmp / "big"), big);
    EXPECT_TRUE(std::filesystem::is_directory(tmp / "dir"));
    // A missing file is simply created.
    EXPECT_TRUE(RegistryStore::update(tmp / "new", [](RegistryStore& s) { return s.setU32("K", "W", 1); }));
    EXPECT_EQ(RegistryStore::load(tmp / "new").readU32("K", "W"), 1u);
}

TEST(RegistryTest, ValuesTheReaderWouldSkipAreRefusedWhenSet) {
    kxtest::TempDir tmp;
    RegistryStore store(tmp / "registry");
    // The explicit length is needed because construction from a plain literal would stop at the
    // NUL and give just "a".
    const std::string withNul("a\0b", 3);
    EXPECT_FALSE(store.setString("K", "Nul", withNul));
    EXPECT_FALSE(store.setString("K", withNul, "x"));
    EXPECT_FALSE(store.setU32(withNul, "N", 1));
    EXPECT_FALSE(store.setString("K", "Long", std::string(RegistryStore::kMaxLineBytes, 'x')));
    // The limit covers the whole line without its line end. "K", "Fits" and "sz" with their tabs
    // take 10 bytes, so a text 10 bytes shorter than the limit fills the line exactly.
    const std::string longest(RegistryStore::kMaxLineBytes - std::string("K\tFits\tsz\t").size(), 'x');
    EXPECT_TRUE(store.setString("K", "Fits", longest));
    ASSERT_TRUE(store.save());
    const auto back = RegistryStore::load(tmp / "registry");
    EXPECT_EQ(back.readString("K", "Fits"), longest);
    EXPECT_EQ(back.rejectedLines(), 0u);
    EXPECT_EQ(back.values().size(), 1u);
}

TEST(RegistryTest, LocationsFollowTheEnvironment) {
    EXPECT_EQ(userRegistryPath(fakeEnv({{"XDG_CONFIG_HOME", "/c"}, {"HOME", "/h"}})),
              "/c/Kestrelux/registry");
    // A relative XDG_CONFIG_HOME is ignored and the path falls back to .config under HOME. The
    // machine path below treats a relative override the same way and uses its default.
    EXPECT_EQ(userRegistryPath(fakeEnv({{"XDG_CONFIG_HOME", "rel"}, {"HOME", "/h"}})),
              "/h/.config/Kestrelux/registry");
    EXPECT_EQ(machineRegistryPath(fakeEnv({{"KESTRELUX_MACHINE_REGISTRY", "/m/reg"}})), "/m/reg");
    EXPECT_EQ(machineRegistryPath(fakeEnv({{"KESTRELUX_MACHINE_REGISTRY", "m/reg"}})),
              "/etc/kestrelux/registry");
    EXPECT_EQ(machineRegistryPath(fakeEnv({})), "/etc/kestrelux/registry");
}

// Four processes add 25 values each under names from "0-0" to "3-24", 100 in all. If two updates
// could load the same state, the later save would drop the other's value and the final count would
// fall short.
TEST(RegistryTest, ConcurrentUpdatesOfDifferentValuesAreAllKept) {
    kxtest::TempDir tmp;
    const auto file = tmp / "cfg" / "registry";
    constexpr int kWriters = 4;
    constexpr int kValuesEach = 25;
    std::vector<pid_t> children;
    for (int w = 0; w < kWriters; ++w) {
        const pid_t child = ::fork();
        if (child == 0) {
            // The child reports through its exit status, since a failed expectation in its copy of
            // the process would not reach the parent's test result. After one failure the && skips
            // its remaining updates.
            bool ok = true;
            for (int i = 0; i < kValuesEach; ++i) {
                ok = ok && RegistryStore::update(file, [&](RegistryStore& s) {
                         return s.setU32("Writers", std::to_string(w) + "-" + std::to_string(i),
                                         static_cast<uint32_t>(i));
                     });
            }
            ::_exit(ok ? 0 : 1);
        }
        children.push_back(child);
    }
    for (pid_t child : children) {
        int st = 0;
        ::waitpid(child, &st, 0);
        // The exit status has meaning only after a normal exit, so WIFEXITED is tested first. A
        // child killed by a signal fails here too.
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    }
    const auto store = RegistryStore::load(file);
    EXPECT_EQ(store.values().size(), static_cast<size_t>(kWriters * kValuesEach));
    // A change that declines writes nothing.
    EXPECT_TRUE(RegistryStore::update(file, [](RegistryStore& s) {
        // The change is made in memory and then dropped by the false below. Declining is no error,
        // so update itself still returns true.
        s.setU32("Writers", "ignored", 1);
        return false;
    }));
    EXPECT_FALSE(RegistryStore::load(file).readU32("Writers", "ignored"));
}
