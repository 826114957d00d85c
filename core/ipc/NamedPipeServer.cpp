/*
 * Serves all clients from one loop: `poll` waits on the listener and the client sockets, accepts
 * newcomers, reads one frame from each ready client, passes it to the message callback and sends
 * back the reply. Callbacks may disconnect clients midway, so loops that can trigger them walk
 * copies of the client list. A client that fails in `poll` is marked `dead` and removed at the end
 * of the pass by `disconnect`, which marks it `gone`. No method takes a lock, so calls must be
 * kept to one thread.
 */
#include "core/ipc/NamedPipeServer.h"

#include "base/log/Log.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

namespace kestrelux::ipc {

namespace {
// Bounds of the pause after failed accepts, which doubles each time: 50, 100, 200, 400, 800, then
// 1000 ms, where it stays.
constexpr int64_t kMinAcceptBackoffMs = 50;
constexpr int64_t kMaxAcceptBackoffMs = 1000;
} // namespace

NamedPipeServer::NamedPipeServer(std::filesystem::path socketPath, os::IClock& clock, os::PeerCheck peerCheck)
    : path_(std::move(socketPath)), clock_(clock), peerCheck_(std::move(peerCheck)) {}

// `stop` runs while the callbacks are still set, so the disconnect callback hears of each
// remaining client.
NamedPipeServer::~NamedPipeServer() {
    stop();
    onMessage_ = nullptr;
    onDisconnect_ = nullptr;
}

// The old listener is closed before the same path is opened again, so after a failure the server
// has none. Connected clients are kept either way.
bool NamedPipeServer::start(int* error) {
    listener_.close();
    int err = 0;
    auto l = os::MessageListener::listen(path_, &err);
    if (!l) {
        if (error)
            *error = err;
        return false;
    }
    listener_ = std::move(*l);
    if (error)
        *error = 0;
    return true;
}

// Returns a shared pointer, so the client outlives its removal from the list while the caller
// holds it; null for an unknown or removed handle.
NamedPipeServer::ClientPtr NamedPipeServer::find(ClientHandle handle) const {
    for (const auto& c : clients_) {
        if (c->handle == handle) {
            return c;
        }
    }
    return nullptr;
}

void NamedPipeServer::poll(int timeoutMs) {
    // With nothing to wait on, sleeping keeps a caller's loop from spinning.
    if (!listener_.valid() && clients_.empty()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(timeoutMs));
        return;
    }
    const int64_t nowMs = clock_.nowMs();
    // During the back-off the listener is left out of the wait, since a pending connection would
    // keep it readable and end each wait at once.
    const bool acceptEnabled = listener_.valid() && nowMs >= acceptResumeMs_;
    std::vector<os::PollEntry> entries;
    entries.reserve(clients_.size() + 1);
    if (acceptEnabled) {
        entries.push_back({listener_.fd()});
    }
    for (const auto& c : clients_) {
        entries.push_back({c->socket.fd()});
    }
    int wait = timeoutMs;
    if (listener_.valid() && !acceptEnabled) {
        // Come back when the accept back-off ends, so a freed descriptor is used promptly.
        wait = static_cast<int>(std::clamp<int64_t>(acceptResumeMs_ - nowMs, 0, timeoutMs));
    }
    const int ready = os::waitReadable(entries, wait);
    if (ready <= 0) {
        // The wait may have ended just because the back-off did. If a client was ready instead,
        // the listener rejoins the wait on the next call.
        if (listener_.valid() && !acceptEnabled && clock_.nowMs() >= acceptResumeMs_) {
            acceptPending();
        }
        return;
    }

