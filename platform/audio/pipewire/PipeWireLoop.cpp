/*
 * Keeps one connection to a PipeWire server on a thread of its own and mirrors the server's
 * registry in a map by global id. start() makes the loop, context, core and registry in that order
 * and waits for one round trip. From then on, events on the loop thread fill the map, bind nodes
 * and clients for their fuller properties, and tell the listeners. Those callbacks run with the
 * loop's lock held, so other threads take Lock before they read the map, change listeners or wait.
 */
#include "platform/audio/pipewire/PipeWireLoop.h"

#include <cerrno>
#include <cstring>
#include <mutex>

namespace kestrelux::audio::pipewire {

namespace {

void initLibrary() {
    static std::once_flag once;
    std::call_once(once, [] { pw_init(nullptr, nullptr); });
}

// Lets prop() return a reference for a missing key too; callers cannot tell a missing property
// from an empty one.
const std::string kNone;

} // namespace

const std::string& GlobalInfo::prop(const std::string& key) const {
    const auto it = props.find(key);
    return it == props.end() ? kNone : it->second;
}

std::optional<uint32_t> GlobalInfo::number(const std::string& key) const {
    const std::string& text = prop(key);
    // UINT32_MAX has ten digits, and ten digits cannot overflow the 64-bit sum below. So
    // "4294967296" is read in full and then refused by the range check, while a sign, a space or
    // an eleventh character is refused outright.
    if (text.empty() || text.size() > 10) {
        return std::nullopt;
    }
    uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        value = value * 10 + static_cast<uint64_t>(c - '0');
    }
    if (value > UINT32_MAX) {
        return std::nullopt;
    }
    return static_cast<uint32_t>(value);
}

// The `data` of these callbacks is the `this` given when the listener is added in start().
const pw_registry_events PipeWireLoop::kRegistryEvents = {
    .version = PW_VERSION_REGISTRY_EVENTS,
    .global = [](void* data, uint32_t id, uint32_t, const char* type, uint32_t,
                 const spa_dict* props) { static_cast<PipeWireLoop*>(data)->onGlobal(id, type, props); },
    .global_remove = [](void* data, uint32_t id) { static_cast<PipeWireLoop*>(data)->onGlobalRemove(id); },
};

const pw_core_events PipeWireLoop::kCoreEvents = {
    .version = PW_VERSION_CORE_EVENTS,
    .info = nullptr,
    .done = [](void* data, uint32_t id, int seq) { static_cast<PipeWireLoop*>(data)->onCoreDone(id, seq); },
    .ping = nullptr,
    .error =
        [](void* data, uint32_t id, int seq, int res, const char* message) {
            static_cast<PipeWireLoop*>(data)->onCoreError(id, seq, res, message);
        },
    .remove_id = nullptr,
    .bound_id = nullptr,
    .add_mem = nullptr,
    .remove_mem = nullptr,
};

std::shared_ptr<PipeWireLoop> PipeWireLoop::connect(const Options& options, std::string* error) {
    initLibrary();
    std::shared_ptr<PipeWireLoop> loop(new PipeWireLoop());
    // A start that fails halfway leaves its cleanup to the destructor, whose stop() skips what was
    // not made.
    if (!loop->start(options, error)) {
        return nullptr;
    }
    return loop;
}

bool PipeWireLoop::serverAnswers(const Options& options) {
    // Makes a full connection, thread and round trip included, and drops it at once.
    return connect(options) != nullptr;
}

bool PipeWireLoop::start(const Options& options, std::string* error) {
    const auto fail = [error](std::string why) {
        if (error) {
            *error = std::move(why);
        }
        return false;
    };
    loop_ = pw_thread_loop_new("kx-pipewire", nullptr);
    if (!loop_) {
        return fail("cannot make a PipeWire loop");
    }
    context_ =
        pw_context_new(pw_thread_loop_get_loop(loop_),
                       pw_properties_new(PW_KEY_APP_NAME, options.applicationName.c_str(), nullptr), 0);
    if (!context_ || pw_thread_loop_start(loop_) < 0) {
        return fail("cannot start a PipeWire loop");
    }
    // The loop thread is running from here on, so the core and registry are made under its lock.
    // The lock is released when start() returns, before a failed loop is stopped.
    Lock lock(*this);
    pw_properties* props = pw_properties_new(PW_KEY_APP_NAME, options.applicationName.c_str(), nullptr);
    if (options.remote) {
        pw_properties_set(props, PW_KEY_REMOTE_NAME, options.remote->c_str());
    }
    core_ = pw_context_connect(context_, props, 0);
    if (!core_) {
        return fail(std::string("no PipeWire server answers: ") + std::strerror(errno));
    }
    // Set before sync(), which gives up at once while this is false.
    connected_ = true;
    pw_core_add_listener(core_, &coreListener_, &kCoreEvents, this);
    registry_ = pw_core_get_registry(core_, PW_VERSION_REGISTRY, 0);
    pw_registry_add_listener(registry_, &registryListener_, &kRegistryEvents, this);
    // The registry was requested before this sync, so the globals that already exist are in the
    // map once it succeeds. Properties that need a bind may still arrive later.
    if (!sync(options.connectTimeoutMs)) {
        return fail("the PipeWire server does not answer");
    }
    return true;
}

