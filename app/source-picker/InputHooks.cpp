#include "app/source-picker/InputHooks.h"

#include "app/source-picker/model/InputStatus.h"
#include "core/log/Log.h"
#include "platform/system/InputDevices.h"

namespace kestrelux {

namespace {
int pickerAccess(MicrophoneAccess state) {
    return (state == MicrophoneAccess::DesktopAppsDenied || state == MicrophoneAccess::Denied) ? picker::AccessDenied
                                                                                               : picker::AccessAllowed;
}
} // namespace

void attachWinInputs(SourcePickerView& view, InputHookOptions options) {
    auto audio = options.audio ? options.audio : SharedAudioSystem::acquire(options.env);
    const os::EnvLookup env = options.env;

    view.permissionSubject = "desktop apps";
    // The list is read on the message thread: it waits only briefly for the shared system, which is
    // made on a thread of its own; until it is there the list is empty and the next re-list fills it.
    view.listInputs = [audio] {
        auto* system = audio->get(std::chrono::milliseconds(300));
        return system ? toPickerInputs(*system) : std::vector<picker::InputDevice>{};
    };
    view.echoAvailable = false;
    view.echoCancellationAvailable = [env] { return echoCancellationAvailable(env); };
    view.setEchoCancellation = [env](bool on) {
        updateSourceSelection(env, [on](SourceSelection& s) { s.inputEchoCancel = on; });
    };
    view.setInputGain = [env](float gain) {
        updateSourceSelection(env, [gain](SourceSelection& s) { s.inputGain = gain; });
    };
    view.inputAccess = [env] { return pickerAccess(microphoneAccessState(env)); };
    view.requestInputAccess = [env](std::function<void(bool)> done) {
        if (done) {
            const auto state = microphoneAccessState(env);
            done(state == MicrophoneAccess::Allowed || state == MicrophoneAccess::Unknown);
        }
    };
    view.openInputPrivacySettings = [] {
        SPDLOG_INFO("SourcePicker: microphone access is off; this desktop has no privacy settings page to open");
    };
    view.offsetsEnabled = true;
    view.setInputOffset = [env](float ms) {
        updateSourceSelection(env, [ms](SourceSelection& s) { s.inputOffsetMs = ms; });
    };
    view.inputLive = [] { return describeInputLive(); };
}

} // namespace kestrelux
