// The capture loop drains packets on the audio system's delivery thread when the stream offers it
// and nothing downstream can wait; else on its own thread, as ever. Either way every frame arrives
// once and in order, and the handler is gone when the loop ends.

#include "daemon/capture/CaptureLoop.h"

#include "base/os/Clock.h"
#include "tests/support/RecordingSink.h"
#include "tests/support/TestSupport.h"

#include <condition_variable>
#include <cstring>
#include <deque>
#include <gtest/gtest.h>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

using namespace kestrelux;
using namespace kestrelux::daemon;
using namespace std::chrono_literals;

namespace {

constexpr uint32_t kRate = 48000;
constexpr uint32_t kFrameBytes = 8; // stereo float

// A stream fed by a test thread standing in for the audio system's delivery thread. Like the
// PulseAudio backend, it calls the arrival handler under a lock that setArrivalHandler also takes,
// so clearing the handler waits for a running call.
class FedStream final : public audio::ICaptureStream {
public:
    explicit FedStream(bool offersHandler) : offersHandler_(offersHandler) {}

    // Queues `frames` frames whose left samples count on from the last packet's, stamped now; or,
    // `late`, stamped right after the last packet, however long ago that was (audio held up).
    void deliver(uint32_t frames, bool late = false) {
        {
            std::lock_guard<std::mutex> lock(mu_);
            Packet p;
            p.samples.resize(static_cast<size_t>(frames) * 2);
            for (uint32_t i = 0; i < frames; ++i) {
                p.samples[i * 2] = static_cast<float>(++counter_);
            }
            const int64_t span = static_cast<int64_t>(frames) * 10'000'000 / kRate;
            p.stamp = late && nextStamp_ != 0 ? nextStamp_ : os::SteadyClock::instance().now100ns() - span;
            nextStamp_ = p.stamp + span;
            queue_.push_back(std::move(p));
        }
        std::lock_guard<std::mutex> handlerLock(handlerMu_);
        if (handler_ && handler_()) {
            return;
        }
        signal();
    }
    void failNextGetBuffers(int count) { failures_ = count; }
    void setOwed(bool owed) { owed_ = owed; }
    bool audioOwed() override { return owed_; }
    bool handlerSet() {
        std::lock_guard<std::mutex> lock(handlerMu_);
        return static_cast<bool>(handler_);
    }
    int signalledWaits() const { return signalledWaits_.load(); }
    // Every timeout the reader passed to waitForData.
    std::set<uint32_t> waitTimeouts() {
        std::lock_guard<std::mutex> lock(mu_);
        return waitTimeouts_;
    }
    std::vector<std::thread::id> drainThreads() {
        std::lock_guard<std::mutex> lock(mu_);
        return drainThreads_;
    }

    std::string endpointId() const override { return {}; }
    audio::Result<audio::MixFormat> mixFormat() override { return audio::Errc::NotSupported; }
    audio::Errc initialize(const audio::StreamParams&) override { return audio::Errc::Ok; }
    audio::Result<int64_t> devicePeriod() override { return int64_t{100'000}; }
    audio::Result<int64_t> streamLatency() override { return int64_t{0}; }
    audio::Result<audio::EnginePeriod> enginePeriod() override { return audio::Errc::NotSupported; }
    audio::Errc start() override { return audio::Errc::Ok; }
    audio::Errc stop() override { return audio::Errc::Ok; }
    audio::WaitResult waitForData(uint32_t timeoutMs) override {
        std::unique_lock<std::mutex> lock(mu_);
        waitTimeouts_.insert(timeoutMs);
        cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return event_; });
        if (!event_) {
            return audio::WaitResult::Timeout;
        }
        event_ = false;
        ++signalledWaits_;
        return audio::WaitResult::Signalled;
    }
    void wake() override { signal(); }
    bool setArrivalHandler(std::function<bool()> handler) override {
        if (!offersHandler_) {
            return false;
        }
        std::lock_guard<std::mutex> lock(handlerMu_);
        handler_ = std::move(handler);
        return true;
    }
    audio::Result<uint32_t> nextPacketSize() override {
        std::lock_guard<std::mutex> lock(mu_);
        return queue_.empty() ? 0u : static_cast<uint32_t>(queue_.front().samples.size() / 2);
    }
    audio::Errc getBuffer(audio::CaptureBuffer& b) override {
        std::lock_guard<std::mutex> lock(mu_);
        if (failures_ > 0) {
            --failures_;
            return audio::Errc::DeviceInvalidated;
        }
        b = audio::CaptureBuffer{};
        if (queue_.empty()) {
            return audio::Errc::Ok;
        }
        drainThreads_.push_back(std::this_thread::get_id());
        b.data = reinterpret_cast<const uint8_t*>(queue_.front().samples.data());
        b.frames = static_cast<uint32_t>(queue_.front().samples.size() / 2);
        b.timestamp = queue_.front().stamp;
        return audio::Errc::Ok;
    }
    audio::Errc releaseBuffer(uint32_t frames) override {
        std::lock_guard<std::mutex> lock(mu_);
        if (frames != 0 && !queue_.empty()) {
            queue_.pop_front();
        }
        return audio::Errc::Ok;
    }
    audio::Result<std::shared_ptr<audio::IAudioSession>> session() override {
        return audio::Errc::NotSupported;
    }

private:
    struct Packet {
        std::vector<float> samples;
        int64_t stamp = 0;
    };
    void signal() {
        std::lock_guard<std::mutex> lock(mu_);
        event_ = true;
        cv_.notify_all();
    }