PipeWireLoop::~PipeWireLoop() {
    stop();
}

void PipeWireLoop::stop() {
    if (loop_) {
        // Joins the loop thread, so it must not be called from that thread or with the lock held.
        pw_thread_loop_stop(loop_);
    }
    // The loop thread is gone: the rest is torn down without the lock.
    while (!bound_.empty()) {
        // unbind() erases the entry, which is what ends this loop. The proxies belong to the core
        // and so go before it is disconnected.
        unbind(bound_.begin()->first);
    }
    if (registry_) {
        spa_hook_remove(&registryListener_);
        pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry_));
    }
    if (core_) {
        spa_hook_remove(&coreListener_);
        pw_core_disconnect(core_);
    }
    if (context_) {
        pw_context_destroy(context_);
    }
    if (loop_) {
        pw_thread_loop_destroy(loop_);
    }
}

// The pointer is into the map and lasts until that global is removed; keep the lock while using
// it.
const GlobalInfo* PipeWireLoop::global(uint32_t id) const {
    const auto it = globals_.find(id);
    return it == globals_.end() ? nullptr : &it->second;
}

std::vector<const GlobalInfo*> PipeWireLoop::globalsOfType(const char* type) const {
    std::vector<const GlobalInfo*> out;
    for (const auto& [id, info] : globals_) {
        if (info.type == type) {
            out.push_back(&info);
        }
    }
    return out;
}

// Needs the lock held. True means some signal arrived, not that a particular thing happened, so
// the caller checks its own condition again.
bool PipeWireLoop::wait(int timeoutMs) {
    timespec until{};
    pw_thread_loop_get_time(loop_, &until, int64_t{timeoutMs} * SPA_NSEC_PER_MSEC);
    return pw_thread_loop_timed_wait_full(loop_, &until) == 0;
}

bool PipeWireLoop::sync(int timeoutMs) {
    if (!connected_) {
        return false;
    }
    const int seq = pw_core_sync(core_, PW_ID_CORE, 0);
    // One deadline for the whole wait, so signals meant for others do not extend it. If ours is 7,
    // a done of 6 keeps waiting and 7 or 8 ends it. The loop thread delivers the done, so it
    // cannot call this itself.
    timespec until{};
    pw_thread_loop_get_time(loop_, &until, int64_t{timeoutMs} * SPA_NSEC_PER_MSEC);
    // Sequence numbers grow; a done at or past ours means the server got that far.
    while (connected_ && doneSeq_ < seq) {
        if (pw_thread_loop_timed_wait_full(loop_, &until) != 0) {
            return false;
        }
    }
    return connected_;
}

uint64_t PipeWireLoop::addListener(Listener listener) {
    // Both kinds of listener draw from one counter, so a token names one entry at most and
    // removeListener() can try both maps.
    const uint64_t token = nextToken_++;
    listeners_.emplace(token, std::move(listener));
    return token;
}

void PipeWireLoop::removeListener(uint64_t token) {
    listeners_.erase(token);
    lostListeners_.erase(token);
}

uint64_t PipeWireLoop::addLostListener(std::function<void()> listener) {
    const uint64_t token = nextToken_++;
    lostListeners_.emplace(token, std::move(listener));
    return token;
}

void PipeWireLoop::onGlobal(uint32_t id, const char* type, const spa_dict* props) {
    GlobalInfo& info = globals_[id];
    info.id = id;
    info.type = type ? type : "";
    // An id can be used again for another object, so nothing of the former one is kept.
    info.props.clear();
    if (props) {
        const spa_dict_item* item = nullptr;
        spa_dict_for_each(item, props) {
            info.props[item->key] = item->value ? item->value : "";
        }
    }
    // Listeners hear of the object before its fuller properties are known; onInfo() notifies again
    // with `added` true, so they must accept repeats for one id.
    notify(info, true);
    if (info.type == PW_TYPE_INTERFACE_Node || info.type == PW_TYPE_INTERFACE_Client) {
        bindForProperties(info);
    }
}

