#pragma once
// Process trees from the process table (os::readProcess): which processes descend from a given one. Used to
// pick the application streams of a process tree; a tree is the root and every process whose chain
// of parents reaches it.

#include <cstdint>
#include <filesystem>
#include <optional>

namespace kestrelux::audio::pulse {

// Whether `pid` is `root` or one of its descendants. Walks at most 64 parents; a process that cannot
// be read ends the walk (it belongs to the tree only when it is the root itself). Pid 0 belongs to
// no tree.
bool inProcessTree(uint32_t pid, uint32_t root, const std::filesystem::path& procRoot = "/proc");

// Whether process `pid` has child processes now. True also when that cannot be told (no such
// process in `procRoot`, or a kernel without the task children lists): callers take a child as
// possible then.
bool hasChildProcesses(uint32_t pid, const std::filesystem::path& procRoot = "/proc");

// Whether a tree rooted at `root` may play through a backend that opens no playback streams of its
// own: any tree but this very process's, and this process's once it has children.
bool treeMayPlay(uint32_t root, const std::filesystem::path& procRoot = "/proc");

// A process id as a string from outside (a stream property): decimal digits only, 1 to 2^22.
std::optional<uint32_t> parseProcessId(const char* text);

} // namespace kestrelux::audio::pulse
