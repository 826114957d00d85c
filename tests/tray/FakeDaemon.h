/*
 * Two threads share this object: a server thread that polls for requests and sends queued frames,
 * and the test thread that sets replies, queues frames and reads what arrived. The replies a test
 * can change, the recorded requests and the outgoing queue are guarded by one mutex, while the
 * flags and the count of sent frames are atomics. A push goes through the queue to the server
 * thread and waits for that count to rise, so it needs a started daemon. Stopping joins the thread
 * before the server is destroyed, and the object can be started again afterwards.
 */
#pragma once
// A scripted daemon on the real control socket: a NamedPipeServer served on a thread of its own,
// answering every request from a script the test sets, recording what it received, and pushing
// notifications on request. Stopping it removes the socket, as a daemon that exits does.

#include "core/ipc/Messages.h"
#include "core/ipc/NamedPipeServer.h"

#include <atomic>
#include <cstring>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace kxtest {

class FakeDaemon {
public:
    // Holds its own copy of the payload, so a recorded request can be read after the server's
    // receive buffer has been reused.
    struct Request {
        uint32_t type = 0;
        std::vector<uint8_t> payload;
        template <typename Record>
        Record as() const {
            return kestrelux::ipc::readPayload<Record>(payload.data(), payload.size());
        }
    };

    explicit FakeDaemon(std::filesystem::path socketPath) : path_(std::move(socketPath)) {
        // Until a test says otherwise, status reports the capture permission as 1 and every other
        // field as zero, so not capturing. A started capture is answered with 48000 Hz and two
        // channels.
        status_.capturePermission = 1;
        startReply_.sampleRate = 48000;
        startReply_.channels = 2;
        hello_ = {1, 3, 2, 0, 3};
    }
    ~FakeDaemon() { stop(); }

    bool start() {
        // Stopping first makes a second start a restart: assigning to a thread that is still
        // joinable would end the process.
        stop();
        server_ = std::make_unique<kestrelux::ipc::NamedPipeServer>(path_);
        server_->setMessageCallback([this](auto, uint32_t type, const uint8_t* payload, uint32_t length,
                                           uint8_t* reply) { return answer(type, payload, length, reply); });
        if (!server_->start()) {
            // A failed start leaves no server and no thread, so running() is false and stop() has
            // nothing to do.
            server_.reset();
            return false;
        }
        // An earlier stop() left this true, so it is cleared before the new thread reads it.
        stopping_ = false;
        thread_ = std::thread([this] {
            while (!stopping_.load()) {
                server_->poll(10);
                std::deque<std::vector<uint8_t>> frames;
                {
                    // The whole queue is taken under a short lock and broadcast after it is
                    // released, so setters and pushes need not wait for the sending.
                    std::lock_guard lock(mutex_);
                    frames.swap(outgoing_);
                }
                for (auto& f : frames)
                    server_->broadcast(f.data(), f.size());
                // Raised only after the whole batch was broadcast, because pushRaw() takes the
                // count as proof that its frame went out. A batch of two raises it by two.
                if (!frames.empty())
                    sent_ += frames.size();
            }
        });
        return true;
    }

    void stop() {
        // The thread uses server_ without a lock, so it has to be joined before the server is
        // stopped and reset. Repeated calls do nothing, which lets the destructor and start() call
        // this freely.
        if (thread_.joinable()) {
            stopping_ = true;
            thread_.join();
        }
        if (server_) {
            server_->stop();
            server_.reset();
        }
    }
    bool running() const { return server_ != nullptr; }