// The registry shows a few of an object's properties; the process behind a node or a client
// (application.process.id and the like) comes with its info, once the object is bound.
void PipeWireLoop::bindForProperties(const GlobalInfo& info) {
    const bool node = info.type == PW_TYPE_INTERFACE_Node;
    auto* proxy = static_cast<pw_proxy*>(pw_registry_bind(registry_, info.id, info.type.c_str(),
                                                          node ? PW_VERSION_NODE : PW_VERSION_CLIENT, 0));
    if (!proxy) {
        return;
    }
    auto bound = std::make_unique<Bound>();
    bound->loop = this;
    bound->id = info.id;
    bound->proxy = proxy;
    if (node) {
        // The listener keeps a pointer to this table, which therefore has to outlive the call.
        static const pw_node_events events = [] {
            pw_node_events e{};
            e.version = PW_VERSION_NODE_EVENTS;
            e.info = [](void* data, const pw_node_info* i) {
                auto* b = static_cast<Bound*>(data);
                b->loop->onInfo(b->id, i->props);
            };
            return e;
        }();
        // The hook and the data pointer refer to the heap object, whose address stays the same
        // when the unique_ptr moves into the map.
        pw_proxy_add_object_listener(proxy, &bound->listener, &events, bound.get());
    } else {
        static const pw_client_events events = [] {
            pw_client_events e{};
            e.version = PW_VERSION_CLIENT_EVENTS;
            e.info = [](void* data, const pw_client_info* i) {
                auto* b = static_cast<Bound*>(data);
                b->loop->onInfo(b->id, i->props);
            };
            return e;
        }();
        pw_proxy_add_object_listener(proxy, &bound->listener, &events, bound.get());
    }
    bound_[info.id] = std::move(bound);
}

void PipeWireLoop::onInfo(uint32_t id, const spa_dict* props) {
    const auto it = globals_.find(id);
    if (it == globals_.end() || !props) {
        return;
    }
    // Info events also come for changes outside the properties, so listeners are told only when a
    // value differs. Keys missing from the event keep their values, and a new key with an empty
    // value does not count as a change.
    bool changed = false;
    const spa_dict_item* item = nullptr;
    spa_dict_for_each(item, props) {
        std::string& value = it->second.props[item->key];
        const char* text = item->value ? item->value : "";
        if (value != text) {
            value = text;
            changed = true;
        }
    }
    if (changed) {
        notify(it->second, true);
    }
}

void PipeWireLoop::unbind(uint32_t id) {
    const auto it = bound_.find(id);
    if (it == bound_.end()) {
        return;
    }
    // The hook lives inside the Bound, so it is unlinked before the entry is erased.
    spa_hook_remove(&it->second->listener);
    pw_proxy_destroy(it->second->proxy);
    bound_.erase(it);
}

void PipeWireLoop::onGlobalRemove(uint32_t id) {
    const auto it = globals_.find(id);
    if (it == globals_.end()) {
        return;
    }
    unbind(id);
    // Moved out and erased first: a listener that looks the id up finds nothing, yet still gets
    // the last known properties.
    const GlobalInfo gone = std::move(it->second);
    globals_.erase(it);
    notify(gone, false);
}

void PipeWireLoop::notify(const GlobalInfo& global, bool added) {
    // A listener may remove itself or another one (a stream that breaks lets go of its links).
    std::vector<uint64_t> tokens;
    for (const auto& [token, listener] : listeners_) {
        tokens.push_back(token);
    }
    for (const uint64_t token : tokens) {
        const auto it = listeners_.find(token);
        if (it != listeners_.end()) {
            // A copy, because a listener that removes itself would otherwise destroy the function
            // while it runs. One removed earlier in this round is skipped, and one added during it
            // waits for the next.
            Listener listener = it->second;
            listener(global, added);
        }
    }
}

void PipeWireLoop::onCoreDone(uint32_t id, int seq) {
    if (id == PW_ID_CORE) {
        doneSeq_ = seq;
        signal();
    }
}

void PipeWireLoop::onCoreError(uint32_t id, int, int res, const char*) {
    // Only the core's own broken pipe ends the connection; errors of single objects (a link the
    // server refused) are answered where those objects are watched.
    if (id != PW_ID_CORE || res != -EPIPE || !connected_) {
        return;
    }
    connected_ = false;
    // Taken out of the member first, so each is called at most once and may add or remove
    // listeners without disturbing this loop.
    auto lost = std::move(lostListeners_);
    lostListeners_.clear();
    for (auto& [token, listener] : lost) {
        listener();
    }
    // Wakes a sync() in progress, which sees the lost connection and returns false before its
    // timeout.
    signal();
}

} // namespace kestrelux::audio::pipewire
