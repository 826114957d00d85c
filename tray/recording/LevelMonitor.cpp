/*
 * Turns the audio in a shared memory ring into two peak values in AppState, on one background
 * thread. body attaches to the ring and then loops: each pass looks after the device ring, the
 * slot, its lease and the sample rate, then either reads audio or rests, and ends in waitFor. The
 * Reader belongs to that thread alone; other threads see its progress through the atomics.
 * AppState is touched under state_.lock, while mutex_ guards the wake-up and exit signals, so wake
 * and the destructor can cut a wait short.
 */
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

// Only a reference to security is kept, so that object must outlive the keeper.
DeviceRingKeeper::DeviceRingKeeper(const identity::ObjectSecurity& security, std::chrono::milliseconds retry)
    : security_(security), retry_(retry) {}

bool DeviceRingKeeper::tick(Steady::time_point now) {
    if (ring_.valid()) {
        return true;
    }
    if (now < nextTry_) {
        return false;
    }
    // Set before the attempt, so that every kind of failure waits out the retry time. Once the
    // ring is open it is never opened again, which keeps the same section held.
    nextTry_ = now + retry_;
    if (!security_.valid()) {
        return false;
    }
    // Read-only, owner and size checked before anything is mapped.
    ring_ = os::MappedFile::open(security_.objectPath(identity::kDeviceRingName), ring::kRingSectionSize,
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
        // The callback captures this, so it is cleared before anything is torn down. The lock must
        // be let go before the join below: the thread takes it on its passes, and holding it here
        // would deadlock.
        std::lock_guard<std::recursive_mutex> lock(state_.lock);
        state_.wakeLevelMonitor = nullptr;
    }
    {
        // Set under mutex_ so that it cannot fall between the waiter's check of the condition and
        // its sleep, where the notification would be lost and the wait would run its full time.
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
    // Cleared only after the wait, under the lock: a wake that comes while the thread is busy with
    // a pass is remembered and ends the next wait at once.
    woken_ = false;
    return !exit_;
}

void LevelMonitor::run() {
    pthread_setname_np(pthread_self(), "Level Monitor");
    // An exception that left the thread function would end the whole program. Caught here, it ends
    // only this thread, which is not started again.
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

// What the thread's steps share. Members are destroyed in the reverse of this order: the device ring
// first, then the plug-in ring, and last the security the keeper holds on to.
struct LevelMonitor::Reader {
    explicit Reader(const LevelMonitorOptions& options)
        : security(options.env), keeper(security, options.keeperRetry), buffer(kReadBytes / sizeof(float)) {}

    os::MappedFile open() const { return ring::openSharedMemoryReader(security, identity::kPluginRingName); }

    const identity::ObjectSecurity security;
    os::MappedFile ring;
    std::atomic<int> slot{-1};
    bool noSlotLogged = false;
    Steady::time_point nextClaim{};
    uint32_t lastHeartbeat = 0;
    Steady::time_point heartbeatSeenAt{};
    Steady::time_point lastLevelsAt{};
    DeviceRingKeeper keeper;
    std::vector<float> buffer;
    // The slot stands at the newest audio (just claimed), or where reading stopped.
    bool slotAtNewest = true;
};

void LevelMonitor::body() {
    Reader reader(options_);
    if (!attach(reader)) {
        return;
    }
    while (!exit_) {
        const auto now = Steady::now();
        keepDeviceRing(reader, now);
        claimSlotWhenDue(reader, now);
        ring::SharedAudioBuffer::refreshLease(reader.ring.data(), reader.slot);
        publishRingRate(reader);
        // The lease was refreshed above in either case, so a resting monitor keeps its slot.
        const Pass next = state_.levelsWanted(now) ? readPass(reader, now) : restPass(reader, now);
        if (next == Pass::Stop) {
            break;
        }
    }
    ring::SharedAudioBuffer::releaseConsumerSlot(reader.ring.data(), reader.slot);
    slot_ = -1;
}

bool LevelMonitor::attach(Reader& reader) {
    while (!(reader.ring = reader.open()).valid()) {
        if (!waitFor(options_.attachRetry)) {
            return false;
        }
    }
    attached_ = true;
    reader.slot = ring::SharedAudioBuffer::claimConsumerSlot(reader.ring.data());
    slot_ = reader.slot.load();
    // The claim may have failed, so a new one is due on the first pass. The times below start at
    // the attach: left at the clock's epoch, they would make the heartbeat look long overdue.
    reader.nextClaim = Steady::now();
    reader.lastHeartbeat = ring::SharedAudioBuffer::heartbeat(reader.ring.data());
    reader.heartbeatSeenAt = Steady::now();
    reader.lastLevelsAt = Steady::now();
    return true;
}

void LevelMonitor::keepDeviceRing(Reader& reader, Steady::time_point now) {
    if (reader.keeper.tick(now)) {
        holdingDevice_ = true;
    }
}

void LevelMonitor::claimSlotWhenDue(Reader& reader, Steady::time_point now) {
    if (reader.slot >= 0 || now < reader.nextClaim) {
        return;
    }
    reader.slot = ring::SharedAudioBuffer::claimConsumerSlot(reader.ring.data());
    slot_ = reader.slot.load();
    if (reader.slot < 0) {
        // The flag limits the warning to one per spell without a slot, and a successful claim arms
        // it again.
        if (!reader.noSlotLogged) {
            reader.noSlotLogged = true;
            SPDLOG_WARN("LevelMonitor: no free reader slot in the ring; trying again every second");
        }
        reader.nextClaim = now + std::chrono::seconds(1);
    } else if (reader.noSlotLogged) {
        SPDLOG_INFO("LevelMonitor: claimed reader slot {}", reader.slot.load());
        reader.noSlotLogged = false;
    }
}

void LevelMonitor::publishRingRate(Reader& reader) {
    std::lock_guard<std::recursive_mutex> lock(state_.lock);
    state_.ringSampleRate = static_cast<int32_t>(
        std::atomic_ref<uint32_t>(ring::SharedAudioBuffer::header(reader.ring.data())->sampleRate)
            .load(std::memory_order_acquire));
}

LevelMonitor::Pass LevelMonitor::restPass(Reader& reader, Steady::time_point now) {
    // Only the first resting pass after reading clears the peaks, so a meter is not left with the
    // last level.
    if (reading_) {
        reading_ = false;
        publishPeaks(0.0f, 0.0f);
    }
    // Must come before watchHeartbeat, which sets it to true again if it claims a new slot in this
    // pass.
    reader.slotAtNewest = false;
    passes_ += 1;
    watchHeartbeat(reader, now);
    return waitFor(options_.restWait) ? Pass::Next : Pass::Stop;
}

LevelMonitor::Pass LevelMonitor::readPass(Reader& reader, Steady::time_point now) {
    resumeReading(reader, now);
    const Peaks peaks = readPeaks(reader);
    passes_ += 1;
    // A pass that got audio skips the heartbeat check. The first empty pass then compares with an
    // older count: if the count has moved, the timeout starts afresh.
    if (peaks.bytes > 0) {
        publishPeaks(peaks.left, peaks.right);
        reader.lastLevelsAt = Steady::now();
        return waitFor(options_.flowWait) ? Pass::Next : Pass::Stop;
    }
    watchHeartbeat(reader, now);
    fallToZeroWhenQuiet(reader);
    return waitFor(options_.idleWait) ? Pass::Next : Pass::Stop;
}

void LevelMonitor::resumeReading(Reader& reader, Steady::time_point now) {
    if (reading_) {
        return;
    }
    reading_ = true;
    reader.lastLevelsAt = now;
    // Back after a pause: the slot still stands where the pause began; a fresh claim starts at the
    // newest audio.
    if (!reader.slotAtNewest && reader.slot >= 0) {
        void* view = reader.ring.data();
        // Released before the claim, so that the slot just given up can be claimed even when all
        // others are taken. If the claim still fails, claimSlotWhenDue tries again after a second.
        ring::SharedAudioBuffer::releaseConsumerSlot(view, reader.slot);
        reader.slot = ring::SharedAudioBuffer::claimConsumerSlot(view);
        slot_ = reader.slot.load();
        if (reader.slot < 0) {
            reader.nextClaim = now + std::chrono::seconds(1);
        }
    }
    reader.slotAtNewest = true;
}

LevelMonitor::Peaks LevelMonitor::readPeaks(Reader& reader) {
    void* view = reader.ring.data();
    const uint32_t headerChannels = std::atomic_ref<uint32_t>(ring::SharedAudioBuffer::header(view)->channels)
                                        .load(std::memory_order_acquire);
    // Whole frames of the ring's own layout (0 channels read as stereo).
    const uint32_t channels =
        headerChannels == 0 || headerChannels > ring::kMaxRingChannels ? 2 : headerChannels;
    // Reads ask for whole frames only: a stereo frame has 8 bytes and the full 4096 are asked for,
    // while 3 channels would give 12 bytes, 341 frames and 4092 bytes.
    const std::size_t frameBytes = std::size_t{channels} * 4;
    const std::size_t ask = kReadBytes / frameBytes * frameBytes;
    Peaks peaks;
    for (int read = 0; read < kMaxReadsPerPass; ++read) {
        const std::size_t n = ring::SharedAudioBuffer::readSlot(view, reader.slot, reader.buffer.data(), ask);
        peaks.bytes += n;
        const std::size_t frames = n / frameBytes;
        for (std::size_t f = 0; f < frames; ++f) {
            const float* frame = reader.buffer.data() + f * channels;
            const float l = std::fabs(frame[0]);
            const float r = channels >= 2 ? std::fabs(frame[1]) : l;
            // The running peak must stay the first argument, because std::max returns that one
            // when the comparison is false, as it is with NaN.
            peaks.left = std::max(peaks.left, l); // NaN never raises a peak
            peaks.right = std::max(peaks.right, r);
        }
        if (n < ask) {
            break;
        }
    }
    return peaks;
}

void LevelMonitor::publishPeaks(float left, float right) {
    std::lock_guard<std::recursive_mutex> lock(state_.lock);
    state_.peakLeft = left;
    state_.peakRight = right;
}

void LevelMonitor::watchHeartbeat(Reader& reader, Steady::time_point now) {
    const uint32_t beat = ring::SharedAudioBuffer::heartbeat(reader.ring.data());
    // Any difference counts as life, not just an increase, so a counter that wraps or starts again
    // from a lower value is accepted.
    if (beat != reader.lastHeartbeat) {
        reader.lastHeartbeat = beat;
        reader.heartbeatSeenAt = now;
        return;
    }
    if (now - reader.heartbeatSeenAt < options_.heartbeatTimeout) {
        return;
    }
    // The new opening is tried while the old one is still held, so a failure leaves ring and slot
    // as they were. Resetting heartbeatSeenAt either way spaces the attempts a full timeout apart.
    os::MappedFile fresh = reader.open();
    reader.heartbeatSeenAt = now;
    if (!fresh.valid()) {
        return;
    }
    SPDLOG_INFO("LevelMonitor: daemon heartbeat stopped — re-attaching");
    // The slot lies in the old mapping, so it must be given back before the move replaces that
    // mapping.
    ring::SharedAudioBuffer::releaseConsumerSlot(reader.ring.data(), reader.slot);
    reader.ring = std::move(fresh);
    reader.slot = ring::SharedAudioBuffer::claimConsumerSlot(reader.ring.data());
    slot_ = reader.slot.load();
    reader.slotAtNewest = true;
    reader.noSlotLogged = false;
    reader.nextClaim = now + std::chrono::seconds(1);
    reader.lastHeartbeat = ring::SharedAudioBuffer::heartbeat(reader.ring.data());
    reattaches_ += 1;
}

void LevelMonitor::fallToZeroWhenQuiet(const Reader& reader) {
    // Checked only on empty passes, so the fall can come later than fallToZero. With the default
    // waits, audio read at 0 ms is followed by empty passes at about 20 and 70 ms, and the second
    // clears the peaks.
    if (Steady::now() - reader.lastLevelsAt >= options_.fallToZero) {
        std::lock_guard<std::recursive_mutex> lock(state_.lock);
        if (state_.peakLeft != 0.0f || state_.peakRight != 0.0f) {
            state_.peakLeft = 0.0f;
            state_.peakRight = 0.0f;
        }
    }
}

} // namespace kestrelux::tray
