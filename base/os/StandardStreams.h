#pragma once
// The process's standard streams as a long-running program must treat them: descriptors 0-2 that
// may have been closed by whoever started it, and a standard error that may be a pipe nobody reads.

#include <cstddef>

namespace kestrelux::os {

// Opens /dev/null on any of descriptors 0, 1 and 2 that is closed. Called first thing, so a
// program started with "2>&-" never has a file of its own (a lock, a log) land on descriptor 2
// and receive what is meant for standard error.
void ensureStandardDescriptors();

// Lets files and folders the process creates be its user's alone (mode 0600 and 0700), whatever
// the umask it inherited.
void restrictFileCreationMask();

// Writes to standard error without ever waiting. A pipe or terminal is written through a
// descriptor of its own that does not block (the shared one keeps its flags, so the shell that
// started us is not affected); a socket with MSG_DONTWAIT. What cannot be written at once is
// dropped and reported as such.
class StandardErrorWriter {
public:
    enum class Result { Written, Dropped };
    static StandardErrorWriter& instance();

    // Writes the whole record or nothing of it (records up to the pipe's atomic size); the rest of a
    // longer record that no longer fits is dropped.
    Result write(const char* data, std::size_t size);
    // Whether standard error is a terminal (colours make sense).
    bool isTerminal() const { return terminal_; }

private:
    StandardErrorWriter();
    enum class Kind { Plain, Socket, Polled };
    Kind kind_ = Kind::Plain;
    int fd_ = 2;
    bool terminal_ = false;
};

} // namespace kestrelux::os
