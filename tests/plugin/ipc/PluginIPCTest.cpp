// The plug-in's daemon session against a scripted daemon on the real control socket: hello per
// connection, start and stop with the ring mapped and given back, the restart back-off, the
// daemon-start request with its tray launch, the sandbox report, chosen applications (resolution,
// adoption, refusal notices) and the feedback chain. Passes are stepped on the test's thread, except
// where the thread itself is the point.

#include "plugin/ipc/PluginIPC.h"

#include "base/os/Registry.h"
#include "base/os/RuntimeDir.h"
#include "core/identity/NamedObjects.h"
#include "core/identity/ObjectSecurity.h"
#include "core/ring/SharedAudioBuffer.h"
#include "core/ring/SharedMemory.h"
#include "tests/support/FakeDaemon.h"
#include "tests/support/TestSupport.h"

#include <cstring>
#include <gtest/gtest.h>
#include <map>
#include <mutex>
#include <thread>

using namespace kestrelux;
using namespace kestrelux::plugin;

namespace {

// The scripted daemon (tests/support) as the session meets it: listening from construction on the
// user's control socket, at 48 kHz stereo, capturing while a start it accepted stands, and with the
// plug-in's ring made when asked.
class FakeDaemon : public kxtest::FakeDaemon {
public:
    explicit FakeDaemon(bool withRing = true)
        : kxtest::FakeDaemon(
              identity::namedObjectPath(os::runtimeDirectoryPath(), identity::kControlSocketName)) {
        if (withRing) {
            ring_ = ring::openSharedMemory(identity::ObjectSecurity(), identity::kPluginRingName);
            ring::SharedAudioBuffer::setFormat(ring_.view(), 48000, 2);
        }
        ipc::StatusReply status{};
        status.sampleRate = 48000;
        status.channels = 2;
        setStatus(status);
        setCapabilities(ipc::kCapabilityChosenApps | ipc::kCapabilityInputDevice);
        followCaptures(true);
        int error = 0;
        EXPECT_TRUE(start(&error)) << error;
    }
    ~FakeDaemon() { stop(); } // the ring outlives the socket

    // The hello tells version 0.9.0 with these capabilities.
    void setCapabilities(uint32_t capabilities) { setHelloReply({0, 9, 0, 0, capabilities}); }
    // StartCapture is refused with `status` (0: accepted again).
    void refuseStarts(uint32_t status) {
        ipc::StartCaptureReplyPayload r{};
        r.status = status;
        if (status == 0) {
            r.sampleRate = 48000;
            r.channels = 2;
        } else {
            std::strcpy(r.message, "refused by the script");
        }
        setStartReply(r);
    }
    void* ring() const { return ring_.view(); }

private:
    ring::SharedMemoryOpen ring_;
};

struct Session : ::testing::Test {
    kxtest::IsolatedUser user;
    CaptureSessionState state;
    std::mutex appsLock;
    std::vector<apps::AudioApp> apps;
    apps::HostChain chain{{400, 300, 1}, {400, 300}, "Reaper"};

    SessionEnvironment environment() {
        SessionEnvironment e;
        e.listApps = [this] {
            std::lock_guard lock(appsLock);
            return apps;
        };
        e.hostChain = [this] { return chain; };
        e.launch = [](const std::filesystem::path&) { return false; };
        e.hostDescription = "Test Host";
        return e;
    }
    void setApps(std::vector<apps::AudioApp> a) {
        std::lock_guard lock(appsLock);
        apps = std::move(a);
    }
    void chooseApps(std::vector<std::string> identities) {
        identity::SourceSelection s;
        s.chooseApps = true;
        for (auto& id : identities) {
            s.apps.push_back({id, id + " name", 1.0f});
        }
        ASSERT_TRUE(s.save());
    }
    void wantCapture() {
        state.captureRequested.store(true);
        state.requestedRate.store(48000);
        state.requestedChannels.store(2);
        state.requestedBufferFrames.store(512);
    }
    std::string errorText() {
        std::lock_guard lock(state.errorLock);
        return state.errorText;
    }
};

} // namespace

