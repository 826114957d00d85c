/*
 * Writes the product's uninstall values into a registry file and clears them again. Both
 * directions edit the store inside one RegistryStore::update call and touch permissions or files
 * only after it succeeds. Writing prepares the folder first; removal either deletes a file left
 * without values or opens the remaining one to readers again. The optional error pointer is passed
 * through each step, so it carries the code of the step that failed.
 */
#include "core/install/UninstallEntry.h"

#include "base/os/Registry.h"

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace kestrelux::install {

namespace {

// Registry key names compare without regard to case. Folding only A-Z by hand keeps the result
// independent of the locale; other bytes must match exactly.
bool sameName(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) {
            return false;
        }
    }
    return true;
}

// Every user reads the machine registry: its folder 0755, the file 0644.
bool openToReaders(const std::filesystem::path& file, int* error) {
    const auto folder = file.parent_path();
    if (::chmod(folder.c_str(), 0755) != 0 || ::chmod(file.c_str(), 0644) != 0) {
        if (error) {
            *error = errno;
        }
        return false;
    }
    return true;
}

// An existing folder keeps its mode here. A new one gets an explicit chmod because the umask may
// have narrowed what create_directories made; parents created on the way keep their umask mode.
bool makeReadableFolder(const std::filesystem::path& folder, int* error) {
    std::error_code ec;
    if (std::filesystem::is_directory(folder, ec)) {
        return true;
    }
    std::filesystem::create_directories(folder, ec);
    if (ec) {
        if (error) {
            *error = ec.value();
        }
        return false;
    }
    if (::chmod(folder.c_str(), 0755) != 0) {
        if (error) {
            *error = errno;
        }
        return false;
    }
    return true;
}

} // namespace

bool writeUninstallEntry(const std::filesystem::path& registryFile, const UninstallEntry& entry, int* error) {
    if (!makeReadableFolder(registryFile.parent_path(), error)) {
        return false;
    }
    const bool ok = os::RegistryStore::update(
        registryFile,
        [&](os::RegistryStore& store) {
            return store.setString(kUninstallKey, "DisplayName", entry.displayName) &&
                   store.setString(kUninstallKey, "DisplayVersion", entry.displayVersion) &&
                   store.setString(kUninstallKey, "Publisher", entry.publisher) &&
                   store.setString(kUninstallKey, "InstallLocation", entry.installLocation) &&
                   store.setString(kUninstallKey, kUninstallValue, entry.command) &&
                   store.setString(kUninstallKey, kQuietUninstallValue, entry.command);
        },
        error);
    // The modes come last, so false can also mean that the values were written but a chmod failed.
    return ok && openToReaders(registryFile, error);
}

bool removeProductEntries(const std::filesystem::path& registryFile, int* error) {
    std::error_code ec;
    if (!std::filesystem::exists(registryFile, ec)) {
        return true;
    }
    bool empty = false;
    const bool ok = os::RegistryStore::update(
        registryFile,
        [&](os::RegistryStore& store) {
            // Keys and names are copied out first, so that remove does not change the store while
            // its values are being walked.
            std::vector<std::pair<std::string, std::string>> ours;
            for (const auto& v : store.values()) {
                if (sameName(v.key, kUninstallKey) || sameName(v.key, kProductKey)) {
                    ours.emplace_back(v.key, v.name);
                }
            }
            for (const auto& [key, name] : ours) {
                store.remove(key, name);
            }
            // Taken after the removals and still inside the update, so it describes the content
            // that update leaves.
            empty = store.values().empty();
            return !ours.empty();
        },
        error);
    if (!ok) {
        return false;
    }
    if (empty) {
        // The folder has to come last, since either file would keep it from being removed. Errors
        // here are dropped: the product's values are already gone, and a folder holding other
        // files simply stays.
        std::filesystem::remove(registryFile, ec);
        std::filesystem::remove(registryFile.string() + ".lock", ec);
        std::filesystem::remove(registryFile.parent_path(), ec); // only when empty
        return true;
    }
    return openToReaders(registryFile, error);
}

} // namespace kestrelux::install
