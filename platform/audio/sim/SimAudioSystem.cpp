/*
 * Simulates an audio server in memory, on a virtual clock. One shared Core holds endpoints,
 * processes, streams and scripted failures; streams, meters and handles are thin views that lock
 * its mutex. Advancing the clock goes from one due time to the next: packets are mixed from the
 * signals, readers are woken, and scheduled actions run. Unless real time drives the clock, each
 * step first waits for the reading threads to return to their wait, which keeps runs repeatable.
 * Locks are taken in the order advanceMu, dispatchMu, mu, and callbacks run without mu.
 */
#include "platform/audio/sim/SimAudioSystem.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <spdlog/spdlog.h>
#include <thread>

namespace kestrelux::audio::sim {

namespace {

// Times in this engine count 100 ns units; only the manual clock is set in nanoseconds.
constexpr int64_t k100nsPerSecond = 10'000'000;
constexpr int64_t k100nsPerMs = 10'000;

// Rounds down to whole frames: 100 000 (10 ms) is 480 frames at 48 000 Hz and 441 at 44 100 Hz.
// Zero and negative durations give 0.
uint64_t framesIn(int64_t duration, uint32_t rate) {
    return duration <= 0 ? 0 : static_cast<uint64_t>(duration) * rate / k100nsPerSecond;
}
// Rounds down too, so going there and back can lose a frame: one frame at 48 000 Hz lasts 208
// units, and 208 units hold 0 whole frames. Positions are therefore counted from a fixed base
// instead of by adding up durations.
int64_t durationOf(uint64_t frames, uint32_t rate) {
    return rate == 0 ? 0 : static_cast<int64_t>(frames * k100nsPerSecond / rate);
}

// Float samples go out as they are (a float mix may exceed full scale); integers are clipped.
void writeSample(uint8_t* out, const MixFormat& f, float v) {
    if (f.isFloat()) {
        std::memcpy(out, &v, 4);
        return;
    }
    v = std::clamp(v, -1.0f, 1.0f);
    switch (f.bitsPerSample) {
    case 16: {
        // Scaling by 32767 keeps both ends symmetric: 1.0 gives 32767 and -1.0 gives -32767.
        const auto s = static_cast<int16_t>(std::lround(v * 32767.0f));
        std::memcpy(out, &s, 2);
        break;
    }
    case 24: {
        const auto s = static_cast<int32_t>(std::lround(static_cast<double>(v) * 8'388'607.0));
        // Three packed bytes, lowest first; the shifts keep the sign because the top bits of the
        // negative value are carried into the third byte.
        out[0] = static_cast<uint8_t>(s & 0xFF);
        out[1] = static_cast<uint8_t>((s >> 8) & 0xFF);
        out[2] = static_cast<uint8_t>((s >> 16) & 0xFF);
        break;
    }
    default: {
        // The product must be taken in double: as a float, 2 147 483 647 rounds up to 2 147 483
        // 648, which no longer fits the 32-bit result at full scale.
        const auto s = static_cast<int32_t>(std::llround(static_cast<double>(v) * 2'147'483'647.0));
        std::memcpy(out, &s, 4);
        break;
    }
    }
}

} // namespace

namespace detail {

// An endpoint as the scenario describes it, with the errors it is scripted to give. The lists and
// errors here stay in force for every later call, unlike the one-shot failures kept in Core.
struct Endpoint {
    std::string id;
    DataFlow flow = DataFlow::Render;
    std::string friendlyName;
    EndpointSpec spec;
    std::vector<uint32_t> refusedRates;
    Errc openError = Errc::Ok;
    Errc initializeError = Errc::Ok;
};

// A simulated program that plays one signal. The parent pid links processes into the trees that
// process loopback selects by.
struct Process {
    uint32_t pid = 0;
    uint32_t parent = 0;
    std::string executable;
    Signal signal;
    bool playing = true;
    std::string endpoint; // empty: the default render endpoint
    bool systemSounds = false;
};

// One captured packet, already converted to the stream's format when it is queued.
struct Packet {
    std::vector<uint8_t> bytes;
    uint32_t frames = 0;
    uint32_t flags = 0;
    uint64_t position = 0;
    int64_t stamp = 0;
    // The reader then gets a null data pointer while frames, flags and position stay as they are.
    bool nullData = false;
    // Readers cannot see the packet before this time; a stall puts it later than the time the
    // packet was due.
    int64_t visibleAt = 0;
};

// All there is to know about one stream, shared by the stream object, its sessions, the test
// handles and Core's list, and guarded by Core's mutex. It outlives the stream object, which only
// marks it closed.
struct StreamState {
    // What it captures.
    std::string endpointId;
    // Set for process loopback. Such a stream has no endpoint id, and endpoints that go away do
    // not break it.
    std::optional<ProcessLoopbackParams> loopback;
    // Life.
    bool initialized = false;
    bool started = false;
    bool closed = false;
    bool broken = false;     // its device went away
    bool readFailed = false; // a buffer call failed: the reader is not waited for any more
    StreamParams params;
    int64_t period = 100'000;     // one packet per period: the engine's own, or longer when asked
    int64_t basePeriod = 100'000; // the engine's own
    int64_t askedPeriod = 0;      // what the reader asked for (setPacketPeriod); 0: nothing
    int64_t latency = 0;
    // Production.
    int64_t baseTime = 0;
    uint64_t basePosition = 0;
    int64_t baseFrame = 0; // absolute frame index at basePosition
    uint64_t position = 0;
    int64_t nextDue = 0;
    // Scripted changes, used up one per packet produced, in order.
    std::deque<PacketEdit> edits;
    // Remembers that the front edit's hole has already moved the position, since the packet it
    // belongs to may come out a period or more later.
    bool holeApplied = false;
    uint32_t carriedFlags = 0;
    int64_t stallUntil = 0;
    std::deque<Packet> pending;
    // The front packet is lent to the reader, so it must stay in the queue until it is released.
    bool held = false;
    // Reader.
    bool event = false;
    // Packets go on being queued while this is set; the reader is just not signalled for them.
    bool eventsMuted = false;
    int readers = 0;
    bool waiting = false;
    int64_t deadline = 0;
    bool readerIgnored = false; // did not come back in time once; not waited for again
    // Session.
    SessionState sessionState = SessionState::Active;
    std::vector<std::shared_ptr<ISessionEvents>> sessionHandlers;
};

// Shared by the waiting side and the action that completes the activation, so either may go first;
// guarded by Core's mutex.
struct ActivationState {
    bool completed = false;
    bool abandoned = false;
    Errc result = Errc::Failed;
    std::shared_ptr<ICaptureStream> stream;
    int64_t completesAt = -1; // 100 ns; -1 never
};

struct Scheduled {
    int64_t time;
    uint64_t seq;
    std::function<void()> action;
};

// The whole state of the simulated engine. Streams, meters and sessions hold it by shared pointer,
// so it can outlive the SimAudioSystem that made it.
struct Core : std::enable_shared_from_this<Core> {
    explicit Core(SimAudioSystem::Options o) : options(o), clock(o.startNs) {}

    SimAudioSystem::Options options;
    // Guards the state below and the contents of every stream. It is not recursive: release it
    // before calling clients, handlers or scheduled actions, which may call back into the engine.
    mutable std::mutex mu;
    std::condition_variable cv;
    os::ManualClock clock;
    // Lets one thread at a time move the clock, and is held for the whole advance, scheduled
    // actions included.
    std::mutex advanceMu;
    // Held while clients and session handlers are called. It is recursive so that a handler can
    // unregister itself or cause another notification from inside its call.
    std::recursive_mutex dispatchMu;

    // Held by pointer, so that growing the list does not move an endpoint.
    std::vector<std::unique_ptr<Endpoint>> endpoints;
    std::map<std::pair<DataFlow, Role>, std::string> defaults;
    std::vector<Process> processes;
    // Errors still to be given, per operation, first in first out; each call of that operation
    // takes one.
    std::map<SimOp, std::deque<Errc>> failures;
    std::vector<uint32_t> loopbackRefused;
    // Zero completes an activation at once, a positive value after that much virtual time, a
    // negative one never.
    int64_t activationDelayMs = 0;
    bool refuseRealtime = false;
    std::string awayMessage; // non-empty while the simulated server does not answer
    int realtimeGrants = 0;
    bool audioThreadRealtime = true;
    int audioThreadMoves = 0;
    std::vector<std::shared_ptr<StreamState>> streams;
    std::vector<ProcessLoopbackParams> activationLog;
    std::vector<std::shared_ptr<IEndpointNotificationClient>> clients;
    std::vector<Scheduled> scheduled;
    uint64_t scheduleSeq = 0;

    bool realTime = false;
    bool stopPacer = false;
    std::thread pacer;

    int64_t now() const { return clock.now100ns(); }

    // Under mu.
    Errc takeFailure(SimOp op) {
        // Checked before the scripted failures, which therefore stay queued while the server is
        // away and apply once it is back.
        if (!awayMessage.empty()) {
            return Errc::ServiceUnavailable; // no server answers: every call fails alike
        }
        auto it = failures.find(op);
        if (it == failures.end() || it->second.empty()) {
            return Errc::Ok;
        }
        const Errc e = it->second.front();
        it->second.pop_front();
        return e;
    }

    Endpoint* find(const std::string& id) {
        for (auto& e : endpoints) {
            if (e->id == id) {
                return e.get();
            }
        }
        return nullptr;
    }

    const Process* process(uint32_t pid) const {
        for (const auto& p : processes) {
            if (p.pid == pid) {
                return &p;
            }
        }
        return nullptr;
    }

    std::string defaultId(DataFlow flow, Role role) const {
        auto it = defaults.find({flow, role});
        return it == defaults.end() ? std::string() : it->second;
    }

    // Builds the public view of an endpoint. When its properties or mix format are scripted as
    // unreadable, those fields keep their default values. The default roles are looked up on each
    // call, so they follow every change of default.
    EndpointInfo info(const Endpoint& e) const {
        EndpointInfo i;
        i.id = e.id;
        i.flow = e.flow;
        i.state = e.spec.state;
        i.propertiesReadable = e.spec.propertiesReadable;
        if (e.spec.propertiesReadable) {
            i.friendlyName = e.friendlyName;
            i.interfaceName = e.spec.interfaceName;
            i.bus = e.spec.bus;
            i.kind = e.spec.kind;
        }
        i.jacks = e.spec.jacks;
        if (e.spec.mixFormatReadable) {
            i.mixFormat = e.spec.format;
        }
        for (Role r : kAllRoles) {
            if (defaultId(e.flow, r) == e.id) {
                i.defaultRoles |= roleBit(r);
            }
        }
        return i;
    }

    // Climbs from pid towards its ancestors until it meets root, which counts as part of its own
    // tree. The comparison comes before the lookup, so children of an exited root still belong to
    // it: with 10 gone, 20 whose parent is 10 is in the tree of 10. The limit of 64 steps ends the
    // walk when parents form a loop.
    bool inTree(uint32_t pid, uint32_t root) const {
        for (int steps = 0; steps < 64 && pid != 0; ++steps) {
            if (pid == root) {
                return true;
            }
            const Process* p = process(pid);
            if (!p || p->parent == pid) {
                return false;
            }
            pid = p->parent;
        }
        return false;
    }

    // A process without an endpoint of its own follows the Console default, so changing that
    // default moves its sound at once. Empty when there is no default.
    std::string playsOn(const Process& p) const {
        return p.endpoint.empty() ? defaultId(DataFlow::Render, Role::Console) : p.endpoint;
    }

    // The signals a stream hears.
    std::vector<Signal> sourcesOf(const StreamState& s) const {
        std::vector<Signal> out;
        // Process loopback ignores where a process plays. Including takes the playing processes
        // inside the target's tree, excluding takes those outside it.
        if (s.loopback) {
            const bool include = s.loopback->mode == ProcessLoopbackMode::IncludeTargetProcessTree;
            for (const auto& p : processes) {
                if (p.playing && inTree(p.pid, s.loopback->targetProcessId) == include) {
                    out.push_back(p.signal);
                }
            }
            return out;
        }
        // A capture endpoint is heard through its own signal, a render endpoint through the
        // processes playing on it. An id that matches nothing leaves the list empty, which mixes
        // to silence.
        for (const auto& e : endpoints) {
            if (e->id != s.endpointId) {
                continue;
            }
            if (e->flow == DataFlow::Capture) {
                out.push_back(e->spec.signal);
            } else {
                for (const auto& p : processes) {
                    if (p.playing && playsOn(p) == e->id) {
                        out.push_back(p.signal);
                    }
                }
            }
        }
        return out;
    }

    // A plain sum without clipping: two signals at 0.75 give 1.5. Integer formats are limited
    // later, in writeSample, and meters cap their own result.
    static float mix(const std::vector<Signal>& sources, int64_t frame, uint32_t channel, uint32_t rate) {
        float v = 0.0f;
        for (const auto& s : sources) {
            v += s.sample(frame, channel, rate);
        }
        return v;
    }

    // Ties the stream's position to the clock; the caller holds mu. After a stop and a new start
    // the position goes on where it was, while stamps and signal frames jump to the present.
    // Stopped at 4800 and started again a second later, the next packet has position 4800 and a
    // stamp taken from the new start time.
    void startStream(StreamState& s) {
        const int64_t t = now();
        const uint32_t rate = s.params.format.sampleRate;
        s.started = true;
        s.baseTime = t;
        s.basePosition = s.position;
        // Counted from the clock's zero, so streams at the same rate hear the same signal frame at
        // the same moment, whenever each was started.
        s.baseFrame = static_cast<int64_t>(framesIn(t, rate));
        s.nextDue = t + s.period;
    }

    // Makes the packet that ends at `due` and queues it, applying the front edit if there is one.
    // The size comes from the clock minus what was already produced, so rounding and uneven
    // packets even out. The caller holds mu.
    void produceAt(StreamState& s, int64_t due) {
        const MixFormat& f = s.params.format;
        const uint32_t rate = f.sampleRate;
        PacketEdit* edit = s.edits.empty() ? nullptr : &s.edits.front();
        // A hole skips positions without producing them. At 48 000 Hz, with position 480 and 960
        // reached by the clock, a 10 ms hole moves the position to 960: nothing is left for this
        // period and the function returns. The next one yields 480 frames at 960, and the flag
        // keeps the hole from being applied twice.
        if (edit && edit->holeBefore > 0 && !s.holeApplied) {
            s.position += framesIn(edit->holeBefore, rate);
            s.holeApplied = true;
        }
        const uint64_t upTo = s.basePosition + framesIn(due - s.baseTime, rate);
        uint32_t frames = 0;
        // A scripted size replaces the clock's. If the first packet has 100 frames instead of 480,
        // the next unscripted one covers positions 100 to 960 and has 860.
        if (edit && edit->frames > 0) {
            frames = edit->frames;
        } else if (upTo > s.position) {
            frames = static_cast<uint32_t>(upTo - s.position);
        } else {
            return;
        }
        Packet p;
        p.frames = frames;
        p.position = s.position;
        // Time of the packet's first frame, worked out from the start time so that rounding does
        // not build up from packet to packet.
        p.stamp = s.baseTime + durationOf(s.position - s.basePosition, rate);
        p.flags = s.carriedFlags;
        s.carriedFlags = 0;
        if (edit) {
            // A scripted timestamp replaces the computed one; the shift is then added to whichever
            // of the two is in place.
            if (edit->timestamp) {
                p.stamp = *edit->timestamp;
            }
            p.stamp += edit->timestampShift;
            p.flags |= edit->flags;
            p.nullData = edit->nullData;
            s.edits.pop_front();
            s.holeApplied = false;
        }
        p.bytes.resize(static_cast<size_t>(frames) * f.blockAlign);
        if (p.flags & bufferflag::Silent) {
            std::fill(p.bytes.begin(), p.bytes.end(), uint8_t{0x3F}); // filler a consumer must ignore
        } else {
            const auto sources = sourcesOf(s);
            const uint32_t bytesPerSample = f.bitsPerSample / 8;
            uint8_t* out = p.bytes.data();
            // Signal frames follow the position, so a hole skips the signal as well and the
            // samples after it still match their stamps.
            const int64_t first = s.baseFrame + static_cast<int64_t>(s.position - s.basePosition);
            for (uint32_t i = 0; i < frames; ++i) {
                for (uint32_t c = 0; c < f.channels; ++c) {
                    writeSample(out, f, mix(sources, first + i, c, rate));
                    out += bytesPerSample;
                }
            }
        }
        s.position += frames;
        // Audio made during a stall is kept back until the stall ends, then appears together.
        p.visibleAt = std::max(due, s.stallUntil);
        s.pending.push_back(std::move(p));
        // The engine holds at most the buffer duration; older audio is lost.
        const uint64_t capacity = std::max<uint64_t>(framesIn(s.params.bufferDuration, rate), frames);
        uint64_t held = 0;
        for (const auto& q : s.pending) {
            held += q.frames;
        }
        // With a buffer of 960 frames and three packets of 480 waiting, the oldest goes and the
        // next carries the discontinuity flag. While a packet is lent out nothing is dropped, as
        // the reader still points into the front one.
        while (held > capacity && s.pending.size() > 1 && !s.held) {
            held -= s.pending.front().frames;
            s.pending.pop_front();
            s.pending.front().flags |= bufferflag::DataDiscontinuity;
        }
    }

    // Moves one stream from `from` to `to` (to = now).
    void step(StreamState& s, int64_t from, int64_t to) {
        if (s.closed) {
            return;
        }
        // The next due time moves on before the packet is made, so a period that yields nothing is
        // still used up and the loop ends.
        while (s.started && !s.broken && s.nextDue <= to) {
            const int64_t due = s.nextDue;
            s.nextDue += s.period;
            produceAt(s, due);
        }
        // The interval leaves out `from` and includes `to`, so consecutive steps signal a packet
        // once, at the moment it becomes visible.
        for (const auto& p : s.pending) {
            if (p.visibleAt > from && p.visibleAt <= to && !s.eventsMuted) {
                s.event = true;
                break;
            }
        }
    }

    // Whether the clock has to wait for this stream's reader. Closing the stream, a failed buffer
    // call or one missed time limit takes it out.
    bool awaited(const StreamState& s) const {
        return s.readers > 0 && !s.closed && !s.readFailed && !s.readerIgnored;
    }

    // A reader is at rest when it sits in waitForData with no signal pending and its deadline
    // still ahead. One with a signal or a passed deadline is about to run, so the clock must stand
    // still for it.
    bool quiet(const StreamState& s, int64_t t) const {
        return !awaited(s) || (s.waiting && !s.event && s.deadline > t);
    }

    // Under mu (held by `lock`): waits until every reading thread has come back to its wait.
    void waitForReaders(std::unique_lock<std::mutex>& lock) {
        // Measured in real time, because the virtual clock does not move while this waits.
        const auto limit =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(options.readerTimeoutMs);
        auto allQuiet = [&] {
            const int64_t t = now();
            return std::all_of(streams.begin(), streams.end(), [&](const auto& s) { return quiet(*s, t); });
        };
        if (cv.wait_until(lock, limit, allQuiet)) {
            return;
        }
        const int64_t t = now();
        for (auto& s : streams) {
            if (!quiet(*s, t)) {
                SPDLOG_ERROR(
                    "SimAudio: the reader of stream '{}' did not come back to its wait within {} ms; "
                    "no longer waiting for it",
                    s->endpointId.empty() ? std::string("process loopback") : s->endpointId,
                    options.readerTimeoutMs);
                // Stays set for the life of the stream, so a stuck reader costs the time limit
                // once and not at every step.
                s->readerIgnored = true;
            }
        }
    }

    // Moves the clock to `target` in steps, one per moment at which something happens. Each round
    // waits for the readers if asked, finds the nearest event, sets the clock, produces packets,
    // and then runs the actions that are due. With packets due every 10 ms, an advance of 30 ms
    // takes at least three steps, and a reader can handle each packet before the next is made.
    void advanceTo(int64_t target, bool waitReaders) {
        std::lock_guard<std::mutex> advancing(advanceMu);
        for (;;) {
            std::vector<std::function<void()>> actions;
            {
                std::unique_lock<std::mutex> lock(mu);
                if (waitReaders) {
                    waitForReaders(lock);
                }
                const int64_t from = now();
                // Tested after waiting for the readers, so an advance returns only once they have
                // dealt with the last step or have been given up on.
                if (from >= target) {
                    return;
                }
                int64_t next = target;
                for (const auto& s : streams) {
                    if (s->closed) {
                        continue;
                    }
                    if (s->started && !s->broken) {
                        next = std::min(next, s->nextDue);
                    }
                    // The end of a stall needs its own step, since that is when the packets kept
                    // back become visible.
                    if (s->stallUntil > from) {
                        next = std::min(next, s->stallUntil);
                    }
                    // Stops at a waiting reader's deadline too, so its timeout is seen at the
                    // right virtual time and not after a later packet.
                    if (waitReaders && awaited(*s) && s->waiting && s->deadline > from) {
                        next = std::min(next, s->deadline);
                    }
                }
                for (const auto& a : scheduled) {
                    next = std::min(next, a.time);
                }
                // An action scheduled with no delay has a time that is not ahead of the clock; one
                // unit of progress keeps the loop from standing still. It cannot pass the target,
                // which is later than `from` here.
                next = std::max(next, from + 1);
                clock.setNs(next * 100);
                for (auto& s : streams) {
                    step(*s, from, next);
                }
                // Actions for the same moment run in the order they were scheduled.
                std::stable_sort(scheduled.begin(), scheduled.end(),
                                 [](const Scheduled& a, const Scheduled& b) {
                                     return a.time != b.time ? a.time < b.time : a.seq < b.seq;
                                 });
                while (!scheduled.empty() && scheduled.front().time <= next) {
                    // Taken out of the list under the lock but called after it is released, so an
                    // action can use the engine's public methods and schedule others.
                    actions.push_back(std::move(scheduled.front().action));
                    scheduled.erase(scheduled.begin());
                }
                if (realTime) {
                    // Programs run for days: forget streams their owners released.
                    std::erase_if(streams, [](const auto& s) { return s->closed; });
                }
                // Readers and activation waiters sleep on this variable and look at the virtual
                // clock themselves, so they must be woken after every step.
                cv.notify_all();
            }
            // advanceMu is still held here and is not recursive: an action must not advance the
            // clock itself.
            for (auto& a : actions) {
                a();
            }
        }
    }

    // The caller holds mu. The sequence number settles the order among equal times.
    void scheduleAt(int64_t time, std::function<void()> action) {
        scheduled.push_back({time, scheduleSeq++, std::move(action)});
    }

    // Calls `fn` for every notification client, on this thread.
    void notify(const std::function<void(IEndpointNotificationClient&)>& fn) {
        // Held until the last client has returned. An unregister call from another thread waits
        // for it, so its client is not called once unregistering has returned.
        std::lock_guard<std::recursive_mutex> dispatching(dispatchMu);
        std::vector<std::shared_ptr<IEndpointNotificationClient>> copy;
        {
            std::lock_guard<std::mutex> lock(mu);
            // The calls go over a copy, because a client may register or unregister others while
            // being called.
            copy = clients;
        }
        for (const auto& c : copy) {
            // An exception from one client is logged and the rest are still told.
            try {
                fn(*c);
            } catch (const std::exception& e) {
                SPDLOG_ERROR("SimAudio: a notification client threw: {}", e.what());
            } catch (...) {
                SPDLOG_ERROR("SimAudio: a notification client threw");
            }
        }
    }

    // Works as notify does, but for the handlers registered on one stream's session. Call it
    // without mu.
    void notifySession(const std::shared_ptr<StreamState>& s,
                       const std::function<void(ISessionEvents&)>& fn) {
        std::lock_guard<std::recursive_mutex> dispatching(dispatchMu);
        std::vector<std::shared_ptr<ISessionEvents>> copy;
        {
            std::lock_guard<std::mutex> lock(mu);
            copy = s->sessionHandlers;
        }
        for (const auto& h : copy) {
            try {
                fn(*h);
            } catch (...) {
                SPDLOG_ERROR("SimAudio: a session event handler threw");
            }
        }
    }

    // Under mu: streams on `id` break; returns them so their sessions can be told.
    std::vector<std::shared_ptr<StreamState>> breakStreamsOn(const std::string& id) {
        std::vector<std::shared_ptr<StreamState>> broken;
        for (auto& s : streams) {
            // Loopback streams belong to no endpoint and are passed over, as are streams already
            // broken, so each is reported as broken once.
            if (!s->closed && !s->loopback && s->endpointId == id && !s->broken) {
                s->broken = true;
                // Wakes the reader without a packet; its next buffer call then returns
                // DeviceInvalidated.
                s->event = true;
                broken.push_back(s);
            }
        }
        cv.notify_all();
        return broken;
    }

    // Must be called without mu, since the handlers may call back into the engine. It comes after
    // the break itself, so a handler finds the stream already failing.
    void tellDisconnected(const std::vector<std::shared_ptr<StreamState>>& broken) {
        for (const auto& s : broken) {
            notifySession(
                s, [](ISessionEvents& h) { h.onSessionDisconnected(DisconnectReason::DeviceRemoval); });
        }
    }

    // Under mu: the defaults that pointed at `id` move to the first other active endpoint of the
    // flow, or are cleared. Returns the changes.
    std::vector<std::pair<Role, std::string>> moveDefaultsAway(const std::string& id, DataFlow flow) {
        // One replacement serves all roles of the flow, the first active endpoint in the order
        // they were added. An empty id in the result means that the role now has no default.
        std::vector<std::pair<Role, std::string>> changes;
        std::string replacement;
        for (const auto& e : endpoints) {
            if (e->flow == flow && e->id != id && e->spec.state == state::Active) {
                replacement = e->id;
                break;
            }
        }
        for (Role r : kAllRoles) {
            if (defaultId(flow, r) == id) {
                if (replacement.empty()) {
                    defaults.erase({flow, r});
                } else {
                    defaults[{flow, r}] = replacement;
                }
                changes.emplace_back(r, replacement);
            }
        }
        return changes;
    }
};

} // namespace detail

using detail::Core;
using detail::StreamState;

// ---------------------------------------------------------------------------------------------
// Streams, sessions, meters, activations

namespace {

// A session is the handler list and state of one stream, seen through a second object. It holds
// the shared state, so it stays usable after the stream is closed.
class SimSession final : public IAudioSession {
public:
    SimSession(std::shared_ptr<Core> core, std::shared_ptr<StreamState> s)
        : core_(std::move(core)), s_(std::move(s)) {}
    SessionState state() const override {
        std::lock_guard<std::mutex> lock(core_->mu);
        return s_->sessionState;
    }
    Errc registerEvents(std::shared_ptr<ISessionEvents> events) override {
        std::lock_guard<std::mutex> lock(core_->mu);
        if (const Errc e = core_->takeFailure(SimOp::RegisterSessionEvents); e != Errc::Ok) {
            return e;
        }
        if (!events) {
            return Errc::InvalidArgument;
        }
        // Registering the same handler twice means it is called twice, and each registration has
        // to be removed separately.
        s_->sessionHandlers.push_back(std::move(events));
        return Errc::Ok;
    }
    Errc unregisterEvents(const std::shared_ptr<ISessionEvents>& events) override {
        // Taken before mu, as in notifySession: this waits for a call in progress on another
        // thread, while a handler removing itself passes because the mutex is recursive.
        std::lock_guard<std::recursive_mutex> dispatching(core_->dispatchMu);
        std::lock_guard<std::mutex> lock(core_->mu);
        auto& v = s_->sessionHandlers;
        const auto it = std::find(v.begin(), v.end(), events);
        if (it == v.end()) {
            return Errc::NotFound;
        }
        v.erase(it);
        return Errc::Ok;
    }

private:
    std::shared_ptr<Core> core_;
    std::shared_ptr<StreamState> s_;
};

// The reader's side of a stream. It makes no audio: Core fills the packet queue as the clock
// moves, and the calls here wait for packets, lend them out and take them back. Most calls first
// use up a scripted failure for their operation, before looking at any other condition.
class SimCaptureStream final : public ICaptureStream {
public:
    SimCaptureStream(std::shared_ptr<Core> core, std::shared_ptr<StreamState> s)
        : core_(std::move(core)), s_(std::move(s)) {}

    // Marks the shared state closed, which stops production and makes the clock stop waiting for
    // its reader. It takes mu, so the last reference to a stream must not be dropped while mu is
    // held.
    ~SimCaptureStream() override {
        std::lock_guard<std::mutex> lock(core_->mu);
        s_->closed = true;
        s_->started = false;
        s_->pending.clear();
        s_->held = false;
        s_->readers = 0;
        core_->cv.notify_all();
    }

    std::string endpointId() const override { return s_->endpointId; }

    Result<MixFormat> mixFormat() override {
        std::lock_guard<std::mutex> lock(core_->mu);
        if (const Errc e = core_->takeFailure(SimOp::MixFormat); e != Errc::Ok) {
            return e;
        }
        // Process loopback has no device whose format it could report; the caller has to choose
        // one.
        if (s_->loopback) {
            return Errc::NotSupported;
        }
        const auto* ep = core_->find(s_->endpointId);
        if (!ep || s_->broken) {
            return Errc::DeviceInvalidated;
        }
        if (!ep->spec.mixFormatReadable) {
            return Errc::Failed;
        }
        return ep->spec.format;
    }

    // Checks come in a fixed order: scripted failure, repeated call, arguments, broken stream,
    // then the rules of the source. A refused attempt leaves the stream uninitialized, so another
    // format can be tried on the same stream.
    Errc initialize(const StreamParams& params) override {
        std::lock_guard<std::mutex> lock(core_->mu);
        if (const Errc e = core_->takeFailure(SimOp::Initialize); e != Errc::Ok) {
            return e;
        }
        if (s_->initialized) {
            return Errc::AlreadyInitialized;
        }
        if (!plausibleFormat(params.format) || params.bufferDuration <= 0) {
            return Errc::InvalidArgument;
        }
        if (s_->broken) {
            return Errc::DeviceInvalidated;
        }
        const uint32_t rate = params.format.sampleRate;
        if (s_->loopback) {
            const auto& refused = core_->loopbackRefused;
            if (std::find(refused.begin(), refused.end(), rate) != refused.end()) {
                return Errc::FormatRefused;
            }
            s_->basePeriod = 100'000;
        } else {
            const auto* ep = core_->find(s_->endpointId);
            if (!ep || ep->spec.state != state::Active) {
                return Errc::DeviceInvalidated;
            }
            if (ep->initializeError != Errc::Ok) {
                return ep->initializeError;
            }
            const bool loopbackFlag = (params.flags & streamflag::Loopback) != 0;
            // The loopback flag must be given for a render endpoint and must be absent for a
            // capture endpoint; either mismatch is an invalid argument.
            if (loopbackFlag != (ep->flow == DataFlow::Render)) {
                return Errc::InvalidArgument;
            }
            if (std::find(ep->refusedRates.begin(), ep->refusedRates.end(), rate) != ep->refusedRates.end()) {
                return Errc::FormatRefused;
            }
            // Without conversion the format has to match the endpoint's own. With the flag, a
            // plausible format passes, and the signals are simply sampled at the rate asked for.
            if (!(params.flags & streamflag::AutoConvertPcm) && !sameShape(params.format, ep->spec.format)) {
                return Errc::FormatRefused;
            }
            s_->basePeriod = ep->spec.period;
            s_->latency = ep->spec.latency;
        }
        // A request can lengthen the period but not shorten it: with a base of 100 000, asking for
        // 200 000 gives 200 000 and asking for 50 000 gives 100 000.
        s_->period = std::max(s_->basePeriod, s_->askedPeriod);
        s_->params = params;
        s_->initialized = true;
        return Errc::Ok;
    }

    Result<int64_t> devicePeriod() override {
        std::lock_guard<std::mutex> lock(core_->mu);
        if (const Errc e = core_->takeFailure(SimOp::DevicePeriod); e != Errc::Ok) {
            return e;
        }
        // Reports the endpoint's own period even when the stream's packets were made longer.
        // Loopback streams, and those whose endpoint was removed, report the stream's current
        // period.
        if (!s_->loopback) {
            if (const auto* ep = core_->find(s_->endpointId)) {
                return ep->spec.period;
            }
        }
        return s_->period;
    }

    Result<int64_t> streamLatency() override {
        std::lock_guard<std::mutex> lock(core_->mu);
        if (const Errc e = core_->takeFailure(SimOp::StreamLatency); e != Errc::Ok) {
            return e;
        }
        if (!s_->initialized) {
            return Errc::NotInitialized;
        }
        return s_->latency;
    }

    // May be called before initialize, which then takes the stored wish into account, or while
    // running. Requests above one second are cut to one second.
    Errc setPacketPeriod(int64_t period) override {
        std::lock_guard<std::mutex> lock(core_->mu);
        if (period <= 0) {
            return Errc::InvalidArgument;
        }
        s_->askedPeriod = std::min<int64_t>(period, k100nsPerSecond);
        if (!s_->initialized) {
            return Errc::Ok;
        }
        // If the next packet was due at 300 000 and the period goes from 100 000 to 200 000, it is
        // now due at 400 000.
        const int64_t next = std::max(s_->basePeriod, s_->askedPeriod);
        if (s_->started) {
            // The packet under way ends a new period after the last one did; what it holds is
            // counted from the positions, so nothing is lost or doubled by the change.
            // Never in the past: a packet due before now would not signal its reader.
            s_->nextDue = std::max(s_->nextDue + next - s_->period, core_->now() + 1);
        }
        s_->period = next;
        return Errc::Ok;
    }

    Result<EnginePeriod> enginePeriod() override {
        std::lock_guard<std::mutex> lock(core_->mu);
        if (!s_->initialized) {
            return Errc::NotInitialized;
        }
        const auto frames = static_cast<uint32_t>(framesIn(s_->period, s_->params.format.sampleRate));
        // The three values are equal because the simulated engine offers no choice of period here.
        return EnginePeriod{frames, frames, frames};
    }

    Result<int64_t> loopbackTimestampShift() override {
        std::lock_guard<std::mutex> lock(core_->mu);
        if (s_->loopback) {
            return int64_t{0};
        }
        const auto* ep = core_->find(s_->endpointId);
        if (!ep) {
            return Errc::DeviceInvalidated;
        }
        return ep->flow == DataFlow::Render ? ep->spec.loopbackShift : int64_t{0};
    }

    Errc start() override {
        std::lock_guard<std::mutex> lock(core_->mu);
        if (const Errc e = core_->takeFailure(SimOp::Start); e != Errc::Ok) {
            return e;
        }
        if (!s_->initialized) {
            return Errc::NotInitialized;
        }
        if (s_->broken) {
            return Errc::DeviceInvalidated;
        }
        // Starting a running stream changes nothing; new base values would break its position and
        // stamps.
        if (!s_->started) {
            core_->startStream(*s_);
        }
        return Errc::Ok;
    }

    Errc stop() override {
        std::lock_guard<std::mutex> lock(core_->mu);
        if (const Errc e = core_->takeFailure(SimOp::Stop); e != Errc::Ok) {
            return e;
        }
        if (!s_->initialized) {
            return Errc::NotInitialized;
        }
        // Packets already queued stay and can still be read; only production ends.
        s_->started = false;
        return Errc::Ok;
    }

    // Sleeps until a signal or until the virtual clock reaches the deadline. No real time limit
    // applies, so some thread has to advance the clock. A timeout of 0 only checks for a signal.
    WaitResult waitForData(uint32_t timeoutMs) override {
        std::unique_lock<std::mutex> lock(core_->mu);
        const int64_t deadline = core_->now() + static_cast<int64_t>(timeoutMs) * k100nsPerMs;
        s_->waiting = true;
        s_->deadline = deadline;
        // Tells a waiting advanceTo that this reader is back; the deadline was set first because
        // that thread may step to it.
        core_->cv.notify_all();
        WaitResult result = WaitResult::Timeout;
        for (;;) {
            // Looked at before the deadline, so a packet arriving at that very moment counts as a
            // signal. Taking the signal clears it, and several packets may stand behind one
            // signal, so a reader should empty the queue each time.
            if (s_->event) {
                s_->event = false;
                result = WaitResult::Signalled;
                break;
            }
            if (core_->now() >= deadline) {
                break;
            }
            core_->cv.wait(lock);
        }
        s_->waiting = false;
        core_->cv.notify_all();
        return result;
    }

    // Leaves the signal set when nobody is waiting, so the next wait returns at once.
    void wake() override {
        std::lock_guard<std::mutex> lock(core_->mu);
        s_->event = true;
        core_->cv.notify_all();
    }

    // From here until endReading the clock waits for this reader before each step, so the thread
    // must keep coming back to waitForData.
    void beginReading() override {
        std::lock_guard<std::mutex> lock(core_->mu);
        ++s_->readers;
        core_->cv.notify_all();
    }

    void endReading() override {
        std::lock_guard<std::mutex> lock(core_->mu);
        s_->readers = std::max(0, s_->readers - 1);
        core_->cv.notify_all();
    }

    Result<uint32_t> nextPacketSize() override {
        std::lock_guard<std::mutex> lock(core_->mu);
        if (const Errc e = readCheck(SimOp::NextPacketSize); e != Errc::Ok) {
            return e;
        }
        const Packet* p = front();
        // 0 means nothing is visible yet, which includes packets kept back by a stall.
        return p ? p->frames : 0u;
    }

    // Lends the front packet without copying it. The pointer stays valid until releaseBuffer: the
    // held mark keeps the packet from being dropped, and adding to the back of a deque does not
    // move its elements.
    Errc getBuffer(CaptureBuffer& buffer) override {
        std::lock_guard<std::mutex> lock(core_->mu);
        buffer = CaptureBuffer{};
        if (const Errc e = readCheck(SimOp::GetBuffer); e != Errc::Ok) {
            return e;
        }
        if (s_->held) {
            return Errc::OutOfOrder;
        }
        const Packet* p = front();
        // Nothing is lent in this case, so releasing 0 frames afterwards is accepted.
        if (!p) {
            return Errc::Ok; // nothing waiting: an empty buffer
        }
        s_->held = true;
        buffer.data = p->nullData ? nullptr : p->bytes.data();
        buffer.frames = p->frames;
        buffer.flags = p->flags;
        buffer.devicePosition = p->position;
        buffer.timestamp = p->stamp;
        return Errc::Ok;
    }

    // A packet is released whole or not at all. With 480 frames lent, 480 removes it, 0 keeps it
    // to be read again, and other counts are refused while it stays lent.
    Errc releaseBuffer(uint32_t frames) override {
        std::lock_guard<std::mutex> lock(core_->mu);
        if (const Errc e = readCheck(SimOp::ReleaseBuffer); e != Errc::Ok) {
            return e;
        }
        if (!s_->held) {
            return frames == 0 ? Errc::Ok : Errc::OutOfOrder;
        }
        if (frames != 0 && frames != s_->pending.front().frames) {
            return Errc::InvalidArgument;
        }
        s_->held = false;
        if (frames != 0) {
            s_->pending.pop_front();
        }
        return Errc::Ok;
    }

    Result<std::shared_ptr<IAudioSession>> session() override {
        std::lock_guard<std::mutex> lock(core_->mu);
        if (const Errc e = core_->takeFailure(SimOp::Session); e != Errc::Ok) {
            return e;
        }
        return std::shared_ptr<IAudioSession>(std::make_shared<SimSession>(core_, s_));
    }

private:
    using Packet = detail::Packet;

    // Under mu.
    Errc readCheck(SimOp op) {
        // Common gate of the buffer calls. A scripted failure wins over the stream's own state,
        // and a broken stream fails even when packets are still queued.
        Errc e = core_->takeFailure(op);
        if (e == Errc::Ok && !s_->initialized) {
            e = Errc::NotInitialized;
        }
        if (e == Errc::Ok && s_->broken) {
            e = Errc::DeviceInvalidated;
        }
        if (e != Errc::Ok) {
            // A reader that saw an error may never come back to its wait, so the clock stops
            // waiting for it from now on.
            s_->readFailed = true;
            core_->cv.notify_all();
        }
        return e;
    }

    const Packet* front() const {
        // Production may be ahead of what the reader may see; checking the front is enough, as the
        // queue is in order of production.
        if (s_->pending.empty() || s_->pending.front().visibleAt > core_->now()) {
            return nullptr;
        }
        return &s_->pending.front();
    }

    std::shared_ptr<Core> core_;
    std::shared_ptr<StreamState> s_;
};

// Measures an endpoint's level from its signals at the moment of the call, without opening a
// stream.
class SimMeter final : public IPeakMeter {
public:
    SimMeter(std::shared_ptr<Core> core, std::string id) : core_(std::move(core)), id_(std::move(id)) {}
    Result<float> peak() override {
        std::lock_guard<std::mutex> lock(core_->mu);
        if (const Errc e = core_->takeFailure(SimOp::MeterPeak); e != Errc::Ok) {
            return e;
        }
        const auto* ep = core_->find(id_);
        if (!ep || ep->spec.state != state::Active) {
            return Errc::DeviceInvalidated;
        }
        // A throwaway stream state with only the endpoint set, so that the meter hears the same
        // mix as a stream opened there.
        StreamState probe;
        probe.endpointId = id_;
        const auto sources = core_->sourcesOf(probe);
        const uint32_t rate = ep->spec.format.sampleRate;
        const int64_t last = static_cast<int64_t>(framesIn(core_->now(), rate));
        float peak = 0.0f;
        // Covers the 10 ms up to now, 480 frames at 48 000 Hz, and takes the loudest sample of any
        // channel.
        for (int64_t n = last - rate / 100; n < last; ++n) {
            for (uint32_t c = 0; c < ep->spec.format.channels; ++c) {
                peak = std::max(peak, std::fabs(Core::mix(sources, n, c, rate)));
            }
        }
        // The mix is not clipped, so loud sources together may exceed full scale; a meter stops at
        // 1.0.
        return std::min(peak, 1.0f);
    }

private:
    std::shared_ptr<Core> core_;
    std::string id_;
};

// The caller's side of a process loopback activation. It shares its state with the action that
// completes it, so it can be abandoned or destroyed first.
class SimActivation final : public IActivation {
public:
    SimActivation(std::shared_ptr<Core> core, std::shared_ptr<detail::ActivationState> a)
        : core_(std::move(core)), a_(std::move(a)) {}

    bool wait(uint32_t timeoutMs) override {
        std::unique_lock<std::mutex> lock(core_->mu);
        if (a_->completed) {
            return true;
        }
        const int64_t deadline = core_->now() + static_cast<int64_t>(timeoutMs) * k100nsPerMs;
        // In real time the pacer moves the clock, so it is enough to sleep until the state or the
        // time changes.
        if (core_->realTime) {
            core_->cv.wait(lock, [&] { return a_->completed || core_->now() >= deadline; });
            return a_->completed;
        }
        // Virtual time passes while this thread waits.
        int64_t target = deadline;
        if (a_->completesAt >= 0) {
            // Goes no further than needed: with completion in 50 ms and a timeout of 2000 ms, the
            // clock moves 50 ms. An activation that never completes uses the whole timeout.
            target = std::min(target, a_->completesAt);
        }
        // advanceTo locks mu itself, so it has to be free here.
        lock.unlock();
        core_->advanceTo(target, true);
        lock.lock();
        return a_->completed;
    }

    Result<std::shared_ptr<ICaptureStream>> result() override {
        std::lock_guard<std::mutex> lock(core_->mu);
        if (!a_->completed) {
            return Errc::NotInitialized;
        }
        // A completed activation may still have failed; its error is returned in place of the
        // stream.
        if (a_->result != Errc::Ok) {
            return a_->result;
        }
        return a_->stream;
    }

    void abandon() override {
        // Declared outside the locked block so that the stream is destroyed after the unlock: its
        // destructor locks mu, which would otherwise block this thread on itself.
        std::shared_ptr<ICaptureStream> drop;
        {
            std::lock_guard<std::mutex> lock(core_->mu);
            a_->abandoned = true;
            drop = std::move(a_->stream);
        }
    }

private:
    std::shared_ptr<Core> core_;
    std::shared_ptr<detail::ActivationState> a_;
};

// Has nothing to undo: the simulation counts the grant but does not change the thread.
class SimPriorityScope final : public IThreadPriorityScope {};

// Completes an activation: the stream is made as the engine would, and released at once when the
// waiter has given up.
void completeActivation(const std::shared_ptr<Core>& core, const std::shared_ptr<detail::ActivationState>& a,
                        const ProcessLoopbackParams& params) {
    std::shared_ptr<ICaptureStream> made;
    std::shared_ptr<ICaptureStream> drop;
    {
        std::lock_guard<std::mutex> lock(core->mu);
        // Used up even when the caller has given up, so a scripted result belongs to one
        // activation and does not pass to the next.
        const Errc e = core->takeFailure(SimOp::ActivationResult);
        if (e == Errc::Ok) {
            auto s = std::make_shared<StreamState>();
            s->loopback = params;
            // The stream is listed even if it is dropped below, where it then counts as closed.
            core->streams.push_back(s);
            made = std::make_shared<SimCaptureStream>(core, s);
        }
        if (a->abandoned) {
            drop = std::move(made);
        } else {
            a->completed = true;
            a->result = e;
            a->stream = std::move(made);
        }
        core->cv.notify_all();
    }
    // `drop` releases a late stream here, outside the lock.
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Handles

namespace {

// Runs `f` under the core's lock and returns what it returns.
template <class F>
auto underLock(Core& core, F f) {
    // The result is returned by value, copied before the lock is released, so callers hold no
    // reference into guarded state.
    std::lock_guard<std::mutex> lock(core.mu);
    return f();
}

// The endpoint an open may use, under the core's lock: a scripted failure of `op` first, then a
// missing endpoint, then the endpoint's own scripted open error.
Result<const detail::Endpoint*> endpointToOpen(Core& core, SimOp op, const std::string& id) {
    // The pointer returned is good only while the caller keeps the lock; another thread could
    // remove the endpoint afterwards.
    if (const Errc e = core.takeFailure(op); e != Errc::Ok) {
        return e;
    }
    const auto* e = core.find(id);
    if (!e) {
        return Errc::NotFound;
    }
    if (e->openError != Errc::Ok) {
        return e->openError;
    }
    return e;
}

template <class F>
void updateEndpoint(Core& core, const std::string& id, F change) {
    std::lock_guard<std::mutex> lock(core.mu);
    // Handles store the id and look it up each time, so a handle to a removed endpoint does
    // nothing here.
    if (auto* e = core.find(id)) {
        change(*e);
    }
}

template <class F>
void updateProcess(Core& core, uint32_t pid, F change) {
    std::lock_guard<std::mutex> lock(core.mu);
    // As with endpoints, a pid that no longer exists is passed over silently.
    for (auto& p : core.processes) {
        if (p.pid == pid) {
            change(p);
        }
    }
}

} // namespace

std::string SimStream::endpointId() const {
    // Read without the lock, as the id is set before the stream is listed and does not change
    // after that.
    return state_->endpointId;
}

std::optional<ProcessLoopbackParams> SimStream::processLoopback() const {
    return underLock(*core_, [&] { return state_->loopback; });
}
bool SimStream::initialized() const {
    return underLock(*core_, [&] { return state_->initialized; });
}
bool SimStream::started() const {
    return underLock(*core_, [&] { return state_->started; });
}
bool SimStream::closed() const {
    return underLock(*core_, [&] { return state_->closed; });
}
StreamParams SimStream::params() const {
    return underLock(*core_, [&] { return state_->params; });
}
// This is the stream's position, so frames skipped by a scripted hole are counted as well.
uint64_t SimStream::framesProduced() const {
    return underLock(*core_, [&] { return state_->position; });
}
int64_t SimStream::packetPeriod() const {
    return underLock(*core_, [&] { return state_->period; });
}

// Counts packets that a stall still hides, and the one lent to the reader.
uint64_t SimStream::packetsPending() const {
    return underLock(*core_, [&] { return state_->pending.size(); });
}
// Adds to the edits not yet used; the first of them applies to the next packet produced after the
// earlier ones are spent.
void SimStream::edit(std::vector<PacketEdit> edits) {
    std::lock_guard<std::mutex> lock(core_->mu);
    for (auto& e : edits) {
        state_->edits.push_back(e);
    }
}
// The engine goes on producing, only visibility waits. With a period of 10 ms, a stall of 50 ms
// set right after a packet makes the next five appear together. Packets already visible are not
// affected.
void SimStream::stall(int64_t ms) {
    underLock(*core_, [&] { state_->stallUntil = core_->now() + ms * k100nsPerMs; });
}
void SimStream::muteEvents(bool muted) {
    underLock(*core_, [&] { state_->eventsMuted = muted; });
}
// Breaks this one stream, loopback included, while its endpoint stays. Repeating it, or using it
// on a closed stream, does nothing, so the handlers are told at most once by this path.
void SimStream::invalidate() {
    std::vector<std::shared_ptr<StreamState>> broken;
    {
        std::lock_guard<std::mutex> lock(core_->mu);
        if (!state_->broken && !state_->closed) {
            state_->broken = true;
            state_->event = true;
            broken.push_back(state_);
            core_->cv.notify_all();
        }
    }
    core_->tellDisconnected(broken);
}
// Only tells the handlers; the stream itself goes on delivering packets.
void SimStream::disconnectSession(DisconnectReason reason) {
    core_->notifySession(state_, [reason](ISessionEvents& h) { h.onSessionDisconnected(reason); });
}
void SimStream::setSessionState(SessionState st) {
    {
        // Stored before the handlers are called, so one that asks for the state gets the new
        // value. The lock ends with this block because notifySession takes it again.
        std::lock_guard<std::mutex> lock(core_->mu);
        state_->sessionState = st;
    }
    core_->notifySession(state_, [st](ISessionEvents& h) { h.onStateChanged(st); });
}

SimEndpoint& SimEndpoint::makeDefault() {
    for (Role r : kAllRoles) {
        makeDefault(r);
    }
    return *this;
}
SimEndpoint& SimEndpoint::makeDefault(Role role) {
    DataFlow flow = DataFlow::Render;
    // The flow is fetched under the lock and used after it is released, since setDefaultEndpoint
    // locks for itself.
    updateEndpoint(*sim_->core_, id_, [&](detail::Endpoint& e) { flow = e.flow; });
    sim_->setDefaultEndpoint(flow, role, id_);
    return *this;
}
// Streams already initialized keep the format they were given; the new one shows in later queries
// and initialize calls. Clients are told after the change is in place.
SimEndpoint& SimEndpoint::setFormat(const MixFormat& format) {
    updateEndpoint(*sim_->core_, id_, [&](detail::Endpoint& e) { e.spec.format = format; });
    const std::string id = id_;
    sim_->core_->notify(
        [&](IEndpointNotificationClient& c) { c.onPropertyValueChanged(id, EndpointProperty::Format); });
    return *this;
}
SimEndpoint& SimEndpoint::setSignal(Signal signal) {
    updateEndpoint(*sim_->core_, id_, [&](detail::Endpoint& e) { e.spec.signal = std::move(signal); });
    return *this;
}
SimEndpoint& SimEndpoint::refuseRate(uint32_t rate) {
    updateEndpoint(*sim_->core_, id_, [&](detail::Endpoint& e) { e.refusedRates.push_back(rate); });
    return *this;
}
SimEndpoint& SimEndpoint::failOpen(Errc error) {
    updateEndpoint(*sim_->core_, id_, [&](detail::Endpoint& e) { e.openError = error; });
    return *this;
}
SimEndpoint& SimEndpoint::failInitialize(Errc error) {
    updateEndpoint(*sim_->core_, id_, [&](detail::Endpoint& e) { e.initializeError = error; });
    return *this;
}
// Read when a stream is initialized, so streams set up earlier keep the old value.
SimEndpoint& SimEndpoint::setLatency(int64_t latency100ns) {
    updateEndpoint(*sim_->core_, id_, [&](detail::Endpoint& e) { e.spec.latency = latency100ns; });
    return *this;
}
// Changes the state and breaks the endpoint's streams in one locked step, then tells clients, then
// sessions. Going back to active does not mend the broken streams: they have to be opened anew.
// Unlike remove(), this leaves the default roles where they are.
SimEndpoint& SimEndpoint::setState(uint32_t newState) {
    auto& core = *sim_->core_;
    std::vector<std::shared_ptr<StreamState>> broken;
    {
        std::lock_guard<std::mutex> lock(core.mu);
        auto* e = core.find(id_);
        if (!e) {
            return *this;
        }
        e->spec.state = newState;
        if (newState != state::Active) {
            broken = core.breakStreamsOn(id_);
        }
    }
    const std::string id = id_;
    core.notify([&](IEndpointNotificationClient& c) { c.onDeviceStateChanged(id, newState); });
    core.tellDisconnected(broken);
    return *this;
}
SimEndpoint& SimEndpoint::rename(const std::string& friendlyName) {
    updateEndpoint(*sim_->core_, id_, [&](detail::Endpoint& e) { e.friendlyName = friendlyName; });
    const std::string id = id_;
    sim_->core_->notify([&](IEndpointNotificationClient& c) {
        c.onPropertyValueChanged(id, EndpointProperty::FriendlyName);
    });
    return *this;
}
void SimEndpoint::remove() {
    auto& core = *sim_->core_;
    std::vector<std::shared_ptr<StreamState>> broken;
    std::vector<std::pair<Role, std::string>> moved;
    DataFlow flow = DataFlow::Render;
    {
        std::lock_guard<std::mutex> lock(core.mu);
        auto it =
            std::find_if(core.endpoints.begin(), core.endpoints.end(), [&](auto& e) { return e->id == id_; });
        if (it == core.endpoints.end()) {
            return;
        }
        flow = (*it)->flow;
        // Defaults move under the same lock as the removal, so no caller finds a default pointing
        // at an endpoint that was just removed.
        moved = core.moveDefaultsAway(id_, flow);
        core.endpoints.erase(it);
        broken = core.breakStreamsOn(id_);
    }
    const std::string id = id_;
    // Clients hear of the removal first and then of each changed default, by which time queries
    // already give the new state. Sessions are told last.
    core.notify([&](IEndpointNotificationClient& c) { c.onDeviceRemoved(id); });
    for (const auto& [role, newId] : moved) {
        core.notify([&](IEndpointNotificationClient& c) { c.onDefaultDeviceChanged(flow, role, newId); });
    }
    core.tellDisconnected(broken);
}

SimProcess& SimProcess::setSignal(Signal signal) {
    updateProcess(*sim_->core_, pid_, [&](detail::Process& p) { p.signal = std::move(signal); });
    return *this;
}
SimProcess& SimProcess::setPlaying(bool playing) {
    updateProcess(*sim_->core_, pid_, [&](detail::Process& p) { p.playing = playing; });
    return *this;
}
SimProcess& SimProcess::setEndpoint(const std::string& endpointId) {
    updateProcess(*sim_->core_, pid_, [&](detail::Process& p) { p.endpoint = endpointId; });
    return *this;
}
SimProcess& SimProcess::setSystemSounds(bool systemSounds) {
    updateProcess(*sim_->core_, pid_, [&](detail::Process& p) { p.systemSounds = systemSounds; });
    return *this;
}
// Children keep their parent's pid, so they still count as part of this process's tree.
void SimProcess::exit() {
    std::lock_guard<std::mutex> lock(sim_->core_->mu);
    std::erase_if(sim_->core_->processes, [&](const auto& p) { return p.pid == pid_; });
}

// ---------------------------------------------------------------------------------------------
// The system

SimAudioSystem::SimAudioSystem() : SimAudioSystem(Options{}) {}

SimAudioSystem::SimAudioSystem(Options options) : core_(std::make_shared<Core>(options)) {}

// Stops the real-time thread if there is one. Streams still held by callers keep Core alive, but
// nothing moves its clock any more.
SimAudioSystem::~SimAudioSystem() {
    std::thread pacer;
    {
        std::lock_guard<std::mutex> lock(core_->mu);
        core_->stopPacer = true;
        // Moved out so that the join can happen without mu, which the pacer needs in order to see
        // the stop flag.
        pacer = std::move(core_->pacer);
        core_->cv.notify_all();
    }
    if (pacer.joinable()) {
        pacer.join();
    }
}

// Sets up one default speaker, one default microphone with a 220 Hz tone, and a player. The player
// names no endpoint, so it plays on the speakers as long as they are the default.
std::unique_ptr<SimAudioSystem> SimAudioSystem::withDefaultScenario(Signal player) {
    auto sim = std::make_unique<SimAudioSystem>();
    EndpointSpec speakers;
    speakers.interfaceName = "Simulated Audio";
    speakers.format = MixFormat::float32(48000, 2);
    sim->addRenderEndpoint("sim-speakers", "Speakers (Simulated Audio)", speakers).makeDefault();
    EndpointSpec microphone;
    microphone.interfaceName = "Simulated Audio";
    microphone.format = MixFormat::float32(48000, 1);
    microphone.signal = Signal::sine(220, 0.25);
    sim->addCaptureEndpoint("sim-microphone", "Microphone (Simulated Audio)", microphone).makeDefault();
    sim->addProcess(kDefaultPlayerPid, 1, "player", std::move(player));
    return sim;
}

int64_t SimAudioSystem::now100ns() const {
    return core_->now();
}

void SimAudioSystem::advance(int64_t ms) {
    advanceTo100ns(core_->now() + ms * k100nsPerMs);
}

void SimAudioSystem::advanceNs(int64_t ns) {
    // Cut to whole 100 ns units, so less than 100 ns does not move the clock.
    advanceTo100ns(core_->now() + ns / 100);
}

void SimAudioSystem::advanceTo100ns(int64_t time100ns) {
    // Waits for the readers before every step. A reading thread must therefore not call this
    // itself between beginReading and endReading, or the wait for it runs into the time limit.
    core_->advanceTo(time100ns, true);
}

// The action runs on whichever thread advances the clock past its time. One scheduled with no
// delay by an action at the very end of an advance waits for the next advance.
void SimAudioSystem::schedule(int64_t delayMs, std::function<void()> action) {
    std::lock_guard<std::mutex> lock(core_->mu);
    core_->scheduleAt(core_->now() + delayMs * k100nsPerMs, std::move(action));
}

// Hands the clock to a background thread; a second call changes nothing. There is no way back
// short of destroying the system.
void SimAudioSystem::runInRealTime() {
    std::lock_guard<std::mutex> lock(core_->mu);
    if (core_->realTime) {
        return;
    }
    core_->realTime = true;
    // The thread takes a strong reference for each round only, so it does not keep Core alive
    // between rounds.
    std::weak_ptr<Core> weak = core_;
    core_->pacer = std::thread([weak] {
        const auto steadyStart = std::chrono::steady_clock::now();
        int64_t virtualStart = 0;
        {
            auto core = weak.lock();
            if (!core) {
                return;
            }
            virtualStart = core->now();
        }
        for (;;) {
            auto core = weak.lock();
            if (!core) {
                return;
            }
            {
                std::unique_lock<std::mutex> l(core->mu);
                // Sleeps about 2 ms per round, or less when the destructor sets the stop flag and
                // wakes it.
                if (core->cv.wait_for(l, std::chrono::milliseconds(2), [&] { return core->stopPacer; })) {
                    return;
                }
            }
            const auto elapsed = std::chrono::steady_clock::now() - steadyStart;
            // Counted from the start and not added up per round, so late wake-ups are made good: 5
            // ms after the start the target is 50 000 units ahead, however many rounds there were.
            const int64_t target =
                virtualStart + std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count() / 100;
            // Does not wait for readers, because real time does not wait either; a slow reader
            // finds several packets or loses the oldest.
            core->advanceTo(target, false);
        }
    });
}

SimEndpoint SimAudioSystem::addEndpoint(DataFlow flow, const std::string& id, const std::string& name,
                                        EndpointSpec spec) {
    {
        std::lock_guard<std::mutex> lock(core_->mu);
        if (core_->find(id)) {
            SPDLOG_WARN("SimAudio: endpoint '{}' already exists; replacing it", id);
            // Streams open on the old endpoint are not broken; they find the new one by its id and
            // hear its signal.
            std::erase_if(core_->endpoints, [&](auto& e) { return e->id == id; });
        }
        auto e = std::make_unique<detail::Endpoint>();
        e->id = id;
        e->flow = flow;
        e->friendlyName = name;
        e->spec = std::move(spec);
        core_->endpoints.push_back(std::move(e));
    }
    // Sent without mu, and for a replacement as well.
    core_->notify([&](IEndpointNotificationClient& c) { c.onDeviceAdded(id); });
    return SimEndpoint(this, id);
}

SimEndpoint SimAudioSystem::addRenderEndpoint(const std::string& id, const std::string& friendlyName,
                                              EndpointSpec spec) {
    return addEndpoint(DataFlow::Render, id, friendlyName, std::move(spec));
}

SimEndpoint SimAudioSystem::addCaptureEndpoint(const std::string& id, const std::string& friendlyName,
                                               EndpointSpec spec) {
    return addEndpoint(DataFlow::Capture, id, friendlyName, std::move(spec));
}

void SimAudioSystem::setDefaultEndpoint(DataFlow flow, Role role, const std::string& id) {
    {
        std::lock_guard<std::mutex> lock(core_->mu);
        // Setting the same default again tells nobody. An empty id clears the role. The id is not
        // checked here; a default that names no endpoint is reported as NotFound when asked for.
        if (core_->defaultId(flow, role) == id) {
            return;
        }
        if (id.empty()) {
            core_->defaults.erase({flow, role});
        } else {
            core_->defaults[{flow, role}] = id;
        }
    }
    core_->notify([&](IEndpointNotificationClient& c) { c.onDefaultDeviceChanged(flow, role, id); });
}

void SimAudioSystem::setDefaultEndpoint(DataFlow flow, const std::string& id) {
    // Each role is set and announced by itself, so clients get up to one call per role.
    for (Role r : kAllRoles) {
        setDefaultEndpoint(flow, r, id);
    }
}

SimProcess SimAudioSystem::addProcess(uint32_t pid, uint32_t parentPid, const std::string& executable,
                                      Signal signal, const std::string& endpointId) {
    std::lock_guard<std::mutex> lock(core_->mu);
    // A pid stands for one process: adding it again replaces the earlier one and its signal.
    std::erase_if(core_->processes, [&](const auto& p) { return p.pid == pid; });
    detail::Process p;
    p.pid = pid;
    p.parent = parentPid;
    p.executable = executable;
    p.signal = std::move(signal);
    p.endpoint = endpointId;
    core_->processes.push_back(std::move(p));
    return SimProcess(this, pid);
}

std::vector<SimAudioSystem::ProcessRecord> SimAudioSystem::processes() const {
    std::lock_guard<std::mutex> lock(core_->mu);
    std::vector<ProcessRecord> out;
    for (const auto& p : core_->processes) {
        out.push_back({p.pid, p.parent, p.executable});
    }
    return out;
}

void SimAudioSystem::failNext(SimOp op, Errc error, int times) {
    std::lock_guard<std::mutex> lock(core_->mu);
    // Adds to what is already queued: with times 2, the next two calls of that operation fail and
    // the third goes through.
    for (int i = 0; i < times; ++i) {
        core_->failures[op].push_back(error);
    }
}

void SimAudioSystem::setServerAway(const std::string& message) {
    // While the message is not empty, operations that take scripted failures return
    // ServiceUnavailable. Audio production and open streams' waits go on.
    underLock(*core_, [&] { core_->awayMessage = message; });
}

std::string SimAudioSystem::statusMessage() const {
    std::lock_guard<std::mutex> lock(core_->mu);
    return core_->awayMessage;
}

void SimAudioSystem::refuseLoopbackRate(uint32_t rate) {
    underLock(*core_, [&] { core_->loopbackRefused.push_back(rate); });
}

void SimAudioSystem::setActivationDelay(int64_t ms) {
    underLock(*core_, [&] { core_->activationDelayMs = ms; });
}

void SimAudioSystem::refuseRealtimePriority(bool refuse) {
    underLock(*core_, [&] { core_->refuseRealtime = refuse; });
}

bool SimAudioSystem::audioThreadRealtime() const {
    std::lock_guard<std::mutex> lock(core_->mu);
    return core_->audioThreadRealtime;
}

int SimAudioSystem::audioThreadMoves() const {
    std::lock_guard<std::mutex> lock(core_->mu);
    return core_->audioThreadMoves;
}

// Includes closed streams, in the order they were opened, as long as virtual time is used; in real
// time the clock thread removes them.
std::vector<SimStream> SimAudioSystem::streams() const {
    std::lock_guard<std::mutex> lock(core_->mu);
    std::vector<SimStream> out;
    for (const auto& s : core_->streams) {
        out.push_back(SimStream(core_, s));
    }
    return out;
}

SimStream SimAudioSystem::lastStream() const {
    std::lock_guard<std::mutex> lock(core_->mu);
    // An empty handle when there has been no stream.
    return core_->streams.empty() ? SimStream() : SimStream(core_, core_->streams.back());
}

size_t SimAudioSystem::openStreamCount() const {
    std::lock_guard<std::mutex> lock(core_->mu);
    return static_cast<size_t>(std::count_if(core_->streams.begin(), core_->streams.end(),
                                             [](const auto& s) { return !s->closed; }));
}

std::vector<ProcessLoopbackParams> SimAudioSystem::activationRequests() const {
    return underLock(*core_, [&] { return core_->activationLog; });
}

int SimAudioSystem::realtimeGrants() const {
    return underLock(*core_, [&] { return core_->realtimeGrants; });
}

int SimAudioSystem::notificationClientCount() const {
    return underLock(*core_, [&] { return static_cast<int>(core_->clients.size()); });
}

const os::IClock& SimAudioSystem::clock() const {
    return core_->clock;
}

Result<std::vector<EndpointInfo>> SimAudioSystem::endpoints(DataFlow flow, uint32_t stateMask) {
    std::lock_guard<std::mutex> lock(core_->mu);
    if (const Errc e = core_->takeFailure(SimOp::EnumerateEndpoints); e != Errc::Ok) {
        return e;
    }
    std::vector<EndpointInfo> out;
    for (const auto& e : core_->endpoints) {
        // The mask is matched bit by bit, so one call can ask for several states.
        if (e->flow == flow && (e->spec.state & stateMask) != 0) {
            out.push_back(core_->info(*e));
        }
    }
    return out;
}

Result<EndpointInfo> SimAudioSystem::endpoint(const std::string& endpointId) {
    std::lock_guard<std::mutex> lock(core_->mu);
    if (const Errc e = core_->takeFailure(SimOp::GetEndpoint); e != Errc::Ok) {
        return e;
    }
    const auto* e = core_->find(endpointId);
    if (!e) {
        return Errc::NotFound;
    }
    return core_->info(*e);
}

Result<std::string> SimAudioSystem::defaultEndpoint(DataFlow flow, Role role) {
    std::lock_guard<std::mutex> lock(core_->mu);
    if (const Errc e = core_->takeFailure(SimOp::DefaultEndpoint); e != Errc::Ok) {
        return e;
    }
    std::string id = core_->defaultId(flow, role);
    // A role may point at an id that was never added; to the caller that is the same as having no
    // default.
    if (id.empty() || !core_->find(id)) {
        return Errc::NotFound;
    }
    return id;
}

Result<std::shared_ptr<ICaptureStream>> SimAudioSystem::openStream(const std::string& endpointId) {
    std::lock_guard<std::mutex> lock(core_->mu);
    const auto opened = endpointToOpen(*core_, SimOp::OpenStream, endpointId);
    if (!opened) {
        return opened.error();
    }
    const auto* e = opened.value();
    // Tested after the scripted errors, so those show even for an endpoint that is not active.
    if (e->spec.state != state::Active) {
        return Errc::DeviceInvalidated;
    }
    auto s = std::make_shared<StreamState>();
    s->endpointId = endpointId;
    s->period = e->spec.period;
    // Listed from the moment it is opened, though it produces nothing until it is initialized and
    // started.
    core_->streams.push_back(s);
    return std::shared_ptr<ICaptureStream>(std::make_shared<SimCaptureStream>(core_, s));
}

Result<std::shared_ptr<IPeakMeter>> SimAudioSystem::openMeter(const std::string& endpointId) {
    std::lock_guard<std::mutex> lock(core_->mu);
    // The endpoint's state is not looked at here; a meter on an inactive one opens, and peak()
    // reports the problem.
    if (const auto opened = endpointToOpen(*core_, SimOp::OpenMeter, endpointId); !opened) {
        return opened.error();
    }
    return std::shared_ptr<IPeakMeter>(std::make_shared<SimMeter>(core_, endpointId));
}

Result<std::shared_ptr<IActivation>>
SimAudioSystem::activateProcessLoopback(const ProcessLoopbackParams& params) {
    auto a = std::make_shared<detail::ActivationState>();
    bool now = false;
    {
        std::lock_guard<std::mutex> lock(core_->mu);
        // Logged before the failure check, so refused requests appear in the log as well.
        core_->activationLog.push_back(params);
        if (const Errc e = core_->takeFailure(SimOp::ActivateProcessLoopback); e != Errc::Ok) {
            return e;
        }
        // Only noted here and carried out after the block, because completeActivation locks mu
        // itself. A negative delay schedules nothing, and the activation stays open until its
        // waiter times out.
        if (core_->activationDelayMs == 0) {
            now = true;
        } else if (core_->activationDelayMs > 0) {
            a->completesAt = core_->now() + core_->activationDelayMs * k100nsPerMs;
            // The action is stored inside Core; a strong reference would make Core own itself and
            // never be freed.
            std::weak_ptr<Core> weak = core_;
            core_->scheduleAt(a->completesAt, [weak, a, params] {
                if (auto core = weak.lock()) {
                    completeActivation(core, a, params);
                }
            });
        }
    }
    if (now) {
        completeActivation(core_, a, params);
    }
    return std::shared_ptr<IActivation>(std::make_shared<SimActivation>(core_, a));
}

namespace {

// Meters a single process on one endpoint. It looks the process up on every call, so it follows
// exits, pauses and moves to other endpoints.
class SimSessionMeter final : public IPeakMeter {
public:
    SimSessionMeter(std::shared_ptr<Core> core, std::string endpointId, uint32_t pid)
        : core_(std::move(core)), endpointId_(std::move(endpointId)), pid_(pid) {}
    Result<float> peak() override {
        std::lock_guard<std::mutex> lock(core_->mu);
        if (const Errc e = core_->takeFailure(SimOp::MeterPeak); e != Errc::Ok) {
            return e;
        }
        const auto* ep = core_->find(endpointId_);
        if (!ep || ep->spec.state != state::Active) {
            return Errc::DeviceInvalidated;
        }
        const detail::Process* proc = nullptr;
        for (const auto& p : core_->processes) {
            if (p.pid == pid_) {
                proc = &p;
            }
        }
        if (!proc) {
            return Errc::NotFound;
        }
        // A process that is paused or plays elsewhere is simply quiet here; only one that has
        // exited gives an error.
        if (!proc->playing || core_->playsOn(*proc) != endpointId_) {
            return 0.0f;
        }
        const uint32_t rate = ep->spec.format.sampleRate;
        const int64_t last = static_cast<int64_t>(framesIn(core_->now(), rate));
        float peak = 0.0f;
        for (int64_t n = last - rate / 100; n < last; ++n) {
            for (uint32_t c = 0; c < ep->spec.format.channels; ++c) {
                peak = std::max(peak, std::fabs(proc->signal.sample(n, c, rate)));
            }
        }
        return std::min(peak, 1.0f);
    }

private:
    std::shared_ptr<Core> core_;
    std::string endpointId_;
    uint32_t pid_;
};

} // namespace

Result<std::shared_ptr<IPeakMeter>> SimAudioSystem::openSessionMeter(const std::string& renderEndpointId,
                                                                     uint32_t processId) {
    std::lock_guard<std::mutex> lock(core_->mu);
    // The process id is not checked when opening; an unknown one shows as NotFound when the peak
    // is read.
    const auto* e = core_->find(renderEndpointId);
    if (!e || e->flow != DataFlow::Render) {
        return Errc::NotFound;
    }
    return std::shared_ptr<IPeakMeter>(std::make_shared<SimSessionMeter>(core_, renderEndpointId, processId));
}

Result<std::vector<AudioSessionInfo>> SimAudioSystem::sessions(const std::string& renderEndpointId) {
    std::lock_guard<std::mutex> lock(core_->mu);
    if (const Errc e = core_->takeFailure(SimOp::Sessions); e != Errc::Ok) {
        return e;
    }
    const auto* e = core_->find(renderEndpointId);
    if (!e || e->flow != DataFlow::Render) {
        return Errc::NotFound;
    }
    std::vector<AudioSessionInfo> out;
    for (const auto& p : core_->processes) {
        // Processes that are not playing are listed too, as inactive sessions.
        if (core_->playsOn(p) == renderEndpointId) {
            out.push_back({p.pid, p.playing ? SessionState::Active : SessionState::Inactive, p.systemSounds,
                           p.executable});
        }
    }
    return out;
}

Errc SimAudioSystem::registerNotifications(std::shared_ptr<IEndpointNotificationClient> client) {
    std::lock_guard<std::mutex> lock(core_->mu);
    if (const Errc e = core_->takeFailure(SimOp::RegisterNotifications); e != Errc::Ok) {
        return e;
    }
    if (!client) {
        return Errc::InvalidArgument;
    }
    // The same client added twice is told everything twice.
    core_->clients.push_back(std::move(client));
    return Errc::Ok;
}

Errc SimAudioSystem::unregisterNotifications(const std::shared_ptr<IEndpointNotificationClient>& client) {
    // Waits for a notification running on another thread, so the client may be taken apart once
    // this returns. A client can also call it from inside its own notification.
    std::lock_guard<std::recursive_mutex> dispatching(core_->dispatchMu);
    std::lock_guard<std::mutex> lock(core_->mu);
    const auto it = std::find(core_->clients.begin(), core_->clients.end(), client);
    if (it == core_->clients.end()) {
        return Errc::NotFound;
    }
    core_->clients.erase(it);
    return Errc::Ok;
}

Result<std::unique_ptr<IThreadPriorityScope>> SimAudioSystem::enterRealtimePriority() {
    std::lock_guard<std::mutex> lock(core_->mu);
    if (const Errc e = core_->takeFailure(SimOp::RealtimePriority); e != Errc::Ok) {
        return e;
    }
    if (core_->refuseRealtime) {
        return Errc::AccessDenied;
    }
    // Counts grants over the engine's life; ending a scope does not lower it.
    ++core_->realtimeGrants;
    return std::unique_ptr<IThreadPriorityScope>(std::make_unique<SimPriorityScope>());
}

Errc SimAudioSystem::setAudioThreadRealtime(bool on) {
    std::lock_guard<std::mutex> lock(core_->mu);
    // Only switching on can be refused; going back to normal priority works regardless.
    if (on && core_->refuseRealtime) {
        return Errc::AccessDenied;
    }
    // Repeating the present setting is accepted but not counted as a move.
    if (on != core_->audioThreadRealtime) {
        core_->audioThreadRealtime = on;
        ++core_->audioThreadMoves;
    }
    return Errc::Ok;
}

} // namespace kestrelux::audio::sim
