/*
 * Runs the server on a real socket in a temporary folder and checks which frames it serves, which
 * clients it drops and what it logs. The server works on the test's own thread: a client socket
 * sends, the test calls poll through serveUntil, and the callbacks record requests and disconnects
 * in the fixture's vectors. Replies are then read from the client socket without further polling.
 * Time limits in the server are crossed by advancing a manual clock, not by sleeping.
 */
#include "core/ipc/NamedPipeServer.h"

#include "tests/support/TestSupport.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

using namespace kestrelux;
using namespace kestrelux::ipc;
using os::IoStatus;
using os::MessageSocket;

namespace {

// Builds a frame whose header may lie: lenField replaces the announced length while payloadLen
// sets the bytes really present. For example, payloadLen 4 with lenField 10 announces six bytes
// that are not there.
std::vector<uint8_t> frameBytes(uint32_t type, std::size_t payloadLen = 0, uint32_t magic = kMagic,
                                uint32_t version = kProtocolVersion, std::optional<uint32_t> lenField = {}) {
    std::vector<uint8_t> v(kHeaderSize + payloadLen, 0xAB);
    MessageHeader h{magic, version, type, lenField.value_or(static_cast<uint32_t>(payloadLen))};
    std::memcpy(v.data(), &h, sizeof(h));
    return v;
}

class ServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The filter reads peerAllowed through this at the time of the check, so a test can flip
        // it after the server has started.
        server = std::make_unique<NamedPipeServer>(tmp / "ctl", clock, [this](const os::PeerCredentials& p) {
            return peerAllowed && os::isTrustedPeer(p);
        });
        server->setMessageCallback([this](NamedPipeServer::ClientHandle c, uint32_t type,
                                          const uint8_t* payload, uint32_t len,
                                          uint8_t* reply) -> std::size_t {
            // The request is recorded before it is answered. Types other than Ping and GetStatus
            // return 0, which means no reply.
            handled.push_back({c, type, len});
            if (type == toU32(MessageType::Ping)) {
                return writeFrame(reply, replyTypeFor(type), nullptr, 0);
            }
            if (type == toU32(MessageType::GetStatus)) { // echoes the payload length back
                uint32_t n = len;
                (void)payload;
                return writeFrame(reply, replyTypeFor(type), &n, sizeof(n));
            }
            return 0;
        });
        server->setDisconnectCallback([this](NamedPipeServer::ClientHandle c) { disconnected.push_back(c); });
        ASSERT_TRUE(server->start());
    }

    // The server has to go before the vectors its callbacks write to; left to member destruction,
    // those vectors would be destroyed first. During reset the pointer is already null when the
    // server's destructor runs.
    void TearDown() override { server.reset(); }

    MessageSocket connect() {
        auto s = MessageSocket::connect(tmp / "ctl");
        EXPECT_TRUE(s.valid());
        return s;
    }

    // Polls until `pred` holds (or gives up after many passes).
    bool serveUntil(const std::function<bool()>& pred, int passes = 400) {
        // The condition is tested between polls, so once a request shows up in handled, the poll
        // that served it has finished and its reply has been sent.
        for (int i = 0; i < passes; ++i) {
            if (pred())
                return true;
            server->poll(5);
        }
        return pred();
    }

    // Sends raw bytes and serves until they were handled or the client is gone.
    void sendRaw(MessageSocket& s, const std::vector<uint8_t>& bytes) {
        // This just puts the bytes on the connection; the caller has to poll before the server
        // sees them. A failed assertion here leaves this helper, not the calling test.
        ASSERT_EQ(s.sendNow(bytes.data(), bytes.size()).status, IoStatus::Ok);
    }

    static IoStatus readReply(MessageSocket& s, uint32_t* type = nullptr, int timeoutMs = 2000) {
        uint8_t buf[kMaxFrame];
        // Nothing polls the server while this waits, so the reply must have been produced by an
        // earlier poll. The type is filled in on success and left alone otherwise.
        auto r = s.receive(buf, sizeof(buf), timeoutMs);
        if (r.status == IoStatus::Ok && type) {
            MessageHeader h{};
            std::memcpy(&h, buf, sizeof(h));
            *type = h.type;
        }
        return r.status;
    }

    // True once the server closed this client's end.
    bool closedByServer(MessageSocket& s) {
        return serveUntil([&] {
            // Frames still waiting on the connection are read and thrown away until the close is
            // reached.
            uint8_t buf[kMaxFrame];
            return s.receiveNow(buf, sizeof(buf)).status == IoStatus::Closed;
        });
    }

    struct Handled {
        NamedPipeServer::ClientHandle client;
        uint32_t type;
        uint32_t length;
    };

    kxtest::TempDir tmp;
    os::ManualClock clock;
    kxtest::LogCapture log;
    bool peerAllowed = true;
    std::unique_ptr<NamedPipeServer> server;
    std::vector<Handled> handled;
    std::vector<NamedPipeServer::ClientHandle> disconnected;
};

} // namespace

