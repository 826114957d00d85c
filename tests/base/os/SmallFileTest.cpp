// The one reader of small files from outside and the trusted-folder test: what is planted at a file's
// name (a FIFO, a link to /dev/zero, a folder, another user's file, a file anyone may write, a file
// past the cap) is refused with its reason, never waited on and never read without bound.

#include "base/os/Files.h"
#include "tests/support/TestSupport.h"

#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace kestrelux::os;
namespace fs = std::filesystem;
using Kind = SmallFileError::Kind;

namespace {

// The expected messages below spell this number out, so they have to change along with it.
constexpr unsigned kOtherUid = 65534; // nobody

// One row of the table: what to put at the path, the rules to read it under and the expected
// outcome. Without content a refusal is expected, described by refused, code and says. Their
// defaults describe success, so rows that are read end after content. The plant function also
// receives the folder, so that it can place a link's target beside the file.
struct ReadCase {
    const char* name;
    std::function<void(const fs::path& dir, const fs::path& file)> plant; // empty: nothing planted
    SmallFileRules rules;
    std::optional<std::string> content; // when it is read
    Kind refused = Kind::None;
    int code = 0;
    // An empty text is found in any message, so leaving it out switches this check off.
    const char* says = ""; // part of the message
    bool needsRoot = false;
};

// By default links are refused and the owner is not looked at, so a row names only what it
// changes. The confining folder for FollowInside is not covered here and must be set on the
// result.
SmallFileRules rules(std::size_t max, SmallFileRules::Links links = SmallFileRules::Links::Refuse,
                     bool trusted = false) {
    SmallFileRules r;
    r.maxBytes = max;
    r.links = links;
    r.trustedOwner = trusted;
    return r;
}

// The mode is set after writing because the umask trims the mode a file is created with. With a
// umask of 022, a file asked for as 0666 would end up as 0644 and the "writable by others" rows
// would test nothing.
void fileWith(const fs::path& file, const std::string& text, unsigned mode = 0600) {
    kxtest::writeFile(file, text);
    fs::permissions(file, fs::perms(mode), fs::perm_options::replace);
}

// Building the table touches no files, as the plant functions run later, inside each test. The cap
// is inclusive: with a limit of 16, a file of 16 bytes is read and one of 17 is refused with
// EFBIG.
std::vector<ReadCase> readCases() {
    using L = SmallFileRules::Links;
    return {
        {"SmallRegularFile", [](auto&, auto& f) { fileWith(f, "abc"); }, rules(16), "abc"},
        {"EmptyFile", [](auto&, auto& f) { fileWith(f, ""); }, rules(16), ""},
        {"ExactlyTheCap", [](auto&, auto& f) { fileWith(f, std::string(16, 'x')); }, rules(16),
         std::string(16, 'x')},
        {"OneByteOverTheCap", [](auto&, auto& f) { fileWith(f, std::string(17, 'x')); }, rules(16),
         std::nullopt, Kind::TooLarge, EFBIG, "is larger than 16 bytes"},
        {"Missing", nullptr, rules(16), std::nullopt, Kind::Missing, ENOENT, "No such file"},
        {"Fifo", [](auto&, auto& f) { ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0); }, rules(16), std::nullopt,
         Kind::NotRegular, EINVAL, "is a FIFO"},
        {"Folder", [](auto&, auto& f) { fs::create_directory(f); }, rules(16), std::nullopt, Kind::NotRegular,
         EINVAL, "is a folder"},
        {"LinkToDevZeroRefused", [](auto&, auto& f) { fs::create_symlink("/dev/zero", f); }, rules(16),
         std::nullopt, Kind::Link, ELOOP, "is a symbolic link"},
        {"LinkToDevZeroFollowedIsStillNoFile", [](auto&, auto& f) { fs::create_symlink("/dev/zero", f); },
         rules(16, L::Follow), std::nullopt, Kind::NotRegular, EINVAL, "is a device"},
        {"LinkToAFifoFollowedIsNeverOpened",
         [](auto& d, auto& f) {
             // The FIFO sits under another name and the tested path is just a link to it, so the
             // check has to judge the link's target and not the link.
             ASSERT_EQ(::mkfifo((d / "fifo").c_str(), 0600), 0);
             fs::create_symlink(d / "fifo", f);
         },
         rules(16, L::Follow), std::nullopt, Kind::NotRegular, EINVAL, "is a FIFO"},
        {"LinkFollowedToAFile",
         [](auto& d, auto& f) {
             fileWith(d / "real", "real");
             fs::create_symlink(d / "real", f);
         },
         rules(16, L::Follow), "real"},
        {"DanglingLinkIsMissing", [](auto& d, auto& f) { fs::create_symlink(d / "none", f); },
         rules(16, L::Follow), std::nullopt, Kind::Missing, ENOENT, ""},
        {"LinkOutOfTheConfiningFolder", [](auto&, auto& f) { fs::create_symlink("/etc/hostname", f); },
         [] {
             // Built in a lambda that is called on the spot, because linksInside has to be set
             // after rules() returns. The link's target lies outside that folder, so following is
             // refused and reported as a link problem.
             auto r = rules(4096, L::FollowInside);
             r.linksInside = "/nonexistent-folder";
             return r;
         }(),
         std::nullopt, Kind::Link, ELOOP, "symbolic link out of"},
        {"OwnFilePrivate", [](auto&, auto& f) { fileWith(f, "mine", 0644); }, rules(16, L::Refuse, true),
         "mine"},
        {"WritableByOthers", [](auto&, auto& f) { fileWith(f, "open", 0666); }, rules(16, L::Refuse, true),
         std::nullopt, Kind::Untrusted, EPERM, "may be written by anyone"},
        {"WritableByTheGroup", [](auto&, auto& f) { fileWith(f, "group", 0620); }, rules(16, L::Refuse, true),
         std::nullopt, Kind::Untrusted, EPERM, "may be written by its group"},
        {"WritableByOthersIsFineWhereTrustDoesNotMatter", [](auto&, auto& f) { fileWith(f, "open", 0666); },
         rules(16), "open"},
        {"AnotherUsersFile",
         [](auto&, auto& f) {
             // Mode 0644 passes the write checks for group and others, which leaves the owner as
             // the only ground for refusal.
             fileWith(f, "theirs", 0644);
             ASSERT_EQ(::chown(f.c_str(), kOtherUid, kOtherUid), 0);
         },
         rules(16, L::Refuse, true), std::nullopt, Kind::Untrusted, EPERM,
         "belongs to another user (uid 65534)", true},
    };
}

