/*
 * Turns interleaved float samples into a WAV file that stays playable while it grows. Samples are
 * converted into a memory buffer, writeBuffered sends that buffer to its place in the file and
 * then moves the header on to the last whole frame, and a helper thread does the slow fdatasync. A
 * negative fd_ means no file is open; once ended_ is set, later audio only updates the peak and
 * the dropped count. open has to succeed before audio is accepted, and close, which the destructor
 * and a second open also run, drains the buffer and joins the helper before it gives up the
 * descriptor.
 */
#include "tray/recording/WavWriter.h"

#include "base/os/Files.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <spdlog/spdlog.h>
#include <unistd.h>
#include <vector>

namespace kestrelux::tray {

namespace {

// Low byte first, as RIFF wants it whatever the host's byte order: 0x1234 is stored as 34 12.
void put16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
void put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        p[i] = static_cast<uint8_t>(v >> (8 * i));
    }
}

float clampUnit(float v) {
    // NaN fails both comparisons below and would pass through unclamped into an integer conversion
    // that has no defined result for it.
    if (std::isnan(v)) {
        return 0.0f;
    }
    return v > 1.0f ? 1.0f : (v < -1.0f ? -1.0f : v);
}

} // namespace

int16_t floatToPcm16(float v) {
    // 0.5 gives 16383.5 and so 16383; -1 gives -32767, so -32768 is never produced.
    return static_cast<int16_t>(std::trunc(clampUnit(v) * 32767.0f));
}

int32_t floatToPcm24(float v) {
    // The product can need more digits than a float's 24 bits, so it is formed in double and not
    // rounded before the truncation.
    return static_cast<int32_t>(std::trunc(static_cast<double>(clampUnit(v)) * 8388607.0));
}

void makeWavHeader(uint8_t out[44], uint32_t dataBytes, int32_t sampleRate, int32_t channels,
                   int32_t bitsPerSample) {
    // Bytes per frame: 24-bit stereo is 3 * 2 = 6, which at 48000 Hz makes a byte rate of 288000
    // below.
    const uint32_t block = static_cast<uint32_t>(bitsPerSample / 8) * static_cast<uint32_t>(channels);
    std::memcpy(out, "RIFF", 4);
    // The RIFF size leaves out its own 8-byte chunk head: 44 - 8 = 36 header bytes plus the data.
    put32(out + 4, dataBytes + 36u);
    std::memcpy(out + 8, "WAVE", 4);
    std::memcpy(out + 12, "fmt ", 4);
    put32(out + 16, 16);
    // Format tag 3 is IEEE float, 1 is integer PCM.
    put16(out + 20, bitsPerSample == 32 ? 3 : 1);
    put16(out + 22, static_cast<uint16_t>(channels));
    put32(out + 24, static_cast<uint32_t>(sampleRate));
    put32(out + 28, block * static_cast<uint32_t>(sampleRate));
    put16(out + 32, static_cast<uint16_t>(block));
    put16(out + 34, static_cast<uint16_t>(bitsPerSample));
    std::memcpy(out + 36, "data", 4);
    put32(out + 40, dataBytes);
}

WavWriter::~WavWriter() {
    close();
}

