/*
 * Records audio into a temporary WAV file, analyses it meanwhile, and turns the finished file into
 * an entry of the take list. pushAudio() hands each block to a threaded writer and to two ring
 * buffers, one for the analyzer and one for the waveform; the background thread writes the file
 * and feeds the analyzer. startRecording() and stopRecording() swap the writer under pushGuard_,
 * recorderLock_ covers the analyzer and its verdict, and suspendLock_ covers the host's pauses.
 * Stopping closes the file before its length is read, then moves, lists and selects the take.
 */
#include "plugin/takes/RecorderEngine.h"

#include "base/log/Sentry.h"
#include "base/os/Files.h"
#include "core/identity/DataFolder.h"
#include "plugin/takes/TakeFiles.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <juce_audio_processors/juce_audio_processors.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <thread>

namespace kestrelux::plugin {

namespace {

// The wait in milliseconds that the analysis client asks for between two turns on the shared
// thread.
constexpr int kAnalysisSliceMs = 20;
// The thread is waited for as long as it takes: a thread JUCE gives up on is cancelled, which ends the
// host's process while the thread is inside a file write or a decode.
constexpr int kStopThreadMs = -1;
// This is 21,600,000 ms, compared with a file's modification time in tidyTempTakes().
constexpr int64_t kStaleTakeMs = 6LL * 60 * 60 * 1000;
// A path, with room to spare; anything longer in `.vst-recordings-dir` is not a folder's name.
constexpr std::size_t kRecordingsDirMaxBytes = 4096;

TakeAnalyzer::Config analyzerConfig() {
    TakeAnalyzer::Config c;
    c.profileSet = 2;
    c.harmonics = 1;
    c.minFrequencyHz = 30.0f;
    c.maxFrequencyHz = 3500.0f;
    c.frameSize = 4096;
    c.peakExponent = 0.5f;
    c.priorTempoBpm = 120.0f;
    c.priorWidthOctaves = 1.0f;
    c.halfPeriodWeight = 1.0f;
    c.minTempoBpm = 50.0f;
    c.maxTempoBpm = 220.0f;
    return c;
}

std::string path(const juce::File& f) {
    return f.getFullPathName().toStdString();
}

// Upper bounds are exclusive, so 15.0 seconds falls into "15-30". The lower bound of the first
// label is not tested here: stopRecording() reports only takes of at least kMinAnalysedSeconds.
const char* lengthBucket(double seconds) {
    if (seconds < 15.0)
        return "6-15";
    if (seconds < 30.0)
        return "15-30";
    if (seconds < 60.0)
        return "30-60";
    if (seconds < 180.0)
        return "60-180";
    return "180+";
}

} // namespace

juce::String TakeListEntry::displayName() const {
    return label.isNotEmpty() ? label : "Take " + juce::String(number);
}

// Drains the analysis ring on the thread that also writes the take's file. The lock keeps it from
// reading the ring or using the analyzer while startRecording() or stopRecording() replaces them.
// An exception ends only this turn, as it must not escape into the thread's loop.
class RecorderEngine::AnalysisSlice final : public juce::TimeSliceClient {
public:
    explicit AnalysisSlice(RecorderEngine& owner) : owner_(owner) {}
    int useTimeSlice() override {
        try {
            std::lock_guard lock(owner_.recorderLock_);
            owner_.feedAnalysis();
        } catch (...) {
        }
        return kAnalysisSliceMs;
    }

private:
    RecorderEngine& owner_;
};

RecorderEngine::RecorderEngine() : RecorderEngine(Environment{}) {}

// Environment functions left empty get the real clock and host name. That has to come first,
// because tidyTempTakes() at the end already asks for the wall clock and may add recovered takes
// to the list.
RecorderEngine::RecorderEngine(Environment environment) : env_(std::move(environment)) {
    if (!env_.millisecondCounter) {
        env_.millisecondCounter = [] { return juce::Time::getMillisecondCounterHiRes(); };
    }
    if (!env_.wallClock) {
        env_.wallClock = [] { return juce::Time::getCurrentTime(); };
    }
    if (!env_.hostDescription) {
        env_.hostDescription = [] { return juce::String(juce::PluginHostType().getHostDescription()); };
    }
    formats_.registerBasicFormats();
    thumbnail_ = std::make_unique<juce::AudioThumbnail>(512, formats_, thumbnailCache_);
    waveformBuffer_.clear();
    analysisSlice_ = std::make_unique<AnalysisSlice>(*this);
    thread_.addTimeSliceClient(analysisSlice_.get());
    thread_.startThread();
    tidyTempTakes();
}

// The order matters. The analysis client leaves first, and stopRecording() then drains what
// remains in the ring itself. The thread is stopped last, after the writer registered with it has
// been destroyed.
RecorderEngine::~RecorderEngine() {
    // The write-failure callback holds only a weak pointer to this, so one that is still queued
    // finds nothing and does not touch the destroyed engine.
    self_.reset();
    stopTimer();
    thread_.removeTimeSliceClient(analysisSlice_.get());
    try {
        stopRecording();
        // A take waiting for undo is no longer in the list, so the loop below would miss it; its
        // file is deleted here whatever deleteUnusedOnExit says.
        commitPendingDelete();
        if (deleteUnusedOnExit.load()) {
            for (const TakeListEntry& take : takes) {
                if (!take.draggedOut && !take.saved && take.file.existsAsFile()) {
                    deleteTakeFiles(take.file);
                    SPDLOG_INFO("RecorderEngine: deleted unused take {}", path(take.file));
                }
            }
        }
    } catch (const std::exception& e) {
        SPDLOG_ERROR("RecorderEngine: clean-up failed: {}", e.what());
    } catch (...) {
    }
    thread_.stopThread(kStopThreadMs);
}

// ---- Folders ----------------------------------------------------------------------------------------

juce::File RecorderEngine::dataFolder() const {
    const std::filesystem::path folder =
        env_.dataFolder.empty() ? identity::appDataDirectory() : env_.dataFolder;
    return juce::File(juce::String(folder.string()));
}

juce::File RecorderEngine::defaultRecordingsFolder() const {
    return dataFolder().getChildFile("Recordings");
}

// Reads the setting anew on each call and falls back to the default folder when the setting is
// missing, too large, relative, spread over several lines, or names something that is neither a
// folder nor can be created as one.
juce::File RecorderEngine::recordingsFolder() const {
    const juce::File data = dataFolder();
    const std::filesystem::path setting =
        data.getChildFile(kRecordingsDirFile).getFullPathName().toStdString();
    // Read without ever waiting, and only a small regular file: a FIFO or a link to /dev/zero there
    // must not hold the host up.
    if (const auto content = os::readSmallFile(setting, kRecordingsDirMaxBytes, setting.parent_path())) {
        const juce::String text =
            juce::String::fromUTF8(content->data(), static_cast<int>(content->size())).trim();
        // Only a full path counts; anything else would be resolved against whatever folder the host runs in.
        if (text.isNotEmpty() && juce::File::isAbsolutePath(text) && !text.containsAnyOf("\r\n")) {
            const juce::File chosen(text);
            // An existing plain file at the path fails both halves of the test, so it is left
            // alone and the default folder is used.
            if (chosen.isDirectory() || (!chosen.exists() && chosen.createDirectory().wasOk())) {
                return chosen;
            }
        }
    }
    const juce::File folder = defaultRecordingsFolder();
    if (!folder.isDirectory()) {
        folder.createDirectory();
    }
    return folder;
}

void RecorderEngine::setRecordingsFolder(const juce::File& folder) {
    const juce::File setting = dataFolder().getChildFile(kRecordingsDirFile);
    // The default is stored as the absence of the setting file, so recordingsFolder() keeps
    // deriving it from the data folder.
    if (folder == juce::File() || folder == defaultRecordingsFolder()) {
        setting.deleteFile();
        return;
    }
    setting.getParentDirectory().createDirectory();
    // The flags write plain UTF-8 without a byte order mark and with no line-ending conversion,
    // which is the form recordingsFolder() reads back.
    if (!setting.replaceWithText(folder.getFullPathName(), false, false, nullptr)) {
        SPDLOG_WARN("RecorderEngine: could not write {}", path(setting));
    }
}

// Tries the chosen recordings folder first and the default one second. The result is an empty File
// when neither offers a temp folder of this user, and startRecording() then gives up.
juce::File RecorderEngine::tempFolder() const {
    // Takes are written only into a folder of this user: in a shared recordings folder another
    // user could have put a link or a folder of theirs at the name.
    auto ownTemp = [](const juce::File& recordings) -> juce::File {
        const juce::File folder = recordings.getChildFile(kTempFolderName);
        // An existing entry is no error yet: mkdir reports EEXIST for a folder, a file or a link
        // alike, and isOwnFolder() then decides whether it can be used.
        if (::mkdir(folder.getFullPathName().toRawUTF8(), 0700) != 0 && errno != EEXIST) {
            return {};
        }
        return isOwnFolder(folder) ? folder : juce::File();
    };
    const juce::File recordings = recordingsFolder();
    if (const juce::File folder = ownTemp(recordings); folder != juce::File()) {
        return folder;
    }
    std::string why;
    // Asked a second time only to get the reason for the log line.
    isOwnFolder(recordings.getChildFile(kTempFolderName), &why);
    SPDLOG_WARN("RecorderEngine: {} is {}; writing takes in the default folder's instead",
                path(recordings.getChildFile(kTempFolderName)), why);
    const juce::File fallback = defaultRecordingsFolder();
    if (!fallback.isDirectory()) {
        fallback.createDirectory();
    }
    return ownTemp(fallback);
}

// The search goes into subfolders, so WAV files in the temp folder count towards the total as
// well.
int64_t RecorderEngine::recordingsBytes() const {
    int64_t total = 0;
    for (const auto& entry :
         juce::RangedDirectoryIterator(recordingsFolder(), true, "*.wav", juce::File::findFiles)) {
        total += entry.getFileSize();
    }
    return total;
}

// Goes through takes left behind by instances that have ended. In the temp folder a take with
// audio is recovered whatever its age; one without frames or without a readable layout is deleted
// once it is more than six hours old. In "tmp" nothing is recovered, and old takes are only
// purged.
void RecorderEngine::tidyTempTakes() {
    const int64_t cutOff = env_.wallClock().toMilliseconds() - kStaleTakeMs;
    const juce::File recordings = recordingsFolder();
    // Only folders of this user, never through a link, and only this user's own take files: a
    // folder the user chose may be shared, and may hold WAV files of theirs.
    for (const juce::File& folder :
         {recordings.getChildFile(kTempFolderName), recordings.getChildFile("tmp")}) {
        std::string why;
        if (!isOwnFolder(folder, &why)) {
            // A missing folder is the ordinary case before a first recording, so it is passed over
            // without a warning.
            if (why != "missing") {
                SPDLOG_WARN("RecorderEngine: {} is {}; nothing in it is touched", path(folder), why);
            }
            continue;
        }
        const bool temp = folder.getFileName() == kTempFolderName;
        for (const OwnTake& take : ownTakesIn(folder)) {
            // A take some live instance still writes is never touched.
            if (!takeIsAbandoned(take.file)) {
                continue;
            }
            const auto layout = temp ? readWavLayout(take.file) : std::nullopt;
            if (layout && layout->framesInFile > 0) {
                recoverTake(take.file);
            } else if (take.modifiedMs < cutOff) {
                deleteTakeFiles(take.file);
                SPDLOG_INFO("RecorderEngine: purged stale take {}", path(take.file));
            }
        }
    }
}

// Mends the header before reading the layout, so that the layout describes the mended file. If
// either step fails or no frames are left, the file stays where it is and no take number is used
// up. 96000 frames at 48000 Hz give a length of 2.0 seconds.
void RecorderEngine::recoverTake(const juce::File& file) {
    const auto frames = mendTakeHeader(file);
    const auto layout = readWavLayout(file);
    if (!frames || !layout || *frames <= 0) {
        return;
    }
    TakeListEntry take;
    take.number = nextTakeNumber++;
    take.file = moveIntoRecordings(file);
    take.lengthSeconds = static_cast<double>(*frames) / layout->sampleRate;
    take.recovered = true;
    SPDLOG_WARN(
        "RecorderEngine: recovered take {} ({:.2f} s), left unfinished by a host that ended during it -> {}",
        take.number, take.lengthSeconds, path(take.file));
    takes.push_back(std::move(take));
}

// ---- Recording --------------------------------------------------------------------------------------

void RecorderEngine::lockPushGuard() {
    for (int attempt = 0;; ++attempt) {
        // Set to 0 again on every round because a failed exchange overwrites it with the value it
        // found.
        int32_t expected = 0;
        if (pushGuard_.compare_exchange_weak(expected, 1, std::memory_order_acquire)) {
            return;
        }
        if (attempt >= 20) {
            std::this_thread::yield();
        }
    }
}

// Opens the file, builds the writer and the analyzer, and only then lets the record thread in. Any
// failure before that deletes the claimed file and returns false with no writer installed.
bool RecorderEngine::startRecording(double sampleRate, int channels) {
    // Ending the previous take comes before the resets below, because it still needs the old
    // counters and finishes by selecting the take it has just listed.
    stopRecording();
    selectedIndex = -1;
    showingTake = false;
    framesWritten_ = 0;
    framesDropped_ = 0;
    bridgedAtSeconds = -1.0;
    hostStopAtSeconds = -1.0;
    // Zero, negative, infinite and NaN rates become 48000. Below, the channel count is held to one
    // or two, so 0 becomes 1 and 6 becomes 2; the two-pointer arrays in writeBlock() rely on that.
    const double rate = sampleRate > 0.0 && std::isfinite(sampleRate) ? sampleRate : 48000.0;
    const int count = std::clamp(channels, 1, 2);
    sampleRate_.store(rate);
    channels_ = count;
    channelsAtomic_.store(count);

    const juce::File folder = tempFolder();
    const juce::String stem = "take-" + env_.wallClock().formatted("%Y%m%d-%H%M%S");
    const juce::File file = folder == juce::File() ? juce::File() : claimBracketedName(folder, stem);
    // Unbuffered: a block the disk refuses is never counted as written (TakeStream.h).
    auto status = std::make_shared<TakeWriteStatus>();
    std::weak_ptr<RecorderEngine*> self = self_;
    // The status owns this callback, so it is captured weakly; a strong capture would be a cycle
    // that keeps the status alive for good.
    status->onFailure = [self, file, status = std::weak_ptr<TakeWriteStatus>(status)] {
        const auto s = status.lock();
        SPDLOG_WARN("RecorderEngine: writing {} failed ({}); the take ends at the last whole frame written",
                    path(file), std::strerror(s ? s->error.load() : 0));
        // The failure can arise on the background thread in the middle of a write. Ending the take
        // there would destroy the writer from inside its own call, so the work is posted to the
        // message thread, provided one exists.
        if (juce::MessageManager::getInstanceWithoutCreating() != nullptr) {
            juce::MessageManager::callAsync([self] {
                if (const auto engine = self.lock()) {
                    (*engine)->endFailedTake();
                }
            });
        }
    };
    auto stream = file == juce::File() ? nullptr : TakeFileStream::open(file, status);
    // A missing folder, an unclaimed name and a failed open all end up here. Only a claimed name
    // leaves a file to delete.
    if (stream == nullptr) {
        SPDLOG_WARN("RecorderEngine: could not open take file {}",
                    path(file == juce::File() ? folder.getChildFile(stem + ".wav") : file));
        if (file != juce::File()) {
            deleteTakeFiles(file);
        }
        return false;
    }
    juce::WavAudioFormat wav;
    std::unique_ptr<juce::AudioFormatWriter> writer(
        wav.createWriterFor(stream.get(), rate, static_cast<unsigned>(count), 24, {}, 0));
    // createWriterFor takes over the stream only when it succeeds. On failure the stream is still
    // ours and is closed before its file is deleted.
    if (writer == nullptr) {
        SPDLOG_WARN("RecorderEngine: could not create WAV writer");
        stream.reset();
        deleteTakeFiles(file);
        return false;
    }
    stream.release(); // the writer owns it now
    writeStatus_ = status;

    {
        // Resetting a ring is allowed only while nobody reads or writes it. The lock holds off the
        // analysis client, and pushWriter_ is still null, so writeBlock() returns before it
        // reaches the ring.
        std::lock_guard lock(recorderLock_);
        analysisFifo_.reset();
        analyzer_ = TakeAnalyzer::create(rate, analyzerConfig());
        analysisInfo_ = {};
    }
    analysisVersion.fetch_add(1);

    // Four seconds of audio, but at least 32768 frames: 48000 Hz gives 192000, while 8000 Hz would
    // give 32000 and is raised.
    const int bufferFrames = std::max(32768, static_cast<int>(4.0 * rate));
    auto threaded =
        std::make_unique<juce::AudioFormatWriter::ThreadedWriter>(writer.release(), thread_, bufferFrames);
    // The header's sizes are written again after every quarter of a second of audio, so a crash or
    // a kill leaves a take that plays up to its last second even when the writer's thread has been
    // kept waiting and writes bigger blocks.
    threaded->setFlushInterval(static_cast<int>(std::max(1.0, std::round(rate / 4.0))));
    // writer_ owns the object and pushWriter_ is the plain pointer the record thread uses. Both
    // change under the guard, so no push sees one without the other.
    lockPushGuard();
    writer_ = std::move(threaded);
    pushWriter_.store(writer_.get(), std::memory_order_release);
    pushGuard_.store(0, std::memory_order_release);

    thumbnail_->reset(count, rate, 0);
    waveformFifo_.reset();
    thumbnailSamples_ = 0;
    currentFile_ = file;
    // Set after the writer, rings, thumbnail and file are in place, since it announces that a take
    // is running.
    recording_.store(true, std::memory_order_release);
    SPDLOG_INFO("RecorderEngine: recording -> {} ({} Hz, {} ch)", path(file), rate, count);
    return true;
}

// Sends one block to the file writer and to both rings. The caller must hold pushGuard_, which
// keeps the writer alive during the call. When numChannels is below the take's count, numSamples
// must not exceed the silence buffer, because a missing channel reads from it.
void RecorderEngine::writeBlock(const float* const* channels, int numChannels, int numSamples) {
    auto* writer = pushWriter_.load(std::memory_order_acquire);
    const int count = channelsAtomic_.load(std::memory_order_relaxed);
    if (writer == nullptr || numSamples <= 0 || numChannels <= 0 || channels == nullptr) {
        return;
    }
    std::array<const float*, 2> ptrs{};
    for (int c = 0; c < count; ++c) {
        ptrs[static_cast<size_t>(c)] = c < numChannels ? channels[c] : silence_.data();
    }
    // The threaded writer takes a whole block or, when its buffer is full, none of it. A counted
    // frame has been accepted for writing but has not necessarily reached the disk;
    // stopRecording() corrects the count from the file.
    if (writer->write(ptrs.data(), numSamples)) {
        framesWritten_.fetch_add(numSamples);
    } else {
        framesDropped_.fetch_add(numSamples);
    }

    // The analyzer gets the mean of the channels, so 0.5 and 0.25 become 0.375 and two loud
    // channels cannot add up beyond full scale.
    const float scale = 1.0f / static_cast<float>(count);
    int start1 = 0;
    int size1 = 0;
    int start2 = 0;
    int size2 = 0;
    // The free space may come in two parts where the ring wraps. With 100 slots before the end, a
    // block of 400 gives size1 100 and size2 300, and the second part reads the input from offset
    // 100. If the ring is too full, the parts cover less than the block and the rest is missing
    // only from the analysis.
    analysisFifo_.prepareToWrite(numSamples, start1, size1, start2, size2);
    for (int part = 0, offset = 0; part < 2; ++part) {
        const int start = part == 0 ? start1 : start2;
        const int size = part == 0 ? size1 : size2;
        for (int i = 0; i < size; ++i) {
            float sum = 0.0f;
            for (int c = 0; c < count; ++c) {
                sum += ptrs[static_cast<size_t>(c)][offset + i];
            }
            analysisBuffer_[static_cast<size_t>(start + i)] = sum * scale;
        }
        offset += size;
    }
    analysisFifo_.finishedWrite(size1 + size2);

    // The waveform ring has its own fill level, so its parts can differ from those above. It keeps
    // the channels apart for drawing.
    waveformFifo_.prepareToWrite(numSamples, start1, size1, start2, size2);
    for (int c = 0; c < count; ++c) {
        if (size1 > 0) {
            waveformBuffer_.copyFrom(c, start1, ptrs[static_cast<size_t>(c)], size1);
        }
        if (size2 > 0) {
            waveformBuffer_.copyFrom(c, start2, ptrs[static_cast<size_t>(c)] + size1, size2);
        }
    }
    waveformFifo_.finishedWrite(size1 + size2);
}

// Tries the guard once and drops the block if it is held, so the calling thread never waits while
// a writer is being swapped in or out.
void RecorderEngine::pushAudio(const float* const* channels, int numChannels, int numSamples) {
    int32_t expected = 0;
    if (!pushGuard_.compare_exchange_strong(expected, 1, std::memory_order_acquire)) {
        return;
    }
    const int count = channelsAtomic_.load(std::memory_order_relaxed);
    if (channels == nullptr || numChannels <= 0 || numSamples <= 0) {
        // nothing to write
    } else if (numChannels >= count) {
        writeBlock(channels, numChannels, numSamples);
    } else {
        // Fewer channels than the take: the missing ones are written silent, in pieces no longer
        // than the silence buffer.
        const int piece = static_cast<int>(silence_.size());
        // Entries past numChannels stay null and are never read: writeBlock() gets the true
        // channel count and puts silence in their place.
        std::array<const float*, 2> ptrs{};
        for (int done = 0; done < numSamples; done += piece) {
            for (int c = 0; c < numChannels; ++c) {
                ptrs[static_cast<size_t>(c)] = channels[c] + done;
            }
            writeBlock(ptrs.data(), numChannels, std::min(piece, numSamples - done));
        }
    }
    pushGuard_.store(0, std::memory_order_release);
}

// Moves all waiting samples from the ring to the analyzer, oldest part first. The caller holds
// recorderLock_, which also ensures the single reader the ring needs. With no analyzer the samples
// are still marked as read, so they are thrown away.
void RecorderEngine::feedAnalysis() {
    int start1 = 0;
    int size1 = 0;
    int start2 = 0;
    int size2 = 0;
    analysisFifo_.prepareToRead(analysisFifo_.getNumReady(), start1, size1, start2, size2);
    if (analyzer_ != nullptr) {
        if (size1 > 0) {
            analyzer_->push(analysisBuffer_.data() + start1, size1);
        }
        if (size2 > 0) {
            analyzer_->push(analysisBuffer_.data() + start2, size2);
        }
    }
    analysisFifo_.finishedRead(size1 + size2);
}

// Draws what has arrived since the last call. thumbnailSamples_ is the position in the take at
// which the next part belongs, so it advances by each part in turn, across the wrap as well.
void RecorderEngine::updateThumbnail() {
    int start1 = 0;
    int size1 = 0;
    int start2 = 0;
    int size2 = 0;
    waveformFifo_.prepareToRead(waveformFifo_.getNumReady(), start1, size1, start2, size2);
    for (const auto& [start, size] : {std::pair{start1, size1}, std::pair{start2, size2}}) {
        if (size <= 0) {
            continue;
        }
        // This buffer only points into the ring, so the space may be given back with
        // finishedRead() only after addBlock() is done.
        const juce::AudioBuffer<float> block(waveformBuffer_.getArrayOfWritePointers(), channels_, start,
                                             size);
        thumbnail_->addBlock(thumbnailSamples_, block, 0, size);
        thumbnailSamples_ += size;
    }
    waveformFifo_.finishedRead(size1 + size2);
}

// Counts accepted frames rather than clock time: 96000 frames at 48000 Hz are 2.0 seconds, and
// dropped blocks do not count.
double RecorderEngine::secondsWritten() const {
    const double rate = sampleRate_.load();
    return rate > 0.0 ? static_cast<double>(framesWritten_.load()) / rate : 0.0;
}

// Ends the take in a fixed order: shut out the record thread, close the file, read its true
// length, finish the analysis, then move and list the take. Without a take it only clears the
// suspension state.
void RecorderEngine::stopRecording() {
    stopTimer();
    {
        std::lock_guard lock(suspendLock_);
        // Cleared even when nothing records, so a late resume() cannot leave a gap to be bridged
        // in the next take.
        suspended_ = false;
        gapPending_.store(false);
    }
    if (!recording_.load() && writer_ == nullptr) {
        return;
    }
    recording_.store(false, std::memory_order_release);
    // Getting the guard means any push in progress has ended. Once the pointer is null, later
    // pushes return early, so the writer can be destroyed without holding the guard through the
    // slow final write.
    lockPushGuard();
    pushWriter_.store(nullptr, std::memory_order_release);
    pushGuard_.store(0, std::memory_order_release);
    writer_.reset(); // writes out what it still buffers and closes the file

    // What reached the file: all that was pushed, or, after a refused write, what came before it.
    const bool cutShort = writeFailed();
    if (const auto layout = currentFile_ != juce::File() ? readWavLayout(currentFile_) : std::nullopt;
        layout && layout->blockAlign > 0) {
        // Never raises the count, only lowers it to what the header declares. A 24-bit stereo
        // frame takes 6 bytes, so 288000 declared bytes are 48000 frames, even if more were
        // accepted.
        framesWritten_.store(
            std::min<int64_t>(framesWritten_.load(), layout->declaredBytes / layout->blockAlign));
    }
    writeStatus_.reset();
    const double duration = secondsWritten();
    bool analysed = false;
    TakeAnalysisInfo info;
    {
        std::lock_guard lock(recorderLock_);
        // Feeds the samples still in the ring, so that finish() judges the take up to its end.
        // Takes shorter than kMinAnalysedSeconds get no verdict and keep the empty info set at the
        // start.
        feedAnalysis();
        if (analyzer_ != nullptr && duration >= kMinAnalysedSeconds) {
            const TakeAnalysisResult result = analyzer_->finish();
            analysisInfo_ = takeAnalysisVerdict(result);
            info = analysisInfo_;
            analysed = true;
            SPDLOG_INFO(
                "RecorderEngine: take analysis {:.1f} s: tempo {:.1f} (alt {:.1f}, conf {:.3f}, shown {}), "
                "key {} (conf {:.3f}, corr {:.3f}, steady {:.2f}, shown {})",
                duration, result.tempo.bpm, result.tempo.alternativeBpm, result.tempo.confidence,
                info.tempoShown, result.key.valid ? result.key.name() : std::string("none"),
                result.key.confidence, result.key.correlation, result.key.steadiness, info.keyShown);
        }
        analyzer_.reset();
    }
    // The version goes up after the change, outside the lock, so a reader that notices a new
    // number can fetch the info through analysisInfo().
    analysisVersion.fetch_add(1);
    if (analysed) {
        reportTakeAnalysed(duration, info);
    }
    if (framesDropped_.load() > 0) {
        SPDLOG_WARN(
            "RecorderEngine: writer overflow — {} frames dropped ({} written); file is shorter than the "
            "timer. Increase the ThreadedWriter buffer.",
            framesDropped_.load(), framesWritten_.load());
    }
    if (currentFile_.existsAsFile()) {
        if (framesWritten_.load() > 0) {
            TakeListEntry take;
            take.number = nextTakeNumber++;
            take.file = moveIntoRecordings(currentFile_);
            take.lengthSeconds = duration;
            // The details of this take are copied into its entry before selectTake() runs, because
            // that call loads the same members back from the entry.
            take.analysis = analysisInfo();
            take.hostStopAtSeconds = hostStopAtSeconds;
            take.bridgedAtSeconds = bridgedAtSeconds.load();
            if (cutShort) {
                take.cutShortAtSeconds = duration;
                SPDLOG_WARN("RecorderEngine: take {} was cut short at {:.2f} s: writing it failed",
                            take.number, duration);
            }
            SPDLOG_INFO("RecorderEngine: take {} -> {}", take.number, path(take.file));
            takes.push_back(std::move(take));
            // Works only because recording_ was set to false above; selectTake() ignores calls
            // during a recording. It also replaces the live waveform with one read from the file.
            selectTake(static_cast<int>(takes.size()) - 1);
        } else {
            deleteTakeFiles(currentFile_);
        }
    }
    currentFile_ = juce::File();
}

// Returns the new place, or the old file when the move fails, so the caller can list the take
// either way. A target name that was claimed but not used is deleted again.
juce::File RecorderEngine::moveIntoRecordings(const juce::File& file) {
    const juce::File target = claimBracketedName(recordingsFolder(), file.getFileNameWithoutExtension());
    if (target != juce::File()) {
        if (moveOnto(file, target)) {
            return target;
        }
        target.deleteFile();
    }
    SPDLOG_WARN("RecorderEngine: could not move take into Recordings: {}", path(file));
    return file;
}

void RecorderEngine::endFailedTake() {
    // The call was posted and may arrive late. If that take has already ended and another is
    // running without a failure, nothing happens.
    if (recording_.load() && writeFailed()) {
        stopRecording();
    }
}

// Runs before the take is moved and listed, so a standard exception from the event is caught here
// and cannot cost the user the take.
void RecorderEngine::reportTakeAnalysed(double seconds, const TakeAnalysisInfo& info) {
    try {
        const bool keySwitch = dataFolder().getChildFile(kShowKeyFile).exists();
        // Rounds the score down to steps of five percent: 0.87 gives 17.4, then 17, then 85.
        const int score = static_cast<int>(std::floor(info.keyScore * 20.0)) * 5;
        sentry::captureFunnelEvent("plugin.take.analysed", {{"length_s", lengthBucket(seconds)},
                                                            {"tempo_shown", info.tempoShown ? "1" : "0"},
                                                            {"key_score", std::to_string(score)},
                                                            {"key_shown", info.keyShown ? "1" : "0"},
                                                            {"key_switch", keySwitch ? "on" : "off"},
                                                            {"host", env_.hostDescription().toStdString()}});
    } catch (const std::exception& e) {
        SPDLOG_WARN("RecorderEngine: usage event not sent: {}", e.what());
    }
}

// ---- Suspension -------------------------------------------------------------------------------------

void RecorderEngine::suspend() {
    std::lock_guard lock(suspendLock_);
    if (!recording_.load() || suspended_) {
        return;
    }
    suspended_ = true;
    gapPending_.store(false);
    suspendedAtMs_ = env_.millisecondCounter();
    startTimer(kHostReturnTimeoutMs);
    SPDLOG_INFO("RecorderEngine: host released audio at {:.2f} s into the take -- keeping it open for {} ms",
                secondsWritten(), kHostReturnTimeoutMs);
}

// Only marks the gap. The silence is written later by bridgePendingGap(), so it also covers the
// time until that call.
void RecorderEngine::resume() {
    std::lock_guard lock(suspendLock_);
    if (!suspended_) {
        return;
    }
    stopTimer();
    suspended_ = false;
    gapPending_.store(true);
    SPDLOG_INFO("RecorderEngine: host audio back after {:.0f} ms -- continuing the take",
                env_.millisecondCounter() - suspendedAtMs_);
}

bool RecorderEngine::waitingForHost() const {
    std::lock_guard lock(suspendLock_);
    return suspended_;
}

void RecorderEngine::timerCallback() {
    stopTimer();
    double at = 0.0;
    {
        std::lock_guard lock(suspendLock_);
        // resume() or stopRecording() may have got the lock first, in which case there is no
        // longer anything to end.
        if (!suspended_) {
            return;
        }
        suspended_ = false;
        gapPending_.store(false);
        at = secondsWritten();
        hostStopAtSeconds = at;
    }
    SPDLOG_WARN("RecorderEngine: host did not restart its audio within {} ms -- ending the take at {:.2f} s",
                kHostReturnTimeoutMs, at);
    // Called after the block above has released suspendLock_, because stopRecording() takes that
    // lock itself. hostStopAtSeconds is already set and goes into the take's entry there.
    stopRecording();
}

bool RecorderEngine::bridgePendingGap() {
    // The exchange lets one call claim the gap, so it is filled once even if calls overlap.
    if (!gapPending_.exchange(false)) {
        return false;
    }
    // The clamp guards against a clock reading before the start and limits the silence to the host
    // timeout. A gap of 500 ms within that limit at 48000 Hz becomes 24000 frames.
    const double gapMs = std::clamp(env_.millisecondCounter() - suspendedAtMs_, 0.0,
                                    static_cast<double>(kHostReturnTimeoutMs));
    bridgedAtSeconds.store(secondsWritten());
    const int64_t frames = std::llround(gapMs * 0.001 * sampleRate_.load());
    const int piece = static_cast<int>(silence_.size());
    const std::array<const float*, 2> ptrs{silence_.data(), silence_.data()};
    for (int64_t done = 0; done < frames; done += piece) {
        // Two channels are enough for any take, so each piece goes straight to writeBlock(), and
        // none is longer than the silence buffer.
        pushAudio(ptrs.data(), 2, static_cast<int>(std::min<int64_t>(piece, frames - done)));
    }
    SPDLOG_INFO("RecorderEngine: bridged a {:.0f} ms host reset with silence at {:.2f} s", gapMs,
                bridgedAtSeconds.load());
    return true;
}

// ---- Selection and list -----------------------------------------------------------------------------

void RecorderEngine::selectTake(int index) {
    if (recording_.load() || index < 0 || index >= static_cast<int>(takes.size())) {
        return;
    }
    selectedIndex = index;
    const TakeListEntry& take = takes[static_cast<size_t>(index)];
    {
        std::lock_guard lock(recorderLock_);
        analysisInfo_ = take.analysis;
    }
    analysisVersion.fetch_add(1);
    hostStopAtSeconds = take.hostStopAtSeconds;
    bridgedAtSeconds = take.bridgedAtSeconds;
    // The thumbnail takes ownership of the source and reads the file in the background.
    thumbnail_->setSource(new juce::FileInputSource(take.file));
    showingTake = true;
}

void RecorderEngine::resetSelectionState() {
    selectedIndex = -1;
    showingTake = false;
    thumbnail_->clear();
    {
        std::lock_guard lock(recorderLock_);
        analysisInfo_ = {};
    }
    analysisVersion.fetch_add(1);
    hostStopAtSeconds = -1.0;
}

// The takes and their files stay; they only lose their listed mark, so deleteTake() will not pick
// them as the next selection.
void RecorderEngine::clearSelection() {
    if (recording_.load()) {
        return;
    }
    for (TakeListEntry& take : takes) {
        take.listed = false;
    }
    resetSelectionState();
}

double RecorderEngine::currentDurationSeconds() const {
    if (recording_.load()) {
        return secondsWritten();
    }
    if (selectedIndex >= 0 && selectedIndex < static_cast<int>(takes.size())) {
        return takes[static_cast<size_t>(selectedIndex)].lengthSeconds;
    }
    return 0.0;
}

TakeAnalysisInfo RecorderEngine::analysisInfo() const {
    std::lock_guard lock(recorderLock_);
    return analysisInfo_;
}

// Existence is checked on every call, since a file can be removed from outside while its entry
// remains. An empty File stands for a bad index or a missing file.
juce::File RecorderEngine::takeFile(int index) const {
    if (index < 0 || index >= static_cast<int>(takes.size())) {
        return {};
    }
    const juce::File& file = takes[static_cast<size_t>(index)].file;
    return file.existsAsFile() ? file : juce::File();
}

// Marks the take as used only if its file exists: kind 1 means saved, any other value dragged out.
// Either mark keeps the file from the clean-up in the destructor.
juce::File RecorderEngine::takeFileForUse(int index, int kind) {
    const juce::File file = takeFile(index);
    if (file != juce::File()) {
        TakeListEntry& take = takes[static_cast<size_t>(index)];
        (kind == 1 ? take.saved : take.draggedOut) = true;
    }
    return file;
}

// The label is changed first and stays changed even when false is returned; the result concerns
// the file. A dragged-out take keeps its file name, so the path already handed out remains valid.
bool RecorderEngine::renameTake(int index, const juce::String& name) {
    if (index < 0 || index >= static_cast<int>(takes.size())) {
        return false;
    }
    TakeListEntry& take = takes[static_cast<size_t>(index)];
    take.label = name.trim().substring(0, kMaxLabelLength);
    if (take.label.isEmpty() || take.draggedOut || !take.file.existsAsFile()) {
        return false;
    }
    const juce::String base = takeFileBaseName(take.label);
    if (base.isEmpty() || take.file.getFileName() == base + ".wav") {
        return true;
    }
    const juce::File target = claimNumberedName(take.file.getParentDirectory(), base);
    if (target == juce::File() || !moveOnto(take.file, target)) {
        if (target != juce::File()) {
            target.deleteFile();
        }
        SPDLOG_WARN("RecorderEngine: could not rename {} to {}", path(take.file),
                    path(take.file.getParentDirectory().getChildFile(base + ".wav")));
        return false;
    }
    // The side files are named after the full WAV name plus a suffix, so they have to follow the
    // take to its new name.
    for (const char* suffix : kTakeSideSuffixes) {
        const juce::File side(take.file.getFullPathName() + suffix);
        if (side.existsAsFile()) {
            side.moveFileTo(juce::File(target.getFullPathName() + suffix));
        }
    }
    take.file = target;
    if (index == selectedIndex) {
        // The thumbnail still refers to the old path, so it is given the new one.
        thumbnail_->setSource(new juce::FileInputSource(target));
    }
    return true;
}

// Takes the entry out of the list but leaves its file on disk until the deletion is committed.
// Only one take can wait for undo, so a second deletion makes the first one final.
void RecorderEngine::deleteTake(int index) {
    if (index < 0 || index >= static_cast<int>(takes.size())) {
        return;
    }
    commitPendingDelete();
    pendingDelete.emplace(index, takes[static_cast<size_t>(index)]);
    takes.erase(takes.begin() + index);
    if (!recording_.load() && index == selectedIndex) {
        int last = -1;
        // Looks from the end for the newest entry still listed; if there is none, the display is
        // emptied.
        for (int i = static_cast<int>(takes.size()) - 1; i >= 0; --i) {
            if (takes[static_cast<size_t>(i)].listed) {
                last = i;
                break;
            }
        }
        if (last >= 0) {
            selectTake(last);
        } else {
            resetSelectionState();
        }
    } else if (index < selectedIndex) {
        // Later entries have moved down by one: with take 3 selected, deleting take 1 leaves the
        // same take selected at index 2.
        --selectedIndex;
    }
}

bool RecorderEngine::undoDelete() {
    if (!pendingDelete) {
        return false;
    }
    // The clamp keeps the insertion within the list, at its end at the latest.
    const int index = std::clamp(pendingDelete->first, 0, static_cast<int>(takes.size()));
    takes.insert(takes.begin() + index, std::move(pendingDelete->second));
    pendingDelete.reset();
    if (selectedIndex >= index) {
        ++selectedIndex;
    }
    // During a recording this does nothing, so the take is back in the list but the display stays
    // with the running one.
    selectTake(index);
    return true;
}

// Makes the waiting deletion final. The entry is cleared before the file is touched, so
// undoDelete() cannot bring back a take whose file is going away.
void RecorderEngine::commitPendingDelete() {
    if (!pendingDelete) {
        return;
    }
    const juce::File file = pendingDelete->second.file;
    pendingDelete.reset();
    if (file.existsAsFile()) {
        deleteTakeFiles(file);
    }
    SPDLOG_INFO("RecorderEngine: deleted take {}", path(file));
}

} // namespace kestrelux::plugin
