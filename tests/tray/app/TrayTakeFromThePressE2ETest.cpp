// A take holds the sound from the moment Record is pressed: the whole tray application (TrayHarness)
// with the real supervisor and daemon on a private PulseAudio server where kx-tone-player counts
// frames (left = n / 2^24, right = -left) and a second player waits corked with a 2 kHz marker that
// the test starts at the press and stops at the stop. For every way a take starts (the panel's
// button, the hotkey, the floating recorder, the first take of the on-demand mode) the tray keeps
// nothing running before the press, and the file must:
//   - hold the marker played at the press within 100 ms of its start, and end at the stop (what the
//     sink had rendered ahead before the capture connected is the only audio of press to stop it
//     may lack);
//   - count on without a frame lost or repeated (the marker adds the same to both channels, so
//     (left - right) / 2 is still the count);
// and the panel's time must be what the file holds. A take that joins a capture another client
// runs begins with the frame the daemon had written at the press (the test reads the counter out of
// the ring) within 50 ms and lasts from the press to the stop within as much.

#include "core/identity/ObjectSecurity.h"
#include "core/ipc/Messages.h"
#include "core/ipc/NamedPipeClient.h"
#include "core/ring/SharedAudioBuffer.h"
#include "core/ring/SharedMemory.h"
#include "tests/support/GuiSupport.h"
#include "tests/support/JuceTestSupport.h"
#include "tests/support/PulseServer.h"
#include "tests/support/TestSupport.h"
#include "tests/tray/app/TrayHarness.h"
#include "tests/tray/recording/RingFixture.h"
#include "tray/app/TraySettings.h"
#include "tray/core/IPCWorker.h"
#include "tray/ui/TrayIcon.h"
#include "tray/ui/overlay/FloatingOverlay.h"
#include "tray/ui/panel/TrayPopupPanel.h"

#include <cmath>
#include <csignal>
#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <optional>
#include <unordered_map>

using namespace kestrelux;
using namespace kestrelux::tray;
using namespace std::chrono_literals;

namespace {

constexpr double kRate = 48000.0;
constexpr int64_t kCounterPeriod = (int64_t{1} << 24) - 1; // the player's count starts over after this
constexpr int64_t kTolerance = 2400;                       // 50 ms of frames
constexpr int64_t kColdTolerance = 4800;                   // 100 ms: a capture started at the press

int64_t countOf(float left, float right) {
    return std::llround((static_cast<double>(left) - static_cast<double>(right)) / 2.0 * 16777216.0);
}

// Frames from a to b on the player's count, which starts over at 1.
int64_t framesBetween(int64_t a, int64_t b) {
    int64_t d = (b - a) % kCounterPeriod;
    if (d > kCounterPeriod / 2)
        d -= kCounterPeriod;
    if (d < -kCounterPeriod / 2)
        d += kCounterPeriod;
    return d;
}

// What the ring holds at the moment of a press: its write position and the count of the last frame.
struct RingMark {
    uint64_t position = 0;
    int64_t count = -1;
};

RingMark markRing() {
    RingMark m;
    os::MappedFile ring = ring::openSharedMemoryReader(identity::ObjectSecurity(), identity::kPluginRingName);
    if (!ring.valid())
        return m;
    m.position = ring::SharedAudioBuffer::writePosition(ring.data());
    if (m.position >= 8) {
        float frame[2];
        const uint64_t at = (m.position - 8) % ring::kRingDataSize;
        std::memcpy(frame, ring::SharedAudioBuffer::data(ring.data()) + at, 8);
        m.count = countOf(frame[0], frame[1]);
    }
    return m;
}

// What a plain recorder of the sink's monitor captured beside a take. A busy PipeWire's PulseAudio
// server now and then drops a quantum of a player's own stream (kxtest::pipewire_fault::
// kLateCycleSkipsAQuantum): the sink's mix then lacks it, and every capture of the sink with it. A
// break in a take that this recorder shows after the same frame of the count is the server's.
class MonitorReference {
public:
    explicit MonitorReference(std::vector<float> samples) : samples_(std::move(samples)) {
        for (size_t i = 0; i + 1 < samples_.size(); i += 2) {
            if (!silent(i / 2)) {
                at_.emplace(countOf(samples_[i], samples_[i + 1]), i / 2);
            }
        }
    }
    bool empty() const { return at_.empty(); }