bool WavWriter::open(const std::filesystem::path& file, int32_t rate, int32_t channelCount, int32_t bits) {
    // An earlier take is finished first, while path_, the format fields and the buffer still
    // describe it.
    close();
    openErrno = 0;
    openError.clear();
    errno = 0;
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
        openErrno = errno;
        openError = std::string("could not open the output file: ") + std::strerror(openErrno);
        // A bare file name has an empty parent path; the folder it lands in is the current one.
        const auto parent = file.parent_path().empty() ? std::filesystem::path(".") : file.parent_path();
        std::error_code ec;
        parentExists = std::filesystem::is_directory(parent, ec);
        parentWritable = parentExists && os::isWritableFolder(parent);
        return false;
    }
    fd_ = fd;
    path_ = file;
    sampleRate = rate;
    channels = channelCount;
    bitsPerSample = bits;
    // Depths other than 32 and 24 count as two bytes, and at least one channel is assumed, so the
    // remainders taken by frameBytes_ never divide by zero.
    frameBytes_ = static_cast<uint32_t>(std::max(1, (bits == 32   ? 4
                                                     : bits == 24 ? 3
                                                                  : 2) *
                                                        std::max(1, channelCount)));
    // From the first byte on the file is a valid (empty) take.
    if (!writeHeader(0)) {
        // Saved before the close and remove below, which can change errno.
        openErrno = errno;
        openError = "could not write the WAV header";
        ::close(fd_);
        fd_ = -1;
        std::error_code ec;
        std::filesystem::remove(file, ec);
        return false;
    }
    buffer_.clear();
    buffer_.reserve(kBufferBytes);
    head_ = 0;
    fileBytes_ = 0;
    headerBytes_ = 0;
    dataBytes = 0;
    waiting_ = false;
    ended_ = false;
    writeFailed = false;
    writeErrno = 0;
    writeError.clear();
    cutShort = false;
    droppedBytes = 0;
    limitWarned = false;
    peak = 0.0f;
    lastFlush_ = lastSync_ = Clock::now();
    return true;
}

