#include "platform/audio/select/AudioSelect.h"

#include "platform/audio/pipewire/PipeWireAudioSystem.h"
#include "platform/audio/pulse/PulseAudioSystem.h"
#include "platform/audio/sim/SimAudioSystem.h"

#include <chrono>
#include <pulse/pulseaudio.h>

namespace kestrelux::audio {

namespace {

// The variable's value as it may appear in a log line: printable ASCII, at most 32 characters.
std::string shown(const std::string& value) {
    std::string out;
    for (char c : value) {
        if (out.size() == 32) {
            out += "...";
            break;
        }
        out += (c >= 0x20 && c < 0x7F) ? c : '?';
    }
    return out;
}

// Frame n of the player as (1 + n mod 2^24) / 2^24, negated on odd channels: exact in a float, and
// small enough that nothing on the way clips it.
sim::Signal countingPlayer() {
    return sim::Signal::custom([](int64_t frame, uint32_t channel, uint32_t) {
        const float v = static_cast<float>(1 + frame % (int64_t{1} << 24)) / 16777216.0f;
        return channel % 2 == 1 ? -v : v;
    });
}

// The name the PulseAudio server that libpulse reaches gives itself ("pulseaudio", "PulseAudio (on
// PipeWire 0.3.65)"); empty when none answers within `timeoutMs`.
std::string pulseServerName(int timeoutMs) {
    struct Answer {
        std::string name;
        bool answered = false;
    } answer;
    pa_mainloop* loop = pa_mainloop_new();
    pa_context* context = loop ? pa_context_new(pa_mainloop_get_api(loop), "Kestrelux probe") : nullptr;
    if (context && pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        pa_operation* op = nullptr;
        while (!answer.answered && std::chrono::steady_clock::now() < until) {
            const pa_context_state_t st = pa_context_get_state(context);
            if (!PA_CONTEXT_IS_GOOD(st)) {
                break;
            }
            if (st == PA_CONTEXT_READY && !op) {
                op = pa_context_get_server_info(
                    context,
                    [](pa_context*, const pa_server_info* info, void* userdata) {
                        auto* a = static_cast<Answer*>(userdata);
                        if (info && info->server_name) {
                            a->name = info->server_name;
                        }
                        a->answered = true;
                    },
                    &answer);
            }
            if (pa_mainloop_prepare(loop, 10'000) < 0 || pa_mainloop_poll(loop) < 0 ||
                pa_mainloop_dispatch(loop) < 0) {
                break;
            }
        }
        if (op) {
            pa_operation_cancel(op);
            pa_operation_unref(op);
        }
        pa_context_disconnect(context);
    }
    if (context) {
        pa_context_unref(context);
    }
    if (loop) {
        pa_mainloop_free(loop);
    }
    return answer.name;
}

bool servedByPipeWire() {
    return pulseServerName(2000).find("on PipeWire") != std::string::npos;
}

} // namespace

AudioSystemChoice audioSystemFromEnvironment(const os::EnvLookup& env) {
    AudioSystemChoice choice;
    const auto value = env(kAudioBackendVariable);
    if (value && (*value == "sim" || *value == "sim-counter")) {
        auto sim = *value == "sim" ? sim::SimAudioSystem::withDefaultScenario()
                                   : sim::SimAudioSystem::withDefaultScenario(countingPlayer());
        sim->runInRealTime();
        choice.system = std::move(sim);
        choice.answering = true;
        choice.message = "using the simulated audio engine (KESTRELUX_AUDIO=" + *value + ")";
        return choice;
    }
    const bool automatic = !value || value->empty();
    if (automatic || *value == "pulse" || *value == "pipewire") {
        auto pulse = pulse::PulseAudioSystem::create();
        choice.answering = pulse->connected();
        // PipeWire's own capture nodes where PipeWire serves the sound: its PulseAudio layer loses
        // audio of application captures. Asked for by name, it is used or nothing is.
        const bool forced = !automatic && *value == "pipewire";
        if (forced || (automatic && choice.answering && servedByPipeWire())) {
            std::string why;
            auto native = pipewire::PipeWireAudioSystem::create(std::move(pulse), {}, &why);
            if (native) {
                choice.message = choice.answering ? "using PipeWire" : native->statusMessage();
                choice.system = std::move(native);
                return choice;
            }
            if (forced) {
                choice.answering = false;
                choice.message = "cannot use PipeWire (KESTRELUX_AUDIO=pipewire): " + why;
                return choice;
            }
            pulse = pulse::PulseAudioSystem::create();
            choice.answering = pulse->connected();
        }
        // Without a server: that no audio server answered, and how to start one. The system stays:
        // it reconnects by itself once one does.
        choice.message = choice.answering ? "using PulseAudio" : pulse->statusMessage();
        choice.system = std::move(pulse);
        return choice;
    }
    choice.message = "unknown audio backend '" + shown(*value) +
                     "' in KESTRELUX_AUDIO (known: pulse, pipewire, sim, sim-counter)";
    return choice;
}

} // namespace kestrelux::audio
