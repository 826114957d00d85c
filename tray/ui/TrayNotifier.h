#pragma once
// The process-wide hook through which a clicked notification action reaches the tray application.

#include <functional>

namespace kestrelux::traynotifier {

// 1 asks to switch the source to system audio; anything else asks to open the panel.
enum class Action : int { OpenPanel = 0, UseSystemAudio = 1 };

using ActionHandler = std::function<void(Action)>;

// Replaces the stored handler (an empty one clears the slot). The previous handler is destroyed
// before this returns, outside the lock, so its destructor may call back in.
void setActionHandler(ActionHandler handler);

// Runs the stored handler with `action`; false when none is set.
bool raise(Action action);

} // namespace kestrelux::traynotifier
