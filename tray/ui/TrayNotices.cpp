/*
 * Sends each notice over the session bus and tracks it in one shared state: byRequest until the
 * server answers, then byId if it was shown and has an action, or waiting if there was no server
 * to take it. The handlers set up in create() make these moves, and they run inside dispatch().
 * dispatch() is reached from the descriptor's callback and from a call that show() posts. Both
 * hold the state weakly, so one that arrives after the notices object is gone does nothing.
 */
#include "tray/ui/TrayNotices.h"

#include "base/os/Env.h"
#include "base/os/notify/DesktopNotifications.h"
#include "base/os/systray/StatusNotifierItem.h"

#include <deque>
#include <spdlog/spdlog.h>

namespace kestrelux::tray {

void DroppedTrayNotices::show(const juce::String& title, const juce::String&, Action) {
    if (!warned_) {
        warned_ = true;
        SPDLOG_WARN("TrayNotices: no session bus; notices are not shown");
    }
    // spdlog can compile the debug macro out, which would leave title unused; the cast after it
    // keeps the parameter used either way.
    SPDLOG_DEBUG("TrayNotices: dropped notice \"{}\"", title.toStdString());
    (void)title;
}

namespace detail {

struct BusNoticesState {
    struct Notice {
        juce::String title, text;
        TrayNotices::Action action;
    };

    std::unique_ptr<os::DesktopNotifications> bus;
    juce::String appName;
    // A negative value means there is no descriptor to watch; create() and the destructor make the
    // same test, so registering and unregistering stay paired.
    int fd = -1;
    std::map<uint32_t, Notice> byRequest;         // sent, not yet answered
    std::map<uint32_t, TrayNotices::Action> byId; // on screen, clickable
    std::deque<Notice> waiting;                   // found no server; sent when one starts
    bool serverCame = false;
    os::DesktopNotifications::Events events;

    void send(Notice notice) {
        const uint32_t request = bus->notify(appName.toStdString(), notice.title.toStdString(),
                                             notice.text.toStdString(), static_cast<bool>(notice.action));
        // With request 0 there is no reply to match later, so the notice ends here together with
        // its action and does not join the waiting ones.
        if (request == 0) {
            SPDLOG_WARN("TrayNotices: could not send the notice \"{}\"", notice.title.toStdString());
            return;
        }
        // The whole notice is kept, not just its action, because a failed reply may put it in the
        // waiting queue to be sent again.
        byRequest.emplace(request, std::move(notice));
    }

    // A notice nothing could take waits for a server (the desktop may start one after the tray);
    // the oldest goes when too many wait.
    void wait(Notice notice) {
        if (waiting.empty())
            SPDLOG_WARN("TrayNotices: no notification server yet; notices wait for one");
        waiting.push_back(std::move(notice));
        // Tested after the push, so the newest notice always stays: with eight waiting, a ninth
        // makes nine and the front one goes.
        if (waiting.size() > BusTrayNotices::kMostWaiting) {
            SPDLOG_DEBUG("TrayNotices: dropped the waiting notice \"{}\"",
                         waiting.front().title.toStdString());
            waiting.pop_front();
        }
    }

    void sendWaiting() {
        if (!waiting.empty())
            SPDLOG_INFO("TrayNotices: a notification server started; {} waiting notice(s) sent",
                        waiting.size());
        // The queue is taken out before the loop, so a notice that has to wait again joins a fresh
        // queue and not the one being walked; clear() gives the moved-from deque a known state.
        auto notices = std::move(waiting);
        waiting.clear();
        for (auto& notice : notices)
            send(std::move(notice));
    }

