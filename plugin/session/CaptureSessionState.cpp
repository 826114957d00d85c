/*
 * Implements the hand-over of the ring view and of the shared meters, counters and texts between
 * an instance's threads. The session thread publishes a view and later withdraws it, while readers
 * bracket their work with RingUse; a mark per reader tells the withdrawal when the old view is
 * free. Meters and counters are emptied by atomic exchange, so a value added meanwhile stays for
 * the next call.
 */
#include "plugin/session/CaptureSessionState.h"

#include <chrono>
#include <thread>

namespace kestrelux::plugin {

void CaptureSessionState::storeStartReply(const ipc::StartCaptureReplyPayload& reply) {
    lastError.store(reply.status);
    excludedToolsMask.store(reply.excludedToolsMask);
    // The text is built before the lock is taken, which then covers only a move.
    std::string text = ipc::printable(ipc::fieldText(reply.message));
    std::lock_guard lock(errorLock);
    errorText = std::move(text);
}

void CaptureSessionState::setUnresolvedApps(std::vector<std::string> names) {
    std::lock_guard lock(listLock);
    unresolvedApps = std::move(names);
}

// Does not wait for readers, so an earlier view must go through withdrawRing() first, or a reader
// could still be using it.
void CaptureSessionState::publishRing(void* view, int32_t slot) {
    readerSlot.store(slot, std::memory_order_seq_cst);
    ring.store(view, std::memory_order_seq_cst);
}

// The returned view is still mapped, and `readerSlot` keeps its value; releasing and unmapping are
// up to the caller.
void* CaptureSessionState::withdrawRing() {
    void* old = ring.exchange(nullptr, std::memory_order_seq_cst);
    if (old == nullptr) {
        return nullptr;
    }
    // A reader marks its use before it loads `ring` (both sequentially consistent). A reader whose
    // mark we see clear after the exchange either finished with the old view or will load none, so
    // seeing each mark clear once is enough. A block or pass is short; this wait is the session
    // thread's, never the audio thread's.
    for (auto& mark : inUse_) {
        while (mark.load(std::memory_order_seq_cst)) {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    }
    return old;
}

CaptureSessionState::Counters CaptureSessionState::takeCounters() {
    // The order must match the fields of Counters: all are uint32_t, so a swap would compile
    // unnoticed. Each counter is exchanged on its own, so a block running meanwhile may be split
    // between two calls.
    return Counters{blocks.exchange(0),    reqF.exchange(0),    readF.exchange(0),    underrun.exchange(0),
                    staleHB.exchange(0),   shmNull.exchange(0), notOwner.exchange(0), silentGate.exchange(0),
                    delivered.exchange(0), refused.exchange(0), busy.exchange(0),     waiting.exchange(0)};
}

const char* silenceReasonText(SilenceReason reason) {
    switch (reason) {
    case SilenceReason::Playing:
        return "";
    case SilenceReason::NotOwner:
        return "another instance is using the capture";
    case SilenceReason::OfflineRender:
        return "the host renders faster than real time";
    case SilenceReason::NoRing:
        return "no capture is running for this instance";
    case SilenceReason::StaleHeartbeat:
        return "the Kestrelux daemon stopped sending audio";
    case SilenceReason::ReaderBusy:
        return "the capture is being switched between modes";
    case SilenceReason::NoHostRate:
        return "the host has not given a sample rate";
    case SilenceReason::UnknownRingRate:
        return "the capture's sample rate is not one the plug-in can follow";
    case SilenceReason::TooManyChannels:
        return "the capture has more channels than the plug-in can take";
    case SilenceReason::BlockTooLarge:
        return "the host sent a larger block than it prepared the plug-in for";
    case SilenceReason::RatioTooHigh:
        return "the capture's sample rate is more than 9 times the host's";
    case SilenceReason::NoFilter:
        return "no resampling filter is ready for the host's sample rate";
    case SilenceReason::Buffering:
        return "waiting for captured audio";
    case SilenceReason::SilentCapture:
        return "the captured audio is silent";
    case SilenceReason::OutputOff:
        return "the plug-in's output is switched off";
    }
    // Reached only by a number outside the enum, which is possible because `silenceReason` is
    // stored as a plain integer.
    return "unknown";
}

void CaptureSessionState::raiseMeters(const std::array<float, 4>& levels) {
    for (std::size_t i = 0; i < levels.size(); ++i) {
        float seen = meters[i].load(std::memory_order_relaxed);
        // A failed exchange reloads `seen`. If the meter held 0.3, the level is 0.5 and the editor
        // takes the meter in between, the retry compares with 0 and still stores 0.5.
        while (levels[i] > seen &&
               !meters[i].compare_exchange_weak(seen, levels[i], std::memory_order_relaxed)) {
        }
    }
}

std::array<float, 4> CaptureSessionState::takeMeters() {
    std::array<float, 4> out{};
    for (std::size_t i = 0; i < out.size(); ++i) {
        out[i] = meters[i].exchange(0.0f, std::memory_order_relaxed);
    }
    return out;
}

void CaptureSessionState::zeroMeters() {
    for (auto& m : meters) {
        m.store(0.0f, std::memory_order_relaxed);
    }
}

// Sequential consistency keeps the load from passing the store; otherwise withdrawRing() could
// find the mark clear while this reader picks up the old view. The mark is a flag, not a count, so
// a reader may hold only one RingUse at a time.
CaptureSessionState::RingUse::RingUse(CaptureSessionState& state, RingReader reader)
    : mark_(state.inUse_[static_cast<int>(reader)]) {
    mark_.store(true, std::memory_order_seq_cst);
    view_ = state.ring.load(std::memory_order_seq_cst);
}

CaptureSessionState::RingUse::~RingUse() {
    // Release order makes the reader's accesses to the view complete before withdrawRing() can see
    // the mark clear.
    mark_.store(false, std::memory_order_release);
}

} // namespace kestrelux::plugin
