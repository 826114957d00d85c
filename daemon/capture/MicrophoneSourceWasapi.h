#pragma once
// An input device as a capture source: the microphone (or other capture endpoint) the user records
// alone or mixes in. It picks through the input-device list, so the system's own virtual input and
// loopback endpoints are never recorded, and it meters the peak of every packet it pushes.

#include "core/devices/InputDevices.h"
#include "daemon/capture/CaptureAudioSourceBase.h"

#include <functional>
#include <string>

namespace kestrelux::daemon {

// The largest absolute sample of `frames` interleaved frames, 0.0 to 1.0: 32-bit floats (clipped),
// 16-bit integers (-32768 is 1.0), packed 24-bit integers, 32-bit integers (also 24 valid bits in a
// 32-bit container); 0 for any other layout or no data.
float peakLevel(const uint8_t* data, uint32_t frames, const audio::MixFormat& format);

class MicrophoneSourceWasapi final : public CaptureAudioSourceBase {
public:
    MicrophoneSourceWasapi(audio::IAudioSystem& audio, std::shared_ptr<dsp::IMediaSink> sink)
        : CaptureAudioSourceBase(audio, std::move(sink)) {}
    ~MicrophoneSourceWasapi() override { stop(); }

    dsp::AudioDescription config(const std::string& deviceId) override;

    // Set by the engine before config; receives every pushed packet's peak on the capture thread.
    std::function<void(float)> levelCallback;

    // Readable after config.
    bool fellBackToDefault() const { return fellBackToDefault_; }
    const dsp::AudioDescription& captureFormat() const { return captureFormat_; }
    const std::string& deviceName() const { return deviceName_; }
    // "bluetooth", "usb", "virtual" or "builtin".
    const std::string& deviceKind() const { return deviceKind_; }

    // Opens a listed capture endpoint. Empty when it is gone or cannot be opened; throws
    // PermissionError when capturing from it is refused.
    devices::AudioDeviceClient activate(const devices::InputDeviceEntry& entry);

protected:
    bool isLoopback() const override { return false; }
    devices::AudioDeviceClient pickDeviceById(const std::string& endpointId) override;
    devices::AudioDeviceClient pickDefaultDevice() override;
    void logAvailableDevices() override;
    void onAudioData(const uint8_t* data, uint32_t frames) override;

private:
    devices::AudioDeviceClient opened(const devices::InputDeviceEntry& entry);

    bool fellBackToDefault_ = false;
    dsp::AudioDescription captureFormat_;
    std::string deviceName_;
    std::string deviceKind_;
};

} // namespace kestrelux::daemon
