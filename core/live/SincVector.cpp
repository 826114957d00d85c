/*
 * Computes interpolated samples from a history buffer, one output per position x0 + i * step, each
 * a weighted sum of consecutive history samples. Two kernels are served: the full-band one adds a
 * scaled delta row to a table row, the stretched one mixes four neighbouring rows with cubic
 * weights. Both come in plain, SSE2 and AVX2 with FMA form, and each form is gathered in a SincOps
 * table holding the run loops and their inner sums. Callers ask sincPathRuns or fastestSincPath
 * which path the processor can take, then fetch its table from sincOps, which does not test the
 * processor itself.
 */
#include "core/live/SincVector.h"

#include "core/live/SincResampler.h"

#include <algorithm>
#include <cmath>

#if defined(__x86_64__) || defined(__i386__)
// The vector paths exist on x86 only; elsewhere sincPathRuns refuses them and sincOps hands out
// the plain table.
#define KX_SINC_X86 1
#include <immintrin.h>
#endif

namespace kestrelux::live {

namespace {

// Where an output falls in the full-band table: its first tap in the history, the phase below its
// position and the fraction of the way to the next phase.
struct FullBandTap {
    int first;
    // Already multiplied by kSincTaps, so it is an offset in floats that fits both the table and
    // the delta array, not a phase number.
    int phase;
    float d;
};

// Uses floor rather than a cast so that negative positions split correctly too: x = -0.25 gives
// whole part -1 and fraction 0.75.
inline FullBandTap fullBandTap(double x) {
    const double af = std::floor(x);
    const double q = (x - af) * kSincPhases;
    // The clamp matters when x lies a hair below a whole number: for x = -1e-20 the floor is -1
    // and the fraction rounds to exactly 1, so q equals kSincPhases. The last phase is then used
    // with d = 1, which applies its delta in full instead of reading past the table.
    const int p = std::min(static_cast<int>(q), kSincPhases - 1);
    // The history must be readable from kSincZeroCrossings - 1 samples before floor(x), for
    // kSincTaps samples; nothing here checks it.
    return {static_cast<int>(af) - (kSincZeroCrossings - 1), p * kSincTaps, static_cast<float>(q - p)};
}

// Where an output falls in a stretched kernel: its first tap in the history, the first of the four
// rows around its phase and the rows' cubic (four-point Lagrange) weights.
struct StretchedTap {
    int first;
    // A row number, unlike FullBandTap's phase: the run loops multiply it by the kernel's tap
    // count.
    int row;
    double w[4];
};

// Row l + 1 holds phase l, because the four rows stand for phases l - 1 to l + 2. With l at most
// kKernelPhases - 1, the last row touched is kKernelPhases + 2, so a kernel needs kKernelPhases +
// 3 rows.
inline StretchedTap stretchedTap(double x, int halfLength) {
    const double af = std::floor(x);
    const double q = (x - af) * kKernelPhases;
    const int l = std::min(static_cast<int>(q), kKernelPhases - 1);
    const double d = q - l;
    // For x = 100.25 and a half length of 16 the first tap is 85. The weights sum to 1: d = 0
    // gives 0, 1, 0, 0, which is the second row alone, and d = 0.5 gives -0.0625, 0.5625, 0.5625,
    // -0.0625.
    return {static_cast<int>(af) - halfLength + 1,
            l,
            {
                -d * (d - 1) * (d - 2) / 6,
                (d + 1) * (d - 1) * (d - 2) / 2,
                -(d + 1) * d * (d - 2) / 2,
                (d + 1) * d * (d - 1) / 6,
            }};
}

// ---- Plain: eight independent partial sums, so the compiler can keep them in vector lanes ----

inline float plainDot(const float* a, const float* b, int n) {
    // One running sum would force the additions into strict order, since float addition is not
    // associative; separate sums leave the lanes independent.
    float acc[8] = {};
    int j = 0;
    for (; j + 8 <= n; j += 8) {
        for (int l = 0; l < 8; ++l) {
            acc[l] += a[j + l] * b[j + l];
        }
    }
    float s = 0.0f;
    for (; j < n; ++j) {
        s += a[j] * b[j];
    }
    // The lanes are paired differently from sse2Sum, and the AVX2 path also fuses its
    // multiplications, so the paths agree only up to rounding. Tests that compare them need a
    // tolerance.
    return s + ((acc[0] + acc[4]) + (acc[1] + acc[5])) + ((acc[2] + acc[6]) + (acc[3] + acc[7]));
}

// Equals the dot product of h with a + d * b, without building the blended row. If b holds the
// next row minus a, this is linear interpolation between the two.
inline float plainBlend(const float* h, const float* a, const float* b, float d, int n) {
    return plainDot(h, a, n) + d * plainDot(h, b, n);
}

// The four rows lie back to back, n floats each. The weighting is done in double and narrowed once
// at the end, whereas the vector versions narrow the weights first.
inline float plainLagrange(const float* h, const float* rows, int n, const double* w) {
    return static_cast<float>(w[0] * plainDot(h, rows, n) + w[1] * plainDot(h, rows + n, n) +
                              w[2] * plainDot(h, rows + 2 * n, n) + w[3] * plainDot(h, rows + 3 * n, n));
}

// Each position is computed from i instead of adding step repeatedly, so rounding errors do not
// pile up over a long run. A count of zero writes nothing.
void plainFullBand(const SincRun& run, const float* table, const float* delta) {
    for (int i = 0; i < run.count; ++i) {
        const FullBandTap t = fullBandTap(run.x0 + i * run.step);
        run.out[i] = plainBlend(run.history + t.first, table + t.phase, delta + t.phase, t.d, kSincTaps);
    }
}

// Here taps is both the length of each sum and the distance between rows, so it must match the
// layout of the rows array.
void plainStretched(const SincRun& run, const float* rows, int taps, int halfLength) {
    for (int i = 0; i < run.count; ++i) {
        const StretchedTap t = stretchedTap(run.x0 + i * run.step, halfLength);
        run.out[i] = plainLagrange(run.history + t.first, rows + t.row * taps, taps, t.w);
    }
}

constexpr SincOps kPlain{plainFullBand, plainStretched, plainBlend, plainLagrange};

#ifdef KX_SINC_X86

// ---- SSE2: four lanes; the history is loaded once for all rows it meets ----

__attribute__((target("sse2"))) inline float sse2Sum(__m128 v) {
    // For lanes 1, 2, 3, 4 the upper half is added onto the lower, giving 4 and 6 in the low
    // lanes; lane 1 is then moved down and added, giving 10.
    const __m128 pairs = _mm_add_ps(v, _mm_movehl_ps(v, v));
    return _mm_cvtss_f32(_mm_add_ss(pairs, _mm_shuffle_ps(pairs, pairs, 1)));
}

// Takes any n, in shrinking steps: 30 taps are three groups of eight, one group of four and two
// single taps. The loads are the unaligned kind because the first tap can fall on any history
// sample.
__attribute__((target("sse2"), always_inline)) inline float sse2Blend(const float* h, const float* a, const float* b, float d, int n) {
    __m128 a0 = _mm_setzero_ps(), a1 = a0, b0 = a0, b1 = a0;
    int j = 0;
    for (; j + 8 <= n; j += 8) {
        const __m128 x0 = _mm_loadu_ps(h + j);
        const __m128 x1 = _mm_loadu_ps(h + j + 4);
        a0 = _mm_add_ps(a0, _mm_mul_ps(x0, _mm_loadu_ps(a + j)));
        a1 = _mm_add_ps(a1, _mm_mul_ps(x1, _mm_loadu_ps(a + j + 4)));
        b0 = _mm_add_ps(b0, _mm_mul_ps(x0, _mm_loadu_ps(b + j)));
        b1 = _mm_add_ps(b1, _mm_mul_ps(x1, _mm_loadu_ps(b + j + 4)));
    }
    // At most one group of four can remain after the loop above, so a single test is enough.
    if (j + 4 <= n) {
        const __m128 x0 = _mm_loadu_ps(h + j);
        a0 = _mm_add_ps(a0, _mm_mul_ps(x0, _mm_loadu_ps(a + j)));
        b0 = _mm_add_ps(b0, _mm_mul_ps(x0, _mm_loadu_ps(b + j)));
        j += 4;
    }
    const __m128 dv = _mm_set1_ps(d);
    // The factor d is applied once to the finished delta sums rather than at every tap.
    float s = sse2Sum(_mm_add_ps(_mm_add_ps(a0, a1), _mm_mul_ps(dv, _mm_add_ps(b0, b1))));
    for (j = n & ~3; j < n; ++j) { // the taps after the last whole group of four
        s += h[j] * (a[j] + d * b[j]);
    }
    return s;
}

__attribute__((target("sse2"), always_inline)) inline float sse2Lagrange(const float* h, const float* rows, int n, const double* w) {
    const float* r0 = rows;
    const float* r1 = rows + n;
    const float* r2 = rows + 2 * n;
    const float* r3 = rows + 3 * n;
    __m128 a0 = _mm_setzero_ps(), a1 = a0, a2 = a0, a3 = a0;
    __m128 b0 = a0, b1 = a0, b2 = a0, b3 = a0;
    int j = 0;
    for (; j + 8 <= n; j += 8) {
        const __m128 x = _mm_loadu_ps(h + j);
        const __m128 y = _mm_loadu_ps(h + j + 4);
        a0 = _mm_add_ps(a0, _mm_mul_ps(x, _mm_loadu_ps(r0 + j)));
        b0 = _mm_add_ps(b0, _mm_mul_ps(y, _mm_loadu_ps(r0 + j + 4)));
        a1 = _mm_add_ps(a1, _mm_mul_ps(x, _mm_loadu_ps(r1 + j)));
        b1 = _mm_add_ps(b1, _mm_mul_ps(y, _mm_loadu_ps(r1 + j + 4)));
        a2 = _mm_add_ps(a2, _mm_mul_ps(x, _mm_loadu_ps(r2 + j)));
        b2 = _mm_add_ps(b2, _mm_mul_ps(y, _mm_loadu_ps(r2 + j + 4)));
        a3 = _mm_add_ps(a3, _mm_mul_ps(x, _mm_loadu_ps(r3 + j)));
        b3 = _mm_add_ps(b3, _mm_mul_ps(y, _mm_loadu_ps(r3 + j + 4)));
    }
    // The second set of sums is folded in first, so the remaining group of four only has to go
    // into the first set.
    a0 = _mm_add_ps(a0, b0);
    a1 = _mm_add_ps(a1, b1);
    a2 = _mm_add_ps(a2, b2);
    a3 = _mm_add_ps(a3, b3);
    if (j + 4 <= n) {
        const __m128 x = _mm_loadu_ps(h + j);
        a0 = _mm_add_ps(a0, _mm_mul_ps(x, _mm_loadu_ps(r0 + j)));
        a1 = _mm_add_ps(a1, _mm_mul_ps(x, _mm_loadu_ps(r1 + j)));
        a2 = _mm_add_ps(a2, _mm_mul_ps(x, _mm_loadu_ps(r2 + j)));
        a3 = _mm_add_ps(a3, _mm_mul_ps(x, _mm_loadu_ps(r3 + j)));
        j += 4;
    }
    const auto w0 = static_cast<float>(w[0]);
    const auto w1 = static_cast<float>(w[1]);
    const auto w2 = static_cast<float>(w[2]);
    const auto w3 = static_cast<float>(w[3]);
    // The rows' weights are applied lane by lane, so one reduction gives the output.
    __m128 v = _mm_mul_ps(a0, _mm_set1_ps(w0));
    v = _mm_add_ps(v, _mm_mul_ps(a1, _mm_set1_ps(w1)));
    v = _mm_add_ps(v, _mm_mul_ps(a2, _mm_set1_ps(w2)));
    v = _mm_add_ps(v, _mm_mul_ps(a3, _mm_set1_ps(w3)));
    float s = sse2Sum(v);
    for (j = n & ~3; j < n; ++j) { // the taps after the last whole group of four
        s += h[j] * (w0 * r0[j] + w1 * r1[j] + w2 * r2[j] + w3 * r3[j]);
    }
    return s;
}

// The target attribute allows these instructions in this function even if the rest of the program
// is built for a lesser processor. Nothing here checks for support, so the path must have passed
// sincPathRuns before it is used.
__attribute__((target("sse2"))) void sse2FullBand(const SincRun& run, const float* table, const float* delta) {
    for (int i = 0; i < run.count; ++i) {
        const FullBandTap t = fullBandTap(run.x0 + i * run.step);
        run.out[i] = sse2Blend(run.history + t.first, table + t.phase, delta + t.phase, t.d, kSincTaps);
    }
}

__attribute__((target("sse2"))) void sse2Stretched(const SincRun& run, const float* rows, int taps, int halfLength) {
    for (int i = 0; i < run.count; ++i) {
        const StretchedTap t = stretchedTap(run.x0 + i * run.step, halfLength);
        run.out[i] = sse2Lagrange(run.history + t.first, rows + t.row * taps, taps, t.w);
    }
}

constexpr SincOps kSse2{sse2FullBand, sse2Stretched, sse2Blend, sse2Lagrange};

// ---- AVX2 with FMA: eight lanes, two accumulators per sum so that the additions overlap ----

__attribute__((target("avx2,fma"))) inline __m128 avxHalves(__m256 v) {
    return _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
}

__attribute__((target("avx2,fma"))) inline float avxSum(__m128 v) {
    const __m128 pairs = _mm_add_ps(v, _mm_movehl_ps(v, v));
    return _mm_cvtss_f32(_mm_add_ss(pairs, _mm_movehdup_ps(pairs)));
}

// Steps down from sixteen to eight, four and single taps: 30 taps are 16 + 8 + 4 + 2.
__attribute__((target("avx2,fma"), always_inline)) inline float avx2Blend(const float* h, const float* a, const float* b, float d, int n) {
    __m256 a0 = _mm256_setzero_ps(), a1 = a0, b0 = a0, b1 = a0;
    int j = 0;
    for (; j + 16 <= n; j += 16) {
        const __m256 x0 = _mm256_loadu_ps(h + j);
        const __m256 x1 = _mm256_loadu_ps(h + j + 8);
        a0 = _mm256_fmadd_ps(x0, _mm256_loadu_ps(a + j), a0);
        a1 = _mm256_fmadd_ps(x1, _mm256_loadu_ps(a + j + 8), a1);
        b0 = _mm256_fmadd_ps(x0, _mm256_loadu_ps(b + j), b0);
        b1 = _mm256_fmadd_ps(x1, _mm256_loadu_ps(b + j + 8), b1);
    }
    if (j + 8 <= n) {
        const __m256 x0 = _mm256_loadu_ps(h + j);
        a0 = _mm256_fmadd_ps(x0, _mm256_loadu_ps(a + j), a0);
        b0 = _mm256_fmadd_ps(x0, _mm256_loadu_ps(b + j), b0);
        j += 8;
    }
    const __m256 dv = _mm256_set1_ps(d);
    // Folding to four lanes here, before the final reduction, lets a last group of four join the
    // same register.
    __m128 v = avxHalves(_mm256_fmadd_ps(dv, _mm256_add_ps(b0, b1), _mm256_add_ps(a0, a1)));
    if (j + 4 <= n) {
        const __m128 x0 = _mm_loadu_ps(h + j);
        // By now d has been applied to the sums in v, so these four taps must blend their own
        // coefficients before they are multiplied by the history.
        const __m128 blended = _mm_fmadd_ps(_mm256_castps256_ps128(dv), _mm_loadu_ps(b + j), _mm_loadu_ps(a + j));
        v = _mm_fmadd_ps(x0, blended, v);
        j += 4;
    }
    float s = avxSum(v);
    for (j = n & ~3; j < n; ++j) { // the taps after the last whole group of four
        s += h[j] * (a[j] + d * b[j]);
    }
    return s;
}

__attribute__((target("avx2,fma"), always_inline)) inline float avx2Lagrange(const float* h, const float* rows, int n, const double* w) {
    const float* r0 = rows;
    const float* r1 = rows + n;
    const float* r2 = rows + 2 * n;
    const float* r3 = rows + 3 * n;
    __m256 a0 = _mm256_setzero_ps(), a1 = a0, a2 = a0, a3 = a0;
    __m256 b0 = a0, b1 = a0, b2 = a0, b3 = a0;
    int j = 0;
    for (; j + 16 <= n; j += 16) {
        const __m256 x = _mm256_loadu_ps(h + j);
        const __m256 y = _mm256_loadu_ps(h + j + 8);
        a0 = _mm256_fmadd_ps(x, _mm256_loadu_ps(r0 + j), a0);
        b0 = _mm256_fmadd_ps(y, _mm256_loadu_ps(r0 + j + 8), b0);
        a1 = _mm256_fmadd_ps(x, _mm256_loadu_ps(r1 + j), a1);
        b1 = _mm256_fmadd_ps(y, _mm256_loadu_ps(r1 + j + 8), b1);
        a2 = _mm256_fmadd_ps(x, _mm256_loadu_ps(r2 + j), a2);
        b2 = _mm256_fmadd_ps(y, _mm256_loadu_ps(r2 + j + 8), b2);
        a3 = _mm256_fmadd_ps(x, _mm256_loadu_ps(r3 + j), a3);
        b3 = _mm256_fmadd_ps(y, _mm256_loadu_ps(r3 + j + 8), b3);
    }
    // This group goes into the first set of sums only; the second set is added to it when the
    // weights are applied.
    if (j + 8 <= n) {
        const __m256 x = _mm256_loadu_ps(h + j);
        a0 = _mm256_fmadd_ps(x, _mm256_loadu_ps(r0 + j), a0);
        a1 = _mm256_fmadd_ps(x, _mm256_loadu_ps(r1 + j), a1);
        a2 = _mm256_fmadd_ps(x, _mm256_loadu_ps(r2 + j), a2);
        a3 = _mm256_fmadd_ps(x, _mm256_loadu_ps(r3 + j), a3);
        j += 8;
    }
    const auto w0 = static_cast<float>(w[0]);
    const auto w1 = static_cast<float>(w[1]);
    const auto w2 = static_cast<float>(w[2]);
    const auto w3 = static_cast<float>(w[3]);
    // The rows' weights are applied lane by lane, so one reduction gives the output.
    __m256 v = _mm256_mul_ps(_mm256_add_ps(a0, b0), _mm256_set1_ps(w0));
    v = _mm256_fmadd_ps(_mm256_add_ps(a1, b1), _mm256_set1_ps(w1), v);
    v = _mm256_fmadd_ps(_mm256_add_ps(a2, b2), _mm256_set1_ps(w2), v);
    v = _mm256_fmadd_ps(_mm256_add_ps(a3, b3), _mm256_set1_ps(w3), v);
    __m128 s4 = avxHalves(v);
    // The sums in s4 already carry the row weights, so the last four taps first combine their four
    // rows into one weighted row k.
    if (j + 4 <= n) {
        const __m128 x = _mm_loadu_ps(h + j);
        __m128 k = _mm_mul_ps(_mm_set1_ps(w0), _mm_loadu_ps(r0 + j));
        k = _mm_fmadd_ps(_mm_set1_ps(w1), _mm_loadu_ps(r1 + j), k);
        k = _mm_fmadd_ps(_mm_set1_ps(w2), _mm_loadu_ps(r2 + j), k);
        k = _mm_fmadd_ps(_mm_set1_ps(w3), _mm_loadu_ps(r3 + j), k);
        s4 = _mm_fmadd_ps(x, k, s4);
        j += 4;
    }
    float s = avxSum(s4);
    for (j = n & ~3; j < n; ++j) { // the taps after the last whole group of four
        s += h[j] * (w0 * r0[j] + w1 * r1[j] + w2 * r2[j] + w3 * r3[j]);
    }
    return s;
}

// On a processor without AVX2 and FMA this would stop the program with an illegal instruction, so
// sincPathRuns has to approve the path first.
__attribute__((target("avx2,fma"))) void avx2FullBand(const SincRun& run, const float* table, const float* delta) {
    for (int i = 0; i < run.count; ++i) {
        const FullBandTap t = fullBandTap(run.x0 + i * run.step);
        run.out[i] = avx2Blend(run.history + t.first, table + t.phase, delta + t.phase, t.d, kSincTaps);
    }
}

__attribute__((target("avx2,fma"))) void avx2Stretched(const SincRun& run, const float* rows, int taps, int halfLength) {
    for (int i = 0; i < run.count; ++i) {
        const StretchedTap t = stretchedTap(run.x0 + i * run.step, halfLength);
        run.out[i] = avx2Lagrange(run.history + t.first, rows + t.row * taps, taps, t.w);
    }
}

constexpr SincOps kAvx2Fma{avx2FullBand, avx2Stretched, avx2Blend, avx2Lagrange};

#endif

} // namespace

bool sincPathRuns(SincPath path) {
    switch (path) {
    case SincPath::Plain:
        return true;
#ifdef KX_SINC_X86
    case SincPath::Sse2:
        // Fills in the processor data that the support check reads, which matters if this is
        // called from an early static initialiser. Calling it again is harmless.
        __builtin_cpu_init();
        return __builtin_cpu_supports("sse2") != 0;
    case SincPath::Avx2Fma:
        // The run time's check also asks whether the system saves the wide registers.
        __builtin_cpu_init();
        // Both features are required because the kernels are compiled for the two together; one
        // does not imply the other.
        return __builtin_cpu_supports("avx2") != 0 && __builtin_cpu_supports("fma") != 0;
#endif
    default:
        return false;
    }
}

// Probes once, from the widest path down, and keeps the answer. Initialisation of a local static
// is thread-safe, so concurrent first calls are fine.
SincPath fastestSincPath() {
    static const SincPath best = [] {
        if (sincPathRuns(SincPath::Avx2Fma)) {
            return SincPath::Avx2Fma;
        }
        return sincPathRuns(SincPath::Sse2) ? SincPath::Sse2 : SincPath::Plain;
    }();
    return best;
}

// The returned table is a constant with static lifetime, so the reference can be kept. A path that
// was not built in silently yields the plain table.
const SincOps& sincOps(SincPath path) {
    switch (path) {
#ifdef KX_SINC_X86
    case SincPath::Sse2:
        return kSse2;
    case SincPath::Avx2Fma:
        return kAvx2Fma;
#endif
    default:
        return kPlain;
    }
}

// There is no default case, so a compiler can warn when a new path lacks a name; the final return
// catches values outside the enum.
const char* sincPathName(SincPath path) {
    switch (path) {
    case SincPath::Plain:
        return "plain";
    case SincPath::Sse2:
        return "sse2";
    case SincPath::Avx2Fma:
        return "avx2-fma";
    }
    return "?";
}

} // namespace kestrelux::live
