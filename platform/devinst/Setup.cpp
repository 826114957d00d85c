/*
 * Carries out device-setup calls against a store kept under a root folder. A DevInstContext
 * supplies that root and a fault plan that can make chosen calls fail. A DeviceInfoSet holds its
 * own copies of device nodes, loaded by getClassDevs or made by createDeviceInfo, and callers
 * point at one with a DeviceInfoData. A new device is created in a list, given hardware ids, then
 * registered, which writes it to the store; only after that can a driver update find it by
 * hardware id. Driver updates change the store and not lists already loaded. Failures come back as
 * false, null or a code, with the reason in the thread's last error.
 */
#include "platform/devinst/Setup.h"

#include "base/os/Files.h"
#include "platform/devinst/Errors.h"
#include "platform/devinst/Text.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <set>
#include <system_error>

namespace kestrelux::devinst {

namespace fs = std::filesystem;

namespace {

// Returns false so that a caller can record the code and leave in one statement.
bool failWith(uint32_t code) {
    setLastError(code);
    return false;
}

// Success is recorded too, so a code left by an earlier call is not taken for this one's.
bool succeed() {
    setLastError(err::Success);
    return true;
}

// True when the plan fails this call; the last error is then set.
bool injected(const DevInstContext& ctx, Call call) {
    if (const auto code = ctx.faults.failure(call)) {
        setLastError(*code);
        return true;
    }
    return false;
}

// Instance ids go into the store's text lines and into messages: printable ASCII without spaces or
// commas, at most 200 characters.
bool validInstanceId(std::string_view id) {
    // A backslash at either end would leave an empty part in an id of the form ROOT\NET\0000.
    if (id.empty() || id.size() > 200 || id.front() == '\\' || id.back() == '\\') {
        return false;
    }
    // Bytes from 0x80 up fail whichever way char is signed: as negative values they are not above
    // the space, as positive ones they are not below 0x7F.
    return std::all_of(id.begin(), id.end(), [](char c) { return c > ' ' && c < 0x7F && c != ','; });
}

// The name becomes the middle part of a generated id, so a backslash must not pass. With 31
// characters the longest such id, "ROOT\" + name + "\0000", has 41 characters, well within the 200
// that validInstanceId allows.
bool validClassName(std::string_view name) {
    return !name.empty() && name.size() <= 31 && std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
               c == '-';
    });
}

// An INF published in the driver store: a file of the store's own (no link, root's or this user's,
// writable by nobody else) of at most the INF's size cap.
std::optional<std::string> readPublishedInf(const fs::path& file) {
    os::SmallFileRules rules;
    rules.maxBytes = InfFile::kMaxFileBytes;
    rules.trustedOwner = true;
    return os::readSmallFile(file, rules);
}

// The needed size is reported before the buffer is checked, so a caller can pass an empty buffer,
// read *required and call again. When the data does not fit, the buffer is left untouched rather
// than filled in part.
bool copyOut(std::span<const uint8_t> data, std::span<uint8_t> buffer, uint32_t* required) {
    if (required) {
        *required = static_cast<uint32_t>(data.size());
    }
    if (buffer.size() < data.size()) {
        return failWith(err::InsufficientBuffer);
    }
    std::copy(data.begin(), data.end(), buffer.begin());
    return succeed();
}

} // namespace

// Finds the store root through the environment and, for a store that is not the machine's, reads a
// fault plan too. Returns nullopt with *error set when either step fails.
std::optional<DevInstContext> DevInstContext::fromEnvironment(const os::EnvLookup& env, std::string* error) {
    DevInstContext ctx;
    const StoreRoot root = findStoreRoot(env);
    if (!root.ok()) {
        if (error) {
            *error = root.error;
        }
        return std::nullopt;
    }
    ctx.root = root.path;
    ctx.machineStore = root.machine;
    // The machine store ignores the variable, so a setting left in the environment cannot make
    // calls on it fail.
    if (!ctx.machineStore) {
        if (auto text = env("KESTRELUX_DEVSIM_FAULTS"); text && !text->empty()) {
            auto plan = FaultPlan::parse(*text, error);
            // A plan that does not parse fails the whole context instead of running without
            // faults. The variable's name is put in front of the parser's message.
            if (!plan) {
                if (error) {
                    *error = "KESTRELUX_DEVSIM_FAULTS: " + *error;
                }
                return std::nullopt;
            }
            ctx.faults = std::move(*plan);
        }
    }
    return ctx;
}

