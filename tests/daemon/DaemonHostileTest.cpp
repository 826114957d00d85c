// The daemon against what others do to its runtime folder: stale objects of an earlier daemon at its
// names, another user's files, the folder emptied under a running daemon, a ring cut short.

#include "base/os/SharedFlag.h"
#include "core/identity/NamedObjects.h"
#include "core/ipc/Messages.h"
#include "core/ring/SharedAudioBuffer.h"
#include "daemon/DaemonService.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace kestrelux;
using namespace kestrelux::daemon;
using namespace kestrelux::ipc;
using os::IoStatus;
namespace fs = std::filesystem;

namespace {

// Each test builds its daemons as locals in the test body, so the fixture's runtime folder,
// captured log and manual clock outlive them. That matters for the clock, because options() hands
// out a bare pointer to it. Time moves only when a test advances it, so a heartbeat falls due
// exactly where the test wants one.
class DaemonHostile : public ::testing::Test {
protected:
    // The run flag is reached through a static call and so is shared by the daemons of this
    // process; without the reset, one test's stop could carry over into the next.
    void SetUp() override { DaemonService::resetRunFlag(); }
    DaemonOptions options() {
        DaemonOptions o;
        o.initLogging = false;
        o.clock = &clock;
        // Client and daemon share one thread here, so a pass that waited for events would hold up
        // the very client it is waiting for.
        o.pollTimeoutMs = 0;
        return o;
    }
    fs::path rt(const char* name) const { return user.runtimeDir() / name; }
    fs::path lock() const {
        return identity::lockFilePath(user.runtimeDir(), identity::kDaemonSingletonName);
    }

    // A Ping from a new client, answered while the daemon runs passes.
    bool ping(DaemonService& d) {
        // The kernel queues a connection on a listening socket, so connect can succeed before the
        // daemon has run a pass to accept it. With no socket at the path, this returns false
        // without running the daemon at all.
        auto s = os::MessageSocket::connect(rt(identity::kControlSocketName));
        if (!s.valid())
            return false;
        FrameBuffer f{};
        const auto n = writeFrame(f.data(), toU32(MessageType::Ping), nullptr, 0);
        if (s.sendNow(f.data(), n).status != IoStatus::Ok)
            return false;
        // Accepting, reading and answering may take more than one pass. Only WouldBlock leads to
        // another try; a closed or failed connection ends the ping at once, and 200 passes without
        // a reply count as failure.
        for (int i = 0; i < 200; ++i) {
            d.runOnce();
            uint8_t buf[kMaxFrame];
            auto r = s.receiveNow(buf, sizeof(buf));
            MessageHeader h{};
            if (r.status == IoStatus::Ok)
                return checkFrame(buf, r.size, &h) == FrameCheck::Ok && h.type == 0x104;
            if (r.status != IoStatus::WouldBlock)
                return false;
        }
        return false;
    }

    kxtest::IsolatedUser user;
    kxtest::LogCapture log;
    os::ManualClock clock;
};

} // namespace

TEST_F(DaemonHostile, StaleObjectsOfAnEarlierDaemonAreReplacedNotAReasonToFail) {
    kxtest::writeFile(rt(identity::kPluginRingName), "short");
    kxtest::writeFile(rt(identity::kDeviceRingName), std::string(ring::kRingSectionSize + 1, '\0'));
    kxtest::writeFile(rt(identity::kDaemonQuitName), std::string(16, '\1'));
    kxtest::writeFile(rt(identity::kControlSocketName), "not a socket");
    // Opening a FIFO for reading or writing alone can block until the other end is opened, so this
    // also checks that the start does not hang on the lock's name.
    ASSERT_EQ(::mkfifo(lock().c_str(), 0600), 0);

    DaemonService d(options());
    ASSERT_EQ(d.start(), DaemonService::StartResult::Ready) << log.dump();
    // The sizes follow from the files planted above: "short" is 5 bytes, the device ring is one
    // byte over 786688, and the quit flag is 16 bytes instead of 64.
    for (const char* what : {"com.kestrelux.audio: size 5, expected 786688", "com.kestrelux.mic: size 786689",
                             "com.kestrelux.daemon.quit: size 16, expected 64",
                             "com.kestrelux.ctl: a regular file where the socket belongs"}) {
        EXPECT_TRUE(log.contains(spdlog::level::warn, what)) << what << "\n" << log.dump();
    }
    EXPECT_TRUE(log.contains(spdlog::level::warn, "replaced a stale single-instance lock")) << log.dump();
    EXPECT_EQ(fs::file_size(rt(identity::kPluginRingName)), ring::kRingSectionSize);
    EXPECT_EQ(fs::file_size(rt(identity::kDaemonQuitName)), os::SharedFlag::kFileSize);
    EXPECT_TRUE(ping(d));
    d.shutdown();
}

