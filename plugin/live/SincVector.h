#pragma once
// The sinc resampler's arithmetic, one flavour per instruction set.
//
// The program is built for baseline x86-64; the wider flavours are compiled per function for their
// instruction set and chosen at run time for the processor the program runs on. Every flavour
// computes the same outputs from the same tables; only the order of the additions (and so the last
// bits of rounding) differs between them.

namespace kestrelux::live {

enum class SincPath {
    Plain,   // portable C++, whatever the compiler makes of it for the baseline
    Sse2,    // 128-bit vectors, multiply and add
    Avx2Fma, // 256-bit vectors, fused multiply-add
};

// A run of outputs: output i (0 .. count - 1) is the interpolation at x0 + i x step, a position in
// samples of `history`.
struct SincRun {
    const float* history = nullptr;
    double x0 = 0.0;
    double step = 1.0;
    int count = 0;
    float* out = nullptr;
};

struct SincOps {
    // A run through the full-band table: `table` holds 1025 phases of 140 taps, `delta` 1024 phases
    // of the steps from each phase to the next; an output is its phase blended towards the next.
    void (*fullBand)(const SincRun& run, const float* table, const float* delta);
    // A run through a stretched kernel's dense table: `phases` + 1 rows of `taps` floats (phases
    // 0 .. `phases` of one input sample), `halfLength` taps before and after the output's position;
    // an output lies between the two rows around its phase, weighted linearly.
    void (*stretched)(const SincRun& run, const float* rows, int phases, int taps, int halfLength);

    // The inner product both runs are made of: wa x dot(h, a) + wb x dot(h, b) over n taps, the
    // history read once for both rows.
    float (*pair)(const float* h, const float* a, const float* b, float wa, float wb, int n);
};

// Whether this processor (and this build) runs `path`.
bool sincPathRuns(SincPath path);
// The fastest path this processor runs: what a resampler uses unless told otherwise.
SincPath fastestSincPath();
// The path's functions; `path` must run here (see sincPathRuns).
const SincOps& sincOps(SincPath path);
const char* sincPathName(SincPath path);

} // namespace kestrelux::live
