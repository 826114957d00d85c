#pragma once
// Endpoints of the simulated audio system as the suites make them: plain float formats, everything
// else as the simulator's defaults, and the speakers and microphone most suites start from.

#include "platform/audio/sim/SimAudioSystem.h"

#include <cstdint>
#include <utility>

namespace kxtest {

// An endpoint of plain 32-bit float at `rate` and `channels`; a capture endpoint hears `signal`.
inline kestrelux::audio::sim::EndpointSpec floatEndpoint(uint32_t rate, uint32_t channels,
                                                         kestrelux::audio::sim::Signal signal = {}) {
    kestrelux::audio::sim::EndpointSpec spec;
    spec.format = kestrelux::audio::MixFormat::float32(rate, channels);
    spec.signal = std::move(signal);
    return spec;
}

// The default speakers ("spk", "Speakers") as `spec` describes them.
inline kestrelux::audio::sim::SimEndpoint addSpeakers(kestrelux::audio::sim::SimAudioSystem& sim,
                                                      const kestrelux::audio::sim::EndpointSpec& spec) {
    return sim.addRenderEndpoint("spk", "Speakers", spec).makeDefault();
}

// The default speakers: float stereo at `rate`.
inline kestrelux::audio::sim::SimEndpoint addSpeakers(kestrelux::audio::sim::SimAudioSystem& sim,
                                                      uint32_t rate = 48000) {
    return addSpeakers(sim, floatEndpoint(rate, 2));
}

// The default microphone ("sim-microphone", "Desk Microphone"): 48 kHz mono float hearing a 330 Hz
// sine at half scale.
inline kestrelux::audio::sim::SimEndpoint addDeskMicrophone(kestrelux::audio::sim::SimAudioSystem& sim) {
    return sim
        .addCaptureEndpoint("sim-microphone", "Desk Microphone",
                            floatEndpoint(48000, 1, kestrelux::audio::sim::Signal::sine(330, 0.5)))
        .makeDefault();
}

} // namespace kxtest
