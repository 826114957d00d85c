#include "plugin/live/SincVector.h"

#include "plugin/live/SincResampler.h"

#include <algorithm>
#include <cmath>

#if defined(__x86_64__) || defined(__i386__)
#define KX_SINC_X86 1
#include <immintrin.h>
#endif

namespace kestrelux::live {

namespace {

// Where an output falls in the full-band table: its first tap in the history, the phase below its
// position and the fraction of the way to the next phase.
struct FullBandTap {
    int first;
    int phase;
    float d;
};

inline FullBandTap fullBandTap(double x) {
    const double af = std::floor(x);
    const double q = (x - af) * kSincPhases;
    const int p = std::min(static_cast<int>(q), kSincPhases - 1);
    return {static_cast<int>(af) - (kSincZeroCrossings - 1), p * kSincTaps, static_cast<float>(q - p)};
}

// Where an output falls in a stretched kernel's dense table: its first tap in the history, the
// row below its phase and the fraction of the way to the next row.
struct StretchedTap {
    int first;
    int row;
    float e;
};

inline StretchedTap stretchedTap(double x, int phases, int halfLength) {
    const double af = std::floor(x);
    const double q = (x - af) * phases;
    const int p = std::min(static_cast<int>(q), phases - 1);
    return {static_cast<int>(af) - halfLength + 1, p, static_cast<float>(q - p)};
}

// A run of outputs through either table, `PAIR` the inner product of one flavour. Macros rather
// than templates, so that each flavour's loop is compiled for its own instruction set.
#define KX_SINC_FULL_BAND_RUN(PAIR)                                                                          \
    for (int i = 0; i < run.count; ++i) {                                                                    \
        const FullBandTap t = fullBandTap(run.x0 + i * run.step);                                            \
        run.out[i] = PAIR(run.history + t.first, table + t.phase, delta + t.phase, 1.0f, t.d, kSincTaps);    \
    }

#define KX_SINC_STRETCHED_RUN(PAIR)                                                                          \
    for (int i = 0; i < run.count; ++i) {                                                                    \
        const StretchedTap t = stretchedTap(run.x0 + i * run.step, phases, halfLength);                      \
        const float* a = rows + static_cast<std::size_t>(t.row) * taps;                                      \
        run.out[i] = PAIR(run.history + t.first, a, a + taps, 1.0f - t.e, t.e, taps);                        \
    }

// ---- Plain: eight independent partial sums per row, so the compiler can keep them in lanes ----

inline float plainPair(const float* h, const float* a, const float* b, float wa, float wb, int n) {
    float sa[8] = {};
    float sb[8] = {};
    int j = 0;
    for (; j + 8 <= n; j += 8) {
        for (int l = 0; l < 8; ++l) {
            sa[l] += h[j + l] * a[j + l];
            sb[l] += h[j + l] * b[j + l];
        }
    }
    float v[8];
    for (int l = 0; l < 8; ++l) {
        v[l] = wa * sa[l] + wb * sb[l];
    }
    float s = ((v[0] + v[4]) + (v[1] + v[5])) + ((v[2] + v[6]) + (v[3] + v[7]));
    for (; j < n; ++j) {
        s += h[j] * (wa * a[j] + wb * b[j]);
    }
    return s;
}

void plainFullBand(const SincRun& run, const float* table, const float* delta) {
    KX_SINC_FULL_BAND_RUN(plainPair)
}

void plainStretched(const SincRun& run, const float* rows, int phases, int taps, int halfLength) {
    KX_SINC_STRETCHED_RUN(plainPair)
}

constexpr SincOps kPlain{plainFullBand, plainStretched, plainPair};

#ifdef KX_SINC_X86

// ---- SSE2: four lanes, two accumulators per row; the history is loaded once for both rows ----

__attribute__((target("sse2"))) inline float sse2Sum(__m128 v) {
    const __m128 pairs = _mm_add_ps(v, _mm_movehl_ps(v, v));
    return _mm_cvtss_f32(_mm_add_ss(pairs, _mm_shuffle_ps(pairs, pairs, 1)));
}

__attribute__((target("sse2"), always_inline)) inline float
sse2Pair(const float* h, const float* a, const float* b, float wa, float wb, int n) {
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
    if (j + 4 <= n) {
        const __m128 x0 = _mm_loadu_ps(h + j);
        a0 = _mm_add_ps(a0, _mm_mul_ps(x0, _mm_loadu_ps(a + j)));
        b0 = _mm_add_ps(b0, _mm_mul_ps(x0, _mm_loadu_ps(b + j)));
        j += 4;
    }
    // The rows' weights are applied lane by lane, so one reduction gives the output.
    const __m128 v = _mm_add_ps(_mm_mul_ps(_mm_set1_ps(wa), _mm_add_ps(a0, a1)),
                                _mm_mul_ps(_mm_set1_ps(wb), _mm_add_ps(b0, b1)));
    float s = sse2Sum(v);
    for (j = n & ~3; j < n; ++j) { // the taps after the last whole group of four
        s += h[j] * (wa * a[j] + wb * b[j]);
    }
    return s;
}

__attribute__((target("sse2"))) void sse2FullBand(const SincRun& run, const float* table,
                                                  const float* delta) {
    KX_SINC_FULL_BAND_RUN(sse2Pair)
}

__attribute__((target("sse2"))) void sse2Stretched(const SincRun& run, const float* rows, int phases,
                                                   int taps, int halfLength) {
    KX_SINC_STRETCHED_RUN(sse2Pair)
}

constexpr SincOps kSse2{sse2FullBand, sse2Stretched, sse2Pair};

// ---- AVX2 with FMA: eight lanes, two accumulators per row so that the additions overlap ----

__attribute__((target("avx2,fma"))) inline __m128 avxHalves(__m256 v) {
    return _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
}

__attribute__((target("avx2,fma"))) inline float avxSum(__m128 v) {
    const __m128 pairs = _mm_add_ps(v, _mm_movehl_ps(v, v));
    return _mm_cvtss_f32(_mm_add_ss(pairs, _mm_movehdup_ps(pairs)));
}

__attribute__((target("avx2,fma"), always_inline)) inline float
avx2Pair(const float* h, const float* a, const float* b, float wa, float wb, int n) {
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
    // The rows' weights are applied lane by lane, so one reduction gives the output.
    const __m256 wav = _mm256_set1_ps(wa);
    const __m256 wbv = _mm256_set1_ps(wb);
    __m128 v =
        avxHalves(_mm256_fmadd_ps(wbv, _mm256_add_ps(b0, b1), _mm256_mul_ps(wav, _mm256_add_ps(a0, a1))));
    if (j + 4 <= n) {
        const __m128 x0 = _mm_loadu_ps(h + j);
        const __m128 k = _mm_fmadd_ps(_mm256_castps256_ps128(wbv), _mm_loadu_ps(b + j),
                                      _mm_mul_ps(_mm256_castps256_ps128(wav), _mm_loadu_ps(a + j)));
        v = _mm_fmadd_ps(x0, k, v);
        j += 4;
    }
    float s = avxSum(v);
    for (j = n & ~3; j < n; ++j) { // the taps after the last whole group of four
        s += h[j] * (wa * a[j] + wb * b[j]);
    }
    return s;
}

__attribute__((target("avx2,fma"))) void avx2FullBand(const SincRun& run, const float* table,
                                                      const float* delta) {
    KX_SINC_FULL_BAND_RUN(avx2Pair)
}

__attribute__((target("avx2,fma"))) void avx2Stretched(const SincRun& run, const float* rows, int phases,
                                                       int taps, int halfLength) {
    KX_SINC_STRETCHED_RUN(avx2Pair)
}

constexpr SincOps kAvx2Fma{avx2FullBand, avx2Stretched, avx2Pair};

#endif

} // namespace

bool sincPathRuns(SincPath path) {
    switch (path) {
    case SincPath::Plain:
        return true;
#ifdef KX_SINC_X86
    case SincPath::Sse2:
        __builtin_cpu_init();
        return __builtin_cpu_supports("sse2") != 0;
    case SincPath::Avx2Fma:
        // The run time's check also asks whether the system saves the wide registers.
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") != 0 && __builtin_cpu_supports("fma") != 0;
#endif
    default:
        return false;
    }
}

SincPath fastestSincPath() {
    static const SincPath best = [] {
        if (sincPathRuns(SincPath::Avx2Fma)) {
            return SincPath::Avx2Fma;
        }
        return sincPathRuns(SincPath::Sse2) ? SincPath::Sse2 : SincPath::Plain;
    }();
    return best;
}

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
