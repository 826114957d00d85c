// The pipe client against a scripted server (a thread that plays the daemon's side frame by frame)
// and against the daemon itself.

#include "core/identity/NamedObjects.h"
#include "core/ipc/NamedPipeClient.h"
#include "daemon/DaemonService.h"
#include "tests/support/TestSupport.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <gtest/gtest.h>
#include <thread>

using namespace kestrelux;
using namespace kestrelux::ipc;

namespace {

// A default Frame has a zeroed header; ScriptedServer::receive returns one when no valid request
// arrives.
struct Frame {
    MessageHeader header{};
    std::vector<uint8_t> payload;
};

// The server's end of one connection at `path`, driven by a script on its own thread.
class ScriptedServer {
public:
    using Script = std::function<void(os::MessageSocket&)>;

    // Listening starts here on the test's thread, not in run, so a client can connect as soon as
    // the constructor has returned; its connection waits in the queue until the script's thread
    // accepts it.
    explicit ScriptedServer(const std::filesystem::path& path) {
        auto l = os::MessageListener::listen(path);
        if (!l) {
            throw std::runtime_error("cannot listen at " + path.string());
        }
        listener_ = std::move(*l);
    }
    // Destroying a std::thread that is still joinable ends the process, hence the join. A client
    // declared after the server is destroyed first, which closes its end and lets a script waiting
    // for the end of the stream finish.
    ~ScriptedServer() { join(); }

    // Serves one connection and runs the script once. Whatever the script captures by reference
    // must stay alive until join.
    void run(Script script) {
        thread_ = std::thread([this, script = std::move(script)] {
            // The wait is bounded so that a client that fails to connect makes the test fail
            // instead of hanging in join.
            std::vector<os::PollEntry> entries{{listener_.fd()}};
            if (os::waitReadable(entries, 10000) <= 0) {
                ADD_FAILURE() << "no client connected";
                return;
            }
            auto accepted = listener_.accept();
            if (!accepted.socket.valid()) {
                ADD_FAILURE() << "accept failed";
                return;
            }
            // The accepted socket lives as long as this call. Scripts that must keep the
            // connection open therefore end by waiting for the client to close it.
            script(accepted.socket);
        });
    }
    void join() {
        // Tests may join early to see the script's results; the destructor then finds nothing left
        // to join.
        if (thread_.joinable()) {
            thread_.join();
        }
    }

    static Frame receive(os::MessageSocket& s) {
        uint8_t buf[kMaxFrame];
        const auto r = s.receive(buf, sizeof(buf), 10000);
        Frame f;
        // checkFrame fills the header and confirms that the announced payload is really present,
        // so the copy below stays within the received bytes. The failure recorded here does not
        // stop the script.
        if (r.status != os::IoStatus::Ok || checkFrame(buf, r.size, &f.header) != FrameCheck::Ok) {
            ADD_FAILURE() << "no valid request: " << os::ioStatusName(r.status);
            return f;
        }
        f.payload.assign(buf + kHeaderSize, buf + kHeaderSize + f.header.payloadSize);
        return f;
    }
    // True when the client sent nothing more and closed its end.
    static bool receivesEndOfStream(os::MessageSocket& s) {
        uint8_t buf[kMaxFrame];
        // Reads once: a frame from the client gives false, as does running into the time limit.
        return s.receive(buf, sizeof(buf), 10000).status == os::IoStatus::Closed;
    }
    static void send(os::MessageSocket& s, uint32_t type, const void* payload = nullptr,
                     std::size_t size = 0) {
        FrameBuffer f{};
        const auto n = writeFrame(f.data(), type, payload, size);
        s.send(f.data(), n, 10000);
    }
    static void sendRaw(os::MessageSocket& s, const void* bytes, std::size_t size) {
        // Skips writeFrame, so a script can send broken headers and sizes that do not match them.
        s.send(bytes, size, 10000);
    }
    // A CaptureStateChanged notification whose sample rate carries `mark`.
    static void sendMarkedNotification(os::MessageSocket& s, uint32_t mark) {
        // The mark has no meaning as a sample rate; it numbers the notifications so that markOf
        // can check their order.
        CaptureStateChangedPayload p{1, 0, mark, 2};
        send(s, toU32(MessageType::CaptureStateChanged), &p, sizeof(p));
    }

private:
    os::MessageListener listener_;
    std::thread thread_;
};

uint32_t markOf(const Message& m) {
    return readPayload<CaptureStateChangedPayload>(m.payload, m.payloadSize).sampleRate;
}

class PipeClient : public ::testing::Test {
protected:
    std::filesystem::path socketPath() const { return user_.runtimeDir() / identity::kControlSocketName; }
    // Takes the path explicitly, whereas a default-constructed client looks for the socket in the
    // runtime folder by itself.
    NamedPipeClient client() const { return NamedPipeClient(socketPath(), os::isTrustedPeer); }

