/*
 * Computes spectra with an in-place radix-2 transform whose tables depend on the size alone. The
 * constructor fills them, forward reorders the input and combines it in blocks of doubling length,
 * and magnitudes windows a real frame before calling forward.
 */
#include "plugin/analysis/Fft.h"

#include <cmath>
#include <numbers>
#include <stdexcept>
#include <utility>

namespace kestrelux::plugin {

Fft::Fft(int size) : size_(size) {
    if (size < 2 || (size & (size - 1)) != 0) {
        throw std::invalid_argument("Fft: size must be a power of two");
    }
    int bits = 0;
    while ((1 << bits) < size) {
        ++bits;
    }
    reversed_.resize(static_cast<size_t>(size));
    for (int i = 0; i < size; ++i) {
        // Mirrors the index bits: for size 8, bits is 3 and i = 1 (001) gives r = 4 (100).
        int r = 0;
        for (int b = 0; b < bits; ++b) {
            r |= ((i >> b) & 1) << (bits - 1 - b);
        }
        reversed_[static_cast<size_t>(i)] = r;
    }
    twiddles_.resize(static_cast<size_t>(size / 2));
    for (int k = 0; k < size / 2; ++k) {
        const double angle = -2.0 * std::numbers::pi * k / size;
        twiddles_[static_cast<size_t>(k)] = {std::cos(angle), std::sin(angle)};
    }
}

void Fft::forward(std::complex<double>* data) const {
    for (int i = 0; i < size_; ++i) {
        const int r = reversed_[static_cast<size_t>(i)];
        // Swaps each pair once; without this test the second visit would undo the first.
        if (r > i) {
            std::swap(data[i], data[r]);
        }
    }
    for (int len = 2; len <= size_; len <<= 1) {
        const int half = len / 2;
        // The table is made for the full size, so shorter blocks stride through it: at size 8 and
        // len 4, k = 1 reads twiddle 2.
        const int step = size_ / len;
        for (int start = 0; start < size_; start += len) {
            for (int k = 0; k < half; ++k) {
                const std::complex<double> t =
                    twiddles_[static_cast<size_t>(k * step)] * data[start + k + half];
                data[start + k + half] = data[start + k] - t;
                data[start + k] += t;
            }
        }
    }
}

void Fft::magnitudes(const float* frame, const float* window, std::complex<double>* work,
                     float* magnitudes) const {
    for (int i = 0; i < size_; ++i) {
        work[i] = {static_cast<double>(frame[i]) * window[i], 0.0};
    }
    forward(work);
    // For real input the upper bins mirror the lower ones in magnitude, so they are left out.
    for (int i = 0; i <= size_ / 2; ++i) {
        magnitudes[i] = static_cast<float>(std::abs(work[i]));
    }
}

std::vector<float> periodicHann(int size) {
    std::vector<float> w(static_cast<size_t>(size));
    for (int i = 0; i < size; ++i) {
        w[static_cast<size_t>(i)] =
            static_cast<float>(0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * i / size));
    }
    return w;
}

} // namespace kestrelux::plugin
