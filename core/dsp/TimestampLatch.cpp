/*
 * Keeps one running timeline per source, whose head is expectedNext. Packets move it through
 * validate, which compares each reported position with the clock and with that head, and quiet
 * periods move it through idleFill, which hands out silence instead. The two meet in
 * synthesizedUntil: idleFill sets it, and validate uses it to cut audio that overlaps silence
 * already handed out. A reset must come first so that the rate and gap limit fit the stream.
 */
#include "core/dsp/TimestampLatch.h"

#include "core/dsp/TimeBase.h"

#include <algorithm>

namespace kestrelux::dsp {

void TimestampLatch::reset(uint32_t rate, bool fillUnflagged, int64_t maxGapDuration) {
    sampleRate = rate;
    fillUnflaggedGaps = fillUnflagged;
    maxGap = maxGapDuration;
    tolerance = kTolerance;
    expectedNext = 0;
    synthesizedUntil = 0;
}

LatchResult TimestampLatch::validate(int64_t raw, uint32_t frames, bool discontinuity, bool timestampError,
                                     int64_t now) {
    LatchResult r;
    const int64_t dur = framesToDuration(frames, sampleRate);

    // 1. The first packet since reset has nothing to be compared with but the clock.
    if (expectedNext == 0) {
        if (raw <= 0 || timestampError || raw > now + kPlausibleWindow || raw < now - kPlausibleWindow) {
            r.reason = kNoStamp;
            // The packet is taken to end now: 480 frames at 48000 Hz start 100'000 units earlier.
            raw = now - dur;
        }
        r.timestamp = raw;
        expectedNext = raw + dur;
        return r;
    }

    // 2. Replace implausible positions.
    if (raw <= 0 || timestampError) {
        r.reason = kNoStamp;
        raw = expectedNext;
    } else if (raw > now + kPlausibleWindow) {
        r.reason = kFuture;
        raw = expectedNext;
    } else if (!discontinuity && raw - expectedNext > kUndeclaredJumpLimit) {
        r.reason = kUndeclaredJump;
        raw = expectedNext;
    } else if (expectedNext - raw > kPlausibleWindow) {
        // A far backward position is believed only if the packet's end is no more than 2 s behind
        // the clock.
        if (raw + dur > now - kPlausibleWindow) {
            // The stream itself restarted: follow it.
            r.reason = kLatchResync;
            synthesizedUntil = 0;
            r.timestamp = raw;
            expectedNext = raw + dur;
            return r;
        }
        r.reason = kBackwardJump;
        raw = expectedNext;
    }

    // 3. Holes and overlaps.
    const int64_t diff = raw - expectedNext;
    if (diff > tolerance) {
        // A jump above maxGap gets no silence, but its position is still accepted below, so the
        // timeline skips ahead.
        if ((discontinuity || fillUnflaggedGaps) && diff <= maxGap) {
            r.gapStart = expectedNext;
            r.gapFrames = static_cast<uint32_t>(durationToFrames(diff, sampleRate));
        }
    } else if (diff < -tolerance) {
        if (synthesizedUntil != 0 && raw < synthesizedUntil) {
            const uint64_t covered = durationToFrames(synthesizedUntil - raw, sampleRate);
            // With 480 frames at 48000 Hz starting 70'000 units before the silence ends, 336 are
            // dropped and the stamp moves up 70'000; 144 frames remain.
            r.trimFrames = static_cast<uint32_t>(std::min<uint64_t>(frames, covered));
            if (r.trimFrames == frames) {
                // Wholly inside silence already sent: nothing of it is used, and the timeline stays
                // at the end of that silence instead of running back into it.
                r.timestamp = raw + framesToDuration(r.trimFrames, sampleRate);
                expectedNext = std::max(expectedNext, synthesizedUntil);
                return r;
            }
            raw += framesToDuration(r.trimFrames, sampleRate);
        } else {
            raw = expectedNext; // laid end to end with the previous packet
        }
    }

    // 4. Accept.
    r.timestamp = raw;
    synthesizedUntil = 0;
    expectedNext = raw + framesToDuration(frames - r.trimFrames, sampleRate);
    return r;
}

IdleFill TimestampLatch::idleFill(int64_t now) {
    IdleFill fill;
    const int64_t trailing = now - kIdleTrail;
    if (expectedNext == 0) {
        // With no packet seen yet there is nothing to fill from, so this call only sets the
        // starting point.
        expectedNext = synthesizedUntil = trailing;
        return fill;
    }
    const int64_t diff = trailing - expectedNext;
    if (diff < tolerance) {
        return fill;
    }
    if (diff > maxGap) {
        expectedNext = synthesizedUntil = trailing; // the timeline jumps
        return fill;
    }
    const uint64_t frames = durationToFrames(diff, sampleRate);
    if (frames == 0) {
        return fill;
    }
    fill.frames = frames;
    fill.stamp = expectedNext;
    // Advances by the whole frames handed out, not by diff, so a leftover part of a frame counts
    // in the next call.
    expectedNext = synthesizedUntil = expectedNext + framesToDuration(frames, sampleRate);
    return fill;
}

} // namespace kestrelux::dsp
