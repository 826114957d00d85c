// The tray's WAV writer: exact bytes of every format, the sample conversion, truncation, the size
// cap, closing twice and a refused open; a disk that refuses bytes for a moment or for good, and a
// writer killed mid-take.
#include "tray/recording/WavWriter.h"

#include "tests/support/TestSupport.h"

#include <cmath>
#include <csignal>
#include <cstring>
#include <gtest/gtest.h>
#include <limits>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace kestrelux::tray;

namespace {

// The file's chars become unsigned bytes, so a byte such as 0xff compares equal to the 0xff in the
// expected vectors whether or not char is signed.
std::vector<uint8_t> readBytes(const std::filesystem::path& p) {
    const std::string s = kxtest::readFile(p);
    return {s.begin(), s.end()};
}

// Gives the lowest n bytes of v, least significant first, as WAV fields are stored: le(44100, 4)
// is 44 ac 00 00 in hex. n must not exceed 8, since a shift by 64 or more is undefined.
std::vector<uint8_t> le(uint64_t v, int n) {
    std::vector<uint8_t> out;
    for (int i = 0; i < n; ++i) {
        out.push_back(static_cast<uint8_t>(v >> (8 * i)));
    }
    return out;
}

// Builds the 44 header bytes independently of the writer, so that a mistake in the writer's layout
// can't hide in the expectation. `data` is the length of the audio in bytes, not in frames or
// samples.
std::vector<uint8_t> expectedHeader(uint32_t data, uint16_t format, uint16_t ch, uint32_t rate,
                                    uint16_t bits) {
    std::vector<uint8_t> h;
    h.reserve(44);
    auto add = [&](const std::vector<uint8_t>& v) { h.insert(h.end(), v.begin(), v.end()); };
    // Copies exactly four characters and no terminator, so each tag must have four; the blank at
    // the end of "fmt " is part of the tag.
    auto text = [&](const char* t) { h.insert(h.end(), t, t + 4); };
    // Bytes in one frame across all channels: 24 bit stereo gives 24 / 8 * 2 = 6.
    const uint16_t block = static_cast<uint16_t>(bits / 8 * ch);
    text("RIFF");
    // The RIFF size leaves out its own tag and size field (8 bytes), so it is the data plus the
    // other 36 header bytes.
    add(le(data + 36, 4));
    text("WAVE");
    text("fmt ");
    add(le(16, 4));
    add(le(format, 2));
    add(le(ch, 2));
    add(le(rate, 4));
    // Bytes per second, from the frame size: 6 * 44100 = 264600 for 24 bit stereo.
    add(le(uint64_t{block} * rate, 4));
    add(le(block, 2));
    add(le(bits, 2));
    text("data");
    add(le(data, 4));
    return h;
}

} // namespace

