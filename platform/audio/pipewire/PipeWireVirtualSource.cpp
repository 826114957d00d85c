#include "platform/audio/pipewire/PipeWireVirtualSource.h"

#include "platform/audio/pipewire/PipeWireLoop.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <set>
#include <spa/param/audio/format-utils.h>
#include <spa/pod/builder.h>
#include <spdlog/spdlog.h>
#include <sys/eventfd.h>
#include <thread>
#include <unistd.h>

namespace kestrelux::audio::pipewire {

// ---- SourceRing

SourceRing::SourceRing(std::size_t capacityFrames)
    : capacity_(std::max<std::size_t>(capacityFrames, 1)), bytes_(capacity_ * kVirtualSourceFrameBytes) {}

bool SourceRing::write(const void* bytes, std::size_t frames) {
    const uint64_t w = written_.load(std::memory_order_relaxed);
    const uint64_t r = read_.load(std::memory_order_acquire);
    if (frames > capacity_ - static_cast<std::size_t>(w - r)) {
        return false;
    }
    const auto* in = static_cast<const uint8_t*>(bytes);
    const std::size_t at = static_cast<std::size_t>(w % capacity_);
    const std::size_t first = std::min(frames, capacity_ - at);
    std::memcpy(bytes_.data() + at * kVirtualSourceFrameBytes, in, first * kVirtualSourceFrameBytes);
    std::memcpy(bytes_.data(), in + first * kVirtualSourceFrameBytes,
                (frames - first) * kVirtualSourceFrameBytes);
    written_.store(w + frames, std::memory_order_release);
    return true;
}

void SourceRing::discardAll() {
    discardTo_.store(written_.load(std::memory_order_relaxed), std::memory_order_release);
}

void SourceRing::applyDiscard() {
    const uint64_t to = discardTo_.load(std::memory_order_acquire);
    if (to > read_.load(std::memory_order_relaxed)) {
        read_.store(to, std::memory_order_release);
    }
}

std::size_t SourceRing::fill() {
    applyDiscard();
    return static_cast<std::size_t>(written_.load(std::memory_order_acquire) -
                                    read_.load(std::memory_order_relaxed));
}

std::size_t SourceRing::read(void* out, std::size_t frames) {
    applyDiscard();
    const uint64_t r = read_.load(std::memory_order_relaxed);
    const uint64_t w = written_.load(std::memory_order_acquire);
    const std::size_t n = std::min<std::size_t>(frames, static_cast<std::size_t>(w - r));
    auto* dst = static_cast<uint8_t*>(out);
    const std::size_t at = static_cast<std::size_t>(r % capacity_);
    const std::size_t first = std::min(n, capacity_ - at);
    std::memcpy(dst, bytes_.data() + at * kVirtualSourceFrameBytes, first * kVirtualSourceFrameBytes);
    std::memcpy(dst + first * kVirtualSourceFrameBytes, bytes_.data(),
                (n - first) * kVirtualSourceFrameBytes);
    read_.store(r + n, std::memory_order_release);
    return n;
}

namespace {

// WirePlumber makes the input of the highest priority.session the default input; sinks' monitors and
// devices without one count as -1. Ours comes after every one of them.
constexpr const char* kSessionPriority = "-1000000";
// Where a recorder also reads a sound card, the card drives the cycle.
constexpr const char* kDriverPriority = "1";
constexpr uint32_t kDefaultQuantum = 1024;
// How long a cycle the node started may take before the next is started anyway (its end report
// taken for lost). A cycle started while the one before still runs makes the recorder miss that
// quantum (it gets silence): waiting only makes the audio come a little later.
constexpr int64_t kCyclePatienceNs = 200'000'000;
// Cycles started one after another come at most this often (in hundredths of a quantum's
// duration): what waits is caught up at 4/3 of real time, never back to back. Recorders served on a
// main loop of their own (PipeWire's PulseAudio server) lost a quantum or got one of silence when
// two or more cycles came at once.
constexpr int64_t kCycleSpacing = 75;
// How long the node's recorders go without a whole quantum of audio before it drives them anyway,
// one cycle of silence a quantum (what waits stays for the next cycle of audio: no hole in it). A
// recorder linked to the node is never left without cycles, whatever keeps the audio away; longer
// than the driver host's wait for a stream's first audio (1.5 s, after which it writes silence), so
// a recording that gets its audio begins with it, never with silence of ours.
constexpr int64_t kStarvedNs = 2'000'000'000;
// How long a recorder the server runs may go without any cycle of the node before the node is
// restarted: set inactive and active again, so the server places it in the graph and starts it anew.
// A node stopped (paused) under a recording the server still counts as running is never started
// again, since nothing in the graph changes to make the server do it: the recording gets no cycle
// at all (seen once under load: 0 cycles in 60 s). Past kStarvedNs (after which a node that drives
// serves cycles of silence), with a margin for a loaded machine.
constexpr int64_t kStalledNs = 4'000'000'000;

int64_t monotonicNs() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

// A property name as PipeWire takes it from us: letters, digits, '_', '-', '.'.
std::string cleanName(const std::string& name) {
    std::string out;
    for (const char c : name.substr(0, 100)) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                        c == '_' || c == '-' || c == '.';
        out.push_back(ok ? c : '_');
    }
    return out.empty() ? "_" : out;
}

// Printable text without control characters, at most 200 bytes (cut at a character boundary).
std::string cleanText(const std::string& text) {
    std::string out;
    for (const unsigned char c : text) {
        if (c >= 0x20 && c != 0x7f) {
            out.push_back(static_cast<char>(c));
        }
    }
    if (out.size() > 200) {
        std::size_t cut = 200;
        while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) {
            --cut;
        }
        out.resize(cut);
    }
    return out;
}

} // namespace

