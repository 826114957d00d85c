#pragma once
// Checks what a reader gets from a ring into which the writer wrote 32-bit words whose value is
// their stream position / 4: every read must continue where the last one ended, or after a gap that
// the reader counted, and hold consecutive words.

#include <cstddef>
#include <cstdint>
#include <string>

namespace kxtest {

struct SequenceCheck {
    int64_t firstPosition = -1;
    int64_t nextPosition = -1;
    int64_t gapBytes = 0;
    int64_t bytesRead = 0;
    std::string error;

    bool feed(const uint32_t* words, std::size_t count) {
        if (count == 0 || !error.empty()) {
            return error.empty();
        }
        const int64_t start = static_cast<int64_t>(words[0]) * 4;
        if (nextPosition < 0) {
            firstPosition = start;
        } else if (start < nextPosition) {
            error = "read went back from position " + std::to_string(nextPosition) + " to " +
                    std::to_string(start);
            return false;
        } else {
            gapBytes += start - nextPosition;
        }
        for (std::size_t i = 1; i < count; ++i) {
            if (words[i] != words[0] + i) {
                error = "torn read at position " + std::to_string(start + static_cast<int64_t>(i) * 4) +
                        ": " + std::to_string(words[i]) + " after " + std::to_string(words[i - 1]);
                return false;
            }
        }
        nextPosition = start + static_cast<int64_t>(count) * 4;
        bytesRead += static_cast<int64_t>(count) * 4;
        return true;
    }
};

// The words of stream positions [from, from + bytes), bytes a multiple of 4.
inline void fillSequence(uint32_t* out, uint64_t from, std::size_t bytes) {
    for (std::size_t i = 0; i < bytes / 4; ++i) {
        out[i] = static_cast<uint32_t>(from / 4 + i);
    }
}

} // namespace kxtest