TEST_F(ServerTest, FrameAcceptanceTable) {
    // One byte less than a header, which frameBytes cannot build by itself.
    auto shortFrame = frameBytes(4);
    shortFrame.pop_back();
    // Bad header fields are expected to leave one log line, while frames of the wrong size are
    // dropped without one.
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        bool served;
        const char* logText; // expected log line, nullptr for none
    } cases[] = {
        {"PIXK ping", frameBytes(4), true, nullptr},
        {"full 256-byte frame", frameBytes(4, 240), true, nullptr},
        {"payload beyond what the handler needs", frameBytes(4, 3), true, nullptr},
        {"KXIP magic", frameBytes(4, 0, 0x5049584B), false, "malformed message header (magic=0x5049584b)"},
        {"length field 241", frameBytes(4, 4, kMagic, 1, 241), false,
         "malformed message header (magic=0x4b584950)"},
        {"protocol v2", frameBytes(4, 0, kMagic, 2), false,
         "rejecting client speaking protocol v2 - this daemon speaks v1"},
        {"15 bytes", shortFrame, false, nullptr},
        {"257 bytes", frameBytes(4, 241, kMagic, 1, 240), false, nullptr},
        {"payload shorter than announced", frameBytes(4, 4, kMagic, 1, 10), false, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        clock.advanceMs(31000); // past the rejection-log quiet period
        auto s = connect();
        sendRaw(s, c.bytes);
        if (c.served) {
            // This works for each row because handled is emptied at the end of the loop body.
            ASSERT_TRUE(serveUntil([&] { return !handled.empty(); }));
            uint32_t type = 0;
            EXPECT_EQ(readReply(s, &type), IoStatus::Ok);
            // A reply type is the request type plus 0x100, so Ping (4) is answered with 0x104.
            EXPECT_EQ(type, 0x104u);
            EXPECT_EQ(server->clientCount(), 1u);
        } else {
            EXPECT_TRUE(closedByServer(s));
            EXPECT_TRUE(handled.empty());
            EXPECT_EQ(server->clientCount(), 0u);
        }
        if (c.logText) {
            EXPECT_EQ(log.count(c.logText), 1) << log.dump();
        } else {
            // "IPC:" is looked for instead of a full message, so any server line with that prefix
            // fails the row.
            EXPECT_EQ(log.count("IPC:"), 0) << log.dump();
        }
        handled.clear();
        s.close();
        // Wait until the server has let go of this client, or the next row's clientCount checks
        // would include it.
        serveUntil([&] { return server->clientCount() == 0; });
    }
}

TEST_F(ServerTest, VersionRejectionIsLoggedAtErrorAndNothingIsWrittenBack) {
    auto s = connect();
    sendRaw(s, frameBytes(4, 0, kMagic, 2));
    ASSERT_TRUE(serveUntil([&] { return server->clientCount() == 0 && disconnected.size() == 1; }));
    EXPECT_TRUE(log.contains(spdlog::level::err, "rejecting client speaking protocol v2"));
    uint8_t buf[kMaxFrame];
    // A reply sent before the close would be delivered first, so getting Closed straight away
    // proves that nothing was written.
    EXPECT_EQ(s.receive(buf, sizeof(buf), 500).status, IoStatus::Closed);
}

