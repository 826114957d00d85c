/*
 * Plays the port class and the device-interface registry for drivers loaded into the current
 * System, keeping tables of drivers, devices, subdevices, connections and interfaces. A driver is
 * taken through loadDriver, addDevice and sendPnp, and its callbacks come back in through the Pc
 * functions, which fill those tables. One mutex guards the tables; the driver's entry, add and
 * start routines run without it because they re-enter. A device entry owns references on its
 * ports, connection ends and PnP object, and removal gives them back.
 */
#include "platform/kernel/PortClass.h"

#include "platform/kernel/System.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>

namespace kestrelux::kernel {

// One added device, from PcAddAdapterDevice until removeDevice. The functional object is owned
// here, while the physical one belongs to pdos_, so the same physical object can be added again
// after a removal.
struct PortClass::Device {
    std::unique_ptr<DEVICE_OBJECT> fdo;
    DEVICE_OBJECT* pdo = nullptr;
    PCPFNSTARTDEVICE start = nullptr;
    uint32_t maxObjects = 0;
    struct Subdevice {
        std::string name;
        IUnknown* identity; // the port's IUnknown, one reference held
        IPort* port;        // borrowed through `identity`
    };
    std::vector<Subdevice> subdevices;
    std::vector<Connection> connections; // both ends' IUnknown, one reference each
    IAdapterPnpManagement* pnp = nullptr;
};

struct PortClass::Driver {
    std::unique_ptr<DRIVER_OBJECT> object;
    bool initialised = false;
};

std::string guidText(const Guid& g) {
    // The text is 38 characters with braces and dashes, so with its terminator it takes 39 of the
    // 40 bytes.
    char text[40];
    std::snprintf(text, sizeof(text), "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.data1, g.data2,
                  g.data3, g.data4[0], g.data4[1], g.data4[2], g.data4[3], g.data4[4], g.data4[5], g.data4[6],
                  g.data4[7]);
    return text;
}

namespace {

PortClass& pc() {
    return System::current().portClass();
}

// The IUnknown that identifies an object (one reference taken), or null.
IUnknown* identityOf(IUnknown* unknown) {
    if (!unknown) {
        return nullptr;
    }
    void* out = nullptr;
    if (!NT_SUCCESS(unknown->QueryInterface(IID_IUnknown, &out))) {
        return nullptr;
    }
    return static_cast<IUnknown*>(out);
}

// Compares the pointers that both objects return for IID_IUnknown, because pointers to two
// interfaces of one object differ in value. The references taken are given back before returning.
// Null, or an object that refuses the query, matches nothing, not even another null.
bool sameObject(IUnknown* a, IUnknown* b) {
    IUnknown* ia = identityOf(a);
    IUnknown* ib = identityOf(b);
    const bool same = ia && ia == ib;
    if (ia)
        ia->Release();
    if (ib)
        ib->Release();
    return same;
}

// ---- Ports ----------------------------------------------------------------------------------------------

template <class PortInterface, class MiniportInterface>
class Port final : public PortInterface,
                   public IUnregisterSubdevice,
                   public IUnregisterPhysicalConnection,
                   public PoolAllocated {
public:
    // The count starts at zero, so whoever creates a port must AddRef it before handing it out, as
    // PcNewPort does.
    Port(PortClass& owner, const Guid& portIid, const Guid& miniportIid)
        : owner_(owner), portIid_(portIid), miniportIid_(miniportIid) {
        ++owner_.livePortCounter();
    }
    ~Port() { --owner_.livePortCounter(); }

    NTSTATUS QueryInterface(const Guid& iid, void** out) override {
        if (!out) {
            return STATUS_INVALID_PARAMETER;
        }
        *out = nullptr;
        // An identity query must give the same pointer whichever interface it starts from, so
        // IID_IUnknown goes to the PortInterface base. The other two bases sit at other addresses
        // and need their own casts.
        if (iid == IID_IUnknown || iid == IID_IPort || iid == portIid_) {
            *out = static_cast<PortInterface*>(this);
        } else if (iid == IID_IUnregisterSubdevice) {
            *out = static_cast<IUnregisterSubdevice*>(this);
        } else if (iid == IID_IUnregisterPhysicalConnection) {
            *out = static_cast<IUnregisterPhysicalConnection*>(this);
        } else {
            return STATUS_INVALID_PARAMETER;
        }
        AddRef();
        return STATUS_SUCCESS;
    }
    uint32_t AddRef() override { return ++refs_; }
    // Example: the caller holds one reference and the miniport took one in Init, so refs_ is 2.
    // The caller's release leaves 1, equal to miniportHeld_, so the port releases the miniport. If
    // that was the miniport's last reference, its destructor releases the port again, which
    // reaches 0 and deletes it.
    uint32_t Release() override {
        const uint32_t left = --refs_;
        if (left == 0) {
            delete this;
            return 0;
        }
        // Port and miniport hold each other. Once only the miniport's references are left, nobody
        // can reach the pair any more: the port lets go of its miniport, whose destructor releases
        // the port's last references.
        if (miniport_ && left == miniportHeld_) {
            // Both fields are cleared before the call, so the nested Release from the miniport's
            // destructor doesn't take this branch again. No member is read afterwards, because the
            // object may be gone.
            MiniportInterface* miniport = miniport_;
            miniport_ = nullptr;
            miniportHeld_ = 0;
            miniport->Release(); // may destroy this port
            return 0;
        }
        return left;
    }

    // Binds the port to its miniport: query the miniport interface, run its Init with this port,
    // then fetch its filter descriptor. The members are set after all three have succeeded, so a
    // failed Init leaves the port unbound and can be tried again. The queried reference is kept on
    // success and given back on failure.
    NTSTATUS Init(DEVICE_OBJECT* deviceObject, IRP*, IUnknown* unknownMiniport, IUnknown* unknownAdapter,
                  IResourceList* resourceList) override {
        if (const NTSTATUS injected = System::current().faults().check(Call::PortInit);
            injected != STATUS_SUCCESS) {
            return injected;
        }
        if (!deviceObject || !unknownMiniport) {
            return STATUS_INVALID_PARAMETER;
        }
        if (miniport_) {
            return STATUS_INVALID_DEVICE_REQUEST;
        }
        void* queried = nullptr;
        NTSTATUS status = unknownMiniport->QueryInterface(miniportIid_, &queried);
        if (!NT_SUCCESS(status) || !queried) {
            return NT_SUCCESS(status) ? STATUS_INVALID_PARAMETER : status;
        }
        auto* miniport = static_cast<MiniportInterface*>(queried);
        // What the count gains between here and the reading after GetDescription is taken to be
        // the miniport's own hold on the port: from 1 to 2 makes miniportHeld_ 1. This needs no
        // one else to add or drop references meanwhile, and the miniport to keep its references
        // until its destructor.
        const uint32_t before = refs_.load();
        status = miniport->Init(unknownAdapter, resourceList, this);
        if (!NT_SUCCESS(status)) {
            miniport->Release();
            return status;
        }
        const PCFILTER_DESCRIPTOR* descriptor = nullptr;
        status = miniport->GetDescription(&descriptor);
        if (!NT_SUCCESS(status) || !descriptor) {
            miniport->Release();
            return NT_SUCCESS(status) ? STATUS_INVALID_PARAMETER : status;
        }
        descriptor_ = descriptor;
        const uint32_t after = refs_.load();
        miniportHeld_ = after > before ? after - before : 0;
        miniport_ = miniport;
        return STATUS_SUCCESS;
    }

    NTSTATUS UnregisterSubdevice(DEVICE_OBJECT* deviceObject, IUnknown* unknown) override;
    NTSTATUS UnregisterPhysicalConnection(DEVICE_OBJECT* deviceObject, IUnknown* fromUnknown,
                                          uint32_t fromPin, IUnknown* toUnknown, uint32_t toPin) override;

    const PCFILTER_DESCRIPTOR* descriptor() const { return descriptor_; }
    IMiniport* miniport() const { return miniport_; }
    bool isWaveRT() const { return portIid_ == IID_IPortWaveRT; }

private:
    PortClass& owner_;
    std::atomic<uint32_t> refs_{0};
    Guid portIid_;
    Guid miniportIid_;
    MiniportInterface* miniport_ = nullptr;
    uint32_t miniportHeld_ = 0;
    const PCFILTER_DESCRIPTOR* descriptor_ = nullptr;
};

using WaveRTPort = Port<IPortWaveRT, IMiniportWaveRT>;
using TopologyPort = Port<IPortTopology, IMiniportTopology>;

// The port class's view of a port it made (null for anything else).
struct PortView {
    const PCFILTER_DESCRIPTOR* descriptor = nullptr;
    IMiniport* miniport = nullptr;
    bool waveRT = false;
};

// Finds the concrete port type by dynamic_cast, so null or a foreign IPort gives an empty view. A
// null descriptor also marks a port whose Init hasn't succeeded, which PcRegisterSubdevice relies
// on. The pointers are borrowed from the port.
PortView viewOf(IPort* port) {
    PortView view;
    if (auto* wave = dynamic_cast<WaveRTPort*>(port)) {
        view = {wave->descriptor(), wave->miniport(), true};
    } else if (auto* topology = dynamic_cast<TopologyPort*>(port)) {
        view = {topology->descriptor(), topology->miniport(), false};
    }
    return view;
}

// Removes the subdevice whose identity matches, whichever port the call came through. Its
// interfaces are switched off while the entry still holds the name, and the reference is dropped
// last since that may destroy the port.
NTSTATUS unregisterSubdevice(DEVICE_OBJECT* deviceObject, IUnknown* unknown) {
    auto& portClass = pc();
    std::lock_guard lock(portClass.mutex());
    auto* device = portClass.device(deviceObject);
    if (!device || !unknown) {
        return STATUS_INVALID_PARAMETER;
    }
    for (auto it = device->subdevices.begin(); it != device->subdevices.end(); ++it) {
        if (sameObject(it->identity, unknown)) {
            IUnknown* identity = it->identity;
            portClass.deactivateInterfaces(*device, it->name);
            device->subdevices.erase(it);
            identity->Release();
            return STATUS_SUCCESS;
        }
    }
    return STATUS_NOT_FOUND;
}

// Needs the same direction and pin numbers as the registration. The pins are compared first, which
// saves the identity queries on entries that can't match. A null end matches nothing and leads to
// STATUS_NOT_FOUND. One call removes one entry.
NTSTATUS unregisterConnection(DEVICE_OBJECT* deviceObject, IUnknown* from, uint32_t fromPin, IUnknown* to,
                              uint32_t toPin) {
    auto& portClass = pc();
    std::lock_guard lock(portClass.mutex());
    auto* device = portClass.device(deviceObject);
    if (!device) {
        return STATUS_INVALID_PARAMETER;
    }
    for (auto it = device->connections.begin(); it != device->connections.end(); ++it) {
        if (it->fromPin == fromPin && it->toPin == toPin && sameObject(it->from, from) &&
            sameObject(it->to, to)) {
            const PortClass::Connection c = *it;
            device->connections.erase(it);
            c.from->Release();
            c.to->Release();
            return STATUS_SUCCESS;
        }
    }
    return STATUS_NOT_FOUND;
}

template <class P, class M>
NTSTATUS Port<P, M>::UnregisterSubdevice(DEVICE_OBJECT* deviceObject, IUnknown* unknown) {
    return unregisterSubdevice(deviceObject, unknown);
}

template <class P, class M>
NTSTATUS Port<P, M>::UnregisterPhysicalConnection(DEVICE_OBJECT* deviceObject, IUnknown* fromUnknown,
                                                  uint32_t fromPin, IUnknown* toUnknown, uint32_t toPin) {
    return unregisterConnection(deviceObject, fromUnknown, fromPin, toUnknown, toPin);
}

// ---- The port class's own dispatch and unload ----------------------------------------------------------

NTSTATUS portClassDispatch(DEVICE_OBJECT* deviceObject, IRP* irp) {
    return PcDispatchIrp(deviceObject, irp);
}

void portClassUnload(DRIVER_OBJECT*) {
    ++pc().unloads_;
}

} // namespace

// ---- PortClass ------------------------------------------------------------------------------------------

PortClass::PortClass() = default;

// Devices go while the other members still exist, because destroying a port calls back into
// livePortCounter. removeDevice also frees extensions through the current System's pool, which
// must still be usable at this point.
PortClass::~PortClass() {
    removeAllDevices();
}

void PortClass::removeAllDevices() {
    std::lock_guard lock(mutex_);
    while (!devices_.empty()) {
        removeDevice(*devices_.back());
    }
}

// Takes no lock itself, like the two lookups after it. Callers hold mutex_ for the lookup and
// while they use the result, because removeDevice destroys the Device.
PortClass::Device* PortClass::device(const DEVICE_OBJECT* fdo) const {
    for (const auto& d : devices_) {
        if (d->fdo.get() == fdo) {
            return d.get();
        }
    }
    return nullptr;
}

PortClass::Device* PortClass::deviceOfPdo(const DEVICE_OBJECT* pdo) const {
    for (const auto& d : devices_) {
        if (d->pdo == pdo) {
            return d.get();
        }
    }
    return nullptr;
}

PortClass::Driver* PortClass::driver(const DRIVER_OBJECT* object) const {
    for (const auto& d : drivers_) {
        if (d->object.get() == object) {
            return d.get();
        }
    }
    return nullptr;
}

const std::string* PortClass::pdoInstanceId(const DEVICE_OBJECT* pdo) const {
    auto it = pdoIds_.find(pdo);
    return it == pdoIds_.end() ? nullptr : &it->second;
}

// Runs the entry point without the lock, since PcInitializeAdapterDriver takes it to mark this
// driver. The driver is put in the table first so that this lookup finds it. If the entry fails,
// the object is destroyed and null returned, with the reason in status.
DRIVER_OBJECT* PortClass::loadDriver(DriverEntryFn entry, NTSTATUS* status) {
    auto driver = std::make_unique<Driver>();
    driver->object = std::make_unique<DRIVER_OBJECT>();
    DRIVER_OBJECT* object = driver->object.get();
    *object = {};
    // Points into the object itself, so a DRIVER_OBJECT must stay at its address. Holding it by
    // unique_ptr keeps it there when drivers_ grows.
    object->DriverExtension = &object->extensionStorage;
    {
        std::lock_guard lock(mutex_);
        drivers_.push_back(std::move(driver));
    }
    const NTSTATUS result =
        entry(object, "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\Kestrelux");
    if (status) {
        *status = result;
    }
    if (!NT_SUCCESS(result)) {
        std::lock_guard lock(mutex_);
        drivers_.erase(std::remove_if(drivers_.begin(), drivers_.end(),
                                      [&](const auto& d) { return d->object.get() == object; }),
                       drivers_.end());
        return nullptr;
    }
    return object;
}

DEVICE_OBJECT* PortClass::createPhysicalDevice(const std::string& instanceId) {
    std::lock_guard lock(mutex_);
    auto pdo = std::make_unique<DEVICE_OBJECT>();
    *pdo = {};
    DEVICE_OBJECT* raw = pdo.get();
    pdos_.push_back(std::move(pdo));
    pdoIds_[raw] = instanceId;
    return raw;
}

// Lets the driver's AddDevice create the functional object through PcAddAdapterDevice, then finds
// it by its physical object. A driver that reports success without adding a device gives a success
// status with a null fdo.
NTSTATUS PortClass::addDevice(DRIVER_OBJECT* driverObject, DEVICE_OBJECT* pdo, DEVICE_OBJECT** fdo) {
    if (fdo) {
        *fdo = nullptr;
    }
    if (!driverObject || !driverObject->DriverExtension || !driverObject->DriverExtension->AddDevice) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    const NTSTATUS status = driverObject->DriverExtension->AddDevice(driverObject, pdo);
    if (NT_SUCCESS(status) && fdo) {
        std::lock_guard lock(mutex_);
        if (auto* d = deviceOfPdo(pdo)) {
            *fdo = d->fdo.get();
        }
    }
    return status;
}

// The request lives in this stack frame, so the dispatch routine has to finish with it before
// returning. Once PcDispatchIrp has handled IRP_MN_REMOVE_DEVICE, fdo is destroyed and can't be
// used again.
NTSTATUS PortClass::sendPnp(DEVICE_OBJECT* fdo, uint8_t minor) {
    if (!fdo || !fdo->DriverObject || !fdo->DriverObject->MajorFunction[IRP_MJ_PNP]) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    IRP irp{};
    irp.stack.MajorFunction = IRP_MJ_PNP;
    irp.stack.MinorFunction = minor;
    return fdo->DriverObject->MajorFunction[IRP_MJ_PNP](fdo, &irp);
}

// Functional objects hold a bare DriverObject pointer, so a driver's devices have to be removed
// before this destroys the driver object. The unload routine runs first, while the object is still
// in the table.
void PortClass::unloadDriver(DRIVER_OBJECT* driverObject) {
    if (!driverObject) {
        return;
    }
    if (driverObject->DriverUnload) {
        driverObject->DriverUnload(driverObject);
    }
    std::lock_guard lock(mutex_);
    drivers_.erase(std::remove_if(drivers_.begin(), drivers_.end(),
                                  [&](const auto& d) { return d->object.get() == driverObject; }),
                   drivers_.end());
}

bool PortClass::deviceExists(const DEVICE_OBJECT* fdo) const {
    std::lock_guard lock(mutex_);
    return device(fdo) != nullptr;
}

std::vector<std::string> PortClass::subdevices(const DEVICE_OBJECT* fdo) const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> names;
    if (auto* d = device(fdo)) {
        for (const auto& s : d->subdevices) {
            names.push_back(s.name);
        }
    }
    return names;
}

