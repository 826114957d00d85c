// The real KestreluxDaemon started in environments that once crashed it, froze it or kept it from
// starting: a full runtime filesystem, its own stale files, another user's files, folders others can
// write to, a squatted fallback folder, a closed standard error, umask 000 with a planted link.
// Each row gives the exit code, what standard error says and what is left on disk; none crashes,
// and nothing outside the runtime and data folders changes.

#include "base/os/SharedFlag.h"
#include "core/identity/NamedObjects.h"
#include "core/ring/SharedAudioBuffer.h"
#include "tests/e2e/HostileDaemonSupport.h"
#include "tests/support/PrivateMounts.h"
#include "tests/support/TestSupport.h"

#include <csignal>
#include <functional>
#include <gtest/gtest.h>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

using namespace kestrelux;
namespace fs = std::filesystem;

namespace {

// The refusal messages expected below spell this number out, so a change here must be made in
// those strings too.
constexpr unsigned kOtherUid = 65534;

// What a row's functions may read and change. It holds references to locals of the test body, so a
// setup's edits to launch take effect when the daemon is started afterwards, and an Env must not
// outlive that body.
struct Env {
    kxtest::IsolatedUser& user;
    kxtest::DaemonLaunch& launch;
    // Kept in the test body rather than in the setup function, so the mount objects live on while
    // the daemon runs and the disk is checked.
    std::vector<std::unique_ptr<kxtest::TmpfsMount>>& mounts;
    std::unique_ptr<kxtest::DaemonRun>& first; // a daemon already serving, when the row needs one
    fs::path rt() const { return user.runtimeDir(); }
    fs::path data() const { return user.dataDir(); }
    fs::path at(const char* name) const { return rt() / name; }
    // Mounts a tmpfs; false (and the reason in *skip) when this machine does not allow it.
    bool mount(const fs::path& where, std::size_t bytes, unsigned mode, std::string* skip) {
        // The object is stored before it is asked whether it worked, because the reason for a
        // failure is read from it.
        mounts.push_back(std::make_unique<kxtest::TmpfsMount>(where, bytes, mode));
        if (!mounts.back()->available()) {
            *skip = mounts.back()->whyNot();
            return false;
        }
        return true;
    }
};

struct StartCase {
    const char* name;
    // Prepares the environment; returns a reason to skip, or empty.
    std::function<std::string(Env&)> setup;
    // true: the daemon must serve (Ping), then end cleanly on SIGTERM with 0.
    bool serves;
    int exitCode; // when it does not serve
    // Pieces looked for anywhere in standard error, in no particular order. An empty list demands
    // nothing; it does not demand silence.
    std::vector<std::string> stderrSays;
    // Runs once the daemon under test has ended, but while a first daemon, if the row started one,
    // is still running.
    std::function<void(Env&)> leftOnDisk;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// StartCase.
void PrintTo(const StartCase& c, std::ostream* os) {
    *os << c.name;
}

// Judges a symbolic link itself, not its target. The mask keeps the set-id and sticky bits, so an
// exact comparison with 0700 also fails on 01700. If the path is missing, the check fails, the
// test goes on and 0 is returned.
unsigned modeOf(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

unsigned ownerOf(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_uid;
}

// A folder that is missing or cannot be opened gives an empty set instead of an exception, so an
// empty result alone does not prove that the folder exists.
std::set<std::string> namesIn(const fs::path& dir) {
    std::set<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec))
        out.insert(e.path().filename().string());
    return out;
}

// Size and modification time of every file outside the runtime and data folders (folders: that
// they exist).
std::map<std::string, std::pair<uintmax_t, int64_t>> outsideSnapshot(const kxtest::IsolatedUser& user) {
    std::map<std::string, std::pair<uintmax_t, int64_t>> out;
    const auto rt = user.runtimeDir().string();
    const auto data = user.dataDir().string();
    const auto own = (user.root() / "test-output").string(); // the test's own files (standard error)
    for (auto it = fs::recursive_directory_iterator(user.root().path());
         it != fs::recursive_directory_iterator(); ++it) {
        const auto p = it->path().string();
        if (p == rt || p == data || p == own) {
            // The folder is left out along with its contents, so creating or removing it between
            // two snapshots is no difference either.
            it.disable_recursion_pending();
            continue;
        }
        // A link is recorded as itself, so replacing it shows even when its target stays the same.
        struct stat st {};
        ::lstat(p.c_str(), &st);
        if (S_ISDIR(st.st_mode)) {
            out[p] = {0, 0}; // a folder's time moves when the data folder is made inside it
            continue;
        }
        // Nanoseconds catch a rewrite that keeps the size: 2 s and 5 ns become 2000000005. The
        // cast comes before the multiplication so that it is done in 64 bits.
        out[p] = {static_cast<uintmax_t>(st.st_size),
                  static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
    }
    return out;
}

const std::vector<StartCase>& cases() {
    // Built on the first call, so the table is ready whenever GoogleTest asks for it, whatever the
    // order of static initialisation.
    static const std::vector<StartCase> all = {
        {"FullTmpfs",
         [](Env& e) {
             std::string skip;
             // 512 KiB is 128 pages of 4096 bytes, fewer than the 193 that one ring takes, so the
             // first ring already fails. The result of mount can be ignored: skip stays empty on
             // success and is what the row returns.
             e.mount(e.rt(), 512 * 1024, 0700, &skip);
             return skip;
         },
         false,
         1,
         {"no space left for", "com.kestrelux.audio"},
         [](Env& e) {
             // The whole set is compared, so any extra file fails the row. The lock file is
             // expected to remain: it is made before the rings and, being empty, needs no data
             // page.
             EXPECT_EQ(namesIn(e.rt()), (std::set<std::string>{"com.kestrelux.daemon.singleton.lock"}))
                 << "no half-made ring is left behind";
         }},
        {"TmpfsFullAfterTheRings",
         [](Env& e) {
             // Room for the two rings (193 pages each) and not one page more.
             std::string skip;
             // 2 x 193 = 386 pages, so the quit flag is the first file to find no room. The count
             // follows the ring size: too small and a ring fails with another message, too large
             // and the daemon starts.
             e.mount(e.rt(), 386 * 4096, 0700, &skip);
             return skip;
         },
         false,
         1,
         {"Quit flag could not be created", "no space left for", "com.kestrelux.daemon.quit"},
         [](Env& e) {
             EXPECT_FALSE(fs::exists(e.at(identity::kDaemonQuitName)));
             EXPECT_FALSE(fs::exists(e.at(identity::kControlSocketName)))
                 << "nothing listens after a failed start";
         }},
        {"StaleOwnFiles",
         [](Env& e) {
             kxtest::writeFile(e.at(identity::kPluginRingName), "short");
             kxtest::writeFile(e.at(identity::kDeviceRingName), std::string(100, 'x'));
             kxtest::writeFile(e.at(identity::kDaemonQuitName), "1");
             // A plain file stands where the socket belongs, and a FIFO where the lock file
             // belongs. Opening a FIFO can block until its other end is opened, which would freeze
             // a daemon that simply opened its lock.
             kxtest::writeFile(e.at(identity::kControlSocketName), "not a socket");
             ::mkfifo(identity::lockFilePath(e.rt(), identity::kDaemonSingletonName).c_str(), 0600);
             return std::string();
         },
         true,
         0,
         {"replaced a stale file of an earlier daemon", "replaced a stale single-instance lock"},
         [](Env& e) {
             EXPECT_EQ(fs::file_size(e.at(identity::kPluginRingName)), ring::kRingSectionSize);
             EXPECT_EQ(fs::file_size(e.at(identity::kDeviceRingName)), ring::kRingSectionSize);
             EXPECT_EQ(fs::file_size(e.at(identity::kDaemonQuitName)), os::SharedFlag::kFileSize);
             EXPECT_TRUE(fs::is_regular_file(identity::lockFilePath(e.rt(), identity::kDaemonSingletonName)));
             // The daemon has been stopped by now, so this shows that it removes its socket when
             // it ends, besides having replaced the stale file.
             EXPECT_FALSE(fs::exists(e.at(identity::kControlSocketName)));
         }},
        {"AnotherUsersRing",
         [](Env& e) {
             // Written before the file is given away, while it still belongs to this user.
             kxtest::writeFile(e.at(identity::kPluginRingName), "planted");
             if (::chown(e.at(identity::kPluginRingName).c_str(), kOtherUid, kOtherUid) != 0) {
                 return std::string("giving a file to another user needs root");
             }
             return std::string();
         },
         false,
         1,
         {"com.kestrelux.audio belongs to another user (uid 65534)", "KESTRELUX_RUNTIME_DIR"},
         [](Env& e) {
             // Giving the file away took root, and root can write to anyone's file, so only the
             // unchanged content and owner show that the daemon refused by itself.
             EXPECT_EQ(kxtest::readFile(e.at(identity::kPluginRingName)), "planted");
             EXPECT_EQ(ownerOf(e.at(identity::kPluginRingName)), kOtherUid);
             EXPECT_FALSE(fs::exists(e.at(identity::kControlSocketName)));
         }},
        {"WorldWritableFolder",
         [](Env& e) {
             // Setting the mode explicitly gives exactly 0777, which the umask would have narrowed
             // at creation; the expected message quotes that mode.
             fs::permissions(e.rt(), fs::perms::all, fs::perm_options::replace);
             return std::string();
         },
         false,
         1,
         {"runtime folder unusable", "can be written by other users (mode 0777)"},
         [](Env& e) {
             EXPECT_TRUE(namesIn(e.rt()).empty()) << "nothing is made in such a folder";
             EXPECT_EQ(modeOf(e.rt()), 0777u) << "and it is left as it was";
         }},
        {"GroupWritableFolder",
         [](Env& e) {
             // Others have no access here, so this row shows that write permission for the group
             // alone is enough for a refusal.
             fs::permissions(e.rt(), fs::perms::owner_all | fs::perms::group_all, fs::perm_options::replace);
             return std::string();
         },
         false,
         1,
         {"runtime folder unusable", "can be written by other users (mode 0770)"},
         [](Env& e) { EXPECT_TRUE(namesIn(e.rt()).empty()); }},
        {"SquattedFallback",
         [](Env& e) {
             std::string skip;
             // Mounted before the squatted folder is made, so that the folder lands in this 1 MiB
             // tmpfs and not in the machine's own /dev/shm. Mode 01777 is the usual one for a
             // shared temporary folder: anyone may create entries, and only owners may remove
             // them.
             if (!e.mount("/dev/shm", 1 << 20, 01777, &skip))
                 return skip;
             const fs::path squat = "/dev/shm/kestrelux-" + std::to_string(::geteuid());
             fs::create_directory(squat);
             if (::chown(squat.c_str(), kOtherUid, kOtherUid) != 0) {
                 return std::string("giving a folder to another user needs root");
             }
             // Both variables have to go: with either one naming a folder, the daemon would not
             // come to the fallback in /dev/shm.
             e.launch.env["KESTRELUX_RUNTIME_DIR"] = std::nullopt;
             e.launch.env["XDG_RUNTIME_DIR"] = std::nullopt;
             return std::string();
         },
         false,
         1,
         {"belongs to another user (uid 65534", "another user created it first", "set KESTRELUX_RUNTIME_DIR"},
         [](Env&) {
             // The folder is worked out again because the runtime folder that Env knows is not the
             // one in play here.
             const fs::path squat = "/dev/shm/kestrelux-" + std::to_string(::geteuid());
             EXPECT_TRUE(namesIn(squat).empty());
             EXPECT_EQ(ownerOf(squat), kOtherUid);
         }},
        {"StandardErrorClosed",
         [](Env& e) {
             // With descriptor 2 closed, the next file opened may be given that number, and
             // whatever is written to standard error then lands in that file. The check on the
             // lock file's size below looks for exactly this.
             e.launch.stderrMode = kxtest::DaemonLaunch::Stderr::Closed;
             return std::string();
         },
         true,
         0,
         {},
         [](Env& e) {
             EXPECT_EQ(fs::file_size(identity::lockFilePath(e.rt(), identity::kDaemonSingletonName)), 0u)
                 << "no log line went into the lock file";
             // Standard error cannot tell how the run ended, so the log file has to.
             EXPECT_NE(kxtest::readFile(e.data() / "Logs" / "kestrelux-daemon.log")
                           .find("KestreluxDaemon exited cleanly"),
                       std::string::npos);
         }},
        {"Umask000WithAPlantedLink",
         [](Env& e) {
             // Nothing is masked at creation any more, so the 0600 and 0700 checked below must
             // come from the daemon's own choice of modes.
             e.launch.umask = 0;
             // What an earlier run under umask 000 left: an open Logs folder, and in it another
             // user's link to a private file of this user.
             fs::create_directories(e.data() / "Logs");
             fs::permissions(e.data(), fs::perms::all, fs::perm_options::replace);
             fs::permissions(e.data() / "Logs", fs::perms::all, fs::perm_options::replace);
             kxtest::writeFile(e.user.root() / "victim", "private\n");
             // The target lies outside the data folder, so the snapshots taken around the run
             // would also notice a write through the link. The ownership change that follows
             // applies to the link alone, and the row goes on even if it is refused.
             fs::create_symlink(e.user.root() / "victim", e.data() / "Logs" / "kestrelux-daemon.log");
             ::lchown((e.data() / "Logs" / "kestrelux-daemon.log").c_str(), kOtherUid, kOtherUid);
             return std::string();
         },
         true,
         0,
         {"Logging: removed a symbolic link at"},
         [](Env& e) {
             EXPECT_EQ(kxtest::readFile(e.user.root() / "victim"), "private\n");
             // The status is taken without following links, so a link that leads to a regular file
             // does not pass.
             EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(e.data() / "Logs" / "kestrelux-daemon.log")));
             for (auto it = fs::recursive_directory_iterator(e.data());
                  it != fs::recursive_directory_iterator(); ++it) {
                 const auto s = fs::symlink_status(it->path());
                 if (fs::is_directory(s)) {
                     EXPECT_EQ(modeOf(it->path()), 0700u) << it->path();
                 } else {
                     EXPECT_EQ(modeOf(it->path()), 0600u) << it->path();
                 }
             }
             // The iteration above yields what is inside the data folder but not the folder
             // itself.
             EXPECT_EQ(modeOf(e.data()), 0700u);
             for (const auto& name : namesIn(e.rt())) {
                 EXPECT_EQ(modeOf(e.rt() / name), 0600u) << name;
             }
         }},
        {"AnotherDaemonServes",
         [](Env& e) {
             kxtest::DaemonLaunch l;
             // A file of its own keeps the first daemon's output out of the one checked for the
             // second, which must stay empty.
             l.stderrFile = e.user.root() / "test-output" / "first-stderr.txt";
             e.first = std::make_unique<kxtest::DaemonRun>(l);
             // The second daemon may start only once this one answers; otherwise the two would
             // race and the wrong one might serve.
             if (!kxtest::waitFor([&] { return kxtest::pingDaemon(e.at(identity::kControlSocketName)); },
                                  std::chrono::seconds(20))) {
                 ADD_FAILURE() << "the first daemon never answered";
             }
             return std::string();
         },
         false,
         0,
         {},
         [](Env& e) {
             EXPECT_TRUE(kxtest::pingDaemon(e.at(identity::kControlSocketName)))
                 << "the first one still serves";
         }},
    };
    return all;
}