TEST_F(DaemonHostile, AnotherUsersObjectStopsTheStartWithItsName) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "giving a file to another user needs root";
    for (const char* name : {identity::kDeviceRingName, identity::kPluginRingName, identity::kDaemonQuitName,
                             identity::kControlSocketName}) {
        SCOPED_TRACE(name);
        // One name is planted per round. Clearing the log here and removing the file at the end
        // keep an earlier round's message or file from deciding this one.
        log.clear();
        kxtest::writeFile(rt(name), "planted");
        ASSERT_EQ(::chown(rt(name).c_str(), 65534, 65534), 0);
        DaemonService d(options());
        EXPECT_EQ(d.start(), DaemonService::StartResult::Failed);
        EXPECT_TRUE(
            log.contains(spdlog::level::err, rt(name).string() + " belongs to another user (uid 65534)"))
            << log.dump();
        EXPECT_TRUE(log.contains("KESTRELUX_RUNTIME_DIR"));
        EXPECT_EQ(kxtest::readFile(rt(name)), "planted") << "another user's file is never touched";
        // Existence alone would be the wrong test: in the round for the control socket's name the
        // planted regular file is still there, and only a socket would mean the daemon had begun
        // listening.
        EXPECT_FALSE(fs::exists(rt(identity::kControlSocketName)) &&
                     fs::is_socket(rt(identity::kControlSocketName)));
        fs::remove(rt(name));
    }
}

TEST_F(DaemonHostile, AFolderEmptiedUnderTheDaemonIsMadeWholeOnTheHeartbeat) {
    DaemonService d(options());
    ASSERT_EQ(d.start(), DaemonService::StartResult::Ready);
    ASSERT_TRUE(ping(d));
    auto old = os::MessageSocket::connect(rt(identity::kControlSocketName));
    ASSERT_TRUE(old.valid());
    // This pass lets the daemon accept the old client while the socket still has its name.
    d.runOnce();
    // Removing the entries takes away only the names. Descriptors and mappings the daemon already
    // holds stay usable, so it runs on but cannot be found by path.
    for (const auto& entry : fs::directory_iterator(user.runtimeDir())) {
        fs::remove(entry.path());
    }
    EXPECT_FALSE(ping(d)) << "nobody can reach the daemon until the next beat";
    clock.advanceMs(1000);
    d.runOnce();
    EXPECT_TRUE(log.contains(spdlog::level::warn, "listening on a new one")) << log.dump();
    EXPECT_TRUE(log.contains(spdlog::level::warn, "the quit flag"));
    EXPECT_TRUE(log.contains(spdlog::level::warn, "the single-instance lock"));
    EXPECT_TRUE(log.contains(spdlog::level::warn, "new readers cannot reach it"));
    EXPECT_TRUE(ping(d));
    // The client that was connected before still is.
    FrameBuffer f{};
    const auto n = writeFrame(f.data(), toU32(MessageType::Ping), nullptr, 0);
    // An established connection does not depend on the socket's path, so replacing the listener
    // must leave this one working.
    ASSERT_EQ(old.sendNow(f.data(), n).status, IoStatus::Ok);
    d.runOnce();
    uint8_t buf[kMaxFrame];
    EXPECT_EQ(old.receive(buf, sizeof(buf), 2000).status, IoStatus::Ok);
    // A second daemon finds this one.
    {
        // AlreadyRunning shows that the lock file made anew is really held, not just present, and
        // that it keeps out a second holder within the same process.
        DaemonService second(options());
        EXPECT_EQ(second.start(), DaemonService::StartResult::AlreadyRunning);
    }
    // And the tray's quit request reaches it.
    auto flag = os::SharedFlag::open(rt(identity::kDaemonQuitName));
    ASSERT_TRUE(flag);
    flag->set();
    EXPECT_FALSE(d.runOnce());
    d.shutdown();
}

TEST_F(DaemonHostile, ARingCutShortIsGivenBackItsSizeAndHeader) {
    DaemonService d(options());
    ASSERT_EQ(d.start(), DaemonService::StartResult::Ready);
    ring::SharedAudioBuffer::setFormat(d.pluginRingView(), 44100, 2);
    // The format is kept in the ring's header, which the cut to 0 bytes wipes out. The daemon can
    // restore 44100 Hz and 2 channels only if a beat noted them beforehand.
    clock.advanceMs(1000);
    d.runOnce(); // the beat that remembers the announced format
    fs::resize_file(rt(identity::kPluginRingName), 0);
    clock.advanceMs(1000);
    d.runOnce();
    EXPECT_TRUE(log.contains(spdlog::level::warn, "the plug-in ring")) << log.dump();
    EXPECT_TRUE(log.contains("was truncated; restored its size and header (44100 Hz, 2 ch)")) << log.dump();
    EXPECT_EQ(fs::file_size(rt(identity::kPluginRingName)), ring::kRingSectionSize);
    void* view = d.pluginRingView();
    EXPECT_EQ(ring::SharedAudioBuffer::version(view), ring::kRingVersion);
    EXPECT_EQ(ring::SharedAudioBuffer::slotMask(view) & 1u, 1u);
    const float frame[2] = {0.25f, 0.25f};
    EXPECT_TRUE(ring::SharedAudioBuffer::write(view, frame, sizeof(frame))); // no SIGBUS
    // The short write above need not reach the end of the ring; touching its last byte shows that
    // the whole length is backed by the file again.
    static_cast<uint8_t*>(view)[ring::kRingSectionSize - 1] = 7;
    d.shutdown();
}