    const bool offersHandler_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<Packet> queue_;
    bool event_ = false;
    uint64_t counter_ = 0;
    int64_t nextStamp_ = 0;
    std::atomic<bool> owed_{false};
    int failures_ = 0;
    std::atomic<int> signalledWaits_{0};
    std::vector<std::thread::id> drainThreads_;
    std::set<uint32_t> waitTimeouts_;
    std::mutex handlerMu_;
    std::function<bool()> handler_;
};

// The recording sink (tests/support) read for its left samples: those that are not silence, in
// order, and how many frames were silent.
class CountingSink final : public kxtest::RecordingSink {
public:
    using RecordingSink::RecordingSink;
    std::vector<float> left() const {
        std::vector<float> out;
        for (const auto& p : packets()) {
            for (size_t i = 0; i < p.bytes.size() / kFrameBytes; ++i) {
                if (p.samples[i * 2] != 0)
                    out.push_back(p.samples[i * 2]);
            }
        }
        return out;
    }
    uint64_t silent() const {
        uint64_t n = 0;
        for (const auto& p : packets()) {
            for (size_t i = 0; i < p.bytes.size() / kFrameBytes; ++i)
                n += p.samples[i * 2] == 0 ? 1 : 0;
        }
        return n;
    }
};

class PlainFamily final : public CaptureFamily {
public:
    void convert(const uint8_t* in, uint8_t* out, uint32_t frames) override {
        std::memcpy(out, in, static_cast<size_t>(frames) * kFrameBytes);
    }
    void onAnomaly(const dsp::LatchResult&, int64_t, int64_t) override {}
    void onHole(const dsp::LatchResult&, bool) override {}
    [[noreturn]] void fail(CaptureStep, audio::Errc error, bool) override {
        throw std::runtime_error("stream call failed: " + std::to_string(audio::code(error)));
    }
};

// Runs a capture loop on its own thread, as a source does.
struct LoopRun {
    LoopRun(FedStream& stream, dsp::IMediaSink* sink, bool keepTimeline) : loop(family) {
        loop.prepare(kRate, kFrameBytes, kFrameBytes, false, 10'000'000);
        thread = std::thread([&, sink, keepTimeline] {
            try {
                loop.run(stream, sink, os::SteadyClock::instance(), running, keepTimeline);
            } catch (const std::exception& e) {
                std::lock_guard<std::mutex> lock(mu);
                error = e.what();
            }
        });
    }
    void stop(FedStream& stream) {
        running = false;
        stream.wake();
        if (thread.joinable()) {
            thread.join();
        }
    }
    std::string failure() {
        std::lock_guard<std::mutex> lock(mu);
        return error;
    }
    PlainFamily family;
    CaptureLoop loop;
    std::atomic<bool> running{true};
    std::thread thread;
    std::mutex mu;
    std::string error;
};

std::vector<float> countTo(size_t n) {
    std::vector<float> v(n);
    for (size_t i = 0; i < n; ++i) {
        v[i] = static_cast<float>(i + 1);
    }
    return v;
}

} // namespace

