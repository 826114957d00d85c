/*
 * Relays endpoint notifications to one callback after comparing them with the watched endpoint. A
 * first start registers the endpoint client, then the session events; stop takes both out under
 * the lock and unregisters them without it. Handlers work on a copy of the watch state, so they
 * hold no lock while the callback runs. Until that start has finished, and again after stop, the
 * stored callback is empty and notifications have no effect beyond the log.
 */
#include "core/devices/DeviceMonitor.h"

#include "base/log/Log.h"
#include "core/devices/DevicePicker.h"
#include "core/dsp/Errors.h"

namespace kestrelux::devices {

class DeviceMonitor::AudioDeviceNotificationClient final : public audio::IEndpointNotificationClient {
public:
    explicit AudioDeviceNotificationClient(DeviceMonitor& monitor) : monitor_(monitor) {}
    void onDeviceStateChanged(const std::string& id, uint32_t newState) override {
        monitor_.onDeviceStateChanged(id, newState);
    }
    void onDeviceRemoved(const std::string& id) override { monitor_.onDeviceRemoved(id); }
    void onDefaultDeviceChanged(audio::DataFlow flow, audio::Role, const std::string& id) override {
        monitor_.onDefaultDeviceChanged(flow, id);
    }
    void onPropertyValueChanged(const std::string& id, audio::EndpointProperty key) override {
        monitor_.onPropertyValueChanged(id, key);
    }

private:
    DeviceMonitor& monitor_; // valid while registered: stop unregisters before the monitor goes
};

// Session events are only logged; the callback depends on endpoint notifications alone.
class DeviceMonitor::SessionEvents final : public audio::ISessionEvents {
public:
    void onStateChanged(audio::SessionState state) override {
        SPDLOG_INFO("Audio session state changed: {}", static_cast<uint32_t>(state));
    }
    void onSessionDisconnected(audio::DisconnectReason reason) override {
        SPDLOG_INFO("Audio session disconnected. Reason: {}", static_cast<uint32_t>(reason));
    }
};

DeviceMonitor::~DeviceMonitor() {
    stop();
}

bool DeviceMonitor::isStarted() const {
    std::lock_guard<std::mutex> lock(mutex_);
    // True as soon as the endpoint client is stored, which is before start has attached the
    // session events.
    return client_ != nullptr;
}

DeviceMonitor::Watch DeviceMonitor::watch() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return watch_;
}

void DeviceMonitor::start(const std::shared_ptr<audio::ICaptureStream>& client, const std::string& endpointId,
                          bool trackingDefault, bool isLoopback, std::function<void()> callback) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // A second start keeps the watched id and flags even when other values are passed; stop
        // has to come first to change them.
        if (client_) {
            watch_.callback = std::move(callback);
            return;
        }
        // Stored before registering, since notifications can arrive from then on. The callback
        // follows only at the end, so a start that fails has not called it.
        watch_.id = endpointId;
        watch_.isLoopback = isLoopback;
    }
    auto notifications = std::make_shared<AudioDeviceNotificationClient>(*this);
    dsp::checkHResult(audio::code(audio_.registerNotifications(notifications)),
                      "RegisterEndpointNotificationCallback");
    {
        std::lock_guard<std::mutex> lock(mutex_);
        client_ = notifications;
    }
    try {
        // A null client is turned into an error, so it takes the same failure path as a stream
        // whose session cannot be reached.
        auto session =
            client ? client->session()
                   : audio::Result<std::shared_ptr<audio::IAudioSession>>(audio::Errc::NotInitialized);
        dsp::checkHResult(audio::code(session.error()), "Failed to get IAudioSessionControl");
        auto events = std::make_shared<SessionEvents>();
        dsp::checkHResult(audio::code(session.value()->registerEvents(events)),
                          "Failed to register session notification");
        std::lock_guard<std::mutex> lock(mutex_);
        session_ = std::move(session.value());
        sessionEvents_ = std::move(events);
        watch_.trackingDefault = trackingDefault;
        watch_.callback = std::move(callback);
    } catch (...) {
        // Unwinding has already released a lock taken in the try block, so stop can lock the mutex
        // again. It unregisters the endpoint client stored above.
        stop();
        throw;
    }
}

void DeviceMonitor::stop() {
    std::shared_ptr<AudioDeviceNotificationClient> notifications;
    std::shared_ptr<audio::IAudioSession> session;
    std::shared_ptr<SessionEvents> events;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Moving leaves the members null, so a second stop, such as the destructor's after an
        // explicit one, has nothing to unregister.
        notifications = std::move(client_);
        session = std::move(session_);
        events = std::move(sessionEvents_);
    }
    // Unregister without holding the lock: a notification in flight may be waiting for it.
    if (notifications) {
        audio_.unregisterNotifications(notifications);
    }
    if (session && events) {
        session->unregisterEvents(events);
    }
    std::lock_guard<std::mutex> lock(mutex_);
    watch_ = Watch{};
}

void DeviceMonitor::onDefaultDeviceChanged(audio::DataFlow flow, const std::string& endpointId) {
    const Watch w = watch();
    // Loopback captures what a render endpoint plays, so the render default matters to it;
    // otherwise the capture default does.
    if (flow != (w.isLoopback ? audio::DataFlow::Render : audio::DataFlow::Capture)) {
        return;
    }
    // With A watched: when following the default, a move to B calls back and a move to A does not;
    // when pinned, A calls back and B does not.
    const bool ours = endpointId == w.id;
    if (!w.trackingDefault && !ours) {
        return; // pinned, and the default moved elsewhere
    }
    if (w.trackingDefault && ours) {
        SPDLOG_INFO("The new default device is the same we capture from, ignoring.");
        return;
    }
    SPDLOG_INFO("Default device changed while capturing from default.");
    if (w.callback) {
        w.callback();
    }
}

void DeviceMonitor::onDeviceStateChanged(const std::string& endpointId, uint32_t newState) {
    const char* text = audio::stateText(newState);
    SPDLOG_INFO("Device state changed: {} [{}] -> {}", endpointId, deviceFriendlyName(audio_, endpointId),
                text);
    const Watch w = watch();
    // The empty-id test keeps a stopped monitor, whose id is empty, from matching a notification
    // without an id.
    if (newState != audio::state::Active && endpointId == w.id && !w.id.empty()) {
        SPDLOG_WARN("Our device changed state: {}", text);
        if (w.callback) {
            w.callback();
        }
    }
}

void DeviceMonitor::onDeviceRemoved(const std::string& endpointId) {
    const Watch w = watch();
    if (endpointId == w.id && !w.id.empty()) {
        SPDLOG_WARN("Our device was removed.");
        if (w.callback) {
            w.callback();
        }
    }
}

void DeviceMonitor::onPropertyValueChanged(const std::string& endpointId, audio::EndpointProperty key) {
    const Watch w = watch();
    if (key == audio::EndpointProperty::FriendlyName && endpointId == w.id && !w.id.empty() && w.callback) {
        w.callback();
    }
}

} // namespace kestrelux::devices
