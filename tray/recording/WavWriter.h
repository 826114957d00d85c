#pragma once
// One tray take as a canonical RIFF/WAVE file with a 44-byte header: 16-bit or 24-bit integer PCM or
// 32-bit IEEE float, interleaved.
//
// The file is playable at every moment: it starts with a valid header for no data, converted audio
// waits in a small buffer that reaches the file at least every 250 ms, and every time it does the
// header is rewritten for the whole frames now in the file; about once a second the file is also
// pushed to the disk (on a helper thread, so a slow disk never holds the take up). A crash, a kill or
// a power loss therefore leaves a WAV of everything up to the last second.
//
// A write the disk refuses never shifts what follows: the writer knows exactly which bytes reached
// the file and keeps the rest. When the disk is full (or the quota reached) the refused audio waits in
// memory, up to kMaxWaitingBytes, and goes out as soon as there is space again, so a disk that is
// full for a moment loses nothing. Any other refusal, a wait past that bound, or a take that ends
// while the disk is still full, ends the file at its last whole frame: the take is "cut short", its
// header matches the bytes in the file and everything before the fault plays.
//
// The data never grows past what keeps both size fields of the header true (2^32 - 37 bytes by
// default): later audio is dropped whole, with one warning.
//
// Used by one thread (the recording engine's) for its whole life.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kestrelux::tray {

class WavWriter {
public:
    // The largest data size whose RIFF size (data + 36) still fits 32 bits.
    static constexpr uint64_t kDefaultDataLimit = 0xFFFFFFFFull - 36;
    static constexpr std::size_t kBufferBytes = 16384;
    // Converted audio kept while the disk has no space (about 87 s of 48 kHz stereo float).
    static constexpr std::size_t kMaxWaitingBytes = 32u * 1024 * 1024;
    static constexpr int kFlushIntervalMs = 250;
    static constexpr int kSyncIntervalMs = 1000;

    // pwrite(2) as the writer calls it for the take's bytes; tests put in one that fails.
    using WriteFunction = std::function<long(int fd, const void* data, std::size_t size, int64_t offset)>;

    WavWriter() = default;
    ~WavWriter();
    WavWriter(const WavWriter&) = delete;
    WavWriter& operator=(const WavWriter&) = delete;

    // Creates or truncates the file and writes the header of an empty take. False with openErrno,
    // openError and (when the file could not be opened at all) parentExists/parentWritable set.
    bool open(const std::filesystem::path& file, int32_t sampleRate, int32_t channels, int32_t bitsPerSample);
    // `count` samples (frames x channels), converted from float.
    void writeFloat(const float* samples, std::size_t count);
    // Hands buffered audio to the file when it has waited kFlushIntervalMs (or the disk had refused
    // it), and keeps the header current. The engine calls it on every pass.
    void flushIfDue();
    // Hands everything buffered to the file now, as far as the disk takes it.
    void flush();
    // Writes what is left, fixes the header and closes; nothing when no file is open. A take whose
    // audio the disk still refuses ends at its last whole frame (cutShort).
    void close();
    bool isOpen() const { return fd_ >= 0; }
    // Audio waits in memory because the disk refused it.
    bool waitingForSpace() const { return waiting_; }

    // Tests: a smaller data limit; a write function of their own.
    void setDataLimit(uint64_t bytes) { dataLimit_ = bytes; }
    void setWriteFunction(WriteFunction write) { write_ = std::move(write); }

    // Data bytes the header describes: the whole frames in the file (after close: every byte).
    uint32_t dataBytes = 0;
    int32_t sampleRate = 0;
    int32_t channels = 0;
    int32_t bitsPerSample = 32;
    float peak = 0.0f;
    int32_t openErrno = 0;
    std::string openError;
    bool parentExists = true;
    bool parentWritable = true;
    // The disk refused a write at some point (also when it later took the audio after all).
    bool writeFailed = false;
    // The first refusal's error number and text.
    int32_t writeErrno = 0;
    std::string writeError;
    // Audio was given up: the file ends before the take did.
    bool cutShort = false;
    // Converted bytes that never reached the file.
    uint64_t droppedBytes = 0;
    bool limitWarned = false;

private:
    using Clock = std::chrono::steady_clock;

    void append(const uint8_t* bytes, std::size_t n);
    std::size_t buffered() const { return buffer_.size() - head_; }
    // Writes the buffer out as far as the disk takes it.
    void writeBuffered();
    // Rewrites the header for `bytes` of data.
    bool writeHeader(uint64_t bytes);
    // Ends the file at its last whole frame and accepts no more audio.
    void giveUp(const char* why);
    void requestSync();
    void stopSyncer();

    int fd_ = -1;
    std::filesystem::path path_;
    std::vector<uint8_t> buffer_;
    std::size_t head_ = 0;     // bytes of buffer_ already written
    uint64_t fileBytes_ = 0;   // data bytes in the file
    uint64_t headerBytes_ = 0; // data bytes the header in the file describes
    uint32_t frameBytes_ = 0;
    bool waiting_ = false;
    bool ended_ = false; // cut short: nothing more is written
    Clock::time_point lastFlush_{};
    Clock::time_point lastSync_{};
    Clock::time_point waitingSince_{};
    uint64_t dataLimit_ = kDefaultDataLimit;
    WriteFunction write_;

    // The helper that pushes the file to the disk.
    std::thread syncer_;
    std::mutex syncMutex_;
    std::condition_variable syncCv_;
    bool syncRequested_ = false;
    bool syncStop_ = false;
};

// The 44-byte header for `dataBytes` of data in the given format.
void makeWavHeader(uint8_t out[44], uint32_t dataBytes, int32_t sampleRate, int32_t channels,
                   int32_t bitsPerSample);

// Float to integer sample: clamped to [-1, 1], scaled by 32767 or 8388607, truncated toward zero;
// NaN is 0.
int16_t floatToPcm16(float v);
int32_t floatToPcm24(float v);

} // namespace kestrelux::tray
