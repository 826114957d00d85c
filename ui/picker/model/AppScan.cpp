/*
 * Runs an application lister on a background thread, passing on results that changed, and lets
 * several users share one audio system. start spawns loop, which lists, compares through
 * sameAppList, calls back and sleeps on wake_ until the interval ends or stop sets stop_ under
 * mutex_. SharedAudioSystem builds its system on a second thread while get waits for done_;
 * audioAppLister joins the two halves as a lister that keeps the shared system alive.
 */
#include "ui/picker/model/AppScan.h"

#include "base/log/Log.h"
#include "core/devices/AudioAppSessions.h"
#include "core/devices/InputDevices.h"
#include "core/devices/SharedAudioSystem.h"
#include "platform/audio/select/AudioSelect.h"

namespace kestrelux::picker {

AppScanThread::AppScanThread(AppLister lister) : lister_(std::move(lister)) {}

AppScanThread::~AppScanThread() {
    stop();
}

bool AppScanThread::stopRequested() const {
    std::lock_guard lock(mutex_);
    return stop_;
}

void AppScanThread::start(Callback callback, int intervalMs, bool withIcons) {
    if (!callback || !lister_) {
        return;
    }
    // The old thread must be joined first: assigning over a joinable std::thread ends the program,
    // and clearing stop_ early could make the old loop miss its request.
    stop();
    {
        std::lock_guard lock(mutex_);
        stop_ = false;
    }
    thread_ = std::thread([this, cb = std::move(callback), intervalMs, withIcons]() mutable {
        // At least 1 ms, so an interval of zero or less does not turn the loop into a busy one.
        loop(std::move(cb), std::chrono::milliseconds(std::max(intervalMs, 1)), withIcons);
    });
}

void AppScanThread::stop() {
    if (!thread_.joinable()) {
        return;
    }
    {
        // Set under the mutex so the request cannot fall between the loop's test and its sleep.
        // The join then waits out a listing or callback in progress.
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

void AppScanThread::loop(Callback callback, std::chrono::milliseconds interval, bool withIcons) {
    // An exception leaving a thread function would end the program. A failed listing becomes an
    // empty list and is compared like any other.
    const auto list = [&]() -> std::vector<apps::AudioApp> {
        try {
            return lister_(withIcons);
        } catch (const std::exception& e) {
            SPDLOG_WARN("AppScanThread: listing the applications failed: {}", e.what());
        } catch (...) {
            SPDLOG_WARN("AppScanThread: listing the applications failed");
        }
        return {};
    };
    std::vector<apps::AudioApp> previous;
    bool first = true;
    std::vector<apps::AudioApp> current = list();
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            // Tested after the listing, which may have been slow, so a list finished after the
            // request is not handed on.
            if (stop_) {
                return;
            }
        }
        // An empty first list equals the empty `previous`; `first` makes sure it is still
        // reported.
        if (first || !picker::sameAppList(current, previous)) {
            previous = current;
            first = false;
            try {
                callback(std::move(current));
            } catch (...) {
                SPDLOG_WARN("AppScanThread: the list could not be handed on");
            }
        }
        {
            std::unique_lock lock(mutex_);
            if (wake_.wait_for(lock, interval, [this] { return stop_; })) {
                return;
            }
        }
        current = list();
    }
}

// ---- the shared audio system ---------------------------------------------------------------------

namespace {
std::mutex g_sharedMutex;
std::weak_ptr<SharedAudioSystem> g_shared; // not an owner: the last holder frees the system
} // namespace

std::shared_ptr<SharedAudioSystem> SharedAudioSystem::acquire(const os::EnvLookup& env) {
    std::lock_guard lock(g_sharedMutex);
    if (auto existing = g_shared.lock()) {
        return existing;
    }
    // The constructor is private, so make_shared cannot be used.
    std::shared_ptr<SharedAudioSystem> shared(new SharedAudioSystem());
    auto* self = shared.get();
    // The raw pointer is enough because the destructor joins this thread. A shared_ptr held here
    // could make the thread the last holder, which would then join itself.
    self->maker_ = std::thread([self, env] {
        std::shared_ptr<audio::IAudioSystem> system;
        try {
            // Made without holding mutex_, so get can time out meanwhile.
            system = devices::sharedAudioSystem(env);
        } catch (const std::exception& e) {
            SPDLOG_WARN("SourcePicker: the audio system could not be made: {}", e.what());
        }
        std::lock_guard guard(self->mutex_);
        self->system_ = std::move(system);
        // Set after a caught failure too, so waiters return null at once instead of using up their
        // wait.
        self->done_ = true;
        self->ready_.notify_all();
    });
    g_shared = shared;
    return shared;
}

std::shared_ptr<SharedAudioSystem> SharedAudioSystem::wrap(std::unique_ptr<audio::IAudioSystem> system) {
    std::shared_ptr<SharedAudioSystem> shared(new SharedAudioSystem());
    shared->system_ = std::move(system);
    shared->done_ = true;
    return shared;
}

SharedAudioSystem::~SharedAudioSystem() {
    if (maker_.joinable()) {
        maker_.join();
    }
}

audio::IAudioSystem* SharedAudioSystem::get(std::chrono::milliseconds wait) {
    std::unique_lock lock(mutex_);
    ready_.wait_for(lock, wait, [this] { return done_; });
    // system_ keeps the object alive, so the caller must hold this SharedAudioSystem while using
    // the pointer.
    return done_ ? system_.get() : nullptr;
}

AppLister audioAppLister(std::shared_ptr<SharedAudioSystem> system) {
    return [system = std::move(system)](bool withIcons) -> std::vector<apps::AudioApp> {
        auto* audio = system ? system->get(std::chrono::seconds(10)) : nullptr;
        if (!audio) {
            return {};
        }
        return devices::listAudioApps(*audio, withIcons);
    };
}

std::vector<picker::InputDevice> toPickerInputs(audio::IAudioSystem& audio) {
    const std::string defaultId = devices::resolveInputDevice(audio, "").id;
    std::vector<picker::InputDevice> out;
    for (const auto& e : devices::listInputDevices(audio, false)) {
        picker::InputDevice d;
        d.id = e.id;
        d.name = e.friendlyName;
        d.kind = e.isBluetooth ? "Bluetooth" : e.isUsb ? "USB" : e.isVirtual ? "Virtual" : "Built-in";
        d.sampleRate = static_cast<double>(e.sampleRate);
        d.channels = static_cast<int>(e.channels);
        // With no default found nothing is marked, even if a device has an empty id.
        d.isDefault = !defaultId.empty() && e.id == defaultId;
        d.isVirtual = e.isVirtual;
        d.bluetooth = e.isBluetooth;
        out.push_back(std::move(d));
    }
    return out;
}

} // namespace kestrelux::picker
