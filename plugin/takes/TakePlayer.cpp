/*
 * Plays a take as a preview, mixed into the host's blocks once the host has given a rate and block
 * size, else through the default output device. The preview thread reads the file, converts it to
 * the output's rate and fills a two-channel FIFO, which process() or the device callback drains
 * through pull(). mode_ decides which of the two may pull, and tick() has to be called regularly
 * to end a finished preview or move it to the device. controlLock_ serialises control calls;
 * feedLock_ keeps the feed away from the reader and FIFO while they change.
 */
#include "plugin/takes/TakePlayer.h"

#include <algorithm>
#include <cmath>
#include <spdlog/spdlog.h>
#include <thread>

namespace kestrelux::plugin {

namespace {
// File frames converted per step of the feed.
constexpr int kFeedChunk = 2048;
} // namespace

// Runs fill() on the preview thread. The value returned is the wait in milliseconds before the
// next call; an exception must not leave the thread's loop, so a fill that throws is tried again
// after 100 ms.
class TakePlayer::Feed final : public juce::TimeSliceClient {
public:
    explicit Feed(TakePlayer& owner) : owner_(owner) {}
    int useTimeSlice() override {
        try {
            return owner_.fill();
        } catch (...) {
            return 100;
        }
    }

private:
    TakePlayer& owner_;
};

// The output device's callback: the same FIFO, pulled by the device's audio thread.
class TakePlayer::DeviceOutput final : public juce::AudioIODeviceCallback {
public:
    explicit DeviceOutput(TakePlayer& owner) : owner_(owner) {}
    void audioDeviceIOCallbackWithContext(const float* const*, int, float* const* outputs, int numOutputs,
                                          int numSamples,
                                          const juce::AudioIODeviceCallbackContext&) override {
        // pull() adds to what is in the buffers, so they must be silent first. This also gives
        // silence when the mode is not Device or the FIFO runs short.
        for (int c = 0; c < numOutputs; ++c) {
            if (outputs[c] != nullptr) {
                juce::FloatVectorOperations::clear(outputs[c], numSamples);
            }
        }
        if (owner_.mode_.load() == Device) {
            owner_.pull(outputs, numOutputs, numSamples);
        }
    }
    void audioDeviceAboutToStart(juce::AudioIODevice*) override {}
    void audioDeviceStopped() override {}

private:
    TakePlayer& owner_;
};

TakePlayer::TakePlayer() : TakePlayer(Environment{}) {}

TakePlayer::TakePlayer(Environment environment) : env_(std::move(environment)) {
    if (!env_.millisecondCounter) {
        env_.millisecondCounter = [] { return juce::Time::getMillisecondCounter(); };
    }
    if (!env_.openDevice) {
        env_.openDevice = [](juce::String& error) { return openDefaultDevice(error); };
    }
    registerBasicFormats();
    fifoBuffer_.clear();
    fileBlock_.setSize(2, kFeedChunk);
    for (auto& c : converted_) {
        c.resize(static_cast<std::size_t>(kPreviewReadAhead) + 16);
    }
    for (auto& r : resamplers_) {
        r.init(kFeedChunk);
    }
    feed_ = std::make_unique<Feed>(*this);
    deviceOutput_ = std::make_unique<DeviceOutput>(*this);
    // The feed can run as soon as the thread starts, so the buffers and resamplers it uses are set
    // up before this.
    thread_.addTimeSliceClient(feed_.get());
    thread_.startThread();
}

TakePlayer::~TakePlayer() {
    try {
        stop();
    } catch (...) {
    }
    // Removing the client waits for a running fill() to return, so the feed is not destroyed under
    // it.
    thread_.removeTimeSliceClient(feed_.get());
    thread_.stopThread(-1); // waited for: a cancelled thread would end the host's process
}

std::unique_ptr<juce::AudioDeviceManager> TakePlayer::openDefaultDevice(juce::String& error) {
    auto manager = std::make_unique<juce::AudioDeviceManager>();
    // No inputs, two outputs, no saved settings, and falling back to the default device. This can
    // succeed without opening a device, which is why the current device is checked as well.
    error = manager->initialise(0, 2, nullptr, true);
    if (error.isEmpty() && manager->getCurrentAudioDevice() == nullptr) {
        error = "no audio output device";
    }
    if (error.isNotEmpty()) {
        return nullptr;
    }
    return manager;
}

// ---- Message thread -------------------------------------------------------------------------------

bool TakePlayer::play(const juce::File& file) {
    // stop() takes this lock again on the same thread, so it must be a recursive mutex. The old
    // preview ends before the new file is opened, so a file that cannot be read leaves the player
    // idle.
    std::lock_guard lock(controlLock_);
    stop();
    std::unique_ptr<juce::AudioFormatReader> reader(createReaderFor(file));
    if (reader == nullptr || reader->sampleRate <= 0.0 || reader->numChannels < 1) {
        return false;
    }
    lengthSeconds_.store(static_cast<double>(reader->lengthInSamples) / reader->sampleRate);
    {
        std::lock_guard feed(feedLock_);
        fileChannels_ = static_cast<int>(std::min<unsigned>(reader->numChannels, 2));
        reader_ = std::move(reader);
    }
    currentFile_ = file;
    playStartTick_ = now();

    const double rate = hostRate_.load();
    const int block = hostBlockSize_.load();
    if (rate > 0.0 && block > 0) {
        retarget(rate, 0.0);
        // Cleared before the mode changes: afterwards the host's first block may already have
        // stored its time, and clearing it then would look as if the host had never called.
        lastHostBlockTick_.store(0);
        mode_.store(Host);
    } else {
        startOnDevice();
    }
    return mode_.load() != Idle;
}

// On return process() is out of pull() and will not enter it again until the mode is Host. Both
// sides store one flag and then load the other, which needs the default sequentially consistent
// order; with a weaker one each could miss the other's store.
void TakePlayer::leaveHost() {
    mode_.store(Idle);
    while (inProcess_.load()) {
        std::this_thread::yield();
    }
}

void TakePlayer::stop() {
    std::lock_guard lock(controlLock_);
    leaveHost();
    if (device_ != nullptr) {
        device_->removeAudioCallback(deviceOutput_.get()); // the device's thread is out of pull() after this
        device_.reset();
    }
    {
        // By now neither the host nor the device is pulling, and this lock keeps fill() out.
        // Resetting the FIFO needs both, since its reset is not meant to run beside a reader or
        // writer.
        std::lock_guard feed(feedLock_);
        reader_.reset();
        fifo_.reset();
        exhausted_.store(false);
    }
    consumed_.store(0);
    startSeconds_.store(0.0);
    lengthSeconds_.store(0.0);
    currentFile_ = juce::File();
}

void TakePlayer::tick() {
    std::lock_guard lock(controlLock_);
    const int m = mode_.load();
    if (m == Idle) {
        return;
    }
    // The end of the file is reached by the feed before it is heard, so the FIFO must be empty
    // too. exhausted_ is read first: it is set after the last write, so an empty FIFO seen
    // afterwards really is the end.
    if (exhausted_.load() && fifo_.getNumReady() == 0) {
        stop(); // played to the end
        return;
    }
    if (m != Host) {
        return;
    }
    const uint32_t t = now();
    const uint32_t last = lastHostBlockTick_.load();
    // A last tick of 0 means that no host block has arrived since play().
    const bool neverStarted = last == 0 && t - playStartTick_ > kHostStartTimeoutMs;
    // A host that rendered and then stopped calling (transport stopped, plug-in bypassed) would
    // otherwise leave the preview "playing" forever at the same position.
    const bool wentSilent = last != 0 && t - last > kHostSilentTimeoutMs;
    if (neverStarted || wentSilent) {
        leaveHost();
        startOnDevice();
    }
}

void TakePlayer::startOnDevice() {
    if (device_ == nullptr) {
        juce::String error;
        try {
            device_ = env_.openDevice(error);
        } catch (const std::exception& e) {
            error = e.what();
        }
        // stop() sets the mode to Idle, which is how play() learns of the failure and returns
        // false.
        if (device_ == nullptr || device_->getCurrentAudioDevice() == nullptr) {
            SPDLOG_WARN("TakePlayer: no output device for preview: {}",
                        (error.isEmpty() ? juce::String("unknown error") : error).toStdString());
            device_.reset();
            stop();
            return;
        }
    }
    // The device plays at its own rate: the feed starts again there, from where the preview was.
    retarget(device_->getCurrentAudioDevice()->getCurrentSampleRate(), playedSeconds());
    mode_.store(Device);
    device_->addAudioCallback(deviceOutput_.get());
}

// Restarts the feed at `fromSeconds` for a new output rate, dropping what the FIFO held. Callers
// make sure that nobody is in pull(), then set the mode. They pass playedSeconds(), which is
// evaluated before the call and so still uses the old rate and count.
void TakePlayer::retarget(double rate, double fromSeconds) {
    {
        std::lock_guard feed(feedLock_);
        fifo_.reset();
        exhausted_.store(false);
        if (reader_ != nullptr && rate > 0.0) {
            const double fileRate = reader_->sampleRate;
            readPosition_ = std::clamp<int64_t>(static_cast<int64_t>(std::llround(fromSeconds * fileRate)), 0,
                                                reader_->lengthInSamples);
            // File frames per output frame: a 44100 Hz take on a 48000 Hz output gives 0.91875.
            // Starting 1.5 s into that take puts readPosition_ at frame 66150.
            step_ = fileRate / rate;
            convert_ = std::abs(step_ - 1.0) > 1e-9;
            tailLeft_ = 0;
            if (convert_) {
                for (auto& r : resamplers_) {
                    r.setRates(fileRate,
                               rate); // builds a filter for a new ratio: here, never on the audio side
                    r.reset();
                    r.setPosition(r.halfLength()); // the first output lines up with the first input
                }
                tailLeft_ = 2 * resamplers_[0].halfLength() + 4;
            }
        }
        outputRate_.store(rate);
        startSeconds_.store(std::max(0.0, fromSeconds));
        consumed_.store(0);
    }
    // The feed may be waiting up to 50 ms after an idle or finished fill; this has it called
    // sooner.
    thread_.moveToFrontOfQueue(feed_.get());
}

double TakePlayer::playedSeconds() const {
    const double rate = outputRate_.load();
    if (rate <= 0.0) {
        return 0.0;
    }
    // consumed_ counts output frames since the last retarget(), so it is divided by the output's
    // rate, not the file's. The zeros that flush the filter are counted too, hence the limit at
    // the take's length.
    return std::min(lengthSeconds_.load(),
                    startSeconds_.load() + static_cast<double>(consumed_.load()) / rate);
}

double TakePlayer::positionSeconds() const {
    return mode_.load() == Idle ? 0.0 : playedSeconds();
}

// ---- Host threads ---------------------------------------------------------------------------------

void TakePlayer::prepare(double sampleRate, int maxBlock) {
    std::lock_guard lock(controlLock_);
    const double before = hostRate_.exchange(sampleRate);
    hostBlockSize_.store(maxBlock);
    // Only a preview playing through the host has to follow. Otherwise the stored rate and block
    // size wait for the next play(), and a preview on the device keeps the device's rate.
    if (mode_.load() == Host && sampleRate > 0.0 && sampleRate != before) {
        // The host prepares while it does not call us; the feed follows its new rate.
        leaveHost();
        retarget(sampleRate, playedSeconds());
        mode_.store(Host);
    }
}

void TakePlayer::process(juce::AudioBuffer<float>& buffer) {
    // Marked busy first, then the mode: stop() clears the mode first, then waits for the mark.
    inProcess_.store(true);
    if (mode_.load() == Host && buffer.getNumChannels() > 0 && buffer.getNumSamples() > 0) {
        // At least 1, because 0 is kept for "no block yet".
        lastHostBlockTick_.store(std::max<uint32_t>(1, now()));
        pull(buffer.getArrayOfWritePointers(), buffer.getNumChannels(), buffer.getNumSamples());
    }
    inProcess_.store(false);
}

void TakePlayer::pull(float* const* out, int channels, int frames) {
    int start1 = 0;
    int size1 = 0;
    int start2 = 0;
    int size2 = 0;
    // May give fewer frames than asked for, in two parts where the ring wraps. The rest of the
    // output is left as it was, and pull() never waits for the feed or takes a lock.
    fifo_.prepareToRead(frames, start1, size1, start2, size2);
    for (int c = 0; c < channels; ++c) {
        if (out[c] == nullptr) {
            continue;
        }
        // Host channel c plays preview channel min(c, 1): a stereo take into a mono output plays
        // its left channel; a mono take is on both channels of the FIFO already.
        const float* source = fifoBuffer_.getReadPointer(std::min(c, 1));
        if (size1 > 0) {
            juce::FloatVectorOperations::add(out[c], source + start1, size1);
        }
        if (size2 > 0) {
            juce::FloatVectorOperations::add(out[c] + size1, source + start2, size2);
        }
    }
    fifo_.finishedRead(size1 + size2);
    consumed_.fetch_add(size1 + size2, std::memory_order_relaxed);
}

// ---- Preview thread -------------------------------------------------------------------------------

int TakePlayer::fill() {
    // Held during file reads and conversion, so the audio side must not take it; only control
    // calls wait for it.
    std::lock_guard feed(feedLock_);
    if (reader_ == nullptr || exhausted_.load() || outputRate_.load() <= 0.0) {
        return 50;
    }
    // At most 16 chunks a call, then 0 asks to be called again without a wait. The lock is free in
    // between, so stop() or retarget() can get in.
    for (int round = 0; round < 16; ++round) {
        // As much of the file as the FIFO has room for once converted (a chunk at most).
        const int free = fifo_.getFreeSpace() - 4;
        const int room = static_cast<int>(std::min<double>(kFeedChunk, std::floor(free * step_)));
        // Waits until at least 256 file frames fit, rather than converting tiny pieces.
        if (room < std::min(kFeedChunk, 256)) {
            return 5;
        }
        const int most = static_cast<int>(std::ceil(room / step_)) + 4;
        int n = 0;
        const int64_t left = reader_->lengthInSamples - readPosition_;
        if (left > 0) {
            n = static_cast<int>(std::min<int64_t>(room, left));
            fileBlock_.clear();
            reader_->read(&fileBlock_, 0, n, readPosition_, true, true); // a mono take on both channels
            readPosition_ += n;
        } else if (tailLeft_ > 0) {
            // The filter holds the last input for its half length: zeros push it out.
            n = std::min(room, tailLeft_);
            tailLeft_ -= n;
            fileBlock_.clear();
        } else {
            exhausted_.store(true);
            return 50;
        }
        int produced = n;
        const float* channels[2] = {fileBlock_.getReadPointer(0), fileBlock_.getReadPointer(1)};
        if (convert_) {
            // Each channel has its own filter state, but both get the same step and input length
            // from the same start, so the one `produced` count serves both.
            for (int c = 0; c < 2; ++c) {
                produced = resamplers_[static_cast<std::size_t>(c)].processAll(
                    step_, fileBlock_.getReadPointer(c), n, converted_[static_cast<std::size_t>(c)].data(),
                    most);
                channels[c] = converted_[static_cast<std::size_t>(c)].data();
            }
        }
        int start1 = 0;
        int size1 = 0;
        int start2 = 0;
        int size2 = 0;
        fifo_.prepareToWrite(std::min(produced, most), start1, size1, start2, size2);
        for (int c = 0; c < 2; ++c) {
            if (size1 > 0) {
                fifoBuffer_.copyFrom(c, start1, channels[c], size1);
            }
            if (size2 > 0) {
                fifoBuffer_.copyFrom(c, start2, channels[c] + size1, size2);
            }
        }
        fifo_.finishedWrite(size1 + size2);
    }
    return 0;
}

} // namespace kestrelux::plugin
