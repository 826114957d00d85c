/*
 * Translates between PulseAudio's sample specs and channel maps and a WAVE-style format with a
 * speaker mask, and packs float samples into such a format. Two switch tables, one for each
 * direction, tie speaker bits to channel positions, and the mask and map conversions are built on
 * them. A mask of 0 stands for a layout that the bits cannot express. Nothing here keeps state, so
 * the functions can be called in any order.
 */
#include "platform/audio/pulse/PulseFormat.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace kestrelux::audio::pulse {

namespace {

// WAVE speaker bit of a PulseAudio channel position; 0 when it has none.
uint32_t speakerBit(pa_channel_position_t p) {
    // MONO and FRONT_CENTER share 0x4, so a mono map turned into a mask and back comes out as
    // FRONT_CENTER.
    switch (p) {
    case PA_CHANNEL_POSITION_MONO:
    case PA_CHANNEL_POSITION_FRONT_CENTER:
        return 0x4;
    case PA_CHANNEL_POSITION_FRONT_LEFT:
        return 0x1;
    case PA_CHANNEL_POSITION_FRONT_RIGHT:
        return 0x2;
    case PA_CHANNEL_POSITION_LFE:
        return 0x8;
    case PA_CHANNEL_POSITION_REAR_LEFT:
        return 0x10;
    case PA_CHANNEL_POSITION_REAR_RIGHT:
        return 0x20;
    case PA_CHANNEL_POSITION_FRONT_LEFT_OF_CENTER:
        return 0x40;
    case PA_CHANNEL_POSITION_FRONT_RIGHT_OF_CENTER:
        return 0x80;
    case PA_CHANNEL_POSITION_REAR_CENTER:
        return 0x100;
    case PA_CHANNEL_POSITION_SIDE_LEFT:
        return 0x200;
    case PA_CHANNEL_POSITION_SIDE_RIGHT:
        return 0x400;
    case PA_CHANNEL_POSITION_TOP_CENTER:
        return 0x800;
    case PA_CHANNEL_POSITION_TOP_FRONT_LEFT:
        return 0x1000;
    case PA_CHANNEL_POSITION_TOP_FRONT_CENTER:
        return 0x2000;
    case PA_CHANNEL_POSITION_TOP_FRONT_RIGHT:
        return 0x4000;
    case PA_CHANNEL_POSITION_TOP_REAR_LEFT:
        return 0x8000;
    case PA_CHANNEL_POSITION_TOP_REAR_CENTER:
        return 0x10000;
    case PA_CHANNEL_POSITION_TOP_REAR_RIGHT:
        return 0x20000;
    default:
        return 0;
    }
}

// The PulseAudio position of a WAVE speaker bit, in bit order.
pa_channel_position_t positionOfBit(uint32_t bit) {
    switch (bit) {
    case 0x1:
        return PA_CHANNEL_POSITION_FRONT_LEFT;
    case 0x2:
        return PA_CHANNEL_POSITION_FRONT_RIGHT;
    case 0x4:
        return PA_CHANNEL_POSITION_FRONT_CENTER;
    case 0x8:
        return PA_CHANNEL_POSITION_LFE;
    case 0x10:
        return PA_CHANNEL_POSITION_REAR_LEFT;
    case 0x20:
        return PA_CHANNEL_POSITION_REAR_RIGHT;
    case 0x40:
        return PA_CHANNEL_POSITION_FRONT_LEFT_OF_CENTER;
    case 0x80:
        return PA_CHANNEL_POSITION_FRONT_RIGHT_OF_CENTER;
    case 0x100:
        return PA_CHANNEL_POSITION_REAR_CENTER;
    case 0x200:
        return PA_CHANNEL_POSITION_SIDE_LEFT;
    case 0x400:
        return PA_CHANNEL_POSITION_SIDE_RIGHT;
    case 0x800:
        return PA_CHANNEL_POSITION_TOP_CENTER;
    case 0x1000:
        return PA_CHANNEL_POSITION_TOP_FRONT_LEFT;
    case 0x2000:
        return PA_CHANNEL_POSITION_TOP_FRONT_CENTER;
    case 0x4000:
        return PA_CHANNEL_POSITION_TOP_FRONT_RIGHT;
    case 0x8000:
        return PA_CHANNEL_POSITION_TOP_REAR_LEFT;
    case 0x10000:
        return PA_CHANNEL_POSITION_TOP_REAR_CENTER;
    default:
        // Stands for 0x20000, the last bit channelMapFor() walks. Any other value would land here
        // too, so callers must pass a single bit within that range.
        return PA_CHANNEL_POSITION_TOP_REAR_RIGHT;
    }
}

} // namespace

uint32_t channelMaskOf(const pa_channel_map& map) {
    uint32_t mask = 0;
    for (unsigned i = 0; i < map.channels && i < PA_CHANNELS_MAX; ++i) {
        const uint32_t bit = speakerBit(map.map[i]);
        // One unusable position voids the whole mask, since a partial one would have fewer bits
        // than the map has channels: front left, front right and AUX0 give 0, not 0x3.
        if (bit == 0 || (mask & bit) != 0) {
            return 0;
        }
        mask |= bit;
    }
    // The mask tells which speakers exist, not their order: left-right and right-left maps both
    // give 0x3.
    return mask;
}

