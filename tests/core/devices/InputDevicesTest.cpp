/*
 * Checks how microphones are described, listed and resolved, and how consent values in the
 * registry become one access state. The device tests fill a simulated audio system with capture
 * endpoints: describing turns one endpoint into an entry with flags, listing filters and sorts
 * such entries, and resolving turns a requested id into the device to use, with fallbacks. The
 * resolver table expects ties to be settled by name, as in the listing, so a change to sorting or
 * classifying can move its results too. The access test touches no audio and writes its values to
 * an isolated registry before each query.
 */
#include "core/devices/InputDevices.h"

#include "base/os/Registry.h"
#include "platform/audio/sim/SimAudioSystem.h"
#include "tests/support/SimEndpoints.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

using namespace kestrelux;
using namespace kestrelux::audio;
using kestrelux::audio::sim::EndpointSpec;
using kestrelux::audio::sim::SimAudioSystem;

namespace {

// Makes a mono 44100 Hz endpoint whose neutral adapter name triggers none of the name rules, so
// the outcome depends on the bus, kind and friendly name a test passes. The listing test relies on
// the 44100.
EndpointSpec spec(Bus bus, EndpointKind kind = EndpointKind::Hardware,
                  std::string adapter = "Audio Adapter") {
    EndpointSpec s = kxtest::floatEndpoint(44100, 1);
    s.bus = bus;
    s.kind = kind;
    s.interfaceName = std::move(adapter);
    return s;
}

// Keeps the order of the entries, so one comparison covers both which devices are listed and how
// they are sorted.
std::vector<std::string> ids(const std::vector<devices::InputDeviceEntry>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries)
        out.push_back(e.id);
    return out;
}

} // namespace

// The flags are not exclusive. The own device counts as virtual in each of its rows, even where
// the kind is Hardware and only the interface name gives it away, in lower case; its monitor is
// loopback on top of that. A monitor of another device is loopback but not virtual.
TEST(InputDevicesTest, ClassifierTable) {
    struct Case {
        const char* friendlyName;
        const char* interfaceName;
        Bus bus;
        EndpointKind kind;
        // The rows fill these five by position, so changing their order would silently swap
        // expectations.
        bool bluetooth, usb, isVirtual, own, loopback;
        // Follows from the bus: Usb gives "USB", Bluetooth "BLUETOOTH", Pci "PCI", and Unknown an
        // empty string.
        const char* enumerator;
    } cases[] = {
        {"Microphone (USB Audio Device)", "USB Audio Device", Bus::Usb, EndpointKind::Hardware, false, true,
         false, false, false, "USB"},
        {"Headset (WH-1000XM4)", "WH-1000XM4", Bus::Bluetooth, EndpointKind::Hardware, true, false, false,
         false, false, "BLUETOOTH"},
        {"Stereo Mix (Realtek Audio)", "Realtek Audio", Bus::Pci, EndpointKind::Hardware, false, false, false,
         false, true, "PCI"},
        {"Monitor of Built-in Audio", "Built-in Audio", Bus::Pci, EndpointKind::Monitor, false, false, false,
         false, true, "PCI"},
        {"Line", "Loopback Adapter", Bus::Unknown, EndpointKind::Hardware, false, false, false, false, true,
         ""},
        // Our own input, however it is worded, and its monitor.
        {"Microphone (Kestrelux Input)", "Kestrelux Input", Bus::Unknown, EndpointKind::Virtual, false, false,
         true, true, false, ""},
        {"Kestrelux Input", "", Bus::Unknown, EndpointKind::Virtual, false, false, true, true, false, ""},
        {"Monitor of Kestrelux Input", "", Bus::Unknown, EndpointKind::Monitor, false, false, true, true,
         true, ""},
        {"Mic", "kestrelux input", Bus::Unknown, EndpointKind::Hardware, false, false, true, true, false, ""},
        // Virtual by kind or by name.
        {"Null Input", "", Bus::Unknown, EndpointKind::Virtual, false, false, true, false, false, ""},
        {"CABLE Output (VB-Audio Virtual Cable)", "VB-Audio", Bus::Unknown, EndpointKind::Hardware, false,
         false, true, false, false, ""},
        {"VoiceMeeter Out", "x", Bus::Pci, EndpointKind::Hardware, false, false, true, false, false, "PCI"},
        {"Built-in Microphone", "HDA Intel PCH", Bus::Pci, EndpointKind::Hardware, false, false, false, false,
         false, "PCI"},
    };
    for (const auto& c : cases) {
        EndpointInfo info;
        info.id = "ep";
        info.flow = DataFlow::Capture;
        info.friendlyName = c.friendlyName;
        info.interfaceName = c.interfaceName;
        info.bus = c.bus;
        info.kind = c.kind;
        info.mixFormat = MixFormat::pcm(16000, 1, 16);
        // The second argument is the id of the default device. It equals info.id here, so every
        // row expects isDefault.
        const devices::InputDeviceEntry e = devices::describeInputDevice(info, "ep");
        EXPECT_EQ(e.isBluetooth, c.bluetooth) << c.friendlyName;
        EXPECT_EQ(e.isUsb, c.usb) << c.friendlyName;
        // These rules differ from those for outputs: the "Loopback Adapter" row is loopback and
        // not virtual here, while a render device with that word in its interface name is classed
        // as virtual.
        EXPECT_EQ(e.isVirtual, c.isVirtual) << c.friendlyName;
        EXPECT_EQ(e.isOwnDevice, c.own) << c.friendlyName;
        EXPECT_EQ(e.isLoopback, c.loopback) << c.friendlyName;
        EXPECT_EQ(e.enumerator, c.enumerator) << c.friendlyName;
        EXPECT_EQ(e.friendlyName, c.friendlyName);
        EXPECT_EQ(e.interfaceName, c.interfaceName);
        EXPECT_TRUE(e.isDefault);
        EXPECT_EQ(e.channels, 1u);
        EXPECT_EQ(e.sampleRate, 16000u);
    }

    // Unreadable properties: still listed, without names or flags; unreadable format: zeros.
    EndpointInfo hidden;
    hidden.id = "hidden";
    hidden.propertiesReadable = false;
    // A monitor would normally be flagged as loopback. It is used here to show that the flags are
    // withheld once the properties cannot be read, even the one that the kind alone could settle.
    hidden.kind = EndpointKind::Monitor;
    const devices::InputDeviceEntry e = devices::describeInputDevice(hidden, "");
    EXPECT_EQ(e.id, "hidden");
    EXPECT_TRUE(e.friendlyName.empty());
    EXPECT_FALSE(e.isLoopback || e.isVirtual || e.isOwnDevice || e.isDefault);
    EXPECT_EQ(e.channels, 0u);
    EXPECT_EQ(e.sampleRate, 0u);
}

