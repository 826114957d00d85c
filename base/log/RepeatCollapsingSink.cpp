/*
 * Tracks one Run per call site and decides for each record whether to forward it, count it or
 * first sum up the site's earlier run. Records and flushes both end runs that have gone quiet,
 * since no timer does so. The base sink holds mutex_ while it calls the underscore-suffixed
 * overrides, so they and the private helpers must not lock it again.
 */
#include "base/log/RepeatCollapsingSink.h"

#include <algorithm>
#include <cstring>
#include <spdlog/fmt/fmt.h>

namespace kestrelux::log {

namespace {
constexpr std::size_t kMaxRuns = 64;
} // namespace

RepeatCollapsingSink::RepeatCollapsingSink(std::vector<spdlog::sink_ptr> targets,
                                           std::chrono::milliseconds quiet, Clock clock)
    : targets_(std::move(targets)), quiet_(quiet), clock_(std::move(clock)) {
    if (!clock_) {
        clock_ = [] { return std::chrono::steady_clock::now(); };
    }
}

// Writes the summaries still owed, since no later record or flush will. An exception leaving a
// destructor would end the process, hence the catch-all.
RepeatCollapsingSink::~RepeatCollapsingSink() {
    try {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const Run& run : runs_) {
            summarise(run);
        }
        runs_.clear();
    } catch (...) {
    }
}

uint64_t RepeatCollapsingSink::collapsed() const {
    std::lock_guard<std::mutex> lock(const_cast<std::mutex&>(mutex_));
    return collapsed_;
}

void RepeatCollapsingSink::forward(const spdlog::details::log_msg& msg) {
    for (auto& target : targets_) {
        // The logger checks levels only on this outer sink, so each target's own level has to be
        // applied here.
        if (target->should_log(msg.level)) {
            target->log(msg);
        }
    }
}

// Example: the same warning at 0, 1 and 2 s leaves repeats at 2 and gives "(repeated 2 more times
// in 2 s)". A run without repeats writes nothing, as its only record was already forwarded.
void RepeatCollapsingSink::summarise(const Run& run) {
    if (run.repeats == 0) {
        return;
    }
    const auto seconds = std::chrono::duration<double>(run.last - run.first).count();
    const std::string text = fmt::format("(repeated {} more time{} in {:.0f} s) {}", run.repeats,
                                         run.repeats == 1 ? "" : "s", seconds, run.text);
    spdlog::details::log_msg msg(spdlog::source_loc{run.fileName, run.line, run.function}, "",
                                 spdlog::level::info, spdlog::string_view_t(text));
    forward(msg);
}

void RepeatCollapsingSink::endQuietRuns(std::chrono::steady_clock::time_point now) {
    // Strictly greater: with 5 s of quiet, a run last seen at 2 s survives at 7 s and ends just
    // after.
    auto quietRun = [&](const Run& run) { return now - run.last > quiet_; };
    for (const Run& run : runs_) {
        if (quietRun(run)) {
            summarise(run);
        }
    }
    runs_.erase(std::remove_if(runs_.begin(), runs_.end(), quietRun), runs_.end());
}

void RepeatCollapsingSink::sink_it_(const spdlog::details::log_msg& msg) {
    const auto now = clock_();
    endQuietRuns(now);
    if (msg.level < spdlog::level::warn) {
        forward(msg);
        return;
    }
    const char* file = msg.source.filename != nullptr ? msg.source.filename : "";
    const std::string_view text(msg.payload.data(), msg.payload.size());
    // Compares file names by content, not by pointer. Records without a source location share the
    // site "" and their line number.
    auto site = std::find_if(runs_.begin(), runs_.end(),
                             [&](const Run& r) { return r.line == msg.source.line && r.file == file; });
    if (site != runs_.end()) {
        if (site->text == text && site->level == msg.level) {
            ++site->repeats;
            site->last = now;
            ++collapsed_;
            return;
        }
        // The same place says something new: the old run is over.
        summarise(*site);
        runs_.erase(site);
    }
    // Makes room by ending the run that has gone longest without a record; its summary is written
    // first so the count isn't lost.
    if (runs_.size() >= kMaxRuns) {
        auto oldest = std::min_element(runs_.begin(), runs_.end(),
                                       [](const Run& a, const Run& b) { return a.last < b.last; });
        summarise(*oldest);
        runs_.erase(oldest);
    }
    Run run;
    run.file = file;
    run.fileName = msg.source.filename;
    run.function = msg.source.funcname;
    run.line = msg.source.line;
    run.level = msg.level;
    run.text.assign(text);
    run.first = now;
    run.last = now;
    runs_.push_back(std::move(run));
    forward(msg);
}

void RepeatCollapsingSink::flush_() {
    // Comes before the targets are flushed, so that fresh summaries go out with this flush.
    endQuietRuns(clock_());
    for (auto& target : targets_) {
        target->flush();
    }
}

void RepeatCollapsingSink::set_pattern_(const std::string& pattern) {
    for (auto& target : targets_) {
        target->set_pattern(pattern);
    }
}

void RepeatCollapsingSink::set_formatter_(std::unique_ptr<spdlog::formatter> formatter) {
    for (auto& target : targets_) {
        // A formatter has a single owner, so each target gets its own clone.
        target->set_formatter(formatter->clone());
    }
}

} // namespace kestrelux::log
