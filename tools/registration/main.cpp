// kestrelux-registration: the uninstaller's entry in the machine registry, for the package's
// maintainer scripts.
//
//   kestrelux-registration register COMMAND   records COMMAND (e.g. "\"/usr/bin/dpkg\" --remove kestrelux")
//                                             as the product's uninstall command, with its name,
//                                             version, publisher and install prefix
//   kestrelux-registration unregister         removes the product's machine registry entries (and
//                                             the file, when nothing else is in it)
//
// The registry is $KESTRELUX_MACHINE_REGISTRY (absolute) or the machine's. Exit 0 on success, 1 on a
// failure, 2 on a bad command line. --help and --version are answered.

#include "base/os/ProgramOptions.h"
#include "base/os/Registry.h"
#include "core/install/TrayPath.h"
#include "core/install/UninstallEntry.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace {

constexpr const char* kSynopsis = "usage: kestrelux-registration register COMMAND | unregister\n";

constexpr const char* kUsage =
    R"(usage: kestrelux-registration register COMMAND | unregister
       kestrelux-registration --help | --version

Records or removes Kestrelux's uninstaller entry in the machine registry, for the package's
maintainer scripts.

Commands:
  register COMMAND   record COMMAND as the product's uninstall command, with its name, version,
                     publisher and install prefix
  unregister         remove the product's machine registry entries

The registry is $KESTRELUX_MACHINE_REGISTRY (an absolute path), else /etc/kestrelux/registry.
Exit status: 0 on success, 1 on a failure, 2 for a bad command line.
)";

int usage() {
    std::fputs(kSynopsis, stderr);
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    using namespace kestrelux;
    if (const auto code = os::answerHelpOrVersion(argc, argv, "kestrelux-registration", kUsage)) {
        return *code;
    }
    if (argc < 2) {
        return usage();
    }
    const std::string command = argv[1];
    const auto file = os::machineRegistryPath();
    int error = 0;
    if (command == "register" && argc == 3 && argv[2][0] != '\0') {
        install::UninstallEntry entry;
        entry.command = argv[2];
        entry.displayVersion = os::projectVersion();
        // This program lives in <prefix>/libexec/kestrelux.
        const auto folder = install::runningProgramFolder();
        entry.installLocation = folder.empty() ? std::string() : folder.parent_path().parent_path().string();
        if (!install::writeUninstallEntry(file, entry, &error)) {
            std::fprintf(stderr, "kestrelux-registration: could not write %s: %s\n", file.c_str(),
                         std::strerror(error));
            return 1;
        }
        std::printf("kestrelux-registration: the uninstaller is recorded in %s\n", file.c_str());
        return 0;
    }
    if (command == "unregister" && argc == 2) {
        if (!install::removeProductEntries(file, &error)) {
            std::fprintf(stderr, "kestrelux-registration: could not change %s: %s\n", file.c_str(),
                         std::strerror(error));
            return 1;
        }
        std::printf("kestrelux-registration: no entry of Kestrelux is left in %s\n", file.c_str());
        return 0;
    }
    return usage();
}
