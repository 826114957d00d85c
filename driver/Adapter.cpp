// Driver entry, Plug and Play and the adapter's PnP manager.

#include "driver/Adapter.h"

#include "driver/UnknownBase.h"

#include <cstring>

namespace kestrelux::driver {

namespace {

// The port class's own unload routine, saved by DriverEntry before driverUnload takes its place.
// Null before that and again once driverUnload has used it.
DRIVER_UNLOAD g_portClassUnload = nullptr;

// On success the caller owns a reference and must Release it. A null object and a refused query
// both give null, so callers have one value to test.
template <class Interface>
Interface* queryInterface(IUnknown* unknown, const Guid& iid) {
    if (!unknown) {
        return nullptr;
    }
    void* out = nullptr;
    if (!NT_SUCCESS(unknown->QueryInterface(iid, &out))) {
        return nullptr;
    }
    return static_cast<Interface*>(out);
}

// A null port, or one that does not offer the interface, is passed over. The outcome is dropped
// because teardown goes on either way.
void unregisterSubdevice(DEVICE_OBJECT* deviceObject, IUnknown* port) {
    if (auto* unregister = queryInterface<IUnregisterSubdevice>(port, IID_IUnregisterSubdevice)) {
        unregister->UnregisterSubdevice(deviceObject, port);
        unregister->Release();
    }
}

// Holds a reference on both ports from registration until stop, because startDevice drops its own
// at the end while PnpStop still needs the ports to undo the registration.
class AdapterPnpManager final : public UnknownBase, public IAdapterPnpManagement {
public:
    AdapterPnpManager(DEVICE_OBJECT* deviceObject, IUnknown* topologyPort, IUnknown* wavePort)
        : deviceObject_(deviceObject), topologyPort_(topologyPort), wavePort_(wavePort) {
        if (topologyPort_)
            topologyPort_->AddRef();
        if (wavePort_)
            wavePort_->AddRef();
    }
    ~AdapterPnpManager() override { releasePorts(); }
    KX_FORWARD_UNKNOWN

    NTSTATUS NonDelegatingQueryInterface(const Guid& iid, void** out) override {
        if (!out) {
            return STATUS_INVALID_PARAMETER;
        }
        *out = nullptr;
        // Both ids are answered with the same pointer, which keeps the object's COM identity: two
        // queries for IUnknown compare equal.
        if (iid == IID_IUnknown || iid == IID_IAdapterPnpManagement) {
            *out = static_cast<IAdapterPnpManagement*>(this);
            NonDelegatingAddRef();
            return STATUS_SUCCESS;
        }
        return STATUS_INVALID_PARAMETER;
    }

    // Tells the port class that a resource rebalance is met by removing the subdevices. That work
    // is done in PnpStop, so the query and cancel steps have nothing to prepare or take back.
    PC_REBALANCE_TYPE GetSupportedRebalanceType() override { return PcRebalanceRemoveSubdevices; }
    void PnpQueryStop() override {}
    void PnpCancelStop() override {}

    // Undoes startDevice in reverse: the connection while both filters are still registered, then
    // wave, then topology, then the references. A second call finds both ports null and changes
    // nothing.
    void PnpStop() override {
        if (topologyPort_ && wavePort_) {
            if (auto* unregister = queryInterface<IUnregisterPhysicalConnection>(
                    topologyPort_, IID_IUnregisterPhysicalConnection)) {
                // Pins 1 and 0 must stay the pair that startDevice gave to
                // PcRegisterPhysicalConnection.
                unregister->UnregisterPhysicalConnection(deviceObject_, topologyPort_, 1, wavePort_, 0);
                unregister->Release();
            }
        }
        unregisterSubdevice(deviceObject_, wavePort_);
        unregisterSubdevice(deviceObject_, topologyPort_);
        releasePorts();
    }

private:
    // Runs from PnpStop and again from the destructor. Each member is cleared before its Release,
    // so the second run finds null and no reference is given back twice.
    void releasePorts() {
        if (wavePort_) {
            IUnknown* p = wavePort_;
            wavePort_ = nullptr;
            p->Release();
        }
        if (topologyPort_) {
            IUnknown* p = topologyPort_;
            topologyPort_ = nullptr;
            p->Release();
        }
    }