// Cut while the loop waits for clients, and touched before the next check (by the daemon itself, a
// reader or the virtual device): the access is mended where it happens, and the next pass gives the
// zeroed header back, the device's running stream included, so its capture is not stopped.
TEST_F(DaemonHostile, ARingCutAndTouchedBeforeTheCheckKeepsTheDaemonAndItsDeviceStream) {
    DaemonService d(options());
    ASSERT_EQ(d.start(), DaemonService::StartResult::Ready);
    void* view = d.deviceRingView();
    ASSERT_NE(view, nullptr);
    ring::SharedAudioBuffer::setFormat(view, 48000, 2);
    // The count sits in shared memory as a plain integer, so atomic_ref gives the store the
    // atomicity another mapping would rely on. It stands in for a device with one running stream.
    std::atomic_ref<uint32_t>(ring::SharedAudioBuffer::header(view)->streamCount).store(1);
    // The clock never moves in this test, so both noting the stream here and the later repairs
    // happen without a heartbeat falling due.
    d.runOnce();
    ASSERT_EQ(d.streamTotal(), 1u);
    // A mapped page wholly past the end of the file raises SIGBUS when touched. A cut to 0 makes
    // both touches below fault; 100 ends inside the first page and 300000 well beyond it, so there
    // only the last page faults.
    for (const off_t cut : {off_t(0), off_t(100), off_t(300000)}) {
        SCOPED_TRACE("cut to " + std::to_string(cut));
        log.clear();
        fs::resize_file(rt(identity::kDeviceRingName), static_cast<uintmax_t>(cut));
        ring::SharedAudioBuffer::beatHeartbeat(view);                         // the header page
        // Volatile keeps the compiler from dropping a store whose value is never read.
        static_cast<volatile uint8_t*>(view)[ring::kRingSectionSize - 1] = 1; // the last page
        // No pass has run since the cut, so the access itself must have restored the size. The
        // next pass therefore finds a file of the right length and has to notice the damage some
        // other way.
        EXPECT_EQ(fs::file_size(rt(identity::kDeviceRingName)), ring::kRingSectionSize);
        d.runOnce();
        EXPECT_TRUE(log.contains(spdlog::level::warn, "the device ring")) << log.dump();
        EXPECT_TRUE(log.contains("restored its size and header (48000 Hz, 2 ch), 1 device stream(s) kept"))
            << log.dump();
        EXPECT_EQ(ring::SharedAudioBuffer::version(view), ring::kRingVersion);
        EXPECT_EQ(ring::SharedAudioBuffer::slotMask(view) & 1u, 1u);
        EXPECT_EQ(ring::SharedAudioBuffer::streamCount(view), 1u);
        EXPECT_EQ(d.streamTotal(), 1u) << "the device's capture is not put to sleep";
        EXPECT_TRUE(ping(d));
    }
    d.shutdown();
}

TEST_F(DaemonHostile, ADaemonThatStartedWhileTheLockWasGoneIsLeftTheFolder) {
    DaemonService first(options());
    ASSERT_EQ(first.start(), DaemonService::StartResult::Ready);
    // The first daemon still holds its lock, but on a file without a name. The second creates a
    // new file at the path and locks that, so both starts succeed.
    fs::remove(lock());
    // In the moment before the first one's next beat, a second daemon finds no lock and starts.
    DaemonService second(options());
    ASSERT_EQ(second.start(), DaemonService::StartResult::Ready);
    clock.advanceMs(1000);
    EXPECT_FALSE(first.runOnce()) << "two daemons must not serve one folder";
    EXPECT_TRUE(log.contains(spdlog::level::err, "another daemon took it; leaving the runtime folder"))
        << log.dump();
    // The first shuts down before the ping on purpose: its cleanup must not remove the socket
    // name, which by now belongs to the second.
    first.shutdown();
    EXPECT_TRUE(ping(second)) << "the one that stays keeps its socket";
    second.shutdown();
}
