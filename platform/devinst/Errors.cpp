/*
 * Keeps a last-error code for each thread and translates errno values into the layer's codes.
 * Reading the code does not clear it, so it stands until the same thread sets another.
 */
#include "platform/devinst/Errors.h"

#include <cerrno>

namespace kestrelux::devinst {

namespace {
thread_local uint32_t tlsLastError = 0;
} // namespace

uint32_t lastError() {
    return tlsLastError;
}

void setLastError(uint32_t code) {
    tlsLastError = code;
}

uint32_t fromErrno(int e) {
    switch (e) {
    // A failure that left errno at 0 still has to read as a failure, so it does not become
    // Success.
    case 0:
        return err::GenFailure;
    case ENOENT:
        return err::FileNotFound;
    case ENOTDIR:
        return err::PathNotFound;
    case EACCES:
    case EPERM:
        return err::AccessDenied;
    case ENOMEM:
        return err::NotEnoughMemory;
    case EROFS:
        return err::WriteProtect;
    case ENOSPC:
    case EDQUOT:
        return err::DiskFull;
    case ENAMETOOLONG:
        return err::FilenameTooLong;
    case EFBIG:
        return err::FileTooLarge;
    case EINVAL:
        return err::InvalidParameter;
    default:
        return err::GenFailure;
    }
}

} // namespace kestrelux::devinst
