#pragma once
// The shared audio ring: one writer (the daemon's capture pipeline), up to sixteen readers in other
// processes, no locks. A section of 0xC0100 bytes: a 256-byte header followed by 0xC0000 bytes of
// interleaved 32-bit float frames. Byte position p of the stream lies at data offset p mod 0xC0000.
//
// Readers claim one of the slots 1 to 15 by compare-and-swap on the slot mask; slot 0 belongs to the
// virtual input device, whose bit the daemon keeps set. Each slot has a read position and a lease
// stamp (wall-clock seconds modulo 65536) that its reader refreshes while it reads; a slot whose
// stamp is more than 60 s old may be taken over. The writer never waits for a reader: a reader that
// falls more than a ring behind has its position pushed forward and loses the oldest audio. A pushed
// or lapped reader always lands on a whole frame of the ring's current format (the data area is not a
// whole number of frames for every channel count), so it never resumes mid-frame.
//
// Every shared word is accessed through std::atomic_ref on the mapped header, because the other
// parties are other processes. The writer publishes the write position with release ordering after
// copying the data; readers load it with acquire ordering before they copy.
//
// A reader need not poll: after each write (and each reset of the positions) the writer adds one to
// the write signal, and when the sleeper count says a reader sleeps on that word, wakes it (a futex on
// the shared mapping, so across processes). While nobody sleeps a write costs no system call. Both
// words lie in what older builds left reserved and zero: a reader of an older build never looks at
// them, and a writer of an older build never moves the signal, which a sleeping reader notices as a
// write it was not woken for (`WriteWait::Unsignalled`).

#include "base/os/Clock.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace kestrelux::ring {

inline constexpr std::size_t kRingHeaderSize = 256;
inline constexpr std::size_t kRingDataSize = 0xC0000;
inline constexpr std::size_t kRingSectionSize = kRingHeaderSize + kRingDataSize; // 0xC0100 = 786688
inline constexpr uint32_t kRingVersion = 6;
inline constexpr int kRingSlotCount = 16;
inline constexpr int kFirstReaderSlot = 1;
inline constexpr int kLastReaderSlot = 15;
inline constexpr int kDriverSlot = 0;
// A lease older than this (in seconds) may be taken over.
inline constexpr unsigned kLeaseTimeoutSeconds = 60;
// Formats a reader accepts from a header before sizing anything with them.
inline constexpr uint32_t kMaxRingChannels = 32;

struct SharedAudioBufferHeader {
    uint32_t version;                     // 6
    uint32_t heartbeat;                   // +1 about once a second while the daemon runs
    uint32_t sampleRate;                  // Hz; 0 while no capture writes
    uint32_t channels;                    // 0 while no capture writes
    uint32_t streamCount;                 // running streams of the virtual input device on this ring
    uint32_t slotMask;                    // bit i set while slot i is in use
    uint64_t reserved0;                   // set to 0 whenever the write position is reset
    uint16_t leaseStamps[kRingSlotCount]; // seconds (UTC) modulo 65536; 0 = no lease
    uint64_t writePosition;               // bytes written since the last reset
    uint32_t writeSignal;                 // +1 after every write and every reset of the positions
    uint32_t sleepers;                    // readers asleep on writeSignal (woken by the writer)
    uint8_t reserved1[48];
    uint64_t readPositions[kRingSlotCount];
};
static_assert(sizeof(SharedAudioBufferHeader) == kRingHeaderSize);
static_assert(offsetof(SharedAudioBufferHeader, version) == 0);
static_assert(offsetof(SharedAudioBufferHeader, heartbeat) == 4);
static_assert(offsetof(SharedAudioBufferHeader, sampleRate) == 8);
static_assert(offsetof(SharedAudioBufferHeader, channels) == 12);
static_assert(offsetof(SharedAudioBufferHeader, streamCount) == 16);
static_assert(offsetof(SharedAudioBufferHeader, slotMask) == 20);
static_assert(offsetof(SharedAudioBufferHeader, reserved0) == 24);
static_assert(offsetof(SharedAudioBufferHeader, leaseStamps) == 32);
static_assert(offsetof(SharedAudioBufferHeader, writePosition) == 64);
static_assert(offsetof(SharedAudioBufferHeader, writeSignal) == 72);
static_assert(offsetof(SharedAudioBufferHeader, sleepers) == 76);
static_assert(offsetof(SharedAudioBufferHeader, reserved1) == 80);
static_assert(offsetof(SharedAudioBufferHeader, readPositions) == 128);
static_assert(kRingSectionSize == 0xC0100);
// The mapping is page-aligned, so every field sits at its natural alignment, which is all that
// atomic_ref asks of these types here.
static_assert(std::atomic_ref<uint64_t>::required_alignment <= 8);
static_assert(std::atomic_ref<uint32_t>::required_alignment <= 4);
static_assert(std::atomic_ref<uint16_t>::required_alignment <= 2);
static_assert(std::atomic_ref<uint64_t>::is_always_lock_free, "cross-process atomics must be lock-free");
static_assert(std::atomic_ref<uint32_t>::is_always_lock_free, "cross-process atomics must be lock-free");
static_assert(std::atomic_ref<uint16_t>::is_always_lock_free, "cross-process atomics must be lock-free");

// The format of the data, as a reader may use it.
struct RingFormat {
    uint32_t sampleRate = 0;
    uint32_t channels = 0;
    uint32_t bytesPerFrame() const { return channels * 4; }
    bool operator==(const RingFormat&) const = default;
};