    DEVICE_OBJECT* deviceObject_;
    IUnknown* topologyPort_;
    IUnknown* wavePort_;
};

// Sets the packet-size constraint on this device's own WaveCapture interfaces.
void writePacketSizeConstraint(DEVICE_OBJECT* deviceObject) {
    DEVICE_OBJECT* pdo = nullptr;
    if (!NT_SUCCESS(PcGetPhysicalDeviceObject(deviceObject, &pdo)) || !pdo) {
        return; // without our own device nothing may be touched
    }
    // Receives one block of zero-terminated strings, closed by an empty string. Interfaces that
    // are not enabled are asked for too, so a link is found whether or not it is active at this
    // point of the start.
    char* links = nullptr;
    if (!NT_SUCCESS(
            IoGetDeviceInterfaces(KSCATEGORY_AUDIO, pdo, DEVICE_INTERFACE_INCLUDE_NONACTIVE, &links)) ||
        !links) {
        return;
    }
    const auto& constraints = packetSizeConstraints();
    // Steps from string to string. For "A", "BC" and the closing empty string, the link stands at
    // offsets 0 and 2, and the loop ends at 5.
    for (const char* link = links; *link; link += std::strlen(link) + 1) {
        // Both parts must match, so the topology filter's link is left alone. The second text
        // repeats kWaveName and has to change along with it.
        if (std::strstr(link, "ROOT#MEDIA") && std::strstr(link, "\\WaveCapture")) {
            IoSetDeviceInterfacePropertyData(link, DEVPKEY_KsAudio_PacketSize_Constraints2, 0, 0,
                                             DEVPROP_TYPE_BINARY, sizeof(constraints), &constraints);
        }
    }
    // The list was allocated for the caller, so it is freed here after the last link has been
    // read.
    ExFreePool(links);
}

} // namespace

// The port class fills the driver object's dispatch and unload entries first. The two hooks go in
// after that, since set earlier they would be overwritten, and its unload routine could not be
// saved.
NTSTATUS DriverEntry(DRIVER_OBJECT* driverObject, const char* registryPath) {
    const NTSTATUS status = PcInitializeAdapterDriver(driverObject, registryPath, addDevice);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    captureControls().reset();
    driverObject->MajorFunction[IRP_MJ_PNP] = dispatchPnp;
    g_portClassUnload = driverObject->DriverUnload;
    driverObject->DriverUnload = driverUnload;
    return STATUS_SUCCESS;
}

// On device removal the PnP manager is unregistered before the port class handles the request,
// while the device object is still whole. Every request, removal included, then goes on to the
// port class.
NTSTATUS dispatchPnp(DEVICE_OBJECT* deviceObject, IRP* irp) {
    if (irp && IoGetCurrentIrpStackLocation(irp)->MinorFunction == IRP_MN_REMOVE_DEVICE) {
        PcUnregisterAdapterPnpManagement(deviceObject);
    }
    return PcDispatchIrp(deviceObject, irp);
}

void driverUnload(DRIVER_OBJECT* driverObject) {
    if (!driverObject) {
        return;
    }
    // The saved pointer is cleared before the call, so a repeated unload cannot enter the port
    // class's routine twice.
    if (DRIVER_UNLOAD unload = g_portClassUnload) {
        g_portClassUnload = nullptr;
        unload(driverObject);
    }
}

// Only adds the device; the filters are built later, when the port class calls startDevice. The
// limit of two subdevices covers the topology and wave filters.
NTSTATUS addDevice(DRIVER_OBJECT* driverObject, DEVICE_OBJECT* physicalDeviceObject) {
    return PcAddAdapterDevice(driverObject, physicalDeviceObject, startDevice, kMaxSubdevices,
                              kDeviceExtensionSize);
}

// Makes a port and its miniport, binds them with Init and registers the pair under `name`. On
// success the caller owns the reference in `portUnknown`; that pointer is nulled before any work,
// so an early failure leaves nothing to release.
NTSTATUS createSubdevice(DEVICE_OBJECT* deviceObject, IRP* irp, const char* name, const Guid& portClassId,
                         PCPFNMINIPORT_CREATE miniportCreate, IUnknown** portUnknown) {
    if (!portUnknown) {
        return STATUS_INVALID_PARAMETER;
    }
    *portUnknown = nullptr;
    IPort* port = nullptr;
    NTSTATUS status = PcNewPort(&port, portClassId);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    IUnknown* miniportUnknown = nullptr;
    status = miniportCreate(&miniportUnknown, IID_IMiniport, nullptr, PoolType::NonPagedPoolNx);
    if (NT_SUCCESS(status)) {
        IUnknown* miniport = queryInterface<IUnknown>(miniportUnknown, IID_IMiniport);
        if (!miniport) {
            status = STATUS_INVALID_PARAMETER;
        } else {
            status = port->Init(deviceObject, irp, miniport, nullptr, nullptr);
            // This gives back the reference from the query above, whatever Init returned.
            miniport->Release();
        }
    }
    if (NT_SUCCESS(status)) {
        status = PcRegisterSubdevice(deviceObject, name, port);
    }
    if (NT_SUCCESS(status)) {
        status = port->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(portUnknown));
    }
    // The creation references are dropped on success and failure alike. After a success the caller
    // keeps the port through the reference queried just above.
    if (miniportUnknown) {
        miniportUnknown->Release();
    }
    port->Release();
    return status;
}