// The same four samples are written as four mono frames or two stereo frames. The data bytes are
// therefore equal for both channel counts and only the header differs. The count given to
// writeFloat is in samples, not frames.
TEST(TrayWavWriter, GoldenBytesForEveryDepthAndChannelCount) {
    kxtest::TempDir dir;
    const float samples[4] = {0.5f, -0.25f, 1.0f, -1.0f};
    struct Case {
        int bits;
        int channels;
        uint16_t format;
        std::vector<uint8_t> data;
    };
    std::vector<uint8_t> f32;
    for (float s : samples) {
        uint32_t u;
        // The 32 bit format stores the float's own bit pattern, unscaled, so the expected bytes
        // come from a copy of its bits and not from a numeric conversion. Its format code is 3,
        // where the integer depths use 1.
        std::memcpy(&u, &s, 4);
        auto b = le(u, 4);
        f32.insert(f32.end(), b.begin(), b.end());
    }
    // 0.5*32767 = 16383.5 -> 16383 (0x3fff); -0.25*32767 = -8191.75 -> -8191 (0xe001).
    const std::vector<uint8_t> p16 = {0xff, 0x3f, 0x01, 0xe0, 0xff, 0x7f, 0x01, 0x80};
    // 0.5*8388607 = 4194303.5 -> 0x3fffff; -0.25*8388607 -> -2097151 = 0xe00001.
    const std::vector<uint8_t> p24 = {0xff, 0xff, 0x3f, 0x01, 0x00, 0xe0, 0xff, 0xff, 0x7f, 0x01, 0x00, 0x80};
    const std::vector<Case> cases = {
        {16, 1, 1, p16}, {16, 2, 1, p16}, {24, 1, 1, p24}, {24, 2, 1, p24}, {32, 1, 3, f32}, {32, 2, 3, f32},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.bits << " bit, " << c.channels << " ch");
        const auto file = dir / ("t" + std::to_string(c.bits) + "_" + std::to_string(c.channels) + ".wav");
        WavWriter w;
        ASSERT_TRUE(w.open(file, 44100, c.channels, c.bits));
        w.writeFloat(samples, 4);
        w.close();
        auto expected =
            expectedHeader(static_cast<uint32_t>(c.data.size()), c.format, static_cast<uint16_t>(c.channels),
                           44100, static_cast<uint16_t>(c.bits));
        expected.insert(expected.end(), c.data.begin(), c.data.end());
        EXPECT_EQ(readBytes(file), expected);
        EXPECT_FALSE(w.writeFailed);
        // The peak is 1.0 at every depth: it is taken from the float samples and not from the
        // converted ones.
        EXPECT_FLOAT_EQ(w.peak, 1.0f);
    }
}

// Both conversions scale by the largest positive value and cut toward zero, so full scale is
// symmetric: -1.0 gives -32767, not -32768. 0.99999 * 32767 is about 32766.67 and becomes 32766.
// Input beyond full scale is clamped before it could wrap, and NaN becomes 0.
TEST(TrayWavWriter, ClampTable) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Row {
        float in;
        int16_t pcm16;
        int32_t pcm24;
    };
    const Row rows[] = {
        {1.0f, 32767, 8388607},    {-1.0f, -32767, -8388607},  {1.5f, 32767, 8388607},
        {-1.5f, -32767, -8388607}, {0.99999f, 32766, 8388523}, {nan, 0, 0},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.in);
        EXPECT_EQ(floatToPcm16(r.in), r.pcm16);
        EXPECT_EQ(floatToPcm24(r.in), r.pcm24);
    }
    // NaN written to a file is 0 and leaves the peak alone.
    kxtest::TempDir dir;
    WavWriter w;
    ASSERT_TRUE(w.open(dir / "nan.wav", 48000, 1, 16));
    const float s[2] = {nan, 0.25f};
    w.writeFloat(s, 2);
    w.close();
    const auto bytes = readBytes(dir / "nan.wav");
    // 44 header bytes plus two mono samples of 2 bytes: the NaN takes up its place as a zero
    // sample instead of being skipped, which would move all later audio forward.
    ASSERT_EQ(bytes.size(), 48u);
    EXPECT_EQ(bytes[44], 0);
    EXPECT_EQ(bytes[45], 0);
    EXPECT_FLOAT_EQ(w.peak, 0.25f);
}

// One stereo frame of 32 bit samples is 8 bytes. Without truncation the file would keep its 100000
// bytes, with the old content behind the new audio.
TEST(TrayWavWriter, TruncatesALongerFile) {
    kxtest::TempDir dir;
    const auto file = dir / "old.wav";
    kxtest::writeFile(file, std::string(100000, 'x'));
    WavWriter w;
    ASSERT_TRUE(w.open(file, 48000, 2, 32));
    const float s[2] = {0.1f, 0.2f};
    w.writeFloat(s, 2);
    w.close();
    EXPECT_EQ(std::filesystem::file_size(file), 44u + 8u);
}

