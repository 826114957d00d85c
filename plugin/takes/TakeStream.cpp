/*
 * Reads, writes and repairs WAV takes through POSIX descriptors. Each entry point goes through
 * openOwnTake, which hands back a checked descriptor or -1. A recording then runs through
 * TakeFileStream, which keeps its own position and passes it to pwrite, so the descriptor's offset
 * plays no part. The layout reader and the mender share layoutOf, which walks the chunks and
 * counts frames from the file's real size, not from the size in the header. The lock that open
 * takes is what takeIsAbandoned probes, so that probe belongs before a mend.
 */
#include "plugin/takes/TakeStream.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <spdlog/spdlog.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kestrelux::plugin {

namespace {

// Puts the value together byte by byte, lowest first, so the result does not depend on the
// machine's byte order or on p being aligned.
uint32_t le32(const unsigned char* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}
uint16_t le16(const unsigned char* p) {
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}
// The inverse of le32: 0x01020304 is stored as 04 03 02 01.
void put32(unsigned char* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        p[i] = static_cast<unsigned char>(v >> (8 * i));
    }
}

// True only when all n bytes arrived. A short read goes round again for the rest, a signal just
// repeats the call, and reaching the end of the file early counts as failure.
bool readAt(int fd, void* data, size_t n, off_t at) {
    auto* p = static_cast<unsigned char*>(data);
    while (n > 0) {
        const ssize_t got = ::pread(fd, p, n, at);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            return false;
        }
        p += got;
        n -= static_cast<size_t>(got);
        at += got;
    }
    return true;
}

bool writeAt(int fd, const void* data, size_t n, off_t at) {
    const auto* p = static_cast<const unsigned char*>(data);
    while (n > 0) {
        const ssize_t put = ::pwrite(fd, p, n, at);
        if (put < 0 && errno == EINTR) {
            continue;
        }
        if (put <= 0) {
            // pwrite leaves errno alone when it returns 0, and the caller reports errno, so a
            // write without progress is given a definite cause here.
            if (put == 0) {
                errno = ENOSPC;
            }
            return false;
        }
        p += put;
        n -= static_cast<size_t>(put);
        at += put;
    }
    return true;
}

// Opens a take of this user without following a link or waiting on anything that is not a file.
int openOwnTake(const juce::File& file, int flags) {
    const int fd = ::open(file.getFullPathName().toRawUTF8(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    struct stat st {};
    // The checks look at the open descriptor rather than the path, so they hold for the very file
    // that is read or written later.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Adds to WavLayout the offsets of the two size fields that mendTakeHeader rewrites. The RIFF size
// directly follows the four-byte tag, hence 4.
struct Layout {
    WavLayout wav;
    int64_t riffSizeAt = 4;
    int64_t dataSizeAt = 0;
};

// Walks the chunks from byte 12 until it meets the audio. Returns nullopt for a file that is too
// short, a tag that does not match, or a data chunk that comes before a usable format.
std::optional<Layout> layoutOf(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        return std::nullopt;
    }
    const int64_t size = st.st_size;
    unsigned char head[12];
    if (size < 12 || !readAt(fd, head, 12, 0) || std::memcmp(head, "RIFF", 4) != 0 ||
        std::memcmp(head + 8, "WAVE", 4) != 0) {
        return std::nullopt;
    }
    Layout out;
    bool haveFormat = false;
    int64_t at = 12;
    // A handful of chunks come before the audio in the files this plug-in writes; give up well
    // before a damaged file could keep us reading.
    for (int chunk = 0; chunk < 16 && at + 8 <= size; ++chunk) {
        unsigned char h[8];
        if (!readAt(fd, h, 8, at)) {
            return std::nullopt;
        }
        const uint32_t length = le32(h + 4);
        if (std::memcmp(h, "fmt ", 4) == 0) {
            unsigned char f[16];
            if (length < 16 || !readAt(fd, f, 16, at + 8)) {
                return std::nullopt;
            }
            const uint16_t tag = le16(f);
            if (tag != 1 && tag != 0xfffe) {
                return std::nullopt; // PCM only
            }
            out.wav.channels = le16(f + 2);
            out.wav.sampleRate = le32(f + 4);
            out.wav.blockAlign = le16(f + 12);
            // A zero block align must not get through: it is the divisor for framesInFile below
            // and for maxFrames in mendTakeHeader.
            haveFormat = out.wav.blockAlign > 0 && out.wav.channels > 0 && out.wav.sampleRate > 0;
        } else if (std::memcmp(h, "data", 4) == 0) {
            if (!haveFormat) {
                return std::nullopt;
            }
            out.dataSizeAt = at + 4;
            out.wav.dataOffset = at + 8;
            out.wav.declaredBytes = length;
            out.wav.framesInFile = (size - out.wav.dataOffset) / out.wav.blockAlign;
            return out;
        }
        // RIFF pads odd chunks to an even length: a chunk of 5 bytes moves on by 8 + 5 + 1 = 14.
        // The sum is 64-bit, so a huge length ends the loop instead of wrapping round.
        at += 8 + static_cast<int64_t>(length) + (length & 1);
    }
    return std::nullopt;
}

} // namespace

// ---- The stream -----------------------------------------------------------------------------------

std::unique_ptr<TakeFileStream> TakeFileStream::open(const juce::File& file,
                                                     std::shared_ptr<TakeWriteStatus> status) {
    const int fd = openOwnTake(file, O_RDWR);
    if (fd < 0) {
        return nullptr;
    }
    // Fails at once instead of waiting when another open of the file holds the lock. flock belongs
    // to the open file description, so a second open in the same process is refused too.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return nullptr;
    }
    return std::unique_ptr<TakeFileStream>(new TakeFileStream(fd, std::move(status)));
}