// Takes the root as given, without the environment lookup, and leaves machineStore at its default.
DevInstContext DevInstContext::forRoot(fs::path root, FaultPlan faults) {
    DevInstContext ctx;
    ctx.root = std::move(root);
    ctx.faults = std::move(faults);
    return ctx;
}

// Destroying a set resets the last error, so a caller that needs the code of an earlier failure
// must read it before the set goes away.
DeviceInfoSet::~DeviceInfoSet() {
    // Devices created here and never registered simply go away with the list.
    setLastError(err::Success);
}

// Both the index and the instance id must match (letter case counts), so a handle from another set
// does not pick whatever device happens to sit at that index. Removed devices are still returned;
// callers that change a device check e->removed themselves.
DeviceInfoSet::Element* DeviceInfoSet::element(const DeviceInfoData& dev) {
    if (dev.index >= elements_.size() || elements_[dev.index].node.instanceId != dev.instanceId) {
        return nullptr;
    }
    return &elements_[dev.index];
}

const DeviceInfoSet::Element* DeviceInfoSet::element(const DeviceInfoData& dev) const {
    // The cast only shares the lookup: the other overload changes nothing, and the result goes
    // back as a pointer to const.
    return const_cast<DeviceInfoSet*>(this)->element(dev);
}

bool DeviceInfoSet::enumDeviceInfo(uint32_t index, DeviceInfoData* out) const {
    // Callers count up from 0 until this fails; NoMoreItems marks the normal end of the list.
    if (index >= elements_.size()) {
        return failWith(err::NoMoreItems);
    }
    if (out) {
        *out = DeviceInfoData{index, elements_[index].node.instanceId};
    }
    return succeed();
}

// Adds a device to this list only. The store is read to find id clashes but not written;
// callClassInstaller does that on registration.
bool DeviceInfoSet::createDeviceInfo(std::string_view name, std::string_view classGuid, uint32_t flags,
                                     DeviceInfoData* out) {
    // The plan is asked before the arguments are checked, so a planned failure hides an invalid
    // flag or class.
    if (injected(ctx_, Call::CreateDeviceInfo)) {
        return false;
    }
    if ((flags & ~dicd::GenerateId) != 0) {
        return failWith(err::InvalidFlags);
    }
    // A list made for one class accepts only that class; a list without a class accepts any.
    if (classGuid_ && !equalsIgnoreCase(*classGuid_, classGuid)) {
        return failWith(err::InvalidClass);
    }
    uint32_t code = err::Success;
    const auto state = store::load(ctx_.root, &code);
    if (!state) {
        return failWith(code);
    }
    // An id counts as used when the store or this list has it. The list matters because devices
    // created here and not yet registered are unknown to the store, and two of them would
    // otherwise get the same number.
    auto taken = [&](std::string_view id) {
        if (state->node(id)) {
            return true;
        }
        return std::any_of(elements_.begin(), elements_.end(),
                           [&](const Element& e) { return equalsIgnoreCase(e.node.instanceId, id); });
    };
    DeviceNode node;
    node.classGuid = toLowerAscii(classGuid);
    if (flags & dicd::GenerateId) {
        if (!validClassName(name)) {
            return failWith(err::InvalidClass);
        }
        node.className = std::string(name);
        // Takes the lowest free number: with ROOT\NET\0000 and ROOT\NET\0001 in use, the name
        // "net" gives ROOT\NET\0002. The loop stops as soon as an id is set; if all of 0000 to
        // 9999 are in use the id stays empty and the call fails below.
        for (uint32_t n = 0; n <= 9999 && node.instanceId.empty(); ++n) {
            char number[8];
            std::snprintf(number, sizeof(number), "%04u", n);
            const std::string id = "ROOT\\" + toUpperAscii(name) + "\\" + number;
            if (!taken(id)) {
                node.instanceId = id;
            }
        }
        if (node.instanceId.empty()) {
            return failWith(err::DevinstAlreadyExists);
        }
    } else {
        // Without GenerateId the name is the complete instance id. The class name is not set here;
        // a driver update later fills it in from the INF.
        if (!validInstanceId(name)) {
            return failWith(err::InvalidName);
        }
        if (taken(name)) {
            return failWith(err::DevinstAlreadyExists);
        }
        node.instanceId = std::string(name);
    }
    // Registration turns this on; until then the device exists only in this list.
    node.present = false;
    elements_.push_back(Element{std::move(node), false, false});
    if (out) {
        *out = DeviceInfoData{static_cast<uint32_t>(elements_.size() - 1), elements_.back().node.instanceId};
    }
    return succeed();
}