TEST(TrayWavWriter, DataLimitDropsWholeWritesAndWarnsOnce) {
    kxtest::TempDir dir;
    kxtest::LogCapture log;
    WavWriter w;
    ASSERT_TRUE(w.open(dir / "cap.wav", 48000, 2, 16));
    // The limit counts audio bytes only, so the finished file may be 44 bytes longer: 54 here.
    w.setDataLimit(10);
    const float s[4] = {0.1f, 0.2f, 0.3f, 0.4f};
    w.writeFloat(s, 4); // 8 bytes
    w.writeFloat(s, 2); // would be 12: dropped whole
    // A dropped write does not end the take: the total is still 8, so a later write of 2 bytes is
    // accepted.
    w.writeFloat(s, 1); // 10: fits exactly
    w.writeFloat(s, 4); // dropped
    w.close();
    EXPECT_EQ(w.dataBytes, 10u);
    EXPECT_TRUE(w.limitWarned);
    // Reaching the limit is reported through limitWarned alone; writeFailed is kept for writes the
    // disk refused.
    EXPECT_FALSE(w.writeFailed);
    EXPECT_EQ(log.count("reached the 4 GB WAV data limit"), 1);
    EXPECT_EQ(std::filesystem::file_size(dir / "cap.wav"), 54u);
    // The default limit keeps the RIFF size field true.
    EXPECT_EQ(WavWriter::kDefaultDataLimit + 36, 0xFFFFFFFFull);
}

// A second close must leave the finished file as it is, and close must be harmless on a writer
// that never got a file. With the parent folder absent, open reports ENOENT and both parent flags
// are false.
TEST(TrayWavWriter, CloseTwiceAndCloseAfterFailedOpenDoNothing) {
    kxtest::TempDir dir;
    WavWriter w;
    ASSERT_TRUE(w.open(dir / "a.wav", 48000, 1, 24));
    w.close();
    const auto first = readBytes(dir / "a.wav");
    w.close();
    EXPECT_EQ(readBytes(dir / "a.wav"), first);
    EXPECT_FALSE(w.isOpen());
    WavWriter failed;
    EXPECT_FALSE(failed.open(dir / "missing" / "b.wav", 48000, 1, 24));
    failed.close();
    EXPECT_FALSE(failed.isOpen());
    EXPECT_EQ(failed.openErrno, ENOENT);
    EXPECT_FALSE(failed.parentExists);
    EXPECT_FALSE(failed.parentWritable);
}

TEST(TrayWavWriter, FailedOpenInReadOnlyFolderReportsErrnoAndParentFlags) {
    kxtest::TempDir dir;
    const auto folder = dir / "ro";
    std::filesystem::create_directory(folder);
    // Owner may read and enter the folder but not create files in it, so the open fails with
    // EACCES although the folder exists.
    ASSERT_EQ(::chmod(folder.c_str(), 0500), 0);
    // Root may write anywhere: the check runs in a child that is an ordinary user, in a folder it owns.
    const bool root = ::geteuid() == 0;
    if (root) {
        // The child gives up root and then needs to pass through the temporary directory to reach
        // the folder, hence search permission for others.
        ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
        ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
    }
    // The change of user can't be undone, so it happens in a child process. The child can't report
    // through the test framework of its parent; each failed check has its own exit code instead,
    // and 0 means that all passed.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The group goes first: once the user id is no longer root, setgid would be refused.
        if (root && (::setgid(65534) != 0 || ::setuid(65534) != 0)) {
            _exit(10);
        }
        WavWriter w;
        if (w.open(folder / "take.wav", 48000, 2, 32))
            _exit(11);
        if (w.openErrno != EACCES)
            _exit(12);
        if (!w.parentExists)
            _exit(13);
        if (w.parentWritable)
            _exit(14);
        if (w.openError.find("Permission denied") == std::string::npos)
            _exit(15);
        // _exit skips destructors and exit handlers, so the child does not remove the temporary
        // directory that its parent still uses.
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    // This check does not return on failure, so the folder's permissions are restored below in
    // either case.
    EXPECT_EQ(WEXITSTATUS(status), 0);
    ::chmod(folder.c_str(), 0700);
}

// ---- Faults: a disk that refuses bytes, a process that is killed ----

