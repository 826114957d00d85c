#pragma once
// Plain types of our audio layer: error codes, endpoints and their formats, stream parameters,
// captured buffers, sessions. Shaped after what the capture sources, device lists and playback census
// expect of an audio engine; backed by the simulated engine (sim/) and by PulseAudio (pulse/).

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kestrelux::audio {

// ---------------------------------------------------------------------------------------------
// Errors

// The layer's error codes. 0 is success; every failure has the top bit set, so a code prints as a
// recognisable 0x8a10xxxx in logs ("HRESULT error 0x{:08x}: {}").
enum class Errc : uint32_t {
    Ok = 0,
    Failed = 0x8a100001,             // unspecified failure
    AccessDenied = 0x8a100002,       // capture refused by a permission or privacy setting
    DeviceInvalidated = 0x8a100003,  // the endpoint was removed, disabled or unplugged under the stream
    FormatRefused = 0x8a100004,      // the stream cannot run in the requested format or rate
    ActivationTimeout = 0x8a100005,  // an activation did not complete in time
    NotFound = 0x8a100006,           // no such endpoint, default endpoint or process
    NotInitialized = 0x8a100007,     // the stream was used before a successful initialize
    AlreadyInitialized = 0x8a100008, // initialize called twice
    DeviceInUse = 0x8a100009,        // the endpoint is held exclusively by another client
    ServiceUnavailable = 0x8a10000a, // no audio server answers
    InvalidArgument = 0x8a10000b,    // a parameter out of range (e.g. releasing more frames than got)
    OutOfOrder = 0x8a10000c,         // getBuffer without releasing the previous buffer, or the reverse
    NotSupported = 0x8a10000d,       // the backend does not offer this operation
};

// The numeric code, for the check helpers and DeviceError.
constexpr uint32_t code(Errc e) {
    return static_cast<uint32_t>(e);
}
// "AccessDenied", "DeviceInvalidated", ...; "Errc(0x…)" for a value outside the list.
std::string errcName(Errc e);

// A value or the error that prevented it.
template <class T>
class Result {
public:
    Result(T value) : value_(std::move(value)) {}
    Result(Errc error) : error_(error == Errc::Ok ? Errc::Failed : error) {}

    bool ok() const { return value_.has_value(); }
    explicit operator bool() const { return ok(); }
    Errc error() const { return ok() ? Errc::Ok : error_; }
    T& value() & { return *value_; }
    const T& value() const& { return *value_; }
    T&& value() && { return std::move(*value_); }
    T valueOr(T fallback) const { return ok() ? *value_ : std::move(fallback); }

private:
    std::optional<T> value_;
    Errc error_ = Errc::Ok;
};

// ---------------------------------------------------------------------------------------------
// Endpoints

enum class DataFlow : uint32_t {
    Render = 0,  // outputs; capturing one means capturing what it plays (its loopback)
    Capture = 1, // inputs: microphones, line-ins, monitor and virtual sources
};

// The roles for which an endpoint can be the default.
enum class Role : uint32_t { Console = 0, Multimedia = 1, Communications = 2 };
inline constexpr Role kAllRoles[] = {Role::Console, Role::Multimedia, Role::Communications};
constexpr uint32_t roleBit(Role r) {
    return 1u << static_cast<uint32_t>(r);
}

// Endpoint state bits. Listing takes a mask of them.
namespace state {
inline constexpr uint32_t Active = 0x1;
inline constexpr uint32_t Disabled = 0x2;
inline constexpr uint32_t NotPresent = 0x4;
inline constexpr uint32_t Unplugged = 0x8;
inline constexpr uint32_t All = 0xF;
} // namespace state
// "Active", "Disabled", "Not Present", "Unplugged", anything else "Unknown".
const char* stateText(uint32_t endpointState);

// How the endpoint's hardware is attached.
enum class Bus : uint32_t { Unknown = 0, Pci = 1, Usb = 2, Bluetooth = 3, Firewire = 4, Network = 5 };
// What sort of endpoint it is.
enum class EndpointKind : uint32_t {
    Hardware = 0, // a sound card's input or output
    Virtual = 1,  // a software device (null sink, pipe source, virtual cable, remapped device)
    Monitor = 2,  // a capture endpoint that records what an output plays ("stereo mix", sink monitor)
};
const char* busName(Bus b);           // "unknown", "pci", "usb", "bluetooth", "firewire", "network"
const char* kindName(EndpointKind k); // "hardware", "virtual", "monitor"

// What the endpoint's connector says about jacks.
struct JackInfo {
    enum class Topology : uint32_t {
        NoConnector = 0, // no connector could be reached: a software endpoint
        Unreadable = 1,  // a connector exists, but its jack description could not be read
        Known = 2,       // `count` jacks are described (0 = none, e.g. a virtual connector)
    };
    Topology topology = Topology::Known;
    uint32_t count = 1;
    bool operator==(const JackInfo&) const = default;
};

// How samples are stored, as an engine reports a format.
enum class FormatTag : uint32_t {
    Pcm = 1,             // integer PCM
    IeeeFloat = 3,       // 32-bit float
    Extensible = 0xFFFE, // see `subFormat` and `validBitsPerSample`
};
enum class SubFormat : uint32_t { Pcm = 1, IeeeFloat = 3 };

struct MixFormat {
    FormatTag tag = FormatTag::IeeeFloat;
    SubFormat subFormat = SubFormat::IeeeFloat; // meaningful for the extensible tag only
    uint32_t sampleRate = 48000;
    uint32_t channels = 2;
    uint32_t bitsPerSample = 32;      // container bits per sample (24 = packed 3-byte samples)
    uint32_t validBitsPerSample = 32; // significant bits (24 in a 32-bit container, for example)
    uint32_t channelMask = 0;         // speaker positions, 0 = unspecified
    uint32_t blockAlign = 8;          // bytes per frame
    uint32_t bytesPerSecond = 384000; // bytes per second

    // Whether the samples are floats: the float tag, or the extensible tag with the float sub-format.
    bool isFloat() const {
        return tag == FormatTag::IeeeFloat ||
               (tag == FormatTag::Extensible && subFormat == SubFormat::IeeeFloat);
    }
    // Interleaved 32-bit float (plain float tag).
    static MixFormat float32(uint32_t rate, uint32_t channels);
    // Interleaved integer PCM with `bits` per sample in a container of the same size (plain PCM tag).
    static MixFormat pcm(uint32_t rate, uint32_t channels, uint32_t bits);
    // The extensible tag with the given sub-format, container and valid bits.
    static MixFormat extensible(SubFormat sub, uint32_t rate, uint32_t channels, uint32_t containerBits,
                                uint32_t validBits);

    bool operator==(const MixFormat&) const = default;
};

// A format a stream can be set up in: 1 to 32 channels, 1 kHz to 768 kHz, float with 32 bits or
// integer PCM with 16, 24 or 32 container bits and no more valid bits than that, and a frame size
// that matches.
bool plausibleFormat(const MixFormat& f);
// Whether two formats have the same rate, channels, container size and sample kind.
bool sameShape(const MixFormat& a, const MixFormat& b);

// Endpoint properties whose change is notified.
enum class EndpointProperty : uint32_t {
    FriendlyName = 0,  // the endpoint's name, e.g. "Speakers (USB Audio Device)"
    InterfaceName = 1, // the adapter's name
    Format = 2,        // the mix format
    Other = 3,
};

// One endpoint as the engine lists it.
struct EndpointInfo {
    std::string id; // stable, ASCII
    DataFlow flow = DataFlow::Render;
    uint32_t state = state::Active;
    // Whether its property store can be read. When false, the names are empty and the bus and
    // kind unknown; callers that need the names treat it as a failed read.
    bool propertiesReadable = true;
    std::string friendlyName;  // endpoint name
    std::string interfaceName; // adapter or device-interface name
    Bus bus = Bus::Unknown;
    EndpointKind kind = EndpointKind::Hardware;
    JackInfo jacks;
    std::optional<MixFormat> mixFormat; // the shared-mode mix format; nullopt when not readable
    uint32_t defaultRoles = 0;          // roleBit(...) of the roles for which it is the default

    bool isDefaultFor(Role r) const { return (defaultRoles & roleBit(r)) != 0; }
};

// ---------------------------------------------------------------------------------------------
// Capture streams

// Stream flags for initialize.
namespace streamflag {
inline constexpr uint32_t Loopback = 0x00020000;          // on a render endpoint: capture what it plays
inline constexpr uint32_t EventCallback = 0x00040000;     // waitForData is signalled per packet
inline constexpr uint32_t AutoConvertPcm = 0x80000000;    // the engine converts to the requested format
inline constexpr uint32_t SrcDefaultQuality = 0x08000000; // with AutoConvertPcm: default resampling quality
} // namespace streamflag

struct StreamParams {
    MixFormat format;
    uint32_t flags = streamflag::EventCallback;
    int64_t bufferDuration = 10'000'000; // 100 ns; how much the engine holds before it drops audio
};

// Flags of a captured buffer.
namespace bufferflag {
inline constexpr uint32_t DataDiscontinuity = 0x1; // audio was lost before this buffer
inline constexpr uint32_t Silent = 0x2;            // treat the buffer as silence, whatever it holds
inline constexpr uint32_t TimestampError = 0x4;    // the stamp is not valid
} // namespace bufferflag

// One captured buffer, valid until releaseBuffer.
struct CaptureBuffer {
    const uint8_t* data = nullptr; // frames in the initialized format; may be null with Silent
    uint32_t frames = 0;
    uint32_t flags = 0;
    uint64_t devicePosition = 0; // frames since the stream started, holes included
    int64_t timestamp = 0;       // time of the first frame, 100 ns on the audio system's clock
};

enum class WaitResult : uint32_t {
    Signalled = 0, // a packet arrived, or wake() was called
    Timeout = 1,
};

// Engine period information, when the backend knows it.
struct EnginePeriod {
    uint32_t defaultFrames = 0;
    uint32_t minimumFrames = 0;
    uint32_t currentFrames = 0;
};

// ---------------------------------------------------------------------------------------------
// Sessions and process loopback

enum class SessionState : uint32_t { Inactive = 0, Active = 1, Expired = 2 };

// One application stream ("session") on a render endpoint.
struct AudioSessionInfo {
    uint32_t processId = 0;
    SessionState state = SessionState::Inactive;
    bool isSystemSounds = false; // event sounds of the desktop, not an application's stream
    std::string displayName;
};

enum class ProcessLoopbackMode : uint32_t {
    IncludeTargetProcessTree = 0, // only the target and its descendants
    ExcludeTargetProcessTree = 1, // everything but them
};

struct ProcessLoopbackParams {
    uint32_t targetProcessId = 0;
    ProcessLoopbackMode mode = ProcessLoopbackMode::IncludeTargetProcessTree;
};

} // namespace kestrelux::audio
