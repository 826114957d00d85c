/*
 * Creates a status file in a runtime directory, maps it shared and lets a test change it while a
 * reader looks on. The constructor leaves a valid empty block; write() then replaces the status
 * fields under the sequence, while setLevel() changes the level without touching it. Other methods
 * put the block into states a reader has to reject or wait out.
 */
#pragma once
// Writes the input-status block the way the daemon does (sequence odd while writing), for tests.

#include "core/identity/NamedObjects.h"
#include "ui/picker/model/InputStatus.h"

#include <atomic>
#include <bit>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

namespace kxtest {

class StatusBlockWriter {
public:
    // A `size` below kSize makes a truncated block: the header is left out, but the full block is
    // still mapped, and touching a page wholly past the file's end raises SIGBUS.
    explicit StatusBlockWriter(const std::filesystem::path& runtimeDir,
                               std::size_t size = kestrelux::picker::inputstatus::kSize)
        : path_(runtimeDir / kestrelux::identity::kInputStatusName), size_(size) {
        std::filesystem::create_directories(runtimeDir);
        fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
        (void)::ftruncate(fd_, static_cast<off_t>(size));
        data_ = static_cast<uint8_t*>(::mmap(nullptr, kestrelux::picker::inputstatus::kSize,
                                             PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0));
        if (size >= kestrelux::picker::inputstatus::kSize) {
            std::memcpy(data_, "KXIS", 4);
            store32(kestrelux::picker::inputstatus::kVersion, 1);
            // An even value marks the block as stable, so a reader can accept it before the first
            // write().
            store32(kestrelux::picker::inputstatus::kSequence, 2);
        }
    }
    ~StatusBlockWriter() {
        ::munmap(data_, kestrelux::picker::inputstatus::kSize);
        ::close(fd_);
    }
    const std::filesystem::path& path() const { return path_; }

    // `off` must be a multiple of 4, and of 8 for store64, as atomic_ref needs aligned objects.
    void store32(std::size_t off, uint32_t v) {
        std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(data_ + off))
            .store(v, std::memory_order_relaxed);
    }
    void store64(std::size_t off, uint64_t v) {
        std::atomic_ref<uint64_t>(*reinterpret_cast<uint64_t*>(data_ + off))
            .store(v, std::memory_order_relaxed);
    }
    uint32_t sequence() {
        return std::atomic_ref<uint32_t>(
                   *reinterpret_cast<uint32_t*>(data_ + kestrelux::picker::inputstatus::kSequence))
            .load();
    }

    void setMagic(const char* m) { std::memcpy(data_, m, 4); }

    struct Status {
        uint32_t state = 1;
        bool fellBack = false;
        uint32_t flags = 0;
        uint64_t timeMs = 0;
        std::string device;
        std::string detail;
    };
    // One status write under the sequence protocol.
    void write(const Status& s) {
        using namespace kestrelux::picker::inputstatus;
        auto seq = std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(data_ + kSequence));
        // Setting the low bit works from either state: 2 becomes 3 and ends at 4, while a stuck 7
        // stays 7 and ends at 8.
        const uint32_t start = seq.load(std::memory_order_relaxed) | 1u;
        seq.store(start, std::memory_order_relaxed);
        // Keeps the odd sequence ahead of the field stores. Without it a reader could see new
        // fields under the old even number.
        std::atomic_thread_fence(std::memory_order_release);
        store32(kState, s.state);
        store32(kFellBack, s.fellBack ? 1 : 0);
        store32(kFlags, s.flags);
        store64(kStatusTime, s.timeMs);
        writeText(kDeviceName, s.device);
        writeText(kDetail, s.detail);
        seq.store(start + 1, std::memory_order_release);
    }
    // Leaves the sequence odd, as a writer that died mid-write would.
    void stickOdd() { store32(kestrelux::picker::inputstatus::kSequence, 7); }
    void setLevel(float level, uint64_t timeMs) {
        store32(kestrelux::picker::inputstatus::kLevel, std::bit_cast<uint32_t>(level));
        store64(kestrelux::picker::inputstatus::kLevelTime, timeMs);
    }

private:
    // Fills the whole field, so no rest of a longer earlier text remains. Text of kTextBytes or
    // more is cut and has no terminating zero.
    void writeText(std::size_t off, const std::string& text) {
        char buf[kestrelux::picker::inputstatus::kTextBytes] = {};
        std::memcpy(buf, text.data(), std::min(text.size(), sizeof(buf)));
        for (std::size_t i = 0; i < sizeof(buf); i += 8) {
            uint64_t word = 0;
            std::memcpy(&word, buf + i, 8);
            store64(off + i, word);
        }
    }

    std::filesystem::path path_;
    std::size_t size_;
    int fd_ = -1;
    uint8_t* data_ = nullptr;
};

} // namespace kxtest
