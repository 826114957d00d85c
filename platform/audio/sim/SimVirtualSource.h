#pragma once
// The simulated virtual sources: in-process, for tests of whoever feeds one. A test attaches and
// corks recordings, takes what was written (each recording reads the same queue, as a source's
// outputs do), limits how much the queue takes (refusals), and makes the audio system go away and
// come back.

#include "platform/audio/VirtualSource.h"

#include <deque>
#include <mutex>
#include <vector>

namespace kestrelux::audio::sim {

class SimVirtualSourceHost final : public IVirtualSourceHost {
public:
    struct Published {
        VirtualSourceSpec spec;
        bool live = true;
    };

    Result<std::unique_ptr<IVirtualSource>> publish(const VirtualSourceSpec& spec) override;
    std::string statusMessage() const override { return "simulated virtual sources"; }

    // Every source ever published, in order; withdrawn ones have live == false.
    std::vector<Published> sources() const;
    std::vector<Published> liveSources() const;
    bool has(const std::string& description) const;

    // A recording on the live source `name`; returns its id (0 when no such source).
    int attach(const std::string& name, bool corked = false);
    void cork(int recording, bool corked);
    void detach(int recording);
    // Bytes queued for the source `name` and not taken yet; `take` removes up to `max` of them.
    std::size_t queued(const std::string& name) const;
    std::vector<uint8_t> take(const std::string& name, std::size_t max = SIZE_MAX);
    // How many bytes a source's queue holds at most (default 64 KiB, as a pipe).
    void setCapacity(std::size_t bytes);
    // Publishing fails with `error` (Ok: succeeds again).
    void failPublish(Errc error);
    // Drains seen per source name.
    int drains(const std::string& name) const;

private:
    class Source;
    struct State {
        VirtualSourceSpec spec;
        bool live = true;
        std::deque<uint8_t> queue;
        std::vector<std::pair<int, bool>> recordings; // id, corked
        int drains = 0;
        std::shared_ptr<std::function<void()>> changed; // called with the lock held: it must not call back
    };
    // Tells every source whose recordings a call changed.
    static void tell(const std::vector<std::shared_ptr<std::function<void()>>>& callbacks);
    State* find(const std::string& name);
    const State* find(const std::string& name) const;

    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<State>> states_;
    std::size_t capacity_ = 65536;
    int nextRecording_ = 1;
    Errc failPublish_ = Errc::Ok;
};

} // namespace kestrelux::audio::sim
