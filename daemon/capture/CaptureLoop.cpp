#include "daemon/capture/CaptureLoop.h"

#include "base/log/Log.h"

#include <cstring>

namespace kestrelux::daemon {

std::unique_ptr<audio::IThreadPriorityScope> raiseCaptureThreadPriority(audio::IAudioSystem& audio,
                                                                        const char* who) {
    try {
        auto raised = audio.enterRealtimePriority();
        if (raised.ok()) {
            SPDLOG_INFO("{}: capture thread joined MMCSS 'Pro Audio' (critical)", who);
            return std::move(raised.value());
        }
        SPDLOG_WARN(
            "{}: AvSetMmThreadCharacteristics failed (0x{:08x}) — capture thread stays at normal priority",
            who, audio::code(raised.error()));
    } catch (const std::exception& e) {
        SPDLOG_WARN("{}: AvSetMmThreadCharacteristics failed ({}) — capture thread stays at normal priority",
                    who, e.what());
    } catch (...) {
        SPDLOG_WARN("{}: AvSetMmThreadCharacteristics failed — capture thread stays at normal priority", who);
    }
    return nullptr;
}

void CaptureLoop::prepare(uint32_t sampleRate, uint32_t capturedBytesPerFrame, uint32_t outputBytesPerFrame,
                          bool fillUnflaggedGaps, int64_t maxGap) {
    latch_.reset(sampleRate, fillUnflaggedGaps, maxGap);
    capturedBytesPerFrame_ = capturedBytesPerFrame;
    outputBytesPerFrame_ = outputBytesPerFrame;
    silence_.prepare(sampleRate, outputBytesPerFrame);
    // One second of output covers the engine's whole buffer; larger packets grow it once.
    out_.reserve(static_cast<size_t>(sampleRate) * outputBytesPerFrame);
}

void CaptureLoop::drain(audio::ICaptureStream& stream, dsp::IMediaSink* sink, const os::IClock& clock) {
    for (;;) {
        const auto size = stream.nextPacketSize();
        if (!size.ok()) {
            family_.fail(CaptureStep::NextPacketSize, size.error(), sink != nullptr);
        }
        if (size.value() == 0) {
            return;
        }
        audio::CaptureBuffer b;
        if (const audio::Errc e = stream.getBuffer(b); e != audio::Errc::Ok) {
            family_.fail(CaptureStep::GetBuffer, e, sink != nullptr);
        }
        if (b.frames == 0) {
            stream.releaseBuffer(0);
            return;
        }
        const int64_t now = clock.now100ns();
        family_.beforeValidate(b, now, latch_.expectedNext == 0);
        const bool discontinuity = (b.flags & audio::bufferflag::DataDiscontinuity) != 0;
        const dsp::LatchResult r = latch_.validate(b.timestamp, b.frames, discontinuity,
                                                   (b.flags & audio::bufferflag::TimestampError) != 0, now);
        if (r.reason) {
            family_.onAnomaly(r, b.timestamp, now);
        }
        if (!sink) {
            if (const audio::Errc e = stream.releaseBuffer(b.frames); e != audio::Errc::Ok) {
                family_.fail(CaptureStep::ReleaseBuffer, e, false);
            }
            continue;
        }
        if (r.gapFrames > 0) {
            family_.onHole(r, discontinuity);
            silence_.push(*sink, family_.adjustTimestamp(r.gapStart), r.gapFrames);
        }
        const uint32_t keep = b.frames - r.trimFrames;
        const size_t bytes = static_cast<size_t>(keep) * outputBytesPerFrame_;
        out_.resize(bytes);
        if ((b.flags & audio::bufferflag::Silent) || b.data == nullptr) {
            std::memset(out_.data(), 0, bytes);
        } else {
            family_.convert(b.data + static_cast<size_t>(r.trimFrames) * capturedBytesPerFrame_, out_.data(),
                            keep);
        }
        if (const audio::Errc e = stream.releaseBuffer(b.frames); e != audio::Errc::Ok) {
            family_.fail(CaptureStep::ReleaseBuffer, e, true);
        }
        if (keep > 0) {
            family_.onAudioData(out_.data(), keep);
            sink->push(0, dsp::makePacket(family_.adjustTimestamp(r.timestamp), out_.data(), bytes));
        }
    }
}

void CaptureLoop::fillIdle(dsp::IMediaSink& sink, int64_t now) {
    const dsp::IdleFill fill = latch_.idleFill(now);
    if (fill.frames > 0) {
        silence_.push(sink, family_.adjustTimestamp(fill.stamp), fill.frames);
    }
}

void CaptureLoop::run(audio::ICaptureStream& stream, dsp::IMediaSink* sink, const os::IClock& clock,
                      const std::atomic<bool>& running, bool keepTimelineWhenIdle) {
    struct EndReading {
        audio::ICaptureStream& s;
        ~EndReading() { s.endReading(); }
    } endReading{stream};
    // Where the audio system hands packets over on a thread of its own and nothing downstream can
    // wait, that thread drains them as they come: one wake-up per packet less. This thread then
    // only fills idle time and takes over whenever the handler cannot (it finds this thread busy,
    // or a drain failed: the failure repeats here and ends the loop as usual).
    inlineFailed_.store(false, std::memory_order_relaxed);
    bool handled = false;
    if (!sink || !sink->pushMayWait()) {
        handled = stream.setArrivalHandler([this, &stream, sink, &clock] {
            if (inlineFailed_.load(std::memory_order_relaxed)) {
                return false;
            }
            std::unique_lock<std::mutex> lock(drainMu_, std::try_to_lock);
            if (!lock.owns_lock()) {
                return false;
            }
            try {
                drain(stream, sink, clock);
                return true;
            } catch (...) {
                inlineFailed_.store(true, std::memory_order_relaxed);
                return false;
            }
        });
    }
    struct EndHandler {
        audio::ICaptureStream& s;
        bool set;
        ~EndHandler() {
            if (set) {
                s.setArrivalHandler(nullptr);
            }
        }
    } endHandler{stream, handled};
    // Each timed-out wait is a wake-up of an idle thread, which costs about as much as a delivery.
    const uint32_t timeoutMs = keepTimelineWhenIdle ? kIdleWaitMs : handled ? kHandledWaitMs : kWaitMs;
    while (running.load(std::memory_order_acquire)) {
        if (stream.waitForData(timeoutMs) == audio::WaitResult::Signalled) {
            std::lock_guard<std::mutex> lock(drainMu_);
            drain(stream, sink, clock);
        }
        // A stream whose audio is only late (a held-up server) is waited for: silence put in
        // its place now would have the audio cut when it comes.
        if (keepTimelineWhenIdle && sink && !stream.audioOwed()) {
            std::lock_guard<std::mutex> lock(drainMu_);
            fillIdle(*sink, clock.now100ns());
        }
    }
}

} // namespace kestrelux::daemon
