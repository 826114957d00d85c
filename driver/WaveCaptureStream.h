#pragma once
// The capture stream of the WaveCapture filter's pin 1. It owns the cyclic buffer the audio engine
// reads; while it runs, a 10 ms periodic timer turns the elapsed interrupt time into whole 8-byte
// frames at 48 000 frames per second, fills that many bytes from the device ring (32-bit float
// stereo), converts them in place to 32-bit integer PCM and signals the registered notification
// events once per notification period. Position and packets follow from the same byte clock. The
// stream is counted in the ring while it runs and while it is paused (its recorder is still there:
// the capture stays warm for it); STOP and ACQUIRE uncount it.
//
// Paced (`setPaced`): no timer runs. The host's engine thread sleeps on the ring until the daemon
// writes (`waitForRingWrite`) and then pumps what was written into the buffer (`pump`): converted,
// counted in the position and announced in packets as the timer would, but as soon as it is
// written and as much as was written. PulseAudio's pipe source has no clock of its own and follows
// its writer, so the stream needs no cushion then, nor any drift control. When the writer stays away
// longer than the host allows, the pump passes on silence by the clock from then on, so a recorder's
// time goes on; the timer's path is the fallback where the ring does not signal.
//
// The DPC path (onTimer, advance, fill, the ring read and the conversion, and the pump) allocates
// nothing, never waits and uses integers only. While it runs without a ring it asks a passive-level work item
// to retry the ring about once a second.

#include "driver/DeviceRingReader.h"
#include "driver/UnknownBase.h"
#include "platform/kernel/Timing.h"

#include <cstddef>
#include <cstdint>
#include <mutex>

