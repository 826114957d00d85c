// The capture lease between plug-in instances: expiry on an injected clock (both directions),
// malformed files, forced claims, release rules, host names, owner ids, and two processes racing for
// a free lease. Plus the lease step of the session thread, two instances in one process.

#include "plugin/ipc/CaptureLease.h"

#include "base/os/FileLock.h"
#include "plugin/ipc/PluginIPC.h"
#include "tests/support/TestSupport.h"

#include <atomic>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <set>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace kestrelux;
using namespace kestrelux::plugin;

namespace {

struct Lease : ::testing::Test {
    kxtest::IsolatedUser user;
    os::ManualClock clock{1'700'000'000'000LL * 1'000'000};
    CaptureLeaseFile lease{os::processEnv(), clock};
    std::filesystem::path file() const { return user.dataDir() / kCaptureLeaseFile; }
};

} // namespace

TEST_F(Lease, ALeaseIsRespectedFor2999MsAndFreeFrom3000) {
    struct Case {
        int64_t advanceMs;
        bool valid;
    };
    for (const Case c : {Case{0, true}, Case{2999, true}, Case{3000, false}, Case{60000, false}}) {
        SCOPED_TRACE(c.advanceMs);
        lease.write(77, "Reaper", true);
        clock.advanceMs(c.advanceMs);
        const CaptureLease l = lease.read();
        EXPECT_EQ(l.valid, c.valid);
        EXPECT_EQ(lease.acquire(88, "Live", false, false), !c.valid);
        clock.advanceMs(-c.advanceMs);
    }
}

TEST_F(Lease, AStampFromTheFutureHoldsOnlyWithinTheLifetime) {
    struct Case {
        int64_t aheadMs;
        bool valid;
    };
    for (const Case c : {Case{1000, true}, Case{3000, true}, Case{3001, false}, Case{86'400'000, false}}) {
        SCOPED_TRACE(c.aheadMs);
        clock.advanceMs(c.aheadMs);
        lease.write(77, "Reaper", false);
        clock.advanceMs(-c.aheadMs);
        EXPECT_EQ(lease.read().valid, c.valid);
    }
}

TEST_F(Lease, MalformedFilesAreNoLease) {
    const std::string now = std::to_string(clock.nowMs());
    for (const std::string& text : {std::string(""), "0 " + now + " 1 Reaper", "abc " + now + " 1 Reaper",
                                    std::string("77 soon 1 Reaper"), "77 " + now, "77 " + now + " x Reaper",
                                    std::string("\x01\x02\xff garbage")}) {
        SCOPED_TRACE(text);
        kxtest::writeFile(file(), text);
        EXPECT_FALSE(lease.read().valid);
        EXPECT_TRUE(lease.acquire(5, "Live", false, false));
    }
}

TEST_F(Lease, HostNamesSurviveWithBlanksAndAreCutAndCleaned) {
    struct Case {
        std::string written;
        std::string read;
    };
    const Case cases[] = {
        {"Ableton Live 11", "Ableton Live 11"},
        {" Leading", "Leading"}, // the separator's blank and the name's first blank are one
        {"Line\r\nBreak", "Line  Break"},
        {std::string(100, 'x'), std::string(kLeaseHostBytes, 'x')},
        {std::string(62, 'a') + "\xc3\xa9", std::string(62, 'a')}, // never cut inside a character
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.written);
        lease.write(9, c.written, false);
        const CaptureLease l = lease.read();
        ASSERT_TRUE(l.valid);
        EXPECT_EQ(l.host, c.read);
        EXPECT_EQ(kxtest::readFile(file()).find('\n'), std::string::npos);
    }
}

TEST_F(Lease, ForceTakesAValidLeaseAndReleaseLeavesAnotherOwnersAlone) {
    lease.write(1, "Reaper", true);
    EXPECT_FALSE(lease.acquire(2, "Live", false, false));
    EXPECT_EQ(lease.read().ownerId, 1u);
    EXPECT_TRUE(lease.acquire(2, "Live", false, true));
    const CaptureLease l = lease.read();
    EXPECT_EQ(l.ownerId, 2u);
    EXPECT_EQ(l.host, "Live");
    EXPECT_FALSE(l.audioFlowing);

    lease.release(1);
    EXPECT_TRUE(std::filesystem::exists(file()));
    lease.release(2);
    EXPECT_FALSE(std::filesystem::exists(file()));
    // An expired lease of another owner goes too.
    lease.write(1, "Reaper", true);
    clock.advanceMs(3000);
    lease.release(2);
    EXPECT_FALSE(std::filesystem::exists(file()));
}

