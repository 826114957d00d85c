// The daemon supervisor against a scripted daemon on the real control socket, pass by pass on a
// manual clock.

#include "tray/core/IPCWorker.h"

#include "base/log/Sentry.h"
#include "base/os/RuntimeDir.h"
#include "core/identity/NamedObjects.h"
#include "tests/support/FakeDaemon.h"
#include "tests/support/TestSupport.h"
#include "tray/core/CaptureHeartbeat.h"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <set>
#include <thread>

using namespace kestrelux;
using namespace kestrelux::tray;
using ipc::MessageType;

namespace {

// The sink is a static function with no object behind it, so the events live in function-local
// statics shared by the whole test process. The mutex is needed because a worker running on its
// own thread can report an event while the test counts them.
struct FunnelLog {
    static std::mutex& mutex() {
        static std::mutex m;
        return m;
    }
    // The reference comes back unguarded: whoever calls this holds mutex() for as long as it uses
    // the list. The four functions below each take the lock first.
    static std::vector<std::pair<std::string, sentry::Tags>>& events() {
        static std::vector<std::pair<std::string, sentry::Tags>> e;
        return e;
    }
    static void sink(const std::string& name, const sentry::Tags& tags) {
        std::lock_guard lock(mutex());
        events().emplace_back(name, tags);
    }
    static int count(const std::string& name) {
        std::lock_guard lock(mutex());
        int n = 0;
        for (auto& [e, t] : events())
            n += e == name ? 1 : 0;
        return n;
    }
    // Searches from the newest event back and returns a copy of its tags, so the result stays
    // valid after the lock is released and after a later clear(). It is nullopt when no event of
    // that name was reported.
    static std::optional<sentry::Tags> last(const std::string& name) {
        std::lock_guard lock(mutex());
        for (auto it = events().rbegin(); it != events().rend(); ++it) {
            if (it->first == name)
                return it->second;
        }
        return std::nullopt;
    }
    // Each Rig calls this as it is built: the log outlives a test, and counts from an earlier test
    // in the same process would otherwise carry over.
    static void clear() {
        std::lock_guard lock(mutex());
        events().clear();
    }
};

std::string tag(const sentry::Tags& tags, const std::string& name) {
    for (auto& [k, v] : tags) {
        if (k == name)
            return v;
    }
    return "<none>";
}

// Counts the requests for an update instead of posting one to a message loop. The counter is
// atomic because the worker may call it from its own thread.
struct CountingUpdater : IAsyncUpdater {
    std::atomic<int> triggers{0};
    void triggerAsyncUpdate() override { ++triggers; }
};

// Everything one supervisor needs, in its own isolated user.
struct Rig {
    // Declared before the members whose initialisers use it: the daemon's socket path and the tray
    // program's path both come from this user's folders. In the same way the two clocks stand
    // before the heartbeat that is built on them.
    kxtest::IsolatedUser user;
    kxtest::LogCapture logs;
    os::ManualClock clock;
    // Wall time apart from `clock`, which measures durations: it starts 1.7 billion seconds after
    // the Unix epoch. The heartbeat test converts this value itself and expects to read the same
    // one back.
    os::ManualClock wall{1'700'000'000'000'000'000};
    CaptureHeartbeat heartbeat{clock, wall};
    AppState state;
    CountingUpdater updater;
    kxtest::FakeDaemon daemon{identity::namedObjectPath(user.runtimeDir(), identity::kControlSocketName)};
    std::filesystem::path trayProgram = user.root() / "bin" / "Kestrelux";
    std::vector<std::filesystem::path> spawned;
    // While true, a spawn brings the scripted daemon up before the hook returns, so the pass that
    // spawned can also connect. That is why the tests see a connection after a single pass.
    bool spawnStartsDaemon = true;
    std::vector<apps::AudioApp> apps;
    // The processes the worker is told have ended. A pid not listed here counts as running,
    // whether or not `apps` holds it.
    std::set<uint32_t> endedPids;
    // The milliseconds of each wait the worker asked for inside a pass. They are written down and
    // not slept, so a pass that spawns takes no real time and the test can check which waits were
    // asked for.
    std::vector<int> waits;
    std::unique_ptr<IPCWorker> worker;

    // With `programPresent` false the worker finds no daemon program to spawn, which is how a test
    // keeps an outage going. The file written otherwise only has to exist: the spawn hook below
    // replaces running it.
    explicit Rig(bool programPresent = true, const std::string& mode = kDaemonModeAlways,
                 int passIntervalMs = 1000) {
        FunnelLog::clear();
        // Installed before the worker is built and removed after it is destroyed, so events from
        // the worker's whole life reach the log.
        sentry::setFunnelEventSink(&FunnelLog::sink);
        std::filesystem::create_directories(trayProgram.parent_path());
        if (programPresent)
            kxtest::writeFile(trayProgram.parent_path() / "KestreluxDaemon", "#!/bin/false\n");
        state.daemonMode = mode;
        IPCWorkerOptions o;
        o.clock = &clock;
        o.trayProgram = trayProgram;
        // Records the path and reports success whether or not a daemon was up already. The
        // running() check keeps a spawn request made beside a live daemon from starting the
        // scripted one twice; such a spawn still counts in `spawned`.
        o.spawnDaemon = [this](const std::filesystem::path& p) {
            spawned.push_back(p);
            if (spawnStartsDaemon && !daemon.running())
                daemon.start();
            return true;
        };
        o.listApps = [this] { return apps; };
        o.processEnded = [this](uint32_t pid) { return endedPids.count(pid) > 0; };
        // The unreachable report turns this value into "not_installed", which the outage test
        // looks for in the tags and in the log line.
        o.agentStatus = [] { return 2; };
        o.heartbeat = &heartbeat;
        o.passWait = [this](int ms) { waits.push_back(ms); };
        o.passIntervalMs = passIntervalMs;
        worker = std::make_unique<IPCWorker>(state, updater, o);
    }
    // The worker goes first: its options hold pointers to the clock and the heartbeat and lambdas
    // that use this object, and its thread, when started, must have ended before any of them is
    // destroyed.
    ~Rig() {
        worker.reset();
        sentry::setFunnelEventSink(nullptr);
    }