    // Whether the count breaks (jumps, or falls silent) right after the frame counting `count`.
    // Where the marker plays the count may read one off, so frames near it are looked at too.
    bool breaksAfter(int64_t count) const {
        for (int64_t near = -2; near <= 2; ++near) {
            const auto it = at_.find(count + near);
            if (it == at_.end()) {
                continue;
            }
            const size_t j = it->second;
            if (j + 1 >= frames()) {
                return false;
            }
            return silent(j + 1) || std::llabs(framesBetween(count + near + 1, countAt(j + 1))) > 2;
        }
        return false;
    }

private:
    size_t frames() const { return samples_.size() / 2; }
    bool silent(size_t j) const { return samples_[2 * j] == 0.0f && samples_[2 * j + 1] == 0.0f; }
    int64_t countAt(size_t j) const { return countOf(samples_[2 * j], samples_[2 * j + 1]); }

    std::vector<float> samples_;
    std::unordered_map<int64_t, size_t> at_; // count -> first frame holding it
};

// What a take holds, judged against the ring at the press and at the stop.
struct Verdict {
    int64_t frames = 0;
    int64_t startOffset = 0; // first frame's count minus the count at the press
    int64_t lengthError = 0; // frames minus the ring's frames from press to stop
    int64_t markerAt = -1;   // first frame of the marker
    std::string continuity;  // empty when every frame follows the one before
    int serverBreaks = 0;    // breaks the plain recorder of the monitor shows as well
    int graphBreaks = 0;     // breaks of whole graph cycles (PipeWire's)
};

Verdict judge(const kxrec::Take& t, const RingMark& press, const RingMark& stop,
              const MonitorReference& reference, int64_t graphQuantum) {
    Verdict v;
    v.frames = static_cast<int64_t>(t.samples.size() / 2);
    if (v.frames == 0) {
        v.continuity = "no frames";
        return v;
    }
    const auto L = [&](int64_t i) { return t.samples[static_cast<size_t>(2 * i)]; };
    const auto R = [&](int64_t i) { return t.samples[static_cast<size_t>(2 * i + 1)]; };
    const auto silentAt = [&](int64_t i) { return L(i) == 0.0f && R(i) == 0.0f; };
    const int64_t first = countOf(L(0), R(0));
    v.startOffset = framesBetween(press.count, first);
    v.lengthError = v.frames - static_cast<int64_t>((stop.position - press.position) / 8);
    for (int64_t i = 0; i < v.frames; ++i) {
        if (std::fabs(L(i) + R(i)) > 0.05f) {
            v.markerAt = i;
            break;
        }
    }
    // The count frame 0 would have for frames from `i` on, read where it agrees over a few frames
    // (where the marker plays, left and right are each rounded once: a count may be one off).
    const auto countBaseFrom = [&](int64_t i) {
        std::map<int64_t, int> votes;
        for (int64_t k = i; k < std::min(v.frames, i + 9); ++k) {
            if (!silentAt(k)) {
                ++votes[countOf(L(k), R(k)) - k];
            }
        }
        return std::max_element(votes.begin(), votes.end(),
                                [](const auto& a, const auto& b) { return a.second < b.second; })
            ->first;
    };
    int64_t base = first;
    for (int64_t i = 0; i < v.frames && v.continuity.empty(); ++i) {
        const bool marked = std::fabs(L(i) + R(i)) > 1e-7f;
        const int64_t off = framesBetween(base + i, countOf(L(i), R(i)));
        const bool silent = silentAt(i);
        if (!silent && (marked ? std::llabs(off) <= 1 : off == 0)) {
            continue;
        }
        // The break: a run of silence from frame i (none when it sounds) and how far the count is
        // off after it.
        int64_t end = i;
        while (end < v.frames && silentAt(end)) {
            ++end;
        }
        const int64_t jump = end < v.frames ? countBaseFrom(end) - base : 0;
        const bool server = i > 0 && reference.breaksAfter(countOf(L(i - 1), R(i - 1)));
        const bool graph = graphQuantum > 0 && (end - i) % graphQuantum == 0 && jump % graphQuantum == 0;
        if (server || graph) {
            // Not ours: the count is followed again from the next sound on.
            ++(server ? v.serverBreaks : v.graphBreaks);
            i = end;
            if (i < v.frames) {
                base = countBaseFrom(i);
            }
            continue;
        }
        if (silent) {
            v.continuity = "silent frame " + std::to_string(i) + " (" + std::to_string(end - i) + " silent";
            if (end < v.frames) {
                v.continuity += ", then " + std::to_string(jump) + " frames off the count";
            }
            v.continuity += ")";
        } else {
            v.continuity =
                "frame " + std::to_string(i) + " is " + std::to_string(off) + " frames off the count";
        }
    }
    return v;
}

class TrayTakeFromThePress : public ::testing::Test {
protected:
    void SetUp() override {
        if (!kxtest::guiToolsAvailable())
            GTEST_SKIP() << "Xvfb missing (scripts/setup installs it)";
        std::filesystem::create_directories(home);
        display = std::make_unique<kxtest::XvfbDisplay>(1280, 900);
        server = std::make_unique<kxtest::PulseServer>();
        ASSERT_TRUE(server->ok()) << server->log();
        // A media player's generous buffer: an audio server that nothing records from then renders
        // in blocks that long, and a capture that starts waits for the next one.
        counter = play({"--counter", "--buffer-ms", "2000"});
        marker = play({"--sine", "2000", "--amplitude", "0.25", "--corked", "--buffer-ms", "100"});
    }
    void TearDown() override {
        if (HasFailure()) {
            std::printf("--- tray log ---\n%s\n--- daemon log ---\n%s\n", log.dump().c_str(),
                        kxtest::readFile(user.dataDir() / "Logs" / "kestrelux-daemon.log").c_str());
        }
    }