class SmallFileReads : public ::testing::TestWithParam<ReadCase> {};
// GoogleTest finds this through the argument's namespace, so it has to stay in the same one as
// ReadCase. Failures then show the row's name instead of raw bytes.
void PrintTo(const ReadCase& c, std::ostream* os) {
    *os << c.name;
}

} // namespace

TEST_P(SmallFileReads, Read) {
    const ReadCase& c = GetParam();
    if (c.needsRoot && ::geteuid() != 0)
        GTEST_SKIP() << "giving a file to another user needs root";
    kxtest::TempDir dir;
    const fs::path file = dir / "planted";
    // The "Missing" row has no plant function, and calling an empty std::function would throw.
    if (c.plant) {
        // An ASSERT inside a plant function leaves only that function. This wrapper ends the test
        // as well, so nothing is read from a half-built setup.
        ASSERT_NO_FATAL_FAILURE(c.plant(dir.path(), file));
    }
    SmallFileError error;
    error.kind = Kind::Unreadable; // must be reset on success
    const auto got = readSmallFile(file, c.rules, &error);
    // Compares optionals, so an empty file (a value holding "") and a refusal (no value) stay
    // distinct.
    EXPECT_EQ(got, c.content);
    EXPECT_EQ(error.kind, c.refused);
    EXPECT_EQ(error.code, c.code);
    EXPECT_NE(error.message.find(c.says), std::string::npos) << error.message;
    if (!c.content) {
        // Each refusal must name the path it concerns, whatever its reason.
        EXPECT_NE(error.message.find(file.string()), std::string::npos) << error.message;
    }
}

INSTANTIATE_TEST_SUITE_P(Table, SmallFileReads, ::testing::ValuesIn(readCases()),
                         [](const ::testing::TestParamInfo<ReadCase>& p) {
                             // GoogleTest accepts only letters, digits and underscores here and
                             // wants each name once, so row names have no blanks or punctuation.
                             return std::string(p.param.name);
                         });

