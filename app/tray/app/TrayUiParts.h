#pragma once
// The tray's user-interface parts the application builds and wires: the popup panel and the
// floating overlay. Until their own folders land, placeholders with the same members stand in.

#include "app/tray/app/standin/FloatingOverlay.h"
#include "app/tray/app/standin/TrayPopupPanel.h"
