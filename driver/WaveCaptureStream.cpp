/*
 * Fills a cyclic capture buffer from the device ring and tells the audio engine how far it has
 * got. Two paths feed it: timerTick has advance turn elapsed time into bytes, while pump takes
 * what the ring holds. Both go through fill, which reads, converts or mutes and moves the
 * position, and then through announce, which counts packets and sets events. streamLock_ covers
 * the byte clock and write offset, notificationLock_ the packet count and event slots, and the
 * mutex passive_ keeps state changes, pacing switches and ring retries apart. A client allocates
 * the buffer before RUN, and each RUN restarts position and packets at 0.
 */
#include "driver/WaveCaptureStream.h"

#include "driver/Adapter.h"
#include "platform/kernel/System.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <new>

namespace kestrelux::driver {

// ---- Sample conversion
// -------------------------------------------------------------------------------------

int32_t floatBitsToPcm32(uint32_t bits) {
    const uint32_t exponent = (bits >> 23) & 0xFFu;
    const uint32_t fraction = bits & 0x7FFFFFu;
    uint32_t magnitude;
    if (exponent == 0) {
        magnitude = 0; // zero and subnormals
    } else if (exponent == 0xFFu && fraction != 0) {
        return 0; // NaN carries no level: silence, not full scale
    } else if (exponent >= 127) {
        magnitude = 0x7FFFFFFFu; // |x| >= 1 and infinities
    } else {
        // With the implicit leading bit, |x| is m × 2^(exponent - 150), so |x| × 2^31 is m shifted
        // by exponent - 119. For 0.5 the exponent is 126 and m is 0x800000, which gives 0x800000
        // << 7 = 0x40000000.
        const uint64_t m = fraction | 0x800000u;
        if (exponent >= 119) {
            // The shift is at most 7 here and m is below 2^24, so the result stays below 2^31.
            magnitude = static_cast<uint32_t>(m << (exponent - 119));
        } else if (exponent >= 56) {
            // Adding half of the divisor before the shift rounds ties up in magnitude: 2^-32 has
            // exponent 95, and (2^23 + 2^23) >> 24 gives 1.
            magnitude = static_cast<uint32_t>((m + (uint64_t{1} << (118 - exponent))) >> (119 - exponent));
        } else {
            // Below exponent 56 the right shift would reach 64 bits, which is undefined; such
            // samples round to 0 anyway.
            magnitude = 0;
        }
    }
    // The sign is applied last, so both signs round alike. The magnitude never exceeds 0x7FFFFFFF,
    // so the negation cannot overflow.
    return (bits & 0x80000000u) != 0 ? -static_cast<int32_t>(magnitude) : static_cast<int32_t>(magnitude);
}

void convertFloatToPcm32InPlace(uint32_t* words, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        words[i] = static_cast<uint32_t>(floatBitsToPcm32(words[i]));
    }
}

// ---- Creation
// ------------------------------------------------------------------------------------------------

