#include "core/install/TrayPath.h"

#include "platform/os/Registry.h"

#include <algorithm>
#include <string>
#include <system_error>
#include <unistd.h>

namespace kestrelux::install {

namespace {

bool isProgramFile(const std::filesystem::path& p) {
    std::error_code ec;
    return !p.empty() && p.is_absolute() && std::filesystem::is_regular_file(p, ec);
}

bool isExecutableProgram(const std::filesystem::path& p) {
    return isProgramFile(p) && ::access(p.c_str(), X_OK) == 0;
}

// <prefix>/bin/Kestrelux for a bundle binary's folder <prefix>/lib/vst3/<Name>.vst3/Contents/<arch>.
std::filesystem::path installedTrayFor(const std::filesystem::path& pluginFolder) {
    // Without a trailing separator: "…/x86_64-linux/" names the folder "x86_64-linux".
    const auto folder = (pluginFolder / "x").lexically_normal().parent_path();
    const auto contents = folder.parent_path();
    const auto bundle = contents.parent_path();
    const auto vst3 = bundle.parent_path();
    if (pluginFolder.empty() || !folder.is_absolute() || contents.filename() != "Contents" ||
        bundle.extension() != ".vst3" || vst3.filename() != "vst3") {
        return {};
    }
    return vst3.parent_path().parent_path() / "bin" / kTrayProgramName;
}

} // namespace

std::filesystem::path findTrayProgram(const std::filesystem::path& pluginFolder, const os::EnvLookup& env) {
    if (const auto recorded = os::userRegistry(env).readString(kTrayExeKey, kTrayExeValue);
        recorded && !recorded->empty() && recorded->size() < kTrayExeMaxBytes && isProgramFile(*recorded)) {
        return *recorded;
    }
    if (const auto installed = installedTrayFor(pluginFolder); !installed.empty() && isExecutableProgram(installed)) {
        return installed;
    }
    const std::string path = env("PATH").value_or("");
    for (std::size_t start = 0; start <= path.size();) {
        const std::size_t end = std::min(path.find(':', start), path.size());
        const std::filesystem::path folder = path.substr(start, end - start);
        if (folder.is_absolute() && isExecutableProgram(folder / kTrayProgramName)) {
            return folder / kTrayProgramName;
        }
        start = end + 1;
    }
    return {};
}

bool recordTrayProgram(const std::filesystem::path& trayProgram, const os::EnvLookup& env) {
    return os::RegistryStore::update(os::userRegistryPath(env), [&](os::RegistryStore& store) {
        return store.setString(kTrayExeKey, kTrayExeValue, trayProgram.string());
    });
}

TrayPathResult recordTrayBesideIfMissing(const std::filesystem::path& programFolder, const os::EnvLookup& env) {
    const auto file = os::userRegistryPath(env);
    if (const auto recorded = os::RegistryStore::load(file).readString(kTrayExeKey, kTrayExeValue);
        recorded && isProgramFile(*recorded)) {
        return TrayPathResult::AlreadyRecorded;
    }
    const auto tray = programFolder / kTrayProgramName;
    if (programFolder.empty() || !isProgramFile(tray)) {
        return TrayPathResult::NoTrayBeside;
    }
    // Decided again under the writers' lock: a tray starting at the same moment writes its own path,
    // which is kept.
    bool wrote = false;
    const bool ok = os::RegistryStore::update(file, [&](os::RegistryStore& store) {
        if (const auto now = store.readString(kTrayExeKey, kTrayExeValue); now && isProgramFile(*now)) {
            return false;
        }
        wrote = store.setString(kTrayExeKey, kTrayExeValue, tray.string());
        return wrote;
    });
    if (!ok) {
        return TrayPathResult::WriteFailed;
    }
    return wrote ? TrayPathResult::Recorded : TrayPathResult::AlreadyRecorded;
}

std::filesystem::path runningProgramFolder() {
    std::error_code ec;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::path() : self.parent_path();
}

} // namespace kestrelux::install
