#pragma once
// One tray per user session. The tray that takes the lock rt/com.kestrelux.tray.singleton.lock
// listens on the message socket rt/com.kestrelux.tray.singleton.sock beside it; a later launch
// finds the lock held, hands its command line over that socket and quits. Only peers of the same
// user (or root) are heard, and a command line is at most kMaxCommandLine bytes.

#include "base/os/Env.h"
#include "base/os/InstanceLock.h"
#include "base/os/MessageSocket.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kestrelux::tray {

class SingleInstance {
public:
    static constexpr size_t kMaxCommandLine = 8192;
    static constexpr int64_t kPendingTimeoutMs = 2000;

    enum class Role { First, Second, Unguarded };

    explicit SingleInstance(os::EnvLookup env = os::processEnv());
    ~SingleInstance();

    // Takes the lock (and starts listening) or finds it held. Unguarded: neither (the runtime
    // folder or the lock failed); the tray then runs without the guard.
    Role claim();

    // Second launch: hands `commandLine` to the running tray and waits up to `timeoutMs` for it to
    // take it. False when it could not be delivered.
    bool forward(const std::string& commandLine, int timeoutMs = 3000);

    // First: the command lines that arrived since the last call (never waits).
    std::vector<std::string> takeForwarded(int64_t nowMs);

    // The listening socket's descriptor (readable when a launch connects); -1 when not listening.
    int listenerFd() const { return listener_ ? listener_->fd() : -1; }
    // Whether a launch connected but its command line has not come yet (look again soon).
    bool waitingForCommandLines() const { return !pending_.empty(); }

    std::filesystem::path lockFile() const;
    std::filesystem::path socketFile() const;
    bool listening() const { return listener_.has_value(); }

private:
    struct Pending {
        os::MessageSocket socket;
        int64_t sinceMs = 0;
    };
    os::EnvLookup env_;
    os::InstanceLock lock_;
    std::optional<os::MessageListener> listener_;
    std::vector<Pending> pending_;
};

} // namespace kestrelux::tray
