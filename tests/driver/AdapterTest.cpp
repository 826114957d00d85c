// The adapter driver on the port-class layer: Plug and Play from load to unload, start failures,
// property requests through the ports, format intersection and stream creation.

#include "driver/Adapter.h"

#include "platform/kernel/PortClass.h"
#include "platform/kernel/System.h"

#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

using namespace kestrelux;
using namespace kestrelux::kernel;
using namespace kestrelux::driver;

namespace {

// The pool tag by which the tests count the driver's own objects. Fault rows use it too, so that a
// failing allocation is one of the driver's and not one made elsewhere in the system.
constexpr uint32_t kKxlt = poolTag("Kxlt");

// Runs the driver's real entry points against a simulated kernel and port class. load(), add() and
// started() build on one another up to a started device, and the two expect helpers compare what
// the port class has registered with what a started or stopped device should have. Faults are
// injected through the System object, which also counts pool allocations.
class DriverTest : public ::testing::Test {
protected:
    DRIVER_OBJECT* load() {
        // Preset to a failure, so that a load which does not write the status cannot pass as a
        // success.
        NTSTATUS status = STATUS_UNSUCCESSFUL;
        DRIVER_OBJECT* driver = pc.loadDriver(DriverEntry, &status);
        EXPECT_EQ(status, STATUS_SUCCESS);
        return driver;
    }
    DEVICE_OBJECT* add(DRIVER_OBJECT* driver) {
        // Kept in the fixture because ourInterfaces() tells this device's interfaces from foreign
        // ones by it. A second call would move that filter to the newer device.
        pdo = pc.createPhysicalDevice("ROOT\\MEDIA\\0000");
        DEVICE_OBJECT* fdo = nullptr;
        EXPECT_EQ(pc.addDevice(driver, pdo, &fdo), STATUS_SUCCESS);
        return fdo;
    }
    DEVICE_OBJECT* started() {
        driverObject = load();
        DEVICE_OBJECT* fdo = add(driverObject);
        EXPECT_EQ(pc.sendPnp(fdo, IRP_MN_START_DEVICE), STATUS_SUCCESS);
        return fdo;
    }

    // The packet-size constraint as set on an interface, if any.
    static std::optional<std::vector<uint8_t>> constraintOf(const PortClass::Interface& i) {
        auto it = i.properties.find(propertyKeyText(DEVPKEY_KsAudio_PacketSize_Constraints2));
        if (it == i.properties.end())
            return std::nullopt;
        return it->second;
    }
    // Filters by physical device. With activeOnly, interfaces that are still listed after a stop
    // but no longer enabled are left out.
    std::vector<PortClass::Interface> ourInterfaces(bool activeOnly) const {
        std::vector<PortClass::Interface> out;
        for (const auto& i : pc.interfaces()) {
            if (i.pdo == pdo && (!activeOnly || i.active))
                out.push_back(i);
        }
        return out;
    }

    // What a started device holds: both subdevices, their connection, the PnP manager, the constraint.
    void expectStarted(DEVICE_OBJECT* fdo) {
        EXPECT_EQ(pc.subdevices(fdo), (std::vector<std::string>{"TopologyCapture", "WaveCapture"}));
        IPort* topology = pc.subdevicePort(fdo, "TopologyCapture");
        IPort* wave = pc.subdevicePort(fdo, "WaveCapture");
        ASSERT_NE(topology, nullptr);
        ASSERT_NE(wave, nullptr);
        const auto connections = pc.connections(fdo);
        ASSERT_EQ(connections.size(), 1u);
        // The signal runs from the topology filter's pin 1 into the wave filter's pin 0, the
        // bridge pin; the wave filter's pin 1 is the one clients open.
        EXPECT_EQ(connections[0].fromPin, 1u);
        EXPECT_EQ(connections[0].toPin, 0u);
        // Compared as plain addresses, to ask whether both name the same port whatever the pointer
        // types are.
        EXPECT_EQ(static_cast<void*>(connections[0].from), static_cast<void*>(topology));
        EXPECT_EQ(static_cast<void*>(connections[0].to), static_cast<void*>(wave));
        EXPECT_TRUE(pc.pnpManagementRegistered(fdo));
        EXPECT_EQ(system.pool().live(kKxlt), 3u); // two miniports and the PnP manager
        EXPECT_EQ(pc.livePorts(), 2);
        // Counts the interfaces that carry the constraint. Exactly one may: the wave subdevice's
        // interface in the audio category. Its interfaces in other categories and those of the
        // topology must be without it.
        int constrained = 0;
        for (const auto& i : ourInterfaces(true)) {
            const auto c = constraintOf(i);
            if (i.referenceName == "WaveCapture" && i.category == KSCATEGORY_AUDIO) {
                ASSERT_TRUE(c.has_value()) << i.link;
                // The size is asserted first because the comparison below reads 40 bytes.
                ASSERT_EQ(c->size(), 40u);
                EXPECT_EQ(std::memcmp(c->data(), &packetSizeConstraints(), 40), 0);
                ++constrained;
            } else {
                EXPECT_FALSE(c.has_value()) << i.link;
            }
        }
        EXPECT_EQ(constrained, 1);
    }
    // Leaves the pool and the PnP manager out, since these differ between callers: a stopped
    // device keeps its manager and one live object, while a device that has not started, or failed
    // to, has neither.
    void expectNothingRegistered(DEVICE_OBJECT* fdo) {
        EXPECT_TRUE(pc.subdevices(fdo).empty());
        EXPECT_TRUE(pc.connections(fdo).empty());
        EXPECT_TRUE(ourInterfaces(true).empty());
        EXPECT_EQ(pc.livePorts(), 0);
    }

