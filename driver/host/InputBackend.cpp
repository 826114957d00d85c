/*
 * Settles which kind of source gets published. A non-empty variable decides alone, without
 * contacting a server. Otherwise the PulseAudio-protocol server is asked its name over a
 * short-lived connection on its own main loop, and PipeWire is probed only if that name points to
 * it. Native needs both answers; a missing one falls back to the pipe. The caller is blocked
 * meanwhile.
 */
#include "driver/host/InputBackend.h"

#include "platform/audio/pipewire/PipeWireLoop.h"

#include <chrono>
#include <cstring>
#include <pulse/pulseaudio.h>

namespace kestrelux::driver {

namespace {

constexpr int kServerAnswerMs = 3000;

// Shared by the wait loop and the callbacks through their data pointer, so it must outlive the
// context. An empty name means the server answered without one; nullopt means no answer.
struct ServerQuery {
    pa_mainloop* loop = nullptr;
    pa_context* context = nullptr;
    std::optional<std::string> name;
    bool failed = false;
};

// The PulseAudio-protocol server's name, or nullopt when none answers within kServerAnswerMs.
std::optional<std::string> pulseServerName() {
    ServerQuery q;
    q.loop = pa_mainloop_new();
    if (!q.loop) {
        return std::nullopt;
    }
    q.context = pa_context_new(pa_mainloop_get_api(q.loop), "KestreluxDriver");
    // NOAUTOSPAWN keeps the question from starting a server.
    if (q.context && pa_context_connect(q.context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0) {
        pa_context_set_state_callback(
            q.context,
            [](pa_context* c, void* data) {
                auto& query = *static_cast<ServerQuery*>(data);
                const pa_context_state_t state = pa_context_get_state(c);
                if (state == PA_CONTEXT_READY) {
                    // Unref drops only our reference; the request still runs and its reply sets
                    // the name.
                    pa_operation_unref(pa_context_get_server_info(
                        c,
                        [](pa_context*, const pa_server_info* info, void* d) {
                            static_cast<ServerQuery*>(d)->name =
                                info && info->server_name ? info->server_name : "";
                        },
                        data));
                } else if (!PA_CONTEXT_IS_GOOD(state)) {
                    query.failed = true;
                }
            },
            &q);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kServerAnswerMs);
        while (!q.name && !q.failed && std::chrono::steady_clock::now() < deadline) {
            // The timeout is in microseconds: waking at least every 50 ms lets the loop check its
            // deadline even when the server is silent.
            pa_mainloop_prepare(q.loop, 50'000);
            pa_mainloop_poll(q.loop);
            pa_mainloop_dispatch(q.loop);
        }
        // Cleared first, since disconnecting changes the state and would call back again.
        pa_context_set_state_callback(q.context, nullptr, nullptr);
        pa_context_disconnect(q.context);
    }
    if (q.context) {
        pa_context_unref(q.context);
    }
    pa_mainloop_free(q.loop);
    return q.name;
}

} // namespace

bool isPipeWireServerName(const std::string& serverName) {
    // Case-sensitive: "PulseAudio (on PipeWire 1.0.0)" matches.
    return serverName.find("on PipeWire") != std::string::npos;
}

InputBackendChoice chooseInputBackend(const char* variable) {
    const std::string value = variable ? variable : "";
    if (value == "pipe") {
        return {InputBackend::Pipe, std::string(kVirtualInputVariable) + "=pipe"};
    }
    if (value == "native") {
        return {InputBackend::Native, std::string(kVirtualInputVariable) + "=native"};
    }
    // Matching is exact, so "Pipe" lands here and main exits with 1.
    if (!value.empty()) {
        return {std::nullopt, std::string(kVirtualInputVariable) + " must be empty, \"pipe\" or \"native\""};
    }
    const std::optional<std::string> name = pulseServerName();
    if (!name) {
        return {InputBackend::Pipe, "no PulseAudio-protocol server answered yet"};
    }
    if (!isPipeWireServerName(*name)) {
        return {InputBackend::Pipe, "the server is \"" + *name + "\""};
    }
    if (!audio::pipewire::PipeWireLoop::serverAnswers({})) {
        return {InputBackend::Pipe, "the server is \"" + *name + "\" but PipeWire itself does not answer"};
    }
    return {InputBackend::Native, "the server is \"" + *name + "\""};
}

} // namespace kestrelux::driver