// The port comes back without an added reference and stays valid while its subdevice is
// registered.
IPort* PortClass::subdevicePort(const DEVICE_OBJECT* fdo, const std::string& name) const {
    std::lock_guard lock(mutex_);
    if (auto* d = device(fdo)) {
        for (const auto& s : d->subdevices) {
            if (s.name == name) {
                return s.port;
            }
        }
    }
    return nullptr;
}

std::vector<PortClass::Connection> PortClass::connections(const DEVICE_OBJECT* fdo) const {
    std::lock_guard lock(mutex_);
    auto* d = device(fdo);
    return d ? d->connections : std::vector<Connection>{};
}

bool PortClass::pnpManagementRegistered(const DEVICE_OBJECT* fdo) const {
    std::lock_guard lock(mutex_);
    auto* d = device(fdo);
    return d && d->pnp != nullptr;
}

std::vector<PortClass::Interface> PortClass::interfaces() const {
    std::lock_guard lock(mutex_);
    return interfaces_;
}

namespace {
std::string linkFor(const std::string& instanceId, const Guid& category, const std::string& referenceName) {
    std::string id = instanceId;
    std::replace(id.begin(), id.end(), '\\', '#');
    return "\\??\\" + id + "#" + guidText(category) + "\\" + referenceName;
}
} // namespace

