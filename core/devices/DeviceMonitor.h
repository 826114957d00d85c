#pragma once
// Watches the endpoint and the session a running device source captures from, and calls the source
// back when that endpoint is removed, leaves the active state, is renamed, or — for a source that
// follows the default — when the default moves to another endpoint (and, for a pinned source, when
// its own endpoint becomes the default). The source then asks its owner to rebuild it.
//
// Created and started by every start of a device source, stopped by its stop. Notifications arrive
// on threads of the audio system; they read the watched id, the flags and the callback under the
// monitor's lock and call the callback outside it.

#include "platform/audio/AudioSystem.h"

#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace kestrelux::devices {

class DeviceMonitor {
public:
    explicit DeviceMonitor(audio::IAudioSystem& audio) : audio_(audio) {}
    ~DeviceMonitor();
    DeviceMonitor(const DeviceMonitor&) = delete;
    DeviceMonitor& operator=(const DeviceMonitor&) = delete;

    // Registers for endpoint notifications and the client's session events. When already started it
    // only replaces the callback. Throws DeviceError when the session cannot be reached ("Failed to
    // get IAudioSessionControl") or its events cannot be registered ("Failed to register session
    // notification"); nothing stays registered then.
    void start(const std::shared_ptr<audio::ICaptureStream>& client, const std::string& endpointId,
               bool trackingDefault, bool isLoopback, std::function<void()> callback);
    // Unregisters; when it returns no callback runs any more.
    void stop();
    bool isStarted() const;

private:
    class AudioDeviceNotificationClient;
    class SessionEvents;

    struct Watch {
        std::string id;
        bool trackingDefault = false;
        bool isLoopback = true;
        std::function<void()> callback;
    };
    Watch watch() const;

    void onDefaultDeviceChanged(audio::DataFlow flow, const std::string& endpointId);
    void onDeviceStateChanged(const std::string& endpointId, uint32_t newState);
    void onDeviceRemoved(const std::string& endpointId);
    void onPropertyValueChanged(const std::string& endpointId, audio::EndpointProperty key);

    audio::IAudioSystem& audio_;
    mutable std::mutex mutex_;
    std::shared_ptr<AudioDeviceNotificationClient> client_;
    std::shared_ptr<audio::IAudioSession> session_;
    std::shared_ptr<SessionEvents> sessionEvents_;
    Watch watch_;
};

} // namespace kestrelux::devices
