/*
 * Drives DeviceMonitor with a simulated audio system and checks when it asks for a restart through
 * its callback and what it logs. Each test opens a stream, starts a monitor on an endpoint id and
 * then changes endpoints, defaults or the session. The table covers the decisions; the other tests
 * cover repeated start and stop, session events, failed starts and notifications from another
 * thread. A monitor must be stopped before the counter its callback refers to goes away.
 */
#include "core/devices/DeviceMonitor.h"

#include "core/dsp/Errors.h"
#include "platform/audio/sim/SimAudioSystem.h"
#include "tests/support/TestSupport.h"

#include <atomic>
#include <gtest/gtest.h>
#include <thread>

namespace kestrelux {
namespace {

using audio::DataFlow;
using audio::Role;
using audio::sim::SimAudioSystem;
using audio::sim::SimOp;

// Speakers (console default) and HDMI (multimedia and communications default) for output; two
// microphones, the first the default for every role.
void scriptSystem(SimAudioSystem& sim) {
    sim.addRenderEndpoint("spk", "Speakers");
    sim.addRenderEndpoint("hdmi", "HDMI");
    // The roles are split so that both directions can be tested: moving Console takes a default
    // away from "spk", and moving Multimedia brings one to it.
    sim.setDefaultEndpoint(DataFlow::Render, Role::Console, "spk");
    sim.setDefaultEndpoint(DataFlow::Render, Role::Multimedia, "hdmi");
    sim.setDefaultEndpoint(DataFlow::Render, Role::Communications, "hdmi");
    sim.addCaptureEndpoint("mic", "Microphone").makeDefault();
    sim.addCaptureEndpoint("mic2", "Headset Microphone");
}

// One event and its expected outcome. With trackingDefault the monitor follows the default device;
// without it, it is pinned to the watched endpoint. isLoopback picks the direction whose defaults
// matter: output when true, input when false.
struct Row {
    const char* name;
    std::string watched;
    bool trackingDefault;
    bool isLoopback;
    std::function<void(SimAudioSystem&)> event;
    int calls;
    std::vector<std::string> lines; // info and warning lines, in order (a stream on an endpoint that
                                    // leaves the active state also hears its session disconnect)
};

// The two modes react to opposite moves. A follower calls back when a default in its direction
// goes to another endpoint and ignores one that comes to its own; a pinned monitor does the
// reverse. Each role notifies separately, so setting all three at once gives three calls. A rename
// or removal counts only for the watched endpoint, and a format change does not count.
TEST(DeviceMonitor, DecisionTable) {
    // For state changes, the watched endpoint leaving Active gives one call, even for a value
    // without a name, which is logged as Unknown. The session disconnect that follows is logged
    // but adds no second call. Becoming Active is logged without a call.
    const Row rows[] = {
        {"following: the default moves away",
         "spk",
         true,
         true,
         [](SimAudioSystem& s) { s.setDefaultEndpoint(DataFlow::Render, Role::Console, "hdmi"); },
         1,
         {"Default device changed while capturing from default."}},
        {"following: every role counts",
         "spk",
         true,
         true,
         [](SimAudioSystem& s) { s.setDefaultEndpoint(DataFlow::Render, "mic2"); },
         3,
         {"Default device changed while capturing from default.",
          "Default device changed while capturing from default.",
          "Default device changed while capturing from default."}},
        {"following: the default comes to us",
         "spk",
         true,
         true,
         [](SimAudioSystem& s) { s.setDefaultEndpoint(DataFlow::Render, Role::Multimedia, "spk"); },
         0,
         {"The new default device is the same we capture from, ignoring."}},
        {"pinned: the default moves elsewhere",
         "spk",
         false,
         true,
         [](SimAudioSystem& s) { s.setDefaultEndpoint(DataFlow::Render, Role::Console, "hdmi"); },
         0,
         {}},
        {"pinned: our endpoint becomes the default",
         "spk",
         false,
         true,
         [](SimAudioSystem& s) { s.setDefaultEndpoint(DataFlow::Render, Role::Multimedia, "spk"); },
         1,
         {"Default device changed while capturing from default."}},
        {"following output: an input default moves",
         "spk",
         true,
         true,
         [](SimAudioSystem& s) { s.setDefaultEndpoint(DataFlow::Capture, Role::Console, "mic2"); },
         0,
         {}},
        {"following input: the input default moves",
         "mic",
         true,
         false,
         [](SimAudioSystem& s) { s.setDefaultEndpoint(DataFlow::Capture, Role::Console, "mic2"); },
         1,
         {"Default device changed while capturing from default."}},
        {"following input: an output default moves",
         "mic",
         true,
         false,
         [](SimAudioSystem& s) { s.setDefaultEndpoint(DataFlow::Render, Role::Console, "hdmi"); },
         0,
         {}},
        {"our endpoint disabled",
         "spk",
         false,
         true,
         [](SimAudioSystem& s) { s.endpointHandle("spk").setState(audio::state::Disabled); },
         1,
         {"Device state changed: spk [Speakers] -> Disabled", "Our device changed state: Disabled",
          "Audio session disconnected. Reason: 0"}},
        {"our endpoint unplugged",
         "spk",
         true,
         true,
         [](SimAudioSystem& s) { s.endpointHandle("spk").setState(audio::state::Unplugged); },
         1,
         {"Device state changed: spk [Speakers] -> Unplugged", "Our device changed state: Unplugged",
          "Audio session disconnected. Reason: 0"}},
        {"our endpoint not present",
         "mic",
         false,
         false,
         [](SimAudioSystem& s) { s.endpointHandle("mic").setState(audio::state::NotPresent); },
         1,
         {"Device state changed: mic [Microphone] -> Not Present", "Our device changed state: Not Present",
          "Audio session disconnected. Reason: 0"}},
        {"our endpoint active again",
         "spk",
         false,
         true,
         [](SimAudioSystem& s) { s.endpointHandle("spk").setState(audio::state::Active); },
         0,
         {"Device state changed: spk [Speakers] -> Active"}},
        {"another endpoint disabled",
         "spk",
         true,
         true,
         [](SimAudioSystem& s) { s.endpointHandle("hdmi").setState(audio::state::Disabled); },
         0,
         {"Device state changed: hdmi [HDMI] -> Disabled"}},
        {"unknown state value",
         "spk",
         true,
         true,
         [](SimAudioSystem& s) { s.endpointHandle("spk").setState(0x10); },
         1,
         {"Device state changed: spk [Speakers] -> Unknown", "Our device changed state: Unknown",
          "Audio session disconnected. Reason: 0"}},
        {"our endpoint removed (pinned)",
         "spk",
         false,
         true,
         [](SimAudioSystem& s) { s.endpointHandle("spk").remove(); },
         1,
         {"Our device was removed.", "Audio session disconnected. Reason: 0"}},
        {"another endpoint removed",
         "spk",
         false,
         true,
         [](SimAudioSystem& s) {
             // A fresh endpoint holds no default role, so removing it sends no default changes.
             // Removing "hdmi" would: the next row gets two calls from that, one for Multimedia
             // and one for Communications, as both pass to "spk".
             s.addRenderEndpoint("usb", "USB");
             s.endpointHandle("usb").remove();
         },
         0,
         {}},
        {"pinned: a removed default passes to our endpoint",
         "spk",
         false,
         true,
         [](SimAudioSystem& s) { s.endpointHandle("hdmi").remove(); },
         2,
         {"Default device changed while capturing from default.",
          "Default device changed while capturing from default."}},
        {"our endpoint renamed",
         "spk",
         false,
         true,
         [](SimAudioSystem& s) { s.endpointHandle("spk").rename("Desk"); },
         1,
         {}},
        {"another endpoint renamed",
         "spk",
         true,
         true,
         [](SimAudioSystem& s) { s.endpointHandle("hdmi").rename("TV"); },
         0,
         {}},
        {"our endpoint's format changed",
         "spk",
         true,
         true,
         [](SimAudioSystem& s) { s.endpointHandle("spk").setFormat(audio::MixFormat::float32(44100, 2)); },
         0,
         {}},
        {"an id that differs only in case",
         "spk",
         false,
         true,
         [](SimAudioSystem& s) {
             // Ids are compared exactly, so removing "SPK" must not pass for the removal of "spk".
             s.addRenderEndpoint("SPK", "Other");
             s.endpointHandle("SPK").remove();
         },
         0,
         {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // A new system for each row keeps one row's defaults and states out of the next.
        SimAudioSystem sim;
        scriptSystem(sim);
        auto stream = sim.openStream(row.watched);
        ASSERT_TRUE(stream.ok());
        devices::DeviceMonitor monitor(sim);
        std::atomic<int> calls{0};
        monitor.start(stream.value(), row.watched, row.trackingDefault, row.isLoopback, [&] { ++calls; });
        // Capturing begins after start, so lines logged while starting cannot end up in the
        // comparison.
        kxtest::LogCapture log;
        row.event(sim);
        // Read right after the event with no wait, so the simulated system has to deliver its
        // notifications before the event call returns.
        EXPECT_EQ(calls.load(), row.calls);
        std::vector<std::string> lines;
        for (const auto& l : log.lines()) {
            // Lines of other levels are left out. An empty list can therefore go with a call, as
            // in the row that renames the watched endpoint.
            if (l.level == spdlog::level::info || l.level == spdlog::level::warn) {
                lines.push_back(l.text);
            }
        }
        EXPECT_EQ(lines, row.lines);
        // The counter is declared after the monitor and so is destroyed first; stopping here ends
        // the callbacks that refer to it.
        monitor.stop();
    }
}

TEST(DeviceMonitor, StoppedMonitorHearsNothing) {
    SimAudioSystem sim;
    scriptSystem(sim);
    auto stream = sim.openStream("spk");
    devices::DeviceMonitor monitor(sim);
    std::atomic<int> first{0};
    std::atomic<int> second{0};
    monitor.start(stream.value(), "spk", true, true, [&] { ++first; });
    EXPECT_EQ(sim.notificationClientCount(), 1);
    // A second start keeps the registration and only replaces the callback.
    monitor.start(stream.value(), "hdmi", false, true, [&] { ++second; });
    EXPECT_EQ(sim.notificationClientCount(), 1);
    // Renaming "spk" shows that the watched id is still the one from the first start. Had the
    // second start taken over "hdmi", this event would call nobody.
    sim.endpointHandle("spk").rename("Desk");
    EXPECT_EQ(first.load(), 0);
    EXPECT_EQ(second.load(), 1);
    monitor.stop();
    EXPECT_FALSE(monitor.isStarted());
    EXPECT_EQ(sim.notificationClientCount(), 0);
    // Removing the watched endpoint would have meant a call while started, so an unchanged count
    // shows that stop took effect.
    sim.endpointHandle("spk").remove();
    EXPECT_EQ(second.load(), 1);
    monitor.stop(); // harmless
}

TEST(DeviceMonitor, SessionEventsAreLoggedOnly) {
    kxtest::LogCapture log;
    SimAudioSystem sim;
    scriptSystem(sim);
    auto stream = sim.openStream("spk");
    devices::DeviceMonitor monitor(sim);
    std::atomic<int> calls{0};
    monitor.start(stream.value(), "spk", true, true, [&] { ++calls; });
    sim.lastStream().setSessionState(audio::SessionState::Inactive);
    sim.lastStream().disconnectSession(audio::DisconnectReason::FormatChanged);
    // The lines carry the numeric enum values: Inactive prints as 0 and FormatChanged as 2.
    EXPECT_TRUE(log.contains(spdlog::level::info, "Audio session state changed: 0"));
    EXPECT_TRUE(log.contains(spdlog::level::info, "Audio session disconnected. Reason: 2"));
    // A lost session alone asks for no restart; in the table above the call comes from the
    // endpoint's change of state.
    EXPECT_EQ(calls.load(), 0);
    monitor.stop();
    // Without clearing, the disconnect line logged before stop would still be found and the last
    // check would fail.
    log.clear();
    sim.lastStream().disconnectSession(audio::DisconnectReason::DeviceRemoval);
    EXPECT_FALSE(log.contains("Audio session disconnected"));
}

// Makes each step of start fail in turn. Whichever one fails, start must throw, report itself as
// not started and leave no notification client behind, so an endpoint registration already made
// has to be undone.
TEST(DeviceMonitor, StartFailuresLeaveNothingRegistered) {
    struct Case {
        SimOp op;
        const char* message;
    } cases[] = {
        {SimOp::RegisterNotifications, "RegisterEndpointNotificationCallback"},
        {SimOp::Session, "Failed to get IAudioSessionControl"},
        {SimOp::RegisterSessionEvents, "Failed to register session notification"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        kxtest::LogCapture log;
        SimAudioSystem sim;
        scriptSystem(sim);
        auto stream = sim.openStream("spk");
        devices::DeviceMonitor monitor(sim);
        // The failure is used up by one call, which is why the second start at the end of the loop
        // can succeed on the same system.
        sim.failNext(c.op, audio::Errc::Failed);
        try {
            monitor.start(stream.value(), "spk", true, true, [] {});
            FAIL() << "no throw";
        } catch (const dsp::DeviceError& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
        // The log line puts the error code before the message, while the exception carries the
        // message alone.
        EXPECT_TRUE(log.contains(spdlog::level::err, std::string("HRESULT error 0x8a100001: ") + c.message));
        EXPECT_FALSE(monitor.isStarted());
        EXPECT_EQ(sim.notificationClientCount(), 0);
        // It can be started again afterwards.
        EXPECT_NO_THROW(monitor.start(stream.value(), "spk", true, true, [] {}));
    }
}

// Notifications race with start and stop on the control thread; run under ThreadSanitizer too.
TEST(DeviceMonitor, NotificationsDuringStartAndStop) {
    SimAudioSystem sim;
    scriptSystem(sim);
    auto stream = sim.openStream("spk");
    std::atomic<bool> done{false};
    std::atomic<int> calls{0};
    // Moves the Console default back and forth between "hdmi" and "spk" and renames the watched
    // endpoint, so both modes get events that lead to a callback.
    std::thread notifier([&] {
        while (!done) {
            sim.endpointHandle("spk").rename("A");
            sim.setDefaultEndpoint(DataFlow::Render, Role::Console, "hdmi");
            sim.setDefaultEndpoint(DataFlow::Render, Role::Console, "spk");
        }
    });
    for (int i = 0; i < 200; ++i) {
        devices::DeviceMonitor monitor(sim);
        // Even rounds follow the default and react to the move to "hdmi"; odd rounds are pinned
        // and react to the move to "spk". The number of calls depends on timing, so it is not
        // checked.
        monitor.start(stream.value(), "spk", i % 2 == 0, true, [&] { ++calls; });
        monitor.stop();
    }
    // The notifier uses the simulated system, so it has to be told to finish and be joined before
    // the final count and before that system is destroyed.
    done = true;
    notifier.join();
    EXPECT_EQ(sim.notificationClientCount(), 0);
}

} // namespace
} // namespace kestrelux
