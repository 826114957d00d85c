#include "ui/picker/InputHooks.h"

#include "base/log/Log.h"
#include "base/os/Launch.h"
#include "base/words/Words.h"
#include "core/devices/InputDevices.h"
#include "ui/feedback/OpenFailure.h"
#include "ui/picker/model/InputStatus.h"

namespace kestrelux {

namespace {
int pickerAccess(MicrophoneAccess state) {
    return (state == MicrophoneAccess::DesktopAppsDenied || state == MicrophoneAccess::Denied)
               ? picker::AccessDenied
               : picker::AccessAllowed;
}
} // namespace

const std::vector<std::pair<std::string, std::vector<std::string>>>& microphoneSettingsPrograms() {
    static const std::vector<std::pair<std::string, std::vector<std::string>>> programs = {
        {"gnome-control-center", {"privacy"}},
        {"systemsettings", {"kcm_pulseaudio"}},
        {"pavucontrol", {"--tab=4"}}};
    return programs;
}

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
    auto launch = options.launch ? options.launch
                                 : [](const std::string& program, const std::vector<std::string>& args) {
                                       return os::launchDetached(program, args);
                                   };
    // The first settings program that starts; when none does, the person is told where to look.
    view.openInputPrivacySettings = [launch, &view] {
        for (const auto& [program, args] : microphoneSettingsPrograms()) {
            if (launch(program, args)) {
                SPDLOG_INFO("SourcePicker: opened {} for the microphone's settings", program);
                return;
            }
        }
        SPDLOG_WARN("SourcePicker: no settings program for the microphone could be started");
        feedback::showNote(view, "No settings program could be opened. " +
                                     juce::String::fromUTF8(words::microphoneAccessHint()));
    };
    view.offsetsEnabled = true;
    view.setInputOffset = [env](float ms) {
        updateSourceSelection(env, [ms](SourceSelection& s) { s.inputOffsetMs = ms; });
    };
    view.inputLive = [] { return describeInputLive(); };
}

} // namespace kestrelux
