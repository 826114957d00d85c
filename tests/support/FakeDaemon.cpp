/*
 * Plays a daemon on a real socket: a serving thread polls the server and broadcasts queued
 * notifications, while answer() records each request and builds its reply from the script. The
 * test's calls change the script, the queue and the record under mutex_, which answer() takes as
 * well. start() and stop() handle the server and the thread without that lock, so they belong to
 * one controlling thread.
 */
#include "tests/support/FakeDaemon.h"

#include <chrono>

namespace kxtest {

using namespace kestrelux::ipc;

FakeDaemon::FakeDaemon(std::filesystem::path socketPath) : path_(std::move(socketPath)) {
    status_.capturePermission = 1;
    startReply_.sampleRate = 48000;
    startReply_.channels = 2;
    hello_ = {1, 3, 2, 0, 3};
}

FakeDaemon::~FakeDaemon() {
    stop();
}

bool FakeDaemon::start(int* error) {
    // Starting twice is allowed: the earlier server and thread are ended first, while the script
    // and the recorded requests stay.
    stop();
    server_ = std::make_unique<NamedPipeServer>(path_);
    server_->setMessageCallback(
        [this](NamedPipeServer::ClientHandle client, uint32_t type, const uint8_t* payload, uint32_t length,
               uint8_t* reply) { return answer(client, type, payload, length, reply); });
    if (!server_->start(error)) {
        server_.reset();
        return false;
    }
    // Cleared before the thread begins; left true by an earlier stop(), it would make serve()
    // return at once.
    stopping_ = false;
    thread_ = std::thread([this] { serve(); });
    return true;
}

void FakeDaemon::stop() {
    if (thread_.joinable()) {
        {
            // answer() tests stopping_ under this mutex before it sleeps. Set without the lock,
            // the flag could change between that test and the sleep, the wake-up would be lost and
            // join() would hang.
            std::lock_guard lock(mutex_); // a held answer sees the stop
            stopping_ = true;
        }
        released_.notify_all();
        thread_.join();
    }
    // Only after the join, because the serving thread uses server_ without a lock.
    if (server_) {
        server_->stop();
        server_.reset();
    }
}

void FakeDaemon::serve() {
    while (!stopping_.load()) {
        server_->poll(10);
        sendQueuedNotifications();
    }
}

void FakeDaemon::sendQueuedNotifications() {
    std::deque<std::vector<uint8_t>> frames;
    {
        std::lock_guard lock(mutex_);
        // Taking the whole queue in one swap keeps its order and leaves the mutex free during the
        // broadcasts.
        frames.swap(outgoing_);
    }
    for (auto& f : frames)
        server_->broadcast(f.data(), f.size());
    // Counted after the broadcasts, since pushRaw() takes this number as the sign that its frame
    // went out.
    if (!frames.empty())
        sent_ += frames.size();
}

// Needs a started daemon: only the serving thread raises sent_, and the wait below ends on nothing
// else.
void FakeDaemon::pushRaw(uint32_t type, const void* payload, size_t size) {
    std::vector<uint8_t> frame(kMaxFrame);
    frame.resize(writeFrame(frame.data(), type, payload, size));
    // Read before the frame is queued. With 4 sent the target is 5; read afterwards, the count
    // could already include this frame, and the wait would be for a sixth that never comes.
    const size_t target = sent_.load() + 1;
    {
        std::lock_guard lock(mutex_);
        outgoing_.push_back(std::move(frame));
    }
    while (sent_.load() < target)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void FakeDaemon::setStatus(const StatusReply& s) {
    std::lock_guard lock(mutex_);
    status_ = s;
}

void FakeDaemon::setCapturing(bool on) {
    std::lock_guard lock(mutex_);
    status_.capturing = on ? 1 : 0;
}

void FakeDaemon::setStartReply(const StartCaptureReplyPayload& r) {
    std::lock_guard lock(mutex_);
    startReply_ = r;
}

void FakeDaemon::setHelloReply(const ClientHelloReply& r) {
    std::lock_guard lock(mutex_);
    hello_ = r;
}

void FakeDaemon::answerWrongly(MessageType type, bool on) {
    std::lock_guard lock(mutex_);
    if (on)
        answeredWrongly_.insert(toU32(type));
    else
        answeredWrongly_.erase(toU32(type));
}

std::vector<FakeDaemon::Request> FakeDaemon::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

std::vector<FakeDaemon::Request> FakeDaemon::requestsOf(MessageType type) const {
    std::vector<Request> out;
    // Works on the copy from requests(), which takes the lock itself; holding mutex_ here as well
    // would deadlock, as it is not recursive.
    for (auto& r : requests()) {
        if (r.type == toU32(type))
            out.push_back(r);
    }
    return out;
}

void FakeDaemon::clearRequests() {
    std::lock_guard lock(mutex_);
    requests_.clear();
}

size_t FakeDaemon::connections() const {
    return hellosPerClient().size();
}

std::map<const void*, int> FakeDaemon::hellosPerClient() const {
    std::map<const void*, int> out;
    // Adding 0 still creates the entry, which connections() depends on. If one client sends a
    // hello and a status request and another only a status request, the counts are 1 and 0, and
    // there are two connections. clearRequests() empties these counts too.
    for (const auto& r : requests())
        out[r.client] += r.type == toU32(MessageType::ClientHello) ? 1 : 0;
    return out;
}

size_t FakeDaemon::answer(const void* client, uint32_t type, const uint8_t* payload, uint32_t length,
                          uint8_t* reply) {
    std::unique_lock lock(mutex_);
    // Recorded before the hold and the wrong answer, so the test sees the request in both cases.
    requests_.push_back({client, type, std::vector<uint8_t>(payload, payload + length)});
    if (heldType_ != 0 && heldType_ == type) {
        waitingHeld_ = true;
        // The wait gives up the mutex, so the test can still call holding(), change the script and
        // release. Only a release or a stop ends it; holding another type instead does not.
        released_.wait(lock, [this] { return heldType_ == 0 || stopping_.load(); });
        waitingHeld_ = false;
    }
    // Checked after the hold, and the replies below are built then too, so script changes made
    // while an answer was held show in it.
    if (answeredWrongly_.count(type) > 0)
        return writeFrame(reply, toU32(MessageType::PingReply), nullptr, 0);
    const uint32_t ok = 0;
    switch (static_cast<MessageType>(type)) {
    case MessageType::StartCapture:
        // A scripted refusal (nonzero status) leaves the capture state as it was.
        if (followCaptures_ && startReply_.status == 0)
            status_.capturing = 1;
        return writeFrame(reply, MessageType::StartCaptureReply, startReply_);
    case MessageType::StopCapture:
        if (followCaptures_)
            status_.capturing = 0;
        return writeFrame(reply, MessageType::StopCaptureReply, ok);
    case MessageType::GetStatus:
        return writeFrame(reply, MessageType::GetStatusReply, status_);
    case MessageType::ClientHello:
        return writeFrame(reply, MessageType::ClientHelloReply, hello_);
    case MessageType::SetFeedbackProtection:
        return writeFrame(reply, MessageType::SetFeedbackProtectionReply, ok);
    case MessageType::SetCaptureSource:
        return writeFrame(reply, MessageType::SetCaptureSourceReply, ok);
    default:
        // Other requests get an empty reply of their matching type.
        return writeFrame(reply, replyTypeFor(type), nullptr, 0);
    }
}

void FakeDaemon::holdAnswers(MessageType type) {
    std::lock_guard lock(mutex_);
    // One type is held at a time; a second call replaces the first.
    heldType_ = toU32(type);
}

void FakeDaemon::releaseHeld() {
    {
        std::lock_guard lock(mutex_);
        heldType_ = 0;
    }
    // Notified after the unlock, so the woken thread can take the mutex right away.
    released_.notify_all();
}

bool FakeDaemon::holding() const {
    std::lock_guard lock(mutex_);
    return waitingHeld_;
}

} // namespace kxtest
