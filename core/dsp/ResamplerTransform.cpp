/*
 * Decodes each packet to floats, runs them through a rate converter and sends the result as one
 * packet stamped from a running frame count. config builds the converter; push decodes, reduces
 * channels where needed, converts and calls emit, which widens channels, encodes and pushes. flush
 * and reconfigureInput drain the converter through the same emit, so a tail continues the running
 * timeline. One mutex guards formats, converter, anchor and buffers, and stays held during the
 * downstream push.
 */
#include "core/dsp/ResamplerTransform.h"

#include "base/log/Log.h"
#include "core/dsp/Errors.h"
#include "core/dsp/RateConverter.h"
#include "core/dsp/SampleConversion.h"
#include "core/dsp/TimeBase.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace kestrelux::dsp {

namespace {

constexpr uint32_t kMaxChannels = 32;
constexpr uint32_t kMaxRate = 768'000;
// Malformed packets are reported this many times per configuration, then counted silently.
constexpr uint32_t kMalformedLogLimit = 10;

// A validated stream format as the converter uses it.
struct StreamFormat {
    AudioDescription description;
    SampleEncoding encoding = SampleEncoding::Float32;
    // Computed from the channels and the encoding, not read from the description: stereo Int24
    // gives 2 * 3 = 6.
    uint32_t blockAlign = 0; // channels * bytes per sample (packed)
};

// Validates one side of the conversion; throws FormatError.
StreamFormat checkFormat(const MediaFormat& format) {
    if (format.kind != kMediaKindPcm) {
        throw FormatError("ResamplerTransform only supports raw PCM");
    }
    const AudioDescription& d = format.description;
    if (d.format != SampleFormat::Float && d.format != SampleFormat::Pcm) {
        throw FormatError("Unsupported sample format for Windows resampler");
    }
    // Empty for sizes such as 8-bit integer or 64-bit float, which pass the check above because it
    // looks at the format alone.
    const auto encoding = encodingOf(d);
    if (!encoding) {
        throw FormatError("ResamplerTransform: unsupported sample size: " + std::to_string(d.bitsPerSample) +
                          (d.format == SampleFormat::Float ? " bit float" : " bit integer PCM"));
    }
    if (d.channels == 0 || d.channels > kMaxChannels) {
        throw FormatError("ResamplerTransform: unsupported channel count: " + std::to_string(d.channels));
    }
    if (d.sampleRate == 0 || d.sampleRate > kMaxRate) {
        throw FormatError("ResamplerTransform: unsupported sample rate: " + std::to_string(d.sampleRate));
    }
    return StreamFormat{d, *encoding, d.channels * bytesPerSample(*encoding)};
}

// The channel count the rate converter runs at: the input's when nothing changes, else at most
// stereo (a change of channels keeps at most the first two, see SampleConversion.h).
uint32_t engineChannels(uint32_t in, uint32_t out) {
    if (in == out) {
        return in;
    }
    // Converting as few channels as possible saves work: 6 to 1 runs at 1, 6 to 8 runs at 2, and 1
    // to 2 runs at 1 with the copy into the second channel made after conversion.
    return std::min({in, out, 2u});
}

} // namespace

struct ResamplerTransform::Impl {
    // Set once by the constructor and not changed after, which is why pushMayWait can read it
    // without the mutex.
    std::shared_ptr<IMediaSink> sink;
    std::unique_ptr<IRateConverter> converter; // none until config
    StreamFormat input;
    StreamFormat output;
    // Must match the channel count `converter` was built with, since emit divides by it. It is 0
    // only while there is no converter, and emit is not reached then.
    uint32_t convChannels = 0;

    int64_t anchor = 0;
    // Counts output frames, not input frames. Stamps come from this total, so the rounding of one
    // packet's duration does not add up over a long stream.
    uint64_t framesSinceAnchor = 0;
    bool needsAnchor = true;
    uint32_t malformed = 0;
    uint32_t lastStream = 0; // where a drained tail goes

    std::mutex mutex;

    // Working buffers, reused for every packet.
    std::vector<float> decoded;   // input channels
    std::vector<float> mappedIn;  // converter channels
    std::vector<float> converted; // converter channels, output rate
    std::vector<float> mappedOut; // output channels
    std::vector<uint8_t> bytes;   // the output packet

