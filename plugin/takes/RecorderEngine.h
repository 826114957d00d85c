#pragma once
// The take recorder: in record mode the capture-record thread pushes what the daemon captures, and
// the recorder writes it as a 24-bit WAV take in `.kestrelux-tmp` of the recordings folder (through
// JUCE's threaded writer on the "Kestrelux recorder" thread), feeds the live waveform and the key
// and tempo analysis, and moves the finished take into the recordings folder. It keeps the session's
// list of takes (selection, rename, delete with one-step undo) for the editor.
//
// Threads: `pushAudio` and `bridgePendingGap` come from the capture-record thread and never wait
// (`pushGuard` is one compare-and-swap; a block that meets a writer exchange is skipped);
// `suspend`/`resume` from the host's threads; everything else, the take list and the thumbnail from
// the message thread (where the 3000 ms timer runs too).

#include "plugin/analysis/TakeAnalyzer.h"
#include "plugin/processor/ProcessorSeams.h"
#include "plugin/takes/TakeStream.h"

#include <atomic>
#include <filesystem>
#include <functional>
#include <juce_audio_formats/juce_audio_formats.h>
#include <juce_audio_utils/juce_audio_utils.h>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace kestrelux::plugin {

inline constexpr const char* kRecordingsDirFile = ".vst-recordings-dir";
inline constexpr const char* kShowKeyFile = ".vst-show-key";
inline constexpr const char* kTempFolderName = ".kestrelux-tmp";
inline constexpr int kHostReturnTimeoutMs = 3000;
inline constexpr double kMinAnalysedSeconds = 6.0;
inline constexpr int kMaxLabelLength = 80;

struct TakeListEntry {
    int number = 0;
    juce::File file;
    double lengthSeconds = 0.0;
    bool draggedOut = false;
    bool saved = false;
    bool listed = true;
    TakeAnalysisInfo analysis;
    double hostStopAtSeconds = -1.0;
    double bridgedAtSeconds = -1.0;
    juce::String label;
    // Where writing the take failed (a full disk): it holds everything before this point and ends
    // there; -1 when it is whole.
    double cutShortAtSeconds = -1.0;
    // A take that a host killed during it left behind, found and offered back at start-up.
    bool recovered = false;

    // What the takes panel shows: the user's name, else "Take <number>".
    juce::String displayName() const;
};

class RecorderEngine : public IRecorderEngine, private juce::Timer {
public:
    // What the recorder uses of the world; tests give it a temporary folder and their own clocks.
    struct Environment {
        // The per-user data folder; empty: the real one.
        std::filesystem::path dataFolder;
        // Milliseconds of a monotonic counter (the suspension's gap); default JUCE's high-resolution one.
        std::function<double()> millisecondCounter;
        // Wall-clock time (take names, the purge's cut-off); default the current time.
        std::function<juce::Time()> wallClock;
        // The "host" tag of the usage event; default the host JUCE reports.
        std::function<juce::String()> hostDescription;
    };

    RecorderEngine();
    explicit RecorderEngine(Environment environment);
    ~RecorderEngine() override;

    // ---- Capture-record thread (RecorderInput) ------------------------------------------------
    bool recording() const override { return recording_.load(std::memory_order_acquire); }
    double takeSampleRate() const override { return sampleRate_.load(std::memory_order_acquire); }
    bool bridgePendingGap() override;
    void pushAudio(const float* const* channels, int numChannels, int numSamples) override;

    // ---- Host threads -----------------------------------------------------------------------
    void suspend() override;
    void resume() override;

