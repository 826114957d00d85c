#pragma once
// Finds and opens render endpoints for the device-loopback source: the default one (console, then
// multimedia, then communications role), or one named by id — never a virtual one when picking by
// id. Also logs the render endpoints and reads a stream's mix format. The capture engine asks the
// same picker for the default output rate.

#include "core/dsp/MediaTypes.h"
#include "platform/audio/AudioSystem.h"

#include <memory>
#include <string>

namespace kestrelux::devices {

// The result of a pick. Empty (no client, empty id) means nothing was picked.
struct AudioDeviceClient {
    std::shared_ptr<audio::IPeakMeter> meter;
    std::string id;
    std::shared_ptr<audio::ICaptureStream> client;

    bool empty() const { return !client; }
};

class DevicePicker {
public:
    explicit DevicePicker(audio::IAudioSystem& audio) : audio_(audio) {}

    // The first default render endpoint that is active, by role; empty with a warning when none is.
    // The default is taken even when it is a virtual endpoint.
    AudioDeviceClient PickDefaultAudioDeviceClient();
    // The active, non-virtual render endpoint with exactly this id; with an empty id the first one.
    AudioDeviceClient PickAudioDeviceClientByDeviceId(const std::string& endpointId);
    // One info line per render endpoint that is active or disabled.
    void LogAllDevices();

    const std::string& lastPickedId() const { return lastPickedId_; }
    // The audio system the picker works on; the device sources and monitors use the same one.
    audio::IAudioSystem& audioSystem() { return audio_; }

private:
    AudioDeviceClient activate(const std::string& endpointId);

    audio::IAudioSystem& audio_;
    std::string lastPickedId_;
};

// Whether a render endpoint is a virtual one: a missing endpoint is; so is one whose friendly or
// interface name contains "virtual", "vb-audio", "voice meter", "oculus", "sound spectrum" or
// "loopback" (any letter case), or whose connector is missing or describes no jack. Throws
// DeviceError ("OpenPropertyStore") when the endpoint's properties cannot be read. `friendlyName`
// receives the endpoint's friendly name.
bool isVirtualRenderDevice(const audio::EndpointInfo* endpoint, std::string* friendlyName);

// A stream's mix format as a description, with the engine's format kept beside it. Float exactly
// when the samples are floats (the float tag, or the extensible tag with the float sub-format).
struct MixFormatReading {
    dsp::AudioDescription description;
    audio::MixFormat format;
};
MixFormatReading readMixFormat(audio::ICaptureStream& client);

// An endpoint's friendly name; "<Unknown Device>" when the endpoint or its properties cannot be read.
std::string deviceFriendlyName(audio::IAudioSystem& audio, const std::string& endpointId);

} // namespace kestrelux::devices