    // Supplies the runtime folder that socketPath builds on, so the tests do not meet a daemon the
    // user is running.
    kxtest::IsolatedUser user_;
    kxtest::LogCapture log_;
};

} // namespace

TEST_F(PipeClient, WithoutADaemonConnectFailsOnceAndSaysSo) {
    NamedPipeClient c; // the socket of the isolated runtime folder
    EXPECT_FALSE(c.connect());
    EXPECT_EQ(c.lastConnectError(), ENOENT);
    EXPECT_FALSE(c.isConnected());
    // The number after gle= is the errno value, 2 for ENOENT. One failed connect must leave one
    // line.
    EXPECT_EQ(log_.count("NamedPipeClient::connect failed (gle=2): pipe not found — daemon not running"), 1)
        << log_.dump();
    EXPECT_TRUE(log_.contains(spdlog::level::warn, "pipe not found"));
    EXPECT_FALSE(c.ping());
}

TEST_F(PipeClient, WrongReplyTypeFailsTheCallAndKeepsTheConnection) {
    ScriptedServer server(socketPath());
    server.run([](os::MessageSocket& s) {
        EXPECT_EQ(ScriptedServer::receive(s).header.type, toU32(MessageType::GetStatus));
        // A well-formed frame of the wrong type. The client has to consume it, or the following
        // ping would read it in place of its own reply.
        ScriptedServer::send(s, toU32(MessageType::StopCaptureReply));
        EXPECT_EQ(ScriptedServer::receive(s).header.type, toU32(MessageType::Ping));
        ScriptedServer::send(s, toU32(MessageType::PingReply));
    });
    auto c = client();
    ASSERT_TRUE(c.connect());
    StatusReply st{};
    EXPECT_FALSE(c.getStatus(st));
    EXPECT_TRUE(c.isConnected());
    EXPECT_TRUE(c.ping());
}

TEST_F(PipeClient, MalformedRepliesFailTheCallAndKeepTheConnection) {
    ScriptedServer server(socketPath());
    server.run([](os::MessageSocket& s) {
        // The header fields and the number of bytes sent are independent; the last row announces
        // 100 payload bytes but sends 40.
        struct Bad {
            uint32_t magic, version, type, length;
            std::size_t size;
        };
        const Bad bad[] = {
            {0x12345678, 1, 0x104, 0, 16},    // magic
            {kMagic, 2, 0x104, 0, 16},        // version
            {kMagic, 1, 0x104, 241, 16},      // length above 240
            {kMagic, 1, 0x104, 100, 16 + 40}, // fewer bytes than announced
        };
        for (const auto& b : bad) {
            // Waiting for a ping before each bad reply makes every bad frame spoil exactly one
            // request.
            ScriptedServer::receive(s);
            uint8_t frame[kMaxFrame] = {};
            const MessageHeader h{b.magic, b.version, b.type, b.length};
            std::memcpy(frame, &h, sizeof(h));
            ScriptedServer::sendRaw(s, frame, b.size);
        }
        ScriptedServer::receive(s);
        ScriptedServer::send(s, toU32(MessageType::PingReply));
    });
    auto c = client();
    ASSERT_TRUE(c.connect());
    // Four pings for the four bad frames; the fifth, after the loop, gets a proper reply.
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_FALSE(c.ping());
        EXPECT_TRUE(c.isConnected());
    }
    EXPECT_TRUE(c.ping());
}

