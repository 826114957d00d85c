#pragma once
// Shared mappings that another process can cut short.
//
// A file mapped MAP_SHARED stays mapped when someone truncates it, but every access past its new end
// raises SIGBUS, which ends the process: the daemon in its main loop or capture thread, a plug-in in
// the host's audio callback, the tray, the virtual device's host. Any process of the user (or root)
// can truncate a ring file in the runtime folder at any moment, so no check made before an access
// can rule the fault out.
//
// Every shared mapping of ours is registered here (MappedFile and SectionFile do it themselves). A
// SIGBUS at an address inside one is repaired where it happens, and the faulting access then simply
// runs again:
//   - a mapping opened for writing gives its file its full size back (fallocate, else ftruncate); the
//     pages that were cut come back as zeros, for every process that maps the file;
//   - when that is not possible (a read-only mapping, a full filesystem), the range is replaced by
//     private zero pages: the process goes on with a detached copy, and its owner sees
//     `mappingDetached` and can map the file again (`reattachMapping`).
// A file cut again and again is mended again and again: an access goes through as soon as no cut
// falls between its repair and its retry.
// Any other SIGBUS goes to whatever handled it before (the crash reporter, or the default action).
// Registration costs nothing on the paths that read and write the mapping.

#include <csignal>
#include <cstddef>
#include <cstdint>

namespace kestrelux::os {

// Registers [base, base + size), mapped shared from `fd` with `prot` (PROT_READ, optionally
// PROT_WRITE). The descriptor is duplicated; the caller keeps its own. The first registration
// installs the process's SIGBUS handler. False when the table of guarded mappings is full (the
// mapping then works, unguarded).
bool guardMapping(void* base, std::size_t size, int fd, int prot);
// Forgets the mapping at `base`; call it before unmapping. Nothing when it is not registered.
void unguardMapping(const void* base);

// Whether the mapping at `base` was replaced by private zero pages.
bool mappingDetached(const void* base);
// Faults repaired in the mapping at `base` since it was registered (detachment included).
uint64_t mappingRepairs(const void* base);
// Maps the file again over the detached range (the file is first given its size back). 0, or the
// errno of the failing step; EINVAL when `base` is not a guarded mapping.
int reattachMapping(const void* base);

// Faults repaired in this process so far (both kinds), and of them the detachments.
uint64_t mappingFaultsRepaired();
uint64_t mappingDetachments();

// For other SIGBUS handlers of this process (the fatal-signal handler): repairs a fault inside a
// guarded mapping and returns true, so the handler returns and the access runs again. False for
// anything else. Async-signal-safe.
bool repairMappingFault(int signal, const siginfo_t* info);

} // namespace kestrelux::os
