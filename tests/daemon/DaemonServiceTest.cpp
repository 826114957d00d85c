/*
 * Runs a daemon inside the test's own thread and talks to it over its real control socket,
 * checking replies, broadcasts, heartbeats, start and shutdown. A request is written as one frame,
 * but the daemon acts on it only when runOnce() is called, so the helpers alternate between
 * reading the client socket and turning passes. Broadcasts can arrive ahead of a reply and are
 * returned together with it. In the fixture, time stands still until a test advances the manual
 * clock. The run flag is shared by the whole process and has to be reset before a daemon starts.
 * Tests of special start conditions build their own daemon instead of using the fixture.
 */
#include "daemon/DaemonService.h"

#include "base/os/SharedFlag.h"
#include "core/identity/NamedObjects.h"
#include "core/ipc/Messages.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

using namespace kestrelux;
using namespace kestrelux::daemon;
using namespace kestrelux::ipc;
using os::IoStatus;

namespace {

// Drives a DaemonService pass by pass on a manual clock, with raw socket clients.
class DaemonTest : public ::testing::Test {
protected:
    void SetUp() override {
        DaemonService::resetRunFlag();
        DaemonOptions o;
        o.clock = &clock;
        o.pollTimeoutMs = 0;
        o.initLogging = false;
        // The lambda reads peerAllowed at each check, so a test can turn clients away after the
        // daemon has started. The real credential check still applies when the flag is true.
        o.peerCheck = [this](const os::PeerCredentials& p) { return peerAllowed && os::isTrustedPeer(p); };
        daemon = std::make_unique<DaemonService>(o);
        // A fatal failure in SetUp() makes GoogleTest skip the test body, so tests can use the
        // daemon without checking it.
        ASSERT_EQ(daemon->start(), DaemonService::StartResult::Ready);
    }
    void TearDown() override {
        // Tests that call shutdown() themselves get a second call here, so it has to bear being
        // repeated.
        if (daemon)
            daemon->shutdown();
    }

    // Returns as soon as the socket is connected, before the daemon has run a pass to take the
    // client in. A test that counts on the daemon knowing the client calls pump() first. The check
    // is not fatal because ASSERT cannot be used in a function that returns a value.
    os::MessageSocket connect() {
        auto s = os::MessageSocket::connect(
            identity::namedObjectPath(user.runtimeDir(), identity::kControlSocketName));
        EXPECT_TRUE(s.valid());
        return s;
    }

    void pump(int passes = 5) {
        for (int i = 0; i < passes; ++i)
            daemon->runOnce();
    }

    // Reads frames until `pred` accepts one, running daemon passes meanwhile.
    std::vector<Message> readFrames(os::MessageSocket& s, uint32_t untilType) {
        std::vector<Message> got;
        // The limit turns a reply that never comes into a test failure instead of a hang. Received
        // frames use up tries as well as passes.
        for (int i = 0; i < 2000; ++i) {
            uint8_t buf[kMaxFrame];
            auto r = s.receiveNow(buf, sizeof(buf));
            if (r.status == IoStatus::Ok) {
                MessageHeader h{};
                EXPECT_EQ(checkFrame(buf, r.size, &h), FrameCheck::Ok);
                Message m;
                m.type = h.type;
                m.payloadSize = h.payloadSize;
                std::memcpy(m.payload, buf + kHeaderSize, h.payloadSize);
                got.push_back(m);
                if (m.type == untilType)
                    return got;
                // Goes on reading without a pass, so what is already queued is taken before the
                // daemon does anything more.
                continue;
            }
            // A closed or failed socket cannot deliver the frame any more, so it ends the wait at
            // once and is reported below.
            if (r.status != IoStatus::WouldBlock)
                break;
            daemon->runOnce();
        }
        ADD_FAILURE() << "no frame of type " << std::hex << untilType;
        return got;
    }

    // Sends the first size bytes of p and collects frames up to the matching reply, which is
    // therefore the last element; earlier elements are broadcasts. The size is separate from the
    // type so that a test can send a shortened payload or none.
    template <typename Payload>
    std::vector<Message> transact(os::MessageSocket& s, MessageType type, const Payload& p,
                                  std::size_t size) {
        FrameBuffer f{};
        const auto n = writeFrame(f.data(), toU32(type), &p, size);
        EXPECT_EQ(s.sendNow(f.data(), n).status, IoStatus::Ok);
        return readFrames(s, replyTypeFor(type));
    }
    std::vector<Message> transact(os::MessageSocket& s, MessageType type) {
        // Only supplies an address to point at; with size 0 none of it is sent.
        uint8_t none = 0;
        return transact(s, type, none, 0);
    }

