// "Kestrelux Input" as the driver host publishes it, on a private server of either kind: PulseAudio's
// pipe source there, a source node of our own on PipeWire. Recorders are plain libpulse clients, so
// the rows see what any recording program gets. The ring the PipeWire node reads is checked alone.

#include "driver/host/InputBackend.h"
#include "platform/audio/pipewire/PipeWireLoop.h"
#include "platform/audio/pipewire/PipeWireVirtualSource.h"
#include "platform/audio/pulse/PulseVirtualSource.h"
#include "tests/support/PulseServer.h"
#include "tests/support/TestSupport.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <gtest/gtest.h>
#include <mutex>
#include <numeric>
#include <optional>
#include <pulse/pulseaudio.h>
#include <spa/node/command.h>
#include <thread>
#include <vector>

namespace kestrelux {
namespace {

using namespace std::chrono_literals;
using audio::RecordingCounts;
using audio::pipewire::SourceRing;

// ---- the ring the node's cycles read

std::vector<int32_t> counterFrames(int32_t from, std::size_t frames) {
    std::vector<int32_t> out(frames * 2);
    for (std::size_t f = 0; f < frames; ++f) {
        out[2 * f] = from + static_cast<int32_t>(f);
        out[2 * f + 1] = -(from + static_cast<int32_t>(f));
    }
    return out;
}

TEST(SourceRingTest, FramesComeOutInOrderAcrossTheWrapAndAWriteThatDoesNotFitIsRefusedWhole) {
    SourceRing ring(100);
    int32_t next = 1;
    int32_t expected = 1;
    std::vector<int32_t> out(2 * 100);
    // Writes of 30 and reads of 25 walk the positions round the 100-frame ring several times.
    for (int round = 0; round < 20; ++round) {
        const auto block = counterFrames(next, 30);
        if (ring.write(block.data(), 30)) {
            next += 30;
        } else {
            EXPECT_GT(ring.fill(), 70u) << "refused with room for it";
        }
        const std::size_t got = ring.read(out.data(), 25);
        for (std::size_t f = 0; f < got; ++f) {
            ASSERT_EQ(out[2 * f], expected) << "round " << round;
            ASSERT_EQ(out[2 * f + 1], -expected);
            ++expected;
        }
    }
    // Full: one frame more is refused and nothing of it is taken.
    while (ring.write(counterFrames(next, 1).data(), 1)) {
        ++next;
    }
    EXPECT_EQ(ring.fill(), 100u);
    EXPECT_FALSE(ring.write(counterFrames(next, 1).data(), 1));
    EXPECT_EQ(ring.read(out.data(), 100), 100u);
    EXPECT_EQ(out[0], expected);
    EXPECT_EQ(out[2 * 99], next - 1);
}

TEST(SourceRingTest, ADiscardThrowsAwayWhatWasWrittenBeforeItOnly) {
    SourceRing ring(64);
    ASSERT_TRUE(ring.write(counterFrames(1, 40).data(), 40));
    ring.discardAll();
    ASSERT_TRUE(ring.write(counterFrames(1000, 10).data(), 10));
    EXPECT_EQ(ring.fill(), 10u);
    std::vector<int32_t> out(2 * 64);
    ASSERT_EQ(ring.read(out.data(), 64), 10u);
    EXPECT_EQ(out[0], 1000);
    // The room of the discarded frames is free again.
    EXPECT_TRUE(ring.write(counterFrames(2000, 64).data(), 64));
}

TEST(SourceRingTest, AWriterAndAReaderOnTwoThreadsPassEveryFrameOnce) {
    SourceRing ring(256);
    constexpr int32_t kFrames = 200'000;
    std::thread writer([&] {
        int32_t next = 1;
        while (next <= kFrames) {
            const std::size_t n = std::min<std::size_t>(48, static_cast<std::size_t>(kFrames - next + 1));
            if (ring.write(counterFrames(next, n).data(), n)) {
                next += static_cast<int32_t>(n);
            } else {
                std::this_thread::yield();
            }
        }
    });
    std::vector<int32_t> out(2 * 64);
    int32_t expected = 1;
    uint64_t wrong = 0;
    while (expected <= kFrames) {
        const std::size_t got = ring.read(out.data(), 64);
        for (std::size_t f = 0; f < got; ++f, ++expected) {
            wrong += (out[2 * f] != expected || out[2 * f + 1] != -expected) ? 1 : 0;
        }
        if (got == 0) {
            std::this_thread::yield();
        }
    }
    writer.join();
    EXPECT_EQ(wrong, 0u);
}

// ---- recordings on a private server

// A recording program: a libpulse record stream on "kestrelux_input" that reads and drops what it gets.
class Recorder {
public:
    Recorder() {
        loop_ = pa_threaded_mainloop_new();
        pa_threaded_mainloop_start(loop_);
        pa_threaded_mainloop_lock(loop_);
        context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), "kx-test-recorder");
        pa_context_set_state_callback(
            context_, [](pa_context*, void* l) { signal(l); }, loop_);
        pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr);
        while (PA_CONTEXT_IS_GOOD(pa_context_get_state(context_)) &&
               pa_context_get_state(context_) != PA_CONTEXT_READY) {
            pa_threaded_mainloop_wait(loop_);
        }
        if (pa_context_get_state(context_) == PA_CONTEXT_READY) {
            const pa_sample_spec spec{PA_SAMPLE_S32LE, 48000, 2};
            stream_ = pa_stream_new(context_, "kx-test-recording", &spec, nullptr);
            pa_stream_set_state_callback(
                stream_, [](pa_stream*, void* l) { signal(l); }, loop_);
            pa_stream_set_read_callback(stream_, &Recorder::onRead, this);
            pa_stream_connect_record(stream_, "kestrelux_input", nullptr, PA_STREAM_NOFLAGS);
            while (PA_STREAM_IS_GOOD(pa_stream_get_state(stream_)) &&
                   pa_stream_get_state(stream_) != PA_STREAM_READY) {
                pa_threaded_mainloop_wait(loop_);
            }
            ready_ = pa_stream_get_state(stream_) == PA_STREAM_READY;
        }
        pa_threaded_mainloop_unlock(loop_);
    }
    ~Recorder() {
        pa_threaded_mainloop_lock(loop_);
        if (stream_) {
            pa_stream_disconnect(stream_);
            pa_stream_unref(stream_);
        }
        pa_context_disconnect(context_);
        pa_context_unref(context_);
        pa_threaded_mainloop_unlock(loop_);
        pa_threaded_mainloop_stop(loop_);
        pa_threaded_mainloop_free(loop_);
    }
    bool ready() const { return ready_; }
    // Frames the recording got (silence or sound), and whether any of them was not silence.
    uint64_t framesRead() const { return framesRead_.load(); }
    bool heardSound() const { return heardSound_.load(); }
    void cork(bool corked) {
        pa_threaded_mainloop_lock(loop_);
        pa_operation* op = pa_stream_cork(
            stream_, corked ? 1 : 0, [](pa_stream*, int, void* l) { signal(l); }, loop_);
        while (op && pa_operation_get_state(op) == PA_OPERATION_RUNNING) {
            pa_threaded_mainloop_wait(loop_);
        }
        if (op) {
            pa_operation_unref(op);
        }
        pa_threaded_mainloop_unlock(loop_);
    }

