#pragma once
// Environment access. Paths taken from the environment are only trusted when absolute; an empty
// or relative value is treated as unset, so a stray "FOO=." can never redirect files into the
// current working directory.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace kestrelux::os {

// Reads one variable of the process environment; nullopt when unset.
std::optional<std::string> envVar(const std::string& name);

// A source of environment values, so callers can be tested without touching the real environment.
using EnvLookup = std::function<std::optional<std::string>(const std::string&)>;
EnvLookup processEnv();

// The variable as an absolute path, or nullopt when unset, empty or relative.
std::optional<std::filesystem::path> absolutePathFromEnv(const EnvLookup& env, const std::string& name);

// The user's home folder: $HOME when absolute, else the password database entry.
std::filesystem::path homeDirectory(const EnvLookup& env = processEnv());

// Effective user id of this process.
unsigned effectiveUid();

// This process's id.
uint32_t currentProcessId();

} // namespace kestrelux::os
