#pragma once
// Virtual sources on PulseAudio: each is a module-pipe-source (s32le, 48 000 Hz, 2 channels) loaded
// with pa_context_load_module, reading a FIFO in this user's runtime folder (0700: the module makes
// the FIFO world-writable, so it must never lie in a shared folder). Recordings are followed with
// pa_context_subscribe (source outputs on our source, running or corked). The host has its own
// connection on its own threaded main loop; it waits for a server that is not there yet, reconnects
// after the server goes away and loads its modules again. At start it unloads what a killed host
// left behind (a pipe source reading a FIFO of our runtime folder); withdrawing a source and
// destroying the host unload theirs.

#include "platform/audio/VirtualSource.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace kestrelux::audio::pulse {

class PulseVirtualSourceHost final : public IVirtualSourceHost {
public:
    struct Options {
        std::filesystem::path runtimeDir;  // where the FIFOs go (the 0700 runtime folder)
        std::optional<std::string> server; // else PULSE_SERVER / the user's default
        std::string applicationName = "KestreluxDriver";
        int retryIntervalMs = 500;
    };

    explicit PulseVirtualSourceHost(Options options);
    ~PulseVirtualSourceHost() override;
    PulseVirtualSourceHost(const PulseVirtualSourceHost&) = delete;
    PulseVirtualSourceHost& operator=(const PulseVirtualSourceHost&) = delete;

    Result<std::unique_ptr<IVirtualSource>> publish(const VirtualSourceSpec& spec) override;
    std::string statusMessage() const override;
    // Whether the server answers now.
    bool connected() const;
    // Leftover modules of a killed host unloaded since start.
    int leftoversUnloaded() const;

    class Impl;

private:
    std::shared_ptr<Impl> impl_;
};

// Text as it may go between double quotes in a module argument: no quotes, backslashes or control
// characters, at most 200 bytes (cut at a character boundary).
std::string moduleArgumentText(const std::string& text);
// A source or property name: letters, digits, '_', '-', '.' only; anything else becomes '_'.
std::string moduleArgumentName(const std::string& name);

} // namespace kestrelux::audio::pulse
