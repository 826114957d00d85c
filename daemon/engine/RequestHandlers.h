#pragma once
// The daemon's answers to control requests. Every handler runs on the main thread inside the
// server's poll, fills the reply frame and returns its size. The disconnect hook releases a
// departed client's share of the capture.

#include "base/os/Clock.h"
#include "base/os/Env.h"
#include "core/ipc/MessageDispatcher.h"
#include "core/ipc/NamedPipeServer.h"
#include "daemon/engine/CaptureEngine.h"
#include "daemon/engine/ClientHandle.h"
#include "daemon/engine/ConfiguredSource.h"

#include <deque>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace kestrelux::daemon {

// What the source-selection file says about an input mixed into the capture.
struct InputMixSetting {
    bool mix = false;
    std::string deviceId;
};

// With `inputFlag` clear, reads the source-selection file; when it mixes an input in, returns
// (true, its device id) and copies its input gain, offset and echo-cancellation switch into the
// engine's stored input settings. Otherwise, and always with `inputFlag` set, (false, "").
InputMixSetting readConfiguredInputMix(bool inputFlag, CaptureEngine& engine, const os::EnvLookup& env);
// The file's input device id when its source mode is input, else empty (the default input).
std::string configuredInputDeviceId(const os::EnvLookup& env);
// "input|<id>", "mix|<id>" or "none", from the source-selection file.
std::string configuredInputKey(const os::EnvLookup& env);

class RequestHandlers {
public:
    RequestHandlers(ipc::NamedPipeServer& server, CaptureEngine& engine, ConfiguredSource& configured,
                    const os::IClock& clock, os::EnvLookup env = os::processEnv())
        : server_(server), engine_(engine), configured_(configured), clock_(clock), env_(std::move(env)) {}

    // Installs the handlers in the daemon's order: Ping, GetStatus, SetCaptureSource, StartCapture,
    // StopCapture, ClientHello, SetFeedbackProtection.
    void registerHandlers(ipc::MessageDispatcher<ClientHandle>& dispatcher);

    std::size_t handlePing(ClientHandle client, const uint8_t* payload, uint32_t length, uint8_t* reply);
    std::size_t handleGetStatus(ClientHandle client, const uint8_t* payload, uint32_t length, uint8_t* reply);
    std::size_t handleSetCaptureSource(ClientHandle client, const uint8_t* payload, uint32_t length,
                                       uint8_t* reply);
    std::size_t handleStartCapture(ClientHandle client, const uint8_t* payload, uint32_t length,
                                   uint8_t* reply);
    std::size_t handleStopCapture(ClientHandle client, const uint8_t* payload, uint32_t length,
                                  uint8_t* reply);
    std::size_t handleClientHello(ClientHandle client, const uint8_t* payload, uint32_t length,
                                  uint8_t* reply);
    std::size_t handleSetFeedbackProtection(ClientHandle client, const uint8_t* payload, uint32_t length,
                                            uint8_t* reply);

    // The server's disconnect callback.
    void onPipeClientDisconnected(ClientHandle client);

    // "kind:major.minor.patch:host", the key under which a version notice is sent once.
    static std::string versionNoticeKey(uint32_t kind, const ipc::Version& v, const std::string& host);
    // How many keys are remembered: past this the oldest is forgotten (its notice may then be sent
    // again), so clients inventing hosts and versions cannot grow the daemon without end.
    static constexpr std::size_t kMaxVersionNoticeKeys = 512;
    std::size_t versionNoticeKeyCount() const { return versionNoticeKeys_.size(); }

private:
    ipc::NamedPipeServer& server_;
    CaptureEngine& engine_;
    ConfiguredSource& configured_;
    const os::IClock& clock_;
    os::EnvLookup env_;
    // The kind each connected client said it is in its hello (ClientKind), until it disconnects: a
    // tray-kind client (the tray, kestrelux-capture) records what it reads, any other plays it live.
    std::map<ClientHandle, uint32_t> clientKinds_;
    // The source a client chose for its own requests (SetCaptureSource with kSetSourceForThisClient),
    // until it disconnects: its StartCapture that names no source takes this, never the configured one.
    struct OwnSource {
        bool chosenApps = false;
        bool input = false;
        std::vector<uint32_t> pids;
        std::map<uint32_t, float> gains;
    };
    std::map<ClientHandle, OwnSource> ownSources_;
    std::set<std::string> versionNoticeKeys_;
    std::deque<std::string> versionNoticeOrder_; // oldest first
};

} // namespace kestrelux::daemon
