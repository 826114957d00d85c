// The daemon's rings: created or reopened at start-up, their heartbeat once a second, and the main
// loop's watch of the source-selection file.

#include "core/identity/NamedObjects.h"
#include "core/ring/SharedAudioBuffer.h"
#include "core/ring/SharedMemory.h"
#include "daemon/DaemonService.h"
#include "tests/support/TestSupport.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <sys/stat.h>

using namespace kestrelux;
using namespace kestrelux::daemon;
namespace fs = std::filesystem;

namespace {

// Unlike a fixture that starts the daemon in SetUp(), this one leaves the start to each test,
// because several must first put something into the runtime folder for the daemon to find.
class DaemonRings : public ::testing::Test {
protected:
    DaemonOptions options() {
        DaemonOptions o;
        o.initLogging = false;
        o.clock = &clock_;
        o.pollTimeoutMs = 0;
        return o;
    }
    // A section is a plain file in the runtime folder under its own name, so tests can stat it or
    // block its place with a directory.
    fs::path ring(const char* name) const { return user_.runtimeDir() / name; }

    kxtest::IsolatedUser user_;
    kxtest::LogCapture log_;
    os::ManualClock clock_;
};

} // namespace

TEST_F(DaemonRings, FirstStartCreatesBothRingsOwnerOnly) {
    DaemonService daemon(options());
    ASSERT_EQ(daemon.start(), DaemonService::StartResult::Ready) << log_.dump();
    // The byte count is spelled out in the log texts but taken from kRingSectionSize in the file
    // check below; a change of the section size has to be made here too.
    EXPECT_TRUE(log_.contains(spdlog::level::info, "Device ring created (786688 bytes, fixed 48000Hz/2ch)"));
    EXPECT_TRUE(log_.contains(spdlog::level::info, "SHM created (786688 bytes) at 0x"));
    EXPECT_FALSE(log_.contains("reopened"));
    for (const char* name : {identity::kPluginRingName, identity::kDeviceRingName}) {
        SCOPED_TRACE(name);
        struct stat st {};
        ASSERT_EQ(::stat(ring(name).c_str(), &st), 0);
        // The mask drops the file-type bits and leaves the permissions: read and write for the
        // owner, nothing for group or others.
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        EXPECT_EQ(static_cast<std::size_t>(st.st_size), ring::kRingSectionSize);
    }
    ASSERT_NE(daemon.pluginRingView(), nullptr);
    ASSERT_NE(daemon.deviceRingView(), nullptr);
    EXPECT_EQ(ring::SharedAudioBuffer::version(daemon.pluginRingView()), 6u);
    // Bit 0 is set on a fresh ring, before any reader has joined.
    EXPECT_EQ(ring::SharedAudioBuffer::slotMask(daemon.deviceRingView()), 1u);
    EXPECT_EQ(daemon.shutdown(), 0);
}

