// The tray program's termination signals, in a child process each: during start-up a signal ends the
// process at once; once the tray can quit in order it is asked to, and a quit that never comes (or a
// second signal) ends the process all the same; once the tray has shut down a signal ends the
// process at once again.

#include "tests/support/TestSupport.h"
#include "tests/tray/app/TrayHarness.h"
#include "tray/app/KestreluxApp.h"

#include <chrono>
#include <csignal>
#include <gtest/gtest.h>
#include <optional>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using kestrelux::tray::KestreluxApp;
using namespace std::chrono_literals;

namespace {

// The child's wait status once it ended within `limit`; nullopt (and the child killed) otherwise.
std::optional<int> waitEnd(pid_t child, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        int status = 0;
        if (::waitpid(child, &status, WNOHANG) == child)
            return status;
        std::this_thread::sleep_for(10ms);
    }
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    return std::nullopt;
}

// A child that installs the handlers, says so through a pipe, says again when it took a signal as
// a request to quit, and never quits by itself.
struct Child {
    pid_t pid = -1;
    int from = -1; // the child's reports
    char next() {
        char c = 0;
        return ::read(from, &c, 1) == 1 ? c : 0;
    }
    ~Child() {
        if (from >= 0)
            ::close(from);
    }
};

void start(Child& c, int graceMs, bool ready) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    c.pid = ::fork();
    ASSERT_GE(c.pid, 0);
    if (c.pid == 0) {
        ::close(fds[0]);
        KestreluxApp::installTerminationHandlers(graceMs);
        if (ready)
            KestreluxApp::markOrderlyQuitReady();
        char report = 'r';
        (void)!::write(fds[1], &report, 1);
        // Any thread may take the signal: the request is looked for, not waited on with pause().
        while (!KestreluxApp::terminationRequested()) {
            ::usleep(1000);
        }
        report = 't';
        (void)!::write(fds[1], &report, 1);
        for (;;)
            ::pause();
    }
    ::close(fds[1]);
    c.from = fds[0];
}

} // namespace

TEST(TrayTermination, ASignalAlwaysEndsTheTray) {
    struct Row {
        const char* what;
        bool ready;  // the start-up has run
        int graceMs; // how long an orderly quit may take
        int signals; // how many the child gets
    };
    for (const auto& r :
         {Row{"during start-up", false, 600000, 1}, Row{"a quit that never comes", true, 300, 1},
          Row{"a second signal", true, 600000, 2}}) {
        SCOPED_TRACE(r.what);
        Child c;
        start(c, r.graceMs, r.ready);
        ASSERT_EQ(c.next(), 'r');
        ASSERT_EQ(::kill(c.pid, SIGTERM), 0);
        if (r.ready) {
            EXPECT_EQ(c.next(), 't') << "taken as a request to quit in order";
        }
        if (r.signals == 2) {
            ASSERT_EQ(::kill(c.pid, SIGTERM), 0);
        }
        // Well inside the ten minutes of grace the rows that wait for a second signal give.
        const auto status = waitEnd(c.pid, 30s);
        ASSERT_TRUE(status.has_value()) << "the child did not end";
        EXPECT_TRUE(WIFSIGNALED(*status));
        EXPECT_EQ(WTERMSIG(*status), SIGTERM);
    }
}

// A process whose tray has run and shut down has nothing left to quit in order: a signal ends it at
// once (before, it waited for a quit that nobody would take up until the grace period ran out).
TEST(TrayTermination, ASignalAfterTheTrayShutDownEndsItAtOnce) {
    {
        kxtest::IsolatedUser user;
        kxtest::ScopedEnv home("HOME", (user.root() / "home").string());
        kxtest::tray::TrayHarness harness;
        harness.start();
        harness.stop();
    }
    Child c;
    start(c, 600000, false);
    ASSERT_EQ(c.next(), 'r');
    ASSERT_EQ(::kill(c.pid, SIGTERM), 0);
    const auto status = waitEnd(c.pid, 30s);
    ASSERT_TRUE(status.has_value()) << "the signal was taken as a request to quit in order";
    EXPECT_TRUE(WIFSIGNALED(*status));
    EXPECT_EQ(WTERMSIG(*status), SIGTERM);
}
