// The sinc resampler: filter geometry per ratio, unit gain at DC, the quality of a sine in both
// directions between 44.1 and 48 kHz, exact output counts under a drifting step, and the edges
// (missing input, small output capacity, a read position far ahead of a small chunk).

#include "plugin/live/SincResampler.h"

#include <cmath>
#include <gtest/gtest.h>
#include <numbers>
#include <random>
#include <vector>

using namespace kestrelux::live;

namespace {

std::vector<float> sine(double freq, double rate, int n, double amplitude = 0.5) {
    std::vector<float> s(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
        s[i] = static_cast<float>(amplitude * std::sin(2 * std::numbers::pi * freq * i / rate));
    }
    return s;
}

// Signal-to-noise ratio of `y` against the best-fitting sine of `freq` (amplitude and phase fitted
// by least squares), skipping the filter's start-up.
double sineSnrDb(const std::vector<float>& y, double freq, double rate, int skip) {
    double ss = 0, sc = 0, cc = 0, ys = 0, yc = 0;
    for (std::size_t i = skip; i < y.size(); ++i) {
        const double s = std::sin(2 * std::numbers::pi * freq * i / rate);
        const double c = std::cos(2 * std::numbers::pi * freq * i / rate);
        ss += s * s;
        sc += s * c;
        cc += c * c;
        ys += y[i] * s;
        yc += y[i] * c;
    }
    const double det = ss * cc - sc * sc;
    const double a = (ys * cc - yc * sc) / det;
    const double b = (yc * ss - ys * sc) / det;
    double signal = 0, noise = 0;
    for (std::size_t i = skip; i < y.size(); ++i) {
        const double fit = a * std::sin(2 * std::numbers::pi * freq * i / rate) +
                           b * std::cos(2 * std::numbers::pi * freq * i / rate);
        signal += fit * fit;
        noise += (y[i] - fit) * (y[i] - fit);
    }
    return 10 * std::log10(signal / std::max(noise, 1e-30));
}

} // namespace

TEST(SincResampler, FilterGeometryFollowsTheRatio) {
    struct Case {
        double source, target;
        double ratio;
        int halfLength;
        int taps; // 0: no stretched kernel (full-band table)
    };
    const Case cases[] = {
        {44100, 48000, 1.0, 70, 0}, // upsampling uses the full-band table
        {48000, 48000, 1.0, 70, 0},
        {48000, 44100, 48000.0 / 44100, 77, 156},
        {96000, 44100, 96000.0 / 44100, 153, 308},
        {192000, 8000, 9.0, 630, 1260}, // clamped to 9
        {0, 48000, 1.0, 70, 0},         // an unknown rate
        {48000, 0, 1.0, 70, 0},
    };
    for (const Case& c : cases) {
        SincResampler r;
        r.init(512);
        r.setRates(c.source, c.target);
        SCOPED_TRACE(testing::Message() << c.source << " -> " << c.target);
        EXPECT_DOUBLE_EQ(r.ratio(), c.ratio);
        EXPECT_EQ(r.halfLength(), c.halfLength);
        if (c.taps == 0) {
            EXPECT_EQ(r.kernel(), nullptr);
        } else {
            ASSERT_NE(r.kernel(), nullptr);
            EXPECT_EQ(r.kernel()->taps, c.taps);
            EXPECT_EQ(r.kernel()->halfLength, c.halfLength);
            EXPECT_EQ(r.kernel()->rows.size(), 67u * c.taps);
            EXPECT_EQ(&DownsampleKernel::forRatio(c.ratio), r.kernel()) << "one kernel per ratio, shared";
        }
    }
}

