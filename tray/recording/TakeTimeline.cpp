#include "tray/recording/TakeTimeline.h"

#include <algorithm>
#include <fmt/format.h>
#include <limits>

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

TakeTimeline::Step TakeTimeline::beforeRead(int64_t nowNs, int64_t fileFrames, int64_t unread, bool ending) {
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
    // A held silence that waited long enough goes to the file.
    if (open_.held && nowNs - open_.sinceNs >= kTakeBackNs) {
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
    if (!ending && nowNs - settleFromNs_ < kSettleNs) {
        step.read = false;
        return step;
    }
    // A capture that started over is a gap however short, but only when something is missing.
    if ((cause_ == Cause::StartedOver && bestMissing_ > 0) || bestMissing_ >= frames(kLeastGapNs)) {
        // A silence still held goes to the file before the next is placed.
        fileFrames -= release(step);
        placeGap(nowNs, fileFrames, bestMissing_);
        step.silence = bestMissing_;
    }
    endBreak();
    return step;
}

int64_t TakeTimeline::release(Step& step) {
    if (!open_.held) {
        return 0;
    }
    step.release = true;
    step.takeBack = releaseHeld();
    if (broken_ && bestMissing_ != std::numeric_limits<int64_t>::max()) {
        bestMissing_ += step.takeBack; // the settling passes' lags, measured with that silence in
    }
    return step.takeBack;
}

void TakeTimeline::placeGap(int64_t nowNs, int64_t atFrame, int64_t frames) {
    gaps_.push_back({atFrame, frames, cause_});
    open_ = {static_cast<int>(gaps_.size()) - 1, nowNs, flowingLag(), frames, true, frames};
}

TakeTimeline::Late TakeTimeline::lateAudio(int64_t nowNs, int64_t fileFrames, int64_t arriving) {
    Late late;
    if (open_.index < 0 || arriving <= 0) {
        return late;
    }
    if (!open_.held && nowNs - open_.sinceNs > kLateNs) {
        open_.index = -1; // what comes now is no longer that stretch's
        return late;
    }
    // How far the audio would put the file ahead of the clock: that much of it the silence stood for.
    const int64_t overlap = std::min(open_.lag - lagNow(nowNs, fileFrames, arriving), open_.left);
    if (overlap <= 0) {
        return late;
    }
    late.takeBack = open_.held ? std::min(overlap, open_.heldFrames) : 0;
    // Audio is dropped only when clearly ahead: a capture a few ms sooner than before is no backlog.
    if (const int64_t beyond = overlap - late.takeBack; beyond >= frames(kLeastGapNs)) {
        late.drop = std::min(beyond, arriving);
    }
    open_.left -= late.takeBack + late.drop;
    takeBack(late.takeBack);
    return late;
}

void TakeTimeline::takeBack(int64_t frames) {
    if (frames <= 0 || open_.index < 0) {
        return;
    }
    const auto at = static_cast<std::size_t>(open_.index);
    open_.heldFrames -= frames;
    gaps_[at].frames -= frames;
    for (std::size_t i = at + 1; i < gaps_.size(); ++i) {
        gaps_[i].atFrame -= frames;
    }
    if (gaps_[at].frames <= 0) {
        // All of it came after all: nothing was missing there.
        gaps_.erase(gaps_.begin() + open_.index);
        open_.index = -1;
    }
}

int64_t TakeTimeline::releaseHeld() {
    if (!open_.held) {
        return 0;
    }
    int64_t back = 0;
    // What late audio left of a stall is judged as a stall's lag is when it is placed.
    if (open_.index >= 0) {
        const Gap& gap = gaps_[static_cast<std::size_t>(open_.index)];
        if (gap.cause == Cause::Stalled && gap.frames < frames(kLeastGapNs)) {
            back = gap.frames;
            takeBack(back);
        }
    }
    open_.held = false;
    open_.heldFrames = 0;
    return back;
}

void TakeTimeline::addLapped(int64_t atFrame, int64_t frames) {
    if (frames > 0) {
        gaps_.push_back({atFrame, frames, Cause::Lapped});
    }
}

int64_t TakeTimeline::missingAtEnd(int64_t nowNs, int64_t fileFrames) {
    open_.index = -1; // nothing arrives after the end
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