    // Everything already queued for `s`, without running the daemon.
    static std::vector<Message> drain(os::MessageSocket& s) {
        std::vector<Message> got;
        uint8_t buf[kMaxFrame];
        // Ends at the first status other than Ok, be it an empty queue or a closed socket. Since
        // no pass runs here, call pump() before it if the daemon still has something to send.
        for (;;) {
            auto r = s.receiveNow(buf, sizeof(buf));
            if (r.status != IoStatus::Ok)
                return got;
            MessageHeader h{};
            checkFrame(buf, r.size, &h);
            Message m;
            m.type = h.type;
            m.payloadSize = h.payloadSize;
            std::memcpy(m.payload, buf + kHeaderSize, h.payloadSize);
            got.push_back(m);
        }
    }

    // Fields start out zeroed, so a short host name is followed by NULs and the payload is the
    // same on each call.
    static ClientHelloRequest hello(uint32_t kind, Version v, const std::string& host) {
        ClientHelloRequest h{};
        h.clientKind = kind;
        h.major = v.major;
        h.minor = v.minor;
        h.patch = v.patch;
        setFieldText(h.hostName, host);
        return h;
    }

    kxtest::IsolatedUser user;
    kxtest::LogCapture log;
    os::ManualClock clock;
    bool peerAllowed = true;
    // Declared last and so destroyed first, while the clock, the log and the user folder it works
    // with still exist.
    std::unique_ptr<DaemonService> daemon;
};

} // namespace

TEST_F(DaemonTest, AnswersPingAndIdleStatus) {
    auto c = connect();
    auto ping = transact(c, MessageType::Ping);
    ASSERT_EQ(ping.size(), 1u);
    EXPECT_EQ(ping[0].payloadSize, 0u);

    auto status = transact(c, MessageType::GetStatus);
    // Exactly one frame: these requests cause no broadcast.
    ASSERT_EQ(status.size(), 1u);
    ASSERT_EQ(status[0].payloadSize, sizeof(StatusReply));
    const auto s = readPayload<StatusReply>(status[0].payload, status[0].payloadSize);
    EXPECT_EQ(s.status, 0u);
    EXPECT_EQ(s.capturing, 0u);
    EXPECT_EQ(s.capturePermission, 1u);
    EXPECT_EQ(s.bytesWritten, 0u);
    EXPECT_EQ(fieldText(s.lastMessage), "");
    EXPECT_TRUE(log.contains("IPC listening on " + (user.runtimeDir() / "com.kestrelux.ctl").string()));
}

TEST_F(DaemonTest, ClientHelloSeverityTable) {
    auto c = connect();
    struct Case {
        uint32_t kind;
        Version version;
        uint32_t severity;
    } cases[] = {
        {1, {1, 3, 2}, 0}, {1, {1, 3, 5}, 1}, {1, {1, 2, 2}, 2}, {2, {2, 0, 0}, 3}, {2, {1, 3, 9}, 1},
    };
    for (const auto& cs : cases) {
        auto frames = transact(c, MessageType::ClientHello, hello(cs.kind, cs.version, "Host"),
                               sizeof(ClientHelloRequest));
        // The reply is taken from the back because a mismatch can put a notice in front of it.
        ASSERT_FALSE(frames.empty());
        const auto r = readPayload<ClientHelloReply>(frames.back().payload, frames.back().payloadSize);
        EXPECT_EQ(frames.back().payloadSize, sizeof(ClientHelloReply));
        EXPECT_EQ(r.major, 1u);
        EXPECT_EQ(r.minor, 3u);
        EXPECT_EQ(r.patch, 2u);
        EXPECT_EQ(r.severity, cs.severity)
            << cs.version.major << "." << cs.version.minor << "." << cs.version.patch;
        EXPECT_EQ(r.capabilities, 3u);
    }
    EXPECT_TRUE(log.contains("ClientHello: type=1 host=\"Host\" version=1.3.5 daemon=1.3.2 severity=1"));
}

