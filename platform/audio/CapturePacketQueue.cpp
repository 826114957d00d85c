/*
 * Passes captured packets in order from a delivering thread to a reader, with one mutex guarding
 * all state. The deliverer pushes a packet and signals separately; the reader waits, then takes
 * packets with getBuffer and gives each back with releaseBuffer. Reads need open first, and the
 * first failure ends them even if packets are still queued. Consumed byte buffers are kept for
 * reuse.
 */
#include "platform/audio/CapturePacketQueue.h"

#include <chrono>
#include <utility>

namespace kestrelux::audio {

void CapturePacketQueue::open(uint64_t capacityFrames) {
    std::lock_guard<std::mutex> lock(mu_);
    opened_ = true;
    capacityFrames_ = capacityFrames;
}

// The vector keeps its old size and contents, so the caller must overwrite them.
std::vector<uint8_t> CapturePacketQueue::spareBytes() {
    std::lock_guard<std::mutex> lock(mu_);
    if (spare_.empty()) {
        return {};
    }
    std::vector<uint8_t> bytes = std::move(spare_.back());
    spare_.pop_back();
    return bytes;
}

void CapturePacketQueue::push(Packet packet, int64_t now) {
    std::lock_guard<std::mutex> lock(mu_);
    lastDeliveredAt_ = now;
    queuedFrames_ += packet.frames;
    queue_.push_back(std::move(packet));
    // The stream holds at most its buffer duration; older audio is lost and the next packet says so.
    while (queuedFrames_ > capacityFrames_ && queue_.size() > 1 && !held_) {
        // With capacity 1000 and packets of 480, the third makes 1440, so the oldest goes and 960
        // remain. The newest packet stays even if it alone is too big. Nothing is dropped while
        // the front is held, because the reader still points into its bytes.
        queuedFrames_ -= queue_.front().frames;
        queue_.pop_front();
        queue_.front().flags |= bufferflag::DataDiscontinuity;
    }
}

void CapturePacketQueue::signal() {
    std::lock_guard<std::mutex> lock(mu_);
    event_ = true;
    cv_.notify_all();
}

bool CapturePacketQueue::fail(Errc error) {
    std::lock_guard<std::mutex> lock(mu_);
    if (failure_ != Errc::Ok) {
        return false;
    }
    failure_ = error;
    // Wakes a waiting reader so that it meets the error now, not after its timeout.
    event_ = true;
    cv_.notify_all();
    return true;
}

Errc CapturePacketQueue::failure() const {
    std::lock_guard<std::mutex> lock(mu_);
    return failure_;
}

void CapturePacketQueue::markStarted(int64_t now) {
    std::lock_guard<std::mutex> lock(mu_);
    lastDeliveredAt_ = 0;
    startedAt_ = now;
}

void CapturePacketQueue::markStopped() {
    std::lock_guard<std::mutex> lock(mu_);
    lastDeliveredAt_ = 0;
    startedAt_ = 0;
}

int64_t CapturePacketQueue::lastActivity() const {
    std::lock_guard<std::mutex> lock(mu_);
    // Zero means no delivery since the start: started at 5000, this gives 5000 until a push at
    // 9000.
    return lastDeliveredAt_ != 0 ? lastDeliveredAt_ : startedAt_;
}

WaitResult CapturePacketQueue::wait(uint32_t timeoutMs) {
    std::unique_lock<std::mutex> lock(mu_);
    // The predicate catches a signal sent before the wait. Several signals merge into one, so a
    // reader should drain the queue after each.
    cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return event_; });
    if (event_) {
        event_ = false;
        return WaitResult::Signalled;
    }
    return WaitResult::Timeout;
}

// Takes no lock itself; callers must already hold mu_.
Errc CapturePacketQueue::readCheck() const {
    if (!opened_) {
        return Errc::NotInitialized;
    }
    return failure_;
}

Result<uint32_t> CapturePacketQueue::nextPacketSize() const {
    std::lock_guard<std::mutex> lock(mu_);
    if (const Errc e = readCheck(); e != Errc::Ok) {
        return e;
    }
    return queue_.empty() ? 0u : queue_.front().frames;
}

Errc CapturePacketQueue::getBuffer(CaptureBuffer& buffer) {
    buffer = CaptureBuffer{};
    std::lock_guard<std::mutex> lock(mu_);
    if (const Errc e = readCheck(); e != Errc::Ok) {
        return e;
    }
    if (held_) {
        return Errc::OutOfOrder;
    }
    if (queue_.empty()) {
        // Success with zero frames and nothing held, so no release is due.
        return Errc::Ok;
    }
    const Packet& p = queue_.front();
    held_ = true;
    buffer.data = p.bytes.data();
    buffer.frames = p.frames;
    buffer.flags = p.flags;
    buffer.devicePosition = p.position;
    buffer.timestamp = p.stamp;
    return Errc::Ok;
}

Errc CapturePacketQueue::releaseBuffer(uint32_t frames) {
    std::lock_guard<std::mutex> lock(mu_);
    if (const Errc e = readCheck(); e != Errc::Ok) {
        return e;
    }
    if (!held_) {
        return frames == 0 ? Errc::Ok : Errc::OutOfOrder;
    }
    // A packet is consumed whole or kept: for 480 frames only 480 or 0 is accepted, and a refusal
    // leaves it held.
    if (frames != 0 && frames != queue_.front().frames) {
        return Errc::InvalidArgument;
    }
    held_ = false;
    if (frames != 0) {
        queuedFrames_ -= queue_.front().frames;
        if (spare_.size() < kMaxSpare) {
            spare_.push_back(std::move(queue_.front().bytes));
        }
        queue_.pop_front();
    }
    return Errc::Ok;
}

} // namespace kestrelux::audio
