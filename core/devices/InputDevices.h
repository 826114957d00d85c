#pragma once
// The input-device list: the active capture endpoints with what a picker and the daemon need to show
// and choose them, the resolver of a stored device id with its fall-back, and the microphone privacy
// state read from the registry stand-in.

#include "base/os/Env.h"
#include "platform/audio/AudioSystem.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kestrelux::devices {

struct InputDeviceEntry {
    std::string id;
    std::string friendlyName;  // the endpoint's name, e.g. "Microphone (USB Audio Device)"
    std::string interfaceName; // the adapter's name
    std::string enumerator; // the bus the device hangs on: "USB", "PCI", "BLUETOOTH", ...; empty when unknown
    bool isDefault = false; // default capture endpoint for the console role
    bool isDefaultCommunications = false; // default capture endpoint for the communications role
    bool isBluetooth = false;
    bool isUsb = false;
    bool isVirtual = false;
    bool isOwnDevice = false; // the system's own virtual input "Kestrelux Input"
    bool isLoopback = false;  // records what the computer plays (a sink monitor, "stereo mix")
    uint32_t channels = 0;    // of the shared-mode mix format; 0 when it is not available
    uint32_t sampleRate = 0;
};

struct ResolvedInputDevice : InputDeviceEntry {
    bool followsDefault = false; // no particular device was asked for
    bool chosenMissing = false;  // the device asked for is not listed; a fall-back was taken
};

enum class MicrophoneAccess : uint32_t {
    Allowed = 0,
    DesktopAppsDenied = 1, // denied to desktop applications, which includes every program of ours
    Denied = 2,            // denied for the machine or for this user
    Unknown = 3,           // none of the settings could be read
};

// Fills one entry from an endpoint. `consoleDefaultId` is the console-role default capture id.
InputDeviceEntry describeInputDevice(const audio::EndpointInfo& endpoint, std::string_view consoleDefaultId);

// The active capture endpoints: default first, then by friendly name (byte order; equal names keep
// the engine's order). Without `includeAll` the own device and loopback endpoints are left out.
// Never fails: an empty list when the endpoints cannot be enumerated.
std::vector<InputDeviceEntry> listInputDevices(audio::IAudioSystem& audio, bool includeAll);

// The entry for a stored id (empty: follow the default), with the fall-back when it is missing:
// the console default, else the communications default, else the first neither virtual nor
// Bluetooth, else the first not virtual, else the first. No endpoint at all: an empty id.
ResolvedInputDevice resolveInputDevice(audio::IAudioSystem& audio, std::string_view id);
// The fall-back choice among `entries` (as listed); null when empty.
const InputDeviceEntry* pickFallbackInputDevice(const std::vector<InputDeviceEntry>& entries);

// Registry locations of the privacy values.
inline constexpr const char* kMicrophoneConsentKey =
    "Software\\Microsoft\\Windows\\CurrentVersion\\CapabilityAccessManager\\ConsentStore\\microphone";
inline constexpr const char* kMicrophoneConsentNonPackagedKey =
    "Software\\Microsoft\\Windows\\CurrentVersion\\CapabilityAccessManager\\ConsentStore\\microphone\\NonPack"
    "aged";

// Reads the machine value, the user value and the user's desktop-applications value ("Value",
// text): a machine or user "deny" is Denied, else a desktop-applications "deny" is DesktopAppsDenied,
// else Unknown when none could be read, else Allowed. Compared after lower-casing.
MicrophoneAccess microphoneAccessState(const os::EnvLookup& env = os::processEnv());

} // namespace kestrelux::devices