// A FIFO at the name is refused without being opened: a writer waiting for a reader keeps waiting.
TEST(SmallFileReads, AFifoIsNeverOpened) {
    kxtest::TempDir dir;
    const fs::path fifo = dir / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Atomic because the writer thread sets it while the test thread reads it.
    std::atomic<bool> writerOpened{false};
    std::thread writer([&] {
        const int fd = ::open(fifo.c_str(), O_WRONLY); // blocks until someone opens it for reading
        writerOpened = true;
        if (fd >= 0)
            ::close(fd);
    });
    // Even a brief open for reading would let the writer's blocked open return and set the flag.
    // Repeating the read gives such an open many chances to show.
    for (int i = 0; i < 20; ++i) {
        EXPECT_FALSE(readSmallFile(fifo, rules(64)));
    }
    EXPECT_FALSE(writerOpened.load());
    // Release the writer.
    const int fd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    // The non-blocking open above returns at once and lets the writer's open finish. The read end
    // stays open until the flag confirms this.
    ASSERT_TRUE(kxtest::waitFor([&] { return writerOpened.load(); }, std::chrono::seconds(10)));
    ::close(fd);
    // The thread uses the flag and the path by reference, so it must end before they go out of
    // scope.
    writer.join();
}

// Each row makes something at a fresh path and states whether it counts as a trusted folder and,
// if not, which words the reason contains. Being readable by all does no harm to trust, while
// write access for the group or for all ends it.
TEST(TrustedFolder, OnlyAFolderOfOursOrRootsThatNobodyElseMayWriteInto) {
    kxtest::TempDir dir;
    const struct {
        const char* name;
        std::function<void(const fs::path&)> make;
        bool trusted;
        const char* says;
        bool needsRoot;
    } cases[] = {
        {"private",
         [](const fs::path& p) {
             fs::create_directory(p);
             fs::permissions(p, fs::perms(0700));
         },
         true, "", false},
        {"readable by all",
         [](const fs::path& p) {
             fs::create_directory(p);
             fs::permissions(p, fs::perms(0755));
         },
         true, "", false},
        {"writable by all",
         [](const fs::path& p) {
             fs::create_directory(p);
             // Set separately because the umask would take write bits away from a newly created
             // folder.
             fs::permissions(p, fs::perms(0777));
         },
         false, "may be written by anyone", false},
        {"sticky and writable by all",
         [](const fs::path& p) {
             fs::create_directory(p);
             // The sticky bit limits who may delete or rename entries, but anyone can still add
             // new ones, so the folder is refused like a plain 0777 one.
             fs::permissions(p, fs::perms(01777));
         },
         false, "may be written by anyone", false},
        {"writable by the group",
         [](const fs::path& p) {
             fs::create_directory(p);
             fs::permissions(p, fs::perms(0770));
         },
         false, "may be written by its group", false},
        {"a link",
         [&](const fs::path& p) {
             // The target is an ordinary folder of the same user, yet the link to it is refused
             // for being a link.
             fs::create_directory(dir / "target");
             fs::create_directory_symlink(dir / "target", p);
         },
         false, "is a symbolic link", false},
        {"a file", [](const fs::path& p) { kxtest::writeFile(p, ""); }, false, "is not a folder", false},
        {"missing", [](const fs::path&) {}, false, "cannot examine", false},
        {"another user's",
         [](const fs::path& p) {
             fs::create_directory(p);
             fs::permissions(p, fs::perms(0755));
             ASSERT_EQ(::chown(p.c_str(), kOtherUid, kOtherUid), 0);
         },
         false, "belongs to another user (uid 65534)", true},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Skips just this row, whereas GTEST_SKIP would end the whole test and the rows after it.
        if (c.needsRoot && ::geteuid() != 0)
            continue;
        // Numbered paths (case1, case2 and so on) keep the rows from meeting each other's
        // leftovers.
        const fs::path p = dir / ("case" + std::to_string(++n));
        ASSERT_NO_FATAL_FAILURE(c.make(p));
        std::string why;
        EXPECT_EQ(isTrustedFolder(p, &why), c.trusted);
        EXPECT_NE(why.find(c.says), std::string::npos) << why;
    }
}
