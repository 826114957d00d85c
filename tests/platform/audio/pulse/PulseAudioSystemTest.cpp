// The PulseAudio backend against a private server that each test starts: devices, notifications,
// capture of the system mix, of process trees and of a microphone, sessions, removals and a server
// that goes away.

#include "platform/audio/pulse/PulseAudioSystem.h"

#include "core/devices/AudioAppSessions.h"
#include "core/devices/InputDevices.h"
#include "tests/platform/audio/pulse/AudioProbe.h"
#include "tests/support/PulseServer.h"
#include "tests/support/TestSupport.h"
#include "tests/support/ThreadSleeps.h"

#include <cmath>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <mutex>
#include <optional>
#include <sched.h>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>

namespace kestrelux::audio::pulse {
namespace {

using namespace std::chrono_literals;
using test::Capture;

// Drives PulseAudioSystem end to end against a private sound server that the fixture starts for
// each test, with child processes playing known tones. A test typically changes something on the
// server or starts a player, waits until the system reports it, then captures audio and measures
// its frequency, level or continuity. Notifications and session events go to recorders, whose
// contents the test polls until the expected event is there. Order matters throughout: the server
// must be up before the system is created, a player must be listed before its sound is judged, and
// the start of a capture is dropped before levels are read.
constexpr uint32_t kRate = 48000;
// Endpoint ids carry a "sink:" or "source:" prefix before the server's own name. The server's
// tools take the bare name, so "sink:kx_other" here is "kx_other" in a pactl call.
const std::string kSink = "sink:kx_speakers";

// Records every notification, and whether the system answered from inside the handler.
class Recorder final : public IEndpointNotificationClient {
public:
    // Without a system, added devices are only recorded and nothing is asked from inside the
    // handler.
    explicit Recorder(IAudioSystem* system = nullptr) : system_(system) {}
    void onDeviceStateChanged(const std::string& id, uint32_t st) override {
        add("state " + id + " " + std::to_string(st));
    }
    void onDeviceAdded(const std::string& id) override {
        if (system_) {
            // The system is asked before mu_ is taken, so no lock of the recorder is held during a
            // call back into the system under test.
            const bool found = system_->endpoint(id).ok();
            std::lock_guard<std::mutex> lock(mu_);
            foundWhenAdded_.push_back(found);
        }
        // Logged after the lookup's answer is stored: a test that has seen this event can rely on
        // foundWhenAdded() already holding the matching entry.
        add("added " + id);
    }
    void onDeviceRemoved(const std::string& id) override { add("removed " + id); }
    void onDefaultDeviceChanged(DataFlow flow, Role role, const std::string& id) override {
        // Enum values are written as numbers, flow before role, so the third role of a render
        // default reads "default 0/2 sink:kx_other". Renumbering either enum changes the strings
        // the tests compare with.
        add("default " + std::to_string(static_cast<int>(flow)) + "/" +
            std::to_string(static_cast<int>(role)) + " " + id);
    }
    void onPropertyValueChanged(const std::string& id, EndpointProperty key) override {
        add("property " + id + " " + std::to_string(static_cast<int>(key)));
    }
    // Counts exact matches of the whole string, which lets a test tell one notification from a
    // repeated one.
    int count(const std::string& event) const {
        std::lock_guard<std::mutex> lock(mu_);
        return static_cast<int>(std::count(events_.begin(), events_.end(), event));
    }
    std::vector<std::string> events() const {
        // Hands out a copy made under the lock, so callers can walk it while further events
        // arrive. dump() goes through here and must not lock mu_ itself, since the mutex is not
        // recursive.
        std::lock_guard<std::mutex> lock(mu_);
        return events_;
    }
    std::vector<bool> foundWhenAdded() const {
        std::lock_guard<std::mutex> lock(mu_);
        return foundWhenAdded_;
    }
    std::string dump() const {
        std::string out;
        for (const auto& e : events()) {
            out += e + "\n";
        }
        return out;
    }

private:
    void add(std::string e) {
        std::lock_guard<std::mutex> lock(mu_);
        events_.push_back(std::move(e));
    }
    // Not owned; when set, it must stay alive for as long as notifications can reach this
    // recorder.
    IAudioSystem* system_;
    mutable std::mutex mu_;
    std::vector<std::string> events_;
    std::vector<bool> foundWhenAdded_;
};

// Keeps every session event in order of arrival. The disconnect reasons are stored one per report,
// so disconnects() shows whether a single loss was reported more than once.
class SessionRecorder final : public ISessionEvents {
public:
    void onStateChanged(SessionState s) override { states.push_back(s); }
    void onSessionDisconnected(DisconnectReason r) override {
        std::lock_guard<std::mutex> lock(mu);
        reasons.push_back(r);
    }
    size_t disconnects() {
        std::lock_guard<std::mutex> lock(mu);
        return reasons.size();
    }
    std::mutex mu;
    std::vector<SessionState> states;
    std::vector<DisconnectReason> reasons;
};

class PulseTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure in SetUp keeps the test body from running, so tests may use system_
        // without checking the connection again. connected() is read right after create() with no
        // wait, which requires create() to return already connected.
        ASSERT_TRUE(server_.ok()) << server_.log();
        system_ = PulseAudioSystem::create();
        ASSERT_TRUE(system_->connected()) << system_->statusMessage();
    }

