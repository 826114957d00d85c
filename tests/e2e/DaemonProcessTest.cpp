// Drives the real KestreluxDaemon and kestrelux-capture binaries.

#include "base/os/MessageSocket.h"
#include "base/os/SharedFlag.h"
#include "core/identity/NamedObjects.h"
#include "core/ipc/Messages.h"
#include "tests/support/TestSupport.h"

#include <csignal>
#include <cstdio>
#include <gtest/gtest.h>

using namespace kestrelux;
using os::IoStatus;

namespace {

// Runs the two built programs as child processes and judges them from outside, by socket replies,
// exit codes, printed text and the log file. Socket, quit flag and log paths all derive from the
// fixture's own user directories. A test first calls startDaemon, which returns once a ping is
// answered, so later steps need no start-up delay of their own. The fixture outlives the child
// processes, which are locals of the test bodies.
class DaemonProcess : public ::testing::Test {
protected:
    std::filesystem::path socketPath() const {
        return identity::namedObjectPath(user.runtimeDir(), identity::kControlSocketName);
    }
    std::filesystem::path logFile() const { return user.dataDir() / "Logs" / "kestrelux-daemon.log"; }

    // After 20 s without an answer the failure is recorded with EXPECT, so the caller still gets
    // the process object and the test runs on.
    std::unique_ptr<kxtest::ChildProcess> startDaemon() {
        auto d = std::make_unique<kxtest::ChildProcess>(kxtest::binPath("KestreluxDaemon"));
        EXPECT_TRUE(kxtest::waitFor([&] { return ping(); }, std::chrono::seconds(20)))
            << "daemon never answered";
        return d;
    }

    // Opens a new connection for each call, so true means the daemon accepts clients now. Each
    // failure on the way gives false, which lets waitFor poll it while the socket does not exist
    // yet.
    bool ping() {
        auto s = os::MessageSocket::connect(socketPath());
        if (!s.valid())
            return false;
        ipc::FrameBuffer f{};
        const auto n = ipc::writeFrame(f.data(), ipc::toU32(ipc::MessageType::Ping), nullptr, 0);
        if (s.send(f.data(), n, 2000).status != IoStatus::Ok)
            return false;
        uint8_t buf[ipc::kMaxFrame];
        auto r = s.receive(buf, sizeof(buf), 5000);
        ipc::MessageHeader h{};
        // The order matters: checkFrame fills h from the r.size bytes received before h.type is
        // compared.
        return r.status == IoStatus::Ok && ipc::checkFrame(buf, r.size, &h) == ipc::FrameCheck::Ok &&
               h.type == 0x104;
    }

    // Runs a program to completion and returns (exit code, standard output).
    std::pair<int, std::string> runTool(const std::string& args) {
        // The shell merges stderr into the pipe, so error and usage texts can be matched too. It
        // also splits args into words.
        const std::string cmd = kxtest::binPath("kestrelux-capture") + " " + args + " 2>&1";
        FILE* p = ::popen(cmd.c_str(), "r");
        std::string out;
        char buf[512];
        while (p && std::fgets(buf, sizeof(buf), p))
            out += buf;
        const int st = p ? ::pclose(p) : -1;
        // A failed popen leaves st at -1, which does not count as a normal exit, so the code
        // returned is -1.
        return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, out};
    }

    // Polls because log lines reach the file only with a flush; a text that never comes costs the
    // full 10 s.
    bool logHas(const std::string& text) {
        return kxtest::waitFor([&] { return kxtest::readFile(logFile()).find(text) != std::string::npos; },
                               std::chrono::seconds(10));
    }

    kxtest::IsolatedUser user;
};

} // namespace

