/*
 * Lays out the byte-exact records that formats, ranges and property requests are made of, with the
 * ids and flag bits that go in them. A fixed header comes first, and its size, count or flags
 * field tells what follows, so a reader checks that field before casting to the larger type. Field
 * order, packing and padding are the interface itself: moving, widening or inserting a field
 * changes it for both sides.
 */
#pragma once
// Kernel-streaming structures as the driver and its clients exchange them: formats, data ranges,
// attributes, property requests and descriptions, jack descriptions, packet constraints, the device
// description and the audio position. Their sizes and offsets are part of the contract with the
// audio engine, so each one is pinned by static_asserts.

#include "platform/kernel/Guid.h"

#include <cstddef>
#include <cstdint>

namespace kestrelux::kernel {

// ---- Property verbs and ids ------------------------------------------------------------------------
inline constexpr uint32_t KSPROPERTY_TYPE_GET = 0x00000001;
// The verbs are separate bits, so one property item can allow several: get, set and basic support
// together are 0x203.
inline constexpr uint32_t KSPROPERTY_TYPE_SET = 0x00000002;
inline constexpr uint32_t KSPROPERTY_TYPE_BASICSUPPORT = 0x00000200;

// An id has meaning only together with the Guid of its property set, and the handler lookup
// compares both.
inline constexpr uint32_t KSPROPERTY_PIN_PROPOSEDATAFORMAT = 14;
inline constexpr uint32_t KSPROPERTY_PIN_PROPOSEDATAFORMAT2 = 15;
inline constexpr uint32_t KSPROPERTY_AUDIO_VOLUMELEVEL = 4;
inline constexpr uint32_t KSPROPERTY_AUDIO_MUTE = 13;
inline constexpr uint32_t KSPROPERTY_JACK_DESCRIPTION = 1;
inline constexpr uint32_t KSPROPERTY_JACK_DESCRIPTION2 = 2;

inline constexpr uint32_t KSDATAFORMAT_ATTRIBUTES = 0x2;
inline constexpr uint32_t KSDATARANGE_ATTRIBUTES = 0x2;
inline constexpr uint16_t WAVE_FORMAT_EXTENSIBLE = 0xFFFE;

inline constexpr uint32_t VT_I4 = 3;
inline constexpr uint32_t VT_BOOL = 11;
inline constexpr uint32_t KSPROPERTY_MEMBER_STEPPEDRANGES = 0x2;
inline constexpr uint32_t KSPROPERTY_MEMBER_FLAG_BASICSUPPORT_MULTICHANNEL = 0x2;
inline constexpr uint32_t KSPROPERTY_MEMBER_FLAG_BASICSUPPORT_UNIFORM = 0x4;

// ---- Formats and ranges ----------------------------------------------------------------------------
// Eight-byte aligned, as the range union it heads.
struct alignas(8) KSDATAFORMAT {
    uint32_t FormatSize;
    uint32_t Flags;
    uint32_t SampleSize;
    uint32_t Reserved;
    Guid MajorFormat;
    Guid SubFormat;
    Guid Specifier;
};
using KSDATARANGE = KSDATAFORMAT;
// Four 32-bit fields and three 16-byte Guids make exactly 64, so the 8-byte alignment adds no
// padding.
static_assert(sizeof(KSDATAFORMAT) == 64);
static_assert(offsetof(KSDATAFORMAT, MajorFormat) == 16);
static_assert(offsetof(KSDATAFORMAT, Specifier) == 48);

// The five limits bring the size to 84 bytes, and the alignment inherited from DataRange rounds it
// up to 88. The last four bytes are padding, yet they count when a range's size is given as
// sizeof.
struct KSDATARANGE_AUDIO {
    KSDATARANGE DataRange;
    uint32_t MaximumChannels;
    uint32_t MinimumBitsPerSample;
    uint32_t MaximumBitsPerSample;
    uint32_t MinimumSampleFrequency;
    uint32_t MaximumSampleFrequency;
};
static_assert(sizeof(KSDATARANGE_AUDIO) == 88);

#pragma pack(push, 1)
// Packed, because natural alignment would round this structure from 18 to 20 bytes and push the
// extensible form's SubFormat from offset 24 to 28.
struct WAVEFORMATEX {
    uint16_t wFormatTag;
    uint16_t nChannels;
    uint32_t nSamplesPerSec;
    uint32_t nAvgBytesPerSec;
    // For PCM this is one frame across all channels: two channels of 16 bits give 4 bytes, and at
    // 48000 frames per second nAvgBytesPerSec is 192000.
    uint16_t nBlockAlign;
    uint16_t wBitsPerSample;
    // Counts the bytes after this structure, which is 40 - 18 = 22 for the extensible form.
    uint16_t cbSize;
};
struct WAVEFORMATEXTENSIBLE {
    WAVEFORMATEX Format;
    uint16_t wValidBitsPerSample;
    uint32_t dwChannelMask;
    Guid SubFormat;
};
#pragma pack(pop)
struct KSDATAFORMAT_WAVEFORMATEXTENSIBLE {
    KSDATAFORMAT DataFormat;
    WAVEFORMATEXTENSIBLE WaveFormatExt;
};
static_assert(sizeof(WAVEFORMATEX) == 18);
static_assert(sizeof(WAVEFORMATEXTENSIBLE) == 40);
static_assert(offsetof(WAVEFORMATEXTENSIBLE, SubFormat) == 24);
static_assert(sizeof(KSDATAFORMAT_WAVEFORMATEXTENSIBLE) == 104);
static_assert(offsetof(KSDATAFORMAT_WAVEFORMATEXTENSIBLE, WaveFormatExt) == 64);

struct KSATTRIBUTE {
    // Covers the header and the data behind it, so a processing-mode attribute gives 40 and not
    // 24.
    uint32_t Size;
    uint32_t Flags;
    Guid Attribute;
};
static_assert(sizeof(KSATTRIBUTE) == 24);

struct KSMULTIPLE_ITEM {
    // Includes this 8-byte header: one KSJACK_DESCRIPTION behind it makes Size 36 with Count 1.
    uint32_t Size;
    uint32_t Count;
};
static_assert(sizeof(KSMULTIPLE_ITEM) == 8);

// A signal-processing-mode attribute: the attribute header and the mode.
struct KSATTRIBUTE_AUDIOSIGNALPROCESSING_MODE {
    KSATTRIBUTE AttributeHeader;
    Guid SignalProcessingMode;
};
static_assert(sizeof(KSATTRIBUTE_AUDIOSIGNALPROCESSING_MODE) == 40);

// ---- Properties ------------------------------------------------------------------------------------
struct KSIDENTIFIER {
    Guid Set;
    uint32_t Id;
    uint32_t Flags;
};
using KSPROPERTY = KSIDENTIFIER;
static_assert(sizeof(KSIDENTIFIER) == 24);

// The instance of a pin property (what follows the KSPROPERTY).
struct KSP_PIN_INSTANCE {
    uint32_t PinId;
    uint32_t Reserved;
};
static_assert(sizeof(KSP_PIN_INSTANCE) == 8);

struct KSPROPERTY_DESCRIPTION {
    uint32_t AccessFlags;
    // The length of the whole answer, members included: 40 + 16 + 16 = 72 for a single stepped
    // range.
    uint32_t DescriptionSize;
    KSIDENTIFIER PropTypeSet;
    uint32_t MembersListCount;
    uint32_t Reserved;
};
static_assert(sizeof(KSPROPERTY_DESCRIPTION) == 40);

struct KSPROPERTY_MEMBERSHEADER {
    uint32_t MembersFlags;
    // In a stepped-range list this is the size of one entry and MembersCount the number of
    // entries: two channels take 2 x 16 bytes after this header.
    uint32_t MembersSize;
    uint32_t MembersCount;
    uint32_t Flags;
};
static_assert(sizeof(KSPROPERTY_MEMBERSHEADER) == 16);

struct KSPROPERTY_STEPPING_LONG {
    uint32_t SteppingDelta;
    uint32_t Reserved;
    int32_t SignedMinimum;
    int32_t SignedMaximum;
};
static_assert(sizeof(KSPROPERTY_STEPPING_LONG) == 16);
static_assert(sizeof(KSPROPERTY_DESCRIPTION) + sizeof(KSPROPERTY_MEMBERSHEADER) +
                  sizeof(KSPROPERTY_STEPPING_LONG) ==
              72);

// ---- Jack ------------------------------------------------------------------------------------------
struct KSJACK_DESCRIPTION {
    uint32_t ChannelMapping;
    uint32_t Color;
    uint32_t ConnectionType;
    uint32_t GeoLocation;
    uint32_t GenLocation;
    uint32_t PortConnection;
    uint32_t IsConnected;
};
static_assert(sizeof(KSJACK_DESCRIPTION) == 28);
static_assert(sizeof(KSMULTIPLE_ITEM) + sizeof(KSJACK_DESCRIPTION) == 36);

struct KSJACK_DESCRIPTION2 {
    uint32_t DeviceStateInfo;
    uint32_t JackCapabilities;
};
static_assert(sizeof(KSMULTIPLE_ITEM) + sizeof(KSJACK_DESCRIPTION2) == 16);

inline constexpr uint32_t eConnTypeOtherDigital = 6;
inline constexpr uint32_t eGeoLocNotApplicable = 14;
inline constexpr uint32_t eGenLocInternal = 1;
inline constexpr uint32_t ePortConnIntegratedDevice = 1;

// ---- Packet-size constraints -----------------------------------------------------------------------
struct KSAUDIO_PACKETSIZE_PROCESSINGMODE_CONSTRAINT {
    Guid ProcessingMode;
    uint32_t SamplesPerProcessingPacket;
    uint32_t MaxPacketSizeInBytes;
};
// Ends in a variable-length array declared with one element. A block for n constraints takes 16 +
// n x 24 bytes, so sizeof fits one and two need 64.
struct KSAUDIO_PACKETSIZE_CONSTRAINTS2 {
    // In 100-nanosecond units, so a 10 ms period is 100000.
    uint32_t MinPacketPeriodInHns;
    uint32_t PacketSizeFileAlignment;
    uint32_t MaxPacketSizeInBytes;
    uint32_t NumProcessingModeConstraints;
    KSAUDIO_PACKETSIZE_PROCESSINGMODE_CONSTRAINT ProcessingModeConstraints[1];
};
static_assert(sizeof(KSAUDIO_PACKETSIZE_PROCESSINGMODE_CONSTRAINT) == 24);
static_assert(sizeof(KSAUDIO_PACKETSIZE_CONSTRAINTS2) == 40);

// ---- Device description ----------------------------------------------------------------------------
inline constexpr uint32_t PNPBus = 15;
struct DEVICE_DESCRIPTION {
    uint32_t Version;
    uint8_t Master;
    uint8_t ScatterGather;
    uint8_t DemandMode;
    uint8_t AutoInitialize;
    uint8_t Dma32BitAddresses;
    uint8_t IgnoreCount;
    uint8_t Reserved1;
    uint8_t Dma64BitAddresses;
    uint32_t BusNumber;
    uint32_t DmaChannel;
    uint32_t InterfaceType;
    uint32_t DmaWidth;
    uint32_t DmaSpeed;
    uint32_t MaximumLength;
    uint32_t DmaPort;
    uint32_t DmaAddressWidth;
    uint32_t DmaControllerInstance;
    uint32_t RequestLine;
    // The fields before this end at offset 52, so four bytes of padding precede it and bring the
    // total to 64.
    uint64_t DeviceAddress;
};
static_assert(sizeof(DEVICE_DESCRIPTION) == 64);

// ---- Position ---------------------------------------------------------------------------------------
struct KSAUDIO_POSITION {
    uint64_t PlayOffset;
    uint64_t WriteOffset;
};
static_assert(sizeof(KSAUDIO_POSITION) == 16);

} // namespace kestrelux::kernel
