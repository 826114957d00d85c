/*
 * Exercises how an output device is chosen, classified and read, against a simulated audio system
 * that the tests fill with endpoints and make fail on demand. Picks go through a DevicePicker,
 * either by the default roles or by id, while free functions decide whether a device is virtual,
 * read its mix format and look up its name. Many results are checked from two sides: the returned
 * value or exception, and the log lines captured while the call ran. A LogCapture therefore has to
 * exist before the call it observes, and an injected failure has to be armed before the call that
 * should meet it.
 */
#include "core/devices/DevicePicker.h"

#include "core/dsp/Errors.h"
#include "platform/audio/sim/SimAudioSystem.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

namespace kestrelux {
namespace {

using audio::DataFlow;
using audio::Role;
using audio::sim::EndpointSpec;
using audio::sim::SimAudioSystem;
using audio::sim::SimOp;

// Builds an endpoint that passes as ordinary hardware unless a test overrides something. With the
// default JackInfo and this interface name a device is not classed as virtual, which is why "hw"
// in the PickById fixture can be picked with an empty id.
EndpointSpec spec(uint32_t state = audio::state::Active, std::string interfaceName = "Realtek Audio",
                  audio::JackInfo jacks = {}) {
    EndpointSpec s;
    s.state = state;
    s.interfaceName = std::move(interfaceName);
    s.jacks = jacks;
    return s;
}

// The order is console, multimedia, communications, and a role is passed over both when it has no
// default and when its default is not active. In the fourth row console points to an unplugged
// endpoint and multimedia to a disabled one, so the pick ends at "c". Unlike a pick by id, this
// path does not reject virtual devices, as the last row shows.
TEST(DevicePicker, DefaultFallsBackThroughTheRoles) {
    struct Case {
        const char* name;
        const char* console;
        const char* multimedia;
        const char* communications;
        std::string picked;
    } cases[] = {
        {"console active", "a", "b", "c", "a"},
        {"console disabled: multimedia", "off", "b", "c", "b"},
        {"only communications", nullptr, nullptr, "c", "c"},
        {"console unplugged, multimedia disabled", "gone", "off", "c", "c"},
        {"no active default", "off", nullptr, "off", ""},
        {"a virtual default is still taken", "cable", nullptr, nullptr, "cable"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Capture and system are rebuilt for each row, because the last expectation also requires
        // that no warning was logged when something was picked. A line left over from an earlier
        // row would break it.
        kxtest::LogCapture log;
        SimAudioSystem sim;
        sim.addRenderEndpoint("a", "Speakers A", spec());
        sim.addRenderEndpoint("b", "Speakers B", spec());
        sim.addRenderEndpoint("c", "Headset", spec());
        sim.addRenderEndpoint("off", "Disabled", spec(audio::state::Disabled));
        sim.addRenderEndpoint("gone", "Unplugged", spec(audio::state::Unplugged));
        sim.addRenderEndpoint("cable", "CABLE Input (VB-Audio Virtual Cable)", spec());
        // A null entry leaves the role without any default, which differs from a default that
        // exists but is disabled or unplugged. Both have to lead on to the next role.
        if (c.console) {
            sim.setDefaultEndpoint(DataFlow::Render, Role::Console, c.console);
        }
        if (c.multimedia) {
            sim.setDefaultEndpoint(DataFlow::Render, Role::Multimedia, c.multimedia);
        }
        if (c.communications) {
            sim.setDefaultEndpoint(DataFlow::Render, Role::Communications, c.communications);
        }
        devices::DevicePicker picker(sim);
        const devices::AudioDeviceClient picked = picker.PickDefaultAudioDeviceClient();
        EXPECT_EQ(picked.id, c.picked);
        EXPECT_EQ(picked.empty(), c.picked.empty());
        EXPECT_EQ(picked.meter != nullptr, !c.picked.empty());
        EXPECT_EQ(picker.lastPickedId(), c.picked);
        EXPECT_EQ(log.contains(spdlog::level::warn, "No suitable default device found."), c.picked.empty());
    }
}

// GoogleTest builds a new fixture for each test, so endpoints removed or made to fail in one test
// are intact in the next. Within one test, log lines pile up until they are cleared.
class PickById : public ::testing::Test {
protected:
    // The order of insertion matters. Four unsuitable endpoints stand before "hw", so a pick with
    // an empty id has to step over a virtual name, jack data without jacks or connector, and a
    // disabled state to get there.
    void SetUp() override {
        sim.addRenderEndpoint("loop", "Loopback Output", spec());
        sim.addRenderEndpoint("nojack", "Speakers",
                              spec(audio::state::Active, "Generic", {audio::JackInfo::Topology::Known, 0}));
        sim.addRenderEndpoint(
            "noconn", "Speakers",
            spec(audio::state::Active, "Generic", {audio::JackInfo::Topology::NoConnector, 0}));
        sim.addRenderEndpoint("off", "Speakers (disabled)", spec(audio::state::Disabled));
        sim.addRenderEndpoint("hw", "Speakers (Realtek Audio)", spec());
        // The count is zero here too, but with Unreadable topology it does not make the device
        // virtual, so "hw2" stays available by id.
        sim.addRenderEndpoint("hw2", "Headphones",
                              spec(audio::state::Active, "USB", {audio::JackInfo::Topology::Unreadable, 0}));
        sim.addRenderEndpoint("cable", "CABLE Input", spec(audio::state::Active, "VB-Audio Virtual Cable"));
    }
    SimAudioSystem sim;
    kxtest::LogCapture log;
};

// Asking for an exact id does not lift the suitability rules: "cable" and "loop" are present and
// active, yet give the same warning as a missing id. A disabled match is reported first and then
// as not found, so "off" yields two lines in that order. "HW2" fails because ids are compared with
// case.
TEST_F(PickById, Table) {
    struct Case {
        std::string requested;
        std::string picked;
        std::vector<std::string> warnings;
    } cases[] = {
        {"", "hw", {}},
        {"hw2", "hw2", {}},
        {"HW2", "", {"No output device found with id: HW2"}},
        {"cable", "", {"No output device found with id: cable"}},
        {"loop", "", {"No output device found with id: loop"}},
        {"off",
         "",
         {"Matched device id but device is not active: off", "No output device found with id: off"}},
        {"missing", "", {"No output device found with id: missing"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.requested);
        // Without this, warnings of earlier rows would be collected again below, and the exact
        // comparison would fail from the "cable" row on, which would also see the warning for
        // "HW2".
        log.clear();
        devices::DevicePicker picker(sim);
        const devices::AudioDeviceClient picked = picker.PickAudioDeviceClientByDeviceId(c.requested);
        EXPECT_EQ(picked.id, c.picked);
        EXPECT_EQ(picked.empty(), c.picked.empty());
        std::vector<std::string> warnings;
        for (const auto& line : log.lines()) {
            if (line.level == spdlog::level::warn) {
                warnings.push_back(line.text);
            }
        }
        EXPECT_EQ(warnings, c.warnings);
        if (!c.picked.empty()) {
            EXPECT_TRUE(log.contains(spdlog::level::info, "Selected render device: " + c.picked));
        }
    }
}

TEST_F(PickById, EmptyIdWithNothingSuitable) {
    // With both hardware devices gone, what is left is virtual, jackless or disabled. The log then
    // shows a marker in place of the empty id, so the message does not end at the colon.
    sim.endpointHandle("hw").remove();
    sim.endpointHandle("hw2").remove();
    devices::DevicePicker picker(sim);
    EXPECT_TRUE(picker.PickAudioDeviceClientByDeviceId("").empty());
    EXPECT_TRUE(log.contains(spdlog::level::warn, "No output device found with id: [EMPTY]"));
}

// Two kinds of failure are kept apart. If enumeration fails, the pick logs an error and returns an
// empty client; a failure to open or read the requested endpoint is thrown as DeviceError, whose
// text names the step that failed.
TEST_F(PickById, Failures) {
    devices::DevicePicker picker(sim);
    sim.failNext(SimOp::EnumerateEndpoints, audio::Errc::ServiceUnavailable);
    EXPECT_TRUE(picker.PickAudioDeviceClientByDeviceId("hw").empty());
    EXPECT_TRUE(log.contains(spdlog::level::err, "Failed to enumerate audio endpoints."));

    sim.endpointHandle("hw").failOpen(audio::Errc::AccessDenied);
    try {
        picker.PickAudioDeviceClientByDeviceId("hw");
        FAIL() << "no throw";
    } catch (const dsp::DeviceError& e) {
        EXPECT_STREQ(e.what(), "Activate IAudioClient");
        EXPECT_EQ(e.code(), audio::code(audio::Errc::AccessDenied));
    }
    EXPECT_TRUE(log.contains(spdlog::level::err, "HRESULT error 0x8a100002: Activate IAudioClient"));
    // The open failure is lifted so that the next throw can come from the meter. Both steps throw
    // the same type, so the logged step name is what tells them apart.
    sim.endpointHandle("hw").failOpen(audio::Errc::Ok);
    sim.failNext(SimOp::OpenMeter, audio::Errc::Failed);
    EXPECT_THROW(picker.PickAudioDeviceClientByDeviceId("hw"), dsp::DeviceError);
    EXPECT_TRUE(log.contains("Activate IAudioMeterInformation"));

    // An endpoint whose properties cannot be read fails a pick that reaches it, not one by another id.
    EndpointSpec unreadable = spec();
    unreadable.propertiesReadable = false;
    sim.addRenderEndpoint("odd", "", unreadable);
    // This pick also shows that the meter failure armed above was used up by a single call.
    EXPECT_EQ(picker.PickAudioDeviceClientByDeviceId("hw").id, "hw");
    try {
        picker.PickAudioDeviceClientByDeviceId("odd");
        FAIL() << "no throw";
    } catch (const dsp::DeviceError& e) {
        EXPECT_STREQ(e.what(), "OpenPropertyStore");
    }
}

// Either the jacks or a word in one of the two names can make a device virtual. The first four
// rows keep the names and vary the jacks: one known jack means hardware, zero means virtual, and
// an unreadable answer is not taken as proof. The other rows have two known jacks, so the verdict
// there depends on the names alone.
TEST(DevicePicker, VirtualTable) {
    using T = audio::JackInfo::Topology;
    struct Case {
        std::string friendly;
        std::string interface_;
        audio::JackInfo jacks;
        bool isVirtual;
    } cases[] = {
        {"Speakers", "Realtek Audio", {T::Known, 1}, false},
        {"Speakers", "Realtek Audio", {T::Known, 0}, true},
        {"Speakers", "Realtek Audio", {T::NoConnector, 0}, true},
        {"Speakers", "Realtek Audio", {T::Unreadable, 0}, false},
        {"VIRTUAL Speakers", "x", {T::Known, 2}, true},
        {"CABLE Input", "VB-Audio Point", {T::Known, 2}, true},
        {"Voice Meter Input", "x", {T::Known, 2}, true},
        {"Headset", "Oculus Virtual Audio", {T::Known, 2}, true},
        {"Sound Spectrum", "x", {T::Known, 2}, true},
        {"Monitor", "Loopback Device", {T::Known, 2}, true},
        {"Voicemeeter Input", "VB", {T::Known, 2}, false}, // no marker matches
    };
    for (const auto& c : cases) {
        audio::EndpointInfo info;
        info.friendlyName = c.friendly;
        info.interfaceName = c.interface_;
        info.jacks = c.jacks;
        std::string name;
        EXPECT_EQ(devices::isVirtualRenderDevice(&info, &name), c.isVirtual)
            << c.friendly << " / " << c.interface_;
        // The name is handed out for both verdicts, so a caller can also report a device it
        // rejects.
        EXPECT_EQ(name, c.friendly);
    }
    // Without endpoint information the answer is virtual, and the pointer for the name may be null
    // as well.
    EXPECT_TRUE(devices::isVirtualRenderDevice(nullptr, nullptr));
}

// For an extensible format the subformat decides how samples are encoded. The third and fourth
// rows both start their bit counts with 32 and still have to come out as Float and Pcm, so the
// depth cannot stand in for it.
TEST(DevicePicker, MixFormatHonoursTheSubFormat) {
    using audio::MixFormat;
    using audio::SubFormat;
    struct Case {
        MixFormat format;
        dsp::SampleFormat expected;
    } cases[] = {
        {MixFormat::float32(48000, 2), dsp::SampleFormat::Float},
        {MixFormat::pcm(44100, 2, 16), dsp::SampleFormat::Pcm},
        {MixFormat::extensible(SubFormat::IeeeFloat, 48000, 6, 32, 32), dsp::SampleFormat::Float},
        {MixFormat::extensible(SubFormat::Pcm, 96000, 2, 32, 24), dsp::SampleFormat::Pcm},
        {MixFormat::extensible(SubFormat::Pcm, 48000, 2, 24, 24), dsp::SampleFormat::Pcm},
    };
    for (const auto& c : cases) {
        SimAudioSystem sim;
        EndpointSpec s;
        s.format = c.format;
        sim.addRenderEndpoint("spk", "Speakers", s);
        auto stream = sim.openStream("spk");
        // The stream is dereferenced next, so a failed open has to end the test here.
        ASSERT_TRUE(stream.ok());
        const devices::MixFormatReading r = devices::readMixFormat(*stream.value());
        EXPECT_EQ(r.description.format, c.expected) << static_cast<int>(c.format.tag);
        EXPECT_EQ(r.description.sampleRate, c.format.sampleRate);
        EXPECT_EQ(r.description.channels, c.format.channels);
        EXPECT_EQ(r.description.bitsPerSample, c.format.bitsPerSample);
        EXPECT_EQ(r.description.blockAlign, c.format.blockAlign);
        EXPECT_EQ(r.description.bytesPerSecond, c.format.bytesPerSecond);
        EXPECT_EQ(r.format, c.format);
    }
    kxtest::LogCapture log;
    SimAudioSystem sim;
    sim.addRenderEndpoint("spk", "Speakers");
    auto stream = sim.openStream("spk");
    // Armed after the stream was opened, so it hits the format query.
    sim.failNext(SimOp::MixFormat, audio::Errc::DeviceInvalidated);
    EXPECT_THROW(devices::readMixFormat(*stream.value()), dsp::DeviceError);
    EXPECT_TRUE(log.contains(spdlog::level::err, "HRESULT error 0x8a100003: GetMixFormat"));
}

// Endpoint "c" is not present and "d" cannot be read, and neither produces a line, not even a
// warning. "e" has a readable but empty name, so it is listed with two spaces where the name would
// stand.
TEST(DevicePicker, LogsEveryEnabledOrDisabledOutputAndNames) {
    kxtest::LogCapture log;
    SimAudioSystem sim;
    sim.addRenderEndpoint("a", "Speakers", spec());
    sim.addRenderEndpoint("b", "HDMI", spec(audio::state::Disabled));
    sim.addRenderEndpoint("c", "Gone", spec(audio::state::NotPresent));
    EndpointSpec unreadable = spec();
    unreadable.propertiesReadable = false;
    sim.addRenderEndpoint("d", "Hidden", unreadable);
    sim.addRenderEndpoint("e", "", spec());
    devices::DevicePicker picker(sim);
    picker.LogAllDevices();
    std::vector<std::string> lines;
    for (const auto& l : log.lines()) {
        lines.push_back(l.text);
    }
    EXPECT_EQ(lines, (std::vector<std::string>{"Enumerating output (system audio) devices...",
                                               "- Speakers [Enabled]: a", "- HDMI [Disabled]: b",
                                               "-  [Enabled]: e"}));
    EXPECT_EQ(devices::deviceFriendlyName(sim, "a"), "Speakers");
    // An empty name is a valid answer and stays empty. The placeholder is for a name that cannot
    // be read or an id that does not exist.
    EXPECT_EQ(devices::deviceFriendlyName(sim, "e"), "");
    EXPECT_EQ(devices::deviceFriendlyName(sim, "d"), "<Unknown Device>");
    EXPECT_EQ(devices::deviceFriendlyName(sim, "zzz"), "<Unknown Device>");
}

} // namespace
} // namespace kestrelux