pa_channel_map channelMapFor(uint32_t channels, uint32_t mask) {
    pa_channel_map map;
    pa_channel_map_init(&map);
    // Keeps the narrowing to uint8_t and the writes into the fixed position array in range; a
    // request for 0 channels is treated as 1.
    channels = std::clamp<uint32_t>(channels, 1, PA_CHANNELS_MAX);
    // 0x3FFFF is the 18 bits positionOfBit() knows. With the bit count equal to `channels`, the
    // loop fills exactly that many entries, lowest bit first: 6 channels with 0x3F become front
    // left, front right, front centre, LFE, rear left, rear right.
    if (mask != 0 && static_cast<uint32_t>(__builtin_popcount(mask)) == channels && mask <= 0x3FFFF) {
        map.channels = static_cast<uint8_t>(channels);
        unsigned i = 0;
        for (uint32_t bit = 1; bit <= 0x20000; bit <<= 1) {
            if (mask & bit) {
                map.map[i++] = positionOfBit(bit);
            }
        }
        return map;
    }
    // AUX positions carry no speaker meaning, so channelMaskOf() gives 0 for a map that ends up
    // with them.
    if (!pa_channel_map_init_extend(&map, channels, PA_CHANNEL_MAP_WAVEEX)) {
        pa_channel_map_init_extend(&map, channels, PA_CHANNEL_MAP_AUX);
    }
    return map;
}

MixFormat mixFormatOf(const pa_sample_spec& spec, const pa_channel_map& map) {
    MixFormat f;
    // Little- and big-endian variants share a case because the resulting format does not record
    // the byte order.
    switch (spec.format) {
    case PA_SAMPLE_FLOAT32LE:
    case PA_SAMPLE_FLOAT32BE:
        f = MixFormat::extensible(SubFormat::IeeeFloat, spec.rate, spec.channels, 32, 32);
        break;
    case PA_SAMPLE_S32LE:
    case PA_SAMPLE_S32BE:
        f = MixFormat::extensible(SubFormat::Pcm, spec.rate, spec.channels, 32, 32);
        break;
    case PA_SAMPLE_S24_32LE:
    case PA_SAMPLE_S24_32BE:
        // 24 valid bits in a 32-bit container, unlike the packed three-byte samples of the next
        // case.
        f = MixFormat::extensible(SubFormat::Pcm, spec.rate, spec.channels, 32, 24);
        break;
    case PA_SAMPLE_S24LE:
    case PA_SAMPLE_S24BE:
        f = MixFormat::extensible(SubFormat::Pcm, spec.rate, spec.channels, 24, 24);
        break;
    default:
        f = MixFormat::extensible(SubFormat::Pcm, spec.rate, spec.channels, 16, 16);
        break;
    }
    // A map of another size cannot describe these channels, so the layout is left unspecified.
    f.channelMask = map.channels == spec.channels ? channelMaskOf(map) : 0;
    return f;
}

void writeSamples(const float* in, size_t samples, const MixFormat& f, uint8_t* out) {
    // `samples` counts single values over all channels, not frames, and `out` needs room for that
    // many in the target size. Floats beyond full scale pass through unclipped.
    if (f.isFloat()) {
        std::memcpy(out, in, samples * sizeof(float));
        return;
    }
    switch (f.bitsPerSample) {
    case 16:
        for (size_t i = 0; i < samples; ++i) {
            const float v = std::clamp(in[i], -1.0f, 1.0f);
            // Scaling by 32767 keeps both ends symmetric: 1.0 gives 32767 and -1.0 gives -32767.
            // The copy goes through memcpy because `out` is a plain byte buffer with no promised
            // alignment.
            const auto s = static_cast<int16_t>(std::lround(v * 32767.0f));
            std::memcpy(out + 2 * i, &s, 2);
        }
        break;
    case 24:
        for (size_t i = 0; i < samples; ++i) {
            const double v = std::clamp(static_cast<double>(in[i]), -1.0, 1.0);
            const auto s = static_cast<int32_t>(std::lround(v * 8'388'607.0));
            // Packed low byte first: -1.0 becomes -8388607, stored as 01 00 80.
            out[3 * i] = static_cast<uint8_t>(s & 0xFF);
            out[3 * i + 1] = static_cast<uint8_t>((s >> 8) & 0xFF);
            out[3 * i + 2] = static_cast<uint8_t>((s >> 16) & 0xFF);
        }
        break;
    default: {
        const uint32_t padding = f.validBitsPerSample < 32 ? 32 - f.validBitsPerSample : 0;
        // With 24 valid bits the padding is 8 and `keep` is 0xFFFFFF00, so full scale 0x7FFFFFFF
        // is written as 0x7FFFFF00. The valid bits sit at the top of the container.
        const uint32_t keep = padding == 0 ? 0xFFFFFFFFu : ~((1u << padding) - 1u);
        for (size_t i = 0; i < samples; ++i) {
            const double v = std::clamp(static_cast<double>(in[i]), -1.0, 1.0);
            // Needs double: as a float, 2147483647 rounds up to 2147483648, and full scale would
            // no longer fit in int32_t.
            const auto s = static_cast<int32_t>(std::llround(v * 2'147'483'647.0));
            const uint32_t bits = static_cast<uint32_t>(s) & keep;
            std::memcpy(out + 4 * i, &bits, 4);
        }
        break;
    }
    }
}

} // namespace kestrelux::audio::pulse