    os::ManualClock clock;
    // Takes the clock, so the clock has to be declared before it: members are built in declaration
    // order and destroyed in reverse.
    System system{clock};
    PortClass& pc = system.portClass();
    DEVICE_OBJECT* pdo = nullptr;
    DRIVER_OBJECT* driverObject = nullptr;
};

// Walks one device through its whole life. The tagged object count follows the steps: 0 after
// adding, 3 when started, 1 when stopped, 3 again after the restart and 0 after the removal.
TEST_F(DriverTest, LoadAddStartStopStartRemoveUnloadRegistersWhatEachStepNeedsAndGivesEverythingBack) {
    DRIVER_OBJECT* driver = load();
    ASSERT_NE(driver, nullptr);
    EXPECT_EQ(driver->MajorFunction[IRP_MJ_PNP], &dispatchPnp);
    EXPECT_NE(driver->MajorFunction[IRP_MJ_POWER], &dispatchPnp); // only Plug and Play is hooked
    EXPECT_EQ(driver->DriverUnload, &driverUnload);
    EXPECT_EQ(driver->DriverExtension->AddDevice, &addDevice);

    DEVICE_OBJECT* fdo = add(driver);
    ASSERT_NE(fdo, nullptr);
    EXPECT_EQ(fdo->DeviceExtensionSize, 512u);
    // Adding the device only creates its device object; subdevices, ports and allocations wait for
    // the start request.
    expectNothingRegistered(fdo);
    EXPECT_EQ(system.pool().live(kKxlt), 0u);

    ASSERT_EQ(pc.sendPnp(fdo, IRP_MN_START_DEVICE), STATUS_SUCCESS);
    expectStarted(fdo);

    // Rebalance: the port class asks, then stops; the PnP manager takes both subdevices down.
    EXPECT_EQ(pc.sendPnp(fdo, IRP_MN_QUERY_STOP_DEVICE), STATUS_SUCCESS);
    EXPECT_EQ(pc.sendPnp(fdo, IRP_MN_STOP_DEVICE), STATUS_SUCCESS);
    expectNothingRegistered(fdo);
    EXPECT_TRUE(pc.pnpManagementRegistered(fdo));
    EXPECT_EQ(system.pool().live(kKxlt), 1u); // the manager, now without ports

    ASSERT_EQ(pc.sendPnp(fdo, IRP_MN_START_DEVICE), STATUS_SUCCESS);
    expectStarted(fdo); // the old manager was dropped for the new one

    EXPECT_EQ(pc.sendPnp(fdo, IRP_MN_REMOVE_DEVICE), STATUS_SUCCESS);
    EXPECT_FALSE(pc.deviceExists(fdo));
    // Removal has to release the manager as well, which the stop had left alive.
    EXPECT_EQ(system.pool().live(kKxlt), 0u);
    EXPECT_EQ(pc.livePorts(), 0);

    pc.unloadDriver(driver);
    EXPECT_EQ(pc.unloads(), 1);
    driverUnload(driver); // the port class's unload runs once only
    EXPECT_EQ(pc.unloads(), 1);
    // Counts allocations under any tag, so this also covers what the port class itself allocated
    // for the driver.
    EXPECT_EQ(system.pool().liveTotal(), 0u);
}

TEST_F(DriverTest, AFailedDriverEntryReturnsThePortClassStatus) {
    system.faults().fail(Call::PcInitializeAdapterDriver, STATUS_INSUFFICIENT_RESOURCES);
    // Preset to success, the opposite of the expected result, so that the error must come from the
    // call.
    NTSTATUS status = STATUS_SUCCESS;
    EXPECT_EQ(pc.loadDriver(DriverEntry, &status), nullptr);
    EXPECT_EQ(status, STATUS_INSUFFICIENT_RESOURCES);
}

// Fails the start at one step after another and expects the step's own status back, with the
// earlier steps undone. The same device is then started normally, which would go wrong if
// something had been left behind.
TEST_F(DriverTest, StartFailuresReturnTheirStatusAndLeaveNothingBehind) {
    struct Row {
        const char* what;
        Call call;
        // Which call of that kind fails, counted from 1. The topology subdevice is set up before
        // the wave one, so 1 hits the topology's step and 2 the wave's.
        int nth;
        // Narrows a pool fault to allocations with this tag; rows that fail another kind of call
        // use 0.
        uint32_t tag;
        NTSTATUS status;
    };
    // The rows follow the order of the start, so later rows have more to undo. The injected
    // statuses differ in places, so a start that answered with one fixed error would be caught.
    const Row rows[] = {
        {"topology port", Call::PcNewPort, 1, 0, STATUS_INSUFFICIENT_RESOURCES},
        {"topology miniport", Call::PoolAllocate, 1, kKxlt, STATUS_INSUFFICIENT_RESOURCES},
        {"topology port init", Call::PortInit, 1, 0, STATUS_UNSUCCESSFUL},
        {"topology registration", Call::PcRegisterSubdevice, 1, 0, STATUS_INSUFFICIENT_RESOURCES},
        {"wave port", Call::PcNewPort, 2, 0, STATUS_INSUFFICIENT_RESOURCES},
        {"wave miniport", Call::PoolAllocate, 2, kKxlt, STATUS_INSUFFICIENT_RESOURCES},
        {"wave port init", Call::PortInit, 2, 0, STATUS_INVALID_DEVICE_REQUEST},
        {"wave registration", Call::PcRegisterSubdevice, 2, 0, STATUS_INSUFFICIENT_RESOURCES},
        {"physical connection", Call::PcRegisterPhysicalConnection, 1, 0, STATUS_UNSUCCESSFUL},
    };
    // One driver and one device serve the whole table, so leftovers of one row would show in the
    // next.
    DRIVER_OBJECT* driver = load();
    DEVICE_OBJECT* fdo = add(driver);
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        system.faults().clear();
        system.faults().fail(row.call, row.status, row.nth, row.tag);
        EXPECT_EQ(pc.sendPnp(fdo, IRP_MN_START_DEVICE), row.status);
        // Proves that the planned fault was reached. Without it a start that failed earlier for
        // another reason with the same status could pass.
        EXPECT_EQ(system.faults().pending(), 0);
        expectNothingRegistered(fdo);
        EXPECT_FALSE(pc.pnpManagementRegistered(fdo));
        EXPECT_EQ(system.pool().live(kKxlt), 0u);
        // Nothing stands in the way of the next start.
        system.faults().clear();
        ASSERT_EQ(pc.sendPnp(fdo, IRP_MN_START_DEVICE), STATUS_SUCCESS);
        expectStarted(fdo);
        ASSERT_EQ(pc.sendPnp(fdo, IRP_MN_STOP_DEVICE), STATUS_SUCCESS);
        // A stop leaves the PnP manager registered with its one live object. It is taken away here
        // because the next row expects no manager and a count of 0 after its failed start.
        ASSERT_EQ(PcUnregisterAdapterPnpManagement(fdo), STATUS_SUCCESS);
    }
}

// Once the two subdevices are connected the device can work, so failures in the steps after that
// must not reach the caller. What is lost is limited to the failed part: without the manager the
// constraint is still set, and without the constraint the manager is still registered.
TEST_F(DriverTest, FailuresAfterTheConnectionDoNotFailTheStart) {
    struct Row {
        const char* what;
        Call call;
        int nth;
        uint32_t tag;
        bool managerRegistered;
        bool constraintSet;
        // Live objects under the driver's tag after the start: two miniports, plus the PnP manager
        // if it could be registered.
        std::size_t kxltLive;
    };
    // The manager is the third tagged allocation, after the two miniports. When its registration
    // fails the object had been allocated already, and the count of 2 shows that it was released
    // again.
    const Row rows[] = {
        {"PnP manager allocation", Call::PoolAllocate, 3, kKxlt, false, true, 2},
        {"PnP manager registration", Call::PcRegisterAdapterPnpManagement, 1, 0, false, true, 2},
        {"interface list", Call::IoGetDeviceInterfaces, 1, 0, true, false, 3},
        {"interface property", Call::IoSetDeviceInterfacePropertyData, 1, 0, true, false, 3},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        // A row gets a System of its own, so registrations and pool counts begin at zero and the
        // fixture's device plays no part.
        System local(clock);
        PortClass& lpc = local.portClass();
        local.faults().fail(row.call, STATUS_INSUFFICIENT_RESOURCES, row.nth, row.tag);
        DRIVER_OBJECT* driver = lpc.loadDriver(DriverEntry);
        DEVICE_OBJECT* localPdo = lpc.createPhysicalDevice("ROOT\\MEDIA\\0000");
        DEVICE_OBJECT* fdo = nullptr;
        ASSERT_EQ(lpc.addDevice(driver, localPdo, &fdo), STATUS_SUCCESS);
        EXPECT_EQ(lpc.sendPnp(fdo, IRP_MN_START_DEVICE), STATUS_SUCCESS);
        EXPECT_EQ(lpc.subdevices(fdo).size(), 2u);
        EXPECT_EQ(lpc.pnpManagementRegistered(fdo), row.managerRegistered);
        EXPECT_EQ(local.pool().live(kKxlt), row.kxltLive);
        bool constrained = false;
        // This System has no foreign interfaces, so it is enough to ask whether one of them
        // carries the constraint; expectStarted() checks which one it has to be.
        for (const auto& i : lpc.interfaces()) {
            constrained = constrained || constraintOf(i).has_value();
        }
        EXPECT_EQ(constrained, row.constraintSet);
        EXPECT_EQ(lpc.sendPnp(fdo, IRP_MN_REMOVE_DEVICE), STATUS_SUCCESS);
        lpc.unloadDriver(driver);
        // The removal and the unload must also cope with a device whose start was only partly
        // successful.
        EXPECT_EQ(local.pool().liveTotal(), 0u);
    }
}

