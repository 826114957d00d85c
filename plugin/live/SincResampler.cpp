/*
 * Resamples one channel by sliding a normalised windowed-sinc filter over a history buffer. The
 * buffer holds 2 x halfLength_ old samples, then the fresh chunk; both processing methods copy
 * input in there, interpolate, move the tail to the front and take the moved samples off
 * position_. Ratio 1 reads the shared full-band tables, a higher ratio a kernel from a
 * process-wide list that only grows. init() has to come first, since without a history the
 * processing methods return 0.
 */
#include "plugin/live/SincResampler.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <numbers>

namespace kestrelux::live {

namespace {

// Steps of 1/1024 from -70 to 70 inclusive make 143361 entries; the extra zero gives the last one
// a right-hand neighbour in buildKernel().
constexpr int kPrototypeSize = 2 * kSincZeroCrossings * kSincPhases + 2; // 143362
// Four-point interpolation between phases 63 and 64 needs phases 62 to 65, and between 0 and 1 it
// needs phase -1, hence three rows more than the 64 phases.
constexpr int kKernelRows = kKernelPhases + 3;                           // 67

// Modified Bessel function of the first kind, order 0, by its power series.
double besselI0(double x) {
    double sum = 1.0;
    double term = 1.0;
    const double half = x / 2.0;
    for (int k = 1; k <= 63; ++k) {
        // term is (x/2)^k / k!, and the series adds its square. The loop ends once a square is too
        // small to change a double sum.
        term *= half / k;
        const double t2 = term * term;
        sum += t2;
        if (t2 < 1e-17 * sum) {
            break;
        }
    }
    return sum;
}

struct Tables {
    std::vector<float> prototype;  // h(i / 1024 - 70), i = 0 .. 143360, then 0
    std::vector<float> phaseTable; // 1025 x 140
    std::vector<float> phaseDelta; // 1024 x 140