struct NativeSourceState;

// A node that records from one of our sources: whether it runs tells a running recording from a
// corked one. Loop thread only.
struct ReaderNode {
    NativeSourceState* source = nullptr;
    uint32_t id = 0;
    pw_proxy* proxy = nullptr;
    spa_hook listener{};
    bool running = false;
};

struct NativeSourceState {
    NativeSourceState(VirtualSourceSpec s, std::size_t ringFrames)
        : spec(std::move(s)), name(cleanName(spec.name)), ring(ringFrames) {
        wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    }
    ~NativeSourceState() {
        if (wakeFd >= 0) {
            ::close(wakeFd);
        }
    }

    const VirtualSourceSpec spec;
    const std::string name;
    SourceRing ring;
    int wakeFd = -1; // the feeder tells the data thread about a write or a drain

    std::atomic<int> running{0};
    std::atomic<int> corked{0};
    std::atomic<bool> published{false};
    std::atomic<uint64_t> cycles{0};
    std::atomic<uint64_t> drivenCycles{0};
    std::atomic<uint64_t> silentFrames{0};
    std::atomic<uint64_t> audioFrames{0};
    std::atomic<uint64_t> overlaps{0};      // cycles started before the one before had reported its end
    std::atomic<uint64_t> starvedCycles{0}; // cycles of silence started for recorders starved of audio
    std::atomic<uint64_t> writtenFrames{0}; // frames the feeder wrote (refused writes not counted)
    std::atomic<uint64_t> restarts{0};      // restarts of a node whose running recorders got no cycle
    NativeSourceCounters atRecordingStart;  // loop thread
    std::mutex changedMutex;
    std::function<void()> changed;

    void tellChanged() {
        std::lock_guard lock(changedMutex);
        if (changed) {
            changed();
        }
    }
    void wakeDataThread() const {
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(wakeFd, &one, sizeof(one));
    }

    // ---- the loop thread, its lock held
    PipeWireVirtualSourceHost::Impl* owner = nullptr;
    pw_stream* stream = nullptr;
    spa_hook streamListener{};
    pw_loop* dataLoop = nullptr;
    uint32_t nodeId = SPA_ID_INVALID;
    std::map<uint32_t, uint32_t> links; // link -> the node reading through it
    std::map<uint32_t, std::unique_ptr<ReaderNode>> readers;
    std::string lastError;                   // logged once
    uint64_t watchedCycles = 0;              // the cycle count the last look at the recordings found
    std::optional<int64_t> cyclesStillSince; // since when a recording runs and that count stands still

    static NativeSourceCounters counters(const NativeSourceState& s) {
        return {s.cycles.load(),   s.drivenCycles.load(),  s.silentFrames.load(),  s.audioFrames.load(),
                s.overlaps.load(), s.starvedCycles.load(), s.writtenFrames.load(), s.restarts.load()};
    }

    static void logRecordingEnd(const NativeSourceState& s) {
        const NativeSourceCounters now = counters(s);
        const NativeSourceCounters& was = s.atRecordingStart;
        SPDLOG_INFO(
            "Virtual source: the last recording of \"{}\" ended: {} cycles ({} started by the node, {} "
            "before the one before had ended, {} of silence for recorders starved of audio), {:.1f} ms of "
            "audio and {:.1f} ms of silence handed over, {:.1f} ms written; the node {} and {}, restarted {} "
            "times for want of cycles",
            cleanText(s.spec.description), now.cycles - was.cycles, now.drivenCycles - was.drivenCycles,
            now.overlaps - was.overlaps, now.starvedCycles - was.starvedCycles,
            (now.audioFrames - was.audioFrames) / 48.0, (now.silentFrames - was.silentFrames) / 48.0,
            (now.writtenFrames - was.writtenFrames) / 48.0, s.streaming ? "streamed" : "did not stream",
            s.drivingSeen ? "drove its recorders" : "drove nothing", now.restarts - was.restarts);
    }

