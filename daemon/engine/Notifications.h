#pragma once
// Frames the daemon pushes to its clients, and the desktop-notification fallback.

#include "core/ipc/Messages.h"
#include "core/ipc/NamedPipeServer.h"

#include <string>

namespace kestrelux::daemon {

// Sends CaptureStateChanged (capturing, stopped, rate, channels) to every client but `except`.
void broadcastCaptureState(ipc::NamedPipeServer& server, bool capturing, bool stopped, uint32_t rate,
                           uint32_t channels, ipc::NamedPipeServer::ClientHandle except = nullptr);

// A DaemonNotification frame (kind, message cut to 191 bytes) in `out`; returns its size.
std::size_t makeDaemonNotification(uint8_t* out, uint32_t kind, const std::string& message);

// A SourceUnavailableNotification frame for `appCount` configured applications; returns its size.
std::size_t makeSourceUnavailableNotification(uint8_t* out, uint32_t appCount);

// Shown when no client is connected to tell; this daemon only logs it.
void postSystemNotification(const std::string& title, const std::string& text);

} // namespace kestrelux::daemon