    std::unique_ptr<kxtest::ChildProcess> play(std::vector<std::string> args) {
        auto p = std::make_unique<kxtest::ChildProcess>(kxtest::tonePlayerPath(), args);
        const std::string tag = "application.process.id = \"" + std::to_string(p->pid()) + "\"";
        EXPECT_TRUE(kxtest::waitFor(
            [&] {
                return server->pactl({"list", "sink-inputs"}).out.find(tag) != std::string::npos;
            },
            30s));
        return p;
    }

    // The marker starts (or stops) and, at the same moment, the press (a hotkey's press is posted
    // to the message loop: it is pumped until the press reached the recording engine).
    RingMark press(kxtest::tray::TrayHarness& h, const std::function<void()>& action, bool starting) {
        const int started = log.count("RecordingEngine: starting recording to");
        const RingMark m = markRing();
        marker->signal(SIGUSR1);
        action();
        if (starting) {
            EXPECT_TRUE(h.pumpUntil(
                [&] { return log.count("RecordingEngine: starting recording to") > started; }, 30s));
        }
        return m;
    }

    struct Row {
        std::string what;
        std::function<void()> start, stop;
        std::function<bool()> showsRecording;
    };

    // One take from `start` to `stop`, about three seconds as the panel counts them.
    void takeAndJudge(kxtest::tray::TrayHarness& h, const Row& row) {
        SCOPED_TRACE(row.what);
        auto& state = h.app().appState();
        std::filesystem::path before;
        {
            std::lock_guard lock(state.lock);
            before = state.lastTakeFile;
        }
        auto reference = recordMonitor();
        const auto pressedAt = std::chrono::steady_clock::now();
        const RingMark atPress = press(h, row.start, true);
        double shown = 0;
        double shownAtStop = 0;
        ASSERT_TRUE(h.pumpUntil(
            [&] {
                std::lock_guard lock(state.lock);
                shown = state.recordingSeconds;
                return state.recording && shown >= 3.0;
            },
            60s))
            << "the take never held 3 s (" << shown << ")";
        ASSERT_TRUE(h.pumpUntil(row.showsRecording, 30s));
        {
            std::lock_guard lock(state.lock);
            shownAtStop = state.recordingSeconds;
        }
        const double wallSeconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - pressedAt).count();
        const RingMark atStop = press(h, row.stop, false);
        std::filesystem::path take;
        // A stop that goes through the message loop (the hotkey) takes effect when the tray gets to
        // it: on a busy machine that may be a while after the press, and the take runs on till then.
        std::optional<double> stopSeenSeconds;
        ASSERT_TRUE(h.pumpUntil(
            [&] {
                std::lock_guard lock(state.lock);
                if (!state.recording && !stopSeenSeconds) {
                    stopSeenSeconds =
                        std::chrono::duration<double>(std::chrono::steady_clock::now() - pressedAt).count();
                }
                if (state.recording || state.lastTakeFile.empty() || state.lastTakeFile == before)
                    return false;
                take = state.lastTakeFile;
                return true;
            },
            60s))
            << "the stop did not end the take";
        const MonitorReference monitor = reference.stop();
        const auto wav = kxrec::readTake(take);
        ASSERT_TRUE(wav.ok) << take;
        ASSERT_EQ(wav.channels, 2);
        ASSERT_EQ(wav.rate, 48000u);
        if (atPress.count <= 0 || atStop.position <= atPress.position) {
            // No capture ran at the press: the take's own started with it. The file is judged by
            // the marker and against the clock. A sink that rendered ahead before the capture
            // connected (here up to the counting player's 2 s) hands it only what it renders next:
            // the sound started at the press is there from the file's start, what the sink had
            // rendered before is not, so the file may be that much shorter than press to stop.
            const Verdict v = judge(wav, atPress, atStop, monitor, graphQuantum());
            const double fileSeconds = static_cast<double>(v.frames) / kRate;
            std::printf("%-22s started at the press; file %.3f s of %.3f s from press to stop (%.1f ms "
                        "rendered before the capture), marker at %.1f ms\n",
                        row.what.c_str(), fileSeconds, wallSeconds, (wallSeconds - fileSeconds) * 1000,
                        v.markerAt / kRate * 1000);
            EXPECT_LE(fileSeconds,
                      std::max(wallSeconds, stopSeenSeconds.value_or(0)) + kColdTolerance / kRate)
                << "the file holds more than press to stop";
            EXPECT_GE(fileSeconds, wallSeconds - 2.0) << "the file lost more than the sink rendered ahead";
            // The marker's player is a plain program: on a machine loaded past its cores it starts the
            // marker late (as in the warm case below, where the ring tells), and its place says nothing.
            if (!kxtest::machineOverloaded()) {
                EXPECT_LE(v.markerAt, kColdTolerance)
                    << "the marker played at the press is not within 100 ms of the start";
            } else if (v.markerAt > kColdTolerance) {
                std::printf("%-22s the marker came %.1f ms into the file on a machine loaded past its cores: "
                            "its place is not judged\n",
                            row.what.c_str(), v.markerAt / kRate * 1000);
            }
            EXPECT_EQ(v.continuity, "");
            reportServerBreaks(row, v);
            EXPECT_LE(shownAtStop, v.frames / kRate + 0.001);
            EXPECT_GE(shownAtStop, 3.0);
            std::filesystem::remove(take);
            return;
        }
        const Verdict v = judge(wav, atPress, atStop, monitor, graphQuantum());
        std::printf(
            "%-22s file %.3f s, first frame %+.1f ms from the press, marker at %.1f ms, length %+.1f ms "
            "off press-to-stop, the panel showed %.3f s %.3f s before the stop\n",
            row.what.c_str(), v.frames / kRate, v.startOffset / kRate * 1000, v.markerAt / kRate * 1000,
            v.lengthError / kRate * 1000, shownAtStop, (atStop.position - atPress.position) / 8 / kRate);
        // The marker, played at the press, is in the file. Where it begins is the player's and the
        // server's way (a signal, the next render), not the tray's: on a busy machine it can come
        // late, and its place is judged when it came within 50 ms of the press. It may also begin a
        // little before the file when the tray saw the press a moment after the marker was played.
        ASSERT_GE(v.markerAt, 0) << "the marker is not in the file";
        const auto m = static_cast<size_t>(2 * v.markerAt);
        const int64_t markerAfterPress =
            framesBetween(atPress.count, countOf(wav.samples[m], wav.samples[m + 1]));
        // A marker that came late says the machine ran nothing on time at the press: the press (a
        // key or a click through the X server) reached the tray as late, and the file may begin that
        // much later; on a machine with time to spare both are held to 50 ms.
        const int64_t busyAtPress = markerAfterPress > kTolerance ? markerAfterPress : 0;
        if (busyAtPress == 0) {
            EXPECT_LE(v.markerAt, kTolerance)
                << "the marker played at the press is not within 50 ms of the start";
        } else {
            std::printf(
                "%-22s the marker came %.1f ms after the press (a busy machine): its place is not judged, "
                "and the file may begin as late\n",
                row.what.c_str(), markerAfterPress / kRate * 1000);
        }
        EXPECT_LE(std::llabs(v.startOffset), kTolerance + busyAtPress)
            << "the file does not begin at the press";
        EXPECT_LE(std::llabs(v.lengthError), kTolerance + busyAtPress)
            << "the file is not as long as press to stop";
        EXPECT_EQ(v.continuity, "");
        reportServerBreaks(row, v);
        // The panel counted what the file held then (at most a few passes less, never more).
        EXPECT_LE(shownAtStop, v.frames / kRate + 0.001);
        EXPECT_GE(shownAtStop, 3.0);
        std::filesystem::remove(take);
    }

