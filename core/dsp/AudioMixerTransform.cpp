/*
 * Mixes several PCM inputs into one output stream. Pushers copy packets into one fixed buffer per
 * input; a mixing thread takes as many bytes as the inputs have in common, mixes them and pushes
 * the result to the sink as stream 0. mutex_ guards the shared state, data_ wakes the mixing
 * thread and space_ wakes pushers waiting for room. An empty packet ends an input, which leaves
 * the mix once drained, and the mixer finishes when the last one has left. Inputs must therefore
 * be ended before stop is called on a running mixer.
 */
#include "core/dsp/AudioMixerTransform.h"

#include "base/log/Log.h"
#include "core/dsp/TimeBase.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <string>

namespace kestrelux::dsp {

namespace {

constexpr uint32_t kBufferPeriods = 50; // input and mix buffers hold 50 x 10 ms

// One gain per stream id, clamped; missing ones are 1.0, extra ones are ignored.
std::vector<float> gainsFor(size_t inputs, const std::vector<float>& given) {
    std::vector<float> gains(inputs, 1.0f);
    for (size_t i = 0; i < inputs && i < given.size(); ++i) {
        gains[i] = PcmMixer::clampGain(given[i]);
    }
    return gains;
}

} // namespace

// Does not check for room: the caller must have made sure that space() covers `size`.
void AudioBuffer::append(const uint8_t* bytes, uint32_t size) {
    std::memcpy(data_.data() + fill_, bytes, size);
    fill_ += size;
}

void AudioBuffer::appendSilence(uint32_t size) {
    std::memset(data_.data() + fill_, 0, size);
    fill_ += size;
}

// Moves the rest to the front, so data() starts at the oldest unread byte. The two ranges can
// overlap, hence memmove.
void AudioBuffer::consume(uint32_t size) {
    size = std::min(size, fill_);
    std::memmove(data_.data(), data_.data() + size, fill_ - size);
    fill_ -= size;
}

// The gains are sized from knownIds_, since streamIds has been moved from by then; knownIds_ must
// stay declared before mixer_ for this to hold.
AudioMixerTransform::AudioMixerTransform(std::shared_ptr<IMediaSink> sink, std::vector<uint32_t> streamIds,
                                         const AudioDescription& format, std::vector<float> gains,
                                         const os::IClock& clock)
    : sink_(std::move(sink)), format_(format), knownIds_(std::move(streamIds)),
      mixer_(format, gainsFor(knownIds_.size(), gains)), clock_(clock) {
    if (knownIds_.empty()) {
        throw std::invalid_argument("AudioMixerTransform: At least one input stream is required.");
    }
    // Lookups return the first input with an id, so a second one with the same id could never
    // receive data and would hold up the mix.
    for (size_t i = 0; i < knownIds_.size(); ++i) {
        if (std::find(knownIds_.begin() + static_cast<std::ptrdiff_t>(i) + 1, knownIds_.end(),
                      knownIds_[i]) != knownIds_.end()) {
            throw std::invalid_argument("AudioMixerTransform: stream id " + std::to_string(knownIds_[i]) +
                                        " given twice");
        }
    }
    // Below 100 Hz, sampleRate / 100 is 0 and a 10 ms block would have no bytes.
    if (format.sampleRate < 100) {
        throw std::runtime_error("AudioMixerTransform: unsupported sample rate: " +
                                 std::to_string(format.sampleRate));
    }
    frameBytes_ = format.channels * (format.bitsPerSample / 8);
    // Bytes in 10 ms. For 48000 Hz, stereo, 16 bit: 2 * (2 * 480) = 1920, with frames of 4 bytes
    // and a capacity of 50 * 1920 = 96000.
    b10_ = format.channels * ((format.bitsPerSample / 8) * (format.sampleRate / 100));
    const uint32_t capacity = kBufferPeriods * b10_;
    bufferNs_ = static_cast<int64_t>(kBufferPeriods) * 10'000'000;
    idleAfterNs_ = bufferNs_;
    const int64_t now = clock_.nowNs();
    inputs_.reserve(knownIds_.size());
    for (uint32_t id : knownIds_) {
        Input input{id, AudioBuffer(capacity)};
        input.lastDeliveryNs = now;
        inputs_.push_back(std::move(input));
    }
    // As large as one input buffer, so whatever the inputs have in common fits into a single mix.
    mixBuffer_.assign(capacity, 0);
    areas_.reserve(knownIds_.size());
}

AudioMixerTransform::~AudioMixerTransform() {
    {
        std::lock_guard lock(mutex_);
        finished_ = true;
    }
    data_.notify_all();
    space_.notify_all();
    if (thread_.joinable()) {
        // The last reference can be dropped on the mixing thread itself, and a thread cannot join
        // itself.
        if (thread_.get_id() == std::this_thread::get_id()) {
            thread_.detach();
        } else {
            thread_.join();
        }
    }
}

// A negative time becomes 0, which passes over a starved input as soon as another's buffer is
// full. The change takes effect at the next mixing step.
void AudioMixerTransform::setIdleAfter(int64_t ns) {
    std::lock_guard lock(mutex_);
    idleAfterNs_ = std::max<int64_t>(ns, 0);
}

void AudioMixerTransform::start() {
    std::lock_guard lock(mutex_);
    // A thread that has not been joined yet makes a repeated start do nothing.
    if (thread_.joinable()) {
        return;
    }
    if (inputs_.empty()) {
        finished_ = true;
        return;
    }
    finished_ = false;
    const int64_t now = clock_.nowNs();
    for (Input& input : inputs_) {
        input.lastDeliveryNs = now; // silence is counted from the start
    }
    thread_ = std::thread([this] { mixingThreadRoutine(); });
}

void AudioMixerTransform::stop() {
    {
        std::lock_guard lock(mutex_);
        // A mixer that has already finished, by draining or by failure, can be stopped whatever
        // state its inputs are in.
        if (!finished_) {
            for (const Input& input : inputs_) {
                if (!input.ended) {
                    throw std::runtime_error(
                        "Cannot stop AudioMixerTransform: Not all streams have reached EOS.");
                }
            }
        }
    }
    // No stop flag is set here: the mixing thread ends by itself after the last input has drained
    // and left. The lock is released by now because that thread needs it to get there.
    data_.notify_all();
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) {
        thread_.join();
    }
}

