#pragma once
// Where the plug-in finds the programs it may start when its user asks for the daemon and no tray
// path was recorded yet (a tray that never ran): beside its own installation, at the build's
// install prefix, then on PATH.
//
// A bundle installed as <prefix>/lib/vst3/<Bundle>.vst3/Contents/<arch>/<name>.so has its programs
// in <prefix>/bin; one in a build tree, <build>/vst3/<Bundle>.vst3/..., in <build>/bin.

#include "base/os/Env.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kestrelux::plugin {

inline constexpr const char* kTrayProgram = "Kestrelux";
inline constexpr const char* kDaemonProgram = "KestreluxDaemon";

struct ProgramPlaces {
    std::filesystem::path modulePath;     // the plug-in's own .so (empty: unknown)
    std::filesystem::path installPrefix;  // the build's install prefix (empty: none)
    os::EnvLookup env = os::processEnv(); // PATH
};

// The folder of programs beside an installed or built bundle; empty when the module does not sit
// in a bundle laid out that way.
std::filesystem::path programFolderOfModule(const std::filesystem::path& modulePath);

// The places looked at for `name`, in order (beside the module, the install prefix's bin, then
// what PATH gives), without duplicates.
std::vector<std::filesystem::path> programCandidates(const std::string& name, const ProgramPlaces& places);

// The first candidate that is an executable regular file.
std::optional<std::filesystem::path> findInstalledProgram(const std::string& name,
                                                          const ProgramPlaces& places);

// The shared object (or program) this code was loaded from.
std::filesystem::path thisModulePath();

// The build's install prefix (CMAKE_INSTALL_PREFIX).
std::filesystem::path buildInstallPrefix();

} // namespace kestrelux::plugin