// The console default comes first and the rest follow by friendly name. Holding the communications
// role does not move a device up: "bt" stays behind both "Array Mic" entries because its name is
// "Headset".
TEST(InputDevicesTest, ListingLeavesOutOwnAndLoopbackAndSortsDefaultFirst) {
    SimAudioSystem sim;
    // A default output, which must not turn up in either listing.
    sim.addRenderEndpoint("spk", "Speakers").makeDefault();
    sim.addCaptureEndpoint("zz-usb", "Zed USB Mic", spec(Bus::Usb)).makeDefault(Role::Console);
    sim.addCaptureEndpoint("bt", "Headset", spec(Bus::Bluetooth)).makeDefault(Role::Communications);
    sim.addCaptureEndpoint("a1", "Array Mic", spec(Bus::Pci));
    sim.addCaptureEndpoint("a2", "Array Mic", spec(Bus::Pci)); // same name: enumeration order stays
    sim.addCaptureEndpoint("own", "Kestrelux Input", spec(Bus::Unknown, EndpointKind::Virtual, ""));
    sim.addCaptureEndpoint("mon", "Monitor of Speakers", spec(Bus::Pci, EndpointKind::Monitor));
    sim.addCaptureEndpoint("mix", "Stereo Mix (Realtek Audio)", spec(Bus::Pci));
    auto off = spec(Bus::Usb);
    // A disabled input stays out of both listings. Passing true below brings back the own device
    // and the loopback inputs, not inactive ones.
    off.state = state::Disabled;
    sim.addCaptureEndpoint("off", "Disabled Mic", off);

    const auto devices = devices::listInputDevices(sim, false);
    EXPECT_EQ(ids(devices), (std::vector<std::string>{"zz-usb", "a1", "a2", "bt"}));
    EXPECT_TRUE(devices[0].isDefault);
    EXPECT_FALSE(devices[0].isDefaultCommunications);
    EXPECT_TRUE(devices[3].isDefaultCommunications);
    EXPECT_EQ(devices[0].sampleRate, 44100u);

    // The extra entries are sorted by the same rule: "Kestrelux Input", "Monitor of Speakers" and
    // "Stereo Mix" come after "Headset".
    const auto all = devices::listInputDevices(sim, true);
    EXPECT_EQ(ids(all), (std::vector<std::string>{"zz-usb", "a1", "a2", "bt", "own", "mon", "mix"}));
}

