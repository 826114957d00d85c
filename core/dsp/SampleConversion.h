#pragma once
// Sample-format conversion and channel mapping for interleaved audio. Everything here works on
// caller-owned buffers and never allocates, so it is safe on a capture thread.
//
// Channel rules (shared by the resampler and the ring sinks):
//   - equal channel counts pass unchanged;
//   - one channel into N: the sample goes into the first two channels (one when N is 1), the rest
//     are silent;
//   - stereo into N (the process-loopback source's stereo mapping): one channel takes (L + R) / 2,
//     two are copied, more than two take L and R in the first two and silence in the rest;
//   - more than two channels into a different count: the first two are taken as stereo, then as above.

#include "core/dsp/MediaTypes.h"

#include <cstddef>
#include <cstdint>
#include <optional>

namespace kestrelux::dsp {

// The sample encodings we convert between. Integer samples are little-endian and signed; 24-bit
// samples are packed in three bytes.
enum class SampleEncoding : uint8_t {
    Int16,
    Int24,
    Int32,
    Float32,
};

// The encoding of `description` (format and bits per sample); nullopt when it is none of the above.
std::optional<SampleEncoding> encodingOf(const AudioDescription& description);

// Bytes of one sample in `encoding`.
uint32_t bytesPerSample(SampleEncoding encoding);

// Reads `samples` samples from `src` as floats in [-1, 1) (full scale of the integer encodings maps
// to 1.0). `src` needs no particular alignment.
void decodeToFloat(SampleEncoding encoding, const uint8_t* src, float* dst, size_t samples);

// Writes `samples` floats to `dst`. Integer encodings round to the nearest step and saturate at
// their range; floats are copied as they are. `dst` needs no particular alignment.
void encodeFromFloat(SampleEncoding encoding, const float* src, uint8_t* dst, size_t samples);

// Interleaved stereo into `dstChannels` channels: 1 takes (L+R)/2, 2 copies, more puts L and R on
// the first two channels and silence on the rest.
void mapStereoToChannels(const float* src, float* dst, size_t frames, uint32_t dstChannels);

// Interleaved frames of `srcChannels` into `dstChannels` by the rules at the top of this file.
// `src` and `dst` must not overlap. Channel counts of 0 write nothing.
void mapChannels(const float* src, uint32_t srcChannels, float* dst, uint32_t dstChannels, size_t frames);

} // namespace kestrelux::dsp
