/*
 * Defines a 16-byte identifier type and the constants built from it at compile time. Two helpers
 * make the values: one varies a number inside a fixed pattern, the other puts a wave format tag
 * into the standard sub-format pattern. Code tells ids apart by comparing whole values, so each
 * constant needs a number of its own. A property key pairs such an id with an integer.
 */
#pragma once
// Identifiers of the kernel layer: interface ids, port classes, KS property sets, formats, categories
// and node types. The two wave sub-formats carry the values that WAVE_FORMAT_EXTENSIBLE audio files
// use; every other id is this layer's own (nothing outside the product sees them).

#include <cstdint>
#include <cstring>
#include <type_traits>

namespace kestrelux::kernel {

struct Guid {
    uint32_t data1;
    uint16_t data2;
    uint16_t data3;
    uint8_t data4[8];

    // Comparing raw memory is right only while the struct has no padding: 4 + 2 + 2 + 8 = 16
    // bytes, which the assertion on the size holds in place. std::memcmp is not constexpr, so ids
    // cannot be compared with == in a constant expression.
    friend bool operator==(const Guid& a, const Guid& b) { return std::memcmp(&a, &b, sizeof(Guid)) == 0; }
};
static_assert(sizeof(Guid) == 16);
// A trivial type may be copied as plain bytes. It also has no default values, so a local `Guid g;`
// starts with indeterminate fields. Adding a member initializer or a constructor of its own
// default would break this assertion.
static_assert(std::is_trivial_v<Guid>);

namespace detail {
// The layer's own ids: one family, told apart by `n`.
constexpr Guid layerId(uint32_t n) {
    // Only data1 varies: n = 0x21 gives 0x4B584B21. Reusing an `n` compiles without complaint and
    // makes two names equal, so check the whole header before picking one.
    return Guid{0x4B584B00u + n, 0x4B58, 0x11E0, {0x9A, 0x51, 0x4B, 0x45, 0x53, 0x54, 0x52, 0x4C}};
}
// The wave sub-format family: {xxxxxxxx-0000-0010-8000-00AA00389B71}.
constexpr Guid waveSubFormat(uint32_t tag) {
    // The tag becomes the first group of the id, and data4 holds the last two groups: tag 3 gives
    // 00000003-0000-0010-8000-00AA00389B71.
    return Guid{tag, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
}
} // namespace detail

// ---- Interfaces ----------------------------------------------------------------------------------
inline constexpr Guid IID_IUnknown = detail::layerId(0x01);
inline constexpr Guid IID_IMiniport = detail::layerId(0x02);
inline constexpr Guid IID_IMiniportWaveRT = detail::layerId(0x03);
inline constexpr Guid IID_IMiniportTopology = detail::layerId(0x04);
inline constexpr Guid IID_IAdapterPnpManagement = detail::layerId(0x05);
inline constexpr Guid IID_IPort = detail::layerId(0x06);
inline constexpr Guid IID_IPortWaveRT = detail::layerId(0x07);
inline constexpr Guid IID_IPortTopology = detail::layerId(0x08);
inline constexpr Guid IID_IUnregisterSubdevice = detail::layerId(0x09);
inline constexpr Guid IID_IUnregisterPhysicalConnection = detail::layerId(0x0A);
inline constexpr Guid IID_IMiniportWaveRTStream = detail::layerId(0x0B);
inline constexpr Guid IID_IMiniportWaveRTStreamNotification = detail::layerId(0x0C);
inline constexpr Guid IID_IMiniportWaveRTInputStream = detail::layerId(0x0D);

// ---- Port classes --------------------------------------------------------------------------------
inline constexpr Guid CLSID_PortTopology = detail::layerId(0x20);
// Port classes start at 0x20, apart from the interface ids, which end at 0x0D.
inline constexpr Guid CLSID_PortWaveRT = detail::layerId(0x21);

// ---- Formats ---------------------------------------------------------------------------------------
inline constexpr Guid KSDATAFORMAT_TYPE_AUDIO = detail::layerId(0x30);
inline constexpr Guid KSDATAFORMAT_SUBTYPE_PCM = detail::waveSubFormat(0x0001);
inline constexpr Guid KSDATAFORMAT_SUBTYPE_IEEE_FLOAT = detail::waveSubFormat(0x0003);
// Continues from 0x30, because the two wave sub-formats above take no number from the layer's
// family.
inline constexpr Guid KSDATAFORMAT_SUBTYPE_ANALOG = detail::layerId(0x31);
inline constexpr Guid KSDATAFORMAT_SPECIFIER_WAVEFORMATEX = detail::layerId(0x32);
inline constexpr Guid KSDATAFORMAT_SPECIFIER_NONE = detail::layerId(0x33);

// ---- Categories, node types, names -----------------------------------------------------------------
inline constexpr Guid KSCATEGORY_AUDIO = detail::layerId(0x40);
inline constexpr Guid KSCATEGORY_CAPTURE = detail::layerId(0x41);
inline constexpr Guid KSCATEGORY_REALTIME = detail::layerId(0x42);
inline constexpr Guid KSCATEGORY_TOPOLOGY = detail::layerId(0x43);
// Numbering jumps from 0x43 to 0x48, so a category can be added without renumbering the node
// types.
inline constexpr Guid KSNODETYPE_ADC = detail::layerId(0x48);
inline constexpr Guid KSNODETYPE_VOLUME = detail::layerId(0x49);
inline constexpr Guid KSNODETYPE_MUTE = detail::layerId(0x4A);
inline constexpr Guid KSNODETYPE_MICROPHONE = detail::layerId(0x4B);
inline constexpr Guid KSAUDFNAME_RECORDING_CONTROL = detail::layerId(0x4C);

// ---- Property sets and attributes ------------------------------------------------------------------
inline constexpr Guid KSPROPSETID_Pin = detail::layerId(0x50);
inline constexpr Guid KSPROPSETID_Audio = detail::layerId(0x51);
inline constexpr Guid KSPROPSETID_Jack = detail::layerId(0x52);
inline constexpr Guid KSPROPTYPESETID_General = detail::layerId(0x53);
inline constexpr Guid KSATTRIBUTEID_AUDIOSIGNALPROCESSING_MODE = detail::layerId(0x58);
inline constexpr Guid AUDIO_SIGNALPROCESSINGMODE_RAW = detail::layerId(0x59);
inline constexpr Guid AUDIO_SIGNALPROCESSINGMODE_DEFAULT = detail::layerId(0x5A);

// ---- Device-interface property keys -----------------------------------------------------------------
struct DevPropKey {
    Guid fmtid;
    uint32_t pid;
    // Both parts must match: keys with the same fmtid and different pids name different
    // properties.
    friend bool operator==(const DevPropKey& a, const DevPropKey& b) {
        return a.fmtid == b.fmtid && a.pid == b.pid;
    }
};
// Its fmtid has data1 = 0x4B584B60, a number no other constant here uses.
inline constexpr DevPropKey DEVPKEY_KsAudio_PacketSize_Constraints2{detail::layerId(0x60), 4};

} // namespace kestrelux::kernel