    // ---- the data thread
    pw_stream* dataStream = nullptr; // set and cleared on the data thread
    spa_source* wakeSource = nullptr;
    spa_source* retryTimer = nullptr;
    std::atomic<spa_io_position*> position{nullptr};
    std::atomic<bool> streaming{false};
    std::atomic<bool> drivingSeen{false}; // the data thread last found the node driving
    std::atomic<bool> inFlight{false};
    bool triggered = false;   // a cycle the node started is being served
    bool silentCycle = false; // ... one of silence, started for recorders that starve
    int64_t triggeredAt = 0;
    std::optional<int64_t> drivingSince; // since when the node drives its recorders without a pause
    int64_t audioCycleAt = 0;            // the last cycle started with a whole quantum waiting
    uint32_t requested = 0;              // frames the last cycle asked for
};

class PipeWireVirtualSourceHost::Impl {
public:
    explicit Impl(Options options) : options_(std::move(options)) {}

    void start() {
        supervisor_ = std::thread([this] { supervise(); });
    }

    void shutdown() {
        {
            std::lock_guard lock(wakeMu_);
            stopping_ = true;
        }
        wakeCv_.notify_all();
        if (supervisor_.joinable()) {
            supervisor_.join();
        }
        std::lock_guard lock(mu_);
        disconnect();
    }

    // A source of that name is published already: DeviceInUse; no eventfd to be had: Failed.
    Result<std::shared_ptr<NativeSourceState>> add(const VirtualSourceSpec& spec) {
        std::lock_guard lock(mu_);
        const std::string name = cleanName(spec.name);
        for (const auto& s : sources_) {
            if (s->name == name) {
                return Errc::DeviceInUse;
            }
        }
        auto state = std::make_shared<NativeSourceState>(spec, options_.ringFrames);
        if (state->wakeFd < 0) {
            SPDLOG_ERROR("Virtual source: no eventfd for \"{}\": {}", cleanText(spec.description),
                         std::strerror(errno));
            return Errc::Failed;
        }
        if (loop_) {
            PipeWireLoop::Lock pwLock(*loop_);
            sources_.push_back(state);
            createStream(*state);
        } else {
            sources_.push_back(state);
        }
        return state;
    }

    void withdraw(const std::shared_ptr<NativeSourceState>& state) {
        std::lock_guard lock(mu_);
        if (loop_) {
            PipeWireLoop::Lock pwLock(*loop_);
            destroyStream(*state);
            std::erase(sources_, state);
        } else {
            std::erase(sources_, state);
        }
        state->published = false;
    }

    std::string status() const {
        std::lock_guard lock(statusMu_);
        return status_;
    }
    bool connected() const { return connected_.load(); }

private:
    // ---- connection

    // Connects, and connects again whenever the server went away, every retryInterval.
    void supervise() {
        for (;;) {
            {
                std::lock_guard lock(mu_);
                if (!loop_ || !loop_->connected()) {
                    reconnect();
                }
            }
            restartStalledNodes();
            std::unique_lock lock(wakeMu_);
            wakeCv_.wait_for(lock, std::chrono::milliseconds(options_.retryIntervalMs),
                             [this] { return stopping_ || lostSeen_; });
            if (stopping_) {
                return;
            }
            lostSeen_ = false;
        }
    }

    // With mu_ held.
    void reconnect() {
        const bool wasConnected = loop_ != nullptr;
        disconnect();
        PipeWireLoop::Options options;
        options.remote = options_.remote;
        options.applicationName = options_.applicationName;
        std::string why;
        auto loop = PipeWireLoop::connect(options, &why);
        if (!loop) {
            setStatus("PipeWire: " + why + " (trying again every " +
                      std::to_string(options_.retryIntervalMs) + " ms)");
            if (wasConnected || !failureLogged_) {
                failureLogged_ = true;
                SPDLOG_WARN("Virtual source: {}; trying again every {} ms", why, options_.retryIntervalMs);
            }
            return;
        }
        failureLogged_ = false;
        loop_ = std::move(loop);
        PipeWireLoop::Lock pwLock(*loop_);
        registry_ = pw_core_get_registry(loop_->core(), PW_VERSION_REGISTRY, 0);
        globalsToken_ = loop_->addListener([this](const GlobalInfo& g, bool added) { onGlobal(g, added); });
        lostToken_ = loop_->addLostListener([this] {
            connected_ = false;
            {
                std::lock_guard lock(wakeMu_);
                lostSeen_ = true;
            }
            wakeCv_.notify_all();
        });
        connected_ = true;
        for (auto& s : sources_) {
            createStream(*s);
        }
        setStatus("PipeWire: connected (native source nodes)");
        if (wasConnected) {
            SPDLOG_INFO("Virtual source: connected to PipeWire again");
        }
    }

