#pragma once
// The virtual input device's adapter driver: one root-enumerated device with one capture endpoint,
// made of a topology filter ("TopologyCapture") and a WaveRT filter ("WaveCapture") joined by a
// physical connection. 48 000 Hz, 2 channels, 32-bit integer PCM only. Only IRP_MJ_PNP is hooked;
// nothing is logged: every outcome is a status.

#include "platform/kernel/Interfaces.h"
#include "platform/kernel/PortClass.h"

#include <atomic>
#include <cstdint>

namespace kestrelux::driver {

using namespace kestrelux::kernel;

inline constexpr uint32_t kMaxSubdevices = 2;
inline constexpr uint32_t kDeviceExtensionSize = 512; // the port class's standard extension
inline constexpr const char* kTopologyName = "TopologyCapture";
inline constexpr const char* kWaveName = "WaveCapture";

// ---- Entry and Plug and Play ---------------------------------------------------------------------------
NTSTATUS DriverEntry(DRIVER_OBJECT* driverObject, const char* registryPath);
NTSTATUS dispatchPnp(DEVICE_OBJECT* deviceObject, IRP* irp);
void driverUnload(DRIVER_OBJECT* driverObject);
NTSTATUS addDevice(DRIVER_OBJECT* driverObject, DEVICE_OBJECT* physicalDeviceObject);
NTSTATUS startDevice(DEVICE_OBJECT* deviceObject, IRP* irp, IResourceList* resourceList);
NTSTATUS createSubdevice(DEVICE_OBJECT* deviceObject, IRP* irp, const char* name, const Guid& portClassId,
                         PCPFNMINIPORT_CREATE miniportCreate, IUnknown** portUnknown);
void registerPnpManagement(DEVICE_OBJECT* deviceObject, IUnknown* topologyPort, IUnknown* wavePort);

// ---- Miniport factories
// ------------------------------------------------------------------------------------
NTSTATUS createWaveCaptureMiniport(IUnknown** unknown, const Guid& iid, IUnknown* outerUnknown,
                                   PoolType poolType);
NTSTATUS createTopologyCaptureMiniport(IUnknown** unknown, const Guid& iid, IUnknown* outerUnknown,
                                       PoolType poolType);

// ---- Driver-wide controls --------------------------------------------------------------------------------
// Volume per channel in 1/65536 dB (0 dB at load) and mute per channel (0 or 1); written by the
// topology property handlers, read by streams without a lock.
struct CaptureControls {
    std::atomic<int32_t> volume[2];
    std::atomic<uint32_t> mute[2];
    void reset();
    bool muted() const {
        return mute[0].load(std::memory_order_acquire) != 0 || mute[1].load(std::memory_order_acquire) != 0;
    }
};
CaptureControls& captureControls();

inline constexpr int32_t kVolumeMinimum = static_cast<int32_t>(0xFFA00000u); // -96 dB
inline constexpr int32_t kVolumeMaximum = 0;
inline constexpr uint32_t kVolumeStep = 0x8000; // 0.5 dB

// ---- Formats and descriptors -----------------------------------------------------------------------------
const KSDATAFORMAT_WAVEFORMATEXTENSIBLE& onlyFormat();
const PCFILTER_DESCRIPTOR& waveFilterDescriptor();
const PCFILTER_DESCRIPTOR& topologyFilterDescriptor();
const KSJACK_DESCRIPTION& jackDescription();
const KSAUDIO_PACKETSIZE_CONSTRAINTS2& packetSizeConstraints();

// ---- Property handlers -----------------------------------------------------------------------------------
NTSTATUS replyBasicSupport(PCPROPERTY_REQUEST* request, uint32_t accessFlags);
NTSTATUS handlePinProposeFormat(PCPROPERTY_REQUEST* request);
NTSTATUS handleVolumeLevel(PCPROPERTY_REQUEST* request);
NTSTATUS handleMute(PCPROPERTY_REQUEST* request);
NTSTATUS handleJackDescription(PCPROPERTY_REQUEST* request);

// ---- The capture stream's seam ---------------------------------------------------------------------------
// NewStream validates its request and hands a capture request for pin 1 to this factory, which makes
// the stream. Without one installed NewStream answers STATUS_NOT_IMPLEMENTED.
using WaveStreamFactory = NTSTATUS (*)(IMiniportWaveRT* miniport, IPortWaveRTStream* portStream,
                                       IMiniportWaveRTStream** stream);
void setWaveStreamFactory(WaveStreamFactory factory);

} // namespace kestrelux::driver