void AudioMixerTransform::setErrorCallback(MediaErrorCallback callback) {
    std::lock_guard lock(mutex_);
    errorCallback_ = std::move(callback);
}

AudioMixerTransform::Input* AudioMixerTransform::findInput(uint32_t streamId) {
    for (Input& input : inputs_) {
        if (input.id == streamId) {
            return &input;
        }
    }
    return nullptr;
}

const AudioMixerTransform::Input* AudioMixerTransform::findInput(uint32_t streamId) const {
    return const_cast<AudioMixerTransform*>(this)->findInput(streamId);
}

void AudioMixerTransform::push(uint32_t streamIndex, const std::shared_ptr<MediaPacketSample>& packet) {
    if (!packet) {
        return;
    }
    std::unique_lock lock(mutex_);
    if (finished_) {
        throw std::runtime_error("push received in AudioMixerTransform while it's stopped");
    }
    // knownIds_ keeps the ids of inputs that have left, so a late or repeated end is told apart
    // from an id that was never given.
    const bool known = std::find(knownIds_.begin(), knownIds_.end(), streamIndex) != knownIds_.end();
    if (!known) {
        throw std::runtime_error("AudioMixerTransform: push for unknown stream id " +
                                 std::to_string(streamIndex));
    }
    Input* input = findInput(streamIndex);
    if (packet->size == 0) {
        // The end of this input; a repeated end (also once the input has left the mix) changes nothing.
        if (input != nullptr) {
            input->ended = true;
        }
        lock.unlock();
        data_.notify_one();
        return;
    }
    if (input == nullptr || input->ended) {
        throw std::runtime_error("AudioMixerTransform: push for stream id " + std::to_string(streamIndex) +
                                 " after its end of stream");
    }
    // The mix buffer is as large as each input buffer, so a bigger packet would wait forever for
    // room.
    if (packet->size > mixBuffer_.size()) {
        throw std::runtime_error("Too big buffer received in audio mixer");
    }
    // Whole frames keep the channels aligned in the buffers and make the division in mixBytes
    // exact.
    if (packet->data == nullptr || !wholeFrames(*packet, frameBytes_)) {
        throw std::runtime_error("AudioMixerTransform: packet of " + std::to_string(packet->size) +
                                 " bytes is not a whole number of frames");
    }
    // The first positive timestamp from any input becomes the origin of the output; later
    // timestamps are not used.
    if (!anchorSet_ && packet->timestamp > 0) {
        anchor_ = packet->timestamp;
        anchorSet_ = true;
    }
    const auto size = static_cast<uint32_t>(packet->size);
    // Waiting releases the mutex, so the state has to be tested again after each wake-up. The
    // input must be looked up again too, because erasing another input shifts the elements of the
    // vector.
    while (!finished_ && input->buffer.space() < size) {
        // Told to the mixing thread, so that an input that holds everyone up can be passed over.
        input->waitingFor = size;
        data_.notify_one();
        space_.wait(lock);
        // The input may have ended (from another thread) and left the mix meanwhile.
        input = findInput(streamIndex);
        if (input == nullptr || input->ended) {
            return;
        }
    }
    input->waitingFor = 0;
    if (finished_) {
        return; // the mixer failed or was torn down while we waited; the packet goes nowhere
    }
    if (input->idle) {
        // It plays again: from here on the others wait for it as before.
        input->idle = false;
        SPDLOG_INFO("AudioMixerTransform: input {} delivers again", input->id);
    }
    input->buffer.append(packet->data, size);
    // Taken when the bytes are stored, so time spent waiting for room does not count as silence.
    input->lastDeliveryNs = clock_.nowNs();
    lock.unlock();
    data_.notify_one();
}

