/*
 * Turns the audio system's render endpoints into an opened capture stream plus peak meter. Both
 * picks choose an endpoint first and then go through activate, which opens the two handles and
 * records the id. The default pick asks role by role, while the pick by id walks the endpoint list
 * and filters it through isVirtualRenderDevice. Finding nothing suitable gives an empty result and
 * a log line, whereas a failure to open the chosen endpoint is thrown to the caller.
 */
#include "core/devices/DevicePicker.h"

#include "base/log/Log.h"
#include "core/dsp/Errors.h"

#include <algorithm>
#include <cctype>

namespace kestrelux::devices {

namespace {

// The lambda takes unsigned char because std::tolower is undefined for negative values, which
// bytes above 127 are where char is signed.
std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

// Compared with lower-cased text, so a marker containing a capital letter would never match.
constexpr const char* kVirtualMarkers[] = {"virtual", "vb-audio",       "voice meter",
                                           "oculus",  "sound spectrum", "loopback"};

} // namespace

bool isVirtualRenderDevice(const audio::EndpointInfo* endpoint, std::string* friendlyName) {
    if (!endpoint) {
        return true;
    }
    if (!endpoint->propertiesReadable) {
        dsp::checkHResult(audio::code(audio::Errc::Failed), "OpenPropertyStore");
    }
    if (friendlyName) {
        *friendlyName = endpoint->friendlyName;
    }
    for (const std::string* text : {&endpoint->friendlyName, &endpoint->interfaceName}) {
        const std::string l = lower(*text);
        for (const char* marker : kVirtualMarkers) {
            if (l.find(marker) != std::string::npos) {
                return true;
            }
        }
    }
    // The names gave no hint, so the jacks decide. A connector that cannot be read gets the
    // benefit of the doubt and counts as real; a readable one with a jack count of 0 counts as
    // virtual.
    switch (endpoint->jacks.topology) {
    case audio::JackInfo::Topology::NoConnector:
        return true;
    case audio::JackInfo::Topology::Unreadable:
        return false;
    case audio::JackInfo::Topology::Known:
        return endpoint->jacks.count == 0;
    }
    return false;
}

MixFormatReading readMixFormat(audio::ICaptureStream& client) {
    const auto format = client.mixFormat();
    // Throws on failure, so it has to come before the value is taken out of the result.
    dsp::checkHResult(audio::code(format.error()), "GetMixFormat");
    const audio::MixFormat& f = format.value();
    MixFormatReading r;
    r.format = f;
    r.description.sampleRate = f.sampleRate;
    r.description.channels = f.channels;
    r.description.bitsPerSample = f.bitsPerSample;
    r.description.format = f.isFloat() ? dsp::SampleFormat::Float : dsp::SampleFormat::Pcm;
    r.description.blockAlign = f.blockAlign;
    r.description.bytesPerSecond = f.bytesPerSecond;
    return r;
}

std::string deviceFriendlyName(audio::IAudioSystem& audio, const std::string& endpointId) {
    const auto info = audio.endpoint(endpointId);
    if (!info.ok() || !info.value().propertiesReadable) {
        return "<Unknown Device>";
    }
    return info.value().friendlyName;
}

// Both handles are checked before anything is stored, so when either open throws, lastPickedId_
// still names the previous successful pick.
AudioDeviceClient DevicePicker::activate(const std::string& endpointId) {
    AudioDeviceClient result;
    auto client = audio_.openStream(endpointId);
    dsp::checkHResult(audio::code(client.error()), "Activate IAudioClient");
    auto meter = audio_.openMeter(endpointId);
    dsp::checkHResult(audio::code(meter.error()), "Activate IAudioMeterInformation");
    result.client = std::move(client.value());
    result.meter = std::move(meter.value());
    result.id = endpointId;
    lastPickedId_ = endpointId;
    return result;
}

AudioDeviceClient DevicePicker::PickDefaultAudioDeviceClient() {
    // A role without a default, or whose default is not active, passes the turn to the next role.
    // A failure inside activate does not: it leaves the loop as an exception.
    for (const audio::Role role :
         {audio::Role::Console, audio::Role::Multimedia, audio::Role::Communications}) {
        const auto id = audio_.defaultEndpoint(audio::DataFlow::Render, role);
        if (!id.ok()) {
            continue;
        }
        const auto info = audio_.endpoint(id.value());
        if (info.ok() && (info.value().state & audio::state::Active) != 0) {
            return activate(id.value());
        }
    }
    SPDLOG_WARN("No suitable default device found.");
    return {};
}

AudioDeviceClient DevicePicker::PickAudioDeviceClientByDeviceId(const std::string& endpointId) {
    // Disabled endpoints are listed too, so that an id naming a disabled device can be told apart
    // from an id that matches nothing.
    const auto list =
        audio_.endpoints(audio::DataFlow::Render, audio::state::Active | audio::state::Disabled);
    if (!list.ok()) {
        SPDLOG_ERROR("Failed to enumerate audio endpoints.");
        return {};
    }
    for (const auto& endpoint : list.value()) {
        // The id is compared first, so an unrelated endpoint whose properties cannot be read does not
        // fail a pick by id.
        if (!endpointId.empty() && endpoint.id != endpointId) {
            continue;
        }
        std::string name;
        // Throws when the properties cannot be read; with an empty id this applies to each
        // endpoint reached before one is picked.
        if (isVirtualRenderDevice(&endpoint, &name)) {
            continue;
        }
        if ((endpoint.state & audio::state::Active) != 0) {
            AudioDeviceClient picked = activate(endpoint.id);
            SPDLOG_INFO("Selected {} device: {}", "render", endpoint.id);
            return picked;
        }
        // The search goes on after this warning, so a disabled match normally ends with the
        // general warning below as well.
        if (!endpointId.empty()) {
            SPDLOG_WARN("Matched device id but device is not active: {}", endpoint.id);
        }
    }
    SPDLOG_WARN("No {} device found with id: {}", "output",
                endpointId.empty() ? std::string("[EMPTY]") : endpointId);
    return {};
}

void DevicePicker::LogAllDevices() {
    SPDLOG_INFO("Enumerating output (system audio) devices...");
    const auto list =
        audio_.endpoints(audio::DataFlow::Render, audio::state::Active | audio::state::Disabled);
    if (!list.ok()) {
        return;
    }
    for (const auto& endpoint : list.value()) {
        if (!endpoint.propertiesReadable) {
            continue;
        }
        SPDLOG_INFO("- {} [{}]: {}", endpoint.friendlyName,
                    (endpoint.state & audio::state::Active) != 0 ? "Enabled" : "Disabled", endpoint.id);
    }
}

} // namespace kestrelux::devices
