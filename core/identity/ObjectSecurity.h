#pragma once
// Security of the named objects every program shares: the control socket, the mapped sections (the
// two audio rings, the input-status block), the single-instance locks and the quit flag.
//
// Each of them is a file created owner-only (mode 0600) inside the checked per-user runtime folder
// (mode 0700, a real directory owned by this user). A process that finds such an object already
// there, or opens one it did not create, first checks who owns it, so that another account cannot
// plant an object under the same name:
//
//   - a creator that finds a section already there keeps it only when its owner is this user or
//     root (root stands for the local system account): `isTrustedObjectOwner`;
//   - a process opening a section the daemon created also accepts the administrators' owner, which
//     a daemon running with raised rights leaves behind: `isTrustedReaderOwner`. Linux has no such
//     owner of its own (a daemon with raised rights runs as root), so it exists only when injected.

#include "base/os/Env.h"
#include "base/os/MappedFile.h"

#include <filesystem>
#include <optional>
#include <string>

namespace kestrelux::identity {

// The owners an object may have.
struct OwnerTrust {
    unsigned user = 0;                      // the current user (effective uid)
    unsigned system = 0;                    // the local system account: root
    std::optional<unsigned> administrators; // none on Linux; tests inject one
    // This process's view: its effective uid, root, no administrators' owner.
    static OwnerTrust current();
};

// True when `ownerUid` is the local system account or the current user.
bool isTrustedObjectOwner(unsigned ownerUid, const OwnerTrust& trust = OwnerTrust::current());
// True when `isTrustedObjectOwner` holds or the owner is the administrators' owner.
bool isTrustedReaderOwner(unsigned ownerUid, const OwnerTrust& trust = OwnerTrust::current());

class ObjectSecurity {
public:
    // Mode of every named object a program creates.
    static constexpr unsigned kObjectMode = 0600;

    // Locates, creates when missing and checks the runtime folder of `env`.
    explicit ObjectSecurity(const os::EnvLookup& env = os::processEnv(),
                            OwnerTrust trust = OwnerTrust::current());
    // Uses `runtimeDir`, which must be a real directory owned by this process's user.
    ObjectSecurity(const std::filesystem::path& runtimeDir, OwnerTrust trust);

    // False when the runtime folder is missing or not this user's: then nothing is created or opened.
    bool valid() const { return valid_; }
    // Why the folder was refused (empty when valid).
    const std::string& error() const { return error_; }
    int errorCode() const { return errorCode_; }

    const std::filesystem::path& runtimeDir() const { return runtimeDir_; }
    std::filesystem::path objectPath(const char* name) const { return runtimeDir_ / name; }
    const OwnerTrust& trust() const { return trust_; }

    // Owner checks to hand to `os::MappedFile::open`.
    os::OwnerCheck creatorCheck() const;
    os::OwnerCheck readerCheck() const;

private:
    void checkFolder(const std::filesystem::path& dir);

    OwnerTrust trust_;
    std::filesystem::path runtimeDir_;
    bool valid_ = false;
    int errorCode_ = 0;
    std::string error_;
};

} // namespace kestrelux::identity
