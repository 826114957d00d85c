#pragma once
// The device-installation calls, in the roles the install helper needs: lists of devices, creating
// and registering a device, its hardware-id and driver-version properties, its status and problem,
// removing it, and updating the driver of every present device with a hardware id. They act on the
// store of platform/devinst/Store.h.
//
// Every call sets the thread's last error (platform/devinst/Errors.h): 0 on success, a code on
// failure, so a caller that wants a failure's code saves it before its next call. Destroying a
// device list is a call like the others.

#include "base/os/Env.h"
#include "platform/devinst/FaultPlan.h"
#include "platform/devinst/Inf.h"
#include "platform/devinst/Store.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kestrelux::devinst {

// Where the calls act, and the failures they are told to simulate.
struct DevInstContext {
    std::filesystem::path root;
    bool machineStore = false;
    FaultPlan faults;

    // The store from $KESTRELUX_DEVSIM_ROOT (else the machine's) and, with a test root only, the
    // fault plan from $KESTRELUX_DEVSIM_FAULTS. nullopt with *error for an unusable test root
    // (findStoreRoot) or a plan that cannot be read.
    static std::optional<DevInstContext> fromEnvironment(const os::EnvLookup& env = os::processEnv(),
                                                         std::string* error = nullptr);
    static DevInstContext forRoot(std::filesystem::path root, FaultPlan faults = {});
};

// Device-list flags.
namespace digcf {
constexpr uint32_t Present = 0x2;
constexpr uint32_t AllClasses = 0x4;
} // namespace digcf
// Device-creation flags.
namespace dicd {
constexpr uint32_t GenerateId = 0x1;
} // namespace dicd
// Driver-update flags.
namespace installflag {
constexpr uint32_t Force = 0x1;
} // namespace installflag
// Registry-property types.
namespace regtype {
constexpr uint32_t MultiString = 7;
} // namespace regtype

enum class RegistryProperty { HardwareId };
enum class DeviceProperty { DriverVersion };
enum class DiFunction { RegisterDevice, Remove };

struct DeviceInfoData {
    uint32_t index = 0;
    std::string instanceId;
};

// A list of devices: a snapshot of the tree (getClassDevs) or new devices of one class
// (createDeviceInfoList). Destroying it forgets devices created in it and never registered.
class DeviceInfoSet {
public:
    ~DeviceInfoSet();
    DeviceInfoSet(const DeviceInfoSet&) = delete;
    DeviceInfoSet& operator=(const DeviceInfoSet&) = delete;

    size_t size() const { return elements_.size(); }
    // The device at `index`; false with NoMoreItems past the end.
    bool enumDeviceInfo(uint32_t index, DeviceInfoData* out) const;

    // A new device, not in the tree until registered. With dicd::GenerateId the id is
    // "ROOT\<CLASS>\0000", or the first number that no device (registered or in this list) has;
    // otherwise `name` is the instance id.
    bool createDeviceInfo(std::string_view name, std::string_view classGuid, uint32_t flags,
                          DeviceInfoData* out);

    // The hardware-id property: any bytes up to store::kMaxHardwareIdBytes (a UTF-16LE multi-string
    // is expected; nothing checks its terminators). On a registered device the tree is updated.
    bool setDeviceRegistryProperty(const DeviceInfoData& dev, RegistryProperty prop,
                                   std::span<const uint8_t> data);
    // Copies the property into `buffer`; *required gets its size. InsufficientBuffer when it does
    // not fit, InvalidData when the device has none.
    bool getDeviceRegistryProperty(const DeviceInfoData& dev, RegistryProperty prop, uint32_t* type,
                                   std::span<uint8_t> buffer, uint32_t* required) const;
    // The driver version as a terminated wide string with its property type; NotFound without a
    // driver.
    bool getDeviceProperty(const DeviceInfoData& dev, DeviceProperty prop, uint32_t* type,
                           std::span<uint8_t> buffer, uint32_t* required) const;

private:
    friend std::unique_ptr<DeviceInfoSet> getClassDevs(const DevInstContext&, const std::string*, uint32_t);
    friend std::unique_ptr<DeviceInfoSet> createDeviceInfoList(const DevInstContext&, const std::string*);
    friend bool callClassInstaller(DiFunction, DeviceInfoSet&, const DeviceInfoData&);
    friend uint32_t getDevNodeStatus(const DeviceInfoSet&, const DeviceInfoData&, uint32_t*, uint32_t*);