bool WavWriter::writeHeader(uint64_t bytes) {
    uint8_t header[44];
    makeWavHeader(header, static_cast<uint32_t>(bytes), sampleRate, channels, bitsPerSample);
    std::size_t done = 0;
    while (done < sizeof header) {
        const ssize_t n = ::pwrite(fd_, header + done, sizeof header - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    // Moves only after all 44 bytes are written, so a failed rewrite is tried again the next time
    // writeBuffered compares it with the whole frames.
    headerBytes_ = bytes;
    return true;
}

void WavWriter::append(const uint8_t* bytes, std::size_t n) {
    // The written front part is cut off only once it is at least half the buffer, so the move
    // never copies more than it frees: with 6000 of 10000 bytes written, 4000 move.
    if (head_ > 0 && head_ >= buffer_.size() / 2) {
        buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(head_));
        head_ = 0;
    }
    buffer_.insert(buffer_.end(), bytes, bytes + n);
}

void WavWriter::writeBuffered() {
    const auto now = Clock::now();
    lastFlush_ = now;
    int err = 0;
    while (buffered() > 0) {
        // Every byte goes to its own place: what the disk refused is written there again later.
        const auto offset = static_cast<int64_t>(44 + fileBytes_);
        const long n = write_ ? write_(fd_, buffer_.data() + head_, buffered(), offset)
                              : static_cast<long>(::pwrite(fd_, buffer_.data() + head_, buffered(), offset));
        if (n > 0) {
            head_ += static_cast<std::size_t>(n);
            fileBytes_ += static_cast<uint64_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // A return of zero sets no errno, so EIO stands for it; without leaving the loop here it
        // would spin.
        err = n < 0 ? errno : EIO;
        break;
    }
    if (head_ == buffer_.size()) {
        buffer_.clear();
        head_ = 0;
    }
    if (err != 0) {
        if (!writeFailed) {
            writeFailed = true;
            writeErrno = err;
            writeError = std::strerror(err);
        }
        // Only a full disk or quota is worth waiting for; other errors end the take at once.
        if (err != ENOSPC && err != EDQUOT) {
            SPDLOG_ERROR(
                "WavWriter: the disk refused the take's audio ({}); ending the file at its last whole frame",
                std::strerror(err));
            giveUp(std::strerror(err));
            return;
        }
        if (!waiting_) {
            waiting_ = true;
            waitingSince_ = now;
            SPDLOG_WARN("WavWriter: {} for {}; keeping the take's audio in memory until there is space",
                        std::strerror(err), path_.string());
        }
        // Checked after the write attempt, so only what the disk has just refused counts towards
        // the bound.
        if (buffered() > kMaxWaitingBytes) {
            SPDLOG_ERROR("WavWriter: no space for {} ms; ending the file at its last whole frame",
                         std::chrono::duration_cast<std::chrono::milliseconds>(now - waitingSince_).count());
            giveUp(std::strerror(err));
            return;
        }
    } else if (waiting_) {
        waiting_ = false;
        SPDLOG_WARN("WavWriter: the disk took the take's audio again after {} ms; nothing was lost",
                    std::chrono::duration_cast<std::chrono::milliseconds>(now - waitingSince_).count());
    }
    // The header follows the whole frames in the file, so the file plays up to here whatever happens.
    const uint64_t whole = fileBytes_ - fileBytes_ % frameBytes_;
    // With 8-byte frames and 16388 data bytes in the file, the header says 16384; the half frame
    // is counted once its rest arrives.
    if (whole != headerBytes_) {
        if (!writeHeader(whole)) {
            if (!writeFailed) {
                writeFailed = true;
                writeErrno = errno;
                writeError = std::strerror(errno);
            }
        } else {
            dataBytes = static_cast<uint32_t>(whole);
        }
        if (now - lastSync_ >= std::chrono::milliseconds(kSyncIntervalMs)) {
            lastSync_ = now;
            requestSync();
        }
    }
}

void WavWriter::giveUp(const char* why) {
    if (ended_) {
        return;
    }
    ended_ = true;
    cutShort = true;
    waiting_ = false;
    // Counted before the buffer is cleared, since buffered() is zero afterwards.
    droppedBytes += buffered();
    buffer_.clear();
    head_ = 0;
    // A partly written frame would shift every channel of a player's reading: it goes.
    const uint64_t whole = fileBytes_ - fileBytes_ % frameBytes_;
    if (whole != fileBytes_) {
        // If the cut fails, fileBytes_ keeps the real length; the header still stops at the whole
        // frame, and close rounds down again because cutShort is set.
        if (::ftruncate(fd_, static_cast<off_t>(44 + whole)) == 0) {
            fileBytes_ = whole;
        }
    }
    if (writeHeader(whole)) {
        dataBytes = static_cast<uint32_t>(whole);
    }
    SPDLOG_ERROR("WavWriter: {} is cut short after {} bytes of audio ({}); it plays up to there",
                 path_.string(), whole, why);
}

void WavWriter::requestSync() {
    // The helper starts with the first request and holds its own copy of the descriptor, so it
    // must be joined before that descriptor is closed. The flags need no lock here because no
    // helper runs yet.
    if (!syncer_.joinable()) {
        syncStop_ = false;
        syncRequested_ = false;
        const int fd = fd_;
        syncer_ = std::thread([this, fd] {
            std::unique_lock lock(syncMutex_);
            while (true) {
                syncCv_.wait(lock, [this] { return syncRequested_ || syncStop_; });
                if (syncStop_) {
                    return;
                }
                // Cleared before the sync, so a request made while it runs leads to another one;
                // several such requests merge into one.
                syncRequested_ = false;
                // The mutex is released during the sync, or requestSync would wait for the disk on
                // the recording thread.
                lock.unlock();
                ::fdatasync(fd);
                lock.lock();
            }
        });
    }
    {
        std::lock_guard lock(syncMutex_);
        syncRequested_ = true;
    }
    syncCv_.notify_one();
}

void WavWriter::stopSyncer() {
    if (!syncer_.joinable()) {
        return;
    }
    {
        // Set under the mutex so the change cannot fall between the helper's check and its wait,
        // where the notification would be lost and the join would hang.
        std::lock_guard lock(syncMutex_);
        syncStop_ = true;
    }
    syncCv_.notify_one();
    syncer_.join();
}

void WavWriter::writeFloat(const float* samples, std::size_t count) {
    if (fd_ < 0 || count == 0) {
        return;
    }
    // The peak is taken before clamping and before any audio is refused, so it can exceed 1 and
    // covers samples that never reach the file.
    for (std::size_t i = 0; i < count; ++i) {
        const float a = std::fabs(samples[i]);
        if (a > peak) { // false for NaN
            peak = a;
        }
    }
    if (ended_) {
        droppedBytes += count * (bitsPerSample == 32 ? 4 : bitsPerSample == 24 ? 3 : 2);
        return;
    }
    const uint64_t bytesPerSample = bitsPerSample == 32 ? 4 : (bitsPerSample == 24 ? 3 : 2);
    // Bytes still in memory count as well, since they are bound for the file. A block that does
    // not fit is refused whole.
    if (fileBytes_ + buffered() + count * bytesPerSample > dataLimit_) {
        if (!limitWarned) {
            limitWarned = true;
            SPDLOG_WARN(
                "WavWriter: reached the 4 GB WAV data limit; no further audio will be written to this take");
        }
        return;
    }
    if (bitsPerSample == 32) {
        // Float samples are stored as they come: no clamping, and NaN stays NaN.
        append(reinterpret_cast<const uint8_t*>(samples), count * 4);
    } else if (bitsPerSample == 16 || bitsPerSample == 24) {
        // Room for 1024 samples at the larger size of 3 bytes; the loop below converts at most
        // that many at a time.
        uint8_t buf[3 * 1024];
        for (std::size_t i = 0; i < count;) {
            const std::size_t n = std::min<std::size_t>(count - i, 1024);
            std::size_t bytes = 0;
            for (std::size_t k = 0; k < n; ++k) {
                if (bitsPerSample == 16) {
                    // Unsigned, so the shifts work on the two's complement bits: -2 becomes 0xFFFE
                    // and is stored as FE FF.
                    const auto v = static_cast<uint16_t>(floatToPcm16(samples[i + k]));
                    buf[bytes++] = static_cast<uint8_t>(v);
                    buf[bytes++] = static_cast<uint8_t>(v >> 8);
                } else {
                    // The scaled value fits 24 bits, so the top byte only repeats the sign and is
                    // left out.
                    const auto v = static_cast<uint32_t>(floatToPcm24(samples[i + k]));
                    buf[bytes++] = static_cast<uint8_t>(v);
                    buf[bytes++] = static_cast<uint8_t>(v >> 8);
                    buf[bytes++] = static_cast<uint8_t>(v >> 16);
                }
            }
            append(buf, bytes);
            i += n;
        }
    } else {
        return;
    }
    // While the disk is refusing audio, each accepted block tries it again without waiting for the
    // buffer to fill or the interval to pass.
    if (buffered() >= kBufferBytes || waiting_) {
        writeBuffered();
    } else {
        flushIfDue();
    }
}

void WavWriter::flushIfDue() {
    if (fd_ < 0 || ended_ || buffered() == 0) {
        return;
    }
    if (waiting_ || Clock::now() - lastFlush_ >= std::chrono::milliseconds(kFlushIntervalMs)) {
        writeBuffered();
    }
}

void WavWriter::flush() {
    if (fd_ >= 0 && !ended_ && buffered() > 0) {
        writeBuffered();
    }
}

void WavWriter::close() {
    if (fd_ < 0) {
        return;
    }
    if (!ended_) {
        writeBuffered();
        // A last attempt was just made; what remains has no later chance. If writeBuffered gave up
        // itself, the buffer is already empty.
        if (buffered() > 0) {
            giveUp(writeError.empty() ? "the disk did not take it" : writeError.c_str());
        }
    }
    // Must come before ::close, as the helper may still be syncing this descriptor.
    stopSyncer();
    // Every byte written belongs to the take (a caller that wrote part of a frame asked for it).
    const uint64_t final = cutShort ? fileBytes_ - fileBytes_ % frameBytes_ : fileBytes_;
    if (final != headerBytes_ && !writeHeader(final)) {
        SPDLOG_ERROR(
            "WavWriter: could not write the WAV header at close; the take will not open in a player");
        writeFailed = true;
    } else {
        dataBytes = static_cast<uint32_t>(final);
    }
    // Some file systems report a failed write only here.
    if (::close(fd_) != 0) {
        writeFailed = true;
    }
    // Makes a further close, such as the destructor's, do nothing.
    fd_ = -1;
}

} // namespace kestrelux::tray
