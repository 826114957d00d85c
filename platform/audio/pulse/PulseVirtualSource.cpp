#include "platform/audio/pulse/PulseVirtualSource.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <optional>
#include <pulse/pulseaudio.h>
#include <set>
#include <spdlog/spdlog.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace kestrelux::audio::pulse {

namespace {
constexpr const char* kModule = "module-pipe-source";
constexpr const char* kFifoPrefix = "kestrelux-input-";
constexpr int kReloadIntervalMs = 1000;
// The session manager of a PipeWire desktop (WirePlumber) makes the input of the highest
// priority.session the default input; sinks' monitors and devices without one count as -1. Ours
// comes after every one of them.
constexpr const char* kSessionPriority = "-1000000";
// For this long after our source appears, the server making it the default input is its own doing
// (at once, or once the source settled), not the user's, and is undone.
constexpr auto kDefaultCheckTime = std::chrono::seconds(5);
// PipeWire reads the FIFO a graph quantum at a time (1024 frames by default, 2048 at most unless
// configured otherwise); a recording's audio starts once this much waits, so that a write that comes
// late in a cycle still finds the reader's next quantum there.
constexpr std::size_t kClockedReaderCushionBytes = 2048 * 8 * 3 / 2;

// Whether the server reads pipe sources on a clock of its own: PipeWire's PulseAudio server names
// itself "PulseAudio (on PipeWire x.y.z)".
bool readsOnItsOwnClock(const char* serverName) {
    return serverName && std::strstr(serverName, "on PipeWire") != nullptr;
}
} // namespace

std::string moduleArgumentText(const std::string& text) {
    std::string out;
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7f || c == '"' || c == '\'' || c == '\\') {
            continue;
        }
        out.push_back(static_cast<char>(c));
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

std::string moduleArgumentName(const std::string& name) {
    std::string out;
    for (char c : name.substr(0, 100)) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                        c == '_' || c == '-' || c == '.';
        out.push_back(ok ? c : '_');
    }
    return out.empty() ? "_" : out;
}

struct SourceState {
    VirtualSourceSpec spec;
    std::string name; // cleaned
    std::filesystem::path fifo;
    // With the main loop's lock held:
    uint32_t module = PA_INVALID_INDEX;
    uint32_t sourceIndex = PA_INVALID_INDEX;
    uint32_t moduleAtRefresh = PA_INVALID_INDEX; // the module when the running refresh began
    // Whether the server has listed the source of `module`: PipeWire's PulseAudio server answers a
    // load before the source exists, so a source not listed yet has not disappeared.
    bool sourceSeen = false;
    bool loading = false;
    bool withdrawn = false;
    pa_time_event* reload = nullptr; // a refused load is tried again once this fires
    std::string lastRefusal;         // the refusal already logged (each is logged once)
    std::string lastClearing;        // what was last found at the FIFO path and logged
    int countRunning = 0;
    int countCorked = 0;
    // The default input when the module was asked for, and until when the server's word on the
    // default is checked: a server that made our source the default input as it appeared
    // (PulseAudio prefers any source to a monitor, at once or once the source has settled) is given
    // the user's back.
    std::string defaultBeforeLoad;
    std::optional<std::chrono::steady_clock::time_point> checkDefaultUntil;
    bool chosenAsDefault = false; // the user made it the default input while it was published
    // Read by the feeding thread:
    std::atomic<int> running{0};
    std::atomic<int> corked{0};
    std::atomic<bool> published{false};
    std::mutex fdMutex;
    int fd = -1;
    // Where the server reads the FIFO in blocks on a clock of its own (PipeWire reads a graph
    // quantum per cycle and makes a cycle that finds less than that silence), a recording's audio
    // starts flowing only once a cushion of `cushionBytes` waits in the FIFO. 0: the server reads as
    // audio arrives (PulseAudio).
    std::atomic<std::size_t> cushionBytes{0};
    std::vector<uint8_t> held; // under fdMutex, with `flowing`
    bool flowing = false;
    std::mutex changedMutex;
    std::function<void()> changed; // told after the counts above were updated

