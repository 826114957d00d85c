// The tray's helpers: heartbeat file, autostart entries, daemon start and quit, leaving root, the
// recording folder, the pending-replacement check and the test-run option.

#include "base/log/Sentry.h"
#include "base/os/Autostart.h"
#include "base/os/ProcessLaunch.h"
#include "base/os/Registry.h"
#include "base/os/SharedFlag.h"
#include "core/identity/NamedObjects.h"
#include "tests/support/TestSupport.h"
#include "tray/core/CaptureHeartbeat.h"
#include "tray/core/DaemonControl.h"
#include "tray/core/LaunchAgent.h"
#include "tray/core/OutsideXml.h"
#include "tray/core/TrayProcessHelpers.h"

#include <csignal>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace kestrelux;
using namespace kestrelux::tray;

namespace {

// The function-local static gives the sink, which is a plain function with no captures, and the
// tests the same list. It outlives each test, so a fixture must clear it before relying on its
// contents.
std::vector<std::string>& funnelEvents() {
    static std::vector<std::string> events;
    return events;
}
// Joins an event and its tags into one line, tags in the order the container yields them, so a
// test compares a single string such as "funnel.daemon.spawn_failed reason=exited_immediately
// exit_code=3".
void recordFunnel(const std::string& name, const sentry::Tags& tags) {
    std::string line = name;
    for (auto& [k, v] : tags)
        line += " " + k + "=" + v;
    funnelEvents().push_back(line);
}

// The lambda keeps its own copy of the map, so the lookup stays valid after the caller's map is
// gone. A name not in the map gives nullopt, which differs from a variable set to an empty string.
os::EnvLookup envOf(std::map<std::string, std::string> values) {
    return [values](const std::string& name) -> std::optional<std::string> {
        auto it = values.find(name);
        if (it == values.end())
            return std::nullopt;
        return it->second;
    };
}

} // namespace

// ---- Heartbeat ----