TEST_F(PipeClient, NotificationsDuringARequestAreQueuedAndPolledBeforeThePipe) {
    ScriptedServer server(socketPath());
    // The two flags put the threads in step: the script holds back its second notification until
    // the hello is finished, and the test polls once that notification has been sent.
    std::atomic<bool> helloDone{false};
    std::atomic<bool> laterSent{false};
    server.run([&](os::MessageSocket& s) {
        EXPECT_EQ(ScriptedServer::receive(s).header.type, toU32(MessageType::ClientHello));
        VersionMismatchPayload vm{};
        vm.severity = 2;
        // Sent ahead of the reply, so the client meets a notification while it waits and has to
        // set it aside.
        ScriptedServer::send(s, toU32(MessageType::VersionMismatchNotification), &vm, sizeof(vm));
        ClientHelloReply r{1, 3, 2, 2, 3};
        ScriptedServer::send(s, toU32(MessageType::ClientHelloReply), &r, sizeof(r));
        // Sending earlier could let the second notification arrive during the request, and the
        // queue count of 1 would no longer be certain.
        while (!helloDone.load()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ScriptedServer::sendMarkedNotification(s, 7);
        laterSent.store(true);
        ScriptedServer::receivesEndOfStream(s);
    });
    auto c = client();
    ASSERT_TRUE(c.connect());
    ClientHelloReply reply{};
    ASSERT_TRUE(c.clientHello(1, 1, 1, 0, "Host", reply));
    EXPECT_EQ(reply.severity, 2u);
    EXPECT_EQ(c.queuedNotifications(), 1u);
    helloDone.store(true);
    // A later notification is already waiting on the connection; the queued one still comes first.
    ASSERT_TRUE(kxtest::waitFor([&] { return laterSent.load(); }));
    Message m;
    ASSERT_TRUE(c.pollNotification(m));
    EXPECT_EQ(m.type, toU32(MessageType::VersionMismatchNotification));
    EXPECT_EQ(readPayload<VersionMismatchPayload>(m.payload, m.payloadSize).severity, 2u);
    // This one is read from the connection and not from the queue, so it may need several tries.
    ASSERT_TRUE(kxtest::waitFor([&] { return c.pollNotification(m); }));
    EXPECT_EQ(m.type, toU32(MessageType::CaptureStateChanged));
    EXPECT_EQ(markOf(m), 7u);
    EXPECT_FALSE(c.pollNotification(m));
    // Ends the script's wait for the end of the stream.
    c.close();
}

TEST_F(PipeClient, SeventyNotificationsLeaveTheNewest64) {
    ScriptedServer server(socketPath());
    server.run([](os::MessageSocket& s) {
        uint32_t mark = 0;
        // 30 + 30 + 10 makes 70 in total, while no single request sees the 32 notifications that
        // would close the connection.
        for (int batch : {30, 30, 10}) { // each below the per-request limit
            ScriptedServer::receive(s);
            for (int i = 0; i < batch; ++i) {
                // The mark keeps counting across the batches, from 0 to 69.
                ScriptedServer::sendMarkedNotification(s, mark++);
            }
            ScriptedServer::send(s, toU32(MessageType::PingReply));
        }
        ScriptedServer::receivesEndOfStream(s);
    });
    auto c = client();
    ASSERT_TRUE(c.connect());
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(c.ping());
    }
    EXPECT_EQ(c.queuedNotifications(), 64u);
    Message m;
    // 70 arrivals into 64 places push out the oldest six, marks 0 to 5, so polling starts at 6 and
    // ends at 69.
    for (uint32_t expected = 6; expected < 70; ++expected) {
        ASSERT_TRUE(c.pollNotification(m));
        EXPECT_EQ(markOf(m), expected);
    }
    EXPECT_FALSE(c.pollNotification(m));
    c.close();
}