// Replaces the hardware ids of a device. An unregistered device changes only in this list, and
// registration later stores the node with them; a registered one changes in the store as well.
bool DeviceInfoSet::setDeviceRegistryProperty(const DeviceInfoData& dev, RegistryProperty,
                                              std::span<const uint8_t> data) {
    if (injected(ctx_, Call::SetDeviceRegistryProperty)) {
        return false;
    }
    Element* e = element(dev);
    if (!e || e->removed) {
        return failWith(err::NoSuchDevinst);
    }
    if (data.size() > store::kMaxHardwareIdBytes) {
        return failWith(err::InvalidParameter);
    }
    std::vector<uint8_t> bytes(data.begin(), data.end());
    // The store is changed first and the list's copy only after that succeeds, so a failed update
    // leaves the copy as it was.
    if (e->registered) {
        uint32_t code = err::Success;
        const bool ok = store::update(
            ctx_.root,
            [&](StoreState& state, uint32_t* c) {
                // The device is looked up again in the state being updated, because it can have
                // left the store since this list was loaded.
                DeviceNode* n = state.node(e->node.instanceId);
                if (!n) {
                    *c = err::NoSuchDevinst;
                    return false;
                }
                // A copy, not a move: the same bytes go into the list's own node afterwards.
                n->hardwareIds = bytes;
                return true;
            },
            &code);
        if (!ok) {
            return failWith(code);
        }
    }
    e->node.hardwareIds = std::move(bytes);
    return succeed();
}

// Answers from the list's copy and does not load the store, so changes made elsewhere after the
// list was built do not show.
bool DeviceInfoSet::getDeviceRegistryProperty(const DeviceInfoData& dev, RegistryProperty, uint32_t* type,
                                              std::span<uint8_t> buffer, uint32_t* required) const {
    if (injected(ctx_, Call::GetDeviceRegistryProperty)) {
        return false;
    }
    const Element* e = element(dev);
    if (!e) {
        return failWith(err::NoSuchDevinst);
    }
    // A device without hardware ids gives InvalidData, not a success with zero bytes.
    if (e->node.hardwareIds.empty()) {
        return failWith(err::InvalidData);
    }
    if (type) {
        *type = regtype::MultiString;
    }
    return copyOut(e->node.hardwareIds, buffer, required);
}

// Gives the driver version as UTF-16LE bytes with a terminator: "1.2" takes 8 bytes, three
// characters and the terminator at two bytes each. Like the hardware ids it comes from the list's
// copy, so a version installed later needs a new list from getClassDevs.
bool DeviceInfoSet::getDeviceProperty(const DeviceInfoData& dev, DeviceProperty, uint32_t* type,
                                      std::span<uint8_t> buffer, uint32_t* required) const {
    if (injected(ctx_, Call::GetDeviceProperty)) {
        return false;
    }
    const Element* e = element(dev);
    if (!e) {
        return failWith(err::NoSuchDevinst);
    }
    if (!e->node.driver || e->node.driver->version.empty()) {
        return failWith(err::NotFound);
    }
    // Text that cannot be converted becomes an empty string, and the caller then receives just the
    // terminator.
    auto wide = utf8ToUtf16(e->node.driver->version).value_or(u"");
    wide += u'\0';
    const auto bytes = utf16leBytes(wide);
    if (type) {
        *type = e->node.driver->versionType;
    }
    return copyOut(bytes, buffer, required);
}

