#include "core/dsp/TimeAlignedMixerTransform.h"

#include "base/log/Log.h"
#include "core/dsp/TimeBase.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <utility>

namespace kestrelux::dsp {

static_assert(std::atomic<int64_t>::is_always_lock_free, "the master offset is read without a lock");

// ---- FrameQueue ----

void TimeAlignedMixerTransform::FrameQueue::compact() {
    if (head_ == 0) {
        return;
    }
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(head_));
    head_ = 0;
}

void TimeAlignedMixerTransform::FrameQueue::append(const uint8_t* bytes, uint64_t frames) {
    if (head_ > 0 && head_ >= buf_.size() - head_) {
        compact();
    }
    const size_t n = static_cast<size_t>(frames) * floatsPerFrame_;
    const size_t old = buf_.size();
    buf_.resize(old + n);
    std::memcpy(buf_.data() + old, bytes, n * sizeof(float));
}

void TimeAlignedMixerTransform::FrameQueue::appendSilence(uint64_t frames) {
    if (head_ > 0 && head_ >= buf_.size() - head_) {
        compact();
    }
    buf_.insert(buf_.end(), static_cast<size_t>(frames) * floatsPerFrame_, 0.0f);
}

void TimeAlignedMixerTransform::FrameQueue::dropFront(uint64_t frames) {
    head_ += std::min<size_t>(static_cast<size_t>(frames) * floatsPerFrame_, buf_.size() - head_);
    if (head_ == buf_.size()) {
        clear();
    }
}

void TimeAlignedMixerTransform::FrameQueue::clear() {
    buf_.clear();
    head_ = 0;
}

// ---- time arithmetic ----

void TimeAlignedMixerTransform::advance(int64_t& time, int64_t& rem, uint64_t frames) const {
    const int64_t rate = format_.sampleRate;
    const int64_t total = static_cast<int64_t>(frames) * k100nsPerSecond + rem;
    time += total / rate;
    rem = total % rate;
}

int64_t TimeAlignedMixerTransform::queuedEnd(const Input& in) const {
    int64_t time = in.time;
    int64_t rem = in.timeRem;
    advance(time, rem, in.queue.frames());
    return time;
}

int64_t TimeAlignedMixerTransform::framesSpan(uint64_t frames) const {
    return framesToDuration(frames, format_.sampleRate);
}

uint64_t TimeAlignedMixerTransform::framesIn(int64_t span) const {
    if (span <= 0) {
        return 0;
    }
    // Split so that a span of days at high rates cannot overflow.
    const uint64_t rate = format_.sampleRate;
    const uint64_t whole = static_cast<uint64_t>(span) / k100nsPerSecond;
    const uint64_t part = static_cast<uint64_t>(span) % k100nsPerSecond;
    return whole * rate + part * rate / k100nsPerSecond;
}

// ---- construction and control ----

TimeAlignedMixerTransform::TimeAlignedMixerTransform(std::shared_ptr<IMediaSink> sink,
                                                     const std::vector<int32_t>& streamIds,
                                                     const AudioDescription& format, const os::IClock& clock)
    : sink_(std::move(sink)), format_(format), clock_(clock) {
    if (format.format != SampleFormat::Float || format.bitsPerSample != 32) {
        SPDLOG_ERROR("TimeAlignedMixerTransform requires 32-bit float, got {}bit fmt={}",
                     format.bitsPerSample, static_cast<uint32_t>(format.format));
    } else if (format.blockAlign == 0 || format.sampleRate == 0 || format.blockAlign % sizeof(float) != 0) {
        SPDLOG_ERROR("TimeAlignedMixerTransform: invalid format blockAlign={} sampleRate={}",
                     format.blockAlign, format.sampleRate);
    } else {
        usable_ = true;
        floatsPerFrame_ = format.blockAlign / sizeof(float);
    }
    if (format.sampleRate > 0) {
        const int64_t oneFrame = (k100nsPerSecond + format.sampleRate - 1) / format.sampleRate;
        tolerance_ = std::max<int64_t>(100, oneFrame);
    }
    for (int32_t id : streamIds) {
        inputs_[id].queue.setFloatsPerFrame(floatsPerFrame_);
    }
    SPDLOG_INFO("Mixer: {} input(s), {}Hz {}ch float32", inputs_.size(), format.sampleRate, format.channels);
}