// Runs a step on the caller's thread, taking the lock that mixingStep expects to be held.
bool AudioMixerTransform::runMixingStep() {
    std::lock_guard lock(mutex_);
    return mixingStep();
}

std::optional<AudioMixerTransform::InputState> AudioMixerTransform::inputState(uint32_t streamId) const {
    std::lock_guard lock(mutex_);
    for (size_t i = 0; i < inputs_.size(); ++i) {
        if (inputs_[i].id == streamId) {
            const Input& input = inputs_[i];
            // An input and its gain share the same index, which is why removals must hit both at
            // the same position.
            return InputState{input.buffer.fill(), input.buffer.capacity(), input.ended, mixer_.gains()[i]};
        }
    }
    return std::nullopt;
}

bool AudioMixerTransform::inputIdle(uint32_t streamId) const {
    std::lock_guard lock(mutex_);
    const Input* input = findInput(streamId);
    return input != nullptr && input->idle;
}

// Runs under the lock at each pass of the mixing loop. A silent input is tolerated until another
// buffer is full, since up to then nobody has to wait for it.
void AudioMixerTransform::idleStarvedInputs() {
    idleDeadlineNs_ = 0;
    // "Full": the buffer cannot take another 10 ms, or its pusher waits for room.
    bool full = false;
    for (const Input& input : inputs_) {
        // With 10 ms at 1920 bytes, 1500 bytes of room count as full. So do 3000 bytes when the
        // pusher waits to store 3840.
        if (!input.ended && input.buffer.space() < std::max(b10_, input.waitingFor)) {
            full = true;
        }
    }
    if (!full) {
        return;
    }
    const int64_t now = clock_.nowNs();
    for (Input& input : inputs_) {
        // An input that still holds 10 ms is not the one holding up the mix.
        if (input.ended || input.idle || input.buffer.fill() >= b10_) {
            continue;
        }
        const int64_t due = input.lastDeliveryNs + idleAfterNs_;
        if (now < due) {
            // Not long enough yet: the mixing thread looks again then.
            idleDeadlineNs_ = idleDeadlineNs_ == 0 ? due : std::min(idleDeadlineNs_, due);
            continue;
        }
        input.idle = true;
        SPDLOG_WARN(
            "AudioMixerTransform: input {} delivered nothing for {} ms while another's buffer is full - "
            "mixing it as silence until it plays again",
            input.id, (now - input.lastDeliveryNs) / 1'000'000);
    }
}

