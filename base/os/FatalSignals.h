#pragma once
// Last words of a crashing process: handlers for the fatal signals and the few async-signal-safe
// helpers such a handler may use (write a prepared file, format a number, read the wall clock).
// Everything a handler needs is prepared beforehand; the handler itself only writes.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>

namespace kestrelux::os {

// Runs once per process, on the thread that received the first fatal signal.
using FatalSignalCallback = void (*)(int signal);

// Installs `callback` for SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGSYS and SIGTRAP and gives
// the calling thread an alternate signal stack (so a stack overflow can still be reported). After
// the callback the signal's previous disposition is put back and the signal raised again, so the
// process ends as it would have without us (or the previous handler runs). Installing again only
// replaces the callback. False when a disposition could not be changed.
bool installFatalSignalHandlers(FatalSignalCallback callback);
// Gives the calling thread an alternate signal stack of its own, when it has none, kept until the
// thread ends: a fatal signal from a stack overflow on this thread then still reaches the handler
// (which runs on that stack) instead of killing the process without a word. False when no stack
// could be set.
bool useAlternateSignalStackOnThisThread();

// Puts back the dispositions that install found; nothing when not installed.
void removeFatalSignalHandlers();
bool fatalSignalHandlersInstalled();

// "SIGSEGV", "SIGBUS", ... for the fatal signals, "signal" for any other. Async-signal-safe.
const char* fatalSignalName(int signal);

// Writes `value` in decimal into `out` (no terminator); returns the number of characters, 0 when
// `capacity` is too small. Async-signal-safe.
std::size_t formatDecimal(char* out, std::size_t capacity, int64_t value);

// Milliseconds since 1970-01-01 UTC. Async-signal-safe.
int64_t wallClockMillisSignalSafe();

// An open descriptor of a folder, so a handler can create files in it without resolving a path.
class DirectoryHandle {
public:
    DirectoryHandle() = default;
    ~DirectoryHandle();
    DirectoryHandle(const DirectoryHandle&) = delete;
    DirectoryHandle& operator=(const DirectoryHandle&) = delete;

    bool open(const std::filesystem::path& folder);
    void close();
    int fd() const { return fd_; }

private:
    int fd_ = -1;
};

// Creates `tmpName` in the folder, writes the parts one after the other, then renames it to
// `finalName`, so a reader sees the whole file or none. Async-signal-safe.
bool writeFileInFolderSignalSafe(int folderFd, const char* tmpName, const char* finalName,
                                 const std::string_view* parts, std::size_t count);

} // namespace kestrelux::os