TimeAlignedMixerTransform::~TimeAlignedMixerTransform() = default;

void TimeAlignedMixerTransform::start() {
    std::lock_guard lock(mutex_);
    const int64_t now = clock_.nowMs();
    for (auto& [id, in] : inputs_) {
        in.queue.clear();
        in.time = 0;
        in.timeRem = 0;
        in.hasTimeBase = false;
        in.delivered = false;
        in.warnedNotDraining = false;
        in.warnedPartialFrames = false;
        in.lastPacketMs = now;
        in.silent = false;
        in.wasSilent = false;
        in.absent = false;
        in.placed = false;
        in.delay = 0;
        in.room = kJoinMargin;
        in.joinWait = joinMargin_;
        in.joinWaitSetMs = now;
        in.joinWaitLogged = 0;
        in.lateSinceMs = -1;
        in.leastLate = 0;
        in.largestLag = 0.0;
    }
    cursor_ = 0;
    cursorRem_ = 0;
    haveFirstPacket_ = false;
    mixedAny_ = false;
    firstPacketMs_ = 0;
    masterOffset_.store(0, std::memory_order_relaxed);
    anchored_ = false;
    running_ = true;
}

void TimeAlignedMixerTransform::stop() {
    std::shared_ptr<IMediaSink> sink;
    {
        std::lock_guard lock(mutex_);
        if (!running_) {
            return;
        }
        running_ = false;
        for (auto& [id, in] : inputs_) {
            in.queue.clear();
        }
        sink = sink_;
    }
    if (sink) {
        sink->stop();
    }
}

void TimeAlignedMixerTransform::setErrorCallback(MediaErrorCallback callback) {
    std::lock_guard lock(mutex_);
    errorCallback_ = std::move(callback);
}

void TimeAlignedMixerTransform::setMasterStream(int32_t id) {
    std::lock_guard lock(mutex_);
    masterId_ = id;
}

