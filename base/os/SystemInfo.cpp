/*
 * Answers questions about the running system: kernel version, machine type, memory size, and where
 * modules lie or whether they are loaded. The functions keep no state of their own; each asks the
 * kernel or the dynamic loader anew and reports failure through an empty or false result.
 */
#include "base/os/SystemInfo.h"

#include <cstdlib>
#include <dlfcn.h>
#include <sys/sysinfo.h>
#include <sys/utsname.h>

namespace kestrelux::os {

std::optional<KernelVersion> parseKernelRelease(const std::string& release) {
    unsigned long parts[3] = {0, 0, 0};
    std::size_t pos = 0;
    for (int i = 0; i < 3; ++i) {
        // The digit test comes before strtoul, which would also accept blanks and signs. A missing
        // first number rejects the text; later ones stay 0, so "6.8-rc1" gives 6, 8, 0.
        if (pos >= release.size() || release[pos] < '0' || release[pos] > '9') {
            if (i == 0) {
                return std::nullopt;
            }
            break;
        }
        char* end = nullptr;
        parts[i] = std::strtoul(release.c_str() + pos, &end, 10);
        pos = static_cast<std::size_t>(end - release.c_str());
        if (pos >= release.size() || release[pos] != '.') {
            break;
        }
        ++pos;
    }
    return KernelVersion{parts[0], parts[1], parts[2]};
}

std::optional<KernelVersion> kernelVersion() {
    struct utsname u {};
    if (::uname(&u) != 0) {
        return std::nullopt;
    }
    return parseKernelRelease(u.release);
}

std::string machineName() {
    struct utsname u {};
    if (::uname(&u) != 0) {
        return {};
    }
    return u.machine;
}

std::optional<uint64_t> totalPhysicalMemory() {
    struct sysinfo info {};
    if (::sysinfo(&info) != 0) {
        return std::nullopt;
    }
    // totalram counts units of mem_unit bytes, and is widened before the product: 262144 units of
    // 4096 make 1073741824 bytes.
    return static_cast<uint64_t>(info.totalram) * info.mem_unit;
}

std::optional<std::string> moduleDirectoryOf(const void* address) {
    Dl_info info{};
    if (::dladdr(address, &info) == 0 || !info.dli_fname || !info.dli_fname[0]) {
        return std::nullopt;
    }
    std::string name = info.dli_fname;
    if (name.find('/') == std::string::npos) {
        // The main program is reported by the name it was started with; ask the kernel instead.
        std::error_code ec;
        name = std::filesystem::read_symlink("/proc/self/exe", ec).string();
        if (ec || name.empty()) {
            return std::nullopt;
        }
    }
    const auto slash = name.rfind('/');
    if (slash == std::string::npos) {
        return std::nullopt;
    }
    // Keeps the trailing slash, so a file name can be appended directly: "/usr/lib/libx.so" gives
    // "/usr/lib/".
    return name.substr(0, slash + 1);
}

bool isLibraryLoaded(const std::filesystem::path& path) {
    // RTLD_NOLOAD yields a handle only if the library is already resident, so asking never loads
    // it.
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (!handle) {
        return false;
    }
    ::dlclose(handle); // drops only the reference RTLD_NOLOAD just took
    return true;
}

bool loadLibraryOnce(const std::filesystem::path& path) {
    if (isLibraryLoaded(path)) {
        return true;
    }
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) {
        return false;
    }
    // The handle is not kept, so this reference is never dropped here and the library stays
    // loaded; later calls return early above.
    return ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL) != nullptr;
}

} // namespace kestrelux::os