    // Client 0 sits at entry 1 when the listener took entry 0, and at entry 0 otherwise.
    const std::size_t firstClientEntry = acceptEnabled ? 1 : 0;
    // Snapshot before accepting, so readiness flags line up with the entries.
    std::vector<std::pair<ClientPtr, bool>> snapshot;
    snapshot.reserve(clients_.size());
    for (std::size_t i = 0; i < clients_.size(); ++i) {
        const auto& e = entries[firstClientEntry + i];
        // A hangup counts as ready, so the read notices the closed end and the client gets
        // removed.
        snapshot.emplace_back(clients_[i], e.readable || e.hangup);
    }
    if (acceptEnabled && (entries[0].readable || entries[0].hangup)) {
        const std::size_t before = clients_.size();
        acceptPending();
        // A client that connects and writes at once is served in the same pass.
        for (std::size_t i = before; i < clients_.size(); ++i) {
            snapshot.emplace_back(clients_[i], true);
        }
    }
    for (auto& [client, ready_] : snapshot) {
        // A handler run earlier in this pass may have disconnected this client; the snapshot still
        // holds it, so the flags must be checked.
        if (ready_ && !client->gone && !client->dead) {
            processClientRead(client);
        }
    }
    for (auto& [client, ready_] : snapshot) {
        if (client->dead && !client->gone) {
            disconnect(client);
        }
    }
}

// At most 64 connections are taken per call, so a rush of newcomers cannot hold up the clients
// already served; the rest wait for the next pass.
void NamedPipeServer::acceptPending() {
    for (int i = 0; i < 64; ++i) {
        auto accepted = listener_.accept();
        if (!accepted.socket.valid()) {
            // The queue is drained, which is the normal end of the loop and not a failure.
            if (accepted.error == EAGAIN || accepted.error == EWOULDBLOCK) {
                acceptBackoffMs_ = 0;
                return;
            }
            // Out of descriptors or memory: keep listening, but give the system a moment before the
            // next try instead of spinning on a listener that stays readable.
            acceptBackoffMs_ = acceptBackoffMs_ == 0 ? kMinAcceptBackoffMs
                                                     : std::min(acceptBackoffMs_ * 2, kMaxAcceptBackoffMs);
            acceptResumeMs_ = clock_.nowMs() + acceptBackoffMs_;
            SPDLOG_WARN("IPC: accept failed ({}); retrying in {} ms", std::strerror(accepted.error),
                        acceptBackoffMs_);
            return;
        }
        acceptBackoffMs_ = 0;
        const auto peer = accepted.socket.peer();
        if (!peer || !peerCheck_ || !peerCheck_(*peer)) {
            const int64_t now = clock_.nowMs();
            // The flag lets the first refusal be logged whatever the clock reads; later ones wait
            // for the interval.
            if (!peerRefusalLogged_ || now - lastPeerRefusalLogMs_ >= kRejectLogIntervalMs) {
                peerRefusalLogged_ = true;
                lastPeerRefusalLogMs_ = now;
                SPDLOG_WARN("IPC: refusing client of uid {} (pid {}); only this user may connect",
                            peer ? static_cast<long>(peer->uid) : -1L, peer ? peer->pid : -1);
            }
            continue; // the socket closes as it goes out of scope
        }
        auto client = std::make_shared<Client>();
        // The handle is a counter cast to the handle type, not an address, so it must not be
        // dereferenced. It grows by 16 per client, so a stale handle finds nothing instead of a
        // newer client.
        client->handle = reinterpret_cast<ClientHandle>(nextHandle_);
        nextHandle_ += 0x10;
        client->socket = std::move(accepted.socket);
        clients_.push_back(std::move(client));
    }
}

// Both kinds of rejection share one interval, so a version mismatch soon after a malformed header
// is not logged. The version is trusted to mean something only when the magic matches.
void NamedPipeServer::logRejection(const MessageHeader& h) {
    const int64_t now = clock_.nowMs();
    if (rejectLogged_ && now - lastRejectLogMs_ < kRejectLogIntervalMs) {
        return;
    }
    rejectLogged_ = true;
    lastRejectLogMs_ = now;
    if (h.magic == kMagic && h.version != kProtocolVersion) {
        SPDLOG_ERROR(
            "IPC: rejecting client speaking protocol v{} - this daemon speaks v{}. The client and daemon "
            "are from different builds; run the matching pair. (further rejections suppressed for 30s)",
            h.version, kProtocolVersion);
    } else {
        SPDLOG_WARN("IPC: malformed message header (magic={:#x}) - dropping client (further rejections "
                    "suppressed for 30s)",
                    h.magic);
    }
}

