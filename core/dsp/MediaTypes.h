#pragma once
// The records that travel between media nodes: stream formats, the audio packet and the error codes a
// node reports to its owner.

#include <cstdint>
#include <memory>
#include <optional>

namespace kestrelux::dsp {

// How the samples of a stream are encoded.
enum class SampleFormat : uint32_t {
    Float = 0, // 32-bit IEEE float
    Pcm = 1,   // integer PCM
};

// A stream format: six 32-bit fields in this order.
struct AudioDescription {
    uint32_t sampleRate = 0;    // frames per second
    uint32_t channels = 0;      // interleaved channels per frame
    uint32_t bitsPerSample = 0; // bits per sample
    SampleFormat format = SampleFormat::Pcm;
    uint32_t blockAlign = 0;     // bytes per frame
    uint32_t bytesPerSecond = 0; // bytes per second

    // Interleaved 32-bit float frames.
    static AudioDescription float32(uint32_t sampleRate, uint32_t channels) {
        AudioDescription d;
        d.sampleRate = sampleRate;
        d.channels = channels;
        d.bitsPerSample = 32;
        d.format = SampleFormat::Float;
        d.blockAlign = channels * 4;
        d.bytesPerSecond = channels * 4 * sampleRate;
        return d;
    }

    bool operator==(const AudioDescription&) const = default;
};
static_assert(sizeof(AudioDescription) == 24);

// The only media kind the pipeline produces.
inline constexpr uint32_t kMediaKindPcm = 2;

// Argument of input reconfiguration and of a transform's configuration. A node that needs raw PCM
// refuses any other kind.
struct MediaFormat {
    uint32_t kind = kMediaKindPcm;
    AudioDescription description;

    bool operator==(const MediaFormat&) const = default;
};

// One packet. It owns nothing: `data` is borrowed from the producer and valid only until the `push`
// that carries the packet returns; a sink that needs the bytes later copies them during `push`.
// A packet always holds whole frames of the format its producer announced.
struct MediaPacketSample {
    int64_t timestamp = 0;         // first frame, 100 ns units of the daemon's time base; <= 0: unstamped
    const uint8_t* data = nullptr; // interleaved frames
    uint64_t size = 0;             // bytes in the view
};

using MediaPacketPtr = std::shared_ptr<MediaPacketSample>;

// Packets are always made through one shared allocation for a single push.
inline MediaPacketPtr makePacket(int64_t timestamp, const uint8_t* data, uint64_t size) {
    return std::make_shared<MediaPacketSample>(MediaPacketSample{timestamp, data, size});
}

// The frames a packet holds for a frame size of `blockAlign` bytes; nullopt when the frame size is 0
// or the packet does not hold whole frames. Sinks drop such a packet instead of reading past a frame.
inline std::optional<uint64_t> wholeFrames(const MediaPacketSample& packet, uint32_t blockAlign) {
    if (blockAlign == 0 || packet.size % blockAlign != 0) {
        return std::nullopt;
    }
    return packet.size / blockAlign;
}

// The code a media node passes to its owner's error callback.
enum class MediaFilterError : uint32_t {
    CaptureHResult = 1,   // an audio-layer error code ended a device source's capture loop
    CaptureException = 2, // any other exception ended a capture loop or a mixer thread
    DeviceChanged = 50,   // the captured endpoint changed or went away: rebuild the source
};

} // namespace kestrelux::dsp
