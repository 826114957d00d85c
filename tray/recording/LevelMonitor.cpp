#include "tray/recording/LevelMonitor.h"

#include "base/log/Sentry.h"
#include "core/identity/NamedObjects.h"
#include "core/ring/SharedAudioBuffer.h"
#include "core/ring/SharedMemory.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <pthread.h>
#include <spdlog/spdlog.h>
#include <vector>

namespace kestrelux::tray {

using Steady = std::chrono::steady_clock;

namespace {
// Reads of one pass at most (a pass after a long stall does not hold the thread for long).
constexpr int kMaxReadsPerPass = 64;
} // namespace

DeviceRingKeeper::DeviceRingKeeper(const ObjectSecurity& security, std::chrono::milliseconds retry)
    : security_(security), retry_(retry) {}

bool DeviceRingKeeper::tick(Steady::time_point now) {
    if (ring_.valid()) {
        return true;
    }
    if (now < nextTry_) {
        return false;
    }
    nextTry_ = now + retry_;
    if (!security_.valid()) {
        return false;
    }
    // Read-only, owner and size checked before anything is mapped.
    ring_ = os::MappedFile::open(security_.objectPath(kDeviceRingName), kRingSectionSize,
                                 os::MappedFile::Mode::OpenExisting, os::MappedFile::Access::ReadOnly,
                                 security_.readerCheck());
    if (ring_.valid()) {
        SPDLOG_INFO("LevelMonitor: holding the Kestrelux Input ring so it survives a daemon restart");
        return true;
    }
    return false;
}

LevelMonitor::LevelMonitor(AppState& state, LevelMonitorOptions options)
    : state_(state), options_(std::move(options)) {
    {
        std::lock_guard<std::recursive_mutex> lock(state_.lock);
        state_.wakeLevelMonitor = [this] { wake(); };
    }
    thread_ = std::thread([this] { run(); });
}

LevelMonitor::~LevelMonitor() {
    {
        std::lock_guard<std::recursive_mutex> lock(state_.lock);
        state_.wakeLevelMonitor = nullptr;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        exit_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) {
        thread_.join();
    }
}

void LevelMonitor::wake() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        woken_ = true;
    }
    cv_.notify_all();
}

bool LevelMonitor::waitFor(std::chrono::milliseconds d) {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait_for(lock, d, [this] { return exit_.load() || woken_; });
    woken_ = false;
    return !exit_;
}

void LevelMonitor::run() {
    pthread_setname_np(pthread_self(), "Level Monitor");
    try {
        body();
    } catch (const std::exception& e) {
        sentry::captureException("LevelMonitor::run", e.what());
        SPDLOG_ERROR("LevelMonitor: thread exiting on exception: {}", e.what());
    } catch (...) {
        sentry::captureException("LevelMonitor::run", "non-std exception");
        SPDLOG_ERROR("LevelMonitor: thread exiting on unknown exception");
    }
}