// Builds a list from the store, filtered by class unless AllClasses is given and by presence when
// Present is given. A list with no matching device is still a success.
std::unique_ptr<DeviceInfoSet> getClassDevs(const DevInstContext& ctx, const std::string* classGuid,
                                            uint32_t flags) {
    if (injected(ctx, Call::GetClassDevs)) {
        return nullptr;
    }
    if ((flags & ~(digcf::Present | digcf::AllClasses)) != 0) {
        failWith(err::InvalidFlags);
        return nullptr;
    }
    // This check also guards the uses of *classGuid below, which are reached only without
    // AllClasses.
    if (!(flags & digcf::AllClasses) && !classGuid) {
        failWith(err::InvalidParameter);
        return nullptr;
    }
    uint32_t code = err::Success;
    auto state = store::load(ctx.root, &code);
    if (!state) {
        failWith(code);
        return nullptr;
    }
    std::unique_ptr<DeviceInfoSet> set(new DeviceInfoSet(ctx));
    if (!(flags & digcf::AllClasses)) {
        // Remembered so that createDeviceInfo later refuses devices of another class.
        set->classGuid_ = *classGuid;
    }
    for (auto& node : state->nodes) {
        if ((flags & digcf::Present) && !node.present) {
            continue;
        }
        if (!(flags & digcf::AllClasses) && !equalsIgnoreCase(node.classGuid, *classGuid)) {
            continue;
        }
        // The loaded state belongs to this call, so nodes can be moved out of it. They are marked
        // registered: such a device can be removed, but registering it again fails.
        set->elements_.push_back(DeviceInfoSet::Element{std::move(node), true, false});
    }
    succeed();
    return set;
}

// Starts an empty list without reading the store, so a store that cannot be loaded shows up only
// in a later call.
std::unique_ptr<DeviceInfoSet> createDeviceInfoList(const DevInstContext& ctx, const std::string* classGuid) {
    if (injected(ctx, Call::CreateDeviceInfoList)) {
        return nullptr;
    }
    std::unique_ptr<DeviceInfoSet> set(new DeviceInfoSet(ctx));
    if (classGuid) {
        set->classGuid_ = *classGuid;
    }
    succeed();
    return set;
}

std::optional<InfFile> openInfFile(const DevInstContext& ctx, const fs::path& inf, InfError* error) {
    if (injected(ctx, Call::OpenInfFile)) {
        if (error) {
            *error = InfError{lastError(), 0, "failure from the fault plan"};
        }
        return std::nullopt;
    }
    return InfFile::open(inf, error);
}

// Opens the INF and hands over to the overload that takes a parsed file.
bool getInfClass(const DevInstContext& ctx, const fs::path& inf, std::string* classGuid,
                 std::string* className, size_t nameCapacity, size_t* required) {
    if (injected(ctx, Call::GetInfClass)) {
        return false;
    }
    const auto file = InfFile::open(inf);
    if (!file) {
        return false; // the reader's code
    }
    // Passes a context without the caller's fault plan, which has already been asked about
    // GetInfClass and must not be asked twice for one call.
    return getInfClass(DevInstContext::forRoot(ctx.root), *file, classGuid, className, nameCapacity,
                       required);
}

bool getInfClass(const DevInstContext& ctx, const InfFile& inf, std::string* classGuid,
                 std::string* className, size_t nameCapacity, size_t* required) {
    if (injected(ctx, Call::GetInfClass)) {
        return false;
    }
    const auto cls = inf.infClass();
    if (!cls) {
        return false;
    }
    // The size counts UTF-16 units with the terminator although the name is handed out as a
    // std::string: "Net" needs 4. If nameCapacity is smaller, only *required is written, not the
    // GUID.
    const size_t need = utf16Length(cls->name) + 1;
    if (required) {
        *required = need;
    }
    if (nameCapacity < need) {
        return failWith(err::InsufficientBuffer);
    }
    if (classGuid) {
        *classGuid = cls->guid;
    }
    if (className) {
        *className = cls->name;
    }
    return succeed();
}