TEST_F(DaemonTest, VersionMismatchIsBroadcastOncePerKindVersionAndHost) {
    auto plugin = connect();
    auto other = connect();
    // Lets the daemon take in both clients; one that it has not accepted yet would miss the
    // broadcast.
    pump();

    // First hello of a 1.3.5 plug-in: everyone hears it, the sender before its own reply.
    auto frames =
        transact(plugin, MessageType::ClientHello, hello(1, {1, 3, 5}, "Live"), sizeof(ClientHelloRequest));
    ASSERT_EQ(frames.size(), 2u);
    // Message types and the payload size are written as plain numbers, so a change to the wire
    // format shows up here even if the constants change with it.
    EXPECT_EQ(frames[0].type, 0x203u);
    EXPECT_EQ(frames[1].type, 0x106u);
    const auto n = readPayload<VersionMismatchPayload>(frames[0].payload, frames[0].payloadSize);
    EXPECT_EQ(frames[0].payloadSize, 96u);
    EXPECT_EQ(n.clientKind, 1u);
    EXPECT_EQ(n.clientPatch, 5u);
    EXPECT_EQ(n.daemonMajor, 1u);
    EXPECT_EQ(n.daemonPatch, 2u);
    EXPECT_EQ(n.severity, 1u);
    EXPECT_EQ(fieldText(n.hostName), "Live");
    // No pass runs in between: the notice for the other client was queued by the time the sender
    // had its reply.
    auto seen = drain(other);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].type, 0x203u);

    // Same kind, version and host again: same reply, no notice.
    frames =
        transact(plugin, MessageType::ClientHello, hello(1, {1, 3, 5}, "Live"), sizeof(ClientHelloRequest));
    // Only the notice is suppressed; the sender is still told its severity.
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(readPayload<ClientHelloReply>(frames[0].payload, frames[0].payloadSize).severity, 1u);
    // Another host is another key; a tray never triggers one; nor does a matching version.
    frames =
        transact(other, MessageType::ClientHello, hello(1, {1, 3, 5}, "Bitwig"), sizeof(ClientHelloRequest));
    // Two frames mean notice and reply, one frame means the reply alone.
    EXPECT_EQ(frames.size(), 2u);
    frames =
        transact(other, MessageType::ClientHello, hello(2, {9, 0, 0}, "tray"), sizeof(ClientHelloRequest));
    EXPECT_EQ(frames.size(), 1u);
    frames =
        transact(other, MessageType::ClientHello, hello(1, {1, 3, 2}, "Live"), sizeof(ClientHelloRequest));
    EXPECT_EQ(frames.size(), 1u);
    pump();
    EXPECT_EQ(drain(plugin).size(), 1u); // the Bitwig notice
    EXPECT_EQ(log.count("Broadcast VersionMismatchNotification"), 2);
}

TEST_F(DaemonTest, VersionNoticeKeysAreBoundedOldestForgottenFirst) {
    // Clients inventing hosts must not grow the daemon without end: past the bound the oldest key is
    // forgotten (its notice may come again), the newest are kept.
    auto plugin = connect();
    pump();
    const std::size_t bound = RequestHandlers::kMaxVersionNoticeKeys;
    // Runs to bound inclusive, which makes bound + 1 different hosts: one more than fits, so
    // host-0 alone is pushed out.
    for (std::size_t i = 0; i <= bound; ++i) {
        const auto frames =
            transact(plugin, MessageType::ClientHello, hello(1, {1, 3, 5}, "host-" + std::to_string(i)),
                     sizeof(ClientHelloRequest));
        ASSERT_EQ(frames.size(), 2u) << i;
    }
    // The order of these three checks matters. Asking for a remembered host changes nothing, but
    // host-0 counts as new and its key would push out host-1, so it has to come last.
    auto frames = transact(plugin, MessageType::ClientHello,
                           hello(1, {1, 3, 5}, "host-" + std::to_string(bound)), sizeof(ClientHelloRequest));
    EXPECT_EQ(frames.size(), 1u) << "the newest key is remembered";
    frames =
        transact(plugin, MessageType::ClientHello, hello(1, {1, 3, 5}, "host-1"), sizeof(ClientHelloRequest));
    EXPECT_EQ(frames.size(), 1u) << "the second oldest is still remembered";
    frames =
        transact(plugin, MessageType::ClientHello, hello(1, {1, 3, 5}, "host-0"), sizeof(ClientHelloRequest));
    EXPECT_EQ(frames.size(), 2u) << "the oldest was forgotten";
}