TEST_F(Lease, OwnerIdsDifferWithinAndBetweenProcesses) {
    std::set<uint64_t> ids;
    for (int i = 0; i < 1000; ++i) {
        ids.insert(newLeaseOwnerId(1234));
    }
    EXPECT_EQ(ids.size(), 1000u);
    EXPECT_NE(newLeaseOwnerId(1234) & ~0xFFFFFull, newLeaseOwnerId(1235) & ~0xFFFFFull);
}

TEST_F(Lease, TwoProcessesRacingForAFreeLeaseNeverBothOwnIt) {
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        std::filesystem::remove(file());
        int go[2];
        ASSERT_EQ(::pipe(go), 0);
        std::vector<pid_t> children;
        for (uint64_t owner : {101u, 202u}) {
            const pid_t pid = ::fork();
            ASSERT_GE(pid, 0);
            if (pid == 0) {
                char c;
                ::close(go[1]);
                if (::read(go[0], &c, 1) < 0) {
                    ::_exit(3);
                }
                CaptureLeaseFile mine{os::processEnv(), os::WallClock::instance()};
                ::_exit(mine.acquire(owner, "racer", false, false) ? 0 : 1);
            }
            children.push_back(pid);
        }
        ::close(go[0]);
        ::close(go[1]); // both start at once
        int owners = 0;
        for (pid_t pid : children) {
            int status = 0;
            ASSERT_EQ(::waitpid(pid, &status, 0), pid);
            ASSERT_TRUE(WIFEXITED(status));
            ASSERT_NE(WEXITSTATUS(status), 3);
            owners += WEXITSTATUS(status) == 0 ? 1 : 0;
        }
        EXPECT_EQ(owners, 1);
    }
}

TEST_F(Lease, TwoSessionsShareOneLeaseAndUseCaptureHereTakesIt) {
    // No daemon: the lease step runs in every pass all the same.
    CaptureSessionState a;
    CaptureSessionState b;
    SessionEnvironment e;
    e.listApps = [] { return std::vector<apps::AudioApp>{}; };
    e.hostChain = [] { return apps::HostChain{{1}, {1}, ""}; };
    e.leaseClock = &clock;
    PluginIPC first(a, e);
    e.hostChain = [] { return apps::HostChain{{2}, {2}, "Bitwig Studio"}; };
    PluginIPC second(b, e);
    a.captureRequested.store(true);
    b.captureRequested.store(true);

    first.runPassForTesting();
    second.runPassForTesting();
    EXPECT_TRUE(a.owner.load());
    EXPECT_FALSE(b.owner.load());
    EXPECT_TRUE(b.ownedElsewhere.load());
    {
        std::lock_guard lock(b.ownerHostLock);
        EXPECT_EQ(b.ownerHost, kAnotherDaw); // the first has no host name
    }

    b.claimRequested.store(true);
    second.runPassForTesting();
    first.runPassForTesting();
    EXPECT_TRUE(b.owner.load());
    EXPECT_FALSE(a.owner.load());
    {
        std::lock_guard lock(a.ownerHostLock);
        EXPECT_EQ(a.ownerHost, "Bitwig Studio");
    }

    // The owner stops wanting capture: the file goes, and the other takes it in its next pass.
    b.captureRequested.store(false);
    second.runPassForTesting();
    EXPECT_TRUE(b.owner.load());
    EXPECT_FALSE(b.ownedElsewhere.load());
    first.runPassForTesting();
    EXPECT_TRUE(a.owner.load());
}

