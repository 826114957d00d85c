#include "tray/recording/TakeTimeline.h"

#include <algorithm>
#include <fmt/format.h>
#include <limits>
#include <numeric>

namespace kestrelux::tray {

int64_t TakeTimeline::lagNow(int64_t nowNs, int64_t fileFrames, int64_t unread) const {
    return frames(nowNs - originNs_) - fileFrames - unread;
}

void TakeTimeline::noteFlowing(int64_t nowNs, int64_t fileFrames) {
    if (!started_) {
        started_ = true;
        originNs_ = nowNs;
    }
    lastFlowNs_ = nowNs;
    const int64_t lag = lagNow(nowNs, fileFrames, 0);
    while (!window_.empty() && window_.back().second >= lag) {
        window_.pop_back();
    }
    window_.emplace_back(nowNs, lag);
    while (window_.front().first < nowNs - kFlowWindowNs) {
        window_.pop_front();
    }
}

void TakeTimeline::ringStartedOver(int64_t nowNs) {
    (void)nowNs;
    if (!started_ || !followsClock_) {
        return; // the take's own capture starting: nothing of it was missed
    }
    broken_ = true;
    cause_ = Cause::StartedOver;
    settleFromNs_ = -1;
    bestMissing_ = std::numeric_limits<int64_t>::max();
}

void TakeTimeline::endBreak() {
    broken_ = false;
    settleFromNs_ = -1;
    bestMissing_ = std::numeric_limits<int64_t>::max();
}

TakeTimeline::Step TakeTimeline::beforeRead(int64_t nowNs, int64_t fileFrames, int64_t unread,
                                            bool placeNow) {
    Step step;
    if (!started_ || !followsClock_) {
        return step;
    }
    if (!broken_) {
        const bool quiet = nowNs - lastFlowNs_ > kBreakNs;
        const bool behind =
            unread > 0 && lagNow(nowNs, fileFrames, unread) - flowingLag() > frames(kBehindNs);
        if (quiet || behind) {
            broken_ = true;
            cause_ = Cause::Stalled;
            settleFromNs_ = -1;
            bestMissing_ = std::numeric_limits<int64_t>::max();
        }
    }
    // Held silences go to the file once no late audio came for a while since the last was placed.
    if (!held_.empty() &&
        (nowNs - held_.back().sinceNs >= kTakeBackNs || nowNs - held_.front().sinceNs >= kLateNs)) {
        fileFrames -= release(step);
    }
    if (!broken_) {
        return step;
    }
    if (unread <= 0) {
        step.read = false; // nothing has come yet (and what comes next is placed first)
        return step;
    }
    // The least lag over the settling passes: audio still arriving only makes it smaller.
    const int64_t missing = std::max<int64_t>(0, lagNow(nowNs, fileFrames, unread) - flowingLag());
    if (settleFromNs_ < 0) {
        settleFromNs_ = nowNs;
    }
    bestMissing_ = std::min(bestMissing_, missing);
    if (!placeNow && nowNs - settleFromNs_ < kSettleNs) {
        step.read = false;
        return step;
    }
    // A capture that started over is a gap however short, but only when something is missing.
    if ((cause_ == Cause::StartedOver && bestMissing_ > 0) || bestMissing_ >= frames(kLeastGapNs)) {
        placeGap(nowNs, fileFrames, bestMissing_);
        step.silence = bestMissing_;
    }
    endBreak();
    return step;
}

int64_t TakeTimeline::release(Step& step) {
    step.release = true;
    const int64_t before = heldTotal();
    step.released = releaseHeld();
    const int64_t takenBack =
        before - std::accumulate(step.released.begin(), step.released.end(), int64_t{0});
    if (broken_ && bestMissing_ != std::numeric_limits<int64_t>::max()) {
        bestMissing_ += takenBack; // the settling passes' lags, measured with that silence in
    }
    return takenBack;
}

void TakeTimeline::placeGap(int64_t nowNs, int64_t atFrame, int64_t frames) {
    if (lateFromNs_ < 0 || nowNs - lateFromNs_ > kLateNs) {
        lateLag_ = flowingLag();
        lateLeft_ = 0;
    }
    // Silences placed one after another while a late capture catches up share the lag before them.
    lateLag_ = std::min(lateLag_, flowingLag());
    lateLeft_ += frames;
    lateFromNs_ = nowNs;
    gaps_.push_back({atFrame, frames, cause_});
    held_.push_back({static_cast<int>(gaps_.size()) - 1, nowNs});
    heldFrames_.push_back(frames);
}

int64_t TakeTimeline::heldTotal() const {
    return std::accumulate(heldFrames_.begin(), heldFrames_.end(), int64_t{0});
}

TakeTimeline::Late TakeTimeline::lateAudio(int64_t nowNs, int64_t fileFrames, int64_t arriving) {
    Late late;
    if (lateFromNs_ < 0 || arriving <= 0) {
        return late;
    }
    if (held_.empty() && nowNs - lateFromNs_ > kLateNs) {
        lateFromNs_ = -1; // what comes now is no longer those stretches'
        return late;
    }
    // How far the audio would put the file ahead of the clock: that much of it the silences stood for.
    const int64_t overlap = std::min(lateLag_ - lagNow(nowNs, fileFrames, arriving), lateLeft_);
    if (overlap <= 0) {
        return late;
    }
    late.takeBack = std::min(overlap, heldTotal());
    // Audio is dropped only when clearly ahead: a capture a few ms sooner than before is no backlog.
    if (const int64_t beyond = overlap - late.takeBack; beyond >= frames(kLeastGapNs)) {
        late.drop = std::min(beyond, arriving);
    }
    lateLeft_ -= late.takeBack + late.drop;
    // The newest held silence first, then the one before it.
    int64_t left = late.takeBack;
    for (std::size_t k = held_.size(); k-- > 0 && left > 0;) {
        const int64_t back = std::min(left, heldFrames_[k]);
        takeBack(k, back);
        left -= back;
    }
    return late;
}

void TakeTimeline::takeBack(std::size_t heldIndex, int64_t frames) {
    const int index = held_[heldIndex].index;
    if (frames <= 0 || index < 0) {
        return;
    }
    heldFrames_[heldIndex] -= frames;
    const auto at = static_cast<std::size_t>(index);
    gaps_[at].frames -= frames;
    for (std::size_t i = at + 1; i < gaps_.size(); ++i) {
        gaps_[i].atFrame -= frames;
    }
    if (gaps_[at].frames > 0) {
        return;
    }
    // All of it came after all: nothing was missing there.
    gaps_.erase(gaps_.begin() + index);
    held_[heldIndex].index = -1;
    for (auto& h : held_) {
        if (h.index > index) {
            --h.index;
        }
    }
}

std::vector<int64_t> TakeTimeline::releaseHeld() {
    // What late audio left of a stall is judged as a stall's lag is when it is placed.
    for (std::size_t k = 0; k < held_.size(); ++k) {
        const int index = held_[k].index;
        if (index >= 0 && gaps_[static_cast<std::size_t>(index)].cause == Cause::Stalled &&
            heldFrames_[k] < frames(kLeastGapNs)) {
            takeBack(k, heldFrames_[k]);
        }
    }
    std::vector<int64_t> released;
    released.swap(heldFrames_);
    held_.clear();
    return released;
}

void TakeTimeline::addLapped(int64_t atFrame, int64_t frames) {
    if (frames > 0) {
        gaps_.push_back({atFrame, frames, Cause::Lapped});
    }
}

int64_t TakeTimeline::missingAtEnd(int64_t nowNs, int64_t fileFrames) {
    lateFromNs_ = -1; // nothing arrives after the end
    if (!started_ || !followsClock_ || (!broken_ && nowNs - lastFlowNs_ <= kBreakNs)) {
        return 0;
    }
    const bool startedOver = broken_ && cause_ == Cause::StartedOver;
    const int64_t missing = std::max<int64_t>(0, lagNow(nowNs, fileFrames, 0) - flowingLag());
    endBreak();
    if (missing == 0 || (!startedOver && missing < frames(kLeastGapNs))) {
        return 0;
    }
    gaps_.push_back({fileFrames, missing, Cause::NeverReturned});
    return missing;
}

int64_t TakeTimeline::missingFrames() const {
    int64_t sum = 0;
    for (const auto& g : gaps_) {
        sum += g.frames;
    }
    return sum;
}

const char* TakeTimeline::causeText(Cause cause) {
    switch (cause) {
    case Cause::Stalled:
        return "the capture stalled";
    case Cause::StartedOver:
        return "the capture started over";
    case Cause::Lapped:
        return "the reader fell a ring behind";
    case Cause::NeverReturned:
        return "no audio came from there to the end";
    }
    return "";
}

std::string TakeTimeline::describe(bool withCauses) const {
    std::string out;
    for (const auto& g : gaps_) {
        if (!out.empty()) {
            out += ", ";
        }
        const double at = static_cast<double>(g.atFrame) / rate_;
        const double length = static_cast<double>(g.frames) / rate_;
        const auto minutes = static_cast<int64_t>(at / 60.0);
        const std::string lengthText =
            length < 0.005 ? std::string("under 0.01 s") : fmt::format("{:.2f} s", length);
        out +=
            fmt::format("{} at {}:{:05.2f}", lengthText, minutes, at - 60.0 * static_cast<double>(minutes));
        if (withCauses) {
            out += fmt::format(" ({})", causeText(g.cause));
        }
    }
    return out;
}

} // namespace kestrelux::tray
