#pragma once
// The device tree and the driver store: one small file-backed store per machine.
//
//   root         $KESTRELUX_DEVSIM_ROOT, else /var/lib/kestrelux/devices; a value that cannot serve (not
//                an absolute path, its folder missing, not a folder) is an error, never the machine's
//   root/devices the device nodes, the published driver packages and the change stamp, in one text
//                file, so that a reader always has one consistent snapshot
//   root/DriverStore/oemN.inf  the published INF files
//   root/.lock   writers hold it (flock) from reading the store to replacing it
//
// The store file is replaced atomically (temporary file, fsync, rename) and readers take no lock:
// they see the store before or after a change, never a part of one. Files are world-readable
// (0644) and folders 0755. Reading and writing alike, the store is trusted only when it cannot have
// been changed by anyone else: its folders are real folders (never links) of root or this user that
// neither group nor others may write into, and its files are regular files of root or this user
// that nobody else may write, read with a size cap. Anything else is refused, never read or written.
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

#include "base/os/Env.h"
#include "base/os/FileLock.h"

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

constexpr const char* kMachineStoreRoot = "/var/lib/kestrelux/devices";

// The root of the store: $KESTRELUX_DEVSIM_ROOT when set (not empty), else the machine's. A value
// that is not an absolute path, whose folder does not exist, or that names something other than a
// folder is an error naming the variable: the machine's store is never used in its stead.
struct StoreRoot {
    std::filesystem::path path;
    bool machine = true; // the machine's own store (no test root given)
    std::string error;   // why the given root cannot serve; empty when it can
    bool ok() const { return error.empty(); }
};
StoreRoot findStoreRoot(const os::EnvLookup& env = os::processEnv());

namespace store {

constexpr uint64_t kMaxFileBytes = 8u << 20;
constexpr size_t kMaxHardwareIdBytes = 64 * 1024;

std::filesystem::path stateFile(const std::filesystem::path& root);
std::filesystem::path driverStoreFolder(const std::filesystem::path& root);

std::string serialize(const StoreState& state);
// nullopt with *why for anything but a complete, well-formed store.
std::optional<StoreState> parse(std::string_view text, std::string* why = nullptr);

// One consistent snapshot; a store never written reads as empty. nullopt with *code (an error code
// of platform/devinst/Errors.h) and *why when the store is there but cannot be trusted, read or
// parsed.
std::optional<StoreState> load(const std::filesystem::path& root, uint32_t* code = nullptr,
                               std::string* why = nullptr);

// Read-modify-write under the store's lock. `change` edits the state and returns false (with a
// code) to write nothing. The change stamp goes up by one on every write. On failure *code is set
// and the store keeps its previous content.
using Change = std::function<bool(StoreState& state, uint32_t* code)>;
bool update(const std::filesystem::path& root, const Change& change, uint32_t* code = nullptr);

// Creates a folder of the store (0755 when new) or checks an existing one: a real folder of root or
// this user that neither the group nor others may write into. False with *code (and *why)
// otherwise.
bool prepareFolder(const std::filesystem::path& folder, uint32_t* code, std::string* why = nullptr);

// Holds the store's lock across several steps, so that no other writer changes the store between
// them (the install helper looks for its device and creates it only when it is missing). update()
// on the same thread does not take the lock again while it is held. The root is prepared first
// (prepareFolder).
class WriterLock {
public:
    explicit WriterLock(const std::filesystem::path& root);
    ~WriterLock();
    WriterLock(const WriterLock&) = delete;
    WriterLock& operator=(const WriterLock&) = delete;

    bool held() const { return code_ == 0; }
    uint32_t code() const { return code_; }
    const std::string& why() const { return why_; }

private:
    std::filesystem::path root_;
    os::FileLock lock_;
    uint32_t code_ = 0xFFFFFFFF;
    std::string why_;
};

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

    const std::filesystem::path& root() const { return root_; }
    // The store as one snapshot; nullopt (with *code and *why) when it cannot be trusted or read.
    std::optional<Snapshot> snapshot(uint32_t* code = nullptr, std::string* why = nullptr) const;
    // The change stamp alone (0 for a store never written).
    std::optional<uint64_t> changeStamp(uint32_t* code = nullptr, std::string* why = nullptr) const;

private:
    std::filesystem::path root_;
};

} // namespace kestrelux::devinst
