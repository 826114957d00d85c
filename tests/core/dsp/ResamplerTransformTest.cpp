/*
 * Feeds generated sine packets through the resampler into a recording sink and checks frame
 * totals, time stamps, frequency, level and log texts. The usual order is config, start, a run of
 * 10 ms pushes and then flush, which brings out the frames still held so that totals can be
 * compared exactly. Output stamps start from an anchor taken from the input and advance with the
 * frames produced; re-anchoring, a new input format and a restart each move that anchor. The
 * helpers encode the input, and decode and measure the output, so one check serves every sample
 * format.
 */
#include "core/dsp/ResamplerTransform.h"

#include "core/dsp/Errors.h"
#include "core/dsp/SampleConversion.h"
#include "core/dsp/TimeBase.h"
#include "tests/support/RecordingSink.h"
#include "tests/support/TestSupport.h"

#include <cmath>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <numbers>
#include <stdexcept>
#include <vector>

namespace kestrelux {
namespace {

constexpr int64_t kMs = 10'000; // 1 ms in 100 ns
// In units of 100 ns this is 100 s, far enough from 0 to tell a stamped timeline from an unstamped
// one.
constexpr int64_t kT0 = 1'000'000'000;

dsp::AudioDescription describe(uint32_t rate, uint32_t channels, dsp::SampleFormat format, uint32_t bits) {
    dsp::AudioDescription d;
    d.sampleRate = rate;
    d.channels = channels;
    d.bitsPerSample = bits;
    d.format = format;
    // The frame size follows from the other fields: 2 channels of 24 bits give 6 bytes. A row with
    // 0 channels therefore gets a frame size of 0 as well.
    d.blockAlign = channels * bits / 8;
    d.bytesPerSecond = d.blockAlign * rate;
    return d;
}

dsp::MediaFormat pcm(const dsp::AudioDescription& d) {
    return dsp::MediaFormat{dsp::kMediaKindPcm, d};
}

// `frames` frames of a sine (the same on every channel) starting at frame `first`, encoded as `d`.
std::vector<uint8_t> sine(const dsp::AudioDescription& d, uint64_t first, size_t frames, double freq = 1000.0,
                          double amplitude = 0.5) {
    // The phase is computed from the absolute frame number, so packets made with first = 0, 441,
    // 882 join without a jump. A break between packets would disturb the measured frequency and
    // level.
    std::vector<float> samples(frames * d.channels);
    for (size_t f = 0; f < frames; ++f) {
        const auto v =
            static_cast<float>(amplitude * std::sin(2.0 * std::numbers::pi * freq *
                                                    static_cast<double>(first + f) / d.sampleRate));
        for (uint32_t c = 0; c < d.channels; ++c) {
            samples[f * d.channels + c] = v;
        }
    }
    std::vector<uint8_t> bytes(frames * d.blockAlign);
    // The encoding is dereferenced unchecked, so the description must be one that encodingOf
    // supports. The count passed is in samples, not frames.
    dsp::encodeFromFloat(*dsp::encodingOf(d), samples.data(), bytes.data(), samples.size());
    return bytes;
}

void pushBytes(dsp::IMediaSink& sink, int64_t stamp, const std::vector<uint8_t>& bytes, uint32_t stream = 0) {
    sink.push(stream, dsp::makePacket(stamp, bytes.data(), bytes.size()));
}

// Channel `channel` of every collected packet from index `from` on, decoded as `d`.
std::vector<float> channel(const kxtest::RecordingSink& sink, const dsp::AudioDescription& d,
                           uint32_t channel, size_t from = 0) {
    std::vector<float> out;
    const auto packets = sink.packets();
    for (size_t i = from; i < packets.size(); ++i) {
        const auto& bytes = packets[i].bytes;
        // Each packet is decoded whole and one channel is then picked out of the interleaved
        // samples. Packets are joined in arrival order, with no regard to their stamps.
        const size_t frames = bytes.size() / d.blockAlign;
        std::vector<float> all(frames * d.channels);
        dsp::decodeToFloat(*dsp::encodingOf(d), bytes.data(), all.data(), all.size());
        for (size_t f = 0; f < frames; ++f) {
            out.push_back(all[f * d.channels + channel]);
        }
    }
    return out;
}

// Frequency from the positive-going zero crossings (interpolated) of `x`.
double frequencyOf(const std::vector<float>& x, double rate) {
    // A negative value marks that no crossing has been found yet. Real positions are never
    // negative, since the loop starts at 1.
    double first = -1;
    double last = -1;
    int crossings = 0;
    for (size_t i = 1; i < x.size(); ++i) {
        if (x[i - 1] < 0 && x[i] >= 0) {
            // A straight line between the two samples places the crossing: from -0.1 to 0.3 it
            // lies a quarter of the way, at i - 0.75. Whole-sample positions would be coarser.
            const double t = static_cast<double>(i - 1) + (-x[i - 1]) / (x[i] - x[i - 1]);
            if (first < 0) {
                first = t;
            }
            last = t;
            ++crossings;
        }
    }
    // N crossings enclose N - 1 periods. With fewer than two there is no period to measure, and
    // the 0.0 returned fails any comparison with 1000 Hz.
    return crossings < 2 ? 0.0 : (crossings - 1) * rate / (last - first);
}

// Level of `x` in dB relative to a sine of `amplitude`.
double levelDb(const std::vector<float>& x, double amplitude) {
    double sum = 0;
    for (float v : x) {
        sum += double{v} * v;
    }
    return 20.0 * std::log10(std::sqrt(sum / static_cast<double>(x.size())) / (amplitude / std::sqrt(2.0)));
}

// Drops `skip` samples at each end, where a resampled signal starts and stops abruptly and is not
// yet steady. Too short an input gives an empty result.
std::vector<float> middle(const std::vector<float>& x, size_t skip) {
    return x.size() > 2 * skip ? std::vector<float>(x.begin() + skip, x.end() - skip) : std::vector<float>{};
}

// The end (100 ns) of the last collected packet on its own stamps.
int64_t endOfOutput(const kxtest::RecordingSink& sink, const dsp::AudioDescription& d) {
    const auto packets = sink.packets();
    const auto& last = packets.back();
    return last.stamp + dsp::framesToDuration(last.bytes.size() / d.blockAlign, d.sampleRate);
}

const dsp::AudioDescription kStereo441 = dsp::AudioDescription::float32(44100, 2);
const dsp::AudioDescription kStereo48 = dsp::AudioDescription::float32(48000, 2);

TEST(ResamplerTransform, RefusesWhatItCannotConvertWithItsTexts) {
    const dsp::MediaFormat good = pcm(kStereo48);
    dsp::MediaFormat otherKind = good;
    otherKind.kind = 1;
    const dsp::MediaFormat otherFormat = pcm(describe(48000, 2, static_cast<dsp::SampleFormat>(5), 32));
    struct Case {
        dsp::MediaFormat in;
        dsp::MediaFormat out;
        const char* message;
    } cases[] = {
        {otherKind, good, "ResamplerTransform only supports raw PCM"},
        {good, otherKind, "ResamplerTransform only supports raw PCM"},
        {otherFormat, good, "Unsupported sample format for Windows resampler"},
        {good, otherFormat, "Unsupported sample format for Windows resampler"},
        {pcm(describe(48000, 2, dsp::SampleFormat::Pcm, 8)), good,
         "ResamplerTransform: unsupported sample size: 8 bit integer PCM"},
        {good, pcm(describe(48000, 2, dsp::SampleFormat::Float, 64)),
         "ResamplerTransform: unsupported sample size: 64 bit float"},
        {pcm(describe(48000, 0, dsp::SampleFormat::Float, 32)), good,
         "ResamplerTransform: unsupported channel count: 0"},
        {good, pcm(describe(0, 2, dsp::SampleFormat::Float, 32)),
         "ResamplerTransform: unsupported sample rate: 0"},
    };
    // Each row spoils one side and keeps the other good, so both the input and the output check
    // are covered. A new transform per row keeps an earlier refusal from influencing the next.
    for (const auto& c : cases) {
        dsp::ResamplerTransform r(std::make_shared<kxtest::RecordingSink>());
        try {
            r.config(c.in, c.out);
            ADD_FAILURE() << "accepted: " << c.message;
        } catch (const dsp::FormatError& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
}

TEST(ResamplerTransform, PushBeforeConfigAndRefusedReconfigurations) {
    auto sink = std::make_shared<kxtest::RecordingSink>();
    dsp::ResamplerTransform r(sink);
    const auto bytes = sine(kStereo48, 0, 480);
    try {
        pushBytes(r, kT0, bytes);
        // The handler for the format error has to stand above the one for runtime_error; in the
        // other order a format error that derives from it would be taken for the expected
        // exception.
        ADD_FAILURE() << "push before config accepted";
    } catch (const dsp::FormatError&) {
        ADD_FAILURE() << "a missing configuration is not a format error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "ResamplerTransform not configured");
    }
    EXPECT_FALSE(r.reconfigureInput(pcm(kStereo48))) << "not configured";

    r.config(pcm(kStereo48), pcm(kStereo48));
    r.start();
    dsp::MediaFormat otherKind = pcm(kStereo441);
    otherKind.kind = 1;
    // Both refusals happen after a valid config and must leave it untouched: one has a wrong kind,
    // the other a 12-bit sample size.
    EXPECT_FALSE(r.reconfigureInput(otherKind));
    EXPECT_FALSE(r.reconfigureInput(pcm(describe(44100, 2, dsp::SampleFormat::Pcm, 12))));
    // The old input format is still the one in use.
    pushBytes(r, kT0, bytes);
    // With equal rates and formats the packet comes out at once and byte for byte, without a
    // flush. Had the refused 44100 Hz format been taken over, the bytes would differ.
    ASSERT_EQ(sink->packets().size(), 1u);
    EXPECT_EQ(sink->packets()[0].bytes, bytes);
}

TEST(ResamplerTransform, FirstPacketAnchorsEvenWithoutAStamp) {
    // Zero and a negative stamp (-200 ms) are both taken as the anchor like any other, so neither
    // may be used as a marker for "no anchor yet".
    for (int64_t first : {int64_t{0}, int64_t{-2'000'000}}) {
        auto sink = std::make_shared<kxtest::RecordingSink>();
        dsp::ResamplerTransform r(sink);
        r.config(pcm(kStereo441), pcm(kStereo48));
        r.start();
        for (int k = 0; k < 20; ++k) {
            // Stamps after the first are ignored while re-anchoring is off.
            pushBytes(r, k == 0 ? first : kT0 + k * 10 * kMs, sine(kStereo441, k * 441, 441));
        }
        r.flush();
        ASSERT_FALSE(sink->packets().empty());
        uint64_t before = 0;
        for (const auto& p : sink->packets()) {
            // Each stamp is computed from the total number of frames before it, not by adding up
            // rounded packet lengths, so rounding errors do not pile up.
            EXPECT_EQ(p.stamp, first + dsp::framesToDuration(before, 48000)) << first;
            before += p.bytes.size() / 8;
        }
        // 20 packets of 441 frames at 44100 Hz last 200 ms, which is 9600 frames at 48000 Hz.
        EXPECT_EQ(before, 20u * 480u);
    }
}

TEST(ResamplerTransform, UnstampedStartIsHealedByTheFirstCaptureStampWhenFollowing) {
    kxtest::LogCapture logs;
    auto sink = std::make_shared<kxtest::RecordingSink>();
    dsp::ResamplerTransform r(sink);
    r.config(pcm(kStereo441), pcm(kStereo48));
    r.reanchorOnDrift = true;
    r.start();
    // This anchors the output at 0. The next stamp is about 100 s ahead, far over the drift limit,
    // so exactly one re-anchor follows and later stamps agree with it.
    pushBytes(r, 0, sine(kStereo441, 0, 441));
    for (int k = 1; k < 20; ++k) {
        pushBytes(r, kT0 + k * 10 * kMs, sine(kStereo441, k * 441, 441));
    }
    r.flush();
    EXPECT_EQ(logs.count("output clock drifted"), 1) << logs.dump();
    EXPECT_EQ(sink->packets().front().stamp, 0)
        << "what left before the first stamp is on the unstamped anchor";
    // From the first stamp on, the output follows the capture time line.
    EXPECT_NEAR(endOfOutput(*sink, kStereo48), kT0 + 200 * kMs, dsp::framesToDuration(1, 48000));
}

// The output clock is compared with the capture stamps counting the frames the engine still holds;
// a steady stream therefore never re-anchors although the engine holds several milliseconds.
TEST(ResamplerTransform, ReanchorsBeyondFiveMillisecondsOfDrift) {
    struct Case {
        uint32_t inRate;
        uint32_t outRate;
        int64_t offset; // added to every stamp from the 51st packet on
        bool reanchors;
    } cases[] = {
        {44100, 48000, 6 * kMs, true},   {44100, 48000, -6 * kMs, true}, {44100, 48000, 4 * kMs, false},
        {44100, 48000, -4 * kMs, false}, {48000, 44100, 6 * kMs, true},  {48000, 44100, -4 * kMs, false},
        {44100, 48000, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{} -> {}, offset {} ms", c.inRate, c.outRate, c.offset / kMs));
        kxtest::LogCapture logs;
        const auto in = dsp::AudioDescription::float32(c.inRate, 2);
        const auto out = dsp::AudioDescription::float32(c.outRate, 2);
        auto sink = std::make_shared<kxtest::RecordingSink>();
        dsp::ResamplerTransform r(sink);
        r.config(pcm(in), pcm(out));
        // Set before start and before the first push; without it the shifted stamps would be
        // ignored and no row would re-anchor.
        r.reanchorOnDrift = true;
        r.start();
        const uint32_t perPacket = c.inRate / 100;
        for (int k = 0; k < 100; ++k) {
            // The samples run on unbroken; only the stamps jump halfway through. The shift stays
            // in place, so one re-anchor settles it, and a second warning would mean that the
            // clock was not corrected.
            const int64_t stamp = kT0 + k * 10 * kMs + (k >= 50 ? c.offset : 0);
            pushBytes(r, stamp, sine(in, uint64_t{perPacket} * k, perPacket));
        }
        r.flush();

        EXPECT_EQ(logs.count("output clock drifted"), c.reanchors ? 1 : 0) << logs.dump();
        if (c.reanchors) {
            EXPECT_TRUE(
                logs.contains(spdlog::level::warn,
                              fmt::format("Resampler: output clock drifted {:.2f}ms from capture time; "
                                          "re-anchoring",
                                          static_cast<double>(-c.offset) / kMs)))
                << logs.dump();
        }
        // Re-anchoring moves stamps but neither adds nor drops frames, so the total is the same in
        // every row. Dividing by 8 gives frames, as the output is stereo float.
        EXPECT_EQ(sink->bytes() / 8, c.outRate) << "one second in, one second out";
        // The output ends where the timeline it follows ends: the shifted one after a re-anchor.
        const int64_t end = kT0 + 1000 * kMs + (c.reanchors ? c.offset : 0);
        EXPECT_NEAR(endOfOutput(*sink, out), end, dsp::framesToDuration(2, c.outRate));
    }
}

TEST(ResamplerTransform, SineKeepsItsFrequencyAndLevel) {
    struct Case {
        dsp::AudioDescription in;
        dsp::AudioDescription out;
    } cases[] = {
        {kStereo441, kStereo48},
        {kStereo48, kStereo441},
        {describe(44100, 1, dsp::SampleFormat::Pcm, 16), kStereo48},
        {kStereo48, describe(44100, 2, dsp::SampleFormat::Pcm, 24)},
        {describe(48000, 2, dsp::SampleFormat::Pcm, 32), describe(44100, 1, dsp::SampleFormat::Float, 32)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{} Hz {} ch {} bit -> {} Hz {} ch {} bit", c.in.sampleRate, c.in.channels,
                                 c.in.bitsPerSample, c.out.sampleRate, c.out.channels, c.out.bitsPerSample));
        auto sink = std::make_shared<kxtest::RecordingSink>();
        dsp::ResamplerTransform r(sink);
        r.config(pcm(c.in), pcm(c.out));
        r.start();
        const uint32_t perPacket = c.in.sampleRate / 100;
        for (int k = 0; k < 100; ++k) {
            pushBytes(r, kT0 + k * 10 * kMs, sine(c.in, uint64_t{perPacket} * k, perPacket));
        }
        r.flush();

        // This exact total holds only after the flush, as the resampler keeps some frames back
        // while running.
        EXPECT_EQ(sink->bytes() / c.out.blockAlign, c.out.sampleRate) << "frame totals after flush";
        const auto left = channel(*sink, c.out, 0);
        // Cuts 50 ms from each end, 2400 frames at 48000 Hz, and leaves 900 ms for the
        // measurement.
        const auto steady = middle(left, c.out.sampleRate / 20);
        EXPECT_NEAR(frequencyOf(steady, c.out.sampleRate), 1000.0, 0.05);
        EXPECT_NEAR(levelDb(steady, 0.5), 0.0, 0.1);
        if (c.out.channels == 2) {
            // Every input channel carries the same sine and mono is copied to both sides, so the
            // two outputs must be equal and not merely close.
            EXPECT_EQ(channel(*sink, c.out, 1), left);
        }
    }
}

TEST(ResamplerTransform, ReconfigureInputMidStream) {
    kxtest::LogCapture logs;
    auto sink = std::make_shared<kxtest::RecordingSink>();
    dsp::ResamplerTransform r(sink);
    const auto first = describe(44100, 2, dsp::SampleFormat::Pcm, 16);
    const auto second = describe(48000, 1, dsp::SampleFormat::Pcm, 24);
    r.config(pcm(first), pcm(kStereo48));
    EXPECT_TRUE(
        logs.contains(spdlog::level::info, "Resampler configured: 44100Hz/2ch/16bit → 48000Hz/2ch/32bit"));
    r.start();
    for (int k = 0; k < 50; ++k) {
        pushBytes(r, kT0 + k * 10 * kMs, sine(first, k * 441, 441), 3);
    }
    // No flush is called here: the reconfiguration itself must push out the held frames while the
    // old rate is still known. 50 packets of 10 ms then add up to the 24000 frames checked below.
    ASSERT_TRUE(r.reconfigureInput(pcm(second)));
    EXPECT_TRUE(logs.contains(spdlog::level::info, "Resampler input reconfigured: 48000Hz/1ch/24bit"));
    // What the engine held of the old format came out before the switch, on the old timeline.
    EXPECT_EQ(sink->bytes() / 8, 24'000u);
    EXPECT_NEAR(endOfOutput(*sink, kStereo48), kT0 + 500 * kMs, dsp::framesToDuration(1, 48000));
    for (const auto& p : sink->packets()) {
        // The stream index given to push travels through to the output, including the packets that
        // the switch itself releases.
        EXPECT_EQ(p.stream, 3u);
    }

    // The new format anchors afresh (the device was re-opened: its stamps start elsewhere).
    const size_t before = sink->packets().size();
    const int64_t t1 = kT0 + 3000 * kMs;
    for (int k = 0; k < 50; ++k) {
        pushBytes(r, t1 + k * 10 * kMs, sine(second, k * 480, 480), 3);
    }
    r.flush();
    ASSERT_GT(sink->packets().size(), before);
    // Re-anchoring on drift is not switched on in this test, so the jump to t1 shows that the
    // switch dropped the old anchor.
    EXPECT_EQ(sink->packets()[before].stamp, t1);
    // Another 500 ms adds 24000 frames to the first 24000, so nothing was lost or doubled at the
    // switch.
    EXPECT_EQ(sink->bytes() / 8, 48'000u);
    const auto left = channel(*sink, kStereo48, 0, before);
    EXPECT_EQ(channel(*sink, kStereo48, 1, before), left) << "mono fills both channels";
    const auto steady = middle(left, 2400);
    EXPECT_NEAR(frequencyOf(steady, 48000), 1000.0, 0.05);
    EXPECT_NEAR(levelDb(steady, 0.5), 0.0, 0.1);
}

TEST(ResamplerTransform, StopDropsWhatIsHeldAndStartAnchorsAgain) {
    auto sink = std::make_shared<kxtest::RecordingSink>();
    dsp::ResamplerTransform r(sink);
    r.config(pcm(kStereo441), pcm(kStereo48));
    r.start();
    for (int k = 0; k < 5; ++k) {
        pushBytes(r, kT0 + k * 10 * kMs, sine(kStereo441, k * 441, 441));
    }
    r.stop();
    // The count is taken after stop and compared after flush. Held frames that survived would come
    // out here.
    const uint64_t afterStop = sink->bytes();
    r.flush();
    EXPECT_EQ(sink->bytes(), afterStop) << "nothing held after stop";

    sink->clear();
    // Restarting needs no new config; the formats outlive stop, only the held frames and the
    // anchor are gone.
    r.start();
    const int64_t t1 = kT0 + 7000 * kMs;
    pushBytes(r, t1, sine(kStereo441, 0, 4410));
    r.flush();
    ASSERT_FALSE(sink->packets().empty());
    EXPECT_EQ(sink->packets().front().stamp, t1);
    // 4410 frames at 44100 Hz are 100 ms, so 4800 at 48000 Hz. Leftovers from the first run would
    // raise this total.
    EXPECT_EQ(sink->bytes() / 8, 4800u);
}

TEST(ResamplerTransform, PacketsThatAreNotWholeFramesAreDropped) {
    kxtest::LogCapture logs;
    auto sink = std::make_shared<kxtest::RecordingSink>();
    dsp::ResamplerTransform r(sink);
    r.config(pcm(kStereo48), pcm(describe(48000, 2, dsp::SampleFormat::Pcm, 16)));
    r.start();
    // 12 bytes are one and a half stereo float frames. Such a packet is dropped whole, not cut
    // down to the one complete frame.
    std::vector<uint8_t> ragged(12, 0);
    pushBytes(r, kT0, ragged);
    pushBytes(r, kT0, {}); // empty: ignored without a word
    EXPECT_TRUE(sink->packets().empty());
    EXPECT_EQ(logs.count("not a whole number"), 1);
    pushBytes(r, kT0, sine(kStereo48, 0, 480));
    ASSERT_EQ(sink->packets().size(), 1u);
    // A dropped packet does not block the stream: the next good one gives 480 frames of 4 bytes,
    // two 16-bit channels each.
    EXPECT_EQ(sink->packets()[0].bytes.size(), 480u * 4);
}

} // namespace
} // namespace kestrelux