TEST_F(DaemonProcess, SecondDaemonLeavesAtOnceAndTheFirstKeepsServing) {
    auto first = startDaemon();
    kxtest::ChildProcess second(kxtest::binPath("KestreluxDaemon"));
    EXPECT_EQ(second.waitExit(std::chrono::seconds(10)), 0);
    EXPECT_TRUE(first->running());
    EXPECT_TRUE(ping());
    // The first one's lines reach the file with its next flush (the second one has ended: all of its
    // lines are there). One read of the file judges both ends.
    ASSERT_TRUE(logHas("KestreluxDaemon starting"));
    const std::string log = kxtest::readFile(logFile());
    // Equal first and last positions mean one occurrence. Both would also be equal if the text
    // were absent, which the ASSERT above rules out.
    EXPECT_EQ(log.find("KestreluxDaemon starting"),
              log.rfind("KestreluxDaemon starting")); // the second one logged nothing
}

TEST_F(DaemonProcess, QuitFlagEndsTheDaemonCleanly) {
    auto d = startDaemon();
    auto flag = os::SharedFlag::open(identity::namedObjectPath(user.runtimeDir(), identity::kDaemonQuitName));
    ASSERT_TRUE(flag);
    flag->set();
    EXPECT_EQ(d->waitExit(std::chrono::seconds(10)), 0);
    EXPECT_TRUE(logHas("Quit event signaled"));
    EXPECT_TRUE(logHas("KestreluxDaemon exited cleanly"));
    EXPECT_FALSE(std::filesystem::exists(socketPath()));
}

TEST_F(DaemonProcess, SigtermEndsTheDaemonCleanly) {
    auto d = startDaemon();
    d->signal(SIGTERM);
    // The default action of SIGTERM would kill the process before it could log its clean exit.
    EXPECT_EQ(d->waitExit(std::chrono::seconds(10)), 0);
    EXPECT_TRUE(logHas("KestreluxDaemon exited cleanly"));
    // A new daemon can start right after.
    auto again = startDaemon();
    EXPECT_TRUE(again->running());
}

TEST_F(DaemonProcess, TestClientPingsAndPrintsStatus) {
    auto d = startDaemon();
    auto [pingCode, pingOut] = runTool("--ping");
    EXPECT_EQ(pingCode, 0) << pingOut;
    EXPECT_NE(pingOut.find("pong"), std::string::npos);
    auto [statusCode, statusOut] = runTool("--status");
    EXPECT_EQ(statusCode, 0) << statusOut;
    EXPECT_NE(statusOut.find("capturing: no"), std::string::npos) << statusOut;
    auto [badCode, badOut] = runTool("--bogus");
    // Bad usage gives 2, distinct from the 1 for a daemon that is not running.
    EXPECT_EQ(badCode, 2);
    EXPECT_NE(badOut.find("usage:"), std::string::npos);
}

TEST_F(DaemonProcess, TestClientSaysWhenNoDaemonRuns) {
    auto [code, out] = runTool("--ping");
    EXPECT_EQ(code, 1);
    EXPECT_NE(out.find("the daemon is not running"), std::string::npos) << out;
}

TEST_F(DaemonProcess, ClientThatNeverReadsDoesNotHoldUpAnother) {
    auto d = startDaemon();
    // One client fires requests and never reads a reply; its queue fills and the daemon drops it.
    auto flooder = os::MessageSocket::connect(socketPath());
    ASSERT_TRUE(flooder.valid());
    ipc::FrameBuffer f{};
    const auto n = ipc::writeFrame(f.data(), ipc::toU32(ipc::MessageType::GetStatus), nullptr, 0);
    bool dropped = false;
    for (int i = 0; i < 20000 && !dropped; ++i) {
        auto r = flooder.send(f.data(), n, 50);
        // A send that merely times out after 50 ms is not a drop, so the loop goes on.
        dropped = r.status == IoStatus::Closed || r.status == IoStatus::Error;
        // Pings at i = 0, 200, 400 and so on, from a second connection while the flood is under
        // way.
        if (i % 200 == 0) {
            EXPECT_TRUE(ping()) << "request " << i;
        }
    }
    EXPECT_TRUE(dropped);
    EXPECT_TRUE(ping());
    EXPECT_TRUE(d->running());
}