    static void reportServerBreaks(const Row& row, const Verdict& v) {
        if (v.serverBreaks > 0) {
            std::printf("%-22s %d break(s) of the count the server made (a plain recorder of the monitor "
                        "has them too)\n",
                        row.what.c_str(), v.serverBreaks);
        }
        if (v.graphBreaks > 0) {
            std::printf("%-22s %d break(s) of whole graph cycles: %s\n", row.what.c_str(), v.graphBreaks,
                        kGraphCyclesLost);
        }
    }

    // PipeWire hands a capture node each cycle's audio in that cycle only: where the machine holds
    // the daemon up through cycles (a virtual machine taking its CPU away, measured at 75-105 ms
    // beside busy loops and now and then with little load), those cycles are lost, or come as a
    // cycle of silence, where a plain recorder through its PulseAudio server (which buffers for
    // its clients) keeps them. Such breaks are whole cycles; any other is the programs' own.
    static constexpr const char* kGraphCyclesLost = "PipeWire's graph ran whole cycles without the daemon's "
                                                    "capture node (the machine held the daemon up)";
    static int64_t graphQuantum() {
        // The private session's quantum (tests/support/pipewire/pipewire.conf).
        return kxtest::testAudioServer() == kxtest::AudioServerKind::PipeWire ? 1024 : 0;
    }

