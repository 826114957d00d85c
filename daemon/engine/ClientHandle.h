#pragma once

#include "core/ipc/NamedPipeServer.h"

namespace kestrelux::daemon {

// A pipe client as the engine and the handlers see it.
using ClientHandle = ipc::NamedPipeServer::ClientHandle;

// The pseudo-client under which the daemon captures for the virtual input device. No pipe client
// ever has this handle.
inline const ClientHandle kernelConsumer = reinterpret_cast<ClientHandle>(static_cast<uintptr_t>(1));

} // namespace kestrelux::daemon
