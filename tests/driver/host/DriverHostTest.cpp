// The driver's host on simulated virtual sources and a heap ring fed by a writer thread, with the
// real timer thread: a source per device node, engine states and streams that follow recordings,
// a driver version change, a node's removal, and stream counts left by a killed host.

#include "driver/host/DriverHost.h"

#include "core/ring/SharedAudioBuffer.h"
#include "driver/DeviceRingReader.h"
#include "driver/host/DaemonNudge.h"
#include "platform/audio/sim/SimVirtualSource.h"
#include "platform/devinst/Store.h"
#include "platform/devinst/Text.h"
#include "platform/kernel/PortClass.h"
#include "platform/kernel/Sections.h"
#include "platform/kernel/System.h"
#include "platform/kernel/Timing.h"
#include "tests/support/TestSupport.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <sched.h>
#include <thread>
#include <vector>

using namespace kestrelux;
using namespace kestrelux::driver;
using namespace kestrelux::devinst;
using namespace std::chrono_literals;

namespace {

DeviceNode node(const std::string& id, const std::string& version, const std::string& name,
                const std::string& service = "KestreluxDriver") {
    DeviceNode n;
    n.instanceId = id;
    n.className = "MEDIA";
    n.hardwareIds = multiStringBytes({"root\\Kestrelux"});
    n.status = dn::RootEnumerated | dn::DriverLoaded | dn::Started;
    n.driver = DriverBinding{"oem0.inf", version, proptype::String, "12/16/2026", "Kestrelux", service, name};
    return n;
}

class HostTest : public ::testing::Test {
protected:
    void SetUp() override {
        system.setSections(&sections);
        system.setTimers(&timers);
        ring = sections.create(kDeviceRingSectionName, ring::kRingSectionSize,
                               identity::OwnerTrust::current().user);
        ring::SharedAudioBuffer::initHeader(ring);
        writer = std::thread([this] {
            std::vector<float> tenMs(960, 0.5f);
            while (!stop.load()) {
                ring::SharedAudioBuffer::write(ring, tenMs.data(), tenMs.size() * sizeof(float));
                ring::SharedAudioBuffer::beatHeartbeat(ring);
                std::this_thread::sleep_for(10ms);
            }
        });
    }
    void TearDown() override {
        stopHost();
        stop = true;
        writer.join();
    }
    void setNodes(std::vector<DeviceNode> nodes) {
        ASSERT_TRUE(store::update(storeDir.path(), [&](StoreState& s, uint32_t*) {
            s.nodes = nodes;
            return true;
        }));
    }
    void startHost(const std::function<void(DriverHost::Options&)>& adjust = {}) {
        DriverHost::Options options;
        options.runtimeDir = user.runtimeDir();
        options.storePoll = 20ms;
        if (adjust)
            adjust(options);
        host = std::make_unique<DriverHost>(system, sources, DeviceStore(storeDir.path()), options);
        hostThread = std::thread([this] { host->run(hostStop); });
    }
    void stopHost() {
        hostStop = true;
        if (hostThread.joinable())
            hostThread.join();
        host.reset();
    }
    std::optional<DeviceView> device(const std::string& id) {
        for (const auto& d : host->devices()) {
            if (d.instanceId == id)
                return d;
        }
        return std::nullopt;
    }
    uint32_t streamCount() const { return ring::SharedAudioBuffer::streamCount(ring); }

