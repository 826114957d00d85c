#include "core/ring/SharedAudioBuffer.h"

#include "base/os/Futex.h"

#include <algorithm>
#include <chrono>
#include <cstring>

namespace kestrelux::ring {

namespace {

using Header = SharedAudioBufferHeader;

template <typename T>
std::atomic_ref<T> shared(const T& field) {
    // The header lives in a shared mapping; atomic_ref needs a non-const reference even for loads.
    return std::atomic_ref<T>(const_cast<T&>(field));
}

Header& hdr(void* view) {
    return *static_cast<Header*>(view);
}
const Header& hdr(const void* view) {
    return *static_cast<const Header*>(view);
}

bool isReaderSlot(int slot) {
    return slot >= kFirstReaderSlot && slot <= kLastReaderSlot;
}

// Copies between private memory and the data area. A reader copies while the writer may be
// overwriting the same bytes when it is overtaken; such a copy is always discarded, because the
// writer moved the reader's position first and the reader's compare-and-swap then fails. A build
// with ThreadSanitizer copies word by word through relaxed atomics instead, so the checker sees that
// protocol rather than the deliberate overlap.
#if defined(__SANITIZE_THREAD__)
void copyShared(uint8_t* dst, const uint8_t* src, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        const uint8_t b =
            std::atomic_ref<uint8_t>(const_cast<uint8_t&>(src[i])).load(std::memory_order_relaxed);
        std::atomic_ref<uint8_t>(dst[i]).store(b, std::memory_order_relaxed);
    }
}
#else
void copyShared(uint8_t* dst, const uint8_t* src, std::size_t n) {
    std::memcpy(dst, src, n);
}
#endif

void copyIntoRing(uint8_t* ring, uint64_t position, const uint8_t* src, std::size_t n) {
    const std::size_t offset = static_cast<std::size_t>(position % kRingDataSize);
    const std::size_t first = std::min(n, kRingDataSize - offset);
    copyShared(ring + offset, src, first);
    if (first < n) {
        copyShared(ring, src + first, n - first);
    }
}

void copyOutOfRing(uint8_t* dst, const uint8_t* ring, uint64_t position, std::size_t n) {
    const std::size_t offset = static_cast<std::size_t>(position % kRingDataSize);
    const std::size_t first = std::min(n, kRingDataSize - offset);
    copyShared(dst, ring + offset, first);
    if (first < n) {
        copyShared(dst + first, ring, n - first);
    }
}

// Bytes per frame of the ring's current format. Positions count bytes since the last reset, and the
// writer only ever writes whole frames, so frame boundaries are the multiples of this. While no valid
// format is set, whole samples.
uint64_t frameBytes(const Header& h) {
    const uint32_t channels = shared(h.channels).load(std::memory_order_acquire);
    return channels >= 1 && channels <= kMaxRingChannels ? uint64_t{channels} * sizeof(float) : sizeof(float);
}

// The first frame boundary at or after `position`. The data area is not a whole number of frames for
// every channel count (5 or 7 channels, say), so "one ring behind the writer" can fall inside a frame;
// a reader moved there would read every later sample from the wrong channel.
uint64_t frameCeil(uint64_t position, uint64_t frame) {
    return (position + frame - 1) / frame * frame;
}

// After a write or a reset: the signal moves, and sleeping readers are woken. The store of the
// position comes first, so a reader woken by the signal finds it; the signal's increment and the
// sleeper count are sequentially consistent against the reader's increment of the count and its
// load of the signal, so either the writer sees the sleeper or the sleeper sees the new signal.
void signalWrite(Header& h) {
    shared(h.writeSignal).fetch_add(1, std::memory_order_seq_cst);
    if (shared(h.sleepers).load(std::memory_order_seq_cst) != 0) {
        os::futexWakeShared(&h.writeSignal);
    }
}

void clearPositions(Header& h) {
    shared(h.writePosition).store(0, std::memory_order_release);
    shared(h.reserved0).store(0, std::memory_order_relaxed);
    for (auto& r : h.readPositions) {
        shared(r).store(0, std::memory_order_release);
    }
    shared(h.sampleRate).store(0, std::memory_order_relaxed);
    shared(h.channels).store(0, std::memory_order_relaxed);
}

// A reset while readers may sleep: they are woken to find the new position.
void zeroPositions(Header& h) {
    clearPositions(h);
    signalWrite(h);
}

} // namespace

const os::IClock& ringLeaseClock() {
    return os::WallClock::instance();
}

// ---- Daemon --------------------------------------------------------------------------------------

