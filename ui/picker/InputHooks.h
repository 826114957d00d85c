#pragma once
// The picker's input behaviour on this system: the device list, microphone permission, the
// daemon's echo-cancellation capability and live input state (the input-status block), and the
// storage of the input's level, timing and echo switch in the source-selection file. Both hosts call
// attachWinInputs once on their picker.

#include "ui/picker/SourcePickerView.h"
#include "ui/picker/model/AppScan.h"

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace kestrelux::picker {

struct InputHookOptions {
    os::EnvLookup env = os::processEnv();
    // The audio system the device list is read from; by default the process's shared one.
    std::shared_ptr<SharedAudioSystem> audio;
    // Starts a desktop program (by name, looked up on PATH; no shell); false when it could not be
    // started. Default: os::launchDetached.
    std::function<bool(const std::string& program, const std::vector<std::string>& args)> launch;
};

// The desktop's settings programs that hold the microphone switch, tried in order: GNOME's privacy
// page, KDE's audio settings, PulseAudio's volume control on its input tab.
const std::vector<std::pair<std::string, std::vector<std::string>>>& microphoneSettingsPrograms();

void attachWinInputs(SourcePickerView& view, InputHookOptions options = {});

} // namespace kestrelux::picker
