/*
 * Keeps one tray per runtime folder with a lock file, and carries the command lines of later
 * launches to the tray that holds the lock. claim() comes first and decides the role; only a First
 * gets the listener that takeForwarded() polls. A Second calls forward(), which sends one tagged
 * frame and waits for a one-byte answer, sent by takeForwarded() in the other process once it has
 * the line. Connections whose frame has not come yet wait in pending_ between calls.
 */
#include "tray/app/SingleInstance.h"

#include "base/log/Log.h"
#include "base/os/RuntimeDir.h"

#include <chrono>
#include <thread>

namespace kestrelux::tray {

SingleInstance::SingleInstance(os::EnvLookup env) : env_(std::move(env)) {}
SingleInstance::~SingleInstance() {
    if (listener_)
        listener_->close();
}

std::filesystem::path SingleInstance::lockFile() const {
    return os::runtimeDirectoryPath(env_) / "com.kestrelux.tray.singleton.lock";
}
std::filesystem::path SingleInstance::socketFile() const {
    return os::runtimeDirectoryPath(env_) / "com.kestrelux.tray.singleton.sock";
}

SingleInstance::Role SingleInstance::claim() {
    const auto dir = os::ensureRuntimeDirectory(env_);
    if (!dir.ok) {
        SPDLOG_WARN("Single instance: no runtime folder ({}); running without the guard", dir.message);
        return Role::Unguarded;
    }
    int error = 0;
    switch (lock_.tryAcquire(lockFile(), &error)) {
    case os::InstanceLock::Result::HeldElsewhere:
        return Role::Second;
    case os::InstanceLock::Result::Failed:
        SPDLOG_WARN("Single instance: lock {} failed (errno {}); running without the guard",
                    lockFile().string(), error);
        return Role::Unguarded;
    case os::InstanceLock::Result::Acquired:
        break;
    }
    // Reached only with the lock held, so a Second never tries to listen on the same path. Failing
    // to listen still leaves the role First, because the lock alone keeps later launches from
    // becoming a second tray.
    listener_ = os::MessageListener::listen(socketFile(), &error);
    if (!listener_) {
        SPDLOG_WARN("Single instance: cannot listen at {} (errno {}); later launches cannot hand over",
                    socketFile().string(), error);
    }
    return Role::First;
}

// Tries to connect at least once, even with a timeoutMs of 0, then again after pauses of 50 ms
// until the deadline. Text past kMaxCommandLine is cut off, so a frame has at most 8193 bytes with
// its tag, the size of the buffer in takeForwarded().
bool SingleInstance::forward(const std::string& commandLine, int timeoutMs) {
    // One tag byte first: an empty command line is still a frame of its own.
    const auto text = "C" + commandLine.substr(0, kMaxCommandLine);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    // The first tray may still be starting: its socket appears shortly after its lock.
    for (;;) {
        int error = 0;
        auto socket = os::MessageSocket::connect(socketFile(), &error, 200);
        if (socket.valid()) {
            const auto peer = socket.peer();
            if (!peer || !os::isTrustedPeer(*peer)) {
                SPDLOG_WARN("Single instance: the tray socket belongs to another user; not handing over");
                return false;
            }
            if (socket.send(text.data(), text.size(), timeoutMs).status != os::IoStatus::Ok)
                return false;
            char ack = 0;
            // What connecting and sending left of the deadline, but at least 1 ms: a remainder of
            // -5 becomes 1.
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            const auto r = socket.receive(&ack, 1, static_cast<int>(std::max<int64_t>(left.count(), 1)));
            return r.status == os::IoStatus::Ok && ack == 1;
        }
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

std::vector<std::string> SingleInstance::takeForwarded(int64_t nowMs) {
    std::vector<std::string> lines;
    if (!listener_)
        return lines;
    // At most 16 connections a call, so a burst of launches cannot hold up the caller; the rest
    // wait for later calls.
    for (int i = 0; i < 16; ++i) {
        auto accepted = listener_->accept();
        if (!accepted.socket.valid())
            break;
        const auto peer = accepted.socket.peer();
        if (!peer || !os::isTrustedPeer(*peer)) {
            SPDLOG_WARN("Single instance: refused a hand-over from uid {}", peer ? peer->uid : 0u);
            continue;
        }
        pending_.push_back({std::move(accepted.socket), nowMs});
    }
    std::vector<Pending> still;
    for (auto& p : pending_) {
        std::vector<char> buffer(kMaxCommandLine + 1);
        const auto r = p.socket.receiveNow(buffer.data(), buffer.size());
        if (r.status == os::IoStatus::Ok && r.size >= 1 && buffer[0] == 'C') {
            // Leaves out the tag: the 4 bytes "Cabc" give "abc", and a lone "C" gives an empty
            // line, which is returned too.
            lines.emplace_back(buffer.data() + 1, r.size - 1);
            const char ack = 1;
            p.socket.sendNow(&ack, 1);
        } else if (r.status == os::IoStatus::Truncated) {
            SPDLOG_WARN("Single instance: dropped a command line of {} bytes (limit {})", r.size,
                        kMaxCommandLine);
        } else if (r.status == os::IoStatus::Ok) {
            SPDLOG_WARN("Single instance: dropped a hand-over that is not a command line");
        } else if (r.status == os::IoStatus::WouldBlock && nowMs - p.sinceMs < kPendingTimeoutMs) {
            // No frame yet: a connection accepted at 10000 is kept at 11999 and dropped at 12000.
            // Whatever is not moved to still goes with the old pending_.
            still.push_back(std::move(p));
        }
    }
    pending_ = std::move(still);
    return lines;
}

} // namespace kestrelux::tray
