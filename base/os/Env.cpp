/*
 * Reads settings from an injectable lookup and finds the user's home folder. The lookup from
 * processEnv goes to the real environment on each call, so later changes to a variable are seen.
 */
#include "base/os/Env.h"

#include <cstdlib>
#include <pwd.h>
#include <unistd.h>
#include <vector>

namespace kestrelux::os {

std::optional<std::string> envVar(const std::string& name) {
    if (const char* v = std::getenv(name.c_str())) {
        return std::string(v);
    }
    return std::nullopt;
}

EnvLookup processEnv() {
    return [](const std::string& name) { return envVar(name); };
}

std::optional<std::filesystem::path> absolutePathFromEnv(const EnvLookup& env, const std::string& name) {
    auto value = env(name);
    if (!value || value->empty()) {
        return std::nullopt;
    }
    std::filesystem::path p(*value);
    if (!p.is_absolute()) {
        return std::nullopt;
    }
    return p;
}

std::filesystem::path homeDirectory(const EnvLookup& env) {
    if (auto home = absolutePathFromEnv(env, "HOME")) {
        return *home;
    }
    // Scratch space for the strings of the password entry. pw_dir points into it, so the returned
    // path is built before the buffer goes away.
    std::vector<char> buf(16384);
    struct passwd pw {};
    struct passwd* result = nullptr;
    // getpwuid_r also returns 0 when the user has no entry; only a null result tells the two
    // apart.
    if (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &result) == 0 && result && result->pw_dir &&
        result->pw_dir[0] == '/') {
        return result->pw_dir;
    }
    return "/";
}

uint32_t currentProcessId() {
    return static_cast<uint32_t>(::getpid());
}

unsigned effectiveUid() {
    return static_cast<unsigned>(::geteuid());
}

} // namespace kestrelux::os