// Holds the lock except while waiting, so a sink that is slow to take a packet also delays the
// pushers.
void AudioMixerTransform::mixingThreadRoutine() {
    std::string failure;
    try {
        std::unique_lock lock(mutex_);
        while (!finished_) {
            // A step that moved nothing waits for a push (or stop) instead of running again, or
            // until an input that holds the others up has been silent long enough to pass over.
            if (!mixingStep() && !finished_) {
                if (idleDeadlineNs_ != 0) {
                    // Waits at least 1 ms, so a deadline that has just passed does not turn the
                    // loop into a busy one.
                    const int64_t wait = std::max<int64_t>(idleDeadlineNs_ - clock_.nowNs(), 1'000'000);
                    data_.wait_for(lock, std::chrono::nanoseconds(wait));
                } else {
                    data_.wait(lock);
                }
            }
        }
        return;
    } catch (const std::exception& e) {
        failure = e.what();
    } catch (...) {
        failure = "unknown exception";
    }
    SPDLOG_ERROR("Exception in AudioMixerTransform thread: {}", failure);
    MediaErrorCallback callback;
    {
        // The lock taken inside the try block was released when the exception left it, so it can
        // be taken again. The callback is copied here and called without the lock, so it may call
        // back into the mixer.
        std::lock_guard lock(mutex_);
        finished_ = true;
        callback = errorCallback_;
    }
    // Pushers waiting for room would otherwise wait for a mixer that is gone.
    space_.notify_all();
    if (callback) {
        try {
            callback(this, MediaFilterError::CaptureException);
        } catch (...) {
            SPDLOG_ERROR("AudioMixerTransform: the error callback threw");
        }
    }
}

// Returns whether bytes were mixed or an input left. With 10 ms at 1920 bytes and inputs holding
// 5760 and 1920, it mixes 1920 and leaves 3840 and 0; the next call moves nothing and the thread
// waits.
bool AudioMixerTransform::mixingStep() {
    bool moved = false;
    for (;;) {
        steps_.fetch_add(1, std::memory_order_relaxed);
        if (inputs_.empty()) {
            return moved;
        }
        idleStarvedInputs();
        const bool anyEnded =
            std::any_of(inputs_.begin(), inputs_.end(), [](const Input& i) { return i.ended; });
        // An ended input may hold less than 10 ms, so the minimum is dropped to let it drain. If
        // it holds 700 bytes and the other 1920, 700 are mixed, the ended one leaves, and the
        // remaining 1220 wait for a full 1920 again.
        const uint32_t threshold = anyEnded ? 0 : b10_;
        // Idle inputs are not waited for: they are topped up with silence to what the others hold.
        uint32_t common = UINT32_MAX;
        for (const Input& input : inputs_) {
            if (!input.idle) {
                common = std::min(common, input.buffer.fill());
            }
        }
        if (common == UINT32_MAX) {
            common = 0; // every input is idle: nothing to mix, but ended ones still leave below
        }
        if (common < threshold || finished_) {
            return moved;
        }
        if (common > 0) {
            for (Input& input : inputs_) {
                if (input.idle && input.buffer.fill() < common) {
                    // Silence goes behind whatever the idle input still holds. It fits because
                    // `common` is another input's fill and the capacities are equal.
                    input.buffer.appendSilence(common - input.buffer.fill());
                }
            }
            mixBytes(common);
            moved = true;
            space_.notify_all();
        }
        if (!anyEnded) {
            return moved;
        }
        // Ended inputs leave the mix once drained, each taking its own gain along.
        bool removed = false;
        // Goes backwards so that erasing an element does not shift those still to be visited.
        for (size_t i = inputs_.size(); i-- > 0;) {
            if (inputs_[i].ended && inputs_[i].buffer.fill() == 0) {
                inputs_.erase(inputs_.begin() + static_cast<std::ptrdiff_t>(i));
                mixer_.removeGain(i);
                removed = true;
            }
        }
        // Without a removal another pass would find the same state, so the loop must end here.
        if (!removed) {
            return moved;
        }
        moved = true;
        if (inputs_.empty()) {
            finished_ = true;
            space_.notify_all();
            return moved;
        }
        // The remaining inputs may be ready now: step again.
    }
}

// Expects every input to hold at least `size` bytes. The areas point into the input buffers, so
// mixing has to come before consuming.
void AudioMixerTransform::mixBytes(uint32_t size) {
    areas_.clear();
    for (const Input& input : inputs_) {
        areas_.push_back(input.buffer.data());
    }
    mixer_.mix(areas_, size, mixBuffer_.data());
    for (Input& input : inputs_) {
        input.buffer.consume(size);
    }
    // Computed from the running frame total rather than by adding up packet lengths, so rounding
    // does not build up. After 480 frames at 48000 Hz the stamp is the anchor plus 10 ms.
    const int64_t stamp = (anchorSet_ ? anchor_ : 0) + framesToDuration(framesSent_, format_.sampleRate);
    // Advanced after the stamp is taken, so a packet carries the time of its first frame. It
    // advances without a sink too.
    framesSent_ += size / frameBytes_;
    if (sink_) {
        sink_->push(0, makePacket(stamp, mixBuffer_.data(), size));
    }
}

} // namespace kestrelux::dsp