TEST(CaptureHeartbeat, WritesAtMostEveryFifteenSecondsAsFileTimeText) {
    kxtest::IsolatedUser user;
    os::ManualClock counter(5'000'000'000);
    // Nanoseconds since 1970. The file holds 100 ns ticks since 1601: 1700000000123456789 / 100 =
    // 17000000001234567, plus 116444736000000000 between the two epochs, gives 133444736001234567.
    // The last 89 ns are cut off.
    os::ManualClock wall(1'700'000'000'123'456'789);
    CaptureHeartbeat hb(counter, wall);
    EXPECT_TRUE(hb.write()); // the first call always writes
    const auto file = user.configHome() / "Kestrelux" / "capture-heartbeat.filetime";
    EXPECT_EQ(kxtest::readFile(file), "133444736001234567");
    // The wall clock jumps a full minute while the counter stays just short of 15 seconds. The
    // refusal that follows shows that the counter alone sets the interval, so a changed system
    // time cannot force or block a write.
    wall.advanceNs(60'000'000'000);
    counter.advanceMs(14999);
    EXPECT_FALSE(hb.write());
    EXPECT_EQ(kxtest::readFile(file), "133444736001234567");
    // Reaches exactly 15000 ms since the first write, so the limit is inclusive. It also shows
    // that the refused call did not restart the interval, or one more millisecond would not be
    // enough.
    counter.advanceMs(1);
    EXPECT_TRUE(hb.write());
    // The minute added to the wall clock is 600000000 ticks, so 133444736001234567 becomes
    // 133444736601234567.
    EXPECT_EQ(readCaptureHeartbeat(), 133444736601234567);
}

TEST(CaptureHeartbeat, ReadTable) {
    kxtest::IsolatedUser user;
    const auto file = user.configHome() / "Kestrelux" / "capture-heartbeat.filetime";
    EXPECT_EQ(readCaptureHeartbeat(), 0) << "missing";
    std::filesystem::create_directories(file.parent_path());
    // Leading blanks, a sign and anything after the digits are tolerated. Text without a leading
    // number reads as 0, the same result as a missing file, so a reader cannot tell the two apart.
    const std::pair<const char*, int64_t> rows[] = {
        {"abc", 0}, {"123\n", 123}, {"  42x", 42},
        {"-5", -5}, {"", 0},        {"133444736001234567", 133444736001234567},
    };
    for (auto& [text, value] : rows) {
        SCOPED_TRACE(text);
        kxtest::writeFile(file, text);
        EXPECT_EQ(readCaptureHeartbeat(), value);
    }
}

// ---- Autostart ----

TEST(Autostart, ExecRoundTripsAwkwardPaths) {
    // Each path holds characters that mean something to one of the layers: quotes, dollar,
    // backtick and backslash to Exec quoting, percent to field codes, semicolon and equals to the
    // key file, plus blanks and non-ASCII text.
    const std::string paths[] = {
        "/opt/Kestrelux/Kestrelux",     "/home/a user/My Apps/Kestrelux",
        "/home/u/\"quoted\"/Kestrelux", "/home/u/$HOME/`id`/Kestrelux",
        "/home/u/100%/%f %u/Kestrelux", "/home/u/back\\slash\\\\/Kestrelux",
        "/home/u/Müsik ♪/Kestrelux",    "/home/u/semi;colon=eq'single/Kestrelux",
    };
    kxtest::TempDir dir;
    os::AutostartStore store(dir / "autostart");
    for (const auto& p : paths) {
        SCOPED_TRACE(p);
        const auto exec = os::AutostartStore::execValue(p);
        ASSERT_TRUE(exec);
        // The value is quoted even for a path that would not need it, so the first and last
        // characters are the same for each row.
        EXPECT_EQ(exec->front(), '"');
        EXPECT_EQ(exec->back(), '"');
        EXPECT_EQ(os::AutostartStore::programFromExec(*exec), p);
        // The same entry is overwritten on each pass, so a longer path from an earlier row must
        // leave nothing behind for the read below.
        ASSERT_TRUE(store.set("Kestrelux", p));
        const auto entry = store.read("Kestrelux");
        EXPECT_TRUE(entry.present);
        EXPECT_TRUE(entry.readable);
        EXPECT_EQ(entry.program, p);
        // One line, one key: nothing in the path starts another.
        const auto text = kxtest::readFile(store.entryFile("Kestrelux"));
        // Seven is the line count of a whole entry. A path that slipped a line break into the file
        // would raise it, and adding a key to the entry text means changing this number.
        EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 7);
    }
    // Two layers of escaping apply. Exec quoting turns $ into \$, then the key file's string rules
    // double that backslash, giving \\$ in the file. The percent sign is doubled so that it is not
    // read as a field code.
    EXPECT_EQ(*os::AutostartStore::execValue("/a b/$x%"), "\"/a b/\\\\$x%%\"");
    // One backslash in the path becomes two by Exec quoting and four by the key file's rules. The
    // C++ literal doubles them once more, hence eight here.
    EXPECT_EQ(*os::AutostartStore::execValue("/a\\b"), "\"/a\\\\\\\\b\"");
}

TEST(Autostart, RefusedPathsAndMalformedEntries) {
    kxtest::TempDir dir;
    os::AutostartStore store(dir / "autostart");
    ASSERT_TRUE(store.set("Kestrelux", "/opt/good"));
    // Control characters, invalid UTF-8 and the empty path are refused. The NUL case passes its
    // length, 10, because the constructor without one would stop at the NUL and yield the
    // acceptable path "/opt/nul".
    for (const std::string& bad :
         {std::string("/opt/new\nline"), std::string("/opt/tab\there"), std::string("/opt/\x7f"),
          std::string("/opt/bad\xff utf8"), std::string("/opt/nul\0x", 10), std::string()}) {
        int error = 0;
        // The path has to be checked before the file is touched: a refusal reports EINVAL and
        // leaves the entry written above as it was.
        EXPECT_FALSE(store.set("Kestrelux", bad, &error));
        EXPECT_EQ(error, EINVAL);
        EXPECT_EQ(store.read("Kestrelux").program, "/opt/good") << "the earlier entry stays";
    }
    // An entry name that climbs out of the autostart folder is refused. Taken literally it would
    // have created escape.desktop one level up, which the next line rules out.
    EXPECT_FALSE(store.set("../escape", "/opt/good"));
    EXPECT_FALSE(std::filesystem::exists(dir / "escape.desktop"));

    // The reverse direction, including text the store would not write itself. An unquoted program
    // ends at the first blank and %% becomes %. In the last row four backslashes in the file
    // become two by the key file's rules and one by Exec unquoting, giving /q\b.
    const std::pair<const char*, std::optional<std::string>> execs[] = {
        {"\"/unterminated", std::nullopt},
        {"", std::nullopt},
        {"   ", std::nullopt},
        {"/plain/prog --arg", "/plain/prog"},
        {"/plain/100%%", "/plain/100%"},
        {"\"/q\\\\\\\\b\" arg", "/q\\b"},
    };
    for (auto& [value, program] : execs) {
        SCOPED_TRACE(value);
        EXPECT_EQ(os::AutostartStore::programFromExec(value), program);
    }
    // The file exists, so the entry is present, but its Exec line sits under another group and
    // does not count. Present and readable therefore have to be tested separately.
    kxtest::writeFile(store.entryFile("Other"), "[Other Group]\nExec=/x\n");
    EXPECT_TRUE(store.read("Other").present);
    EXPECT_FALSE(store.read("Other").readable);
    EXPECT_TRUE(store.remove("Other"));
    EXPECT_TRUE(store.remove("Other")) << "absent counts as removed";
    EXPECT_FALSE(store.read("Other").present);
}

// An installation folder inside an isolated user, with either program left out on request. Members
// initialise in declaration order and depend on it: bin is built from user, context from bin, and
// the store has to resolve its folder after user has set up the isolated configuration.
struct AgentRig {
    kxtest::IsolatedUser user;
    kxtest::LogCapture logs;
    // The blank in the folder name makes each test using the rig also cover quoting in the Exec
    // line.
    std::filesystem::path bin = user.root() / "install dir" / "bin";
    // The tray's path is given whether or not its file exists, since the constructor body creates
    // the files only afterwards and on request.
    launch_agent::Context context{bin / "Kestrelux", os::processEnv()};
    os::AutostartStore store = os::AutostartStore::forUser();
    AgentRig(bool tray, bool daemon) {
        std::filesystem::create_directories(bin);
        // Empty files are enough: these tests look at whether a program exists and never start it.
        if (tray)
            kxtest::writeFile(bin / "Kestrelux", "");
        if (daemon)
            kxtest::writeFile(bin / "KestreluxDaemon", "");
    }
    // Reads the registry anew on each call, so a test sees what the latest install wrote.
    std::optional<std::string> trayExe() {
        return os::userRegistry().readString("Software\\Kestrelux", "TrayExe");
    }
};

TEST(LaunchAgent, AlwaysModeRegistersBothProgramsAndTheTrayPath) {
    AgentRig rig(true, true);
    EXPECT_EQ(rig.store.folder(), rig.user.configHome() / "autostart");
    EXPECT_TRUE(launch_agent::install(false, rig.context));
    EXPECT_EQ(rig.store.read("Kestrelux").program, (rig.bin / "Kestrelux").string());
    EXPECT_EQ(rig.store.read("KestreluxDaemon").program, (rig.bin / "KestreluxDaemon").string());
    EXPECT_EQ(rig.trayExe(), (rig.bin / "Kestrelux").string());
    EXPECT_TRUE(rig.logs.contains("LaunchAgent install (daemon): Run-key entry set to " +
                                  (rig.bin / "KestreluxDaemon").string()));
    // The status across these tests is 0 when both programs are set to start, 1 when just one is,
    // and 2 when neither is.
    EXPECT_EQ(launch_agent::status(rig.context), 0);
    // The store's read undoes quoting and escaping, so the raw text is searched as well to confirm
    // that the path with its blank is written behind an opening quote.
    EXPECT_NE(kxtest::readFile(rig.store.entryFile("Kestrelux")).find("Exec=\"" + rig.bin.string()),
              std::string::npos);
}

TEST(LaunchAgent, MissingDaemonIsNeverRegistered) {
    AgentRig rig(true, false);
    // The two programs are handled independently: the missing daemon makes the whole call return
    // false, yet the tray's entry and the TrayExe value are still written.
    EXPECT_FALSE(launch_agent::install(false, rig.context));
    EXPECT_TRUE(rig.store.read("Kestrelux").readable);
    EXPECT_FALSE(rig.store.read("KestreluxDaemon").present);
    EXPECT_TRUE(rig.logs.contains(spdlog::level::err, "LaunchAgent install (daemon): binary not found at " +
                                                          (rig.bin / "KestreluxDaemon").string()));
    EXPECT_EQ(rig.trayExe(), (rig.bin / "Kestrelux").string());
    EXPECT_EQ(launch_agent::status(rig.context), 1) << "only the tray's entry";
}

TEST(LaunchAgent, OnDemandRemovesBothAndStillRecordsTheTray) {
    AgentRig rig(true, true);
    ASSERT_TRUE(launch_agent::install(false, rig.context));
    // On-demand mode must undo what the always mode left behind, so both entries are put in place
    // first.
    EXPECT_TRUE(launch_agent::install(true, rig.context));
    EXPECT_FALSE(rig.store.read("Kestrelux").present);
    EXPECT_FALSE(rig.store.read("KestreluxDaemon").present);
    EXPECT_TRUE(launch_agent::install(true, rig.context)) << "absent entries count as removed";
    // Two on-demand installs times two programs. The second install finds nothing to remove and
    // still logs its two lines.
    EXPECT_EQ(rig.logs.count("on-demand mode — Run-key entry removed"), 4);
    EXPECT_EQ(rig.trayExe(), (rig.bin / "Kestrelux").string());
    EXPECT_EQ(launch_agent::status(rig.context), 2);
}

TEST(LaunchAgent, StatusWhenAProgramIsGone) {
    AgentRig rig(true, true);
    ASSERT_TRUE(launch_agent::install(false, rig.context));
    // The daemon's entry stays in place while its program goes. The status drops to 1, so an entry
    // counts only if the program it names still exists.
    std::filesystem::remove(rig.bin / "KestreluxDaemon");
    EXPECT_EQ(launch_agent::status(rig.context), 1);
    kxtest::writeFile(rig.store.entryFile("Kestrelux"), "garbage");
    kxtest::writeFile(rig.store.entryFile("KestreluxDaemon"), "garbage");
    EXPECT_EQ(launch_agent::status(rig.context), 2) << "present but no program named";
}

// A package's system entries of the same names: "always" leaves the home folder without an entry
// naming the program (the system's starts it); "on-demand" hides the system's with entries that name
// no program; a system entry of another program does not stand in for this one.
TEST(LaunchAgent, SystemEntriesAreOverriddenNotCopied) {
    AgentRig rig(true, true);
    const os::AutostartStore system(rig.user.systemConfig() / "autostart");
    std::filesystem::create_directories(system.folder());
    for (const char* name : {"Kestrelux", "KestreluxDaemon"}) {
        // Both places start with an entry for each program, so the first install has something to
        // delete in the home folder, and a leftover there would show.
        kxtest::writeFile(system.entryFile(name),
                          *os::AutostartStore::entryText(name, (rig.bin / name).string()));
        // An entry an earlier version wrote into the home folder.
        ASSERT_TRUE(rig.store.set(name, rig.bin / name));
    }
    // Looks at the files themselves, not at what the store reads from them, because a hidden entry
    // is also a file and has to be told apart from no file at all.
    const auto userFiles = [&] {
        return std::vector<bool>{std::filesystem::exists(rig.store.entryFile("Kestrelux")),
                                 std::filesystem::exists(rig.store.entryFile("KestreluxDaemon"))};
    };

    EXPECT_TRUE(launch_agent::install(false, rig.context));
    EXPECT_EQ(userFiles(), (std::vector<bool>{false, false})) << "the system's entries start both";
    EXPECT_EQ(launch_agent::status(rig.context), 0);

    // Deleting the home entries would not be enough here, since the system's would still start
    // both programs. An entry of the same file name in the home folder takes precedence, so one
    // marked hidden switches the system's off.
    EXPECT_TRUE(launch_agent::install(true, rig.context));
    for (const char* name : {"Kestrelux", "KestreluxDaemon"}) {
        const std::string text = kxtest::readFile(rig.store.entryFile(name));
        // The line breaks on both sides make this match the whole line, not a part of a longer key
        // or value.
        EXPECT_NE(text.find("\nHidden=true\n"), std::string::npos) << text;
        EXPECT_EQ(text.find("Exec"), std::string::npos) << text;
        EXPECT_TRUE(rig.store.read(name).hidden);
    }
    EXPECT_EQ(launch_agent::status(rig.context), 2) << "hidden entries start nothing";

    // Going back to the always mode must delete the hidden entries, or they would keep suppressing
    // the system's.
    EXPECT_TRUE(launch_agent::install(false, rig.context));
    EXPECT_EQ(userFiles(), (std::vector<bool>{false, false}));

    // The system's tray entry names another installation: this one gets an entry of its own.
    kxtest::writeFile(system.entryFile("Kestrelux"),
                      *os::AutostartStore::entryText("Kestrelux", "/opt/elsewhere/Kestrelux"));
    // The decision is made per program: the tray gets a home entry because the system's names
    // another path, while the daemon still relies on the system's. The status of 0 below counts
    // both sources together.
    EXPECT_TRUE(launch_agent::install(false, rig.context));
    EXPECT_EQ(rig.store.read("Kestrelux").program, (rig.bin / "Kestrelux").string());
    EXPECT_FALSE(rig.store.read("KestreluxDaemon").present);
    EXPECT_EQ(launch_agent::status(rig.context), 0);
}

// ---- Daemon start and quit ----

class SpawnDaemon : public ::testing::Test {
protected:
    void SetUp() override {
        // The list is shared by the whole process, so events of an earlier test would otherwise
        // satisfy a check on its last element.
        funnelEvents().clear();
        sentry::setFunnelEventSink(&recordFunnel);
    }
    // Takes the sink away again so that tests outside this fixture do not write into the list.
    void TearDown() override { sentry::setFunnelEventSink(nullptr); }
    kxtest::IsolatedUser user;
    kxtest::LogCapture logs;
};

TEST_F(SpawnDaemon, VerdictsOfTheProbe) {
    {
        // The probe program takes its behaviour from this variable, which it inherits from the
        // test. The block ends the setting before the next case starts.
        kxtest::ScopedEnv mode("KX_PROBE_MODE", "exit:0");
        // The long wait leaves a slow machine time to see the exit. A probe still running at the
        // end of the wait would also return true, so the event below is what proves that the exit
        // was noticed.
        EXPECT_TRUE(spawnDaemonDetached(KX_LAUNCH_PROBE, 20000))
            << "another daemon holds the instance: raced";
        EXPECT_EQ(funnelEvents().back(), "funnel.daemon.spawn_raced reason=already_running");
    }
    {
        kxtest::ScopedEnv mode("KX_PROBE_MODE", "exit:3");
        // The same early exit with a non-zero code is a failure, and the code is carried into both
        // the event and the log line.
        EXPECT_FALSE(spawnDaemonDetached(KX_LAUNCH_PROBE, 20000));
        EXPECT_EQ(funnelEvents().back(), "funnel.daemon.spawn_failed reason=exited_immediately exit_code=3");
        EXPECT_TRUE(logs.contains(spdlog::level::err, "started but exited immediately (exit code 3)"));
    }
    // Counted beforehand because the earlier cases already left events in the list; the two calls
    // below must return false without adding one.
    const size_t events = funnelEvents().size();
    EXPECT_FALSE(spawnDaemonDetached(user.root() / "missing"));
    EXPECT_FALSE(spawnDaemonDetached(user.root().path())) << "a folder is no program";
    EXPECT_EQ(funnelEvents().size(), events) << "a missing program is no event";
}

TEST_F(SpawnDaemon, StillRunningIsSuccessAndIsReapedLater) {
    const auto out = user.root() / "probe";
    kxtest::ScopedEnv mode("KX_PROBE_MODE", "sleep");
    kxtest::ScopedEnv file("KX_PROBE_OUT", out.string());
    // Taken as a baseline, since children of earlier tests may still be waiting to be reaped.
    const size_t pendingBefore = os::pendingChildren();
    // The short wait runs out while the probe sleeps. That counts as a successful start, and the
    // child is put on the pending list because nobody has collected its exit yet.
    EXPECT_TRUE(spawnDaemonDetached(KX_LAUNCH_PROBE, 300));
    EXPECT_EQ(os::pendingChildren(), pendingBefore + 1);
    // The probe writes its report on its own schedule, so the file may appear only after the spawn
    // call has returned.
    ASSERT_TRUE(kxtest::waitFor([&] { return std::filesystem::exists(out); }, std::chrono::seconds(20)));
    const auto probe = kxtest::readFile(out);
    // Just the three standard descriptors may reach the daemon. An inherited one would keep the
    // tray's files or sockets open for as long as the daemon runs.
    EXPECT_NE(probe.find("fds=0,1,2\n"), std::string::npos) << probe;
    // Being leader of its own session detaches the daemon from the tray's terminal and its hang-up
    // signals.
    EXPECT_NE(probe.find("session_leader=1\n"), std::string::npos) << probe;
    // Its pid: the only pending child of this test process.
    int pid = -1;
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
        const auto name = e.path().filename().string();
        // Process folders in /proc have names made of digits alone; the rest are system files.
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        const auto stat = kxtest::readFile(e.path() / "stat");
        // The line reads "pid (name) state ppid ...", and the name may itself hold blanks or
        // parentheses. Parsing therefore starts after the last closing one, and the +2 below skips
        // it and the blank.
        const auto close = stat.rfind(')');
        if (close == std::string::npos)
            continue;
        int ppid = 0;
        char state = 0;
        // Parent and name must both match, as the test process may have other children. The kernel
        // keeps 15 characters of a process name, exactly the length of kx-launch-probe; a longer
        // name would be cut and not match.
        if (std::sscanf(stat.c_str() + close + 2, "%c %d", &state, &ppid) == 2 && ppid == ::getpid() &&
            stat.find("(kx-launch-probe)") != std::string::npos) {
            pid = std::stoi(name);
        }
    }
    // This must stop the test when nothing was found: kill with -1 would signal every process the
    // user is allowed to signal.
    ASSERT_GT(pid, 0);
    ::kill(pid, SIGKILL);
    // The kill takes effect at its own pace, so reaping is retried. The reap stands first in the
    // condition because it is what lowers the pending count compared after it.
    EXPECT_TRUE(
        kxtest::waitFor([&] { return os::reapChildren() >= 1 && os::pendingChildren() == pendingBefore; },
                        std::chrono::seconds(20)));
}

