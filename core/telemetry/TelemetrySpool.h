#pragma once
// The usage-event spool: events waiting for upload, one per line ("<ms since 1970>\t<JSON>"),
// kept in a file in the per-user data folder across restarts and outages, with an in-memory copy.
//
// Several processes may share one spool file (all plug-in processes of a user do). Every change
// takes an exclusive lock on "<spool>.lock" and first catches up with what the others wrote:
// lines appended since the last look are read in, and a file another process rewrote is read
// again whole (the lock file counts the rewrites). A rewrite therefore never drops or repeats
// another process's events, and `drop` removes exactly the events that were sent.

#include "base/log/JsonText.h"

#include <cstdint>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrelux::telemetry {

inline constexpr uint64_t kSpoolByteLimit = 2 * 1024 * 1024;
inline constexpr int64_t kSpoolAgeLimitSeconds = 30LL * 24 * 3600;

class TelemetrySpool {
public:
    struct Entry {
        int64_t timeMs = 0;
        std::string object;
    };

    // Loads the file (creating its folder); drops entries older than the age limit or beyond the
    // byte limit as of `nowMs` and rewrites the file when it dropped any.
    TelemetrySpool(std::filesystem::path path, uint64_t byteLimit = kSpoolByteLimit,
                   int64_t ageLimitSeconds = kSpoolAgeLimitSeconds, int64_t nowMs = log::nowMillis());
    TelemetrySpool(const TelemetrySpool&) = delete;
    TelemetrySpool& operator=(const TelemetrySpool&) = delete;

    // Adds one event. Normally one line is appended to the file; when the spool then exceeds its
    // byte limit, the oldest entries go and the file is rewritten. False when the file could not
    // be written (the entry stays in memory).
    bool append(int64_t timeMs, const std::string& object);
    // The object texts of the oldest min(n, size) entries, oldest first.
    std::vector<std::string> peek(std::size_t n);
    // Removes one entry per text in `sent` (the batch that peek returned and that was delivered
    // or refused) and rewrites the file; returns how many were removed.
    std::size_t drop(const std::vector<std::string>& sent);
    // Number of entries, counting what other processes appended.
    std::size_t size();
    // The sum of the entries' line lengths, one line end each.
    uint64_t byteTotal();

    const std::filesystem::path& path() const { return path_; }
    // Held while a batch is being uploaded, so two processes never send the same events.
    std::filesystem::path uploadLockPath() const;

    // One spool line; nullopt for an empty, foreign or malformed line. A trailing CR is ignored.
    static std::optional<Entry> parseLine(std::string_view line);
    static uint64_t lineBytes(const Entry& entry);

private:
    class CrossProcessLock;

    void catchUp(uint64_t generation);
    void readFrom(uint64_t offset, bool whole);
    void prune(int64_t nowMs);
    bool rewrite(CrossProcessLock& lock);

    const std::filesystem::path path_;
    const uint64_t byteLimit_;
    const int64_t ageLimitSeconds_;

    std::mutex mutex_;
    std::deque<Entry> entries_;
    uint64_t bytes_ = 0;
    // How far the file has been read (through its last complete line) and which rewrite of it.
    uint64_t readOffset_ = 0;
    uint64_t generation_ = 0;
    // The file ends in a torn line (a writer died mid-line): the next append starts a new line.
    bool tornTail_ = false;
    bool rewriteNext_ = false; // what has the name could not be read: the next append replaces it
};

} // namespace kestrelux::telemetry
