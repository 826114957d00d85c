// The supervisor with the real KestreluxDaemon on the simulated audio engine: it starts the daemon,
// notices its death, brings it back for a plug-in's request and asks it to quit.

#include "base/log/Sentry.h"
#include "base/os/MessageSocket.h"
#include "base/os/ProcessLaunch.h"
#include "base/os/ProcessLiveness.h"
#include "core/identity/NamedObjects.h"
#include "tests/support/TestSupport.h"
#include "tray/core/DaemonControl.h"
#include "tray/core/IPCWorker.h"

#include <csignal>
#include <cstdio>
#include <gtest/gtest.h>
#include <unistd.h>

using namespace kestrelux;
using namespace kestrelux::tray;

namespace {

std::mutex eventsMutex;
std::vector<std::pair<std::string, sentry::Tags>> events;
void recordEvent(const std::string& name, const sentry::Tags& tags) {
    std::lock_guard lock(eventsMutex);
    events.emplace_back(name, tags);
}
int eventCount(const std::string& name) {
    std::lock_guard lock(eventsMutex);
    int n = 0;
    for (auto& e : events)
        n += e.first == name ? 1 : 0;
    return n;
}

struct Updater : IAsyncUpdater {
    void triggerAsyncUpdate() override {}
};

class TraySupervisor : public ::testing::Test {
protected:
    void SetUp() override {
        sentry::setFunnelEventSink(&recordEvent);
        std::lock_guard lock(eventsMutex);
        events.clear();
    }
    void TearDown() override {
        // Whatever this test started ends with it: asked to quit first, killed when it does not.
        signalDaemonQuit();
        kxtest::waitFor([&] { return ourDaemons().empty(); }, std::chrono::seconds(10));
        for (int pid : ourDaemons())
            ::kill(pid, SIGKILL);
        kxtest::waitFor([] { return os::reapChildren() >= 0 && os::pendingChildren() == 0; },
                        std::chrono::seconds(10));
        sentry::setFunnelEventSink(nullptr);
    }

    // Daemons this test process started that still run (not yet ended or collected).
    static std::vector<int> ourDaemons() {
        std::vector<int> pids;
        for (const auto& e : std::filesystem::directory_iterator("/proc")) {
            const auto name = e.path().filename().string();
            if (name.find_first_not_of("0123456789") != std::string::npos)
                continue;
            const auto stat = kxtest::readFile(e.path() / "stat");
            const auto close = stat.rfind(')');
            char state = 0;
            int ppid = 0;
            if (close != std::string::npos && stat.find("(KestreluxDaemon)") != std::string::npos &&
                std::sscanf(stat.c_str() + close + 2, "%c %d", &state, &ppid) == 2 && ppid == ::getpid() &&
                state != 'Z') {
                pids.push_back(std::stoi(name));
            }
        }
        return pids;
    }

    std::unique_ptr<IPCWorker> makeWorker() {
        IPCWorkerOptions o;
        o.clock = &clock;
        o.daemonProgram = kxtest::binPath("KestreluxDaemon");
        o.listApps = [] { return std::vector<apps::AudioApp>{}; };
        o.agentStatus = [] { return 2; };
        o.heartbeat = &heartbeat;
        return std::make_unique<IPCWorker>(state, updater, o);
    }
    bool connected() {
        std::lock_guard lock(state.lock);
        return state.daemonConnected;
    }
    // Passes (a second apart on the manual clock) until the daemon answers.
    bool passUntilConnected(IPCWorker& worker) {
        return kxtest::waitFor(
            [&] {
                worker.runPass();
                return connected();
            },
            std::chrono::seconds(30));
    }
    // The daemon's pid, from the peer of a connection to its socket.
    int peerPid() {
        auto s = os::MessageSocket::connect(
            identity::namedObjectPath(user.runtimeDir(), identity::kControlSocketName));
        if (!s.valid())
            return -1;
        const auto peer = s.peer();
        return peer ? peer->pid : -1;
    }
    // What answers on the socket and which daemons run, for a failure message.
    std::string daemonDiagnostics(int killed) {
        std::string out = "killed pid " + std::to_string(killed) + "; socket peer now " +
                          std::to_string(peerPid()) + "; our daemons:";
        for (int pid : ourDaemons())
            out += " " + std::to_string(pid);
        out += "\nKestreluxDaemon processes (pid ppid state):";
        for (const auto& e : std::filesystem::directory_iterator("/proc")) {
            const auto stat = kxtest::readFile(e.path() / "stat");
            if (stat.find("(KestreluxDaemon)") == std::string::npos)
                continue;
            const auto environ = kxtest::readFile(e.path() / "environ");
            const bool ours = environ.find(user.runtimeDir().string()) != std::string::npos;
            out += "\n  " + stat.substr(0, stat.find(' ')) + " " + stat.substr(stat.rfind(')') + 2, 12) +
                   (ours ? " (this test's runtime folder)" : "");
        }
        return out;
    }
    bool daemonGone(int pid) { return os::processLiveness(pid) == os::ProcessLiveness::NotRunning; }
    // On a loaded machine a pass may start a second daemon before the first one listens; it loses
    // the single-instance race and leaves, but only once it gets that far. Until then it could take
    // over when the first one is killed, so tests that kill the daemon wait for it to be the only one.
    bool onlyOneDaemonLeft() {
        return kxtest::waitFor(
            [&] {
                os::reapChildren();
                return ourDaemons().size() == 1;
            },
            std::chrono::seconds(30));
    }

