#pragma once
// The tray's user-interface parts the application builds and wires: the popup panel and the
// floating overlay.

#include "tray/ui/overlay/FloatingOverlay.h"
#include "tray/ui/panel/TrayPopupPanel.h"
