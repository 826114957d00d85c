/*
 * Runs the loopback and microphone sources against a simulated audio system and checks what comes
 * out at the far end. A test builds a scene of endpoints, config() picks one and opens its stream,
 * start() begins capture, advance() lets simulated milliseconds of audio pass, and stop() takes
 * what is left before ending the run. Captured packets land in a recording sink, while decisions
 * and failures are read back from the captured log and from exceptions or the error callback.
 * Faults are injected before the call that is meant to hit them. The peak meter is also tested
 * alone, on raw sample bytes.
 */
#include "core/dsp/Errors.h"
#include "daemon/capture/MicrophoneSourceWasapi.h"
#include "daemon/capture/SystemAudioSource.h"
#include "platform/audio/sim/SimAudioSystem.h"
#include "tests/support/RecordingSink.h"
#include "tests/support/SimEndpoints.h"
#include "tests/support/TestSupport.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <gtest/gtest.h>
#include <mutex>

namespace kestrelux::daemon {
namespace {

using audio::MixFormat;
using audio::sim::EndpointSpec;
using audio::sim::PacketEdit;
using audio::sim::Signal;
using audio::sim::SimAudioSystem;
using audio::sim::SimOp;

// Stamps, periods and durations here count 100 ns units, so one millisecond is 10,000 of them,
// whereas advance() takes plain milliseconds.
constexpr int64_t kMs = 10'000;

using kxtest::FramedRecordingSink;

// Stereo float at 48 kHz makes 8-byte frames, the frame size that system() gives its sink by
// default. A non-zero shift is what the simulated backend reports for its loopback stamps, in 100
// ns units.
EndpointSpec renderSpec(int64_t shift = 0) {
    EndpointSpec s = kxtest::floatEndpoint(48000, 2);
    s.interfaceName = "Audio Adapter";
    s.loopbackShift = shift;
    return s;
}

// The defaults give mono float, hence the 4-byte frames that microphone() expects. A test that
// passes another format must also pass the matching frame size to its sink, for example 6 bytes
// for packed 24-bit stereo.
EndpointSpec micSpec(audio::Bus bus = audio::Bus::Pci, MixFormat format = MixFormat::float32(48000, 1),
                     Signal signal = Signal::constant(0.25f)) {
    EndpointSpec s;
    s.interfaceName = "Audio Adapter";
    s.bus = bus;
    s.format = format;
    s.signal = std::move(signal);
    return s;
}

// The sources a test makes are locals of its body, so they are destroyed before the simulated
// system and the log they work with.
class DeviceSources : public ::testing::Test {
protected:
    // Each call replaces the fixture's sink, so `sink` belongs to the source made last. The frame
    // size has to equal the block size of the format the source delivers: two 4-byte floats make
    // 8.
    std::unique_ptr<SystemAudioSource> system(uint32_t frameBytes = 8) {
        sink = std::make_shared<FramedRecordingSink>(frameBytes);
        return std::make_unique<SystemAudioSource>(sim, sink);
    }
    std::unique_ptr<MicrophoneSourceWasapi> microphone(uint32_t frameBytes = 4) {
        sink = std::make_shared<FramedRecordingSink>(frameBytes);
        return std::make_unique<MicrophoneSourceWasapi>(sim, sink);
    }
    // Table tests leave this one alone and build a local system for each case, so that endpoints
    // and defaults from one scene cannot affect the next pick.
    SimAudioSystem sim;
    std::shared_ptr<FramedRecordingSink> sink;
    kxtest::LogCapture log;
};

// ---------------------------------------------------------------------------------------------
// Picking

TEST_F(DeviceSources, SystemPickChainTable) {
    // Each row is a step further down the pick chain: the requested id, then the default, then a
    // fallback. Only an id that was really found turns tracking off; both the default and the
    // fallback keep following the default, even when a missing id was asked for first.
    struct Case {
        const char* what;
        std::function<void(SimAudioSystem&)> scene;
        const char* requested;
        const char* expectedId; // empty: NoValidDeviceError
        bool tracking;
        std::vector<std::string> lines;
    } cases[] = {
        {"the default",
         [](SimAudioSystem& s) {
             s.addRenderEndpoint("hdmi", "HDMI", renderSpec());
             kxtest::addSpeakers(s, renderSpec());
         },
         "default",
         "spk",
         true,
         {"Picked default device.", "Active audio device: spk (tracking_default: true)"}},
        {"pinned by id",
         [](SimAudioSystem& s) {
             s.addRenderEndpoint("hdmi", "HDMI", renderSpec());
             kxtest::addSpeakers(s, renderSpec());
         },
         "hdmi",
         "hdmi",
         false,
         {"Picked device by id: hdmi", "Active audio device: hdmi (tracking_default: false)"}},
        {"a missing id falls back to the default",
         [](SimAudioSystem& s) { kxtest::addSpeakers(s, renderSpec()); },
         "gone",
         "spk",
         true,
         {"Failed to pick device by id: gone", "Picked default device."}},
        {"no default: the first non-virtual endpoint",
         [](SimAudioSystem& s) {
             // Neither endpoint is made the default, and both have the same spec, so only the id
             // or name can mark the cable as virtual. It is added first to show that the fallback
             // skips it instead of taking the first in the list.
             s.addRenderEndpoint("cable", "Virtual Cable", renderSpec());
             s.addRenderEndpoint("spk", "Speakers", renderSpec());
         },
         "",
         "spk",
         true,
         {"Failed to pick default device.", "Attempting fallback device.", "Picked fallback device."}},
        {"nothing to open",
         [](SimAudioSystem& s) { s.addRenderEndpoint("cable", "Virtual Cable", renderSpec()); },
         "default",
         "",
         false,
         {"Failed to pick default device.", "Attempting fallback device.", "Failed to pick any device."}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SimAudioSystem local;
        c.scene(local);
        // The log is shared by all rows, so it is emptied here; otherwise a line such as "Picked
        // default device." left by an earlier row could satisfy this one.
        log.clear();
        SystemAudioSource source(local, std::make_shared<FramedRecordingSink>(8));
        // An empty expected id selects the throwing branch. There `tracking` is not looked at, but
        // the log lines below are checked for both outcomes.
        if (*c.expectedId == 0) {
            EXPECT_THROW(source.config(c.requested), dsp::NoValidDeviceError);
        } else {
            EXPECT_EQ(source.config(c.requested), dsp::AudioDescription::float32(48000, 2));
            EXPECT_EQ(source.activeDeviceId(), c.expectedId);
            EXPECT_EQ(source.trackingDefault(), c.tracking);
            EXPECT_TRUE(local.lastStream().initialized());
            EXPECT_EQ(local.lastStream().params().flags, 0x88060000u) << "loopback, event, auto-convert, SRC";
            // 10,000,000 units of 100 ns ask for a buffer of one second.
            EXPECT_EQ(local.lastStream().params().bufferDuration, 10'000'000);
        }
        for (const auto& line : c.lines) {
            EXPECT_TRUE(log.contains(line)) << line << "\n" << log.dump();
        }
    }
}

TEST_F(DeviceSources, MicrophonePickChainTable) {
    // The microphone chain has two more results than the loopback one. `fellBack` is set only when
    // a specific id was requested and something else is recorded, so "" and "default" leave it
    // false even if the default had to be passed over. `kind` is the device class the source
    // reports.
    struct Case {
        const char* what;
        std::function<void(SimAudioSystem&)> scene;
        const char* requested;
        const char* expectedId; // empty: NoValidDeviceError
        bool fellBack;
        const char* kind;
        std::vector<std::string> lines;
    } cases[] = {
        {"an unplugged microphone: the default, with the fall-back flag",
         [](SimAudioSystem& s) { s.addCaptureEndpoint("builtin", "Built-in Mic", micSpec()).makeDefault(); },
         "usb-1",
         "builtin",
         true,
         "builtin",
         {"Failed to pick device by id: usb-1",
          "Microphone usb-1 is not available; recording Built-in Mic instead",
          "Microphone: Built-in Mic (48000Hz/1ch, following the default)"}},
        {"\"default\" follows the resolver's choice",
         [](SimAudioSystem& s) {
             s.addCaptureEndpoint("builtin", "Built-in Mic", micSpec());
             s.addCaptureEndpoint("usb-1", "USB Mic", micSpec(audio::Bus::Usb)).makeDefault();
         },
         "default",
         "usb-1",
         false,
         "usb",
         {"Microphone: USB Mic (48000Hz/1ch, following the default)"}},
        {"pinned",
         [](SimAudioSystem& s) {
             s.addCaptureEndpoint("builtin", "Built-in Mic", micSpec()).makeDefault();
             s.addCaptureEndpoint("bt", "Headset", micSpec(audio::Bus::Bluetooth));
         },
         "bt",
         "bt",
         false,
         "bluetooth",
         {"Picked device by id: bt", "Microphone: Headset (48000Hz/1ch, pinned)"}},
        {"the default input is our own: another one is recorded",
         [](SimAudioSystem& s) {
             // An unknown bus and the virtual kind, together with this name, make up the program's
             // own input. It is the default here, yet it has to be passed over, and since no
             // particular device was requested this does not count as falling back.
             auto own = micSpec(audio::Bus::Unknown);
             own.kind = audio::EndpointKind::Virtual;
             s.addCaptureEndpoint("own", "Kestrelux Input", own).makeDefault();
             s.addCaptureEndpoint("usb-1", "USB Mic", micSpec(audio::Bus::Usb));
         },
         "",
         "usb-1",
         false,
         "usb",
         {"Microphone: the system default input is not recordable here; using USB Mic"}},
        {"our own input cannot be pinned",
         [](SimAudioSystem& s) {
             auto own = micSpec(audio::Bus::Unknown);
             own.kind = audio::EndpointKind::Virtual;
             s.addCaptureEndpoint("own", "Kestrelux Input", own);
             // Being virtual does not by itself bar a microphone: the cable is recorded and
             // reported as "virtual", while the program's own input is refused even when asked for
             // by id.
             s.addCaptureEndpoint("cable", "Virtual Cable", micSpec(audio::Bus::Unknown)).makeDefault();
         },
         "own",
         "cable",
         true,
         "virtual",
         {"Failed to pick device by id: own"}},
        {"only our own input and a stereo mix: nothing to record",
         [](SimAudioSystem& s) {
             auto own = micSpec(audio::Bus::Unknown);
             own.kind = audio::EndpointKind::Virtual;
             s.addCaptureEndpoint("own", "Kestrelux Input", own).makeDefault();
             // This endpoint has the same spec as an ordinary microphone, so only its id or name
             // can give it away as a loopback device. With both endpoints ruled out nothing is
             // left to fall back to, and the log lists each one with the reason.
             s.addCaptureEndpoint("mix", "Stereo Mix (Realtek Audio)", micSpec());
         },
         "",
         "",
         false,
         "",
         {"Microphone: no input device to record from", "Failed to pick any device.",
          "Input device: * Kestrelux Input [] 48000Hz/1ch virtual (Kestrelux, never recorded)",
          "Input device: Stereo Mix (Realtek Audio) [PCI] 48000Hz/1ch (loopback, never recorded)"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SimAudioSystem local;
        c.scene(local);
        log.clear();
        MicrophoneSourceWasapi source(local, std::make_shared<FramedRecordingSink>(4));
        if (*c.expectedId == 0) {
            EXPECT_THROW(source.config(c.requested), dsp::NoValidDeviceError);
        } else {
            EXPECT_EQ(source.config(c.requested), dsp::AudioDescription::float32(48000, 1));
            EXPECT_EQ(source.captureFormat(), dsp::AudioDescription::float32(48000, 1));
            EXPECT_EQ(source.activeDeviceId(), c.expectedId);
            EXPECT_EQ(source.fellBackToDefault(), c.fellBack);
            EXPECT_EQ(source.deviceKind(), c.kind);
            // The flags differ from those of the system source by 0x00020000 alone, the loopback
            // bit, as a microphone is opened as a capture endpoint in its own right.
            EXPECT_EQ(local.lastStream().params().flags, 0x88040000u) << "event, auto-convert, SRC";
        }
        for (const auto& line : c.lines) {
            EXPECT_TRUE(log.contains(line)) << line << "\n" << log.dump();
        }
    }
}

// Refusal is tried at both places it can occur, opening the client and initializing it. For a
// microphone either one becomes a PermissionError; for loopback the same code counts as having no
// valid device.
TEST_F(DeviceSources, AccessDeniedIsAPermissionErrorForAMicrophoneOnly) {
    {
        SimAudioSystem s;
        s.addCaptureEndpoint("mic", "Mic", micSpec()).makeDefault().failOpen(audio::Errc::AccessDenied);
        MicrophoneSourceWasapi mic(s, std::make_shared<FramedRecordingSink>(4));
        EXPECT_THROW(mic.config("default"), dsp::PermissionError);
        EXPECT_TRUE(log.contains(spdlog::level::warn,
                                 "Microphone: Activate(IAudioClient) failed 0x8a100002 "
                                 "(microphone access off in Windows privacy settings?)"));
    }
    {
        SimAudioSystem s;
        s.addCaptureEndpoint("mic", "Mic", micSpec()).makeDefault().failInitialize(audio::Errc::AccessDenied);
        // This time the microphone is asked for by id, so the permission error is shown not to
        // depend on the default being followed.
        MicrophoneSourceWasapi mic(s, std::make_shared<FramedRecordingSink>(4));
        EXPECT_THROW(mic.config("mic"), dsp::PermissionError);
    }
    {
        SimAudioSystem s;
        kxtest::addSpeakers(s, renderSpec()).failInitialize(audio::Errc::AccessDenied);
        SystemAudioSource loopback(s, std::make_shared<FramedRecordingSink>(8));
        EXPECT_THROW(loopback.config("default"), dsp::NoValidDeviceError);
    }
    // The log is not cleared between the blocks. The two lines come from the microphone and the
    // loopback that failed in Initialize; the first microphone failed earlier, in Activate, and
    // logged its own message.
    EXPECT_EQ(log.count("AudioClient initialization failed with E_ACCESSDENIED."), 2);

    // Any other refusal is a DeviceError naming the call.
    SimAudioSystem s;
    kxtest::addSpeakers(s, renderSpec()).failInitialize(audio::Errc::DeviceInUse);
    SystemAudioSource loopback(s, std::make_shared<FramedRecordingSink>(8));
    try {
        loopback.config("default");
        FAIL() << "no throw";
    } catch (const dsp::NoValidDeviceError&) {
        FAIL() << "not a missing device";
    } catch (const dsp::DeviceError& e) {
        EXPECT_STREQ(e.what(), "AudioClient::Initialize");
        EXPECT_EQ(e.code(), audio::code(audio::Errc::DeviceInUse));
    }
}

TEST_F(DeviceSources, SetUpFallbacksForPeriodAndLatency) {
    auto spec = renderSpec();
    // 200,000 units are 20 ms, which at 48 kHz is 48,000 × 0.02 = 960 frames, the engine period
    // expected in the log below.
    spec.period = 200'000;
    spec.latency = 30'000;
    kxtest::addSpeakers(sim, spec);
    auto source = system();
    source->config("default");
    EXPECT_EQ(source->devicePeriod(), 200'000);
    EXPECT_EQ(source->streamLatency(), 30'000);
    EXPECT_TRUE(
        log.contains(spdlog::level::info, "IAudioClient3 engine period: default=960, min=960 frames"));
    EXPECT_TRUE(log.contains(spdlog::level::info, "Current engine period: 960 frames (20.00 ms)"));

    // The first config has already read the real values, so the second must replace them: 100,000
    // units (10 ms) for the period and 0 for the latency, not 200,000 and 30,000 left from before.
    // Neither failure makes config throw.
    sim.failNext(SimOp::DevicePeriod, audio::Errc::Failed);
    sim.failNext(SimOp::StreamLatency, audio::Errc::Failed);
    source->config("default");
    EXPECT_EQ(source->devicePeriod(), 100'000);
    EXPECT_EQ(source->streamLatency(), 0);
    EXPECT_TRUE(log.contains(spdlog::level::warn, "Failed to get device period, using default: 100000"));
    EXPECT_TRUE(log.contains(spdlog::level::warn, "Failed to get stream latency, using default: 0"));
}

// ---------------------------------------------------------------------------------------------
// Capturing

TEST_F(DeviceSources, LoopbackStampsMoveByTheShiftTheBackendReports) {
    // Zero shows that nothing is added when the backend reports no shift, and 35 ms that the
    // amount is added exactly once to every packet.
    for (const int64_t shift : {int64_t{0}, 35 * kMs}) {
        SCOPED_TRACE(shift);
        SimAudioSystem local;
        kxtest::addSpeakers(local, renderSpec(shift));
        // A counter signal makes each frame's value differ from the one before it by one, which
        // lets the check at the end of the loop find lost or repeated frames.
        local.addProcess(100, 1, "player", Signal::counter());
        auto recorded = std::make_shared<FramedRecordingSink>(8);
        SystemAudioSource source(local, recorded);
        source.config("default");
        // Taken before start(), this is the stamp expected of the first packet, apart from the
        // shift. One second in packets of 10 ms then gives 100 packets of 480 frames, 48,000 in
        // all.
        const int64_t t0 = local.now100ns();
        source.start();
        local.advance(1000);
        source.stop();
        const auto packets = recorded->packets();
        ASSERT_EQ(packets.size(), 100u);
        EXPECT_EQ(recorded->frames(), 48'000u);
        for (size_t i = 0; i < packets.size(); ++i) {
            // The simulated engine's stamps are true: the shift is added once, and only the shift.
            ASSERT_EQ(packets[i].stamp, t0 + static_cast<int64_t>(i) * 10 * kMs + shift) << i;
        }
        float first;
        std::memcpy(&first, packets[0].bytes.data(), 4);
        float last;
        // Stepping back 8 bytes from the end reaches the last frame, and copying 4 reads its left
        // sample. From the first to the last of 48,000 frames the counter takes 47,999 steps, a
        // range in which a float still holds every whole number exactly.
        std::memcpy(&last, packets.back().bytes.data() + packets.back().bytes.size() - 8, 4);
        EXPECT_EQ(last - first, 47'999.0f) << "every frame once, in order";
    }
}

TEST_F(DeviceSources, MicrophoneDeliversItsOwnFormatAndMetersEveryPacket) {
    sim.addCaptureEndpoint("mic", "Mic",
                           micSpec(audio::Bus::Usb, MixFormat::pcm(44100, 2, 16), Signal::constant(-0.5f)))
        .makeDefault();
    // 16-bit stereo also has 4-byte frames, so the sink's size fits although the samples are not
    // float. A source that converted to float would deliver 8-byte frames instead.
    auto mic = microphone(4);
    std::vector<float> levels;
    std::mutex levelsMu;
    mic->levelCallback = [&](float level) {
        // The callback need not run on the test's thread, so the list is locked here and again
        // when it is read.
        std::lock_guard<std::mutex> lock(levelsMu);
        levels.push_back(level);
    };
    const dsp::AudioDescription d = mic->config("default");
    EXPECT_EQ(d.sampleRate, 44100u);
    EXPECT_EQ(d.channels, 2u);
    EXPECT_EQ(d.bitsPerSample, 16u);
    EXPECT_EQ(d.format, dsp::SampleFormat::Pcm);
    mic->start();
    sim.advance(100);
    mic->stop();
    // 100 ms at 44,100 Hz is 4,410 frames, so the device's own rate is kept and nothing is
    // resampled to 48 kHz.
    EXPECT_EQ(sink->frames(), 4410u);
    EXPECT_EQ(sink->rejectedPackets(), 0u);
    std::lock_guard<std::mutex> lock(levelsMu);
    // One level per packet, including any taken during stop(). The signal is -0.5 and the level
    // 0.5, because the meter works on magnitudes; the tolerance leaves room for 16-bit rounding.
    ASSERT_EQ(levels.size(), sink->packets().size());
    for (float l : levels) {
        EXPECT_NEAR(l, 0.5f, 1e-4f);
    }
}

TEST_F(DeviceSources, PackedTwentyFourBitMicrophonesMeterTheirRealLevel) {
    sim.addCaptureEndpoint("mic", "Studio Interface",
                           micSpec(audio::Bus::Usb, MixFormat::pcm(48000, 2, 24), Signal::constant(0.5f)))
        .makeDefault();
    auto mic = microphone(6);
    // A peak is never negative, so -1 would still be there if the callback had not been called at
    // all.
    std::atomic<float> level{-1.0f};
    mic->levelCallback = [&](float l) { level = l; };
    // Two channels of three packed bytes each. Reading such data as 4-byte samples would straddle
    // sample boundaries and give a false level.
    EXPECT_EQ(mic->config("default").blockAlign, 6u);
    mic->start();
    sim.advance(50);
    mic->stop();
    EXPECT_NEAR(level.load(), 0.5f, 1e-4f);
    EXPECT_EQ(sink->frames(), 2400u);
}

TEST(PeakLevel, Table) {
    // Appends each argument's bytes as they lie in memory, so the argument's type sets the sample
    // width. That is why the rows spell out int16_t and int32_t and use float literals.
    auto bytes = [](auto... samples) {
        std::vector<uint8_t> out;
        (
            [&](auto s) {
                const auto* p = reinterpret_cast<const uint8_t*>(&s);
                out.insert(out.end(), p, p + sizeof(s));
            }(samples),
            ...);
        return out;
    };
    // Writes the low three bytes of each value, lowest first, with no padding. For -8388608 these
    // are 00 00 80, the most negative 24-bit sample.
    auto packed24 = [](std::initializer_list<int32_t> samples) {
        std::vector<uint8_t> out;
        for (int32_t s : samples) {
            out.push_back(static_cast<uint8_t>(s & 0xFF));
            out.push_back(static_cast<uint8_t>((s >> 8) & 0xFF));
            out.push_back(static_cast<uint8_t>((s >> 16) & 0xFF));
        }
        return out;
    };
    // `frames` counts frames and not samples: one stereo frame holds two values, and both are
    // metered. Each peak is the largest magnitude over full scale, capped at 1: 16384 / 32768 is
    // 0.5, and a float of -1.5 gives 1. With 24 valid bits in 32 the value sits at the top of the
    // word, so -1073741824 is divided by 2^31 and gives 0.5.
    struct Case {
        const char* what;
        MixFormat format;
        std::vector<uint8_t> data;
        uint32_t frames;
        float peak;
    } cases[] = {
        {"int16 full-scale negative", MixFormat::pcm(48000, 2, 16), bytes(int16_t{100}, int16_t{-32768}), 1,
         1.0f},
        {"int16 half", MixFormat::pcm(48000, 1, 16), bytes(int16_t{16384}, int16_t{-8192}), 2, 0.5f},
        {"float clipped", MixFormat::float32(48000, 2), bytes(0.25f, -1.5f), 1, 1.0f},
        {"float", MixFormat::float32(48000, 1), bytes(-0.25f, 0.125f), 2, 0.25f},
        {"float NaN ignored", MixFormat::float32(48000, 1), bytes(std::nanf(""), 0.5f), 2, 0.5f},
        {"extensible float", MixFormat::extensible(audio::SubFormat::IeeeFloat, 48000, 1, 32, 32),
         bytes(0.75f), 1, 0.75f},
        {"24-bit packed full-scale negative", MixFormat::pcm(48000, 2, 24), packed24({1, -8388608}), 1, 1.0f},
        {"24-bit packed half", MixFormat::pcm(48000, 1, 24), packed24({0x400000, -0x200000}), 2, 0.5f},
        {"24 valid bits in 32", MixFormat::extensible(audio::SubFormat::Pcm, 48000, 1, 32, 24),
         bytes(int32_t{-1073741824}), 1, 0.5f},
        {"int32 full-scale negative", MixFormat::pcm(48000, 1, 32), bytes(int32_t{INT32_MIN}), 1, 1.0f},
        {"8-bit is not metered", MixFormat::pcm(48000, 1, 8), std::vector<uint8_t>{255, 0}, 2, 0.0f},
    };
    for (const auto& c : cases) {
        EXPECT_FLOAT_EQ(peakLevel(c.data.data(), c.frames, c.format), c.peak) << c.what;
    }
    // Missing data and a frame count of zero are both answered with silence, each tested with the
    // other argument valid.
    EXPECT_EQ(peakLevel(nullptr, 4, MixFormat::float32(48000, 2)), 0.0f);
    const float one = 1.0f;
    EXPECT_EQ(peakLevel(reinterpret_cast<const uint8_t*>(&one), 0, MixFormat::float32(48000, 1)), 0.0f);
}

TEST_F(DeviceSources, FlaggedHoleOfFiveSecondsIsFilledWithoutIdleFilling) {
    kxtest::addSpeakers(sim, renderSpec());
    auto source = system();
    source->config("default");
    const int64_t t0 = sim.now100ns();
    // The edits apply to packets in order: the first is left as it is, and the second comes after
    // a 5,000 ms hole and carries the discontinuity flag. The stream exists only after config(),
    // so the edits must go between it and start().
    sim.lastStream().edit({{}, {.holeBefore = 5000 * kMs, .flags = audio::bufferflag::DataDiscontinuity}});
    source->start();
    sim.advance(5100);
    source->stop();
    const auto packets = sink->packets();
    uint64_t silence = 0;
    // Packet 0 is real audio covering the first 10 ms, so counting starts at 1 and runs up to the
    // stamp where audio resumes, 10 + 5,000 = 5,010 ms after t0. The index is kept after the loop
    // to look at that packet.
    size_t i = 1;
    for (; i < packets.size() && packets[i].stamp < t0 + 5010 * kMs; ++i) {
        EXPECT_LE(packets[i].frames, 4800u) << "silence goes out in packets of at most 100 ms";
        silence += packets[i].frames;
    }
    // Five seconds at 48 kHz are 240,000 frames, and the limit of 4,800 per packet is 100 ms at
    // that rate.
    EXPECT_EQ(silence, 240'000u);
    ASSERT_LT(i, packets.size());
    EXPECT_EQ(packets[i].stamp, t0 + 5010 * kMs);
    EXPECT_TRUE(
        log.contains(spdlog::level::warn, "Capture gap of 5000.0 ms - inserting 240000 silence frames"));
}

TEST_F(DeviceSources, PositionAnomaliesAreLoggedTwentyTimesInTheSourcesLife) {
    kxtest::addSpeakers(sim, renderSpec());
    auto source = system();
    source->config("default");
    sim.lastStream().edit(
        std::vector<PacketEdit>(15, PacketEdit{.flags = audio::bufferflag::TimestampError}));
    // 200 ms bring 20 packets, of which the first 15 have no usable stamp, so this run stays below
    // the limit of 20 log lines.
    source->start();
    sim.advance(200);
    source->stop();
    EXPECT_EQ(log.count("WASAPI PTS not used: reason=noStamp"), 15);
    // The count is not reset by a new start.
    sim.lastStream().edit(
        std::vector<PacketEdit>(10, PacketEdit{.flags = audio::bufferflag::TimestampError}));
    // Started again without a new config, on the same stream. Ten more bad stamps make 25 in
    // total, but only five more lines are logged before the limit is reached.
    source->start();
    sim.advance(200);
    source->stop();
    EXPECT_EQ(log.count("WASAPI PTS not used: reason=noStamp"), 20);
    EXPECT_TRUE(log.contains("(sessionEvent=20/20)"));
    // Every stamp was still corrected: one continuous timeline per run.
    const auto packets = sink->packets();
    // The range stops at 20 because that is the length of the first run. Packet 20 belongs to the
    // second run, which has a time line of its own.
    for (size_t i = 1; i < 20; ++i) {
        EXPECT_EQ(packets[i].stamp, packets[i - 1].stamp + 10 * kMs) << i;
    }
}

// ---------------------------------------------------------------------------------------------
// Device changes, failures and stopping

TEST_F(DeviceSources, TwoRemovalsGiveOneDeviceChangedReArmedByStart) {
    sim.addCaptureEndpoint("mic", "Mic", micSpec()).makeDefault();
    sim.addCaptureEndpoint("other", "Other Mic", micSpec());
    auto mic = microphone();
    std::mutex mu;
    std::vector<std::pair<dsp::IMediaFilter*, dsp::MediaFilterError>> reports;
    // Set once, before the first config, and still in force after the rebuild below. Every report
    // is kept with its sender, under a lock, as it may arrive from another thread than the test's.
    mic->setErrorCallback([&](dsp::IMediaFilter* node, const dsp::MediaFilterError& e) {
        std::lock_guard<std::mutex> lock(mu);
        reports.emplace_back(node, e);
    });
    // The broken stream may also end the capture loop (code 1); device changes are counted here.
    auto count = [&] {
        std::lock_guard<std::mutex> lock(mu);
        return std::count_if(reports.begin(), reports.end(),
                             [](const auto& r) { return r.second == dsp::MediaFilterError::DeviceChanged; });
    };
    auto firstChange = [&] {
        // The iterator is dereferenced without a check, so this may be called only once count()
        // has shown a change. The pair is copied out while the lock is held.
        std::lock_guard<std::mutex> lock(mu);
        return *std::find_if(reports.begin(), reports.end(),
                             [](const auto& r) { return r.second == dsp::MediaFilterError::DeviceChanged; });
    };

    mic->config("mic");
    sim.endpointHandle("mic").rename("Renamed Mic"); // not running: nothing to report
    EXPECT_EQ(count(), 0);
    mic->start();
    sim.advance(30);
    // Unplugging and removal are two separate events for the same device, but the owner needs a
    // single request to rebuild. Further ones are held back until the next start().
    sim.endpointHandle("mic").setState(audio::state::Unplugged);
    sim.endpointHandle("mic").remove();
    sim.advance(30);
    ASSERT_EQ(count(), 1);
    EXPECT_EQ(firstChange().first, mic.get());
    EXPECT_EQ(static_cast<int>(firstChange().second), 50);
    EXPECT_EQ(log.count("Capture device changed or went away; asking the owner to rebuild."), 1);
    mic->stop(); // the stream broke with its device: the drain fails and is only logged
    EXPECT_TRUE(log.contains(spdlog::level::warn, "Drain-on-stop hresult 0x8a100003 — proceeding"));

    // The owner rebuilds: a new run reports again.
    mic->config("default");
    // The former default is gone, so asking for "default" now has to end at the only microphone
    // left.
    EXPECT_EQ(mic->activeDeviceId(), "other");
    mic->start();
    sim.advance(20);
    sim.endpointHandle("other").rename("Other Mic (renamed)");
    // Again two events in one run, a rename and a removal, so the total goes from one to two and
    // not to three.
    sim.endpointHandle("other").remove();
    ASSERT_EQ(count(), 2);
    mic->stop();
    // A stopped source reports nothing.
    sim.addCaptureEndpoint("late", "Late Mic", micSpec()).makeDefault();
    EXPECT_EQ(count(), 2);
}

TEST_F(DeviceSources, AFollowedDefaultThatMovesAsksForARebuild) {
    kxtest::addSpeakers(sim, renderSpec());
    sim.addRenderEndpoint("hdmi", "HDMI", renderSpec());
    auto source = system();
    std::atomic<int> reports{0};
    // Other error codes are ignored, so only requests for a rebuild are counted.
    source->setErrorCallback([&](dsp::IMediaFilter*, const dsp::MediaFilterError& e) {
        if (e == dsp::MediaFilterError::DeviceChanged)
            ++reports;
    });
    source->config("default");
    source->start();
    sim.advance(20);
    sim.setDefaultEndpoint(audio::DataFlow::Render, "hdmi"); // three roles, three notifications
    EXPECT_EQ(reports.load(), 1);
    source->stop();
}

TEST_F(DeviceSources, CaptureThreadFailureReachesTheOwnerWithItsCode) {
    kxtest::addSpeakers(sim, renderSpec());
    auto source = system();
    std::atomic<int> code{0};
    source->setErrorCallback(
        [&](dsp::IMediaFilter*, const dsp::MediaFilterError& e) { code = static_cast<int>(e); });
    source->config("default");
    source->start();
    sim.advance(20);
    // Armed while the loop is already running, so the failure hits the next GetBuffer on the
    // capture thread, where an exception could not reach the test. The error callback is the only
    // way out, hence the wait for it.
    sim.failNext(SimOp::GetBuffer, audio::Errc::Failed);
    sim.advance(20);
    ASSERT_TRUE(kxtest::waitFor([&] { return code.load() != 0; }));
    EXPECT_EQ(code.load(), 1) << "an audio-layer code ends the loop as CaptureHResult";
    EXPECT_TRUE(log.contains(spdlog::level::err, "HRESULT error 0x8a100001: GetBuffer"));
    EXPECT_TRUE(log.contains(spdlog::level::err, "HRESULT exception in captureLoop: 0x8a100001"));
    // The end of the loop and the end of the run are separate: the source keeps its running state
    // after the failure, and stop() is still needed to clear it.
    EXPECT_TRUE(source->isRunning()) << "until the owner stops it";
    source->stop();
    EXPECT_FALSE(source->isRunning());
}

TEST_F(DeviceSources, StopNeverThrowsAfterAFailedStartAndTwiceIsHarmless) {
    kxtest::addSpeakers(sim, renderSpec());
    // Each row breaks a different step inside start(), so stop() has to cope with whatever had
    // been set up by then. The failure is armed for one call only, which lets the later start()
    // succeed.
    struct Case {
        const char* what;
        SimOp op;
        const char* message;
    } cases[] = {
        {"the stream does not start", SimOp::Start, "AudioClient::Start"},
        {"the session cannot be reached", SimOp::Session, "Failed to get IAudioSessionControl"},
        {"notifications cannot be registered", SimOp::RegisterNotifications,
         "RegisterEndpointNotificationCallback"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto source = system();
        source->config("default");
        sim.failNext(c.op, audio::Errc::Failed);
        try {
            source->start();
            FAIL() << "no throw";
        } catch (const dsp::DeviceError& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
        EXPECT_TRUE(source->isRunning()) << "counts as running until the owner's stop";
        source->start(); // does nothing
        EXPECT_NO_THROW(source->stop());
        EXPECT_FALSE(source->isRunning());
        EXPECT_NO_THROW(source->stop());
        // The source works again after it.
        source->start();
        sim.advance(30);
        source->stop();
        EXPECT_GT(sink->frames(), 0u);
    }
    // A source that was never configured refuses to start and stops quietly.
    auto fresh = system();
    // Unlike a start that fails halfway, one without a config leaves the source not running, so no
    // stop() is owed.
    EXPECT_THROW(fresh->start(), dsp::DeviceError);
    EXPECT_FALSE(fresh->isRunning());
    EXPECT_NO_THROW(fresh->stop());
}

TEST_F(DeviceSources, FailingStopsAreLoggedAndTheStopCompletes) {
    kxtest::addSpeakers(sim, renderSpec());
    auto source = system();
    source->config("default");
    source->start();
    sim.advance(30);
    // Two failures are armed because stop() stops the stream twice. The first, in the drain phase,
    // is logged as a warning and the second as an error; neither keeps the source from ending its
    // run.
    sim.failNext(SimOp::Stop, audio::Errc::DeviceInUse, 2);
    EXPECT_NO_THROW(source->stop());
    EXPECT_FALSE(source->isRunning());
    EXPECT_TRUE(log.contains(spdlog::level::warn, "AudioClient::Stop (drain-phase) returned 0x8a100009"));
    EXPECT_TRUE(log.contains(spdlog::level::err, "HRESULT error 0x8a100009: AudioClient::Stop"));
}

TEST_F(DeviceSources, StopDrainsWhatTheStreamStillHolds) {
    sim.addCaptureEndpoint("mic", "Mic", micSpec()).makeDefault();
    auto mic = microphone();
    std::atomic<int> levels{0};
    mic->levelCallback = [&](float) { ++levels; };
    mic->config("default");
    mic->start();
    sim.advance(50);
    EXPECT_EQ(sink->frames(), 2400u);
    // Packets keep queuing in the stream, but the loop is no longer told of them, which leaves
    // audio behind for stop() to find.
    sim.lastStream().muteEvents(true);
    sim.advance(30);
    EXPECT_EQ(sink->frames(), 2400u);
    mic->stop();
    // The 50 ms captured live give 2,400 frames and the 30 ms drained by stop() another 1,440. In
    // packets of 10 ms that is 5 + 3 = 8 levels.
    EXPECT_EQ(sink->frames(), 3840u);
    EXPECT_EQ(levels.load(), 8) << "drained packets are metered too";
    EXPECT_EQ(sim.lastStream().packetsPending(), 0u);
}

TEST_F(DeviceSources, ConfigWhileRunningIsRefused) {
    kxtest::addSpeakers(sim, renderSpec());
    auto source = system();
    source->config("default");
    source->start();
    EXPECT_THROW(source->config("default"), dsp::DeviceError);
    // The refused config must leave the current run untouched: 20 ms still arrive as 960 frames.
    sim.advance(20);
    source->stop();
    EXPECT_EQ(sink->frames(), 960u);
}

} // namespace
} // namespace kestrelux::daemon
