#pragma once
// Wire format of the control socket shared by the daemon and its clients: the frame header, every
// message type, the payload records, reply status codes and the conversions both sides use.
//
// A frame is at most 256 bytes: a 16-byte header and at most 240 bytes of payload. Integers are
// little-endian, records are packed, text fields are UTF-8 with a NUL inside the field.

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace kestrelux::ipc {

static_assert(std::endian::native == std::endian::little, "the wire format is little-endian");

inline constexpr uint32_t kMagic = 0x4B584950; // bytes on the wire: 'P','I','X','K'
inline constexpr uint32_t kProtocolVersion = 1;
inline constexpr std::size_t kHeaderSize = 16;
inline constexpr std::size_t kMaxPayload = 240;
inline constexpr std::size_t kMaxFrame = kHeaderSize + kMaxPayload;
inline constexpr std::size_t kMaxIds = 16;

enum class MessageType : uint32_t {
    StartCapture = 1,
    StopCapture = 2,
    GetStatus = 3,
    Ping = 4,
    SetFeedbackProtection = 5,
    ClientHello = 6,
    SetCaptureSource = 11,

    StartCaptureReply = 0x101,
    StopCaptureReply = 0x102,
    GetStatusReply = 0x103,
    PingReply = 0x104,
    SetFeedbackProtectionReply = 0x105,
    ClientHelloReply = 0x106,
    SetCaptureSourceReply = 0x10B,

    DaemonNotification = 0x201,
    CaptureStateChanged = 0x202,
    VersionMismatchNotification = 0x203,
    SourceUnavailableNotification = 0x204,
};

inline constexpr uint32_t kReplyOffset = 0x100;
constexpr uint32_t toU32(MessageType t) {
    return static_cast<uint32_t>(t);
}
constexpr uint32_t replyTypeFor(uint32_t requestType) {
    return requestType + kReplyOffset;
}
constexpr uint32_t replyTypeFor(MessageType requestType) {
    return toU32(requestType) + kReplyOffset;
}
constexpr bool isNotificationType(uint32_t type) {
    return type >= 0x200 && type <= 0x2FF;
}

enum class CaptureStatus : uint32_t {
    Ok = 0,
    PermissionDenied = 1,
    PipelineError = 2,
    InvalidFormat = 3,
    AlreadyCapturing = 4,
    NotCapturing = 5,
    InternalError = 6,
    NotOwner = 7,
    InvalidRequest = 8,
};
constexpr uint32_t toU32(CaptureStatus s) {
    return static_cast<uint32_t>(s);
}

// Name used in usage-event tags; "unknown" for codes outside the table.
const char* captureStatusName(uint32_t status);
inline const char* captureStatusName(CaptureStatus s) {
    return captureStatusName(toU32(s));
}

enum class ClientKind : uint32_t { Plugin = 1, Tray = 2 };
enum class SourceMode : uint32_t { SystemMix = 0, ChosenApps = 1, InputDevice = 2 };

// Status-8 refusal texts (each fits the 128-byte message field of the reply).
inline constexpr const char* kRefusedOtherSource =
    "Another Kestrelux plug-in or the Kestrelux app captures a different source. Pick the same source there, "
    "or remove it, to start.";
inline constexpr const char* kRefusedNoAppsRunning =
    "None of the selected apps are running, so nothing was recorded. Start the app you want to record, then "
    "choose it again.";
inline constexpr const char* kRefusedAppGone =
    "One of the selected apps is no longer running, so nothing was recorded. Reopen it, or deselect it, then "
    "try again.";
inline constexpr const char* kRefusedFeedbackApp =
    "One of the selected apps is running Kestrelux itself, so recording it would capture its own output. "
    "Deselect it and try again.";
inline constexpr const char* kInvalidPayloadSize = "Invalid payload size";
static_assert(std::string_view(kRefusedOtherSource).size() <= 127);
static_assert(std::string_view(kRefusedNoAppsRunning).size() <= 127);
static_assert(std::string_view(kRefusedAppGone).size() <= 127);
static_assert(std::string_view(kRefusedFeedbackApp).size() <= 127);

// DaemonNotification kinds.
inline constexpr uint32_t kNotificationDaemonEndedCapture = 2;

// Capability bits of ClientHelloReply.
inline constexpr uint32_t kCapabilityChosenApps = 1u << 0;
inline constexpr uint32_t kCapabilityInputDevice = 1u << 1;

// SetCaptureSource flags.
inline constexpr uint32_t kSetSourceApplyNow = 1u << 0;
// The source is the sender's own, for its own StartCapture requests until it disconnects: the
// user's configured source stays as it is (a tool's one run never changes what others inherit).
inline constexpr uint32_t kSetSourceForThisClient = 1u << 1;

#pragma pack(push, 1)

struct MessageHeader {
    uint32_t magic;
    uint32_t version;
    uint32_t type;
    uint32_t payloadSize;
};
static_assert(sizeof(MessageHeader) == 16);
static_assert(offsetof(MessageHeader, magic) == 0);
static_assert(offsetof(MessageHeader, version) == 4);
static_assert(offsetof(MessageHeader, type) == 8);
static_assert(offsetof(MessageHeader, payloadSize) == 12);

struct StartCaptureRequest {
    uint32_t sampleRate;
    uint32_t channels;
    uint32_t bufferFrames;
    uint32_t firstExcludedPid;
    uint32_t excludedCount;
    uint32_t excludedPids[kMaxIds];
    char hostName[64];
    uint32_t sourceMode;
    uint32_t appCount;
    uint32_t appPids[kMaxIds];
};
static_assert(sizeof(StartCaptureRequest) == 220);
static_assert(offsetof(StartCaptureRequest, channels) == 4);
static_assert(offsetof(StartCaptureRequest, bufferFrames) == 8);
static_assert(offsetof(StartCaptureRequest, firstExcludedPid) == 12);
static_assert(offsetof(StartCaptureRequest, excludedCount) == 16);
static_assert(offsetof(StartCaptureRequest, excludedPids) == 20);
static_assert(offsetof(StartCaptureRequest, hostName) == 84);
static_assert(offsetof(StartCaptureRequest, sourceMode) == 148);
static_assert(offsetof(StartCaptureRequest, appCount) == 152);
static_assert(offsetof(StartCaptureRequest, appPids) == 156);

struct StartCaptureReplyPayload {
    uint32_t status;
    uint32_t sampleRate;
    uint32_t channels;
    uint32_t resampling;
    uint8_t reserved[64];
    char message[128];
    uint32_t excludedToolsMask;
};
static_assert(sizeof(StartCaptureReplyPayload) == 212);
static_assert(offsetof(StartCaptureReplyPayload, sampleRate) == 4);
static_assert(offsetof(StartCaptureReplyPayload, channels) == 8);
static_assert(offsetof(StartCaptureReplyPayload, resampling) == 12);
static_assert(offsetof(StartCaptureReplyPayload, reserved) == 16);
static_assert(offsetof(StartCaptureReplyPayload, message) == 80);
static_assert(offsetof(StartCaptureReplyPayload, excludedToolsMask) == 208);

struct StatusReply {
    uint32_t status;
    uint32_t capturing;
    uint32_t sampleRate;
    uint32_t channels;
    uint32_t capturePermission;
    uint32_t reserved0;
    uint64_t bytesWritten;
    char lastMessage[128];
    float reserved1[2];
    uint32_t excludedPidCount;
    char excludedHostName[64];
    uint32_t reserved2;
};
static_assert(sizeof(StatusReply) == 240);
static_assert(offsetof(StatusReply, capturing) == 4);
static_assert(offsetof(StatusReply, sampleRate) == 8);
static_assert(offsetof(StatusReply, channels) == 12);
static_assert(offsetof(StatusReply, capturePermission) == 16);
static_assert(offsetof(StatusReply, reserved0) == 20);
static_assert(offsetof(StatusReply, bytesWritten) == 24);
static_assert(offsetof(StatusReply, lastMessage) == 32);
static_assert(offsetof(StatusReply, reserved1) == 160);
static_assert(offsetof(StatusReply, excludedPidCount) == 168);
static_assert(offsetof(StatusReply, excludedHostName) == 172);
static_assert(offsetof(StatusReply, reserved2) == 236);

struct ClientHelloRequest {
    uint32_t clientKind;
    uint32_t major;
    uint32_t minor;
    uint32_t patch;
    char hostName[64];
};
static_assert(sizeof(ClientHelloRequest) == 80);
static_assert(offsetof(ClientHelloRequest, major) == 4);
static_assert(offsetof(ClientHelloRequest, minor) == 8);
static_assert(offsetof(ClientHelloRequest, patch) == 12);
static_assert(offsetof(ClientHelloRequest, hostName) == 16);

struct ClientHelloReply {
    uint32_t major;
    uint32_t minor;
    uint32_t patch;
    uint32_t severity;
    uint32_t capabilities;
};
static_assert(sizeof(ClientHelloReply) == 20);
static_assert(offsetof(ClientHelloReply, severity) == 12);
static_assert(offsetof(ClientHelloReply, capabilities) == 16);

struct SetCaptureSourceRequest {
    uint32_t sourceMode;
    uint32_t appCount;
    uint32_t appPids[kMaxIds];
    uint32_t attenuation[kMaxIds];
    uint32_t flags;
};
static_assert(sizeof(SetCaptureSourceRequest) == 140);
static_assert(offsetof(SetCaptureSourceRequest, appCount) == 4);
static_assert(offsetof(SetCaptureSourceRequest, appPids) == 8);
static_assert(offsetof(SetCaptureSourceRequest, attenuation) == 72);
static_assert(offsetof(SetCaptureSourceRequest, flags) == 136);

struct DaemonNotificationPayload {
    uint32_t kind;
    char message[192];
};
static_assert(sizeof(DaemonNotificationPayload) == 196);
static_assert(offsetof(DaemonNotificationPayload, message) == 4);

struct CaptureStateChangedPayload {
    uint32_t capturing;
    uint32_t stopped;
    uint32_t sampleRate;
    uint32_t channels;
};
static_assert(sizeof(CaptureStateChangedPayload) == 16);
static_assert(offsetof(CaptureStateChangedPayload, channels) == 12);

struct VersionMismatchPayload {
    uint32_t clientKind;
    uint32_t clientMajor;
    uint32_t clientMinor;
    uint32_t clientPatch;
    uint32_t daemonMajor;
    uint32_t daemonMinor;
    uint32_t daemonPatch;
    uint32_t severity;
    char hostName[64];
};
static_assert(sizeof(VersionMismatchPayload) == 96);
static_assert(offsetof(VersionMismatchPayload, daemonMajor) == 16);
static_assert(offsetof(VersionMismatchPayload, severity) == 28);
static_assert(offsetof(VersionMismatchPayload, hostName) == 32);

struct SourceUnavailablePayload {
    uint32_t appCount;
    uint32_t unavailable; // always 1
};
static_assert(sizeof(SourceUnavailablePayload) == 8);

#pragma pack(pop)

// A received frame as a client keeps it (not on the wire).
struct Message {
    uint32_t type = 0;
    uint32_t payloadSize = 0;
    uint8_t payload[kMaxPayload] = {};
};
static_assert(sizeof(Message) == 248);

// ---- Versions -------------------------------------------------------------------------------

inline constexpr const char* kVersionText = "1.3.2";

struct Version {
    uint32_t major = 0;
    uint32_t minor = 0;
    uint32_t patch = 0;
};
// "1.3.2" -> {1,3,2}; missing or malformed parts read as 0.
Version parseVersion(std::string_view text);
Version daemonVersion();
// 3 when the majors differ, else 2 for the minors, else 1 for the patches, else 0.
uint32_t versionSeverity(const Version& a, const Version& b);

// ---- Gains ----------------------------------------------------------------------------------

// Client side: the integer part of (1 - clamp(g, 0, 1)) * 1000 + 0.5. A NaN gain counts as 1.
uint32_t gainToAttenuation(float gain);
// Daemon side: 1 - min(attenuation, 1000) / 1000.
float attenuationToGain(uint32_t attenuation);

// ---- Frames ---------------------------------------------------------------------------------

using FrameBuffer = std::array<uint8_t, kMaxFrame>;

// Writes header and payload into `out` (at least 16 + size bytes); returns the frame size.
std::size_t writeFrame(uint8_t* out, uint32_t type, const void* payload, std::size_t payloadSize);

template <typename Payload>
std::size_t writeFrame(uint8_t* out, MessageType type, const Payload& payload) {
    static_assert(sizeof(Payload) <= kMaxPayload);
    return writeFrame(out, toU32(type), &payload, sizeof(Payload));
}

enum class FrameCheck {
    Ok,
    TooShort, // fewer than 16 bytes
    TooLong,  // more than 256 bytes
    BadMagic,
    BadVersion,
    BadLength, // payload length field above 240
    Truncated, // fewer bytes than 16 + payload length
};
const char* frameCheckName(FrameCheck c);

// Validates a received frame of `size` bytes. On Ok, *header holds the decoded header.
FrameCheck checkFrame(const uint8_t* data, std::size_t size, MessageHeader* header = nullptr);

// Copies `size` bytes of a payload into a zeroed record, cutting what is longer.
template <typename Record>
Record readPayload(const void* payload, std::size_t size) {
    Record r;
    std::memset(&r, 0, sizeof(r));
    if (payload && size > 0) {
        std::memcpy(&r, payload, size < sizeof(r) ? size : sizeof(r));
    }
    return r;
}

// ---- Text fields ----------------------------------------------------------------------------

// The text of a fixed field up to its first NUL, never reading past the field.
std::string fieldText(const char* field, std::size_t fieldSize);
template <std::size_t N>
std::string fieldText(const char (&field)[N]) {
    return fieldText(field, N);
}

// Copies `text` into a fixed field, cut at a UTF-8 character boundary to at most N-1 bytes,
// NUL-terminated and zero-filled.
void setFieldText(char* field, std::size_t fieldSize, std::string_view text);
template <std::size_t N>
void setFieldText(char (&field)[N], std::string_view text) {
    setFieldText(field, N, text);
}

// Replaces control characters (below 0x20 and 0x7F) with '?', for text from a peer that reaches a
// log line.
std::string printable(std::string_view text);

// The longest prefix of `text` of at most `maxBytes` bytes that ends on a UTF-8 character boundary.
std::string_view utf8Prefix(std::string_view text, std::size_t maxBytes);

} // namespace kestrelux::ipc
