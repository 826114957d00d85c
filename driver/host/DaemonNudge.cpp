/*
 * Runs a worker thread that sleeps on a condition variable and pings outside the lock, with two
 * mutex-guarded flags carrying requests and shutdown to it.
 */
#include "driver/host/DaemonNudge.h"

#include "core/ipc/NamedPipeClient.h"

namespace kestrelux::driver {

namespace {

bool pingTheDaemon() {
    ipc::NamedPipeClient client;
    const bool answered = client.connect() && client.ping();
    client.close();
    return answered;
}

} // namespace

DaemonNudge::DaemonNudge(std::function<bool()> ping) : ping_(ping ? std::move(ping) : pingTheDaemon) {
    thread_ = std::thread([this] { loop(); });
}

DaemonNudge::~DaemonNudge() {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    // Waits out a ping already under way; a request still pending is dropped, since the loop
    // checks `stop_` first.
    thread_.join();
}

void DaemonNudge::request() {
    {
        std::lock_guard lock(mutex_);
        pending_ = true;
    }
    wake_.notify_one();
}

int DaemonNudge::attempts() const {
    std::lock_guard lock(mutex_);
    return attempts_;
}

void DaemonNudge::loop() {
    std::unique_lock lock(mutex_);
    while (true) {
        wake_.wait(lock, [&] { return pending_ || stop_; });
        if (stop_) {
            return;
        }
        // Cleared before the ping, so three requests arriving during it set it again and cause one
        // more ping, not three.
        pending_ = false;
        lock.unlock();
        ping_();
        lock.lock();
        ++attempts_;
    }
}

} // namespace kestrelux::driver