TEST_F(Session, SaysHelloOncePerConnectionAndAgainAfterTheDaemonRestarts) {
    auto daemon = std::make_unique<FakeDaemon>();
    PluginIPC ipc(state, environment());
    for (int i = 0; i < 3; ++i) {
        ipc.runPassForTesting();
    }
    EXPECT_TRUE(state.connected.load());
    EXPECT_TRUE(state.handshakeAnswered.load());
    EXPECT_EQ(daemon->count(ipc::MessageType::ClientHello), 1u);
    EXPECT_EQ(daemon->count(ipc::MessageType::GetStatus), 3u);

    daemon.reset();
    daemon = std::make_unique<FakeDaemon>();
    for (int i = 0; i < 3; ++i) {
        ipc.runPassForTesting();
    }
    EXPECT_TRUE(state.connected.load());
    EXPECT_EQ(daemon->connections(), 1u);
    for (const auto& [client, hellos] : daemon->hellosPerClient()) {
        EXPECT_EQ(hellos, 1);
    }
}

TEST_F(Session, StartMapsTheRingWithAReaderSlotAndStopGivesItBack) {
    FakeDaemon daemon;
    PluginIPC ipc(state, environment());
    wantCapture();
    ipc.requestCapture(44100, 2, 256);
    ipc.runPassForTesting();

    const auto starts = daemon.requestsOf(ipc::MessageType::StartCapture);
    ASSERT_EQ(starts.size(), 1u);
    const auto req = starts[0].as<ipc::StartCaptureRequest>();
    EXPECT_EQ(req.sampleRate, 44100u);
    EXPECT_EQ(req.bufferFrames, 256u);
    EXPECT_EQ(req.excludedCount, 2u);
    EXPECT_EQ(req.excludedPids[0], 400u);
    EXPECT_STREQ(req.hostName, "Reaper");
    EXPECT_EQ(req.sourceMode, 0u);

    EXPECT_TRUE(state.capturing.load());
    ASSERT_NE(state.ring.load(), nullptr);
    const int slot = state.readerSlot.load();
    ASSERT_GE(slot, 1);
    ASSERT_LE(slot, 15);
    EXPECT_NE(ring::SharedAudioBuffer::slotMask(daemon.ring()) & (1u << slot), 0u);
    EXPECT_EQ(state.rate.load(), 48000u);

    // As the processor's release does: capture no longer wanted, then the stop.
    state.captureRequested.store(false);
    ipc.requestStop();
    ipc.runPassForTesting();
    EXPECT_EQ(daemon.count(ipc::MessageType::StopCapture), 1u);
    EXPECT_EQ(state.ring.load(), nullptr);
    EXPECT_EQ(state.readerSlot.load(), -1);
    EXPECT_EQ(ring::SharedAudioBuffer::slotMask(daemon.ring()) & (1u << slot), 0u);
}

// A second instance the host prepares while the first holds the capture lease stays silent: it
// never maps the ring, not even in the pass that carries its start.
TEST_F(Session, AnInstanceStartedWhileAnotherHoldsTheLeaseNeverReadsTheRing) {
    FakeDaemon daemon;
    PluginIPC first(state, environment());
    wantCapture();
    first.requestCapture(48000, 2, 512);
    first.runPassForTesting();
    ASSERT_NE(state.ring.load(), nullptr);
    ASSERT_TRUE(state.owner.load());

    CaptureSessionState otherState;
    PluginIPC second(otherState, environment());
    second.runPassForTesting(); // idle: it holds nothing and wants nothing
    otherState.requestedRate.store(48000);
    otherState.requestedChannels.store(2);
    otherState.requestedBufferFrames.store(512);
    otherState.captureRequested.store(true);
    second.requestCapture(48000, 2, 512);
    second.runPassForTesting();
    EXPECT_EQ(otherState.ring.load(), nullptr);
    EXPECT_FALSE(otherState.owner.load());
    EXPECT_TRUE(otherState.ownedElsewhere.load());
    second.runPassForTesting();
    EXPECT_EQ(otherState.ring.load(), nullptr);
    EXPECT_NE(state.ring.load(), nullptr) << "the owner reads on";

    // A third the host prepares in the middle of a pass, after the pass looked at the lease (while
    // the instance wanted nothing): the rest of that pass does not map the ring on the old look.
    chooseApps({"player.exe"});
    CaptureSessionState thirdState;
    SessionEnvironment e = environment();
    e.listApps = [&] {
        thirdState.requestedRate.store(48000);
        thirdState.requestedChannels.store(2);
        thirdState.requestedBufferFrames.store(512);
        thirdState.captureRequested.store(true);
        return std::vector<apps::AudioApp>{};
    };
    PluginIPC third(thirdState, e);
    third.runPassForTesting();
    ASSERT_FALSE(thirdState.captureRequested.load());
    third.sourceChanged(); // the pass reads the source after the lease, and the host asks meanwhile
    third.runPassForTesting();
    ASSERT_TRUE(thirdState.captureRequested.load());
    EXPECT_EQ(thirdState.ring.load(), nullptr);
    EXPECT_TRUE(thirdState.ownedElsewhere.load());
}

