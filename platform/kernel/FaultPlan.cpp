/*
 * Keeps armed failures and per-kind call counts behind one mutex. fail() adds an entry; check()
 * counts the call, counts matching entries down and returns the status of the first one due.
 */
#include "platform/kernel/FaultPlan.h"

namespace kestrelux::kernel {

void FaultPlan::fail(Call call, NTSTATUS status, int nth, uint32_t tag) {
    // An `nth` of 3 lets two calls through; values below 1 act like 1.
    std::lock_guard lock(mutex_);
    armed_.push_back({call, status, nth < 1 ? 0 : nth - 1, tag});
}

NTSTATUS FaultPlan::check(Call call, uint32_t tag) {
    std::lock_guard lock(mutex_);
    ++calls_[static_cast<int>(call)];
    NTSTATUS result = STATUS_SUCCESS;
    for (auto it = armed_.begin(); it != armed_.end();) {
        if (it->call != call || (it->tag != 0 && it->tag != tag)) {
            ++it;
            continue;
        }
        if (it->remaining > 0) {
            --it->remaining;
            ++it;
            continue;
        }
        // Another entry due on this same call stays armed at 0 and fires on the next matching
        // call.
        if (result == STATUS_SUCCESS) {
            result = it->status;
            it = armed_.erase(it);
            continue;
        }
        ++it;
    }
    return result;
}

int FaultPlan::calls(Call call) const {
    std::lock_guard lock(mutex_);
    return calls_[static_cast<int>(call)];
}

int FaultPlan::pending() const {
    std::lock_guard lock(mutex_);
    return static_cast<int>(armed_.size());
}

void FaultPlan::clear() {
    std::lock_guard lock(mutex_);
    armed_.clear();
    calls_.fill(0);
}

} // namespace kestrelux::kernel