void LevelMonitor::body() {
    const ObjectSecurity security(options_.env);
    const auto open = [&] { return openSharedMemoryReader(security, kPluginRingName); };

    os::MappedFile ring;
    while (!(ring = open()).valid()) {
        if (!waitFor(options_.attachRetry)) {
            return;
        }
    }
    attached_ = true;
    std::atomic<int> slot{SharedAudioBuffer::claimConsumerSlot(ring.data())};
    slot_ = slot.load();
    bool noSlotLogged = false;
    auto nextClaim = Steady::now();
    uint32_t lastHeartbeat = SharedAudioBuffer::heartbeat(ring.data());
    auto heartbeatSeenAt = Steady::now();
    auto lastLevelsAt = Steady::now();
    DeviceRingKeeper keeper(security, options_.keeperRetry);
    std::vector<float> buffer(kReadBytes / sizeof(float));

    const auto publishPeaks = [&](float left, float right) {
        std::lock_guard<std::recursive_mutex> lock(state_.lock);
        state_.peakLeft = left;
        state_.peakRight = right;
    };
    // The slot stands at the newest audio (just claimed), or where reading stopped.
    bool slotAtNewest = true;
    // A daemon whose heartbeat stopped: a new opening and a new slot (the old one given back).
    const auto watchHeartbeat = [&](Steady::time_point now) {
        const uint32_t beat = SharedAudioBuffer::heartbeat(ring.data());
        if (beat != lastHeartbeat) {
            lastHeartbeat = beat;
            heartbeatSeenAt = now;
            return;
        }
        if (now - heartbeatSeenAt < options_.heartbeatTimeout) {
            return;
        }
        os::MappedFile fresh = open();
        heartbeatSeenAt = now;
        if (!fresh.valid()) {
            return;
        }
        SPDLOG_INFO("LevelMonitor: daemon heartbeat stopped — re-attaching");
        SharedAudioBuffer::releaseConsumerSlot(ring.data(), slot);
        ring = std::move(fresh);
        slot = SharedAudioBuffer::claimConsumerSlot(ring.data());
        slot_ = slot.load();
        slotAtNewest = true;
        noSlotLogged = false;
        nextClaim = now + std::chrono::seconds(1);
        lastHeartbeat = SharedAudioBuffer::heartbeat(ring.data());
        reattaches_ += 1;
    };

    while (!exit_) {
        const auto now = Steady::now();
        if (keeper.tick(now)) {
            holdingDevice_ = true;
        }
        void* view = ring.data();
        if (slot < 0 && now >= nextClaim) {
            slot = SharedAudioBuffer::claimConsumerSlot(view);
            slot_ = slot.load();
            if (slot < 0) {
                if (!noSlotLogged) {
                    noSlotLogged = true;
                    SPDLOG_WARN("LevelMonitor: no free reader slot in the ring; trying again every second");
                }
                nextClaim = now + std::chrono::seconds(1);
            } else if (noSlotLogged) {
                SPDLOG_INFO("LevelMonitor: claimed reader slot {}", slot.load());
                noSlotLogged = false;
            }
        }
        SharedAudioBuffer::refreshLease(view, slot);
        {
            std::lock_guard<std::recursive_mutex> lock(state_.lock);
            state_.ringSampleRate =
                static_cast<int32_t>(std::atomic_ref<uint32_t>(SharedAudioBuffer::header(view)->sampleRate)
                                         .load(std::memory_order_acquire));
        }
        // No meter on the screen: nothing is read; the slot's lease, the keeper and the daemon's
        // heartbeat are looked after at a slow pace.
        if (!state_.levelsWanted(now)) {
            if (reading_) {
                reading_ = false;
                publishPeaks(0.0f, 0.0f);
            }
            slotAtNewest = false;
            passes_ += 1;
            watchHeartbeat(now);
            if (!waitFor(options_.restWait)) {
                break;
            }
            continue;
        }
        if (!reading_) {
            reading_ = true;
            lastLevelsAt = now;
            // Back after a pause: the slot still stands where the pause began; a fresh claim starts at
            // the newest audio.
            if (!slotAtNewest && slot >= 0) {
                SharedAudioBuffer::releaseConsumerSlot(view, slot);
                slot = SharedAudioBuffer::claimConsumerSlot(view);
                slot_ = slot.load();
                if (slot < 0) {
                    nextClaim = now + std::chrono::seconds(1);
                }
            }
            slotAtNewest = true;
        }
        const uint32_t headerChannels = std::atomic_ref<uint32_t>(SharedAudioBuffer::header(view)->channels)
                                            .load(std::memory_order_acquire);
        // Whole frames of the ring's own layout (0 channels read as stereo).
        const uint32_t channels =
            headerChannels == 0 || headerChannels > kMaxRingChannels ? 2 : headerChannels;
        const std::size_t frameBytes = std::size_t{channels} * 4;
        const std::size_t ask = kReadBytes / frameBytes * frameBytes;
        // Everything written since the last pass, in 4096-byte reads; the peaks are those of it all.
        std::size_t got = 0;
        float left = 0.0f;
        float right = 0.0f;
        for (int read = 0; read < kMaxReadsPerPass; ++read) {
            const std::size_t n = SharedAudioBuffer::readSlot(view, slot, buffer.data(), ask);
            got += n;
            const std::size_t frames = n / frameBytes;
            for (std::size_t f = 0; f < frames; ++f) {
                const float* frame = buffer.data() + f * channels;
                const float l = std::fabs(frame[0]);
                const float r = channels >= 2 ? std::fabs(frame[1]) : l;
                left = std::max(left, l); // NaN never raises a peak
                right = std::max(right, r);
            }
            if (n < ask) {
                break;
            }
        }
        passes_ += 1;
        if (got > 0) {
            publishPeaks(left, right);
            lastLevelsAt = Steady::now();
            if (!waitFor(options_.flowWait)) {
                break;
            }
            continue;
        }
        watchHeartbeat(now);
        if (Steady::now() - lastLevelsAt >= options_.fallToZero) {
            std::lock_guard<std::recursive_mutex> lock(state_.lock);
            if (state_.peakLeft != 0.0f || state_.peakRight != 0.0f) {
                state_.peakLeft = 0.0f;
                state_.peakRight = 0.0f;
            }
        }
        if (!waitFor(options_.idleWait)) {
            break;
        }
    }
    SharedAudioBuffer::releaseConsumerSlot(ring.data(), slot);
    slot_ = -1;
}

} // namespace kestrelux::tray
