#pragma once
// Virtual sources on PipeWire: each is a source node of our own (a pw_stream of direction output,
// media.class "Audio/Source", s32le 48 000 Hz stereo) on the host's own connection. A recording is a
// link from one of its output ports to another node; it runs while that node runs, else it is corked.
//
// The node drives the cycles of the recorders that only it feeds: a cycle is started when a whole
// quantum of written audio waits, so a recording begins with the first sound written after its open
// and gets no silence while the writer is a little late (PulseAudio's pipe source behaves alike: it
// posts what is written as it comes). Where a recorder also reads a node that drives (a sound card),
// that one drives and ours hands over what waits each cycle, silence for what is short (counted).
// A node that serves no cycle for 4 s while one of its recordings runs is restarted (set inactive and
// active again): one stopped under a running recording was never started again by the server.
//
// The feeding thread writes into a single-producer ring that only the node's cycles read: write()
// takes no lock and makes no call into PipeWire (one eventfd write tells the data thread). The host
// connects on its own loop thread, publishes again after the server comes back, and withdraws the
// node when the source is destroyed (a killed host's node goes with its connection).

#include "platform/audio/VirtualSource.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kestrelux::audio::pipewire {

// Frames written by one thread and read by another, in order, with no lock. The writer takes a
// write whole or refuses it; the reader takes what is there. `discardAll` (any thread) asks the reader
// to throw away what was written before it; the reader does so at its next read.
// Thread contract: one writer thread (write, discardAll, writable), one reader thread (read, fill).
class SourceRing {
public:
    explicit SourceRing(std::size_t capacityFrames);

    // True when all of `frames` was taken; false (nothing taken) when it does not fit.
    bool write(const void* bytes, std::size_t frames);
    // Copies up to `frames` frames into `out`; returns how many.
    std::size_t read(void* out, std::size_t frames);
    // Frames waiting for the reader (what was discarded no longer counts).
    std::size_t fill();
    void discardAll();
    std::size_t capacity() const { return capacity_; }

private:
    void applyDiscard();

    std::size_t capacity_;
    std::vector<uint8_t> bytes_;
    std::atomic<uint64_t> written_{0}; // frames ever written
    std::atomic<uint64_t> read_{0};    // frames ever read or discarded
    std::atomic<uint64_t> discardTo_{0};
};

class PipeWireVirtualSourceHost final : public IVirtualSourceHost {
public:
    struct Options {
        std::optional<std::string> remote; // else libpipewire's default (PIPEWIRE_REMOTE, ...)
        std::string applicationName = "KestreluxDriver";
        int retryIntervalMs = 500;
        // The most audio a source holds for its recorders (writes beyond it are refused).
        std::size_t ringFrames = kVirtualSourceRate / 2;
    };

    explicit PipeWireVirtualSourceHost(Options options);
    ~PipeWireVirtualSourceHost() override;
    PipeWireVirtualSourceHost(const PipeWireVirtualSourceHost&) = delete;
    PipeWireVirtualSourceHost& operator=(const PipeWireVirtualSourceHost&) = delete;

    Result<std::unique_ptr<IVirtualSource>> publish(const VirtualSourceSpec& spec) override;
    std::string statusMessage() const override;
    // Whether the server answers now.
    bool connected() const;

    class Impl;

private:
    std::shared_ptr<Impl> impl_;
};

// What a published source's cycles did, for logs and tests (IVirtualSource::write's caller keeps its
// own counts). Null for a source of another backend.
struct NativeSourceCounters {
    uint64_t cycles = 0;        // cycles the node served
    uint64_t drivenCycles = 0;  // of them, started by the node itself
    uint64_t silentFrames = 0;  // frames of silence handed over for audio that was not there
    uint64_t audioFrames = 0;   // frames of written audio handed over
    uint64_t overlaps = 0;      // cycles started before the one before had reported its end
    uint64_t starvedCycles = 0; // of the node's, cycles of silence for recorders starved of audio
    uint64_t writtenFrames = 0; // frames written into the source (refused writes not counted)
    uint64_t restarts = 0;      // restarts of the node for running recorders that got no cycle
};
std::optional<NativeSourceCounters> nativeSourceCounters(const IVirtualSource& source);

} // namespace kestrelux::audio::pipewire
