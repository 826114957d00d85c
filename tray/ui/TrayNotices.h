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

// Where no notification server answers: one warning line, then every notice is dropped (logged at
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

// Notices shown by the desktop's notification server. The bus connection is watched on the JUCE
// message loop, so clicks run their notice's action on the message thread. Create and destroy it
// on the message thread.
class BusTrayNotices final : public TrayNotices {
public:
    // The session bus's notices, or DroppedTrayNotices (after one warning line) when there is no
    // bus or nothing serves notifications on it.
    static std::unique_ptr<TrayNotices> create(const juce::String& appName = "Kestrelux");
    ~BusTrayNotices() override;

    void show(const juce::String& title, const juce::String& text, Action action) override;
    // Notices whose action is still waiting for a click.
    size_t pendingActions() const;

private:
    explicit BusTrayNotices(std::shared_ptr<detail::BusNoticesState> state);
    std::shared_ptr<detail::BusNoticesState> state_;
};

} // namespace kestrelux::tray
