#pragma once
// The per-source validator that turns the positions an audio stream reports into packet stamps:
// implausible positions are replaced, holes are reported for silence insertion, overlaps with
// silence that idle filling already sent are trimmed. Every capture source embeds one; it is used
// by the capture thread only.

#include <cstdint>

namespace kestrelux::dsp {

// What `validate` decided for one packet.
struct LatchResult {
    int64_t timestamp = 0;        // the stamp to use
    uint32_t gapFrames = 0;       // silence frames to insert before the packet; 0 = none
    int64_t gapStart = 0;         // stamp of that silence
    uint32_t trimFrames = 0;      // leading frames of the packet to drop
    const char* reason = nullptr; // why the reported position was not used as it stood; null = it was
};

// What idle filling decided: `frames` of silence stamped at `stamp` (none when frames is 0).
struct IdleFill {
    uint64_t frames = 0;
    int64_t stamp = 0;
};

class TimestampLatch {
public:
    // Reason texts.
    static constexpr const char* kNoStamp = "noStamp";
    static constexpr const char* kFuture = "future";
    static constexpr const char* kUndeclaredJump = "undeclaredJump";
    static constexpr const char* kLatchResync = "latchResync";
    static constexpr const char* kBackwardJump = "backwardJump";

    static constexpr int64_t kTolerance = 50'000;                // 5 ms
    static constexpr int64_t kPlausibleWindow = 20'000'000;      // 2 s either side of now
    static constexpr int64_t kUndeclaredJumpLimit = 100'000'000; // 10 s
    static constexpr int64_t kIdleTrail = 1'000'000;             // idle filling trails real time by 100 ms

    uint32_t sampleRate = 48000;    // frames per second, for all durations
    bool fillUnflaggedGaps = false; // also fill forward jumps that were not flagged as discontinuities
    int64_t maxGap = 10'000'000;    // largest forward jump filled with silence (100 ns)
    int64_t tolerance = kTolerance; // deviations within it are ignored
    int64_t expectedNext = 0;       // where the next packet should start; 0 = nothing seen since reset
    int64_t synthesizedUntil = 0;   // end of the silence idle filling synthesised; 0 = none pending

    // At every start of a source.
    void reset(uint32_t rate, bool fillUnflagged, int64_t maxGapDuration);

    // One packet: `raw` is its reported position (100 ns), `frames` its length, the flags come from
    // the buffer, `now` is the time right after the buffer was obtained.
    LatchResult validate(int64_t raw, uint32_t frames, bool discontinuity, bool timestampError, int64_t now);

    // Idle filling at time `now`: keeps the timeline moving 100 ms behind real time while no audio
    // arrives. Returns the silence to push (at the old expected time) and advances both marks.
    IdleFill idleFill(int64_t now);
};

} // namespace kestrelux::dsp
