/*
 * Fills the payloads of messages that no client asked for and frames them with writeFrame; the
 * capture state is broadcast at once, while the two notification builders leave their frame in the
 * caller's buffer for the caller to send.
 */
#include "daemon/engine/Notifications.h"

#include "base/log/Log.h"

namespace kestrelux::daemon {

void broadcastCaptureState(ipc::NamedPipeServer& server, bool capturing, bool stopped, uint32_t rate,
                           uint32_t channels, ipc::NamedPipeServer::ClientHandle except) {
    ipc::CaptureStateChangedPayload p{capturing ? 1u : 0u, stopped ? 1u : 0u, rate, channels};
    ipc::FrameBuffer frame{};
    const auto n = ipc::writeFrame(frame.data(), ipc::MessageType::CaptureStateChanged, p);
    server.broadcast(frame.data(), n, except);
}

// No buffer size is passed, so `out` must have room for a whole DaemonNotification frame.
std::size_t makeDaemonNotification(uint8_t* out, uint32_t kind, const std::string& message) {
    ipc::DaemonNotificationPayload p{};
    p.kind = kind;
    ipc::setFieldText(p.message, message);
    return ipc::writeFrame(out, ipc::MessageType::DaemonNotification, p);
}

std::size_t makeSourceUnavailableNotification(uint8_t* out, uint32_t appCount) {
    ipc::SourceUnavailablePayload p{appCount, 1};
    return ipc::writeFrame(out, ipc::MessageType::SourceUnavailableNotification, p);
}

void postSystemNotification(const std::string& title, const std::string& text) {
    SPDLOG_INFO("[notify] {}: {}", title, text);
}

} // namespace kestrelux::daemon
