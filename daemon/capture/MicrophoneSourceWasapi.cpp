/*
 * Opens an input endpoint for the shared capture base class and measures the peak level of the
 * packets it is handed. Both pick overrides funnel through opened(), which calls activate() and
 * records the device's name and kind once a client exists. Refused access leaves as a
 * PermissionError, while a device that is missing or fails to open comes back as an empty client.
 * onAudioData() runs peakLevel() over a packet in the mix format and passes the result to
 * levelCallback.
 */
#include "daemon/capture/MicrophoneSourceWasapi.h"

#include "base/log/Log.h"
#include "core/dsp/Errors.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace kestrelux::daemon {

float peakLevel(const uint8_t* data, uint32_t frames, const audio::MixFormat& format) {
    if (!data || frames == 0 || format.channels == 0) {
        return 0.0f;
    }
    const size_t samples = static_cast<size_t>(frames) * format.channels;
    float peak = 0.0f;
    if (format.isFloat() && format.bitsPerSample == 32) {
        for (size_t i = 0; i < samples; ++i) {
            float v;
            std::memcpy(&v, data + i * 4, 4);
            peak = std::max(peak, std::fabs(v)); // a NaN never wins the comparison
        }
    } else if (format.bitsPerSample == 16) {
        for (size_t i = 0; i < samples; ++i) {
            int16_t v;
            std::memcpy(&v, data + i * 2, 2);
            // Dividing by 32768 puts -32768 at exactly 1.0 and 32767 just below it.
            peak = std::max(peak, std::fabs(static_cast<float>(v)) / 32768.0f);
        }
    } else if (format.bitsPerSample == 24) {
        // Packed little-endian 3-byte samples, sign-extended.
        for (size_t i = 0; i < samples; ++i) {
            const uint8_t* s = data + i * 3;
            int32_t v =
                static_cast<int32_t>(static_cast<uint32_t>(s[0]) | (static_cast<uint32_t>(s[1]) << 8) |
                                     (static_cast<uint32_t>(s[2]) << 16));
            // Bit 23 is the sign. Bytes FF FF FF assemble to 16777215, and subtracting 0x1000000
            // gives -1; 0x800000 becomes -8388608, which scales to 1.0.
            if (v & 0x800000) {
                v -= 0x1000000;
            }
            peak = std::max(peak, static_cast<float>(std::abs(v)) / 8'388'608.0f);
        }
    } else if (format.bitsPerSample == 32) {
        for (size_t i = 0; i < samples; ++i) {
            int32_t v;
            std::memcpy(&v, data + i * 4, 4);
            // Goes through double because the magnitude of -2147483648 does not fit an int32_t; it
            // scales to exactly 1.0.
            peak = std::max(peak, static_cast<float>(std::fabs(static_cast<double>(v)) / 2'147'483'648.0));
        }
    }
    // Float samples can exceed full scale, so 1.7 is reported as 1.0. A layout that matched no
    // branch leaves the peak at 0.
    return std::min(peak, 1.0f);
}

dsp::AudioDescription MicrophoneSourceWasapi::config(const std::string& deviceId) {
    // Cleared before the base call, so a fallback from an earlier config does not linger if this
    // one throws.
    fellBackToDefault_ = false;
    captureFormat_ = CaptureAudioSourceBase::config(deviceId);
    const bool particular = !deviceId.empty() && deviceId != "default";
    if (particular && trackingDefault()) {
        fellBackToDefault_ = true;
        SPDLOG_WARN("Microphone {} is not available; recording {} instead", deviceId, deviceName_);
    }
    SPDLOG_INFO("Microphone: {} ({}Hz/{}ch, {})", deviceName_, captureFormat_.sampleRate,
                captureFormat_.channels, trackingDefault() ? "following the default" : "pinned");
    return captureFormat_;
}

devices::AudioDeviceClient MicrophoneSourceWasapi::pickDeviceById(const std::string& endpointId) {
    if (endpointId.empty()) {
        return pickDefaultDevice();
    }
    // Searches the list instead of opening the id directly, so an endpoint the list leaves out
    // yields an empty client even if it exists.
    for (const auto& entry : devices::listInputDevices(audioSystem(), false)) {
        if (entry.id == endpointId) {
            return opened(entry);
        }
    }
    return {};
}

devices::AudioDeviceClient MicrophoneSourceWasapi::pickDefaultDevice() {
    const devices::ResolvedInputDevice device = devices::resolveInputDevice(audioSystem(), "");
    if (device.id.empty()) {
        SPDLOG_ERROR("Microphone: no input device to record from");
        return {};
    }
    if (!device.isDefault) {
        SPDLOG_INFO("Microphone: the system default input is not recordable here; using {}",
                    device.friendlyName);
    }
    return opened(device);
}

devices::AudioDeviceClient MicrophoneSourceWasapi::opened(const devices::InputDeviceEntry& entry) {
    devices::AudioDeviceClient client = activate(entry);
    // The labels change only on success; a failed attempt keeps those of the device opened before.
    // Bluetooth takes precedence over USB, and USB over virtual.
    if (!client.empty()) {
        deviceName_ = entry.friendlyName;
        deviceKind_ = entry.isBluetooth ? "bluetooth"
                      : entry.isUsb     ? "usb"
                      : entry.isVirtual ? "virtual"
                                        : "builtin";
    }
    return client;
}

devices::AudioDeviceClient MicrophoneSourceWasapi::activate(const devices::InputDeviceEntry& entry) {
    if (entry.id.empty() || !audioSystem().endpoint(entry.id).ok()) {
        return {};
    }
    auto client = audioSystem().openStream(entry.id);
    if (!client.ok() || !client.value()) {
        // A call can succeed and still hold no stream; that case is reported as Failed.
        const audio::Errc e = client.ok() ? audio::Errc::Failed : client.error();
        SPDLOG_WARN("Microphone: Activate(IAudioClient) failed 0x{:08x}{}", audio::code(e),
                    e == audio::Errc::AccessDenied ? " (microphone access off in Windows privacy settings?)"
                                                   : "");
        // Thrown rather than returned as an empty client, so a refusal cannot be mistaken for a
        // missing device.
        if (e == audio::Errc::AccessDenied) {
            throw dsp::PermissionError();
        }
        return {};
    }
    devices::AudioDeviceClient out;
    auto meter = audioSystem().openMeter(entry.id);
    // The meter is optional: without one the client is still returned and can capture.
    if (meter.ok()) {
        out.meter = std::move(meter.value());
    }
    out.id = entry.id;
    out.client = std::move(client.value());
    return out;
}

void MicrophoneSourceWasapi::logAvailableDevices() {
    for (const auto& e : devices::listInputDevices(audioSystem(), true)) {
        SPDLOG_INFO("Input device: {}{} [{}] {}Hz/{}ch{}{}{}", e.isDefault ? "* " : "", e.friendlyName,
                    e.enumerator, e.sampleRate, e.channels, e.isBluetooth ? " bluetooth" : "",
                    e.isVirtual ? " virtual" : "",
                    e.isOwnDevice  ? " (Kestrelux, never recorded)"
                    : e.isLoopback ? " (loopback, never recorded)"
                                   : "");
    }
}

void MicrophoneSourceWasapi::onAudioData(const uint8_t* data, uint32_t frames) {
    // Returning here also skips the callback, so an empty packet does not show up as a level of 0.
    if (!data || frames == 0 || mixFormat().channels == 0) {
        return;
    }
    const float peak = peakLevel(data, frames, mixFormat());
    if (levelCallback) {
        levelCallback(peak);
    }
}

} // namespace kestrelux::daemon
