// Property handlers of the two filters: format proposals on the wave filter's capture pin, volume
// and mute on the topology nodes, the jack description of the topology bridge pin.
//
// Values and instances come from the caller: every read is bounded by the size that came with it and
// copied out with memcpy (nothing assumes alignment).

#include "driver/Adapter.h"

#include <cstring>

namespace kestrelux::driver {

namespace {

// 40 bytes, the smallest buffer that gets a full description instead of bare access flags in
// nodeBasicSupport.
constexpr uint32_t kDescriptionSize = sizeof(KSPROPERTY_DESCRIPTION);
constexpr uint32_t kFormatSize = sizeof(KSDATAFORMAT_WAVEFORMATEXTENSIBLE);
constexpr uint32_t kAttributeHeaderSize = sizeof(KSATTRIBUTE);
// The 24-byte attribute header plus a 16-byte mode GUID, 40 in all.
constexpr uint32_t kModeAttributeSize = sizeof(KSATTRIBUTE_AUDIOSIGNALPROCESSING_MODE);

// Rounds up to a multiple of 8: 40 stays 40, 41 becomes 48. Values within 7 of the 32-bit maximum
// would wrap to 0; the callers here pass only fixed structure sizes.
constexpr uint32_t roundUp8(uint32_t v) {
    return (v + 7u) & ~7u;
}

// Pairs a processing mode with the format offered for it. Both pointers refer to constants with
// static lifetime, so nothing is owned.
struct ModeEntry {
    const Guid* mode;
    const KSDATAFORMAT_WAVEFORMATEXTENSIBLE* format;
};
// Raw and default share the same format. To support another mode, add a row and raise the count,
// which is not derived from the array.
const ModeEntry* modeTable(std::size_t* count) {
    static const ModeEntry table[] = {
        {&AUDIO_SIGNALPROCESSINGMODE_RAW, &onlyFormat()},
        {&AUDIO_SIGNALPROCESSINGMODE_DEFAULT, &onlyFormat()},
    };
    *count = 2;
    return table;
}

// Does no bounds check of its own: the caller must already know that offset plus sizeof(T) lies
// inside the buffer.
template <class T>
T readAt(const void* base, std::size_t offset) {
    T value;
    std::memcpy(&value, static_cast<const uint8_t*>(base) + offset, sizeof(T));
    return value;
}

// The usual size rule for a reply of `required` bytes: 0 asks for the size, less is too small.
NTSTATUS checkReplySize(PCPROPERTY_REQUEST* request, uint32_t required) {
    // Only a size query changes ValueSize here. A buffer that is too short, or a null one with a
    // nonzero size, leaves it as it was. After success Value is non-null and holds at least the
    // required bytes, which the callers rely on when they write.
    if (request->ValueSize == 0) {
        request->ValueSize = required;
        return STATUS_BUFFER_OVERFLOW;
    }
    if (request->ValueSize < required || !request->Value) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    return STATUS_SUCCESS;
}

// Takes the channel from the first four bytes of the instance. The range is left to the caller
// because get and set accept different channels.
bool instanceChannel(const PCPROPERTY_REQUEST* request, int32_t* channel) {
    if (!request->Instance || request->InstanceSize < sizeof(int32_t)) {
        return false;
    }
    *channel = readAt<int32_t>(request->Instance, 0);
    return true;
}

// ---- Format proposals -------------------------------------------------------------------------------------

NTSTATUS proposeDataFormat(PCPROPERTY_REQUEST* request) {
    if (!request->Instance || request->InstanceSize < sizeof(KSP_PIN_INSTANCE)) {
        return STATUS_INVALID_PARAMETER;
    }
    const uint32_t pin = readAt<uint32_t>(request->Instance, 0);
    // Pin 0 exists but is a bridge with no format to propose, so it answers not supported; an id
    // beyond the two pins is an invalid parameter.
    if (pin == 0) {
        return STATUS_NOT_SUPPORTED;
    }
    if (pin != 1) {
        return STATUS_INVALID_PARAMETER;
    }
    // Basic support is looked at before set, so a verb carrying both bits gets a description and
    // the value is not examined.
    if ((request->Verb & KSPROPERTY_TYPE_BASICSUPPORT) != 0) {
        return replyBasicSupport(request, KSPROPERTY_TYPE_SET);
    }
    if ((request->Verb & KSPROPERTY_TYPE_SET) == 0) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    if (!request->Value || request->ValueSize < sizeof(KSDATAFORMAT)) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    const auto proposed = readAt<KSDATAFORMAT>(request->Value, 0);
    const auto& only = onlyFormat().DataFormat;
    // The three GUIDs are compared before the length is considered, so a wrong type is refused
    // whether or not wave data follows.
    if (!(proposed.MajorFormat == only.MajorFormat) || !(proposed.SubFormat == only.SubFormat) ||
        !(proposed.Specifier == only.Specifier)) {
        return STATUS_NO_MATCH;
    }
    // A value of 64 to 103 bytes cannot hold the full format and is judged by its GUIDs alone.
    if (request->ValueSize < kFormatSize) {
        return STATUS_SUCCESS; // a bare KSDATAFORMAT naming audio, PCM and WAVEFORMATEX
    }
    const auto wave = readAt<WAVEFORMATEXTENSIBLE>(request->Value, sizeof(KSDATAFORMAT));
    const bool match =
        wave.Format.wFormatTag == WAVE_FORMAT_EXTENSIBLE && wave.Format.nChannels == 2 &&
        wave.Format.nSamplesPerSec == 48000 && wave.Format.wBitsPerSample == 32 &&
        (wave.SubFormat == KSDATAFORMAT_SUBTYPE_PCM || wave.SubFormat == KSDATAFORMAT_SUBTYPE_IEEE_FLOAT);
    return match ? STATUS_SUCCESS : STATUS_NO_MATCH;
}

// Reads the wanted processing mode from the attribute list in the instance and replies with the
// format for it, followed by a copy of that list.
NTSTATUS proposeDataFormat2(PCPROPERTY_REQUEST* request) {
    if (!request->Instance || request->InstanceSize < sizeof(KSP_PIN_INSTANCE)) {
        return STATUS_INVALID_PARAMETER;
    }
    if (readAt<uint32_t>(request->Instance, 0) != 1) {
        return STATUS_NOT_SUPPORTED;
    }
    if ((request->Verb & KSPROPERTY_TYPE_BASICSUPPORT) != 0) {
        return replyBasicSupport(request, KSPROPERTY_TYPE_GET);
    }
    if ((request->Verb & KSPROPERTY_TYPE_GET) == 0) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    // The attribute list is the rest of the instance. Its header's Size says how long it is; it must
    // lie inside the instance, and nothing past it is read or copied.
    const auto* list = static_cast<const uint8_t*>(request->Instance) + sizeof(KSP_PIN_INSTANCE);
    // Cannot wrap below zero, because the instance was checked above to hold at least a
    // KSP_PIN_INSTANCE.
    const uint32_t listBytes = request->InstanceSize - static_cast<uint32_t>(sizeof(KSP_PIN_INSTANCE));
    if (listBytes < sizeof(KSMULTIPLE_ITEM)) {
        return STATUS_INVALID_PARAMETER;
    }
    const auto header = readAt<KSMULTIPLE_ITEM>(list, 0);
    if (header.Size < sizeof(KSMULTIPLE_ITEM) || header.Size > listBytes) {
        return STATUS_INVALID_PARAMETER;
    }
    // Stays in force when the list holds no attributes. If the mode attribute appears more than
    // once, the last one wins.
    Guid mode = AUDIO_SIGNALPROCESSINGMODE_DEFAULT;
    uint32_t offset = sizeof(KSMULTIPLE_ITEM);
    // The offset never exceeds header.Size, so the subtraction cannot wrap. With Size 48 and Count
    // 1, the offset starts at 8 and leaves 40, just enough for one mode attribute, and then moves
    // to 48. A Count of 2 would find 0 bytes left and fail. This also means a huge Count ends as
    // soon as the bytes run out.
    for (uint32_t i = 0; i < header.Count; ++i) {
        const uint32_t left = header.Size - offset;
        if (left < kAttributeHeaderSize) {
            return STATUS_INVALID_PARAMETER;
        }
        const auto attribute = readAt<KSATTRIBUTE>(list, offset);
        // An unknown attribute refuses the whole request instead of being skipped, so the caller
        // is not told that something was honoured when it was not.
        if (!(attribute.Attribute == KSATTRIBUTEID_AUDIOSIGNALPROCESSING_MODE)) {
            return STATUS_NOT_SUPPORTED;
        }
        if (left < kModeAttributeSize || attribute.Size != kModeAttributeSize) {
            return STATUS_INVALID_PARAMETER;
        }
        mode = readAt<Guid>(list, offset + kAttributeHeaderSize);
        const uint32_t step = roundUp8(attribute.Size);
        // Attributes start on 8-byte boundaries, but the last one may lack its padding. Clamping
        // to header.Size keeps the rounded step from passing the end.
        offset = step >= left ? header.Size : offset + step;
    }
    std::size_t count = 0;
    const ModeEntry* table = modeTable(&count);
    const KSDATAFORMAT_WAVEFORMATEXTENSIBLE* format = nullptr;
    for (std::size_t i = 0; i < count; ++i) {
        if (*table[i].mode == mode) {
            format = table[i].format;
            break;
        }
    }
    // The attribute was well formed but names a mode that is not in the table.
    if (!format) {
        return STATUS_NOT_SUPPORTED;
    }
    const uint32_t listOffset = roundUp8(kFormatSize);
    // The format takes 104 bytes, already a multiple of 8, so the list starts at 104. With a
    // 48-byte list the reply needs 152.
    const uint32_t required = listOffset + header.Size;
    if (const NTSTATUS sized = checkReplySize(request, required); sized != STATUS_SUCCESS) {
        return sized;
    }
    auto* out = static_cast<uint8_t*>(request->Value);
    KSDATAFORMAT_WAVEFORMATEXTENSIBLE answer = *format;
    // The flag tells the reader that an attribute list follows the format. It is set on a local
    // copy because the table points to the shared constant.
    answer.DataFormat.Flags |= KSDATAFORMAT_ATTRIBUTES;
    // Clears any gap between the end of the format and the list, so no stale buffer bytes go back
    // to the caller if rounding ever leaves one.
    std::memset(out, 0, listOffset);
    std::memcpy(out, &answer, sizeof(answer));
    std::memcpy(out + listOffset, list, header.Size);
    request->ValueSize = required;
    return STATUS_SUCCESS;
}

// ---- Volume and mute
// ------------------------------------------------------------------------------------------

// Basic support in three sizes: flags only (4 bytes), the description, and the description with its
// members (when `members` is not null).
NTSTATUS nodeBasicSupport(PCPROPERTY_REQUEST* request, uint32_t fullSize, uint32_t typeId,
                          const KSPROPERTY_MEMBERSHEADER* members, const KSPROPERTY_STEPPING_LONG* stepping) {
    constexpr uint32_t access = KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_SET | KSPROPERTY_TYPE_BASICSUPPORT;
    // Reports the full size even though 4 bytes would be accepted, so that a caller who asks for
    // the size learns what the complete answer takes.
    if (request->ValueSize < sizeof(uint32_t) || !request->Value) {
        request->ValueSize = fullSize;
        return STATUS_BUFFER_OVERFLOW;
    }
    auto* out = static_cast<uint8_t*>(request->Value);
    // From 4 to 39 bytes only the access flags fit, and success is returned with a size of 4.
    if (request->ValueSize < kDescriptionSize) {
        std::memcpy(out, &access, sizeof(access));
        request->ValueSize = sizeof(uint32_t);
        return STATUS_SUCCESS;
    }
    KSPROPERTY_DESCRIPTION description{};
    description.AccessFlags = access;
    // Gives the full size even when only the 40-byte description is returned, so the caller can
    // see that there is more to fetch.
    description.DescriptionSize = fullSize;
    description.PropTypeSet = {KSPROPTYPESETID_General, typeId, 0};
    description.MembersListCount = members ? 1 : 0;
    description.Reserved = 0;
    std::memcpy(out, &description, sizeof(description));
    // For volume, 40 to 71 bytes get the description without its members. A property without
    // members always ends here.
    if (!members || request->ValueSize < fullSize) {
        request->ValueSize = kDescriptionSize;
        return STATUS_SUCCESS;
    }
    // The stepping record is copied whenever members is set, so a caller must pass both or
    // neither.
    std::memcpy(out + kDescriptionSize, members, sizeof(*members));
    std::memcpy(out + kDescriptionSize + sizeof(*members), stepping, sizeof(*stepping));
    request->ValueSize = fullSize;
    return STATUS_SUCCESS;
}

enum class NodeKind { Volume, Mute };

// Common path for volume and mute. It checks the property, answers basic support, and then reads
// or writes the shared controls; the kind decides which array is used and how a value is
// normalised.
NTSTATUS handleChannelProperty(PCPROPERTY_REQUEST* request, NodeKind kind) {
    if (!request || !request->PropertyItem || !request->PropertyItem->Set) {
        return STATUS_INVALID_PARAMETER;
    }
    const uint32_t expectedId =
        kind == NodeKind::Volume ? KSPROPERTY_AUDIO_VOLUMELEVEL : KSPROPERTY_AUDIO_MUTE;
    if (!(*request->PropertyItem->Set == KSPROPSETID_Audio) || request->PropertyItem->Id != expectedId) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    auto& controls = captureControls();
    if ((request->Verb & KSPROPERTY_TYPE_BASICSUPPORT) != 0) {
        if (kind == NodeKind::Volume) {
            static const KSPROPERTY_MEMBERSHEADER members = {
                KSPROPERTY_MEMBER_STEPPEDRANGES, sizeof(KSPROPERTY_STEPPING_LONG), 1,
                KSPROPERTY_MEMBER_FLAG_BASICSUPPORT_MULTICHANNEL |
                    KSPROPERTY_MEMBER_FLAG_BASICSUPPORT_UNIFORM};
            static const KSPROPERTY_STEPPING_LONG stepping = {kVolumeStep, 0, kVolumeMinimum, kVolumeMaximum};
            // 72 is 40 for the description, 16 for the members header and 16 for the stepping
            // record. nodeBasicSupport copies exactly these, so the number must change with them.
            return nodeBasicSupport(request, 72, VT_I4, &members, &stepping);
        }
        return nodeBasicSupport(request, kDescriptionSize, VT_BOOL, nullptr, nullptr);
    }
    int32_t channel = 0;
    // Get is tested before set, so a verb with both bits reads and changes nothing.
    if ((request->Verb & KSPROPERTY_TYPE_GET) != 0) {
        // Channel -1 is refused here because one value cannot answer for two channels that may
        // differ.
        if (!instanceChannel(request, &channel) || (channel != 0 && channel != 1)) {
            return STATUS_INVALID_PARAMETER;
        }
        if (const NTSTATUS sized = checkReplySize(request, sizeof(int32_t)); sized != STATUS_SUCCESS) {
            return sized;
        }
        if (kind == NodeKind::Volume) {
            const int32_t level = controls.volume[channel].load(std::memory_order_acquire);
            std::memcpy(request->Value, &level, sizeof(level));
        } else {
            // Mute is returned as a 32-bit 0 or 1, the same width as a level, so the size check
            // above serves both.
            const uint32_t muted = controls.mute[channel].load(std::memory_order_acquire);
            std::memcpy(request->Value, &muted, sizeof(muted));
        }
        request->ValueSize = sizeof(int32_t);
        return STATUS_SUCCESS;
    }
    if ((request->Verb & KSPROPERTY_TYPE_SET) != 0) {
        // A set also takes -1, which means both channels. The check keeps the index within the
        // two-element arrays.
        if (!instanceChannel(request, &channel) || (channel != 0 && channel != 1 && channel != -1)) {
            return STATUS_INVALID_PARAMETER;
        }
        if (const NTSTATUS sized = checkReplySize(request, sizeof(int32_t)); sized != STATUS_SUCCESS) {
            return sized;
        }
        const int32_t value = readAt<int32_t>(request->Value, 0);
        // Turns the channel into an inclusive loop range: -1 gives 0 to 1, while 1 gives 1 to 1.
        // The channels are stored one after the other, so a reader in between can see only the
        // first one changed.
        const int first = channel == -1 ? 0 : channel;
        const int last = channel == -1 ? 1 : channel;
        for (int c = first; c <= last; ++c) {
            if (kind == NodeKind::Volume) {
                // A level outside the limits is clamped rather than refused, so the caller gets
                // success and a later get returns the limit.
                const int32_t level = value > kVolumeMaximum   ? kVolumeMaximum
                                      : value < kVolumeMinimum ? kVolumeMinimum
                                                               : value;
                controls.volume[c].store(level, std::memory_order_release);
            } else {
                // Any nonzero value counts as muted and is stored as 1, so a get returns only 0 or
                // 1.
                controls.mute[c].store(value != 0 ? 1u : 0u, std::memory_order_release);
            }
        }
        return STATUS_SUCCESS;
    }
    return STATUS_INVALID_DEVICE_REQUEST;
}

} // namespace

// Basic support for properties without member lists. Unlike nodeBasicSupport it has no flags-only
// form, so a 4-byte buffer is too small here.
NTSTATUS replyBasicSupport(PCPROPERTY_REQUEST* request, uint32_t accessFlags) {
    if (!request) {
        return STATUS_INVALID_PARAMETER;
    }
    if (const NTSTATUS sized = checkReplySize(request, kDescriptionSize); sized != STATUS_SUCCESS) {
        return sized;
    }
    KSPROPERTY_DESCRIPTION description{};
    // The basic-support bit is added here, so callers pass only the get or set access they offer.
    description.AccessFlags = accessFlags | KSPROPERTY_TYPE_BASICSUPPORT;
    description.DescriptionSize = kDescriptionSize;
    description.PropTypeSet = {KSPROPTYPESETID_General, 0xFFFF, 0};
    description.MembersListCount = 0;
    description.Reserved = 0;
    std::memcpy(request->Value, &description, sizeof(description));
    request->ValueSize = kDescriptionSize;
    return STATUS_SUCCESS;
}

// Checks the property set before the id, because ids are unique only within a set, and then passes
// the request to the handler for that id.
NTSTATUS handlePinProposeFormat(PCPROPERTY_REQUEST* request) {
    if (!request || !request->PropertyItem || !request->PropertyItem->Set) {
        return STATUS_INVALID_PARAMETER;
    }
    if (!(*request->PropertyItem->Set == KSPROPSETID_Pin)) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    switch (request->PropertyItem->Id) {
    case KSPROPERTY_PIN_PROPOSEDATAFORMAT:
        return proposeDataFormat(request);
    case KSPROPERTY_PIN_PROPOSEDATAFORMAT2:
        return proposeDataFormat2(request);
    default:
        return STATUS_INVALID_DEVICE_REQUEST;
    }
}

NTSTATUS handleVolumeLevel(PCPROPERTY_REQUEST* request) {
    return handleChannelProperty(request, NodeKind::Volume);
}

NTSTATUS handleMute(PCPROPERTY_REQUEST* request) {
    return handleChannelProperty(request, NodeKind::Mute);
}

NTSTATUS handleJackDescription(PCPROPERTY_REQUEST* request) {
    if (!request || !request->PropertyItem || !request->PropertyItem->Set) {
        return STATUS_INVALID_PARAMETER;
    }
    if (!request->Instance || request->InstanceSize < sizeof(uint32_t)) {
        return STATUS_INVALID_PARAMETER;
    }
    // Only topology pin 0, the microphone bridge, has a jack to describe.
    if (readAt<uint32_t>(request->Instance, 0) != 0) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    const uint32_t id = request->PropertyItem->Id;
    if (!(*request->PropertyItem->Set == KSPROPSETID_Jack) ||
        (id != KSPROPERTY_JACK_DESCRIPTION && id != KSPROPERTY_JACK_DESCRIPTION2)) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    if ((request->Verb & KSPROPERTY_TYPE_BASICSUPPORT) != 0) {
        return replyBasicSupport(request, KSPROPERTY_TYPE_GET);
    }
    if ((request->Verb & KSPROPERTY_TYPE_GET) == 0) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    // May still be null at this point. It is written only after checkReplySize has confirmed the
    // buffer.
    auto* out = static_cast<uint8_t*>(request->Value);
    if (id == KSPROPERTY_JACK_DESCRIPTION) {
        // 8 bytes of list header plus one 28-byte description, 36 in all. The header's Size
        // carries this total, not the size of the entry alone.
        constexpr uint32_t size = sizeof(KSMULTIPLE_ITEM) + sizeof(KSJACK_DESCRIPTION);
        if (const NTSTATUS sized = checkReplySize(request, size); sized != STATUS_SUCCESS) {
            return sized;
        }
        const KSMULTIPLE_ITEM header = {size, 1};
        std::memcpy(out, &header, sizeof(header));
        std::memcpy(out + sizeof(header), &jackDescription(), sizeof(KSJACK_DESCRIPTION));
        request->ValueSize = size;
        return STATUS_SUCCESS;
    }
    // Same layout with the shorter second description: 8 plus 8 makes 16 bytes.
    constexpr uint32_t size = sizeof(KSMULTIPLE_ITEM) + sizeof(KSJACK_DESCRIPTION2);
    if (const NTSTATUS sized = checkReplySize(request, size); sized != STATUS_SUCCESS) {
        return sized;
    }
    const KSMULTIPLE_ITEM header = {size, 1};
    // Reports no device state and no jack capabilities.
    const KSJACK_DESCRIPTION2 description = {0, 0};
    std::memcpy(out, &header, sizeof(header));
    std::memcpy(out + sizeof(header), &description, sizeof(description));
    request->ValueSize = size;
    return STATUS_SUCCESS;
}

} // namespace kestrelux::driver