    // Restarts each node whose running recorders went kStalledNs without a cycle.
    void restartStalledNodes() {
        std::lock_guard lock(mu_);
        if (!loop_) {
            return;
        }
        PipeWireLoop::Lock pwLock(*loop_);
        const int64_t now = monotonicNs();
        for (auto& s : sources_) {
            if (cyclesStalled(*s, now)) {
                restartNode(*s);
            }
        }
    }

    // Whether recorders of `s` have run for kStalledNs while the node served no cycle (loop lock held).
    static bool cyclesStalled(NativeSourceState& s, int64_t now) {
        const uint64_t cycles = s.cycles.load();
        if (!s.stream || s.running.load() == 0 || cycles != s.watchedCycles || !s.cyclesStillSince) {
            s.watchedCycles = cycles;
            s.cyclesStillSince = now;
            return false;
        }
        return now - *s.cyclesStillSince >= kStalledNs;
    }

    // Sets the node inactive and active again (loop lock held): the server takes it out of the graph
    // and starts it anew with its links.
    static void restartNode(NativeSourceState& s) {
        const uint64_t restarts = s.restarts.fetch_add(1) + 1;
        // The first few and then every hundredth: a node that no restart helps logs no line every 4 s.
        if (restarts <= 3 || restarts % 100 == 0) {
            SPDLOG_WARN(
                "Virtual source: \"{}\" has a running recording but served no cycle for {} s (the node "
                "{}, {}); restarting it ({} so far)",
                cleanText(s.spec.description), kStalledNs / 1'000'000'000,
                pw_stream_state_as_string(pw_stream_get_state(s.stream, nullptr)),
                s.drivingSeen ? "driving" : "not driving", restarts);
        }
        s.cyclesStillSince = monotonicNs();
        pw_stream_set_active(s.stream, false);
        pw_stream_set_active(s.stream, true);
        s.wakeDataThread();
    }