TEST_F(DaemonRings, RestartReopensTheRingsThatReadersStillHold) {
    // What a previous daemon left behind while a plug-in holds slot 3 and the virtual device runs
    // two streams on the device ring.
    {
        // The handles live in this block only, so they are gone before the daemon starts and what
        // it reopens is the content left in the sections.
        const identity::ObjectSecurity security;
        auto plugin = ring::openSharedMemory(security, identity::kPluginRingName);
        auto device = ring::openSharedMemory(security, identity::kDeviceRingName);
        ASSERT_TRUE(plugin.ok() && device.ok());
        auto& p = *ring::SharedAudioBuffer::header(plugin.view());
        // Bits 0 and 3. The stamp, the heartbeat of 41 and the 8 bytes written below give each
        // field a value that a freshly created ring would not have.
        p.slotMask = 0b1001;
        p.leaseStamps[3] = 1234;
        p.heartbeat = 41;
        const float x[2] = {0.5f, 0.5f};
        ring::SharedAudioBuffer::write(plugin.view(), x, sizeof(x));
        ring::SharedAudioBuffer::header(device.view())->streamCount = 2;
    }
    DaemonService daemon(options());
    ASSERT_EQ(daemon.start(), DaemonService::StartResult::Ready) << log_.dump();
    EXPECT_TRUE(log_.contains(spdlog::level::info,
                              "Device ring reopened (outlived the previous daemon; 2 stream(s) open)"))
        << log_.dump();
    // The log shows 0x8, not 0x9: bit 0 is left out of the kept mask and only the reader's bit 3
    // counts. The mask reads 0b1001 again further down because bit 0 is set once more after the
    // reopening.
    EXPECT_TRUE(
        log_.contains(spdlog::level::info, "SHM reopened (outlived the previous daemon; slot mask 0x8 kept)"))
        << log_.dump();
    // This line appears on a reopening too, so it does not tell a new section from an old one; the
    // "reopened" line does.
    EXPECT_TRUE(log_.contains(spdlog::level::info, "SHM created (786688 bytes) at 0x"));
    const void* p = daemon.pluginRingView();
    EXPECT_EQ(ring::SharedAudioBuffer::slotMask(p), 0b1001u);
    EXPECT_EQ(ring::SharedAudioBuffer::leaseStampOf(p, 3), 1234);
    // No pass has run yet, so the count still stands at 41: a restart carries on from the old
    // value instead of going back to 0.
    EXPECT_EQ(ring::SharedAudioBuffer::heartbeat(p), 41u);
    // The earlier write moved the position, so 0 shows that the stream starts over while slots,
    // stamps and heartbeat stay.
    EXPECT_EQ(ring::SharedAudioBuffer::writePosition(p), 0u);
    EXPECT_EQ(ring::SharedAudioBuffer::streamCount(daemon.deviceRingView()), 2u);
    daemon.shutdown();
}

// The device ring is optional: the start still ends in Ready, with a null device view that callers
// have to check for.
TEST_F(DaemonRings, WithoutADeviceRingTheDaemonRunsOnThePluginRing) {
    fs::create_directory(ring(identity::kDeviceRingName)); // something that is no section sits at its name
    DaemonService daemon(options());
    ASSERT_EQ(daemon.start(), DaemonService::StartResult::Ready) << log_.dump();
    EXPECT_TRUE(log_.contains(spdlog::level::warn, "Device ring could not be created (gle="));
    EXPECT_TRUE(log_.contains("Kestrelux Input falls back to the plug-in ring and its format"));
    EXPECT_EQ(daemon.deviceRingView(), nullptr);
    ASSERT_NE(daemon.pluginRingView(), nullptr);
    // One second brings one beat. It must reach the plug-in ring although there is no device ring
    // to beat.
    clock_.advanceMs(1000);
    ASSERT_TRUE(daemon.runOnce());
    EXPECT_EQ(ring::SharedAudioBuffer::heartbeat(daemon.pluginRingView()), 1u);
    daemon.shutdown();
}

// The plug-in ring, in contrast to the device ring, is required, so the same kind of obstacle at
// its name makes start() fail.
TEST_F(DaemonRings, AnUnusablePluginRingEndsTheStart) {
    fs::create_directory(ring(identity::kPluginRingName)); // a folder where the section belongs
    DaemonService daemon(options());
    EXPECT_EQ(daemon.start(), DaemonService::StartResult::Failed);
    EXPECT_TRUE(log_.contains(spdlog::level::err, "openSharedMemory failed (gle=21)")) << log_.dump();
    EXPECT_FALSE(fs::exists(user_.runtimeDir() / identity::kControlSocketName))
        << "nothing listens after a failed start";
    // The daemon leaves alone what it finds at the name and does not delete it to make room.
    EXPECT_TRUE(fs::is_directory(ring(identity::kPluginRingName)));
}