// Adds an active interface that has a physical object but no device or port behind it.
// createPhysicalDevice takes the mutex itself and so is called before the lock here.
void PortClass::addForeignInterface(const std::string& instanceId, const Guid& category,
                                    const std::string& referenceName) {
    DEVICE_OBJECT* pdo = createPhysicalDevice(instanceId);
    std::lock_guard lock(mutex_);
    Interface i;
    i.link = linkFor(instanceId, category, referenceName);
    i.category = category;
    i.pdo = pdo;
    i.referenceName = referenceName;
    i.active = true;
    interfaces_.push_back(std::move(i));
}

int PortClass::livePorts() const {
    std::lock_guard lock(mutex_);
    return livePorts_;
}

// Publishes one interface per category, from the descriptor when it lists any, else from the
// defaults for the port's kind: three for WaveRT, two for topology. An existing link is switched
// on again instead of duplicated, which keeps the properties set on it earlier. The caller holds
// the mutex.
void PortClass::registerInterfaces(Device& device, const std::string& name, IPort* port) {
    const PortView view = viewOf(port);
    std::vector<Guid> categories;
    if (view.descriptor && view.descriptor->CategoryCount > 0 && view.descriptor->Categories) {
        categories.assign(view.descriptor->Categories,
                          view.descriptor->Categories + view.descriptor->CategoryCount);
    } else if (view.waveRT) {
        categories = {KSCATEGORY_AUDIO, KSCATEGORY_REALTIME, KSCATEGORY_CAPTURE};
    } else {
        categories = {KSCATEGORY_AUDIO, KSCATEGORY_TOPOLOGY};
    }
    const std::string* instanceId = pdoInstanceId(device.pdo);
    for (const Guid& category : categories) {
        const std::string link = linkFor(instanceId ? *instanceId : "ROOT\\UNKNOWN\\0000", category, name);
        auto it = std::find_if(interfaces_.begin(), interfaces_.end(),
                               [&](const auto& i) { return i.link == link; });
        if (it != interfaces_.end()) {
            it->active = true;
            continue;
        }
        Interface i;
        i.link = link;
        i.category = category;
        i.pdo = device.pdo;
        i.referenceName = name;
        i.active = true;
        interfaces_.push_back(std::move(i));
    }
}

