#pragma once
// A ring in private memory, page-aligned like a real mapping, for single-process tests.

#include "core/ring/SharedAudioBuffer.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace kxtest {

class PrivateRing {
public:
    PrivateRing() {
        const std::size_t size = (kestrelux::ring::kRingSectionSize + 4095) / 4096 * 4096;
        mem_.reset(static_cast<uint8_t*>(std::aligned_alloc(4096, size)));
        std::memset(mem_.get(), 0xA5, size); // garbage, as a section of unknown history
        kestrelux::ring::SharedAudioBuffer::initHeader(view());
    }
    void* view() const { return mem_.get(); }
    kestrelux::ring::SharedAudioBufferHeader& header() const {
        return *kestrelux::ring::SharedAudioBuffer::header(static_cast<void*>(mem_.get()));
    }
    uint8_t* bytes() const { return mem_.get(); }

private:
    struct Free {
        void operator()(uint8_t* p) const { std::free(p); }
    };
    std::unique_ptr<uint8_t, Free> mem_;
};

// Bytes whose value tells their stream position: byte p holds (p * 7 + 3) mod 251.
inline uint8_t patternByte(uint64_t position) {
    return static_cast<uint8_t>((position * 7 + 3) % 251);
}
inline std::vector<uint8_t> patternBytes(uint64_t from, std::size_t n) {
    std::vector<uint8_t> v(n);
    for (std::size_t i = 0; i < n; ++i) {
        v[i] = patternByte(from + i);
    }
    return v;
}

} // namespace kxtest
