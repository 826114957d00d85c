#pragma once
// The tray's notices (desktop notifications). Each notice carries its own action, run on the
// message thread when the user clicks that notice; a notice without one does nothing when clicked,
// whatever an earlier notice asked for.

#include <functional>
#include <juce_events/juce_events.h>
#include <map>
#include <memory>

namespace kestrelux::tray {

class TrayNotices {
public:
    using Action = std::function<void()>;
    virtual ~TrayNotices() = default;
    virtual void show(const juce::String& title, const juce::String& text, Action action) = 0;
};

// Where there is no session bus: one warning line, then every notice is dropped (logged at
// debug level).
class DroppedTrayNotices final : public TrayNotices {
public:
    void show(const juce::String& title, const juce::String& text, Action action) override;

private:
    bool warned_ = false;
};

namespace detail {
struct BusNoticesState;
}

// Notices shown by the desktop's notification server. A notice that finds no server (the desktop
// starts one after the tray, or none yet) waits, and goes to the first server that takes the name;
// the latest kMostWaiting are kept. The bus connection is watched on the JUCE message loop, so
// clicks run their notice's action on the message thread. Create and destroy it on the message
// thread.
class BusTrayNotices final : public TrayNotices {
public:
    static constexpr size_t kMostWaiting = 8;

    // The session bus's notices, or DroppedTrayNotices (after one warning line) when there is no
    // bus.
    static std::unique_ptr<TrayNotices> create(const juce::String& appName = "Kestrelux");
    ~BusTrayNotices() override;

    void show(const juce::String& title, const juce::String& text, Action action) override;
    // Notices whose action is still waiting for a click (also those waiting for a server).
    size_t pendingActions() const;
    // Notices that found no server and wait for one.
    size_t waitingNotices() const;

private:
    explicit BusTrayNotices(std::shared_ptr<detail::BusNoticesState> state);
    std::shared_ptr<detail::BusNoticesState> state_;
};

} // namespace kestrelux::tray
