/*
 * Opens capture streams in 32-bit float, drains them into one block of interleaved samples with a
 * record per packet, and measures level and pitch on the result. The open functions initialize a
 * stream but do not start it; the caller does that before readFrames. The measuring functions
 * count their start in frames, expect a channel below the capture's channel count, and give 0 when
 * there is too little to measure. The WAV writer stands apart and makes a tone file.
 */
#include "tests/platform/audio/pulse/AudioProbe.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>

namespace kestrelux::audio::pulse::test {

Result<std::shared_ptr<ICaptureStream>> openDeviceCapture(IAudioSystem& system, const std::string& endpointId,
                                                          uint32_t rate, uint32_t channels) {
    auto info = system.endpoint(endpointId);
    if (!info) {
        return info.error();
    }
    auto stream = system.openStream(endpointId);
    if (!stream) {
        return stream.error();
    }
    StreamParams p;
    p.format = MixFormat::float32(rate, channels);
    p.flags = streamflag::EventCallback | streamflag::AutoConvertPcm | streamflag::SrcDefaultQuality;
    // The endpoint is looked up before opening for the sake of this choice: an output is recorded
    // through loopback, while an input is read directly.
    if (info.value().flow == DataFlow::Render) {
        p.flags |= streamflag::Loopback;
    }
    if (const Errc e = stream.value()->initialize(p); e != Errc::Ok) {
        return e;
    }
    return stream;
}

Result<std::shared_ptr<ICaptureStream>> openTreeCapture(IAudioSystem& system, uint32_t pid,
                                                        ProcessLoopbackMode mode, uint32_t rate,
                                                        uint32_t channels) {
    auto activation = system.activateProcessLoopback({pid, mode});
    if (!activation) {
        return activation.error();
    }
    // Activation completes in its own time, so the result is fetched only once wait reports that
    // it is there.
    if (!activation.value()->wait(5000)) {
        return Errc::ActivationTimeout;
    }
    auto stream = activation.value()->result();
    if (!stream) {
        return stream.error();
    }
    StreamParams p;
    p.format = MixFormat::float32(rate, channels);
    p.flags = streamflag::Loopback | streamflag::EventCallback;
    if (const Errc e = stream.value()->initialize(p); e != Errc::Ok) {
        return e;
    }
    return stream;
}

Capture readFrames(ICaptureStream& stream, uint32_t channels, uint32_t rate, uint64_t frames,
                   std::chrono::milliseconds timeout) {
    Capture c;
    c.channels = channels;
    c.rate = rate;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // Both limits are checked only between drains, and packets are taken whole, so more frames
    // than asked may come back: 12000 frames in packets of 1024 give at least 12288. Running out
    // of time is not an error; the capture is just shorter.
    while (c.frames() < frames && std::chrono::steady_clock::now() < deadline) {
        // The short wait lets the deadline be checked even when no data comes. Its result is not
        // needed, since the packet size below decides.
        stream.waitForData(50);
        for (;;) {
            auto size = stream.nextPacketSize();
            if (!size) {
                c.error = size.error();
                return c;
            }
            if (size.value() == 0) {
                break;
            }
            CaptureBuffer b;
            if (const Errc e = stream.getBuffer(b); e != Errc::Ok) {
                c.error = e;
                return c;
            }
            c.packets.push_back({b.frames, b.flags, b.devicePosition, b.timestamp});
            const size_t n = static_cast<size_t>(b.frames) * channels;
            const size_t at = c.samples.size();
            // Filled with zeros first, so that a silent packet, or one without data, still takes
            // up its frames and the samples stay in step with the packet records.
            c.samples.resize(at + n, 0.0f);
            if (b.data && !(b.flags & bufferflag::Silent)) {
                std::memcpy(c.samples.data() + at, b.data, n * sizeof(float));
            }
            if (const Errc e = stream.releaseBuffer(b.frames); e != Errc::Ok) {
                c.error = e;
                return c;
            }
        }
    }
    return c;
}

double toneAmplitude(const Capture& c, double frequency, uint32_t channel, size_t from) {
    // A start beyond the end counts as no frames; the bare unsigned subtraction would wrap to a
    // huge number.
    const size_t n = c.frames() > from ? c.frames() - from : 0;
    if (n < 16) {
        return 0.0;
    }
    constexpr double kTwoPi = 6.283185307179586;
    double re = 0.0, im = 0.0, wsum = 0.0;
    for (size_t i = 0; i < n; ++i) {
        // A Hann window fades both ends to zero, so a tone that does not complete whole cycles
        // leaks little into other frequencies. The minimum of 16 frames also keeps n - 1 above
        // zero.
        const double w = 0.5 - 0.5 * std::cos(kTwoPi * static_cast<double>(i) / static_cast<double>(n - 1));
        const double x = c.samples[(from + i) * c.channels + channel] * w;
        const double phase = kTwoPi * frequency * static_cast<double>(i) / c.rate;
        // Correlating with both cosine and sine makes the result independent of the phase at which
        // the tone starts.
        re += x * std::cos(phase);
        im -= x * std::sin(phase);
        wsum += w;
    }
    // A tone of amplitude A sums to about A * wsum / 2, so this scaling returns A itself, 0.5 for
    // a half-scale sine.
    return 2.0 * std::sqrt(re * re + im * im) / wsum;
}

namespace {
// The range must lie within the capture. Only samples and format are copied, so the part has no
// packet records.
Capture slice(const Capture& c, size_t start, size_t frames) {
    Capture part;
    part.channels = c.channels;
    part.rate = c.rate;
    part.samples.assign(c.samples.begin() + static_cast<std::ptrdiff_t>(start * c.channels),
                        c.samples.begin() + static_cast<std::ptrdiff_t>((start + frames) * c.channels));
    return part;
}
} // namespace

Capture steadiestWindow(const Capture& c, double frequency, uint32_t channel, size_t from, size_t window) {
    Capture best;
    // Below any real amplitude, so that even a fully silent window is chosen over none.
    double bestAmplitude = -1.0;
    // Windows lie side by side and a shorter rest is left out: 48000 frames with a window of 12000
    // give four. A zero window would never advance, hence the guard.
    for (size_t start = from; window > 0 && start + window <= c.frames(); start += window) {
        Capture part = slice(c, start, window);
        const double amplitude = toneAmplitude(part, frequency, channel);
        // A break in the tone's phase lowers the measured amplitude, so the strongest window is
        // the least disturbed one.
        if (amplitude > bestAmplitude) {
            bestAmplitude = amplitude;
            best = std::move(part);
        }
    }
    return best;
}

double steadiestToneAmplitude(const Capture& c, double frequency, uint32_t channel, size_t from,
                              size_t window) {
    const Capture part = steadiestWindow(c, frequency, channel, from, window);
    return part.frames() > 0 ? toneAmplitude(part, frequency, channel) : 0.0;
}

double zeroCrossingFrequency(const Capture& c, uint32_t channel, size_t from) {
    double first = -1.0, last = -1.0;
    int crossings = 0;
    for (size_t i = from + 1; i < c.frames(); ++i) {
        const float a = c.samples[(i - 1) * c.channels + channel];
        const float b = c.samples[i * c.channels + channel];
        // Only rising crossings count, one per cycle. Strict on one side only, so a sample of
        // exactly zero is counted once and a - b is never zero.
        if (a < 0.0f && b >= 0.0f) {
            // Places the crossing between the two samples on a straight line: from -0.1 to 0.3 it
            // lies a quarter of a frame after the first.
            const double t = static_cast<double>(i - 1) + a / static_cast<double>(a - b);
            if (first < 0) {
                first = t;
            }
            last = t;
            ++crossings;
        }
    }
    if (crossings < 3 || last <= first) {
        return 0.0;
    }
    // Crossings enclose one cycle fewer than their number: 441 of them across 48000 frames at 48
    // kHz give 440 Hz.
    return (crossings - 1) * c.rate / (last - first);
}

float peakOf(const Capture& c, size_t from) {
    float peak = 0.0f;
    for (size_t i = from * c.channels; i < c.samples.size(); ++i) {
        peak = std::max(peak, std::fabs(c.samples[i]));
    }
    return peak;
}

bool writeSineWav(const std::string& path, double frequency, double amplitude, double seconds,
                  uint32_t rate) {
    const auto frames = static_cast<uint32_t>(seconds * rate);
    std::string data;
    data.reserve(static_cast<size_t>(frames) * 4);
    for (uint32_t f = 0; f < frames; ++f) {
        // The amplitude is a fraction of full scale and must not exceed 1, or the value no longer
        // fits 16 bits.
        const auto v = static_cast<int16_t>(std::lround(
            amplitude * 32767.0 * std::sin(2.0 * M_PI * frequency * f / static_cast<double>(rate))));
        for (int ch = 0; ch < 2; ++ch) {
            // Low byte first, as WAV requires, with the same sample for both channels.
            data.push_back(static_cast<char>(v & 0xff));
            data.push_back(static_cast<char>((v >> 8) & 0xff));
        }
    }
    auto le = [](uint32_t v, int bytes) {
        std::string out;
        for (int i = 0; i < bytes; ++i) {
            out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
        }
        return out;
    };
    const auto size = static_cast<uint32_t>(data.size());
    // The RIFF size leaves out its own first 8 bytes, so the 44-byte header adds 36: one second at
    // 48 kHz has 192000 data bytes and states 192036. The format fields say PCM, two channels, 4
    // bytes per frame and 16 bits.
    const std::string header = "RIFF" + le(36 + size, 4) + "WAVEfmt " + le(16, 4) + le(1, 2) + le(2, 2) +
                               le(rate, 4) + le(rate * 4, 4) + le(4, 2) + le(16, 2) + "data" + le(size, 4);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << header << data;
    // A failed open leaves the stream in error, so the write above does nothing and the result is
    // false.
    return static_cast<bool>(out);
}

} // namespace kestrelux::audio::pulse::test