// The dense table the outputs read stands for the kernel's four-point Lagrange interpolation
// between its 64 phases: at any phase, the linear blend of the two dense rows around it gives, tap
// by tap, what the cubic weights on the four rows around it give, to far below the 110 dB the
// resampler keeps.
TEST(SincResampler, DenseTableStandsForTheKernelsCubicInterpolation) {
    for (double ratio : {48000.0 / 44100, 96000.0 / 44100, 44100.0 / 8000, 9.0}) {
        SCOPED_TRACE(ratio);
        const DownsampleKernel& k = DownsampleKernel::forRatio(ratio);
        const int P = k.phases;
        EXPECT_EQ(P, 64 * static_cast<int>(std::ceil(16.0 / ratio)));
        ASSERT_EQ(k.dense.size(), static_cast<std::size_t>(P + 1) * k.taps);
        std::mt19937 gen(11);
        std::uniform_real_distribution<double> phase(0.0, 1.0);
        double worst = 0.0, peak = 0.0;
        for (int n = 0; n < 300; ++n) {
            const double f = n == 0 ? 1.0 - 1e-9 : phase(gen);
            const double q = f * 64;
            const int l = std::min(static_cast<int>(q), 63);
            const double d = q - l;
            const double w[4] = {-d * (d - 1) * (d - 2) / 6, (d + 1) * (d - 1) * (d - 2) / 2,
                                 -(d + 1) * d * (d - 2) / 2, (d + 1) * d * (d - 1) / 6};
            const double qd = f * P;
            const int p = std::min(static_cast<int>(qd), P - 1);
            const double e = qd - p;
            for (int j = 0; j < k.taps; ++j) {
                double cubic = 0.0;
                for (int i = 0; i < 4; ++i) {
                    cubic += w[i] * k.row(l + i)[j];
                }
                const double dense = (1 - e) * k.dense[static_cast<std::size_t>(p) * k.taps + j] +
                                     e * k.dense[static_cast<std::size_t>(p + 1) * k.taps + j];
                worst = std::max(worst, std::abs(dense - cubic));
                peak = std::max(peak, std::abs(cubic));
            }
        }
        EXPECT_LT(worst, 3e-6 * peak) << "worst tap error " << worst << " against a peak of " << peak;
    }
}

TEST(SincResampler, UnitGainAtDcForEveryPath) {
    for (double source : {44100.0, 48000.0, 96000.0, 192000.0}) {
        SincResampler r;
        r.init(1024);
        r.setRates(source, 44100.0);
        const double step = source / 44100.0;
        std::vector<float> in(20000, 0.75f);
        std::vector<float> out(4000);
        r.process(step * 1.0003, in.data(), out.data(), static_cast<int>(out.size()));
        for (std::size_t i = 2000; i < out.size(); ++i) {
            ASSERT_NEAR(out[i], 0.75f, 1e-4) << source << " Hz, output " << i;
        }
    }
}

TEST(SincResampler, SineSurvivesBothDirectionsBetween44And48Kilohertz) {
    struct Case {
        double source, target, minSnrDb;
    };
    for (const Case c : {Case{48000, 44100, 100}, Case{44100, 48000, 100}}) {
        SincResampler r;
        r.init(512);
        r.setRates(c.source, c.target);
        const auto in = sine(997.0, c.source, static_cast<int>(c.source)); // one second
        std::vector<float> out(static_cast<std::size_t>(c.target * 0.9));
        r.process(c.source / c.target, in.data(), out.data(), static_cast<int>(out.size()));
        const double snr = sineSnrDb(out, 997.0, c.target, 1000);
        EXPECT_GT(snr, c.minSnrDb) << c.source << " -> " << c.target;
        RecordProperty("snr_" + std::to_string(int(c.source)) + "_" + std::to_string(int(c.target)),
                       std::to_string(snr));
    }
}

TEST(SincResampler, ExactOutputCountsAndTrackedInputUnderDrift) {
    SincResampler r;
    r.init(600);
    r.setRates(48000, 44100);
    const auto in = sine(440.0, 48000, 48000 * 4);
    std::vector<float> out(512);
    std::size_t offset = 0;
    double expected = 0.0;
    for (int block = 0; block < 300; ++block) {
        // A step that wanders by up to 0.1 % around the nominal ratio, as the clock follower's does.
        const double step = 48000.0 / 44100 * (1.0 + 0.001 * std::sin(block * 0.05));
        std::fill(out.begin(), out.end(), 1e9f);
        const int used = r.process(step, in.data() + offset, out.data(), 512);
        for (float v : out) {
            ASSERT_LT(std::abs(v), 1.0f) << "every one of the 512 outputs was written";
        }
        offset += static_cast<std::size_t>(used);
        expected += 512 * step;
        ASSERT_LE(std::abs(static_cast<double>(offset) - expected), 1.0) << "block " << block;
    }
}