// Registers a device, or removes it for any other function value. The store is changed first and
// the list's element follows only on success.
bool callClassInstaller(DiFunction function, DeviceInfoSet& set, const DeviceInfoData& dev) {
    const bool registering = function == DiFunction::RegisterDevice;
    if (injected(set.ctx_, registering ? Call::RegisterDevice : Call::RemoveDevice)) {
        return false;
    }
    DeviceInfoSet::Element* e = set.element(dev);
    if (!e || e->removed) {
        return failWith(err::NoSuchDevinst);
    }
    // One comparison covers both refusals: registering a device that is already registered, and
    // removing one that never was.
    if (registering == e->registered) {
        return failWith(registering ? err::DevinstAlreadyExists : err::NoSuchDevinst);
    }
    // Works on a copy so that a failed update leaves the list's node unchanged.
    DeviceNode node = e->node;
    if (registering) {
        node.present = true;
        // A new device has no driver yet, so it starts with a problem and without Started. The
        // driver update rebuilds this status.
        node.status = dn::HasProblem;
        if (node.instanceId.rfind("ROOT\\", 0) == 0) {
            node.status |= dn::RootEnumerated;
        }
        node.problem = problem::FailedInstall;
        node.driver.reset();
    }
    uint32_t code = err::Success;
    const bool ok = store::update(
        set.ctx_.root,
        [&](StoreState& state, uint32_t* c) {
            if (registering) {
                // Checked again here because another list can have registered the same id after
                // createDeviceInfo looked.
                if (state.node(node.instanceId)) {
                    *c = err::DevinstAlreadyExists;
                    return false;
                }
                state.nodes.push_back(node);
                return true;
            }
            const auto before = state.nodes.size();
            std::erase_if(state.nodes, [&](const DeviceNode& n) {
                return equalsIgnoreCase(n.instanceId, node.instanceId);
            });
            // An unchanged count means nothing was erased, so the device had already left the
            // store.
            if (state.nodes.size() == before) {
                *c = err::NoSuchDevinst;
                return false;
            }
            return true;
        },
        &code);
    if (!ok) {
        return failWith(code);
    }
    if (registering) {
        e->node = std::move(node);
        e->registered = true;
    } else {
        // The element is marked and stays in place, so the indexes held in other handles keep
        // pointing at their devices.
        e->removed = true;
    }
    return succeed();
}

// Loads the store on each call, unlike the property getters, so it sees a driver update made after
// the list was built. The code is both returned and set as the last error.
uint32_t getDevNodeStatus(const DeviceInfoSet& set, const DeviceInfoData& dev, uint32_t* status,
                          uint32_t* problem) {
    if (injected(set.ctx_, Call::GetDevNodeStatus)) {
        return lastError();
    }
    const DeviceInfoSet::Element* e = set.element(dev);
    if (!e) {
        failWith(err::NoSuchDevinst);
        return err::NoSuchDevinst;
    }
    uint32_t code = err::Success;
    const auto state = store::load(set.ctx_.root, &code);
    if (!state) {
        failWith(code);
        return code;
    }
    const DeviceNode* node = state->node(e->node.instanceId);
    // An unregistered device is normally not in the store and ends here, as does one that is
    // stored but not present.
    if (!node || !node->present) {
        failWith(err::NoSuchDevinst);
        return err::NoSuchDevinst;
    }
    if (status) {
        *status = node->status;
    }
    if (problem) {
        *problem = node->problem;
    }
    succeed();
    return err::Success;
}

namespace {
bool updateDriverWith(const DevInstContext& ctx, std::string_view hardwareId, const InfFile& infFile,
                      uint32_t flags, bool* rebootRequired);
} // namespace