    void tellChanged() {
        std::lock_guard lock(changedMutex);
        if (changed) {
            changed();
        }
    }

    void closeFd() {
        std::lock_guard lock(fdMutex);
        if (fd >= 0) {
            ::close(fd);
            fd = -1;
        }
    }
};

class PulseVirtualSourceHost::Impl : public std::enable_shared_from_this<Impl> {
public:
    explicit Impl(Options options) : options_(std::move(options)) {
        loop_ = pa_threaded_mainloop_new();
        api_ = pa_threaded_mainloop_get_api(loop_);
        pa_threaded_mainloop_set_name(loop_, "kx-vsource");
    }
    ~Impl() {
        if (loop_) {
            pa_threaded_mainloop_free(loop_);
        }
    }

    void start() {
        pa_threaded_mainloop_start(loop_);
        pa_threaded_mainloop_lock(loop_);
        connect();
        pa_threaded_mainloop_unlock(loop_);
    }

    void shutdown() {
        pa_threaded_mainloop_lock(loop_);
        std::vector<std::shared_ptr<SourceState>> all = sources_;
        pa_threaded_mainloop_unlock(loop_);
        for (auto& s : all) {
            withdraw(s); // also cancels a reload it waits for
        }
        pa_threaded_mainloop_lock(loop_);
        shuttingDown_ = true;
        if (retry_) {
            api_->time_free(retry_);
            retry_ = nullptr;
        }
        if (sweep_) {
            api_->time_free(sweep_);
            sweep_ = nullptr;
        }
        dropContext();
        freeDead();
        pa_threaded_mainloop_unlock(loop_);
        pa_threaded_mainloop_stop(loop_);
    }

    std::shared_ptr<SourceState> add(const VirtualSourceSpec& spec) {
        auto state = std::make_shared<SourceState>();
        state->spec = spec;
        state->name = moduleArgumentName(spec.name);
        state->fifo = options_.runtimeDir / (kFifoPrefix + state->name + ".fifo");
        pa_threaded_mainloop_lock(loop_);
        for (const auto& s : sources_) {
            if (s->name == state->name) {
                pa_threaded_mainloop_unlock(loop_);
                return nullptr;
            }
        }
        sources_.push_back(state);
        if (ready_) {
            load(state);
        }
        pa_threaded_mainloop_unlock(loop_);
        return state;
    }

    // Unloads the source's module (waiting for the server's answer, at most 3 s) and forgets it.
    void withdraw(const std::shared_ptr<SourceState>& state) {
        pa_threaded_mainloop_lock(loop_);
        state->withdrawn = true;
        state->published = false;
        cancelReload(*state);
        std::erase(sources_, state);
        pa_operation* op = nullptr;
        if (context_ && ready_ && state->module != PA_INVALID_INDEX) {
            op = pa_context_unload_module(context_, state->module, nullptr, nullptr);
        }
        state->module = PA_INVALID_INDEX;
        pa_threaded_mainloop_unlock(loop_);
        waitOperation(op);
        state->closeFd();
        removeStaleFifo(state->fifo);
    }

    std::string status() const {
        std::lock_guard lock(statusMu_);
        return status_;
    }
    bool connected() const { return connected_.load(); }
    int leftovers() const { return leftovers_.load(); }

private:
    void setStatus(std::string text) {
        std::lock_guard lock(statusMu_);
        status_ = std::move(text);
    }

