// The two miniports, their factories, the filter descriptors and format negotiation.

#include "driver/Adapter.h"
#include "driver/UnknownBase.h"

#include <atomic>
#include <cstring>

namespace kestrelux::driver {

namespace {

// ---- The only format and the ranges
// ------------------------------------------------------------------------
constexpr KSDATAFORMAT_WAVEFORMATEXTENSIBLE kOnlyFormat = {
    {104, 0, 0, 0, KSDATAFORMAT_TYPE_AUDIO, KSDATAFORMAT_SUBTYPE_PCM, KSDATAFORMAT_SPECIFIER_WAVEFORMATEX},
    {{WAVE_FORMAT_EXTENSIBLE, 2, 48000, 384000, 8, 32, 22}, 32, 3, KSDATAFORMAT_SUBTYPE_PCM}};

// The 64 is the size of a plain KSDATARANGE, with no audio limits behind it. The analog subtype
// marks a fixed link to other hardware or filters, so there is no sample format to negotiate on
// pins that use it.
constexpr KSDATARANGE kAnalogBridgeRange = {
    64, 0, 0, 0, KSDATAFORMAT_TYPE_AUDIO, KSDATAFORMAT_SUBTYPE_ANALOG, KSDATAFORMAT_SPECIFIER_NONE};

// The first number is the size of the whole KSDATARANGE_AUDIO: 64 bytes of KSDATARANGE plus five
// 4-byte limits make 84, padded to 88 for 8-byte alignment. Minimum and maximum are equal for bits
// and rate, so the range describes a single format. It must agree with kOnlyFormat and with the
// limits tested in DataRangeIntersection, which are written out there as literals.
constexpr KSDATARANGE_AUDIO kStreamRange = {{88, KSDATARANGE_ATTRIBUTES, 0, 0, KSDATAFORMAT_TYPE_AUDIO,
                                             KSDATAFORMAT_SUBTYPE_PCM, KSDATAFORMAT_SPECIFIER_WAVEFORMATEX},
                                            2,
                                            32,
                                            32,
                                            48000,
                                            48000};

// The attribute list that follows the streaming range: the pin supports signal-processing modes.
struct alignas(8) StreamAttributeList {
    // Size counts the whole list including this header, and Count is the number of attributes
    // after it.
    KSMULTIPLE_ITEM header;
    KSATTRIBUTE mode;
};
// Size is 8 bytes of header plus one 24-byte KSATTRIBUTE, 32 in all. Adding an attribute means
// extending the struct and raising the count of 1.
constexpr StreamAttributeList kStreamAttributes = {{sizeof(StreamAttributeList), 1},
                                                   {24, 0, KSATTRIBUTEID_AUDIOSIGNALPROCESSING_MODE}};

const KSDATARANGE* const kBridgeRanges[] = {&kAnalogBridgeRange};
// The attribute list is not a data range. It travels in this array through the cast, and the
// KSDATARANGE_ATTRIBUTES flag on the entry before it announces it, so the two must stay adjacent
// and in this order.
const KSDATARANGE* const kStreamRanges[] = {&kStreamRange.DataRange,
                                            reinterpret_cast<const KSDATARANGE*>(&kStreamAttributes)};

// ---- Wave filter
// ----------------------------------------------------------------------------------------------
const PCPROPERTY_ITEM kWaveFilterProperties[] = {
    {&KSPROPSETID_Pin, KSPROPERTY_PIN_PROPOSEDATAFORMAT, KSPROPERTY_TYPE_SET | KSPROPERTY_TYPE_BASICSUPPORT,
     handlePinProposeFormat},
    {&KSPROPSETID_Pin, KSPROPERTY_PIN_PROPOSEDATAFORMAT2, KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_BASICSUPPORT,
     handlePinProposeFormat},
};
// Both entries lead to the same handler, which tells them apart by property id. The first is a set
// because the caller hands in a format to be judged; the second is a get because the format comes
// back as the answer. The 2 must match the length of the array.
const PCAUTOMATION_TABLE kWaveFilterAutomation = {sizeof(PCPROPERTY_ITEM), 2, kWaveFilterProperties};

// The three leading numbers of a pin are its instance limits: global maximum, maximum per filter
// and minimum per filter. The bridge pin has zeros because nobody opens it, while the stream pin
// allows one open stream. A pin's index in this array is its id, and the literal 1 in
// DataRangeIntersection, NewStream and the proposal handlers refers to it, so reordering the pins
// breaks them.
const PCPIN_DESCRIPTOR kWavePins[] = {
    // 0: analog bridge in
    {0,
     0,
     0,
     nullptr,
     {1, kBridgeRanges, KSPIN_DATAFLOW::In, KSPIN_COMMUNICATION::None, &KSCATEGORY_AUDIO, nullptr}},
    // 1: the capture stream
    {1,
     1,
     0,
     nullptr,
     {1, kStreamRanges, KSPIN_DATAFLOW::Out, KSPIN_COMMUNICATION::Sink, &KSCATEGORY_AUDIO,
      &KSAUDFNAME_RECORDING_CONTROL}},
};
const PCNODE_DESCRIPTOR kWaveNodes[] = {{0, nullptr, &KSNODETYPE_ADC, nullptr}};
// Each row reads from node, from pin, to node, to pin, with PCFILTER_NODE standing for the filter
// itself. On a node, pin 1 is the input and pin 0 the output. The path is therefore filter pin 0,
// ADC, filter pin 1.
const PCCONNECTION_DESCRIPTOR kWaveConnections[] = {
    {PCFILTER_NODE, 0, 0, 1},
    {0, 0, PCFILTER_NODE, 1},
};
// The element sizes let the port class step through the arrays, and the counts are written by
// hand: two pins, one node, two connections. Change them together with the arrays.
const PCFILTER_DESCRIPTOR kWaveFilter = {0,
                                         &kWaveFilterAutomation,
                                         sizeof(PCPIN_DESCRIPTOR),
                                         2,
                                         kWavePins,
                                         sizeof(PCNODE_DESCRIPTOR),
                                         1,
                                         kWaveNodes,
                                         2,
                                         kWaveConnections,
                                         0,
                                         nullptr};

// ---- Topology filter
// --------------------------------------------------------------------------------------------
const PCPROPERTY_ITEM kVolumeProperties[] = {
    {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL,
     KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_SET | KSPROPERTY_TYPE_BASICSUPPORT, handleVolumeLevel}};
const PCAUTOMATION_TABLE kVolumeAutomation = {sizeof(PCPROPERTY_ITEM), 1, kVolumeProperties};
const PCPROPERTY_ITEM kMuteProperties[] = {
    {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_MUTE,
     KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_SET | KSPROPERTY_TYPE_BASICSUPPORT, handleMute}};
const PCAUTOMATION_TABLE kMuteAutomation = {sizeof(PCPROPERTY_ITEM), 1, kMuteProperties};
const PCPROPERTY_ITEM kJackProperties[] = {
    {&KSPROPSETID_Jack, KSPROPERTY_JACK_DESCRIPTION, KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_BASICSUPPORT,
     handleJackDescription},
    {&KSPROPSETID_Jack, KSPROPERTY_JACK_DESCRIPTION2, KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_BASICSUPPORT,
     handleJackDescription},
};
// The jack properties hang on the filter rather than on a pin, so the handler has to read the pin
// id from the request's instance data.
const PCAUTOMATION_TABLE kTopologyFilterAutomation = {sizeof(PCPROPERTY_ITEM), 2, kJackProperties};

// Neither pin can be opened, as the zero limits show. Pin 0 is the one handleJackDescription
// answers for, and its microphone category is what describes the endpoint.
const PCPIN_DESCRIPTOR kTopologyPins[] = {
    // 0: bridge in, the virtual microphone
    {0,
     0,
     0,
     nullptr,
     {1, kBridgeRanges, KSPIN_DATAFLOW::In, KSPIN_COMMUNICATION::None, &KSNODETYPE_MICROPHONE, nullptr}},
    // 1: bridge out, to the wave filter
    {0,
     0,
     0,
     nullptr,
     {1, kBridgeRanges, KSPIN_DATAFLOW::Out, KSPIN_COMMUNICATION::None, &KSCATEGORY_AUDIO, nullptr}},
};
// The position in this array is the node id used by the connections below: 0 is volume, 1 is mute.
const PCNODE_DESCRIPTOR kTopologyNodes[] = {
    {0, &kVolumeAutomation, &KSNODETYPE_VOLUME, nullptr},
    {0, &kMuteAutomation, &KSNODETYPE_MUTE, nullptr},
};
// The signal path is filter pin 0, volume, mute, filter pin 1. It takes three rows because two
// nodes in series have three links.
const PCCONNECTION_DESCRIPTOR kTopologyConnections[] = {
    {PCFILTER_NODE, 0, 0, 1},
    {0, 0, 1, 1},
    {1, 0, PCFILTER_NODE, 1},
};
const PCFILTER_DESCRIPTOR kTopologyFilter = {0,
                                             &kTopologyFilterAutomation,
                                             sizeof(PCPIN_DESCRIPTOR),
                                             2,
                                             kTopologyPins,
                                             sizeof(PCNODE_DESCRIPTOR),
                                             2,
                                             kTopologyNodes,
                                             3,
                                             kTopologyConnections,
                                             0,
                                             nullptr};

// The leading 3 is the same two-channel mask as in kOnlyFormat, and the closing 1 reports the jack
// as connected at all times.
constexpr KSJACK_DESCRIPTION kJack = {
    3, 0, eConnTypeOtherDigital, eGeoLocNotApplicable, eGenLocInternal, ePortConnIntegratedDevice, 1};

// The period is in units of 100 ns, so 100000 is 10 ms. At 48000 frames per second and 8 bytes per
// frame that is 480 frames or 3840 bytes. The count of per-mode constraints is 0, so the single
// entry in the trailing array is only there to fill the declared element.
constexpr KSAUDIO_PACKETSIZE_CONSTRAINTS2 kConstraints = {100000, 1, 0, 0, {{Guid{}, 0, 0}}};

// Null until setWaveStreamFactory stores a factory, and atomic so that it can be set while
// NewStream reads it.
std::atomic<WaveStreamFactory> g_streamFactory{nullptr};
// The one set of volume and mute values, shared by everything that calls captureControls(). It
// does not belong to a miniport, so the values outlive any single filter object.
CaptureControls g_controls;

// ---- Miniports
// ----------------------------------------------------------------------------------------------------

class WaveCaptureMiniport final : public UnknownBase, public IMiniportWaveRT {
public:
    // Gives back the reference taken in Init. The port is still null when Init was not called or
    // refused its argument.
    ~WaveCaptureMiniport() override {
        if (port_) {
            port_->Release();
        }
    }
    KX_FORWARD_UNKNOWN

