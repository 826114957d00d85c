#pragma once
// A guard for tests that put FIFOs where the editor reads and writes its files: it watches the
// thread that made it, and when that thread sleeps in the kernel on a pipe (opening a FIFO waits
// for the other end, reading one waits for a writer's bytes) it opens every FIFO of the folder at
// both ends and puts a line into it. The held-up call then returns, and the test fails with the
// step that was held up instead of hanging until ctest kills it.
//
// Where the kernel says where a thread sleeps (/proc/self/task/<tid>/wchan), only a sleep on a pipe
// counts, so a slow step on a busy machine is never taken for a block. Where it does not say, a
// step that has not ended after `fallback` counts.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace kxtest {

class FifoWatch {
public:
    explicit FifoWatch(std::filesystem::path folder,
                       std::chrono::milliseconds fallback = std::chrono::seconds(10))
        : folder_(std::move(folder)), fallback_(fallback), tid_(static_cast<pid_t>(::syscall(SYS_gettid))),
          stepStart_(std::chrono::steady_clock::now()) {
        thread_ = std::thread([this] { run(); });
    }
    ~FifoWatch() {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        wake_.notify_all();
        thread_.join();
        for (int fd : fds_)
            ::close(fd);
    }
    FifoWatch(const FifoWatch&) = delete;
    FifoWatch& operator=(const FifoWatch&) = delete;

    // The watched thread begins `name`.
    void step(std::string name) {
        std::lock_guard lock(mutex_);
        step_ = std::move(name);
        stepStart_ = std::chrono::steady_clock::now();
    }
    // The steps that were held up (each once).
    std::vector<std::string> heldUp() const {
        std::lock_guard lock(mutex_);
        return heldUp_;
    }

private:
    // Where the watched thread sleeps: "" when the kernel does not say.
    std::string sleepsIn() const {
        std::ifstream in("/proc/self/task/" + std::to_string(tid_) + "/wchan");
        std::string w;
        std::getline(in, w);
        return w == "0" ? std::string() : w;
    }
    static bool onAPipe(const std::string& wchan) {
        return wchan.find("pipe") != std::string::npos || wchan.find("fifo") != std::string::npos ||
               wchan.find("partner") != std::string::npos;
    }
    void release() {
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(folder_, ec)) {
            std::error_code sec;
            if (!std::filesystem::is_fifo(e.symlink_status(sec)))
                continue;
            // Both ends at once never waits; the line ends a read of the first line.
            const int fd = ::open(e.path().c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
            if (fd < 0)
                continue;
            [[maybe_unused]] const auto n = ::write(fd, "\n", 1);
            fds_.push_back(fd); // a writer that got in keeps a reader until the watch ends
        }
    }
    void run() {
        using namespace std::chrono;
        int pipeSamples = 0;
        std::unique_lock lock(mutex_);
        while (!wake_.wait_for(lock, milliseconds(50), [this] { return stop_; })) {
            const std::string w = sleepsIn();
            const bool known = !w.empty();
            pipeSamples = known && onAPipe(w) ? pipeSamples + 1 : 0;
            const bool held = known ? pipeSamples >= 6 : steady_clock::now() - stepStart_ > fallback_;
            if (!held)
                continue;
            if (heldUp_.empty() || heldUp_.back() != step_)
                heldUp_.push_back(step_);
            release();
            pipeSamples = 0;
            stepStart_ = steady_clock::now();
        }
    }

    const std::filesystem::path folder_;
    const std::chrono::milliseconds fallback_;
    const pid_t tid_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    bool stop_ = false;
    std::string step_ = "start";
    std::chrono::steady_clock::time_point stepStart_;
    std::vector<std::string> heldUp_;
    std::vector<int> fds_;
    std::thread thread_;
};

} // namespace kxtest