TEST_F(DaemonTest, HelloFieldsAreReadWithABound) {
    auto c = connect();
    // Short payload: kind 0, version 0.0.0, no host; severity 3 and no notice.
    uint16_t two = 1;
    // Two bytes cover just half of the 32-bit kind. The partial field is not used, so the kind
    // reads as 0 and not 1, and version 0.0.0 differs in the major number, hence severity 3.
    auto frames = transact(c, MessageType::ClientHello, two, sizeof(two));
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(readPayload<ClientHelloReply>(frames[0].payload, frames[0].payloadSize).severity, 3u);

    // A host field without any NUL, holding control characters.
    auto h = hello(1, {0, 9, 0}, "");
    // Overwrites the whole field, including the place of the terminator, so a reader that looks
    // for a NUL would run past its end.
    std::memset(h.hostName, 'A', sizeof(h.hostName));
    h.hostName[3] = '\n';
    h.hostName[4] = '\x1b';
    frames = transact(c, MessageType::ClientHello, h, sizeof(h));
    ASSERT_EQ(frames.size(), 2u);
    const auto n = readPayload<VersionMismatchPayload>(frames[0].payload, frames[0].payloadSize);
    // The notice keeps 63 characters and puts a terminator in the last place, whatever the client
    // sent.
    EXPECT_EQ(n.hostName[63], '\0');
    EXPECT_EQ(fieldText(n.hostName).size(), 63u);
    // Looks at each captured line, because a raw line break from a host name would split one log
    // entry into two.
    for (const auto& line : log.lines()) {
        for (char ch : line.text)
            EXPECT_FALSE(ch == '\n' || ch == '\x1b') << line.text;
    }
    // Positions 3 and 4 held the control characters; each became one question mark, so the length
    // is kept.
    EXPECT_TRUE(log.contains("host=\"AAA??AAAA"));
}

TEST_F(DaemonTest, HeartbeatLogsEveryThreeHundredBeats) {
    auto c = connect();
    // Takes the client in before the clock moves, so that the log line at beat 300 can report
    // clients=1.
    pump();
    for (int beat = 1; beat <= 301; ++beat) {
        clock.advanceMs(1000);
        daemon->runOnce();
        EXPECT_EQ(daemon->heartbeatCount(), static_cast<uint64_t>(beat));
        if (beat == 299) {
            EXPECT_FALSE(log.contains("heartbeat="));
        }
        if (beat == 300) {
            EXPECT_TRUE(log.contains("heartbeat=300 clients=1"));
        }
    }
    // Beat 301 adds no line; the next would be due at 600.
    EXPECT_EQ(log.count("heartbeat="), 1);
    // Less than a second since the last beat: nothing.
    clock.advanceMs(999);
    daemon->runOnce();
    EXPECT_EQ(daemon->heartbeatCount(), 301u);
}

TEST_F(DaemonTest, QuitFlagEndsTheLoop) {
    // Opened, not created: the daemon made the flag when it started, and this second handle stands
    // for another process asking it to quit.
    auto flag = os::SharedFlag::open(identity::namedObjectPath(user.runtimeDir(), identity::kDaemonQuitName));
    ASSERT_TRUE(flag);
    EXPECT_TRUE(daemon->runOnce());
    // The flag is noticed in the next pass, whose false result tells the caller to leave the loop;
    // the cleanup is left to shutdown().
    flag->set();
    EXPECT_FALSE(daemon->runOnce());
    EXPECT_TRUE(log.contains("Quit event signaled"));
    EXPECT_EQ(daemon->shutdown(), 0);
    EXPECT_TRUE(log.contains("KestreluxDaemon exited cleanly"));
}

