#pragma once
// The port class: what an adapter driver calls to become an audio device (initialise the driver,
// add a device, make ports, register subdevices and their physical connection, register for Plug and
// Play management, dispatch requests), and the Plug and Play manager that drives it (load, add,
// start, stop, remove, unload). Each registered subdevice gets one device interface per category of
// its filter; property requests to a port are routed through its miniport's automation tables.

#include "platform/kernel/Interfaces.h"

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kestrelux::kernel {

inline constexpr uint32_t kPortClassPoolTag = poolTag("PcPt");
inline constexpr uint32_t kIoPoolTag = poolTag("IoIf");

// ---- What a driver calls -----------------------------------------------------------------------------
NTSTATUS PcInitializeAdapterDriver(DRIVER_OBJECT* driverObject, const char* registryPath,
                                   DRIVER_ADD_DEVICE addDevice);
NTSTATUS PcAddAdapterDevice(DRIVER_OBJECT* driverObject, DEVICE_OBJECT* physicalDeviceObject,
                            PCPFNSTARTDEVICE startDevice, uint32_t maxObjects, uint32_t deviceExtensionSize);
NTSTATUS PcNewPort(IPort** outPort, const Guid& classId);
NTSTATUS PcRegisterSubdevice(DEVICE_OBJECT* deviceObject, const char* name, IUnknown* unknown);
NTSTATUS PcRegisterPhysicalConnection(DEVICE_OBJECT* deviceObject, IUnknown* fromUnknown, uint32_t fromPin,
                                      IUnknown* toUnknown, uint32_t toPin);
NTSTATUS PcRegisterAdapterPnpManagement(IUnknown* unknown, DEVICE_OBJECT* deviceObject);
NTSTATUS PcUnregisterAdapterPnpManagement(DEVICE_OBJECT* deviceObject);
NTSTATUS PcDispatchIrp(DEVICE_OBJECT* deviceObject, IRP* irp);
NTSTATUS PcGetPhysicalDeviceObject(DEVICE_OBJECT* deviceObject, DEVICE_OBJECT** physicalDeviceObject);

inline constexpr uint32_t DEVICE_INTERFACE_INCLUDE_NONACTIVE = 0x1;
inline constexpr uint32_t DEVPROP_TYPE_BINARY = 0x1003;

// The symbolic links of `category`'s interfaces as a list of strings ending in an empty one, from the
// pool (free it with ExFreePool). `physicalDeviceObject` limits them to that device's interfaces.
NTSTATUS IoGetDeviceInterfaces(const Guid& category, DEVICE_OBJECT* physicalDeviceObject, uint32_t flags,
                               char** symbolicLinkList);
NTSTATUS IoSetDeviceInterfacePropertyData(const char* symbolicLink, const DevPropKey& key, uint32_t lcid,
                                          uint32_t flags, uint32_t type, uint32_t size, const void* data);

// ---- The port class and the Plug and Play manager ---------------------------------------------------
class PortClass {
public:
    struct Interface {
        std::string link;
        Guid category;
        DEVICE_OBJECT* pdo = nullptr; // the device it belongs to
        std::string referenceName;
        bool active = false;
        std::map<std::string, std::vector<uint8_t>> properties; // by key text
    };
    struct Connection {
        IUnknown* from;
        uint32_t fromPin;
        IUnknown* to;
        uint32_t toPin;
    };

    PortClass();
    ~PortClass();

    // ---- Driving a driver, as Plug and Play does --------------------------------------------------------
    // Makes the driver object and calls `entry`; null when the entry failed (its status in *status).
    using DriverEntryFn = NTSTATUS (*)(DRIVER_OBJECT* driverObject, const char* registryPath);
    DRIVER_OBJECT* loadDriver(DriverEntryFn entry, NTSTATUS* status = nullptr);
    // A root-enumerated physical device object, e.g. "ROOT\\MEDIA\\0000".
    DEVICE_OBJECT* createPhysicalDevice(const std::string& instanceId);
    // The driver's AddDevice for `pdo`; the functional device object it made in *fdo.
    NTSTATUS addDevice(DRIVER_OBJECT* driver, DEVICE_OBJECT* pdo, DEVICE_OBJECT** fdo);
    // Sends an IRP_MJ_PNP request with `minor` to the driver's dispatch routine.
    NTSTATUS sendPnp(DEVICE_OBJECT* fdo, uint8_t minor);
    // Calls the driver's unload routine and forgets the driver object.
    void unloadDriver(DRIVER_OBJECT* driver);

    // ---- What tests look at --------------------------------------------------------------------------
    bool deviceExists(const DEVICE_OBJECT* fdo) const;
    std::vector<std::string> subdevices(const DEVICE_OBJECT* fdo) const;
    // The port registered under `name` (borrowed; null when none).
    IPort* subdevicePort(const DEVICE_OBJECT* fdo, const std::string& name) const;
    std::vector<Connection> connections(const DEVICE_OBJECT* fdo) const;
    bool pnpManagementRegistered(const DEVICE_OBJECT* fdo) const;
    std::vector<Interface> interfaces() const;
    // An interface of another device (a device the driver must leave alone).
    void addForeignInterface(const std::string& instanceId, const Guid& category,
                             const std::string& referenceName);
    // Ports alive right now.
    int livePorts() const;
    // Unload routines the port class ran.
    int unloads() const { return unloads_; }

    // A property request to a port's filter (node PCFILTER_NODE) or node: routed through the miniport's
    // automation tables to the handler of `set`/`id`. STATUS_NOT_FOUND when no table has the property.
    NTSTATUS propertyRequest(IPort* port, uint32_t node, const Guid& set, uint32_t id, uint32_t verb,
                             void* instance, uint32_t instanceSize, void* value, uint32_t* valueSize);
    // The miniport's filter descriptor as the port read it at Init (null before).
    const PCFILTER_DESCRIPTOR* filterDescriptor(IPort* port) const;
    // The port's miniport (borrowed).
    IMiniport* miniport(IPort* port) const;

    // ---- Used by the Pc* functions -------------------------------------------------------------------
    struct Device;
    struct Driver;
    Device* device(const DEVICE_OBJECT* fdo) const;
    Driver* driver(const DRIVER_OBJECT* object) const;
    Device* deviceOfPdo(const DEVICE_OBJECT* pdo) const;
    std::recursive_mutex& mutex() const { return mutex_; }
    std::vector<Interface>& interfaceTable() { return interfaces_; }
    void removeDevice(Device& device);
    // Removes every device still present (the kernel going away under a test).
    void removeAllDevices();
    void registerInterfaces(Device& device, const std::string& name, IPort* port);
    void deactivateInterfaces(Device& device, const std::string& name);
    int& livePortCounter() { return livePorts_; }
    std::vector<std::unique_ptr<Device>>& devicesForAdd() { return devices_; }
    int unloads_ = 0;

private:
    mutable std::recursive_mutex mutex_;
    std::vector<std::unique_ptr<Driver>> drivers_;
    std::vector<std::unique_ptr<DEVICE_OBJECT>> pdos_;
    std::map<const DEVICE_OBJECT*, std::string> pdoIds_;
    std::vector<std::unique_ptr<Device>> devices_;
    std::vector<Interface> interfaces_;
    int livePorts_ = 0;
    friend NTSTATUS PcGetPhysicalDeviceObject(DEVICE_OBJECT*, DEVICE_OBJECT**);
    friend NTSTATUS IoGetDeviceInterfaces(const Guid&, DEVICE_OBJECT*, uint32_t, char**);

public:
    const std::string* pdoInstanceId(const DEVICE_OBJECT* pdo) const;
};

std::string guidText(const Guid& guid);
// How a device-interface property is keyed in `PortClass::Interface::properties`.
inline std::string propertyKeyText(const DevPropKey& key) {
    return guidText(key.fmtid) + "," + std::to_string(key.pid);
}

} // namespace kestrelux::kernel
