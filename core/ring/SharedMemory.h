#pragma once
// Opening the ring sections: the daemon creates or reopens them, readers open the daemon's.
//
// A section is the file `<runtime folder>/<name>` (com.kestrelux.audio, com.kestrelux.mic), created
// owner-only and mapped shared, 0xC0100 bytes. An existing file is examined with fstat before it is
// mapped: a regular file of exactly the section's size whose owner passes the owner test, or nothing.

#include "base/os/MappedFile.h"
#include "core/identity/ObjectSecurity.h"

#include <cstdint>
#include <string>

namespace kestrelux::ring {

struct SharedMemoryOpen {
    os::MappedFile mapping;     // invalid on failure
    bool reopened = false;      // a version-6 header was found and reset for reopening
    uint32_t slotMaskFound = 0; // the reader-slot mask as found, before the reset
    uint32_t streamCountFound = 0;
    int error = 0;       // errno of the failing step
    std::string message; // why it failed

    bool ok() const { return mapping.valid(); }
    void* view() const { return mapping.data(); }
};

// The daemon's open: creates the section, or keeps an existing one whose owner is trusted
// (`isTrustedObjectOwner`). A header that already holds version 6 outlived its daemon and is reset
// for reopening; anything else is initialised. Fails when `security` is not valid.
SharedMemoryOpen openSharedMemory(const identity::ObjectSecurity& security, const char* name);

// A reader's open of an existing section, read and write (readers move their positions and stamps),
// when its owner passes `isTrustedReaderOwner`. Invalid mapping on failure, with *error filled.
os::MappedFile openSharedMemoryReader(const identity::ObjectSecurity& security, const char* name,
                                      os::MappedFile::Error* error = nullptr);

// Unmaps the view; the section stays for whoever else holds it.
inline void closeSharedMemory(os::MappedFile& mapping) {
    mapping.close();
}

} // namespace kestrelux::ring