namespace kestrelux::driver {

inline constexpr uint32_t kStreamBytesPerSecond = 384'000;
inline constexpr uint32_t kStreamFrameBytes = 8;
inline constexpr uint32_t kMaxBufferBytes = 385'024;    // one second, rounded up to a page
inline constexpr uint32_t kMaxBytesPerAdvance = 38'400; // 100 ms
inline constexpr int64_t kTimerPeriod100ns = 100'000;   // 10 ms
inline constexpr uint32_t kNotificationSlots = 4;
inline constexpr uint32_t kRetryTicks = 100; // ticks between ring retries while unmapped

// One IEEE single-precision sample (its bit pattern) as 32-bit integer PCM: the sample times 2^31,
// rounded to nearest with ties away from zero; magnitudes of 1.0 and more and infinities saturate to
// +-0x7FFFFFFF, a NaN gives 0, zero and subnormals give 0. Never 0x80000000. Integers only.
int32_t floatBitsToPcm32(uint32_t bits);
// The same over `count` words in place.
void convertFloatToPcm32InPlace(uint32_t* words, std::size_t count);

class WaveCaptureStream final : public UnknownBase,
                                public IMiniportWaveRTStreamNotification,
                                public IMiniportWaveRTInputStream {
public:
    // NewStream's factory: a stream for `miniport` (referenced), or a failure status.
    static NTSTATUS create(IMiniportWaveRT* miniport, IPortWaveRTStream* portStream,
                           IMiniportWaveRTStream** stream);

    WaveCaptureStream(IMiniportWaveRT* miniport, identity::OwnerTrust trust);
    ~WaveCaptureStream() override;

    NTSTATUS QueryInterface(const Guid& iid, void** out) override {
        return outer()->NonDelegatingQueryInterface(iid, out);
    }
    uint32_t AddRef() override { return outer()->NonDelegatingAddRef(); }
    uint32_t Release() override { return outer()->NonDelegatingRelease(); }
    NTSTATUS NonDelegatingQueryInterface(const Guid& iid, void** out) override;

    // IMiniportWaveRTStream
    NTSTATUS SetFormat(const KSDATAFORMAT* format) override;
    NTSTATUS SetState(KSSTATE state) override;
    NTSTATUS GetPosition(KSAUDIO_POSITION* position) override;
    NTSTATUS AllocateAudioBuffer(uint32_t requestedSize, MDL** audioBufferMdl, uint32_t* actualSize,
                                 uint32_t* offsetFromFirstPage, MEMORY_CACHING_TYPE* cacheType) override;
    void FreeAudioBuffer(MDL* audioBufferMdl, uint32_t bufferSize) override;
    void GetHWLatency(KSRTAUDIO_HWLATENCY* latency) override;
    NTSTATUS GetPositionRegister(KSRTAUDIO_HWREGISTER* reg) override;
    NTSTATUS GetClockRegister(KSRTAUDIO_HWREGISTER* reg) override;
    // IMiniportWaveRTStreamNotification
    NTSTATUS AllocateBufferWithNotification(uint32_t notificationCount, uint32_t requestedSize,
                                            MDL** audioBufferMdl, uint32_t* actualSize,
                                            uint32_t* offsetFromFirstPage,
                                            MEMORY_CACHING_TYPE* cacheType) override;
    void FreeBufferWithNotification(MDL* audioBufferMdl, uint32_t bufferSize) override;
    NTSTATUS RegisterNotificationEvent(KEVENT* event) override;
    NTSTATUS UnregisterNotificationEvent(KEVENT* event) override;
    // IMiniportWaveRTInputStream
    NTSTATUS GetReadPacket(uint32_t* packetNumber, uint32_t* flags, uint64_t* performanceCounterValue,
                           bool* moreData) override;

    // For the host and tests.
    KSSTATE state() const { return state_.load(std::memory_order_acquire); }
    const uint8_t* buffer() const { return buffer_; }
    uint32_t bufferSize() const { return bufferSize_; }
    uint32_t notificationPeriod() const { return period_; }
    int64_t bytesDelivered() const { return delivered_.load(std::memory_order_acquire); }
    // Where in the delivered bytes the first audio from the ring lies since the last RUN (-1: none
    // yet). Before it, the buffer holds the silence of a stream waiting for its first audio.
    int64_t firstAudioPosition() const { return firstAudio_.load(std::memory_order_acquire); }
    DeviceRingReader& reader() { return reader_; }
    bool initialized() const { return workItem_ != nullptr; }

    // ---- Paced delivery (the host's engine thread, passive level) -------------------------------
    // Paced or on the timer; may change while running (the timer stops or starts where the position
    // stands). A stream starts on the timer.
    void setPaced(bool paced);
    bool paced() const { return paced_.load(std::memory_order_acquire); }
    // Sleeps until the daemon writes beyond what the stream took, at most `timeout100ns`.
    ring::WriteWait waitForRingWrite(int64_t timeout100ns) { return reader_.waitForWrite(timeout100ns); }
    // While running paced: passes on what waits in the ring, at most `most` bytes, and returns the
    // bytes of audio passed on. When none came, `silenceAfter100ns` >= 0 and nothing has come for
    // that long, the writer is taken to be away (counted as the reader's underrun) and silence is
    // passed on by the clock from then until audio comes again; < 0 never passes on silence.
    uint32_t pump(uint32_t most, int64_t silenceAfter100ns);
    // Whether the last pumps passed on silence for a writer that stayed away.
    bool stalled() const { return stalled_.load(std::memory_order_acquire); }

private:
    static void onTimer(KDPC* dpc, void* context, void* argument1, void* argument2);
    static void onRetryWork(DEVICE_OBJECT* device, void* context);
    void timerTick();
    enum class Fill { Timer, Ring, Silence };
    void advance(int64_t now, Fill how = Fill::Timer);
    uint32_t fill(uint32_t count, Fill how = Fill::Timer);
    void announce(int64_t delivered);
    void armTimer();
    void cancelTimer();
    void stopTimer();
    void freeBuffer();

    IMiniportWaveRT* miniport_ = nullptr;
    uint32_t pin_ = 1;
    bool capture_ = true;

    MDL* mdl_ = nullptr;
    uint8_t* buffer_ = nullptr;
    uint32_t bufferSize_ = 0;

    std::atomic<int64_t> delivered_{0};
    std::atomic<int64_t> firstAudio_{-1};
    uint32_t writeOffset_ = 0;

    KTIMER timer_{};
    KDPC dpc_{};
    std::atomic<bool> running_{false};
    std::atomic<bool> paced_{false};
    std::atomic<bool> stalled_{false};
    bool timerArmed_ = false;
    int64_t lastAudio_ = 0; // when the pump last passed on audio
    uint32_t ticks_ = 0;
    IO_WORKITEM* workItem_ = nullptr;

    int64_t lastAdvance_ = 0;
    uint32_t remainder_ = 0;
    uint32_t carry_ = 0;
    KSPIN_LOCK streamLock_{};

    uint32_t period_ = 0;
    int64_t lastNotified_ = 0;
    uint64_t packets_ = 0;
    uint64_t packetStamp_ = 0;
    KSPIN_LOCK notificationLock_{};
    KEVENT* events_[kNotificationSlots] = {};

    std::atomic<KSSTATE> state_{KSSTATE::Stop};
    std::mutex passive_; // SetState against the retry work item
    DeviceRingReader reader_;
};

// Makes NewStream create WaveCaptureStream (the host and tests install it before loading the driver).
void useWaveCaptureStream();

} // namespace kestrelux::driver
