/*
 * Works out where the plug-in's companion programs may lie and picks the first that can be run.
 * The path of the loaded module, the build prefix and PATH each offer a place;
 * findInstalledProgram() walks that list in order and checks the disk. programFolderOfModule()
 * works on the path text alone.
 */
#include "plugin/ipc/InstalledPrograms.h"

#include "base/os/ProcessLaunch.h"

#include <algorithm>
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#ifndef KX_INSTALL_PREFIX
#define KX_INSTALL_PREFIX ""
#endif

namespace kestrelux::plugin {

namespace {

bool endsWith(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// stat follows links, so a link to a program counts. The regular-file test is needed because X_OK
// also succeeds on a folder that may be entered.
bool isExecutableFile(const std::filesystem::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

} // namespace

// For /usr/lib/vst3/K.vst3/Contents/x86_64-linux/K.so the root is first /usr/lib, then /usr, and
// the answer is /usr/bin.
std::filesystem::path programFolderOfModule(const std::filesystem::path& modulePath) {
    if (modulePath.empty() || !modulePath.is_absolute()) {
        return {};
    }
    // <root>/vst3/<Bundle>.vst3/Contents/<arch>/<name>.so
    const std::filesystem::path arch = modulePath.parent_path();
    const std::filesystem::path contents = arch.parent_path();
    const std::filesystem::path bundle = contents.parent_path();
    const std::filesystem::path vst3 = bundle.parent_path();
    if (contents.filename() != "Contents" || !endsWith(bundle.filename().string(), ".vst3") ||
        vst3.filename() != "vst3") {
        return {};
    }
    std::filesystem::path root = vst3.parent_path();
    const std::string under = root.filename().string();
    if (under == "lib" || under == "lib64") {
        root = root.parent_path(); // <prefix>/lib/vst3
    }
    // A module under /lib/vst3 would leave just `/` as the root; no answer is given then, rather
    // than /bin.
    if (root.empty() || root == root.root_path()) {
        return {};
    }
    return root / "bin";
}

std::vector<std::filesystem::path> programCandidates(const std::string& name, const ProgramPlaces& places) {
    std::vector<std::filesystem::path> out;
    auto add = [&](const std::filesystem::path& p) {
        if (!p.empty() && std::find(out.begin(), out.end(), p) == out.end()) {
            out.push_back(p);
        }
    };
    if (const auto beside = programFolderOfModule(places.modulePath); !beside.empty()) {
        add(beside / name);
    }
    // A relative prefix would depend on the host's working directory, so it is passed over.
    if (!places.installPrefix.empty() && places.installPrefix.is_absolute()) {
        add(places.installPrefix / "bin" / name);
    }
    if (const auto onPath = os::findProgram(name, places.env)) {
        add(*onPath);
    }
    return out;
}

std::optional<std::filesystem::path> findInstalledProgram(const std::string& name,
                                                          const ProgramPlaces& places) {
    for (const auto& candidate : programCandidates(name, places)) {
        if (isExecutableFile(candidate)) {
            return candidate;
        }
    }
    return std::nullopt;
}

// Asks the loader which object holds this very function. Links are resolved so that the folder
// walk sees the bundle's real place; if that fails, the loader's own name is returned, which may
// be relative.
std::filesystem::path thisModulePath() {
    Dl_info info{};
    if (::dladdr(reinterpret_cast<const void*>(&thisModulePath), &info) == 0 || info.dli_fname == nullptr) {
        return {};
    }
    std::error_code ec;
    const auto resolved = std::filesystem::canonical(info.dli_fname, ec);
    return ec ? std::filesystem::path(info.dli_fname) : resolved;
}

std::filesystem::path buildInstallPrefix() {
    return std::filesystem::path(KX_INSTALL_PREFIX);
}

} // namespace kestrelux::plugin
