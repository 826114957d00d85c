/*
 * Works out the event folder afresh from the given environment lookup on every call, keeping no
 * result between calls.
 */
#include "core/eventlog/EventLogFolder.h"

#include "core/identity/DataFolder.h"

namespace kestrelux::eventlog {

std::filesystem::path eventLogDirectory(const os::EnvLookup& env) {
    if (auto folder = os::absolutePathFromEnv(env, kEventLogDirVariable)) {
        return *folder;
    }
    return identity::appDataDirectory(env) / kEventsFolderName;
}

} // namespace kestrelux::eventlog