TEST_F(DaemonRings, HeartbeatBeatsBothRingsOnceASecond) {
    DaemonService daemon(options());
    ASSERT_EQ(daemon.start(), DaemonService::StartResult::Ready);
    const void* p = daemon.pluginRingView();
    const void* d = daemon.deviceRingView();
    // A pass at time 0 gives no beat; the first one is due a full second after the start. So 999
    // ms still reads 0, and 1 ms more reads 1.
    ASSERT_TRUE(daemon.runOnce());
    clock_.advanceMs(999);
    ASSERT_TRUE(daemon.runOnce());
    EXPECT_EQ(ring::SharedAudioBuffer::heartbeat(p), 0u);
    clock_.advanceMs(1);
    ASSERT_TRUE(daemon.runOnce());
    ASSERT_TRUE(daemon.runOnce()); // the same second: no second beat
    EXPECT_EQ(ring::SharedAudioBuffer::heartbeat(p), 1u);
    EXPECT_EQ(ring::SharedAudioBuffer::heartbeat(d), 1u);
    // Five further seconds with one pass each: 1 + 5 = 6 in both rings and in the daemon's own
    // counter.
    for (int i = 0; i < 5; ++i) {
        clock_.advanceMs(1000);
        ASSERT_TRUE(daemon.runOnce());
    }
    EXPECT_EQ(ring::SharedAudioBuffer::heartbeat(p), 6u);
    EXPECT_EQ(ring::SharedAudioBuffer::heartbeat(d), 6u);
    EXPECT_EQ(daemon.heartbeatCount(), 6u);
    daemon.shutdown();
}

TEST_F(DaemonRings, TheLoopRereadsTheSourceSelectionWhenItChanges) {
    DaemonService daemon(options());
    ASSERT_EQ(daemon.start(), DaemonService::StartResult::Ready);
    ASSERT_TRUE(daemon.runOnce());
    EXPECT_EQ(daemon.sourceSelectionReads(), 0u) << "no file, nothing read";

    identity::SourceSelection first;
    first.chooseApps = true;
    first.apps = {{"player.exe", "Player", 0.5f}};
    ASSERT_TRUE(first.save());
    // Two passes over one save: the first reads the file, the second finds it unchanged, so the
    // count is 1.
    ASSERT_TRUE(daemon.runOnce());
    ASSERT_TRUE(daemon.runOnce());
    EXPECT_EQ(daemon.sourceSelectionReads(), 1u);
    // Checked before it is dereferenced, since nothing is held until a first read succeeds.
    ASSERT_TRUE(daemon.lastSourceSelection());
    EXPECT_EQ(*daemon.lastSourceSelection(), first);

    // Two saves within one tick of the coarse file-time clock carry the same modification time; the
    // second must be seen all the same.
    const auto sameTime = fs::file_time_type::clock::now() - std::chrono::hours(1);
    // Writes the text to a temporary file, gives it the fixed time and only then renames it over
    // the real name. Each save is thus a new file with the same modification time, and the time is
    // already set when the daemon can first see it.
    auto saveAt = [&](const identity::SourceSelection& s) {
        const auto tmp = user_.root() / "selection.new";
        kxtest::writeFile(tmp, s.toText());
        fs::last_write_time(tmp, sameTime);
        fs::rename(tmp, identity::sourceSelectionFile());
    };
    identity::SourceSelection second = first;
    second.inputId = "mic";
    second.inputMix = true;
    second.inputGain = 0.25f;
    saveAt(second);
    ASSERT_TRUE(daemon.runOnce());
    identity::SourceSelection third = second;
    // Differs from the second selection in one value, 0.25 against 0.75, so the text barely
    // changes between the two saves.
    third.inputGain = 0.75f;
    saveAt(third);
    ASSERT_TRUE(daemon.runOnce());
    // One read for the first save and one for each of the two with equal times: 1 + 1 + 1 = 3. A
    // watch that compared modification times alone would stop at 2.
    EXPECT_EQ(daemon.sourceSelectionReads(), 3u);
    EXPECT_EQ(*daemon.lastSourceSelection(), third);
    ASSERT_TRUE(daemon.runOnce());
    EXPECT_EQ(daemon.sourceSelectionReads(), 3u) << "an unchanged file is not read again";

    fs::remove(identity::sourceSelectionFile());
    ASSERT_TRUE(daemon.runOnce());
    EXPECT_EQ(daemon.sourceSelectionReads(), 3u) << "a missing file skips the step";
    // Removing the file does not clear the selection: the last one read stays in force.
    EXPECT_EQ(*daemon.lastSourceSelection(), third);
    daemon.shutdown();
}
