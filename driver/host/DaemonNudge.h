#pragma once
// Asks the daemon to look at the rings now. The daemon turns the device's stream count into a
// capture between requests, at the latest after its 200 ms wait for clients; a recorder that opens
// "Kestrelux Input" should not wait for that. A ping on the control socket ends the wait at once:
// the daemon answers it and goes on to the rest of its pass, which reads the counts.
//
// `request` never blocks (it is called from the engine thread); a thread of its own connects, pings
// and closes (a connection kept open would count as a client of the daemon). Requests made while one
// is on its way are folded into it. No daemon: nothing happens (it reads the counts when it starts).

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace kestrelux::driver {

class DaemonNudge {
public:
    // `ping` makes one attempt (connect, ping, close); the default uses the control socket of this
    // user's runtime folder.
    explicit DaemonNudge(std::function<bool()> ping = {});
    ~DaemonNudge();
    DaemonNudge(const DaemonNudge&) = delete;
    DaemonNudge& operator=(const DaemonNudge&) = delete;

    void request();
    // Pings made so far (answered or not).
    int attempts() const;

private:
    void loop();

    std::function<bool()> ping_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    bool pending_ = false;
    bool stop_ = false;
    int attempts_ = 0;
    std::thread thread_;
};

} // namespace kestrelux::driver
