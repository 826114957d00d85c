#pragma once
// The file under a take's WAV writer, and the mending of a take a writer left behind.
//
// JUCE's WAV writer counts a block as written when its stream accepts it, and a buffered file
// stream accepts blocks that a full disk later refuses, then writes on at a shifted place. This
// stream has no buffer of its own: a write reaches the file or is undone (the file is cut back to
// where the write began), so the writer's count, and the header it writes from it, always match
// the whole frames in the file. The writer stops at the first refused block; the take ends there
// and is reported as cut short.
//
// While the stream is open it holds an exclusive lock on the file (flock): a take that is still
// being written by a live instance is never mistaken for one a killed host left behind.

#include <atomic>
#include <cstdint>
#include <functional>
#include <juce_core/juce_core.h>
#include <memory>
#include <optional>
#include <string>

namespace kestrelux::plugin {

struct TakeWriteStatus {
    std::atomic<bool> failed{false};
    std::atomic<int> error{0}; // errno of the refused write
    // Called once, on the writing thread, when a write is refused.
    std::function<void()> onFailure;
};

class TakeFileStream final : public juce::OutputStream {
public:
    // Opens the claimed (existing, empty) take file for writing, without following a link, and
    // locks it. nullptr when it cannot be opened or locked.
    static std::unique_ptr<TakeFileStream> open(const juce::File& file,
                                                std::shared_ptr<TakeWriteStatus> status);
    ~TakeFileStream() override;

    void flush() override {}
    bool setPosition(juce::int64 newPosition) override;
    juce::int64 getPosition() override { return position_; }
    bool write(const void* data, size_t numBytes) override;

private:
    TakeFileStream(int fd, std::shared_ptr<TakeWriteStatus> status);

    int fd_;
    juce::int64 position_ = 0;
    std::shared_ptr<TakeWriteStatus> status_;
};

// What a WAV file holds, read from its chunks: the data chunk's place, the frame size, the rate and
// channel count, and the whole frames the file has room for after the data chunk's start.
struct WavLayout {
    int64_t dataOffset = 0;     // first byte of the audio
    uint32_t declaredBytes = 0; // the data chunk's size as the header says
    uint32_t blockAlign = 0;
    uint32_t sampleRate = 0;
    uint32_t channels = 0;
    int64_t framesInFile = 0; // whole frames between dataOffset and the end of the file
};
std::optional<WavLayout> readWavLayout(const juce::File& file);

// Makes a take that a killed host left behind whole: the header's sizes are set to the whole frames
// in the file and a partial frame at the end is cut off. The frames it holds, or nullopt when it is
// no PCM WAV this plug-in writes.
std::optional<int64_t> mendTakeHeader(const juce::File& file);

// True when nobody holds the take's lock (no live writer); the file must be a regular file of
// this user, reached without a link.
bool takeIsAbandoned(const juce::File& file);

} // namespace kestrelux::plugin