void TimeAlignedMixerTransform::setJoinMargin(int64_t margin) {
    std::lock_guard lock(mutex_);
    joinMargin_ = std::max<int64_t>(margin, 10'000);
}

int64_t TimeAlignedMixerTransform::joinMargin() const {
    std::lock_guard lock(mutex_);
    return joinMargin_;
}

void TimeAlignedMixerTransform::setFadeFrames(uint32_t frames) {
    std::lock_guard lock(mutex_);
    fadeFrames_ = frames;
}

void TimeAlignedMixerTransform::setGain(int32_t id, float gain) {
    std::lock_guard lock(mutex_);
    auto it = inputs_.find(id);
    if (it == inputs_.end()) {
        return;
    }
    if (std::isnan(gain)) {
        SPDLOG_WARN("Mixer: ignoring a gain that is not a number for input {}", id);
        return;
    }
    const float g = std::clamp(gain, 0.0f, 4.0f);
    it->second.targetGain = g;
    if (!anchored_) {
        it->second.currentGain = g;
    }
}

double TimeAlignedMixerTransform::largestCorrection() const {
    std::lock_guard lock(mutex_);
    double largest = 0.0;
    for (const auto& [id, in] : inputs_) {
        largest = std::max(largest, in.largestLag);
    }
    return largest;
}

std::vector<int32_t> TimeAlignedMixerTransform::inputsMarkedSilent() const {
    std::lock_guard lock(mutex_);
    std::vector<int32_t> ids;
    for (const auto& [id, in] : inputs_) {
        if (in.wasSilent) {
            ids.push_back(id);
        }
    }
    return ids;
}

int64_t TimeAlignedMixerTransform::inputDelay(int32_t id) const {
    std::lock_guard lock(mutex_);
    const auto it = inputs_.find(id);
    return it == inputs_.end() ? 0 : it->second.delay;
}

bool TimeAlignedMixerTransform::joinsBehindMaster(int32_t id) const {
    return masterId_ != -1 && id != masterId_ && inputs_.count(masterId_) != 0;
}

// ---- fades ----

void TimeAlignedMixerTransform::fadeOutQueue(Input& in) {
    const uint64_t n = in.queue.frames();
    float* f = in.queue.data();
    for (uint64_t i = 0; i < n; ++i) {
        const float g = static_cast<float>(n - i - 1) / static_cast<float>(n);
        for (uint32_t c = 0; c < floatsPerFrame_; ++c) {
            f[i * floatsPerFrame_ + c] *= g;
        }
    }
}

void TimeAlignedMixerTransform::applyFadeIn(Input& in, float* frames, uint64_t count) {
    const float denom = static_cast<float>(fadeFrames_) + 1.0f;
    for (uint64_t i = 0; i < count && in.fadeInRemaining > 0; ++i, --in.fadeInRemaining) {
        const float g = static_cast<float>(fadeFrames_ - in.fadeInRemaining + 1) / denom;
        for (uint32_t c = 0; c < floatsPerFrame_; ++c) {
            frames[i * floatsPerFrame_ + c] *= g;
        }
    }
}

// ---- push ----

void TimeAlignedMixerTransform::push(uint32_t streamIndex, const std::shared_ptr<MediaPacketSample>& packet) {
    if (!packet || packet->size == 0) {
        return;
    }
    std::lock_guard lock(mutex_);
    if (!running_) {
        return;
    }
    const auto id = static_cast<int32_t>(streamIndex);
    auto it = inputs_.find(id);
    if (it == inputs_.end()) {
        SPDLOG_WARN("Mixer: dropping packet from undeclared stream {}", streamIndex);
        return;
    }
    const int64_t ts = packet->timestamp;
    if (ts <= 0) {
        SPDLOG_WARN("Mixer: input {} pushed an unstamped packet; dropping it (sources must set "
                    "MediaPacketSample::timestamp)",
                    id);
        return;
    }
    if (!usable_) {
        return;
    }
    Input& in = it->second;
    const auto frames = wholeFrames(*packet, format_.blockAlign);
    if (!frames) {
        if (!in.warnedPartialFrames) {
            in.warnedPartialFrames = true;
            SPDLOG_WARN("Mixer: input {} pushed {} bytes, not whole frames; dropping such packets", id,
                        packet->size);
        }
        return;
    }
    const bool isMaster = id == masterId_;

    // An input delayed for coming late whose stamps then move ahead: it was its stamps that were
    // late, not its sound (a source's latency reports settling after a stall). The delay is taken
    // back, as far as it goes, instead of the gap being filled with silence.
    if (in.delay > 0 && in.hasTimeBase && joinsBehindMaster(id)) {
        const int64_t ahead = ts + in.delay - queuedEnd(in);
        if (ahead > kBreakThreshold) {
            const int64_t back = std::min(ahead, in.delay);
            in.delay -= back;
            SPDLOG_INFO(
                "Mixer: input {} moved {:.1f}ms ahead while delayed; it now plays {:.1f}ms after its stamps",
                id, static_cast<double>(ahead) / 10'000.0, static_cast<double>(in.delay) / 10'000.0);
        }
    }

    // Time base: a packet that starts an empty queue says where the input stands; every packet of
    // the master says where its stamps stand against its time line.
    if (isMaster && in.hasTimeBase) {
        followMasterStampLocked(id, in, ts);
    } else if (in.queue.empty()) {
        in.time = ts + in.delay;
        in.timeRem = 0;
        in.hasTimeBase = true;
    }

    // How late this packet of an input the master waits for came: the wait takes it up.
    if (in.delivered && !in.absent && anchored_ && joinsBehindMaster(id)) {
        noteLatenessLocked(id, in, ts + in.delay);
    }

    // A break in a non-master input: fade out what is queued, bridge or cut, fade in again.
    uint64_t skip = 0;
    if (fadesApply(id)) {
        if (!in.queue.empty()) {
            const int64_t end = queuedEnd(in);
            const int64_t at = ts + in.delay; // where the packet belongs on the time line
            const int64_t gap = at - end;
            if (std::llabs(gap) > kBreakThreshold) {
                SPDLOG_INFO("Mixer: input {} broke by {:.1f}ms; fading across it", id,
                            static_cast<double>(gap) / 10'000.0);
                fadeOutQueue(in);
                if (gap < 0) {
                    skip = std::min<uint64_t>(*frames, framesIn(end - at));
                } else if (gap < kLongBreak) {
                    in.queue.appendSilence(framesIn(gap));
                } else {
                    in.queue.clear();
                    in.time = at;
                    in.timeRem = 0;
                }
                in.fadePending = true;
            }
        }
        if (in.fadePending) {
            in.fadeInRemaining = fadeFrames_;
            in.fadePending = false;
        }
    }

    const uint64_t keep = *frames - skip;
    if (keep > 0) {
        const uint64_t before = in.queue.frames();
        in.queue.append(packet->data + skip * format_.blockAlign, keep);
        if (fadesApply(id) && in.fadeInRemaining > 0) {
            applyFadeIn(in, in.queue.data() + before * floatsPerFrame_, keep);
        }
    }

    const int64_t now = clock_.nowMs();
    in.lastPacketMs = now;
    const bool firstSinceStart = !in.delivered;
    if (firstSinceStart && !in.absent) {
        noteFirstJoinLocked(id, in);
    }
    in.delivered = true;
    in.silent = false;
    in.absent = false;
    if (!haveFirstPacket_) {
        haveFirstPacket_ = true;
        firstPacketMs_ = now;
    }

    if (!anchored_) {
        if (masterId_ == -1 || isMaster || now - firstPacketMs_ >= kNeverDeliveredAfterMs) {
            anchorLocked(id, ts);
        }
    } else if (firstSinceStart && cursor_ - ts > tolerance_) {
        SPDLOG_INFO("Mixer: input {} began {:.1f}ms before the anchor; trimming to it", id,
                    static_cast<double>(cursor_ - ts) / 10'000.0);
    }

    alignToCursorLocked(id, in);
    drainLocked();
}

void TimeAlignedMixerTransform::anchorLocked(int32_t id, int64_t ts) {
    cursor_ = ts;
    cursorRem_ = 0;
    anchored_ = true;
    SPDLOG_INFO("Mixer: timeline anchored at {} (stream {})", ts, id);
    // What other inputs queued before the anchor began before the time line did: it is cut to the
    // anchor, never taken for lateness.
    for (auto& [otherId, other] : inputs_) {
        if (otherId != id) {
            alignToCursorLocked(otherId, other, false);
        }
    }
    // An input whose first audio came before the master's but begins a little after it (its
    // stream started a moment later): the mix begins where both have sound, as it does when that
    // audio comes after the anchor.
    const int64_t firstJoinWait = std::max(kFirstJoinWait, joinMargin_);
    std::optional<std::pair<int32_t, int64_t>> latest;
    for (const auto& [otherId, other] : inputs_) {
        if (otherId != id && joinsBehindMaster(otherId) && other.hasTimeBase && !other.queue.empty() &&
            other.time > cursor_ + tolerance_ && other.time - cursor_ <= firstJoinWait &&
            (!latest || other.time > latest->second)) {
            latest = std::pair{otherId, other.time};
        }
    }
    if (latest) {
        beginMixAt(latest->first, latest->second);
    }
}

void TimeAlignedMixerTransform::followMasterStampLocked(int32_t id, Input& in, int64_t ts) {
    const int64_t o = masterOffset_.load(std::memory_order_relaxed);
    const int64_t deviation = queuedEnd(in) - ts - o;
    if (std::llabs(deviation) < kMasterJitter) {
        // Jitter of the master's stamps: keep its own time line and learn the offset slowly, from
        // the packets that start an empty queue.
        if (in.queue.empty()) {
            masterOffset_.store(o + deviation / 32, std::memory_order_relaxed);
        }
        return;
    }
    if (std::llabs(deviation) < kMasterHeldStep) {
        // Its stamps stepped while its sound ran on (the server's latency reports settling, or its
        // graph catching up after late cycles or a hold-up; a capture fills what it loses with
        // silence, so its audio is whole). The master keeps its time line and the offset takes the
        // step at once: an input whose stamps stepped alike (one server, one clock) stays in place.
        masterOffset_.store(o + deviation, std::memory_order_relaxed);
        SPDLOG_INFO("Mixer: master input {} stepped {:.1f}ms while its sound ran on; holding its time line",
                    id, static_cast<double>(deviation) / 10'000.0);
        return;
    }
    if (!in.queue.empty()) {
        return; // its time line is re-stamped once what it holds is mixed
    }
    // Further off its time line: its stream started over. It is re-stamped by the jump alone.
    SPDLOG_WARN("Mixer: master input {} jumped {:.1f}ms; re-stamping it", id,
                static_cast<double>(deviation) / 10'000.0);
    in.time = ts + o;
    in.timeRem = 0;
}

// ---- alignment and mixing ----

void TimeAlignedMixerTransform::alignToCursorLocked(int32_t id, Input& in, bool mayDelay) {
    if (!in.hasTimeBase || in.queue.empty() || !anchored_) {
        return;
    }
    const bool firstPlacement = !in.placed;
    in.placed = true;
    const int64_t lag = cursor_ - in.time;
    if (lag <= tolerance_) {
        return;
    }
    const uint64_t behind = framesIn(lag);
    if (behind == 0) {
        return;
    }
    in.largestLag = std::max(in.largestLag, static_cast<double>(lag));
    const uint64_t queued = in.queue.frames();

    // Late audio of an input the master does not wait for: it came after the mix had gone on
    // without it. It is moved to just ahead of the cursor and its delay grows by as much, so that
    // what follows runs on behind it. Audio from before the take began (nothing was mixed yet) is
    // cut to the cursor instead, and so is its first audio since start when part of it is still
    // ahead (it began a little before the cursor, in step) or it is older than the cursor by no
    // more than the master waits: a stale head.
    const bool staleHead = !mixedAny_ || (firstPlacement && (queued > behind || lag <= joinMargin_));
    if (mayDelay && joinsBehindMaster(id) && !staleHead) {
        // Back only a little after the mix went on without it (its deliveries ran later than the
        // master waited): it goes on at the cursor, where it belongs but for what the mix had gone
        // past. Further behind, it is given room ahead of the cursor.
        const bool slightlyLate = !firstPlacement && lag <= joinMargin_;
        int64_t placedAt = cursor_;
        int64_t placedRem = cursorRem_;
        advance(placedAt, placedRem, slightlyLate ? 0 : framesIn(in.room));
        const int64_t moved = placedAt - in.time;
        if (in.delay + moved <= kMaxInputDelay) {
            in.delay += moved;
            in.time = placedAt;
            in.timeRem = placedRem;
            if (!slightlyLate) {
                in.room = std::min(in.room * 2, kMaxRoom); // late again: more room next time
            }
            SPDLOG_INFO(
                "Mixer: input {} came {:.1f}ms behind the mix; it now plays {:.1f}ms after its stamps", id,
                static_cast<double>(lag) / 10'000.0, static_cast<double>(in.delay) / 10'000.0);
            return;
        }
        SPDLOG_WARN("Mixer: input {} came {:.1f}ms behind the mix, more than it can be delayed ({:.1f}ms "
                    "already); cutting it to the mix",
                    id, static_cast<double>(lag) / 10'000.0, static_cast<double>(in.delay) / 10'000.0);
    }

    if (queued <= behind) {
        SPDLOG_INFO("Mixer: input {} was {:.1f}ms behind; discarded its whole buffer to realign", id,
                    static_cast<double>(lag) / 10'000.0);
        advance(in.time, in.timeRem, queued);
        in.queue.clear();
        in.fadePending = true;
        return;
    }
    SPDLOG_INFO("Mixer: input {} was {:.1f}ms behind; trimmed {} bytes to realign", id,
                static_cast<double>(lag) / 10'000.0, behind * format_.blockAlign);
    in.queue.dropFront(behind);
    advance(in.time, in.timeRem, behind);
    if (fadesApply(id)) {
        in.fadeInRemaining = fadeFrames_;
        applyFadeIn(in, in.queue.data(), in.queue.frames());
    }
}

void TimeAlignedMixerTransform::noteFirstJoinLocked(int32_t id, Input& in) {
    const std::optional<uint64_t> lead = joinsBehindMaster(id) ? masterLeadLocked() : std::nullopt;
    if (!lead) {
        return;
    }
    // The master waited this long for the input's first audio: as late its later audio will come,
    // give or take the margin.
    const int64_t late = framesSpan(*lead);
    raiseJoinWait(in, late, clock_.nowMs());
    if (late > joinMargin_) {
        SPDLOG_INFO(
            "Mixer: input {} joined {:.1f}ms behind the master; the master waits up to {:.1f}ms for it", id,
            static_cast<double>(late) / 10'000.0, static_cast<double>(in.joinWait) / 10'000.0);
    }
    if (!mixedAny_ && in.hasTimeBase && in.time > cursor_ + tolerance_) {
        beginMixAt(id, in.time);
    }
}

void TimeAlignedMixerTransform::noteLatenessLocked(int32_t id, Input& in, int64_t at) {
    const auto it = inputs_.find(masterId_);
    if (it == inputs_.end() || !it->second.hasTimeBase || it->second.silent) {
        return;
    }
    // Only a packet the master still waits for tells how late the input comes: one further behind
    // came after the mix had gone on (it is delayed or cut below), or its stamps are older than its
    // sound.
    const int64_t late = std::max<int64_t>(queuedEnd(it->second) - at, 0);
    const int64_t now = clock_.nowMs();
    if (late > currentJoinWait(in, now)) {
        return;
    }
    // What it came late by at least, over a quarter second of packets, is the lateness it keeps: a
    // burst (a backlog handed over after a hold-up, or a source that delivers seconds at a time)
    // brings some packets just in time and others at once, and is not taken for it.
    if (in.lateSinceMs < 0) {
        in.lateSinceMs = now;
        in.leastLate = late;
    }
    in.leastLate = std::min(in.leastLate, late);
    if (now - in.lateSinceMs < kLatenessWindowMs) {
        return;
    }
    const int64_t kept = in.leastLate;
    in.lateSinceMs = -1;
    // Logged at each new height by 10 ms, so an input that comes late steadily says so once.
    if (raiseJoinWait(in, kept, now) && in.joinWait >= in.joinWaitLogged + 100'000) {
        in.joinWaitLogged = in.joinWait;
        SPDLOG_INFO("Mixer: input {} came {:.1f}ms after the master; the master waits up to {:.1f}ms for it",
                    id, static_cast<double>(kept) / 10'000.0, static_cast<double>(in.joinWait) / 10'000.0);
    }
}

bool TimeAlignedMixerTransform::raiseJoinWait(Input& in, int64_t late, int64_t nowMs) {
    const int64_t wanted = joinMargin_ + std::clamp<int64_t>(late, 0, kMaxJoinLateness);
    if (wanted <= currentJoinWait(in, nowMs)) {
        return false;
    }
    in.joinWait = wanted;
    in.joinWaitSetMs = nowMs;
    return true;
}

int64_t TimeAlignedMixerTransform::currentJoinWait(const Input& in, int64_t nowMs) const {
    const int64_t shrunk = (nowMs - in.joinWaitSetMs) * 10'000 * kJoinWaitShrinkPerSecond / 1000;
    return std::max(joinMargin_, in.joinWait - std::max<int64_t>(shrunk, 0));
}

void TimeAlignedMixerTransform::beginMixAt(int32_t id, int64_t time) {
    SPDLOG_INFO("Mixer: input {} begins {:.1f}ms after the anchor; the mix begins there", id,
                static_cast<double>(time - cursor_) / 10'000.0);
    for (auto& [otherId, other] : inputs_) {
        if (otherId == id || !other.hasTimeBase || other.time >= time) {
            continue;
        }
        const uint64_t drop = std::min<uint64_t>(framesIn(time - other.time), other.queue.frames());
        other.queue.dropFront(drop);
        advance(other.time, other.timeRem, drop);
    }
    advance(cursor_, cursorRem_, framesIn(time - cursor_));
}

void TimeAlignedMixerTransform::letGo(int32_t id, Input& in) {
    if (in.absent) {
        return;
    }
    in.absent = true;
    if (fadesApply(id)) {
        fadeOutQueue(in);
        in.fadePending = true;
    }
}

std::optional<uint64_t> TimeAlignedMixerTransform::masterLeadLocked() const {
    const auto it = masterId_ == -1 ? inputs_.end() : inputs_.find(masterId_);
    if (it == inputs_.end() || !it->second.hasTimeBase || it->second.silent) {
        return std::nullopt;
    }
    const Input& m = it->second;
    const int64_t end = m.time + framesSpan(m.queue.frames());
    return framesIn(end - cursor_);
}

void TimeAlignedMixerTransform::drainLocked() {
    if (!sink_ || !anchored_ || !usable_) {
        return;
    }
    const uint64_t chunkCap = format_.sampleRate / 100;
    const uint64_t firstJoin = framesIn(std::max(kFirstJoinWait, joinMargin_));
    constexpr uint64_t kUnbounded = std::numeric_limits<uint64_t>::max();
    for (;;) {
        const int64_t now = clock_.nowMs();
        uint64_t want = kUnbounded;
        bool any = false;
        for (auto& [id, in] : inputs_) {
            in.dueThisStep = false;
            alignToCursorLocked(id, in);
            const bool due = !in.hasTimeBase || in.time <= cursor_ + tolerance_;
            if (!due) {
                // The mix stops where this input begins.
                const uint64_t until = framesIn(in.time - cursor_);
                if (until > 0) {
                    want = std::min(want, until);
                }
                continue;
            }
            in.dueThisStep = true;
            const uint64_t reserve = fadesApply(id) && !in.absent ? fadeFrames_ : 0;
            const uint64_t queued = in.queue.frames();
            if (queued > reserve) {
                if (!in.warnedNotDraining && queued > format_.sampleRate + framesIn(in.delay)) {
                    in.warnedNotDraining = true;
                    SPDLOG_WARN("Mixer: input {} has {:.0f}ms queued and is not draining", id,
                                static_cast<double>(queued) * 1000.0 / format_.sampleRate);
                }
                any = true;
                want = std::min(want, queued - reserve);
                continue;
            }
            const int64_t quiet = now - in.lastPacketMs;
            const int64_t timeout = !in.delivered     ? kNeverDeliveredAfterMs
                                    : id == masterId_ ? kMasterSilentAfterMs
                                                      : kSilentAfterMs;
            const std::optional<uint64_t> masterLead =
                joinsBehindMaster(id) ? masterLeadLocked() : std::optional<uint64_t>();
            const bool behindMaster = masterLead.has_value();
            if (quiet < timeout && !behindMaster) {
                return; // wait for this input
            }
            if (quiet >= timeout && !in.silent) {
                in.silent = true;
                in.wasSilent = true;
                SPDLOG_WARN("Mixer: input {} {} for {}ms, mixing it as silence", id,
                            in.delivered ? "went silent" : "never delivered a first buffer", quiet);
            }
            if (behindMaster) {
                // The master waits for this input only while its audio reaches no more than the
                // input's wait past the input's; beyond that the mix goes on without the input, still
                // that wait behind the master, for the input to come back in step. Before its first
                // audio since start it waits longer: a device that starts behind the master (a
                // sink's monitor renders for a new stream only at its next period) brings audio of
                // the take's first moments, which the mix must not have passed by then.
                const uint64_t inputAhead =
                    in.hasTimeBase ? framesIn(in.time + framesSpan(queued) - cursor_) : 0;
                const uint64_t joinWait = framesIn(currentJoinWait(in, now));
                const uint64_t wait = !in.delivered && !in.absent ? firstJoin : joinWait;
                if (*masterLead <= inputAhead + wait) {
                    return;
                }
                want = std::min(want, *masterLead - std::min(*masterLead, joinWait));
            }
            letGo(id, in);
            if (!in.queue.empty()) {
                any = true;
                want = std::min(want, queued);
            }
        }
        if (want == 0 || want == kUnbounded) {
            return;
        }
        if (!any) {
            // Every due input is silent and empty, and another begins later (the master jumped ahead,
            // say): nothing can ever fill the stretch in between, so the time line moves past it
            // instead of waiting for good.
            SPDLOG_INFO("Mixer: nothing to mix for {:.1f}ms; moving the time line ahead",
                        static_cast<double>(framesSpan(want)) / 10'000.0);
            advance(cursor_, cursorRem_, want);
            continue;
        }
        want = std::min(want, chunkCap);
        if (want == 0 || !any) {
            return;
        }

        const size_t n = static_cast<size_t>(want) * floatsPerFrame_;
        accumulator_.assign(n, 0.0f);
        float* acc = accumulator_.data();
        for (auto& [id, in] : inputs_) {
            if (!in.dueThisStep || in.queue.frames() < want) {
                continue;
            }
            const float* s = in.queue.data();
            if (in.currentGain == in.targetGain) {
                const float g = in.currentGain;
                for (size_t i = 0; i < n; ++i) {
                    acc[i] += g * s[i];
                }
            } else {
                const float from = in.currentGain;
                const float delta = in.targetGain - from;
                for (uint64_t k = 0; k < want; ++k) {
                    const float g = from + delta * static_cast<float>(k + 1) / static_cast<float>(want);
                    for (uint32_t c = 0; c < floatsPerFrame_; ++c) {
                        acc[k * floatsPerFrame_ + c] += g * s[k * floatsPerFrame_ + c];
                    }
                }
                in.currentGain = in.targetGain;
            }
            in.queue.dropFront(want);
            advance(in.time, in.timeRem, want);
        }

        const int64_t stamp = cursor_;
        advance(cursor_, cursorRem_, want);
        mixedAny_ = true;
        sink_->push(0, makePacket(stamp, reinterpret_cast<const uint8_t*>(acc), want * format_.blockAlign));
    }
}

std::function<int64_t()> masterOffsetClock(const std::shared_ptr<TimeAlignedMixerTransform>& mixer) {
    std::weak_ptr<TimeAlignedMixerTransform> weak = mixer;
    return [weak]() -> int64_t {
        const auto m = weak.lock();
        return m ? m->masterOffset() : 0;
    };
}

} // namespace kestrelux::dsp
