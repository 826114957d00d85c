#include "tray/state/AppState.h"

// The record is all inline; this unit gives the library its object file.
namespace kestrelux::tray {
static_assert(std::atomic<int32_t>::is_always_lock_free, "the reply fields are polled without a lock");
} // namespace kestrelux::tray
