#pragma once
// A scripted daemon on the real control socket: a NamedPipeServer served on a thread of its own,
// answering every request from a script the test sets, recording what it received (and from which
// connection), and pushing notifications on request. Stopping it removes the socket, as a daemon
// that exits does.

#include "core/ipc/Messages.h"
#include "core/ipc/NamedPipeServer.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace kxtest {

class FakeDaemon {
public:
    struct Request {
        const void* client = nullptr; // the connection it came on
        uint32_t type = 0;
        std::vector<uint8_t> payload;
        template <typename Record>
        Record as() const {
            return kestrelux::ipc::readPayload<Record>(payload.data(), payload.size());
        }
    };

    // Not listening yet: start() opens the socket. The script starts as a daemon that lets the
    // user record (capturePermission 1), starts captures at 48 kHz stereo and says hello as 1.3.2.
    explicit FakeDaemon(std::filesystem::path socketPath);
    ~FakeDaemon();
    FakeDaemon(const FakeDaemon&) = delete;
    FakeDaemon& operator=(const FakeDaemon&) = delete;

    // Listens (again) and serves on a thread of its own; false with *error (errno) when the socket
    // cannot be opened.
    bool start(int* error = nullptr);
    void stop();
    bool running() const { return server_ != nullptr; }

    // Sends one notification to every client and returns once it went out.
    template <typename Payload>
    void push(kestrelux::ipc::MessageType type, const Payload& payload) {
        pushRaw(kestrelux::ipc::toU32(type), &payload, sizeof(payload));
    }
    void pushRaw(uint32_t type, const void* payload, size_t size);

    // ---- the script
    void setStatus(const kestrelux::ipc::StatusReply& s);
    void setCapturing(bool on);
    void setStartReply(const kestrelux::ipc::StartCaptureReplyPayload& r);
    void setHelloReply(const kestrelux::ipc::ClientHelloReply& r);
    // Whether captures move the status: a StartCapture that succeeds (status 0) sets `capturing`,
    // a StopCapture clears it. Off: the status stays as the test set it.
    void followCaptures(bool on) { followCaptures_ = on; }
    // `type` gets an empty reply of the wrong type (PingReply): the exchange fails, the connection
    // stays.
    void answerWrongly(kestrelux::ipc::MessageType type, bool on);

    // ---- what came
    std::vector<Request> requests() const;
    std::vector<Request> requestsOf(kestrelux::ipc::MessageType type) const;
    size_t count(kestrelux::ipc::MessageType type) const { return requestsOf(type).size(); }
    void clearRequests();
    // How many connections sent anything.
    size_t connections() const;
    // The hellos each connection sent (0 for one that sent other requests only).
    std::map<const void*, int> hellosPerClient() const;

    // ---- holding an answer back
    // Requests of `type` are recorded as they come but answered only once releaseHeld() is called.
    void holdAnswers(kestrelux::ipc::MessageType type);
    // Answers what was held and holds nothing more.
    void releaseHeld();
    // Whether a request of the held type has come and waits for its answer.
    bool holding() const;

private:
    size_t answer(const void* client, uint32_t type, const uint8_t* payload, uint32_t length, uint8_t* reply);
    void serve();
    void sendQueuedNotifications();

    std::filesystem::path path_;
    std::unique_ptr<kestrelux::ipc::NamedPipeServer> server_;
    std::thread thread_;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> followCaptures_{false};
    std::atomic<size_t> sent_{0};
    mutable std::mutex mutex_;
    std::deque<std::vector<uint8_t>> outgoing_;
    std::vector<Request> requests_;
    std::set<uint32_t> answeredWrongly_;
    kestrelux::ipc::StatusReply status_{};
    kestrelux::ipc::StartCaptureReplyPayload startReply_{};
    kestrelux::ipc::ClientHelloReply hello_{};
    std::condition_variable released_;
    uint32_t heldType_ = 0; // 0: nothing held
    bool waitingHeld_ = false;
};

} // namespace kxtest
