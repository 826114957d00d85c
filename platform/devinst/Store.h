#pragma once
// The device tree and the driver store: one small file-backed store per machine.
//
//   root         $KESTRELUX_DEVSIM_ROOT when set (an absolute path; anything else is an error), else
//                /var/lib/kestrelux/devices
//   root/devices the device nodes, the published driver packages and the change stamp, in one text
//                file, so that a reader always has one consistent snapshot
//   root/DriverStore/oemN.inf  the published INF files
//   root/.lock   writers hold it (flock) from reading the store to replacing it
//
// The store file is replaced atomically (temporary file, fsync, rename) and readers take no lock:
// they see the store before or after a change, never a part of one. Files are world-readable
// (0644) and folders 0755; a root or driver-store folder that is a link or that others may write
// into is refused, so the store is never world-writable.
//
// File format (UTF-8, fields separated by TAB; text fields escape \\ \t \n \r):
//   kestrelux-device-store 1
//   generation <n>
//   package <published> <original path> <class> <class guid> <provider> <date> <version>
//   node <instance id> <class> <class guid> <hardware ids: hex bytes> <present 0|1> <status>
//        <problem> <driver 0|1> <inf> <version> <version type> <date> <provider> <service>
//        <friendly name>
//   end <nodes> <packages>
// A file that does not parse completely (a missing end line included) is refused as a whole: a
// writer never replaces a store it could not read.

#include "platform/os/Env.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kestrelux::devinst {

// Devnode status bits and problem codes.
namespace dn {
constexpr uint32_t RootEnumerated = 0x00000001;
constexpr uint32_t DriverLoaded = 0x00000002;
constexpr uint32_t Started = 0x00000008;
constexpr uint32_t HasProblem = 0x00000400;
} // namespace dn
namespace problem {
constexpr uint32_t None = 0;
constexpr uint32_t FailedStart = 10;
constexpr uint32_t NeedRestart = 14;
constexpr uint32_t FailedInstall = 28;
} // namespace problem
// Property types.
namespace proptype {
constexpr uint32_t String = 0x12;
constexpr uint32_t StringList = 0x2012;
} // namespace proptype

struct DriverBinding {
    std::string infName; // the published name in the driver store, "oem0.inf"
    std::string version;
    uint32_t versionType = proptype::String;
    std::string date;
    std::string provider;
    std::string service;
    std::string friendlyName;
    bool operator==(const DriverBinding&) const = default;
};

struct DeviceNode {
    std::string instanceId; // "ROOT\MEDIA\0000"
    std::string className;
    std::string classGuid;
    std::vector<uint8_t> hardwareIds; // the hardware-id property as set: a UTF-16LE multi-string
    bool present = true;
    uint32_t status = 0;
    uint32_t problem = 0;
    std::optional<DriverBinding> driver;

    bool started() const { return (status & dn::Started) != 0 && problem == problem::None; }
    // The strings of the hardware-id list (scanned within the stored bytes).
    std::vector<std::string> hardwareIdList() const;
    bool hasHardwareId(std::string_view id) const;
    bool operator==(const DeviceNode&) const = default;
};

struct DriverPackage {
    std::string publishedName; // "oem0.inf"
    std::string originalPath;
    std::string className;
    std::string classGuid;
    std::string provider;
    std::string date;
    std::string version;
    bool operator==(const DriverPackage&) const = default;
};

struct StoreState {
    uint64_t generation = 0; // the change stamp: one more on every write
    std::vector<DeviceNode> nodes;
    std::vector<DriverPackage> packages;

    DeviceNode* node(std::string_view instanceId);
    const DeviceNode* node(std::string_view instanceId) const;
    bool operator==(const StoreState&) const = default;
};

// The root of the store: $KESTRELUX_DEVSIM_ROOT when it is set (a test root), else the machine's
// own; `machine` tells which. A test root that is set must be usable: an absolute path whose parent
// is a folder and which, when it exists, is a folder. Anything else is an error that names the
// variable (nullopt, *error): a mistyped test root never falls back to the machine's store. Nothing
// is created or written here.
std::optional<std::filesystem::path> storeRoot(const os::EnvLookup& env = os::processEnv(), bool* machine = nullptr,
                                               std::string* error = nullptr);
constexpr const char* kMachineStoreRoot = "/var/lib/kestrelux/devices";
constexpr const char* kStoreRootVariable = "KESTRELUX_DEVSIM_ROOT";

namespace store {

constexpr uint64_t kMaxFileBytes = 8u << 20;
constexpr size_t kMaxHardwareIdBytes = 64 * 1024;

std::filesystem::path stateFile(const std::filesystem::path& root);
std::filesystem::path driverStoreFolder(const std::filesystem::path& root);

std::string serialize(const StoreState& state);
// nullopt with *why for anything but a complete, well-formed store.
std::optional<StoreState> parse(std::string_view text, std::string* why = nullptr);

// One consistent snapshot; a store never written reads as empty. nullopt with *code (an error code
// of platform/devinst/Errors.h) when the file is there but cannot be read or parsed.
std::optional<StoreState> load(const std::filesystem::path& root, uint32_t* code = nullptr);

// Read-modify-write under the store's lock. `change` edits the state and returns false (with a
// code) to write nothing. The change stamp goes up by one on every write. On failure *code is set
// and the store keeps its previous content.
using Change = std::function<bool(StoreState& state, uint32_t* code)>;
bool update(const std::filesystem::path& root, const Change& change, uint32_t* code = nullptr);

// Creates a folder of the store (0755 when new) or checks an existing one: a real folder that
// neither the group nor others may write into. False with *code otherwise.
bool prepareFolder(const std::filesystem::path& folder, uint32_t* code);

} // namespace store

// What the driver's host reads: which devices exist and which driver each one runs.
class DeviceStore {
public:
    struct Snapshot {
        uint64_t changeStamp = 0;
        std::vector<DeviceNode> nodes;
        // Present nodes whose hardware-id list names `hardwareId` (letter case ignored), in store order.
        std::vector<DeviceNode> presentNodes(std::string_view hardwareId) const;
    };

    explicit DeviceStore(std::filesystem::path root) : root_(std::move(root)) {}
    // The store at storeRoot(env); nullopt with *error when the test root is unusable.
    static std::optional<DeviceStore> fromEnvironment(const os::EnvLookup& env = os::processEnv(),
                                                      std::string* error = nullptr) {
        auto root = storeRoot(env, nullptr, error);
        if (!root) {
            return std::nullopt;
        }
        return DeviceStore(std::move(*root));
    }

    const std::filesystem::path& root() const { return root_; }
    // The store as one snapshot; nullopt (with *code) when it cannot be read.
    std::optional<Snapshot> snapshot(uint32_t* code = nullptr) const;
    // The change stamp alone (0 for a store never written).
    std::optional<uint64_t> changeStamp(uint32_t* code = nullptr) const;

private:
    std::filesystem::path root_;
};

} // namespace kestrelux::devinst