// Opens the INF and updates every matching device. A planned UpdateDriver failure comes before the
// argument checks, a planned OpenInfFile failure after them.
bool updateDriverForPlugAndPlayDevices(const DevInstContext& ctx, std::string_view hardwareId,
                                       const fs::path& inf, uint32_t flags, bool* rebootRequired) {
    // Cleared before anything can fail, so the caller never reads an old value after an error.
    if (rebootRequired) {
        *rebootRequired = false;
    }
    if (injected(ctx, Call::UpdateDriver)) {
        return false;
    }
    if ((flags & ~installflag::Force) != 0) {
        return failWith(err::InvalidFlags);
    }
    if (hardwareId.empty()) {
        return failWith(err::InvalidParameter);
    }
    if (injected(ctx, Call::OpenInfFile)) {
        return false;
    }
    const auto file = InfFile::open(inf);
    if (!file) {
        return false; // the reader's code
    }
    return updateDriverWith(ctx, hardwareId, *file, flags, rebootRequired);
}

// For an INF that is already open: the checks are the same, but the OpenInfFile fault is not asked
// because nothing is opened here.
bool updateDriverForPlugAndPlayDevices(const DevInstContext& ctx, std::string_view hardwareId,
                                       const InfFile& inf, uint32_t flags, bool* rebootRequired) {
    if (rebootRequired) {
        *rebootRequired = false;
    }
    if (injected(ctx, Call::UpdateDriver)) {
        return false;
    }
    if ((flags & ~installflag::Force) != 0) {
        return failWith(err::InvalidFlags);
    }
    if (hardwareId.empty()) {
        return failWith(err::InvalidParameter);
    }
    return updateDriverWith(ctx, hardwareId, inf, flags, rebootRequired);
}

namespace {

// Reads what the INF says about the hardware id, then in a single store update picks the devices,
// publishes the INF and binds the driver. Success means the driver was bound; whether a device
// started is seen through getDevNodeStatus.
bool updateDriverWith(const DevInstContext& ctx, std::string_view hardwareId, const InfFile& infFile,
                      uint32_t flags, bool* rebootRequired) {
    const InfFile* file = &infFile;
    const std::string* bytes = &infFile.bytes();
    const fs::path& inf = infFile.path();
    const auto cls = file->infClass();
    if (!cls) {
        return false;
    }
    const auto model = file->modelFor(hardwareId);
    if (!model) {
        return failWith(err::InfHasNoModels);
    }
    DriverBinding binding;
    binding.version = file->driverVersion();
    binding.versionType = proptype::String;
    binding.date = file->driverDate();
    binding.provider = file->provider();
    // An empty service is not an error here; it decides the device's status further down.
    binding.service = file->serviceFor(model->installSection).value_or("");
    binding.friendlyName = model->description;
    const bool force = (flags & installflag::Force) != 0;

    uint32_t code = err::Success;
    const bool ok = store::update(
        ctx.root,
        [&](StoreState& state, uint32_t* c) {
            // These pointers lead into state.nodes, so no node may be added or removed while they
            // are in use.
            std::vector<DeviceNode*> targets;
            bool anyMatch = false;
            for (auto& n : state.nodes) {
                if (!n.present || !n.hasHardwareId(hardwareId)) {
                    continue;
                }
                anyMatch = true;
                // A device is left alone only if its driver is started and at least as new: with
                // 1.10.0 running, an INF of 1.9.0 is skipped. A driver that is not started or has
                // no version is replaced even by an equal or older one, and Force replaces in
                // every case.
                const bool current = n.driver && n.started() && !n.driver->version.empty() &&
                                     compareVersions(n.driver->version, binding.version) >= 0;
                if (force || !current) {
                    targets.push_back(&n);
                }
            }
            // Two different outcomes: NoSuchDevinst when no present device has the hardware id,
            // NoMoreItems when some have it but all are up to date.
            if (!anyMatch) {
                *c = err::NoSuchDevinst;
                return false;
            }
            if (targets.empty()) {
                *c = err::NoMoreItems;
                return false;
            }
            // Publish: the same INF already in the store is used again, else it gets the first
            // free oemN.inf name.
            const fs::path folder = store::driverStoreFolder(ctx.root);
            if (!store::prepareFolder(folder, c)) {
                return false;
            }
            std::string published;
            for (const auto& p : state.packages) {
                const auto existing = readPublishedInf(folder / p.publishedName);
                // Compares whole contents, not names or versions. A published file that cannot be
                // read simply does not match, and the search goes on.
                if (existing && *existing == *bytes) {
                    published = p.publishedName;
                    break;
                }
            }
            if (published.empty()) {
                std::set<std::string> used;
                for (const auto& p : state.packages) {
                    used.insert(toLowerAscii(p.publishedName));
                }
                for (uint32_t n = 0; published.empty(); ++n) {
                    const std::string name = "oem" + std::to_string(n) + ".inf";
                    std::error_code ec;
                    // Both the package list and the folder are checked, since a file can be there
                    // without a package entry. If oem0.inf is listed and oem1.inf only lies in the
                    // folder, the new name is oem2.inf.
                    if (!used.count(name) && !fs::exists(folder / name, ec)) {
                        published = name;
                    }
                }
                int e = 0;
                // The file is written before its package is added, so a failed write adds no
                // entry. The bytes go out as read, which is what lets the comparison above find
                // them next time.
                if (!os::writeFileAtomically(folder / published, *bytes, &e, 0644)) {
                    *c = fromErrno(e);
                    return false;
                }
                DriverPackage package;
                package.publishedName = published;
                package.originalPath = inf.string();
                package.className = cls->name;
                package.classGuid = cls->guid;
                package.provider = binding.provider;
                package.date = binding.date;
                package.version = binding.version;
                state.packages.push_back(std::move(package));
            }
            binding.infName = published;
            const auto problemCode = ctx.faults.problem();
            for (DeviceNode* n : targets) {
                n->driver = binding;
                // The INF's class replaces the one the device was created with.
                n->className = cls->name;
                n->classGuid = cls->guid;
                // Only RootEnumerated survives from the old status, so an earlier HasProblem or
                // Started cannot linger.
                n->status = (n->status & dn::RootEnumerated) | dn::DriverLoaded;
                // A planned problem comes first and so wins over both a missing service and a
                // normal start.
                if (problemCode && *problemCode != problem::None) {
                    n->status |= dn::HasProblem;
                    n->problem = *problemCode;
                } else if (binding.service.empty()) {
                    // A driver without a service has nothing to start.
                    n->status |= dn::HasProblem;
                    n->problem = problem::FailedStart;
                } else {
                    n->status |= dn::Started;
                    n->problem = problem::None;
                }
            }
            return true;
        },
        &code);
    if (!ok) {
        return failWith(code);
    }
    if (rebootRequired) {
        *rebootRequired = ctx.faults.restart();
    }
    return succeed();
}

} // namespace

