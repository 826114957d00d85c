#pragma once
// The daemon's answers to control requests. Every handler runs on the main thread inside the
// server's poll, fills the reply frame and returns its size.

#include "core/ipc/MessageDispatcher.h"
#include "core/ipc/NamedPipeServer.h"
#include "platform/daemon/CaptureEngine.h"
#include "platform/daemon/ClientHandle.h"

#include <set>
#include <string>

namespace kestrelux {

class RequestHandlers {
public:
    RequestHandlers(ipc::NamedPipeServer& server, CaptureEngine& engine) : server_(server), engine_(engine) {}

    // Installs the handlers in the daemon's order.
    void registerHandlers(ipc::MessageDispatcher<ClientHandle>& dispatcher);

    std::size_t handlePing(ClientHandle client, const uint8_t* payload, uint32_t length, uint8_t* reply);
    std::size_t handleGetStatus(ClientHandle client, const uint8_t* payload, uint32_t length, uint8_t* reply);
    std::size_t handleClientHello(ClientHandle client, const uint8_t* payload, uint32_t length, uint8_t* reply);

    // The server's disconnect callback.
    void onPipeClientDisconnected(ClientHandle client);

    // "kind:major.minor.patch:host", the key under which a version notice is sent once.
    static std::string versionNoticeKey(uint32_t kind, const ipc::Version& v, const std::string& host);

private:
    ipc::NamedPipeServer& server_;
    CaptureEngine& engine_;
    std::set<std::string> versionNoticeKeys_;
};

} // namespace kestrelux
