#pragma once
// The system mix through a render endpoint's loopback: the legacy path the capture engine takes
// instead of the process-loopback source when KESTRELUX_USE_DEVICE_LOOPBACK is "1". For "default"
// it opens the default render endpoint (console, then multimedia, then communications role), else
// the endpoint with that id, else the first active non-virtual one. Its stamps move later by the
// shift the audio backend reports for loopback streams.

#include "daemon/capture/CaptureAudioSourceBase.h"

namespace kestrelux::daemon {

class SystemAudioSource final : public CaptureAudioSourceBase {
public:
    SystemAudioSource(audio::IAudioSystem& audio, std::shared_ptr<dsp::IMediaSink> sink)
        : CaptureAudioSourceBase(audio, std::move(sink)) {}
    ~SystemAudioSource() override { stop(); }

protected:
    bool isLoopback() const override { return true; }
    devices::AudioDeviceClient pickDeviceById(const std::string& endpointId) override {
        return picker().PickAudioDeviceClientByDeviceId(endpointId);
    }
    devices::AudioDeviceClient pickDefaultDevice() override {
        return picker().PickDefaultAudioDeviceClient();
    }
    void logAvailableDevices() override { picker().LogAllDevices(); }
    uint32_t extraStreamFlags() const override { return audio::streamflag::Loopback; }
    int64_t adjustTimestamp(int64_t stamp) override { return stamp + timestampShift(); }
};

} // namespace kestrelux::daemon
