#pragma once
// The daemon's end of the control socket. Single-threaded: the daemon's main thread calls `poll`
// once per loop pass, which accepts clients, reads at most one frame per client, runs the message
// callback and writes its reply. Every send is non-blocking: a client whose queue is full (it
// stopped reading) is disconnected instead of stalling the loop, its heartbeat or other clients.

#include "base/os/Clock.h"
#include "base/os/MessageSocket.h"
#include "core/ipc/Messages.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

namespace kestrelux::ipc {

class NamedPipeServer {
public:
    // Opaque, unique for the process's lifetime, never 0 or 1 (1 is the virtual input device).
    using ClientHandle = const void*;
    using MessageCallback = std::function<std::size_t(
        ClientHandle client, uint32_t type, const uint8_t* payload, uint32_t length, uint8_t* reply)>;
    using DisconnectCallback = std::function<void(ClientHandle client)>;

    static constexpr int kPollTimeoutMs = 200;
    static constexpr int64_t kRejectLogIntervalMs = 30000;

    explicit NamedPipeServer(std::filesystem::path socketPath,
                             os::IClock& clock = os::SteadyClock::instance(),
                             os::PeerCheck peerCheck = os::isTrustedPeer);
    ~NamedPipeServer();
    NamedPipeServer(const NamedPipeServer&) = delete;
    NamedPipeServer& operator=(const NamedPipeServer&) = delete;

    void setMessageCallback(MessageCallback cb) { onMessage_ = std::move(cb); }
    void setDisconnectCallback(DisconnectCallback cb) { onDisconnect_ = std::move(cb); }

    // Starts listening. Returns false with *error set (errno) on failure.
    bool start(int* error = nullptr);
    // Waits at most `timeoutMs` for activity and serves it.
    void poll(int timeoutMs = kPollTimeoutMs);
    // Sends one frame to every client but `except`; clients whose send fails are disconnected
    // after the walk.
    void broadcast(const uint8_t* frame, std::size_t size, ClientHandle except = nullptr);
    // Ends one client's connection; its disconnect callback runs first. Unknown handles are ignored.
    void disconnectClient(ClientHandle client);
    // Disconnects every client, newest first, and closes the listener.
    void stop();

    std::size_t clientCount() const { return clients_.size(); }
    const std::filesystem::path& socketPath() const { return path_; }
    bool listening() const { return listener_.valid(); }
    // Whether new clients still find us: the socket file at socketPath() is the one we listen on.
    // When it is not (the folder was emptied under us), start() again binds a new one; connected
    // clients stay connected.
    bool socketFileIntact() const { return listener_.pathIsOurs(); }

private:
    struct Client {
        ClientHandle handle = nullptr;
        os::MessageSocket socket;
        bool dead = false;
        bool gone = false; // already disconnected (no longer in the list)
    };
    using ClientPtr = std::shared_ptr<Client>;

    void acceptPending();
    void processClientRead(const ClientPtr& client);
    void logRejection(const MessageHeader& header);
    bool sendTo(Client& client, const uint8_t* frame, std::size_t size);
    void disconnect(const ClientPtr& client);
    ClientPtr find(ClientHandle handle) const;

    std::filesystem::path path_;
    os::IClock& clock_;
    os::PeerCheck peerCheck_;
    os::MessageListener listener_;
    std::vector<ClientPtr> clients_;
    MessageCallback onMessage_;
    DisconnectCallback onDisconnect_;
    uintptr_t nextHandle_ = 0x10;
    int64_t lastRejectLogMs_ = 0;
    bool rejectLogged_ = false;
    int64_t lastPeerRefusalLogMs_ = 0;
    bool peerRefusalLogged_ = false;
    // Accept back-off after a failed accept (descriptor exhaustion and the like).
    int64_t acceptResumeMs_ = 0;
    int64_t acceptBackoffMs_ = 0;
};

} // namespace kestrelux::ipc