    // With mu_ held: every stream and proxy of the connection goes, then the connection.
    void disconnect() {
        if (!loop_) {
            return;
        }
        {
            PipeWireLoop::Lock pwLock(*loop_);
            for (auto& s : sources_) {
                destroyStream(*s);
            }
            loop_->removeListener(globalsToken_);
            loop_->removeListener(lostToken_);
            if (registry_) {
                pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry_));
                registry_ = nullptr;
            }
        }
        loop_.reset();
        connected_ = false;
        setStatus("PipeWire: disconnected");
    }

    void setStatus(std::string text) {
        std::lock_guard lock(statusMu_);
        status_ = std::move(text);
    }

    // ---- the node (loop thread, its lock held)

    static const pw_stream_events kStreamEvents;
    static const pw_node_events kReaderEvents;

    pw_properties* nodeProperties(const NativeSourceState& s) const {
        pw_properties* props = pw_properties_new(nullptr, nullptr);
        for (const auto& [key, value] : s.spec.properties) {
            pw_properties_set(props, cleanName(key).c_str(), cleanText(value).c_str());
        }
        const std::string description = cleanText(s.spec.description);
        pw_properties_set(props, PW_KEY_MEDIA_TYPE, "Audio");
        pw_properties_set(props, PW_KEY_MEDIA_CLASS, "Audio/Source");
        pw_properties_set(props, PW_KEY_NODE_NAME, s.name.c_str());
        pw_properties_set(props, PW_KEY_NODE_DESCRIPTION, description.c_str());
        pw_properties_set(props, PW_KEY_MEDIA_NAME, description.c_str());
        pw_properties_set(props, PW_KEY_PRIORITY_SESSION, kSessionPriority);
        pw_properties_set(props, PW_KEY_PRIORITY_DRIVER, kDriverPriority);
        return props;
    }

    void createStream(NativeSourceState& s) {
        if (s.stream || !loop_) {
            return;
        }
        s.owner = this;
        s.cyclesStillSince.reset(); // a new node: its recordings are watched from their first look on
        const std::string description = cleanText(s.spec.description);
        s.stream = pw_stream_new(loop_->core(), description.c_str(), nodeProperties(s));
        if (!s.stream) {
            SPDLOG_ERROR("Virtual source: cannot make the node of \"{}\": {}", description,
                         std::strerror(errno));
            return;
        }
        pw_stream_add_listener(s.stream, &s.streamListener, &kStreamEvents, &s);
        uint8_t buffer[1024];
        spa_pod_builder builder = SPA_POD_BUILDER_INIT(buffer, sizeof(buffer));
        spa_audio_info_raw info{};
        info.format = SPA_AUDIO_FORMAT_S32_LE;
        info.rate = kVirtualSourceRate;
        info.channels = kVirtualSourceChannels;
        info.position[0] = SPA_AUDIO_CHANNEL_FL;
        info.position[1] = SPA_AUDIO_CHANNEL_FR;
        const spa_pod* params[1] = {spa_format_audio_raw_build(&builder, SPA_PARAM_EnumFormat, &info)};
        const auto flags = static_cast<pw_stream_flags>(PW_STREAM_FLAG_DRIVER | PW_STREAM_FLAG_RT_PROCESS |
                                                        PW_STREAM_FLAG_MAP_BUFFERS);
        if (pw_stream_connect(s.stream, PW_DIRECTION_OUTPUT, PW_ID_ANY, flags, params, 1) < 0) {
            SPDLOG_ERROR("Virtual source: the node of \"{}\" cannot be connected: {}", description,
                         std::strerror(errno));
            destroyStream(s);
            return;
        }
        s.dataLoop = pw_data_loop_get_loop(pw_context_get_data_loop(loop_->context()));
        pw_loop_invoke(s.dataLoop, &Impl::attachOnDataThread, 0, nullptr, 0, true, &s);
    }

    void destroyStream(NativeSourceState& s) {
        if (s.dataLoop) {
            pw_loop_invoke(s.dataLoop, &Impl::detachOnDataThread, 0, nullptr, 0, true, &s);
            s.dataLoop = nullptr;
        }
        for (auto& [id, reader] : s.readers) {
            dropReader(*reader);
        }
        s.readers.clear();
        s.links.clear();
        if (s.stream) {
            spa_hook_remove(&s.streamListener);
            pw_stream_destroy(s.stream);
            s.stream = nullptr;
        }
        s.nodeId = SPA_ID_INVALID;
        s.published = false;
        s.streaming = false;
        publishCounts(s);
    }

    static void onStateChanged(void* data, pw_stream_state, pw_stream_state state, const char* error) {
        auto& s = *static_cast<NativeSourceState*>(data);
        s.streaming = state == PW_STREAM_STATE_STREAMING;
        s.inFlight = false; // a cycle cut off by a pause or a stop reports no end
        if (state == PW_STREAM_STATE_ERROR) {
            const std::string why = error ? error : "unknown error";
            if (why != s.lastError) {
                s.lastError = why;
                SPDLOG_ERROR("Virtual source: the node of \"{}\" failed: {}", cleanText(s.spec.description),
                             why);
            }
            s.published = false;
            return;
        }
        if ((state == PW_STREAM_STATE_PAUSED || state == PW_STREAM_STATE_STREAMING) &&
            s.nodeId == SPA_ID_INVALID) {
            s.nodeId = pw_stream_get_node_id(s.stream);
            s.published = s.nodeId != SPA_ID_INVALID;
            if (s.published) {
                SPDLOG_INFO("Virtual source: \"{}\" published as {} (PipeWire node {})",
                            cleanText(s.spec.description), s.name, s.nodeId);
                if (auto* impl = s.owner) {
                    impl->findLinksOf(s);
                }
            }
        }
        s.wakeDataThread(); // the data thread starts or stops driving
    }

    static void onIoChanged(void* data, uint32_t id, void* area, uint32_t) {
        auto& s = *static_cast<NativeSourceState*>(data);
        if (id == SPA_IO_Position) {
            s.position = static_cast<spa_io_position*>(area);
        }
        s.wakeDataThread(); // the node may drive now, or no longer
    }

    static void onTriggerDone(void* data) {
        auto& s = *static_cast<NativeSourceState*>(data);
        s.inFlight = false;
        s.wakeDataThread();
    }

    // ---- recordings (loop thread, its lock held)

    void onGlobal(const GlobalInfo& g, bool added) {
        if (g.type != PW_TYPE_INTERFACE_Link) {
            return;
        }
        for (auto& s : sources_) {
            if (added) {
                addLinkIfOurs(*s, g);
            } else if (s->links.erase(g.id) > 0) {
                forgetUnlinkedReaders(*s);
                publishCounts(*s);
            }
        }
    }

    void findLinksOf(NativeSourceState& s) {
        if (!loop_) {
            return;
        }
        for (const GlobalInfo* g : loop_->globalsOfType(PW_TYPE_INTERFACE_Link)) {
            addLinkIfOurs(s, *g);
        }
    }
    void addLinkIfOurs(NativeSourceState& s, const GlobalInfo& g) {
        const auto out = g.number(PW_KEY_LINK_OUTPUT_NODE);
        const auto in = g.number(PW_KEY_LINK_INPUT_NODE);
        if (s.nodeId != SPA_ID_INVALID && out && in && *out == s.nodeId) {
            s.links[g.id] = *in;
            watchReader(s, *in);
            publishCounts(s);
        }
    }

    void watchReader(NativeSourceState& s, uint32_t node) {
        if (s.readers.count(node) || !registry_) {
            return;
        }
        auto reader = std::make_unique<ReaderNode>();
        reader->source = &s;
        reader->id = node;
        reader->proxy = static_cast<pw_proxy*>(
            pw_registry_bind(registry_, node, PW_TYPE_INTERFACE_Node, PW_VERSION_NODE, 0));
        if (reader->proxy) {
            pw_proxy_add_object_listener(reader->proxy, &reader->listener, &kReaderEvents, reader.get());
        }
        s.readers.emplace(node, std::move(reader));
    }

    static void dropReader(ReaderNode& reader) {
        if (reader.proxy) {
            spa_hook_remove(&reader.listener);
            pw_proxy_destroy(reader.proxy);
            reader.proxy = nullptr;
        }
    }

    void forgetUnlinkedReaders(NativeSourceState& s) {
        for (auto it = s.readers.begin(); it != s.readers.end();) {
            const bool linked = std::any_of(s.links.begin(), s.links.end(),
                                            [&](const auto& link) { return link.second == it->first; });
            if (linked) {
                ++it;
            } else {
                dropReader(*it->second);
                it = s.readers.erase(it);
            }
        }
    }

    static void onReaderInfo(void* data, const pw_node_info* info) {
        auto& reader = *static_cast<ReaderNode*>(data);
        if (!info || !(info->change_mask & PW_NODE_CHANGE_MASK_STATE)) {
            return;
        }
        reader.running = info->state == PW_NODE_STATE_RUNNING;
        publishCounts(*reader.source);
    }

    // The recordings: the nodes reading through a link, running or not.
    static void publishCounts(NativeSourceState& s) {
        int running = 0;
        int corked = 0;
        for (const auto& [id, reader] : s.readers) {
            (reader->running ? running : corked) += 1;
        }
        const bool moved = s.running != running || s.corked != corked;
        if (moved && s.running + s.corked == 0) {
            s.atRecordingStart = NativeSourceState::counters(s);
        } else if (moved && running + corked == 0) {
            NativeSourceState::logRecordingEnd(s);
        }
        s.running = running;
        s.corked = corked;
        if (moved) {
            s.tellChanged();
        }
    }

    // ---- the data thread

    static int attachOnDataThread(spa_loop*, bool, uint32_t, const void*, size_t, void* data) {
        auto& s = *static_cast<NativeSourceState*>(data);
        s.dataStream = s.stream;
        s.wakeSource = pw_loop_add_io(s.dataLoop, s.wakeFd, SPA_IO_IN, false, &Impl::onWake, &s);
        s.retryTimer = pw_loop_add_timer(s.dataLoop, &Impl::onRetryTimer, &s);
        return 0;
    }

    static int detachOnDataThread(spa_loop*, bool, uint32_t, const void*, size_t, void* data) {
        auto& s = *static_cast<NativeSourceState*>(data);
        if (s.wakeSource) {
            pw_loop_destroy_source(s.dataLoop, s.wakeSource);
            s.wakeSource = nullptr;
        }
        if (s.retryTimer) {
            pw_loop_destroy_source(s.dataLoop, s.retryTimer);
            s.retryTimer = nullptr;
        }
        s.dataStream = nullptr;
        s.inFlight = false;
        s.position = nullptr;
        return 0;
    }

    static void onWake(void* data, int fd, uint32_t) {
        uint64_t count = 0;
        [[maybe_unused]] const ssize_t n = ::read(fd, &count, sizeof(count));
        auto& s = *static_cast<NativeSourceState*>(data);
        s.ring.fill(); // a drain is carried out here even while nothing records
        startCycleIfReady(s);
    }

    static void onRetryTimer(void* data, uint64_t) {
        startCycleIfReady(*static_cast<NativeSourceState*>(data));
    }

    // Frames a cycle of the graph takes from us.
    static uint32_t quantum(const NativeSourceState& s) {
        if (s.requested > 0) {
            return s.requested;
        }
        if (const spa_io_position* p = s.position.load();
            p && p->clock.duration > 0 && p->clock.rate.denom > 0) {
            return static_cast<uint32_t>(p->clock.duration * kVirtualSourceRate / p->clock.rate.denom);
        }
        return kDefaultQuantum;
    }

    // Where the node drives its recorders: starts a cycle once a whole quantum waits, the cycle
    // before it has ended (or kCyclePatienceNs passed: a cycle that never reports its end is not
    // waited for) and kCycleSpacing of a quantum has passed since it began; looks again when that
    // time comes. Starved (kStarvedNs without a whole quantum since the node began streaming or
    // since the last cycle of audio), it starts one cycle a quantum in real time with what waits.
    static void startCycleIfReady(NativeSourceState& s) {
        const bool driving = s.dataStream && s.streaming.load() && pw_stream_is_driving(s.dataStream);
        s.drivingSeen = driving;
        if (!driving) {
            s.drivingSince.reset();
            return;
        }
        const int64_t now = monotonicNs();
        if (!s.drivingSince) {
            s.drivingSince = now;
            s.audioCycleAt = now;
        }
        const uint32_t frames = quantum(s);
        const bool whole = s.ring.fill() >= frames;
        const int64_t quantumNs = int64_t{frames} * 1'000'000'000 / kVirtualSourceRate;
        if (!whole) {
            const int64_t due = std::max(s.audioCycleAt + kStarvedNs, s.triggeredAt + quantumNs);
            if (now < due) {
                armRetry(s, due - now);
                return;
            }
        }
        if (s.inFlight.load() && now - s.triggeredAt < kCyclePatienceNs) {
            armRetry(s, kCyclePatienceNs - (now - s.triggeredAt));
            return;
        }
        const int64_t spacingNs = quantumNs * kCycleSpacing / 100;
        if (const int64_t next = s.triggeredAt + spacingNs; whole && now < next) {
            armRetry(s, next - now);
            return;
        }
        if (s.inFlight.load()) {
            s.overlaps.fetch_add(1, std::memory_order_relaxed);
        }
        if (whole) {
            s.audioCycleAt = now;
        } else {
            s.starvedCycles.fetch_add(1, std::memory_order_relaxed);
        }
        s.inFlight = true;
        s.triggeredAt = now;
        s.triggered = true;
        s.silentCycle = !whole;
        pw_stream_trigger_process(s.dataStream);
        s.triggered = false;
        s.silentCycle = false;
        if (s.ring.fill() >= quantum(s)) {
            armRetry(s, spacingNs);
        } else {
            armRetry(s, std::max(s.audioCycleAt + kStarvedNs, now + quantumNs) - now);
        }
    }

    static void armRetry(NativeSourceState& s, int64_t afterNs) {
        if (!s.retryTimer) {
            return;
        }
        timespec value{};
        value.tv_sec = afterNs / 1'000'000'000;
        value.tv_nsec = std::max<int64_t>(afterNs % 1'000'000'000, 1);
        pw_loop_update_timer(s.dataLoop, s.retryTimer, &value, nullptr, false);
    }

    // One cycle: the written audio, what is short of the cycle silence (counted). A driving node
    // queues a buffer only for a cycle it started (not for the stream's own call at its start): a
    // buffer queued ahead would be what every later cycle hands over, one cycle late, and the end
    // of a cycle (trigger_done, sent only when nothing more is queued) would never be reported.
    static void onProcess(void* data) {
        auto& s = *static_cast<NativeSourceState*>(data);
        pw_stream* stream = s.dataStream;
        if (!stream) {
            return;
        }
        const bool driving = pw_stream_is_driving(stream);
        if (driving && !s.triggered) {
            return;
        }
        s.triggered = false;
        const bool silent = driving && s.silentCycle;
        pw_buffer* b = pw_stream_dequeue_buffer(stream);
        if (!b) {
            return;
        }
        spa_data& d = b->buffer->datas[0];
        if (!d.data || !d.chunk) {
            pw_stream_queue_buffer(stream, b);
            return;
        }
        uint32_t frames = d.maxsize / kVirtualSourceFrameBytes;
        if (b->requested > 0) {
            frames = std::min<uint32_t>(frames, static_cast<uint32_t>(b->requested));
            s.requested = static_cast<uint32_t>(b->requested);
        }
        const std::size_t got = silent ? 0 : s.ring.read(d.data, frames);
        if (got < frames) {
            std::memset(static_cast<uint8_t*>(d.data) + got * kVirtualSourceFrameBytes, 0,
                        (frames - got) * kVirtualSourceFrameBytes);
            s.silentFrames.fetch_add(frames - got, std::memory_order_relaxed);
        }
        s.audioFrames.fetch_add(got, std::memory_order_relaxed);
        s.cycles.fetch_add(1, std::memory_order_relaxed);
        if (driving) {
            s.drivenCycles.fetch_add(1, std::memory_order_relaxed);
        }
        d.chunk->offset = 0;
        d.chunk->stride = kVirtualSourceFrameBytes;
        d.chunk->size = frames * kVirtualSourceFrameBytes;
        pw_stream_queue_buffer(stream, b);
    }

public:
    Options options_;
    std::mutex mu_; // loop_, registry_, sources_ (also under the loop's lock while a loop exists)
    std::shared_ptr<PipeWireLoop> loop_;
    pw_registry* registry_ = nullptr;
    uint64_t globalsToken_ = 0;
    uint64_t lostToken_ = 0;
    std::vector<std::shared_ptr<NativeSourceState>> sources_;
    bool failureLogged_ = false;
    std::atomic<bool> connected_{false};

    std::mutex wakeMu_;
    std::condition_variable wakeCv_;
    bool stopping_ = false;
    bool lostSeen_ = false;
    std::thread supervisor_;

    mutable std::mutex statusMu_;
    std::string status_ = "PipeWire: connecting";
};

