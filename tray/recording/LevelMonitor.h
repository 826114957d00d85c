#pragma once
// The tray's level meters: a thread ("Level Monitor") that maps the plug-in ring through an opening
// of its own, reads the newest audio through a reader slot of its own and publishes the peaks of the
// first two channels into AppState (peakLeft, peakRight, ringSampleRate); the peaks fall to 0 when
// no audio arrives for 50 ms. It reads only while a meter on the screen wants the levels
// (AppState::wantLevels); then it wakes at the pace the audio arrives (every 20 ms while it flows,
// every 50 ms while it does not), never polling faster than the daemon writes. Otherwise it reads
// nothing and only keeps its slot's lease, the device ring and the watch on the daemon's heartbeat,
// once a second; a meter that shows again wakes it, and it claims its slot anew so the meter starts at
// the newest audio. When the daemon's heartbeat in the header stops for 5 s it re-attaches (a new
// opening, a new slot, the old slot given back). A monitor without a slot (all fifteen taken) claims
// again on later passes.
//
// The same thread keeps the device ring (DeviceRingKeeper): once the ring exists it holds a read-only
// opening of it, checked for its owner, so the section a running stream of the virtual input device
// has mapped is the one a restarted daemon reopens.
#include "base/os/Env.h"
#include "base/os/MappedFile.h"
#include "core/identity/ObjectSecurity.h"
#include "tray/state/AppState.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace kestrelux::tray {

class DeviceRingKeeper {
public:
    DeviceRingKeeper(const identity::ObjectSecurity& security, std::chrono::milliseconds retry);
    // Tries to open the device ring when not yet held and the retry time has come. True once held.
    bool tick(std::chrono::steady_clock::time_point now);
    bool holding() const { return ring_.valid(); }
    void release() { ring_.close(); }

private:
    const identity::ObjectSecurity& security_;
    std::chrono::milliseconds retry_;
    std::chrono::steady_clock::time_point nextTry_{};
    os::MappedFile ring_;
};

struct LevelMonitorOptions {
    os::EnvLookup env = os::processEnv();
    std::chrono::milliseconds attachRetry{1000};
    std::chrono::milliseconds heartbeatTimeout{5000};
    std::chrono::milliseconds keeperRetry{2000};
    std::chrono::milliseconds fallToZero{50};
    // The wait between passes while audio flows: each pass takes everything the daemon wrote since
    // the last (a few of its 10 ms blocks) and publishes the peak of it, faster than any meter
    // repaints.
    std::chrono::milliseconds flowWait{20};
    // The wait between passes while nothing arrives (no capture, or the daemon gone).
    std::chrono::milliseconds idleWait{50};
    // The wait between passes while no meter wants the levels (the lease lasts 60 s, the heartbeat
    // is judged after 5 s).
    std::chrono::milliseconds restWait{1000};
};

class LevelMonitor {
public:
    static constexpr std::size_t kReadBytes = 4096;

    // Starts the thread.
    explicit LevelMonitor(AppState& state, LevelMonitorOptions options = {});
    // Asks the thread to exit, wakes it and waits for it.
    ~LevelMonitor();
    LevelMonitor(const LevelMonitor&) = delete;
    LevelMonitor& operator=(const LevelMonitor&) = delete;

    // For tests and status: the slot held (-1 none), re-attachments so far, whether the device ring is held.
    int slot() const { return slot_.load(); }
    int reattachCount() const { return reattaches_.load(); }
    bool holdingDeviceRing() const { return holdingDevice_.load(); }
    bool attached() const { return attached_.load(); }
    // Passes of the thread so far (each one a wake-up).
    uint64_t passes() const { return passes_.load(); }
    // Whether it reads the ring now (a meter wants the levels).
    bool reading() const { return reading_.load(); }

private:
    void run();
    // The thread's work: attach to the ring, then one pass per wake-up until asked to exit.
    void body();

    // What the thread's steps share (LevelMonitor.cpp).
    struct Reader;
    enum class Pass { Next, Stop };
    // The peaks of the first two channels in what one pass read.
    struct Peaks {
        std::size_t bytes = 0;
        float left = 0.0f;
        float right = 0.0f;
    };

    // Maps the plug-in ring, trying every attachRetry, and claims a slot; false when asked to exit first.
    bool attach(Reader& reader);
    void keepDeviceRing(Reader& reader, std::chrono::steady_clock::time_point now);
    // A monitor without a slot claims again, at most once a second.
    void claimSlotWhenDue(Reader& reader, std::chrono::steady_clock::time_point now);
    void publishRingRate(Reader& reader);
    // No meter on the screen: nothing is read; the slot's lease, the keeper and the daemon's
    // heartbeat are looked after at a slow pace.
    Pass restPass(Reader& reader, std::chrono::steady_clock::time_point now);
    // A meter wants the levels: everything written since the last pass, its peaks published.
    Pass readPass(Reader& reader, std::chrono::steady_clock::time_point now);
    void resumeReading(Reader& reader, std::chrono::steady_clock::time_point now);
    // Everything written since the last pass, in kReadBytes reads (at most a bounded number).
    Peaks readPeaks(Reader& reader);
    void publishPeaks(float left, float right);
    // A daemon whose heartbeat stopped: a new opening and a new slot (the old one given back).
    void watchHeartbeat(Reader& reader, std::chrono::steady_clock::time_point now);
    // No audio for fallToZero: the peaks fall to 0.
    void fallToZeroWhenQuiet(const Reader& reader);

    // Waits (cut short by wake()); false when asked to exit.
    bool waitFor(std::chrono::milliseconds d);
    // Levels are wanted again: the thread's wait ends now.
    void wake();

    AppState& state_;
    LevelMonitorOptions options_;
    std::atomic<bool> exit_{false};
    std::atomic<int> slot_{-1};
    std::atomic<int> reattaches_{0};
    std::atomic<bool> holdingDevice_{false};
    std::atomic<bool> attached_{false};
    std::atomic<uint64_t> passes_{0};
    std::atomic<bool> reading_{false};
    bool woken_ = false; // under mutex_
    std::mutex mutex_;
    std::condition_variable cv_;
    std::thread thread_;
};

} // namespace kestrelux::tray