private:
    static void signal(void* loop) {
        pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0);
    }
    static void onRead(pa_stream* s, size_t, void* self) {
        auto& recorder = *static_cast<Recorder*>(self);
        const void* data = nullptr;
        size_t bytes = 0;
        while (pa_stream_readable_size(s) > 0 && pa_stream_peek(s, &data, &bytes) == 0 && bytes > 0) {
            recorder.noteRead(data, bytes);
            pa_stream_drop(s);
        }
    }
    void noteRead(const void* data, size_t bytes) {
        framesRead_.fetch_add(bytes / 8);
        const auto* samples = static_cast<const int32_t*>(data);
        if (data && std::any_of(samples, samples + bytes / 4, [](int32_t v) { return v != 0; })) {
            heardSound_ = true;
        }
    }

    pa_threaded_mainloop* loop_ = nullptr;
    pa_context* context_ = nullptr;
    pa_stream* stream_ = nullptr;
    bool ready_ = false;
    std::atomic<uint64_t> framesRead_{0};
    std::atomic<bool> heardSound_{false};
};

// The pipe source of PulseAudio reads its FIFO whether anyone records or not; the row is about the
// node's own ring.
#define KX_SKIP_ON_PIPEWIRE_ONLY_ROW()                                                                       \
    do {                                                                                                     \
        if (server.kind() != kxtest::AudioServerKind::PipeWire) {                                            \
            GTEST_SKIP() << "on PulseAudio: the pipe source reads its FIFO whether anyone records or not";   \
        }                                                                                                    \
    } while (0)

class VirtualSourceTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(server.ok()) << server.log();
        if (server.kind() == kxtest::AudioServerKind::PipeWire) {
            host = std::make_unique<audio::pipewire::PipeWireVirtualSourceHost>(
                audio::pipewire::PipeWireVirtualSourceHost::Options{});
        } else {
            audio::pulse::PulseVirtualSourceHost::Options options;
            options.runtimeDir = user.runtimeDir();
            host = std::make_unique<audio::pulse::PulseVirtualSourceHost>(options);
        }
        audio::VirtualSourceSpec spec;
        spec.name = "kestrelux_input";
        spec.description = "Kestrelux Input";
        auto published = host->publish(spec);
        ASSERT_TRUE(published);
        source = std::move(published).value();
        source->setRecordingsChanged([this] { changes.fetch_add(1); });
        ASSERT_TRUE(kxtest::waitFor([&] { return source->published(); }, 20s)) << host->statusMessage();
    }
    void TearDown() override {
        if (source) {
            source->setRecordingsChanged({});
        }
        source.reset();
        host.reset();
    }

    kxtest::IsolatedUser user;
    kxtest::PulseServer server;
    std::unique_ptr<audio::IVirtualSourceHost> host;
    std::unique_ptr<audio::IVirtualSource> source;
    std::atomic<int> changes{0};
};

// Two recordings open, one corks and resumes, both close: the counts follow each step, and each step
// is told through the recordings-changed callback.
TEST_F(VirtualSourceTest, TheRecordingCountsFollowRecordingsThatOpenCorkAndClose) {
    auto first = std::make_unique<Recorder>();
    ASSERT_TRUE(first->ready());
    auto second = std::make_unique<Recorder>();
    ASSERT_TRUE(second->ready());
    struct Step {
        const char* what;
        std::function<void()> act;
        RecordingCounts expected;
    };
    const std::vector<Step> steps = {
        {"two open", [] {}, {2, 0}},
        {"the first corks", [&] { first->cork(true); }, {1, 1}},
        {"the first resumes", [&] { first->cork(false); }, {2, 0}},
        {"the second closes", [&] { second.reset(); }, {1, 0}},
        {"the first corks again", [&] { first->cork(true); }, {0, 1}},
        {"the first closes", [&] { first.reset(); }, {0, 0}},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        const int changesBefore = changes.load();
        step.act();
        EXPECT_TRUE(kxtest::waitFor([&] { return source->recordings() == step.expected; }, 20s))
            << "running " << source->recordings().running << ", corked " << source->recordings().corked;
        if (step.what != steps.front().what) {
            EXPECT_GT(changes.load(), changesBefore) << "the change was not told";
        }
    }
}

// Nobody records: the node's ring takes half a second of audio and then refuses each write at once
// (a write that waited for a reader would never come back), and a drain frees it all again.
TEST_F(VirtualSourceTest, WhileNobodyRecordsTheRingFillsAndThenRefusesWithoutWaiting) {
    KX_SKIP_ON_PIPEWIRE_ONLY_ROW();
    const std::vector<uint8_t> packet(3840, 0); // 480 frames
    const auto fillUp = [&] {
        std::size_t taken = 0;
        for (int i = 0; i < 200; ++i) {
            taken += source->write(packet.data(), packet.size()) == packet.size() ? 1 : 0;
        }
        return taken;
    };
    EXPECT_EQ(fillUp(), 50u); // 24 000 frames
    source->drain();
    // The drain is carried out by the node's data thread: the room comes back once it has run.
    EXPECT_TRUE(
        kxtest::waitFor([&] { return source->write(packet.data(), packet.size()) == packet.size(); }, 10s));
}

// A recording whose writer waits for it before writing (as the driver host waits for the recording to
// run): the node drives it with silence while nothing comes, and the sound once it is written. A node
// that started cycles only once a quantum of audio waited left such a recording without any cycle.
TEST_F(VirtualSourceTest, ARecordingGetsCyclesWhileNothingIsWrittenAndTheSoundOnceItComes) {
    KX_SKIP_ON_PIPEWIRE_ONLY_ROW();
    Recorder recorder;
    ASSERT_TRUE(recorder.ready());
    ASSERT_TRUE(kxtest::waitFor([&] { return recorder.framesRead() >= 24000; }, 20s))
        << "nothing written: the recording got " << recorder.framesRead() << " frames";
    EXPECT_FALSE(recorder.heardSound());
    std::vector<int32_t> tone(2 * 480, 1 << 20);
    ASSERT_TRUE(kxtest::waitFor(
        [&] {
            source->write(tone.data(), tone.size() * sizeof(int32_t));
            return recorder.heardSound();
        },
        20s));
    // A recording that got its cycles all along is never taken for one without (the node is not
    // restarted under it, not even when it opens as the node is published).
    EXPECT_EQ(audio::pipewire::nativeSourceCounters(*source)->restarts, 0u);
}

