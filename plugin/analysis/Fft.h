#pragma once
// A forward complex FFT of a power-of-two size (iterative radix 2), with its bit-reversal table and
// twiddle factors computed once. Used for the analyzer's magnitude spectra.

#include <complex>
#include <vector>

namespace kestrelux::plugin {

class Fft {
public:
    // `size` must be a power of two of at least 2.
    explicit Fft(int size);
    int size() const { return size_; }
    // In place, forward (e^{-i...}), unscaled.
    void forward(std::complex<double>* data) const;
    // Hann-windowed magnitudes |X_0| ... |X_{N/2}| of `frame` (N samples); `window` holds N values,
    // `work` N values, `magnitudes` N/2 + 1.
    void magnitudes(const float* frame, const float* window, std::complex<double>* work,
                    float* magnitudes) const;

private:
    int size_;
    std::vector<int> reversed_;
    std::vector<std::complex<double>> twiddles_;
};

// The periodic Hann window 0.5 - 0.5 cos(2 pi i / N).
std::vector<float> periodicHann(int size);

} // namespace kestrelux::plugin