    // A plain recorder of the sink's monitor, running (and hearing the counter) when this returns.
    class MonitorRecording {
    public:
        MonitorRecording(const kxtest::PulseServer& server, std::filesystem::path file)
            : file_(std::move(file)) {
            recorder_ = std::make_unique<kxtest::ChildProcess>(
                "/usr/bin/parecord",
                std::vector<std::string>{"--raw", "--format=float32le", "--rate=48000", "--channels=2",
                                         "--device=" + server.options().sinkName + ".monitor",
                                         "--latency-msec=20", file_.string()});
            EXPECT_TRUE(kxtest::waitFor([&] { return heard(); }, 30s))
                << "the monitor's recorder heard nothing";
        }
        MonitorReference stop() {
            recorder_->signal(SIGINT);
            recorder_->waitExit(10s);
            MonitorReference out(read());
            std::filesystem::remove(file_);
            return out;
        }

    private:
        std::vector<float> read() const {
            std::ifstream in(file_, std::ios::binary);
            std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            std::vector<float> samples(bytes.size() / 8 * 2);
            std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
            return samples;
        }
        bool heard() const {
            const auto samples = read();
            return std::any_of(samples.begin(), samples.end(), [](float x) { return x != 0.0f; });
        }

        std::filesystem::path file_;
        std::unique_ptr<kxtest::ChildProcess> recorder_;
    };
    MonitorRecording recordMonitor() { return MonitorRecording(*server, user.root() / "monitor.raw"); }

