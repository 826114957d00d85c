/*
 * Sends frames over connected pairs, and over a listener bound to a path in a temporary folder,
 * and checks the status and size that come back. Both ends live in the test process, so a frame
 * must be queued before it is read, and the calls that would otherwise block are the non-waiting
 * or time-limited ones. Only the stale socket case forks, to leave a socket file behind.
 */
#include "base/os/MessageSocket.h"

#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace kestrelux::os;

TEST(MessageSocketTest, OneSendIsOneFrame) {
    auto [a, b] = MessageSocket::pair();
    ASSERT_TRUE(a.valid() && b.valid());
    // sizeof counts the closing NUL, so the frames are 12 and 4 bytes long and the received buffer
    // can be compared as a string.
    const char first[] = "first-frame";
    const char second[] = "2nd";
    ASSERT_EQ(a.sendNow(first, sizeof(first)).status, IoStatus::Ok);
    ASSERT_EQ(a.sendNow(second, sizeof(second)).status, IoStatus::Ok);
    char buf[256];
    // Both frames are already queued here; a byte stream could hand over all 16 bytes in this one
    // read.
    auto r1 = b.receive(buf, sizeof(buf), 1000);
    ASSERT_EQ(r1.status, IoStatus::Ok);
    EXPECT_EQ(r1.size, sizeof(first));
    EXPECT_STREQ(buf, first);
    auto r2 = b.receive(buf, sizeof(buf), 1000);
    ASSERT_EQ(r2.status, IoStatus::Ok);
    EXPECT_EQ(r2.size, sizeof(second));
    EXPECT_EQ(b.receiveNow(buf, sizeof(buf)).status, IoStatus::WouldBlock);
}

TEST(MessageSocketTest, OversizedFrameIsReportedWithItsLength) {
    auto [a, b] = MessageSocket::pair();
    // One byte more than the buffer holds. The reported size is the frame's full 257, not the 256
    // that fit.
    std::vector<char> big(257, 'x');
    ASSERT_EQ(a.sendNow(big.data(), big.size()).status, IoStatus::Ok);
    char buf[256];
    auto r = b.receiveNow(buf, sizeof(buf));
    EXPECT_EQ(r.status, IoStatus::Truncated);
    EXPECT_EQ(r.size, 257u);
}

TEST(MessageSocketTest, ClosedPeerIsReportedWithoutSignal) {
    auto [a, b] = MessageSocket::pair();
    b.close();
    char c = 1;
    // Would raise SIGPIPE and end the test process if the send did not suppress it.
    EXPECT_EQ(a.sendNow(&c, 1).status, IoStatus::Closed);
    char buf[8];
    EXPECT_EQ(a.receive(buf, sizeof(buf), 100).status, IoStatus::Closed);
}

TEST(MessageSocketTest, SendNeverWaitsOnAFullQueue) {
    auto [a, b] = MessageSocket::pair();
    char frame[256] = {};
    int sent = 0;
    IoStatus last = IoStatus::Ok;
    // Nobody reads from b, so the queue must fill. The upper bound ends the loop if it never does,
    // and last is then still Ok, which fails the check below.
    for (; sent < 100000; ++sent) {
        last = a.sendNow(frame, sizeof(frame)).status;
        if (last != IoStatus::Ok)
            break;
    }
    EXPECT_EQ(last, IoStatus::WouldBlock);
    EXPECT_GT(sent, 16); // room for a burst of notifications
    EXPECT_EQ(a.send(frame, sizeof(frame), 10).status, IoStatus::TimedOut);
}

TEST(MessageSocketTest, ListenerAcceptsAndReportsPeer) {
    kxtest::TempDir tmp;
    const auto path = tmp / "ctl";
    int err = -1;
    auto listener = MessageListener::listen(path, &err);
    ASSERT_TRUE(listener) << err;
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // With no client waiting, accept() must return at once, or this single-threaded test would
    // hang.
    EXPECT_EQ(listener->accept().error, EAGAIN);
    auto client = MessageSocket::connect(path, &err);
    ASSERT_TRUE(client.valid()) << err;
    auto accepted = listener->accept();
    ASSERT_TRUE(accepted.socket.valid());
    auto peer = accepted.socket.peer();
    ASSERT_TRUE(peer);
    EXPECT_EQ(peer->uid, ::geteuid());
    // The client was opened by this same process, so the peer's pid is our own.
    EXPECT_EQ(peer->pid, ::getpid());
    EXPECT_TRUE(isTrustedPeer(*peer));
    EXPECT_TRUE(isTrustedPeer({1, 0, 0})); // root
    EXPECT_FALSE(isTrustedPeer({1, ::geteuid() + 1, 0}));

    listener->close();
    EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(MessageSocketTest, ListenerReplacesAStaleSocketButNotOtherFiles) {
    kxtest::TempDir tmp;
    const auto path = tmp / "ctl";
    // A process that dies without cleaning up leaves its socket file behind.
    pid_t child = ::fork();
    // _exit skips the listener's destructor, so the socket file stays on disk with no process
    // behind it.
    if (child == 0) {
        auto l = MessageListener::listen(path);
        ::_exit(l ? 0 : 1);
    }
    int st = 0;
    ::waitpid(child, &st, 0);
    ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    ASSERT_TRUE(std::filesystem::is_socket(path));

    auto replaced = MessageListener::listen(path);
    ASSERT_TRUE(replaced);
    auto client = MessageSocket::connect(path);
    EXPECT_TRUE(client.valid());
    replaced->close();

    // close() has freed the path, so a regular file can take its place; listen() must refuse it
    // and leave its content alone.
    kxtest::writeFile(path, "not a socket");
    int err = 0;
    EXPECT_FALSE(MessageListener::listen(path, &err));
    EXPECT_EQ(err, EEXIST);
    EXPECT_EQ(kxtest::readFile(path), "not a socket");
}

TEST(MessageSocketTest, ConnectToNothingFailsWithErrno) {
    kxtest::TempDir tmp;
    int err = 0;
    auto s = MessageSocket::connect(tmp / "missing", &err);
    EXPECT_FALSE(s.valid());
    EXPECT_EQ(err, ENOENT);
}