void SharedAudioBuffer::initHeader(void* view) {
    Header& h = hdr(view);
    shared(h.version).store(kRingVersion, std::memory_order_relaxed);
    shared(h.heartbeat).store(0, std::memory_order_relaxed);
    shared(h.streamCount).store(0, std::memory_order_relaxed);
    shared(h.slotMask).store(1u << kDriverSlot, std::memory_order_relaxed);
    for (auto& s : h.leaseStamps) {
        shared(s).store(0, std::memory_order_relaxed);
    }
    clearPositions(h);
    // A fresh ring is all zero but the version and the mask. (A reader asleep on a wiped header
    // wakes at the end of its time-out.)
    shared(h.writeSignal).store(0, std::memory_order_relaxed);
    shared(h.sleepers).store(0, std::memory_order_relaxed);
    std::memset(h.reserved1, 0, sizeof(h.reserved1));
    std::memset(data(view), 0, kRingDataSize);
}

void SharedAudioBuffer::resetForReopen(void* view) {
    Header& h = hdr(view);
    shared(h.version).store(kRingVersion, std::memory_order_relaxed);
    zeroPositions(h);
    shared(h.slotMask).fetch_or(1u << kDriverSlot, std::memory_order_acq_rel);
}

void SharedAudioBuffer::resetPositions(void* view) {
    zeroPositions(hdr(view));
}

void SharedAudioBuffer::setFormat(void* view, uint32_t sampleRate, uint32_t channels) {
    Header& h = hdr(view);
    shared(h.sampleRate).store(sampleRate, std::memory_order_release);
    shared(h.channels).store(channels, std::memory_order_release);
}

uint32_t SharedAudioBuffer::beatHeartbeat(void* view) {
    return shared(hdr(view).heartbeat).fetch_add(1, std::memory_order_acq_rel) + 1;
}

// ---- Writer --------------------------------------------------------------------------------------

bool SharedAudioBuffer::write(void* view, const void* bytes, std::size_t length) {
    if (length == 0 || length > kRingDataSize) {
        return false;
    }
    Header& h = hdr(view);
    auto writePos = shared(h.writePosition);
    const uint64_t t = writePos.load(std::memory_order_relaxed); // only this thread stores it
    const uint32_t mask = shared(h.slotMask).load(std::memory_order_acquire);

    uint64_t lowest = t;
    for (int i = 0; i < kRingSlotCount; ++i) {
        if (mask & (1u << i)) {
            lowest = std::min(lowest, shared(h.readPositions[i]).load(std::memory_order_acquire));
        }
    }
    // A slot whose claim is still under way may show a stale position more than a ring behind,
    // so the lag is added rather than subtracted from the ring size, which would wrap around and
    // leave every reader unpushed.
    if ((t - lowest) + length > kRingDataSize) {
        // The slowest readers would be overrun: move them past the bytes about to be overwritten
        // before touching those bytes.
        const uint64_t target = frameCeil(t + length - kRingDataSize, frameBytes(h));
        for (int i = 0; i < kRingSlotCount; ++i) {
            if (!(mask & (1u << i))) {
                continue;
            }
            auto r = shared(h.readPositions[i]);
            uint64_t cur = r.load(std::memory_order_acquire);
            while (cur < target && !r.compare_exchange_weak(cur, target, std::memory_order_acq_rel)) {
            }
        }
    }
    copyIntoRing(data(view), t, static_cast<const uint8_t*>(bytes), length);
    writePos.store(t + length, std::memory_order_release);
    signalWrite(h);
    return true;
}

// ---- Waiting for the writer ----------------------------------------------------------------------

WriteWait SharedAudioBuffer::waitForWrite(void* view, uint64_t position, int64_t timeoutNs) {
    Header& h = hdr(view);
    auto writePos = shared(h.writePosition);
    if (writePos.load(std::memory_order_acquire) != position) {
        return WriteWait::Ready;
    }
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::nanoseconds(std::max<int64_t>(timeoutNs, 0));
    auto signal = shared(h.writeSignal);
    auto sleepers = shared(h.sleepers);
    sleepers.fetch_add(1, std::memory_order_seq_cst);
    const uint32_t before = signal.load(std::memory_order_seq_cst);
    WriteWait result = WriteWait::TimedOut;
    bool slept = false;
    for (;;) {
        const uint32_t seen = signal.load(std::memory_order_seq_cst);
        if (writePos.load(std::memory_order_acquire) != position) {
            result = seen != before ? WriteWait::Woken : slept ? WriteWait::Unsignalled : WriteWait::Ready;
            break;
        }
        const int64_t left =
            std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
            break;
        }
        if (os::futexWaitShared(&h.writeSignal, seen, left) == os::FutexWait::Failed) {
            result = WriteWait::Failed;
            break;
        }
        slept = true;
    }
    // Never below zero: a header wiped and restored while we slept may have lost our count.
    uint32_t count = sleepers.load(std::memory_order_relaxed);
    while (count != 0 && !sleepers.compare_exchange_weak(count, count - 1, std::memory_order_seq_cst)) {
    }
    return result;
}