    NTSTATUS NonDelegatingQueryInterface(const Guid& iid, void** out) override {
        if (!out) {
            return STATUS_INVALID_PARAMETER;
        }
        *out = nullptr;
        // A request for IUnknown gets the same pointer as one for IMiniportWaveRT. The cast picks
        // one base explicitly, since the class has two and their addresses differ.
        if (iid == IID_IUnknown || iid == IID_IMiniport || iid == IID_IMiniportWaveRT) {
            *out = static_cast<IMiniportWaveRT*>(this);
            // The reference belongs to the caller, who must release it. On an unknown interface id
            // no reference is added and the output stays null.
            NonDelegatingAddRef();
            return STATUS_SUCCESS;
        }
        return STATUS_INVALID_PARAMETER;
    }

    NTSTATUS GetDescription(const PCFILTER_DESCRIPTOR** description) override {
        if (!description) {
            return STATUS_INVALID_PARAMETER;
        }
        *description = &kWaveFilter;
        return STATUS_SUCCESS;
    }

    // Answers with kOnlyFormat whenever the client's range includes it, instead of computing an
    // intersection. The port's own range is ignored because the limits are fixed.
    NTSTATUS DataRangeIntersection(uint32_t pinId, const KSDATARANGE* clientDataRange, const KSDATARANGE*,
                                   uint32_t outputBufferLength, void* resultantFormat,
                                   uint32_t* resultantFormatLength) override {
        if (!clientDataRange || !resultantFormatLength) {
            return STATUS_INVALID_PARAMETER;
        }
        // The declared size is checked first because the copy below reads a full
        // KSDATARANGE_AUDIO; a shorter range has no audio limits to compare.
        if (pinId != 1 || clientDataRange->FormatSize < sizeof(KSDATARANGE_AUDIO)) {
            return STATUS_NO_MATCH;
        }
        KSDATARANGE_AUDIO client;
        std::memcpy(&client, clientDataRange, sizeof(client));
        const auto& range = client.DataRange;
        // The client's limits must enclose 2 channels, 32 bits and 48000 Hz. A client offering up
        // to 2 channels, 16 to 32 bits and 8000 to 96000 Hz matches; one that stops at 16 bits
        // does not, because its maximum is below 32.
        const bool match = range.MajorFormat == KSDATAFORMAT_TYPE_AUDIO &&
                           range.Specifier == KSDATAFORMAT_SPECIFIER_WAVEFORMATEX &&
                           (range.SubFormat == KSDATAFORMAT_SUBTYPE_PCM ||
                            range.SubFormat == KSDATAFORMAT_SUBTYPE_IEEE_FLOAT) &&
                           client.MaximumChannels >= 2 && client.MinimumBitsPerSample <= 32 &&
                           client.MaximumBitsPerSample >= 32 && client.MinimumSampleFrequency <= 48000 &&
                           client.MaximumSampleFrequency >= 48000;
        if (!match) {
            return STATUS_NO_MATCH;
        }
        *resultantFormatLength = sizeof(kOnlyFormat);
        // A zero length is a size query. The needed size has already been stored, so the caller
        // can allocate and ask again.
        if (outputBufferLength == 0) {
            return STATUS_BUFFER_OVERFLOW;
        }
        if (outputBufferLength < sizeof(kOnlyFormat) || !resultantFormat) {
            return STATUS_BUFFER_TOO_SMALL;
        }
        std::memcpy(resultantFormat, &kOnlyFormat, sizeof(kOnlyFormat));
        return STATUS_SUCCESS;
    }