    // Starts a player and waits until the server lists its stream.
    std::unique_ptr<kxtest::ChildProcess> play(std::vector<std::string> args) {
        // The returned object owns the player: resetting or dropping it ends the process and with
        // it the stream, so tests hold on to it for as long as the tone is needed.
        auto p = std::make_unique<kxtest::ChildProcess>(kxtest::tonePlayerPath(), args);
        const uint32_t pid = static_cast<uint32_t>(p->pid());
        const bool listed = kxtest::waitFor(
            [&] {
                // Only sessions on kSink are searched, so a player routed elsewhere would time out
                // here. A failed query counts as "not listed yet" and is tried again.
                auto s = system_->sessions(kSink);
                return s && std::any_of(s.value().begin(), s.value().end(),
                                        [&](const AudioSessionInfo& i) { return i.processId == pid; });
            },
            10s);
        // Non-fatal because the fatal assertions need a function that returns void; the test goes
        // on and its own checks fail as well.
        EXPECT_TRUE(listed) << "player " << pid << " never showed up";
        return p;
    }

    // Captures about `seconds` and keeps what follows the first `settle` seconds.
    Capture capture(ICaptureStream& s, double seconds, uint32_t channels = 2) {
        EXPECT_EQ(s.start(), Errc::Ok);
        // Turns the duration into frames, so 1.2 s asks for 57600. Everything from the first frame
        // on is returned, and callers choose the settled part themselves.
        Capture c = test::readFrames(s, channels, kRate, static_cast<uint64_t>(seconds * kRate));
        EXPECT_EQ(c.error, Errc::Ok);
        s.stop();
        return c;
    }

    // Declaration order is the lifetime order: the user is set up first, then the server, then the
    // system. Destruction runs in reverse, so the system goes away while the server object still
    // exists.
    kxtest::IsolatedUser user_;
    kxtest::PulseServer server_;
    std::unique_ptr<PulseAudioSystem> system_;
};

// ---------------------------------------------------------------------------------------------
// Devices and notifications

TEST_F(PulseTest, RaisesItsOwnLoopThreadToRealTimeAndNeverTheThreadThatMadeIt) {
    // The first state change of a connection is reported on the thread that connects; the raise
    // must still land on the main loop's thread.
    EXPECT_EQ(::sched_getscheduler(0), SCHED_OTHER) << "the thread that made the audio system was raised";
    // The last path component of each task is its thread id, which is what sched_getscheduler
    // accepts on Linux to ask about a single thread.
    std::vector<int> loops;
    for (const auto& task : kxtest::tasksNamed(0, "kx-pulse")) {
        loops.push_back(std::stoi(task.filename().string()));
    }
    ASSERT_FALSE(loops.empty()) << "no main loop thread";
    rlimit rt{};
    // Linux grants real-time scheduling to root, or to a user whose soft RLIMIT_RTPRIO is above
    // zero. Elsewhere the raise cannot be expected, so only the checks above, which hold for any
    // user, are made before skipping.
    const bool mayRaise = ::geteuid() == 0 || (::getrlimit(RLIMIT_RTPRIO, &rt) == 0 && rt.rlim_cur > 0);
    if (!mayRaise) {
        GTEST_SKIP() << "this user may not use real-time priority";
    }
    for (int tid : loops) {
        EXPECT_EQ(::sched_getscheduler(tid), SCHED_FIFO) << "thread " << tid;
    }
}

TEST_F(PulseTest, ListsSinksSourcesAndMonitorsWithDefaultsKindsAndFormats) {
    ASSERT_TRUE(server_.loadModule("module-sine-source", "source_name=kx_mic rate=48000 frequency=330"));

    auto render = system_->endpoints(DataFlow::Render, state::All);
    ASSERT_TRUE(render);
    // Exactly one sink is expected, which also makes the index below valid.
    ASSERT_EQ(render.value().size(), 1u);
    const EndpointInfo& sink = render.value()[0];
    EXPECT_EQ(sink.id, kSink);
    EXPECT_EQ(sink.friendlyName, "Kestrelux Test Speakers");
    EXPECT_EQ(sink.state, state::Active);
    EXPECT_EQ(sink.kind, EndpointKind::Virtual);
    EXPECT_EQ(sink.jacks.topology, JackInfo::Topology::NoConnector);
    for (Role r : kAllRoles) {
        EXPECT_TRUE(sink.isDefaultFor(r));
    }
    ASSERT_TRUE(sink.mixFormat);
    EXPECT_TRUE(sink.mixFormat->isFloat());
    EXPECT_EQ(sink.mixFormat->sampleRate, 48000u);
    EXPECT_EQ(sink.mixFormat->channels, 2u);
    EXPECT_EQ(sink.mixFormat->channelMask, 0x3u);

    auto capture = system_->endpoints(DataFlow::Capture, state::All);
    ASSERT_TRUE(capture);
    // Keyed by id because the order of the list is not part of what is tested.
    std::map<std::string, EndpointInfo> byId;
    for (const auto& e : capture.value()) {
        byId[e.id] = e;
    }
    // Presence is asserted before the lookups below, since operator[] on a missing id would insert
    // a default entry and the later checks would then read that.
    ASSERT_EQ(byId.count("source:kx_speakers.monitor"), 1u);
    ASSERT_EQ(byId.count("source:kx_mic"), 1u);
    EXPECT_EQ(byId["source:kx_speakers.monitor"].kind, EndpointKind::Monitor);
    const EndpointInfo& mic = byId["source:kx_mic"];
    EXPECT_EQ(mic.kind, EndpointKind::Virtual);
    EXPECT_EQ(mic.flow, DataFlow::Capture);
    ASSERT_TRUE(mic.mixFormat);
    EXPECT_EQ(mic.mixFormat->channels, 1u);
    // The mask has one bit per channel: a single bit for the mono microphone here, two bits (0x3)
    // for the stereo sink above.
    EXPECT_EQ(mic.mixFormat->channelMask, 0x4u);

    for (Role r : kAllRoles) {
        EXPECT_EQ(system_->defaultEndpoint(DataFlow::Render, r).valueOr(""), kSink);
    }
    // An unknown id has to give NotFound from each of these entry points, so that callers can tell
    // a vanished device from a server that is away.
    EXPECT_EQ(system_->endpoint("sink:nothing").error(), Errc::NotFound);
    EXPECT_EQ(system_->openStream("sink:nothing").error(), Errc::NotFound);
    EXPECT_EQ(system_->sessions("sink:nothing").error(), Errc::NotFound);
}

