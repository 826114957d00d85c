/*
 * Keeps simulated sources in memory under one mutex: publish() records a State and hands out a
 * Source that shares it. Bytes that a Source writes wait in the State's queue until take() removes
 * them, while attach(), cork() and detach() edit its recordings and run the stored callback.
 * States stay in the list after their Source is gone, so sources() and drains() can still report
 * them. The host has to outlive every Source, which locks the host's mutex even in its destructor.
 */
#include "platform/audio/sim/SimVirtualSource.h"

#include <algorithm>

namespace kestrelux::audio::sim {

class SimVirtualSourceHost::Source final : public IVirtualSource {
public:
    Source(SimVirtualSourceHost& host, std::shared_ptr<State> state)
        : host_(host), state_(std::move(state)) {}
    // The State stays in the host's list, marked as withdrawn. Dropping the callback here means no
    // later recording change can reach the owner of this source.
    ~Source() override {
        std::lock_guard lock(host_.mutex_);
        state_->changed.reset();
        state_->live = false;
        state_->recordings.clear();
        state_->queue.clear();
    }
    RecordingCounts recordings() const override {
        std::lock_guard lock(host_.mutex_);
        RecordingCounts counts;
        for (const auto& [id, corked] : state_->recordings) {
            (corked ? counts.corked : counts.running) += 1;
        }
        return counts;
    }
    std::size_t write(const void* bytes, std::size_t length) override {
        std::lock_guard lock(host_.mutex_);
        // A write is taken whole or not at all. With a capacity of 65536 and 65000 bytes queued,
        // 536 bytes fit and 600 are refused with 0.
        if (!state_->live || state_->queue.size() + length > host_.capacity_) {
            return 0;
        }
        const auto* p = static_cast<const uint8_t*>(bytes);
        state_->queue.insert(state_->queue.end(), p, p + length);
        return length;
    }
    void drain() override {
        std::lock_guard lock(host_.mutex_);
        state_->queue.clear();
        ++state_->drains;
    }
    bool published() const override {
        std::lock_guard lock(host_.mutex_);
        return state_->live;
    }
    void setRecordingsChanged(std::function<void()> callback) override {
        std::lock_guard lock(host_.mutex_);
        // An empty function is stored as a null pointer, which tell() skips.
        state_->changed = callback ? std::make_shared<std::function<void()>>(std::move(callback)) : nullptr;
    }

private:
    SimVirtualSourceHost& host_;
    std::shared_ptr<State> state_;
};

Result<std::unique_ptr<IVirtualSource>> SimVirtualSourceHost::publish(const VirtualSourceSpec& spec) {
    std::lock_guard lock(mutex_);
    if (failPublish_ != Errc::Ok) {
        return failPublish_;
    }
    // Only live sources hold their name. Publishing a withdrawn name again adds a second State
    // with a fresh queue and drain count.
    for (const auto& s : states_) {
        if (s->live && s->spec.name == spec.name) {
            return Errc::DeviceInUse;
        }
    }
    auto state = std::make_shared<State>();
    state->spec = spec;
    states_.push_back(state);
    return std::unique_ptr<IVirtualSource>(std::make_unique<Source>(*this, state));
}

std::vector<SimVirtualSourceHost::Published> SimVirtualSourceHost::sources() const {
    std::lock_guard lock(mutex_);
    std::vector<Published> out;
    for (const auto& s : states_)
        out.push_back({s->spec, s->live});
    return out;
}

std::vector<SimVirtualSourceHost::Published> SimVirtualSourceHost::liveSources() const {
    // sources() takes the mutex, which is not recursive, so this method must not hold it.
    auto all = sources();
    all.erase(std::remove_if(all.begin(), all.end(), [](const Published& p) { return !p.live; }), all.end());
    return all;
}

bool SimVirtualSourceHost::has(const std::string& description) const {
    for (const auto& p : liveSources()) {
        if (p.spec.description == description)
            return true;
    }
    return false;
}

// The caller holds the mutex, and the returned pointer is for use under that same lock.
SimVirtualSourceHost::State* SimVirtualSourceHost::find(const std::string& name) {
    for (auto it = states_.rbegin(); it != states_.rend(); ++it) {
        if ((*it)->live && (*it)->spec.name == name)
            return it->get();
    }
    return nullptr;
}

const SimVirtualSourceHost::State* SimVirtualSourceHost::find(const std::string& name) const {
    return const_cast<SimVirtualSourceHost*>(this)->find(name);
}

void SimVirtualSourceHost::tell(const std::vector<std::shared_ptr<std::function<void()>>>& callbacks) {
    for (const auto& c : callbacks) {
        if (c && *c)
            (*c)();
    }
}

int SimVirtualSourceHost::attach(const std::string& name, bool corked) {
    std::vector<std::shared_ptr<std::function<void()>>> told;
    int id = 0;
    {
        std::lock_guard lock(mutex_);
        State* s = find(name);
        if (!s)
            return 0;
        // Ids start at 1 and are not reused, which leaves 0 free to mean that no source was found.
        id = nextRecording_++;
        s->recordings.emplace_back(id, corked);
        told.push_back(s->changed);
        tell(told);
    }
    return id;
}

void SimVirtualSourceHost::cork(int recording, bool corked) {
    std::vector<std::shared_ptr<std::function<void()>>> told;
    {
        std::lock_guard lock(mutex_);
        // An unknown id matches nothing and so tells nobody. A match is told even when its corked
        // value stays the same.
        for (auto& s : states_) {
            for (auto& r : s->recordings) {
                if (r.first == recording) {
                    r.second = corked;
                    told.push_back(s->changed);
                }
            }
        }
        tell(told);
    }
}

void SimVirtualSourceHost::detach(int recording) {
    std::vector<std::shared_ptr<std::function<void()>>> told;
    {
        std::lock_guard lock(mutex_);
        for (auto& s : states_) {
            if (std::erase_if(s->recordings, [&](const auto& r) { return r.first == recording; }) > 0) {
                told.push_back(s->changed);
            }
        }
        tell(told);
    }
}

std::size_t SimVirtualSourceHost::queued(const std::string& name) const {
    std::lock_guard lock(mutex_);
    const State* s = find(name);
    return s ? s->queue.size() : 0;
}

std::vector<uint8_t> SimVirtualSourceHost::take(const std::string& name, std::size_t max) {
    std::lock_guard lock(mutex_);
    State* s = find(name);
    if (!s)
        return {};
    // Clamping first lets the default max of SIZE_MAX mean everything, and keeps the iterator
    // offset within the queue.
    const std::size_t n = std::min(max, s->queue.size());
    std::vector<uint8_t> out(s->queue.begin(), s->queue.begin() + static_cast<std::ptrdiff_t>(n));
    s->queue.erase(s->queue.begin(), s->queue.begin() + static_cast<std::ptrdiff_t>(n));
    return out;
}

void SimVirtualSourceHost::setCapacity(std::size_t bytes) {
    std::lock_guard lock(mutex_);
    capacity_ = bytes;
}

void SimVirtualSourceHost::failPublish(Errc error) {
    std::lock_guard lock(mutex_);
    failPublish_ = error;
}

int SimVirtualSourceHost::drains(const std::string& name) const {
    std::lock_guard lock(mutex_);
    // Unlike find(), this also matches withdrawn sources. The newest State of a name answers, so
    // the count restarts at 0 after a republish.
    for (auto it = states_.rbegin(); it != states_.rend(); ++it) {
        if ((*it)->spec.name == name)
            return (*it)->drains;
    }
    return 0;
}

} // namespace kestrelux::audio::sim