// Sends the PipeWire node named `name` a node command (Suspend, Pause, ...), as a session manager
// does; true once the server has taken it (a round trip after the send).
bool sendNodeCommand(const std::string& name, spa_node_command command) {
    const auto loop = audio::pipewire::PipeWireLoop::connect({});
    if (!loop) {
        return false;
    }
    audio::pipewire::PipeWireLoop::Lock lock(*loop);
    std::optional<uint32_t> id;
    for (const auto* g : loop->globalsOfType(PW_TYPE_INTERFACE_Node)) {
        if (g->prop(PW_KEY_NODE_NAME) == name) {
            id = g->id;
        }
    }
    auto* registry = pw_core_get_registry(loop->core(), PW_VERSION_REGISTRY, 0);
    auto* node = id ? static_cast<pw_node*>(
                          pw_registry_bind(registry, *id, PW_TYPE_INTERFACE_Node, PW_VERSION_NODE, 0))
                    : nullptr;
    bool sent = false;
    if (node) {
        const spa_command cmd = SPA_NODE_COMMAND_INIT(command);
        sent = pw_node_send_command(node, &cmd) >= 0 && loop->sync(5000);
        pw_proxy_destroy(reinterpret_cast<pw_proxy*>(node));
    }
    pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry));
    return sent;
}

// The node is stopped under a running recording: the recording gets cycles again. A recording the
// server counts as running while the node is not started got no cycle at all, however long it ran,
// since nothing in the graph changed to make the server start the node again (a node paused that
// way stays paused); the node now restarts itself when a running recording goes without cycles.
// WirePlumber suspends a source idle for 5 s, which can meet a recorder linking to it; the server
// starts a node suspended under a link again itself.
TEST_F(VirtualSourceTest, ARecordingWhoseNodeIsStoppedUnderItGetsCyclesAgain) {
    if (server.kind() != kxtest::AudioServerKind::PipeWire) {
        GTEST_SKIP() << "on PulseAudio: the pipe source is a module of the server, no node of ours";
    }
    struct Row {
        const char* what;
        spa_node_command command;
    };
    for (const Row row :
         {Row{"suspended", SPA_NODE_COMMAND_Suspend}, Row{"paused", SPA_NODE_COMMAND_Pause}}) {
        SCOPED_TRACE(row.what);
        Recorder recorder;
        ASSERT_TRUE(recorder.ready());
        ASSERT_TRUE(kxtest::waitFor([&] { return source->recordings().running == 1; }, 20s));
        ASSERT_TRUE(sendNodeCommand("kestrelux_input", row.command));
        const uint64_t atStop = recorder.framesRead();
        EXPECT_TRUE(kxtest::waitFor([&] { return recorder.framesRead() >= atStop + 48000; }, 30s))
            << "the recording got " << recorder.framesRead() - atStop << " frames after the node was "
            << row.what;
    }
}

// The host's choice: the variable forces either kind or is refused; unset, the server decides (the
// node on PipeWire's PulseAudio server, the pipe source on PulseAudio's own).
TEST(InputBackendTest, TheVariableForcesEitherKindOrIsRefusedAndUnsetTheServerDecides) {
    kxtest::IsolatedUser user;
    kxtest::PulseServer server;
    ASSERT_TRUE(server.ok()) << server.log();
    using driver::InputBackend;
    struct Row {
        const char* value; // nullptr: unset
        std::optional<InputBackend> expected;
    };
    const InputBackend byServer =
        server.kind() == kxtest::AudioServerKind::PipeWire ? InputBackend::Native : InputBackend::Pipe;
    for (const Row row :
         {Row{"pipe", InputBackend::Pipe}, Row{"native", InputBackend::Native}, Row{"Native", std::nullopt},
          Row{"pulse", std::nullopt}, Row{nullptr, byServer}, Row{"", byServer}}) {
        SCOPED_TRACE(row.value ? row.value : "(unset)");
        const driver::InputBackendChoice choice = driver::chooseInputBackend(row.value);
        EXPECT_EQ(choice.backend, row.expected) << choice.reason;
        EXPECT_FALSE(choice.reason.empty());
    }
    EXPECT_TRUE(driver::isPipeWireServerName("PulseAudio (on PipeWire 0.3.65)"));
    EXPECT_FALSE(driver::isPipeWireServerName("pulseaudio"));
}

} // namespace
} // namespace kestrelux
