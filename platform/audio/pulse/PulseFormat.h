#pragma once
// Conversions between PulseAudio's sample formats and channel maps and the layer's formats, and the
// sample writer that turns the float frames captured internally into the format a stream was set up
// in.

#include "platform/audio/AudioTypes.h"

#include <cstddef>
#include <cstdint>
#include <pulse/channelmap.h>
#include <pulse/sample.h>

namespace kestrelux::audio::pulse {

// The shared-mode mix format of a device running `spec` with `map` (extensible tag; 8-bit and
// companded devices count as 16-bit PCM, which the server converts to).
MixFormat mixFormatOf(const pa_sample_spec& spec, const pa_channel_map& map);

// Speaker positions of a channel map as a WAVE channel mask; 0 when a position has no WAVE bit or
// appears twice.
uint32_t channelMaskOf(const pa_channel_map& map);

// The channel map for a stream of `channels` channels with `mask` (WAVE order); the WAVE default
// layout when the mask does not describe exactly that many channels.
pa_channel_map channelMapFor(uint32_t channels, uint32_t mask);

// Writes `samples` float samples into `out` in format `f`. Floats go out as they are; integers are
// clipped to full scale and rounded, and the padding bits of a wider container are cleared.
void writeSamples(const float* in, size_t samples, const MixFormat& f, uint8_t* out);

} // namespace kestrelux::audio::pulse
