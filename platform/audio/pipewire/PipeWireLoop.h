#pragma once
// One connection to a PipeWire server, on libpipewire's threaded loop (internal to the PipeWire
// backend): the loop thread, its context, the core proxy, and a cache of the registry's globals
// (nodes, ports, clients, links, ...) with their properties, kept current by the registry's events.
// Nodes and clients are bound for their full properties (the registry shows only a few): their
// listeners hear them again once those arrive.
//
// Threading: the loop thread runs every callback of the connection and of the proxies made on it,
// with the loop's lock held. Other threads take the lock (Lock) before they touch the core, a proxy
// or the cache, and never wait for the loop thread while holding it except through wait()/sync().
// Registry listeners run on the loop thread, lock held, and must not add or remove listeners.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <pipewire/pipewire.h>
#include <string>
#include <vector>

namespace kestrelux::audio::pipewire {

// A global the registry announced.
struct GlobalInfo {
    uint32_t id = 0;
    std::string type; // PW_TYPE_INTERFACE_Node, _Port, _Client, _Link, ...
    std::map<std::string, std::string> props;

    // The property, or empty.
    const std::string& prop(const std::string& key) const;
    // The property as an unsigned number; nullopt when it is missing or not one.
    std::optional<uint32_t> number(const std::string& key) const;
};

class PipeWireLoop {
public:
    struct Options {
        // Remote to connect to; nullopt: libpipewire's default (PIPEWIRE_REMOTE, else "pipewire-0" in
        // PIPEWIRE_RUNTIME_DIR, XDG_RUNTIME_DIR, ...).
        std::optional<std::string> remote;
        std::string applicationName = "Kestrelux";
        // How long connect() waits for the server's first answer (the registry's globals).
        int connectTimeoutMs = 3000;
    };

    // Starts the loop thread and connects; null when no PipeWire server answers (`error` says why).
    static std::shared_ptr<PipeWireLoop> connect(const Options& options, std::string* error = nullptr);
    // Whether a PipeWire server answers with these options (connects and disconnects).
    static bool serverAnswers(const Options& options);
    ~PipeWireLoop();
    PipeWireLoop(const PipeWireLoop&) = delete;
    PipeWireLoop& operator=(const PipeWireLoop&) = delete;

    // Holds the loop's lock (recursive; may be taken on the loop thread too).
    class Lock {
    public:
        explicit Lock(const PipeWireLoop& loop) : loop_(loop.loop_) { pw_thread_loop_lock(loop_); }
        ~Lock() { pw_thread_loop_unlock(loop_); }
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;

    private:
        pw_thread_loop* loop_;
    };

    // ---- lock held
    pw_thread_loop* threadLoop() const { return loop_; }
    pw_core* core() const { return core_; }
    pw_context* context() const { return context_; }
    // False once the server went away (or the core reported a fatal error); it does not come back.
    bool connected() const { return connected_; }
    const GlobalInfo* global(uint32_t id) const;
    std::vector<const GlobalInfo*> globalsOfType(const char* type) const;
    // Wakes every wait() of other threads, to check their condition again.
    void signal() { pw_thread_loop_signal(loop_, false); }
    // Waits (lock held, on another thread than the loop's) until signalled or `timeoutMs` passed;
    // false on time-out.
    bool wait(int timeoutMs);
    // Waits until the server handled everything sent before (a round trip); false on time-out or a
    // lost connection. Not on the loop thread.
    bool sync(int timeoutMs);

    // Registry changes: `added` true for a new global (or one whose properties changed), false for
    // one removed (its last GlobalInfo). Returns a token for removeListener.
    using Listener = std::function<void(const GlobalInfo& global, bool added)>;
    uint64_t addListener(Listener listener);
    void removeListener(uint64_t token);
    // Runs every listener with an empty global (no type), for a change outside the registry that
    // they may want to look at again.
    void touch() { notify(GlobalInfo{}, true); }
    // The connection was lost; runs once.
    uint64_t addLostListener(std::function<void()> listener);

private:
    PipeWireLoop() = default;
    bool start(const Options& options, std::string* error);
    void stop();
    void onGlobal(uint32_t id, const char* type, const spa_dict* props);
    void onGlobalRemove(uint32_t id);
    void bindForProperties(const GlobalInfo& info);
    void onInfo(uint32_t id, const spa_dict* props);
    void unbind(uint32_t id);
    void onCoreDone(uint32_t id, int seq);
    void onCoreError(uint32_t id, int seq, int res, const char* message);
    void notify(const GlobalInfo& global, bool added);

    static const pw_registry_events kRegistryEvents;
    static const pw_core_events kCoreEvents;

    pw_thread_loop* loop_ = nullptr;
    pw_context* context_ = nullptr;
    pw_core* core_ = nullptr;
    pw_registry* registry_ = nullptr;
    spa_hook coreListener_{};
    spa_hook registryListener_{};
    bool connected_ = false;
    int doneSeq_ = -1;
    std::map<uint32_t, GlobalInfo> globals_;
    // Nodes and clients bound for their full properties.
    struct Bound {
        PipeWireLoop* loop = nullptr;
        uint32_t id = 0;
        pw_proxy* proxy = nullptr;
        spa_hook listener{};
    };
    std::map<uint32_t, std::unique_ptr<Bound>> bound_;
    uint64_t nextToken_ = 1;
    std::map<uint64_t, Listener> listeners_;
    std::map<uint64_t, std::function<void()>> lostListeners_;
};

} // namespace kestrelux::audio::pipewire