TEST(SincResampler, ChunkingDoesNotChangeTheOutput) {
    const auto in = sine(1234.0, 48000, 48000);
    auto run = [&](int block) {
        SincResampler r;
        r.init(block);
        r.setRates(48000, 44100);
        std::vector<float> out;
        std::size_t offset = 0;
        std::vector<float> buf(static_cast<std::size_t>(block));
        while (out.size() < 20000) {
            offset +=
                static_cast<std::size_t>(r.process(48000.0 / 44100, in.data() + offset, buf.data(), block));
            out.insert(out.end(), buf.begin(), buf.end());
        }
        out.resize(20000);
        return out;
    };
    const auto a = run(64);
    const auto b = run(1000);
    for (std::size_t i = 0; i < a.size(); ++i) {
        ASSERT_NEAR(a[i], b[i], 1e-6) << i;
    }
}

TEST(SincResampler, MissingInputIsZerosAndSmallCapacityIsHonoured) {
    SincResampler r;
    r.init(256);
    std::vector<float> in(100, 1.0f);
    std::vector<float> out(1000, 5.0f);
    // 100 samples exist, 1000 are needed: the rest count as zeros, so the tail decays to silence.
    r.process(1.0, in.data(), out.data(), 1000, 100);
    EXPECT_NEAR(out[120], 1.0f, 5e-3); // outputs lag their input by 70 samples
    EXPECT_NEAR(out[999], 0.0f, 1e-6);

    SincResampler all;
    all.init(256);
    std::vector<float> input(1000, 0.25f);
    std::vector<float> small(10, -1.0f);
    EXPECT_EQ(all.processAll(0.5, input.data(), 1000, small.data(), 10), 10) << "2000 computed, 10 kept";
    SincResampler again;
    again.init(256);
    std::vector<float> big(5000);
    EXPECT_EQ(again.processAll(0.5, input.data(), 1000, big.data(), 5000), 2000);
}

TEST(SincResampler, ReadPositionFarAheadOfASmallChunkStaysInsideTheHistory) {
    // The record thread starts at position = halfLength; at ratio 9 that is 630 input samples,
    // far more than a chunk of a resampler sized for 64. The input behind the position is taken
    // without output first; nothing is written past the history.
    SincResampler r;
    r.init(64);
    r.setRates(192000, 8000);
    r.reset();
    r.setPosition(r.halfLength());
    const auto in = sine(100.0, 192000, 20000);
    std::vector<float> out(200);
    const int used = r.process(24.0, in.data(), out.data(), 200);
    EXPECT_NEAR(used, 630 + 200 * 24, 2);
    for (float v : out) {
        EXPECT_TRUE(std::isfinite(v));
        EXPECT_LE(std::abs(v), 0.6f);
    }
    // Steps beyond any real pair of rates are bounded instead of running past the buffer.
    std::vector<float> huge(50000, 0.5f);
    EXPECT_LE(r.process(1e6, huge.data(), out.data(), 10), static_cast<int>(10 * kMaxResampleStep) + 1);
}

namespace {

// The instruction-set paths this processor runs; the plain one always.
std::vector<SincPath> runnablePaths() {
    std::vector<SincPath> paths;
    for (SincPath p : {SincPath::Plain, SincPath::Sse2, SincPath::Avx2Fma}) {
        if (sincPathRuns(p)) {
            paths.push_back(p);
        }
    }
    return paths;
}

std::vector<float> noise(int n, unsigned seed, float amplitude = 0.5f) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<float> dist(-amplitude, amplitude);
    std::vector<float> v(static_cast<std::size_t>(n));
    for (float& x : v) {
        x = dist(gen);
    }
    return v;
}

} // namespace

TEST(SincResampler, EveryPathsInnerProductsMatchADoubleReferenceAtEveryLength) {
    // Lengths around each vector width and unroll step, and the lengths the kernels use (140 taps at
    // ratio 1, 156 at 48 -> 44.1 kHz, 1260 at ratio 9): a tap dropped or counted twice at the end
    // of a length shows as an error far above rounding.
    std::vector<int> lengths;
    for (int n = 1; n <= 40; ++n) {
        lengths.push_back(n);
    }
    for (int n : {140, 156, 308, 1260}) {
        lengths.push_back(n);
    }
    for (SincPath path : runnablePaths()) {
        const SincOps& ops = sincOps(path);
        for (int n : lengths) {
            SCOPED_TRACE(testing::Message() << sincPathName(path) << ", " << n << " taps");
            const auto h = noise(n, 1u + n);
            const auto rows = noise(2 * n, 100u + n);
            // The full-band blend (1, d) and a stretched kernel's linear weights (1 - e, e).
            const float e = 0.3125f + 0.01f * n;
            for (const auto& [wa, wb] : {std::pair{1.0f, e}, std::pair{1.0f - e, e}}) {
                double ref = 0, scale = 0;
                for (int j = 0; j < n; ++j) {
                    const double a = rows[j], b = rows[n + j];
                    ref += h[j] * (wa * a + wb * b);
                    scale += std::abs(h[j]) * (std::abs(wa * a) + std::abs(wb * b));
                }
                EXPECT_NEAR(ops.pair(h.data(), rows.data(), rows.data() + n, wa, wb, n), ref, 2e-6 * scale)
                    << wa << ", " << wb;
            }
        }
    }
}