uint32_t SharedAudioBuffer::writeSignal(const void* view) {
    return shared(hdr(view).writeSignal).load(std::memory_order_acquire);
}

uint32_t SharedAudioBuffer::sleepers(const void* view) {
    return shared(hdr(view).sleepers).load(std::memory_order_acquire);
}

// ---- Readers -------------------------------------------------------------------------------------

uint16_t SharedAudioBuffer::leaseStamp(const os::IClock& clock) {
    const int64_t seconds = clock.nowNs() / 1'000'000'000;
    const auto stamp = static_cast<uint16_t>(static_cast<uint64_t>(seconds) & 0xFFFF);
    return stamp == 0 ? 1 : stamp;
}

int SharedAudioBuffer::claimConsumerSlot(void* view, const os::IClock& clock) {
    Header& h = hdr(view);
    auto maskRef = shared(h.slotMask);
    uint32_t mask = maskRef.load(std::memory_order_acquire);
    for (;;) {
        int free = -1;
        for (int i = kFirstReaderSlot; i <= kLastReaderSlot; ++i) {
            if (!(mask & (1u << i))) {
                free = i;
                break;
            }
        }
        if (free < 0) {
            break;
        }
        if (maskRef.compare_exchange_weak(mask, mask | (1u << free), std::memory_order_acq_rel)) {
            shared(h.leaseStamps[free]).store(leaseStamp(clock), std::memory_order_release);
            shared(h.readPositions[free])
                .store(shared(h.writePosition).load(std::memory_order_acquire), std::memory_order_release);
            return free;
        }
        // `mask` now holds the value just read; look again.
    }

    // Every slot is taken: a reader that stopped stamping its lease for over a minute is gone.
    const uint16_t now = leaseStamp(clock);
    for (int j = kFirstReaderSlot; j <= kLastReaderSlot; ++j) {
        if (!(maskRef.load(std::memory_order_acquire) & (1u << j))) {
            continue;
        }
        auto stampRef = shared(h.leaseStamps[j]);
        uint16_t s = stampRef.load(std::memory_order_acquire);
        if (s == 0 || leaseAge(s, now) <= kLeaseTimeoutSeconds) {
            continue;
        }
        if (stampRef.compare_exchange_strong(s, now, std::memory_order_acq_rel)) {
            shared(h.readPositions[j])
                .store(shared(h.writePosition).load(std::memory_order_acquire), std::memory_order_release);
            return j;
        }
    }
    return -1;
}

void SharedAudioBuffer::releaseConsumerSlot(void* view, std::atomic<int>& slot) {
    const int old = slot.exchange(-1, std::memory_order_acq_rel);
    if (!isReaderSlot(old) || view == nullptr) {
        return;
    }
    Header& h = hdr(view);
    shared(h.leaseStamps[old]).store(0, std::memory_order_release);
    shared(h.slotMask).fetch_and(~(1u << old), std::memory_order_acq_rel);
}

void SharedAudioBuffer::refreshLease(void* view, int slot, const os::IClock& clock) {
    if (!isReaderSlot(slot)) {
        return;
    }
    shared(hdr(view).leaseStamps[slot]).store(leaseStamp(clock), std::memory_order_release);
}