    // Notices are sent after the bus's messages are handled, not from within its dispatch.
    void dispatch() {
        bus->dispatch(events);
        if (serverCame) {
            serverCame = false;
            sendWaiting();
        }
    }
};

} // namespace detail

std::unique_ptr<TrayNotices> BusTrayNotices::create(const juce::String& appName) {
    std::string error;
    auto bus = os::DesktopNotifications::connect(os::sessionBusAddress(os::processEnv()), &error);
    if (!bus) {
        SPDLOG_WARN("TrayNotices: no session bus ({}); notices are not shown", error);
        auto dropped = std::make_unique<DroppedTrayNotices>();
        return dropped;
    }
    auto state = std::make_shared<detail::BusNoticesState>();
    state->bus = std::move(bus);
    state->appName = appName;
    state->fd = state->bus->fd();
    // The handlers are stored inside the state itself, so they take a plain pointer; a shared_ptr
    // here would make the state own itself and never be freed.
    auto* s = state.get();
    state->events.shown = [s](uint32_t request, uint32_t id) {
        auto it = s->byRequest.find(request);
        if (it == s->byRequest.end())
            return;
        // A notice without an action gets no entry, so a click on it finds nothing to run. If the
        // server uses an id again, the new action replaces the old one.
        if (it->second.action)
            s->byId[id] = std::move(it->second.action);
        s->byRequest.erase(it);
    };
    state->events.failed = [s](uint32_t request, const std::string& reason) {
        auto it = s->byRequest.find(request);
        if (it == s->byRequest.end())
            return;
        auto notice = std::move(it->second);
        s->byRequest.erase(it);
        if (reason == os::DesktopNotifications::kNoServerError) {
            s->wait(std::move(notice));
            return;
        }
        SPDLOG_WARN("TrayNotices: the notification server refused a notice ({})", reason);
    };
    state->events.clicked = [s](uint32_t id) {
        auto it = s->byId.find(id);
        if (it == s->byId.end())
            return;
        // Taken out and erased before the call, so an action runs at most once and may change byId
        // while it runs.
        auto action = std::move(it->second);
        s->byId.erase(it);
        try {
            action();
        } catch (const std::exception& e) {
            SPDLOG_ERROR("TrayNotices: a notice's action failed: {}", e.what());
        }
    };
    state->events.closed = [s](uint32_t id) { s->byId.erase(id); };
    state->events.serverStarted = [s] {
        // The notices of a server that went are gone with it.
        s->byId.clear();
        s->serverCame = true;
    };

    std::weak_ptr<detail::BusNoticesState> weak = state;
    if (state->fd >= 0) {
        // The lock holds the state for the whole dispatch, even if an action run within it
        // releases the last other owner.
        juce::LinuxEventLoop::registerFdCallback(state->fd, [weak](int) {
            if (auto locked = weak.lock())
                locked->dispatch();
        });
    }
    // The constructor is private, so make_unique cannot reach it.
    return std::unique_ptr<TrayNotices>(new BusTrayNotices(std::move(state)));
}

BusTrayNotices::BusTrayNotices(std::shared_ptr<detail::BusNoticesState> state) : state_(std::move(state)) {}

BusTrayNotices::~BusTrayNotices() {
    if (state_->fd >= 0)
        juce::LinuxEventLoop::unregisterFdCallback(state_->fd);
}

void BusTrayNotices::show(const juce::String& title, const juce::String& text, Action action) {
    state_->send({title, text, std::move(action)});
    // Replies already read into the connection's queue raise no readiness on the descriptor.
    std::weak_ptr<detail::BusNoticesState> weak = state_;
    juce::MessageManager::callAsync([weak] {
        if (auto locked = weak.lock())
            locked->dispatch();
    });
}

size_t BusTrayNotices::pendingActions() const {
    // byId holds only notices with an action, so its size counts in full; the other two containers
    // also hold notices without one and are checked entry by entry. One on screen, one of two
    // unanswered with an action and one waiting without give 2.
    size_t n = state_->byId.size();
    for (const auto& [request, notice] : state_->byRequest) {
        if (notice.action)
            ++n;
    }
    for (const auto& notice : state_->waiting) {
        if (notice.action)
            ++n;
    }
    return n;
}

size_t BusTrayNotices::waitingNotices() const {
    return state_->waiting.size();
}

} // namespace kestrelux::tray
