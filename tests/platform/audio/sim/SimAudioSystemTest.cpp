/*
 * Drives the simulated audio engine through scripted endpoints, processes, packets and failures
 * and checks what a capture client sees. Time is virtual: advance() makes packets due, a Reader
 * thread drains them, and when advance() returns they have been read, so counts and stamps can be
 * compared exactly without sleeping. A test that takes packets itself starts no Reader, and they
 * wait in the stream. Edits and stalls apply to packets still to come, so they are scripted before
 * time moves. The last test lets the clock follow real time and polls instead.
 */
#include "platform/audio/sim/SimAudioSystem.h"

#include "tests/support/SimEndpoints.h"
#include "tests/support/TestSupport.h"

#include <atomic>
#include <cstring>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>

namespace kestrelux::audio::sim {
namespace {

// Stamps and the virtual clock count 100 ns ticks, 10'000 to the millisecond, while advance(),
// wait() and stall() take milliseconds.
constexpr int64_t kMs = 10'000;

// One packet as a reader saw it.
struct Got {
    uint32_t frames;
    uint32_t flags;
    uint64_t position;
    int64_t stamp;
    // Kept apart from the samples, since a packet may cover frames and still come without a data
    // pointer.
    bool nullData;
    std::vector<float> samples; // float formats only
};

// A reading thread, as a capture source runs one: waits, drains, repeats.
class Reader {
public:
    explicit Reader(std::shared_ptr<ICaptureStream> stream, uint32_t waitMs = 20)
        : stream_(std::move(stream)) {
        // Announces the reader before its thread runs, so that an advance() right after
        // construction already knows of it.
        stream_->beginReading();
        thread_ = std::thread([this, waitMs] {
            while (running_) {
                stream_->waitForData(waitMs);
                for (;;) {
                    auto size = stream_->nextPacketSize();
                    if (!size.ok()) {
                        // An error ends the thread for good. endReading() is needed on this way
                        // out too, or the engine would go on counting on a reader that is gone.
                        error_ = size.error();
                        stream_->endReading();
                        return;
                    }
                    if (size.value() == 0) {
                        break;
                    }
                    CaptureBuffer b;
                    EXPECT_EQ(stream_->getBuffer(b), Errc::Ok);
                    Got g{b.frames, b.flags, b.devicePosition, b.timestamp, b.data == nullptr, {}};
                    if (b.data) {
                        // Copied before releaseBuffer(), after which the memory is the stream's
                        // again. A stereo packet of 480 frames gives 960 floats, 3840 bytes;
                        // channels_ must match the stream's format or the length is wrong.
                        g.samples.resize(b.frames * channels_);
                        std::memcpy(g.samples.data(), b.data, g.samples.size() * 4);
                    }
                    EXPECT_EQ(stream_->releaseBuffer(b.frames), Errc::Ok);
                    std::lock_guard<std::mutex> lock(mu_);
                    got_.push_back(std::move(g));
                }
            }
            stream_->endReading();
        });
    }
    ~Reader() { stop(); }
    // Clears running_ before wake(): the other way round, the thread could wake, still see true
    // and wait once more. A second call finds nothing to join, so a test may stop early and the
    // destructor can call this again.
    void stop() {
        if (thread_.joinable()) {
            running_ = false;
            stream_->wake();
            thread_.join();
        }
    }
    // Returns a copy taken under the lock, so a test can walk it while the thread goes on adding.
    std::vector<Got> got() {
        std::lock_guard<std::mutex> lock(mu_);
        return got_;
    }
    Errc error() const { return error_; }
    uint32_t channels_ = 2;

private:
    std::shared_ptr<ICaptureStream> stream_;
    std::atomic<bool> running_{true};
    std::atomic<Errc> error_{Errc::Ok};
    std::mutex mu_;
    std::vector<Got> got_;
    std::thread thread_;
};

// Leaves AutoConvertPcm out: a rate other than the endpoint's is then refused, and tests that want
// conversion add the flag.
StreamParams loopbackParams(uint32_t rate = 48000, uint32_t channels = 2) {
    StreamParams p;
    p.format = MixFormat::float32(rate, channels);
    p.flags = streamflag::Loopback | streamflag::EventCallback;
    return p;
}

std::shared_ptr<ICaptureStream> openStarted(SimAudioSystem& sim, const std::string& id,
                                            const StreamParams& p) {
    auto s = sim.openStream(id);
    EXPECT_TRUE(s.ok());
    EXPECT_EQ(s.value()->initialize(p), Errc::Ok);
    EXPECT_EQ(s.value()->start(), Errc::Ok);
    return s.value();
}

class SimAudio : public ::testing::Test {
protected:
    // Gives each test the active render endpoint "spk", default for all three roles.
    void SetUp() override { kxtest::addSpeakers(sim); }
    SimAudioSystem sim;
};

TEST_F(SimAudio, EndpointListingFollowsStateMaskRolesAndReadability) {
    EndpointSpec hidden;
    hidden.propertiesReadable = false;
    hidden.mixFormatReadable = false;
    hidden.state = state::Disabled;
    sim.addRenderEndpoint("off", "Off", hidden);
    // Default for one role alone, so the lookup for Console below must give NotFound and not fall
    // back to the only microphone.
    sim.addCaptureEndpoint("mic", "Mic").makeDefault(Role::Communications);

    auto active = sim.endpoints(DataFlow::Render, state::Active);
    ASSERT_TRUE(active.ok());
    ASSERT_EQ(active.value().size(), 1u);
    EXPECT_EQ(active.value()[0].id, "spk");
    EXPECT_EQ(active.value()[0].defaultRoles, 0x7u);

    auto both = sim.endpoints(DataFlow::Render, state::Active | state::Disabled);
    ASSERT_EQ(both.value().size(), 2u);
    const EndpointInfo& off = both.value()[1];
    EXPECT_FALSE(off.propertiesReadable);
    // The endpoint was added with the name "Off", but unreadable properties show as empty fields
    // and do not fail the listing.
    EXPECT_TRUE(off.friendlyName.empty());
    EXPECT_FALSE(off.mixFormat.has_value());

    auto mic = sim.endpoint("mic");
    ASSERT_TRUE(mic.ok());
    EXPECT_TRUE(mic.value().isDefaultFor(Role::Communications));
    EXPECT_FALSE(mic.value().isDefaultFor(Role::Console));
    EXPECT_EQ(sim.defaultEndpoint(DataFlow::Capture, Role::Console).error(), Errc::NotFound);
    EXPECT_EQ(sim.endpoint("nope").error(), Errc::NotFound);

    sim.failNext(SimOp::EnumerateEndpoints, Errc::ServiceUnavailable);
    EXPECT_EQ(sim.endpoints(DataFlow::Render, state::All).error(), Errc::ServiceUnavailable);
    EXPECT_TRUE(sim.endpoints(DataFlow::Render, state::All).ok()); // only the next call failed
}

TEST_F(SimAudio, StartedStreamDeliversEveryFrameOnceInOrderWithTrueStamps) {
    sim.addProcess(100, 1, "player", Signal::counter());
    auto stream = openStarted(sim, "spk", loopbackParams());
    // Taken right after start() with no time passing, so it is the moment of position 0.
    const int64_t t0 = sim.now100ns();
    Reader reader(stream);
    sim.advance(1000);
    const auto got = reader.got(); // advance returned: everything due has been read
    ASSERT_EQ(got.size(), 100u);
    uint64_t position = 0;
    // The counter signal numbers frames from clock time 0, not from the stream's start. If the
    // clock stood at ten seconds, the first frame heard would be number 480'000.
    const int64_t firstFrame = t0 * 48000 / 10'000'000;
    for (const auto& g : got) {
        EXPECT_EQ(g.frames, 480u);
        EXPECT_EQ(g.flags, 0u);
        EXPECT_EQ(g.position, position);
        EXPECT_EQ(g.stamp, t0 + static_cast<int64_t>(position) * 10'000'000 / 48000);
        for (uint32_t i = 0; i < g.frames; ++i) {
            ASSERT_EQ(g.samples[2 * i],
                      Signal::counterValue(firstFrame + static_cast<int64_t>(position + i)));
            // The right channel carries the negated number, so swapped or mixed channels would
            // show.
            ASSERT_EQ(g.samples[2 * i + 1], -g.samples[2 * i]);
        }
        position += g.frames;
    }
    EXPECT_EQ(position, 48000u);
}

TEST_F(SimAudio, PacketEditsScriptHolesFlagsStampsAndSilence) {
    sim.addProcess(100, 1, "player", Signal::constant(0.5f));
    auto stream = openStarted(sim, "spk", loopbackParams());
    const int64_t t0 = sim.now100ns();
    // One entry per packet, in order of delivery; packets after the last entry are plain. The six
    // scripted ones start at positions 0, 1920, 2400, 2880, 3360 and 3460.
    sim.lastStream().edit({
        {},                                                               // plain
        {.holeBefore = 30 * kMs, .flags = bufferflag::DataDiscontinuity}, // 30 ms lost
        {.flags = bufferflag::Silent},                                    // filler to ignore
        {.flags = bufferflag::TimestampError, .timestamp = int64_t{0}},   // bad stamp
        {.frames = 100, .timestampShift = 7},                             // short and shifted
        {.flags = bufferflag::Silent, .nullData = true},                  // no data at all
    });
    Reader reader(stream);
    sim.advance(100);
    const auto got = reader.got();
    ASSERT_GE(got.size(), 6u);
    EXPECT_EQ(got[0].position, 0u);
    EXPECT_EQ(got[0].samples[0], 0.5f);
    // The hole: positions and stamps jump by 1440 frames, and the packet comes when time caught up.
    EXPECT_EQ(got[1].position, 480u + 1440u);
    EXPECT_EQ(got[1].stamp, t0 + 40 * kMs);
    EXPECT_EQ(got[1].flags, bufferflag::DataDiscontinuity);
    EXPECT_EQ(got[1].frames, 480u); // delivered at 50 ms, covering 40..50 ms
    EXPECT_EQ(got[2].flags, bufferflag::Silent);
    EXPECT_NE(got[2].samples[0], 0.0f); // filler, not silence
    EXPECT_EQ(got[3].stamp, 0);
    EXPECT_EQ(got[3].flags, bufferflag::TimestampError);
    EXPECT_EQ(got[4].frames, 100u);
    // Position 3360 is 70 ms, or 700'000 ticks, and the shift adds 7 to that.
    EXPECT_EQ(got[4].stamp, t0 + static_cast<int64_t>(got[4].position) * 10'000'000 / 48000 + 7);
    EXPECT_TRUE(got[5].nullData);
    // The short packet's frames come with the next one: no frame is lost or repeated.
    for (size_t i = 1; i < got.size(); ++i) {
        // A packet starts where the one before it ended; the hole in front of packet 1 is the one
        // exception.
        EXPECT_EQ(got[i].position, got[i - 1].position + got[i - 1].frames + (i == 1 ? 1440u : 0u)) << i;
    }
}

// Each case in the table opens a new stream, so a refusal cannot influence the next one. Loopback
// is needed on a render endpoint and refused on a capture endpoint. AutoConvertPcm makes a foreign
// rate acceptable, but not one that the endpoint was told to refuse.
TEST_F(SimAudio, InitializeRefusals) {
    sim.addCaptureEndpoint("mic", "Mic").refuseRate(44100);
    sim.endpointHandle("spk").refuseRate(96000);
    struct Case {
        const char* name;
        std::string id;
        StreamParams params;
        Errc expected;
    } cases[] = {
        {"render at mix format", "spk", loopbackParams(), Errc::Ok},
        {"render without the loopback flag", "spk",
         [] {
             auto p = loopbackParams();
             p.flags = streamflag::EventCallback;
             return p;
         }(),
         Errc::InvalidArgument},
        {"other format without conversion", "spk", loopbackParams(44100), Errc::FormatRefused},
        {"other format with conversion", "spk",
         [] {
             auto p = loopbackParams(44100);
             p.flags |= streamflag::AutoConvertPcm;
             return p;
         }(),
         Errc::Ok},
        {"refused rate even with conversion", "spk",
         [] {
             auto p = loopbackParams(96000);
             p.flags |= streamflag::AutoConvertPcm;
             return p;
         }(),
         Errc::FormatRefused},
        {"capture with the loopback flag", "mic", loopbackParams(), Errc::InvalidArgument},
        {"implausible format", "spk",
         [] {
             auto p = loopbackParams();
             // Two 32-bit channels need 8 bytes a frame, so 3 contradicts the other fields.
             p.format.blockAlign = 3;
             return p;
         }(),
         Errc::InvalidArgument},
    };
    for (const auto& c : cases) {
        auto s = sim.openStream(c.id);
        ASSERT_TRUE(s.ok()) << c.name;
        EXPECT_EQ(s.value()->initialize(c.params), c.expected) << c.name;
    }
    sim.endpointHandle("mic").failOpen(Errc::AccessDenied);
    EXPECT_EQ(sim.openStream("mic").error(), Errc::AccessDenied);
    // Ok clears the failure of openStream(), which moves the refusal one step on: the stream opens
    // and initialize() fails.
    sim.endpointHandle("mic").failOpen(Errc::Ok).failInitialize(Errc::AccessDenied);
    auto s = sim.openStream("mic");
    ASSERT_TRUE(s.ok());
    StreamParams p;
    p.format = MixFormat::extensible(SubFormat::IeeeFloat, 48000, 2, 32, 32);
    EXPECT_EQ(s.value()->initialize(p), Errc::AccessDenied);
}

TEST_F(SimAudio, ProcessLoopbackIncludesOrExcludesATree) {
    // The levels add up to a different sum for each choice of processes: 10 with its child and
    // grandchild gives 0.001 + 0.01 + 0.1 = 0.111. The quiet process would add 0.5 if it were
    // mixed in. Process 99 does not exist: including it gives silence, excluding it leaves all
    // that play, 0.361.
    sim.addProcess(10, 1, "daw", Signal::constant(0.001f));
    sim.addProcess(11, 10, "daw-helper", Signal::constant(0.01f));
    sim.addProcess(12, 11, "daw-grandchild", Signal::constant(0.1f));
    sim.addProcess(20, 1, "browser", Signal::constant(0.25f));
    sim.addProcess(21, 1, "quiet", Signal::constant(0.5f)).setPlaying(false);
    struct Case {
        ProcessLoopbackParams params;
        float expected;
    } cases[] = {
        {{10, ProcessLoopbackMode::IncludeTargetProcessTree}, 0.111f},
        {{11, ProcessLoopbackMode::IncludeTargetProcessTree}, 0.11f},
        {{10, ProcessLoopbackMode::ExcludeTargetProcessTree}, 0.25f},
        {{99, ProcessLoopbackMode::IncludeTargetProcessTree}, 0.0f},
        {{99, ProcessLoopbackMode::ExcludeTargetProcessTree}, 0.361f},
    };
    for (const auto& c : cases) {
        auto a = sim.activateProcessLoopback(c.params);
        ASSERT_TRUE(a.ok());
        ASSERT_TRUE(a.value()->wait(5000)); // no delay: complete at once, no time passes
        auto stream = a.value()->result();
        ASSERT_TRUE(stream.ok());
        // The stream belongs to processes, not to a device, so there is no mix format to ask for
        // and the caller brings its own.
        EXPECT_EQ(stream.value()->mixFormat().error(), Errc::NotSupported);
        ASSERT_EQ(stream.value()->initialize(loopbackParams()), Errc::Ok);
        ASSERT_EQ(stream.value()->start(), Errc::Ok);
        sim.advance(10);
        CaptureBuffer b;
        ASSERT_EQ(stream.value()->getBuffer(b), Errc::Ok);
        ASSERT_EQ(b.frames, 480u);
        float v;
        std::memcpy(&v, b.data, 4);
        EXPECT_NEAR(v, c.expected, 1e-6) << c.params.targetProcessId;
        EXPECT_EQ(stream.value()->releaseBuffer(b.frames), Errc::Ok);
    }
    EXPECT_EQ(sim.activationRequests().size(), 5u);
}

TEST_F(SimAudio, LateActivationAfterTimeoutIsReleasedAndHarmless) {
    // Longer than the 5000 ms wait: the completion falls due at 6000 ms, after abandon(), and the
    // advance to 7000 ms passes it. The stream must then be let go, not left open or handed out.
    sim.setActivationDelay(6000);
    const int64_t t0 = sim.now100ns();
    auto a = sim.activateProcessLoopback({1, ProcessLoopbackMode::ExcludeTargetProcessTree});
    ASSERT_TRUE(a.ok());
    EXPECT_FALSE(a.value()->wait(5000)); // the wait itself moved virtual time
    EXPECT_EQ(sim.now100ns(), t0 + 5000 * kMs);
    a.value()->abandon();
    sim.advance(2000); // the completion arrives now
    EXPECT_EQ(sim.openStreamCount(), 0u);
    EXPECT_EQ(a.value()->result().error(), Errc::NotInitialized);

    sim.setActivationDelay(300);
    auto b = sim.activateProcessLoopback({1, ProcessLoopbackMode::ExcludeTargetProcessTree});
    const int64_t t1 = sim.now100ns();
    EXPECT_TRUE(b.value()->wait(5000));
    // The wait ends with the completion after 300 ms, not at the 5000 ms limit.
    EXPECT_EQ(sim.now100ns(), t1 + 300 * kMs);
    EXPECT_TRUE(b.value()->result().ok());

    sim.failNext(SimOp::ActivationResult, Errc::AccessDenied);
    auto c = sim.activateProcessLoopback({1, ProcessLoopbackMode::ExcludeTargetProcessTree});
    // wait() tells that the activation has finished, not that it worked; the error is in result().
    EXPECT_TRUE(c.value()->wait(5000));
    EXPECT_EQ(c.value()->result().error(), Errc::AccessDenied);
}

struct RecordingClient : IEndpointNotificationClient {
    std::mutex mu;
    std::vector<std::string> events;
    void add(std::string e) {
        std::lock_guard<std::mutex> lock(mu);
        events.push_back(std::move(e));
    }
    void onDeviceStateChanged(const std::string& id, uint32_t s) override {
        add("state " + id + " " + stateText(s));
    }
    void onDeviceAdded(const std::string& id) override { add("added " + id); }
    void onDeviceRemoved(const std::string& id) override { add("removed " + id); }
    // Flow and role are written as numbers, so "default 0/1 hdmi" is the render flow's Multimedia
    // role; an empty id means that the role has no endpoint left.
    void onDefaultDeviceChanged(DataFlow f, Role r, const std::string& id) override {
        add("default " + std::to_string(static_cast<int>(f)) + "/" + std::to_string(static_cast<int>(r)) +
            " " + id);
    }
    void onPropertyValueChanged(const std::string& id, EndpointProperty k) override {
        add("property " + id + " " + std::to_string(static_cast<int>(k)));
    }
};

TEST_F(SimAudio, NotificationsFollowScriptedChangesUntilUnregistered) {
    auto client = std::make_shared<RecordingClient>();
    ASSERT_EQ(sim.registerNotifications(client), Errc::Ok);
    sim.addRenderEndpoint("hdmi", "HDMI");
    sim.setDefaultEndpoint(DataFlow::Render, Role::Multimedia, "hdmi");
    sim.endpointHandle("hdmi").rename("TV");
    sim.endpointHandle("hdmi").setState(state::Unplugged);
    sim.endpointHandle("spk").remove(); // its defaults move to... nothing active is left
    // When spk goes, hdmi is unplugged and cannot take over, so roles 0 and 2 lose their endpoint.
    // Role 1 already belonged to hdmi and is not reported again.
    EXPECT_EQ(client->events, (std::vector<std::string>{
                                  "added hdmi",
                                  "default 0/1 hdmi",
                                  "property hdmi 0",
                                  "state hdmi Unplugged",
                                  "removed spk",
                                  "default 0/0 ",
                                  "default 0/2 ",
                              }));
    ASSERT_EQ(sim.unregisterNotifications(client), Errc::Ok);
    sim.addRenderEndpoint("usb", "USB");
    EXPECT_EQ(client->events.size(), 7u);
    EXPECT_EQ(sim.unregisterNotifications(client), Errc::NotFound);
}

struct RecordingSession : ISessionEvents {
    std::atomic<int> disconnects{0};
    std::atomic<int> lastReason{-1};
    void onSessionDisconnected(DisconnectReason r) override {
        ++disconnects;
        lastReason = static_cast<int>(r);
    }
};

TEST_F(SimAudio, RemovingTheEndpointBreaksItsStreamsAndTellsTheSession) {
    auto stream = openStarted(sim, "spk", loopbackParams());
    auto session = stream->session();
    ASSERT_TRUE(session.ok());
    auto events = std::make_shared<RecordingSession>();
    ASSERT_EQ(session.value()->registerEvents(events), Errc::Ok);
    Reader reader(stream);
    sim.advance(50);
    sim.endpointHandle("spk").remove();
    // The reader notices on its own thread, at its next nextPacketSize(), which may be after
    // remove() has returned, so the test polls.
    ASSERT_TRUE(kxtest::waitFor([&] { return reader.error() != Errc::Ok; }));
    EXPECT_EQ(reader.error(), Errc::DeviceInvalidated);
    EXPECT_EQ(events->disconnects.load(), 1);
    EXPECT_EQ(events->lastReason.load(), static_cast<int>(DisconnectReason::DeviceRemoval));
    sim.advance(50); // a broken reader is not waited for
    EXPECT_EQ(stream->start(), Errc::DeviceInvalidated);
}

TEST_F(SimAudio, StalledPacketsArriveTogetherWithTheirOriginalStamps) {
    auto stream = openStarted(sim, "spk", loopbackParams());
    const int64_t t0 = sim.now100ns();
    Reader reader(stream);
    // Holds delivery back for 300 ms while capture goes on: at 250 ms nothing has come, at 350 ms
    // the 30 held packets and 5 more are there. The last one covers 340 to 350 ms and keeps the
    // stamp of its start.
    sim.lastStream().stall(300);
    sim.advance(250);
    EXPECT_TRUE(reader.got().empty());
    sim.advance(100);
    const auto got = reader.got();
    ASSERT_EQ(got.size(), 35u);
    EXPECT_EQ(got.front().stamp, t0);
    EXPECT_EQ(got.back().stamp, t0 + 340 * kMs);
}

TEST_F(SimAudio, BufferCallsKeepTheirOrder) {
    auto stream = openStarted(sim, "spk", loopbackParams());
    // Two packets fall due and nobody reads them: one for the checks here, one for after stop().
    sim.advance(20);
    CaptureBuffer b;
    ASSERT_EQ(stream->getBuffer(b), Errc::Ok);
    EXPECT_EQ(stream->getBuffer(b), Errc::OutOfOrder);
    CaptureBuffer first;
    // Zero frames gives the packet back unread, and the next getBuffer() returns it again.
    stream->releaseBuffer(0); // keep it
    ASSERT_EQ(stream->getBuffer(first), Errc::Ok);
    // 481 frames of a 480-frame packet: the call is refused and the packet stays held, so the
    // right count still works afterwards.
    EXPECT_EQ(stream->releaseBuffer(first.frames + 1), Errc::InvalidArgument);
    EXPECT_EQ(stream->releaseBuffer(first.frames), Errc::Ok);
    EXPECT_EQ(stream->releaseBuffer(480), Errc::OutOfOrder);
    // Stopping keeps what was captured readable.
    ASSERT_EQ(stream->stop(), Errc::Ok);
    EXPECT_EQ(stream->nextPacketSize().value(), 480u);
    // A stopped stream gathers nothing more: after the packet kept from before, the size is 0 in
    // spite of these 100 ms.
    sim.advance(100);
    ASSERT_EQ(stream->getBuffer(b), Errc::Ok);
    EXPECT_EQ(stream->releaseBuffer(b.frames), Errc::Ok);
    EXPECT_EQ(stream->nextPacketSize().value(), 0u);
}

TEST_F(SimAudio, SessionsMeterAndPriority) {
    sim.addProcess(100, 1, "player", Signal::constant(0.5f));
    sim.addProcess(101, 1, "paused", Signal::constant(0.9f)).setPlaying(false);
    sim.addProcess(102, 1, "ding").setSystemSounds(true);
    sim.addRenderEndpoint("hdmi", "HDMI");
    sim.addProcess(103, 1, "tv", Signal::constant(0.2f), "hdmi");
    // Three of the four processes are on spk; tv is on hdmi and must not be listed. A paused
    // process keeps its session, as Inactive.
    auto sessions = sim.sessions("spk");
    ASSERT_TRUE(sessions.ok());
    ASSERT_EQ(sessions.value().size(), 3u);
    EXPECT_EQ(sessions.value()[0].state, SessionState::Active);
    EXPECT_EQ(sessions.value()[1].state, SessionState::Inactive);
    EXPECT_TRUE(sessions.value()[2].isSystemSounds);
    auto meter = sim.openMeter("spk");
    ASSERT_TRUE(meter.ok());
    // Neither the paused process's 0.9 nor the 0.2 on hdmi counts.
    EXPECT_FLOAT_EQ(meter.value()->peak().value(), 0.5f);

    EXPECT_TRUE(sim.enterRealtimePriority().ok());
    sim.refuseRealtimePriority(true);
    EXPECT_EQ(sim.enterRealtimePriority().error(), Errc::AccessDenied);
    EXPECT_EQ(sim.realtimeGrants(), 1);
}

TEST(SimAudioRealTime, VirtualClockFollowsTheSteadyClock) {
    auto sim = SimAudioSystem::withDefaultScenario();
    sim->runInRealTime();
    auto stream = openStarted(*sim, "sim-speakers", loopbackParams());
    Reader reader(stream);
    // Five packets of 10 ms hold 22 periods of 440 Hz, enough for a sample within 0.01 of the
    // peak. The 20 seconds are a limit for slow machines, not a fixed wait.
    ASSERT_TRUE(kxtest::waitFor([&] { return reader.got().size() >= 5; }, std::chrono::seconds(20)));
    float peak = 0;
    for (const auto& g : reader.got()) {
        for (float v : g.samples) {
            peak = std::max(peak, std::fabs(v));
        }
    }
    EXPECT_NEAR(peak, 0.5f, 0.01f); // the default player's 440 Hz at half scale
}

} // namespace
} // namespace kestrelux::audio::sim