namespace {

// A tone with left and right apart (left positive, right its negative half), in blocks of 480 frames,
// as the engine hands them over.
std::vector<float> stereoTone(std::size_t frames, std::size_t first) {
    std::vector<float> s(frames * 2);
    for (std::size_t f = 0; f < frames; ++f) {
        // The phase follows the frame's number in the whole take, not in the block, so separate
        // blocks join into one continuous tone and any block can be produced again from its first
        // frame alone.
        const float v = 0.8f * std::sin(0.0571f * static_cast<float>(first + f));
        s[2 * f] = v;
        s[2 * f + 1] = -0.5f * v;
    }
    return s;
}

// The data bytes a writer that met no fault produces for `frames` frames of stereoTone.
std::string faultFreeData(const std::filesystem::path& dir, int bits, std::size_t frames) {
    // Writes whole blocks of 480, so `frames` should be a multiple of 480; otherwise the result is
    // longer than asked. Only the bytes after the 44 byte header are returned, so that they
    // compare directly with another file's audio.
    WavWriter w;
    EXPECT_TRUE(w.open(dir / ("ref" + std::to_string(bits) + ".wav"), 48000, 2, bits));
    for (std::size_t f = 0; f < frames; f += 480) {
        const auto block = stereoTone(480, f);
        w.writeFloat(block.data(), block.size());
    }
    w.close();
    return kxtest::readFile(dir / ("ref" + std::to_string(bits) + ".wav")).substr(44);
}

// Reads the data length from header bytes 40 to 43, lowest byte first. Each char is made unsigned
// before it is widened, since a negative char would fill the upper bits with ones. A file too
// short for a header counts as 0.
uint32_t headerData(const std::string& file) {
    return file.size() < 44 ? 0
                            : uint32_t(uint8_t(file[40])) | uint32_t(uint8_t(file[41])) << 8 |
                                  uint32_t(uint8_t(file[42])) << 16 | uint32_t(uint8_t(file[43])) << 24;
}

// A disk with `room` bytes of space for the take's data: a write that does not fit writes what fits
// (an odd number of bytes, mid-frame, as a real file system does) and the next one fails with
// ENOSPC; `room` may grow while the take runs (a file deleted elsewhere).
struct SmallDisk {
    // Counted in audio bytes, without the header. The fields are read again at each write, so a
    // test can change them in the middle of a take.
    std::size_t room = 0;
    int failures = 0;
    int error = ENOSPC;
    // The returned function keeps a pointer to this disk, which must therefore outlive every write
    // made through it; the tests declare the disk before the writer.
    WavWriter::WriteFunction function() {
        return [this](int fd, const void* data, std::size_t size, int64_t offset) -> long {
            // Audio starts at file offset 44, so this is how many data bytes lie before the write.
            const auto end = static_cast<std::size_t>(offset) - 44;
            if (end >= room) {
                ++failures;
                errno = error;
                return -1;
            }
            // With room 12345, a write of 1000 bytes at data position 12000 stores 345 and returns
            // 345. The next one, at position 12345, is refused.
            const std::size_t n = std::min(size, room - end);
            return static_cast<long>(::pwrite(fd, data, n, offset));
        };
    }
};

} // namespace

