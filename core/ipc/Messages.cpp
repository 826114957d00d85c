/*
 * Implements the conversions behind the control socket's wire format: frames, versions, gains,
 * text fields and names for logs and tags. A sender fills a record, using setFieldText for its
 * text, and writeFrame puts the header in front. A receiver passes the bytes through checkFrame
 * before it reads the payload, then gets text back with fieldText. The functions share no state
 * and work on the caller's buffers or return values of their own.
 */
#include "core/ipc/Messages.h"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace kestrelux::ipc {

const char* captureStatusName(uint32_t status) {
    switch (status) {
    case 0:
        return "ok";
    case 1:
        return "permission_denied";
    case 2:
        return "pipeline_error";
    case 3:
        return "invalid_format";
    case 4:
        return "already_capturing";
    case 5:
        return "not_capturing";
    case 6:
        return "internal_error";
    case 7:
        return "not_owner";
    case 8:
        return "invalid_request";
    default:
        return "unknown";
    }
}

Version parseVersion(std::string_view text) {
    uint32_t parts[3] = {0, 0, 0};
    for (int i = 0; i < 3 && !text.empty(); ++i) {
        const auto dot = text.find('.');
        const auto piece = text.substr(0, dot);
        uint32_t v = 0;
        auto [ptr, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), v);
        // from_chars stops at the first non-digit and still reports success, so the end pointer
        // must be checked too: "1.3-beta.2" gives {1,0,2}. Text after a third dot is ignored.
        parts[i] = (ec == std::errc() && ptr == piece.data() + piece.size()) ? v : 0;
        if (dot == std::string_view::npos) {
            break;
        }
        text.remove_prefix(dot + 1);
    }
    return {parts[0], parts[1], parts[2]};
}

Version daemonVersion() {
    return parseVersion(kVersionText);
}

// The highest differing part decides, whichever side is newer: 1.3.2 against 1.2.9 gives 2.
uint32_t versionSeverity(const Version& a, const Version& b) {
    if (a.major != b.major)
        return 3;
    if (a.minor != b.minor)
        return 2;
    if (a.patch != b.patch)
        return 1;
    return 0;
}

uint32_t gainToAttenuation(float gain) {
    // Without this test the clamp below would turn NaN into 0, which is full attenuation. For an
    // ordinary gain of 0.25 the result is 750, and attenuationToGain(750) returns 0.25.
    if (std::isnan(gain)) {
        gain = 1.0f;
    }
    const double g = std::min(1.0, std::max(0.0, static_cast<double>(gain)));
    return static_cast<uint32_t>((1.0 - g) * 1000.0 + 0.5);
}

float attenuationToGain(uint32_t attenuation) {
    return 1.0f - static_cast<float>(std::min<uint32_t>(attenuation, 1000)) / 1000.0f;
}

std::size_t writeFrame(uint8_t* out, uint32_t type, const void* payload, std::size_t payloadSize) {
    // Cut before the header is built, so its length field matches the body: 300 bytes become 240,
    // in a frame of 256.
    payloadSize = std::min(payloadSize, kMaxPayload);
    const MessageHeader h{kMagic, kProtocolVersion, type, static_cast<uint32_t>(payloadSize)};
    std::memcpy(out, &h, sizeof(h));
    if (payloadSize > 0 && payload) {
        std::memcpy(out + kHeaderSize, payload, payloadSize);
    }
    return kHeaderSize + payloadSize;
}

const char* frameCheckName(FrameCheck c) {
    switch (c) {
    case FrameCheck::Ok:
        return "ok";
    case FrameCheck::TooShort:
        return "too-short";
    case FrameCheck::TooLong:
        return "too-long";
    case FrameCheck::BadMagic:
        return "bad-magic";
    case FrameCheck::BadVersion:
        return "bad-version";
    case FrameCheck::BadLength:
        return "bad-length";
    case FrameCheck::Truncated:
        return "truncated";
    }
    return "unknown";
}

FrameCheck checkFrame(const uint8_t* data, std::size_t size, MessageHeader* header) {
    if (size < kHeaderSize)
        return FrameCheck::TooShort;
    if (size > kMaxFrame)
        return FrameCheck::TooLong;
    MessageHeader h;
    // The size check above makes this copy possible, and memcpy puts no alignment demand on
    // `data`. The header is handed out before its fields are checked, so a caller can also inspect
    // one that is then refused.
    std::memcpy(&h, data, sizeof(h));
    if (header)
        *header = h;
    if (h.magic != kMagic)
        return FrameCheck::BadMagic;
    if (h.version != kProtocolVersion)
        return FrameCheck::BadVersion;
    if (h.payloadSize > kMaxPayload)
        return FrameCheck::BadLength;
    // A length field of 80 needs 96 bytes in all. Bytes beyond that are accepted.
    if (size < kHeaderSize + h.payloadSize)
        return FrameCheck::Truncated;
    return FrameCheck::Ok;
}

std::string fieldText(const char* field, std::size_t fieldSize) {
    return std::string(field, ::strnlen(field, fieldSize));
}

std::string_view utf8Prefix(std::string_view text, std::size_t maxBytes) {
    if (text.size() <= maxBytes) {
        return text;
    }
    // text[cut] is the first byte dropped. For "aé" (61 C3 A9) and a limit of 2 it is A9, so the
    // cut moves back to 1 and leaves "a".
    std::size_t cut = maxBytes;
    // Step back over continuation bytes (10xxxxxx) so the cut never splits a character.
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) {
        --cut;
    }
    return text.substr(0, cut);
}

void setFieldText(char* field, std::size_t fieldSize, std::string_view text) {
    // Clearing the whole field supplies the terminator and keeps old memory off the wire. The
    // zero-size return below must precede `fieldSize - 1`, which would wrap.
    std::memset(field, 0, fieldSize);
    if (fieldSize == 0 || text.empty()) {
        return; // an empty view may carry no data pointer at all
    }
    const auto cut =
        utf8Prefix(text.substr(0, std::min(text.size(), ::strnlen(text.data(), text.size()))), fieldSize - 1);
    std::memcpy(field, cut.data(), cut.size());
}

std::string printable(std::string_view text) {
    std::string out(text);
    for (auto& c : out) {
        // Where char is signed, UTF-8 bytes from 0x80 up would be negative and fall below 0x20;
        // the cast lets them pass unchanged.
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F) {
            c = '?';
        }
    }
    return out;
}

} // namespace kestrelux::ipc
