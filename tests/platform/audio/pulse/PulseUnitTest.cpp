// Parts of the PulseAudio backend that need no server: stamp smoothing, process trees, whose sound a
// stream is, formats and what a program sees when no server answers.

#include "platform/audio/pulse/ProcessTree.h"
#include "platform/audio/pulse/PulseAudioSystem.h"
#include "platform/audio/pulse/PulseFormat.h"
#include "platform/audio/pulse/StampSmoother.h"
#include "platform/audio/pulse/StreamOwner.h"
#include "tests/support/TestSupport.h"

#include <cmath>
#include <cstring>
#include <gtest/gtest.h>
#include <map>
#include <random>
#include <thread>
#include <unistd.h>

namespace kestrelux::audio::pulse {
namespace {

// ---------------------------------------------------------------------------------------------
// Stamps

// Observations every 10 ms whose true timing runs `ppm` off the nominal rate, each off by up to
// `jitterMs` at random; the smoother's stamps must stay close to the truth once it has settled.
TEST(StampSmootherTest, IgnoresJitterAndLearnsRealDrift) {
    struct Case {
        double ppm;
        // Half-width of the random error; times 1e4 it becomes 100 ns ticks, so 6 means up to
        // 60'000 ticks either way.
        double jitterMs;
    };
    for (const Case c : {Case{0, 4}, Case{300, 6}, Case{-500, 6}, Case{120, 0.5}}) {
        SCOPED_TRACE(testing::Message() << c.ppm << " ppm, " << c.jitterMs << " ms jitter");
        constexpr uint32_t rate = 48000;
        // Ticks of 100 ns per frame: 208.33 at the nominal rate, 208.396 at 300 ppm, which adds up
        // to 3 ms over ten seconds.
        const double perFrame = 1e7 / rate * (1.0 + c.ppm * 1e-6);
        const int64_t t0 = 123'456'789'000;
        auto truth = [&](uint64_t p) { return t0 + static_cast<int64_t>(std::llround(perFrame * p)); };
        std::mt19937 rng(7);
        std::uniform_real_distribution<double> jitter(-c.jitterMs * 1e4, c.jitterMs * 1e4);
        StampSmoother s(rate);
        double worst = 0;
        int64_t previous = 0;
        double worstStep = 0;
        // Ninety seconds in steps of 10 ms, 9000 observations; the first 30 seconds are for
        // settling and are not measured.
        for (uint64_t p = 480; p <= 90ull * rate; p += 480) {
            s.observe(p, truth(p) + static_cast<int64_t>(jitter(rng)));
            if (p > 30ull * rate) { // settled
                const int64_t stamp = s.timeAt(p - 480);
                worst = std::max(worst, std::fabs(static_cast<double>(stamp - truth(p - 480))));
                if (previous != 0) {
                    worstStep = std::max(worstStep,
                                         std::fabs(static_cast<double>(stamp - previous) - perFrame * 480));
                }
                previous = stamp;
            }
        }
        EXPECT_LT(worst, 10'000) << "stamps within 1 ms of the truth";
        EXPECT_LT(worstStep, 1'000) << "consecutive stamps 10 ms apart within 0.1 ms";
        // ratio() compares the learned time per frame with the nominal one: at 300 ppm it should
        // be about 1.0003.
        EXPECT_NEAR((s.ratio() - 1.0) * 1e6, c.ppm, 40.0) << "the drift shows";
    }
}

// The return value of observe() tells whether the stamp fitted what came before: false means the
// smoother started afresh from it. The very first observation returns true, although nothing was
// anchored yet.
TEST(StampSmootherTest, ReanchorsWhenTheTimingJumps) {
    StampSmoother s(48000);
    EXPECT_FALSE(s.anchored());
    int64_t t = 1'000'000'000;
    uint64_t p = 0;
    // Two seconds of exact timing leave p at 96'000 and t at 1'020'000'000.
    for (int i = 0; i < 200; ++i, p += 480, t += 100'000) {
        EXPECT_TRUE(s.observe(p, t));
    }
    // 200 ms of audio never came: the next frame is heard that much later.
    t += 2'000'000;
    // A jump is taken over at once, not smoothed in: this frame's stamp must be exactly t and the
    // next packet's exactly 10 ms later.
    EXPECT_FALSE(s.observe(p, t));
    EXPECT_EQ(s.timeAt(p), t);
    EXPECT_EQ(s.timeAt(p + 480), t + 100'000);
    // A 3 ms wobble is jitter, not a jump.
    EXPECT_TRUE(s.observe(p + 480, t + 100'000 + 30'000));
    s.reset();
    EXPECT_FALSE(s.anchored());
}

// ---------------------------------------------------------------------------------------------
// Process trees

TEST(ProcessTreeTest, WalksParentsInAProcessTable) {
    kxtest::TempDir proc;
    // Writes a line such as "200 (plug (scan) er) S 100 1 1 0 -1". The parent is the second field
    // after the name, and as the name may itself hold a closing parenthesis, it ends at the last
    // one, not at the first.
    auto stat = [&](uint32_t pid, const std::string& comm, uint32_t parent) {
        std::filesystem::create_directories(proc / std::to_string(pid));
        kxtest::writeFile(proc / std::to_string(pid) / "stat", std::to_string(pid) + " (" + comm + ") S " +
                                                                   std::to_string(parent) + " 1 1 0 -1\n");
    };
    stat(1, "init", 0);
    stat(100, "daw", 1);
    stat(200, "plug (scan) er", 100); // a name with spaces and parentheses
    stat(300, "helper", 200);
    // A process that is its own parent: the walk up must notice that it gets nowhere, or asking
    // for 400 under 1 would loop without end.
    stat(400, "loop", 400);
    struct Case {
        uint32_t pid;
        uint32_t root;
        bool inTree;
    };
    // 300 is under 100 by way of 200. A process is in its own tree, even 999, which has no entry:
    // the ids are equal before a parent is needed. Id 0 is no process, so nothing is in its tree,
    // although init's parent is 0.
    for (const Case c : {Case{300, 100, true}, Case{300, 300, true}, Case{200, 1, true},
                         Case{100, 300, false}, Case{400, 1, false}, Case{999, 1, false},
                         Case{999, 999, true}, Case{0, 0, false}, Case{300, 0, false}}) {
        EXPECT_EQ(inProcessTree(c.pid, c.root, proc.path()), c.inTree) << c.pid << " under " << c.root;
    }
}

TEST(ProcessTreeTest, KnowsThisProcessAndItsParent) {
    const auto self = static_cast<uint32_t>(::getpid());
    const auto parent = static_cast<uint32_t>(::getppid());
    EXPECT_TRUE(inProcessTree(self, parent));
    EXPECT_FALSE(inProcessTree(parent, self));
}

// Linux lists children by the thread that started them, so the main thread's list is not enough:
// that of process 20 is empty and child 305 is in thread 21's. False means that the lists were
// read and were empty; with nothing to read the answer is true.
TEST(ProcessTreeTest, ChildrenAreFoundInAnyThreadsListAndUnknownCountsAsPossible) {
    kxtest::TempDir proc;
    // pid -> one children list per thread; an absent list (nullptr) is a kernel without them.
    auto task = [&](uint32_t pid, uint32_t tid, const char* children) {
        const auto dir = proc / std::to_string(pid) / "task" / std::to_string(tid);
        std::filesystem::create_directories(dir);
        // An empty string still writes a file, which reads as no children; null leaves the
        // thread's directory without one.
        if (children) {
            kxtest::writeFile(dir / "children", children);
        }
    };
    task(10, 10, "");
    task(20, 20, "");
    task(20, 21, "305 "); // a child started by a second thread
    task(30, 30, "");
    task(30, 31, "");
    task(40, 40, nullptr);
    struct Case {
        uint32_t pid;
        bool children;
        const char* why;
    };
    for (const Case c :
         {Case{10, false, "one thread, no children"}, Case{20, true, "a second thread's child"},
          Case{30, false, "two threads, no children"}, Case{40, true, "no lists: cannot tell"},
          Case{50, true, "no such process: cannot tell"}}) {
        EXPECT_EQ(hasChildProcesses(c.pid, proc.path()), c.children) << c.why;
    }
}

TEST(ProcessTreeTest, SeesAChildOfThisProcess) {
    kxtest::ChildProcess child("/bin/sleep", {"30"});
    ASSERT_GT(child.pid(), 0);
    EXPECT_TRUE(hasChildProcesses(static_cast<uint32_t>(::getpid())));
}

// The whole text must be a decimal id from 1 to 4194304; signs, spaces and trailing letters are
// refused, not skipped. The twelve-digit number does not fit 32 bits and must not wrap round to a
// valid id.
TEST(ProcessTreeTest, TakesOnlyPlainProcessIdsFromOutside) {
    const std::map<std::string, std::optional<uint32_t>> cases{
        {"4242", 4242u},           {"1", 1u},
        {"4194304", 4194304u},     {"0", std::nullopt},
        {"", std::nullopt},        {"-5", std::nullopt},
        {"12a", std::nullopt},     {" 12", std::nullopt},
        {"4194305", std::nullopt}, {"123456789012", std::nullopt}};
    for (const auto& [text, want] : cases) {
        EXPECT_EQ(parseProcessId(text.c_str()), want) << "'" << text << "'";
    }
    EXPECT_EQ(parseProcessId(nullptr), std::nullopt);
}

// ---------------------------------------------------------------------------------------------
// Whose sound a stream is

// A property list as the server sends it; null for a client that is not known.
struct Props {
    std::map<std::string, std::string> values;
    // False makes the test pass null for the client, which is not the same as a known client with
    // an empty list.
    bool known = true;
};

// A valid id on the stream wins, else the client's counts. The name comes from the side that gave
// the id, the binary before the application name: pw-play's stream has no id, so both 5150 and
// "pw-cat" come from its client. Without an id the client's name is tried, then the stream's, then
// its title.
TEST(StreamOwnerTest, TakesTheStreamsProcessElseItsClients) {
    const std::string pidKey = PA_PROP_APPLICATION_PROCESS_ID;
    const std::string binKey = PA_PROP_APPLICATION_PROCESS_BINARY;
    const std::string nameKey = PA_PROP_APPLICATION_NAME;
    struct Case {
        const char* what;
        Props stream;
        Props client;
        uint32_t pid;
        const char* name;
    };
    const Case cases[] = {
        {"a PulseAudio client: everything on the stream",
         {{{pidKey, "4242"}, {binKey, "firefox-esr"}, {nameKey, "Firefox"}}},
         {{{pidKey, "4242"}, {binKey, "firefox-esr"}}},
         4242,
         "firefox-esr"},
        {"a native PipeWire client (pw-play): the process only on its client",
         {{{nameKey, "pw-play"}}},
         {{{pidKey, "5150"}, {binKey, "pw-cat"}, {nameKey, "pw-cat"}}},
         5150,
         "pw-cat"},
        {"the stream's own process wins over its client's",
         {{{pidKey, "300"}, {nameKey, "helper"}}},
         {{{pidKey, "200"}, {binKey, "broker"}}},
         300,
         "helper"},
        {"a malformed id on the stream counts as none",
         {{{pidKey, "12ab"}, {nameKey, "player"}}},
         {{{pidKey, "77"}, {binKey, "player-bin"}}},
         77,
         "player-bin"},
        {"a client that is not known: no process, the stream's names",
         {{{nameKey, "pw-play"}}},
         {{}, false},
         0,
         "pw-play"},
        {"neither names a process: the client's application name, else the stream's name",
         {{}},
         {{{nameKey, "Some Synth"}, {pidKey, "0"}}},
         0,
         "Some Synth"},
        {"nothing at all: the stream's name", {{}}, {{}}, 0, "tone.wav"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto toList = [](const Props& p) {
            pa_proplist* list = pa_proplist_new();
            for (const auto& [k, v] : p.values) {
                pa_proplist_sets(list, k.c_str(), v.c_str());
            }
            return list;
        };
        pa_proplist* streamList = toList(c.stream);
        pa_proplist* clientList = toList(c.client);
        const OwnerProps stream = ownerPropsOf(streamList);
        const OwnerProps client = ownerPropsOf(clientList);
        // Freed before the owner is worked out, so OwnerProps has to hold its own text and not
        // point into the lists.
        pa_proplist_free(streamList);
        pa_proplist_free(clientList);
        const StreamOwner owner = streamOwner(stream, c.client.known ? &client : nullptr, "tone.wav");
        EXPECT_EQ(owner.pid, c.pid);
        EXPECT_EQ(owner.name, c.name);
    }
    // A null list is accepted and gives no process id.
    EXPECT_FALSE(ownerPropsOf(nullptr).pid);
}

// ---------------------------------------------------------------------------------------------
// Formats

TEST(PulseFormatTest, DescribesDeviceFormatsAsMixFormats) {
    auto spec = [](pa_sample_format_t f, uint32_t rate, uint8_t ch) { return pa_sample_spec{f, rate, ch}; };
    pa_channel_map stereo, mono, surround, aux;
    pa_channel_map_init_stereo(&stereo);
    pa_channel_map_init_mono(&mono);
    // Six channels in WAVEEX order take the first six speaker bits, hence the mask 0x3F below; AUX
    // positions have no speaker bit, so that map's mask is 0.
    pa_channel_map_init_extend(&surround, 6, PA_CHANNEL_MAP_WAVEEX);
    pa_channel_map_init_extend(&aux, 2, PA_CHANNEL_MAP_AUX);
    struct Case {
        pa_sample_spec spec;
        pa_channel_map map;
        MixFormat want;
    };
    auto withMask = [](MixFormat f, uint32_t mask) {
        f.channelMask = mask;
        return f;
    };
    // The last two numbers given to extensible() are the container's bits and the valid bits:
    // S24_32LE carries 24 bits in 32, S24LE is packed in 24. U8 is described as 16-bit PCM, so the
    // device's own width is not kept there.
    const Case cases[] = {
        {spec(PA_SAMPLE_FLOAT32LE, 48000, 2), stereo,
         withMask(MixFormat::extensible(SubFormat::IeeeFloat, 48000, 2, 32, 32), 0x3)},
        {spec(PA_SAMPLE_S16LE, 44100, 1), mono,
         withMask(MixFormat::extensible(SubFormat::Pcm, 44100, 1, 16, 16), 0x4)},
        {spec(PA_SAMPLE_S24_32LE, 96000, 6), surround,
         withMask(MixFormat::extensible(SubFormat::Pcm, 96000, 6, 32, 24), 0x3F)},
        {spec(PA_SAMPLE_S24LE, 48000, 2), stereo,
         withMask(MixFormat::extensible(SubFormat::Pcm, 48000, 2, 24, 24), 0x3)},
        {spec(PA_SAMPLE_S32LE, 48000, 2), aux,
         withMask(MixFormat::extensible(SubFormat::Pcm, 48000, 2, 32, 32), 0)},
        {spec(PA_SAMPLE_U8, 8000, 1), mono,
         withMask(MixFormat::extensible(SubFormat::Pcm, 8000, 1, 16, 16), 0x4)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(mixFormatOf(c.spec, c.map), c.want) << pa_sample_format_to_string(c.spec.format);
        EXPECT_TRUE(plausibleFormat(c.want));
    }
}

// The masks in the list have as many bits as there are channels, so they must survive the way
// through a channel map: 0x33, for example, has four bits for the front and back pairs.
TEST(PulseFormatTest, ChannelMasksBecomeChannelMapsAndBack) {
    for (const auto& [channels, mask] :
         std::vector<std::pair<uint32_t, uint32_t>>{{1, 0x4}, {2, 0x3}, {6, 0x3F}, {8, 0x63F}, {4, 0x33}}) {
        const pa_channel_map map = channelMapFor(channels, mask);
        EXPECT_EQ(map.channels, channels);
        EXPECT_EQ(channelMaskOf(map), mask) << std::hex << mask;
    }
    // A mask that does not describe the channels gives the default layout for the count.
    EXPECT_EQ(channelMaskOf(channelMapFor(2, 0x3F)), 0x3u);
    EXPECT_EQ(channelMapFor(20, 0).channels, 20u);
}

TEST(PulseFormatTest, WritesFloatsInEveryStreamFormat) {
    const float in[] = {0.5f, -1.5f, 1.5f, -0.25f};
    {
        int16_t out[4];
        writeSamples(in, 4, MixFormat::pcm(48000, 2, 16), reinterpret_cast<uint8_t*>(out));
        EXPECT_EQ(out[0], 16384);
        EXPECT_EQ(out[1], -32767) << "clipped";
        EXPECT_EQ(out[2], 32767);
        EXPECT_EQ(out[3], -8192);
    }
    {
        uint8_t out[12];
        writeSamples(in, 4, MixFormat::pcm(48000, 2, 24), out);
        // Packed little endian, three bytes a sample: 0x00 0x00 0x40 read back as 0x400000.
        EXPECT_EQ(out[0] | (out[1] << 8) | (out[2] << 16), 0x400000);
    }
    {
        uint32_t out[4];
        writeSamples(in, 4, MixFormat::extensible(SubFormat::Pcm, 48000, 2, 32, 24),
                     reinterpret_cast<uint8_t*>(out));
        EXPECT_EQ(out[0], 0x40000000u);
        EXPECT_EQ(out[3] & 0xFFu, 0u) << "the padding byte stays clear";
        // -0.25 in 24 bits is -2'097'152; it sits in the upper three bytes, which multiplies it by
        // 256.
        EXPECT_EQ(static_cast<int32_t>(out[3]), -536870912);
    }
    {
        float out[4];
        writeSamples(in, 4, MixFormat::float32(48000, 2), reinterpret_cast<uint8_t*>(out));
        EXPECT_EQ(std::memcmp(in, out, sizeof in), 0) << "floats go out as they are";
    }
}

// ---------------------------------------------------------------------------------------------
// Choosing the engine; no server

class NoServerTest : public ::testing::Test {
protected:
    kxtest::IsolatedUser user_;
    kxtest::LogCapture log_;
    // Declared before the two variables below, whose values are built from its path: members are
    // initialised in the order of declaration.
    kxtest::TempDir dir_;
    kxtest::ScopedEnv server_{"PULSE_SERVER", "unix:" + (dir_.path() / "nobody-here").string()};
    // Names a file that the test does not create, which keeps the machine's own client settings
    // out.
    kxtest::ScopedEnv config_{"PULSE_CLIENTCONFIG", (dir_.path() / "client.conf").string()};
};

// create() hands out a system even when nobody answers; the calls then report ServiceUnavailable,
// so a caller can keep the object until a server appears.
TEST_F(NoServerTest, WithoutAServerCallsFailWithAClearMessageUntilOneAnswers) {
    PulseAudioSystem::Options options;
    // Short, so that the 700 ms pause below leaves time for about three more attempts.
    options.retryIntervalMs = 200;
    auto system = PulseAudioSystem::create(options);
    ASSERT_TRUE(system);
    EXPECT_FALSE(system->connected());
    EXPECT_STREQ(system->backendName(), "pulse");
    EXPECT_EQ(system->statusMessage().find("No audio server answered"), 0u) << system->statusMessage();
    EXPECT_EQ(system->endpoints(DataFlow::Render, state::All).error(), Errc::ServiceUnavailable);
    EXPECT_EQ(system->endpoint("sink:x").error(), Errc::ServiceUnavailable);
    EXPECT_EQ(system->defaultEndpoint(DataFlow::Render, Role::Console).error(), Errc::ServiceUnavailable);
    EXPECT_EQ(system->openStream("sink:x").error(), Errc::ServiceUnavailable);
    EXPECT_EQ(system->openMeter("sink:x").error(), Errc::ServiceUnavailable);
    EXPECT_EQ(system->sessions("sink:x").error(), Errc::ServiceUnavailable);
    EXPECT_EQ(system->activateProcessLoopback({1, ProcessLoopbackMode::ExcludeTargetProcessTree}).error(),
              Errc::ServiceUnavailable);
    // It keeps trying, quietly: one warning for all the attempts.
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    EXPECT_EQ(log_.count("no audio server answered"), 1) << log_.dump();
    EXPECT_FALSE(system->connected());
}

} // namespace
} // namespace kestrelux::audio::pulse