    NTSTATUS Init(IUnknown*, IResourceList*, IPortWaveRT* port) override {
        if (!port) {
            return STATUS_INVALID_PARAMETER;
        }
        // The new port is referenced before the old one is released. If Init is called twice with
        // the same port, the opposite order could drop its last reference while it is still
        // needed.
        port->AddRef();
        if (port_) {
            port_->Release();
        }
        port_ = port;
        return STATUS_SUCCESS;
    }

    NTSTATUS NewStream(IMiniportWaveRTStream** stream, IPortWaveRTStream* portStream, uint32_t pin,
                       bool capture, const KSDATAFORMAT* dataFormat) override {
        if (!stream) {
            return STATUS_INVALID_PARAMETER;
        }
        *stream = nullptr;
        // Pin 1 is the only pin that streams. The output was cleared first, so each failure from
        // here on leaves the caller with null rather than a stale pointer.
        if (pin != 1 || !dataFormat) {
            return STATUS_INVALID_PARAMETER;
        }
        if (!capture) {
            return STATUS_INVALID_DEVICE_REQUEST;
        }
        // The stream always produces the only format; the one asked for is not kept.
        const WaveStreamFactory factory = g_streamFactory.load();
        // The pointer was loaded once into a local, so the test and the call use the same value
        // even if the factory is replaced in between.
        if (!factory) {
            return STATUS_NOT_IMPLEMENTED;
        }
        return factory(this, portStream, stream);
    }