std::size_t SharedAudioBuffer::readSlot(void* view, int slot, void* destination, std::size_t length,
                                        GapTracker* gaps) {
    auto* dst = static_cast<uint8_t*>(destination);
    std::size_t got = 0;
    if (length > 0 && isReaderSlot(slot)) {
        Header& h = hdr(view);
        auto writePos = shared(h.writePosition);
        auto readPos = shared(h.readPositions[slot]);
        for (int attempt = 0; attempt < 8; ++attempt) {
            const uint64_t t = writePos.load(std::memory_order_acquire);
            uint64_t r = readPos.load(std::memory_order_acquire);
            if (t < r) {
                // The writer reset the ring: start again at its position.
                readPos.compare_exchange_strong(r, t, std::memory_order_acq_rel);
                continue;
            }
            if (t - r > kRingDataSize) {
                // Lapped: the oldest whole frame still in the ring starts at or just after one ring
                // behind the writer.
                readPos.compare_exchange_strong(r, frameCeil(t - kRingDataSize, frameBytes(h)),
                                                std::memory_order_acq_rel);
                continue;
            }
            const std::size_t n = static_cast<std::size_t>(std::min<uint64_t>(t - r, length));
            if (n == 0) {
                break;
            }
            copyOutOfRing(dst, data(view), r, n);
            if (readPos.compare_exchange_strong(r, r + n, std::memory_order_acq_rel)) {
                got = n;
                if (gaps) {
                    const auto start = static_cast<int64_t>(r);
                    if (gaps->lastEnd != -1 && gaps->lastEnd < start) {
                        gaps->skippedBytes += start - gaps->lastEnd;
                    }
                    gaps->lastEnd = start + static_cast<int64_t>(n);
                }
                break;
            }
            // The writer pushed this slot while we copied: the copy may be torn; try again.
        }
    }
    if (got < length && dst) {
        std::memset(dst + got, 0, length - got);
    }
    return got;
}

uint64_t SharedAudioBuffer::available(const void* view, int slot) {
    if (!isReaderSlot(slot)) {
        return 0;
    }
    const Header& h = hdr(view);
    const uint64_t t = shared(h.writePosition).load(std::memory_order_acquire);
    const uint64_t r = shared(h.readPositions[slot]).load(std::memory_order_acquire);
    return r > t ? 0 : t - r;
}

void SharedAudioBuffer::rewind(void* view, int slot, uint64_t bytes) {
    if (!isReaderSlot(slot)) {
        return;
    }
    Header& h = hdr(view);
    auto readPos = shared(h.readPositions[slot]);
    uint64_t r = readPos.load(std::memory_order_acquire);
    for (;;) {
        const uint64_t t = shared(h.writePosition).load(std::memory_order_acquire);
        // The oldest whole frame still in the ring; position 0 while less than a ring was ever
        // written.
        const uint64_t oldest = t > kRingDataSize ? frameCeil(t - kRingDataSize, frameBytes(h)) : 0;
        const uint64_t wanted = std::max(r - std::min(r, bytes), oldest);
        if (wanted >= r) {
            return;
        }
        if (readPos.compare_exchange_weak(r, wanted, std::memory_order_acq_rel)) {
            return;
        }
    }
}

bool SharedAudioBuffer::isKnownSampleRate(uint32_t rate) {
    switch (rate) {
    case 8000:
    case 11025:
    case 16000:
    case 22050:
    case 24000:
    case 32000:
    case 44100:
    case 48000:
    case 88200:
    case 96000:
    case 176400:
    case 192000:
    case 352800:
    case 384000:
        return true;
    default:
        return false;
    }
}

std::optional<RingFormat> SharedAudioBuffer::format(const void* view) {
    const Header& h = hdr(view);
    RingFormat f;
    f.sampleRate = shared(h.sampleRate).load(std::memory_order_acquire);
    f.channels = shared(h.channels).load(std::memory_order_acquire);
    if (!isKnownSampleRate(f.sampleRate) || f.channels < 1 || f.channels > kMaxRingChannels) {
        return std::nullopt;
    }
    return f;
}

// ---- Plain views ---------------------------------------------------------------------------------

uint32_t SharedAudioBuffer::version(const void* view) {
    return shared(hdr(view).version).load(std::memory_order_acquire);
}
uint32_t SharedAudioBuffer::heartbeat(const void* view) {
    return shared(hdr(view).heartbeat).load(std::memory_order_acquire);
}
uint32_t SharedAudioBuffer::streamCount(const void* view) {
    return shared(hdr(view).streamCount).load(std::memory_order_acquire);
}
uint32_t SharedAudioBuffer::slotMask(const void* view) {
    return shared(hdr(view).slotMask).load(std::memory_order_acquire);
}
uint64_t SharedAudioBuffer::writePosition(const void* view) {
    return shared(hdr(view).writePosition).load(std::memory_order_acquire);
}
uint64_t SharedAudioBuffer::readPosition(const void* view, int slot) {
    if (slot < 0 || slot >= kRingSlotCount) {
        return 0;
    }
    return shared(hdr(view).readPositions[slot]).load(std::memory_order_acquire);
}
uint16_t SharedAudioBuffer::leaseStampOf(const void* view, int slot) {
    if (slot < 0 || slot >= kRingSlotCount) {
        return 0;
    }
    return shared(hdr(view).leaseStamps[slot]).load(std::memory_order_acquire);
}

} // namespace kestrelux::ring