    // Runs one pass on the calling thread, so a test can change the daemon, the clock or the
    // selection between two passes and know which pass saw the change. Two tests call it from a
    // second thread because the daemon holds its answer back.
    void pass() { worker->runPass(); }
    // A failed assertion leaves only this helper, not the test that called it. The worker reads
    // the selection from where save() put it, so nothing needs to be handed over.
    void writeSelection(const identity::SourceSelection& s) { ASSERT_TRUE(s.save()); }
    // The file is empty because its presence alone is the request.
    void writeMarker() { kxtest::writeFile(worker->markerFile(), ""); }
    template <typename F>
    auto locked(F f) {
        // The return type is deduced by value, so what the callback returns is copied while the
        // lock is held and can be compared after it is released.
        std::lock_guard lock(state.lock);
        return f(state);
    }
};

// Builds the selection without saving it, so a test can pass it to writeSelection or compare it
// with what was pushed.
identity::SourceSelection chosenSelection(std::vector<identity::ChosenApp> apps) {
    identity::SourceSelection s;
    s.chooseApps = true;
    s.apps = std::move(apps);
    return s;
}

} // namespace

// ---- Who starts the daemon ----

TEST(IPCWorkerSpawnRules, Table) {
    enum Cmd { NoCmd, StartDaemonCmd, StartCaptureCmd, StopCaptureCmd };
    struct Row {
        const char* what;
        const char* mode;
        bool program;
        bool marker;
        Cmd command;
        bool daemonUp;
        // Also the number of waits expected: each spawn is followed by one.
        size_t spawns;
        // Text the log must contain after the pass; an empty string skips the check.
        const char* logLine;
        int replyCountDelta;
    };
    // Two rows show the difference a reply makes. "start command brings it up" spawns, connects
    // and sends the start in one pass, so the reply count goes to 1. With the program missing the
    // start is never sent, and the count stays 0. The start-daemon command spawns even beside a
    // daemon that answers, while the marker then only logs.
    const Row rows[] = {
        {"always, none answers", kDaemonModeAlways, true, false, NoCmd, false, 1,
         "daemon not running, spawning", 0},
        {"always, program missing", kDaemonModeAlways, false, false, NoCmd, false, 0,
         "daemon binary not found next to tray exe", 0},
        {"on-demand waits", kDaemonModeOnDemand, true, false, NoCmd, false, 0,
         "not auto-spawning daemon at startup", 0},
        {"always, daemon answers", kDaemonModeAlways, true, false, NoCmd, true, 0, "", 0},
        {"marker without daemon", kDaemonModeOnDemand, true, true, NoCmd, false, 1,
         "spawning daemon for VST request", 0},
        {"marker with daemon", kDaemonModeAlways, true, true, NoCmd, true, 0, "VST start-daemon marker found",
         0},
        {"marker, program missing", kDaemonModeOnDemand, false, true, NoCmd, false, 0,
         "VST asked to start daemon but binary not found", 0},
        {"start-daemon command", kDaemonModeOnDemand, true, false, StartDaemonCmd, false, 1,
         "spawning daemon at", 0},
        {"start-daemon command, daemon up", kDaemonModeOnDemand, true, false, StartDaemonCmd, true, 1,
         "spawning daemon at", 0},
        {"start command brings it up", kDaemonModeOnDemand, true, false, StartCaptureCmd, false, 1,
         "no daemon for StartCapture, spawning", 1},
        {"start command, program missing", kDaemonModeOnDemand, false, false, StartCaptureCmd, false, 0,
         "cannot StartCapture — not connected", 0},
        {"start command, daemon up", kDaemonModeOnDemand, true, false, StartCaptureCmd, true, 0,
         "StartCapture reply status=0", 1},
        {"stop command, no daemon", kDaemonModeOnDemand, true, false, StopCaptureCmd, false, 0,
         "not auto-spawning", 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        // A new rig for each row: logs, reply count and recorded spawns start from nothing, so the
        // expected numbers are totals.
        Rig rig(row.program, row.mode);
        if (row.daemonUp) {
            ASSERT_TRUE(rig.daemon.start());
        }
        if (row.marker)
            rig.writeMarker();
        // The requests only post a command. Nothing is sent until the pass below takes it, so the
        // row's daemon and marker are in place by then.
        switch (row.command) {
        case StartDaemonCmd:
            rig.worker->requestDaemonStart();
            break;
        case StartCaptureCmd:
            rig.worker->requestStart(48000, 2, 512, false, {});
            break;
        case StopCaptureCmd:
            rig.worker->requestStop();
            break;
        default:
            break;
        }
        rig.pass();
        EXPECT_EQ(rig.spawned.size(), row.spawns);
        for (auto& p : rig.spawned) {
            EXPECT_EQ(p, rig.trayProgram.parent_path() / "KestreluxDaemon");
        }
        if (*row.logLine) {
            EXPECT_TRUE(rig.logs.contains(row.logLine)) << rig.logs.dump();
        }
        EXPECT_EQ(rig.state.startReplyCount.load(), row.replyCountDelta);
        // Holds for the rows with a marker too, even where the program is missing: the pass
        // removes it whatever came of the request, so the next pass does not find it again.
        EXPECT_FALSE(std::filesystem::exists(rig.worker->markerFile()));
        // Every successful spawn is followed by the wait for the new daemon.
        EXPECT_EQ(rig.waits, std::vector<int>(row.spawns, IPCWorker::kAfterSpawnWaitMs));
        // A spawn counts as connected within the same pass, because the hook starts the scripted
        // daemon at once.
        EXPECT_EQ(rig.locked([](AppState& s) { return s.daemonConnected; }), row.daemonUp || row.spawns > 0);
        // A stop posted with no daemon to take it is dropped: it neither spawns one nor reaches
        // one.
        EXPECT_EQ(rig.daemon.count(MessageType::StopCapture), 0u);
        // The display is asked to refresh even by a pass that found no daemon, since that is news
        // to show as well.
        EXPECT_GE(rig.updater.triggers.load(), 1);
    }
}

TEST(IPCWorkerSpawnRules, MarkerLivesInTheRuntimeFolder) {
    Rig rig;
    // Other processes drop the marker at this path, so the folder and the file name are an
    // agreement with them; changing either on one side alone leaves their requests unseen.
    EXPECT_EQ(rig.worker->markerFile(), rig.user.runtimeDir() / "start-daemon-request");
}

// ---- Commands ----

TEST(IPCWorkerCommands, TheLaterOfTwoPostsRuns) {
    // The worker has room for one pending command, and a later post replaces the earlier one.
    // Start then stop sends only the stop, and no start reply is counted; stop then start sends
    // only the start, so the stop count stays at the 1 of the first half.
    Rig rig;
    ASSERT_TRUE(rig.daemon.start());
    rig.pass();
    rig.worker->requestStart(48000, 2, 512, false, {});
    rig.worker->requestStop();
    rig.pass();
    EXPECT_EQ(rig.daemon.count(MessageType::StartCapture), 0u);
    EXPECT_EQ(rig.daemon.count(MessageType::StopCapture), 1u);
    EXPECT_EQ(rig.state.startReplyCount.load(), 0);

    rig.worker->requestStop();
    rig.worker->requestStart(44100, 1, 256, false, {});
    rig.pass();
    rig.pass(); // taken once only
    ASSERT_EQ(rig.daemon.count(MessageType::StartCapture), 1u);
    EXPECT_EQ(rig.daemon.count(MessageType::StopCapture), 1u);
    const auto req = rig.daemon.requestsOf(MessageType::StartCapture)[0].as<ipc::StartCaptureRequest>();
    EXPECT_EQ(req.sampleRate, 44100u);
    EXPECT_EQ(req.channels, 1u);
    EXPECT_EQ(req.bufferFrames, 256u);
    EXPECT_EQ(rig.state.startReplyCount.load(), 1);
    // 44100 was asked for and 48000 is published: the rate comes from the daemon's reply, not from
    // the request.
    EXPECT_EQ(rig.state.startReplyRate.load(), 48000);
}

// After the tray's own stop the capture state it shows may be an old one until a status read
// accounts for that stop: a take started meanwhile asks for its capture instead of joining one that
// is gone.
TEST(IPCWorkerCommands, TheCaptureStateIsStaleFromAStopUntilTheNextStatusRead) {
    Rig rig;
    ASSERT_TRUE(rig.daemon.start());
    rig.pass();
    EXPECT_FALSE(rig.worker->captureStateMayBeStale());
    rig.worker->requestStop();
    EXPECT_TRUE(rig.worker->captureStateMayBeStale()) << "asked for, not yet sent";
    rig.pass();
    EXPECT_FALSE(rig.worker->captureStateMayBeStale()) << "sent, and the status read after it";
    rig.worker->requestStop();
    // The start takes the stop's place as the pending command, yet the state stays stale:
    // withdrawing the stop does not make the last status read any newer. Only the pass with its
    // status read clears it.
    rig.worker->requestStart(48000, 2, 512, false, {});
    EXPECT_TRUE(rig.worker->captureStateMayBeStale());
    rig.pass();
    EXPECT_FALSE(rig.worker->captureStateMayBeStale());
}

// A take that starts right after the last one stopped: a stop not yet sent is withdrawn (the
// capture goes on for the new take), and one on its way is waited for until the daemon answered it,
// so the take never marks its press on a capture that is about to end.
TEST(IPCWorkerCommands, ATakeStartingSettlesTheLastTakesStopFirst) {
    Rig rig;
    ASSERT_TRUE(rig.daemon.start());
    rig.pass();

    rig.worker->requestStop();
    EXPECT_TRUE(rig.worker->settleStop(std::chrono::milliseconds(0))) << "not yet taken: withdrawn";
    EXPECT_EQ(rig.worker->pendingCommand(), IPCWorker::None);
    rig.pass();
    EXPECT_EQ(rig.daemon.count(MessageType::StopCapture), 0u);

    // False covers two cases: no stop was pending, as here, and a stop that had already gone out,
    // as below. True means only that a posted stop was taken back.
    EXPECT_FALSE(rig.worker->settleStop(std::chrono::milliseconds(0))) << "nothing to settle";

    // Keeps the stop in the state between sent and answered for as long as the test needs. The
    // pass blocks in its exchange meanwhile, hence a thread for it and another for the settling.
    rig.daemon.holdAnswers(MessageType::StopCapture);
    rig.worker->requestStop();
    std::thread pass([&] { rig.pass(); });
    // The daemon must have the stop before settleStop runs; otherwise the settling could find it
    // still pending, withdraw it and return true.
    ASSERT_TRUE(kxtest::waitFor([&] { return rig.daemon.holding(); }, std::chrono::seconds(10)));
    std::atomic<bool> settled{false};
    std::thread settle([&] {
        EXPECT_FALSE(rig.worker->settleStop(std::chrono::seconds(30))) << "on its way: not withdrawn";
        settled = true;
    });
    // The settling waits while the daemon has not answered (a moment to show it does not return at
    // once; the answer is what it waits for).
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(settled.load()) << "returned before the daemon answered the stop";
    rig.daemon.releaseHeld();
    // The released answer ends the pass's exchange, which in turn lets settleStop return well
    // before its 30 seconds are up.
    settle.join();
    pass.join();
    EXPECT_TRUE(settled.load());
    EXPECT_EQ(rig.daemon.count(MessageType::StopCapture), 1u);
}

// A daemon too busy to answer a take's StartCapture in time (the exchange ends and takes the
// connection with it): the take still waits for its rate, so the worker asks once more on a new
// connection, and the take gets the answer to that.
TEST(IPCWorkerCommands, AStartThatGotNoAnswerInTimeIsAskedAgainOnANewConnection) {
    Rig rig;
    ASSERT_TRUE(rig.daemon.start());
    rig.pass();
    rig.daemon.holdAnswers(MessageType::StartCapture);
    rig.worker->requestStart(48000, 2, 512, false, {});
    std::thread pass([&] { rig.pass(); });
    ASSERT_TRUE(kxtest::waitFor([&] { return rig.daemon.holding(); }, std::chrono::seconds(10)));
    // The answer is held until the worker has given up on the first exchange. Released sooner, it
    // would arrive in time and the worker would have no reason to ask again. This timeout runs on
    // real time, not on the manual clock.
    ASSERT_TRUE(kxtest::waitFor(
        [&] { return rig.logs.contains(spdlog::level::warn, "asking once more on a new connection"); },
        std::chrono::seconds(30)));
    rig.daemon.releaseHeld(); // the first answer goes to the closed connection
    pass.join();
    // The first request and the one repeat.
    EXPECT_EQ(rig.daemon.count(MessageType::StartCapture), 2u);
    EXPECT_EQ(rig.state.startReplyRate.load(), 48000) << "the take got no rate";
    EXPECT_FALSE(rig.logs.contains(spdlog::level::err, "counted as refused"));
}

TEST(IPCWorkerCommands, StartWhileUnreachableChangesNoReplyField) {
    Rig rig(/*programPresent=*/false);
    // A value no daemon here would answer with, so any write to the field shows. A start that
    // never went out leaves the count alone as well, unlike a refusal, which moves the count and
    // sets the rate to 0.
    rig.state.startReplyRate = 777;
    rig.worker->requestStart(48000, 2, 512, false, {});
    rig.pass();
    EXPECT_TRUE(rig.logs.contains(spdlog::level::warn, "IPCWorker: cannot StartCapture — not connected"));
    EXPECT_EQ(rig.state.startReplyCount.load(), 0);
    EXPECT_EQ(rig.state.startReplyRate.load(), 777);
    EXPECT_TRUE(rig.spawned.empty());
}

TEST(IPCWorkerCommands, NoChosenAppRunningSendsNothingAndCountsARefusal) {
    Rig rig;
    ASSERT_TRUE(rig.daemon.start());
    rig.pass();
    // Granted first, so that the 0 expected later must have been written over a real rate of
    // 48000.
    rig.worker->requestStart(48000, 2, 512, false, {});
    rig.pass();
    ASSERT_EQ(rig.state.startReplyRate.load(), 48000);

    rig.apps = {{"other.exe", "Other", 50}, {"player.exe", "Player", 0}}; // pid 0 never counts
    rig.worker->requestStart(48000, 2, 512, true, {"player.exe"});
    rig.pass();
    // Still the one request from before: the refusal is the worker's own, made without asking the
    // daemon. It counts like a reply, so a take waiting for its answer gets one.
    EXPECT_EQ(rig.daemon.count(MessageType::StartCapture), 1u);
    EXPECT_EQ(rig.state.startReplyRate.load(), 0);
    EXPECT_EQ(rig.state.startReplyCount.load(), 2);
    EXPECT_TRUE(
        rig.logs.contains(spdlog::level::err, "none of the 1 chosen app(s) are running - not starting"));
}

TEST(IPCWorkerCommands, ChosenAppsResolveInOrderAndInputModeOverridesThem) {
    Rig rig;
    ASSERT_TRUE(rig.daemon.start());
    // The list has another order than the request and holds a.exe twice. The request's order
    // decides, and the first entry of a name is used: a.exe gives 11 and not 12, missing.exe is
    // left out, b.exe gives 22.
    rig.apps = {{"b.exe", "B", 22}, {"a.exe", "A", 11}, {"a.exe", "A2", 12}};
    rig.pass();
    rig.worker->requestStart(48000, 2, 512, true, {"a.exe", "missing.exe", "b.exe"});
    rig.pass();
    auto reqs = rig.daemon.requestsOf(MessageType::StartCapture);
    ASSERT_EQ(reqs.size(), 1u);
    auto req = reqs[0].as<ipc::StartCaptureRequest>();
    EXPECT_EQ(req.sourceMode, 1u);
    ASSERT_EQ(req.appCount, 2u);
    EXPECT_EQ(req.appPids[0], 11u);
    EXPECT_EQ(req.appPids[1], 22u);
    EXPECT_TRUE(rig.logs.contains("2 of 3 chosen app(s) resolved to a PID"));

    identity::SourceSelection input;
    input.inputOnly = true;
    input.inputId = "source:mic";
    rig.writeSelection(input);
    // The request still names a.exe, but the saved selection is input only, and that wins: mode 2
    // with no pids.
    rig.worker->requestStart(48000, 2, 512, true, {"a.exe"});
    rig.pass();
    reqs = rig.daemon.requestsOf(MessageType::StartCapture);
    ASSERT_EQ(reqs.size(), 2u);
    req = reqs[1].as<ipc::StartCaptureRequest>();
    EXPECT_EQ(req.sourceMode, 2u);
    EXPECT_EQ(req.appCount, 0u);
    EXPECT_TRUE(rig.logs.contains("mode=input pids=0"));
}

TEST(IPCWorkerCommands, RefusedOrFailedStartCountsWithRateZero) {
    Rig rig;
    ASSERT_TRUE(rig.daemon.start());
    rig.pass();
    ipc::StartCaptureReplyPayload refused{};
    refused.status = 8;
    // A rate beside a refusing status must not be taken over: with status 8 the published rate is
    // 0 and not 48000.
    refused.sampleRate = 48000;
    rig.daemon.setStartReply(refused);
    rig.worker->requestStart(48000, 2, 512, false, {});
    rig.pass();
    EXPECT_EQ(rig.state.startReplyCount.load(), 1);
    EXPECT_EQ(rig.state.startReplyRate.load(), 0);
    EXPECT_TRUE(rig.logs.contains("StartCapture reply status=8"));

    // Zeroed, so the status is 0, which grants the capture.
    ipc::StartCaptureReplyPayload ok{};
    ok.sampleRate = 96000;
    rig.daemon.setStartReply(ok);
    rig.worker->requestStart(48000, 2, 512, false, {});
    rig.pass();
    EXPECT_EQ(rig.state.startReplyRate.load(), 96000);

    rig.daemon.answerWrongly(MessageType::StartCapture, true);
    // The granted start just before logged "reply status=0". Without clearing, the last check of
    // this test would find that old line.
    rig.logs.clear();
    rig.worker->requestStart(48000, 2, 512, false, {});
    rig.pass();
    // An answer that cannot be used counts as a refusal: the count moves from 2 to 3 and the 96000
    // of the start before gives way to 0.
    EXPECT_EQ(rig.state.startReplyCount.load(), 3);
    EXPECT_EQ(rig.state.startReplyRate.load(), 0);
    EXPECT_TRUE(rig.logs.contains(spdlog::level::err, "StartCapture exchange failed"));
    EXPECT_FALSE(rig.logs.contains("StartCapture reply status=0"));
}

// A take records while the daemon captures nothing: after a daemon started again the take's capture
// is asked for again, as it was last granted; never without a take, never while the daemon's own
// notice ends the take, and a refusal is asked again at the passes' pace.
TEST(IPCWorkerCommands, ATakeWhoseCaptureIsGoneAsksForItAgain) {
    Rig rig;
    ASSERT_TRUE(rig.daemon.start());
    // From here a start the scripted daemon grants makes it report a running capture, which is
    // what tells the worker that there is nothing to ask for.
    rig.daemon.followCaptures(true);
    rig.pass();
    rig.worker->requestStart(44100, 1, 256, false, {});
    rig.pass();
    ASSERT_EQ(rig.daemon.count(MessageType::StartCapture), 1u);
    // There is no recorder in this rig, so the test marks the take as running itself.
    rig.locked([](AppState& s) { return s.recording = true; });
    rig.pass();
    EXPECT_EQ(rig.daemon.count(MessageType::StartCapture), 1u) << "the capture runs: nothing to ask";

    // The daemon is killed and started again: it captures nothing.
    rig.daemon.stop();
    rig.pass();
    EXPECT_EQ(rig.daemon.count(MessageType::StartCapture), 1u) << "nobody to ask";
    ASSERT_TRUE(rig.daemon.start());
    // States outright what a daemon that has just started reports; the worker compares this with
    // the take still marked as recording.
    rig.daemon.setCapturing(false);
    rig.pass();
    const auto starts = rig.daemon.requestsOf(MessageType::StartCapture);
    ASSERT_EQ(starts.size(), 2u) << "the take's capture is asked for again";
    const auto again = starts.back().as<ipc::StartCaptureRequest>();
    // The repeat carries the values of the last granted start, 44100 Hz and one channel, not any
    // defaults.
    EXPECT_EQ(again.sampleRate, 44100u);
    EXPECT_EQ(again.channels, 1u);
    EXPECT_TRUE(rig.logs.contains(spdlog::level::warn, "the take's capture is gone"));
    rig.pass();
    EXPECT_EQ(rig.daemon.count(MessageType::StartCapture), 2u) << "it runs again";

    // The daemon ended the capture with its notice: the take ends, nothing is asked.
    rig.daemon.setCapturing(false);
    ipc::DaemonNotificationPayload ended{};
    ended.kind = ipc::kNotificationDaemonEndedCapture;
    // The text has to be there: a notice of this kind with an empty message changes nothing, and
    // the worker would then ask for the capture again.
    std::strcpy(ended.message, "Recording stopped because the app you were recording has closed.");
    rig.daemon.push(MessageType::DaemonNotification, ended);
    rig.pass();
    EXPECT_EQ(rig.daemon.count(MessageType::StartCapture), 2u);

    // No take: nothing is asked.
    rig.locked([](AppState& s) {
        // Clears the notice's mark too, so that the missing take is the only reason left for
        // asking nothing, and so that the mark does not hold back the requests of the last part.
        s.captureEndedPending = false;
        return s.recording = false;
    });
    rig.pass();
    EXPECT_EQ(rig.daemon.count(MessageType::StartCapture), 2u);

    // Refused: once a pass.
    ipc::StartCaptureReplyPayload refused{};
    refused.status = 2;
    rig.daemon.setStartReply(refused);
    rig.locked([](AppState& s) { return s.recording = true; });
    // Two passes, two refused requests: 2 before and 4 after. A refusal neither ends the asking
    // nor is repeated within the same pass.
    rig.pass();
    rig.pass();
    EXPECT_EQ(rig.daemon.count(MessageType::StartCapture), 4u);
}

// ---- Unreachable daemon ----

TEST(IPCWorkerUnreachable, ReportedOncePerOutageAtTenSecondsAndAtMostThreeTimes) {
    // The mode is "always", so only the missing program keeps the worker from ending the outage by
    // a spawn.
    Rig rig(/*programPresent=*/false);
    auto outage = [&](bool expectReport) {
        const int before = FunnelLog::count("funnel.daemon.unreachable");
        rig.daemon.stop();
        rig.pass(); // finds the old connection broken
        rig.pass();
        EXPECT_FALSE(rig.locked([](AppState& s) { return s.daemonConnected; }));
        // The manual clock moves only here and below, so the outage is exactly 9000, then 9999,
        // then 10000 ms old at the three passes. The report belongs to the third; the 30 seconds
        // after it must not add another.
        rig.clock.advanceMs(9000);
        rig.pass();
        EXPECT_EQ(FunnelLog::count("funnel.daemon.unreachable"), before);
        rig.clock.advanceMs(999);
        rig.pass();
        EXPECT_EQ(FunnelLog::count("funnel.daemon.unreachable"), before);
        rig.clock.advanceMs(1);
        rig.pass();
        rig.clock.advanceMs(30000);
        rig.pass();
        EXPECT_EQ(FunnelLog::count("funnel.daemon.unreachable"), before + (expectReport ? 1 : 0));
        EXPECT_EQ(rig.locked([](AppState& s) { return s.daemonError; }), "Background process is not running");
        const int recovered = FunnelLog::count("funnel.daemon.recovered");
        ASSERT_TRUE(rig.daemon.start());
        rig.pass();
        EXPECT_TRUE(rig.locked([](AppState& s) { return s.daemonConnected; }));
        EXPECT_EQ(rig.locked([](AppState& s) { return s.daemonError; }), "");
        // A recovery is reported only for an outage that was itself reported, so the two counts
        // stay in step and the silent fourth outage adds to neither.
        EXPECT_EQ(FunnelLog::count("funnel.daemon.recovered"), recovered + (expectReport ? 1 : 0));
    };
    outage(true);
    // Read before the next outages, which would put newer events in front of this one.
    const auto tags = FunnelLog::last("funnel.daemon.unreachable");
    ASSERT_TRUE(tags);
    ASSERT_EQ(tags->size(), 10u);
    // Checked by position as well as by name: the reason has to be the first tag. With the daemon
    // stopped its socket is not there to connect to, which gives ENOENT, 2 on Linux.
    EXPECT_EQ((*tags)[0], (std::pair<std::string, std::string>{"reason", "enoent"}));
    EXPECT_EQ(tag(*tags, "errno"), std::to_string(ENOENT));
    EXPECT_EQ(tag(*tags, "agent_status"), "not_installed");
    EXPECT_EQ(tag(*tags, "agent_disabled"), "0");
    EXPECT_EQ(tag(*tags, "kickstart_exit"), "-1");
    EXPECT_EQ(tag(*tags, "daemon_mode"), "always");
    EXPECT_TRUE(rig.logs.contains(spdlog::level::err,
                                  "IPCWorker: daemon unreachable for 10s — Background process is "
                                  "not running (errno=2, agent=not_installed"));
    EXPECT_TRUE(rig.logs.contains("daemon reachable again after being reported unreachable"));
    outage(true);
    outage(true);
    // The limit of three holds for one worker: the recoveries in between do not reset the count,
    // while the shown state and the error text still follow this outage.
    outage(false);
    EXPECT_EQ(rig.worker->unreachableReportCount(), 3);
}

TEST(IPCWorkerUnreachable, DisconnectedStateClearsTheStatusFields) {
    Rig rig;
    ipc::StatusReply s{};
    s.capturing = 1;
    s.sampleRate = 44100;
    s.channels = 2;
    s.capturePermission = 1;
    s.bytesWritten = 4096;
    rig.daemon.setStatus(s);
    ASSERT_TRUE(rig.daemon.start());
    rig.pass();
    EXPECT_EQ(rig.locked([](AppState& st) { return st.captureSampleRate; }), 44100u);
    // This rig has a program and a hook that would start the daemon at once. That the state is
    // still disconnected two passes later also shows that losing a connection does not by itself
    // spawn a new daemon.
    rig.daemon.stop();
    rig.pass(); // the failed exchange closes the connection
    rig.pass();
    rig.locked([](AppState& st) {
        EXPECT_FALSE(st.daemonConnected);
        EXPECT_EQ(st.captureState, 0);
        EXPECT_EQ(st.captureSampleRate, 0u);
        EXPECT_EQ(st.captureChannels, 0u);
        EXPECT_EQ(st.bytesWritten, 0u);
        return 0;
    });
}

// ---- Status and notifications ----

TEST(IPCWorkerStatus, CopiesTheReplyWithinItsFieldsAndWritesTheHeartbeat) {
    // Without a program the first pass leaves the worker unconnected, so the connection made
    // further down comes from a later pass and not from start-up.
    Rig rig(/*programPresent=*/false);
    rig.pass(); // the first pass finds no daemon; the supervision pass that connects says hello
    ipc::StatusReply s{};
    s.capturing = 1;
    s.sampleRate = 48000;
    s.channels = 2;
    s.capturePermission = 0;
    s.bytesWritten = 123456;
    std::memset(s.lastMessage, 'm', sizeof(s.lastMessage)); // no NUL anywhere in the field
    std::memset(s.excludedHostName, 'h', sizeof(s.excludedHostName));
    s.excludedPidCount = 3;
    rig.daemon.setStatus(s);
    ASSERT_TRUE(rig.daemon.start());
    rig.pass();
    rig.locked([](AppState& st) {
        EXPECT_TRUE(st.daemonConnected);
        EXPECT_EQ(st.captureState, 1);
        EXPECT_EQ(st.bytesWritten, 123456u);
        // A permission field of 0 in the reply becomes verdict 2, shown as DENIED in the log.
        EXPECT_EQ(st.permissionVerdict, 2);
        // The field has 128 bytes and no terminator, so the copy must end at the field's size; the
        // host name's 64 bytes are read by the same rule.
        EXPECT_EQ(st.lastStopMessage, std::string(128, 'm'));
        EXPECT_EQ(st.excludedHosts, std::string(64, 'h'));
        EXPECT_EQ(st.excludedPidCount, 3);
        return 0;
    });
    EXPECT_TRUE(rig.logs.contains("daemon capture-permission verdict=DENIED"));
    EXPECT_GT(readCaptureHeartbeat(), 0);
    // Checked as positive first, since the cast to unsigned would turn a negative result into a
    // huge number. The time comes from `wall`, not from the clock that times outages.
    EXPECT_EQ(static_cast<uint64_t>(readCaptureHeartbeat()), fileTimeFromUnixNs(rig.wall.nowNs()));
    EXPECT_EQ(rig.daemon.count(MessageType::ClientHello), 1u);
    const auto hello = rig.daemon.requestsOf(MessageType::ClientHello)[0].as<ipc::ClientHelloRequest>();
    EXPECT_EQ(hello.clientKind, 2u);
    EXPECT_EQ(ipc::fieldText(hello.hostName), "Kestrelux");
    // Sent once on connecting, without any change of the setting. The thread test at the end
    // counts on this when it waits for the second one.
    EXPECT_EQ(rig.daemon.count(MessageType::SetFeedbackProtection), 1u);
}

// A daemon that already runs when the tray starts is greeted too, and before the first start goes
// out on that connection: the daemon learns that this client records (and serves it in longer
// packets) and compares the versions.
TEST(IPCWorkerStatus, EveryConnectionIsGreetedBeforeItsFirstStart) {
    Rig rig;
    ASSERT_TRUE(rig.daemon.start());
    rig.worker->requestStart(48000, 2, 512, false, {});
    rig.pass(); // the first pass opens the connection itself, then runs the start
    std::vector<uint32_t> order;
    // Keeps only hellos and starts, in the order they arrived; the other requests a new connection
    // brings do not matter here.
    for (const auto& r : rig.daemon.requests()) {
        const bool hello = r.type == ipc::toU32(MessageType::ClientHello);
        if (hello || r.type == ipc::toU32(MessageType::StartCapture)) {
            order.push_back(r.type);
        }
    }
    ASSERT_FALSE(order.empty());
    EXPECT_EQ(order.front(), ipc::toU32(MessageType::ClientHello)) << "the start went out before any hello";
    EXPECT_EQ(rig.daemon.count(MessageType::ClientHello), 1u) << "one hello per connection";
    EXPECT_EQ(rig.daemon.count(MessageType::StartCapture), 1u);
    rig.pass();
    EXPECT_EQ(rig.daemon.count(MessageType::ClientHello), 1u);
}

TEST(IPCWorkerStatus, Notifications) {
    Rig rig;
    ASSERT_TRUE(rig.daemon.start());
    rig.pass();

    // 0x201 with an empty text changes nothing.
    ipc::DaemonNotificationPayload ended{};
    ended.kind = ipc::kNotificationDaemonEndedCapture;
    rig.daemon.push(MessageType::DaemonNotification, ended);
    rig.pass();
    EXPECT_FALSE(rig.locked([](AppState& s) { return s.captureEndedPending; }));

    // A full field is read to its end (192 bytes) and never beyond.
    std::memset(ended.message, 'x', sizeof(ended.message));
    rig.daemon.push(MessageType::DaemonNotification, ended);
    rig.pass();
    rig.locked([](AppState& s) {
        EXPECT_TRUE(s.captureEndedPending);
        EXPECT_TRUE(s.captureEndedMidTake);
        EXPECT_EQ(s.captureEndedMessage, std::string(192, 'x'));
        return 0;
    });

    ipc::CaptureStateChangedPayload changed{1, 0, 48000, 2};
    rig.daemon.push(MessageType::CaptureStateChanged, changed);
    rig.pass();
    // The type is logged and the payload left alone, so a daemon that sends this kind does no harm
    // to the connection: the pushes below still arrive.
    EXPECT_TRUE(rig.logs.contains("IPCWorker: ignoring unknown notification type 0x0202"));

    // Zeroed, so it carries no host name, and the text shown falls back to "your DAW".
    ipc::VersionMismatchPayload mismatch{};
    mismatch.clientMajor = 1;
    mismatch.daemonMajor = 2;
    mismatch.daemonMinor = 5;
    mismatch.daemonPatch = 7;
    mismatch.severity = 3;
    rig.daemon.push(MessageType::VersionMismatchNotification, mismatch);
    rig.pass();
    rig.locked([](AppState& s) {
        EXPECT_TRUE(s.versionMismatchPending);
        EXPECT_EQ(s.mismatchHost, "your DAW");
        EXPECT_EQ(s.mismatchDaemonMajor, 2);
        EXPECT_EQ(s.mismatchDaemonMinor, 5);
        EXPECT_EQ(s.mismatchDaemonPatch, 7);
        return 0;
    });

    // 0x204: new once per episode; a capture that runs ends the episode.
    rig.writeSelection(chosenSelection({{"a.exe", "App A", 1.0f}, {"b.exe", "", 1.0f}}));
    ipc::SourceUnavailablePayload unavailable{2, 1};
    rig.daemon.push(MessageType::SourceUnavailableNotification, unavailable);
    rig.pass();
    rig.locked([](AppState& s) {
        EXPECT_TRUE(s.sourceUnavailable);
        EXPECT_TRUE(s.sourceUnavailableIsNew);
        // An application is named by its display name, or by its identity where the name is empty,
        // as for b.exe.
        EXPECT_EQ(s.unresolvedApps, (std::vector<std::string>{"App A", "b.exe"}));
        s.sourceUnavailableIsNew = false; // the message thread took the news
        return 0;
    });
    // The episode is still open, so the same notice again does not raise the flag the message
    // thread has just lowered; the user would otherwise be told twice.
    rig.daemon.push(MessageType::SourceUnavailableNotification, unavailable);
    rig.pass();
    EXPECT_FALSE(rig.locked([](AppState& s) { return s.sourceUnavailableIsNew; }));
    rig.daemon.setCapturing(true);
    rig.pass();
    rig.locked([](AppState& s) {
        EXPECT_FALSE(s.sourceUnavailable);
        EXPECT_TRUE(s.unresolvedApps.empty());
        return 0;
    });
    // The running capture closed the episode, so the same notice now counts as new.
    rig.daemon.setCapturing(false);
    rig.daemon.push(MessageType::SourceUnavailableNotification, unavailable);
    rig.pass();
    EXPECT_TRUE(rig.locked([](AppState& s) { return s.sourceUnavailableIsNew; }));
}

// ---- Capture source pushes ----

TEST(IPCWorkerSource, PushedOnConnectAndOnlyOnChange) {
    Rig rig;
    ASSERT_TRUE(rig.daemon.start());
    rig.pass();
    rig.pass();
    // Two passes and one push: the second finds the source unchanged since the first.
    ASSERT_EQ(rig.daemon.count(MessageType::SetCaptureSource), 1u);
    auto req = rig.daemon.requestsOf(MessageType::SetCaptureSource)[0].as<ipc::SetCaptureSourceRequest>();
    EXPECT_EQ(req.sourceMode, 0u);
    EXPECT_EQ(req.flags, 0u); // first push of an unchanged (default) source: not applied at once

    // A new connection gets the source again.
    rig.daemon.stop();
    rig.pass();
    rig.pass();
    ASSERT_TRUE(rig.daemon.start());
    rig.pass();
    EXPECT_EQ(rig.daemon.count(MessageType::SetCaptureSource), 2u);

    identity::SourceSelection mix;
    mix.inputMix = true;
    mix.inputId = "source:mic";
    rig.writeSelection(mix);
    rig.pass();
    ASSERT_EQ(rig.daemon.count(MessageType::SetCaptureSource), 3u);
    req = rig.daemon.requestsOf(MessageType::SetCaptureSource)[2].as<ipc::SetCaptureSourceRequest>();
    // A changed selection is to take effect in a running capture too, hence the flag that the
    // first push did not carry.
    EXPECT_EQ(req.flags, ipc::kSetSourceApplyNow);
}

// A capture set up after the source was pushed holds that source from its first frame; a source
// pushed to a capture already running counts as not yet in it (the daemon switches a running
// capture some time after it is told).
TEST(IPCWorkerSource, InStepWhenTheCaptureStartedAfterThePush) {
    Rig rig;
    identity::SourceSelection system;
    // Saved although it holds only defaults, so that the source pushed on connecting is the one
    // compared below.
    rig.writeSelection(system);
    ASSERT_TRUE(rig.daemon.start());
    rig.pass();
    // Requested in the pass after the push, so this capture begins with the pushed source already
    // known to the daemon.
    rig.worker->requestStart(48000, 2, 512, false, {});
    rig.pass();
    ASSERT_EQ(rig.daemon.count(MessageType::SetCaptureSource), 1u);
    ASSERT_EQ(rig.daemon.count(MessageType::StartCapture), 1u) << "the take's capture";
    EXPECT_TRUE(rig.worker->sourceInStep(system)) << "started after the push: no settling wait";

    identity::SourceSelection mix;
    mix.inputMix = true;
    mix.inputId = "source:mic";
    EXPECT_FALSE(rig.worker->sourceInStep(mix)) << "another source than the one pushed";

    // followCaptures is off in this rig, so the start above did not change the reported status;
    // the test has to say that the capture runs.
    rig.daemon.setCapturing(true);
    rig.pass(); // the capture runs; nothing new is started
    identity::SourceSelection apps = chosenSelection({{"a.exe", "A", 1.0f}});
    rig.apps = {{"a.exe", "A", 111}};
    rig.writeSelection(apps);
    rig.pass();
    ASSERT_EQ(rig.daemon.count(MessageType::SetCaptureSource), 2u);
    // The new source goes to the capture already running, without a new start, so the worker
    // cannot tell yet from which frame on it is heard.
    ASSERT_EQ(rig.daemon.count(MessageType::StartCapture), 1u);
    EXPECT_FALSE(rig.worker->sourceInStep(apps)) << "pushed to the running capture a moment ago";
}

TEST(IPCWorkerSource, GainChangeAndEndedProcessPushAgain) {
    Rig rig;
    rig.apps = {{"a.exe", "A", 111}};
    rig.writeSelection(chosenSelection({{"a.exe", "A", 1.0f}}));
    ASSERT_TRUE(rig.daemon.start());
    rig.pass();
    rig.pass();
    ASSERT_EQ(rig.daemon.count(MessageType::SetCaptureSource), 1u);
    auto req = rig.daemon.requestsOf(MessageType::SetCaptureSource)[0].as<ipc::SetCaptureSourceRequest>();
    EXPECT_EQ(req.sourceMode, 1u);
    ASSERT_EQ(req.appCount, 1u);
    EXPECT_EQ(req.appPids[0], 111u);
    // A gain of 1.0 goes out as 0 and 0.5, further down, as 500: what is sent is how much is taken
    // off, in thousandths.
    EXPECT_EQ(req.attenuation[0], 0u);

    rig.writeSelection(chosenSelection({{"a.exe", "A", 0.5f}}));
    rig.pass();
    ASSERT_EQ(rig.daemon.count(MessageType::SetCaptureSource), 2u);
    req = rig.daemon.requestsOf(MessageType::SetCaptureSource)[1].as<ipc::SetCaptureSourceRequest>();
    EXPECT_EQ(req.attenuation[0], 500u);
    EXPECT_EQ(req.flags, ipc::kSetSourceApplyNow);

    // The pushed process ends: the next pass finds its successor.
    rig.endedPids.insert(111);
    rig.apps = {{"a.exe", "A", 222}};
    rig.pass();
    ASSERT_EQ(rig.daemon.count(MessageType::SetCaptureSource), 3u);
    req = rig.daemon.requestsOf(MessageType::SetCaptureSource)[2].as<ipc::SetCaptureSourceRequest>();
    EXPECT_EQ(req.appPids[0], 222u);
    // The user changed nothing; only the process behind the same application is another one, so
    // this push does not carry the apply-now flag of the gain change.
    EXPECT_EQ(req.flags, 0u);
    // 222 is not among the ended processes, so the source is settled again and this pass pushes
    // nothing.
    rig.pass();
    EXPECT_EQ(rig.daemon.count(MessageType::SetCaptureSource), 3u);
}

TEST(IPCWorkerSource, GainsDifferOnNaN) {
    const float nan = std::nanf("");
    EXPECT_FALSE(gainsDiffer({1.0f, 0.5f}, {1.0f, 0.5f}));
    EXPECT_TRUE(gainsDiffer({1.0f}, {1.0f, 1.0f}));
    EXPECT_TRUE(gainsDiffer({0.5f}, {0.25f}));
    // NaN compares unequal even to itself, so two lists that both hold it count as different and
    // an odd gain is not mistaken for an unchanged one.
    EXPECT_TRUE(gainsDiffer({nan}, {nan}));
    EXPECT_TRUE(gainsDiffer({nan}, {1.0f}));
}

TEST(IPCWorkerSource, AnAbsentAppIsLookedForEveryFifthPass) {
    Rig rig;
    rig.apps = {{"a.exe", "A", 111}};
    rig.writeSelection(chosenSelection({{"a.exe", "A", 1.0f}, {"b.exe", "B", 1.0f}}));
    ASSERT_TRUE(rig.daemon.start());
    std::vector<size_t> pushesAfterPass;
    for (int i = 0; i < 11; ++i) {
        rig.pass();
        pushesAfterPass.push_back(rig.daemon.count(MessageType::SetCaptureSource));
    }
    // Pushes fall in passes 1, 6 and 11. Looking for b.exe costs a push even when it is still
    // absent, which is why it is not done in each pass.
    EXPECT_EQ(pushesAfterPass, (std::vector<size_t>{1, 1, 1, 1, 1, 2, 2, 2, 2, 2, 3}));
    rig.apps.push_back({"b.exe", "B", 333});
    // The next search is due in pass 16, the fifth of these, and it finds both applications.
    for (int i = 0; i < 5; ++i)
        rig.pass();
    const auto all = rig.daemon.requestsOf(MessageType::SetCaptureSource);
    ASSERT_EQ(all.size(), 4u);
    EXPECT_EQ(all.back().as<ipc::SetCaptureSourceRequest>().appCount, 2u);
    // Six passes span more than a full period of five, so a search that still went on would show
    // here as a fifth push.
    for (int i = 0; i < 6; ++i)
        rig.pass();
    EXPECT_EQ(rig.daemon.count(MessageType::SetCaptureSource), 4u) << "found: no more pushes";
}

// ---- The thread ----

TEST(AppStateStartReply, TheRateOfAReplyIsVisibleOnceItsCountIs) {
    AppState state;
    constexpr int kReplies = 20000;
    std::thread writer([&] {
        // The rate is the number of the reply, so a count of n stands for a rate of n and the
        // reader can tell an old rate from a new one.
        for (int i = 1; i <= kReplies; ++i)
            state.publishStartReply(i);
    });
    int seen = 0;
    while (seen < kReplies) {
        // The reader may skip counts and may see a rate newer than the count it read, so the check
        // is "at least". A rate below the count would mean the count became visible before its
        // rate.
        const int count = state.startReplyCount.load(std::memory_order_acquire);
        if (count == seen)
            continue;
        // The count's reply (or a later one) wrote its rate before the count moved.
        EXPECT_GE(state.startReplyRate.load(std::memory_order_acquire), count);
        seen = count;
    }
    writer.join();
}

TEST(IPCWorkerThread, RequestsWakeThePassAndDestructionEndsTheWaits) {
    // Passes an hour apart: only the wakes of the requests, and of the destructor, move the thread.
    Rig rig(true, kDaemonModeAlways, 3'600'000);
    ASSERT_TRUE(rig.daemon.start());
    rig.worker->start();
    ASSERT_TRUE(kxtest::waitFor([&] { return rig.locked([](AppState& s) { return s.daemonConnected; }); },
                                std::chrono::seconds(20)));
    for (int i = 0; i < 5; ++i) {
        // Read before the request is posted: the thread may answer at once, and a count taken
        // afterwards could already include that answer, leaving the wait below without an end.
        const int before = rig.state.startReplyCount.load(std::memory_order_acquire);
        rig.worker->requestStart(48000, 2, 512, false, {});
        ASSERT_TRUE(kxtest::waitFor(
            [&] { return rig.state.startReplyCount.load(std::memory_order_acquire) > before; },
            std::chrono::seconds(20)));
        EXPECT_EQ(rig.state.startReplyRate.load(std::memory_order_acquire), 48000);
    }
    rig.worker->setFeedbackProtection(false);
    // The first of the two was sent on connecting. The second can only come from the change waking
    // the thread, as the next regular pass is an hour away.
    ASSERT_TRUE(kxtest::waitFor([&] { return rig.daemon.count(MessageType::SetFeedbackProtection) == 2; },
                                std::chrono::seconds(20)));
    EXPECT_EQ(rig.daemon.requestsOf(MessageType::SetFeedbackProtection)[1].as<uint32_t>(), 0u);
    rig.worker.reset(); // returns: the destructor's wake ended the hour-long wait
}