TEST_F(PipeClient, ThirtyTwoNotificationsWithoutAReplyCloseTheConnection) {
    ScriptedServer server(socketPath());
    server.run([](os::MessageSocket& s) {
        ScriptedServer::receive(s);
        // These use up the client's limit for one request, which leaves the reply as the 33rd
        // frame.
        for (uint32_t i = 0; i < 32; ++i) {
            ScriptedServer::sendMarkedNotification(s, i);
        }
        ScriptedServer::send(
            s, toU32(MessageType::GetStatusReply)); // too late: must never answer a later request
        EXPECT_TRUE(ScriptedServer::receivesEndOfStream(s));
    });
    auto c = client();
    ASSERT_TRUE(c.connect());
    StatusReply st{};
    EXPECT_FALSE(c.getStatus(st));
    EXPECT_FALSE(c.isConnected());
    // The notifications collected during the failed request are discarded with the connection.
    EXPECT_EQ(c.queuedNotifications(), 0u);
    // Must fail as not connected and not pick up the late reply of the first request.
    EXPECT_FALSE(c.getStatus(st));
    EXPECT_TRUE(log_.contains(spdlog::level::warn, "no reply among 32 notifications"));
    // Joining while c still exists proves that the failed request closed the connection; c's
    // destructor has not run yet.
    server.join();
}