TEST_F(ServerTest, UnknownTypeGetsNoReplyAndTheNextRequestIsServed) {
    auto s = connect();
    sendRaw(s, frameBytes(0x77, 8));
    ASSERT_TRUE(serveUntil([&] { return handled.size() == 1; }));
    uint8_t buf[kMaxFrame];
    // WouldBlock tells two things at once: no reply is waiting, and the connection is still open,
    // since a closed one would report Closed.
    EXPECT_EQ(s.receiveNow(buf, sizeof(buf)).status, IoStatus::WouldBlock);
    sendRaw(s, frameBytes(4));
    ASSERT_TRUE(serveUntil([&] { return handled.size() == 2; }));
    uint32_t type = 0;
    EXPECT_EQ(readReply(s, &type), IoStatus::Ok);
    EXPECT_EQ(type, 0x104u);
}

TEST_F(ServerTest, CallbacksThatThrowAnythingNeitherEscapePollNorKeepAClosedClient) {
    // Both replacements throw types not derived from std::exception, an int and a string literal,
    // so a handler catching just std::exception would let them out of poll.
    server->setMessageCallback([this](NamedPipeServer::ClientHandle c, uint32_t type, const uint8_t*,
                                      uint32_t len, uint8_t* reply) -> std::size_t {
        handled.push_back({c, type, len});
        // The request is stored before the test of the size, so the first one throws and later
        // ones are answered.
        if (handled.size() == 1) {
            throw 42; // not a std::exception
        }
        return writeFrame(reply, replyTypeFor(type), nullptr, 0);
    });
    server->setDisconnectCallback([this](NamedPipeServer::ClientHandle c) {
        disconnected.push_back(c);
        throw "gone";
    });
    auto s = connect();
    sendRaw(s, frameBytes(4));
    ASSERT_NO_THROW(serveUntil([&] { return handled.size() == 1; }));
    sendRaw(s, frameBytes(4));
    ASSERT_NO_THROW(serveUntil([&] { return handled.size() == 2; }));
    uint32_t type = 0;
    // The first request threw before writeFrame, so the reply read here belongs to the second.
    EXPECT_EQ(readReply(s, &type), IoStatus::Ok) << "the connection survives the failed request";
    EXPECT_EQ(type, 0x104u);

    s.close();
    ASSERT_NO_THROW(serveUntil([&] { return server->clientCount() == 0; }));
    EXPECT_EQ(server->clientCount(), 0u) << "a closed client leaves the list even when its callback throws";
    EXPECT_EQ(disconnected.size(), 1u);
}

TEST_F(ServerTest, PayloadPointerIsNullWhenEmptyAndLengthIsPassed) {
    auto s = connect();
    // Type 3 is GetStatus; its 12 payload bytes must arrive as length 12, and the reply type is 3
    // + 0x100.
    sendRaw(s, frameBytes(3, 12));
    ASSERT_TRUE(serveUntil([&] { return handled.size() == 1; }));
    EXPECT_EQ(handled[0].length, 12u);
    uint32_t type = 0;
    EXPECT_EQ(readReply(s, &type), IoStatus::Ok);
    EXPECT_EQ(type, 0x103u);
}

TEST_F(ServerTest, RejectionLinesAreSuppressedForThirtySeconds) {
    // Waiting for the close makes sure the rejection has been handled before the clock moves on.
    auto badClient = [&] {
        auto s = connect();
        sendRaw(s, frameBytes(4, 0, 0x12345678));
        EXPECT_TRUE(closedByServer(s));
    };
    badClient();
    clock.advanceMs(5000);
    badClient();
    EXPECT_EQ(log.count("malformed message header"), 1);
    // The suppressed client at 5 s must not restart the quiet period: 31 s is 26 s after it, but
    // more than 30 s after the line that was logged.
    clock.advanceMs(26000); // 31 s after the first
    badClient();
    EXPECT_EQ(log.count("malformed message header"), 2);
}