    kxtest::IsolatedUser user;
    kxtest::ScopedEnv audio{"KESTRELUX_AUDIO", "sim"};
    kxtest::LogCapture logs;
    os::ManualClock clock;
    os::ManualClock wall;
    CaptureHeartbeat heartbeat{clock, wall};
    AppState state;
    Updater updater;
    int daemonPid = -1;
};

} // namespace

TEST_F(TraySupervisor, StartsLosesAndRevivesTheRealDaemon) {
    auto worker = makeWorker();
    worker->runPass();
    EXPECT_TRUE(
        logs.contains("IPCWorker: daemon not running, spawning " + kxtest::binPath("KestreluxDaemon")));
    ASSERT_TRUE(passUntilConnected(*worker)) << logs.dump();
    ASSERT_TRUE(onlyOneDaemonLeft());
    daemonPid = peerPid();
    ASSERT_GT(daemonPid, 0);

    // Killed: offline at once, one unreachable report with a user text at 10 s.
    ::kill(daemonPid, SIGKILL);
    // Its main thread shows it gone before its other threads have ended and closed its socket,
    // which until then still takes connections: wait for both.
    ASSERT_TRUE(kxtest::waitFor(
        [&] {
            os::reapChildren();
            return daemonGone(daemonPid) && peerPid() == -1;
        },
        std::chrono::seconds(20)));
    worker->runPass();
    worker->runPass();
    EXPECT_FALSE(connected());
    clock.advanceMs(9000);
    worker->runPass();
    EXPECT_EQ(eventCount("funnel.daemon.unreachable"), 0);
    clock.advanceMs(1000);
    worker->runPass();
    EXPECT_EQ(eventCount("funnel.daemon.unreachable"), 1) << daemonDiagnostics(daemonPid);
    {
        std::lock_guard lock(state.lock);
        // The dead daemon's socket is still there, with nobody listening.
        EXPECT_EQ(state.daemonError, "Background process started but stopped responding");
        EXPECT_EQ(state.captureState, 0);
    }
    EXPECT_TRUE(logs.contains("IPCWorker: daemon unreachable for 10s — "));

    // A plug-in's request brings it back.
    kxtest::writeFile(worker->markerFile(), "");
    worker->runPass();
    EXPECT_TRUE(logs.contains("IPCWorker: spawning daemon for VST request at"));
    EXPECT_FALSE(std::filesystem::exists(worker->markerFile()));
    ASSERT_TRUE(passUntilConnected(*worker)) << logs.dump();
    EXPECT_EQ(eventCount("funnel.daemon.recovered"), 1);
    daemonPid = peerPid();
    ASSERT_GT(daemonPid, 0);

    // A second start finds it running: a raced start, which counts as success.
    EXPECT_TRUE(spawnDaemonDetached(kxtest::binPath("KestreluxDaemon"), 20000));
    EXPECT_EQ(eventCount("funnel.daemon.spawn_raced"), 1);

    // The quit flag ends it.
    EXPECT_TRUE(signalDaemonQuit());
    EXPECT_TRUE(kxtest::waitFor(
        [&] {
            os::reapChildren();
            return daemonGone(daemonPid);
        },
        std::chrono::seconds(20)));
    worker->runPass();
    worker->runPass();
    EXPECT_FALSE(connected());
}

TEST_F(TraySupervisor, OnDemandStartsNothingUntilAStartCommand) {
    {
        std::lock_guard lock(state.lock);
        state.daemonMode = kDaemonModeOnDemand;
    }
    auto worker = makeWorker();
    worker->runPass();
    EXPECT_TRUE(logs.contains("on-demand mode — not auto-spawning daemon at startup"));
    worker->runPass();
    EXPECT_FALSE(connected());
    EXPECT_LT(peerPid(), 0);

    worker->requestStart(48000, 2, 512, false, {});
    // The daemon may need longer than the wait after its start: the command is posted again
    // until a start went through.
    ASSERT_TRUE(kxtest::waitFor(
        [&] {
            if (state.startReplyCount.load(std::memory_order_acquire) > 0)
                return true;
            worker->requestStart(48000, 2, 512, false, {});
            worker->runPass();
            return false;
        },
        std::chrono::seconds(30)))
        << logs.dump();
    EXPECT_TRUE(logs.contains("IPCWorker: no daemon for StartCapture, spawning"));
    EXPECT_TRUE(logs.contains("IPCWorker: StartCapture reply status="));
    daemonPid = peerPid();
    EXPECT_GT(daemonPid, 0);
}
