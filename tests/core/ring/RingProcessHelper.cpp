// Helper of the ring process test, run as its own process in the test's isolated environment:
//
//   ring_process_helper write TOTAL_BYTES   writes the sequence words into the plug-in ring in 10 ms
//                                           stereo float blocks (3840 bytes), pausing now and then
//   ring_process_helper read TOTAL_BYTES REPORT
//                                           claims a reader slot, reads until the writer reached
//                                           TOTAL_BYTES, checks order and gaps; writes its tally to
//                                           the file REPORT
//   ring_process_helper wait TIMEOUT_MS REPORT
//                                           sleeps until the ring is written past where it stands
//                                           (at most TIMEOUT_MS) and writes how the sleep ended
//
// Exit code 0 when all went well.

#include "core/identity/NamedObjects.h"
#include "core/ring/SharedMemory.h"
#include "core/ring/ShmSlotRing.h"
#include "tests/core/ring/SequenceCheck.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

using namespace kestrelux;

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: ring_process_helper write TOTAL_BYTES | read TOTAL_BYTES REPORT\n");
        return 2;
    }
    const std::string mode = argv[1];
    const uint64_t total = std::strtoull(argv[2], nullptr, 10);
    const identity::ObjectSecurity security;
    os::MappedFile::Error err;
    auto mapping = ring::openSharedMemoryReader(security, identity::kPluginRingName, &err);
    if (!mapping.valid()) {
        std::fprintf(stderr, "helper: cannot open the ring: %s\n", err.message.c_str());
        return 3;
    }
    void* view = mapping.data();

    if (mode == "write") {
        constexpr std::size_t kBlock = 480 * 2 * sizeof(float);
        std::vector<uint32_t> block(kBlock / 4);
        uint64_t pos = ring::SharedAudioBuffer::writePosition(view);
        for (int i = 0; pos < total; ++i) {
            const std::size_t bytes = static_cast<std::size_t>(std::min<uint64_t>(kBlock, total - pos));
            kxtest::fillSequence(block.data(), pos, bytes);
            ring::SharedAudioBuffer::write(view, block.data(), bytes);
            pos += bytes;
            if (i % 16 == 15) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
        return 0;
    }

    if (mode == "wait" && argc == 4) {
        const uint64_t at = ring::SharedAudioBuffer::writePosition(view);
        const ring::WriteWait how =
            ring::SharedAudioBuffer::waitForWrite(view, at, static_cast<int64_t>(total) * 1'000'000);
        const char* names[] = {"ready", "woken", "unsignalled", "timed-out", "failed"};
        std::ofstream(argv[3]) << names[static_cast<int>(how)] << " "
                               << ring::SharedAudioBuffer::writePosition(view) - at << "\n";
        return 0;
    }

    if (mode == "read" && argc == 4) {
        auto ring = ring::ShmSlotRing::claim(view);
        if (!ring) {
            std::fprintf(stderr, "helper: no reader slot\n");
            return 4;
        }
        kxtest::SequenceCheck check;
        std::vector<uint32_t> buf(8192);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        for (int reads = 0; check.nextPosition < static_cast<int64_t>(total);) {
            if (reads == 10) {
                // Stall once, long enough for the writer to run past this reader.
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            const std::size_t n = ring->read(buf.data(), buf.size() * 4);
            reads += n > 0 ? 1 : 0;
            if (!check.feed(buf.data(), n / 4)) {
                std::fprintf(stderr, "helper: %s\n", check.error.c_str());
                return 5;
            }
            if (n == 0) {
                if (std::chrono::steady_clock::now() > deadline) {
                    std::fprintf(stderr, "helper: timed out at position %lld\n",
                                 static_cast<long long>(check.nextPosition));
                    return 6;
                }
                std::this_thread::sleep_for(std::chrono::microseconds(500));
            }
        }
        std::ofstream(argv[3]) << "read " << check.bytesRead << " gap " << check.gapBytes << " skipped "
                               << ring->skippedBytes() << " first " << check.firstPosition << "\n";
        return check.gapBytes == ring->skippedBytes() ? 0 : 7;
    }
    return 2;
}