TEST(CaptureLoopDelivery, PacketsAreDrainedOnTheDeliveryThreadOnlyWhereNothingDownstreamWaits) {
    struct Case {
        const char* name;
        bool offersHandler;
        bool hasSink;
        bool sinkMayWait;
        bool onDeliveryThread;
    };
    const Case cases[] = {
        {"handler offered, sink never waits", true, true, false, true},
        {"handler offered, no sink", true, false, false, true},
        {"handler offered, sink may wait", true, true, true, false},
        {"no handler offered", false, true, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FedStream stream(c.offersHandler);
        CountingSink sink(c.sinkMayWait);
        LoopRun run(stream, c.hasSink ? &sink : nullptr, false);
        // The handler is set (or not) once the loop runs; a packet delivered before is drained by
        // the loop's thread either way.
        ASSERT_TRUE(kxtest::waitFor([&] { return !c.onDeliveryThread || stream.handlerSet(); }, 30s));
        const std::thread::id delivery = std::this_thread::get_id();
        constexpr int kPackets = 50;
        for (int i = 0; i < kPackets; ++i) {
            stream.deliver(480);
        }
        ASSERT_TRUE(kxtest::waitFor([&] { return stream.nextPacketSize().value() == 0; }, 30s));
        if (c.hasSink) {
            ASSERT_TRUE(kxtest::waitFor([&] { return sink.left().size() == kPackets * 480u; }, 30s));
            EXPECT_EQ(sink.left(), countTo(kPackets * 480u)) << "every frame once, in order";
        }
        run.stop(stream);
        EXPECT_EQ(run.failure(), "");
        EXPECT_FALSE(stream.handlerSet()) << "the handler is gone when the loop ends";
        const auto drains = stream.drainThreads();
        ASSERT_EQ(drains.size(), static_cast<size_t>(kPackets));
        for (const auto& id : drains) {
            EXPECT_EQ(id == delivery, c.onDeliveryThread);
        }
        if (c.onDeliveryThread) {
            EXPECT_LE(stream.signalledWaits(), 1)
                << "the loop's thread was woken by data (only stop wakes it)";
            // Nor by its own timer: with nothing to do, it waits until it is woken.
            EXPECT_EQ(stream.waitTimeouts(), std::set<uint32_t>{CaptureLoop::kHandledWaitMs});
        } else {
            EXPECT_EQ(stream.waitTimeouts(), std::set<uint32_t>{CaptureLoop::kWaitMs});
        }
    }
}

TEST(CaptureLoopDelivery, AFailedDrainOnTheDeliveryThreadEndsTheLoopOnItsOwnThread) {
    FedStream stream(true);
    CountingSink sink(false);
    LoopRun run(stream, &sink, false);
    ASSERT_TRUE(kxtest::waitFor([&] { return stream.handlerSet(); }, 30s));
    stream.deliver(480);
    // The stream broke: the handler's drain fails, then the loop's own, which ends the loop with the
    // family's error as before.
    stream.failNextGetBuffers(2);
    stream.deliver(480);
    ASSERT_TRUE(kxtest::waitFor([&] { return !run.failure().empty(); }, 30s));
    EXPECT_NE(run.failure().find("stream call failed"), std::string::npos) << run.failure();
    run.stop(stream);
    EXPECT_FALSE(stream.handlerSet());
    EXPECT_EQ(sink.left(), countTo(480));
}

TEST(CaptureLoopDelivery, IdleFillingBesideDeliveryDrainsNeitherLosesNorRepeatsAFrame) {
    // The loop's thread fills idle time every 20 ms while the delivery thread drains: the two never
    // run at once (TSan watches this one), and the audio comes through whole.
    FedStream stream(true);
    CountingSink sink(false);
    LoopRun run(stream, &sink, true);
    ASSERT_TRUE(kxtest::waitFor([&] { return stream.handlerSet(); }, 30s));
    constexpr int kPackets = 200;
    for (int i = 0; i < kPackets; ++i) {
        stream.deliver(48);
        std::this_thread::sleep_for(1ms); // a packet of 1 ms every millisecond or so
    }
    ASSERT_TRUE(kxtest::waitFor([&] { return sink.left().size() == kPackets * 48u; }, 30s));
    run.stop(stream);
    EXPECT_EQ(sink.left(), countTo(kPackets * 48u));
    EXPECT_EQ(run.failure(), "");
    EXPECT_EQ(stream.waitTimeouts(), std::set<uint32_t>{CaptureLoop::kIdleWaitMs});
}

TEST(CaptureLoopIdle, AStreamWhoseAudioIsOnlyLateIsWaitedForAndNoneOfItIsCut) {
    // Audio stops for 400 ms, then comes in one burst stamped where it belongs (a held-up audio
    // server). Where the stream says its audio is owed, the loop fills nothing in the meantime and
    // every frame comes through; where it does not (an idle loopback), the time line is kept with
    // silence and what came late over it is cut.
    struct Case {
        const char* name;
        bool owed;
    };
    for (const Case& c : {Case{"owed: a held-up server", true}, Case{"not owed: idle", false}}) {
        SCOPED_TRACE(c.name);
        FedStream stream(false);
        stream.setOwed(c.owed);
        CountingSink sink(true);
        LoopRun run(stream, &sink, true);
        stream.deliver(480);
        ASSERT_TRUE(kxtest::waitFor([&] { return sink.left().size() == 480u; }, 30s));
        std::this_thread::sleep_for(400ms);
        for (int i = 0; i < 40; ++i) {
            stream.deliver(480, true);
        }
        ASSERT_TRUE(kxtest::waitFor([&] { return stream.nextPacketSize().value() == 0; }, 30s));
        run.stop(stream);
        EXPECT_EQ(run.failure(), "");
        if (c.owed) {
            EXPECT_EQ(sink.left(), countTo(41 * 480u)) << "every frame once, in order";
            EXPECT_EQ(sink.silent(), 0u);
        } else {
            EXPECT_GT(sink.silent(), 0u) << "the idle time line is kept";
            EXPECT_LT(sink.left().size(), 41 * 480u) << "late audio over the silence is cut";
        }
    }
}