TEST(DaemonQuit, SetsTheFlagOnlyWhenTheDaemonMadeOne) {
    kxtest::IsolatedUser user;
    EXPECT_FALSE(signalDaemonQuit());
    // The test plays the daemon by creating the flag under the name the signalling side looks up.
    // Before this there was nothing to set, and the call above returned false instead of creating
    // a flag itself.
    auto flag =
        os::SharedFlag::create(identity::namedObjectPath(user.runtimeDir(), identity::kDaemonQuitName));
    ASSERT_TRUE(flag);
    EXPECT_FALSE(flag->isSet());
    EXPECT_TRUE(signalDaemonQuit());
    EXPECT_TRUE(flag->isSet());
}

TEST(DaemonErrors, DescribedByErrnoSymbol) {
    // EPERM shares the class of EACCES. Codes without a row of their own, 0 included, fall into
    // "other" with a general text, so there is a message for unexpected errors too.
    const std::tuple<int, const char*, const char*> rows[] = {
        {EACCES, "eacces", "Blocked from reaching the background process"},
        {EPERM, "eacces", "Blocked from reaching the background process"},
        {ENOENT, "enoent", "Background process is not running"},
        {ECONNREFUSED, "econnrefused", "Background process started but stopped responding"},
        {EAGAIN, "other", "Cannot reach the background process"},
        {0, "other", "Cannot reach the background process"},
        {107, "other", "Cannot reach the background process"},
    };
    for (auto& [err, cls, text] : rows) {
        SCOPED_TRACE(err);
        const auto d = describeDaemonError(err);
        EXPECT_EQ(d.errorClass, cls);
        EXPECT_EQ(d.userText, text);
    }
    // The last path component is replaced, so the daemon is looked for in the tray's own folder.
    EXPECT_EQ(daemonProgramBeside("/opt/k/bin/Kestrelux"),
              std::filesystem::path("/opt/k/bin/KestreluxDaemon"));
}