TEST_F(Session, AFailedRestartIsTriedAgainInTheSixthPassAfterIt) {
    FakeDaemon daemon;
    daemon.refuseStarts(2);
    PluginIPC ipc(state, environment());
    wantCapture();
    std::vector<std::size_t> startsAfterPass;
    for (int pass = 1; pass <= 13; ++pass) {
        ipc.runPassForTesting();
        startsAfterPass.push_back(daemon.count(ipc::MessageType::StartCapture));
    }
    // Pass 1 restarts and fails; passes 2-6 count down; pass 7 tries again; and so on.
    const std::vector<std::size_t> expected{1, 1, 1, 1, 1, 1, 2, 2, 2, 2, 2, 2, 3};
    EXPECT_EQ(startsAfterPass, expected);
    EXPECT_EQ(state.lastError.load(), 2u);
    EXPECT_EQ(errorText(), "refused by the script");

    daemon.refuseStarts(0);
    for (int pass = 0; pass < 6; ++pass) {
        ipc.runPassForTesting();
    }
    EXPECT_TRUE(state.capturing.load());
    EXPECT_NE(state.ring.load(), nullptr);
}

TEST_F(Session, DaemonStartLaunchesTheTrayOnceAfterThe21stPoll) {
    struct Case {
        bool trayRecorded;
        int launchesExpected;
    };
    for (const Case c : {Case{true, 1}, Case{false, 0}}) {
        SCOPED_TRACE(c.trayRecorded);
        kxtest::IsolatedUser fresh;
        kxtest::LogCapture log;
        const auto tray = fresh.localAppData() / "Kestrelux-tray";
        kxtest::writeFile(tray, "#!/bin/sh\n");
        if (c.trayRecorded) {
            ASSERT_TRUE(os::RegistryStore::update(os::userRegistryPath(), [&](os::RegistryStore& s) {
                return s.setString(kRegistryKey, kTrayExeValue, tray.string());
            }));
        }
        std::atomic<int> attempts{0};
        std::vector<int> launchedAtAttempt;
        std::vector<std::filesystem::path> launched;
        CaptureSessionState s;
        std::vector<uint32_t> answersAtAttempt; // what the editor's button would see at each poll
        SessionEnvironment e = environment();
        e.daemonPollIntervalMs = 1;
        // Nothing installed where an unrecorded tray is looked for.
        e.modulePath = fresh.root().path() / "elsewhere.so";
        e.installPrefix = fresh.root().path() / "no-prefix";
        e.env = [](const std::string& name) -> std::optional<std::string> {
            if (const char* v = name == "PATH" ? nullptr : std::getenv(name.c_str())) {
                return std::string(v);
            }
            return std::nullopt;
        };
        e.connector = [&](const std::filesystem::path&, int* error, int) {
            ++attempts;
            answersAtAttempt.push_back(s.daemonStartAnswers.load());
            *error = ENOENT;
            return os::MessageSocket();
        };
        e.launch = [&](const std::filesystem::path& exe) {
            launchedAtAttempt.push_back(attempts.load());
            launched.push_back(exe);
            return true;
        };
        PluginIPC ipc(s, e);
        ipc.requestDaemonStart();
        ipc.runPassForTesting();

        EXPECT_TRUE(std::filesystem::exists(os::runtimeDirectoryPath() / kStartDaemonMarker));
        ASSERT_EQ(static_cast<int>(launched.size()), c.launchesExpected);
        if (c.launchesExpected > 0) {
            EXPECT_EQ(launchedAtAttempt[0], kTrayLaunchAfterPolls);
            EXPECT_EQ(launched[0], tray);
        } else {
            EXPECT_EQ(log.count("cannot auto-launch tray"), 1);
        }
        // 100 polls, then the pass's own connection attempt.
        EXPECT_EQ(attempts.load(), kDaemonStartPolls + 1);
        EXPECT_EQ(log.count("daemon did not come up after marker + tray launch"), 1);
        // One answer to the one request: when nothing could be started, at once (the button need not
        // wait out the polls); after a launch, when the wait ends.
        EXPECT_EQ(s.daemonStartAnswers.load(), 1u);
        ASSERT_GT(answersAtAttempt.size(), static_cast<size_t>(kTrayLaunchAfterPolls));
        EXPECT_EQ(answersAtAttempt[kTrayLaunchAfterPolls], c.launchesExpected > 0 ? 0u : 1u)
            << "at the poll after the launch";
        EXPECT_EQ(answersAtAttempt[kDaemonStartPolls - 1], c.launchesExpected > 0 ? 0u : 1u)
            << "at the last poll";
        EXPECT_NE(s.lastError.load(), 0u) << "and the reason is there";
    }
}

