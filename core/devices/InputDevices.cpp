/*
 * Describes the capture endpoints and chooses one of them for a stored id. listInputDevices asks
 * the audio system for endpoints and the two role defaults, has describeInputDevice classify each
 * endpoint by kind, bus and name, then filters and sorts. resolveInputDevice searches that list
 * and hands it to pickFallbackInputDevice when the id is empty or not found. microphoneAccessState
 * stands apart and derives the privacy state from registry values.
 */
#include "core/devices/InputDevices.h"

#include "base/log/Log.h"
#include "base/os/Registry.h"

#include <algorithm>

namespace kestrelux::devices {

namespace {

// Changes ASCII letters and nothing else, independent of the locale, so the bytes of UTF-8 names
// pass through intact. For example 'M' (77) becomes 77 - 65 + 97 = 109, 'm'.
std::string lowered(std::string_view s) {
    std::string out(s);
    for (auto& c : out) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return out;
}

bool containsAny(const std::string& haystack, std::initializer_list<std::string_view> needles) {
    return std::any_of(needles.begin(), needles.end(),
                       [&](std::string_view n) { return haystack.find(n) != std::string::npos; });
}

// Upper-cases the bus name in ASCII; an unknown bus gives an empty string rather than a name for
// "unknown".
std::string enumeratorOf(audio::Bus bus) {
    if (bus == audio::Bus::Unknown) {
        return {};
    }
    std::string name = audio::busName(bus);
    for (auto& c : name) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
    return name;
}

// A role without a default gives an empty id. Callers must test for that before comparing, or an
// endpoint with an empty id would pass as the default.
std::string defaultCaptureId(audio::IAudioSystem& audio, audio::Role role) {
    auto id = audio.defaultEndpoint(audio::DataFlow::Capture, role);
    return id ? id.value() : std::string();
}

} // namespace

InputDeviceEntry describeInputDevice(const audio::EndpointInfo& endpoint, std::string_view consoleDefaultId) {
    InputDeviceEntry e;
    e.id = endpoint.id;
    e.isDefault = !consoleDefaultId.empty() && consoleDefaultId == endpoint.id;
    // With unreadable properties the names stay empty and the flags below stay false; the id, the
    // default mark and the mix format are still filled in.
    if (endpoint.propertiesReadable) {
        e.friendlyName = endpoint.friendlyName;
        e.interfaceName = endpoint.interfaceName;
        e.enumerator = enumeratorOf(endpoint.bus);
        const std::string friendly = lowered(e.friendlyName);
        const std::string adapter = lowered(e.interfaceName);
        // Our own virtual input, however the audio server words its name ("Kestrelux Input",
        // "Microphone (Kestrelux Input)", "Monitor of Kestrelux Input"): never a microphone.
        e.isOwnDevice = adapter.find("kestrelux input") != std::string::npos ||
                        friendly.find("kestrelux input") != std::string::npos;
        e.isBluetooth = endpoint.bus == audio::Bus::Bluetooth;
        e.isUsb = endpoint.bus == audio::Bus::Usb;
        // A monitor records what an output plays, whatever it is called.
        const std::initializer_list<std::string_view> loopbackWords = {
            "stereo mix", "what u hear", "wave out mix", "wave out", "what you hear", "loopback"};
        // The kind is enough by itself; the word lists catch endpoints whose driver reveals the
        // loopback through its name alone. Both lists must be lower case, as they are searched in
        // lowered text.
        e.isLoopback = endpoint.kind == audio::EndpointKind::Monitor ||
                       containsAny(friendly, loopbackWords) || containsAny(adapter, loopbackWords);
        const std::initializer_list<std::string_view> virtualWords = {"virtual", "vb-audio", "voicemeeter",
                                                                      "cable output"};
        e.isVirtual = e.isOwnDevice || endpoint.kind == audio::EndpointKind::Virtual ||
                      containsAny(friendly, virtualWords) || containsAny(adapter, virtualWords);
    }
    if (endpoint.mixFormat) {
        e.channels = endpoint.mixFormat->channels;
        e.sampleRate = endpoint.mixFormat->sampleRate;
    }
    return e;
}

// The role defaults are read once, before the loop, so all entries are compared with the same two
// ids.
std::vector<InputDeviceEntry> listInputDevices(audio::IAudioSystem& audio, bool includeAll) {
    auto endpoints = audio.endpoints(audio::DataFlow::Capture, audio::state::Active);
    if (!endpoints) {
        SPDLOG_WARN("InputDeviceList: no device enumerator");
        return {};
    }
    const std::string console = defaultCaptureId(audio, audio::Role::Console);
    const std::string communications = defaultCaptureId(audio, audio::Role::Communications);
    std::vector<InputDeviceEntry> out;
    for (const auto& endpoint : endpoints.value()) {
        InputDeviceEntry e = describeInputDevice(endpoint, console);
        e.isDefaultCommunications = !communications.empty() && communications == e.id;
        // The filter runs after the description because it needs the flags. Other virtual devices,
        // such as a cable output, stay in the list.
        if (includeAll || (!e.isOwnDevice && !e.isLoopback)) {
            out.push_back(std::move(e));
        }
    }
    // Defaults sort ahead whatever their name: a default "Zoom mic" comes before "Array mic".
    // Testing for inequality first keeps the ordering strict, which the sort requires.
    std::stable_sort(out.begin(), out.end(), [](const InputDeviceEntry& a, const InputDeviceEntry& b) {
        if (a.isDefault != b.isDefault) {
            return a.isDefault;
        }
        return a.friendlyName < b.friendlyName;
    });
    return out;
}

// Each pass takes the first match in list order, so the sorting decides ties. With no defaults
// among a Bluetooth "Headset", a plain "USB mic" and a virtual "Virtual cable", the third pass
// picks "USB mic"; without that one, the fourth picks "Headset". The result points into `entries`
// and is valid as long as that vector is neither changed nor destroyed.
const InputDeviceEntry* pickFallbackInputDevice(const std::vector<InputDeviceEntry>& entries) {
    const auto first = [&](auto pred) -> const InputDeviceEntry* {
        const auto it = std::find_if(entries.begin(), entries.end(), pred);
        return it == entries.end() ? nullptr : &*it;
    };
    if (auto e = first([](const auto& d) { return d.isDefault; })) {
        return e;
    }
    if (auto e = first([](const auto& d) { return d.isDefaultCommunications; })) {
        return e;
    }
    if (auto e = first([](const auto& d) { return !d.isVirtual && !d.isBluetooth; })) {
        return e;
    }
    if (auto e = first([](const auto& d) { return !d.isVirtual; })) {
        return e;
    }
    return entries.empty() ? nullptr : &entries.front();
}

ResolvedInputDevice resolveInputDevice(audio::IAudioSystem& audio, std::string_view id) {
    // Own and loopback devices are left out here, so a stored id that names one of them is treated
    // as missing and falls back.
    const auto entries = listInputDevices(audio, false);
    ResolvedInputDevice out;
    out.followsDefault = id.empty();
    const InputDeviceEntry* chosen = nullptr;
    if (!id.empty()) {
        const auto it =
            std::find_if(entries.begin(), entries.end(), [&](const auto& e) { return e.id == id; });
        if (it != entries.end()) {
            chosen = &*it;
        } else {
            out.chosenMissing = true;
            SPDLOG_WARN("InputDeviceList: chosen input {} is not available; using the default", id);
        }
    }
    if (!chosen) {
        chosen = pickFallbackInputDevice(entries);
    }
    if (chosen) {
        // Assigns the base part alone, so followsDefault and chosenMissing set above survive. It
        // copies the entry because `chosen` points into the local list. With an empty list the id
        // stays empty, while chosenMissing still tells that a device was asked for.
        static_cast<InputDeviceEntry&>(out) = *chosen;
    }
    return out;
}

MicrophoneAccess microphoneAccessState(const os::EnvLookup& env) {
    // A value longer than 31 characters, or not a text, counts as absent.
    const auto value = [](const os::RegistryStore& store, const char* key) {
        auto v = store.readString(key, "Value");
        return v && v->size() <= 31 ? lowered(*v) : std::string();
    };
    const os::RegistryStore machine = os::machineRegistry(env);
    const os::RegistryStore user = os::userRegistry(env);
    const std::string machineValue = value(machine, kMicrophoneConsentKey);
    const std::string userValue = value(user, kMicrophoneConsentKey);
    const std::string desktopValue = value(user, kMicrophoneConsentNonPackagedKey);
    // The wider denial is tested first and hides the narrower one. With machine "Allow", user
    // "Allow" and desktop "Deny" the answer is DesktopAppsDenied; a user "Deny" makes it Denied
    // whatever the desktop value says.
    if (machineValue == "deny" || userValue == "deny") {
        return MicrophoneAccess::Denied;
    }
    if (desktopValue == "deny") {
        return MicrophoneAccess::DesktopAppsDenied;
    }
    // One value present is enough to get past this test, and any text other than "deny" then
    // counts as allowed.
    if (machineValue.empty() && userValue.empty() && desktopValue.empty()) {
        return MicrophoneAccess::Unknown;
    }
    return MicrophoneAccess::Allowed;
}

} // namespace kestrelux::devices