    // The converter's output in `converted` goes out as one packet stamped on the timeline.
    void emit(uint32_t streamIndex) {
        // The converter may keep all of a short input to itself; then there are no frames, and no
        // empty packet goes out.
        const size_t frames = converted.size() / convChannels;
        if (frames == 0) {
            return;
        }
        const float* samples = converted.data();
        if (convChannels != output.description.channels) {
            mappedOut.resize(frames * output.description.channels);
            mapChannels(converted.data(), convChannels, mappedOut.data(), output.description.channels,
                        frames);
            samples = mappedOut.data();
        }
        const size_t size = frames * output.blockAlign;
        bytes.resize(size);
        encodeFromFloat(output.encoding, samples, bytes.data(), frames * output.description.channels);
        // With the anchor at 1,000,000 and 480 frames already sent at 48 kHz, the stamp is
        // 1,000,000 + 100,000, which is 10 ms after the anchor.
        const int64_t stamp = anchor + framesToDuration(framesSinceAnchor, output.description.sampleRate);
        // Advanced before the push and even without a sink, so a push that throws leaves a gap in
        // the timeline instead of shifting later packets back.
        framesSinceAnchor += frames;
        if (sink) {
            sink->push(streamIndex, makePacket(stamp, bytes.data(), size));
        }
    }

    // Output frames the converter still owes, rounded to whole frames.
    uint64_t heldFrames() const {
        const double held = converter->heldFrames();
        return held > 0 ? static_cast<uint64_t>(std::llround(held)) : 0;
    }

    void anchorAt(int64_t stamp) {
        anchor = stamp;
        framesSinceAnchor = 0;
        needsAnchor = false;
    }