void PortClass::deactivateInterfaces(Device& device, const std::string& name) {
    // Entries are marked and not erased, so a query with DEVICE_INTERFACE_INCLUDE_NONACTIVE still
    // finds them and a later registration can revive them.
    for (auto& i : interfaces_) {
        if (i.pdo == device.pdo && i.referenceName == name) {
            i.active = false;
        }
    }
}

// Takes a device apart with the mutex held by the caller. Connections go before subdevices because
// they hold references on the same ports, so a port can reach its final release in the subdevice
// loop. The extension is freed after the releases, as destructors they run may still use it. The
// last step destroys the argument itself.
void PortClass::removeDevice(Device& device) {
    if (device.pnp) {
        IAdapterPnpManagement* pnp = device.pnp;
        // The pointer leaves the device before its Release, here and in the loops below, so code
        // run by a destructor doesn't meet an entry that is being given up.
        device.pnp = nullptr;
        pnp->Release();
    }
    while (!device.connections.empty()) {
        const Connection c = device.connections.back();
        device.connections.pop_back();
        c.from->Release();
        c.to->Release();
    }
    while (!device.subdevices.empty()) {
        auto s = device.subdevices.back();
        device.subdevices.pop_back();
        deactivateInterfaces(device, s.name);
        s.identity->Release();
    }
    if (device.fdo && device.fdo->DeviceExtension) {
        System::current().pool().free(device.fdo->DeviceExtension);
        device.fdo->DeviceExtension = nullptr;
    }
    devices_.erase(
        std::remove_if(devices_.begin(), devices_.end(), [&](const auto& d) { return d.get() == &device; }),
        devices_.end());
}