TEST(SincResampler, EveryPathResamplesAsThePlainPathDoes) {
    struct Case {
        double source, target;
        double drift;    // relative wander of the step from block to block
        double position; // read position at the start: the phase of the first output
    };
    const Case cases[] = {
        {48000, 44100, 0.0005, 0.0},   {48000, 44100, 0.0, 0.37},   // stretched kernel, 156 taps
        {44100, 48000, 0.0005, 0.0},   {44100, 48000, 0.0, 0.999},  // full-band table
        {48000, 48000, 0.0, 0.5},      {48000, 48000, 0.0, 0.0},    // one phase throughout
        {88200, 44100, 0.0, 0.015625}, {96000, 44100, 0.001, 0.73}, // ratio 2 (one phase), 308 taps
        {192000, 8000, 0.0, 0.2},                                   // ratio 9, 1260 taps
    };
    const auto in = noise(24 * 200 * 24 + 9000 + 1000, 5); // enough for the largest step (24)
    const auto paths = runnablePaths();
    for (const Case& c : cases) {
        auto run = [&](SincPath path, std::vector<float>& out) {
            SincResampler r;
            r.init(700);
            r.setRates(c.source, c.target);
            EXPECT_TRUE(r.setPath(path));
            r.setPosition(c.position);
            std::vector<int> used;
            std::size_t offset = 0;
            for (int block = 0; block < 24; ++block) {
                const double step = c.source / c.target * (1.0 + c.drift * std::sin(block * 0.7));
                used.push_back(r.process(step, in.data() + offset, out.data() + block * 200, 200,
                                         static_cast<int>(in.size() - offset)));
                offset += static_cast<std::size_t>(used.back());
            }
            // The record thread's way: whole chunks in, whatever outputs they give.
            const int made = r.processAll(c.source / c.target, in.data() + offset, 9000,
                                          out.data() + 24 * 200, static_cast<int>(out.size()) - 24 * 200);
            used.push_back(made);
            return used;
        };
        std::vector<float> plain(24 * 200 + 10000, 0.0f);
        const auto plainUsed = run(SincPath::Plain, plain);
        for (SincPath path : paths) {
            SCOPED_TRACE(testing::Message() << c.source << " -> " << c.target << ", drift " << c.drift
                                            << ", position " << c.position << ", " << sincPathName(path));
            std::vector<float> out(plain.size(), 0.0f);
            EXPECT_EQ(run(path, out), plainUsed) << "the same input consumed and outputs made";
            float worst = 0;
            std::size_t at = 0;
            for (std::size_t i = 0; i < out.size(); ++i) {
                if (std::abs(out[i] - plain[i]) > worst) {
                    worst = std::abs(out[i] - plain[i]);
                    at = i;
                }
            }
            EXPECT_LT(worst, 1e-6f) << "output " << at << ": " << out[at] << " against " << plain[at];
        }
    }
}

TEST(SincResampler, SinesFrom100HzTo20KilohertzKeep110DecibelsOnEveryPath) {
    struct Case {
        double source, target;
    };
    const Case jobs[] = {{48000, 44100}, {44100, 48000}, {96000, 44100}};
    const double freqs[] = {100, 1000, 5000, 10000, 15000, 20000};
    for (SincPath path : runnablePaths()) {
        for (const Case& c : jobs) {
            for (double f : freqs) {
                SincResampler r;
                r.init(512);
                r.setRates(c.source, c.target);
                ASSERT_TRUE(r.setPath(path));
                const auto in = sine(f, c.source, static_cast<int>(c.source * 0.6));
                std::vector<float> out(static_cast<std::size_t>(c.target / 2));
                r.process(c.source / c.target, in.data(), out.data(), static_cast<int>(out.size()));
                const double snr = sineSnrDb(out, f, c.target, 1000);
                EXPECT_GE(snr, 110.0)
                    << sincPathName(path) << ", " << c.source << " -> " << c.target << ", " << f << " Hz";
            }
        }
    }
}
