#pragma once
// The installer's entry in the machine registry stand-in: the key the tray's "Uninstall Kestrelux..."
// reads, with the command that removes the product. The package's maintainer scripts write it after
// the install and take it away before the removal (through the program kestrelux-registration, so
// the file is only ever written by the registry code).
//
// The machine registry is root's file that every user reads: its folder is made 0755 and the file
// 0644 after every write here (the registry's own writer keeps files private to their owner).

#include <filesystem>
#include <string>

namespace kestrelux::install {

inline constexpr const char* kUninstallKey =
    "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\{9D7AF3F0-D95B-4E80-B652-C4FBCD69AB3D}_is1";
inline constexpr const char* kQuietUninstallValue = "QuietUninstallString";
inline constexpr const char* kUninstallValue = "UninstallString";
// The machine-wide values of the product (the installer's pending-restart values).
inline constexpr const char* kProductKey = "Software\\Kestrelux";

struct UninstallEntry {
    std::string command; // the removal, as the tray splits it: "\"/usr/bin/dpkg\" --remove kestrelux"
    std::string displayName = "Kestrelux";
    std::string displayVersion; // the product's version
    std::string publisher = "Kestrelux";
    std::string installLocation; // the install prefix
};

// Writes the entry (both command values carry `command`). False with *error (errno) on failure.
bool writeUninstallEntry(const std::filesystem::path& registryFile, const UninstallEntry& entry,
                         int* error = nullptr);

// Removes every value of the uninstall key and of the product's machine key; when the file then holds
// nothing else, the file and its lock go too (and its folder, when empty). True when nothing of ours
// is left (also when there was none).
bool removeProductEntries(const std::filesystem::path& registryFile, int* error = nullptr);

} // namespace kestrelux::install
