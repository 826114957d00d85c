#pragma once
// The level bar the floating recorder shows. The one include of it, so the bar's home can change
// in one place.
#include "tray/ui/panel/LevelMeter.h"