const pw_stream_events PipeWireVirtualSourceHost::Impl::kStreamEvents = [] {
    pw_stream_events events{};
    events.version = PW_VERSION_STREAM_EVENTS;
    events.state_changed = &Impl::onStateChanged;
    events.io_changed = &Impl::onIoChanged;
    events.process = &Impl::onProcess;
    events.trigger_done = &Impl::onTriggerDone;
    return events;
}();

const pw_node_events PipeWireVirtualSourceHost::Impl::kReaderEvents = [] {
    pw_node_events events{};
    events.version = PW_VERSION_NODE_EVENTS;
    events.info = &Impl::onReaderInfo;
    return events;
}();

namespace {

class PipeWireVirtualSource final : public IVirtualSource {
public:
    PipeWireVirtualSource(std::shared_ptr<PipeWireVirtualSourceHost::Impl> impl,
                          std::shared_ptr<NativeSourceState> state)
        : impl_(std::move(impl)), state_(std::move(state)) {}
    ~PipeWireVirtualSource() override {
        setRecordingsChanged({});
        impl_->withdraw(state_);
    }

    RecordingCounts recordings() const override {
        return {state_->running.load(std::memory_order_acquire),
                state_->corked.load(std::memory_order_acquire)};
    }
    std::size_t write(const void* bytes, std::size_t length) override {
        const std::size_t frames = length / kVirtualSourceFrameBytes;
        if (frames == 0 || !state_->ring.write(bytes, frames)) {
            return 0;
        }
        state_->writtenFrames.fetch_add(frames, std::memory_order_relaxed);
        state_->wakeDataThread();
        return frames * kVirtualSourceFrameBytes;
    }
    void drain() override {
        state_->ring.discardAll();
        state_->wakeDataThread();
    }
    bool published() const override { return state_->published.load(std::memory_order_acquire); }
    void setRecordingsChanged(std::function<void()> callback) override {
        std::lock_guard lock(state_->changedMutex);
        state_->changed = std::move(callback);
    }

