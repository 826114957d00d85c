#pragma once
// The user-mode host of the virtual input device: it plays the kernel's part for the driver.
//
// It reads the device store and, for every present root\Kestrelux node bound to our service, plays
// Plug and Play: add and start (the driver is loaded with the first device, unloaded after the
// last), stop and start again when the node's driver version changes, remove when the node goes or
// the host ends. Each device gets a virtual source described by the node's friendly name, with the
// driver version as a property, and an engine stand-in on its own thread that does what an audio
// engine does with the WaveRT stream:
//   - a running recording: RUN (the pin is opened, a buffer of sixteen 10 ms packets allocated, an
//     event registered); all recordings corked: PAUSE; none: STOP and the pin closed. The source
//     tells the engine when its recordings change, so a recorder that opens is served at once and an
//     idle engine sleeps (it looks again at least every idleWait);
//   - a recording that opens paused and runs soon after (PipeWire links a recorder, then starts
//     it) is read from where the ring stood at its open, so the time the server takes to start it
//     is not missing from the recording;
//   - after RUN it passes nothing on until the stream's first audio from the ring (at most
//     firstAudioWait; at once when there is no ring): a recorder's file begins with the sound of its
//     open, not with the silence of the capture starting for it. Where there is no sound to be had
//     (no daemon, a capture that does not come), it gets silence as before;
//   - paced (where the daemon signals its writes into the ring): the engine thread sleeps on the
//     ring, and each write wakes it to pump what was written through the stream and on into the
//     source at once, one thread and one hop; a recorder's audio follows the daemon's blocks with no
//     cushion. It checks its recordings on each wake (at the latest every engineWait). After
//     stallWait without a write it passes on silence until the writes come back;
//   - on the timer (no ring, a ring whose writer does not signal, paced delivery turned off): on
//     every notification it copies each packet since the last one (GetReadPacket; packet n lies at
//     (n mod 16) × period) into the source; it turns to paced delivery once the ring's writer is
//     seen to signal;
//   - either way it counts packets it missed and writes the source refused; it writes only while
//     running, and drains the source when the last recording leaves (else the next one would start
//     with old sound);
//   - at each stop it logs its counters and the ring reader's.
// The streams each device counts in the daemon's ring are kept in a file of the runtime folder, so
// the next host gives back what a killed one still held (else the daemon would capture for ever).

#include "platform/audio/VirtualSource.h"
#include "platform/devinst/Store.h"
#include "platform/kernel/Interfaces.h"
#include "platform/kernel/System.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kestrelux::driver {

inline constexpr const char* kHardwareId = "root\\Kestrelux";
inline constexpr const char* kServiceName = "KestreluxDriver";
inline constexpr const char* kVersionProperty = "kestrelux.driver.version";
inline constexpr const char* kStreamCountsFile = "com.kestrelux.driver.streams";
// A counts file holds at most two short lines; anything larger is not ours.
inline constexpr std::size_t kMaxStreamCountsBytes = 4096;

struct EngineCounters {
    uint64_t packets = 0;   // packets copied into the source
    uint64_t missed = 0;    // packets overwritten before they were copied
    uint64_t refused = 0;   // packets the source did not take
    uint64_t starts = 0;    // RUN transitions
    uint64_t held = 0;      // packets of a start's waiting silence not passed on
    uint64_t wakes = 0;     // paced: wakes by the daemon's write signal
    uint64_t timerRuns = 0; // RUNs and fallbacks that went on the timer
    uint64_t fromOpen = 0;  // RUNs that began reading where the ring stood at the recording's open
    uint64_t passes = 0;    // the engine thread's passes (one per wake or time-out)
    uint64_t cpuNs = 0;     // the engine thread's CPU time so far
};

enum class EngineState { Closed, Paused, Running };

struct DeviceView {
    std::string instanceId;
    std::string version;
    std::string friendlyName;
    std::string sourceName;
    EngineState state = EngineState::Closed;
    int streams = 0; // open pins (0 or 1)
    EngineCounters counters;
    bool counted = false; // the stream counted in the daemon's ring
    bool paced = false;   // running paced by the daemon's writes (else on the timer, or not running)
};

class DriverHost {
public:
    struct Options {
        std::filesystem::path runtimeDir;
        std::chrono::milliseconds storePoll{250};
        // The engine's longest wait for a notification: longer than the daemon's period for the
        // device (30 ms), so a paced sleep ends on the write, not just before it.
        std::chrono::milliseconds engineWait{50};
        std::chrono::milliseconds idleWait{1000};       // its longest sleep while no recording runs
        std::chrono::milliseconds firstAudioWait{1500}; // what a RUN waits for its first audio
        // A recording that opens paused (PipeWire's recorder is linked, then suspended until the
        // server starts it) and runs within this long gets the sound from its open: the paced RUN
        // reads from where the ring stood at the open, not from where it stands at the RUN. Later,
        // or paused after running (corked), it gets the present.
        std::chrono::milliseconds openingWait{500};
        // Paced delivery where the ring signals its writes (false: always on the timer), and how
        // long the daemon may go without a write before a paced stream passes on silence.
        bool paced = true;
        std::chrono::milliseconds stallWait{200};
        // Called on the engine's thread right after a RUN counted the stream in a ring: the daemon
        // looks at the counts only between requests, so the host asks it to look now (main.cpp
        // pings it) and the capture starts without waiting for the daemon's next pass. Must not block
        // for long.
        std::function<void()> streamCounted;
    };

    // `system` must have its sections and timer engine set; the host installs the capture stream.
    DriverHost(kernel::System& system, audio::IVirtualSourceHost& sources, devinst::DeviceStore store,
               Options options);
    ~DriverHost(); // removes every device and unloads the driver
    DriverHost(const DriverHost&) = delete;
    DriverHost& operator=(const DriverHost&) = delete;

    // Gives back what a killed host left counted in the rings (reads and removes the counts file).
    // Returns how many counts it took back.
    int reclaimStreamCounts();
    // One pass over the store: add, restart and remove devices. False when the store cannot be read
    // (devices are kept as they are).
    bool sync();
    // Syncs whenever the store's change stamp moves (checked every storePoll) until `stop` is set.
    void run(const std::atomic<bool>& stop);
    // Removes every device now.
    void removeAll();

    std::vector<DeviceView> devices() const;

private:
    struct Device;
    class Engine; // the engine thread's state and steps (DriverHost.cpp)
    void addDevice(const devinst::DeviceNode& node);
    void removeDevice(Device& device, bool restartOnly);
    bool startDevice(Device& device);
    void engine(Device& device);
    // Keeps the counts file in step with the devices; false when it could not be written.
    bool writeStreamCounts();
    // Logs once per reason that the store is not read (cannot be trusted, read or parsed).
    void storeRefused(uint32_t code, const std::string& why);
    std::string sourceNameFor(std::size_t slot) const;

    kernel::System& system_;
    audio::IVirtualSourceHost& sources_;
    devinst::DeviceStore store_;
    Options options_;
    kernel::DRIVER_OBJECT* driverObject_ = nullptr;
    std::optional<uint64_t> lastStamp_;
    std::string lastStoreRefusal_; // empty while the store is read
    mutable std::mutex mutex_;     // devices_
    std::vector<std::unique_ptr<Device>> devices_;
    std::mutex countsMutex_;
    int lastWrittenCounts_ = -1;
    bool countsWriteFailureLogged_ = false;
};

} // namespace kestrelux::driver