TEST_F(Session, DaemonStartStopsPollingWhenThePipeComesUp) {
    std::unique_ptr<FakeDaemon> daemon;
    std::atomic<int> attempts{0};
    int launches = 0;
    SessionEnvironment e = environment();
    e.daemonPollIntervalMs = 1;
    e.connector = [&](const std::filesystem::path& path, int* error, int wait) {
        if (++attempts == 5) {
            daemon = std::make_unique<FakeDaemon>(false);
        }
        return os::MessageSocket::connect(path, error, wait);
    };
    e.launch = [&](const std::filesystem::path&) { return ++launches > 0; };
    PluginIPC ipc(state, e);
    ipc.requestDaemonStart();
    ipc.runPassForTesting();
    EXPECT_EQ(attempts.load(), 5);
    EXPECT_EQ(launches, 0);
    EXPECT_TRUE(state.connected.load());
    EXPECT_EQ(state.daemonStartAnswers.load(), 1u) << "the daemon's answer is the request's answer";
}

TEST_F(Session, APermissionErrorSetsBlockedByHostAndIsReportedOnce) {
    struct Case {
        int error;
        bool blocked;
    };
    for (const Case c :
         {Case{EACCES, true}, Case{EPERM, true}, Case{ECONNREFUSED, false}, Case{ENOENT, false}}) {
        SCOPED_TRACE(c.error);
        kxtest::LogCapture log;
        SessionEnvironment e = environment();
        e.connector = [&](const std::filesystem::path&, int* error, int) {
            *error = c.error;
            return os::MessageSocket();
        };
        CaptureSessionState s;
        PluginIPC ipc(s, e);
        for (int i = 0; i < 4; ++i) {
            ipc.runPassForTesting();
            EXPECT_EQ(s.sandboxBlocked.load(), c.blocked);
        }
        EXPECT_EQ(log.count("control connect blocked by App Sandbox (host='Test Host'"), c.blocked ? 1 : 0);
        EXPECT_EQ(log.count("captureException: plugin.sandbox_blocked: Test Host"), c.blocked ? 1 : 0);
        EXPECT_FALSE(s.connected.load());
    }
}

