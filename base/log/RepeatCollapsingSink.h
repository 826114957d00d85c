#pragma once
// A sink in front of other sinks that keeps a warning that keeps coming from writing the same line
// over and over: the first record of a call site (file and line) with a given text goes through;
// the same text again from the same site is only counted. When the site says something else, or
// stays quiet for `quiet` (seen on the next record or flush), one info line sums the run up:
//
//   [W] [NamedPipeClient.cpp:97] NamedPipeClient::connect failed (gle=2): no daemon is listening
//   ...
//   [I] [NamedPipeClient.cpp:97] (repeated 57 more times in 57 s) NamedPipeClient::connect failed ...
//
// Records below warning level always go through unchanged.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <spdlog/sinks/base_sink.h>
#include <string>
#include <vector>

namespace kestrelux::log {

class RepeatCollapsingSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    explicit RepeatCollapsingSink(std::vector<spdlog::sink_ptr> targets,
                                  std::chrono::milliseconds quiet = std::chrono::seconds(5),
                                  Clock clock = {});
    ~RepeatCollapsingSink() override;

    // Records held back since the process started (for tests and the diagnostics line).
    uint64_t collapsed() const;

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override;
    void flush_() override;
    void set_pattern_(const std::string& pattern) override;
    void set_formatter_(std::unique_ptr<spdlog::formatter> formatter) override;

private:
    struct Run {
        std::string file; // the record's source file (the pointer spdlog hands over is static)
        const char* fileName = nullptr;
        const char* function = nullptr;
        int line = 0;
        spdlog::level::level_enum level = spdlog::level::warn;
        std::string text;
        uint64_t repeats = 0;
        std::chrono::steady_clock::time_point first;
        std::chrono::steady_clock::time_point last;
    };

    void forward(const spdlog::details::log_msg& msg);
    void summarise(const Run& run);
    void endQuietRuns(std::chrono::steady_clock::time_point now);

    std::vector<spdlog::sink_ptr> targets_;
    std::chrono::milliseconds quiet_;
    Clock clock_;
    std::vector<Run> runs_; // at most kMaxRuns call sites at once
    uint64_t collapsed_ = 0;
};

} // namespace kestrelux::log