int compareVersions(std::string_view a, std::string_view b) {
    while (!a.empty() || !b.empty()) {
        const size_t da = a.find('.');
        const size_t db = b.find('.');
        const std::string_view pa = a.substr(0, da);
        const std::string_view pb = b.substr(0, db);
        // Without a further dot the rest becomes empty, which ends the loop once both sides have
        // run out.
        a = da == std::string_view::npos ? std::string_view() : a.substr(da + 1);
        b = db == std::string_view::npos ? std::string_view() : b.substr(db + 1);
        uint64_t na = 0;
        uint64_t nb = 0;
        const auto ra = std::from_chars(pa.data(), pa.data() + pa.size(), na);
        const auto rb = std::from_chars(pb.data(), pb.data() + pb.size(), nb);
        // A part is a number only if all of it was read: "10b" stops early and a value beyond 64
        // bits reports an error, so both count as text. An empty part is zero.
        const bool numA = pa.empty() || (ra.ec == std::errc() && ra.ptr == pa.data() + pa.size());
        const bool numB = pb.empty() || (rb.ec == std::errc() && rb.ptr == pb.data() + pb.size());
        if (numA && numB) {
            if (na != nb) {
                return na < nb ? -1 : 1;
            }
        } else {
            // If either part is not a number, both compare as text without regard to letter case:
            // "10" sorts before "9b" because '1' comes before '9'.
            const auto la = toLowerAscii(pa);
            const auto lb = toLowerAscii(pb);
            if (la != lb) {
                return la < lb ? -1 : 1;
            }
        }
    }
    return 0;
}

} // namespace kestrelux::devinst