    NTSTATUS GetDeviceDescription(DEVICE_DESCRIPTION* description) override {
        if (!description) {
            return STATUS_INVALID_PARAMETER;
        }
        // Zeroing first means that every field not set below reads as off or zero.
        std::memset(description, 0, sizeof(*description));
        description->Master = 1;
        description->ScatterGather = 1;
        // Both address widths are allowed, so buffer memory is not confined to the low 4 GB.
        description->Dma32BitAddresses = 1;
        description->Dma64BitAddresses = 1;
        description->InterfaceType = PNPBus;
        description->MaximumLength = 0xFFFFFFFFu;
        return STATUS_SUCCESS;
    }

private:
    // An owned reference, or null before Init.
    IPortWaveRT* port_ = nullptr;
};

class TopologyCaptureMiniport final : public UnknownBase, public IMiniportTopology {
public:
    ~TopologyCaptureMiniport() override {
        if (port_) {
            port_->Release();
        }
    }
    KX_FORWARD_UNKNOWN

    NTSTATUS NonDelegatingQueryInterface(const Guid& iid, void** out) override {
        if (!out) {
            return STATUS_INVALID_PARAMETER;
        }
        *out = nullptr;
        if (iid == IID_IUnknown || iid == IID_IMiniport || iid == IID_IMiniportTopology) {
            *out = static_cast<IMiniportTopology*>(this);
            NonDelegatingAddRef();
            return STATUS_SUCCESS;
        }
        return STATUS_INVALID_PARAMETER;
    }

