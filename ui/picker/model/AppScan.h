#pragma once
// The source picker's application scan: a thread that lists the audio applications every interval
// and hands on only lists that changed, and the process's one audio system that the real lister and
// the input hooks share.

#include "base/os/Env.h"
#include "core/apps/AudioApps.h"
#include "core/identity/SourceSelection.h"
#include "platform/audio/AudioSystem.h"
#include "ui/picker/model/PickerModel.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace kestrelux::picker {

// Lists the applications (with their icons when asked); may block while its audio system starts.
using AppLister = std::function<std::vector<apps::AudioApp>(bool withIcons)>;

class AppScanThread {
public:
    using Callback = std::function<void(std::vector<apps::AudioApp>)>;

    explicit AppScanThread(AppLister lister = {});
    ~AppScanThread();
    AppScanThread(const AppScanThread&) = delete;
    AppScanThread& operator=(const AppScanThread&) = delete;

    // Used by the next start.
    void setLister(AppLister lister) { lister_ = std::move(lister); }
    bool hasLister() const { return static_cast<bool>(lister_); }

    // Stops a running scan, then lists every `intervalMs` and calls `callback` (on the scan thread)
    // with the first list and with every list that differs from the one before. Nothing happens
    // without a callback or a lister.
    void start(Callback callback, int intervalMs, bool withIcons);
    // Asks the thread to stop and waits for it. Never call it from the callback.
    void stop();
    bool running() const { return thread_.joinable(); }
    bool stopRequested() const;

private:
    void loop(Callback callback, std::chrono::milliseconds interval, bool withIcons);

    AppLister lister_;
    std::thread thread_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    bool stop_ = false;
};

// The process's audio system (`sharedAudioSystem`, the same one the plug-in's session and the tray's
// census use), held for the pickers of the process: fetched on a thread of its own on first use
// (choosing the backend can wait seconds for an audio server) and released with its last holder.
class SharedAudioSystem {
public:
    static std::shared_ptr<SharedAudioSystem> acquire(const os::EnvLookup& env = os::processEnv());
    // For tests: hands out `system` instead of one chosen from the environment.
    static std::shared_ptr<SharedAudioSystem> wrap(std::unique_ptr<audio::IAudioSystem> system);
    ~SharedAudioSystem();
    SharedAudioSystem(const SharedAudioSystem&) = delete;
    SharedAudioSystem& operator=(const SharedAudioSystem&) = delete;

    // The system once made, waiting at most `wait`; null while it is not (or none could be made).
    audio::IAudioSystem* get(std::chrono::milliseconds wait);

private:
    SharedAudioSystem() = default;
    std::mutex mutex_;
    std::condition_variable ready_;
    bool done_ = false;
    std::shared_ptr<audio::IAudioSystem> system_;
    std::thread maker_;
};

// listAudioApps on the process's shared audio system.
AppLister audioAppLister(std::shared_ptr<SharedAudioSystem> system = SharedAudioSystem::acquire());

// The picker's input list: the input devices without loopbacks and the system's own device, with
// the device the system records from by default marked.
std::vector<picker::InputDevice> toPickerInputs(audio::IAudioSystem& audio);

// The picker changes the source selection through updateSourceSelection (core/identity), under the
// writers' lock every program shares.

} // namespace kestrelux::picker