TakeFileStream::TakeFileStream(int fd, std::shared_ptr<TakeWriteStatus> status)
    : fd_(fd), status_(std::move(status)) {
    // write uses the status without testing it, so a caller that passes none gets a private one.
    if (!status_) {
        status_ = std::make_shared<TakeWriteStatus>();
    }
}

TakeFileStream::~TakeFileStream() {
    ::close(fd_); // also lets the lock go
}

bool TakeFileStream::setPosition(juce::int64 newPosition) {
    if (newPosition < 0) {
        return false;
    }
    position_ = newPosition;
    return true;
}

// position_ moves only after the whole block is in. With the file and the position at 1044, a
// 600-byte block that stops after 200 is cut back to 1044. A refused rewrite of the header near
// the start keeps sizeBefore instead, so the audio behind it stays.
bool TakeFileStream::write(const void* data, size_t numBytes) {
    if (numBytes == 0) {
        return true;
    }
    struct stat st {};
    const int64_t sizeBefore = ::fstat(fd_, &st) == 0 ? st.st_size : position_;
    if (writeAt(fd_, data, numBytes, static_cast<off_t>(position_))) {
        position_ += static_cast<juce::int64>(numBytes);
        return true;
    }
    // Saved now because ftruncate may overwrite errno.
    const int error = errno;
    // Undo what part of the write got in: the file ends where it ended, on a whole frame.
    const int64_t keep = std::max<int64_t>(sizeBefore, position_);
    if (::ftruncate(fd_, static_cast<off_t>(keep)) != 0) {
        SPDLOG_WARN("RecorderEngine: could not cut a refused write back out of the take: {}",
                    std::strerror(errno));
    }
    // Only the first refusal stores its error and calls onFailure; later ones just return false.
    if (!status_->failed.exchange(true)) {
        status_->error.store(error);
        if (status_->onFailure) {
            status_->onFailure();
        }
    }
    return false;
}

// ---- Mending --------------------------------------------------------------------------------------

std::optional<WavLayout> readWavLayout(const juce::File& file) {
    const int fd = openOwnTake(file, O_RDONLY);
    if (fd < 0) {
        return std::nullopt;
    }
    const auto layout = layoutOf(fd);
    ::close(fd);
    if (!layout) {
        return std::nullopt;
    }
    return layout->wav;
}

std::optional<int64_t> mendTakeHeader(const juce::File& file) {
    const int fd = openOwnTake(file, O_RDWR);
    if (fd < 0) {
        return std::nullopt;
    }
    std::optional<int64_t> frames;
    if (const auto layout = layoutOf(fd)) {
        // Within the sizes a plain RIFF header can state.
        const int64_t maxFrames = (0xFFFFFFF0LL - layout->wav.dataOffset) / layout->wav.blockAlign;
        // A 1047-byte file with audio from byte 44 and 6-byte frames holds 1003 / 6 = 167 whole
        // frames: 1002 data bytes, an end at 1046 and one stray byte to cut.
        const int64_t whole = std::min(layout->wav.framesInFile, maxFrames);
        const int64_t dataBytes = whole * layout->wav.blockAlign;
        const int64_t end = layout->wav.dataOffset + dataBytes;
        unsigned char size[4];
        put32(size, static_cast<uint32_t>(dataBytes));
        bool ok = writeAt(fd, size, 4, static_cast<off_t>(layout->dataSizeAt));
        // The RIFF size leaves out its own tag and size field, 8 bytes: 1038 for an end at 1046.
        put32(size, static_cast<uint32_t>(end - 8));
        ok = ok && writeAt(fd, size, 4, static_cast<off_t>(layout->riffSizeAt));
        ok = ok && ::ftruncate(fd, static_cast<off_t>(end)) == 0;
        if (ok) {
            frames = whole;
        }
    }
    ::close(fd);
    return frames;
}

bool takeIsAbandoned(const juce::File& file) {
    const int fd = openOwnTake(file, O_RDONLY);
    if (fd < 0) {
        return false;
    }
    // Getting the lock proves that no open stream holds it; the close below gives it up again. A
    // file that cannot be opened counts as not abandoned.
    const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);
    return free;
}

} // namespace kestrelux::plugin