    Tables()
        : prototype(kPrototypeSize, 0.0f), phaseTable((kSincPhases + 1) * kSincTaps),
          phaseDelta(kSincPhases * kSincTaps) {
        for (int i = 0; i < kPrototypeSize - 1; ++i) {
            prototype[i] =
                static_cast<float>(sincPrototype(static_cast<double>(i) / kSincPhases - kSincZeroCrossings));
        }
        // Row 1024 is the filter moved by one whole sample; it exists so that row 1023 has a
        // successor to take its delta from.
        for (int p = 0; p <= kSincPhases; ++p) {
            double values[kSincTaps];
            double sum = 0.0;
            for (int j = 0; j < kSincTaps; ++j) {
                // At p = 0 the centre t = 0 falls on tap 69, the sample at the output's whole
                // position. At p = 512 taps 69 and 70 lie at 0.5 and -0.5 and weigh the same.
                values[j] =
                    sincPrototype(static_cast<double>(p) / kSincPhases + (kSincZeroCrossings - 1) - j);
                sum += values[j];
            }
            for (int j = 0; j < kSincTaps; ++j) {
                // Dividing by the row's sum gives every phase the same gain of 1 for constant
                // input, so the level does not ripple as the phase moves.
                phaseTable[p * kSincTaps + j] = static_cast<float>(sum != 0.0 ? values[j] / sum : values[j]);
            }
        }
        for (int p = 0; p < kSincPhases; ++p) {
            for (int j = 0; j < kSincTaps; ++j) {
                phaseDelta[p * kSincTaps + j] =
                    phaseTable[(p + 1) * kSincTaps + j] - phaseTable[p * kSincTaps + j];
            }
        }
    }
};

const Tables& tables() {
    static const Tables instance; // thread-safe one-time initialisation
    return instance;
}

// Kernels live until the process ends: they are never freed, so a pointer read without the lock
// always stays valid.
std::atomic<const DownsampleKernel*> kernelList{nullptr};
// Serialises builders only; find() walks the list without it.
std::mutex kernelMutex;

const DownsampleKernel* findIn(const DownsampleKernel* k, double ratio) {
    for (; k != nullptr; k = k->next) {
        if (k->ratio == ratio) {
            return k;
        }
    }
    return nullptr;
}

std::unique_ptr<DownsampleKernel> buildKernel(double r) {
    const auto& proto = tables().prototype;
    auto k = std::make_unique<DownsampleKernel>();
    k->ratio = r;
    k->halfLength = DownsampleKernel::halfLengthFor(r);
    k->taps = DownsampleKernel::tapsFor(r);
    k->rows.assign(static_cast<std::size_t>(kKernelRows) * k->taps, 0.0f);
    const int L = k->halfLength;
    for (int row = 0; row < kKernelRows; ++row) {
        const double b = row - 1;
        float* out = k->rows.data() + static_cast<std::size_t>(row) * k->taps;
        // Holds ratios up to kMaxResampleRatio only; configure() clamps before it asks for a
        // kernel.
        double values[2 * kMaxHalfLength];
        double sum = 0.0;
        for (int j = 0; j < 2 * L; ++j) {
            // Dividing by r stretches the filter: with r = 2, L = 140 and b = 0, tap 139 sits at t
            // = 0 and tap 138 at 0.5, not at 1.
            const double t = (L + b / kKernelPhases - 1 - j) / r;
            double v = 0.0;
            if (t > -kSincZeroCrossings && t < kSincZeroCrossings) {
                const double idx = (t + kSincZeroCrossings) * kSincPhases;
                const auto i0 = static_cast<int>(std::floor(idx));
                const double frac = idx - i0;
                const double a = proto[std::clamp(i0, 0, kPrototypeSize - 1)];
                const double c = proto[std::clamp(i0 + 1, 0, kPrototypeSize - 1)];
                v = a + (c - a) * frac;
            }
            values[j] = v;
            sum += v;
        }
        // Taps from 2 x L up to k->taps keep the zeros from assign(). Ratio 1.01 has L = 71, so
        // 142 real taps and 2 of padding.
        for (int j = 0; j < 2 * L; ++j) {
            out[j] = static_cast<float>(sum != 0.0 ? values[j] / sum : values[j]);
        }
    }
    // The dense table: row p at q = 64 p / P in 64ths of an input sample, between the rows around
    // it by the cubic weights the outputs would otherwise compute one by one.
    const int P = DownsampleKernel::phasesFor(r);
    const int T = k->taps;
    k->phases = P;
    k->dense.assign(static_cast<std::size_t>(P + 1) * T, 0.0f);
    for (int p = 0; p <= P; ++p) {
        const double q = static_cast<double>(p) * kKernelPhases / P;
        // The last row has q = 64, which would need a phase 66. Capped to l = 63 with d = 1, the
        // weights become 0, 0, 1, 0 and pick phase 64 exactly.
        const int l = std::min(static_cast<int>(q), kKernelPhases - 1);
        const double d = q - l;
        // The weights sum to 1, so the dense rows keep the unit gain. Halfway, at d = 0.5, they
        // are -1/16, 9/16, 9/16, -1/16.
        const double w[4] = {-d * (d - 1) * (d - 2) / 6, (d + 1) * (d - 1) * (d - 2) / 2,
                             -(d + 1) * d * (d - 2) / 2, (d + 1) * d * (d - 1) / 6};
        float* out = k->dense.data() + static_cast<std::size_t>(p) * T;
        for (int j = 0; j < T; ++j) {
            double v = 0.0;
            for (int i = 0; i < 4; ++i) {
                // Row index is phase + 1, so l + i runs over phases l - 1 to l + 2.
                v += w[i] * k->row(l + i)[j];
            }
            out[j] = static_cast<float>(v);
        }
    }
    return k;
}

} // namespace

double sincPrototype(double t) {
    const double x = kSincCutoff * t;
    const double sinc = std::abs(x) < 1e-12 ? 1.0 : std::sin(std::numbers::pi * x) / (std::numbers::pi * x);
    const double u = t / kSincZeroCrossings;
    // Outside the window the filter is zero, and returning here also keeps the square root's
    // argument above 0.
    if (std::abs(u) >= 1.0) {
        return 0.0;
    }
    static const double i0Beta = besselI0(kKaiserBeta);
    const double w = besselI0(kKaiserBeta * std::sqrt(1.0 - u * u)) / i0Beta;
    return kSincCutoff * sinc * w;
}

int DownsampleKernel::halfLengthFor(double ratio) {
    return static_cast<int>(std::ceil(kSincZeroCrossings * ratio));
}

int DownsampleKernel::tapsFor(double ratio) {
    return (2 * halfLengthFor(ratio) + 3) / 4 * 4;
}

int DownsampleKernel::phasesFor(double ratio) {
    // A multiple of 64, so each original phase is also a dense row: ratio 3 gives 64 x 6 = 384,
    // where every sixth row is one.
    return kKernelPhases * static_cast<int>(std::ceil(16.0 / ratio));
}

const DownsampleKernel* DownsampleKernel::find(double ratio) {
    // The acquire pairs with the release store in forRatio(), so a kernel seen here is seen
    // completely filled.
    return findIn(kernelList.load(std::memory_order_acquire), ratio);
}

const DownsampleKernel& DownsampleKernel::forRatio(double ratio) {
    if (const DownsampleKernel* k = find(ratio)) {
        return *k;
    }
    std::lock_guard lock(kernelMutex);
    // Another thread may have published this ratio while this one waited for the lock.
    if (const DownsampleKernel* k = find(ratio)) {
        return *k;
    }
    DownsampleKernel* built = buildKernel(ratio).release();
    // The link has to be set before the store publishes the kernel. A relaxed load is enough, as
    // only lock holders write the list head.
    built->next = kernelList.load(std::memory_order_relaxed);
    kernelList.store(built, std::memory_order_release);
    return *built;
}

void SincResampler::init(int maxChunk) {
    // Builds the tables here, so that the first interpolate() on an audio thread does not have to.
    tables();
    const int m = std::max(maxChunk, 64);
    chunkCapacity_ = m + 8;
    // Sized for the longest filter, so a later ratio change needs no allocation. The 8 samples
    // beyond the chunk capacity cover the padding taps, which are read although they weigh zero.
    history_.assign(static_cast<std::size_t>(m) + 16 + 2 * kMaxHalfLength, 0.0f);
    configure(ratio_, true);
}

void SincResampler::setRates(double sourceRate, double targetRate) {
    double r = sourceRate > 0 && targetRate > 0 ? sourceRate / targetRate : 1.0;
    r = std::clamp(r, 1.0, kMaxResampleRatio);
    if (r != ratio_ || kernelMissing_) {
        configure(r, true);
    }
}

bool SincResampler::setRatesNoBuild(double sourceRate, double targetRate) {
    double r = sourceRate > 0 && targetRate > 0 ? sourceRate / targetRate : 1.0;
    r = std::clamp(r, 1.0, kMaxResampleRatio);
    // A missing kernel is looked up again on each call, so the object picks it up once another
    // thread has built it. An unchanged ratio with its kernel in place leaves the history alone.
    if (r != ratio_ || kernelMissing_) {
        configure(r, false);
    }
    return !kernelMissing_;
}

void SincResampler::configure(double r, bool mayBuild) {
    r = std::clamp(r, 1.0, kMaxResampleRatio);
    ratio_ = r;
    halfLength_ = r == 1.0 ? kSincZeroCrossings : DownsampleKernel::halfLengthFor(r);
    std::fill(history_.begin(), history_.end(), 0.0f);
    position_ = 0.0;
    kernel_ = nullptr;
    kernelMissing_ = false;
    if (r != 1.0 && !history_.empty()) {
        kernel_ = mayBuild ? &DownsampleKernel::forRatio(r) : DownsampleKernel::find(r);
        kernelMissing_ = kernel_ == nullptr;
    }
}

bool SincResampler::setPath(SincPath path) {
    if (!sincPathRuns(path)) {
        return false;
    }
    path_ = path;
    ops_ = &sincOps(path);
    return true;
}

void SincResampler::reset() {
    std::fill(history_.begin(), history_.end(), 0.0f);
    position_ = 0.0;
}

void SincResampler::interpolate(double x0, double step, int count, float* out) const {
    if (count <= 0) {
        return;
    }
    const SincRun run{history_.data(), x0, step, count, out};
    if (ratio_ == 1.0) {
        const Tables& t = tables();
        ops_->fullBand(run, t.phaseTable.data(), t.phaseDelta.data());
    } else if (kernel_ != nullptr) {
        ops_->stretched(run, kernel_->dense.data(), kernel_->phases, kernel_->taps, kernel_->halfLength);
    } else {
        // The callers still consume input and advance position_ while this writes silence, so the
        // timing carries on.
        std::fill(out, out + count, 0.0f);
    }
}

int SincResampler::process(double step, const float* input, float* output, int outputCount, int available) {
    // Written as !(step > 0) so that a NaN step is refused too.
    if (history_.empty() || !(step > 0) || outputCount <= 0) {
        return 0;
    }
    step = std::min(step, kMaxResampleStep);
    const int L = halfLength_;
    float* fresh = history_.data() + 2 * L;
    int consumed = 0;
    int n = outputCount;
    auto copyIn = [&](int count) {
        int have = count;
        if (available >= 0) {
            have = std::clamp(available - consumed, 0, count);
        }
        if (have > 0) {
            std::memcpy(fresh, input + consumed, sizeof(float) * static_cast<std::size_t>(have));
        }
        if (have < count) {
            std::fill(fresh + have, fresh + count, 0.0f);
        }
    };
    while (n > 0) {
        // The number of outputs whose end position stays within chunkCapacity_ - 2, which leaves
        // room for the one extra sample copied below.
        const double e = (chunkCapacity_ - 2 - position_) / step;
        if (e < 1.0) {
            // The read position lies beyond what one chunk holds (a position set far ahead): take
            // the input behind it without output until one output fits again.
            const int skip = std::min(static_cast<int>(position_), chunkCapacity_ - 2);
            copyIn(skip + 1);
            std::memmove(history_.data(), history_.data() + skip,
                         sizeof(float) * 2 * static_cast<std::size_t>(L));
            position_ -= skip;
            consumed += skip;
            continue;
        }
        const int c = n <= e ? n : std::max(static_cast<int>(e), 1);
        // From position 0.25, four outputs at step 1.5 end at 6.25: need is 6, seven samples are
        // copied and position_ becomes 0.25 again. The extra one matters at small steps: one
        // output at step 0.5 from 0 has need 0 but still reads fresh[0].
        const auto need = static_cast<int>(std::floor(c * step + position_));
        copyIn(need + 1);
        // Centred L samples behind the fresh input, so the newest real tap of the first output
        // lands on fresh[floor(position_)].
        interpolate(L + position_, step, c, output);
        std::memmove(history_.data(), history_.data() + need,
                     sizeof(float) * 2 * static_cast<std::size_t>(L));
        position_ = c * step + position_ - need;
        consumed += need;
        n -= c;
        output += c;
    }
    return consumed;
}

int SincResampler::processAll(double step, const float* input, int inputCount, float* output, int capacity) {
    if (history_.empty() || !(step > 0)) {
        return 0;
    }
    const int L = halfLength_;
    std::int64_t produced = 0;
    while (inputCount > 0) {
        const int chunk = std::min(chunkCapacity_, inputCount);
        std::memcpy(history_.data() + 2 * L, input, sizeof(float) * static_cast<std::size_t>(chunk));
        // The outputs whose positions lie inside this chunk: position + i x step < chunk.
        int count = 0;
        if (position_ < chunk) {
            // An estimate, capped so that the cast fits an int; the loops below correct its
            // rounding. With chunk 10, position 0.5 and step 3 it gives 4 outputs, at 0.5, 3.5,
            // 6.5 and 9.5.
            count = static_cast<int>(std::min(std::ceil((chunk - position_) / step), 1e9));
            while (count > 0 && position_ + (count - 1) * step >= chunk) {
                --count;
            }
            while (position_ + count * step < chunk) {
                ++count;
            }
        }
        const auto kept = static_cast<int>(std::clamp<std::int64_t>(capacity - produced, 0, count));
        interpolate(L + position_, step, kept, output + produced);
        produced += count;
        // Advances by count, not kept, so a full output buffer does not shift later outputs in
        // time.
        position_ += count * step;
        std::memmove(history_.data(), history_.data() + chunk,
                     sizeof(float) * 2 * static_cast<std::size_t>(L));
        // What remains may be a whole sample or more: the example above leaves 12.5 - 10 = 2.5,
        // and the next chunk starts its outputs there.
        position_ -= chunk;
        input += chunk;
        inputCount -= chunk;
    }
    return static_cast<int>(std::min<std::int64_t>(produced, capacity));
}

} // namespace kestrelux::live