class HostileStart : public ::testing::TestWithParam<StartCase> {};

} // namespace

TEST_P(HostileStart, ExitCodeMessageAndWhatIsLeft) {
    const StartCase& c = GetParam();
    kxtest::IsolatedUser user;
    kxtest::DaemonLaunch launch;
    fs::create_directory(user.root() / "test-output");
    launch.stderrFile = user.root() / "test-output" / "stderr.txt";
    // Created up front so that there is a file to read at the end, even in the row that closes
    // standard error.
    kxtest::writeFile(launch.stderrFile, "");
    std::vector<std::unique_ptr<kxtest::TmpfsMount>> mounts;
    std::unique_ptr<kxtest::DaemonRun> first;
    Env env{user, launch, mounts, first};
    if (const std::string skip = c.setup(env); !skip.empty()) {
        // This leaves the test body, so no daemon is started in an environment that was only half
        // prepared.
        GTEST_SKIP() << c.name << ": " << skip;
    }
    // Taken after the setup, so that what the row planted belongs to the starting state and only
    // later changes count.
    const auto before = outsideSnapshot(user);

    kxtest::DaemonRun daemon(launch);
    if (c.serves) {
        // A failure here does not end the test, so the daemon is still told to stop and its output
        // still gets reported.
        EXPECT_TRUE(kxtest::waitFor([&] { return kxtest::pingDaemon(env.at(identity::kControlSocketName)); },
                                    std::chrono::seconds(20)))
            << "the daemon never answered";
        // The socket is gone by the time leftOnDisk runs, so its mode has to be read while the
        // daemon serves. The std::string makes this a comparison of text and not of pointers.
        if (c.name == std::string("Umask000WithAPlantedLink")) {
            EXPECT_EQ(modeOf(env.at(identity::kControlSocketName)), 0600u);
        }
        daemon.signal(SIGTERM);
    }
    // A daemon that should refuse to start gets no signal and must end by itself within this time,
    // so a frozen start is caught here.
    const auto code = daemon.waitExit(std::chrono::seconds(20));
    ASSERT_TRUE(code.has_value()) << "the daemon did not end";
    EXPECT_EQ(*code, c.serves ? 0 : c.exitCode) << kxtest::readFile(launch.stderrFile);
    // By the shell's convention such a code is 128 plus the signal number: 139 for SIGSEGV, which
    // is 11.
    EXPECT_LT(*code, 128) << "it died of a signal";

    const std::string err = kxtest::readFile(launch.stderrFile);
    for (const auto& says : c.stderrSays) {
        EXPECT_NE(err.find(says), std::string::npos) << "standard error lacks \"" << says << "\":\n" << err;
    }
    // Only a row with serves false and exit code 0 comes here. Its empty stderrSays could not
    // express that nothing may be said.
    if (!c.serves && c.exitCode == 0) {
        EXPECT_EQ(err, "") << "a second daemon leaves quietly";
    }
    RecordProperty("exit_code", *code);
    // The row as a reader of the test's output sees it: exit code, what standard error said (its
    // error and warning lines), what the runtime folder holds.
    std::string said;
    // Walks the text line by line. For "a\nb" it takes "a", moves to index 2, takes "b" and stops
    // for want of another newline; a text that ends in a newline stops through the loop condition.
    for (std::size_t at = 0; at < err.size();) {
        const auto end = err.find('\n', at);
        const std::string line = err.substr(at, end == std::string::npos ? std::string::npos : end - at);
        if (line.find("[error]") != std::string::npos || line.find("[warning]") != std::string::npos ||
            line.rfind("KestreluxDaemon:", 0) == 0) {
            // Keeps what follows the last "] ", so "[x] [error] disk full" is shown as "disk
            // full"; a line without that mark is shown whole.
            said += "\n    " + line.substr(line.rfind("] ") == std::string::npos ? 0 : line.rfind("] ") + 2);
        }
        if (end == std::string::npos)
            break;
        at = end + 1;
    }
    std::string left;
    for (const auto& name : namesIn(env.rt()))
        left += " " + name;
    std::printf("%s: exit %d; runtime folder:%s; standard error:%s\n", c.name, *code,
                left.empty() ? " (empty)" : left.c_str(), said.empty() ? " (nothing)" : said.c_str());
    c.leftOnDisk(env);
    if (first) {
        // Stopped only after leftOnDisk, which pings it.
        first->signal(SIGTERM);
        EXPECT_EQ(first->waitExit(), 0);
    }
    // Compared last, so that the shutdown of a first daemon is covered as well.
    EXPECT_EQ(outsideSnapshot(user), before) << "a file outside the runtime and data folders changed";
}

INSTANTIATE_TEST_SUITE_P(Table, HostileStart, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<StartCase>& i) {
                             // The name becomes part of the test's name, so it must be unique in
                             // the table and hold only letters, digits and underscores.
                             return std::string(i.param.name);
                         });
