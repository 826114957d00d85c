#pragma once
// One channel of windowed-sinc sample-rate conversion at an arbitrary, slowly varying step.
//
// The filter is a Kaiser-windowed sinc (beta 10.06, 70 zero crossings a side, cutoff at 0.9535 of
// the input's Nyquist frequency). Conversions that do not lower the rate use one process-wide
// polyphase table (1024 phases, linear interpolation between them); conversions that lower the
// rate by r (up to 9) use the same prototype stretched by r (64 phases, four-point Lagrange
// interpolation between them), built once per distinct ratio and kept for the process's life.
// The Lagrange interpolation is done once, when the kernel is built: it fills a dense table of
// phases (1024 / r of them, so that the table's phases are as close in frequency terms as the
// full-band table's), and every output blends the two rows around its phase linearly, as the
// full-band path does. No output evaluates a kernel.
//
// Every output lags its input by `halfLength` input samples. One object is used by one thread at a
// time; the tables and kernels are shared and immutable once published. The inner products run in
// the widest vector arithmetic the processor offers (see SincVector.h).

#include "plugin/live/SincVector.h"

#include <cstdint>
#include <vector>

namespace kestrelux::live {

inline constexpr int kSincZeroCrossings = 70;
inline constexpr int kSincTaps = 2 * kSincZeroCrossings; // 140
inline constexpr int kSincPhases = 1024;
inline constexpr int kKernelPhases = 64;
inline constexpr double kSincCutoff = 0.9535;
inline constexpr double kKaiserBeta = 10.06;
inline constexpr double kMaxResampleRatio = 9.0;
inline constexpr int kMaxHalfLength = 630; // ceil(70 x 9)
// The largest step process() follows: far beyond any pair of sample rates the ring and a host use
// (384 kHz to 8 kHz is 48), and small enough that one output always fits a chunk.
inline constexpr double kMaxResampleStep = 64.0;

// The prototype filter at t input samples: 0.9535 sinc(0.9535 t) w(t), w the Kaiser window.
double sincPrototype(double t);

// A stretched kernel for lowering the rate by `ratio`: 67 rows (phases -1 .. 65 in 64ths of an
// input sample) of `taps` floats, each row normalised to unit gain at DC; and the dense table the
// outputs read, `phases` + 1 rows of `taps` floats, row p standing for the phase p / `phases` of an
// input sample, made from the 67 rows by four-point Lagrange interpolation.
struct DownsampleKernel {
    double ratio = 1.0;
    int halfLength = 0;       // ceil(70 x ratio)
    int taps = 0;             // 2 x halfLength rounded up to a multiple of 4
    std::vector<float> rows;  // 67 x taps
    int phases = 0;           // 64 x ceil(16 / ratio): 1024 down to 128
    std::vector<float> dense; // (phases + 1) x taps
    const DownsampleKernel* next = nullptr;

    const float* row(int k) const { return rows.data() + static_cast<std::size_t>(k) * taps; }

    // The process-wide kernel for `ratio` (above 1, compared exactly), built and published when
    // missing. Lock-free when the kernel exists already.
    static const DownsampleKernel& forRatio(double ratio);
    // The kernel when it exists already, else nullptr; never builds, never locks (audio threads).
    static const DownsampleKernel* find(double ratio);
    static int halfLengthFor(double ratio);
    static int tapsFor(double ratio);
    static int phasesFor(double ratio);
};

class SincResampler {
public:
    SincResampler() = default;

    // Sizes the history for input chunks of up to `maxChunk` samples, builds the shared tables when
    // needed and configures the object anew at its current ratio. Allocates.
    void init(int maxChunk);
    // Ratio = source / target (1 when either is not above 0), clamped to 1 .. 9. A changed ratio
    // reconfigures the object (history cleared), building the ratio's kernel when it is missing.
    void setRates(double sourceRate, double targetRate);
    // The same, for an audio thread: uses only a kernel that exists already (see
    // DownsampleKernel::forRatio); without one the object outputs silence until reconfigured.
    // Returns false in that case.
    bool setRatesNoBuild(double sourceRate, double targetRate);
    // Zeroes the history; position 0.
    void reset();

    // Produces exactly `outputCount` samples at `step` input samples per output, taking input from
    // `input`, of which `available` samples exist (-1: as many as needed; missing ones are zeros).
    // Returns the input samples consumed. The last sample copied in is not counted as consumed: the
    // next call starts with it again.
    int process(double step, const float* input, float* output, int outputCount, int available = -1);
    // Consumes all `inputCount` samples and writes the outputs they give, at most `capacity` of them
    // (the rest are dropped; the read position moves on past them). Returns the outputs written.
    int processAll(double step, const float* input, int inputCount, float* output, int capacity);

    double ratio() const { return ratio_; }
    int halfLength() const { return halfLength_; }
    double position() const { return position_; }
    void setPosition(double position) { position_ = position; }
    int chunkCapacity() const { return chunkCapacity_; }
    const DownsampleKernel* kernel() const { return kernel_; }

    // The instruction-set path of the inner products: the fastest one the processor runs unless
    // set. Setting a path the processor does not run is refused (false; the path is kept).
    SincPath path() const { return path_; }
    bool setPath(SincPath path);

private:
    void configure(double ratio, bool mayBuild);
    // Outputs at x0 + i x step (i = 0 .. count - 1), positions in samples of the history.
    void interpolate(double x0, double step, int count, float* out) const;

    double ratio_ = 1.0;
    int halfLength_ = kSincZeroCrossings;
    std::vector<float> history_;
    const DownsampleKernel* kernel_ = nullptr;
    bool kernelMissing_ = false;
    int chunkCapacity_ = 0;
    double position_ = 0.0;
    SincPath path_ = fastestSincPath();
    const SincOps* ops_ = &sincOps(path_);
};

} // namespace kestrelux::live