TEST_F(PipeClient, RequestFramesCarryTheirFields) {
    ScriptedServer server(socketPath());
    // Written by the script's thread and read here after join, so it needs no lock.
    std::vector<Frame> got;
    server.run([&](os::MessageSocket& s) {
        // Must equal the number of requests made below: three startCapture, two setCaptureSource,
        // one clientHello, one setFeedbackProtection and one stopCapture. They land in got in that
        // order.
        for (int i = 0; i < 8; ++i) {
            got.push_back(ScriptedServer::receive(s));
            // Reply types lie 0x100 above their requests, which lets one script answer them all.
            const uint32_t reply = got.back().header.type + 0x100;
            if (reply == toU32(MessageType::StartCaptureReply)) {
                StartCaptureReplyPayload r{};
                r.status = 0;
                r.sampleRate = 48000;
                r.channels = 2;
                setFieldText(r.message, "fine");
                ScriptedServer::send(s, reply, &r, sizeof(r));
            } else if (reply == toU32(MessageType::StopCaptureReply)) {
                const uint32_t status = 5;
                ScriptedServer::send(s, reply, &status, sizeof(status));
            } else {
                // An empty reply of the right type is enough for these calls to succeed, even for
                // clientHello, which has a reply struct.
                ScriptedServer::send(s, reply);
            }
        }
        ScriptedServer::receivesEndOfStream(s);
    });
    auto c = client();
    ASSERT_TRUE(c.connect());
    std::vector<uint32_t> excluded;
    // Twenty ids, 100 to 119, are more than the request has room for.
    for (uint32_t i = 0; i < 20; ++i) {
        excluded.push_back(100 + i);
    }
    StartCaptureReplyPayload reply{};
    ASSERT_TRUE(c.startCapture(44100, 2, 512, reply, excluded, std::string(100, 'h'), true, {7, 8}, false));
    EXPECT_EQ(reply.sampleRate, 48000u);
    EXPECT_EQ(fieldText(reply.message), "fine");
    ASSERT_TRUE(c.startCapture(48000, 1, 480, reply, {}, "Live", true, {9}, true));
    ASSERT_TRUE(c.startCapture(48000, 1, 480, reply, {}, "", false, {}, false));
    ASSERT_TRUE(c.setCaptureSource(true, {11, 12, 13}, {0.25f, -1.0f}, false, true));
    ASSERT_TRUE(c.setCaptureSource(false, {11}, {0.5f}, false, false));
    ClientHelloReply hello{};
    ASSERT_TRUE(c.clientHello(2, 1, 3, 2, std::nullopt, hello));
    ASSERT_TRUE(c.setFeedbackProtection(true));
    uint32_t status = 0;
    ASSERT_TRUE(c.stopCapture(status));
    EXPECT_EQ(status, 5u);
    c.close();
    server.join();
    ASSERT_EQ(got.size(), 8u);

    const auto sc = readPayload<StartCaptureRequest>(got[0].payload.data(), got[0].payload.size());
    EXPECT_EQ(got[0].header.payloadSize, 220u);
    EXPECT_EQ(sc.sampleRate, 44100u);
    EXPECT_EQ(sc.bufferFrames, 512u);
    EXPECT_EQ(sc.firstExcludedPid, 100u);
    // The first 16 ids are kept, 100 to 115, and the other four are left out.
    EXPECT_EQ(sc.excludedCount, 16u);
    EXPECT_EQ(sc.excludedPids[15], 115u);
    // 100 characters are cut to 63, which leaves one byte of the field for the terminating NUL.
    EXPECT_EQ(fieldText(sc.hostName), std::string(63, 'h'));
    // A list of chosen applications goes out as mode 1. The same kind of list with the last
    // argument true gives mode 2 in got[1], and no source choice gives mode 0 in got[2].
    EXPECT_EQ(sc.sourceMode, 1u);
    EXPECT_EQ(sc.appCount, 2u);
    EXPECT_EQ(sc.appPids[1], 8u);
    EXPECT_EQ(readPayload<StartCaptureRequest>(got[1].payload.data(), got[1].payload.size()).sourceMode, 2u);
    const auto none = readPayload<StartCaptureRequest>(got[2].payload.data(), got[2].payload.size());
    EXPECT_EQ(none.sourceMode, 0u);
    EXPECT_EQ(none.firstExcludedPid, 0u);

    const auto src = readPayload<SetCaptureSourceRequest>(got[3].payload.data(), got[3].payload.size());
    EXPECT_EQ(got[3].header.payloadSize, 140u);
    EXPECT_EQ(src.sourceMode, 1u);
    EXPECT_EQ(src.appCount, 3u);
    // Gains travel as missing thousandths: (1 - 0.25) * 1000 = 750.
    EXPECT_EQ(src.attenuation[0], 750u);  // gain 0.25
    EXPECT_EQ(src.attenuation[1], 1000u); // gain -1 clamps to 0
    EXPECT_EQ(src.attenuation[2], 0u);    // no gain given: full level
    // The flag comes from the last argument, true in this call and false in the next one.
    EXPECT_EQ(src.flags, 1u);
    const auto sys = readPayload<SetCaptureSourceRequest>(got[4].payload.data(), got[4].payload.size());
    EXPECT_EQ(sys.sourceMode, 0u);
    EXPECT_EQ(sys.appCount, 0u) << "ids go out only in the chosen-applications mode";
    EXPECT_EQ(sys.flags, 0u);

    const auto h = readPayload<ClientHelloRequest>(got[5].payload.data(), got[5].payload.size());
    EXPECT_EQ(got[5].header.payloadSize, 80u);
    EXPECT_EQ(h.clientKind, 2u);
    EXPECT_EQ(h.minor, 3u);
    // A missing host name is sent as an empty field, and the payload keeps its full 80 bytes.
    EXPECT_EQ(fieldText(h.hostName), "");
    // The switch travels as a 32-bit number, 1 for on.
    EXPECT_EQ(readPayload<uint32_t>(got[6].payload.data(), got[6].payload.size()), 1u);
    EXPECT_EQ(got[7].header.payloadSize, 0u);
}

