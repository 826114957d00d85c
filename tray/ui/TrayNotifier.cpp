#include "tray/ui/TrayNotifier.h"

#include <mutex>

namespace kestrelux::traynotifier {
namespace {

std::mutex& slotMutex() {
    static std::mutex m;
    return m;
}

ActionHandler& slot() {
    static ActionHandler handler;
    return handler;
}

} // namespace

void setActionHandler(ActionHandler handler) {
    {
        std::lock_guard lock(slotMutex());
        std::swap(slot(), handler);
    }
    // `handler` now holds the previous one; it is destroyed here, after the lock is released.
}

bool raise(Action action) {
    ActionHandler copy;
    {
        std::lock_guard lock(slotMutex());
        copy = slot();
    }
    if (!copy)
        return false;
    copy(action);
    return true;
}

} // namespace kestrelux::traynotifier