    NativeSourceCounters counters() const { return NativeSourceState::counters(*state_); }

private:
    std::shared_ptr<PipeWireVirtualSourceHost::Impl> impl_;
    std::shared_ptr<NativeSourceState> state_;
};

} // namespace

std::optional<NativeSourceCounters> nativeSourceCounters(const IVirtualSource& source) {
    if (const auto* native = dynamic_cast<const PipeWireVirtualSource*>(&source)) {
        return native->counters();
    }
    return std::nullopt;
}

PipeWireVirtualSourceHost::PipeWireVirtualSourceHost(Options options)
    : impl_(std::make_shared<Impl>(std::move(options))) {
    impl_->start();
}

PipeWireVirtualSourceHost::~PipeWireVirtualSourceHost() {
    impl_->shutdown();
}

Result<std::unique_ptr<IVirtualSource>> PipeWireVirtualSourceHost::publish(const VirtualSourceSpec& spec) {
    auto state = impl_->add(spec);
    if (!state) {
        return state.error();
    }
    return std::unique_ptr<IVirtualSource>(
        std::make_unique<PipeWireVirtualSource>(impl_, std::move(state).value()));
}

std::string PipeWireVirtualSourceHost::statusMessage() const {
    return impl_->status();
}

bool PipeWireVirtualSourceHost::connected() const {
    return impl_->connected();
}

} // namespace kestrelux::audio::pipewire