TEST_F(PipeClient, AfterCloseARequestFailsWithoutTouchingTheServer) {
    ScriptedServer server(socketPath());
    // The end of the stream must be the first thing the script sees; a request sent after close
    // would make this false.
    server.run([](os::MessageSocket& s) { EXPECT_TRUE(ScriptedServer::receivesEndOfStream(s)); });
    auto c = client();
    ASSERT_TRUE(c.connect());
    c.close();
    uint32_t status = 0;
    EXPECT_FALSE(c.stopCapture(status));
    server.join();
}

TEST_F(PipeClient, AServerOfAnotherUserIsRefused) {
    ScriptedServer server(socketPath());
    server.run([](os::MessageSocket& s) { ScriptedServer::receivesEndOfStream(s); });
    // The listener runs in this same process, so its uid can never be the effective uid plus one,
    // and the check fails.
    NamedPipeClient c(socketPath(),
                      [](const os::PeerCredentials& peer) { return peer.uid == os::effectiveUid() + 1; });
    EXPECT_FALSE(c.connect());
    // The socket itself would let the client in; the refusal by the client's own check is reported
    // like a permission error.
    EXPECT_EQ(c.lastConnectError(), EACCES);
    EXPECT_EQ(c.lastConnectFailure(), ConnectFailure::AccessDenied);
    EXPECT_FALSE(c.isConnected());
    EXPECT_TRUE(log_.contains(spdlog::level::warn, "not this user; refusing it"));
}

TEST_F(PipeClient, AServerThatHangsUpFailsTheRequestWithoutKillingTheClient) {
    ScriptedServer server(socketPath());
    server.run([](os::MessageSocket& s) { s.close(); });
    auto c = client();
    ASSERT_TRUE(c.connect());
    // Without the join the script might not have closed its end yet, and ping could be sent to a
    // live connection.
    server.join();
    // Writing to a connection whose other end is gone must not raise SIGPIPE (which would end this
    // test process).
    EXPECT_FALSE(c.ping());
    EXPECT_FALSE(c.isConnected());
    // The first ping closed the client, so this one fails without a connection.
    EXPECT_FALSE(c.ping());
}

TEST_F(PipeClient, AServerThatNeverAnswersTimesOutAndCloses) {
    ScriptedServer server(socketPath());
    server.run([](os::MessageSocket& s) {
        // The client's own time limit is meant to end this. It has to be shorter than the script's
        // 10000, or ping would fail from a hang-up instead.
        ScriptedServer::receive(s);
        ScriptedServer::receivesEndOfStream(s); // holds the connection open, silently
    });
    auto c = client();
    ASSERT_TRUE(c.connect());
    EXPECT_FALSE(c.ping());
    EXPECT_FALSE(c.isConnected());
}

TEST_F(PipeClient, ABusyListenerIsWaitedForThenGivenUp) {
    auto listener = os::MessageListener::listen(socketPath());
    ASSERT_TRUE(listener);
    // Fill the queue of pending connections of a listener that never accepts.
    std::vector<os::MessageSocket> pending;
    // 1000 is an upper bound; the loop is expected to stop earlier, once connecting without a wait
    // reports EAGAIN.
    for (int i = 0; i < 1000; ++i) {
        int err = 0;
        auto s = os::MessageSocket::connect(socketPath(), &err, 0);
        if (!s.valid()) {
            ASSERT_EQ(err, EAGAIN);
            break;
        }
        // The sockets are kept because closing them is not needed to free the queue: it must still
        // be full when the client tries.
        pending.push_back(std::move(s));
    }
    auto c = client();
    EXPECT_FALSE(c.connect());
    EXPECT_EQ(c.lastConnectError(), EAGAIN);
    EXPECT_TRUE(log_.contains(spdlog::level::warn, "NamedPipeClient::connect: pipe busy, wait failed"));
}