const PCFILTER_DESCRIPTOR* PortClass::filterDescriptor(IPort* port) const {
    return viewOf(port).descriptor;
}

IMiniport* PortClass::miniport(IPort* port) const {
    return viewOf(port).miniport;
}

// Picks the filter's or node's automation table, takes the first item with a matching set and id
// and a handler, and calls that handler. The verb isn't compared with the item's Flags, so the
// handler has to decide on it. No lock is taken, and the caller must keep the port alive.
NTSTATUS PortClass::propertyRequest(IPort* port, uint32_t node, const Guid& set, uint32_t id, uint32_t verb,
                                    void* instance, uint32_t instanceSize, void* value, uint32_t* valueSize) {
    const PortView view = viewOf(port);
    if (!view.descriptor || !view.miniport || !valueSize) {
        return STATUS_INVALID_PARAMETER;
    }
    const PCAUTOMATION_TABLE* table = nullptr;
    if (node == PCFILTER_NODE) {
        table = view.descriptor->AutomationTable;
    } else if (node < view.descriptor->NodeCount) {
        table = view.descriptor->Nodes[node].AutomationTable;
    } else {
        return STATUS_INVALID_PARAMETER;
    }
    if (!table) {
        return STATUS_NOT_FOUND;
    }
    for (uint32_t i = 0; i < table->PropertyCount; ++i) {
        const PCPROPERTY_ITEM& item = table->Properties[i];
        if (!item.Set || !(*item.Set == set) || item.Id != id || !item.Handler) {
            continue;
        }
        PCPROPERTY_REQUEST request{};
        request.MajorTarget = view.miniport;
        request.MinorTarget = nullptr;
        request.Node = node;
        request.PropertyItem = &item;
        request.Verb = verb;
        request.InstanceSize = instanceSize;
        request.Instance = instance;
        request.ValueSize = *valueSize;
        request.Value = value;
        request.Irp = nullptr;
        // ValueSize goes in as the buffer's capacity and comes back as what the handler left
        // there. It is copied out on failure too, so a handler can report the size it needs when
        // the buffer is too small.
        const NTSTATUS status = item.Handler(&request);
        *valueSize = request.ValueSize;
        return status;
    }
    return STATUS_NOT_FOUND;
}

