#pragma once
// A named, manual-reset flag shared between processes: the stand-in for a named event that one
// process sets and another polls (the daemon's quit request). It is a small mapped file holding
// one atomic word.

#include "base/os/MappedFile.h"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>

namespace kestrelux::os {

class SharedFlag {
public:
    static constexpr std::size_t kFileSize = 64;

    // Creates the flag, or reopens a leftover one, and resets it: a "set" left behind by a process
    // that died must not act on the new owner. Returns nullptr on failure (*error filled).
    static std::unique_ptr<SharedFlag> create(const std::filesystem::path& path,
                                              MappedFile::Error* error = nullptr);
    // Opens an existing flag (the side that sets it). Returns nullptr when it does not exist or is
    // not trustworthy.
    static std::unique_ptr<SharedFlag> open(const std::filesystem::path& path,
                                            MappedFile::Error* error = nullptr);

    // Whether the flag's file is still the one at its name (the runtime folder may have been emptied).
    MappedFile::PathState pathState() const { return file_.pathState(); }

    bool isSet() const;
    void set();
    void reset();

private:
    explicit SharedFlag(MappedFile file) : file_(std::move(file)) {}
    std::atomic_ref<uint32_t> word() const;
    MappedFile file_;
};

} // namespace kestrelux::os
