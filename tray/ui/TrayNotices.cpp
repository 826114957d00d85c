#include "tray/ui/TrayNotices.h"

#include "base/os/notify/DesktopNotifications.h"

#include <spdlog/spdlog.h>

namespace kestrelux::tray {

void DroppedTrayNotices::show(const juce::String& title, const juce::String&, Action) {
    if (!warned_) {
        warned_ = true;
        SPDLOG_WARN("TrayNotices: no notification server; notices are not shown");
    }
    SPDLOG_DEBUG("TrayNotices: dropped notice \"{}\"", title.toStdString());
    (void)title;
}

namespace detail {

struct BusNoticesState {
    std::unique_ptr<os::DesktopNotifications> bus;
    juce::String appName;
    int fd = -1;
    std::map<uint32_t, TrayNotices::Action> byRequest; // sent, not yet answered
    std::map<uint32_t, TrayNotices::Action> byId;      // on screen, clickable
    os::DesktopNotifications::Events events;

    void dispatch() { bus->dispatch(events); }
};

} // namespace detail

std::unique_ptr<TrayNotices> BusTrayNotices::create(const juce::String& appName) {
    std::string error;
    auto bus = os::DesktopNotifications::connectSession(&error);
    if (!bus) {
        SPDLOG_WARN("TrayNotices: no session bus ({}); notices are not shown", error);
        auto dropped = std::make_unique<DroppedTrayNotices>();
        return dropped;
    }
    if (!bus->serverPresent()) {
        SPDLOG_WARN("TrayNotices: no notification server on the session bus; notices are not shown");
        return std::make_unique<DroppedTrayNotices>();
    }
    auto state = std::make_shared<detail::BusNoticesState>();
    state->bus = std::move(bus);
    state->appName = appName;
    state->fd = state->bus->fd();
    auto* s = state.get();
    state->events.shown = [s](uint32_t request, uint32_t id) {
        auto it = s->byRequest.find(request);
        if (it == s->byRequest.end())
            return;
        if (it->second)
            s->byId[id] = std::move(it->second);
        s->byRequest.erase(it);
    };
    state->events.failed = [s](uint32_t request, const std::string& reason) {
        s->byRequest.erase(request);
        SPDLOG_WARN("TrayNotices: the notification server refused a notice ({})", reason);
    };
    state->events.clicked = [s](uint32_t id) {
        auto it = s->byId.find(id);
        if (it == s->byId.end())
            return;
        auto action = std::move(it->second);
        s->byId.erase(it);
        try {
            action();
        } catch (const std::exception& e) {
            SPDLOG_ERROR("TrayNotices: a notice's action failed: {}", e.what());
        }
    };
    state->events.closed = [s](uint32_t id) { s->byId.erase(id); };

    std::weak_ptr<detail::BusNoticesState> weak = state;
    if (state->fd >= 0) {
        juce::LinuxEventLoop::registerFdCallback(state->fd, [weak](int) {
            if (auto locked = weak.lock())
                locked->dispatch();
        });
    }
    return std::unique_ptr<TrayNotices>(new BusTrayNotices(std::move(state)));
}

BusTrayNotices::BusTrayNotices(std::shared_ptr<detail::BusNoticesState> state) : state_(std::move(state)) {}

BusTrayNotices::~BusTrayNotices() {
    if (state_->fd >= 0)
        juce::LinuxEventLoop::unregisterFdCallback(state_->fd);
}

void BusTrayNotices::show(const juce::String& title, const juce::String& text, Action action) {
    const bool clickable = static_cast<bool>(action);
    const uint32_t request = state_->bus->notify(state_->appName.toStdString(), title.toStdString(),
                                                 text.toStdString(), clickable);
    if (request == 0) {
        SPDLOG_WARN("TrayNotices: could not send the notice \"{}\"", title.toStdString());
        return;
    }
    state_->byRequest[request] = std::move(action);
    // Replies already read into the connection's queue raise no readiness on the descriptor.
    std::weak_ptr<detail::BusNoticesState> weak = state_;
    juce::MessageManager::callAsync([weak] {
        if (auto locked = weak.lock())
            locked->dispatch();
    });
}

size_t BusTrayNotices::pendingActions() const {
    size_t n = state_->byId.size();
    for (const auto& [request, action] : state_->byRequest) {
        if (action)
            ++n;
    }
    return n;
}

} // namespace kestrelux::tray
