/*
 * Answers --help and --version by scanning the arguments in order and printing at the first match,
 * with the version text fixed when the program is built.
 */
#include "base/os/ProgramOptions.h"

#include <cstdio>
#include <cstring>

#ifndef KX_PROJECT_VERSION
#error "KX_PROJECT_VERSION is defined by the build from the project's version"
#endif

namespace kestrelux::os {

const char* projectVersion() {
    return KX_PROJECT_VERSION;
}

std::string versionLine(std::string_view program) {
    return std::string(program) + " " + projectVersion();
}

std::optional<int> answerHelpOrVersion(int argc, const char* const* argv, std::string_view program,
                                       std::string_view usage) {
    for (int i = 1; i < argc && argv[i] != nullptr; ++i) {
        const char* arg = argv[i];
        // What follows "--" is an operand, so a later --help is not taken as an option.
        if (std::strcmp(arg, "--") == 0) {
            break;
        }
        if (std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "-h") == 0) {
            std::fwrite(usage.data(), 1, usage.size(), stdout);
            // stdout may be buffered, so a full disk can show up only at this flush; the exit code
            // is then 1.
            return std::fflush(stdout) == 0 ? 0 : 1;
        }
        if (std::strcmp(arg, "--version") == 0) {
            std::printf("%s\n", versionLine(program).c_str());
            return std::fflush(stdout) == 0 ? 0 : 1;
        }
    }
    return std::nullopt;
}

} // namespace kestrelux::os