TEST_F(PipeClient, ConnectOutcomesCarryTheirReasonTheirCaseAndTheirLogLine) {
    // Each row scripts the connection attempts: an errno, or 0 for a real connection to a listener.
    struct Row {
        const char* name;
        // Each entry answers one call of the connector given to the client below.
        std::vector<int> attempts;
        bool connected;
        int lastError;
        ConnectFailure failure;
        const char* warning; // the one warning logged, or nullptr for none
    };
    const Row rows[] = {
        {"no socket",
         {ENOENT},
         false,
         ENOENT,
         ConnectFailure::DaemonNotRunning,
         "NamedPipeClient::connect failed (gle=2): pipe not found — daemon not running"},
        {"stale socket",
         {ECONNREFUSED},
         false,
         ECONNREFUSED,
         ConnectFailure::DaemonNotRunning,
         "NamedPipeClient::connect failed (gle=111): pipe not found — daemon not running"},
        {"access denied",
         {EACCES},
         false,
         EACCES,
         ConnectFailure::AccessDenied,
         "NamedPipeClient::connect failed (gle=13): ACCESS_DENIED — pipe exists but is blocked (likely an "
         "elevated daemon; integrity/DACL)"},
        {"not permitted",
         {EPERM},
         false,
         EPERM,
         ConnectFailure::AccessDenied,
         "NamedPipeClient::connect failed (gle=1): ACCESS_DENIED"},
        {"timed out",
         {ETIMEDOUT},
         false,
         ETIMEDOUT,
         ConnectFailure::TimedOut,
         "NamedPipeClient::connect failed (gle=110): WaitNamedPipe timed out"},
        {"anything else",
         {EMFILE},
         false,
         EMFILE,
         ConnectFailure::Other,
         "NamedPipeClient::connect failed (gle=24): unexpected error"},
        {"busy, then free", {EAGAIN, 0}, true, 0, ConnectFailure::None, nullptr},
        {"busy twice",
         {EAGAIN, EAGAIN},
         false,
         EAGAIN,
         ConnectFailure::Busy,
         "NamedPipeClient::connect: pipe busy, wait failed (gle=11)"},
        {"busy, then gone",
         {EAGAIN, ENOENT},
         false,
         ENOENT,
         ConnectFailure::DaemonNotRunning,
         "NamedPipeClient::connect failed (gle=2): pipe not found — daemon not running"},
        {"at once", {0}, true, 0, ConnectFailure::None, nullptr},
    };
    auto listener = os::MessageListener::listen(socketPath());
    ASSERT_TRUE(listener);
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // A fresh capture per row keeps earlier rows out of the counts.
        kxtest::LogCapture log;
        std::size_t next = 0;
        std::vector<int> waits;
        NamedPipeClient c(socketPath(), os::isTrustedPeer,
                          [&](const std::filesystem::path& path, int* error, int busyWaitMs) {
                              waits.push_back(busyWaitMs);
                              // Calls beyond the script get ENOENT. next stops at the end of the
                              // list, so the check below shows that no scripted attempt was left
                              // unused.
                              const int e = next < row.attempts.size() ? row.attempts[next++] : ENOENT;
                              if (e == 0) {
                                  // The listener does not have to accept: the connection is
                                  // established as soon as it is queued, which is enough for
                                  // connect to succeed.
                                  return os::MessageSocket::connect(path, error, 0);
                              }
                              *error = e;
                              return os::MessageSocket();
                          });
        EXPECT_EQ(c.connect(), row.connected);
        EXPECT_EQ(c.isConnected(), row.connected);
        EXPECT_EQ(c.lastConnectError(), row.lastError);
        EXPECT_EQ(c.lastConnectFailure(), row.failure);
        EXPECT_EQ(next, row.attempts.size()) << "attempts made";
        // Two attempts happen only in the rows that start with EAGAIN. The first must not wait, so
        // that a free or missing daemon is found at once.
        if (waits.size() == 2) {
            EXPECT_EQ(waits[0], 0);
            EXPECT_GT(waits[1], 0) << "the second attempt waits for room";
        }
        if (row.warning) {
            // One line per failed connect, even after two attempts: "busy, then gone" reports the
            // final ENOENT and does not mention the busy try.
            EXPECT_EQ(log.count("NamedPipeClient::connect"), 1) << log.dump();
            EXPECT_TRUE(log.contains(spdlog::level::warn, row.warning)) << log.dump();
        } else {
            EXPECT_EQ(log.count("NamedPipeClient::connect"), 0) << log.dump();
        }
    }
}