// Any manager from an earlier start is unregistered first, so a restarted device does not keep one
// that points to old ports.
void registerPnpManagement(DEVICE_OBJECT* deviceObject, IUnknown* topologyPort, IUnknown* wavePort) {
    PcUnregisterAdapterPnpManagement(deviceObject);
    auto* manager =
        new (POOL_FLAG_NON_PAGED, kDriverPoolTag) AdapterPnpManager(deviceObject, topologyPort, wavePort);
    if (!manager) {
        return;
    }
    // A reference of our own for the rest of this function. Without it, releasing the queried
    // interface could destroy the manager before we are done with it.
    manager->NonDelegatingAddRef();
    if (auto* pnp = queryInterface<IAdapterPnpManagement>(static_cast<IAdapterPnpManagement*>(manager),
                                                          IID_IAdapterPnpManagement)) {
        PcRegisterAdapterPnpManagement(pnp, deviceObject); // its outcome changes nothing here
        pnp->Release();
    }
    manager->NonDelegatingRelease();
}

// Brings up both filters and their connection, or undoes what it had built and returns the failing
// status. Steps 4 and 5 cannot change the result.
NTSTATUS startDevice(DEVICE_OBJECT* deviceObject, IRP* irp, IResourceList*) {
    IUnknown* topologyPort = nullptr;
    IUnknown* wavePort = nullptr;

    // 1. The topology filter.
    NTSTATUS status = createSubdevice(deviceObject, irp, kTopologyName, CLSID_PortTopology,
                                      createTopologyCaptureMiniport, &topologyPort);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // 2. The wave filter. A failure here takes the topology filter back down: a half-built device
    //    would otherwise stay registered until the device is removed.
    status =
        createSubdevice(deviceObject, irp, kWaveName, CLSID_PortWaveRT, createWaveCaptureMiniport, &wavePort);
    if (!NT_SUCCESS(status)) {
        unregisterSubdevice(deviceObject, topologyPort);
        topologyPort->Release();
        return status;
    }
    // 3. Topology bridge-out pin 1 feeds wave bridge pin 0.
    status = PcRegisterPhysicalConnection(deviceObject, topologyPort, 1, wavePort, 0);
    // Both filters are registered by now, so both are taken down, the later one first. The
    // references go last because unregistering works through the ports.
    if (!NT_SUCCESS(status)) {
        unregisterSubdevice(deviceObject, wavePort);
        unregisterSubdevice(deviceObject, topologyPort);
        wavePort->Release();
        topologyPort->Release();
        return status;
    }
    // 4. The PnP manager (a failure here does not fail the start).
    registerPnpManagement(deviceObject, topologyPort, wavePort);
    // 5. The packet-size constraint (best effort).
    writePacketSizeConstraint(deviceObject);
    // 6. Each registered subdevice keeps its own reference.
    wavePort->Release();
    topologyPort->Release();
    return status;
}

} // namespace kestrelux::driver