// The failure does not throw. A caller sees the same empty list as on a machine without
// microphones, and the warning is what tells the two apart.
TEST(InputDevicesTest, NoEnumeratorGivesAnEmptyListAndOneWarning) {
    kxtest::LogCapture log;
    SimAudioSystem sim;
    sim.addCaptureEndpoint("mic", "Mic").makeDefault();
    sim.failNext(sim::SimOp::EnumerateEndpoints, Errc::ServiceUnavailable);
    EXPECT_TRUE(devices::listInputDevices(sim, true).empty());
    EXPECT_EQ(log.count("InputDeviceList: no device enumerator"), 1);
    // The same system now lists its microphone, so the failed attempt is not remembered.
    EXPECT_EQ(devices::listInputDevices(sim, true).size(), 1u);
}

// The requested id is tried first, then the console default, then the communications default.
// After those, hardware that is neither virtual nor Bluetooth is preferred, then Bluetooth, then
// virtual. The own device and monitors are left out at every stage: in the ninth row "own" is both
// the requested id and the console default, and "builtin" is still the result.
TEST(InputDevicesTest, ResolverTable) {
    struct Endpoint {
        const char* id;
        const char* name;
        Bus bus;
        EndpointKind kind;
        // A mask of role bits, turned into makeDefault calls below. Zero means the endpoint is no
        // default at all.
        uint32_t defaultRoles;
    };
    const uint32_t console = roleBit(Role::Console);
    const uint32_t comms = roleBit(Role::Communications);
    struct Case {
        const char* what;
        std::vector<Endpoint> endpoints;
        const char* requested;
        const char* expected;
        // followsDefault describes the request, not the outcome: it is true exactly when the
        // requested id is empty. For "gone" the default is used, yet it stays false and
        // chosenMissing is true, so a lost choice can be told from no choice.
        bool followsDefault, chosenMissing;
    } cases[] = {
        {"empty id: the console default",
         {{"builtin", "Built-in", Bus::Pci, EndpointKind::Hardware, 0},
          {"usb", "USB Mic", Bus::Usb, EndpointKind::Hardware, console}},
         "",
         "usb",
         true,
         false},
        {"a present id",
         {{"builtin", "Built-in", Bus::Pci, EndpointKind::Hardware, console},
          {"usb", "USB Mic", Bus::Usb, EndpointKind::Hardware, 0}},
         "usb",
         "usb",
         false,
         false},
        {"an unplugged id: the default",
         {{"builtin", "Built-in", Bus::Pci, EndpointKind::Hardware, console}},
         "gone",
         "builtin",
         false,
         true},
        {"ids compare exactly",
         {{"usb", "USB Mic", Bus::Usb, EndpointKind::Hardware, 0},
          {"USB", "Other", Bus::Usb, EndpointKind::Hardware, console}},
         "usb",
         "usb",
         false,
         false},
        {"no console default: the communications default",
         {{"builtin", "Built-in", Bus::Pci, EndpointKind::Hardware, 0},
          {"bt", "Headset", Bus::Bluetooth, EndpointKind::Hardware, comms}},
         "",
         "bt",
         true,
         false},
        {"no default: neither virtual nor Bluetooth",
         {{"cable", "Virtual Cable", Bus::Unknown, EndpointKind::Virtual, 0},
          {"bt", "Headset", Bus::Bluetooth, EndpointKind::Hardware, 0},
          {"builtin", "Built-in", Bus::Pci, EndpointKind::Hardware, 0}},
         "",
         "builtin",
         true,
         false},
        {"no default, only virtual and Bluetooth: the Bluetooth one",
         {{"cable", "A Virtual Cable", Bus::Unknown, EndpointKind::Virtual, 0},
          {"bt", "Headset", Bus::Bluetooth, EndpointKind::Hardware, 0}},
         "",
         "bt",
         true,
         false},
        {"only virtual: the first",
         {{"c2", "Cable B", Bus::Unknown, EndpointKind::Virtual, 0},
          {"c1", "Cable A", Bus::Unknown, EndpointKind::Virtual, 0}},
         "",
         "c1",
         true,
         false},
        {"the own device and monitors are never chosen, even by id",
         {{"own", "Kestrelux Input", Bus::Unknown, EndpointKind::Virtual, console},
          {"mon", "Monitor of Speakers", Bus::Pci, EndpointKind::Monitor, 0},
          {"builtin", "Built-in", Bus::Pci, EndpointKind::Hardware, 0}},
         "own",
         "builtin",
         false,
         true},
        {"nothing at all",
         {{"own", "Kestrelux Input", Bus::Unknown, EndpointKind::Virtual, console}},
         "",
         "",
         true,
         false},
    };
    for (const auto& c : cases) {
        kxtest::LogCapture log;
        SimAudioSystem sim;
        for (const auto& e : c.endpoints) {
            // Endpoints are added in row order, which is not the order of preference. In the "only
            // virtual" row "c2" is added first, but "c1" wins since "Cable A" sorts before "Cable
            // B". Names do not outrank the kind of device, though: "A Virtual Cable" sorts before
            // "Headset" and still loses to it.
            auto handle = sim.addCaptureEndpoint(e.id, e.name, spec(e.bus, e.kind));
            for (Role r : kAllRoles) {
                if (e.defaultRoles & roleBit(r))
                    handle.makeDefault(r);
            }
        }
        const devices::ResolvedInputDevice got = devices::resolveInputDevice(sim, c.requested);
        EXPECT_EQ(got.id, c.expected) << c.what;
        EXPECT_EQ(got.followsDefault, c.followsDefault) << c.what;
        EXPECT_EQ(got.chosenMissing, c.chosenMissing) << c.what;
        // Expected once when a chosen id is missing and otherwise not at all. An empty request
        // stays silent even if no device can be found.
        const std::string warning = std::string("InputDeviceList: chosen input ") + c.requested +
                                    " is not available; using the default";
        EXPECT_EQ(log.count(warning), c.chosenMissing ? 1 : 0) << c.what;
        // True when the expected id is an empty string, meaning nothing was resolved. The other
        // fields then have to be blank too, not left from a rejected candidate.
        if (*c.expected == 0) {
            EXPECT_TRUE(got.friendlyName.empty());
            EXPECT_EQ(got.channels, 0u);
        }
    }
}