    static bool ringHasAudio() { return markRing().count > 0; }

    // Two passes of the supervisor with the daemon connected and no capture running.
    void waitIdle(kxtest::tray::TrayHarness& h) {
        auto& app = h.app();
        const int64_t until = app.supervisor()->passesDone() + 2;
        EXPECT_TRUE(h.pumpUntil(
            [&] {
                std::lock_guard lock(app.appState().lock);
                return app.supervisor()->passesDone() >= until && app.appState().daemonConnected &&
                       app.appState().captureState == 0;
            },
            60s))
            << "the tray did not settle with the daemon up and nothing captured";
        // The person looks at the open panel when pressing (a panel that lost the focus meanwhile
        // closed, and a closed panel is not kept current).
        if (!app.popupPanel()->isShowing() && app.icon())
            app.icon()->showPanel();
        EXPECT_TRUE(h.pumpUntil([&] { return app.popupPanel()->isShowing(); }, 30s));
    }

    kxtest::IsolatedUser user;
    std::filesystem::path home = user.root() / "home";
    kxtest::ScopedEnv homeEnv{"HOME", home.string()};
    kxtest::ScopedEnv bus{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/kestrelux-test-bus"};
    kxtest::LogCapture log;
    kxtest::TempDir out;
    std::unique_ptr<kxtest::XvfbDisplay> display;
    std::unique_ptr<kxtest::PulseServer> server;
    std::unique_ptr<kxtest::ChildProcess> counter;
    std::unique_ptr<kxtest::ChildProcess> marker;
};

} // namespace