// Audio a reader lost between reads: the end position of the last read (-1 before the first) and the
// bytes skipped since.
struct GapTracker {
    int64_t lastEnd = -1;
    int64_t skippedBytes = 0;
};

// How a wait for the writer ended (`SharedAudioBuffer::waitForWrite`).
enum class WriteWait {
    Ready,       // the write position had already moved: nothing slept
    Woken,       // the writer wrote (or reset) and signalled it
    Unsignalled, // the position moved while the signal did not: a writer that does not signal
    TimedOut,    // nothing written in the time given
    Failed,      // this mapping cannot be slept on: nothing slept, the caller waits another way
};

// The wall clock that stamps leases in every process.
const os::IClock& ringLeaseClock();

class SharedAudioBuffer {
public:
    // ---- Daemon ----------------------------------------------------------------------------------
    // A fresh header: version 6, slot mask 1, everything else 0, the data area zero.
    static void initHeader(void* view);
    // A header that outlived its daemon: version 6; rate, channels, the reserved word, the write
    // position and every read position 0; bit 0 of the mask set. Heartbeat, stream count, the other
    // mask bits and the lease stamps are kept: readers still hold the section.
    static void resetForReopen(void* view);
    // A reset while the daemon runs: write position, reserved word, read positions, rate and channel
    // count 0. Version, heartbeat, stream count, mask and stamps stay.
    static void resetPositions(void* view);
    static void setFormat(void* view, uint32_t sampleRate, uint32_t channels);
    // Adds one to the heartbeat; returns the new value.
    static uint32_t beatHeartbeat(void* view);

    // ---- Writer ----------------------------------------------------------------------------------
    // Appends `length` bytes. 0 or more than 0xC0000 bytes write nothing (false). Readers that would
    // be overrun are pushed forward first, to the first whole frame that survives the write, so they
    // lose the oldest frames, never a torn block. The writer writes whole frames only.
    static bool write(void* view, const void* bytes, std::size_t length);

    // ---- Waiting for the writer ------------------------------------------------------------------
    // Sleeps until the write position is no longer `position` (a write or a reset), at most
    // `timeoutNs`. The reader counts itself among the sleepers while it sleeps, so the writer wakes it.
    // Any reader may call it, from any thread; it claims nothing.
    static WriteWait waitForWrite(void* view, uint64_t position, int64_t timeoutNs);
    static uint32_t writeSignal(const void* view);
    static uint32_t sleepers(const void* view);

    // ---- Readers ---------------------------------------------------------------------------------
    // Claims the lowest free slot of 1 to 15, else takes over a slot whose lease is more than 60 s
    // old; the slot starts at the newest audio. Returns the slot, or -1 when none can be had.
    static int claimConsumerSlot(void* view, const os::IClock& clock = ringLeaseClock());
    // Gives the slot in `slot` back and sets `slot` to -1; harmless when it holds no slot.
    static void releaseConsumerSlot(void* view, std::atomic<int>& slot);
    // Stamps the slot's lease with the current time. Slots outside 1 to 15 are ignored.
    static void refreshLease(void* view, int slot, const os::IClock& clock = ringLeaseClock());
    // Copies at most `length` bytes of the slot's unread audio into `destination` and advances the
    // slot; the rest of `destination` is zero-filled. Returns the bytes copied; 0 for a slot outside
    // 1 to 15 (a failed claim included), for nothing to read, or when the writer kept overtaking.
    static std::size_t readSlot(void* view, int slot, void* destination, std::size_t length,
                                GapTracker* gaps = nullptr);
    // Unread bytes of the slot (0 for a slot outside 1 to 15 or a position beyond the writer's).
    static uint64_t available(const void* view, int slot);
    // Moves the slot back by up to `bytes` (whole frames are the caller's to ask for), never before
    // the oldest whole frame still in the ring nor before position 0.
    static void rewind(void* view, int slot, uint64_t bytes);

    // The header's format when it is one a reader can use: a known rate and 1 to 32 channels.
    static std::optional<RingFormat> format(const void* view);
    static bool isKnownSampleRate(uint32_t rate);

    // ---- Lease arithmetic ------------------------------------------------------------------------
    // The clock's whole seconds modulo 65536, never 0 (0 means "no lease", so it is stored as 1).
    static uint16_t leaseStamp(const os::IClock& clock);
    // Seconds from `stamp` to `now`, modulo 65536.
    static uint16_t leaseAge(uint16_t stamp, uint16_t now) { return static_cast<uint16_t>(now - stamp); }

    // ---- Plain views of the header (for status, tests and tools) ---------------------------------
    static SharedAudioBufferHeader* header(void* view) { return static_cast<SharedAudioBufferHeader*>(view); }
    static const SharedAudioBufferHeader* header(const void* view) {
        return static_cast<const SharedAudioBufferHeader*>(view);
    }
    static uint8_t* data(void* view) { return static_cast<uint8_t*>(view) + kRingHeaderSize; }
    static uint32_t version(const void* view);
    static uint32_t heartbeat(const void* view);
    static uint32_t streamCount(const void* view);
    static uint32_t slotMask(const void* view);
    static uint64_t writePosition(const void* view);
    static uint64_t readPosition(const void* view, int slot);
    static uint16_t leaseStampOf(const void* view, int slot);
};

} // namespace kestrelux::ring