    // ---- Message thread ---------------------------------------------------------------------
    bool startRecording(double sampleRate, int channels);
    void stopRecording();
    void selectTake(int index);
    void clearSelection();
    juce::File takeFile(int index) const;
    // kind 0: dragged to the host (also any kind but 1); 1: saved elsewhere.
    juce::File takeFileForUse(int index, int kind);
    bool renameTake(int index, const juce::String& name);
    void deleteTake(int index);
    bool undoDelete();
    void commitPendingDelete();
    double currentDurationSeconds() const;
    TakeAnalysisInfo analysisInfo() const;
    void updateThumbnail();
    int64_t recordingsBytes() const;
    juce::File recordingsFolder() const;
    juce::File defaultRecordingsFolder() const;
    void setRecordingsFolder(const juce::File& folder);
    // The host released its audio during a take and has not come back yet (safe from any thread).
    bool waitingForHost() const;
    // The take being written (empty when idle).
    juce::File currentTakeFile() const { return currentFile_; }
    // Writing the running take failed (a full disk): it ends at the last whole frame written.
    bool writeFailed() const { return writeStatus_ != nullptr && writeStatus_->failed.load(); }
    int channels() const { return channels_; }
    int64_t framesWritten() const { return framesWritten_.load(); }
    int64_t framesDropped() const { return framesDropped_.load(); }
    // The suspension timer's work, public so that tests need no message loop.
    void timerCallback() override;

    // ---- State the editor reads (message thread) ----------------------------------------------
    std::vector<TakeListEntry> takes;
    int selectedIndex = -1;
    int nextTakeNumber = 1;
    bool showingTake = false;
    std::atomic<bool> deleteUnusedOnExit{false};
    std::atomic<uint32_t> analysisVersion{0};
    // Written by the capture-record thread when it bridges a gap, hence atomic.
    std::atomic<double> bridgedAtSeconds{-1.0};
    double hostStopAtSeconds = -1.0;
    std::optional<std::pair<int, TakeListEntry>> pendingDelete;

    juce::AudioThumbnail& thumbnail() { return *thumbnail_; }

private:
    class AnalysisSlice;

    juce::File tempFolder() const;
    juce::File moveIntoRecordings(const juce::File& file);
    // At start-up: takes that a killed host left in the temporary folder are mended and offered
    // back; empty ones older than 6 hours, and old takes in `tmp`, are deleted.
    void tidyTempTakes();
    void recoverTake(const juce::File& file);
    void endFailedTake();
    void feedAnalysis();
    void reportTakeAnalysed(double seconds, const TakeAnalysisInfo& info);
    void lockPushGuard();
    void resetSelectionState();
    double secondsWritten() const;
    juce::File dataFolder() const;
    void writeBlock(const float* const* channels, int numChannels, int numSamples);

    Environment env_;
    juce::TimeSliceThread thread_{"Kestrelux recorder"};
    juce::AudioFormatManager formats_;
    juce::AudioThumbnailCache thumbnailCache_{2};
    std::unique_ptr<juce::AudioThumbnail> thumbnail_;

    juce::AbstractFifo waveformFifo_{48000};
    juce::AudioBuffer<float> waveformBuffer_{2, 48000};
    int64_t thumbnailSamples_ = 0;

    juce::AbstractFifo analysisFifo_{262144};
    std::vector<float> analysisBuffer_ = std::vector<float>(262144);

    mutable std::mutex recorderLock_;
    std::unique_ptr<TakeAnalyzer> analyzer_;
    TakeAnalysisInfo analysisInfo_;
    std::unique_ptr<AnalysisSlice> analysisSlice_;

    std::atomic<int32_t> pushGuard_{0};
    std::unique_ptr<juce::AudioFormatWriter::ThreadedWriter> writer_;
    std::atomic<juce::AudioFormatWriter::ThreadedWriter*> pushWriter_{nullptr};

    juce::File currentFile_;
    std::shared_ptr<TakeWriteStatus> writeStatus_;
    // Ends a take whose writing failed on the message thread; reset by the destructor.
    std::shared_ptr<RecorderEngine*> self_ = std::make_shared<RecorderEngine*>(this);
    std::atomic<double> sampleRate_{48000.0};
    std::atomic<int> channelsAtomic_{2};
    int channels_ = 2;
    std::atomic<bool> recording_{false};

    std::atomic<int64_t> framesWritten_{0};
    std::atomic<int64_t> framesDropped_{0};

    mutable std::mutex suspendLock_;
    bool suspended_ = false;
    std::atomic<bool> gapPending_{false};
    double suspendedAtMs_ = 0.0;

    std::vector<float> silence_ = std::vector<float>(1024, 0.0f);
};

} // namespace kestrelux::plugin