TEST_F(DaemonTest, StopRequestEndsTheLoopAndShutdownDisconnectsClients) {
    auto c = connect();
    // Without these passes the daemon would not know the client, and shutdown() would have none to
    // disconnect.
    pump();
    DaemonService::requestStop();
    EXPECT_FALSE(daemon->runOnce());
    EXPECT_EQ(daemon->shutdown(), 0);
    // The stop request outlives this daemon. Tests that start one without resetting the flag would
    // see their first pass return false.
    DaemonService::resetRunFlag();
    EXPECT_TRUE(log.contains("IPC client disconnected (0x10)"));
    uint8_t buf[kMaxFrame];
    EXPECT_EQ(c.receive(buf, sizeof(buf), 1000).status, IoStatus::Closed);
}

TEST_F(DaemonTest, SecondInstanceLeavesQuietly) {
    // Drops the lines of the first daemon's start, so the empty log below speaks for the second
    // one alone.
    log.clear();
    DaemonOptions o;
    o.clock = &clock;
    o.initLogging = false;
    // Shares the user and thus the runtime folder with the fixture's daemon, which is how it finds
    // that one running.
    DaemonService second(o);
    EXPECT_EQ(second.start(), DaemonService::StartResult::AlreadyRunning);
    EXPECT_TRUE(log.lines().empty());
    // The first still serves.
    auto c = connect();
    EXPECT_EQ(transact(c, MessageType::Ping).size(), 1u);
}

TEST_F(DaemonTest, ClientOfAnotherUserIsRefused) {
    // Set before connecting, as the check is made when the daemon takes the client in. The
    // connection itself still succeeds at socket level.
    peerAllowed = false;
    auto c = connect();
    FrameBuffer f{};
    const auto n = writeFrame(f.data(), toU32(MessageType::Ping), nullptr, 0);
    c.sendNow(f.data(), n);
    pump(20);
    uint8_t buf[kMaxFrame];
    // The first thing the client receives is the end of the connection, so the Ping got no reply.
    EXPECT_EQ(c.receive(buf, sizeof(buf), 1000).status, IoStatus::Closed);
    EXPECT_EQ(daemon->server()->clientCount(), 0u);
}

TEST(DaemonStartTest, StaleQuitFlagDoesNotEndANewDaemon) {
    kxtest::IsolatedUser user;
    kxtest::LogCapture log;
    DaemonService::resetRunFlag();
    {
        // Leaves a set flag behind at the path the new daemon will use. start() has to clear it,
        // or the first pass would already return false.
        auto stale =
            os::SharedFlag::create(identity::namedObjectPath(user.runtimeDir(), identity::kDaemonQuitName));
        ASSERT_TRUE(stale);
        stale->set();
    }
    os::ManualClock clock;
    DaemonOptions o;
    o.clock = &clock;
    o.pollTimeoutMs = 0;
    o.initLogging = false;
    DaemonService d(o);
    ASSERT_EQ(d.start(), DaemonService::StartResult::Ready);
    EXPECT_TRUE(d.runOnce());
    EXPECT_FALSE(log.contains("Quit event signaled"));
    d.shutdown();
}

TEST(DaemonStartTest, ServerStartFailureEndsWithExitCodeOne) {
    kxtest::IsolatedUser user;
    kxtest::LogCapture log;
    // A runtime folder whose socket path is too long for a socket address: the listener cannot bind.
    const auto deep = user.root().path() / std::string(120, 'd');
    // The folder name of 120 characters is valid for the file system but longer than the 108 bytes
    // Linux allows for a whole socket path, so the folder can be made and only the bind fails.
    std::filesystem::create_directory(deep);
    // Replacing the mode sets it to exactly 0700, whatever the process's umask gave.
    std::filesystem::permissions(deep, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::replace);
    // Comes after IsolatedUser so that it overrides the runtime folder, and is undone before it.
    kxtest::ScopedEnv rt("KESTRELUX_RUNTIME_DIR", deep.string());
    DaemonOptions o;
    o.initLogging = false;
    DaemonService d(o);
    // run() covers the start as well, so a failed start appears as its return value. The loop is
    // not reached, which is why no clock or poll timeout is set.
    EXPECT_EQ(d.run(), 1);
    // 36 is the Linux error number whose text is checked on the next line, so the log has to carry
    // both the number and the words.
    EXPECT_TRUE(log.contains(spdlog::level::err, "NamedPipeServer::start failed (gle=36)")) << log.dump();
    EXPECT_TRUE(log.contains(spdlog::level::err, "File name too long")) << log.dump();
}
