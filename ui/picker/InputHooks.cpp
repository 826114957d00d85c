/*
 * Connects a picker view to the system by filling in its input callbacks. Reading hooks ask for
 * the device list, the microphone's access state and the live input when they are called, while
 * the setters write one field each to the stored source selection. The hooks outlive the call that
 * installs them, so they hold their own copies of the environment, the launcher and the shared
 * audio system.
 */
#include "ui/picker/InputHooks.h"

#include "base/log/Log.h"
#include "base/os/Launch.h"
#include "base/words/Words.h"
#include "core/devices/InputDevices.h"
#include "ui/feedback/OpenFailure.h"
#include "ui/picker/model/InputStatus.h"

namespace kestrelux::picker {

namespace {
// Both denied states become AccessDenied. Anything else, Unknown included, counts as allowed, so
// an undetermined state is not shown as a block.
int pickerAccess(devices::MicrophoneAccess state) {
    return (state == devices::MicrophoneAccess::DesktopAppsDenied ||
            state == devices::MicrophoneAccess::Denied)
               ? picker::AccessDenied
               : picker::AccessAllowed;
}
} // namespace

const std::vector<std::pair<std::string, std::vector<std::string>>>& microphoneSettingsPrograms() {
    // Built on the first call and kept for the life of the process, so the returned reference
    // stays valid.
    static const std::vector<std::pair<std::string, std::vector<std::string>>> programs = {
        {"gnome-control-center", {"privacy"}},
        {"systemsettings", {"kcm_pulseaudio"}},
        {"pavucontrol", {"--tab=4"}}};
    return programs;
}

void attachWinInputs(SourcePickerView& view, InputHookOptions options) {
    // The shared pointer is captured by `listInputs`, which keeps the audio system alive for as
    // long as the view holds that hook.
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
        // The lambda changes just the echo switch in the selection it is given. The gain and
        // offset setters work the same way on their own fields.
        identity::updateSourceSelection(env, [on](identity::SourceSelection& s) { s.inputEchoCancel = on; });
    };
    view.setInputGain = [env](float gain) {
        identity::updateSourceSelection(env, [gain](identity::SourceSelection& s) { s.inputGain = gain; });
    };
    view.inputAccess = [env] { return pickerAccess(devices::microphoneAccessState(env)); };
    // Shows no prompt: it reads the current state and answers before returning. Unknown counts as
    // granted, in line with `pickerAccess`.
    view.requestInputAccess = [env](std::function<void(bool)> done) {
        if (done) {
            const auto state = devices::microphoneAccessState(env);
            done(state == devices::MicrophoneAccess::Allowed || state == devices::MicrophoneAccess::Unknown);
        }
    };
    auto launch = options.launch ? options.launch
                                 : [](const std::string& program, const std::vector<std::string>& args) {
                                       return os::launchDetached(program, args);
                                   };
    // The first settings program that starts; when none does, the person is told where to look.
    view.openInputPrivacySettings = [launch, &view] {
        for (const auto& [program, args] : microphoneSettingsPrograms()) {
            // Order matters: the first program that starts ends the search, and the note below
            // appears only after all of them failed.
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
        identity::updateSourceSelection(env, [ms](identity::SourceSelection& s) { s.inputOffsetMs = ms; });
    };
    view.inputLive = [] { return describeInputLive(); };
}

} // namespace kestrelux::picker
