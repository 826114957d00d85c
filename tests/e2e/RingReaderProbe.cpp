// A ring reader in a process of its own, reading the daemon's plug-in ring the way a real reader does,
// for the tests that cut the ring short under it:
//
//   kx-ring-reader-probe plugin STATUS STOP   the plug-in's reader: its own opening of the ring
//                                             (openSharedMemoryReader), a reader slot, and every
//                                             10 ms a block of 480 stereo frames through the live
//                                             ring view the audio callback uses (live::ShmSlotRing),
//                                             with the header's format and heartbeat
//   kx-ring-reader-probe level STATUS STOP    the tray's level monitor (its thread, opening, slot
//                                             and device-ring keeper), read every 10 ms
//
// Both rewrite STATUS (atomically) every 10 ms: "passes P bytes B peak K attached A", where B is what
// the plug-in reader got and K the level monitor's left peak in thousandths (the other mode writes
// 0). They end with exit 0 when the file STOP appears; a reader the ring's shortening kills ends with
// SIGBUS instead.

#include "base/os/Files.h"
#include "core/identity/NamedObjects.h"
#include "core/identity/ObjectSecurity.h"
#include "core/ring/SharedAudioBuffer.h"
#include "core/ring/SharedMemory.h"
#include "plugin/live/LiveRing.h"
#include "tray/recording/LevelMonitor.h"
#include "tray/state/AppState.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

using namespace kestrelux;
namespace fs = std::filesystem;

namespace {

void writeStatus(const fs::path& file, uint64_t passes, uint64_t bytes, int peak, bool attached) {
    const std::string text = "passes " + std::to_string(passes) + " bytes " + std::to_string(bytes) +
                             " peak " + std::to_string(peak) + " attached " + (attached ? "1" : "0") + "\n";
    os::writeFileAtomically(file, text);
}

int runPlugin(const fs::path& status, const fs::path& stop) {
    const identity::ObjectSecurity security;
    os::MappedFile ring;
    uint64_t passes = 0;
    while (!(ring = ring::openSharedMemoryReader(security, identity::kPluginRingName)).valid()) {
        if (fs::exists(stop))
            return 0;
        writeStatus(status, ++passes, 0, 0, false);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    void* view = ring.data();
    std::atomic<int> slot{ring::SharedAudioBuffer::claimConsumerSlot(view)};
    if (slot < 0) {
        std::fprintf(stderr, "probe: no reader slot\n");
        return 3;
    }
    std::vector<float> block(480 * 2);
    uint64_t bytes = 0;
    while (!fs::exists(stop)) {
        // What the audio callback looks at every block: the format, the heartbeat, the audio.
        const auto format = ring::SharedAudioBuffer::format(view);
        (void)ring::SharedAudioBuffer::heartbeat(view);
        live::ShmSlotRing live(view, static_cast<uint32_t>(slot.load()));
        if (format && live.available() > 0) {
            bytes += live.read(block.data(), block.size() * sizeof(float));
        }
        writeStatus(status, ++passes, bytes, 0, true);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ring::SharedAudioBuffer::releaseConsumerSlot(view, slot);
    return 0;
}

int runLevel(const fs::path& status, const fs::path& stop) {
    tray::AppState state;
    state.levelsWantedUntil = std::chrono::steady_clock::time_point::max(); // a meter on the screen
    tray::LevelMonitorOptions options;
    options.attachRetry = std::chrono::milliseconds(100);
    tray::LevelMonitor monitor(state, options);
    uint64_t passes = 0;
    while (!fs::exists(stop)) {
        float peak = 0.0f;
        {
            std::lock_guard<std::recursive_mutex> lock(state.lock);
            peak = state.peakLeft;
        }
        writeStatus(status, ++passes, 0, static_cast<int>(peak * 1000.0f),
                    monitor.attached() && monitor.slot() >= 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: kx-ring-reader-probe plugin|level STATUS STOP\n");
        return 2;
    }
    const std::string mode = argv[1];
    if (mode == "plugin")
        return runPlugin(argv[2], argv[3]);
    if (mode == "level")
        return runLevel(argv[2], argv[3]);
    return 2;
}