    NTSTATUS GetDescription(const PCFILTER_DESCRIPTOR** description) override {
        if (!description) {
            return STATUS_INVALID_PARAMETER;
        }
        *description = &kTopologyFilter;
        return STATUS_SUCCESS;
    }

    // STATUS_NOT_IMPLEMENTED hands the request back to the port class, which then applies its
    // default handling. The length is cleared so the caller does not take an old value for a
    // result.
    NTSTATUS DataRangeIntersection(uint32_t, const KSDATARANGE*, const KSDATARANGE*, uint32_t, void*,
                                   uint32_t* resultantFormatLength) override {
        if (resultantFormatLength) {
            *resultantFormatLength = 0;
        }
        return STATUS_NOT_IMPLEMENTED;
    }

    NTSTATUS Init(IUnknown*, IResourceList*, IPortTopology* port) override {
        if (!port) {
            return STATUS_INVALID_PARAMETER;
        }
        // Same order as in the wave miniport: reference the new port, then release the old one.
        port->AddRef();
        if (port_) {
            port_->Release();
        }
        port_ = port;
        return STATUS_SUCCESS;
    }

private:
    IPortTopology* port_ = nullptr;
};

// Shared body of the two factories. Any class with a default constructor and the non-delegating
// methods of UnknownBase fits.
template <class Miniport>
NTSTATUS createMiniport(IUnknown** unknown, const Guid& iid) {
    if (!unknown) {
        return STATUS_INVALID_PARAMETER;
    }
    *unknown = nullptr;
    auto* miniport = new (POOL_FLAG_NON_PAGED, kDriverPoolTag) Miniport();
    if (!miniport) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // A temporary reference holds the object during the query. On success the query adds the
    // caller's reference, which remains after the release below; on failure that release takes
    // back the only reference added here, and the caller gets null with the error.
    miniport->NonDelegatingAddRef();
    const NTSTATUS status = miniport->NonDelegatingQueryInterface(iid, reinterpret_cast<void**>(unknown));
    miniport->NonDelegatingRelease();
    return status;
}

} // namespace

// The outer unknown and the pool type are ignored: the object is not aggregated and always comes
// from non-paged memory.
NTSTATUS createWaveCaptureMiniport(IUnknown** unknown, const Guid& iid, IUnknown*, PoolType) {
    return createMiniport<WaveCaptureMiniport>(unknown, iid);
}

NTSTATUS createTopologyCaptureMiniport(IUnknown** unknown, const Guid& iid, IUnknown*, PoolType) {
    return createMiniport<TopologyCaptureMiniport>(unknown, iid);
}

// Sets both channels to level 0 and unmuted. The release stores pair with the acquire loads in
// handleChannelProperty. Each value is atomic by itself but the four are not changed as a unit, so
// a concurrent reader can see old and new values mixed.
void CaptureControls::reset() {
    for (int c = 0; c < 2; ++c) {
        volume[c].store(0, std::memory_order_release);
        mute[c].store(0, std::memory_order_release);
    }
}

CaptureControls& captureControls() {
    return g_controls;
}

// The fields depend on one another: 2 channels of 32 bits make 8 bytes per frame, and 48000 frames
// make 384000 bytes per second. The total of 104 is 64 bytes of KSDATAFORMAT plus 40 of
// WAVEFORMATEXTENSIBLE, of which 22 follow the 18-byte base. Change one and the others must
// follow.
const KSDATAFORMAT_WAVEFORMATEXTENSIBLE& onlyFormat() {
    return kOnlyFormat;
}
const PCFILTER_DESCRIPTOR& waveFilterDescriptor() {
    return kWaveFilter;
}
const PCFILTER_DESCRIPTOR& topologyFilterDescriptor() {
    return kTopologyFilter;
}
const KSJACK_DESCRIPTION& jackDescription() {
    return kJack;
}
const KSAUDIO_PACKETSIZE_CONSTRAINTS2& packetSizeConstraints() {
    return kConstraints;
}

// Affects later NewStream calls only; streams already created are left alone. Storing null makes
// NewStream fail with STATUS_NOT_IMPLEMENTED.
void setWaveStreamFactory(WaveStreamFactory factory) {
    g_streamFactory.store(factory);
}

} // namespace kestrelux::driver