    void waitOperation(pa_operation* op) {
        if (!op) {
            return;
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        for (;;) {
            pa_threaded_mainloop_lock(loop_);
            const bool done = pa_operation_get_state(op) != PA_OPERATION_RUNNING;
            pa_threaded_mainloop_unlock(loop_);
            if (done || std::chrono::steady_clock::now() > deadline) {
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        pa_threaded_mainloop_lock(loop_);
        pa_operation_unref(op);
        pa_threaded_mainloop_unlock(loop_);
    }

    // A FIFO of ours left by a server or host that went away; anything else at the path is left alone.
    static void removeStaleFifo(const std::filesystem::path& path) {
        struct stat st {};
        if (::lstat(path.c_str(), &st) == 0 && S_ISFIFO(st.st_mode) && st.st_uid == ::geteuid()) {
            ::unlink(path.c_str());
        }
    }

    // Before a load: the module makes its FIFO itself and refuses a path that is taken. What has the
    // name in our private runtime folder is ours to clear when it is our FIFO, our file or a link;
    // another user's file or a folder is left. True when the path is free. What it found is logged
    // once per kind.
    //
    // A load must never be asked for while the path is taken: module-pipe-source (PulseAudio 16)
    // then fails before it has a descriptor, closes descriptor 0 of the server on its way out, and
    // aborts the whole server the second time (its close assertion fails). The host waits instead,
    // looking again every second.
    bool clearFifoPath(SourceState& s) {
        struct stat st {};
        if (::lstat(s.fifo.c_str(), &st) != 0) {
            s.lastClearing.clear();
            return true;
        }
        const bool ours = st.st_uid == ::geteuid();
        if (S_ISFIFO(st.st_mode) && ours) {
            // Our own FIFO from a server or host that went away: nothing to tell.
            return ::unlink(s.fifo.c_str()) == 0 || errno == ENOENT;
        }
        std::string found;
        bool freed = false;
        if (S_ISLNK(st.st_mode) || (S_ISREG(st.st_mode) && ours)) {
            found = S_ISLNK(st.st_mode) ? "a symbolic link" : "a file";
            freed = ::unlink(s.fifo.c_str()) == 0 || errno == ENOENT;
            found = freed ? "removed " + found : "cannot remove " + found + " (" + std::strerror(errno) + ")";
        } else {
            found = std::string("left ") +
                    (S_ISDIR(st.st_mode) ? "a folder"
                     : ours              ? "a special file"
                                         : "another user's file") +
                    " alone";
        }
        if (found != s.lastClearing) {
            s.lastClearing = found;
            SPDLOG_WARN("Virtual source: {} at the FIFO path {} of \"{}\"{}", found, s.fifo.string(),
                        moduleArgumentText(s.spec.description),
                        freed ? "" : "; publishing it once the path is free (looking every second)");
        }
        return freed;
    }

    struct ReloadRequest {
        Impl* impl;
        std::shared_ptr<SourceState> state;
    };

    // A load that was refused, or not asked for because the FIFO path is taken, is tried again after
    // kReloadIntervalMs (never sooner), for as long as the source is wanted and the server answers.
    void scheduleReload(const std::shared_ptr<SourceState>& s) {
        if (shuttingDown_ || s->withdrawn || s->reload) {
            return;
        }
        struct timeval tv {};
        pa_timeval_add(pa_gettimeofday(&tv), static_cast<pa_usec_t>(kReloadIntervalMs) * 1000);
        auto* request = new ReloadRequest{this, s};
        s->reload = api_->time_new(api_, &tv, &Impl::reloadCb, request);
        if (!s->reload) {
            delete request;
            return;
        }
        reloads_[s.get()] = request;
    }

    void cancelReload(SourceState& s) {
        if (s.reload) {
            api_->time_free(s.reload);
            s.reload = nullptr;
        }
        if (const auto it = reloads_.find(&s); it != reloads_.end()) {
            delete it->second;
            reloads_.erase(it);
        }
    }

    static void reloadCb(pa_mainloop_api* api, pa_time_event* e, const struct timeval*, void* userdata) {
        auto* request = static_cast<ReloadRequest*>(userdata);
        Impl* self = request->impl;
        const std::shared_ptr<SourceState> state = request->state;
        api->time_free(e);
        state->reload = nullptr;
        self->reloads_.erase(state.get());
        delete request;
        self->load(state);
    }

    void connect() {
        if (shuttingDown_) {
            return;
        }
        freeDead();
        pa_proplist* props = pa_proplist_new();
        pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, options_.applicationName.c_str());
        pa_proplist_sets(props, PA_PROP_APPLICATION_ID, "com.kestrelux.driver");
        context_ = pa_context_new_with_proplist(api_, options_.applicationName.c_str(), props);
        pa_proplist_free(props);
        if (!context_) {
            scheduleRetry();
            return;
        }
        pa_context_set_state_callback(context_, &Impl::stateCb, this);
        pa_context_set_subscribe_callback(context_, &Impl::subscribeCb, this);
        const char* server = options_.server ? options_.server->c_str() : nullptr;
        if (pa_context_connect(context_, server, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
            lost(pa_context_errno(context_));
        }
    }

    void dropContext() {
        if (!context_) {
            return;
        }
        pa_context_set_state_callback(context_, nullptr, nullptr);
        pa_context_set_subscribe_callback(context_, nullptr, nullptr);
        pa_context_disconnect(context_);
        dead_.push_back(context_); // unreferenced later, never inside its own callback
        context_ = nullptr;
    }

    void freeDead() {
        for (pa_context* c : dead_) {
            pa_context_unref(c);
        }
        dead_.clear();
    }

    void scheduleRetry() {
        if (shuttingDown_ || retry_) {
            return;
        }
        struct timeval tv {};
        pa_timeval_add(pa_gettimeofday(&tv), static_cast<pa_usec_t>(options_.retryIntervalMs) * 1000);
        retry_ = api_->time_new(api_, &tv, &Impl::retryCb, this);
    }

    void scheduleSweep() {
        if (shuttingDown_ || sweep_) {
            return;
        }
        struct timeval tv {};
        pa_timeval_add(pa_gettimeofday(&tv), 50 * 1000);
        sweep_ = api_->time_new(api_, &tv, &Impl::sweepCb, this);
    }

    static void sweepCb(pa_mainloop_api* api, pa_time_event* e, const struct timeval*, void* userdata) {
        auto* self = static_cast<Impl*>(userdata);
        api->time_free(e);
        self->sweep_ = nullptr;
        if (self->context_ && self->ready_) {
            pa_operation_unref(pa_context_get_module_info_list(self->context_, &Impl::moduleListCb, self));
        }
    }

    static void retryCb(pa_mainloop_api* api, pa_time_event* e, const struct timeval*, void* userdata) {
        auto* self = static_cast<Impl*>(userdata);
        api->time_free(e);
        self->retry_ = nullptr;
        self->connect();
    }

    void lost(int error) {
        const bool was = ready_;
        ready_ = false;
        connected_ = false;
        for (auto& s : sources_) {
            s->module = PA_INVALID_INDEX;
            s->sourceIndex = PA_INVALID_INDEX;
            s->loading = false;
            s->published = false;
            s->running = 0;
            s->corked = 0;
            s->closeFd();
            s->tellChanged();
        }
        if (was) {
            SPDLOG_WARN("Virtual source: lost the audio server ({}); publishing again when it is back",
                        pa_strerror(error));
        } else if (!failureLogged_) {
            SPDLOG_WARN("Virtual source: no audio server answered ({}); retrying every {} ms",
                        pa_strerror(error), options_.retryIntervalMs);
            failureLogged_ = true;
        }
        setStatus(std::string("PulseAudio: no audio server answers (") + pa_strerror(error) + ")");
        dropContext();
        scheduleRetry();
    }

    static void stateCb(pa_context* c, void* userdata) {
        auto* self = static_cast<Impl*>(userdata);
        if (c != self->context_) {
            return;
        }
        switch (pa_context_get_state(c)) {
        case PA_CONTEXT_READY:
            self->onReady();
            break;
        case PA_CONTEXT_FAILED:
        case PA_CONTEXT_TERMINATED:
            self->lost(pa_context_errno(c));
            break;
        default:
            break;
        }
    }

    void onReady() {
        ready_ = true;
        sweepFound_ = 0;
        unloadAsked_.clear();
        connected_ = true;
        failureLogged_ = false;
        setStatus("PulseAudio: connected");
        SPDLOG_INFO("Virtual source: connected to the audio server");
        pa_operation_unref(pa_context_subscribe(
            context_,
            static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SOURCE |
                                                PA_SUBSCRIPTION_MASK_SOURCE_OUTPUT |
                                                PA_SUBSCRIPTION_MASK_MODULE | PA_SUBSCRIPTION_MASK_SERVER),
            nullptr, nullptr));
        // The default input before anything of ours is loaded (answered before the module list).
        askServer();
        // What a killed host left behind goes first; our own sources load once the list is done.
        pa_operation_unref(pa_context_get_module_info_list(context_, &Impl::moduleListCb, this));
    }

    static void moduleListCb(pa_context* c, const pa_module_info* info, int eol, void* userdata) {
        auto* self = static_cast<Impl*>(userdata);
        if (c != self->context_) {
            return;
        }
        if (eol) {
            if (self->sweepFound_ > 0) {
                // The server unloads a module some time after it answered: look again shortly, and
                // load ours only once the leftovers are really gone (their source names and FIFO
                // paths are the ones ours take).
                self->sweepFound_ = 0;
                self->scheduleSweep();
                return;
            }
            for (auto& s : self->sources_) {
                self->load(s);
            }
            self->refresh();
            return;
        }
        if (!info || !info->name || std::strcmp(info->name, kModule) != 0 || !info->argument) {
            return;
        }
        const std::string marker = "file=" + (self->options_.runtimeDir / kFifoPrefix).string();
        if (std::string(info->argument).find(marker) == std::string::npos) {
            return;
        }
        for (auto& s : self->sources_) {
            if (s->module == info->index) {
                return;
            }
        }
        ++self->sweepFound_;
        if (self->unloadAsked_.insert(info->index).second) {
            SPDLOG_WARN("Virtual source: unloading module {} left by a host that did not end cleanly",
                        info->index);
            pa_operation_unref(pa_context_unload_module(c, info->index, nullptr, nullptr));
            self->leftovers_.fetch_add(1);
        }
    }

    std::string arguments(const SourceState& s) const {
        std::string props = "device.description=\"" + moduleArgumentText(s.spec.description) + "\"" +
                            " priority.session=\"" + kSessionPriority + "\"";
        for (const auto& [key, value] : s.spec.properties) {
            props += " " + moduleArgumentName(key) + "=\"" + moduleArgumentText(value) + "\"";
        }
        return "source_name=" + s.name + " file=" + s.fifo.string() +
               " format=s32le rate=" + std::to_string(kVirtualSourceRate) +
               " channels=" + std::to_string(kVirtualSourceChannels) + " source_properties='" + props + "'";
    }

    struct LoadRequest {
        Impl* impl;
        std::shared_ptr<SourceState> state;
        pa_context* context;
    };

    void load(const std::shared_ptr<SourceState>& s) {
        if (!context_ || !ready_ || s->loading || s->module != PA_INVALID_INDEX || s->withdrawn) {
            return;
        }
        if (!clearFifoPath(*s)) {
            scheduleReload(s);
            return;
        }
        s->loading = true;
        s->sourceSeen = false;
        s->defaultBeforeLoad = defaultSource_;
        auto* request = new LoadRequest{this, s, context_};
        pa_operation* op =
            pa_context_load_module(context_, kModule, arguments(*s).c_str(), &Impl::loadCb, request);
        if (op) {
            pa_operation_unref(op);
        } else {
            delete request;
            s->loading = false;
        }
    }

    static void loadCb(pa_context* c, uint32_t index, void* userdata) {
        std::unique_ptr<LoadRequest> request(static_cast<LoadRequest*>(userdata));
        Impl* self = request->impl;
        SourceState& s = *request->state;
        s.loading = false;
        if (c != self->context_) {
            return;
        }
        if (index == PA_INVALID_INDEX) {
            // Tried again every second: what kept the module from loading (something at its FIFO
            // path, a server busy restarting) may go away, and "Kestrelux Input" must come back
            // then, not only when the host restarts. Each refusal is logged once.
            const std::string why = pa_strerror(pa_context_errno(c));
            if (why != s.lastRefusal) {
                s.lastRefusal = why;
                SPDLOG_ERROR(
                    "Virtual source: the audio server refused to load {} for \"{}\" ({}); trying again "
                    "every {} ms",
                    kModule, moduleArgumentText(s.spec.description), why, kReloadIntervalMs);
            }
            self->scheduleReload(request->state);
            return;
        }
        s.lastRefusal.clear();
        if (s.withdrawn) {
            pa_operation_unref(pa_context_unload_module(c, index, nullptr, nullptr));
            return;
        }
        s.module = index;
        // The module made the FIFO for everyone to write; only we need it.
        ::chmod(s.fifo.c_str(), 0600);
        {
            std::lock_guard lock(s.fdMutex);
            if (s.fd >= 0) {
                ::close(s.fd);
            }
            s.fd = ::open(s.fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
            if (s.fd >= 0) {
                // Room for a second of audio, so a server that reads late does not refuse packets
                // (the module reads whatever is there, so this adds no latency).
                ::fcntl(s.fd, F_SETPIPE_SZ, static_cast<int>(kVirtualSourceRate * kVirtualSourceFrameBytes));
            }
            if (s.fd < 0) {
                SPDLOG_ERROR("Virtual source: cannot open the FIFO of \"{}\": {}",
                             moduleArgumentText(s.spec.description), std::strerror(errno));
            }
        }
        s.published = true;
        s.checkDefaultUntil = std::chrono::steady_clock::now() + kDefaultCheckTime;
        SPDLOG_INFO("Virtual source: \"{}\" published as {} (module {})",
                    moduleArgumentText(s.spec.description), s.name, index);
        self->askServer();
        self->refresh();
    }

    static void subscribeCb(pa_context* c, pa_subscription_event_type_t type, uint32_t, void* userdata) {
        auto* self = static_cast<Impl*>(userdata);
        if (c != self->context_) {
            return;
        }
        if ((type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) == PA_SUBSCRIPTION_EVENT_SERVER) {
            self->askServer();
        } else {
            self->refresh();
        }
    }

    void askServer() {
        if (!context_ || !ready_) {
            return;
        }
        if (pa_operation* op = pa_context_get_server_info(context_, &Impl::serverCb, this)) {
            pa_operation_unref(op);
        }
    }

    static void serverCb(pa_context* c, const pa_server_info* info, void* userdata) {
        auto* self = static_cast<Impl*>(userdata);
        if (c != self->context_ || !info) {
            return;
        }
        self->defaultSource_ = info->default_source_name ? info->default_source_name : "";
        self->cushionBytes_ = readsOnItsOwnClock(info->server_name) ? kClockedReaderCushionBytes : 0;
        const auto now = std::chrono::steady_clock::now();
        for (auto& s : self->sources_) {
            s->cushionBytes = self->cushionBytes_;
            if (s->checkDefaultUntil && now < *s->checkDefaultUntil) {
                self->keepDefaultInput(*s);
            } else if (s->published) {
                s->checkDefaultUntil.reset();
                s->chosenAsDefault = self->defaultSource_ == s->name;
            }
        }
    }

    // Our source is never made the user's default input by its appearing: when the server made it
    // so as the module loaded, the input that was the default before is asked for again. (Unless the
    // user had chosen it while this host ran: the server then only restored that choice.)
    void keepDefaultInput(const SourceState& s) {
        const std::string& before = s.defaultBeforeLoad;
        if (defaultSource_ != s.name || before.empty() || before == s.name || s.chosenAsDefault) {
            return;
        }
        SPDLOG_INFO("Virtual source: the server made \"{}\" the default input as it appeared; giving the "
                    "default back to {}",
                    moduleArgumentText(s.spec.description), moduleArgumentText(before));
        if (pa_operation* op = pa_context_set_default_source(context_, before.c_str(), nullptr, nullptr)) {
            pa_operation_unref(op);
        }
    }

    // Source indices, then the source outputs on them. Requests are coalesced: one at a time, and
    // one more when something changed meanwhile.
    void refresh() {
        if (!context_ || !ready_) {
            return;
        }
        if (refreshing_) {
            refreshAgain_ = true;
            return;
        }
        refreshing_ = true;
        refreshAgain_ = false;
        for (auto& s : sources_) {
            s->sourceIndex = PA_INVALID_INDEX;
            s->moduleAtRefresh = s->module;
        }
        pa_operation_unref(pa_context_get_source_info_list(context_, &Impl::sourceListCb, this));
    }

    static void sourceListCb(pa_context* c, const pa_source_info* info, int eol, void* userdata) {
        auto* self = static_cast<Impl*>(userdata);
        if (c != self->context_) {
            return;
        }
        if (!eol) {
            if (info && info->name) {
                for (auto& s : self->sources_) {
                    if (s->module != PA_INVALID_INDEX && info->owner_module == s->module) {
                        s->sourceIndex = info->index;
                        s->sourceSeen = true;
                    }
                }
            }
            return;
        }
        for (auto& s : self->sources_) {
            s->countRunning = 0;
            s->countCorked = 0;
        }
        pa_operation_unref(pa_context_get_source_output_info_list(c, &Impl::outputListCb, self));
    }

    static void outputListCb(pa_context* c, const pa_source_output_info* info, int eol, void* userdata) {
        auto* self = static_cast<Impl*>(userdata);
        if (c != self->context_) {
            return;
        }
        if (!eol) {
            if (info) {
                for (auto& s : self->sources_) {
                    if (s->sourceIndex != PA_INVALID_INDEX && info->source == s->sourceIndex) {
                        (info->corked ? s->countCorked : s->countRunning) += 1;
                    }
                }
            }
            return;
        }
        for (auto& s : self->sources_) {
            const bool moved = s->running != s->countRunning || s->corked != s->countCorked;
            s->running = s->countRunning;
            s->corked = s->countCorked;
            if (moved) {
                s->tellChanged();
            }
            if (s->module != PA_INVALID_INDEX && s->module == s->moduleAtRefresh && s->sourceSeen &&
                s->sourceIndex == PA_INVALID_INDEX && !s->loading) {
                // Our module went (unloaded by someone else): load it again. (A module loaded after
                // this refresh began is not in its lists yet, nor is a source not listed since.)
                SPDLOG_WARN("Virtual source: \"{}\" disappeared from the server; publishing it again",
                            moduleArgumentText(s->spec.description));
                s->module = PA_INVALID_INDEX;
                s->published = false;
                s->closeFd();
                self->load(s);
            }
        }
        self->refreshing_ = false;
        if (self->refreshAgain_) {
            self->refresh();
        }
    }

    Options options_;
    pa_threaded_mainloop* loop_ = nullptr;
    pa_mainloop_api* api_ = nullptr;
    pa_context* context_ = nullptr;
    std::vector<pa_context*> dead_;
    pa_time_event* retry_ = nullptr;
    pa_time_event* sweep_ = nullptr;
    int sweepFound_ = 0;
    std::set<uint32_t> unloadAsked_;
    bool ready_ = false;
    bool shuttingDown_ = false;
    bool failureLogged_ = false;
    bool refreshing_ = false;
    bool refreshAgain_ = false;
    std::string defaultSource_; // the server's default input as last answered
    std::size_t cushionBytes_ = 0;
    std::vector<std::shared_ptr<SourceState>> sources_;
    std::map<SourceState*, ReloadRequest*> reloads_; // pending reloads, freed at shutdown
    std::atomic<bool> connected_{false};
    std::atomic<int> leftovers_{0};
    mutable std::mutex statusMu_;
    std::string status_ = "PulseAudio: connecting";
};

namespace {

class PulseVirtualSource final : public IVirtualSource {
public:
    PulseVirtualSource(std::shared_ptr<PulseVirtualSourceHost::Impl> impl, std::shared_ptr<SourceState> state)
        : impl_(std::move(impl)), state_(std::move(state)) {}
    ~PulseVirtualSource() override {
        setRecordingsChanged({});
        impl_->withdraw(state_);
    }

    RecordingCounts recordings() const override {
        return {state_->running.load(std::memory_order_acquire),
                state_->corked.load(std::memory_order_acquire)};
    }
    std::size_t write(const void* bytes, std::size_t length) override {
        std::lock_guard lock(state_->fdMutex);
        if (state_->fd < 0 || length == 0) {
            return 0;
        }
        const std::size_t cushion = state_->cushionBytes.load(std::memory_order_relaxed);
        if (cushion == 0) {
            return writeNow(bytes, length);
        }
        if (state_->flowing) {
            return writeNow(bytes, length);
        }
        const auto* b = static_cast<const uint8_t*>(bytes);
        state_->held.insert(state_->held.end(), b, b + length);
        if (state_->held.size() >= cushion) {
            releaseHeld();
        }
        return length;
    }
    void drain() override {
        std::lock_guard lock(state_->fdMutex);
        state_->held.clear();
        state_->flowing = false;
        if (state_->fd < 0) {
            return;
        }
        char scratch[4096];
        while (::read(state_->fd, scratch, sizeof(scratch)) > 0) {
        }
    }
    bool published() const override { return state_->published.load(std::memory_order_acquire); }
    void setRecordingsChanged(std::function<void()> callback) override {
        std::lock_guard lock(state_->changedMutex);
        state_->changed = std::move(callback);
    }

private:
    // With fdMutex held.
    std::size_t writeNow(const void* bytes, std::size_t length) {
        const ssize_t n = ::write(state_->fd, bytes, length);
        return n > 0 ? static_cast<std::size_t>(n) : 0;
    }
    int fifoLevel() const {
        int queued = 0;
        return ::ioctl(state_->fd, FIONREAD, &queued) == 0 ? queued : -1;
    }
    // The held audio goes into the FIFO at once, in writes the FIFO takes whole.
    void releaseHeld() {
        std::vector<uint8_t>& held = state_->held;
        std::size_t at = 0;
        while (at < held.size()) {
            const std::size_t chunk = std::min<std::size_t>(held.size() - at, 4096);
            if (writeNow(held.data() + at, chunk) != chunk) {
                break; // full: what is left would only lag
            }
            at += chunk;
        }
        held.clear();
        state_->flowing = true;
    }

    std::shared_ptr<PulseVirtualSourceHost::Impl> impl_;
    std::shared_ptr<SourceState> state_;
};

} // namespace

PulseVirtualSourceHost::PulseVirtualSourceHost(Options options)
    : impl_(std::make_shared<Impl>(std::move(options))) {
    impl_->start();
}

PulseVirtualSourceHost::~PulseVirtualSourceHost() {
    impl_->shutdown();
}

Result<std::unique_ptr<IVirtualSource>> PulseVirtualSourceHost::publish(const VirtualSourceSpec& spec) {
    auto state = impl_->add(spec);
    if (!state) {
        return Errc::DeviceInUse;
    }
    return std::unique_ptr<IVirtualSource>(std::make_unique<PulseVirtualSource>(impl_, std::move(state)));
}

std::string PulseVirtualSourceHost::statusMessage() const {
    return impl_->status();
}
bool PulseVirtualSourceHost::connected() const {
    return impl_->connected();
}
int PulseVirtualSourceHost::leftoversUnloaded() const {
    return impl_->leftovers();
}

} // namespace kestrelux::audio::pulse