    kxtest::IsolatedUser user;
    kxtest::TempDir storeDir;
    kernel::System system;
    kernel::RealTimers timers;
    kernel::HeapSectionProvider sections{system.faults()};
    audio::sim::SimVirtualSourceHost sources;
    uint8_t* ring = nullptr;
    std::atomic<bool> stop{false};
    std::thread writer;
    std::unique_ptr<DriverHost> host;
    std::atomic<bool> hostStop{false};
    std::thread hostThread;
};

TEST_F(HostTest, ASourcePerBoundNodeFollowingVersionAndRemoval) {
    DeviceNode foreign = node("ROOT\\MEDIA\\0002", "9.9", "Other Device", "OtherService");
    DeviceNode absent = node("ROOT\\MEDIA\\0003", "1.0", "Absent");
    absent.present = false;
    setNodes({node("ROOT\\MEDIA\\0000", "1.3.2.0", "Kestrelux Input"),
              node("ROOT\\MEDIA\\0001", "1.3.2.0", "Second Input"), foreign, absent});
    startHost();
    ASSERT_TRUE(kxtest::waitFor([&] { return sources.liveSources().size() == 2; }, 20s));
    auto live = sources.liveSources();
    EXPECT_EQ(live[0].spec.description, "Kestrelux Input");
    EXPECT_EQ(live[0].spec.name, "kestrelux_input");
    EXPECT_EQ(live[0].spec.properties.at(kVersionProperty), "1.3.2.0");
    EXPECT_EQ(live[1].spec.description, "Second Input");
    EXPECT_EQ(live[1].spec.name, "kestrelux_input_2");
    EXPECT_EQ(system.portClass().interfaces().size() > 0, true);

    // A new driver version: the device restarts and its source comes back with the new version.
    setNodes({node("ROOT\\MEDIA\\0000", "1.4.0.0", "Kestrelux Input"),
              node("ROOT\\MEDIA\\0001", "1.3.2.0", "Second Input")});
    ASSERT_TRUE(kxtest::waitFor(
        [&] {
            auto d = device("ROOT\\MEDIA\\0000");
            return d && d->version == "1.4.0.0" && sources.has("Kestrelux Input");
        },
        20s));
    bool found = false;
    for (const auto& p : sources.liveSources()) {
        if (p.spec.description == "Kestrelux Input") {
            EXPECT_EQ(p.spec.properties.at(kVersionProperty), "1.4.0.0");
            found = true;
        }
    }
    EXPECT_TRUE(found);
    EXPECT_EQ(sources.liveSources().size(), 2u);

    // The second node goes: its source with it.
    setNodes({node("ROOT\\MEDIA\\0000", "1.4.0.0", "Kestrelux Input")});
    ASSERT_TRUE(kxtest::waitFor([&] { return !sources.has("Second Input"); }, 20s));
    EXPECT_TRUE(sources.has("Kestrelux Input"));
    EXPECT_EQ(host->devices().size(), 1u);

    // None left: the driver unloads; the host ends cleanly.
    setNodes({});
    ASSERT_TRUE(kxtest::waitFor([&] { return sources.liveSources().empty(); }, 20s));
    stopHost();
    EXPECT_GE(system.portClass().unloads(), 1);
}

TEST_F(HostTest, StatesAndStreamsFollowRecordings) {
    setNodes({node("ROOT\\MEDIA\\0000", "1.3.2.0", "Kestrelux Input")});
    // However late the writer thread runs on a loaded machine, the stream's first audio comes
    // before the host gives up waiting for it.
    startHost([](DriverHost::Options& o) { o.firstAudioWait = 60s; });
    ASSERT_TRUE(kxtest::waitFor([&] { return sources.has("Kestrelux Input"); }, 20s));
    EXPECT_EQ(device("ROOT\\MEDIA\\0000")->streams, 0);
    EXPECT_EQ(streamCount(), 0u);

    const int recording = sources.attach("kestrelux_input");
    ASSERT_TRUE(
        kxtest::waitFor([&] { return device("ROOT\\MEDIA\\0000")->state == EngineState::Running; }, 20s));
    EXPECT_EQ(device("ROOT\\MEDIA\\0000")->streams, 1);
    EXPECT_EQ(streamCount(), 1u);
    // The host keeps its counts on disk right after it counts the stream (not in the same instant).
    EXPECT_TRUE(
        kxtest::waitFor([&] { return std::filesystem::exists(user.runtimeDir() / kStreamCountsFile); }, 20s));
    // Audio arrives as s32 frames once the reader is primed: 0.5 is 0x40000000.
    std::vector<uint8_t> got;
    ASSERT_TRUE(kxtest::waitFor(
        [&] {
            auto more = sources.take("kestrelux_input");
            got.insert(got.end(), more.begin(), more.end());
            uint32_t lastWord = 0;
            if (got.size() >= 4)
                std::memcpy(&lastWord, got.data() + got.size() - 4, 4);
            return got.size() > 16384 && lastWord == 0x40000000u;
        },
        20s));
    EXPECT_EQ(got.size() % 8, 0u); // whole frames
    // The silence of the stream waiting for its first audio is not passed on: the first frame is sound.
    uint32_t firstWord = 0;
    std::memcpy(&firstWord, got.data(), 4);
    EXPECT_EQ(firstWord, 0x40000000u);

    sources.cork(recording, true);
    ASSERT_TRUE(
        kxtest::waitFor([&] { return device("ROOT\\MEDIA\\0000")->state == EngineState::Paused; }, 20s));
    EXPECT_EQ(streamCount(), 1u); // a corked recorder keeps the daemon's capture warm
    EXPECT_EQ(device("ROOT\\MEDIA\\0000")->streams, 1);
    sources.take("kestrelux_input");
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(sources.queued("kestrelux_input"), 0u); // nothing written while paused

    sources.cork(recording, false);
    ASSERT_TRUE(kxtest::waitFor([&] { return device("ROOT\\MEDIA\\0000")->counters.starts == 2; }, 20s));
    EXPECT_EQ(streamCount(), 1u);

    const int drainsBefore = sources.drains("kestrelux_input");
    sources.detach(recording);
    ASSERT_TRUE(kxtest::waitFor([&] { return device("ROOT\\MEDIA\\0000")->streams == 0; }, 20s));
    EXPECT_EQ(device("ROOT\\MEDIA\\0000")->state, EngineState::Closed);
    EXPECT_EQ(streamCount(), 0u);
    EXPECT_GT(sources.drains("kestrelux_input"), drainsBefore);
    EXPECT_TRUE(kxtest::waitFor(
        [&] { return !std::filesystem::exists(user.runtimeDir() / kStreamCountsFile); }, 20s));
}

// An idle engine sleeps (here: a minute) and is woken by the source when a recorder opens, corks
// or uncorks; once the stream is counted in the ring it asks for the daemon's attention, once per
// counting. A corked recorder keeps its stream counted (the capture warm), so its uncork asks for
// nothing; a recorder that opens corked is counted at once. Ending the host wakes the engine too.
TEST_F(HostTest, ARecorderThatOpensWakesTheIdleEngineWhichThenAsksTheDaemonToLook) {
    std::mutex mutex;
    std::vector<uint32_t> countsWhenAsked;
    setNodes({node("ROOT\\MEDIA\\0000", "1.3.2.0", "Kestrelux Input")});
    startHost([&](DriverHost::Options& o) {
        o.idleWait = 60s;
        o.streamCounted = [&] {
            std::lock_guard lock(mutex);
            countsWhenAsked.push_back(streamCount());
        };
    });
    ASSERT_TRUE(kxtest::waitFor([&] { return sources.has("Kestrelux Input"); }, 20s));
    const auto asked = [&] {
        std::lock_guard lock(mutex);
        return countsWhenAsked;
    };
    const auto state = [&] { return device("ROOT\\MEDIA\\0000")->state; };
    int recording = sources.attach("kestrelux_input");
    ASSERT_TRUE(kxtest::waitFor([&] { return state() == EngineState::Running; }, 20s))
        << "the open did not wake the engine";
    ASSERT_TRUE(kxtest::waitFor([&] { return asked().size() == 1; }, 20s));
    EXPECT_EQ(asked()[0], 1u) << "asked before the stream was counted";

    sources.cork(recording, true);
    ASSERT_TRUE(kxtest::waitFor([&] { return state() == EngineState::Paused; }, 20s));
    EXPECT_EQ(streamCount(), 1u);
    sources.cork(recording, false);
    ASSERT_TRUE(kxtest::waitFor([&] { return device("ROOT\\MEDIA\\0000")->counters.starts == 2; }, 20s));
    sources.detach(recording);
    ASSERT_TRUE(kxtest::waitFor([&] { return state() == EngineState::Closed; }, 20s));
    EXPECT_EQ(streamCount(), 0u);
    EXPECT_EQ(asked().size(), 1u)
        << "the uncork of a warm stream and a recorder leaving are not worth a nudge";

    recording = sources.attach("kestrelux_input", true);
    ASSERT_TRUE(kxtest::waitFor([&] { return state() == EngineState::Paused; }, 20s));
    ASSERT_TRUE(kxtest::waitFor([&] { return asked().size() == 2; }, 20s));
    EXPECT_EQ(asked()[1], 1u);
    const auto before = std::chrono::steady_clock::now();
    stopHost();
    EXPECT_LT(std::chrono::steady_clock::now() - before, 20s) << "the sleeping engine was not woken to end";
}

TEST_F(HostTest, RefusedWritesAreCounted) {
    sources.setCapacity(8192);
    setNodes({node("ROOT\\MEDIA\\0000", "1.3.2.0", "Kestrelux Input")});
    startHost();
    ASSERT_TRUE(kxtest::waitFor([&] { return sources.has("Kestrelux Input"); }, 20s));
    sources.attach("kestrelux_input"); // nobody takes: the queue fills up
    ASSERT_TRUE(kxtest::waitFor([&] { return device("ROOT\\MEDIA\\0000")->counters.refused >= 3; }, 20s));
    // Two whole 10 ms packets (3840 bytes each) fit; a first packet cut at the stream's first audio
    // may leave room for a third. Read once: the engine goes on counting refusals.
    const auto counters = device("ROOT\\MEDIA\\0000")->counters;
    const std::size_t queued = sources.queued("kestrelux_input");
    EXPECT_LE(queued, 8192u);
    EXPECT_GT(queued, 8192u - 3840u) << "writes were refused before the source was full";
    EXPECT_EQ(counters.packets, queued % 3840 == 0 ? queued / 3840 : queued / 3840 + 1)
        << "every accepted packet is in the source, every other one counted as refused";
}

TEST_F(HostTest, ANewHostGivesBackWhatAKilledOneCounted) {
    // A host killed while two streams ran left the ring counted and its counts file behind.
    std::atomic_ref<uint32_t>(reinterpret_cast<ring::SharedAudioBufferHeader*>(ring)->streamCount).store(3);
    {
        std::ofstream out(user.runtimeDir() / kStreamCountsFile);
        out << "com.kestrelux.mic 2\n../../etc/passwd 5\ncom.kestrelux.audio x\n";
    }
    DriverHost::Options options;
    options.runtimeDir = user.runtimeDir();
    DriverHost fresh(system, sources, DeviceStore(storeDir.path()), options);
    EXPECT_EQ(fresh.reclaimStreamCounts(), 2);
    EXPECT_EQ(streamCount(), 1u); // the other host's stream keeps its count
    EXPECT_FALSE(std::filesystem::exists(user.runtimeDir() / kStreamCountsFile));
    EXPECT_EQ(fresh.reclaimStreamCounts(), 0);

    // Never below zero, whatever the file says.
    {
        std::ofstream out(user.runtimeDir() / kStreamCountsFile);
        out << "com.kestrelux.mic 5\n";
    }
    EXPECT_EQ(fresh.reclaimStreamCounts(), 1);
    EXPECT_EQ(streamCount(), 0u);
}

// ---- Paced delivery ---------------------------------------------------------------------------------------

// The host with a ring the test writes itself, counter frames (frame k: k × 2^-20 left, its negative
// right, so frame k arrives as k × 2048), on stepped timers that never fire or on the real ones.
class PacedHostTest : public ::testing::Test {
protected:
    void build(bool stepped) {
        system = stepped ? std::make_unique<kernel::System>(manual) : std::make_unique<kernel::System>();
        if (stepped) {
            timers = std::make_unique<kernel::SteppedTimers>(manual);
        } else {
            timers = std::make_unique<kernel::RealTimers>();
        }
        sections = std::make_unique<kernel::HeapSectionProvider>(system->faults());
        // The test's thread takes what the source got whenever it gets the CPU: room for a minute, so
        // a test thread kept waiting on a loaded machine never makes the source refuse a write.
        sources.setCapacity(std::size_t{384'000} * 60);
        system->setSections(sections.get());
        system->setTimers(timers.get());
        ring = sections->create(kDeviceRingSectionName, ring::kRingSectionSize,
                                identity::OwnerTrust::current().user);
        ring::SharedAudioBuffer::initHeader(ring);
        ring::SharedAudioBuffer::beatHeartbeat(ring);
    }
    void TearDown() override {
        stopWriter = true;
        if (writer.joinable())
            writer.join();
        hostStop = true;
        if (hostThread.joinable())
            hostThread.join();
        host.reset();
    }
    // Starts the host with one device and a recording on it, and waits for its RUN (its PAUSE when
    // the recording opens corked).
    void startRecording(const std::function<void(DriverHost::Options&)>& adjust = {}, bool corked = false) {
        ASSERT_TRUE(store::update(storeDir.path(), [&](StoreState& st, uint32_t*) {
            st.nodes = {node("ROOT\\MEDIA\\0000", "1.3.2.0", "Kestrelux Input")};
            return true;
        }));
        DriverHost::Options options;
        options.runtimeDir = user.runtimeDir();
        options.storePoll = 20ms;
        options.firstAudioWait = 60s;
        if (adjust)
            adjust(options);
        host = std::make_unique<DriverHost>(*system, sources, DeviceStore(storeDir.path()), options);
        hostThread = std::thread([this] { host->run(hostStop); });
        ASSERT_TRUE(kxtest::waitFor([&] { return sources.has("Kestrelux Input"); }, 20s));
        recording = sources.attach("kestrelux_input", corked);
        const EngineState state = corked ? EngineState::Paused : EngineState::Running;
        ASSERT_TRUE(kxtest::waitFor([&] { return view().state == state && view().counted; }, 20s));
    }
    DeviceView view() {
        for (const auto& d : host->devices())
            return d;
        return {};
    }
    // `frames` counter frames; `signal` false writes as a daemon of an older build does: the data and
    // the position, but no write signal.
    void write(uint32_t frames, bool signal = true) {
        std::vector<float> samples;
        for (uint32_t i = 0; i < frames; ++i, ++next) {
            samples.push_back(static_cast<float>(next) / 1048576.0f);
            samples.push_back(-static_cast<float>(next) / 1048576.0f);
        }
        const std::size_t bytes = samples.size() * sizeof(float);
        if (signal) {
            ASSERT_TRUE(ring::SharedAudioBuffer::write(ring, samples.data(), bytes));
        } else {
            auto& h = *ring::SharedAudioBuffer::header(static_cast<void*>(ring));
            const uint64_t t = std::atomic_ref<uint64_t>(h.writePosition).load();
            const std::size_t offset = static_cast<std::size_t>(t % ring::kRingDataSize);
            const std::size_t first = std::min(bytes, ring::kRingDataSize - offset);
            std::memcpy(ring::SharedAudioBuffer::data(ring) + offset, samples.data(), first);
            std::memcpy(ring::SharedAudioBuffer::data(ring),
                        reinterpret_cast<const uint8_t*>(samples.data()) + first, bytes - first);
            std::atomic_ref<uint64_t>(h.writePosition).store(t + bytes, std::memory_order_release);
        }
        ring::SharedAudioBuffer::beatHeartbeat(ring);
    }
    // Takes what the source got: each frame's left sample (its right must be the negative).
    void take() {
        const auto bytes = sources.take("kestrelux_input");
        ASSERT_EQ(bytes.size() % 8, 0u);
        for (std::size_t i = 0; i < bytes.size(); i += 8) {
            int32_t l = 0, r = 0;
            std::memcpy(&l, bytes.data() + i, 4);
            std::memcpy(&r, bytes.data() + i + 4, 4);
            ASSERT_EQ(r, -l);
            got.push_back(l);
        }
    }
    std::vector<int32_t> sound() const {
        std::vector<int32_t> out;
        for (int32_t l : got) {
            if (l != 0)
                out.push_back(l);
        }
        return out;
    }

    os::ManualClock manual; // never moved: stepped timers never fire
    kxtest::IsolatedUser user;
    kxtest::TempDir storeDir;
    std::unique_ptr<kernel::System> system;
    std::unique_ptr<kernel::TimerEngine> timers;
    std::unique_ptr<kernel::HeapSectionProvider> sections;
    audio::sim::SimVirtualSourceHost sources;
    uint8_t* ring = nullptr;
    uint32_t next = 1;
    std::vector<int32_t> got;
    int recording = 0;
    std::unique_ptr<DriverHost> host;
    std::atomic<bool> hostStop{false};
    std::thread hostThread;
    std::atomic<bool> stopWriter{false};
    std::thread writer;
};

// With timers that never fire, each write into the ring still reaches the source, all of it and at
// once: the engine asleep on the ring is woken by the write itself (never by its own time-out here,
// which is long), pumps it through the stream and writes it to the source.
TEST_F(PacedHostTest, EachWriteIsPassedOnWhenItIsWrittenWithoutATimerTick) {
    build(true);
    startRecording([](DriverHost::Options& o) { o.engineWait = 2s; });
    const uint32_t sizes[] = {441, 480, 960, 8, 1024};
    int writes = 0;
    for (int i = 0; i < 25; ++i) {
        // Written while the engine sleeps on the ring, so it is the write that wakes it.
        ASSERT_TRUE(kxtest::waitFor([&] { return ring::SharedAudioBuffer::sleepers(ring) == 1u; }, 20s));
        write(sizes[i % 5]);
        ++writes;
        ASSERT_TRUE(kxtest::waitFor(
            [&] {
                take();
                return got.size() >= next - 1;
            },
            20s))
            << "write " << i << " was not passed on";
    }
    ASSERT_EQ(got.size(), next - 1) << "more than was written";
    for (std::size_t k = 0; k < got.size(); ++k) {
        ASSERT_EQ(got[k], static_cast<int32_t>((k + 1) * 2048)) << "frame " << k;
    }
    const DeviceView v = view();
    EXPECT_TRUE(v.paced);
    EXPECT_EQ(v.counters.wakes, static_cast<uint64_t>(writes))
        << "a write was picked up by a time-out, not its wake";
    EXPECT_EQ(v.counters.timerRuns, 0u);
    EXPECT_EQ(v.counters.missed + v.counters.refused + v.counters.held, 0u);
    EXPECT_EQ(timers->dpcsRun(), 0u);
}

// A writer that moves the ring without signalling (a daemon of an older build): the engine's sleeps
// end by their time-out with audio waiting, and after three of them the stream goes on the timer,
// which plays on what is written: nothing stops, nothing comes twice or out of order.
TEST_F(PacedHostTest, AWriterThatDoesNotSignalIsFollowedOnTheTimer) {
    build(false);
    startRecording();
    writer = std::thread([this] {
        auto at = std::chrono::steady_clock::now();
        while (!stopWriter.load()) {
            write(480, false);
            at += 10ms;
            std::this_thread::sleep_until(at);
        }
    });
    ASSERT_TRUE(kxtest::waitFor([&] { return view().counters.timerRuns >= 1 && !view().paced; }, 20s));
    ASSERT_TRUE(kxtest::waitFor(
        [&] {
            take();
            return sound().size() > 48'000;
        },
        30s));
    const auto s = sound();
    for (std::size_t k = 1; k < s.size(); ++k) {
        ASSERT_GE(s[k], s[k - 1]) << "frame " << k << " went back";
    }
    EXPECT_FALSE(view().paced) << "a writer that never signals does not make the stream paced again";
}

// A writer that stays away past stallWait: the recorder gets silence by the clock meanwhile (its
// time goes on), and once the writer is back every frame it wrote comes through, once and in order.
TEST_F(PacedHostTest, AWriterThatStaysAwayGetsSilenceAndEveryFrameOnceItIsBack) {
    build(false);
    startRecording([](DriverHost::Options& o) { o.stallWait = 100ms; });
    writer = std::thread([&] {
        auto at = std::chrono::steady_clock::now();
        for (int block = 0; block < 60 && !stopWriter.load(); ++block) {
            if (block == 30) {
                std::this_thread::sleep_for(400ms);
                at = std::chrono::steady_clock::now();
            }
            write(480);
            at += 10ms;
            std::this_thread::sleep_until(at);
        }
    });
    ASSERT_TRUE(kxtest::waitFor(
        [&] {
            take();
            return sound().size() >= 60u * 480u;
        },
        30s));
    writer.join();
    const auto s = sound();
    ASSERT_EQ(s.size(), 60u * 480u) << "more than was written";
    for (std::size_t k = 0; k < s.size(); ++k) {
        ASSERT_EQ(s[k], static_cast<int32_t>((k + 1) * 2048)) << "frame " << k;
    }
    // The silence of the writer's absence lies right after its last frame before it.
    const auto last = std::find(got.begin(), got.end(), static_cast<int32_t>(30 * 480 * 2048));
    ASSERT_NE(last, got.end());
    EXPECT_EQ(*(last + 1), 0) << "no silence where the writer was away";
    EXPECT_TRUE(view().paced);
    EXPECT_GE(view().counters.wakes, 30u);
    EXPECT_EQ(view().counters.refused + view().counters.missed, 0u);
}

// Where a recording's sound begins when it runs after a pause (timers that never fire: paced only).
// One that opens paused and runs within openingWait (PipeWire links a recorder, and the server starts
// it 7-90 ms later) begins with the first frame written after its open: the host used to begin where
// the ring stood at the RUN, so the time the server took was missing from the recording (85 ms in a
// loaded run). Past openingWait, or corked after it ran, it begins with the present. Either way every
// frame from there on comes once and in order.
struct PausedStartRow {
    const char* what;
    bool opensPaused; // else it runs first, then is corked
    std::chrono::milliseconds openingWait;
    bool fromOpen; // begins with what was written while paused
};

class PausedStartTest : public PacedHostTest, public ::testing::WithParamInterface<PausedStartRow> {};

TEST_P(PausedStartTest, ARecordingThatRunsAfterAPauseBeginsWhereItShould) {
    const PausedStartRow row = GetParam();
    build(true);
    startRecording(
        [&](DriverHost::Options& o) {
            o.engineWait = 100ms;
            o.openingWait = row.openingWait;
        },
        row.opensPaused);
    std::size_t before = 0; // frames heard before the pause
    if (!row.opensPaused) {
        write(480);
        ASSERT_TRUE(kxtest::waitFor(
            [&] {
                take();
                return sound().size() >= 480u;
            },
            20s));
        before = sound().size();
        sources.cork(recording, true);
        ASSERT_TRUE(kxtest::waitFor([&] { return view().state == EngineState::Paused; }, 20s));
    }
    const auto whilePaused = static_cast<int32_t>(next);
    for (int block = 0; block < 3; ++block) {
        write(480);
    }
    sources.cork(recording, false);
    ASSERT_TRUE(kxtest::waitFor([&] { return view().state == EngineState::Running; }, 20s));
    const auto afterRun = static_cast<int32_t>(next);
    write(480);
    write(480);
    const auto last = static_cast<int32_t>(next - 1);
    ASSERT_TRUE(kxtest::waitFor(
        [&] {
            take();
            const auto s = sound();
            return !s.empty() && s.back() == last * 2048;
        },
        20s));
    const auto s = sound();
    ASSERT_GT(s.size(), before);
    const int32_t expected = row.fromOpen ? whilePaused : afterRun;
    EXPECT_EQ(s[before], expected * 2048) << row.what << ": begins with frame " << s[before] / 2048;
    for (std::size_t k = before + 1; k < s.size(); ++k) {
        ASSERT_EQ(s[k], s[k - 1] + 2048) << row.what << ": frame " << k;
    }
    EXPECT_EQ(view().counters.fromOpen, row.fromOpen ? 1u : 0u);
}

std::string pausedStartName(const ::testing::TestParamInfo<PausedStartRow>& row) {
    return !row.param.opensPaused ? "CorkedAfterRunning"
           : row.param.fromOpen   ? "OpensPausedRunsSoon"
                                  : "OpensPausedRunsLate";
}

INSTANTIATE_TEST_SUITE_P(
    Starts, PausedStartTest,
    ::testing::Values(PausedStartRow{"opens paused and runs soon after", true, 60s, true},
                      PausedStartRow{"opens paused and runs after the opening wait", true, 0ms, false},
                      PausedStartRow{"runs, is corked and runs again", false, 60s, false}),
    pausedStartName);

// Keeps the calling thread, and every thread it starts while this lives, on one CPU (the first it
// may run on); gives the calling thread its CPUs back at the end.
class OnOneCpu {
public:
    OnOneCpu() {
        CPU_ZERO(&before_);
        pinned_ = ::sched_getaffinity(0, sizeof(before_), &before_) == 0;
        for (int cpu = 0; pinned_ && cpu < CPU_SETSIZE; ++cpu) {
            if (CPU_ISSET(cpu, &before_)) {
                cpu_set_t one;
                CPU_ZERO(&one);
                CPU_SET(cpu, &one);
                pinned_ = ::sched_setaffinity(0, sizeof(one), &one) == 0;
                return;
            }
        }
    }
    ~OnOneCpu() {
        if (pinned_)
            ::sched_setaffinity(0, sizeof(before_), &before_);
    }
    bool pinned() const { return pinned_; }

private:
    cpu_set_t before_;
    bool pinned_ = false;
};

// How the engine is kept busy: following a writer paced or on the timer, a paused recording, or no
// recording at all.
enum class EnginePath { Paced, Timer, Paused, Idle };
struct EnginePathRow {
    const char* what;
    EnginePath path;
};

class EngineSleepTest : public PacedHostTest, public ::testing::WithParamInterface<EnginePathRow> {};

// The engine thread sleeps between its passes on every path, also where it runs at real-time
// priority on the one CPU of every thread that wakes it (the timer's, the writer's). It used to wait
// for a lock held by a thread it had preempted by spinning: on the timer, the DPC set the engine's
// event while it held the stream's notification lock, the engine woke on the DPC's CPU and asked for
// the packet under that lock; spinning and yielding never let a thread of lower priority run again,
// so the engine burnt its whole CPU until the kernel's real-time throttling let the DPC on (1.88 s of
// CPU in 2 s). Its CPU time must stay within a generous millisecond a pass.
TEST_P(EngineSleepTest, TheEngineThreadSleepsBetweenItsPasses) {
    const EnginePathRow row = GetParam();
    OnOneCpu oneCpu;
    ASSERT_TRUE(oneCpu.pinned());
    build(false);
    startRecording([](DriverHost::Options& o) {
        o.engineWait = 20ms;
        o.idleWait = 20ms;
    });
    if (row.path == EnginePath::Paused) {
        sources.cork(recording, true);
    } else if (row.path == EnginePath::Idle) {
        sources.detach(recording);
    }
    const bool signal = row.path != EnginePath::Timer;
    writer = std::thread([this, signal] {
        auto at = std::chrono::steady_clock::now();
        while (!stopWriter.load()) {
            write(480, signal);
            at += 10ms;
            std::this_thread::sleep_until(at);
        }
    });
    // Start-up (the pin, its buffer, the counts file) may take its time once; then a millisecond a pass.
    const auto withinBound = [](const DeviceView& v) {
        return v.counters.cpuNs <= 100'000'000u + v.counters.passes * 1'000'000u;
    };
    const auto done = [&](const DeviceView& v) {
        switch (row.path) {
        case EnginePath::Paced:
            return v.paced && sound().size() >= 96'000u; // two seconds
        case EnginePath::Timer:
            return v.counters.timerRuns >= 1 && !v.paced && sound().size() >= 96'000u;
        case EnginePath::Paused:
            return v.state == EngineState::Paused && v.counters.passes >= 100;
        case EnginePath::Idle:
            return v.state == EngineState::Closed && v.counters.passes >= 100;
        }
        return true;
    };
    DeviceView v;
    ASSERT_TRUE(kxtest::waitFor(
        [&] {
            take();
            v = view();
            return done(v) || !withinBound(v);
        },
        60s));
    EXPECT_TRUE(withinBound(v)) << row.what << ": " << v.counters.cpuNs / 1'000'000 << " ms of CPU in "
                                << v.counters.passes << " passes";
}

std::string enginePathName(const ::testing::TestParamInfo<EnginePathRow>& row) {
    const char* names[] = {"Paced", "Timer", "Paused", "Idle"};
    return names[static_cast<int>(row.param.path)];
}

INSTANTIATE_TEST_SUITE_P(
    Paths, EngineSleepTest,
    ::testing::Values(EnginePathRow{"following a writer that signals", EnginePath::Paced},
                      EnginePathRow{"following a writer on the timer", EnginePath::Timer},
                      EnginePathRow{"a paused recording", EnginePath::Paused},
                      EnginePathRow{"no recording", EnginePath::Idle}),
    enginePathName);

// Requests made while a ping is on its way are folded into one more; `request` never waits for the
// ping (the engine thread calls it).
TEST(DaemonNudgeTest, RequestsDuringAPingFoldIntoOneMore) {
    std::mutex mutex;
    std::condition_variable cv;
    bool release = false;
    int started = 0;
    DaemonNudge nudge([&] {
        std::unique_lock lock(mutex);
        ++started;
        cv.notify_all();
        cv.wait(lock, [&] { return release; });
        return true;
    });
    nudge.request();
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(cv.wait_for(lock, 20s, [&] { return started == 1; }));
    }
    for (int i = 0; i < 5; ++i)
        nudge.request(); // the first ping still hangs: none of these waits
    {
        std::lock_guard lock(mutex);
        release = true;
    }
    cv.notify_all();
    ASSERT_TRUE(kxtest::waitFor([&] { return nudge.attempts() == 2; }, 20s));
    std::this_thread::sleep_for(50ms); // nothing else is pending: no third ping comes
    EXPECT_EQ(nudge.attempts(), 2);
}

} // namespace