TEST_F(Session, ThreeChosenAppsWithOneRunningStartWithOnePidAndAdoptTheNextWhenNoAudioFlows) {
    FakeDaemon daemon;
    chooseApps({"a.exe", "b.exe", "c.exe"});
    // The first entry of an identity without a process id is passed over.
    setApps({{"b.exe", "B", 0, false, {}}, {"b.exe", "B", 4242, true, {}}, {"other.exe", "O", 7, true, {}}});
    PluginIPC ipc(state, environment());
    wantCapture();
    ipc.requestCapture(48000, 2, 512);
    ipc.runPassForTesting();

    const auto sources = daemon.requestsOf(ipc::MessageType::SetCaptureSource);
    ASSERT_EQ(sources.size(), 1u);
    EXPECT_EQ(sources[0].as<ipc::SetCaptureSourceRequest>().appCount, 1u);
    const auto starts = daemon.requestsOf(ipc::MessageType::StartCapture);
    ASSERT_EQ(starts.size(), 1u);
    const auto req = starts[0].as<ipc::StartCaptureRequest>();
    EXPECT_EQ(req.sourceMode, 1u);
    ASSERT_EQ(req.appCount, 1u);
    EXPECT_EQ(req.appPids[0], 4242u);

    ipc.runPassForTesting();
    {
        std::lock_guard lock(state.listLock);
        EXPECT_EQ(state.unresolvedApps, (std::vector<std::string>{"a.exe name", "c.exe name"}));
    }

    // A second one starts while audio flows to the track: it is not adopted.
    setApps({{"b.exe", "B", 4242, true, {}}, {"c.exe", "C", 5151, true, {}}});
    state.audioFlowing.store(true);
    for (int i = 0; i < 6; ++i) {
        ipc.runPassForTesting();
    }
    EXPECT_EQ(daemon.count(ipc::MessageType::StartCapture), 1u);
    EXPECT_EQ(daemon.count(ipc::MessageType::StopCapture), 0u);

    state.audioFlowing.store(false);
    ipc.runPassForTesting();
    ipc.runPassForTesting();
    ASSERT_EQ(daemon.count(ipc::MessageType::StartCapture), 2u);
    EXPECT_EQ(daemon.count(ipc::MessageType::StopCapture), 1u);
    const auto again = daemon.requestsOf(ipc::MessageType::StartCapture)[1].as<ipc::StartCaptureRequest>();
    ASSERT_EQ(again.appCount, 2u);
    EXPECT_EQ(again.appPids[0], 4242u);
    EXPECT_EQ(again.appPids[1], 5151u);
    // The one still missing is named again from the next re-resolution on.
    ipc.runPassForTesting();
    ipc.runPassForTesting();
    std::lock_guard lock(state.listLock);
    EXPECT_EQ(state.unresolvedApps, (std::vector<std::string>{"a.exe name"}));
}

TEST_F(Session, RefusalsPublishTheirNoticeAndStartNothing) {
    struct Case {
        const char* name;
        bool inputOnly;
        uint32_t capabilities;
        bool answerHello;
        bool appRunning;
        const char* text;
    };
    const Case cases[] = {
        {"chosen, no capability", false, ipc::kCapabilityInputDevice, true, true,
         "This version of the Kestrelux background service cannot record individual apps."},
        {"input, no capability", true, ipc::kCapabilityChosenApps, true, true,
         "This version of the Kestrelux background service cannot record individual apps."},
        {"chosen, hello unanswered", false, 3, false, true,
         "Kestrelux could not reach the background service to check it can record individual apps."},
        {"chosen, none running", false, 3, true, false, ipc::kRefusedNoAppsRunning},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        kxtest::IsolatedUser fresh;
        FakeDaemon daemon;
        daemon.setCapabilities(c.capabilities);
        daemon.answerWrongly(ipc::MessageType::ClientHello, !c.answerHello);
        if (c.inputOnly) {
            identity::SourceSelection s;
            s.inputOnly = true;
            ASSERT_TRUE(s.save());
        } else {
            chooseApps({"a.exe"});
        }
        setApps(c.appRunning ? std::vector<apps::AudioApp>{{"a.exe", "A", 99, true, {}}}
                             : std::vector<apps::AudioApp>{});
        CaptureSessionState s;
        s.captureRequested.store(true);
        PluginIPC ipc(s, environment());
        ipc.requestCapture(48000, 2, 512);
        ipc.runPassForTesting();
        EXPECT_EQ(daemon.count(ipc::MessageType::StartCapture), 0u);
        EXPECT_EQ(s.lastError.load(), 8u);
        std::lock_guard lock(s.errorLock);
        EXPECT_EQ(s.errorText.rfind(c.text, 0), 0u) << s.errorText;
    }
}

