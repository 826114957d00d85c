#pragma once
// A capture source that this process feeds: the audio system lists it like a microphone, programs
// record from it, and the feeding process learns how many recordings are attached (running or
// corked) and writes the audio they get. Writing never blocks: what the source cannot take now is
// refused and counted by the caller. Destroying the source withdraws it.
//
// Backends: the simulated one (`sim/SimVirtualSource.h`, in-process, for tests) and PulseAudio
// (`pulse/PulseVirtualSource.h`: module-pipe-source fed through a FIFO in the runtime folder).

#include "platform/audio/AudioTypes.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

namespace kestrelux::audio {

// Signed 32-bit little-endian samples, interleaved stereo, 48 000 Hz: the only format.
inline constexpr uint32_t kVirtualSourceRate = 48'000;
inline constexpr uint32_t kVirtualSourceChannels = 2;
inline constexpr uint32_t kVirtualSourceFrameBytes = 8;

struct VirtualSourceSpec {
    std::string name;        // a short technical name, unique per host ("kestrelux_input")
    std::string description; // what users see ("Kestrelux Input")
    std::map<std::string, std::string> properties;
};

struct RecordingCounts {
    int running = 0; // attached and not corked
    int corked = 0;
    int total() const { return running + corked; }
    bool operator==(const RecordingCounts&) const = default;
};

class IVirtualSource {
public:
    virtual ~IVirtualSource() = default;

    virtual RecordingCounts recordings() const = 0;
    // Queues whole frames for the recordings; returns the bytes taken (the rest is refused). Never
    // blocks. `length` should be a multiple of the frame size and at most 4096 bytes, so a write is
    // taken whole or not at all.
    virtual std::size_t write(const void* bytes, std::size_t length) = 0;
    // Throws away what was written but not read yet (the next recording must not get old sound).
    virtual void drain() = 0;
    // False while the source is not published (the audio system went away and is not back yet).
    virtual bool published() const = 0;
    // `callback` runs (on a thread of the backend) whenever `recordings()` may have changed, so the
    // feeder need not poll for a recorder that opens; empty stops it. It must be quick and must not
    // call into the source. Once this returns, an earlier callback no longer runs.
    virtual void setRecordingsChanged(std::function<void()> callback) = 0;
};

class IVirtualSourceHost {
public:
    virtual ~IVirtualSourceHost() = default;
    virtual Result<std::unique_ptr<IVirtualSource>> publish(const VirtualSourceSpec& spec) = 0;
    // One line for logs: which backend, and whether its audio system answers.
    virtual std::string statusMessage() const = 0;
};

} // namespace kestrelux::audio
