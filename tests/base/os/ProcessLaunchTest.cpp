// Starting programs: what a child inherits, the bounded exit wait and the reaper.

#include "base/os/ProcessLaunch.h"

#include "base/os/ProcessPrivileges.h"
#include "tests/support/TestSupport.h"

#include <csignal>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <map>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

using namespace kestrelux;

namespace {

// Turns the probe's "key=value" lines into a map. The split is at the first '=', so a value may
// contain more of them; a line without one is skipped, and a repeated key keeps its last value.
// The tests read it with at(), which throws if the probe did not write that key.
std::map<std::string, std::string> readProbe(const std::filesystem::path& file) {
    std::map<std::string, std::string> out;
    std::istringstream in(kxtest::readFile(file));
    std::string line;
    while (std::getline(in, line)) {
        const auto eq = line.find('=');
        if (eq != std::string::npos)
            out[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return out;
}

// Builds an environment lookup from a fixed map, so a test does not depend on the real
// environment. The lambda holds its own copy of the map and can outlive the argument. An absent
// name gives nullopt, which differs from a name set to an empty value.
os::EnvLookup envOf(std::map<std::string, std::string> values) {
    return [values](const std::string& name) -> std::optional<std::string> {
        auto it = values.find(name);
        if (it == values.end())
            return std::nullopt;
        return it->second;
    };
}

} // namespace

TEST(FindProgram, Table) {
    kxtest::TempDir dir;
    std::filesystem::create_directories(dir / "a");
    std::filesystem::create_directories(dir / "b");
    kxtest::writeFile(dir / "a" / "tool", "x"); // not executable
    kxtest::writeFile(dir / "b" / "tool", "x");
    ::chmod((dir / "b" / "tool").c_str(), 0755);
    std::filesystem::create_directories(dir / "a" / "dirtool");
    // Four entries: folder a, an empty one, a relative one and folder b. The search for "tool"
    // must pass over the file in a that is not executable and the two odd entries before it
    // reaches b.
    const std::string path = (dir / "a").string() + "::relative:" + (dir / "b").string();
    struct Row {
        const char* name;
        std::optional<std::filesystem::path> expected;
    };
    const Row rows[] = {
        {"tool", dir / "b" / "tool"}, // the first executable file along PATH
        {"dirtool", std::nullopt},    // a folder is no program
        {"missing", std::nullopt},
        {"", std::nullopt},
        {"./tool", std::filesystem::path("./tool")}, // a name with a slash is taken as it is
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(os::findProgram(row.name, envOf({{"PATH", path}})), row.expected);
    }
    // Without a PATH variable a bare name finds nothing.
    EXPECT_EQ(os::findProgram("tool", envOf({})), std::nullopt);
    EXPECT_EQ(os::findProgram("sh", envOf({{"PATH", "/usr/bin:/bin"}})).has_value(), true);
}

TEST(LaunchProcess, DetachedChildHoldsOnlyStandardDescriptorsAndLeadsItsSession) {
    kxtest::TempDir dir;
    const auto out = dir / "probe";
    // The probe gets its orders through the environment, so both variables must be set before the
    // launch and stay set until the child has started.
    kxtest::ScopedEnv mode("KX_PROBE_MODE", "exit:0");
    kxtest::ScopedEnv file("KX_PROBE_OUT", out.string());
    // Descriptors of ours that would be inherited without care: one without close-on-exec.
    const int leaked = ::open("/dev/null", O_RDONLY);
    // Descriptors 0 to 2 are expected in the child anyway; only a number from 3 up would show as a
    // leak in its list.
    ASSERT_GE(leaked, 3);
    // A signal mask survives both fork and exec. Blocking SIGTERM around the launch means the
    // child would start with it blocked unless the launch resets the mask.
    sigset_t block, old;
    sigemptyset(&block);
    sigaddset(&block, SIGTERM);
    ::pthread_sigmask(SIG_BLOCK, &block, &old);
    const auto launched = os::launchProcess({KX_LAUNCH_PROBE}, {.detached = true});
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    ::close(leaked);
    ASSERT_TRUE(launched.ok()) << launched.error;
    const auto st = os::waitForExit(launched.pid, 20000);
    ASSERT_TRUE(st);
    EXPECT_EQ(st->code, 0);
    const auto probe = readProbe(out);
    EXPECT_EQ(probe.at("fds"), "0,1,2");
    EXPECT_EQ(probe.at("session_leader"), "1");
    EXPECT_EQ(probe.at("stdin"), "/dev/null");
    EXPECT_EQ(probe.at("sigterm_blocked"), "0");
    EXPECT_EQ(probe.at("sigterm_default"), "1");
}

TEST(LaunchProcess, AttachedChildStaysInOurSessionAndMissingProgramsFail) {
    kxtest::TempDir dir;
    const auto out = dir / "probe";
    // A code other than zero shows that the program's own exit code comes through waitForExit
    // unchanged.
    kxtest::ScopedEnv mode("KX_PROBE_MODE", "exit:7");
    kxtest::ScopedEnv file("KX_PROBE_OUT", out.string());
    const auto launched = os::launchProcess({KX_LAUNCH_PROBE, "an argument"});
    ASSERT_TRUE(launched.ok());
    const auto st = os::waitForExit(launched.pid, 20000);
    ASSERT_TRUE(st);
    EXPECT_EQ(st->code, 7);
    EXPECT_EQ(readProbe(out).at("session_leader"), "0");

    // A path with a slash and a bare name looked up along PATH both end in ENOENT, while an empty
    // argument list is refused with EINVAL.
    EXPECT_EQ(os::launchProcess({(dir / "nothing-here").string()}).error, ENOENT);
    EXPECT_EQ(os::launchProcess({"kx-no-such-program-anywhere"}).error, ENOENT);
    EXPECT_EQ(os::launchProcess({}).error, EINVAL);
}

TEST(LaunchProcess, ExitWaitIsBoundedAndTheReaperCollectsLater) {
    kxtest::ScopedEnv mode("KX_PROBE_MODE", "sleep");
    const auto launched = os::launchProcess({KX_LAUNCH_PROBE}, {.detached = true});
    ASSERT_TRUE(launched.ok());
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(os::waitForExit(launched.pid, 200));
    // The lower bound shows that the wait really lasted and did not give up at once; 190 leaves 10
    // ms of slack under the 200 asked for.
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(190));
    // From here the pid is on the reaper's list. While the child sleeps, reapChildren() collects 0
    // and one child stays pending; after the kill a later call collects 1 and the list is empty.
    os::reapLater(launched.pid);
    EXPECT_EQ(os::reapChildren(), 0);
    EXPECT_EQ(os::pendingChildren(), 1u);
    ::kill(launched.pid, SIGKILL);
    // The kill takes effect some time after the call returns, so the reaper is polled instead of
    // asked once.
    EXPECT_TRUE(kxtest::waitFor([] { return os::reapChildren() == 1; }, std::chrono::seconds(20)));
    EXPECT_EQ(os::pendingChildren(), 0u);
    EXPECT_FALSE(os::waitForExit(launched.pid, 0)) << "already collected";
    EXPECT_FALSE(os::waitForExit(::getpid(), 0)) << "not our child";
}

TEST(ProcessPrivileges, ElevatingUserTable) {
    // Stands in for the system's answers, so the table runs without root and without real folders.
    // Paths are matched as exact strings, and one that is not in owners has no known owner.
    struct Fake : os::ProcessPrivileges {
        unsigned euid = 0;
        std::map<std::string, unsigned> owners;
        unsigned effectiveUid() const override { return euid; }
        std::optional<unsigned> ownerOf(const std::filesystem::path& p) const override {
            auto it = owners.find(p.string());
            if (it == owners.end())
                return std::nullopt;
            return it->second;
        }
    } fake;
    fake.owners = {{"/run/user/1000", 1000}, {"/root-run", 0}};
    struct Row {
        const char* what;
        std::map<std::string, std::string> env;
        std::optional<unsigned> expected;
    };
    // The rows fix the order of the sources: SUDO_UID, then PKEXEC_UID, then the owner of the
    // runtime folder. A value of 0 or a malformed one moves on to the next source: "10x" is not
    // read as 10, so the folder's owner 1000 is the answer. Root is never returned; when nothing
    // else is left the result is nullopt.
    const Row rows[] = {
        {"sudo", {{"SUDO_UID", "1001"}, {"XDG_RUNTIME_DIR", "/run/user/1000"}}, 1001},
        {"pkexec", {{"PKEXEC_UID", "1002"}}, 1002},
        {"sudo root falls through to pkexec", {{"SUDO_UID", "0"}, {"PKEXEC_UID", "1003"}}, 1003},
        {"malformed", {{"SUDO_UID", "10x"}, {"XDG_RUNTIME_DIR", "/run/user/1000"}}, 1000},
        {"runtime folder owner", {{"XDG_RUNTIME_DIR", "/run/user/1000"}}, 1000},
        {"runtime folder of root", {{"XDG_RUNTIME_DIR", "/root-run"}}, std::nullopt},
        {"relative runtime folder", {{"XDG_RUNTIME_DIR", "run/user/1000"}}, std::nullopt},
        {"nothing", {}, std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(os::elevatingUser(fake, envOf(row.env)), row.expected);
    }
    // The fake's euid is still 0 here; changing it to 1000 is all it takes to turn the answer
    // round.
    EXPECT_TRUE(os::isElevated(fake));
    fake.euid = 1000;
    EXPECT_FALSE(os::isElevated(fake));
}

TEST(ProcessPrivileges, RealDropFromRootToAnotherUser) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root";
    auto& system = os::ProcessPrivileges::system();
    auto nobody = system.account(65534);
    if (!nobody)
        GTEST_SKIP() << "no user 65534";
    kxtest::TempDir dir;
    // The probe runs as user 65534 and has to create its output file in this folder, which root
    // made.
    std::filesystem::permissions(dir.path(), std::filesystem::perms::all);
    const auto out = dir / "probe";
    kxtest::ScopedEnv mode("KX_PROBE_MODE", "exit:0");
    kxtest::ScopedEnv file("KX_PROBE_OUT", out.string());
    // Opened without close-on-exec, so it would show up in the probe's "fds" unless launchAs keeps
    // it from the child.
    const int leaked = ::open("/dev/null", O_RDONLY);
    const auto launched = system.launchAs(*nobody, KX_LAUNCH_PROBE, {});
    ::close(leaked);
    ASSERT_TRUE(launched.ok()) << launched.error;
    const auto st = os::waitForExit(launched.pid, 20000);
    ASSERT_TRUE(st);
    EXPECT_EQ(st->code, 0);
    const auto probe = readProbe(out);
    EXPECT_EQ(probe.at("uid"), "65534");
    EXPECT_EQ(probe.at("euid"), "65534");
    EXPECT_EQ(probe.at("gid"), std::to_string(nobody->gid));
    EXPECT_EQ(probe.at("egid"), std::to_string(nobody->gid));
    // Joined the way the probe prints them, with commas between and none at the end, so that the
    // order of the groups is compared as well.
    std::string groups;
    for (unsigned g : nobody->groups)
        groups += (groups.empty() ? "" : ",") + std::to_string(g);
    EXPECT_EQ(probe.at("groups"), groups);
    // The added commas make the search match whole entries only: ",10,20," does not contain ",0,",
    // but a list that starts or ends with group 0 does.
    EXPECT_EQ(("," + groups + ",").find(",0,"), std::string::npos) << "root's group is gone";
    EXPECT_EQ(probe.at("home"), nobody->home.string());
    EXPECT_EQ(probe.at("fds"), "0,1,2");

    // A program that cannot be run as that user reports its errno through the pipe.
    const auto failed = system.launchAs(*nobody, dir / "missing-program", {});
    EXPECT_FALSE(failed.ok());
    EXPECT_EQ(failed.error, ENOENT);
    os::UserAccount root;
    EXPECT_EQ(system.launchAs(root, KX_LAUNCH_PROBE, {}).error, EINVAL) << "never 'drops' to root";
}
