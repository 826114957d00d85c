/*
 * Stores the tray's path in the user's registry file and finds the folder the caller runs from.
 * One writer overwrites the value whatever it holds. The other looks without the lock, checks for
 * a tray on disk, then looks again inside the locked update, and that second look decides whether
 * it writes.
 */
#include "core/install/TrayPath.h"

#include "base/os/Registry.h"

#include <string>
#include <system_error>

namespace kestrelux::install {

namespace {

// Relative paths are refused because they would resolve against each reader's working directory.
// The error_code overload turns a missing or unreachable path into false instead of an exception.
bool isProgramFile(const std::filesystem::path& p) {
    std::error_code ec;
    return !p.empty() && p.is_absolute() && std::filesystem::is_regular_file(p, ec);
}

} // namespace

bool recordTrayProgram(const std::filesystem::path& trayProgram, const os::EnvLookup& env) {
    return os::RegistryStore::update(os::userRegistryPath(env), [&](os::RegistryStore& store) {
        return store.setString(kTrayExeKey, kTrayExeValue, trayProgram.string());
    });
}

TrayPathResult recordTrayBesideIfMissing(const std::filesystem::path& programFolder,
                                         const os::EnvLookup& env) {
    const auto file = os::userRegistryPath(env);
    if (const auto recorded = os::RegistryStore::load(file).readString(kTrayExeKey, kTrayExeValue);
        recorded && isProgramFile(*recorded)) {
        return TrayPathResult::AlreadyRecorded;
    }
    const auto tray = programFolder / kTrayProgramName;
    // An empty folder, as runningProgramFolder gives on failure, ends here.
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

// Reading the link keeps the result independent of the working directory and of argv[0].
std::filesystem::path runningProgramFolder() {
    std::error_code ec;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::path() : self.parent_path();
}

} // namespace kestrelux::install