TEST_F(DriverTest, OnlyThisDevicesWaveCaptureInterfaceGetsThePacketConstraint) {
    // Two near misses: the same reference name on another device, and a name on a third device
    // that merely begins with it. They catch a search that goes by name alone or by prefix. Both
    // exist before the start, when the driver goes through the interface list.
    pc.addForeignInterface("ROOT\\MEDIA\\0001", KSCATEGORY_AUDIO, "WaveCapture");
    pc.addForeignInterface("ROOT\\MEDIA\\0002", KSCATEGORY_AUDIO, "WaveCaptureOther");
    DEVICE_OBJECT* fdo = started();
    expectStarted(fdo);
    for (const auto& i : pc.interfaces()) {
        if (i.pdo != pdo) {
            EXPECT_FALSE(constraintOf(i).has_value()) << i.link;
        }
    }
}

TEST_F(DriverTest, MiniportsAnswerTheirInterfacesOnly) {
    IUnknown* unknown = nullptr;
    ASSERT_EQ(createWaveCaptureMiniport(&unknown, IID_IMiniportWaveRT, nullptr, PoolType::NonPagedPoolNx),
              STATUS_SUCCESS);
    // The created pointer holds the requested interface although its type is IUnknown. The
    // dynamic_cast to void* then finds the start of the complete object, which is the address the
    // pool knows even if the interface lies further inside.
    EXPECT_EQ(system.pool().typeOf(dynamic_cast<void*>(reinterpret_cast<IMiniportWaveRT*>(unknown))),
              PoolType::NonPagedPoolNx);
    // Starts as a non-null value, so that the null below has to be written by the refused query.
    void* out = reinterpret_cast<void*>(1);
    EXPECT_EQ(unknown->QueryInterface(IID_IMiniportTopology, &out), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(unknown->QueryInterface(IID_IMiniport, &out), STATUS_SUCCESS);
    EXPECT_EQ(out, static_cast<void*>(unknown));
    // The creation holds one reference and the successful query added a second. The first release
    // therefore leaves 1 and the second destroys the object; the refused query must not have added
    // one.
    EXPECT_EQ(unknown->Release(), 1u);
    EXPECT_EQ(unknown->Release(), 0u);

    IUnknown* topo = nullptr;
    // The topology miniport does not implement the wave interface, so creation has to fail and
    // leave the pointer null.
    EXPECT_EQ(createTopologyCaptureMiniport(&topo, IID_IMiniportWaveRT, nullptr, PoolType::NonPagedPoolNx),
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(topo, nullptr);
    system.faults().fail(Call::PoolAllocate, STATUS_INSUFFICIENT_RESOURCES, 1, kKxlt);
    EXPECT_EQ(createTopologyCaptureMiniport(&topo, IID_IMiniport, nullptr, PoolType::NonPagedPoolNx),
              STATUS_INSUFFICIENT_RESOURCES);
    // Covers the wave miniport released above as well as both refused creations.
    EXPECT_EQ(system.pool().live(kKxlt), 0u);
}

// ---- Property requests ------------------------------------------------------------------------------------

using Bytes = std::vector<uint8_t>;

// Copies the object as it lies in memory, padding included, so it suits plain structures without
// pointers to follow.
template <class T>
Bytes bytesOf(const T& value) {
    Bytes b(sizeof(T));
    std::memcpy(b.data(), &value, sizeof(T));
    return b;
}
// The first argument is taken by value and extended, so the caller's vector stays as it was.
Bytes concat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
// Packs the numbers one after another in the machine's byte order, which is how the request
// structures hold them.
Bytes u32s(std::initializer_list<uint32_t> values) {
    Bytes b;
    for (uint32_t v : values)
        b = concat(b, bytesOf(v));
    return b;
}
// Copies instead of casting, because a structure inside a byte vector need not be aligned. There
// is no length check: the caller makes sure that offset plus the size of T fits.
template <class T>
T readAs(const Bytes& b, std::size_t offset = 0) {
    T v;
    std::memcpy(&v, b.data() + offset, sizeof(T));
    return v;
}

Bytes waveFormat(uint32_t rate, const Guid& sub = KSDATAFORMAT_SUBTYPE_PCM,
                 const Guid& extSub = KSDATAFORMAT_SUBTYPE_PCM) {
    // Starts from the single format the driver offers and changes the rate and the two
    // sub-formats, the outer one in the data format and the inner one in the wave format. The byte
    // rate is not recalculated, so a 44.1 kHz format still carries the 48 kHz figure.
    KSDATAFORMAT_WAVEFORMATEXTENSIBLE f = onlyFormat();
    f.DataFormat.SubFormat = sub;
    f.WaveFormatExt.Format.nSamplesPerSec = rate;
    f.WaveFormatExt.SubFormat = extSub;
    return bytesOf(f);
}
Bytes bareFormat(const Guid& sub) {
    KSDATAFORMAT f = onlyFormat().DataFormat;
    // The header stands alone here, so its size field has to say 64 and not the size of the full
    // format.
    f.FormatSize = 64;
    f.SubFormat = sub;
    return bytesOf(f);
}
Bytes modeAttribute(const Guid& mode, uint32_t size = 40,
                    const Guid& id = KSATTRIBUTEID_AUDIOSIGNALPROCESSING_MODE) {
    // Size and id can be set to wrong values to build malformed attributes. The bytes produced
    // stay 40 in number, a 24-byte attribute header and a 16-byte mode, even when the size field
    // says 24.
    KSATTRIBUTE_AUDIOSIGNALPROCESSING_MODE a{{size, 0, id}, mode};
    return bytesOf(a);
}
// A PROPOSEDATAFORMAT2 instance: pin, reserved, then the attribute list.
Bytes format2Instance(uint32_t pin, const std::vector<Bytes>& attributes,
                      std::optional<uint32_t> listSize = {}) {
    Bytes body;
    for (const auto& a : attributes)
        body = concat(body, a);
    // The list size includes the list's own 8-byte header, so one mode attribute gives 8 + 40 =
    // 48. A caller can pass another number to make the list claim more or less than is there.
    const uint32_t size = listSize.value_or(static_cast<uint32_t>(8 + body.size()));
    return concat(u32s({pin, 0, size, static_cast<uint32_t>(attributes.size())}), body);
}

enum class Target { Wave, Topology };
constexpr uint32_t GET = KSPROPERTY_TYPE_GET;
constexpr uint32_t SET = KSPROPERTY_TYPE_SET;
constexpr uint32_t BASIC = KSPROPERTY_TYPE_BASICSUPPORT;
// Levels are fixed-point numbers with 16 fraction bits: 1 dB is 65536 and -10.5 dB is -688128.
constexpr int32_t dB(double v) {
    return static_cast<int32_t>(v * 65536);
}

// One request and its expected outcome. The first fields choose the port, node and property, the
// middle ones supply the buffers, and the last ones give the status, the returned size and an
// optional look at the returned bytes.
struct PropertyRow {
    const char* what;
    Target target;
    uint32_t node;
    Guid set;
    uint32_t id;
    uint32_t verb;
    // What follows the property identifier in the request: a channel for the volume and mute
    // nodes, a pin for the jack and format properties. Some rows make it too short on purpose.
    Bytes instance;
    uint32_t valueSize; // the buffer handed in (its bytes: `value`, zero-padded)
    Bytes value;
    NTSTATUS status;
    // The size reported back. A size query answers with the size needed, a success with the size
    // used, and the other refusals leave the number that was handed in: a 2-byte volume get stays
    // at 2.
    uint32_t sizeOut;
    // Called only after a success, with the bytes that were reported as written.
    std::function<void(const Bytes&)> check = nullptr;
};

// The description size is that of the complete answer and not of the part that fitted: a 40-byte
// request to the volume node still reports 72, which tells the caller how much to ask for next.
void expectDescription(const Bytes& out, uint32_t access, uint32_t descriptionSize, uint32_t typeId,
                       uint32_t members) {
    const auto d = readAs<KSPROPERTY_DESCRIPTION>(out);
    EXPECT_EQ(d.AccessFlags, access);
    EXPECT_EQ(d.DescriptionSize, descriptionSize);
    EXPECT_TRUE(d.PropTypeSet.Set == KSPROPTYPESETID_General);
    EXPECT_EQ(d.PropTypeSet.Id, typeId);
    EXPECT_EQ(d.PropTypeSet.Flags, 0u);
    EXPECT_EQ(d.MembersListCount, members);
    EXPECT_EQ(d.Reserved, 0u);
}

// Sends the requests through the ports, so the driver's property tables are exercised along with
// its handlers. Together the rows cover size queries, short buffers, wrong verbs, channels and
// pins, and malformed attribute lists.
TEST_F(DriverTest, PropertyRequestsThroughThePorts) {
    DEVICE_OBJECT* fdo = started();
    IPort* wave = pc.subdevicePort(fdo, "WaveCapture");
    IPort* topology = pc.subdevicePort(fdo, "TopologyCapture");
    const Guid Pin = KSPROPSETID_Pin, Audio = KSPROPSETID_Audio, Jack = KSPROPSETID_Jack;
    const uint32_t VOL = KSPROPERTY_AUDIO_VOLUMELEVEL, MUTE = KSPROPERTY_AUDIO_MUTE;
    const uint32_t PDF = KSPROPERTY_PIN_PROPOSEDATAFORMAT, PDF2 = KSPROPERTY_PIN_PROPOSEDATAFORMAT2;
    // Addresses a request to the filter itself instead of one of its nodes.
    const uint32_t FILTER = PCFILTER_NODE;
    // A channel followed by a reserved zero. Channel -1 becomes 0xFFFFFFFF and stands for both
    // channels in a set; a get refuses it, since it could return just one value.
    auto ch = [](int32_t c) { return u32s({static_cast<uint32_t>(c), 0}); };
    auto level = [](int32_t expected) {
        return [expected](const Bytes& out) { EXPECT_EQ(readAs<int32_t>(out), expected); };
    };
    // Expects the 104-byte format followed by the attribute list that the request carried. The
    // attributes flag is the one permitted difference from the plain format, so it is checked and
    // cleared before the rest is compared byte for byte.
    auto format2Answer = [](const Bytes& list) {
        return [list](const Bytes& out) {
            auto f = readAs<KSDATAFORMAT_WAVEFORMATEXTENSIBLE>(out);
            EXPECT_EQ(f.DataFormat.Flags, KSDATAFORMAT_ATTRIBUTES);
            f.DataFormat.Flags = 0;
            EXPECT_EQ(std::memcmp(&f, &onlyFormat(), 104), 0);
            EXPECT_EQ(Bytes(out.begin() + 104, out.end()), list);
        };
    };
    // The list as the answer must repeat it: size 48, one entry, then the 40-byte raw mode
    // attribute. Together with the format this makes the 152 bytes used in the rows.
    const Bytes rawList = concat(u32s({48, 1}), modeAttribute(AUDIO_SIGNALPROCESSINGMODE_RAW));

    // Rows run in order on one device: a set is followed by the gets that show it.
    const std::vector<PropertyRow> rows = {
        // Volume, node 0.
        {"volume basic support, size query",
         Target::Topology,
         0,
         Audio,
         VOL,
         BASIC,
         {},
         0,
         {},
         STATUS_BUFFER_OVERFLOW,
         72},
        {"volume basic support, 2 bytes",
         Target::Topology,
         0,
         Audio,
         VOL,
         BASIC,
         {},
         2,
         {},
         STATUS_BUFFER_OVERFLOW,
         72},
        {"volume basic support, 4 bytes",
         Target::Topology,
         0,
         Audio,
         VOL,
         BASIC,
         {},
         4,
         {},
         STATUS_SUCCESS,
         4,
         [](const Bytes& out) { EXPECT_EQ(readAs<uint32_t>(out), GET | SET | BASIC); }},
        {"volume basic support, 40 bytes",
         Target::Topology,
         0,
         Audio,
         VOL,
         BASIC,
         {},
         40,
         {},
         STATUS_SUCCESS,
         40,
         [](const Bytes& out) { expectDescription(out, GET | SET | BASIC, 72, VT_I4, 1); }},
        {"volume basic support, 72 bytes",
         Target::Topology,
         0,
         Audio,
         VOL,
         BASIC,
         {},
         72,
         {},
         STATUS_SUCCESS,
         72,
         [](const Bytes& out) {
             // The 72 bytes are a 40-byte description, a 16-byte members header at offset 40 and a
             // 16-byte stepped range at offset 56.
             expectDescription(out, GET | SET | BASIC, 72, VT_I4, 1);
             const auto m = readAs<KSPROPERTY_MEMBERSHEADER>(out, 40);
             EXPECT_EQ(m.MembersFlags, KSPROPERTY_MEMBER_STEPPEDRANGES);
             EXPECT_EQ(m.MembersSize, 16u);
             EXPECT_EQ(m.MembersCount, 1u);
             EXPECT_EQ(m.Flags, KSPROPERTY_MEMBER_FLAG_BASICSUPPORT_MULTICHANNEL |
                                    KSPROPERTY_MEMBER_FLAG_BASICSUPPORT_UNIFORM);
             const auto s = readAs<KSPROPERTY_STEPPING_LONG>(out, 56);
             // In 16-bit fractions 0x8000 is half a dB, and 0xFFA00000 is -6291456, or -96 dB. The
             // rows below depend on this range: +3 dB is stored as 0, -120 dB as -96, and -10.5 dB
             // lies on a step and is kept as it is.
             EXPECT_EQ(s.SteppingDelta, 0x8000u);
             EXPECT_EQ(s.SignedMinimum, static_cast<int32_t>(0xFFA00000u));
             EXPECT_EQ(s.SignedMaximum, 0);
         }},
        {"volume starts at 0 dB",
         Target::Topology,
         0,
         Audio,
         VOL,
         GET,
         ch(1),
         4,
         {},
         STATUS_SUCCESS,
         4,
         level(0)},
        {"volume +3 dB on 0", Target::Topology, 0, Audio, VOL, SET, ch(0), 4, bytesOf(dB(3)), STATUS_SUCCESS,
         4},
        {"... stored as 0 dB",
         Target::Topology,
         0,
         Audio,
         VOL,
         GET,
         ch(0),
         4,
         {},
         STATUS_SUCCESS,
         4,
         level(0)},
        {"volume -120 dB on 1", Target::Topology, 0, Audio, VOL, SET, ch(1), 4, bytesOf(dB(-120)),
         STATUS_SUCCESS, 4},
        {"... stored as -96 dB",
         Target::Topology,
         0,
         Audio,
         VOL,
         GET,
         ch(1),
         4,
         {},
         STATUS_SUCCESS,
         4,
         level(dB(-96))},
        {"volume -10.5 dB on both", Target::Topology, 0, Audio, VOL, SET, ch(-1), 4, bytesOf(dB(-10.5)),
         STATUS_SUCCESS, 4},
        {"... on channel 0",
         Target::Topology,
         0,
         Audio,
         VOL,
         GET,
         ch(0),
         4,
         {},
         STATUS_SUCCESS,
         4,
         level(dB(-10.5))},
        {"... on channel 1",
         Target::Topology,
         0,
         Audio,
         VOL,
         GET,
         ch(1),
         4,
         {},
         STATUS_SUCCESS,
         4,
         level(dB(-10.5))},
        {"volume get channel 2",
         Target::Topology,
         0,
         Audio,
         VOL,
         GET,
         ch(2),
         4,
         {},
         STATUS_INVALID_PARAMETER,
         4},
        {"volume get channel -1",
         Target::Topology,
         0,
         Audio,
         VOL,
         GET,
         ch(-1),
         4,
         {},
         STATUS_INVALID_PARAMETER,
         4},
        {"volume set channel 2", Target::Topology, 0, Audio, VOL, SET, ch(2), 4, bytesOf(0),
         STATUS_INVALID_PARAMETER, 4},
        {"volume get without instance",
         Target::Topology,
         0,
         Audio,
         VOL,
         GET,
         {},
         4,
         {},
         STATUS_INVALID_PARAMETER,
         4},
        {"volume get, size query",
         Target::Topology,
         0,
         Audio,
         VOL,
         GET,
         ch(0),
         0,
         {},
         STATUS_BUFFER_OVERFLOW,
         4},
        {"volume get, 2 bytes",
         Target::Topology,
         0,
         Audio,
         VOL,
         GET,
         ch(0),
         2,
         {},
         STATUS_BUFFER_TOO_SMALL,
         2},
        {"volume set, 2 bytes",
         Target::Topology,
         0,
         Audio,
         VOL,
         SET,
         ch(0),
         2,
         {0, 0},
         STATUS_BUFFER_TOO_SMALL,
         2},
        {"volume with no verb",
         Target::Topology,
         0,
         Audio,
         VOL,
         0,
         ch(0),
         4,
         {},
         STATUS_INVALID_DEVICE_REQUEST,
         4},
        // Mute, node 1.
        {"mute basic support, size query",
         Target::Topology,
         1,
         Audio,
         MUTE,
         BASIC,
         {},
         0,
         {},
         STATUS_BUFFER_OVERFLOW,
         40},
        {"mute basic support, 4 bytes",
         Target::Topology,
         1,
         Audio,
         MUTE,
         BASIC,
         {},
         4,
         {},
         STATUS_SUCCESS,
         4,
         [](const Bytes& out) { EXPECT_EQ(readAs<uint32_t>(out), GET | SET | BASIC); }},
        {"mute basic support, 72 bytes",
         Target::Topology,
         1,
         Audio,
         MUTE,
         BASIC,
         {},
         72,
         {},
         STATUS_SUCCESS,
         40,
         [](const Bytes& out) { expectDescription(out, GET | SET | BASIC, 40, VT_BOOL, 0); }},
        {"mute channel 1 with 5", Target::Topology, 1, Audio, MUTE, SET, ch(1), 4, bytesOf(5), STATUS_SUCCESS,
         4},
        {"... reads 1", Target::Topology, 1, Audio, MUTE, GET, ch(1), 4, {}, STATUS_SUCCESS, 4, level(1)},
        {"... channel 0 still 0",
         Target::Topology,
         1,
         Audio,
         MUTE,
         GET,
         ch(0),
         4,
         {},
         STATUS_SUCCESS,
         4,
         level(0)},
        {"unmute both", Target::Topology, 1, Audio, MUTE, SET, ch(-1), 4, bytesOf(0), STATUS_SUCCESS, 4},
        {"... channel 1 reads 0",
         Target::Topology,
         1,
         Audio,
         MUTE,
         GET,
         ch(1),
         4,
         {},
         STATUS_SUCCESS,
         4,
         level(0)},
        {"mute get channel 3",
         Target::Topology,
         1,
         Audio,
         MUTE,
         GET,
         ch(3),
         4,
         {},
         STATUS_INVALID_PARAMETER,
         4},
        {"volume id on the mute node",
         Target::Topology,
         1,
         Audio,
         VOL,
         GET,
         ch(0),
         4,
         {},
         STATUS_NOT_FOUND,
         4},
        // Jack, topology filter.
        {"jack description",
         Target::Topology,
         FILTER,
         Jack,
         KSPROPERTY_JACK_DESCRIPTION,
         GET,
         u32s({0}),
         36,
         {},
         STATUS_SUCCESS,
         36,
         [](const Bytes& out) {
             // 36 bytes are the 8-byte item header and one description of 28 bytes.
             EXPECT_EQ(readAs<KSMULTIPLE_ITEM>(out).Size, 36u);
             EXPECT_EQ(readAs<KSMULTIPLE_ITEM>(out).Count, 1u);
             EXPECT_EQ(std::memcmp(out.data() + 8, &jackDescription(), 28), 0);
             // The comparison above only shows that the answer equals the driver's own structure,
             // so a few fields of that structure are checked by value as well.
             EXPECT_EQ(jackDescription().ChannelMapping, 3u);
             EXPECT_EQ(jackDescription().ConnectionType, 6u);
             EXPECT_EQ(jackDescription().GeoLocation, 14u);
             EXPECT_EQ(jackDescription().IsConnected, 1u);
         }},
        {"jack description, size query",
         Target::Topology,
         FILTER,
         Jack,
         KSPROPERTY_JACK_DESCRIPTION,
         GET,
         u32s({0}),
         0,
         {},
         STATUS_BUFFER_OVERFLOW,
         36},
        {"jack description, 20 bytes",
         Target::Topology,
         FILTER,
         Jack,
         KSPROPERTY_JACK_DESCRIPTION,
         GET,
         u32s({0}),
         20,
         {},
         STATUS_BUFFER_TOO_SMALL,
         20},
        {"jack description 2",
         Target::Topology,
         FILTER,
         Jack,
         KSPROPERTY_JACK_DESCRIPTION2,
         GET,
         u32s({0}),
         64,
         {},
         STATUS_SUCCESS,
         16,
         [](const Bytes& out) {
             // The buffer had 64 bytes but the answer uses 16: an 8-byte item header with its size
             // and a count of 1, then two zero fields.
             EXPECT_EQ(Bytes(out.begin(), out.begin() + 16), u32s({16, 1, 0, 0}));
         }},
        {"jack basic support",
         Target::Topology,
         FILTER,
         Jack,
         KSPROPERTY_JACK_DESCRIPTION,
         BASIC,
         u32s({0}),
         40,
         {},
         STATUS_SUCCESS,
         40,
         [](const Bytes& out) { expectDescription(out, GET | BASIC, 40, 0xFFFF, 0); }},
        {"jack of pin 1",
         Target::Topology,
         FILTER,
         Jack,
         KSPROPERTY_JACK_DESCRIPTION,
         GET,
         u32s({1}),
         36,
         {},
         STATUS_INVALID_DEVICE_REQUEST,
         36},
        {"jack with a 2-byte instance",
         Target::Topology,
         FILTER,
         Jack,
         KSPROPERTY_JACK_DESCRIPTION,
         GET,
         {0, 0},
         36,
         {},
         STATUS_INVALID_PARAMETER,
         36},
        {"jack set",
         Target::Topology,
         FILTER,
         Jack,
         KSPROPERTY_JACK_DESCRIPTION,
         SET,
         u32s({0}),
         36,
         {},
         STATUS_INVALID_DEVICE_REQUEST,
         36},
        // PROPOSEDATAFORMAT, wave filter.
        {"propose 48 kHz", Target::Wave, FILTER, Pin, PDF, SET, u32s({1, 0}), 104, waveFormat(48000),
         STATUS_SUCCESS, 104},
        {"propose 48 kHz float", Target::Wave, FILTER, Pin, PDF, SET, u32s({1, 0}), 104,
         waveFormat(48000, KSDATAFORMAT_SUBTYPE_PCM, KSDATAFORMAT_SUBTYPE_IEEE_FLOAT), STATUS_SUCCESS, 104},
        {"propose 44.1 kHz", Target::Wave, FILTER, Pin, PDF, SET, u32s({1, 0}), 104, waveFormat(44100),
         STATUS_NO_MATCH, 104},
        {"propose a bare 64-byte format", Target::Wave, FILTER, Pin, PDF, SET, u32s({1, 0}), 64,
         bareFormat(KSDATAFORMAT_SUBTYPE_PCM), STATUS_SUCCESS, 64},
        {"propose a bare float format", Target::Wave, FILTER, Pin, PDF, SET, u32s({1, 0}), 64,
         bareFormat(KSDATAFORMAT_SUBTYPE_IEEE_FLOAT), STATUS_NO_MATCH, 64},
        {"propose 32 bytes",
         Target::Wave,
         FILTER,
         Pin,
         PDF,
         SET,
         u32s({1, 0}),
         32,
         {},
         STATUS_BUFFER_TOO_SMALL,
         32},
        {"propose on pin 0", Target::Wave, FILTER, Pin, PDF, SET, u32s({0, 0}), 104, waveFormat(48000),
         STATUS_NOT_SUPPORTED, 104},
        {"propose on pin 2", Target::Wave, FILTER, Pin, PDF, SET, u32s({2, 0}), 104, waveFormat(48000),
         STATUS_INVALID_PARAMETER, 104},
        {"propose with a 4-byte instance", Target::Wave, FILTER, Pin, PDF, SET, u32s({1}), 104,
         waveFormat(48000), STATUS_INVALID_PARAMETER, 104},
        {"propose as get",
         Target::Wave,
         FILTER,
         Pin,
         PDF,
         GET,
         u32s({1, 0}),
         104,
         {},
         STATUS_INVALID_DEVICE_REQUEST,
         104},
        {"propose basic support, size query",
         Target::Wave,
         FILTER,
         Pin,
         PDF,
         BASIC,
         u32s({1, 0}),
         0,
         {},
         STATUS_BUFFER_OVERFLOW,
         40},
        {"propose basic support, 4 bytes",
         Target::Wave,
         FILTER,
         Pin,
         PDF,
         BASIC,
         u32s({1, 0}),
         4,
         {},
         STATUS_BUFFER_TOO_SMALL,
         4},
        {"propose basic support, 40 bytes",
         Target::Wave,
         FILTER,
         Pin,
         PDF,
         BASIC,
         u32s({1, 0}),
         40,
         {},
         STATUS_SUCCESS,
         40,
         [](const Bytes& out) { expectDescription(out, SET | BASIC, 40, 0xFFFF, 0); }},
        // PROPOSEDATAFORMAT2, wave filter.
        {"propose2, empty list",
         Target::Wave,
         FILTER,
         Pin,
         PDF2,
         GET,
         format2Instance(1, {}),
         112,
         {},
         STATUS_SUCCESS,
         112,
         format2Answer(u32s({8, 0}))},
        {"propose2, size query",
         Target::Wave,
         FILTER,
         Pin,
         PDF2,
         GET,
         format2Instance(1, {}),
         0,
         {},
         STATUS_BUFFER_OVERFLOW,
         112},
        {"propose2, 104 bytes",
         Target::Wave,
         FILTER,
         Pin,
         PDF2,
         GET,
         format2Instance(1, {}),
         104,
         {},
         STATUS_BUFFER_TOO_SMALL,
         104},
        {"propose2, raw mode",
         Target::Wave,
         FILTER,
         Pin,
         PDF2,
         GET,
         format2Instance(1, {modeAttribute(AUDIO_SIGNALPROCESSINGMODE_RAW)}),
         152,
         {},
         STATUS_SUCCESS,
         152,
         format2Answer(rawList)},
        {"propose2, raw then default",
         Target::Wave,
         FILTER,
         Pin,
         PDF2,
         GET,
         format2Instance(1, {modeAttribute(AUDIO_SIGNALPROCESSINGMODE_RAW),
                             modeAttribute(AUDIO_SIGNALPROCESSINGMODE_DEFAULT)}),
         192,
         {},
         STATUS_SUCCESS,
         192},
        {"propose2, unknown mode",
         Target::Wave,
         FILTER,
         Pin,
         PDF2,
         GET,
         format2Instance(1, {modeAttribute(KSPROPSETID_Pin)}),
         152,
         {},
         STATUS_NOT_SUPPORTED,
         152},
        {"propose2, other attribute",
         Target::Wave,
         FILTER,
         Pin,
         PDF2,
         GET,
         format2Instance(1, {modeAttribute(AUDIO_SIGNALPROCESSINGMODE_RAW, 40, KSPROPSETID_Jack)}),
         152,
         {},
         STATUS_NOT_SUPPORTED,
         152},
        {"propose2, attribute of size 24",
         Target::Wave,
         FILTER,
         Pin,
         PDF2,
         GET,
         format2Instance(1, {modeAttribute(AUDIO_SIGNALPROCESSINGMODE_RAW, 24)}),
         152,
         {},
         STATUS_INVALID_PARAMETER,
         152},
        {"propose2, count past the list",
         Target::Wave,
         FILTER,
         Pin,
         PDF2,
         GET,
         concat(u32s({1, 0, 48, 2}), modeAttribute(AUDIO_SIGNALPROCESSINGMODE_RAW)),
         200,
         {},
         STATUS_INVALID_PARAMETER,
         200},
        {"propose2, list Size past an exactly sized instance",
         Target::Wave,
         FILTER,
         Pin,
         PDF2,
         GET,
         format2Instance(1, {modeAttribute(AUDIO_SIGNALPROCESSINGMODE_RAW)}, 4096),
         8192,
         {},
         STATUS_INVALID_PARAMETER,
         8192},
        {"propose2, list Size below its header",
         Target::Wave,
         FILTER,
         Pin,
         PDF2,
         GET,
         format2Instance(1, {}, 4),
         112,
         {},
         STATUS_INVALID_PARAMETER,
         112},
        {"propose2, instance of exactly 8 bytes",
         Target::Wave,
         FILTER,
         Pin,
         PDF2,
         GET,
         u32s({1, 0}),
         112,
         {},
         STATUS_INVALID_PARAMETER,
         112},
        {"propose2 on pin 0",
         Target::Wave,
         FILTER,
         Pin,
         PDF2,
         GET,
         format2Instance(0, {}),
         112,
         {},
         STATUS_NOT_SUPPORTED,
         112},
        {"propose2 as set",
         Target::Wave,
         FILTER,
         Pin,
         PDF2,
         SET,
         format2Instance(1, {}),
         112,
         {},
         STATUS_INVALID_DEVICE_REQUEST,
         112},
        {"propose2 basic support",
         Target::Wave,
         FILTER,
         Pin,
         PDF2,
         BASIC,
         format2Instance(1, {}),
         40,
         {},
         STATUS_SUCCESS,
         40,
         [](const Bytes& out) { expectDescription(out, GET | BASIC, 40, 0xFFFF, 0); }},
        {"no such property", Target::Wave, FILTER, Pin, 99, GET, u32s({1, 0}), 4, {}, STATUS_NOT_FOUND, 4},
        {"no such node", Target::Wave, 5, Audio, VOL, GET, ch(0), 4, {}, STATUS_INVALID_PARAMETER, 4},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        // Exactly sized buffers, so that a read or write past either shows under AddressSanitizer.
        Bytes instance = row.instance;
        Bytes value(row.valueSize);
        // Copies as much of the row's value as fits and leaves the rest zero, so a row may give a
        // value shorter or longer than its buffer.
        std::copy(row.value.begin(), row.value.begin() + std::min(row.value.size(), value.size()),
                  value.begin());
        // Goes in as the buffer's size and comes back as the size used or needed, so a fresh copy
        // is made for the call and the row is left alone.
        uint32_t size = row.valueSize;
        // Empty buffers are passed as null, as a caller without data would, because data() of an
        // empty vector need not be null.
        const NTSTATUS status = pc.propertyRequest(
            row.target == Target::Wave ? wave : topology, row.node, row.set, row.id, row.verb,
            instance.empty() ? nullptr : instance.data(), static_cast<uint32_t>(instance.size()),
            value.empty() ? nullptr : value.data(), &size);
        EXPECT_EQ(status, row.status);
        EXPECT_EQ(size, row.sizeOut);
        if (row.check && status == STATUS_SUCCESS) {
            // Cut to the smaller of the two sizes, so that a handler which reports more than the
            // buffer holds fails a check instead of causing a read past the end.
            row.check(Bytes(value.begin(), value.begin() + std::min<std::size_t>(size, value.size())));
        }
    }
}

// Calls the handlers directly, without the port that would normally match a request to its table
// entry first. They have to refuse a null request and one that names no property item.
TEST_F(DriverTest, HandlersRefuseARequestWithoutItsItem) {
    PCPROPERTY_REQUEST request{};
    for (auto handler : {handlePinProposeFormat, handleVolumeLevel, handleMute, handleJackDescription}) {
        EXPECT_EQ(handler(nullptr), STATUS_INVALID_PARAMETER);
        EXPECT_EQ(handler(&request), STATUS_INVALID_PARAMETER);
    }
    // A volume item with another id.
    const PCPROPERTY_ITEM item{&KSPROPSETID_Audio, 5, KSPROPERTY_TYPE_GET, handleVolumeLevel};
    request.PropertyItem = &item;
    request.Verb = KSPROPERTY_TYPE_GET;
    // The request has no instance and no value either, yet the answer is not
    // STATUS_INVALID_PARAMETER, so the id is examined before the buffers.
    EXPECT_EQ(handleVolumeLevel(&request), STATUS_INVALID_DEVICE_REQUEST);
}

// ---- Intersection and streams --------------------------------------------------------------------------

KSDATARANGE_AUDIO clientRange(const Guid& sub, uint32_t maxChannels, uint32_t minBits, uint32_t maxBits,
                              uint32_t minRate, uint32_t maxRate) {
    KSDATARANGE_AUDIO r{};
    // The size 88 covers the whole audio range, with the limits filled in below. A range that
    // states less than that does not count as an audio range, as a row of the intersection test
    // shows.
    r.DataRange = {88, 0, 0, 0, KSDATAFORMAT_TYPE_AUDIO, sub, KSDATAFORMAT_SPECIFIER_WAVEFORMATEX};
    r.MaximumChannels = maxChannels;
    r.MinimumBitsPerSample = minBits;
    r.MaximumBitsPerSample = maxBits;
    r.MinimumSampleFrequency = minRate;
    r.MaximumSampleFrequency = maxRate;
    return r;
}

TEST_F(DriverTest, DataRangeIntersection) {
    DEVICE_OBJECT* fdo = started();
    IMiniport* wave = pc.miniport(pc.subdevicePort(fdo, "WaveCapture"));
    IMiniport* topology = pc.miniport(pc.subdevicePort(fdo, "TopologyCapture"));
    ASSERT_NE(wave, nullptr);
    const Guid F = KSDATAFORMAT_SUBTYPE_IEEE_FLOAT, P = KSDATAFORMAT_SUBTYPE_PCM;
    // The limits would match, but the stated size ends with the general header, so the driver must
    // not read them.
    auto shortRange = clientRange(P, 2, 32, 32, 48000, 48000);
    shortRange.DataRange.FormatSize = 64;
    // Matches in everything but the specifier, so this alone has to cause the refusal.
    auto otherSpecifier = clientRange(P, 2, 32, 32, 48000, 48000);
    otherSpecifier.DataRange.Specifier = KSDATAFORMAT_SPECIFIER_NONE;
    struct Row {
        const char* what;
        uint32_t pin;
        KSDATARANGE_AUDIO range;
        uint32_t outLength;
        NTSTATUS status;
        // The size needed, also reported by the size query and the short buffer; 0 where nothing
        // matches.
        uint32_t resultLength;
    };
    // The driver has one format, so a client's range matches if it contains 48 kHz, 32 bits and
    // two channels. 16 to 32 bits matches but 16 to 24 does not; a lower limit of 96 kHz lies
    // above the rate and an upper limit of 44.1 kHz below it. Float is accepted next to PCM, and
    // the bridge pin matches nothing.
    const Row rows[] = {
        {"float 2-8 ch, 16-32 bit, 44.1-96 kHz", 1, clientRange(F, 8, 16, 32, 44100, 96000), 104,
         STATUS_SUCCESS, 104},
        {"exactly ours", 1, clientRange(P, 2, 32, 32, 48000, 48000), 200, STATUS_SUCCESS, 104},
        {"maximum 44.1 kHz", 1, clientRange(F, 8, 16, 32, 8000, 44100), 104, STATUS_NO_MATCH, 0},
        {"minimum 96 kHz", 1, clientRange(P, 2, 32, 32, 96000, 192000), 104, STATUS_NO_MATCH, 0},
        {"mono", 1, clientRange(P, 1, 32, 32, 48000, 48000), 104, STATUS_NO_MATCH, 0},
        {"16 to 24 bits", 1, clientRange(P, 2, 16, 24, 48000, 48000), 104, STATUS_NO_MATCH, 0},
        {"analog", 1, clientRange(KSDATAFORMAT_SUBTYPE_ANALOG, 2, 32, 32, 48000, 48000), 104, STATUS_NO_MATCH,
         0},
        {"another specifier", 1, otherSpecifier, 104, STATUS_NO_MATCH, 0},
        {"a 64-byte range", 1, shortRange, 104, STATUS_NO_MATCH, 0},
        {"the bridge pin", 0, clientRange(P, 2, 32, 32, 48000, 48000), 104, STATUS_NO_MATCH, 0},
        {"size query", 1, clientRange(P, 2, 32, 32, 48000, 48000), 0, STATUS_BUFFER_OVERFLOW, 104},
        {"103 bytes", 1, clientRange(P, 2, 32, 32, 48000, 48000), 103, STATUS_BUFFER_TOO_SMALL, 104},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        Bytes out(row.outLength);
        uint32_t resultLength = 0;
        // No range of the driver's own is passed along, so the result rests on the client's range
        // alone.
        EXPECT_EQ(wave->DataRangeIntersection(row.pin, &row.range.DataRange, nullptr, row.outLength,
                                              out.empty() ? nullptr : out.data(), &resultLength),
                  row.status);
        EXPECT_EQ(resultLength, row.resultLength);
        if (row.status == STATUS_SUCCESS) {
            // Integer PCM at 48 kHz, stereo, 32 bits, even when the client asked for float.
            EXPECT_EQ(std::memcmp(out.data(), &onlyFormat(), 104), 0);
            const auto f = readAs<KSDATAFORMAT_WAVEFORMATEXTENSIBLE>(out);
            EXPECT_TRUE(f.DataFormat.SubFormat == KSDATAFORMAT_SUBTYPE_PCM);
            EXPECT_EQ(f.WaveFormatExt.Format.nSamplesPerSec, 48000u);
            EXPECT_EQ(f.WaveFormatExt.Format.nChannels, 2u);
            EXPECT_EQ(f.WaveFormatExt.Format.wBitsPerSample, 32u);
            // 48000 frames of two channels with 4 bytes each.
            EXPECT_EQ(f.WaveFormatExt.Format.nAvgBytesPerSec, 384000u);
            EXPECT_EQ(f.WaveFormatExt.dwChannelMask, 3u);
        }
    }
    // Preset to a number that cannot be a result, to show that the topology miniport sets the
    // length to 0 even though it leaves the intersection unimplemented.
    uint32_t length = 77;
    const auto range = clientRange(P, 2, 32, 32, 48000, 48000);
    EXPECT_EQ(topology->DataRangeIntersection(1, &range.DataRange, nullptr, 104, nullptr, &length),
              STATUS_NOT_IMPLEMENTED);
    EXPECT_EQ(length, 0u);
}

// Global because the factory is a plain function without a context argument. It keeps its value
// between tests, so a test has to reset it before counting.
int g_factoryCalls = 0;
NTSTATUS countingFactory(IMiniportWaveRT*, IPortWaveRTStream*, IMiniportWaveRTStream**) {
    ++g_factoryCalls;
    // A status that the miniport does not use for its own refusals here, so seeing it in the
    // caller proves that the factory was reached and its result passed on.
    return STATUS_DEVICE_NOT_READY;
}

// The miniport checks the pin, the direction and the format before it asks the factory for a
// stream. A refused request must therefore leave the call count at 0, the pool unchanged and the
// caller's pointer null.
TEST_F(DriverTest, NewStreamForTheBridgePinOrForRenderCreatesNothing) {
    DEVICE_OBJECT* fdo = started();
    auto* wave = static_cast<IMiniportWaveRT*>(pc.miniport(pc.subdevicePort(fdo, "WaveCapture")));
    // Taken after the start, so the comparison below counts what the refused requests added and
    // not the device's own objects.
    const std::size_t live = system.pool().live(kKxlt);
    const KSDATAFORMAT& format = onlyFormat().DataFormat;
    // Installed through a free function and not on the miniport, so it outlives this device and
    // has to be taken out again at the end of the test.
    setWaveStreamFactory(countingFactory);
    g_factoryCalls = 0;
    struct Row {
        const char* what;
        uint32_t pin;
        bool capture;
        const KSDATAFORMAT* format;
        NTSTATUS status;
    };
    const Row rows[] = {
        {"bridge pin", 0, true, &format, STATUS_INVALID_PARAMETER},
        {"pin 2", 2, true, &format, STATUS_INVALID_PARAMETER},
        {"render", 1, false, &format, STATUS_INVALID_DEVICE_REQUEST},
        {"no format", 1, true, nullptr, STATUS_INVALID_PARAMETER},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        // Preset to a non-null address, so the null expected afterwards must have been written by
        // the refused call.
        auto* stream = reinterpret_cast<IMiniportWaveRTStream*>(0x10);
        EXPECT_EQ(wave->NewStream(&stream, nullptr, row.pin, row.capture, row.format), row.status);
        EXPECT_EQ(stream, nullptr);
    }
    EXPECT_EQ(g_factoryCalls, 0);
    EXPECT_EQ(system.pool().live(kKxlt), live);
    // With no place to put the stream the request is refused as well, though pin, direction and
    // format are right.
    EXPECT_EQ(wave->NewStream(nullptr, nullptr, 1, true, &format), STATUS_INVALID_PARAMETER);

    // A capture request for pin 1 goes to the stream's factory.
    IMiniportWaveRTStream* stream = nullptr;
    EXPECT_EQ(wave->NewStream(&stream, nullptr, 1, true, &format), STATUS_DEVICE_NOT_READY);
    EXPECT_EQ(g_factoryCalls, 1);
    // Takes the counting factory out so that later tests do not run into it. Without a factory the
    // same valid request is answered as not implemented.
    setWaveStreamFactory(nullptr);
    EXPECT_EQ(wave->NewStream(&stream, nullptr, 1, true, &format), STATUS_NOT_IMPLEMENTED);
}

TEST_F(DriverTest, DescriptionsOfTheWaveMiniport) {
    DEVICE_OBJECT* fdo = started();
    auto* wave = static_cast<IMiniportWaveRT*>(pc.miniport(pc.subdevicePort(fdo, "WaveCapture")));
    DEVICE_DESCRIPTION d;
    // Filled with a pattern first, so that a field the miniport leaves unwritten shows up in the
    // comparison.
    std::memset(&d, 0xAB, sizeof(d));
    ASSERT_EQ(wave->GetDeviceDescription(&d), STATUS_SUCCESS);
    // The fields not set below are zero and are compared too, so the miniport must clear the
    // structure and not just fill in these values.
    DEVICE_DESCRIPTION expected{};
    expected.Master = 1;
    expected.ScatterGather = 1;
    expected.Dma32BitAddresses = 1;
    expected.Dma64BitAddresses = 1;
    expected.InterfaceType = 15;
    expected.MaximumLength = 0xFFFFFFFFu;
    EXPECT_EQ(std::memcmp(&d, &expected, sizeof(d)), 0);
    EXPECT_EQ(wave->GetDeviceDescription(nullptr), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(wave->GetDescription(nullptr), STATUS_INVALID_PARAMETER);

    const PCFILTER_DESCRIPTOR& filter = waveFilterDescriptor();
    // Asserted because the following checks index the second pin.
    ASSERT_EQ(filter.PinCount, 2u);
    // One capture stream at a time across the whole device.
    EXPECT_EQ(filter.Pins[1].MaxGlobalInstanceCount, 1u);
    EXPECT_EQ(filter.Pins[1].KsPinDescriptor.DataFlow, KSPIN_DATAFLOW::Out);
    const auto* range = filter.Pins[1].KsPinDescriptor.DataRanges[0];
    EXPECT_EQ(range->FormatSize, 88u);
    // The flag says that the next entry of the range array is an attribute list and not another
    // range, which is why entry 1 is cast to a different type below.
    EXPECT_EQ(range->Flags, KSDATARANGE_ATTRIBUTES);
    const auto* attributes =
        reinterpret_cast<const KSMULTIPLE_ITEM*>(filter.Pins[1].KsPinDescriptor.DataRanges[1]);
    EXPECT_EQ(attributes->Count, 1u);
    // The attribute follows the 8-byte list header directly. Its 24 bytes are the attribute header
    // alone, without a mode; an attribute in a client's request carries the mode and has 40.
    EXPECT_EQ(reinterpret_cast<const KSATTRIBUTE*>(attributes + 1)->Size, 24u);
    EXPECT_EQ(topologyFilterDescriptor().NodeCount, 2u);
    // The position in the node array is the node number used in requests, so volume has to stay at
    // 0 and mute at 1 for the property rows to reach them.
    EXPECT_TRUE(*topologyFilterDescriptor().Nodes[0].Type == KSNODETYPE_VOLUME);
    EXPECT_TRUE(*topologyFilterDescriptor().Pins[0].KsPinDescriptor.Category == KSNODETYPE_MICROPHONE);
}

} // namespace
