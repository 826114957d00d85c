#include "core/telemetry/TelemetrySpool.h"

#include "base/os/FileLock.h"
#include "base/os/Files.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sys/stat.h>
#include <thread>
#include <unordered_map>

namespace kestrelux::telemetry {

// The spool's lock between processes. When the lock file cannot be used the spool still works
// for this process alone.
class TelemetrySpool::CrossProcessLock {
public:
    explicit CrossProcessLock(const std::filesystem::path& spool) {
        auto lockFile = spool;
        lockFile += ".lock";
        // Tried for a moment only: a holder that hangs must not hold up the program that spools (a
        // plug-in inside a DAW); without the lock the spool works for this process alone.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
        while (!lock_.acquire(lockFile, os::FileLock::Mode::Try) &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    uint64_t generation() const { return lock_.held() ? lock_.counter() : 0; }
    void setGeneration(uint64_t g) {
        if (lock_.held()) {
            lock_.setCounter(g);
        }
    }

private:
    os::FileLock lock_;
};

namespace {

uint64_t fileSize(const std::filesystem::path& p) {
    std::error_code ec;
    const auto n = std::filesystem::file_size(p, ec);
    return ec ? 0 : static_cast<uint64_t>(n);
}

std::string lineOf(const TelemetrySpool::Entry& e) {
    return std::to_string(e.timeMs) + "\t" + e.object;
}

} // namespace

TelemetrySpool::TelemetrySpool(std::filesystem::path path, uint64_t byteLimit, int64_t ageLimitSeconds,
                               int64_t nowMs)
    : path_(std::move(path)), byteLimit_(byteLimit), ageLimitSeconds_(ageLimitSeconds) {
    std::error_code ec;
    if (path_.has_parent_path()) {
        std::filesystem::create_directories(path_.parent_path(), ec);
    }
    std::lock_guard<std::mutex> guard(mutex_);
    CrossProcessLock lock(path_);
    generation_ = lock.generation();
    readFrom(0, true);
    const std::size_t before = entries_.size();
    prune(nowMs);
    if (entries_.size() != before) {
        rewrite(lock);
    }
}

std::filesystem::path TelemetrySpool::uploadLockPath() const {
    auto p = path_;
    p += ".upload.lock";
    return p;
}

uint64_t TelemetrySpool::lineBytes(const Entry& entry) {
    return std::to_string(entry.timeMs).size() + 1 + entry.object.size() + 1;
}

std::optional<TelemetrySpool::Entry> TelemetrySpool::parseLine(std::string_view line) {
    if (!line.empty() && line.back() == '\r') {
        line.remove_suffix(1);
    }
    const auto tab = line.find('\t');
    if (line.empty() || tab == std::string_view::npos || tab == 0) {
        return std::nullopt;
    }
    // The time the way strtoll reads it: leading blanks and a sign, up to the first non-digit.
    const std::string timeText(line.substr(0, tab));
    errno = 0;
    char* end = nullptr;
    const long long time = std::strtoll(timeText.c_str(), &end, 10);
    if (end == timeText.c_str() || errno == ERANGE) {
        return std::nullopt;
    }
    const std::string_view object = line.substr(tab + 1);
    if (object.empty() || object.front() != '{' || object.back() != '}') {
        return std::nullopt;
    }
    return Entry{time, std::string(object)};
}

void TelemetrySpool::readFrom(uint64_t offset, bool whole) {
    if (whole) {
        entries_.clear();
        bytes_ = 0;
        offset = 0;
    }
    readOffset_ = offset;
    tornTail_ = false;
    // Read without ever waiting (a FIFO at the name), and only a regular file of a bounded size: a
    // spool far beyond its own limit is not read but written anew at the next append.
    const std::size_t cap = static_cast<std::size_t>(byteLimit_) * 2 + 65536;
    const auto text = os::readSmallFile(path_, cap, path_.parent_path());
    if (!text) {
        struct stat st {};
        rewriteNext_ = ::lstat(path_.c_str(), &st) == 0;
        return;
    }
    std::size_t at = static_cast<std::size_t>(std::min<uint64_t>(offset, text->size()));
    while (at < text->size()) {
        const std::size_t end = text->find('\n', at);
        if (end == std::string::npos) {
            // No line end: a line still being written or torn; it is not ours to take.
            tornTail_ = true;
            break;
        }
        const std::string line = text->substr(at, end - at);
        readOffset_ += line.size() + 1;
        if (auto entry = parseLine(line)) {
            bytes_ += lineBytes(*entry);
            entries_.push_back(std::move(*entry));
        }
        at = end + 1;
    }
}

void TelemetrySpool::catchUp(uint64_t generation) {
    const uint64_t size = fileSize(path_);
    if (generation != generation_ || size < readOffset_) {
        generation_ = generation;
        readFrom(0, true);
    } else if (size > readOffset_) {
        readFrom(readOffset_, false);
    }
}

void TelemetrySpool::prune(int64_t nowMs) {
    const int64_t oldest = nowMs - ageLimitSeconds_ * 1000;
    while (!entries_.empty() && entries_.front().timeMs < oldest) {
        bytes_ -= lineBytes(entries_.front());
        entries_.pop_front();
    }
    while (!entries_.empty() && bytes_ > byteLimit_) {
        bytes_ -= lineBytes(entries_.front());
        entries_.pop_front();
    }
}

bool TelemetrySpool::rewrite(CrossProcessLock& lock) {
    auto tmp = path_;
    tmp += ".tmp";
    uint64_t written = 0;
    {
        os::removeUnlessOwnRegularFile(tmp); // never written through a link planted at the name
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        if (!out) {
            return false;
        }
        for (const auto& e : entries_) {
            const std::string line = lineOf(e);
            out << line << '\n';
            written += line.size() + 1;
        }
        out.flush();
        if (!out) {
            out.close();
            std::error_code ec;
            std::filesystem::remove(tmp, ec);
            return false;
        }
    }
    // Count the rewrite before the file changes: at worst another process reads a file again
    // that did not change.
    const uint64_t next = lock.generation() + 1;
    lock.setGeneration(next);
    generation_ = next;
    std::error_code ec;
    std::filesystem::rename(tmp, path_, ec);
    if (ec) {
        // The file is as it was, and so is how far it has been read; the entries in memory reach
        // it with the next rewrite.
        std::filesystem::remove(tmp, ec);
        return false;
    }
    readOffset_ = written;
    tornTail_ = false;
    rewriteNext_ = false;
    return true;
}

bool TelemetrySpool::append(int64_t timeMs, const std::string& object) {
    std::lock_guard<std::mutex> guard(mutex_);
    CrossProcessLock lock(path_);
    catchUp(lock.generation());

    Entry entry{timeMs, object};
    const std::string line = lineOf(entry);
    bytes_ += line.size() + 1;
    entries_.push_back(std::move(entry));
    const bool overLimit = bytes_ > byteLimit_;
    prune(timeMs);
    if (overLimit || rewriteNext_) {
        return rewrite(lock);
    }
    // A link or another user's file at the spool's name is not ours to append to.
    os::removeUnlessOwnRegularFile(path_);
    std::ofstream out(path_, std::ios::binary | std::ios::app);
    if (!out) {
        return false;
    }
    const uint64_t start = fileSize(path_);
    if (tornTail_) {
        out << '\n';
    }
    out << line << '\n';
    out.flush();
    if (!out) {
        return false;
    }
    readOffset_ = start + (tornTail_ ? 1 : 0) + line.size() + 1;
    tornTail_ = false;
    return true;
}

std::vector<std::string> TelemetrySpool::peek(std::size_t n) {
    std::lock_guard<std::mutex> guard(mutex_);
    {
        CrossProcessLock lock(path_);
        catchUp(lock.generation());
    }
    std::vector<std::string> out;
    for (std::size_t i = 0; i < n && i < entries_.size(); ++i) {
        out.push_back(entries_[i].object);
    }
    return out;
}

std::size_t TelemetrySpool::drop(const std::vector<std::string>& sent) {
    std::lock_guard<std::mutex> guard(mutex_);
    CrossProcessLock lock(path_);
    catchUp(lock.generation());
    std::unordered_map<std::string_view, std::size_t> wanted;
    for (const auto& s : sent) {
        ++wanted[s];
    }
    std::size_t removed = 0;
    std::deque<Entry> kept;
    for (auto& e : entries_) {
        auto it = wanted.find(e.object);
        if (it != wanted.end() && it->second > 0) {
            --it->second;
            bytes_ -= lineBytes(e);
            ++removed;
        } else {
            kept.push_back(std::move(e));
        }
    }
    entries_ = std::move(kept);
    if (removed > 0) {
        rewrite(lock);
    }
    return removed;
}

std::size_t TelemetrySpool::size() {
    std::lock_guard<std::mutex> guard(mutex_);
    return entries_.size();
}

uint64_t TelemetrySpool::byteTotal() {
    std::lock_guard<std::mutex> guard(mutex_);
    return bytes_;
}

} // namespace kestrelux::telemetry
