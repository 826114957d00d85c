#pragma once
// The source the user last selected through SetCaptureSource: not persisted, shared by the
// handlers (which write it and read it for StartCapture) and the main loop (the deferred change and
// the virtual-device wake). The fields under `mutex` are read and written under it; the
// deferred-change flags belong to the main thread alone.

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace kestrelux::daemon {

struct ConfiguredSource {
    static constexpr int64_t kRetargetDelayMs = 300;

    std::mutex mutex;
    bool chosenApps = false;
    bool input = false;
    std::vector<uint32_t> pids;      // root process ids, no zeros, in request order (at most 16)
    std::map<uint32_t, float> gains; // a process id missing here plays at 1.0
    std::string inputKey;            // "input|<id>", "mix|<id>" or "none", from the source-selection file

    // Main thread only.
    bool retargetPending = false;
    int64_t retargetDueMs = 0; // on the daemon's clock
    bool sourceChanged = false;

    // What a reader takes under the mutex: flags, ids and each id's gain in order (1.0 when absent).
    struct Snapshot {
        bool chosenApps = false;
        bool input = false;
        std::vector<uint32_t> pids;
        std::vector<float> gains;
    };
    Snapshot snapshot() {
        std::lock_guard<std::mutex> lock(mutex);
        Snapshot s{chosenApps, input, pids, {}};
        for (uint32_t pid : pids) {
            const auto it = gains.find(pid);
            s.gains.push_back(it == gains.end() ? 1.0f : it->second);
        }
        return s;
    }
};

} // namespace kestrelux::daemon
