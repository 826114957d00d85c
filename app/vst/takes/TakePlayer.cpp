/*
 * Plays one audio file at a time, either mixed into the host's buffers or on an output device
 * opened for the purpose. play builds the reader, source and transport, then picks the route from
 * the rate and block size that prepare stored. Repeated tick calls end a finished preview and move
 * it to the device when the host is not pulling audio. mode_ tells the audio thread whether it may
 * use the transport, so teardown starts by clearing it.
 */
#include "app/vst/takes/TakePlayer.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <thread>

namespace kestrelux::plugin {

TakePlayer::TakePlayer() : TakePlayer(Environment{}) {}

// Hooks left empty get the real clock and device, so a caller can replace just one of them.
TakePlayer::TakePlayer(Environment environment) : env_(std::move(environment)) {
    if (!env_.millisecondCounter) {
        env_.millisecondCounter = [] { return juce::Time::getMillisecondCounter(); };
    }
    if (!env_.openDevice) {
        env_.openDevice = [](juce::String& error) { return openDefaultDevice(error); };
    }
    registerBasicFormats();
    scratch_.clear();
    thread_.startThread();
}

TakePlayer::~TakePlayer() {
    try {
        // The transport reads ahead on thread_, so it goes before the thread is stopped. An
        // exception leaving a destructor would end the process.
        stop();
    } catch (...) {
    }
    thread_.stopThread(2000);
}

std::unique_ptr<juce::AudioDeviceManager> TakePlayer::openDefaultDevice(juce::String& error) {
    auto manager = std::make_unique<juce::AudioDeviceManager>();
    error = manager->initialise(0, 2, nullptr, true);
    // initialise can report no error and still leave no device open; that case gets its own text.
    if (error.isEmpty() && manager->getCurrentAudioDevice() == nullptr) {
        error = "no audio output device";
    }
    if (error.isNotEmpty()) {
        return nullptr;
    }
    return manager;
}

bool TakePlayer::play(const juce::File& file) {
    std::lock_guard lock(controlLock_);
    stop();
    std::unique_ptr<juce::AudioFormatReader> reader(createReaderFor(file));
    if (reader == nullptr) {
        return false;
    }
    mono_ = reader->numChannels == 1;
    const double fileRate = reader->sampleRate;
    // The source owns the reader from here on, while the transport only borrows the source.
    readerSource_ = std::make_unique<juce::AudioFormatReaderSource>(reader.release(), true);
    transport_ = std::make_unique<juce::AudioTransportSource>();
    transport_->setSource(readerSource_.get(), kPreviewReadAhead, &thread_, fileRate, 2);
    currentFile_ = file;
    playStartTick_ = now();

    const double rate = hostRate_.load();
    const int block = hostBlockSize_.load();
    if (rate > 0.0 && block > 0) {
        transport_->prepareToPlay(block, rate);
        transport_->setPosition(0.0);
        transport_->start();
        // Cleared before the mode is set: in the other order, the tick of a first block rendered
        // in between would be wiped.
        lastHostBlockTick_.store(0);
        mode_.store(Host);
    } else {
        transport_->setPosition(0.0);
        transport_->start();
        startOnDevice();
    }
    return mode_.load() != Idle;
}

void TakePlayer::leaveHost() {
    // With sequentially consistent atomics, either process sees Idle and skips, or the loop below
    // sees its mark and waits.
    mode_.store(Idle);
    while (inProcess_.load()) {
        std::this_thread::yield();
    }
}

void TakePlayer::stop() {
    std::lock_guard lock(controlLock_);
    leaveHost();
    if (device_ != nullptr) {
        device_->removeAudioCallback(&sourcePlayer_);
        sourcePlayer_.setSource(nullptr);
        device_.reset();
    }
    // The transport holds a plain pointer to readerSource_, so it is destroyed first.
    transport_.reset();
    readerSource_.reset();
    currentFile_ = juce::File();
}

void TakePlayer::tick() {
    std::lock_guard lock(controlLock_);
    const int m = mode_.load();
    if (m == Idle) {
        return;
    }
    if (transport_ == nullptr || transport_->hasStreamFinished() || !transport_->isPlaying()) {
        stop();
        return;
    }
    if (m != Host) {
        return;
    }
    const uint32_t t = now();
    const uint32_t last = lastHostBlockTick_.load();
    // With a start at 1000 and no block yet, a tick at 1251 gives 251, over the limit of 250.
    const bool neverStarted = last == 0 && t - playStartTick_ > kHostStartTimeoutMs;
    // A host that rendered and then stopped calling (transport stopped, plug-in bypassed) would
    // otherwise leave the preview "playing" forever at the same position.
    const bool wentSilent = last != 0 && t - last > kHostSilentTimeoutMs;
    if (neverStarted || wentSilent) {
        // The transport is kept, so the device carries on from the position reached; leaving the
        // host first keeps two threads from pulling it at once.
        leaveHost();
        startOnDevice();
    }
}

void TakePlayer::prepare(double sampleRate, int maxBlock) {
    std::lock_guard lock(controlLock_);
    hostRate_.store(sampleRate);
    hostBlockSize_.store(maxBlock);
    const int frames = std::max(1, maxBlock);
    if (frames > scratch_.getNumSamples()) {
        scratch_.setSize(2, frames, false, true, true);
    }
    if (mode_.load() == Host && transport_ != nullptr) {
        transport_->prepareToPlay(maxBlock, sampleRate);
    }
}

void TakePlayer::process(juce::AudioBuffer<float>& buffer) {
    // Marked busy first, then the mode: stop() clears the mode first, then waits for the mark.
    inProcess_.store(true);
    if (mode_.load() == Host) {
        render(buffer);
    }
    inProcess_.store(false);
}

void TakePlayer::render(juce::AudioBuffer<float>& buffer) {
    const int frames = buffer.getNumSamples();
    const int channels = buffer.getNumChannels();
    // A block longer than scratch_ is skipped, since growing it would allocate on the audio
    // thread. Its tick is not recorded either, so tick does not count it as rendered.
    if (frames > scratch_.getNumSamples() || channels <= 0 || frames <= 0 || transport_ == nullptr) {
        return;
    }
    // Zero is reserved for "no block yet", so a counter reading of 0 is stored as 1.
    lastHostBlockTick_.store(std::max<uint32_t>(1, now()));
    juce::AudioBuffer<float> view(scratch_.getArrayOfWritePointers(), 2, 0, frames);
    // The flag is reset so that, after the call, it shows whether the transport merely cleared the
    // view; then there is nothing to mix.
    view.setNotClear();
    transport_->getNextAudioBlock(juce::AudioSourceChannelInfo(&view, 0, frames));
    if (view.hasBeenCleared()) {
        return;
    }
    if (mono_) {
        view.copyFrom(1, 0, view, 0, 0, frames);
    }
    for (int c = 0; c < channels; ++c) {
        // Adds to the host's audio instead of replacing it. Output 0 takes the left channel, and
        // outputs 1 and up take the right.
        buffer.addFrom(c, 0, view, std::min(c, 1), 0, frames);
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
        if (device_ == nullptr) {
            SPDLOG_WARN("TakePlayer: no output device for preview: {}",
                        (error.isEmpty() ? juce::String("unknown error") : error).toStdString());
            // stop leaves the mode Idle, which is how play learns that it must return false.
            stop();
            return;
        }
    }
    sourcePlayer_.setSource(transport_.get());
    device_->addAudioCallback(&sourcePlayer_);
    mode_.store(Device);
}

double TakePlayer::positionSeconds() const {
    std::lock_guard lock(controlLock_);
    return transport_ == nullptr ? 0.0 : transport_->getCurrentPosition();
}

double TakePlayer::lengthSeconds() const {
    std::lock_guard lock(controlLock_);
    return transport_ == nullptr ? 0.0 : transport_->getLengthInSeconds();
}

} // namespace kestrelux::plugin
