#pragma once
// Where the settings window's content comes from (one line to change when it moves).
#include "tray/ui/settings/SettingsSection.h"
