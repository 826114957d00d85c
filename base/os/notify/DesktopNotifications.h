#pragma once
// A client of the desktop's notification server (org.freedesktop.Notifications on the session
// bus). Single-threaded: the owner watches fd() and calls dispatch() when it is readable, which
// reports the server's answers and the user's clicks through the given callbacks.
//
// Clicks are taken only from the connection that owns the server's name (the bus routes the signal
// by that name, and each signal's sender is checked against the server that answered our notices).

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace kestrelux::os {

class DesktopNotifications {
public:
    struct Events {
        // A notice sent as `request` is on screen as the server's `id`.
        std::function<void(uint32_t request, uint32_t id)> shown;
        // The server refused or did not answer notice `request`.
        std::function<void(uint32_t request, const std::string& error)> failed;
        // The user clicked notice `id` (its default action).
        std::function<void(uint32_t id)> clicked;
        // Notice `id` is gone (expired, dismissed or closed).
        std::function<void(uint32_t id)> closed;
        // A program has taken the server's name (a server that starts after us, or another one
        // after the last ended); nothing of an earlier server's notices is on screen any more.
        std::function<void()> serverStarted;
    };

    // The error `failed` reports for a notice nothing could take: no program served notifications
    // and the bus could not start one.
    static constexpr const char* kNoServerError = "org.freedesktop.DBus.Error.ServiceUnknown";

    // Connects to the session bus at `address` (a connection of its own, never a bus started for
    // it) and follows who owns the server's name from then on. Null with *error when it cannot.
    static std::unique_ptr<DesktopNotifications> connect(const std::string& address,
                                                         std::string* error = nullptr);
    ~DesktopNotifications();
    DesktopNotifications(const DesktopNotifications&) = delete;
    DesktopNotifications& operator=(const DesktopNotifications&) = delete;

    // Whether some program serves notifications on the bus right now.
    bool serverPresent();
    // The descriptor to watch for reading.
    int fd() const;
    // Sends a notice; `clickable` offers the default action. A server the bus can start on demand
    // is started by it. Returns the request number that shown/failed report, 0 when it could not be
    // sent.
    uint32_t notify(const std::string& appName, const std::string& title, const std::string& body,
                    bool clickable);
    // Reads what the bus has sent and reports it.
    void dispatch(const Events& events);

    struct Impl;

private:
    explicit DesktopNotifications(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

} // namespace kestrelux::os
