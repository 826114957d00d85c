#pragma once
// Status codes of the kernel layer. Kernel-shaped code reports every outcome as a status and never
// throws: 0 and other values with the top bit clear are success (or information), values with the top
// two bits set are errors, 0x8xxxxxxx are warnings (a size query answered with the size needed).

#include <cstdint>

namespace kestrelux::kernel {

using NTSTATUS = int32_t;

constexpr NTSTATUS makeStatus(uint32_t value) {
    return static_cast<NTSTATUS>(value);
}

inline constexpr NTSTATUS STATUS_SUCCESS = 0;
inline constexpr NTSTATUS STATUS_BUFFER_OVERFLOW = makeStatus(0x80000005u);
inline constexpr NTSTATUS STATUS_UNSUCCESSFUL = makeStatus(0xC0000001u);
inline constexpr NTSTATUS STATUS_NOT_IMPLEMENTED = makeStatus(0xC0000002u);
inline constexpr NTSTATUS STATUS_INVALID_PARAMETER = makeStatus(0xC000000Du);
inline constexpr NTSTATUS STATUS_INVALID_DEVICE_REQUEST = makeStatus(0xC0000010u);
inline constexpr NTSTATUS STATUS_INVALID_VIEW_SIZE = makeStatus(0xC000001Fu);
inline constexpr NTSTATUS STATUS_ACCESS_DENIED = makeStatus(0xC0000022u);
inline constexpr NTSTATUS STATUS_BUFFER_TOO_SMALL = makeStatus(0xC0000023u);
inline constexpr NTSTATUS STATUS_OBJECT_TYPE_MISMATCH = makeStatus(0xC0000024u);
inline constexpr NTSTATUS STATUS_OBJECT_NAME_NOT_FOUND = makeStatus(0xC0000034u);
inline constexpr NTSTATUS STATUS_REVISION_MISMATCH = makeStatus(0xC0000059u);
inline constexpr NTSTATUS STATUS_INSUFFICIENT_RESOURCES = makeStatus(0xC000009Au);
inline constexpr NTSTATUS STATUS_DEVICE_NOT_READY = makeStatus(0xC00000A3u);
inline constexpr NTSTATUS STATUS_NOT_SUPPORTED = makeStatus(0xC00000BBu);
inline constexpr NTSTATUS STATUS_NOT_FOUND = makeStatus(0xC0000225u);
inline constexpr NTSTATUS STATUS_NO_MATCH = makeStatus(0xC0000272u);
inline constexpr NTSTATUS STATUS_WORKING_SET_QUOTA = makeStatus(0xC00000A1u);

constexpr bool NT_SUCCESS(NTSTATUS status) {
    return status >= 0;
}

} // namespace kestrelux::kernel