    // Must run before the new packet is fed, while the held frames still belong to earlier input.
    // For a stamp of 2,000,000 with 240 frames held at 48 kHz (5 ms), the new anchor is 1,950,000:
    // the held frames are stamped there and the new packet's sound lands at its own stamp.
    void followCaptureClock(int64_t stamp) {
        const uint32_t rate = output.description.sampleRate;
        // The input that reached us so far ends where the frames already sent plus the frames the
        // converter still holds end; the new packet should start there.
        const uint64_t held = heldFrames();
        const int64_t expected = anchor + framesToDuration(framesSinceAnchor + held, rate);
        const int64_t drift = expected - stamp;
        // A drift of exactly the tolerance is still accepted, in either direction.
        if (drift > kDriftTolerance || drift < -kDriftTolerance) {
            SPDLOG_WARN("Resampler: output clock drifted {:.2f}ms from capture time; re-anchoring",
                        static_cast<double>(drift) / 10'000.0);
            // The held frames come out first and belong just before the new packet.
            anchorAt(stamp - framesToDuration(held, rate));
        }
    }
};

bool ResamplerTransform::pushMayWait() const {
    return impl_->sink && impl_->sink->pushMayWait();
}

ResamplerTransform::ResamplerTransform(std::shared_ptr<IMediaSink> sink) : impl_(std::make_unique<Impl>()) {
    impl_->sink = std::move(sink);
}

// Defined here because unique_ptr needs the complete Impl to delete it, and the header only
// declares that type.
ResamplerTransform::~ResamplerTransform() = default;

void ResamplerTransform::config(const MediaFormat& input, const MediaFormat& output) {
    // Whatever can throw on a bad format comes before the lock and the assignments, so a failed
    // config leaves the earlier setup working. The anchor and frame count are not touched here;
    // start resets them.
    const StreamFormat in = checkFormat(input);
    const StreamFormat out = checkFormat(output);
    const uint32_t channels = engineChannels(in.description.channels, out.description.channels);
    auto converter = makeRateConverter(in.description.sampleRate, out.description.sampleRate, channels);

    std::lock_guard lock(impl_->mutex);
    impl_->input = in;
    impl_->output = out;
    impl_->convChannels = channels;
    impl_->converter = std::move(converter);
    impl_->malformed = 0;
    SPDLOG_INFO("Resampler configured: {}Hz/{}ch/{}bit → {}Hz/{}ch/{}bit", in.description.sampleRate,
                in.description.channels, in.description.bitsPerSample, out.description.sampleRate,
                out.description.channels, out.description.bitsPerSample);
}

void ResamplerTransform::start() {
    std::lock_guard lock(impl_->mutex);
    if (impl_->converter) {
        // Without this, frames held from an earlier run would come out under the new anchor.
        impl_->converter->clear();
    }
    impl_->anchor = 0;
    impl_->framesSinceAnchor = 0;
    impl_->needsAnchor = true;
}

// Formats and converter stay in place. Held frames are discarded, not sent; call flush first to
// keep the tail.
void ResamplerTransform::stop() {
    std::lock_guard lock(impl_->mutex);
    if (impl_->converter) {
        impl_->converter->clear();
    }
    impl_->converted.clear();
}

void ResamplerTransform::push(uint32_t streamIndex, const std::shared_ptr<MediaPacketSample>& packet) {
    // Tested before the converter is, so an empty packet is ignored even before config instead of
    // throwing.
    if (!packet || packet->data == nullptr || packet->size == 0) {
        return;
    }
    std::lock_guard lock(impl_->mutex);
    Impl& s = *impl_;
    if (!s.converter) {
        throw std::runtime_error("ResamplerTransform not configured");
    }
    const auto frames = wholeFrames(*packet, s.input.blockAlign);
    if (!frames) {
        if (s.malformed++ < kMalformedLogLimit) {
            SPDLOG_WARN("Resampler: dropped a packet of {} bytes, not a whole number of {}-byte frames",
                        packet->size, s.input.blockAlign);
        }
        // Leaving before the anchor step means a malformed packet neither sets the timeline nor
        // changes the stream a tail goes to.
        return;
    }

    s.lastStream = streamIndex;
    // The first packet's stamp is taken whatever its value; later stamps are compared only when
    // positive, so unstamped packets simply continue the frame count.
    if (s.needsAnchor) {
        s.anchorAt(packet->timestamp);
    } else if (reanchorOnDrift.load(std::memory_order_relaxed) && packet->timestamp > 0) {
        s.followCaptureClock(packet->timestamp);
    }

    const uint32_t inChannels = s.input.description.channels;
    const size_t samples = *frames * inChannels;
    s.decoded.resize(samples);
    decodeToFloat(s.input.encoding, packet->data, s.decoded.data(), samples);
    const float* feed = s.decoded.data();
    // Channels are reduced before conversion, as with 6 in and 2 out. Widening, as from mono to
    // stereo, is left to emit, so at most one of the two mappings runs for a packet.
    if (inChannels != s.convChannels) {
        s.mappedIn.resize(*frames * s.convChannels);
        mapChannels(s.decoded.data(), inChannels, s.mappedIn.data(), s.convChannels, *frames);
        feed = s.mappedIn.data();
    }
    // The converter appends to its output, so leftovers from the previous packet would be sent
    // twice.
    s.converted.clear();
    s.converter->process(feed, *frames, s.converted);
    s.emit(streamIndex);
}

bool ResamplerTransform::reconfigureInput(const MediaFormat& format) {
    std::lock_guard lock(impl_->mutex);
    Impl& s = *impl_;
    if (format.kind != kMediaKindPcm || !s.converter) {
        return false;
    }
    try {
        // The new converter is built before the old one is touched: if either step throws, the
        // outer catch returns false and the old format keeps running.
        const StreamFormat in = checkFormat(format);
        const uint32_t channels = engineChannels(in.description.channels, s.output.description.channels);
        auto converter =
            makeRateConverter(in.description.sampleRate, s.output.description.sampleRate, channels);

        // What the old format left in the engine is real audio: it goes out before the switch.
        s.converted.clear();
        // Has its own try so that a failing engine or sink costs only the tail and the switch
        // still goes through. It must come before the assignments below, because emit still needs
        // the old channel count.
        try {
            s.converter->drain(s.converted);
            s.emit(s.lastStream);
        } catch (const std::exception& e) {
            SPDLOG_WARN("Resampler: the tail of the old input format was lost: {}", e.what());
        }

        s.input = in;
        s.convChannels = channels;
        s.converter = std::move(converter);
        s.converted.clear();
        // The next packet of the new format sets the anchor from its own stamp, so the old frame
        // count must not carry over.
        s.anchor = 0;
        s.framesSinceAnchor = 0;
        s.needsAnchor = true;
        s.malformed = 0;
        SPDLOG_INFO("Resampler input reconfigured: {}Hz/{}ch/{}bit", in.description.sampleRate,
                    in.description.channels, in.description.bitsPerSample);
        return true;
    } catch (const std::exception& e) {
        SPDLOG_WARN("Resampler: cannot take the new input format: {}", e.what());
        return false;
    }
}

// The anchor is kept and emit adds the tail to the frame count, so a packet pushed afterwards is
// stamped right behind the tail unless drift correction moves it.
void ResamplerTransform::flush() {
    std::lock_guard lock(impl_->mutex);
    Impl& s = *impl_;
    if (!s.converter) {
        return;
    }
    s.converted.clear();
    s.converter->drain(s.converted);
    s.emit(s.lastStream);
}

} // namespace kestrelux::dsp