// ---- Pc* and Io* functions -------------------------------------------------------------------------------

NTSTATUS PcInitializeAdapterDriver(DRIVER_OBJECT* driverObject, const char*, DRIVER_ADD_DEVICE addDevice) {
    if (const NTSTATUS injected = System::current().faults().check(Call::PcInitializeAdapterDriver);
        injected != STATUS_SUCCESS) {
        return injected;
    }
    if (!driverObject || !addDevice || !driverObject->DriverExtension) {
        return STATUS_INVALID_PARAMETER;
    }
    // Every major function goes to the port class by default. A driver that wants its own dispatch
    // or unload routine has to install it after this call, which overwrites both.
    for (auto& dispatch : driverObject->MajorFunction) {
        dispatch = portClassDispatch;
    }
    driverObject->DriverUnload = portClassUnload;
    driverObject->DriverExtension->AddDevice = addDevice;
    std::lock_guard lock(pc().mutex());
    if (auto* d = pc().driver(driverObject)) {
        d->initialised = true;
    }
    return STATUS_SUCCESS;
}

// Creates the functional object for a physical one, which can have one at a time. The duplicate
// test and the insertion happen under one lock, so two callers can't both pass. On a return before
// the insertion, the unique_ptrs free what was made.
NTSTATUS PcAddAdapterDevice(DRIVER_OBJECT* driverObject, DEVICE_OBJECT* physicalDeviceObject,
                            PCPFNSTARTDEVICE startDevice, uint32_t maxObjects, uint32_t deviceExtensionSize) {
    auto& system = System::current();
    if (const NTSTATUS injected = system.faults().check(Call::PcAddAdapterDevice);
        injected != STATUS_SUCCESS) {
        return injected;
    }
    if (!driverObject || !physicalDeviceObject || !startDevice || maxObjects == 0) {
        return STATUS_INVALID_PARAMETER;
    }
    auto& portClass = system.portClass();
    std::lock_guard lock(portClass.mutex());
    if (portClass.deviceOfPdo(physicalDeviceObject)) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    auto device = std::make_unique<PortClass::Device>();
    device->fdo = std::make_unique<DEVICE_OBJECT>();
    *device->fdo = {};
    device->fdo->DriverObject = driverObject;
    // Size 0 leaves the extension null. The pool isn't asked, because it answers null for size 0
    // and that would be taken for exhaustion.
    if (deviceExtensionSize > 0) {
        device->fdo->DeviceExtension =
            system.pool().allocate(PoolType::NonPagedPoolNx, deviceExtensionSize, kPortClassPoolTag);
        if (!device->fdo->DeviceExtension) {
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        device->fdo->DeviceExtensionSize = deviceExtensionSize;
    }
    device->pdo = physicalDeviceObject;
    device->start = startDevice;
    device->maxObjects = maxObjects;
    portClass.devicesForAdd().push_back(std::move(device));
    return STATUS_SUCCESS;
}

NTSTATUS PcNewPort(IPort** outPort, const Guid& classId) {
    if (!outPort) {
        return STATUS_INVALID_PARAMETER;
    }
    *outPort = nullptr;
    if (const NTSTATUS injected = System::current().faults().check(Call::PcNewPort);
        injected != STATUS_SUCCESS) {
        return injected;
    }
    IPort* port = nullptr;
    if (classId == CLSID_PortWaveRT) {
        auto* p = new (POOL_FLAG_NON_PAGED, kPortClassPoolTag)
            WaveRTPort(pc(), IID_IPortWaveRT, IID_IMiniportWaveRT);
        port = p;
    } else if (classId == CLSID_PortTopology) {
        auto* p = new (POOL_FLAG_NON_PAGED, kPortClassPoolTag)
            TopologyPort(pc(), IID_IPortTopology, IID_IMiniportTopology);
        port = p;
    } else {
        return STATUS_INVALID_PARAMETER;
    }
    if (!port) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    port->AddRef();
    *outPort = port;
    return STATUS_SUCCESS;
}

// Publishes an initialised port under a name unique within the device. The reference from the
// IID_IPort query is kept as the entry's own. The port answers that query and IID_IUnknown with
// the same pointer, so it serves as both identity and port.
NTSTATUS PcRegisterSubdevice(DEVICE_OBJECT* deviceObject, const char* name, IUnknown* unknown) {
    if (const NTSTATUS injected = System::current().faults().check(Call::PcRegisterSubdevice);
        injected != STATUS_SUCCESS) {
        return injected;
    }
    auto& portClass = pc();
    std::lock_guard lock(portClass.mutex());
    auto* device = portClass.device(deviceObject);
    if (!device || !name || !*name || !unknown) {
        return STATUS_INVALID_PARAMETER;
    }
    for (const auto& s : device->subdevices) {
        if (s.name == name) {
            return STATUS_INVALID_PARAMETER;
        }
    }
    // Counts current entries: with maxObjects 2, a third registration fails until one is
    // unregistered.
    if (device->subdevices.size() >= device->maxObjects) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    void* portOut = nullptr;
    if (!NT_SUCCESS(unknown->QueryInterface(IID_IPort, &portOut)) || !portOut) {
        return STATUS_INVALID_PARAMETER;
    }
    auto* port = static_cast<IPort*>(portOut);
    if (!viewOf(port).descriptor) {
        port->Release(); // never initialised
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    device->subdevices.push_back({name, port, port});
    portClass.registerInterfaces(*device, name, port);
    return STATUS_SUCCESS;
}

// Both ends must already be subdevices of this device, so connections come after
// PcRegisterSubdevice. identityOf takes one reference per end, which unregisterConnection or
// removeDevice gives back. Duplicates are kept as separate entries.
NTSTATUS PcRegisterPhysicalConnection(DEVICE_OBJECT* deviceObject, IUnknown* fromUnknown, uint32_t fromPin,
                                      IUnknown* toUnknown, uint32_t toPin) {
    if (const NTSTATUS injected = System::current().faults().check(Call::PcRegisterPhysicalConnection);
        injected != STATUS_SUCCESS) {
        return injected;
    }
    auto& portClass = pc();
    std::lock_guard lock(portClass.mutex());
    auto* device = portClass.device(deviceObject);
    if (!device || !fromUnknown || !toUnknown) {
        return STATUS_INVALID_PARAMETER;
    }
    auto registered = [&](IUnknown* u) {
        return std::any_of(device->subdevices.begin(), device->subdevices.end(),
                           [&](const auto& s) { return sameObject(s.identity, u); });
    };
    if (!registered(fromUnknown) || !registered(toUnknown)) {
        return STATUS_INVALID_PARAMETER;
    }
    device->connections.push_back({identityOf(fromUnknown), fromPin, identityOf(toUnknown), toPin});
    return STATUS_SUCCESS;
}

NTSTATUS PcRegisterAdapterPnpManagement(IUnknown* unknown, DEVICE_OBJECT* deviceObject) {
    if (const NTSTATUS injected = System::current().faults().check(Call::PcRegisterAdapterPnpManagement);
        injected != STATUS_SUCCESS) {
        return injected;
    }
    auto& portClass = pc();
    std::lock_guard lock(portClass.mutex());
    auto* device = portClass.device(deviceObject);
    if (!device || !unknown) {
        return STATUS_INVALID_PARAMETER;
    }
    void* out = nullptr;
    if (!NT_SUCCESS(unknown->QueryInterface(IID_IAdapterPnpManagement, &out)) || !out) {
        return STATUS_INVALID_PARAMETER;
    }
    // The new object was queried before the old one is released, so registering the same object
    // again can't drop its last reference in between.
    if (device->pnp) {
        device->pnp->Release();
    }
    device->pnp = static_cast<IAdapterPnpManagement*>(out);
    return STATUS_SUCCESS;
}

// Detaches the object under the lock and releases it afterwards, so its destructor doesn't run
// with this lock held. With none registered it still succeeds.
NTSTATUS PcUnregisterAdapterPnpManagement(DEVICE_OBJECT* deviceObject) {
    auto& portClass = pc();
    IAdapterPnpManagement* pnp = nullptr;
    {
        std::lock_guard lock(portClass.mutex());
        auto* device = portClass.device(deviceObject);
        if (!device) {
            return STATUS_INVALID_PARAMETER;
        }
        pnp = device->pnp;
        device->pnp = nullptr;
    }
    if (pnp) {
        pnp->Release();
    }
    return STATUS_SUCCESS;
}

NTSTATUS PcGetPhysicalDeviceObject(DEVICE_OBJECT* deviceObject, DEVICE_OBJECT** physicalDeviceObject) {
    if (!physicalDeviceObject) {
        return STATUS_INVALID_PARAMETER;
    }
    *physicalDeviceObject = nullptr;
    auto& portClass = pc();
    std::lock_guard lock(portClass.mutex());
    auto* device = portClass.device(deviceObject);
    if (!device) {
        return STATUS_INVALID_PARAMETER;
    }
    *physicalDeviceObject = device->pdo;
    return STATUS_SUCCESS;
}

// Handles Plug and Play requests and refuses the other major codes. The start routine and the PnP
// object are read under the lock but called without it, because a start routine calls back into
// functions such as PcRegisterSubdevice that take it.
NTSTATUS PcDispatchIrp(DEVICE_OBJECT* deviceObject, IRP* irp) {
    if (!deviceObject || !irp) {
        return STATUS_INVALID_PARAMETER;
    }
    auto& portClass = pc();
    const IO_STACK_LOCATION* stack = IoGetCurrentIrpStackLocation(irp);
    if (stack->MajorFunction != IRP_MJ_PNP) {
        irp->Status = STATUS_INVALID_DEVICE_REQUEST;
        return irp->Status;
    }
    PCPFNSTARTDEVICE start = nullptr;
    IAdapterPnpManagement* pnp = nullptr;
    {
        std::lock_guard lock(portClass.mutex());
        auto* device = portClass.device(deviceObject);
        if (!device) {
            irp->Status = STATUS_INVALID_DEVICE_REQUEST;
            return irp->Status;
        }
        start = device->start;
        pnp = device->pnp;
        if (pnp) {
            pnp->AddRef(); // held across the call below
        }
    }
    NTSTATUS status = STATUS_SUCCESS;
    switch (stack->MinorFunction) {
    case IRP_MN_START_DEVICE:
        // No resource list is passed, so a start routine must accept null.
        status = start(deviceObject, irp, nullptr);
        break;
    case IRP_MN_QUERY_STOP_DEVICE:
        if (pnp) {
            pnp->PnpQueryStop();
        }
        break;
    case IRP_MN_CANCEL_STOP_DEVICE:
        if (pnp) {
            pnp->PnpCancelStop();
        }
        break;
    case IRP_MN_STOP_DEVICE:
        // A stop reaches the object if it supports rebalance by removing subdevices; otherwise the
        // request succeeds with nothing done.
        if (pnp && pnp->GetSupportedRebalanceType() == PcRebalanceRemoveSubdevices) {
            pnp->PnpStop();
        }
        break;
    case IRP_MN_REMOVE_DEVICE: {
        // The reference taken above is dropped first, so the one removeDevice releases can be the
        // last and the object goes before the device extension is freed. Clearing pnp keeps the
        // shared release at the end from dropping it twice.
        if (pnp) {
            pnp->Release();
            pnp = nullptr;
        }
        std::lock_guard lock(portClass.mutex());
        if (auto* device = portClass.device(deviceObject)) {
            portClass.removeDevice(*device);
        }
        break;
    }
    default:
        break;
    }
    if (pnp) {
        pnp->Release();
    }
    irp->Status = status;
    return status;
}

// Returns the matching links as one block of strings, each ended by a zero, with one more zero at
// the end. Links a and b give a, 0, b, 0, 0; no match gives a single zero byte and still success.
// The caller owns the pool block. A null physical object leaves that filter out.
NTSTATUS IoGetDeviceInterfaces(const Guid& category, DEVICE_OBJECT* physicalDeviceObject, uint32_t flags,
                               char** symbolicLinkList) {
    if (!symbolicLinkList) {
        return STATUS_INVALID_PARAMETER;
    }
    *symbolicLinkList = nullptr;
    auto& system = System::current();
    if (const NTSTATUS injected = system.faults().check(Call::IoGetDeviceInterfaces);
        injected != STATUS_SUCCESS) {
        return injected;
    }
    std::string list;
    {
        auto& portClass = system.portClass();
        std::lock_guard lock(portClass.mutex());
        for (const auto& i : portClass.interfaces_) {
            if (!(i.category == category))
                continue;
            if (physicalDeviceObject && i.pdo != physicalDeviceObject)
                continue;
            if (!i.active && (flags & DEVICE_INTERFACE_INCLUDE_NONACTIVE) == 0)
                continue;
            list += i.link;
            list.push_back('\0');
        }
    }
    list.push_back('\0');
    auto* out = static_cast<char*>(system.pool().allocate(PoolType::PagedPool, list.size(), kIoPoolTag));
    if (!out) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    std::memcpy(out, list.data(), list.size());
    *symbolicLinkList = out;
    return STATUS_SUCCESS;
}

// Stores a copy of the data under a key of the form {fmtid},pid, replacing an earlier value.
// Inactive interfaces are accepted too. Size 0 stores an empty value and doesn't delete the entry.
NTSTATUS IoSetDeviceInterfacePropertyData(const char* symbolicLink, const DevPropKey& key, uint32_t, uint32_t,
                                          uint32_t, uint32_t size, const void* data) {
    if (!symbolicLink || (size > 0 && !data)) {
        return STATUS_INVALID_PARAMETER;
    }
    auto& system = System::current();
    if (const NTSTATUS injected = system.faults().check(Call::IoSetDeviceInterfacePropertyData);
        injected != STATUS_SUCCESS) {
        return injected;
    }
    auto& portClass = system.portClass();
    std::lock_guard lock(portClass.mutex());
    for (auto& i : portClass.interfaceTable()) {
        if (i.link == symbolicLink) {
            const auto* bytes = static_cast<const uint8_t*>(data);
            i.properties[guidText(key.fmtid) + "," + std::to_string(key.pid)] =
                std::vector<uint8_t>(bytes, bytes + size);
            return STATUS_SUCCESS;
        }
    }
    return STATUS_OBJECT_NAME_NOT_FOUND;
}

} // namespace kestrelux::kernel
