#include "app/vst/session/CaptureSessionState.h"

#include <chrono>
#include <thread>

namespace kestrelux::plugin {

void CaptureSessionState::storeStartReply(const ipc::StartCaptureReplyPayload& reply) {
    lastError.store(reply.status);
    excludedToolsMask.store(reply.excludedToolsMask);
    std::string text = ipc::printable(ipc::fieldText(reply.message));
    std::lock_guard lock(errorLock);
    errorText = std::move(text);
}

void CaptureSessionState::setUnresolvedApps(std::vector<std::string> names) {
    std::lock_guard lock(listLock);
    unresolvedApps = std::move(names);
}

void CaptureSessionState::publishRing(void* view, int32_t slot) {
    readerSlot.store(slot, std::memory_order_seq_cst);
    ring.store(view, std::memory_order_seq_cst);
}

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
    return Counters{blocks.exchange(0),  reqF.exchange(0),    readF.exchange(0),    underrun.exchange(0),
                    staleHB.exchange(0), shmNull.exchange(0), notOwner.exchange(0), silentGate.exchange(0)};
}

void CaptureSessionState::zeroMeters() {
    for (auto& m : meters) {
        m.store(0.0f, std::memory_order_relaxed);
    }
}

CaptureSessionState::RingUse::RingUse(CaptureSessionState& state, RingReader reader)
    : mark_(state.inUse_[static_cast<int>(reader)]) {
    mark_.store(true, std::memory_order_seq_cst);
    view_ = state.ring.load(std::memory_order_seq_cst);
}

CaptureSessionState::RingUse::~RingUse() {
    mark_.store(false, std::memory_order_release);
}

} // namespace kestrelux::plugin
