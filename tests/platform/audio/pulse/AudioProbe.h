#pragma once
// What the audio integration tests measure in captured sound: a reader that drains a capture stream
// the way a capture source does, and the level of a tone at a given frequency.

#include "platform/audio/AudioSystem.h"

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace kestrelux::audio::pulse::test {

struct PacketSeen {
    uint32_t frames = 0;
    uint32_t flags = 0;
    uint64_t position = 0;
    int64_t stamp = 0;
};

struct Capture {
    std::vector<float> samples; // interleaved float frames
    std::vector<PacketSeen> packets;
    uint32_t channels = 2;
    uint32_t rate = 48000;
    Errc error = Errc::Ok; // the first buffer call that failed
    size_t frames() const { return samples.size() / channels; }
};

// Opens a stream on an endpoint and sets it up as a device source would: float at `rate` with
// `channels`, the engine converting; the loopback flag for a render endpoint.
Result<std::shared_ptr<ICaptureStream>> openDeviceCapture(IAudioSystem& system, const std::string& endpointId,
                                                          uint32_t rate = 48000, uint32_t channels = 2);
// Activates a process-tree capture and sets it up as the process-loopback source does (float).
Result<std::shared_ptr<ICaptureStream>> openTreeCapture(IAudioSystem& system, uint32_t pid,
                                                        ProcessLoopbackMode mode, uint32_t rate = 48000,
                                                        uint32_t channels = 2);

// Reads float packets until `frames` frames arrived, a buffer call fails or `timeout` passes.
Capture readFrames(ICaptureStream& stream, uint32_t channels, uint32_t rate, uint64_t frames,
                   std::chrono::milliseconds timeout = std::chrono::milliseconds(15000));

// Amplitude of a sine at `frequency` in one channel of `c`, from frame `from` on (Hann-windowed DFT).
double toneAmplitude(const Capture& c, double frequency, uint32_t channel = 0, size_t from = 0);
// The largest tone amplitude among consecutive windows of `window` frames from frame `from` on.
// A server or feeder starved of the CPU now and then breaks a tone's phase (late deliveries, gaps
// filled to keep time); that lowers the amplitude of the windows it falls in, while a wrong level
// shows in every window.
double steadiestToneAmplitude(const Capture& c, double frequency, uint32_t channel, size_t from,
                              size_t window);
// The window of `window` frames (every channel) from frame `from` on in which that tone is strongest: the
// place to read a tone's level and frequency when a starved machine may have broken it elsewhere.
Capture steadiestWindow(const Capture& c, double frequency, uint32_t channel, size_t from, size_t window);
// The frequency of the dominant tone in one channel, from rising zero crossings; 0 when there are
// too few.
double zeroCrossingFrequency(const Capture& c, uint32_t channel = 0, size_t from = 0);
// Largest absolute sample from frame `from` on.
float peakOf(const Capture& c, size_t from = 0);

// A 16-bit stereo WAV file of a sine, for players that play files (pw-play); false when it could
// not be written.
bool writeSineWav(const std::string& path, double frequency, double amplitude, double seconds,
                  uint32_t rate = 48000);

} // namespace kestrelux::audio::pulse::test
