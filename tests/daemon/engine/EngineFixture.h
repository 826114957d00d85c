/*
 * Sets up a capture engine between a simulated audio system and two rings in memory, and moves it
 * through time by hand. A test fills `env` and adds processes or microphones, calls make(), starts
 * a capture with one of the ready-made requests, and then lets time pass with run() or readRing().
 * Both alternate sim.advance() with engine->tick(), because exits, relaunches and notices are
 * handled in the tick and not by the passing of time alone. Usage events go to one list shared by
 * the whole program, which each fixture empties first.
 */
#pragma once
// The capture engine on the simulated engine, on the engine's own virtual clock (so the relaunch
// search and the microphone's retries run on simulated time), with rings in memory and its
// input-status block in an isolated runtime folder.

#include "base/log/Sentry.h"
#include "core/ring/SharedAudioBuffer.h"
#include "core/ring/ShmSlotRing.h"
#include "daemon/engine/CaptureEngine.h"
#include "platform/audio/sim/SimAudioSystem.h"
#include "tests/support/SimEndpoints.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace kxtest {

using namespace kestrelux;
using namespace kestrelux::daemon;
using audio::sim::Signal;

// 64-bit words keep the header aligned to eight bytes; the section size is in bytes, hence the
// division.
struct MemoryRing {
    MemoryRing() : memory(ring::kRingSectionSize / 8) { ring::SharedAudioBuffer::initHeader(view()); }
    void* view() { return memory.data(); }
    std::vector<uint64_t> memory;
};

inline const ClientHandle kTrayClient = reinterpret_cast<ClientHandle>(uintptr_t{0x10});

// Usage events the engine sends, in order.
inline std::vector<std::pair<std::string, sentry::Tags>>& recordedEvents() {
    // A function-local static outlives the single test, so events of an earlier test would still
    // be here if the fixture did not clear them.
    static std::vector<std::pair<std::string, sentry::Tags>> events;
    return events;
}
inline void recordEvent(const std::string& name, const sentry::Tags& tags) {
    recordedEvents().emplace_back(name, tags);
}

class SimEngine : public ::testing::Test {
protected:
    SimEngine() {
        kxtest::addSpeakers(sim);
        recordedEvents().clear();
        sentry::setFunnelEventSink(&recordEvent);
    }
    ~SimEngine() override {
        // The engine goes while the event sink is still set, so what it sends as it stops lands in
        // the list.
        engine.reset();
        sentry::setFunnelEventSink(nullptr);
    }

    // A microphone as a capture endpoint (the default input unless told otherwise).
    audio::sim::SimEndpoint addMic(const std::string& id, const std::string& name, Signal signal,
                                   uint32_t channels = 1, bool makeDefault = true) {
        auto e = sim.addCaptureEndpoint(id, name, kxtest::floatEndpoint(48000, channels, std::move(signal)));
        if (makeDefault) {
            e.makeDefault();
        }
        return e;
    }

    CaptureEngine& make() {
        // The new engine is built before the assignment destroys the previous one, and a reference
        // from an earlier make() is invalid afterwards.
        engine = std::make_unique<CaptureEngine>(
            plugin.view(), device.view(), sim, sim.clock(),
            [this](const std::string& n) -> std::optional<std::string> {
                if (auto it = env.find(n); it != env.end()) {
                    return it->second;
                }
                return os::envVar(n);
            },
            [this](uint32_t pid) {
                for (const auto& p : sim.processes()) {
                    if (p.pid == pid && pid != 0) {
                        return ProcessState::Running;
                    }
                }
                return ProcessState::NotRunning;
            },
            [this]() -> std::optional<std::vector<os::ProcessEntry>> {
                // Read at each snapshot, so a test can switch the failure on and off under a
                // running engine.
                if (snapshotFails) {
                    return std::nullopt;
                }
                // Zombies are in the snapshot but not in sim.processes(), which the state check
                // above goes by: the engine finds them by name and is then told they are not
                // running.
                std::vector<os::ProcessEntry> out = zombies;
                for (const auto& p : sim.processes()) {
                    out.push_back({p.pid, p.parentPid, p.executable});
                }
                return out;
            });
        return *engine;
    }

    static CaptureRequest system() {
        CaptureRequest r;
        r.sampleRate = 48000;
        r.channels = 2;
        r.bitsPerSample = 32;
        r.format = dsp::SampleFormat::Float;
        return r;
    }
    static CaptureRequest chosen(std::vector<uint32_t> pids, std::vector<float> gains = {}) {
        CaptureRequest r = system();
        r.chosenApps = true;
        r.appPids = std::move(pids);
        r.appGains = std::move(gains);
        return r;
    }
    static CaptureRequest input(const std::string& id = "") {
        CaptureRequest r = system();
        r.inputMode = true;
        r.inputDeviceId = id;
        return r;
    }
    static CaptureRequest mixed(const std::string& id = "") {
        CaptureRequest r = system();
        r.mixInput = true;
        r.inputDeviceId = id;
        return r;
    }

    // Simulated time in steps, with one supervision pass after each; the notices it returned.
    std::vector<EngineNotice> run(int64_t ms, int64_t step = 10) {
        // The last step is shortened to fit: run(25) advances by 10, 10 and 5 ms, with a tick
        // after each.
        std::vector<EngineNotice> notices;
        for (int64_t done = 0; done < ms; done += step) {
            sim.advance(std::min(step, ms - done));
            if (auto n = engine->tick()) {
                notices.push_back(*n);
            }
        }
        return notices;
    }

    // Every frame of the plug-in ring a reader slot taken now gets during `ms`.
    std::vector<float> readRing(int64_t ms) {
        // The slot is claimed here, so audio from before the call is not returned. Time moves in
        // whole steps of 100 ms (250 becomes 300), and the ring is drained after each one. The
        // result holds interleaved samples: 100 ms of 48000 Hz stereo are 9600 floats. Notices
        // from these ticks are discarded, so use run() when a notice matters.
        auto slot = ring::ShmSlotRing::claim(plugin.view());
        EXPECT_TRUE(slot);
        std::vector<float> out;
        for (int64_t done = 0; done < ms; done += 100) {
            sim.advance(100);
            if (engine) {
                engine->tick();
            }
            std::vector<float> got(slot->available() / 4);
            slot->read(got.data(), got.size() * 4);
            out.insert(out.end(), got.begin(), got.end());
        }
        return out;
    }

    std::vector<std::string> eventNames() const {
        std::vector<std::string> names;
        for (const auto& [name, tags] : recordedEvents()) {
            names.push_back(name);
        }
        return names;
    }

    IsolatedUser user;
    LogCapture log;
    audio::sim::SimAudioSystem sim;
    std::map<std::string, std::string> env;
    bool snapshotFails = false;
    // Listed in the process table but not running (exited, not reaped yet).
    std::vector<os::ProcessEntry> zombies;
    MemoryRing plugin;
    MemoryRing device;
    std::unique_ptr<CaptureEngine> engine;
};

} // namespace kxtest
