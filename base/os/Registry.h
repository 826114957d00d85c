#pragma once
// The registry stand-in: typed values under backslash-separated keys, in two text files.
//
//   per-user   $XDG_CONFIG_HOME/Kestrelux/registry, else ~/.config/Kestrelux/registry
//   machine    $KESTRELUX_MACHINE_REGISTRY, else /etc/kestrelux/registry (read only for us)
//
// File format (UTF-8, one value per line, '#' starts a comment line):
//
//   <key> TAB <value name> TAB <type> TAB <data>
//
// with the types "sz" (text; backslash, TAB, CR and LF written as \\ \t \r \n), "dword" (unsigned
// 32-bit decimal) and "qword" (unsigned 64-bit decimal). Keys and value names compare ignoring ASCII
// letter case, as registry names do. The reader is defensive: an unreadable, oversized or
// non-regular file reads as empty, and a malformed line is skipped without affecting the others.
// A value that is absent, or of another type than asked for, reads as nullopt ("not readable").
// Writes replace the file atomically (temporary file, fsync, rename), so a reader sees the old or
// the new content, never a mix.

#include "base/os/Env.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrelux::os {

enum class RegistryType : uint32_t { String = 1, U32 = 4, U64 = 11 };

struct RegistryValue {
    std::string key;  // as first written, e.g. "Software\Kestrelux"
    std::string name; // value name; empty = the key's default value
    RegistryType type = RegistryType::String;
    std::string text;    // String
    uint64_t number = 0; // U32, U64
};

class RegistryStore {
public:
    // Largest file the reader accepts, and longest line.
    static constexpr uint64_t kMaxFileBytes = 1 << 20;
    static constexpr size_t kMaxLineBytes = 32 * 1024;

    RegistryStore() = default;
    explicit RegistryStore(std::filesystem::path file) : file_(std::move(file)) {}

    // Reads `file`; a missing or unreadable file gives an empty store bound to that path.
    static RegistryStore load(const std::filesystem::path& file);
    // Parses file content (the same rules as load); `rejected` receives the count of skipped lines.
    static std::vector<RegistryValue> parse(std::string_view content, size_t* rejected = nullptr);
    // The file content for `values`.
    static std::string serialize(const std::vector<RegistryValue>& values);

    const std::filesystem::path& file() const { return file_; }
    const std::vector<RegistryValue>& values() const { return values_; }
    // Lines the last load skipped as malformed.
    size_t rejectedLines() const { return rejected_; }

    std::optional<std::string> readString(std::string_view key, std::string_view name) const;
    std::optional<uint32_t> readU32(std::string_view key, std::string_view name) const;
    std::optional<uint64_t> readU64(std::string_view key, std::string_view name) const;

    // Sets a value (replacing one of the same key and name, whatever its type). Keys and names may
    // not contain TAB, CR or LF, and nothing may hold a NUL byte or make a line longer than
    // kMaxLineBytes (the reader would skip it); such a call is refused (false).
    bool setString(std::string_view key, std::string_view name, std::string_view value);
    bool setU32(std::string_view key, std::string_view name, uint32_t value);
    bool setU64(std::string_view key, std::string_view name, uint64_t value);
    // Removes a value; true when there was one.
    bool remove(std::string_view key, std::string_view name);

    // Writes the store to its file atomically, creating the folder (mode 0700) first. On failure
    // the file keeps its previous content and *error receives errno.
    bool save(int* error = nullptr) const;

    // Read-modify-write under an exclusive lock on "<file>.lock", so that two processes changing
    // different values of the same file both keep their change. `change` returns false to write
    // nothing. True when the change was written (or none was asked for); false, with the file
    // untouched, when the file is there but cannot be read.
    static bool update(const std::filesystem::path& file, const std::function<bool(RegistryStore&)>& change,
                       int* error = nullptr);

private:
    const RegistryValue* find(std::string_view key, std::string_view name) const;
    bool set(RegistryValue value);

    std::filesystem::path file_;
    std::vector<RegistryValue> values_;
    size_t rejected_ = 0;
};

// Where the stores live (see the top of this file). Only absolute environment paths count.
std::filesystem::path userRegistryPath(const EnvLookup& env = processEnv());
std::filesystem::path machineRegistryPath(const EnvLookup& env = processEnv());

inline RegistryStore userRegistry(const EnvLookup& env = processEnv()) {
    return RegistryStore::load(userRegistryPath(env));
}
inline RegistryStore machineRegistry(const EnvLookup& env = processEnv()) {
    return RegistryStore::load(machineRegistryPath(env));
}

} // namespace kestrelux::os