    // Sends one notification to every client and returns once it went out.
    template <typename Payload>
    void push(kestrelux::ipc::MessageType type, const Payload& payload) {
        pushRaw(kestrelux::ipc::toU32(type), &payload, sizeof(payload));
    }
    // Call only while the daemon runs and from one thread at a time: the wait ends when the server
    // thread has counted one more frame. With 3 sent so far, it waits for 4.
    void pushRaw(uint32_t type, const void* payload, size_t size) {
        // Sized for the largest frame, then cut to the length writeFrame() reports, so only
        // written bytes are sent.
        std::vector<uint8_t> frame(kestrelux::ipc::kMaxFrame);
        frame.resize(kestrelux::ipc::writeFrame(frame.data(), type, payload, size));
        const size_t target = sent_.load() + 1;
        {
            std::lock_guard lock(mutex_);
            outgoing_.push_back(std::move(frame));
        }
        while (sent_.load() < target)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

    void setStatus(const kestrelux::ipc::StatusReply& s) {
        std::lock_guard lock(mutex_);
        status_ = s;
    }
    void setCapturing(bool on) {
        std::lock_guard lock(mutex_);
        status_.capturing = on ? 1 : 0;
    }
    void setStartReply(const kestrelux::ipc::StartCaptureReplyPayload& r) {
        std::lock_guard lock(mutex_);
        startReply_ = r;
    }
    // StartCapture gets a reply of the wrong type: the exchange fails, the connection stays.
    void breakStartCapture(bool on) { breakStart_ = on; }

    // Returns a copy, so a test can walk it while further requests arrive.
    std::vector<Request> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }
    std::vector<Request> requestsOf(kestrelux::ipc::MessageType type) const {
        std::vector<Request> out;
        // requests() locks and unlocks by itself. Holding mutex_ here as well would deadlock, as
        // it is not recursive.
        for (auto& r : requests()) {
            if (r.type == kestrelux::ipc::toU32(type))
                out.push_back(r);
        }
        return out;
    }
    size_t count(kestrelux::ipc::MessageType type) const { return requestsOf(type).size(); }
    void clearRequests() {
        std::lock_guard lock(mutex_);
        requests_.clear();
    }

private:
    size_t answer(uint32_t type, const uint8_t* payload, uint32_t length, uint8_t* reply) {
        using namespace kestrelux::ipc;
        std::lock_guard lock(mutex_);
        // Recorded before the reply is built, so a client that has its reply can rely on the
        // request being listed.
        requests_.push_back({type, std::vector<uint8_t>(payload, payload + length)});
        switch (static_cast<MessageType>(type)) {
        case MessageType::StartCapture:
            if (breakStart_)
                return writeFrame(reply, toU32(MessageType::PingReply), nullptr, 0);
            return writeFrame(reply, MessageType::StartCaptureReply, startReply_);
        case MessageType::StopCapture: {
            uint32_t status = 0;
            return writeFrame(reply, MessageType::StopCaptureReply, status);
        }
        case MessageType::GetStatus:
            return writeFrame(reply, MessageType::GetStatusReply, status_);
        case MessageType::ClientHello:
            return writeFrame(reply, MessageType::ClientHelloReply, hello_);
        case MessageType::SetFeedbackProtection: {
            uint32_t status = 0;
            return writeFrame(reply, MessageType::SetFeedbackProtectionReply, status);
        }
        case MessageType::SetCaptureSource: {
            uint32_t status = 0;
            return writeFrame(reply, MessageType::SetCaptureSourceReply, status);
        }
        default:
            // Any other request gets its matching reply type with an empty payload.
            return writeFrame(reply, replyTypeFor(type), nullptr, 0);
        }
    }

    std::filesystem::path path_;
    std::unique_ptr<kestrelux::ipc::NamedPipeServer> server_;
    std::thread thread_;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> breakStart_{false};
    std::atomic<size_t> sent_{0};
    mutable std::mutex mutex_;
    std::deque<std::vector<uint8_t>> outgoing_;
    std::vector<Request> requests_;
    kestrelux::ipc::StatusReply status_{};
    kestrelux::ipc::StartCaptureReplyPayload startReply_{};
    kestrelux::ipc::ClientHelloReply hello_{};
};

} // namespace kxtest