    struct Element {
        DeviceNode node;
        bool registered = false;
        bool removed = false;
    };

    explicit DeviceInfoSet(const DevInstContext& ctx) : ctx_(ctx) {}
    Element* element(const DeviceInfoData& dev);
    const Element* element(const DeviceInfoData& dev) const;

    DevInstContext ctx_;
    std::optional<std::string> classGuid_;
    std::vector<Element> elements_;
};

// The devices of the tree: of one class (classGuid) or, with digcf::AllClasses, of all; with
// digcf::Present only the present ones. nullptr on failure.
std::unique_ptr<DeviceInfoSet> getClassDevs(const DevInstContext& ctx, const std::string* classGuid,
                                            uint32_t flags);
// An empty list for new devices of a class (any class when classGuid is null).
std::unique_ptr<DeviceInfoSet> createDeviceInfoList(const DevInstContext& ctx, const std::string* classGuid);

// The setup class of an INF: its GUID and its name, which must fit `nameCapacity` characters with
// the terminator (*required tells how many it needs). The second form takes an INF already opened
// with openInfFile, so a caller reads and parses the file once.
bool getInfClass(const DevInstContext& ctx, const std::filesystem::path& inf, std::string* classGuid,
                 std::string* className, size_t nameCapacity, size_t* required = nullptr);
bool getInfClass(const DevInstContext& ctx, const InfFile& inf, std::string* classGuid,
                 std::string* className, size_t nameCapacity, size_t* required = nullptr);

// Opens an INF through the layer (so that the fault plan reaches it).
std::optional<InfFile> openInfFile(const DevInstContext& ctx, const std::filesystem::path& inf,
                                   InfError* error = nullptr);

// The class installer: RegisterDevice puts a device created in the list into the tree (present,
// root-enumerated, no driver yet: problem FailedInstall); Remove takes a device out of the tree.
bool callClassInstaller(DiFunction function, DeviceInfoSet& set, const DeviceInfoData& dev);

// The status bits and problem code of a device as the tree has them now. Returns 0 or an error
// code (also the last error); NoSuchDevinst for a device that is not present.
uint32_t getDevNodeStatus(const DeviceInfoSet& set, const DeviceInfoData& dev, uint32_t* status,
                          uint32_t* problem);

// Publishes the INF in the driver store and binds its driver to every present device whose
// hardware-id list names `hardwareId`, starting each. Without installflag::Force devices that
// already run this version or a newer one are left alone (NoMoreItems when that is all of them).
// Fails with NoSuchDevinst when no present device has the id, InfHasNoModels when the INF does not
// name it. *rebootRequired tells whether a restart is needed for the change to take effect.
bool updateDriverForPlugAndPlayDevices(const DevInstContext& ctx, std::string_view hardwareId,
                                       const std::filesystem::path& inf, uint32_t flags,
                                       bool* rebootRequired);
// The same with an INF already opened with openInfFile (its bytes are what is published).
bool updateDriverForPlugAndPlayDevices(const DevInstContext& ctx, std::string_view hardwareId,
                                       const InfFile& inf, uint32_t flags, bool* rebootRequired);

// Dotted versions compared part by part as numbers ("1.10" > "1.9"); non-numeric parts compare as
// text. <0, 0, >0.
int compareVersions(std::string_view a, std::string_view b);

} // namespace kestrelux::devinst
