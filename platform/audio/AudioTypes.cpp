/*
 * Gives the layer's codes fixed text names, and builds, checks and compares mix formats. The
 * builders derive frame size and byte rate from rate, channels and container bits without checking
 * their arguments; plausibleFormat judges the finished format. Nothing here keeps state between
 * calls, so they need no order.
 */
#include "platform/audio/AudioTypes.h"

#include <cstdio>

namespace kestrelux::audio {

// With no default case, a value outside the list leaves the switch and prints as hex: 0x8a1000ff
// gives "Errc(0x8a1000ff)", 16 characters, which fits the buffer.
std::string errcName(Errc e) {
    switch (e) {
    case Errc::Ok:
        return "Ok";
    case Errc::Failed:
        return "Failed";
    case Errc::AccessDenied:
        return "AccessDenied";
    case Errc::DeviceInvalidated:
        return "DeviceInvalidated";
    case Errc::FormatRefused:
        return "FormatRefused";
    case Errc::ActivationTimeout:
        return "ActivationTimeout";
    case Errc::NotFound:
        return "NotFound";
    case Errc::NotInitialized:
        return "NotInitialized";
    case Errc::AlreadyInitialized:
        return "AlreadyInitialized";
    case Errc::DeviceInUse:
        return "DeviceInUse";
    case Errc::ServiceUnavailable:
        return "ServiceUnavailable";
    case Errc::InvalidArgument:
        return "InvalidArgument";
    case Errc::OutOfOrder:
        return "OutOfOrder";
    case Errc::NotSupported:
        return "NotSupported";
    }
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "Errc(0x%08x)", code(e));
    return buffer;
}

// Matches the whole value, not single bits: a mask such as 0x3 (Active and Disabled), or 0, gives
// "Unknown".
const char* stateText(uint32_t endpointState) {
    switch (endpointState) {
    case state::Active:
        return "Active";
    case state::Disabled:
        return "Disabled";
    case state::NotPresent:
        return "Not Present";
    case state::Unplugged:
        return "Unplugged";
    default:
        return "Unknown";
    }
}

const char* busName(Bus b) {
    switch (b) {
    case Bus::Pci:
        return "pci";
    case Bus::Usb:
        return "usb";
    case Bus::Bluetooth:
        return "bluetooth";
    case Bus::Firewire:
        return "firewire";
    case Bus::Network:
        return "network";
    case Bus::Unknown:
        break;
    }
    return "unknown";
}

const char* kindName(EndpointKind k) {
    switch (k) {
    case EndpointKind::Virtual:
        return "virtual";
    case EndpointKind::Monitor:
        return "monitor";
    case EndpointKind::Hardware:
        break;
    }
    return "hardware";
}

MixFormat MixFormat::float32(uint32_t rate, uint32_t channels) {
    MixFormat f;
    f.tag = FormatTag::IeeeFloat;
    f.subFormat = SubFormat::IeeeFloat;
    f.sampleRate = rate;
    f.channels = channels;
    f.bitsPerSample = f.validBitsPerSample = 32;
    // At 48000 Hz stereo: 8 bytes a frame and 384000 a second, equal to the struct's defaults.
    f.blockAlign = channels * 4;
    f.bytesPerSecond = rate * channels * 4;
    return f;
}

MixFormat MixFormat::pcm(uint32_t rate, uint32_t channels, uint32_t bits) {
    MixFormat f;
    f.tag = FormatTag::Pcm;
    f.subFormat = SubFormat::Pcm;
    f.sampleRate = rate;
    f.channels = channels;
    f.bitsPerSample = f.validBitsPerSample = bits;
    // Must be set before the byte rate, which reads it. 24-bit stereo at 48000 Hz: 2 * 24 / 8 = 6
    // bytes a frame, 288000 a second.
    f.blockAlign = channels * bits / 8;
    f.bytesPerSecond = rate * f.blockAlign;
    return f;
}

MixFormat MixFormat::extensible(SubFormat sub, uint32_t rate, uint32_t channels, uint32_t containerBits,
                                uint32_t validBits) {
    MixFormat f;
    f.tag = FormatTag::Extensible;
    f.subFormat = sub;
    f.sampleRate = rate;
    f.channels = channels;
    f.bitsPerSample = containerBits;
    f.validBitsPerSample = validBits;
    // Only the container counts: 24 valid bits in 32 still take 4 bytes a sample.
    f.blockAlign = channels * containerBits / 8;
    f.bytesPerSecond = rate * f.blockAlign;
    return f;
}

bool plausibleFormat(const MixFormat& f) {
    if (f.sampleRate < 1000 || f.sampleRate > 768'000 || f.channels < 1 || f.channels > 32) {
        return false;
    }
    if (f.isFloat()) {
        if (f.bitsPerSample != 32) {
            return false;
        }
    } else if (f.bitsPerSample != 16 && f.bitsPerSample != 24 && f.bitsPerSample != 32) {
        return false;
    }
    if (f.validBitsPerSample == 0 || f.validBitsPerSample > f.bitsPerSample) {
        return false;
    }
    // Packed 24-bit stereo needs exactly 6 here; 8 is refused. The channel limit above keeps the
    // product small.
    return f.blockAlign == f.channels * f.bitsPerSample / 8;
}

// Ignores valid bits, channel mask and tag: plain float matches extensible float, and 24 valid
// bits in 32 match full 32-bit PCM.
bool sameShape(const MixFormat& a, const MixFormat& b) {
    return a.sampleRate == b.sampleRate && a.channels == b.channels && a.bitsPerSample == b.bitsPerSample &&
           a.isFloat() == b.isFloat();
}

} // namespace kestrelux::audio