NTSTATUS WaveCaptureStream::create(IMiniportWaveRT* miniport, IPortWaveRTStream*,
                                   IMiniportWaveRTStream** stream) {
    if (!stream) {
        return STATUS_INVALID_PARAMETER;
    }
    *stream = nullptr;
    // This form of new reports a failed allocation as null, so the result is checked before use.
    auto* object = new (POOL_FLAG_NON_PAGED, kDriverPoolTag)
        WaveCaptureStream(miniport, identity::OwnerTrust::current());
    if (!object) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // The count starts at 0, so this takes the caller's reference. It also lets the failure path
    // below destroy the object through Release, which runs the full destructor.
    object->NonDelegatingAddRef();
    if (!object->initialized()) {
        object->NonDelegatingRelease();
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    *stream = static_cast<IMiniportWaveRTStreamNotification*>(object);
    return STATUS_SUCCESS;
}

WaveCaptureStream::WaveCaptureStream(IMiniportWaveRT* miniport, identity::OwnerTrust trust)
    : miniport_(miniport), reader_(kStreamBytesPerSecond, kStreamFrameBytes, trust) {
    if (miniport_) {
        miniport_->AddRef();
    }
    KeInitializeTimer(&timer_);
    KeInitializeDpc(&dpc_, &WaveCaptureStream::onTimer, this);
    KeInitializeSpinLock(&streamLock_);
    KeInitializeSpinLock(&notificationLock_);
    // A constructor cannot return a status: a failed allocation leaves workItem_ null, which
    // initialized() reports to create.
    workItem_ = IoAllocateWorkItem(nullptr);
}

WaveCaptureStream::~WaveCaptureStream() {
    // The timer goes first: once it is cancelled and its DPCs are flushed, no tick can touch the
    // buffer or the reader released below.
    stopTimer();
    if (workItem_) {
        IoFreeWorkItem(workItem_);
    }
    freeBuffer();
    reader_.close();
    if (miniport_) {
        miniport_->Release();
    }
}

// Each interface has its own base subobject, so the cast decides which vtable the caller gets. The
// plain stream IID is answered with the notification interface, which extends it. A successful
// query adds a reference that the caller must release.
NTSTATUS WaveCaptureStream::NonDelegatingQueryInterface(const Guid& iid, void** out) {
    if (!out) {
        return STATUS_INVALID_PARAMETER;
    }
    *out = nullptr;
    if (iid == IID_IUnknown) {
        *out = static_cast<INonDelegatingUnknown*>(this);
    } else if (iid == IID_IMiniportWaveRTStream || iid == IID_IMiniportWaveRTStreamNotification) {
        *out = static_cast<IMiniportWaveRTStreamNotification*>(this);
    } else if (iid == IID_IMiniportWaveRTInputStream) {
        *out = static_cast<IMiniportWaveRTInputStream*>(this);
    } else {
        return STATUS_INVALID_PARAMETER;
    }
    NonDelegatingAddRef();
    return STATUS_SUCCESS;
}

// ---- State
// ------------------------------------------------------------------------------------------------------

NTSTATUS WaveCaptureStream::SetFormat(const KSDATAFORMAT*) {
    // Any format is accepted unread: the byte clock and the conversion use the fixed stream
    // constants whatever is passed in.
    return STATUS_SUCCESS;
}

void WaveCaptureStream::armTimer() {
    // A negative due time is relative to now, in 100 ns units; the period argument is in
    // milliseconds, so 100,000 / 10,000 = 10.
    KeSetTimerEx(&timer_, -kTimerPeriod100ns, static_cast<int32_t>(kTimerPeriod100ns / 10'000), &dpc_);
    timerArmed_ = true;
}

// Must be called at passive level without streamLock_ held: the flush waits for queued DPCs, and a
// tick needs that lock to finish. Calling it with no timer armed does nothing.
void WaveCaptureStream::cancelTimer() {
    if (timerArmed_) {
        KeCancelTimer(&timer_);
        // Cancelling only stops future expirations; a DPC that is already queued would still run
        // without the flush.
        KeFlushQueuedDpcs(); // no tick runs after this
        timerArmed_ = false;
    }
}

void WaveCaptureStream::stopTimer() {
    cancelTimer();
    running_.store(false, std::memory_order_release);
    stalled_.store(false, std::memory_order_release);
}

void WaveCaptureStream::setPaced(bool paced) {
    // Holding the mutex for the whole switch keeps SetState from starting or stopping the timer
    // halfway through it.
    std::lock_guard passive(passive_);
    if (paced == paced_.load(std::memory_order_acquire)) {
        return;
    }
    if (running_.load(std::memory_order_acquire)) {
        if (paced) {
            cancelTimer();
        }
        // Either way the clock goes on from now: the pump's silence and the timer's ticks count
        // from the switch, never the time the other path already covered.
        KIRQL irql;
        KeAcquireSpinLock(&streamLock_, &irql);
        lastAdvance_ = KeQueryInterruptTime();
        lastAudio_ = lastAdvance_;
        remainder_ = 0;
        carry_ = 0;
        stalled_.store(false, std::memory_order_release);
        // Changed under streamLock_ together with the clock fields, so pump and GetPosition see
        // either the old path with the old clock or the new path with the new one.
        paced_.store(paced, std::memory_order_release);
        KeReleaseSpinLock(&streamLock_, irql);
        if (!paced) {
            armTimer();
        }
    } else {
        // A stopped stream only records the choice; the next RUN reads it to decide whether to arm
        // the timer.
        paced_.store(paced, std::memory_order_release);
    }
}

NTSTATUS WaveCaptureStream::SetState(KSSTATE state) {
    std::lock_guard passive(passive_);
    if (state == state_.load(std::memory_order_acquire)) {
        return STATUS_SUCCESS;
    }
    if (state == KSSTATE::Run) {
        KIRQL irql;
        KeAcquireSpinLock(&streamLock_, &irql);
        // This also applies when leaving Pause: RUN does not resume the old position. running_ is
        // still false here, so neither a tick nor pump advances the stream during the setup.
        delivered_.store(0, std::memory_order_release);
        firstAudio_.store(-1, std::memory_order_release);
        writeOffset_ = 0;
        KeReleaseSpinLock(&streamLock_, irql);

        // The reader is opened between the two locked sections, so this work is not done at the
        // raised IRQL of a spin lock.
        reader_.open();
        reader_.resync();
        reader_.countStream();

        KeAcquireSpinLock(&streamLock_, &irql);
        if (buffer_) {
            std::memset(buffer_, 0, bufferSize_);
        }
        // The clock starts after the reader is ready, so time spent opening it is not turned into
        // bytes.
        lastAdvance_ = KeQueryInterruptTime();
        lastAudio_ = lastAdvance_;
        remainder_ = 0;
        carry_ = 0;
        lastNotified_ = 0;
        ticks_ = 0;
        stalled_.store(false, std::memory_order_release);
        KeReleaseSpinLock(&streamLock_, irql);

        // Packet numbers start again with the position, so the engine's (packet mod count) × period
        // points at the half just filled.
        KeAcquireSpinLock(&notificationLock_, &irql);
        packets_ = 0;
        packetStamp_ = 0;
        KeReleaseSpinLock(&notificationLock_, irql);

        // Set only when buffer, clock and packets are all reset, and before the timer is armed,
        // because a tick that finds it false returns without doing anything.
        running_.store(true, std::memory_order_release);
        if (!paced_.load(std::memory_order_acquire)) {
            armTimer();
        }
    } else if (state == KSSTATE::Pause) {
        // A paused stream still has its recorder: it stays counted, so the daemon keeps the capture
        // warm and the next RUN plays the present at once instead of waiting for a capture to start.
        stopTimer();
        reader_.open();
        reader_.countStream();
    } else {
        stopTimer();
        reader_.uncountStream();
    }
    state_.store(state, std::memory_order_release);
    return STATUS_SUCCESS;
}

// ---- The byte clock
// -----------------------------------------------------------------------------------------------

void WaveCaptureStream::advance(int64_t now, Fill how) {
    // A time earlier than the last one counts as no time at all, so the position never moves
    // backwards.
    int64_t elapsed = now - lastAdvance_;
    if (elapsed < 0) {
        elapsed = 0;
    }
    lastAdvance_ = now;
    // Anything beyond a second is dropped below anyway; clamping first keeps the product in range.
    if (elapsed > 10'000'000) {
        elapsed = 10'000'000;
    }
    // Both leftovers are kept so that rounding never adds up to drift. For 100,100 units, x is
    // 38,438,400,000: 3843 whole bytes and remainder 8,400,000. Of these, 3840 bytes (480 frames)
    // are filled now and 3 wait in carry_ for the next call.
    const uint64_t x = static_cast<uint64_t>(elapsed) * kStreamBytesPerSecond + remainder_;
    remainder_ = static_cast<uint32_t>(x % 10'000'000);
    const uint64_t whole = x / 10'000'000 + carry_;
    uint64_t bytes = whole - whole % kStreamFrameBytes;
    carry_ = static_cast<uint32_t>(whole % kStreamFrameBytes);
    // After a long gap only 100 ms is filled and the rest is given up, leftovers included, so one
    // call's work stays bounded.
    if (bytes > kMaxBytesPerAdvance) {
        bytes = kMaxBytesPerAdvance;
        remainder_ = 0;
        carry_ = 0;
    }
    if (bytes != 0) {
        fill(static_cast<uint32_t>(bytes), how);
    }
}

// The caller holds streamLock_. Returns the bytes passed on, or 0 for silence, although silence
// moves the position too.
uint32_t WaveCaptureStream::fill(uint32_t count, Fill how) {
    if (!buffer_ || count == 0) {
        return 0;
    }
    if (count > bufferSize_) {
        count = bufferSize_;
    }
    // Splits the span where the buffer wraps: with size 4096, offset 4000 and count 200, 96 bytes
    // go to the end and 104 to the start, and the next offset is 104. Buffer size and counts are
    // multiples of 8, so no frame is split.
    const uint32_t first = count <= bufferSize_ - writeOffset_ ? count : bufferSize_ - writeOffset_;
    uint32_t second = count - first;
    uint8_t* a = buffer_ + writeOffset_;
    uint32_t gotFirst = 0;
    uint32_t gotSecond = 0;
    switch (how) {
    case Fill::Timer:
        // The count is not shortened to what the reader returns: on this path the position follows
        // the clock, not the ring.
        gotFirst = reader_.read(a, first);
        gotSecond = second != 0 ? reader_.read(buffer_, second) : 0;
        break;
    case Fill::Ring:
        // Only what the ring holds: the count shrinks to it.
        gotFirst = reader_.readAvailable(a, first);
        // The start of the buffer is tried only if the first part was filled completely; otherwise
        // a gap would be left in the middle of the audio.
        gotSecond = gotFirst == first && second != 0 ? reader_.readAvailable(buffer_, second) : 0;
        count = gotFirst + gotSecond;
        second = gotSecond;
        if (count == 0) {
            return 0;
        }
        break;
    case Fill::Silence:
        std::memset(a, 0, first);
        if (second != 0) {
            std::memset(buffer_, 0, second);
        }
        break;
    }
    // For a short ring read this is what was really read, because count and second have both been
    // reduced by now.
    const uint32_t firstBytes = count - second;
    if (firstAudio_.load(std::memory_order_relaxed) < 0 && (gotFirst != 0 || gotSecond != 0)) {
        // The reader starts at the front of a region once primed.
        const int64_t at = delivered_.load(std::memory_order_relaxed) + (gotFirst != 0 ? 0 : first);
        firstAudio_.store(at, std::memory_order_release);
    }
    // Muting comes after the read, so the ring is still drained and the position goes on; unmuting
    // continues with present audio, not a backlog.
    const bool muted = captureControls().muted();
    if (muted) {
        std::memset(a, 0, firstBytes);
        if (second != 0) {
            std::memset(buffer_, 0, second);
        }
    } else if (how != Fill::Silence) {
        convertFloatToPcm32InPlace(reinterpret_cast<uint32_t*>(a), firstBytes / 4);
        if (second != 0) {
            convertFloatToPcm32InPlace(reinterpret_cast<uint32_t*>(buffer_), second / 4);
        }
    }
    writeOffset_ = static_cast<uint32_t>((static_cast<uint64_t>(writeOffset_) + count) % bufferSize_);
    delivered_.fetch_add(count, std::memory_order_acq_rel);
    return how == Fill::Silence ? 0 : count;
}

void WaveCaptureStream::onTimer(KDPC*, void* context, void*, void*) {
    static_cast<WaveCaptureStream*>(context)->timerTick();
}

void WaveCaptureStream::timerTick() {
    if (!running_.load(std::memory_order_acquire) || paced_.load(std::memory_order_acquire)) {
        return;
    }
    KeAcquireSpinLockAtDpcLevel(&streamLock_);
    advance(KeQueryInterruptTime());
    const int64_t delivered = delivered_.load(std::memory_order_acquire);
    // ticks_ counts only ticks without a mapped ring, as the increment is skipped otherwise. Every
    // 100th such tick asks for a retry, which at 10 ms is one second.
    const bool retry = !reader_.mapped() && (ticks_++ % kRetryTicks) == kRetryTicks - 1;
    KeReleaseSpinLockFromDpcLevel(&streamLock_);

    if (retry && workItem_) {
        // The retry takes a mutex, which must not be waited on at DPC level, so it is handed to a
        // worker thread.
        IoQueueWorkItem(workItem_, &WaveCaptureStream::onRetryWork, WORK_QUEUE_TYPE::DelayedWorkQueue, this);
    }
    announce(delivered);
}

// Signals the registered events once per notification period the position passed. The events are
// set once the packet is counted and the lock released: the engine they wake asks for the packet at
// once (GetReadPacket), and a waker still holding the lock kept a woken real-time engine waiting on
// it. (An event unregistered meanwhile may be set once more: the host unregisters only after STOP,
// when no DPC runs.)
void WaveCaptureStream::announce(int64_t delivered) {
    // With a period of 0 the loop below would never end.
    if (period_ == 0) {
        return;
    }
    // Catches up one period at a time: with a period of 3840 and 8000 bytes delivered, two packets
    // are counted, lastNotified_ becomes 7680 and 320 bytes count towards the next.
    while (delivered - lastNotified_ >= static_cast<int64_t>(period_)) {
        lastNotified_ += period_;
        KEVENT* toSet[kNotificationSlots] = {};
        KIRQL irql;
        KeAcquireSpinLock(&notificationLock_, &irql);
        std::copy(std::begin(events_), std::end(events_), std::begin(toSet));
        // Stamp and count change under one lock, so GetReadPacket never pairs a packet with
        // another packet's time.
        packetStamp_ = static_cast<uint64_t>(KeQueryPerformanceCounter(nullptr));
        ++packets_;
        KeReleaseSpinLock(&notificationLock_, irql);
        for (KEVENT* event : toSet) {
            if (event) {
                KeSetEvent(event, 0, false);
            }
        }
    }
}

uint32_t WaveCaptureStream::pump(uint32_t most, int64_t silenceAfter100ns) {
    KIRQL irql;
    KeAcquireSpinLock(&streamLock_, &irql);
    // Checked under the lock because setPaced may have handed the stream back to the timer since
    // the caller last looked.
    if (!running_.load(std::memory_order_acquire) || !paced_.load(std::memory_order_acquire) || !buffer_) {
        KeReleaseSpinLock(&streamLock_, irql);
        return 0;
    }
    most = std::min(most, bufferSize_);
    // Rounds down to whole frames, so 100 becomes 96.
    most -= most % kStreamFrameBytes;
    const int64_t now = KeQueryInterruptTime();
    const uint32_t got = fill(most, Fill::Ring);
    // Audio ends a stall at once. Otherwise the first call past the limit only marks the stall and
    // starts the clock, and later calls pass on silence for the time since the previous one. With
    // a limit of 500,000, the call at 50 ms adds nothing and one 10 ms later adds 3840 bytes.
    if (got != 0) {
        lastAudio_ = now;
        stalled_.store(false, std::memory_order_release);
    } else if (silenceAfter100ns >= 0 && !stalled_.load(std::memory_order_relaxed) &&
               now - lastAudio_ >= silenceAfter100ns) {
        // The writer is away: silence from now on, by the clock (none for the wait itself, which
        // the recorder did not hear as a gap: the pipe source has no clock).
        stalled_.store(true, std::memory_order_release);
        reader_.noteStall();
        lastAdvance_ = now;
        remainder_ = 0;
        carry_ = 0;
    } else if (stalled_.load(std::memory_order_relaxed) && silenceAfter100ns >= 0) {
        advance(now, Fill::Silence);
    }
    const int64_t delivered = delivered_.load(std::memory_order_acquire);
    KeReleaseSpinLock(&streamLock_, irql);
    announce(delivered);
    return got;
}

void WaveCaptureStream::onRetryWork(DEVICE_OBJECT*, void* context) {
    auto* self = static_cast<WaveCaptureStream*>(context);
    std::lock_guard passive(self->passive_);
    // The stream may have stopped between queuing and running; passive_ keeps SetState from
    // changing that during the retry.
    if (self->running_.load(std::memory_order_acquire)) {
        self->reader_.retryOpen();
    }
}

NTSTATUS WaveCaptureStream::GetPosition(KSAUDIO_POSITION* position) {
    if (!position) {
        return STATUS_INVALID_PARAMETER;
    }
    KIRQL irql;
    KeAcquireSpinLock(&streamLock_, &irql);
    if (running_.load(std::memory_order_acquire) && !paced_.load(std::memory_order_acquire)) {
        // On the timer path the buffer is first filled up to this moment, so the position is finer
        // than the 10 ms tick. Events are left to the next tick, which announces any period passed
        // here. A paced stream moves only through pump.
        advance(KeQueryInterruptTime());
    }
    const int64_t delivered = delivered_.load(std::memory_order_acquire);
    // The position is an offset into the cyclic buffer: 400,000 bytes delivered into 385,024 gives
    // 14,976.
    const uint64_t at = bufferSize_ == 0 ? 0 : static_cast<uint64_t>(delivered) % bufferSize_;
    KeReleaseSpinLock(&streamLock_, irql);
    position->PlayOffset = at;
    position->WriteOffset = at;
    return STATUS_SUCCESS;
}

// ---- Buffer
// ------------------------------------------------------------------------------------------------------

void WaveCaptureStream::freeBuffer() {
    // Having no buffer is fine, so the destructor and AllocateAudioBuffer can call this
    // unconditionally.
    if (!mdl_) {
        return;
    }
    MmUnmapLockedPages(buffer_, mdl_);
    MmFreePagesFromMdl(mdl_);
    // MmFreePagesFromMdl frees the pages but not the MDL that describes them, which needs its own
    // release.
    IoFreeMdl(mdl_);
    KIRQL irql;
    KeAcquireSpinLock(&streamLock_, &irql);
    mdl_ = nullptr;
    buffer_ = nullptr;
    bufferSize_ = 0;
    writeOffset_ = 0;
    KeReleaseSpinLock(&streamLock_, irql);
}

NTSTATUS WaveCaptureStream::AllocateAudioBuffer(uint32_t requestedSize, MDL** audioBufferMdl,
                                                uint32_t* actualSize, uint32_t* offsetFromFirstPage,
                                                MEMORY_CACHING_TYPE* cacheType) {
    if (!audioBufferMdl || !actualSize || !offsetFromFirstPage || !cacheType) {
        return STATUS_INVALID_PARAMETER;
    }
    *audioBufferMdl = nullptr;
    *actualSize = 0;
    *offsetFromFirstPage = 0;
    *cacheType = MEMORY_CACHING_TYPE::MmCached;
    // A stream has at most one buffer; the old one is gone even if the allocation below fails.
    freeBuffer();
    if (requestedSize == 0) {
        return STATUS_UNSUCCESSFUL;
    }
    // Rounds up to whole pages: with 4096-byte pages, 5000 becomes 8192. The 64-bit sum cannot
    // overflow for large requests. The size may then be capped, so callers must use *actualSize.
    uint64_t size = (static_cast<uint64_t>(requestedSize) + kPageSize - 1) / kPageSize * kPageSize;
    if (size > kMaxBufferBytes) {
        size = kMaxBufferBytes;
    }
    const PHYSICAL_ADDRESS low{0};
    const PHYSICAL_ADDRESS high{-1};
    const PHYSICAL_ADDRESS skip{0};
    // The flag makes this all or nothing: a partial allocation would give an MDL shorter than
    // size.
    MDL* mdl = MmAllocatePagesForMdlEx(low, high, skip, size, MEMORY_CACHING_TYPE::MmCached,
                                       MM_ALLOCATE_FULLY_REQUIRED);
    if (!mdl) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    void* mapping = MmMapLockedPagesSpecifyCache(
        mdl, KPROCESSOR_MODE::KernelMode, MEMORY_CACHING_TYPE::MmCached, nullptr, false,
        static_cast<uint32_t>(MM_PAGE_PRIORITY::NormalPagePriority) | MdlMappingNoExecute);
    if (!mapping) {
        MmFreePagesFromMdl(mdl);
        IoFreeMdl(mdl);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    std::memset(mapping, 0, size);
    KIRQL irql;
    KeAcquireSpinLock(&streamLock_, &irql);
    mdl_ = mdl;
    buffer_ = static_cast<uint8_t*>(mapping);
    bufferSize_ = static_cast<uint32_t>(size);
    writeOffset_ = 0;
    KeReleaseSpinLock(&streamLock_, irql);
    *audioBufferMdl = mdl;
    *actualSize = static_cast<uint32_t>(size);
    return STATUS_SUCCESS;
}

void WaveCaptureStream::FreeAudioBuffer(MDL* audioBufferMdl, uint32_t) {
    // An MDL that is not the current buffer's is ignored, so a late free of an old buffer cannot
    // release its successor.
    if (audioBufferMdl && audioBufferMdl == mdl_) {
        freeBuffer();
    }
}

void WaveCaptureStream::GetHWLatency(KSRTAUDIO_HWLATENCY* latency) {
    if (latency) {
        *latency = KSRTAUDIO_HWLATENCY{0, 0, 0};
    }
}

NTSTATUS WaveCaptureStream::GetPositionRegister(KSRTAUDIO_HWREGISTER*) {
    return STATUS_NOT_SUPPORTED;
}
NTSTATUS WaveCaptureStream::GetClockRegister(KSRTAUDIO_HWREGISTER*) {
    return STATUS_NOT_SUPPORTED;
}

NTSTATUS WaveCaptureStream::AllocateBufferWithNotification(uint32_t notificationCount, uint32_t requestedSize,
                                                           MDL** audioBufferMdl, uint32_t* actualSize,
                                                           uint32_t* offsetFromFirstPage,
                                                           MEMORY_CACHING_TYPE* cacheType) {
    const NTSTATUS status =
        AllocateAudioBuffer(requestedSize, audioBufferMdl, actualSize, offsetFromFirstPage, cacheType);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    uint32_t period = notificationCount == 0 ? bufferSize_ : bufferSize_ / notificationCount;
    // With more notifications than frames, the whole buffer becomes one period.
    if (period < kStreamFrameBytes) {
        period = bufferSize_;
    } else {
        period -= period % kStreamFrameBytes;
        if (notificationCount > 1 && period * notificationCount != bufferSize_) {
            // The engine reads packet n at (n mod count) × period: the buffer it sees must be exactly
            // count periods, or packets drift against the position at every wrap.
            KIRQL irql;
            KeAcquireSpinLock(&streamLock_, &irql);
            // Only the cyclic length shrinks; pages and mapping keep their full size. For 8192
            // bytes and 3 notifications, 2730 is cut to 2728 and the buffer wraps at 8184.
            bufferSize_ = period * notificationCount;
            KeReleaseSpinLock(&streamLock_, irql);
            *actualSize = bufferSize_;
        }
    }
    period_ = period;
    return STATUS_SUCCESS;
}

void WaveCaptureStream::FreeBufferWithNotification(MDL* audioBufferMdl, uint32_t bufferSize) {
    period_ = 0;
    FreeAudioBuffer(audioBufferMdl, bufferSize);
}

// ---- Notifications
// --------------------------------------------------------------------------------------------------

NTSTATUS WaveCaptureStream::RegisterNotificationEvent(KEVENT* event) {
    if (!event) {
        return STATUS_INVALID_PARAMETER;
    }
    KIRQL irql;
    KeAcquireSpinLock(&notificationLock_, &irql);
    NTSTATUS status = STATUS_INSUFFICIENT_RESOURCES;
    for (KEVENT*& slot : events_) {
        if (!slot) {
            slot = event;
            status = STATUS_SUCCESS;
            break;
        }
    }
    KeReleaseSpinLock(&notificationLock_, irql);
    return status;
}

NTSTATUS WaveCaptureStream::UnregisterNotificationEvent(KEVENT* event) {
    KIRQL irql;
    KeAcquireSpinLock(&notificationLock_, &irql);
    NTSTATUS status = STATUS_NOT_FOUND;
    for (KEVENT*& slot : events_) {
        // The null check matters: a null event would otherwise match an empty slot and report
        // success.
        if (event && slot == event) {
            slot = nullptr;
            status = STATUS_SUCCESS;
            break;
        }
    }
    KeReleaseSpinLock(&notificationLock_, irql);
    return status;
}

// Reports only the newest complete packet, numbered from 0: after three packets it returns 2. A
// caller that falls behind sees the number jump. Before the first period has passed, it returns
// STATUS_DEVICE_NOT_READY.
NTSTATUS WaveCaptureStream::GetReadPacket(uint32_t* packetNumber, uint32_t* flags,
                                          uint64_t* performanceCounterValue, bool* moreData) {
    if (!packetNumber || !flags || !performanceCounterValue || !moreData) {
        return STATUS_INVALID_PARAMETER;
    }
    *flags = 0;
    *moreData = false;
    KIRQL irql;
    KeAcquireSpinLock(&notificationLock_, &irql);
    const uint64_t count = packets_;
    const uint64_t stamp = packetStamp_;
    KeReleaseSpinLock(&notificationLock_, irql);
    if (count > 0) {
        *packetNumber = static_cast<uint32_t>(count - 1);
        *performanceCounterValue = stamp;
        return STATUS_SUCCESS;
    }
    *packetNumber = 0;
    *performanceCounterValue = 0;
    return STATUS_DEVICE_NOT_READY;
}

void useWaveCaptureStream() {
    setWaveStreamFactory(&WaveCaptureStream::create);
}

} // namespace kestrelux::driver