namespace {

// Runs `work` on a thread of its own and waits up to `limit`; false when it was still running then
// (`unblock` is then called so that the thread can end, and the test can report instead of hanging).
bool finishesWithin(
    std::chrono::milliseconds limit, const std::function<void()>& work,
    const std::function<void()>& unblock = [] {}) {
    std::atomic<bool> done{false};
    std::thread t([&] {
        work();
        done.store(true);
    });
    const bool inTime = kxtest::waitFor([&] { return done.load(); }, limit);
    if (!inTime) {
        unblock();
    }
    t.join();
    return inTime;
}

// What another program could leave at a name in the data folder.
enum class Hostile { Fifo, LinkToDevZero, LinkLoop, HugeFile, EmptyFolder, FullFolder, Unreadable };

struct HostileCase {
    const char* what;
    Hostile kind;
};
const HostileCase kHostileCases[] = {
    {"FIFO", Hostile::Fifo},
    {"link to /dev/zero", Hostile::LinkToDevZero},
    {"symbolic link loop", Hostile::LinkLoop},
    {"100 MB file", Hostile::HugeFile},
    {"empty folder", Hostile::EmptyFolder},
    {"folder with a file in it", Hostile::FullFolder},
    {"unreadable file", Hostile::Unreadable},
};

void plant(const std::filesystem::path& at, Hostile kind) {
    std::filesystem::create_directories(at.parent_path());
    switch (kind) {
    case Hostile::Fifo:
        ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0);
        break;
    case Hostile::LinkToDevZero:
        std::filesystem::create_symlink("/dev/zero", at);
        break;
    case Hostile::LinkLoop:
        std::filesystem::create_symlink(at.filename(), at);
        break;
    case Hostile::HugeFile:
        kxtest::writeFile(at, "1 2 0 x");
        std::filesystem::resize_file(at, 100u << 20); // sparse: fast, and 100 MB to whoever reads it whole
        break;
    case Hostile::EmptyFolder:
        std::filesystem::create_directory(at);
        break;
    case Hostile::FullFolder:
        std::filesystem::create_directory(at);
        kxtest::writeFile(at / "keep", "someone's");
        break;
    case Hostile::Unreadable:
        kxtest::writeFile(at, "1 2 0 x");
        std::filesystem::permissions(at, std::filesystem::perms::none);
        break;
    }
}

// Lets a thread stuck opening a FIFO go on.
void openFifoEnd(const std::filesystem::path& at) {
    const int fd = ::open(at.c_str(), O_RDWR | O_NONBLOCK);
    if (fd >= 0) {
        ::close(fd);
    }
}

} // namespace

// Whatever stands at the lease's name never holds a session pass up, and never leaves the instance
// silent for good: a FIFO, a link or an empty folder is replaced by a lease; a folder with
// something in it is left alone and the instance captures without a lease, saying so once.
TEST_F(Lease, WhatStandsAtTheLeasesNameNeverHoldsASessionUp) {
    for (const HostileCase& c : kHostileCases) {
        SCOPED_TRACE(c.what);
        kxtest::IsolatedUser fresh;
        kxtest::LogCapture log;
        const auto at = fresh.dataDir() / kCaptureLeaseFile;
        plant(at, c.kind);
        CaptureSessionState s;
        SessionEnvironment e;
        e.listApps = [] { return std::vector<apps::AudioApp>{}; };
        e.hostChain = [] { return apps::HostChain{{1}, {1}, ""}; };
        e.leaseClock = &clock;
        PluginIPC ipc(s, e);
        s.captureRequested.store(true);
        const bool inTime = finishesWithin(
            std::chrono::seconds(3),
            [&] {
                for (int pass = 0; pass < 3; ++pass) {
                    ipc.runPassForTesting();
                }
            },
            [&] { openFifoEnd(at); });
        ASSERT_TRUE(inTime) << "three passes took more than 3 s";
        EXPECT_TRUE(s.owner.load()) << "not silent for good";
        std::error_code ec;
        if (c.kind == Hostile::FullFolder) {
            EXPECT_TRUE(std::filesystem::is_directory(at, ec));
            EXPECT_TRUE(std::filesystem::exists(at / "keep"));
            EXPECT_EQ(log.count("capturing without it"), 1) << log.dump();
        } else {
            EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(at, ec)))
                << "a lease now";
            EXPECT_TRUE(CaptureLeaseFile(os::processEnv(), clock).read().valid);
        }
        if (c.kind != Hostile::HugeFile && c.kind != Hostile::Unreadable && c.kind != Hostile::FullFolder) {
            EXPECT_EQ(log.count("replaced it"), 1) << log.dump();
        }
        std::filesystem::permissions(at, std::filesystem::perms::owner_all, ec);
    }
}

// A holder of the lease's lock that never lets go holds a taker up for a moment only; the read
// back still decides who owns the lease.
TEST_F(Lease, AHeldLockHoldsATakerUpForAMomentOnly) {
    std::filesystem::create_directories(file().parent_path());
    auto holder = std::make_unique<os::FileLock>();
    ASSERT_TRUE(holder->acquire(file().string() + ".lock", os::FileLock::Mode::Wait));
    bool owned = false;
    const bool inTime = finishesWithin(
        std::chrono::seconds(2), [&] { owned = lease.acquire(7, "Host", false, false); },
        [&] { holder.reset(); });
    ASSERT_TRUE(inTime);
    EXPECT_TRUE(owned);
    EXPECT_EQ(lease.read().ownerId, 7u);
}