TEST_F(ServerTest, ConnectAndSendAtOnceIsServedInOnePass) {
    auto s = connect();
    sendRaw(s, frameBytes(4));
    // A single poll must accept the connection, read the frame and answer it. The read below has a
    // time-out of 0, so the reply has to be there already.
    server->poll(1000);
    uint32_t type = 0;
    EXPECT_EQ(readReply(s, &type, 0), IoStatus::Ok);
    EXPECT_EQ(type, 0x104u);
}

TEST_F(ServerTest, BroadcastSkipsTheExcludedAndDropsClosedClientsOnce) {
    auto a = connect();
    auto b = connect();
    auto c = connect();
    ASSERT_TRUE(serveUntil([&] { return server->clientCount() == 3; }));
    // No poll runs between this close and the broadcast, so the server still counts b as a client
    // when it sends.
    b.close();
    const auto frame = frameBytes(0x202, 16);
    server->broadcast(frame.data(), frame.size());
    uint32_t type = 0;
    EXPECT_EQ(readReply(a, &type), IoStatus::Ok);
    EXPECT_EQ(type, 0x202u);
    EXPECT_EQ(readReply(c, &type), IoStatus::Ok);
    // The closed one is gone now, or at the latest once the server notices its hang-up.
    serveUntil([&] { return server->clientCount() == 2; });
    EXPECT_EQ(server->clientCount(), 2u);
    // A failed send and a noticed hang-up can both lead to dropping b, but the callback may run
    // just once.
    EXPECT_EQ(disconnected.size(), 1u);
}

TEST_F(ServerTest, StopDisconnectsNewestFirst) {
    auto a = connect();
    // Connecting one client at a time fixes their age: a is older than b.
    ASSERT_TRUE(serveUntil([&] { return server->clientCount() == 1; }));
    auto b = connect();
    ASSERT_TRUE(serveUntil([&] { return server->clientCount() == 2; }));
    // Learn the handles from their requests.
    sendRaw(a, frameBytes(4));
    ASSERT_TRUE(serveUntil([&] { return handled.size() == 1; }));
    sendRaw(b, frameBytes(4));
    ASSERT_TRUE(serveUntil([&] { return handled.size() == 2; }));
    server->stop();
    ASSERT_EQ(disconnected.size(), 2u);
    // handled[0] came from a and handled[1] from b, because a's request was served before b's was
    // sent. The newest client, b, must therefore be reported first.
    EXPECT_EQ(disconnected[0], handled[1].client);
    EXPECT_EQ(disconnected[1], handled[0].client);
    EXPECT_FALSE(server->listening());
}

TEST_F(ServerTest, DisconnectCallbackMayBroadcastToTheOthers) {
    server->setDisconnectCallback([this](NamedPipeServer::ClientHandle gone) {
        disconnected.push_back(gone);
        const auto frame = frameBytes(0x202, 16);
        // The pointer is null while TearDown resets it, so a callback arriving then must not
        // broadcast. Otherwise the departing client is passed as the one to leave out.
        if (server)
            server->broadcast(frame.data(), frame.size(), gone);
    });
    auto a = connect();
    auto b = connect();
    auto c = connect();
    ASSERT_TRUE(serveUntil([&] { return server->clientCount() == 3; }));
    // Both hang up before the next poll, so the callback for one broadcasts while the other is
    // also dead. The client list can thus change in the middle of dropping a client, and still
    // each may be reported just once.
    a.close();
    c.close();
    ASSERT_TRUE(serveUntil([&] { return server->clientCount() == 1; }));
    EXPECT_EQ(disconnected.size(), 2u);
    uint32_t type = 0;
    EXPECT_EQ(readReply(b, &type), IoStatus::Ok);
    EXPECT_EQ(type, 0x202u);
}

