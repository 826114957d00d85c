/*
 * Decides whether the runtime folder is usable and which owners its objects may have. Construction
 * stores the folder's verdict once; the check methods turn the stored owners into predicates for
 * opening objects. A refused folder is reported through valid(), so callers test that first.
 */
#include "core/identity/ObjectSecurity.h"

#include "base/os/RuntimeDir.h"

#include <cerrno>

namespace kestrelux::identity {

OwnerTrust OwnerTrust::current() {
    OwnerTrust t;
    t.user = os::effectiveUid();
    return t;
}

bool isTrustedObjectOwner(unsigned ownerUid, const OwnerTrust& trust) {
    return ownerUid == trust.system || ownerUid == trust.user;
}

bool isTrustedReaderOwner(unsigned ownerUid, const OwnerTrust& trust) {
    return isTrustedObjectOwner(ownerUid, trust) ||
           (trust.administrators && ownerUid == *trust.administrators);
}

ObjectSecurity::ObjectSecurity(const os::EnvLookup& env, OwnerTrust trust) : trust_(std::move(trust)) {
    const auto rt = os::ensureRuntimeDirectory(env);
    runtimeDir_ = rt.path;
    valid_ = rt.ok;
    if (!rt.ok) {
        // A failure without an error number becomes EACCES, so errorCode() is nonzero whenever
        // valid() is false.
        errorCode_ = rt.error != 0 ? rt.error : EACCES;
        error_ = rt.message;
    }
}

ObjectSecurity::ObjectSecurity(const std::filesystem::path& runtimeDir, OwnerTrust trust)
    : trust_(std::move(trust)) {
    // Compared with the effective uid, not trust.user, so injected owners don't change whose
    // folder is accepted.
    const auto rt = os::checkOwnedDirectory(runtimeDir, os::effectiveUid());
    runtimeDir_ = runtimeDir;
    valid_ = rt.ok;
    if (!rt.ok) {
        errorCode_ = rt.error != 0 ? rt.error : EACCES;
        error_ = rt.message;
    }
}

os::OwnerCheck ObjectSecurity::creatorCheck() const {
    // Captures a copy, so the predicate may outlive this object.
    return [trust = trust_](unsigned uid) { return isTrustedObjectOwner(uid, trust); };
}

os::OwnerCheck ObjectSecurity::readerCheck() const {
    return [trust = trust_](unsigned uid) { return isTrustedReaderOwner(uid, trust); };
}

} // namespace kestrelux::identity