// ---- Leaving root ----

struct FakePrivileges : os::ProcessPrivileges {
    // Zero is root, so a fake left at its defaults counts as elevated.
    unsigned euid = 0;
    std::optional<os::UserAccount> user;
    // A successful launch by default: a made-up process id and no error. The failing row replaces
    // it.
    os::LaunchResult result{4242, 0};
    std::vector<std::pair<unsigned, std::filesystem::path>> launches;
    unsigned effectiveUid() const override { return euid; }
    std::optional<unsigned> ownerOf(const std::filesystem::path&) const override { return std::nullopt; }
    // Knows at most one account and matches it by uid, so asking for another uid gives the same
    // answer as an unknown account.
    std::optional<os::UserAccount> account(unsigned uid) const override {
        if (user && user->uid == uid)
            return user;
        return std::nullopt;
    }
    os::LaunchResult launchAs(const os::UserAccount& u, const std::filesystem::path& program,
                              const std::vector<std::string>& args) override {
        EXPECT_TRUE(args.empty()) << "the copy starts without arguments";
        // Recorded before the result is returned, so a launch that fails still counts as an
        // attempt.
        launches.emplace_back(u.uid, program);
        return result;
    }
};

TEST(DeElevation, Table) {
    struct Row {
        const char* what;
        unsigned euid;
        std::map<std::string, std::string> env;
        bool accountKnown;
        int launchError;
        bool expected;
        size_t launches;
        // An empty text is a demand of its own: nothing at all may be logged for that row.
        const char* logLine;
    };
    // The first row has SUDO_UID set and is still left alone, because the effective uid is checked
    // first. PKEXEC_UID is a second source for the user to return to. Failures end in false,
    // meaning the caller goes on elevated; 13 in the last message is EACCES.
    const Row rows[] = {
        {"not elevated", 1000, {{"SUDO_UID", "1000"}}, true, 0, false, 0, ""},
        {"sudo",
         0,
         {{"SUDO_UID", "1000"}},
         true,
         0,
         true,
         1,
         "relaunched de-elevated, exiting elevated instance"},
        {"no user to return to",
         0,
         {},
         true,
         0,
         false,
         0,
         "Elevated, but shell is not lower integrity (0x3000 >= 0x3000)"},
        {"unknown account", 0, {{"PKEXEC_UID", "1000"}}, false, 0, false, 0, ""},
        {"launch fails",
         0,
         {{"SUDO_UID", "1000"}},
         true,
         EACCES,
         false,
         1,
         "de-elevation relaunch failed (gle=13); continuing elevated"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        kxtest::LogCapture logs;
        FakePrivileges fake;
        fake.euid = row.euid;
        if (row.accountKnown)
            fake.user = os::UserAccount{1000, 1000, "user", "/home/user", {1000}};
        if (row.launchError)
            fake.result = {-1, row.launchError};
        EXPECT_EQ(relaunchDeElevatedIfElevated(fake, envOf(row.env)), row.expected);
        // Has to stop the test on a mismatch, since the first element is read below.
        ASSERT_EQ(fake.launches.size(), row.launches);
        if (row.launches) {
            EXPECT_EQ(fake.launches[0].first, 1000u);
            // This link leads to the program the process is running, so the copy does not depend
            // on the search path or the working folder.
            EXPECT_EQ(fake.launches[0].second, std::filesystem::path("/proc/self/exe"));
        }
        if (*row.logLine) {
            EXPECT_TRUE(logs.contains(row.logLine)) << logs.dump();
        } else {
            EXPECT_TRUE(logs.lines().empty()) << logs.dump();
        }
    }
}

// ---- Recording folder ----

TEST(RecordingFolder, Table) {
    kxtest::IsolatedUser user;
    const auto home = user.root() / "home";
    std::filesystem::create_directories(home);
    // Moves the home folder into the temporary tree, so that the fallback folders are created
    // there and not in the real one.
    kxtest::ScopedEnv homeEnv("HOME", home.string());
    // A plain file used as a parent: no folder can be created beneath it, not even by root, so the
    // failing rows do not depend on who runs the test.
    kxtest::writeFile(user.root() / "a-file", "");
    std::filesystem::create_directories(user.configHome());
    // Gives Music another name, so the expected paths prove that this file is read and $HOME in it
    // expanded.
    kxtest::writeFile(user.configHome() / "user-dirs.dirs", "XDG_MUSIC_DIR=\"$HOME/Tunes\"\n");
    struct Row {
        const char* what;
        std::filesystem::path configured;
        std::filesystem::path folder;
        const char* kind;
        // The first candidate that could not be used. It stays empty when nothing was configured,
        // because an empty path is passed over and not counted as a failure.
        std::filesystem::path failed;
        bool hasReason;
    };
    const Row rows[] = {
        {"configured", user.root() / "rec" / "deep", user.root() / "rec" / "deep", "configured", {}, false},
        {"empty is no candidate", {}, home / "Tunes" / "Kestrelux", "music", {}, false},
        {"under a file", user.root() / "a-file" / "rec", home / "Tunes" / "Kestrelux", "music",
         user.root() / "a-file" / "rec", true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        const auto c = resolveRecordingFolder(row.configured);
        EXPECT_EQ(c.folder, row.folder);
        EXPECT_EQ(c.kind, row.kind);
        EXPECT_EQ(c.failedFolder, row.failed.string());
        EXPECT_EQ(!c.failureReason.empty(), row.hasReason);
        // The call creates the folder it returns, parents included; none of the expected folders
        // existed before.
        EXPECT_TRUE(std::filesystem::is_directory(c.folder));
    }

    // Music and Documents unusable: the config folder's Recordings.
    std::filesystem::remove_all(home / "Tunes");
    // Plain files take the places of both folders. The rows above created Tunes as a folder, so it
    // had to be removed first.
    kxtest::writeFile(home / "Tunes", "");
    kxtest::writeFile(home / "Documents", "");
    auto c = resolveRecordingFolder({});
    EXPECT_EQ(c.kind, "appdata");
    EXPECT_EQ(c.folder, user.configHome() / "Kestrelux" / "Recordings");
    // Documents failed too, but the first failure is the one reported.
    EXPECT_EQ(c.failedFolder, (home / "Tunes" / "Kestrelux").string());

    // Nothing usable: an empty folder, the kind stays "configured", the first failure is kept.
    std::filesystem::remove_all(user.configHome() / "Kestrelux");
    // The previous call created this folder, so it is swapped for a file to close off the last
    // fallback as well.
    kxtest::writeFile(user.configHome() / "Kestrelux", "");
    c = resolveRecordingFolder(user.root() / "a-file" / "x");
    EXPECT_TRUE(c.folder.empty());
    EXPECT_EQ(c.kind, "configured");
    EXPECT_EQ(c.failedFolder, (user.root() / "a-file" / "x").string());
}

TEST(RecordingFolder, ReadOnlyConfiguredFolderIsSkipped) {
    kxtest::IsolatedUser user;
    const auto home = user.root() / "home";
    const auto readOnly = user.root() / "ro";
    std::filesystem::create_directories(home);
    std::filesystem::create_directories(readOnly);
    ::chmod(readOnly.c_str(), 0500);
    kxtest::ScopedEnv homeEnv("HOME", home.string());
    // Returns one verdict instead of using test macros, because the same check also runs in a
    // forked child, whose recorded failures would not reach the parent. Music has its default name
    // here, as no user-dirs.dirs is written.
    auto check = [&] {
        const auto c = resolveRecordingFolder(readOnly);
        return c.kind == "music" && c.folder == home / "Music" / "Kestrelux" &&
               c.failedFolder == readOnly.string() && c.failureReason == "folder is not writable";
    };
    if (::geteuid() != 0) {
        EXPECT_TRUE(check());
        return;
    }
    // Root may write anywhere: the check runs in a child that became an ordinary user.
    for (const auto& p : std::filesystem::recursive_directory_iterator(user.root().path())) {
        ::lchown(p.path().c_str(), 65534, 65534);
    }
    ::chown(user.root().path().c_str(), 65534, 65534);
    // The tree was handed to uid 65534 beforehand, so the child can create the Music folder and
    // the read-only mode is the sole obstacle.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The order matters: once setuid has given up root, the groups can no longer be changed.
        // Exit code 2 keeps a failed switch apart from a failed check, and _exit skips the child's
        // destructors and test teardown, which belong to the parent.
        if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)
            ::_exit(2);
        ::_exit(check() ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // A child killed by a signal has no meaningful exit code, so this comes before the code is
    // read.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// ---- Pending replacement ----

TEST(PendingReplacement, Table) {
    kxtest::IsolatedUser user;
    const auto file = user.configHome() / "machine-registry";
    const char* key = "SYSTEM\\CurrentControlSet\\Control\\Session Manager";
    struct Row {
        const char* what;
        std::function<void()> setup;
        bool expected;
    };
    // The assertion returns from this lambda alone, so after a failed update the row still goes on
    // to its check.
    const auto set = [&](auto f) { ASSERT_TRUE(os::RegistryStore::update(file, f)); };
    // The rows share one file and build on each other: the first removes it and later ones
    // overwrite the value left by the row before, so their order is part of the test.
    const Row rows[] = {
        {"no machine registry", [&] { std::filesystem::remove(file); }, false},
        {"value missing", [&] { set([&](os::RegistryStore& s) { return s.setString("Other", "x", "y"); }); },
         false},
        {"names the plug-in in another case",
         [&] {
             set([&](os::RegistryStore& s) {
                 // The value is a list with one path per line. The plug-in stands second and in
                 // capitals, so each line has to be searched without regard to case.
                 return s.setString(key, "PendingFileRenameOperations",
                                    "\\??\\C:\\x\\other.dll\n\\??\\C:\\VST3\\KESTRELUX Capture.vst3\n");
             });
         },
         true},
        {"names other files",
         [&] {
             set([&](os::RegistryStore& s) {
                 // The value name is in lower case on purpose. It must replace the value of the
                 // previous row; if names were case-sensitive, the plug-in's path would still be
                 // there and the answer would be true.
                 return s.setString(key, "pendingfilerenameoperations", "/x/other.so\n");
             });
         },
         false},
        {"empty",
         [&] {
             set([&](os::RegistryStore& s) { return s.setString(key, "PendingFileRenameOperations", ""); });
         },
         false},
        {"another type",
         [&] { set([&](os::RegistryStore& s) { return s.setU32(key, "PendingFileRenameOperations", 1); }); },
         true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        row.setup();
        EXPECT_EQ(isVst3PendingReplacement(), row.expected);
    }
    // Root reads files whatever their mode, so this case can be made only for an ordinary user. An
    // unreadable registry counts as pending, unlike a missing one.
    if (::geteuid() != 0) {
        ::chmod(file.c_str(), 0);
        EXPECT_TRUE(isVst3PendingReplacement()) << "unreadable";
    }
}

// ---- --record-test ----

TEST(RecordTestArgs, Table) {
    // With no configuration folder to read, Documents falls back to its default name under HOME,
    // which fixes the default file below.
    const auto env = envOf({{"HOME", "/home/u"}, {"XDG_CONFIG_HOME", "/nonexistent-config"}});
    const std::filesystem::path defaultFile = "/home/u/Documents/kx-record-test.wav";
    struct Row {
        std::string commandLine;
        bool found;
        int32_t seconds;
        std::filesystem::path file;
    };
    // The option is case-sensitive and takes its value only after "=", so "--record-test 5" keeps
    // the default of 3 seconds. Zero, negative and non-numeric values become 1, and larger ones
    // are capped at 86400, one day. The path is all that follows the first comma, so later commas
    // belong to it.
    const Row rows[] = {
        {"", false, 0, {}},
        {"--RECORD-TEST=5", false, 0, {}},
        {"--record-test", true, 3, defaultFile},
        {"--record-test 5", true, 3, defaultFile},
        {"--record-test=0", true, 1, defaultFile},
        {"--record-test=abc", true, 1, defaultFile},
        {"--record-test=-4", true, 1, defaultFile},
        {"--record-test=5", true, 5, defaultFile},
        {"x --record-test=7,/tmp/t.wav other", true, 7, "/tmp/t.wav"},
        {"--record-test=\"5,/a b/t.wav\"", true, 5, "/a b/t.wav"},
        {"--record-test=5,'/q/t.wav'", true, 5, "/q/t.wav"},
        // A quote left open groups to the end of the line.
        {"--record-test=\"5,/unterminated", true, 5, "/unterminated"},
        // JUCE quotes a whole argument that holds a blank: the path is all of it.
        {"\"--record-test=2,/folder with a blank/x.wav\"", true, 2, "/folder with a blank/x.wav"},
        {"a \"--record-test=2,/f b/c,d.wav\" kestrelux://update", true, 2, "/f b/c,d.wav"},
        {"--record-test=4,/plain/x.wav --other", true, 4, "/plain/x.wav"},
        {"--record-test=86400", true, 86400, defaultFile},
        {"--record-test=86401", true, 86400, defaultFile},
        {"--record-test=4294968", true, 86400, defaultFile}, // × 1000 would wrap 32 bits
        {"--record-test=99999999999999999999", true, 86400, defaultFile},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.commandLine);
        // Starting from zero and an empty path, the rows without the option also show that no
        // default leaks into the outputs.
        int32_t seconds = 0;
        std::filesystem::path file;
        EXPECT_EQ(parseRecordTestArgs(row.commandLine, seconds, file, env), row.found);
        EXPECT_EQ(seconds, row.seconds);
        EXPECT_EQ(file, row.file);
    }
}

TEST(LogsDirectory, IsTheDataFoldersLogs) {
    kxtest::IsolatedUser user;
    // The log folder belongs to the data folder, not to the configuration folder that holds the
    // heartbeat file.
    EXPECT_EQ(logsDirectory(), user.dataDir() / "Logs");
}

// ---- XML from outside ----

TEST(OutsideXml, ScreenTable) {
    // Builds nine open elements, r and eight a, one more than the limit of 8. The text is 27
    // characters long, well under the length limit, so depth is the only limit it exceeds.
    std::string deep = "<r>";
    for (int i = 0; i < 8; ++i)
        deep += "<a>";
    struct Row {
        const char* what;
        std::string text;
        const char* refused; // part of the reason; empty: may be parsed
    };
    // Accepted texts stay within 64 characters, so each row tests one rule. Ten self-closing tags
    // exceed 8 in number but not in depth. In the unterminated tag the ">" lies inside an open
    // quote and does not close it, and the last row is one character too long.
    const Row rows[] = {
        {"plain", "<?xml version=\"1.0\"?><r a=\"1\"><b/><c>t</c></r>", ""},
        {"a '>' and '<' in quoted attribute values", "<r a='x>y' b=\"<c>\"><d/></r>", ""},
        {"declarations inside comments and CDATA", "<r><!-- <!DOCTYPE x> --><![CDATA[<!ENTITY e 'x'>]]></r>",
         ""},
        {"self-closing tags add no depth", "<r><a/><a/><a/><a/><a/><a/><a/><a/><a/><a/></r>", ""},
        {"document type", "<!DOCTYPE r><r/>", "declares"},
        {"entity", "<r><!ENTITY e 'x'></r>", "declares"},
        {"lower-case doctype", "<!doctype r><r/>", "declares"},
        {"nested past the limit", deep, "nest deeper than 8"},
        {"unterminated comment", "<r><!-- x", "never ends"},
        {"unterminated tag", "<r a='>", "never ends"},
        {"too long", std::string(65, ' '), "larger than 64"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        // The limits are 64 for the length and 8 for the depth, small enough for short test texts.
        // An empty answer means the text may be parsed; otherwise it holds the reason.
        const auto why = screenOutsideXml(r.text, {64, 8});
        if (std::string(r.refused).empty()) {
            EXPECT_EQ(why, "");
        } else {
            EXPECT_NE(why.find(r.refused), std::string::npos) << why;
        }
    }
}