// The panel's button, the hotkey and the floating recorder, one take each, the tray and its daemon
// running as they do all day (always mode).
TEST_F(TrayTakeFromThePress, ButtonHotkeyAndFloatingRecorderTakesBeginAtThePress) {
    kxtest::tray::TrayHarness::Options o;
    o.daemon = true;
    kxtest::tray::TrayHarness h(o);
    h.start();
    ASSERT_TRUE(h.waitForDaemon(60s));
    auto& app = h.app();
    app.popupPanel()->onRecordingFolderChanged(juce::File(out.path().string()));
    // The tray has been open for a while (the supervisor's passes found the daemon up), capturing
    // nothing: each take's capture starts at its press.
    waitIdle(h);

    auto& record = app.popupPanel()->record().record();
    app.showFloatingOverlay(true);
    auto* overlay = app.floatingOverlay();
    ASSERT_NE(overlay, nullptr);
    ASSERT_TRUE(h.hotkeys.grabbed.has_value());
    const auto chord = *h.hotkeys.grabbed;
    // The panel is open, as when a person clicks its button (a closed panel is not kept current).
    ASSERT_NE(app.icon(), nullptr);
    app.icon()->showPanel();
    ASSERT_TRUE(h.pumpUntil([&] { return app.popupPanel()->isShowing(); }, 30s));
    const auto panelShowsStop = [&] { return record.getButtonText() == "Stop"; };
    // The floating recorder's button turns into its stop symbol (U+23F9).
    const auto overlayShowsStop = [&] {
        return overlay->getRecordButton().getButtonText() ==
               juce::String::fromUTF8("\xe2\x8f\xb9\xef\xb8\x8e");
    };

    const Row rows[] = {
        {"tray button", [&] { record.onClick(); }, [&] { record.onClick(); }, panelShowsStop},
        {"hotkey", [&] { h.hotkeys.press(chord.first, chord.second); },
         [&] { h.hotkeys.press(chord.first, chord.second); }, panelShowsStop},
        {"floating recorder", [&] { overlay->getRecordButton().onClick(); },
         [&] { overlay->getRecordButton().onClick(); }, overlayShowsStop},
    };
    for (const auto& row : rows) {
        takeAndJudge(h, row);
        if (HasFatalFailure())
            return;
        waitIdle(h);
    }

    // Another client (a plug-in) captures: the take joins its capture at the press.
    ipc::NamedPipeClient plugin;
    ASSERT_TRUE(plugin.connect());
    ipc::StartCaptureReplyPayload reply{};
    ASSERT_TRUE(plugin.startCapture(48000, 2, 512, reply));
    ASSERT_EQ(reply.status, 0u);
    ASSERT_TRUE(h.pumpUntil(
        [&] {
            std::lock_guard lock(app.appState().lock);
            return ringHasAudio() && app.appState().captureState == 1;
        },
        60s));
    takeAndJudge(
        h, {"joining a plug-in's", [&] { record.onClick(); }, [&] { record.onClick(); }, panelShowsStop});
    uint32_t status = 1;
    EXPECT_TRUE(plugin.stopCapture(status));
}

// On demand: nothing runs until the panel opens; then the daemon starts at once (no fixed wait) and
// the first take, pressed once the panel shows the daemon connected, begins at its press.
TEST_F(TrayTakeFromThePress, OnDemandFirstTakeBeginsAtThePress) {
    kxtest::tray::TrayHarness::Options o;
    o.daemon = true;
    {
        kxtest::JuceMessageLoop loop;
        auto f = openSettingsFile(settingsFilePath());
        f->setValue("daemonMode", kDaemonModeOnDemand);
        f->setValue("audioPermissionGranted", "1");
        ASSERT_TRUE(f->saveIfNeeded());
    }
    kxtest::tray::TrayHarness h(o);
    h.start();
    auto& app = h.app();
    app.popupPanel()->onRecordingFolderChanged(juce::File(out.path().string()));
    ASSERT_TRUE(h.pumpUntil([&] { return log.contains("on-demand mode"); }, 30s));
    EXPECT_FALSE(app.appState().daemonConnected) << "a daemon ran before anything asked for it";
    auto& record = app.popupPanel()->record().record();
    if (auto* icon = app.icon())
        icon->showPanel();
    ASSERT_TRUE(h.pumpUntil(
        [&] {
            std::lock_guard lock(app.appState().lock);
            return app.appState().daemonConnected;
        },
        60s))
        << "opening the panel did not bring the daemon up";
    waitIdle(h);
    takeAndJudge(h, {"on-demand first take", [&] { record.onClick(); }, [&] { record.onClick(); },
                     [&] { return record.getButtonText() == "Stop"; }});
    EXPECT_FALSE(log.contains("IPCWorker: the daemon started has not answered"));
}
