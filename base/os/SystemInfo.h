#pragma once
// Facts about the machine and the loaded code that crash reports carry: kernel version,
// processor architecture, physical memory, and where the module holding some code lives.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace kestrelux::os {

struct KernelVersion {
    unsigned long major = 0;
    unsigned long minor = 0;
    unsigned long build = 0;
};

// The running kernel's release numbers ("6.1.0-18-amd64" -> 6, 1, 0); nullopt when unknown.
std::optional<KernelVersion> kernelVersion();
// Parses the leading "a.b.c" of a release text; missing parts are 0; nullopt without a number.
std::optional<KernelVersion> parseKernelRelease(const std::string& release);

// The machine name of the processor as the kernel reports it ("x86_64", "aarch64", ...).
std::string machineName();

// Total physical memory in bytes; nullopt when it cannot be read.
std::optional<uint64_t> totalPhysicalMemory();

// The folder (with a trailing '/') of the executable or shared object that contains `address`;
// nullopt when the system cannot tell.
std::optional<std::string> moduleDirectoryOf(const void* address);

// Loads the shared object at `path` unless it is already loaded; false when it is absent or
// cannot be loaded. The object stays loaded for the life of the process.
bool loadLibraryOnce(const std::filesystem::path& path);
// Whether the shared object at `path` is loaded in this process.
bool isLibraryLoaded(const std::filesystem::path& path);

} // namespace kestrelux::os
