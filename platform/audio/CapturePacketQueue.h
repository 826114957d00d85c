#pragma once
// The packets a capture stream holds for its reader: the backend pushes them as its audio comes, the
// reader takes them one at a time (nextPacketSize, getBuffer, releaseBuffer) and waits for them
// (wait). It holds at most its capacity: a push beyond it drops the oldest packets the reader does
// not hold and flags the next one (DataDiscontinuity). A failure (fail) answers every later read and
// wakes the reader. It also keeps when the stream started and last delivered, for audioOwed.
//
// Threads: every member may be called from any thread; one mutex guards it all, and a packet handed
// out by getBuffer stays valid until its releaseBuffer.

#include "platform/audio/AudioSystem.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

namespace kestrelux::audio {

class CapturePacketQueue {
public:
    struct Packet {
        std::vector<uint8_t> bytes;
        uint32_t frames = 0;
        uint32_t flags = 0;
        uint64_t position = 0;
        int64_t stamp = 0;
    };

    // ---- the stream's side
    // Reads answer NotInitialized until the stream opens the queue with its capacity.
    void open(uint64_t capacityFrames);
    // The bytes of a packet the reader released, to fill again (empty when there is none).
    std::vector<uint8_t> spareBytes();
    // Queues a packet delivered at `now` (100 ns), dropping the oldest beyond the capacity.
    void push(Packet packet, int64_t now);
    // Wakes a reader in wait() (or its next wait()).
    void signal();
    // The first failure stays: every later read answers it. False when the queue had failed already.
    bool fail(Errc error);
    Errc failure() const; // Ok until fail()
    void markStarted(int64_t now);
    void markStopped();
    // The time of the last delivery since the start, else the start; 0 while stopped.
    int64_t lastActivity() const;

    // ---- the reader's side
    WaitResult wait(uint32_t timeoutMs);
    Result<uint32_t> nextPacketSize() const;
    Errc getBuffer(CaptureBuffer& buffer);
    Errc releaseBuffer(uint32_t frames);

private:
    static constexpr size_t kMaxSpare = 8;
    Errc readCheck() const; // under mu_

    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::deque<Packet> queue_;
    std::vector<std::vector<uint8_t>> spare_;
    uint64_t queuedFrames_ = 0;
    uint64_t capacityFrames_ = 48000;
    bool opened_ = false;
    bool held_ = false;
    bool event_ = false;
    Errc failure_ = Errc::Ok;
    int64_t lastDeliveredAt_ = 0; // 100 ns; 0 while stopped or before the first packet
    int64_t startedAt_ = 0;       // 100 ns; 0 while stopped
};

} // namespace kestrelux::audio
