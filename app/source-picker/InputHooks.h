#pragma once
// The picker's input behaviour on this system: the device list, microphone permission, the
// daemon's echo-cancellation capability and live input state (the input-status block), and the
// storage of the input's level, timing and echo switch in the source-selection file. Both hosts call
// attachWinInputs once on their picker.

#include "app/source-picker/SourcePickerView.h"
#include "app/source-picker/model/AppScan.h"

#include <memory>

namespace kestrelux {

struct InputHookOptions {
    os::EnvLookup env = os::processEnv();
    // The audio system the device list is read from; by default the process's shared one.
    std::shared_ptr<SharedAudioSystem> audio;
};

void attachWinInputs(SourcePickerView& view, InputHookOptions options = {});

} // namespace kestrelux