TEST_F(Session, TheFeedbackChainIsLoggedWhenItChangesAndRefreshedEveryFifteenPasses) {
    kxtest::LogCapture log;
    FakeDaemon daemon;
    PluginIPC ipc(state, environment());
    ipc.runPassForTesting();
    EXPECT_EQ(log.count("FP: initial chain [400,300,1], excluding [400,300] matched=Reaper"), 1);
    EXPECT_EQ(state.excludedCount.load(), 2u);
    {
        std::lock_guard lock(state.dawNameLock);
        EXPECT_EQ(state.dawName, "Reaper");
    }
    chain = apps::HostChain{{400, 1}, {400}, "Bitwig\r\nStudio"};
    for (int i = 0; i < 14; ++i) {
        ipc.runPassForTesting();
    }
    EXPECT_EQ(log.count("FP: chain changed"), 0);
    ipc.runPassForTesting();
    EXPECT_EQ(log.count("FP: chain changed: was=[400,300] daw=\"Reaper\" → now=[400] daw=\"Bitwig  Studio\""),
              1);
    {
        std::lock_guard lock(state.listLock);
        EXPECT_EQ(state.excludedPids, (std::vector<uint32_t>{400}));
    }
    // The name goes on the pipe cut to its field and cleaned of line ends.
    chain.hostName = std::string(40, 'h') + "\n" + std::string(40, 'i');
    state.captureRequested.store(true);
    ipc.requestCapture(48000, 2, 512);
    ipc.runPassForTesting();
    const auto starts = daemon.requestsOf(ipc::MessageType::StartCapture);
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(std::string(starts[0].as<ipc::StartCaptureRequest>().hostName),
              std::string(40, 'h') + " " + std::string(22, 'i'));
}

TEST_F(Session, ASourceChangeReachesTheDaemonWithoutWaitingForThePass) {
    FakeDaemon daemon;
    SessionEnvironment e = environment();
    e.passIntervalMs = 600000; // only a wake-up can start a second pass
    PluginIPC ipc(state, e);
    ipc.start();
    ASSERT_TRUE(kxtest::waitFor([&] { return state.connected.load(); }));
    chooseApps({"b.exe"});
    setApps({{"b.exe", "B", 4242, true, {}}});
    ipc.sourceChanged();
    ASSERT_TRUE(kxtest::waitFor([&] { return daemon.count(ipc::MessageType::SetCaptureSource) == 1; }));
    const auto req =
        daemon.requestsOf(ipc::MessageType::SetCaptureSource)[0].as<ipc::SetCaptureSourceRequest>();
    EXPECT_EQ(req.sourceMode, 1u);
    ASSERT_EQ(req.appCount, 1u);
    EXPECT_EQ(req.appPids[0], 4242u);
    ipc.signalExit();
    EXPECT_TRUE(ipc.waitForExit(5000));
}

TEST_F(Session, TheThreadEndsAtOnceEvenInTheMiddleOfADaemonStart) {
    SessionEnvironment e = environment();
    e.daemonPollIntervalMs = 100; // 10 s of polling
    auto ipc = std::make_unique<PluginIPC>(state, e);
    ipc->start();
    ipc->requestDaemonStart();
    ASSERT_TRUE(kxtest::waitFor(
        [&] { return std::filesystem::exists(os::runtimeDirectoryPath() / kStartDaemonMarker); }));
    const auto t0 = std::chrono::steady_clock::now();
    ipc->signalExit();
    EXPECT_TRUE(ipc->waitForExit(2000));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(2000));
    ipc.reset();
}

TEST_F(Session, TheExitSequenceSendsAPendingStopAndReleasesLeaseAndView) {
    FakeDaemon daemon;
    SessionEnvironment e = environment();
    e.passIntervalMs = 20;
    PluginIPC ipc(state, e);
    wantCapture();
    ipc.requestCapture(48000, 2, 512);
    ipc.start();
    ASSERT_TRUE(kxtest::waitFor([&] { return state.ring.load() != nullptr; }));
    ASSERT_TRUE(std::filesystem::exists(user.dataDir() / kCaptureLeaseFile));
    ipc.requestStop();
    ipc.signalExit();
    ASSERT_TRUE(ipc.waitForExit(5000));
    EXPECT_GE(daemon.count(ipc::MessageType::StopCapture), 1u);
    EXPECT_EQ(state.ring.load(), nullptr);
    EXPECT_FALSE(std::filesystem::exists(user.dataDir() / kCaptureLeaseFile));
}

