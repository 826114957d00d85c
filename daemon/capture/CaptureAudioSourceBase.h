#pragma once
// Base of the sources that record one audio endpoint in shared mode, event-driven: the system mix
// through a render endpoint's loopback (SystemAudioSource) and an input device
// (MicrophoneSourceWasapi). It holds what they share: the device choice with its fall-backs, the
// stream set-up, the capture thread on the shared capture loop, and the device monitor that turns a
// vanished or replaced endpoint into DeviceChanged (50) — reported once per run.
//
// Packets carry the endpoint's mix format as the engine delivers it.
//
// Threads: config, start, stop and the setters run on the owner's control thread under the source's
// mutex (stop holds it while it joins the capture thread, which never takes it). The capture thread
// calls the hooks, the level callback and the sink. Monitor notifications arrive on audio-system
// threads and touch only the report flag and the error callback.

#include "core/devices/DeviceMonitor.h"
#include "core/devices/DevicePicker.h"
#include "core/dsp/MediaNode.h"
#include "daemon/capture/CaptureLoop.h"
#include "platform/audio/AudioSystem.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace kestrelux::daemon {

class CaptureAudioSourceBase : public dsp::ICaptureSource, protected CaptureFamily {
public:
    // The stream's own buffer: what it holds while this thread is busy. Some microphones (USB,
    // Bluetooth, the server's block-rendering sources) deliver up to 2 s at once, faster than any
    // reader takes it; a smaller buffer loses the older part of every such delivery. A loopback
    // device is rendered by the server in small periods and keeps 1 s.
    static constexpr int64_t kBufferDuration = 10'000'000;        // 1 s
    static constexpr int64_t kInputBufferDuration = 40'000'000;   // 4 s
    static constexpr int64_t kDefaultDevicePeriod = 100'000;      // 10 ms, when the engine does not say
    static constexpr int64_t kMaxGapKeepingTimeline = 10'000'000; // 1 s
    static constexpr int64_t kMaxGap = 100'000'000;               // 10 s
    static constexpr uint32_t kMaxLoggedAnomalies = 20;

    CaptureAudioSourceBase(audio::IAudioSystem& audio, std::shared_ptr<dsp::IMediaSink> sink);
    // Stops the source. Derived classes stop it in their own destructor, while their hooks still exist.
    ~CaptureAudioSourceBase() override;
    CaptureAudioSourceBase(const CaptureAudioSourceBase&) = delete;
    CaptureAudioSourceBase& operator=(const CaptureAudioSourceBase&) = delete;

    // Does nothing while running. Throws DeviceError when the source was never configured; the
    // errors of the stream start and of the monitor propagate, and the source then still counts as
    // running, so that the owner's stop cleans up.
    void start() override;
    // Never throws: failures while stopping are logged and the stop runs to its end. A stop of a
    // stopped source, also after a failed start, does nothing harmful.
    void stop() override;
    void setErrorCallback(dsp::MediaErrorCallback callback) override;
    // "default" or an empty id: the default endpoint. Throws NoValidDeviceError when no endpoint
    // can be opened, PermissionError (microphone) or NoValidDeviceError (loopback) when capture is
    // refused, DeviceError for other failures.
    dsp::AudioDescription config(const std::string& deviceId) override;
    void setSink(std::shared_ptr<dsp::IMediaSink> sink) override;
    void setGapFilling(bool fillUnflaggedGaps, bool keepTimelineWhenIdle) override;
    void setPacketPeriod(int64_t period) override;

    // Called by the device monitor: reports DeviceChanged once per run.
    void onDeviceChange();

    bool isRunning() const { return running_.load(); }
    // The opened endpoint and whether it follows the default (not pinned by id).
    std::string activeDeviceId() const;
    bool trackingDefault() const;
    int64_t devicePeriod() const;
    int64_t streamLatency() const;

protected:
    // The family's hooks.
    virtual bool isLoopback() const { return true; }
    virtual devices::AudioDeviceClient pickDeviceById(const std::string& endpointId) = 0;
    virtual devices::AudioDeviceClient pickDefaultDevice() = 0;
    virtual void logAvailableDevices() = 0;
    virtual uint32_t extraStreamFlags() const { return 0; }
    // The stamp pushed for a latched one (CaptureFamily::adjustTimestamp); unchanged by default.
    // onAudioData (CaptureFamily) receives every pushed packet's frames; nothing by default.

    audio::IAudioSystem& audioSystem() { return audio_; }
    devices::DevicePicker& picker() { return picker_; }
    // The mix format of the opened endpoint (valid after config).
    const audio::MixFormat& mixFormat() const { return mixFormat_; }
    // What the backend says loopback stamps must be moved by (0 for a capture endpoint).
    int64_t timestampShift() const { return timestampShift_; }

private:
    void captureThread();
    void reportError(dsp::MediaFilterError code);

    // CaptureFamily
    void convert(const uint8_t* in, uint8_t* out, uint32_t frames) override;
    void onAnomaly(const dsp::LatchResult& result, int64_t raw, int64_t now) override;
    void onHole(const dsp::LatchResult& result, bool discontinuity) override;
    [[noreturn]] void fail(CaptureStep step, audio::Errc error, bool sinkAttached) override;

    audio::IAudioSystem& audio_;
    mutable std::mutex mutex_;
    std::shared_ptr<dsp::IMediaSink> sink_;
    bool fillUnflaggedGaps_ = false;
    bool keepTimelineWhenIdle_ = false;

    std::mutex callbackMutex_; // the error callback is read from the capture and notification threads
    dsp::MediaErrorCallback errorCallback_;

    std::atomic<bool> running_{false};
    std::atomic<bool> deviceChangeReported_{false};

    CaptureLoop loop_{*this};
    uint32_t anomalies_ = 0; // for the source's whole life

    devices::DevicePicker picker_;
    devices::AudioDeviceClient device_;
    int64_t packetPeriod_ = 0; // 0: the stream's own
    bool trackingDefault_ = false;
    audio::MixFormat mixFormat_;
    int64_t devicePeriod_ = 0;
    int64_t streamLatency_ = 0;
    int64_t timestampShift_ = 0;

    std::shared_ptr<devices::DeviceMonitor> monitor_;
    std::thread thread_;
};

} // namespace kestrelux::daemon