TEST_F(PipeClient, PollHandsOutAWaitingFrameWhateverItsTypeAndNeverClosesOnABadOne) {
    ScriptedServer server(socketPath());
    std::atomic<int> step{0};
    server.run([&](os::MessageSocket& s) {
        ScriptedServer::send(s, toU32(MessageType::PingReply)); // not a notification: handed out anyway
        // Long enough for a header, but its first bytes 1, 2, 3, 0 are not the magic.
        const uint8_t junk[20] = {1, 2, 3};
        ScriptedServer::sendRaw(s, junk, sizeof(junk));
        step.store(1);
        ScriptedServer::receivesEndOfStream(s);
    });
    auto c = client();
    ASSERT_TRUE(c.connect());
    Message m;
    ASSERT_TRUE(kxtest::waitFor([&] { return c.pollNotification(m); }));
    EXPECT_EQ(m.type, toU32(MessageType::PingReply));
    // The step is set after the send, so the junk frame has been sent before the polls below look
    // for it.
    ASSERT_TRUE(kxtest::waitFor([&] { return step.load() == 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Returns false but uses up the bad frame; the connection has to stay open.
    EXPECT_FALSE(c.pollNotification(m)); // the junk frame
    EXPECT_TRUE(c.isConnected());
    EXPECT_FALSE(c.pollNotification(m)); // nothing waiting
    c.close();
}

// ---- Against the daemon ------------------------------------------------------------------------------

TEST_F(PipeClient, TalksToTheDaemon) {
    daemon::DaemonOptions options;
    options.initLogging = false;
    // A short poll lets the loop thread notice the stop flag soon.
    options.pollTimeoutMs = 10;
    daemon::DaemonService service(options);
    ASSERT_EQ(service.start(), daemon::DaemonService::StartResult::Ready);
    std::atomic<bool> stop{false};
    // The service is started before this thread exists and shut down after it has been joined, so
    // these calls do not overlap runOnce.
    std::thread loop([&] {
        while (!stop.load() && service.runOnce()) {
        }
    });

    NamedPipeClient c; // finds the daemon through the isolated runtime folder
    ASSERT_TRUE(c.connect());
    EXPECT_EQ(c.lastConnectError(), 0);
    EXPECT_TRUE(c.ping());
    StatusReply st{};
    ASSERT_TRUE(c.getStatus(st));
    EXPECT_EQ(st.capturing, 0u);
    EXPECT_EQ(st.capturePermission, 1u);

    // A plug-in of another version says hello: the daemon's notice arrives before its reply and waits
    // in the queue.
    ClientHelloReply hello{};
    // The client reports 1.2.0 to a daemon of version 1.3, so the minor part differs and the
    // severity is 2.
    ASSERT_TRUE(c.clientHello(1, 1, 2, 0, "Test Host", hello));
    EXPECT_EQ(hello.severity, 2u);
    EXPECT_EQ(hello.major, 1u);
    // A request made while a notice is queued must still find its own reply and leave the notice
    // in place for the poll below.
    EXPECT_TRUE(c.ping());
    Message m;
    ASSERT_TRUE(c.pollNotification(m));
    EXPECT_EQ(m.type, toU32(MessageType::VersionMismatchNotification));
    const auto vm = readPayload<VersionMismatchPayload>(m.payload, m.payloadSize);
    EXPECT_EQ(vm.clientMinor, 2u);
    EXPECT_EQ(fieldText(vm.hostName), "Test Host");
    EXPECT_FALSE(c.pollNotification(m));

    c.close();
    // The loop has to be stopped and joined before shutdown, and a std::thread must be joined
    // before it is destroyed.
    stop.store(true);
    loop.join();
    EXPECT_EQ(service.shutdown(), 0);
}
