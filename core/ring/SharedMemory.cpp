/*
 * Opens a ring section for either side and reports failure through error codes and text. Both
 * openers refuse an invalid ObjectSecurity first, then ask MappedFile for the same fixed size with
 * their own owner check. The daemon's path goes on to prepare the header, while the reader's path
 * leaves it untouched.
 */
#include "core/ring/SharedMemory.h"

#include "core/ring/SharedAudioBuffer.h"

#include <cerrno>

namespace kestrelux::ring {

SharedMemoryOpen openSharedMemory(const identity::ObjectSecurity& security, const char* name) {
    SharedMemoryOpen out;
    if (!security.valid()) {
        // EACCES stands in when no code was recorded, so this failure never carries error 0.
        out.error = security.errorCode() != 0 ? security.errorCode() : EACCES;
        out.message = "no usable runtime folder: " + security.error();
        return out;
    }
    os::MappedFile::Error err;
    out.mapping =
        os::MappedFile::open(security.objectPath(name), kRingSectionSize, os::MappedFile::Mode::CreateOrOpen,
                             os::MappedFile::Access::ReadWrite, security.creatorCheck(), &err);
    if (!out.mapping.valid()) {
        out.error = err.code;
        out.message = err.message;
        return out;
    }
    void* view = out.mapping.data();
    // A section found on disk with another version takes the same path as a new one and gets a
    // fresh header.
    if (!out.mapping.created() && SharedAudioBuffer::version(view) == kRingVersion) {
        out.reopened = true;
        // Both values are read ahead of the reset, so they describe what was there before it.
        out.slotMaskFound = SharedAudioBuffer::slotMask(view);
        out.streamCountFound = SharedAudioBuffer::streamCount(view);
        SharedAudioBuffer::resetForReopen(view);
    } else {
        SharedAudioBuffer::initHeader(view);
    }
    return out;
}

os::MappedFile openSharedMemoryReader(const identity::ObjectSecurity& security, const char* name,
                                      os::MappedFile::Error* error) {
    if (!security.valid()) {
        if (error) {
            error->code = security.errorCode() != 0 ? security.errorCode() : EACCES;
            error->message = "no usable runtime folder: " + security.error();
        }
        return {};
    }
    return os::MappedFile::open(security.objectPath(name), kRingSectionSize,
                                os::MappedFile::Mode::OpenExisting, os::MappedFile::Access::ReadWrite,
                                security.readerCheck(), error);
}

} // namespace kestrelux::ring