namespace {

void makeProgram(const std::filesystem::path& p) {
    std::filesystem::create_directories(p.parent_path());
    kxtest::writeFile(p, "#!/bin/sh\n");
    std::filesystem::permissions(p, std::filesystem::perms::owner_all);
}

// An environment whose PATH is `path` (empty: none) and everything else the process's.
os::EnvLookup withPath(std::string path) {
    return [path](const std::string& name) -> std::optional<std::string> {
        if (name == "PATH") {
            return path.empty() ? std::nullopt : std::optional<std::string>(path);
        }
        if (const char* v = std::getenv(name.c_str())) {
            return std::string(v);
        }
        return std::nullopt;
    };
}

} // namespace

// "Start Daemon" for a user whose tray never ran (no recorded tray path): the tray beside the
// plug-in's installation (<prefix>/lib/vst3/<Bundle>.vst3/Contents/<arch>/<name>.so has it in
// <prefix>/bin, a build tree in <build>/bin), then at the build's install prefix, then on PATH; the
// daemon itself when no tray is found; and when nothing at all can be started, the editor's error
// line says so in words. A recorded tray path still comes first.
TEST_F(Session, DaemonStartFindsTheInstalledTrayOrTheDaemonOrSaysWhy) {
    struct Case {
        const char* what;
        std::vector<std::string> programs; // relative to the case's root
        std::string module;                // the plug-in's .so, relative to the root
        std::string prefix;                // install prefix, relative ("": none there)
        std::string path;                  // PATH entry, relative ("": no PATH)
        bool recorded;                     // a TrayExe value naming "recorded/Kestrelux"
        std::string expected;              // what is started ("": nothing)
    };
    const std::string bundle = "lib/vst3/Kestrelux Capture.vst3/Contents/x86_64-linux/Kestrelux Capture.so";
    const Case cases[] = {
        {"installed under a prefix",
         {"usr/bin/Kestrelux"},
         "usr/" + bundle,
         "",
         "",
         false,
         "usr/bin/Kestrelux"},
        {"in a build tree",
         {"build/bin/Kestrelux"},
         "build/vst3/Kestrelux Capture.vst3/Contents/x86_64-linux/x.so",
         "",
         "",
         false,
         "build/bin/Kestrelux"},
        {"at the install prefix",
         {"opt/kx/bin/Kestrelux"},
         "elsewhere/x.so",
         "opt/kx",
         "",
         false,
         "opt/kx/bin/Kestrelux"},
        {"on PATH", {"tools/Kestrelux"}, "elsewhere/x.so", "", "tools", false, "tools/Kestrelux"},
        {"beside before the prefix and PATH",
         {"usr/bin/Kestrelux", "opt/kx/bin/Kestrelux", "tools/Kestrelux"},
         "usr/" + bundle,
         "opt/kx",
         "tools",
         false,
         "usr/bin/Kestrelux"},
        {"only the daemon is installed",
         {"usr/bin/KestreluxDaemon"},
         "usr/" + bundle,
         "",
         "",
         false,
         "usr/bin/KestreluxDaemon"},
        {"the recorded tray first",
         {"usr/bin/Kestrelux", "recorded/Kestrelux"},
         "usr/" + bundle,
         "",
         "",
         true,
         "recorded/Kestrelux"},
        // A recorded tray is started when it names a file, executable or not (as before any lookup).
        {"a recorded tray that is not executable",
         {"usr/bin/Kestrelux", "tools/Kestrelux"},
         "usr/" + bundle,
         "",
         "tools",
         true,
         "recorded/Kestrelux"},
        {"nothing anywhere", {}, "usr/" + bundle, "opt/kx", "tools", false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        kxtest::IsolatedUser fresh;
        const auto root = fresh.root().path() / "tree";
        for (const auto& p : c.programs) {
            makeProgram(root / p);
        }
        if (c.recorded) {
            if (!std::filesystem::exists(root / "recorded/Kestrelux")) {
                std::filesystem::create_directories(root / "recorded");
                kxtest::writeFile(root / "recorded/Kestrelux", "#!/bin/sh\n"); // not executable
            }
            ASSERT_TRUE(os::RegistryStore::update(os::userRegistryPath(), [&](os::RegistryStore& s) {
                return s.setString(kRegistryKey, kTrayExeValue, (root / "recorded/Kestrelux").string());
            }));
        }
        std::vector<std::filesystem::path> launched;
        SessionEnvironment e = environment();
        e.daemonPollIntervalMs = 1;
        e.connector = [](const std::filesystem::path&, int* error, int) {
            *error = ENOENT;
            return os::MessageSocket();
        };
        e.launch = [&](const std::filesystem::path& exe) {
            launched.push_back(exe);
            return true;
        };
        e.modulePath = root / c.module;
        e.installPrefix = c.prefix.empty() ? root / "no-prefix" : root / c.prefix;
        e.env = withPath(c.path.empty() ? std::string() : (root / c.path).string());
        CaptureSessionState s;
        PluginIPC ipc(s, e);
        ipc.requestDaemonStart();
        ipc.runPassForTesting();
        if (c.expected.empty()) {
            EXPECT_TRUE(launched.empty());
            EXPECT_EQ(s.lastError.load(), kDaemonStartFailed);
            std::lock_guard lock(s.errorLock);
            EXPECT_NE(s.errorText.find("Kestrelux could not be started"), std::string::npos) << s.errorText;
        } else {
            ASSERT_EQ(launched.size(), 1u);
            EXPECT_EQ(launched[0], root / c.expected);
        }
    }
}

// With the real 100 ms polls and no program to start, the words reach the session state (which the
// editor shows as its error line) after the 21st poll, about 2.1 s after the request (within 3 s on
// a machine with time to spare; the bound below leaves a busy one room); a daemon that comes up
// later clears them.
TEST_F(Session, NothingToStartIsSaidInWordsWithinThreeSeconds) {
    SessionEnvironment e = environment();
    e.modulePath = user.root().path() / "elsewhere.so";
    e.installPrefix = user.root().path() / "no-prefix";
    e.env = withPath("");
    e.passIntervalMs = 50;
    PluginIPC ipc(state, e);
    ipc.start();
    ipc.requestDaemonStart();
    ASSERT_TRUE(kxtest::waitFor([&] { return state.lastError.load() == kDaemonStartFailed; },
                                std::chrono::seconds(6)));
    EXPECT_NE(errorText().find("could not be started"), std::string::npos) << errorText();

    FakeDaemon daemon;
    ASSERT_TRUE(kxtest::waitFor([&] { return state.connected.load(); }, std::chrono::seconds(15)));
    EXPECT_TRUE(kxtest::waitFor([&] { return state.lastError.load() == 0; }, std::chrono::seconds(5)));
    EXPECT_EQ(errorText(), "");
    ipc.signalExit();
    EXPECT_TRUE(ipc.waitForExit(5000));
}

// Why the live output is silent is logged when it changes, once, judged over a whole pass: a
// refusal by name, then the return to playing. The DIAG line carries the new counters.
TEST_F(Session, EachChangeOfWhyTheOutputIsSilentIsLoggedOnce) {
    kxtest::LogCapture log;
    PluginIPC ipc(state, environment());
    state.captureMode.store(1);
    auto blocks = [&](uint32_t delivered, SilenceReason why) {
        state.blocks.store(100);
        state.delivered.store(delivered);
        state.refused.store(why == SilenceReason::RatioTooHigh ? 100 - delivered : 0);
        state.silenceReason.store(static_cast<uint32_t>(why));
        ipc.runPassForTesting();
    };
    blocks(0, SilenceReason::RatioTooHigh);
    blocks(0, SilenceReason::RatioTooHigh);
    blocks(100, SilenceReason::Playing);
    blocks(100, SilenceReason::Playing);
    blocks(0, SilenceReason::StaleHeartbeat);
    EXPECT_EQ(log.count("live output silent: the capture's sample rate is more than 9 times the host's"), 1)
        << log.dump();
    EXPECT_EQ(log.count("live output playing again"), 1);
    EXPECT_EQ(log.count("live output silent: the Kestrelux daemon stopped sending audio"), 1);
    EXPECT_EQ(log.count("refused=100"), 2) << log.dump();
    // A pass without blocks (the host is not playing) says nothing, not even a DIAG line.
    const int diag = log.count("DIAG blocks=");
    ipc.runPassForTesting();
    EXPECT_EQ(log.count("DIAG blocks="), diag);
}