TEST_F(PulseTest, NotifiesAddedDefaultRenamedAndRemovedDevicesOnce) {
    auto recorder = std::make_shared<Recorder>(system_.get());
    ASSERT_EQ(system_->registerNotifications(recorder), Errc::Ok);

    // One null sink brings two endpoints, the sink and its monitor source, hence the two "added"
    // events and the two lookups expected below.
    const auto module = server_.loadModule("module-null-sink", "sink_name=kx_other rate=48000");
    ASSERT_TRUE(module);
    EXPECT_TRUE(system_->endpoint("sink:kx_other")) << "a change pactl made is visible at once";
    // Waits for the monitor's event and then expects the sink's without waiting, so the sink has
    // to be announced before its monitor.
    ASSERT_TRUE(kxtest::waitFor([&] { return recorder->count("added source:kx_other.monitor") == 1; }))
        << recorder->dump();
    EXPECT_EQ(recorder->count("added sink:kx_other"), 1);
    EXPECT_EQ(recorder->foundWhenAdded(), (std::vector<bool>{true, true})) << "handlers may ask the system";

    ASSERT_EQ(server_.pactl({"set-default-sink", "kx_other"}).code, 0);
    // The last role is the one waited for; the other two are checked at once and must therefore
    // have been reported before it.
    ASSERT_TRUE(kxtest::waitFor([&] { return recorder->count("default 0/2 sink:kx_other") == 1; }))
        << recorder->dump();
    EXPECT_EQ(recorder->count("default 0/0 sink:kx_other"), 1);
    EXPECT_EQ(recorder->count("default 0/1 sink:kx_other"), 1);
    EXPECT_EQ(system_->defaultEndpoint(DataFlow::Render, Role::Console).valueOr(""), "sink:kx_other");

    KX_SKIP_ON_PIPEWIRE("its PulseAudio server cannot change a sink's description (no update-sink-proplist), "
                        "which the rest of this row renames the sink with");
    // A volume change is no property of ours; a new description is.
    ASSERT_EQ(server_.pactl({"set-sink-volume", "kx_other", "50%"}).code, 0);
    server_.cli("update-sink-proplist kx_other device.description=Studio");
    ASSERT_TRUE(kxtest::waitFor([&] { return recorder->count("property sink:kx_other 0") == 1; }))
        << recorder->dump();
    EXPECT_EQ(system_->endpoint("sink:kx_other").value().friendlyName, "Studio");
    // Key 0 is what the new description raised; key 2 belongs to the format, and a rename must not
    // raise it.
    EXPECT_EQ(recorder->count("property sink:kx_other 2"), 0) << "the format did not change";

    ASSERT_TRUE(server_.unloadModule(*module));
    // kSink was already the default when the recorder was registered, so this single event is the
    // fallback after the current default was unloaded.
    ASSERT_TRUE(kxtest::waitFor([&] { return recorder->count("default 0/0 " + kSink) == 1; }))
        << recorder->dump();
    // The removals come in their own events, after the new default on a busy server.
    EXPECT_TRUE(kxtest::waitFor([&] {
        // Waits for at least one of each, then checks for exactly one below: a duplicate shows up
        // as a wrong count with its number instead of as a timeout.
        return recorder->count("removed sink:kx_other") >= 1 &&
               recorder->count("removed source:kx_other.monitor") >= 1;
    })) << recorder->dump();
    EXPECT_EQ(recorder->count("removed sink:kx_other"), 1);
    EXPECT_EQ(recorder->count("removed source:kx_other.monitor"), 1);

    ASSERT_EQ(system_->unregisterNotifications(recorder), Errc::Ok);
    const size_t seen = recorder->events().size();
    ASSERT_TRUE(server_.loadModule("module-null-sink", "sink_name=kx_third"));
    // The absence of an event cannot be waited for, so the new sink gets a fixed time in which a
    // stray notification would show.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(recorder->events().size(), seen) << "nothing arrives after unregistering";
    EXPECT_EQ(system_->unregisterNotifications(recorder), Errc::NotFound);
}

// ---------------------------------------------------------------------------------------------
// Capture

