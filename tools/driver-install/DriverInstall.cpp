#include "tools/driver-install/DriverInstall.h"

#include "platform/devinst/Errors.h"
#include "platform/devinst/Text.h"

#include <array>
#include <filesystem>
#include <fmt/format.h>
#include <system_error>

namespace kestrelux::driverinstall {

namespace fs = std::filesystem;
using namespace kestrelux::devinst;

namespace {

// Whether the device's hardware-id list, read into a zeroed 1024-byte buffer, names our id. The
// scan stays within the bytes read, also when the list's terminators are missing.
bool holdsOurHardwareId(const DeviceInfoSet& set, const DeviceInfoData& dev) {
    std::array<uint8_t, kHardwareIdBytes> buffer{};
    uint32_t type = 0;
    uint32_t required = 0;
    if (!set.getDeviceRegistryProperty(dev, RegistryProperty::HardwareId, &type, buffer, &required)) {
        return false;
    }
    const size_t used = std::min<size_t>(required, buffer.size());
    for (const auto& id : parseMultiString(std::span<const uint8_t>(buffer.data(), used))) {
        if (equalsIgnoreCase(id, kHardwareId)) {
            return true;
        }
    }
    return false;
}

// The driver version the INF ships (DriverVer's second field), or empty.
std::string shippingVersion(const std::optional<InfFile>& file) {
    if (!file) {
        return {};
    }
    const InfLine* line = file->findLine("Version", "DriverVer");
    std::string version;
    if (!line || !InfFile::stringField(*line, 2, &version, kVersionChars)) {
        return {};
    }
    return version;
}

} // namespace

void Console::status(std::string_view text) {
    out_ << kPrefix << text << '\n';
    out_.flush();
}

void Console::failure(std::string_view text) {
    err_ << kPrefix << text << '\n';
    err_.flush();
}

void Console::stepFailed(std::string_view step, uint32_t code) {
    failure(fmt::format("{} failed (error {} / 0x{:08X})", step, code, code));
}

void Console::usage() {
    err_ << "Kestrelux Input driver install helper\n"
         << "Usage:\n"
         << "  KestreluxDriverInstall.exe install <path\\kestrelux.inf> [--force]\n"
         << "  KestreluxDriverInstall.exe remove\n";
    err_.flush();
}

DevnodeProbe probeInstalledDevnode(const DevInstContext& ctx) {
    DevnodeProbe probe;
    auto set = getClassDevs(ctx, nullptr, digcf::AllClasses | digcf::Present);
    if (!set) {
        return probe;
    }
    DeviceInfoData dev;
    for (uint32_t i = 0; set->enumDeviceInfo(i, &dev); ++i) {
        if (!holdsOurHardwareId(*set, dev)) {
            continue;
        }
        probe.present = true;
        std::array<uint8_t, kVersionPropertyBytes> buffer{};
        uint32_t type = 0;
        uint32_t required = 0;
        if (set->getDeviceProperty(dev, DeviceProperty::DriverVersion, &type, buffer, &required) &&
            type == proptype::String) {
            const size_t used = std::min<size_t>(required, buffer.size());
            probe.installedVersion =
                wideTextFromBytes(std::span<const uint8_t>(buffer.data(), used)).value_or(std::string());
        }
        uint32_t status = 0;
        uint32_t problemCode = 0;
        if (getDevNodeStatus(*set, dev, &status, &problemCode) == err::Success) {
            probe.healthy = problemCode == problem::None && (status & dn::Started) != 0;
        }
        break;
    }
    return probe;
}

int installDriver(const DevInstContext& ctx, Console& console, const std::string& infPath, bool force) {
    // 1. The full path. One that does not fit the path buffer is an error, never used cut short.
    std::error_code ec;
    fs::path full;
    if (infPath.empty()) {
        console.stepFailed("GetFullPathName", err::InvalidName);
        return Failure;
    }
    full = fs::absolute(fs::path(infPath), ec).lexically_normal();
    if (ec) {
        console.stepFailed("GetFullPathName", fromErrno(ec.value()));
        return Failure;
    }
    const std::string fullText = full.string();
    if (utf16Length(fullText) + 1 > kFullPathChars) {
        console.stepFailed("GetFullPathName", err::FilenameTooLong);
        return Failure;
    }
    const auto st = fs::status(full, ec);
    if (ec || !fs::exists(st)) {
        console.failure("INF not found: " + fullText);
        return Failure;
    }

    // Looking for the device and creating it when it is missing happen under the store's lock: two
    // installs at once must not both find no device and each create one.
    store::WriterLock storeLock(ctx.root);
    if (!storeLock.held()) {
        console.failure(
            fmt::format("the device store {} cannot be used: {}", ctx.root.string(),
                        storeLock.why().empty() ? std::to_string(storeLock.code()) : storeLock.why()));
        return Failure;
    }

    // 2. and 3. The INF is read and parsed once; every later step uses this reading. One that cannot
    // be read leaves the shipping version empty, and the step that needs it fails with its code.
    const DevnodeProbe probe = probeInstalledDevnode(ctx);
    InfError infError;
    const std::optional<InfFile> inf = openInfFile(ctx, full, &infError);
    const std::string shipping = shippingVersion(inf);

    // 4. Nothing to do when the same version already runs.
    if (!force && probe.present && probe.healthy && !probe.installedVersion.empty() && !shipping.empty() &&
        equalsIgnoreCase(probe.installedVersion, shipping)) {
        console.status(
            fmt::format("driver {} already installed and started - nothing to do (no reboot)", shipping));
        return Success;
    }

    if (probe.present) {
        // 5. Update the device in place.
        console.status(
            fmt::format("devnode present (installed={}, shipping={}, healthy={}, force={}) - updating",
                        probe.installedVersion.empty() ? "unknown" : probe.installedVersion,
                        shipping.empty() ? "unknown" : shipping, probe.healthy ? 1 : 0, force ? 1 : 0));
    } else {
        // 6. Create the root device.
        std::string classGuid;
        std::string className;
        if (!inf || !getInfClass(ctx, *inf, &classGuid, &className, kClassNameChars)) {
            console.stepFailed("SetupDiGetINFClass", inf ? lastError() : infError.code);
            return Failure;
        }
        auto set = createDeviceInfoList(ctx, &classGuid);
        if (!set) {
            console.stepFailed("SetupDiCreateDeviceInfoList", lastError());
            return Failure;
        }
        DeviceInfoData dev;
        const auto ids = multiStringBytes({std::string(kHardwareId)});
        const bool created = set->createDeviceInfo(className, classGuid, dicd::GenerateId, &dev) &&
                             set->setDeviceRegistryProperty(dev, RegistryProperty::HardwareId, ids) &&
                             callClassInstaller(DiFunction::RegisterDevice, *set, dev);
        // The failing call's code, kept before destroying the list sets the last error again.
        const uint32_t code = lastError();
        set.reset();
        if (!created) {
            console.stepFailed("create+register devnode", code);
            return Failure;
        }
        console.status(fmt::format("created root devnode {}", kHardwareId));
    }

    // 7. Install the driver on every present device with the id.
    bool reboot = false;
    if (!inf || !updateDriverForPlugAndPlayDevices(ctx, kHardwareId, *inf, installflag::Force, &reboot)) {
        console.stepFailed("UpdateDriverForPlugAndPlayDevices", inf ? lastError() : infError.code);
        return Failure;
    }
    console.status(fmt::format("driver installed{}", reboot ? " (reboot required)" : ""));
    return reboot ? RebootRequired : Success;
}

int removeDevnodes(const DevInstContext& ctx, Console& console) {
    auto set = getClassDevs(ctx, nullptr, digcf::AllClasses);
    if (!set) {
        console.stepFailed("SetupDiGetClassDevs", lastError());
        return Failure;
    }
    int removed = 0;
    int failures = 0;
    DeviceInfoData dev;
    for (uint32_t i = 0; set->enumDeviceInfo(i, &dev); ++i) {
        if (!holdsOurHardwareId(*set, dev)) {
            continue;
        }
        if (callClassInstaller(DiFunction::Remove, *set, dev)) {
            ++removed;
        } else {
            console.stepFailed("DIF_REMOVE", lastError());
            ++failures;
        }
    }
    set.reset();
    console.status(fmt::format("removed {} devnode(s), {} failure(s)", removed, failures));
    return failures > 0 ? Failure : Success;
}

int runDriverInstall(const std::vector<std::string>& args, Console& console, const os::EnvLookup& env) {
    enum class Command { Install, Remove } command;
    std::string infPath;
    bool force = false;
    if (!args.empty() && equalsIgnoreCase(args[0], "install") && args.size() >= 2) {
        command = Command::Install;
        infPath = args[1];
        for (size_t i = 2; i < args.size(); ++i) {
            force = force || equalsIgnoreCase(args[i], "--force");
        }
    } else if (!args.empty() && equalsIgnoreCase(args[0], "remove")) {
        command = Command::Remove;
    } else {
        console.usage();
        return Failure;
    }

    std::string error;
    const auto ctx = DevInstContext::fromEnvironment(env, &error);
    if (!ctx) {
        console.failure(error);
        return Failure;
    }
    // Only root may change the machine's device tree; say so before touching anything.
    if (ctx->machineStore && os::effectiveUid() != 0) {
        console.failure(fmt::format(
            "administrator rights required: run as root to change the device store {}", ctx->root.string()));
        return Failure;
    }
    return command == Command::Install ? installDriver(*ctx, console, infPath, force)
                                       : removeDevnodes(*ctx, console);
}

} // namespace kestrelux::driverinstall