// Reads a single frame, leaving further ones for the next pass so that one busy client cannot hold
// up the others. The caller's shared pointer keeps the client alive if the handler disconnects it.
void NamedPipeServer::processClientRead(const ClientPtr& client) {
    uint8_t frame[kMaxFrame];
    const auto r = client->socket.receiveNow(frame, sizeof(frame));
    if (r.status == os::IoStatus::WouldBlock) {
        return;
    }
    if (r.status != os::IoStatus::Ok) {
        client->dead = true; // closed, failed, or longer than 256 bytes
        return;
    }
    MessageHeader header{};
    switch (checkFrame(frame, r.size, &header)) {
    case FrameCheck::Ok:
        break;
    case FrameCheck::BadMagic:
    case FrameCheck::BadVersion:
    case FrameCheck::BadLength:
        logRejection(header);
        client->dead = true;
        return;
    default: // too short, too long, or fewer bytes than the header announces
        client->dead = true;
        return;
    }
    // Without a handler the frame is consumed and dropped, and the client stays connected.
    if (!onMessage_) {
        return;
    }
    uint8_t reply[kMaxFrame];
    // Bytes the handler leaves unset go out as zeros instead of leftover stack contents.
    std::memset(reply, 0, sizeof(reply));
    std::size_t n = 0;
    // An exception costs the client its reply but not its connection; uncaught, it would leave
    // `poll` before the remaining clients were served.
    try {
        n = onMessage_(client->handle, header.type, header.payloadSize ? frame + kHeaderSize : nullptr,
                       header.payloadSize, reply);
    } catch (const std::exception& e) {
        SPDLOG_ERROR("IPC: handler for message type {:#x} failed: {}", header.type, e.what());
        n = 0;
    } catch (...) {
        SPDLOG_ERROR("IPC: handler for message type {:#x} failed with an unknown exception", header.type);
        n = 0;
    }
    // 0 means no reply. The flags are checked again because the handler may have disconnected this
    // very client.
    if (n > 0 && !client->gone && !client->dead) {
        if (!sendTo(*client, reply, std::min(n, kMaxFrame))) {
            client->dead = true;
        }
    }
}

// Does not wait: a client that cannot take the whole frame now counts as failed, and both callers
// then drop it, so a slow reader cannot stall the loop.
bool NamedPipeServer::sendTo(Client& client, const uint8_t* frame, std::size_t size) {
    const auto r = client.socket.sendNow(frame, size);
    return r.status == os::IoStatus::Ok && r.size == size;
}

// Failed clients are disconnected only after the loop, because the disconnect callback may itself
// broadcast or change the list.
void NamedPipeServer::broadcast(const uint8_t* frame, std::size_t size, ClientHandle except) {
    const auto snapshot = clients_;
    std::vector<ClientPtr> failed;
    for (const auto& c : snapshot) {
        if (c->handle == except || c->gone || c->dead) {
            continue;
        }
        if (!sendTo(*c, frame, size)) {
            failed.push_back(c);
        }
    }
    for (const auto& c : failed) {
        if (!c->gone) {
            disconnect(c);
        }
    }
}

void NamedPipeServer::disconnectClient(ClientHandle handle) {
    if (auto c = find(handle)) {
        disconnect(c);
    }
}

// The callback runs at most once per client, while its socket is open and `find` still returns it.
// `client` must not refer to an element of `clients_` itself, as the erase would change it;
// callers pass their own copies.
void NamedPipeServer::disconnect(const ClientPtr& client) {
    if (client->gone) {
        return;
    }
    client->gone = true; // before the callback, so a broadcast it makes skips this client
    if (onDisconnect_) {
        try {
            onDisconnect_(client->handle);
        } catch (const std::exception& e) {
            SPDLOG_ERROR("IPC: disconnect callback failed: {}", e.what());
        } catch (...) {
            SPDLOG_ERROR("IPC: disconnect callback failed with an unknown exception");
        }
    }
    client->socket.close();
    clients_.erase(std::remove(clients_.begin(), clients_.end(), client), clients_.end());
}

// Walks a copy, newest client first, because each `disconnect` erases from the list. The listener
// closes last, and `start` can open a new one.
void NamedPipeServer::stop() {
    const auto snapshot = clients_;
    for (auto it = snapshot.rbegin(); it != snapshot.rend(); ++it) {
        disconnect(*it);
    }
    listener_.close();
}

} // namespace kestrelux::ipc