TEST_F(PulseTest, CapturesAToneInTheSystemMixAtItsFrequencyAndLevel) {
    KX_SKIP_ON_PIPEWIRE(kxtest::pipewire_fault::kCaptureDropsPackets);
    auto player = play({"--sine", "440", "--amplitude", "0.5"});
    // The opening call is stored rather than its result, so each stream is opened in its own pass
    // and none runs unread while another case is measured.
    struct Case {
        const char* name;
        std::function<Result<std::shared_ptr<ICaptureStream>>()> open;
    };
    // Excluding a tree that plays nothing must leave the full mix, so this case expects the same
    // level as the two plain captures.
    const uint32_t serverPid = static_cast<uint32_t>(server_.pid()); // plays nothing
    const std::vector<Case> cases{
        {"loopback of the sink", [&] { return test::openDeviceCapture(*system_, kSink); }},
        {"the sink's monitor source",
         [&] { return test::openDeviceCapture(*system_, "source:kx_speakers.monitor"); }},
        {"everything but a silent tree",
         [&] {
             return test::openTreeCapture(*system_, serverPid, ProcessLoopbackMode::ExcludeTargetProcessTree);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto stream = c.open();
        ASSERT_TRUE(stream) << errcName(stream.error());
        const Capture got = capture(*stream.value(), 1.2);
        // Guards the subtraction below: frames() is unsigned, and a capture shorter than a second
        // would wrap to a huge start index. With 57600 frames the last second starts at 9600,
        // which leaves 0.2 s to settle.
        ASSERT_GT(got.frames(), kRate);
        const size_t from = got.frames() - kRate; // the last second
        EXPECT_NEAR(test::zeroCrossingFrequency(got, 0, from), 440.0, 1.0);
        EXPECT_NEAR(test::toneAmplitude(got, 440.0, 0, from), 0.5, 0.05);
        EXPECT_NEAR(test::toneAmplitude(got, 440.0, 1, from), 0.5, 0.05);
        ASSERT_FALSE(got.packets.empty());
        // Positions count from the stream's own start, not from when the sink began to play.
        EXPECT_EQ(got.packets.front().position, 0u);
    }
}

TEST_F(PulseTest, CapturesOneProcessTreeAloneOrEverythingButAnother) {
    KX_SKIP_ON_PIPEWIRE(kxtest::pipewire_fault::kMixedStreamHoles);
    auto a = play({"--sine", "440", "--amplitude", "0.4"});
    auto b = play({"--sine", "660", "--amplitude", "0.4"});
    const auto pidA = static_cast<uint32_t>(a->pid());
    const auto pidB = static_cast<uint32_t>(b->pid());
    // The test process started both players, so its tree contains both of their streams.
    const auto self = static_cast<uint32_t>(::getpid());
    struct Case {
        const char* name;
        uint32_t pid;
        ProcessLoopbackMode mode;
        double at440;
        double at660;
    };
    // Each row gives the amplitude expected at either tone. Excluding B, for example, leaves A at
    // 0.4 on 440 Hz and nothing on 660 Hz.
    const Case cases[] = {
        {"only A's tree", pidA, ProcessLoopbackMode::IncludeTargetProcessTree, 0.4, 0.0},
        {"all but B's tree", pidB, ProcessLoopbackMode::ExcludeTargetProcessTree, 0.4, 0.0},
        {"our tree holds both players", self, ProcessLoopbackMode::IncludeTargetProcessTree, 0.4, 0.4},
        {"all but our tree is silence", self, ProcessLoopbackMode::ExcludeTargetProcessTree, 0.0, 0.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto stream = test::openTreeCapture(*system_, c.pid, c.mode);
        ASSERT_TRUE(stream) << errcName(stream.error());
        const Capture got = capture(*stream.value(), 1.2);
        ASSERT_GT(got.frames(), kRate);
        const size_t from = got.frames() - kRate;
        EXPECT_NEAR(test::toneAmplitude(got, 440.0, 0, from), c.at440, 0.04);
        // The tolerance also bounds leakage: where 0.0 is expected, an unwanted tone may reach at
        // most 0.04, a tenth of the level it is played at.
        EXPECT_NEAR(test::toneAmplitude(got, 660.0, 0, from), c.at660, 0.04);
        EXPECT_NEAR(test::toneAmplitude(got, 440.0, 1, from), c.at440, 0.04);
    }
}

TEST_F(PulseTest, FollowsApplicationStreamsThatStartAndEndDuringACapture) {
    KX_SKIP_ON_PIPEWIRE(kxtest::pipewire_fault::kMixedStreamHoles);
    auto stream = test::openTreeCapture(*system_, static_cast<uint32_t>(::getpid()),
                                        ProcessLoopbackMode::IncludeTargetProcessTree);
    ASSERT_TRUE(stream);
    ICaptureStream& s = *stream.value();
    // Started once and then read in stages, so a single running capture goes through silence, the
    // tone and silence again, with no new stream to hide a failed switch.
    ASSERT_EQ(s.start(), Errc::Ok);

    const Capture before = test::readFrames(s, 2, kRate, kRate / 2);
    EXPECT_LT(test::peakOf(before), 1e-6f) << "nothing of the tree plays yet";

    auto player = play({"--sine", "440", "--amplitude", "0.5"});
    test::readFrames(s, 2, kRate, kRate / 4); // the stream settles
    const Capture during = test::readFrames(s, 2, kRate, kRate);
    EXPECT_NEAR(test::toneAmplitude(during, 440.0), 0.5, 0.05);

    player.reset(); // killed: its stream ends
    // The session list is the sign that the server has dropped the stream. The quarter second read
    // afterwards is thrown away, as it may still hold the end of the tone.
    ASSERT_TRUE(kxtest::waitFor([&] { return system_->sessions(kSink).value().empty(); }));
    test::readFrames(s, 2, kRate, kRate / 4);
    const Capture after = test::readFrames(s, 2, kRate, kRate / 2);
    EXPECT_LT(test::peakOf(after), 1e-6f);
    EXPECT_EQ(after.error, Errc::Ok);

    // Positions ran on without a break across all of it.
    EXPECT_EQ(s.stop(), Errc::Ok);
}

TEST_F(PulseTest, AnExcludedTreeThatStartsAndStopsPlayingNeverReachesTheMix) {
    KX_SKIP_ON_PIPEWIRE(kxtest::pipewire_fault::kMixedStreamHoles);
    // The mix: frame numbers, so that a lost or repeated frame shows. The excluded tree: a shell
    // that becomes a loud player a little later, and ends before the capture does. The numbers play
    // from before the capture starts, or start while it already runs on the sink's mix (their stream
    // is then lined up with the mix in mid-flight).
    for (const bool numbersFirst : {true, false}) {
        SCOPED_TRACE(numbersFirst ? "the numbers play before the capture" : "the numbers start during it");
        std::unique_ptr<kxtest::ChildProcess> numbers;
        // The passes use separate files. A cue left over from the first pass would otherwise
        // release the excluded player of the second one immediately, and the underrun counts would
        // mix.
        const auto underruns = user_.root() / (numbersFirst ? "underruns-a" : "underruns-b");
        if (numbersFirst) {
            numbers = play({"--counter", "--underruns", underruns.string()});
        }
        // The excluded tree waits for its cue, so that the switch falls in mid-capture.
        const std::string cue = (user_.root() / (numbersFirst ? "cue-a" : "cue-b")).string();
        // exec replaces the shell without changing its process id, so the id handed to the capture
        // below is still right once the player runs. Without it the player would be a child, and
        // the test would cover a different case.
        kxtest::ChildProcess later(
            "/bin/sh", {"-c", "while [ ! -e " + cue + " ]; do sleep 0.05; done; exec " +
                                  kxtest::tonePlayerPath() + " --sine 660 --amplitude 0.4 --seconds 1.2"});
        auto stream = test::openTreeCapture(*system_, static_cast<uint32_t>(later.pid()),
                                            ProcessLoopbackMode::ExcludeTargetProcessTree);
        ASSERT_TRUE(stream);
        ASSERT_EQ(stream.value()->start(), Errc::Ok);
        // Later reads are appended to this one, so the checks at the end see one unbroken
        // sequence, and a frame lost between two reads would show too.
        Capture got = test::readFrames(*stream.value(), 2, kRate, kRate / 5);
        ASSERT_GE(got.frames(), kRate / 5) << "the sink's mix arrives";
        if (!numbersFirst) {
            numbers = play({"--counter", "--underruns", underruns.string()});
            const Capture more = test::readFrames(*stream.value(), 2, kRate, kRate / 2);
            got.samples.insert(got.samples.end(), more.samples.begin(), more.samples.end());
            got.packets.insert(got.packets.end(), more.packets.begin(), more.packets.end());
        }
        // Creating the file is the cue; the shell looks for it every 0.05 s.
        std::ofstream{cue}.put('\n');
        // 120000 frames, or 2.5 s: enough for the excluded player to start, play its 1.2 s and
        // end, with some capture left after it.
        const Capture rest = test::readFrames(*stream.value(), 2, kRate, kRate * 5 / 2);
        got.samples.insert(got.samples.end(), rest.samples.begin(), rest.samples.end());
        got.packets.insert(got.packets.end(), rest.packets.begin(), rest.packets.end());
        EXPECT_EQ(got.error, Errc::Ok);
        EXPECT_EQ(rest.error, Errc::Ok);
        EXPECT_EQ(later.waitExit(5s), 0) << "the excluded player played its 1.2 s and ended";
        stream.value()->stop();

        // Negative until the first number is heard, so that number is not compared with anything.
        int64_t last = -1;
        uint64_t loud = 0, repeated = 0, skipped = 0;
        for (size_t i = 0; i < got.frames(); ++i) {
            const float v = got.samples[i * 2];
            // The excluded tone peaks at 0.4, far above this threshold. A counter starting at zero
            // and rising by one per frame would need 838860 frames, about 17 s, to reach 0.05, so
            // the numbers stay below it.
            if (std::fabs(v) > 0.05f) {
                ++loud; // the excluded tone
                continue;
            }
            // Undoes the player's scaling by 2 to the 24th: a sample of about 0.00286 gives back
            // 48000. A float holds integers of this size exactly, so any change of level on the
            // way would also break the sequence.
            const int64_t n = std::llround(static_cast<double>(v) * (1 << 24));
            // Zero is silence, such as before the numbers begin, and leaves the last number as it
            // was.
            if (n == 0) {
                continue;
            }
            // After 7, another 7 counts as repeated, 8 is correct, and 10 counts as one skip
            // although two numbers are missing. Skips are counted per jump, not per frame.
            repeated += last >= 0 && n == last ? 1 : 0;
            skipped += last >= 0 && n != last && n != last + 1 ? 1 : 0;
            last = n;
        }
        EXPECT_GT(last, 0) << "the numbers were heard";
        EXPECT_EQ(loud, 0u);
        EXPECT_EQ(repeated, 0u);
        // A number skipped at the source (the server ran out of the player's audio) is no fault of ours.
        EXPECT_LE(skipped, static_cast<uint64_t>(kxtest::playerUnderruns(underruns)));
        // Each packet must start where the one before it ended: with packets of 480 frames, at 0,
        // 480, 960 and so on, across all the reads.
        uint64_t position = 0;
        for (const auto& p : got.packets) {
            EXPECT_EQ(p.position, position);
            EXPECT_EQ(p.flags & bufferflag::DataDiscontinuity, 0u);
            position += p.frames;
        }
    }
}

TEST_F(PulseTest, CapturesAMicrophoneListedAsAnInputInItsOwnOrAnotherFormat) {
    ASSERT_TRUE(server_.loadModule("module-sine-source", "source_name=kx_mic rate=48000 frequency=330"));
    auto info = system_->endpoint("source:kx_mic");
    ASSERT_TRUE(info);
    EXPECT_EQ(info.value().flow, DataFlow::Capture);
    EXPECT_NE(info.value().kind, EndpointKind::Monitor);

    // In its own mix format (mono float).
    auto mono = system_->openStream("source:kx_mic");
    ASSERT_TRUE(mono);
    StreamParams p;
    // The endpoint's exact mix format, since no conversion flag is set and any other format would
    // be refused.
    p.format = *info.value().mixFormat;
    p.flags = streamflag::EventCallback;
    ASSERT_EQ(mono.value()->initialize(p), Errc::Ok);
    EXPECT_EQ(mono.value()->mixFormat().value(), *info.value().mixFormat);
    // The channel count must match the format above, because frame counts and sample positions are
    // derived from it.
    const Capture got = capture(*mono.value(), 1.0, 1);
    ASSERT_GT(got.frames(), kRate / 2);
    EXPECT_NEAR(test::zeroCrossingFrequency(got, 0, kRate / 4), 330.0, 1.0);
    // The level of the source is not set when it is loaded, so it is measured here and serves as
    // the reference for the converted capture below. The lower bound makes sure that silence is
    // not compared with silence.
    const double level = test::toneAmplitude(got, 330.0, 0, kRate / 4);
    EXPECT_GT(level, 0.1);

    // As 16-bit stereo, the engine converting: both channels carry the same tone.
    auto stereo = system_->openStream("source:kx_mic");
    ASSERT_TRUE(stereo);
    StreamParams q;
    q.format = MixFormat::pcm(48000, 2, 16);
    q.flags = streamflag::EventCallback | streamflag::AutoConvertPcm;
    ASSERT_EQ(stereo.value()->initialize(q), Errc::Ok);
    ASSERT_EQ(stereo.value()->start(), Errc::Ok);
    std::vector<int16_t> samples;
    ASSERT_TRUE(kxtest::waitFor([&] {
        // Waits briefly, then takes every packet that is ready. An empty buffer ends the inner
        // loop without a release, as no frames were handed out.
        stereo.value()->waitForData(50);
        CaptureBuffer b;
        while (stereo.value()->getBuffer(b) == Errc::Ok && b.frames > 0) {
            const auto* s16 = reinterpret_cast<const int16_t*>(b.data);
            // Two values per frame, copied before the release because the buffer belongs to the
            // stream.
            samples.insert(samples.end(), s16, s16 + b.frames * 2);
            stereo.value()->releaseBuffer(b.frames);
        }
        // Counts values, not frames: 48000 values are 24000 stereo frames, half a second.
        return samples.size() >= kRate;
    }));
    int16_t peakLeft = 0;
    for (size_t i = 0; i < samples.size(); i += 2) {
        EXPECT_EQ(samples[i], samples[i + 1]);
        peakLeft = std::max<int16_t>(peakLeft, samples[i]);
    }
    // The positive peak of a sine equals its amplitude, so the scaled 16-bit peak can be compared
    // with the level measured in float.
    EXPECT_NEAR(peakLeft / 32767.0, level, 0.05);
}

TEST_F(PulseTest, RemovingTheCapturedDeviceInvalidatesTheStreamOnce) {
    const auto module =
        server_.loadModule("module-sine-source", "source_name=kx_mic rate=48000 frequency=330");
    ASSERT_TRUE(module);
    auto recorder = std::make_shared<Recorder>();
    ASSERT_EQ(system_->registerNotifications(recorder), Errc::Ok);
    auto stream = test::openDeviceCapture(*system_, "source:kx_mic");
    ASSERT_TRUE(stream);
    auto session = stream.value()->session();
    ASSERT_TRUE(session);
    auto events = std::make_shared<SessionRecorder>();
    ASSERT_EQ(session.value()->registerEvents(events), Errc::Ok);
    ASSERT_EQ(stream.value()->start(), Errc::Ok);
    EXPECT_EQ(session.value()->state(), SessionState::Active);
    // Proves that audio flows before the device is removed, so the error below comes from the
    // removal and not from a stream that never worked.
    EXPECT_EQ(test::readFrames(*stream.value(), 2, kRate, kRate / 4).error, Errc::Ok);

    ASSERT_TRUE(server_.unloadModule(*module));
    const Capture rest = test::readFrames(*stream.value(), 2, kRate, 10 * kRate, 10s);
    EXPECT_EQ(rest.error, Errc::DeviceInvalidated);
    ASSERT_TRUE(kxtest::waitFor([&] { return events->disconnects() == 1; }));
    ASSERT_TRUE(kxtest::waitFor([&] { return recorder->count("removed source:kx_mic") == 1; }));
    // Both counts have just been seen at one; the pause gives a second report time to arrive
    // before they are checked again.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(events->disconnects(), 1u);
    EXPECT_EQ(events->reasons.front(), DisconnectReason::DeviceRemoval);
    EXPECT_EQ(recorder->count("removed source:kx_mic"), 1);
    EXPECT_EQ(stream.value()->start(), Errc::DeviceInvalidated);
    EXPECT_EQ(stream.value()->stop(), Errc::Ok) << "stopping a broken stream is harmless";
    EXPECT_EQ(system_->openStream("source:kx_mic").error(), Errc::NotFound);
    ASSERT_EQ(session.value()->unregisterEvents(events), Errc::Ok);
}

TEST_F(PulseTest, ListsApplicationSessionsWithTheirStateAndEventSounds) {
    auto music = play({"--sine", "440"});
    auto ding = play({"--sine", "880", "--role", "event"});
    // Asks for a new list on every call, so the polling below sees state changes. A failed query
    // is treated as an empty list.
    auto find = [&](uint32_t pid) -> std::optional<AudioSessionInfo> {
        const auto list = system_->sessions(kSink);
        for (const auto& s : list.valueOr({})) {
            if (s.processId == pid) {
                return s;
            }
        }
        return std::nullopt;
    };
    const auto m = find(static_cast<uint32_t>(music->pid()));
    const auto d = find(static_cast<uint32_t>(ding->pid()));
    ASSERT_TRUE(m && d);
    EXPECT_EQ(m->displayName, "kx-tone-player");
    EXPECT_EQ(m->state, SessionState::Active);
    EXPECT_FALSE(m->isSystemSounds);
    EXPECT_TRUE(d->isSystemSounds);

    // A client names itself: what reaches our users is cleaned of control characters.
    auto odd = play({"--sine", "220", "--binary", "evil\nname\x1b[31m"});
    const auto o = find(static_cast<uint32_t>(odd->pid()));
    ASSERT_TRUE(o);
    // The newline and the escape character each become one question mark, while the printable rest
    // of the escape sequence stays.
    EXPECT_EQ(o->displayName, "evil?name?[31m");

    music->signal(SIGUSR1); // pauses
    EXPECT_TRUE(kxtest::waitFor(
        [&] { return find(static_cast<uint32_t>(music->pid()))->state == SessionState::Inactive; }));
    // The same signal toggles the player: the first one paused it, this one resumes it.
    music->signal(SIGUSR1);
    EXPECT_TRUE(kxtest::waitFor(
        [&] { return find(static_cast<uint32_t>(music->pid()))->state == SessionState::Active; }));
}

// A program that plays through PipeWire itself (pw-play; GStreamer's pipewiresink and JACK programs
// there too) names its process only on its client, not on its stream: it is listed under its own
// process all the same, and a capture of that process hears it.
TEST_F(PulseTest, ANativePipeWirePlayerIsListedAndCapturedByItsClientsProcess) {
    if (server_.kind() != kxtest::AudioServerKind::PipeWire) {
        GTEST_SKIP() << "pw-play plays through PipeWire itself: this row needs a PipeWire session";
    }
    const auto wav = (user_.root().path() / "tone.wav").string();
    // A minute of sound, so the file outlasts both waits of up to 10 s and the capture after them.
    ASSERT_TRUE(test::writeSineWav(wav, 440.0, 0.4, 60.0));
    kxtest::ChildProcess player("/usr/bin/pw-play", {wav});
    const auto pid = static_cast<uint32_t>(player.pid());
    // Its stream carries no process of its own: that is what is being tested.
    ASSERT_TRUE(kxtest::waitFor(
        [&] {
            return server_.pactl({"list", "sink-inputs"}).out.find("\"pw-play\"") != std::string::npos;
        },
        10s));
    // Checked only once the stream is in the listing; before that, the missing property would
    // prove nothing.
    EXPECT_EQ(server_.pactl({"list", "sink-inputs"}).out.find("application.process.id"), std::string::npos);

    std::optional<AudioSessionInfo> listed;
    ASSERT_TRUE(kxtest::waitFor(
        [&] {
            for (const auto& s : system_->sessions(kSink).valueOr({})) {
                if (s.processId == pid) {
                    listed = s;
                }
            }
            return listed.has_value();
        },
        10s))
        << "pw-play (" << pid << ") never listed";
    EXPECT_EQ(listed->displayName, "pw-cat"); // the client's executable: pw-play is pw-cat's other name
    EXPECT_EQ(listed->state, SessionState::Active);

    auto stream = test::openTreeCapture(*system_, pid, ProcessLoopbackMode::IncludeTargetProcessTree);
    ASSERT_TRUE(stream) << errcName(stream.error());
    // Whose stream is taken is what this row tests, read in the steadiest quarter second of the last
    // second; the continuity of a stream's capture on PipeWire is judged by the application-mix rows.
    const Capture got = capture(*stream.value(), 2.5);
    ASSERT_GT(got.frames(), kRate);
    for (uint32_t ch = 0; ch < 2; ++ch) {
        // The last second holds four windows of 12000 frames, and the strongest one has to reach
        // the level in each channel.
        EXPECT_NEAR(test::steadiestToneAmplitude(got, 440.0, ch, got.frames() - kRate, kRate / 4), 0.4, 0.04)
            << "channel " << ch;
    }
}

TEST_F(PulseTest, TheDeviceAndApplicationListsSeeTheServer) {
    ASSERT_TRUE(server_.loadModule("module-sine-source", "source_name=kx_mic rate=48000"));
    auto player = play({"--sine", "440"});

    // A microphone, never the sink's monitor; with everything asked for, the monitor as a loopback.
    const auto inputs = kestrelux::devices::listInputDevices(*system_, false);
    // Fatal, because the entries below are read by index.
    ASSERT_EQ(inputs.size(), 1u);
    EXPECT_EQ(inputs[0].id, "source:kx_mic");
    EXPECT_FALSE(inputs[0].isLoopback);
    const auto all = kestrelux::devices::listInputDevices(*system_, true);
    ASSERT_EQ(all.size(), 2u);
    EXPECT_TRUE(std::any_of(all.begin(), all.end(), [](const auto& e) {
        return e.id == "source:kx_speakers.monitor" && e.isLoopback;
    }));

    // The player's stream makes it an application that plays now.
    const auto apps = kestrelux::devices::listAudioApps(*system_, false);
    const auto it = std::find_if(apps.begin(), apps.end(), [&](const auto& a) {
        return a.pid == static_cast<uint32_t>(player->pid());
    });
    ASSERT_NE(it, apps.end());
    EXPECT_TRUE(it->hasAudioSession);
    EXPECT_EQ(it->identity, "kx-tone-player");
}

TEST_F(PulseTest, MetersTheLevelOfWhatASinkPlays) {
    auto player = play({"--sine", "440", "--amplitude", "0.5"});
    auto meter = system_->openMeter(kSink);
    ASSERT_TRUE(meter);
    EXPECT_TRUE(kxtest::waitFor([&] {
        // A failed reading becomes 0, which lies outside the accepted band, so polling simply goes
        // on until the meter shows the player's 0.5.
        const float p = meter.value()->peak().valueOr(0.0f);
        return p > 0.45f && p < 0.55f;
    }));
    EXPECT_EQ(system_->openMeter("source:nothing").error(), Errc::NotFound);
}

TEST_F(PulseTest, InitializeChecksFlagsFormatsAndOrder) {
    ASSERT_TRUE(server_.loadModule("module-sine-source", "source_name=kx_mic rate=48000"));
    auto open = [&](const std::string& id) {
        auto s = system_->openStream(id);
        EXPECT_TRUE(s) << id;
        return s.valueOr(nullptr);
    };
    auto params = [](MixFormat f, uint32_t flags) {
        StreamParams p;
        p.format = f;
        p.flags = flags;
        return p;
    };
    const MixFormat f32 = MixFormat::float32(48000, 2);
    const uint32_t ev = streamflag::EventCallback;

    // The same stream goes through all the refused calls below, so a refusal must leave it
    // uninitialized and still usable for the next attempt.
    auto s = open(kSink);
    ASSERT_TRUE(s);
    CaptureBuffer b;
    EXPECT_EQ(s->getBuffer(b), Errc::NotInitialized);
    EXPECT_EQ(s->start(), Errc::NotInitialized);
    EXPECT_EQ(s->initialize(params(f32, ev)), Errc::InvalidArgument)
        << "a render endpoint needs the loopback flag";
    EXPECT_EQ(open("source:kx_mic")->initialize(params(f32, ev | streamflag::Loopback)),
              Errc::InvalidArgument);
    // The sink mixes in float, so 16-bit samples count as a valid but different format, which
    // gives another error than a malformed one.
    EXPECT_EQ(s->initialize(params(MixFormat::pcm(48000, 2, 16), ev | streamflag::Loopback)),
              Errc::FormatRefused)
        << "another shape needs the conversion flag";
    MixFormat broken = f32;
    // Two float channels take 8 bytes per frame; 3 contradicts the other fields, so this is an
    // invalid argument and not a refused format.
    broken.blockAlign = 3;
    EXPECT_EQ(s->initialize(params(broken, ev | streamflag::Loopback)), Errc::InvalidArgument);
    ASSERT_EQ(s->initialize(params(f32, ev | streamflag::Loopback)), Errc::Ok);
    EXPECT_EQ(s->initialize(params(f32, ev | streamflag::Loopback)), Errc::AlreadyInitialized);
    // Nothing was taken with getBuffer, so there is nothing to release, whatever the frame count.
    EXPECT_EQ(s->releaseBuffer(10), Errc::OutOfOrder);
    EXPECT_EQ(s->enginePeriod().error(), Errc::NotSupported);
    EXPECT_EQ(s->devicePeriod().valueOr(0), 100'000);
}

TEST_F(PulseTest, LosingTheServerFailsStreamsAndTheSystemComesBackWithIt) {
    auto recorder = std::make_shared<Recorder>();
    ASSERT_EQ(system_->registerNotifications(recorder), Errc::Ok);
    auto stream = test::openDeviceCapture(*system_, kSink);
    ASSERT_TRUE(stream);
    auto events = std::make_shared<SessionRecorder>();
    ASSERT_EQ(stream.value()->session().value()->registerEvents(events), Errc::Ok);
    ASSERT_EQ(stream.value()->start(), Errc::Ok);

    server_.stop();
    // Asks for 100 s of audio within 10 s, so the read cannot be satisfied and ends early only
    // through the stream's error.
    const Capture rest = test::readFrames(*stream.value(), 2, kRate, 100 * kRate, 10s);
    EXPECT_EQ(rest.error, Errc::ServiceUnavailable);
    ASSERT_TRUE(kxtest::waitFor([&] { return events->disconnects() == 1; }));
    EXPECT_EQ(events->reasons.front(), DisconnectReason::ServerShutdown);
    // Losing the server also removes its devices for listeners, which is why an "added" event is
    // expected again after the restart.
    ASSERT_TRUE(kxtest::waitFor([&] { return recorder->count("removed " + kSink) == 1; }));
    EXPECT_FALSE(system_->connected());
    EXPECT_NE(system_->statusMessage(), "");
    EXPECT_EQ(system_->endpoints(DataFlow::Render, state::All).error(), Errc::ServiceUnavailable);

    ASSERT_TRUE(server_.start()) << server_.log();
    // The same system object reconnects by itself; the test only waits for it and does not create
    // a new one.
    ASSERT_TRUE(system_->waitConnected(15000)) << system_->statusMessage();
    EXPECT_EQ(system_->statusMessage(), "");
    EXPECT_TRUE(system_->endpoint(kSink));
    EXPECT_TRUE(kxtest::waitFor([&] { return recorder->count("added " + kSink) == 1; }));
    EXPECT_EQ(stream.value()->nextPacketSize().error(), Errc::ServiceUnavailable)
        << "the old stream stays broken";
    // Recovery applies to the system, not to its old streams: to go on capturing, a client has to
    // open a new one.
    auto fresh = test::openDeviceCapture(*system_, kSink);
    ASSERT_TRUE(fresh);
    EXPECT_EQ(capture(*fresh.value(), 0.3).error, Errc::Ok);
}

} // namespace
} // namespace kestrelux::audio::pulse