// The writer has to continue from the exact byte where the disk stopped it. 12345 bytes are 3086
// frames and 1 byte at 16 bit, 2057 frames and 3 bytes at 24 bit, and 1543 frames and 1 byte at 32
// bit, so resuming at a frame boundary would shift or repeat bytes.
TEST(TrayWavWriter, ADiskFullForAMomentLosesNothing) {
    kxtest::TempDir dir;
    kxtest::LogCapture log;
    constexpr std::size_t kFrames = 48000;
    for (const int bits : {16, 24, 32}) {
        SCOPED_TRACE(testing::Message() << bits << " bit");
        const std::string expected = faultFreeData(dir.path(), bits, kFrames);
        const auto file = dir / ("moment" + std::to_string(bits) + ".wav");
        SmallDisk disk;
        disk.room = 12345; // full after a fraction of a second, in the middle of a frame
        WavWriter w;
        ASSERT_TRUE(w.open(file, 48000, 2, bits));
        w.setWriteFunction(disk.function());
        for (std::size_t f = 0; f < kFrames; f += 480) {
            if (f == 24000) {
                // Shows that audio is really being held back at the halfway point; otherwise the
                // recovery below would prove nothing.
                EXPECT_TRUE(w.waitingForSpace());
                disk.room = SIZE_MAX; // space again
            }
            const auto block = stereoTone(480, f);
            w.writeFloat(block.data(), block.size());
        }
        w.close();
        EXPECT_GT(disk.failures, 0);
        // writeFailed records that a write was refused at some time and stays set after recovery.
        // Whether audio was lost is told by cutShort and droppedBytes.
        EXPECT_TRUE(w.writeFailed);
        EXPECT_FALSE(w.cutShort);
        EXPECT_EQ(w.droppedBytes, 0u);
        const std::string bytes = kxtest::readFile(file);
        EXPECT_EQ(headerData(bytes), bytes.size() - 44);
        // Every byte where a writer without the fault puts it: no frame shifted, crossed or lost.
        EXPECT_TRUE(bytes.substr(44) == expected)
            << bytes.size() - 44 << " data bytes of " << expected.size();
    }
    EXPECT_TRUE(log.contains("nothing was lost"));
}

TEST(TrayWavWriter, ADiskThatStaysFullEndsTheTakeAtItsLastWholeFrame) {
    kxtest::TempDir dir;
    kxtest::LogCapture log;
    constexpr std::size_t kFrames = 9600;
    struct Row {
        int bits;
        int error;
    };
    // A full disk, an I/O error and an exceeded quota must all end the take in the same way and
    // leave their own errno in writeErrno.
    for (const auto& r : {Row{16, ENOSPC}, Row{24, ENOSPC}, Row{32, ENOSPC}, Row{24, EIO}, Row{32, EDQUOT}}) {
        SCOPED_TRACE(testing::Message() << r.bits << " bit, errno " << r.error);
        const std::string expected = faultFreeData(dir.path(), r.bits, kFrames);
        const auto file = dir / ("full" + std::to_string(r.bits) + "_" + std::to_string(r.error) + ".wav");
        SmallDisk disk;
        // Less than any row's audio (38400 bytes at 16 bit is the smallest) and not a whole number
        // of frames at any depth.
        disk.room = 20001;
        disk.error = r.error;
        WavWriter w;
        ASSERT_TRUE(w.open(file, 48000, 2, r.bits));
        w.setWriteFunction(disk.function());
        for (std::size_t f = 0; f < kFrames; f += 480) {
            const auto block = stereoTone(480, f);
            w.writeFloat(block.data(), block.size());
        }
        w.close();
        EXPECT_TRUE(w.writeFailed);
        EXPECT_TRUE(w.cutShort);
        EXPECT_EQ(w.writeErrno, r.error);
        const std::size_t frameBytes = static_cast<std::size_t>(r.bits / 8 * 2);
        // Integer division drops the partial frame: 20000 bytes remain at 16 and 32 bit, 19998 at
        // 24 bit. The 1 or 3 bytes the disk accepted beyond that must be gone from the file, the
        // header and dataBytes.
        const std::size_t whole = 20001 / frameBytes * frameBytes;
        const std::string bytes = kxtest::readFile(file);
        ASSERT_EQ(bytes.size(), 44 + whole) << "the file ends at the last whole frame";
        EXPECT_EQ(headerData(bytes), whole);
        EXPECT_EQ(w.dataBytes, whole);
        EXPECT_GT(w.droppedBytes, 0u);
        EXPECT_TRUE(bytes.substr(44) == expected.substr(0, whole)) << "what was written plays as written";
    }
    EXPECT_TRUE(log.contains("is cut short after"));
}