// A denial outweighs any permission. From the machine or user value it gives Denied; from the
// desktop value alone it gives DesktopAppsDenied. Without a denial, a lone desktop "Allow" is
// enough for Allowed, and with no usable value the state is Unknown. Letter case does not matter,
// as the "DENY" row shows.
TEST(InputDevicesTest, MicrophoneAccessFromTheRegistry) {
    struct Case {
        const char* machine;
        const char* user;
        const char* desktop;
        devices::MicrophoneAccess expected;
    } cases[] = {
        {nullptr, nullptr, nullptr, devices::MicrophoneAccess::Unknown},
        {"Allow", "Deny", nullptr, devices::MicrophoneAccess::Denied},
        {"Deny", "Allow", "Allow", devices::MicrophoneAccess::Denied},
        {nullptr, "Allow", "Deny", devices::MicrophoneAccess::DesktopAppsDenied},
        {"Allow", "Allow", "Allow", devices::MicrophoneAccess::Allowed},
        {nullptr, nullptr, "Allow", devices::MicrophoneAccess::Allowed},
        {"DENY", nullptr, nullptr, devices::MicrophoneAccess::Denied},
        {"", "", "", devices::MicrophoneAccess::Unknown},
        // A value longer than the field counts as absent.
        {"denydenydenydenydenydenydenydeny", nullptr, nullptr, devices::MicrophoneAccess::Unknown},
    };
    for (const auto& c : cases) {
        // Each row needs its own isolated user, because a null entry means that the value is
        // absent. A value saved by an earlier row would otherwise still be found.
        kxtest::IsolatedUser user;
        if (c.machine) {
            // The machine value uses the same key and value name as the user one but sits in a
            // separate store. The desktop value is in the user store under a key of its own.
            os::RegistryStore machine(os::machineRegistryPath());
            machine.setString(devices::kMicrophoneConsentKey, "Value", c.machine);
            ASSERT_TRUE(machine.save());
        }
        os::RegistryStore store(os::userRegistryPath());
        if (c.user)
            store.setString(devices::kMicrophoneConsentKey, "Value", c.user);
        if (c.desktop)
            store.setString(devices::kMicrophoneConsentNonPackagedKey, "Value", c.desktop);
        // Saving has to come before the query, since microphoneAccessState is given no store and
        // reads the registry itself.
        ASSERT_TRUE(store.save());
        // The last row repeats "deny" eight times, 32 characters in all. It must give Unknown and
        // not Denied, so a value that starts with the right word but does not fit has no effect.
        EXPECT_EQ(devices::microphoneAccessState(), c.expected)
            << (c.machine ? c.machine : "-") << " " << (c.user ? c.user : "-") << " "
            << (c.desktop ? c.desktop : "-");
    }

    // A value that is not text is not readable.
    kxtest::IsolatedUser user;
    os::RegistryStore store(os::userRegistryPath());
    // The number zero is neither converted to text nor taken as a denial, so the result is the
    // same as with no value.
    store.setU32(devices::kMicrophoneConsentKey, "Value", 0);
    ASSERT_TRUE(store.save());
    EXPECT_EQ(devices::microphoneAccessState(), devices::MicrophoneAccess::Unknown);
}