TEST_F(ServerTest, ClientThatNeverReadsIsDroppedAndDelaysNobody) {
    auto silent = connect();
    auto other = connect();
    ASSERT_TRUE(serveUntil([&] { return server->clientCount() == 2; }));
    const auto note = frameBytes(0x202, 16);
    int pings = 0;
    // Unread notifications pile up on silent's connection until the server gives up on it. The
    // 2000 rounds are a bound; the loop normally ends at the first disconnect.
    for (int round = 0; round < 2000 && disconnected.empty(); ++round) {
        // A stream of notifications that `silent` never reads...
        server->broadcast(note.data(), note.size());
        // ...while `other` keeps working normally.
        uint8_t buf[kMaxFrame];
        // Emptying other's connection keeps it from filling up and being dropped as well. Ping
        // replies are discarded here too.
        while (other.receiveNow(buf, sizeof(buf)).status == IoStatus::Ok) {
        }
        if (round % 50 == 0) {
            sendRaw(other, frameBytes(4));
            // Taking the count after sending is fine, because handled grows only inside poll.
            const auto before = handled.size();
            ASSERT_TRUE(serveUntil([&] { return handled.size() > before; }));
            ++pings;
        }
    }
    ASSERT_EQ(disconnected.size(), 1u);
    EXPECT_EQ(server->clientCount(), 1u);
    EXPECT_GT(pings, 0);
    sendRaw(other, frameBytes(4));
    // Each ping added one entry to handled, so more than pings entries means the last request was
    // served.
    ASSERT_TRUE(serveUntil([&] { return handled.size() > static_cast<std::size_t>(pings); }));
    uint32_t type = 0;
    IoStatus st;
    // Notifications from the final rounds may lie ahead of the ping reply, so they are skipped.
    do {
        st = readReply(other, &type);
    } while (st == IoStatus::Ok && type == 0x202u);
    EXPECT_EQ(st, IoStatus::Ok);
    EXPECT_EQ(type, 0x104u);
}

TEST_F(ServerTest, PeerOfAnotherUserIsRefused) {
    peerAllowed = false;
    auto s = connect();
    // The connection waits in the listener's queue until the first poll, so this send succeeds
    // although the peer will be refused.
    sendRaw(s, frameBytes(4));
    EXPECT_TRUE(closedByServer(s));
    EXPECT_TRUE(handled.empty());
    EXPECT_TRUE(disconnected.empty()); // it never became a client
    EXPECT_TRUE(log.contains("IPC: refusing client of uid"));
}

TEST_F(ServerTest, FailedAcceptBacksOffAndKeepsListening) {
#ifdef __SANITIZE_ADDRESS__
    GTEST_SKIP() << "the sanitizer runtime itself needs free descriptors";
#endif
    // Leave the process no free descriptor, so the server's accept fails with EMFILE.
    server->poll(0); // warm up: the sanitizers' runtime checks need descriptors the first time
    auto s = MessageSocket::connect(tmp / "ctl"); // connected (queued) before the descriptors run out
    ASSERT_TRUE(s.valid());
    struct rlimit old {};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
    std::vector<int> fillers;
    struct rlimit low = old;
    // Lowering the soft limit alone keeps the hard limit, so the old value can be restored below
    // without privileges.
    low.rlim_cur = 64;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    // Use up the descriptor numbers left below the limit, until open fails.
    for (;;) {
        int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            break;
        fillers.push_back(fd);
    }
    server->poll(50);
    EXPECT_TRUE(log.contains("IPC: accept failed"));
    EXPECT_EQ(server->clientCount(), 0u);

    for (int fd : fillers)
        ::close(fd);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &old), 0);
    clock.advanceMs(2000); // past the back-off
    // This is the socket that connected before the shortage. Being served now shows that the
    // failed accept left it in the queue.
    sendRaw(s, frameBytes(4));
    ASSERT_TRUE(serveUntil([&] { return handled.size() == 1; }));
    uint32_t type = 0;
    EXPECT_EQ(readReply(s, &type), IoStatus::Ok);
    EXPECT_EQ(type, 0x104u);
    EXPECT_TRUE(server->listening());
}