TEST(TrayWavWriter, AudioWaitsForSpaceOnlyUpToItsBound) {
    kxtest::TempDir dir;
    SmallDisk disk;
    // Exactly 512 frames of 8 bytes, so no partial frame is cut off and the final size is simply
    // 44 + 4096.
    disk.room = 4096;
    WavWriter w;
    ASSERT_TRUE(w.open(dir / "bound.wav", 48000, 2, 32));
    w.setWriteFunction(disk.function());
    const auto block = stereoTone(48000, 0); // 384000 bytes a call
    std::size_t calls = 0;
    // The call count only stops the loop if the writer never gives up, after at most 76.8 MB.
    while (!w.cutShort && calls < 200) {
        w.writeFloat(block.data(), block.size());
        ++calls;
    }
    EXPECT_TRUE(w.cutShort);
    // The writer must not give up early: the audio handed over, at 4 bytes a sample, has to reach
    // the bound first.
    EXPECT_GE(calls * block.size() * 4, WavWriter::kMaxWaitingBytes);
    EXPECT_FALSE(w.waitingForSpace());
    // Nothing more goes to the file once the take was cut short, also when space returns.
    disk.room = SIZE_MAX;
    w.writeFloat(block.data(), block.size());
    w.close();
    EXPECT_EQ(std::filesystem::file_size(dir / "bound.wav"), 44u + 4096u);
}

// The child is killed with its file still open, so only what reached the system before that can
// remain. flush must therefore write both the buffered audio and a header that matches it. The
// reference data is made before the fork, in the parent.
TEST(TrayWavWriter, AKilledWriterLeavesAPlayableFileUpToItsLastFlush) {
    kxtest::TempDir dir;
    for (const int bits : {16, 24, 32}) {
        SCOPED_TRACE(testing::Message() << bits << " bit");
        const auto file = dir / ("killed" + std::to_string(bits) + ".wav");
        const std::string expected = faultFreeData(dir.path(), bits, 48000);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            WavWriter w;
            if (!w.open(file, 48000, 2, bits))
                _exit(3);
            for (std::size_t f = 0; f < 48000; f += 480) {
                const auto block = stereoTone(480, f);
                w.writeFloat(block.data(), block.size());
            }
            w.flush();
            // The end of a take that never comes: no close.
            ::raise(SIGKILL);
            _exit(4);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        // Exit codes 3 and 4 would count as a normal exit and fail here, so the test passes only
        // if the child really died by the signal.
        ASSERT_TRUE(WIFSIGNALED(status));
        const std::string bytes = kxtest::readFile(file);
        ASSERT_GE(bytes.size(), 44u);
        EXPECT_EQ(bytes.compare(0, 4, "RIFF"), 0);
        EXPECT_EQ(headerData(bytes), bytes.size() - 44) << "the header describes every byte written";
        EXPECT_TRUE(bytes.substr(44) == expected);
    }
}

// Reads the file back after each block, while the writer still has it open, since a take may be
// interrupted at any of these points. Frames are 6 bytes (24 bit stereo).
TEST(TrayWavWriter, TheHeaderFollowsTheFileWhileTheTakeRuns) {
    kxtest::TempDir dir;
    const auto file = dir / "growing.wav";
    WavWriter w;
    ASSERT_TRUE(w.open(file, 48000, 2, 24));
    {
        const std::string empty = kxtest::readFile(file);
        ASSERT_EQ(empty.size(), 44u);
        EXPECT_EQ(empty.compare(0, 4, "RIFF"), 0) << "a take that has just started is a valid empty WAV";
        EXPECT_EQ(headerData(empty), 0u);
    }
    std::size_t previous = 0;
    for (std::size_t f = 0; f < 96000; f += 480) {
        const auto block = stereoTone(480, f);
        w.writeFloat(block.data(), block.size());
        const std::string now = kxtest::readFile(file);
        const uint32_t described = headerData(now);
        // Whole frames only, never more than the file holds, and everything written but the buffer.
        ASSERT_EQ(described % 6, 0u);
        ASSERT_LE(described, now.size() - 44);
        // After the first block 2880 bytes were handed over; the header may lag behind by no more
        // than the buffer and one frame.
        ASSERT_GE(described + WavWriter::kBufferBytes + 6, (f + 480) * 6);
        // The described length may stand still while audio is buffered, but must not go back.
        ASSERT_GE(described, previous);
        previous = described;
    }
    w.close();
}
