#pragma once
// Objects and interfaces of the port-class layer: reference-counted interfaces whose virtual functions
// are declared in slot order, the driver, device and request objects the Plug and Play manager hands
// a driver, and the descriptors (filters, pins, nodes, connections, automation tables) through which
// a miniport describes itself and routes property requests to its handlers.

#include "platform/kernel/Guid.h"
#include "platform/kernel/KsTypes.h"
#include "platform/kernel/Pool.h"
#include "platform/kernel/Status.h"

#include <cstdint>

namespace kestrelux::kernel {

struct DEVICE_OBJECT;
struct DRIVER_OBJECT;
struct IRP;
struct MDL; // a memory descriptor list; opaque here

// ---- The reference-counted interface base ----------------------------------------------------------
// Slots: QueryInterface, AddRef, Release. An unknown id yields a null interface and
// STATUS_INVALID_PARAMETER.
class IUnknown {
public:
    virtual NTSTATUS QueryInterface(const Guid& iid, void** out) = 0;
    virtual uint32_t AddRef() = 0;
    virtual uint32_t Release() = 0;

protected:
    ~IUnknown() = default;
};

// The resources Plug and Play assigned; a root-enumerated device has none.
class IResourceList : public IUnknown {
protected:
    ~IResourceList() = default;
};

// ---- Descriptors ----------------------------------------------------------------------------------
struct PCPROPERTY_REQUEST;
using PCPFNPROPERTY_HANDLER = NTSTATUS (*)(PCPROPERTY_REQUEST* request);

struct PCPROPERTY_ITEM {
    const Guid* Set;
    uint32_t Id;
    uint32_t Flags; // KSPROPERTY_TYPE_GET / SET / BASICSUPPORT
    PCPFNPROPERTY_HANDLER Handler;
};

struct PCAUTOMATION_TABLE {
    uint32_t PropertyItemSize;
    uint32_t PropertyCount;
    const PCPROPERTY_ITEM* Properties;
};

enum class KSPIN_DATAFLOW : uint32_t { In = 1, Out = 2 };
enum class KSPIN_COMMUNICATION : uint32_t { None = 0, Sink = 1, Source = 2, Both = 3, Bridge = 4 };

struct KSPIN_DESCRIPTOR {
    uint32_t DataRangesCount;
    // The pin's ranges. A range whose Flags hold KSDATARANGE_ATTRIBUTES is followed in this array by
    // its attribute list (a KSMULTIPLE_ITEM of KSATTRIBUTE pointers' targets), not counted above.
    const KSDATARANGE* const* DataRanges;
    KSPIN_DATAFLOW DataFlow;
    KSPIN_COMMUNICATION Communication;
    const Guid* Category;
    const Guid* Name;
};

struct PCPIN_DESCRIPTOR {
    uint32_t MaxGlobalInstanceCount;
    uint32_t MaxFilterInstanceCount;
    uint32_t MinFilterInstanceCount;
    const PCAUTOMATION_TABLE* AutomationTable;
    KSPIN_DESCRIPTOR KsPinDescriptor;
};

struct PCNODE_DESCRIPTOR {
    uint32_t Flags;
    const PCAUTOMATION_TABLE* AutomationTable;
    const Guid* Type;
    const Guid* Name;
};

inline constexpr uint32_t PCFILTER_NODE = 0xFFFFFFFFu;

struct PCCONNECTION_DESCRIPTOR {
    uint32_t FromNode;
    uint32_t FromNodePin;
    uint32_t ToNode;
    uint32_t ToNodePin;
};

struct PCFILTER_DESCRIPTOR {
    uint32_t Version;
    const PCAUTOMATION_TABLE* AutomationTable;
    uint32_t PinSize;
    uint32_t PinCount;
    const PCPIN_DESCRIPTOR* Pins;
    uint32_t NodeSize;
    uint32_t NodeCount;
    const PCNODE_DESCRIPTOR* Nodes;
    uint32_t ConnectionCount;
    const PCCONNECTION_DESCRIPTOR* Connections;
    uint32_t CategoryCount;
    const Guid* Categories;
};

// What a property handler receives from the port.
struct PCPROPERTY_REQUEST {
    IUnknown* MajorTarget; // the miniport
    IUnknown* MinorTarget; // the stream, for pin properties of an open pin; else null
    uint32_t Node;         // PCFILTER_NODE for filter properties
    const PCPROPERTY_ITEM* PropertyItem;
    uint32_t Verb;
    uint32_t InstanceSize;
    void* Instance; // what follows the KSPROPERTY (or the node property's header)
    uint32_t ValueSize;
    void* Value;
    IRP* Irp;
};

// ---- Ports and miniports ---------------------------------------------------------------------------
class IPort : public IUnknown {
public:
    virtual NTSTATUS Init(DEVICE_OBJECT* deviceObject, IRP* irp, IUnknown* unknownMiniport,
                          IUnknown* unknownAdapter, IResourceList* resourceList) = 0;

protected:
    ~IPort() = default;
};
class IPortWaveRT : public IPort {
protected:
    ~IPortWaveRT() = default;
};
class IPortTopology : public IPort {
protected:
    ~IPortTopology() = default;
};
class IPortWaveRTStream : public IUnknown {
protected:
    ~IPortWaveRTStream() = default;
};

class IUnregisterSubdevice : public IUnknown {
public:
    virtual NTSTATUS UnregisterSubdevice(DEVICE_OBJECT* deviceObject, IUnknown* unknown) = 0;

protected:
    ~IUnregisterSubdevice() = default;
};

class IUnregisterPhysicalConnection : public IUnknown {
public:
    virtual NTSTATUS UnregisterPhysicalConnection(DEVICE_OBJECT* deviceObject, IUnknown* fromUnknown,
                                                  uint32_t fromPin, IUnknown* toUnknown, uint32_t toPin) = 0;

protected:
    ~IUnregisterPhysicalConnection() = default;
};

// Slots: QueryInterface, AddRef, Release, GetDescription, DataRangeIntersection.
class IMiniport : public IUnknown {
public:
    virtual NTSTATUS GetDescription(const PCFILTER_DESCRIPTOR** description) = 0;
    virtual NTSTATUS DataRangeIntersection(uint32_t pinId, const KSDATARANGE* clientDataRange,
                                           const KSDATARANGE* myDataRange, uint32_t outputBufferLength,
                                           void* resultantFormat, uint32_t* resultantFormatLength) = 0;

protected:
    ~IMiniport() = default;
};

enum class KSSTATE : uint32_t { Stop = 0, Acquire = 1, Pause = 2, Run = 3 };
enum class MEMORY_CACHING_TYPE : uint32_t { MmNonCached = 0, MmCached = 1, MmWriteCombined = 2 };
struct KSRTAUDIO_HWLATENCY {
    uint32_t FifoSize;
    uint32_t ChipsetDelay;
    uint32_t CodecDelay;
};
struct KSRTAUDIO_HWREGISTER;
struct KEVENT;

// Slots: QueryInterface, AddRef, Release, SetFormat, SetState, GetPosition, AllocateAudioBuffer,
// FreeAudioBuffer, GetHWLatency, GetPositionRegister, GetClockRegister.
class IMiniportWaveRTStream : public IUnknown {
public:
    virtual NTSTATUS SetFormat(const KSDATAFORMAT* format) = 0;
    virtual NTSTATUS SetState(KSSTATE state) = 0;
    virtual NTSTATUS GetPosition(KSAUDIO_POSITION* position) = 0;
    virtual NTSTATUS AllocateAudioBuffer(uint32_t requestedSize, MDL** audioBufferMdl, uint32_t* actualSize,
                                         uint32_t* offsetFromFirstPage, MEMORY_CACHING_TYPE* cacheType) = 0;
    virtual void FreeAudioBuffer(MDL* audioBufferMdl, uint32_t bufferSize) = 0;
    virtual void GetHWLatency(KSRTAUDIO_HWLATENCY* latency) = 0;
    virtual NTSTATUS GetPositionRegister(KSRTAUDIO_HWREGISTER* reg) = 0;
    virtual NTSTATUS GetClockRegister(KSRTAUDIO_HWREGISTER* reg) = 0;

protected:
    ~IMiniportWaveRTStream() = default;
};

// Slots: the stream's, then AllocateBufferWithNotification, FreeBufferWithNotification,
// RegisterNotificationEvent, UnregisterNotificationEvent.
class IMiniportWaveRTStreamNotification : public IMiniportWaveRTStream {
public:
    virtual NTSTATUS AllocateBufferWithNotification(uint32_t notificationCount, uint32_t requestedSize,
                                                    MDL** audioBufferMdl, uint32_t* actualSize,
                                                    uint32_t* offsetFromFirstPage,
                                                    MEMORY_CACHING_TYPE* cacheType) = 0;
    virtual void FreeBufferWithNotification(MDL* audioBufferMdl, uint32_t bufferSize) = 0;
    virtual NTSTATUS RegisterNotificationEvent(KEVENT* event) = 0;
    virtual NTSTATUS UnregisterNotificationEvent(KEVENT* event) = 0;

protected:
    ~IMiniportWaveRTStreamNotification() = default;
};

// Slots: QueryInterface, AddRef, Release, GetReadPacket.
class IMiniportWaveRTInputStream : public IUnknown {
public:
    virtual NTSTATUS GetReadPacket(uint32_t* packetNumber, uint32_t* flags, uint64_t* performanceCounterValue,
                                   bool* moreData) = 0;

protected:
    ~IMiniportWaveRTInputStream() = default;
};

// Slots: QueryInterface, AddRef, Release, GetDescription, DataRangeIntersection, Init, NewStream,
// GetDeviceDescription.
class IMiniportWaveRT : public IMiniport {
public:
    virtual NTSTATUS Init(IUnknown* unknownAdapter, IResourceList* resourceList, IPortWaveRT* port) = 0;
    virtual NTSTATUS NewStream(IMiniportWaveRTStream** stream, IPortWaveRTStream* portStream, uint32_t pin,
                               bool capture, const KSDATAFORMAT* dataFormat) = 0;
    virtual NTSTATUS GetDeviceDescription(DEVICE_DESCRIPTION* deviceDescription) = 0;

protected:
    ~IMiniportWaveRT() = default;
};

// Slots: QueryInterface, AddRef, Release, GetDescription, DataRangeIntersection, Init.
class IMiniportTopology : public IMiniport {
public:
    virtual NTSTATUS Init(IUnknown* unknownAdapter, IResourceList* resourceList, IPortTopology* port) = 0;

protected:
    ~IMiniportTopology() = default;
};

enum PC_REBALANCE_TYPE : int { PcRebalanceNotSupported = 0, PcRebalanceRemoveSubdevices = 1 };

// Slots: QueryInterface, AddRef, Release, GetSupportedRebalanceType, PnpQueryStop, PnpCancelStop,
// PnpStop.
class IAdapterPnpManagement : public IUnknown {
public:
    virtual PC_REBALANCE_TYPE GetSupportedRebalanceType() = 0;
    virtual void PnpQueryStop() = 0;
    virtual void PnpCancelStop() = 0;
    virtual void PnpStop() = 0;

protected:
    ~IAdapterPnpManagement() = default;
};

// A miniport factory: allocate, construct, query `iid` into `*unknown`.
using PCPFNMINIPORT_CREATE = NTSTATUS (*)(IUnknown** unknown, const Guid& iid, IUnknown* outerUnknown,
                                          PoolType poolType);

// ---- Driver, device and request objects -------------------------------------------------------------
inline constexpr uint8_t IRP_MJ_CREATE = 0x00;
inline constexpr uint8_t IRP_MJ_CLOSE = 0x02;
inline constexpr uint8_t IRP_MJ_DEVICE_CONTROL = 0x0E;
inline constexpr uint8_t IRP_MJ_POWER = 0x16;
inline constexpr uint8_t IRP_MJ_SYSTEM_CONTROL = 0x17;
inline constexpr uint8_t IRP_MJ_PNP = 0x1B;
inline constexpr uint8_t IRP_MJ_MAXIMUM_FUNCTION = 0x1B;

inline constexpr uint8_t IRP_MN_START_DEVICE = 0x00;
inline constexpr uint8_t IRP_MN_QUERY_REMOVE_DEVICE = 0x01;
inline constexpr uint8_t IRP_MN_REMOVE_DEVICE = 0x02;
inline constexpr uint8_t IRP_MN_CANCEL_REMOVE_DEVICE = 0x03;
inline constexpr uint8_t IRP_MN_STOP_DEVICE = 0x04;
inline constexpr uint8_t IRP_MN_QUERY_STOP_DEVICE = 0x05;
inline constexpr uint8_t IRP_MN_CANCEL_STOP_DEVICE = 0x06;

using DRIVER_DISPATCH = NTSTATUS (*)(DEVICE_OBJECT* deviceObject, IRP* irp);
using DRIVER_UNLOAD = void (*)(DRIVER_OBJECT* driverObject);
using DRIVER_ADD_DEVICE = NTSTATUS (*)(DRIVER_OBJECT* driverObject, DEVICE_OBJECT* physicalDeviceObject);
using PCPFNSTARTDEVICE = NTSTATUS (*)(DEVICE_OBJECT* deviceObject, IRP* irp, IResourceList* resourceList);

struct DRIVER_EXTENSION {
    DRIVER_ADD_DEVICE AddDevice;
};

struct DRIVER_OBJECT {
    DRIVER_EXTENSION* DriverExtension;
    DRIVER_UNLOAD DriverUnload;
    DRIVER_DISPATCH MajorFunction[IRP_MJ_MAXIMUM_FUNCTION + 1];
    DRIVER_EXTENSION extensionStorage; // what DriverExtension points at
};

struct DEVICE_OBJECT {
    DRIVER_OBJECT* DriverObject;
    void* DeviceExtension;
    uint32_t DeviceExtensionSize;
};

struct IO_STACK_LOCATION {
    uint8_t MajorFunction;
    uint8_t MinorFunction;
};

struct IRP {
    IO_STACK_LOCATION stack;
    NTSTATUS Status;
};

inline IO_STACK_LOCATION* IoGetCurrentIrpStackLocation(IRP* irp) {
    return &irp->stack;
}

} // namespace kestrelux::kernel
