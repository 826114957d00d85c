// The capture processor without a DAW: the test links the processor's library and drives
// prepareToPlay and processBlock itself, with a ring in private memory published the way the
// session thread publishes the mapped one.

#include "plugin/processor/KestreluxCapturePlugin.h"

#include "core/ring/SharedAudioBuffer.h"
#include "tests/core/ring/RingFixture.h"
#include "tests/support/TestSupport.h"

#include <cmath>
#include <condition_variable>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <numbers>

using namespace kestrelux;
using namespace kestrelux::plugin;

// The replacements below pair malloc with free; GCC cannot see that through inlined new/delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// Allocations made on a thread that asked for them to be counted (the "audio thread" of a test).
namespace {
// The flag is per thread and raised only around the measured processBlock calls, so allocations by
// other threads, or by the test's own set-up on the same thread, are not counted.
thread_local bool countAllocations = false;
// Atomic because the replaced operator new below serves every thread of the program. No test
// resets it; the one test that raises countAllocations compares the running total with 0.
std::atomic<int> allocations{0};
} // namespace

// Replaces the global operator new for the whole test program. The standard array and nothrow
// forms end up here too by default, but memory taken directly with malloc does not pass through
// and is not counted.
void* operator new(std::size_t n) {
    if (countAllocations) {
        allocations.fetch_add(1);
    }
    // A request for 0 bytes becomes 1 because malloc(0) may return null, which would be taken for
    // exhausted memory and throw, while operator new has to return a non-null pointer.
    if (void* p = std::malloc(n == 0 ? 1 : n)) {
        return p;
    }
    throw std::bad_alloc();
}
// Has to be replaced together with operator new: the memory comes from malloc, so it must go back
// through free.
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}

namespace {

constexpr double kRate = 48000;
// At kRate a block of 256 frames lasts about 5.33 ms, so a second is 187.5 blocks. The loops below
// round such counts down to whole blocks.
constexpr int kBlock = 256;

// The processor's clock in these tests. It stands still unless a test adds to it, so a slow
// machine cannot make a heartbeat stale by accident. It carries over from test to test and only
// moves forward, so tests work with differences and never with its absolute value.
std::atomic<uint32_t> fakeMs{1000};
uint32_t fakeCounter() {
    return fakeMs.load();
}

// Records what the processor asks of its session thread.
struct SessionLog {
    // The log lives in the test and not in the fake session, because the processor destroys its
    // session on release and the counts are read after that.
    int started = 0, exited = 0, invalidated = 0, captures = 0, stops = 0, daemonStarts = 0,
        sourceChanges = 0;
    // These hold the format of the latest requestCapture only; earlier requests are overwritten
    // and show just in the captures count.
    uint32_t rate = 0, channels = 0, frames = 0;
};

class FakeSession final : public ISessionThread {
public:
    explicit FakeSession(SessionLog& log) : log_(log) {}
    void start() override { ++log_.started; }
    void signalExit() override { ++log_.exited; }
    void wake() override {}
    // Reports at once that the thread has ended, so releaseResources can finish normally.
    // StuckSession further down answers false to drive the other path.
    bool waitForExit(int) override { return true; }
    void invalidateFeedbackChain() override { ++log_.invalidated; }
    void requestCapture(uint32_t r, uint32_t c, uint32_t f) override {
        ++log_.captures;
        log_.rate = r;
        log_.channels = c;
        log_.frames = f;
    }
    void requestStop() override { ++log_.stops; }
    void requestDaemonStart() override { ++log_.daemonStarts; }
    void sourceChanged() override { ++log_.sourceChanges; }

private:
    SessionLog& log_;
};

class FakePlayer final : public ITakePlayer {
public:
    void prepare(double, int) override {}
    // Adds to the buffer instead of overwriting it, so a test can tell what was there before: the
    // effect's input of 0.125 becomes 0.375, an emptied instrument buffer becomes 0.25. These
    // values are exact in binary floating point, which lets holds() compare with equality.
    void process(juce::AudioBuffer<float>& buffer) override {
        for (int c = 0; c < buffer.getNumChannels(); ++c) {
            for (int i = 0; i < buffer.getNumSamples(); ++i) {
                buffer.getWritePointer(c)[i] += 0.25f;
            }
        }
    }
};

// Without a log no session factory is set, so the instance runs with no session thread and the
// test publishes the ring itself. With a log, the factory keeps the bare pointer, so the
// SessionLog has to outlive the plugin.
ProcessorServices services(SessionLog* log = nullptr) {
    ProcessorServices s;
    if (log != nullptr) {
        s.makeSession = [log](CaptureSessionState&) { return std::make_unique<FakeSession>(*log); };
    }
    s.makePlayer = [] { return std::make_unique<FakePlayer>(); };
    s.millisecondCounter = fakeCounter;
    return s;
}

// A daemon's ring as the processor sees it: format set, a slot claimed, the heartbeat beating.
class Daemon {
public:
    // Sets the format and claims the consumer slot on construction, so a Daemon can be handed to
    // routeTo straight away. The ring belongs to this object, and the plugin gets only a view of
    // it, which is why tests declare the Daemon before the plugin.
    explicit Daemon(uint32_t rate = 48000, uint32_t channels = 2) : rate_(rate), channels_(channels) {
        ring::SharedAudioBuffer::setFormat(ring.view(), rate, channels);
        slot = ring::SharedAudioBuffer::claimConsumerSlot(ring.view());
    }
    // Writes `frames` frames; channel c of frame f holds value(f, c).
    template <typename F>
    void write(int frames, F value) {
        std::vector<float> data(static_cast<std::size_t>(frames) * channels_);
        for (int f = 0; f < frames; ++f) {
            for (uint32_t c = 0; c < channels_; ++c) {
                // Samples are interleaved: with two channels, frame 3 of the call lies at indices
                // 6 and 7. The generator gets the frame number since the Daemon was built, not
                // within the call, so a sine continues without a phase jump from one write to the
                // next.
                data[f * channels_ + c] = value(written_ + f, c);
            }
        }
        written_ += frames;
        // The ring takes a byte count, hence 4 bytes per float sample: 256 stereo frames are 512
        // samples and 2048 bytes.
        ring::SharedAudioBuffer::write(ring.view(), data.data(), data.size() * 4);
    }
    // Channel 0 carries 300 Hz and channel 1 carries 500 Hz, both with amplitude 0.4, so swapped
    // or merged channels differ. At 48 kHz a block of 256 frames spans 1.6 periods of 300 Hz, so
    // every full block reaches the peak and checks such as "above 0.3" hold wherever the block
    // starts.
    void writeSine(int frames) {
        write(frames, [this](int64_t f, uint32_t c) {
            return static_cast<float>(0.4 * std::sin(2 * std::numbers::pi * (300.0 + 200 * c) * f / rate_));
        });
    }
    // Writing audio does not count as a beat, so a test can let the heartbeat go stale while sound
    // keeps arriving.
    void beat() { ring::SharedAudioBuffer::beatHeartbeat(ring.view()); }

    kxtest::PrivateRing ring;
    int slot = -1;

private:
    uint32_t rate_, channels_;
    int64_t written_ = 0;
};

// Declared first in a test so that it is destroyed last: JUCE's message system has to exist as
// long as plugins and editors do, and the user's folder has to outlast both.
struct Fixture {
    kxtest::IsolatedUser user;
    juce::ScopedJuceInitialiser_GUI juce;
};

// Sets the rate and block size on the processor as a host wrapper does, but leaves prepareToPlay
// to the test, because several tests first change the mode, the rendering flag or the state, or
// count what preparing triggers.
std::unique_ptr<KestreluxCapturePlugin> makePlugin(CaptureVariant v, ProcessorServices s = services()) {
    auto p = std::make_unique<KestreluxCapturePlugin>(v, std::move(s));
    p->setRateAndBufferSizeDetails(kRate, kBlock);
    return p;
}

// Puts the instance in the state in which it delivers: route mode, output on and a ring published.
// A fresh instance in an empty user folder starts in record mode with its output off, so leaving
// out either store would change what the tests see.
void routeTo(KestreluxCapturePlugin& p, Daemon& d) {
    p.sessionState.captureMode.store(kRouteMode);
    p.sessionState.outputEnabled.store(true);
    p.sessionState.publishRing(d.ring.view(), d.slot);
}

// Each channel gets its own level, 0.125 and 0.135 by default, so input that passes through can be
// recognised per channel.
juce::AudioBuffer<float> inputBlock(float value = 0.125f, int frames = kBlock) {
    juce::AudioBuffer<float> b(2, frames);
    for (int c = 0; c < 2; ++c) {
        juce::FloatVectorOperations::fill(b.getWritePointer(c), value + 0.01f * c, frames);
    }
    return b;
}

// Compares exactly, because audio that passes through must not have been scaled or filtered at
// all; a tolerance would hide that.
bool holds(const juce::AudioBuffer<float>& b, float value, int channel) {
    for (int i = 0; i < b.getNumSamples(); ++i) {
        if (b.getReadPointer(channel)[i] != value) {
            return false;
        }
    }
    return true;
}

bool silent(const juce::AudioBuffer<float>& b) {
    return b.getMagnitude(0, b.getNumSamples()) == 0.0f;
}

void process(KestreluxCapturePlugin& p, juce::AudioBuffer<float>& b) {
    juce::MidiBuffer midi;
    p.processBlock(b, midi);
}

// Runs blocks while the daemon writes in step, until the processor delivers audio.
void primeWithSine(KestreluxCapturePlugin& p, Daemon& d) {
    // Puts 2880 frames (60 ms) in the ring before the first read, then writes as much as each of
    // the four blocks takes, so the lead stays the same while the reader settles. The output of
    // these blocks is thrown away.
    d.writeSine(static_cast<int>(kRate * 0.06));
    for (int i = 0; i < 4; ++i) {
        d.writeSine(kBlock);
        auto b = inputBlock();
        process(p, b);
    }
}

} // namespace

// Each case builds an instance that would deliver, breaks exactly one condition and processes one
// block. That block has to give the variant's fallback (the effect keeps the host's input, the
// instrument is silent), the matching reason and a single count. Two variants times eleven reasons
// make 22 fresh instances, so nothing carries over between cases except the fake clock.
TEST(CaptureProcessor, EveryReasonNotToDeliverLeavesTheVariantsBufferAndItsCounter) {
    enum class Reason {
        NotOwner,
        Offline,
        NoView,
        StaleHeartbeat,
        ReaderBusy,
        NotPrimed,
        SilentRing,
        UnknownRingRate,
        TooManyChannels,
        BlockTooLarge,
        RatioTooHigh
    };
    struct Case {
        const char* what;
        Reason reason;
        // A pointer to member lets the table name which counter of the session state belongs to a
        // case without a switch. The offline case has none, because rendering offline is not
        // counted as a failure to deliver.
        std::atomic<uint32_t> CaptureSessionState::*counter; // nullptr: none
        SilenceReason silence;
    };
    const Case cases[] = {
        {"not the owner", Reason::NotOwner, &CaptureSessionState::notOwner, SilenceReason::NotOwner},
        {"offline render", Reason::Offline, nullptr, SilenceReason::OfflineRender},
        {"no view mapped", Reason::NoView, &CaptureSessionState::shmNull, SilenceReason::NoRing},
        {"stale heartbeat", Reason::StaleHeartbeat, &CaptureSessionState::staleHB,
         SilenceReason::StaleHeartbeat},
        {"reader lock busy", Reason::ReaderBusy, &CaptureSessionState::busy, SilenceReason::ReaderBusy},
        {"cushion not built yet", Reason::NotPrimed, &CaptureSessionState::waiting, SilenceReason::Buffering},
        {"silent capture", Reason::SilentRing, &CaptureSessionState::silentGate,
         SilenceReason::SilentCapture},
        {"a ring rate no reader follows", Reason::UnknownRingRate, &CaptureSessionState::refused,
         SilenceReason::UnknownRingRate},
        {"33 ring channels", Reason::TooManyChannels, &CaptureSessionState::refused,
         SilenceReason::TooManyChannels},
        {"a block larger than prepared", Reason::BlockTooLarge, &CaptureSessionState::refused,
         SilenceReason::BlockTooLarge},
        {"a ring rate 24 times the host's", Reason::RatioTooHigh, &CaptureSessionState::refused,
         SilenceReason::RatioTooHigh},
    };
    for (CaptureVariant variant : {CaptureVariant::Effect, CaptureVariant::Instrument}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message()
                         << (variant == CaptureVariant::Effect ? "effect, " : "instrument, ") << c.what);
            Fixture fx;
            Daemon daemon;
            auto p = makePlugin(variant);
            p->prepareToPlay(kRate, kBlock);
            routeTo(*p, daemon);
            // A visible level put there in advance: the check for 0 at the end then proves that
            // the block cleared the meter, not that it was never set.
            p->sessionState.meters[0].store(0.7f);
            // Deferred so that only the ReaderBusy case takes the lock. It is declared after the
            // plugin and so is destroyed before it, never leaving a reference to a mutex that is
            // gone.
            std::unique_lock<std::mutex> busy(p->sessionState.readerLock, std::defer_lock);
            int frames = kBlock;
            switch (c.reason) {
            case Reason::NotOwner:
                p->sessionState.owner.store(false);
                break;
            case Reason::Offline:
                // Switched on after prepareToPlay, so the instance was prepared for real time and
                // has to notice the offline render in the callback itself.
                p->setNonRealtime(true);
                break;
            case Reason::NoView:
                p->sessionState.withdrawRing();
                break;
            case Reason::StaleHeartbeat: {
                auto b = inputBlock();
                process(*p, b); // the watch starts
                // One millisecond beyond the 3000 ms limit, with no beat in between. Without the
                // block before it, the measured block would only start the watch and not be stale.
                fakeMs.fetch_add(3001);
                break;
            }
            case Reason::ReaderBusy:
                busy.lock();
                break;
            case Reason::NotPrimed:
                break;
            case Reason::SilentRing:
                // Writes 9600 frames (200 ms) of zeros, so the cushion is full and only the
                // silence of its content can hold the block back.
                daemon.write(static_cast<int>(kRate * 0.2), [](int64_t, uint32_t) { return 0.0f; });
                break;
            case Reason::UnknownRingRate:
                // The format changes after the ring was published, so the processor has to look at
                // it in the block and cannot rely on what it saw when it was prepared.
                ring::SharedAudioBuffer::setFormat(daemon.ring.view(), 12345, 2);
                break;
            case Reason::TooManyChannels:
                ring::SharedAudioBuffer::setFormat(daemon.ring.view(), 48000, 33);
                break;
            case Reason::BlockTooLarge:
                frames = 2 * kBlock;
                break;
            case Reason::RatioTooHigh:
                // A ring at 192000 Hz against a host at 8000 Hz gives the ratio 24. The host side
                // has to be prepared again, since the instance was set up for 48000 Hz.
                ring::SharedAudioBuffer::setFormat(daemon.ring.view(), 192000, 2);
                p->setRateAndBufferSizeDetails(8000, kBlock);
                p->prepareToPlay(8000, kBlock);
                break;
            }
            if (c.reason != Reason::SilentRing && c.reason != Reason::NoView) {
                daemon.writeSine(
                    static_cast<int>(kRate * 0.2)); // a cushion's worth: only the reason holds it back
                if (c.reason == Reason::NotPrimed) {
                    // The sine was just written, but resetting the positions leaves the reader
                    // nothing to take, so the block finds an empty cushion in an otherwise healthy
                    // ring.
                    ring::SharedAudioBuffer::resetPositions(daemon.ring.view());
                }
            }
            // Taking the counters also resets them. This drops what the set-up caused, such as the
            // extra block of the stale heartbeat case, so the next take covers the measured block
            // alone.
            p->sessionState.takeCounters();
            auto b = inputBlock(0.125f, frames);
            process(*p, b);
            const auto counters = p->sessionState.takeCounters();
            if (c.reason == Reason::SilentRing && variant == CaptureVariant::Instrument) {
                // The instrument reads without the gate: silent capture is delivered as audio.
                EXPECT_EQ(counters.silentGate, 0u);
                EXPECT_TRUE(silent(b));
                EXPECT_EQ(p->sessionState.silenceReason.load(),
                          static_cast<uint32_t>(SilenceReason::Playing));
                // Leaves before releaseResources, so in this one case the destructor does the
                // cleaning up.
                continue;
            }
            EXPECT_EQ(p->sessionState.silenceReason.load(), static_cast<uint32_t>(c.silence))
                << silenceReasonText(static_cast<SilenceReason>(p->sessionState.silenceReason.load()));
            if (variant == CaptureVariant::Effect) {
                EXPECT_TRUE(holds(b, 0.125f, 0) && holds(b, 0.135f, 1)) << "the host's input passes through";
            } else {
                EXPECT_TRUE(silent(b));
            }
            const uint32_t all[] = {counters.notOwner,   counters.shmNull,  counters.staleHB,
                                    counters.silentGate, counters.refused,  counters.busy,
                                    counters.waiting,    counters.delivered};
            uint32_t total = 0;
            // The delivered count is part of the sum, so a block that was refused and still
            // counted as delivered would give 2 instead of 1.
            for (uint32_t v : all) {
                total += v;
            }
            if (c.counter != nullptr) {
                // takeCounters left the live counter at 0, so the sum is 0 + 1. A counter that was
                // read but not reset would make it 2.
                EXPECT_EQ((p->sessionState.*c.counter).load() + total, 1u) << "exactly its own counter";
            } else {
                EXPECT_EQ(total, 0u);
            }
            // Blocks and requested frames are counted even when nothing is delivered: the
            // oversized block shows up as 512 requested frames.
            EXPECT_EQ(counters.blocks, 1u);
            EXPECT_EQ(counters.reqF, static_cast<uint32_t>(frames));
            EXPECT_EQ(p->sessionState.meters[0].load(), 0.0f) << "meters zeroed";
            if (c.reason == Reason::Offline) {
                EXPECT_TRUE(p->sessionState.renderingOffline.load());
                EXPECT_TRUE(p->sessionState.offlineRender.load());
            }
            if (busy.owns_lock()) {
                busy.unlock();
            }
            p->releaseResources();
        }
    }
}

// Live to track at every rate a host may set, integer or not: the filters built at prepare are the
// ones every block looks up, so the tone comes through at its level (the ring runs at 48 kHz).
TEST(CaptureProcessor, LiveToTrackDeliversAtEveryHostRate) {
    // The fractional rates sit close to common ones (47952.048 is 48000 / 1.001, 44144.1 is 44100
    // * 1.001), so a lookup by rounded rate would miss. The extremes stretch the conversion: at
    // 8000 Hz the reader takes 6 ring frames per output frame, at 384000 Hz only an eighth of one.
    const double rates[] = {44100.0, 47952.048, 44144.1, 47999.5, 44100.5,
                            96000.0, 192000.0,  8000.0,  384000.0};
    for (double rate : rates) {
        SCOPED_TRACE(testing::Message() << rate << " Hz");
        Fixture fx;
        Daemon daemon;
        // Built directly because makePlugin fixes the rate at kRate.
        auto p = std::make_unique<KestreluxCapturePlugin>(CaptureVariant::Instrument, services());
        p->setRateAndBufferSizeDetails(rate, kBlock);
        p->prepareToPlay(rate, kBlock);
        routeTo(*p, daemon);
        daemon.writeSine(static_cast<int>(kRate * 0.06));
        double owed = 0.0;
        float peak = 0.0f;
        juce::MidiBuffer midi;
        juce::AudioBuffer<float> b(2, kBlock);
        const int blocks = static_cast<int>(rate * 0.5 / kBlock);
        for (int i = 0; i < blocks; ++i) {
            // Carries the fraction of a frame over to the next block so that the ring neither
            // drains nor fills. At 44100 Hz a block needs 278.64 ring frames: the first writes 278
            // and keeps 0.64, the second reaches 279.28 and writes 279. Always rounding down would
            // look like a daemon that runs slow.
            owed += kBlock * kRate / rate;
            const int frames = static_cast<int>(owed);
            owed -= frames;
            daemon.writeSine(frames);
            // The same buffer is used for every block. Without clearing it, a block that the
            // processor left untouched would still hold the previous sound and count towards the
            // peak.
            b.clear();
            p->processBlock(b, midi);
            // Only the second half of the half second is measured, after the cushion is built and
            // the filters have filled. At 8000 Hz there are 15 blocks, of which the last 7 count.
            if (i > blocks / 2) {
                peak = std::max(peak, b.getMagnitude(0, 0, kBlock));
            }
        }
        EXPECT_NEAR(peak, 0.4f, 0.03f)
            << "silence reason: "
            << silenceReasonText(static_cast<SilenceReason>(p->sessionState.silenceReason.load()));
        EXPECT_EQ(p->sessionState.silenceReason.load(), static_cast<uint32_t>(SilenceReason::Playing));
        EXPECT_EQ(p->sessionState.refused.load(), 0u);
        p->releaseResources();
    }
}

// Live to track, the processor tells the host how late its audio is (setLatencySamples), so that a
// DAW aligns what it records from the track: from prepareToPlay on the safe cushion it starts with,
// then the fill the reader holds plus the filter's delay, which after minutes of a quiet feed is a
// few milliseconds beyond the block. A host that prepares again at the same rate and block (as it
// does when told of a new latency) keeps that cushion. Record mode adds nothing and reports 0.
TEST(CaptureProcessor, LiveToTrackReportsTheLatencyItPlaysWith) {
    Fixture fx;
    Daemon daemon;
    auto p = makePlugin(CaptureVariant::Instrument);
    // Set before prepareToPlay, because that call already reports a latency and the default record
    // mode would make it 0.
    p->sessionState.captureMode.store(kRouteMode);
    p->prepareToPlay(kRate, kBlock);
    // The bound is 256 + 1920 = 2176 frames, a block plus 40 ms.
    EXPECT_GT(p->getLatencySamples(), kBlock + kRate * 0.04) << "the safe cushion before the first block";
    routeTo(*p, daemon);
    daemon.writeSine(static_cast<int>(kRate * 0.06));
    auto b = inputBlock();
    // Writes exactly one block for each block read, a feed without drift or gaps. The latency is
    // published by hand at the end, because the host's figure has to be brought up to date before
    // it is compared. 90 seconds are 16875 blocks, which run as fast as the machine allows.
    auto playFor = [&](double seconds) {
        for (int i = 0; i < static_cast<int>(kRate * seconds / kBlock); ++i) {
            daemon.writeSine(kBlock);
            process(*p, b);
        }
        p->publishLatency();
    };
    auto reportsWhatItHolds = [&](const char* when) {
        SCOPED_TRACE(when);
        const double expected = p->liveReader().latencyHostFrames();
        // The host may be told a figure up to 2 ms (96 frames) and one frame away from what the
        // reader holds, while the reader's own two figures have to agree within one frame.
        EXPECT_NEAR(p->getLatencySamples(), expected, 1.0 + kRate / 500);
        EXPECT_NEAR(expected, p->liveReader().targetFill() + 70, 1.0)
            << "the held fill and the filter's 70 frames";
    };
    playFor(1.5); // past the first 0.5 s of measuring
    ASSERT_EQ(p->sessionState.silenceReason.load(), static_cast<uint32_t>(SilenceReason::Playing));
    reportsWhatItHolds("at the start");
    EXPECT_GT(p->getLatencySamples(), kBlock + kRate * 0.04) << "no shrinking without evidence";
    playFor(
        90.0); // a quiet feed: once the drift is estimated and 5 s of it were seen, the cushion glides down
    reportsWhatItHolds("after a minute and a half");
    // The bound is 256 + 384 = 640 frames, against more than 2176 at the start, so the cushion
    // really shrank.
    EXPECT_LT(p->getLatencySamples(), kBlock + kRate * 0.008) << "a few ms beyond the block";
    EXPECT_EQ(p->sessionState.underrun.load(), 0u);
    EXPECT_EQ(p->liveReader().recenters(), 0u) << "the glide dropped no audio";

    const int settled = p->getLatencySamples();
    p->releaseResources();
    p->prepareToPlay(kRate, kBlock);
    // Within 96 frames of the settled value. Had the cushion started over, the figure would be
    // back above 2176.
    EXPECT_NEAR(p->getLatencySamples(), settled, kRate * 0.002) << "prepared again: the cushion is kept";

    // Releasing and preparing are not needed for a change of mode: one block in record mode and a
    // publish bring the reported latency to 0.
    p->sessionState.captureMode.store(kRecordMode);
    process(*p, b);
    p->publishLatency();
    EXPECT_EQ(p->getLatencySamples(), 0);
    p->releaseResources();
}

TEST(CaptureProcessor, RecordModeOnlyMixesThePreview) {
    for (CaptureVariant variant : {CaptureVariant::Effect, CaptureVariant::Instrument}) {
        Fixture fx;
        Daemon daemon;
        auto p = makePlugin(variant);
        p->prepareToPlay(kRate, kBlock);
        routeTo(*p, daemon);
        // Overrides the route mode that routeTo has just set, while the ring stays published and
        // full of sine. Reading it by mistake would therefore show in the output and in readF.
        p->sessionState.captureMode.store(kRecordMode);
        primeWithSine(*p, daemon);
        auto b = inputBlock();
        process(*p, b);
        if (variant == CaptureVariant::Effect) {
            EXPECT_TRUE(holds(b, 0.375f, 0)) << "input plus the preview";
        } else {
            EXPECT_TRUE(holds(b, 0.25f, 0)) << "the preview alone";
        }
        EXPECT_EQ(p->sessionState.readF.load(), 0u) << "the ring is not read in record mode";
        p->releaseResources();
    }
}

// The reference reader gets the same preparation, the same samples and the same sequence of reads
// as the one in the processor, so both must compute the same floats. Any difference comes from
// what the processor does after reading.
TEST(CaptureProcessor, ZeroDecibelsIsBitIdenticalToTheReaderAndOtherGainsScale) {
    Fixture fx;
    // Two identical rings: one behind the processor, one behind a reader of our own.
    Daemon daemon, reference;
    auto p = makePlugin(CaptureVariant::Instrument);
    p->prepareToPlay(kRate, kBlock);
    routeTo(*p, daemon);
    // The DC filter is on by default and would change every sample, which rules out an exact
    // comparison.
    p->parameters.getParameter("dcfilter")->setValueNotifyingHost(0.0f);
    live::ClockFollowingReader ref;
    ref.prepare(kBlock, kRate);
    live::ShmSlotRing refRing(reference.ring.view(), static_cast<uint32_t>(reference.slot));

    // Both rings get 2880 frames first, so even the first block delivers audio, as the status
    // check in the loop demands.
    daemon.writeSine(static_cast<int>(kRate * 0.06));
    reference.writeSine(static_cast<int>(kRate * 0.06));
    std::vector<float> l(kBlock), r(kBlock);
    float* outs[2] = {l.data(), r.data()};
    auto* gain = p->parameters.getParameter("gain");
    for (int block = 0; block < 30; ++block) {
        const float db = block < 20 ? 0.0f : 6.0f;
        // A parameter is set by its position from 0 to 1, so the decibels are converted first.
        gain->setValueNotifyingHost(gain->convertTo0to1(db));
        daemon.writeSine(kBlock);
        reference.writeSine(kBlock);
        auto b = inputBlock();
        process(*p, b);
        const auto status = ref.read(refRing, 48000, 2, 48000, outs, 2, kBlock, false).status;
        ASSERT_EQ(status, live::kLiveAudio);
        // 6 dB is a factor of about 1.995. The new gain is checked from the first sample of block
        // 20, so it has to apply at once, without a ramp.
        const float g = db == 0.0f ? 1.0f : std::pow(10.0f, 6.0f * 0.05f);
        for (int i = 0; i < kBlock; ++i) {
            if (db == 0.0f) {
                ASSERT_EQ(b.getSample(0, i), l[i]) << "block " << block << " sample " << i;
                ASSERT_EQ(b.getSample(1, i), r[i]);
            } else {
                ASSERT_NEAR(b.getSample(0, i), l[i] * g, 1e-6f);
            }
        }
    }
    EXPECT_GT(p->sessionState.peak.load(), 0.3f);
    p->releaseResources();
}

// Mono is the average and not the sum: 0.4 and 0.2 give 0.3 on both sides. A ring with one channel
// must not be averaged with an empty second one, which would give 0.2 instead of 0.4. With mono
// off it fills only the left side.
TEST(CaptureProcessor, MonoSumsStereoAndKeepsAMonoRingAtFullLevel) {
    struct Case {
        const char* what;
        uint32_t ringChannels;
        bool mono;
        float left, right; // expected output for a ring of L = 0.4, R = 0.2 (mono ring: 0.4)
    };
    const Case cases[] = {
        {"stereo, mono off", 2, false, 0.4f, 0.2f},
        {"stereo, mono on", 2, true, 0.3f, 0.3f},
        {"mono ring, mono off", 1, false, 0.4f, 0.0f},
        {"mono ring, mono on", 1, true, 0.4f, 0.4f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Fixture fx;
        Daemon daemon(48000, c.ringChannels);
        auto p = makePlugin(CaptureVariant::Instrument);
        p->prepareToPlay(kRate, kBlock);
        routeTo(*p, daemon);
        // The levels are constant, so the DC filter would remove exactly what is measured here.
        p->parameters.getParameter("dcfilter")->setValueNotifyingHost(0.0f);
        p->parameters.getParameter("mono")->setValueNotifyingHost(c.mono ? 1.0f : 0.0f);
        auto level = [](int64_t, uint32_t ch) { return ch == 0 ? 0.4f : 0.2f; };
        daemon.write(static_cast<int>(kRate * 0.3), level);
        juce::AudioBuffer<float> b;
        // Twenty blocks, about 107 ms, carry the output past the start. The sample in the middle
        // of the last block is then compared.
        for (int i = 0; i < 20; ++i) {
            daemon.write(kBlock, level);
            b = inputBlock();
            process(*p, b);
        }
        EXPECT_NEAR(b.getSample(0, kBlock / 2), c.left, 1e-4f);
        EXPECT_NEAR(b.getSample(1, kBlock / 2), c.right, 1e-4f);
        p->releaseResources();
    }
}

TEST(CaptureProcessor, DcFilterRemovesAConstantOffset) {
    for (bool dc : {true, false}) {
        Fixture fx;
        Daemon daemon;
        auto p = makePlugin(CaptureVariant::Instrument);
        p->prepareToPlay(kRate, kBlock);
        routeTo(*p, daemon);
        p->parameters.getParameter("dcfilter")->setValueNotifyingHost(dc ? 1.0f : 0.0f);
        auto offset = [](int64_t, uint32_t) { return 0.5f; };
        daemon.write(static_cast<int>(kRate * 0.06), offset);
        juce::AudioBuffer<float> b;
        float first = 0.0f;
        for (int i = 0; i < static_cast<int>(kRate / kBlock) * 2; ++i) { // two seconds
            daemon.write(kBlock, offset);
            b = inputBlock();
            process(*p, b);
            if (i == 0) {
                // The last sample of the first block lies 5.3 ms after the start of the output.
                // Together with the limit after two seconds this brackets the filter: a one-pole
                // high-pass that keeps 0.4 of 0.5 here and falls below 0.002 later has a time
                // constant between roughly 24 ms and 0.36 s.
                first = b.getSample(0, kBlock - 1);
            }
        }
        if (dc) {
            EXPECT_GT(first, 0.4f) << "a step goes through at first";
            EXPECT_LT(std::abs(b.getSample(0, kBlock - 1)), 2e-3f) << "and settles to nothing";
        } else {
            // Proves that the offset reaches the output unchanged without the filter, so the
            // silence in the other run is the filter's work.
            EXPECT_NEAR(b.getSample(0, kBlock - 1), 0.5f, 1e-4f);
        }
        p->releaseResources();
    }
}

TEST(CaptureProcessor, OutputOffStillMeasuresAndCountsSuccessOverSeparateBlocks) {
    Fixture fx;
    Daemon daemon;
    auto p = makePlugin(CaptureVariant::Effect);
    p->prepareToPlay(kRate, kBlock);
    routeTo(*p, daemon);
    p->sessionState.outputEnabled.store(false);
    primeWithSine(*p, daemon);
    auto b = inputBlock();
    daemon.writeSine(kBlock);
    process(*p, b);
    // Switching the output off differs from failing to deliver: the effect would pass its input
    // through in that case, but here its track is emptied although the ring was read and measured.
    EXPECT_TRUE(silent(b)) << "the track receives silence";
    EXPECT_GT(p->sessionState.peak.load(), 0.3f);
    EXPECT_FALSE(p->sessionState.audioFlowing.load());
    EXPECT_FALSE(p->sessionState.pluginSuccess.load());
    // Three seconds of blocks with sound, interrupted by silent ones, make a success.
    const int needed = static_cast<int>(3 * kRate / kBlock) + 1;
    for (int i = 0; i < needed; ++i) {
        daemon.writeSine(kBlock);
        auto block = inputBlock();
        process(*p, block);
        // An undelivered block follows every fiftieth one, twelve in all. If each of them
        // restarted the count, the longest run would be 50 blocks or 0.27 s and the success would
        // never come.
        if (i % 50 == 0) {
            p->sessionState.owner.store(false);
            process(*p, block);
            p->sessionState.owner.store(true);
        }
    }
    EXPECT_TRUE(p->sessionState.pluginSuccess.load());
    p->releaseResources();
}

TEST(CaptureProcessor, HeartbeatThatKeepsChangingKeepsDelivering) {
    Fixture fx;
    Daemon daemon;
    auto p = makePlugin(CaptureVariant::Instrument);
    p->prepareToPlay(kRate, kBlock);
    routeTo(*p, daemon);
    primeWithSine(*p, daemon);
    // The clock moves 6000 ms in all, twice the limit, but each beat restarts the wait, so no
    // block is ever more than 1000 ms from the latest change.
    for (int second = 0; second < 6; ++second) {
        fakeMs.fetch_add(1000);
        daemon.beat();
        daemon.writeSine(kBlock);
        auto b = inputBlock();
        process(*p, b);
        EXPECT_FALSE(silent(b)) << "second " << second;
    }
    EXPECT_EQ(p->sessionState.staleHB.load(), 0u);
    // The daemon stops beating: after more than 3000 ms the blocks are stale.
    fakeMs.fetch_add(3001);
    // Fresh audio arrives in this block too, so it is the missing beat alone that silences it.
    daemon.writeSine(kBlock);
    auto b = inputBlock();
    process(*p, b);
    EXPECT_TRUE(silent(b));
    EXPECT_EQ(p->sessionState.staleHB.load(), 1u);
    p->releaseResources();
}

TEST(CaptureProcessor, StateRoundTripsAndForeignBlobsAreIgnored) {
    Fixture fx;
    auto a = makePlugin(CaptureVariant::Effect);
    a->parameters.getParameter("gain")->setValueNotifyingHost(
        a->parameters.getParameter("gain")->convertTo0to1(-3.5f));
    a->parameters.getParameter("mono")->setValueNotifyingHost(1.0f);
    a->parameters.getParameter("dcfilter")->setValueNotifyingHost(0.0f);
    // Properties other than parameters travel in the same state tree; the editor's width stands
    // here for such a value.
    a->parameters.state.setProperty("editorW", 777, nullptr);
    a->sessionState.outputEnabled.store(true);
    a->sessionState.captureMode.store(kRecordMode);
    juce::MemoryBlock blob;
    a->getStateInformation(blob);

    auto b = makePlugin(CaptureVariant::Effect);
    b->modeChoicePending.store(true); // as on a first load
    b->setStateInformation(blob.getData(), static_cast<int>(blob.getSize()));
    // A restored project has already made the choice of mode, so the pending question has to be
    // dropped.
    EXPECT_FALSE(b->modeChoicePending.load());
    EXPECT_NEAR(b->parameters.getRawParameterValue("gain")->load(), -3.5f, 1e-4f);
    EXPECT_EQ(b->parameters.getRawParameterValue("mono")->load(), 1.0f);
    EXPECT_EQ(b->parameters.getRawParameterValue("dcfilter")->load(), 0.0f);
    EXPECT_EQ(static_cast<int>(b->parameters.state.getProperty("editorW")), 777);
    EXPECT_TRUE(b->sessionState.outputEnabled.load());
    EXPECT_EQ(b->sessionState.captureMode.load(), kRecordMode);

    // Blobs that are not ours change nothing.
    auto c = makePlugin(CaptureVariant::Effect);
    // Record mode differs from the default of a restored state, which is route mode, so a blob
    // that was wrongly accepted would show.
    c->sessionState.captureMode.store(kRecordMode);
    c->modeChoicePending.store(true);
    const char junk[] = "not a state";
    c->setStateInformation(junk, sizeof junk);
    juce::MemoryBlock other;
    // Unlike the junk before it, this blob has a valid JUCE header and parses as XML, so only the
    // check of the root tag can turn it away.
    juce::AudioProcessor::copyXmlToBinary(juce::XmlElement("OTHER"), other);
    c->setStateInformation(other.getData(), static_cast<int>(other.getSize()));
    EXPECT_TRUE(c->modeChoicePending.load());
    EXPECT_EQ(c->sessionState.captureMode.load(), kRecordMode);

    // A state without the two properties: route mode, output off.
    juce::MemoryBlock bare;
    juce::AudioProcessor::copyXmlToBinary(juce::XmlElement("PARAMETERS"), bare);
    // Switched on so that the default of a state without the property, output off, is visibly
    // applied and not just left over.
    c->sessionState.outputEnabled.store(true);
    c->setStateInformation(bare.getData(), static_cast<int>(bare.getSize()));
    EXPECT_EQ(c->sessionState.captureMode.load(), kRouteMode);
    EXPECT_FALSE(c->sessionState.outputEnabled.load());
    EXPECT_FALSE(c->modeChoicePending.load());
}

TEST(CaptureProcessor, FlagFilesChooseModeAndOutputAtConstruction) {
    struct Case {
        const char* what;
        // Only a first line that is exactly "route" selects route mode; case and a trailing space
        // count, later lines do not. Any other text means record mode. An empty file means the
        // same as none: record mode with the choice still open.
        std::optional<std::string> modeFile; // nullopt: missing
        bool autoOutput;
        int32_t mode;
        bool pending;
    };
    const Case cases[] = {
        {"route", std::string("route"), false, kRouteMode, false},
        {"route with more lines", std::string("route\nrecord\n"), true, kRouteMode, false},
        {"Route", std::string("Route"), false, kRecordMode, false},
        {"route and a space", std::string("route "), false, kRecordMode, false},
        {"record", std::string("record"), true, kRecordMode, false},
        {"empty file", std::string(""), false, kRecordMode, true},
        {"missing", std::nullopt, false, kRecordMode, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Fixture fx;
        const auto folder = fx.user.dataDir();
        std::filesystem::create_directories(folder);
        if (c.modeFile) {
            // Written in binary mode so that the bytes reach the file exactly as the table gives
            // them.
            std::ofstream(folder / kCaptureModeFile, std::ios::binary) << *c.modeFile;
        }
        if (c.autoOutput) {
            std::ofstream(folder / kAutoOutputFile) << "\n";
        }
        auto p = makePlugin(CaptureVariant::Effect);
        EXPECT_EQ(p->sessionState.captureMode.load(), c.mode);
        EXPECT_EQ(p->modeChoicePending.load(), c.pending);
        EXPECT_EQ(p->sessionState.outputEnabled.load(), c.autoOutput);
        if (c.pending) {
            // The instance leaves the choice open for the next one too (a host's scan instance
            // would otherwise answer it before the user sees it; the editor writes the mode).
            EXPECT_EQ(kxtest::readFile(folder / kCaptureModeFile), c.modeFile.value_or(""))
                << "nothing written";
            EXPECT_TRUE(makePlugin(CaptureVariant::Instrument)->modeChoicePending.load());
        }
    }
}

// The number of prepared instances is shared by the whole process. The first prepared instance
// asks for the capture, later ones only mark it as requested in their own state, and the stop is
// sent when the number returns to 0.
TEST(CaptureProcessor, TwoInstancesShareOneCaptureRequestAndTheLastOneStops) {
    Fixture fx;
    // Checks that no earlier test left an instance counted, as every expectation below depends on
    // starting from 0.
    ASSERT_EQ(KestreluxCapturePlugin::activeInstances.load(), 0);
    SessionLog la, lb;
    auto a = makePlugin(CaptureVariant::Effect, services(&la));
    auto b = makePlugin(CaptureVariant::Instrument, services(&lb));
    a->prepareToPlay(kRate, kBlock);
    EXPECT_EQ(la.started, 1);
    EXPECT_EQ(la.captures, 1);
    EXPECT_EQ(la.rate, 48000u);
    EXPECT_EQ(la.channels, 2u);
    EXPECT_EQ(la.frames, static_cast<uint32_t>(kBlock));
    b->prepareToPlay(kRate, kBlock);
    EXPECT_EQ(lb.started, 1);
    EXPECT_EQ(lb.captures, 0) << "the second instance relies on its own session passes";
    EXPECT_TRUE(b->sessionState.captureRequested.load());
    EXPECT_EQ(KestreluxCapturePlugin::activeInstances.load(), 2);

    // Preparing again must not count the instance twice. If it did, the two releases below would
    // leave one instance counted and the last one would never send its stop.
    a->prepareToPlay(kRate, kBlock); // prepared again while running: the chain is collected anew
    EXPECT_EQ(la.invalidated, 1);
    EXPECT_EQ(la.captures, 2) << "a counted instance asks again with its new format";

    a->releaseResources();
    EXPECT_EQ(la.stops, 0) << "another instance is still prepared";
    EXPECT_EQ(la.exited, 1);
    // Releasing drops the session, yet the log can still be read because it belongs to the test.
    EXPECT_FALSE(a->hasIpcThread());
    b->releaseResources();
    EXPECT_EQ(lb.stops, 1);
    EXPECT_EQ(KestreluxCapturePlugin::activeInstances.load(), 0);
}

TEST(CaptureProcessor, OfflineRenderingRequestsNothingAndPrimesAgainAfterwards) {
    for (CaptureVariant variant : {CaptureVariant::Effect, CaptureVariant::Instrument}) {
        Fixture fx;
        Daemon daemon;
        SessionLog log;
        auto p = makePlugin(variant, services(&log));
        p->setNonRealtime(true);
        p->prepareToPlay(kRate, kBlock);
        // An offline prepare neither asks for a capture nor counts the instance as active, so
        // rendering a project cannot keep a capture alive.
        EXPECT_FALSE(p->sessionState.captureRequested.load());
        EXPECT_EQ(log.captures, 0);
        EXPECT_EQ(KestreluxCapturePlugin::activeInstances.load(), 0);
        routeTo(*p, daemon);
        // 300 ms of audio are waiting in the ring, so readF staying at 0 shows that the processor
        // refrained from reading and did not just find nothing.
        daemon.writeSine(static_cast<int>(kRate * 0.3));
        auto b = inputBlock();
        process(*p, b);
        EXPECT_TRUE(p->sessionState.renderingOffline.load());
        EXPECT_TRUE(variant == CaptureVariant::Effect ? holds(b, 0.125f, 0) : silent(b));
        EXPECT_EQ(p->sessionState.readF.load(), 0u);

        // Back in real time: the reader builds its cushion and delivers again.
        p->setNonRealtime(false);
        // Leaving the offline mode takes effect through a new prepare, which is where the capture
        // request is finally made.
        p->prepareToPlay(kRate, kBlock);
        EXPECT_EQ(log.captures, 1);
        primeWithSine(*p, daemon);
        daemon.writeSine(kBlock);
        b = inputBlock();
        process(*p, b);
        EXPECT_FALSE(p->sessionState.renderingOffline.load());
        EXPECT_TRUE(p->sessionState.offlineRender.load()) << "stays set for the session thread's report";
        EXPECT_GT(b.getMagnitude(0, 0, kBlock), 0.3f);
        EXPECT_FALSE(holds(b, 0.125f, 0));
        p->releaseResources();
    }
}

TEST(CaptureProcessor, TheEditorReachesTheSessionThreadOnlyWhenThereIsOne) {
    Fixture fx;
    SessionLog log;
    auto p = makePlugin(CaptureVariant::Effect, services(&log));
    p->notifySourceChanged();
    EXPECT_EQ(log.sourceChanges, 0) << "no thread yet: nothing happens";
    {
        // The caller owns the editor and has to delete it before its processor. The session it
        // started stays after the editor has gone, as the calls below show.
        std::unique_ptr<juce::AudioProcessorEditor> editor(p->createEditor());
        ASSERT_NE(editor, nullptr);
    }
    EXPECT_EQ(log.started, 1) << "opening the editor starts the session";
    p->notifySourceChanged();
    p->requestDaemonStart();
    EXPECT_EQ(log.sourceChanges, 1);
    EXPECT_EQ(log.daemonStarts, 1);
    p->prepareToPlay(kRate, kBlock);
    EXPECT_EQ(log.started, 1) << "prepare keeps the existing session";
    // Preparing with a session already running starts no second one but has the feedback chain
    // collected again.
    EXPECT_EQ(log.invalidated, 1);

    // Without a session thread at all, the editor's calls do nothing.
    auto bare = makePlugin(CaptureVariant::Instrument);
    bare->requestDaemonStart();
    bare->notifySourceChanged();
    EXPECT_FALSE(bare->hasIpcThread());
    p->releaseResources();
}

TEST(CaptureProcessor, DestroyedWithoutReleaseCleansUp) {
    Fixture fx;
    makePlugin(CaptureVariant::Effect); // the process's logger is set up by the first instance
    kxtest::LogCapture logs;
    SessionLog log;
    {
        auto p = makePlugin(CaptureVariant::Effect, services(&log));
        p->prepareToPlay(kRate, kBlock);
        EXPECT_EQ(KestreluxCapturePlugin::activeInstances.load(), 1);
    }
    EXPECT_EQ(KestreluxCapturePlugin::activeInstances.load(), 0);
    // The destructor has to do what the last release does: send the stop, end the session and give
    // back its place in the count.
    EXPECT_EQ(log.stops, 1);
    EXPECT_EQ(log.exited, 1);
    EXPECT_TRUE(logs.contains("destructor cleaning up (releaseResources not called)"));
}

TEST(CaptureProcessor, IdentityOfBothVariants) {
    Fixture fx;
    auto fx1 = makePlugin(CaptureVariant::Effect);
    auto in1 = makePlugin(CaptureVariant::Instrument);
    EXPECT_EQ(fx1->getName(), "Kestrelux Capture");
    EXPECT_EQ(in1->getName(), "Kestrelux Capture");
    EXPECT_EQ(fx1->getTotalNumInputChannels(), 2);
    EXPECT_EQ(fx1->getTotalNumOutputChannels(), 2);
    EXPECT_EQ(in1->getTotalNumInputChannels(), 0);
    EXPECT_EQ(in1->getTotalNumOutputChannels(), 2);
    EXPECT_EQ(fx1->getBus(true, 0)->getName(), "Input");
    EXPECT_EQ(in1->getBus(false, 0)->getName(), "Output");
    for (auto* p : {fx1.get(), in1.get()}) {
        EXPECT_FALSE(p->acceptsMidi());
        EXPECT_FALSE(p->producesMidi());
        EXPECT_EQ(p->getTailLengthSeconds(), 0.0);
        EXPECT_EQ(p->getNumPrograms(), 1);
        EXPECT_TRUE(p->hasEditor());
        const auto& params = p->getParameters();
        // Asserted, not just expected, because the lines below index the list. The order is fixed
        // as well: gain, mono, DC filter.
        ASSERT_EQ(params.size(), 3);
        EXPECT_EQ(params[0]->getName(100), "Gain");
        EXPECT_EQ(params[0]->getLabel(), "dB");
        EXPECT_EQ(params[1]->getName(100), "Mono Sumdown");
        EXPECT_EQ(params[2]->getName(100), "DC Filter");
        auto* gain = p->parameters.getParameter("gain");
        // The ends of the range are part of the saved format's meaning: restoring a state checks
        // the gain against them.
        EXPECT_EQ(gain->convertFrom0to1(0.0f), -24.0f);
        EXPECT_EQ(gain->convertFrom0to1(1.0f), 12.0f);
        EXPECT_EQ(p->parameters.getRawParameterValue("gain")->load(), 0.0f);
        // The DC filter is on unless switched off, which is why tests that compare levels exactly
        // turn it off first.
        EXPECT_EQ(p->parameters.getRawParameterValue("dcfilter")->load(), 1.0f);
    }
    // Hosts find a plugin in saved projects by such identifiers, so a change would make existing
    // projects lose it.
    EXPECT_STREQ(kEffectIdentity.productCode, "KxCe");
    EXPECT_STREQ(kInstrumentIdentity.aaxIdentifier, "com.kestrelux.capture");
}

TEST(CaptureProcessor, TheAudioCallbackNeverAllocates) {
    Fixture fx;
    Daemon daemon;
    // The effect is used because its reader has the silence gate, one of the paths that has to be
    // walked; the instrument reads without it.
    auto p = makePlugin(CaptureVariant::Effect);
    p->prepareToPlay(kRate, kBlock);
    routeTo(*p, daemon);
    p->parameters.getParameter("mono")->setValueNotifyingHost(1.0f);
    // This is a position within the range from -24 to 12 dB and not 0.3 dB. Any value other than 0
    // dB will do, so that the scaling runs as well.
    p->parameters.getParameter("gain")->setValueNotifyingHost(0.3f);
    juce::MidiBuffer midi;
    auto b = inputBlock();
    // Priming, delivery, silence through the gate, a burst that recentres, a stall that unprimes,
    // a change of the ring's rate and channels, a stale heartbeat, the view withdrawn.
    for (int i = 0; i < 400; ++i) {
        // Block 100 brings 20000 frames (417 ms) at once, far more than a cushion. Blocks 200 to
        // 229 bring nothing while 7680 frames are asked for, which drains the ring. All others
        // bring as much as is read.
        const int frames = i == 100 ? 20000 : (i >= 200 && i < 230 ? 0 : kBlock);
        if (i >= 150 && i < 170) {
            daemon.write(frames, [](int64_t, uint32_t) { return 0.0f; });
        } else if (frames > 0) {
            daemon.writeSine(frames);
        }
        if (i == 300) {
            ring::SharedAudioBuffer::resetPositions(daemon.ring.view());
            // From here on the Daemon still writes stereo samples, which the ring now declares as
            // one channel at 96 kHz. The sound is of no interest, only that the switch to another
            // rate and channel count allocates nothing.
            ring::SharedAudioBuffer::setFormat(daemon.ring.view(), 96000, 1);
        }
        if (i == 380) {
            fakeMs.fetch_add(5000);
        }
        if (i == 390) {
            p->sessionState.withdrawRing();
        }
        // Raised for the call alone, because writing to the ring above allocates a vector on this
        // same thread.
        countAllocations = true;
        p->processBlock(b, midi);
        countAllocations = false;
    }
    EXPECT_EQ(allocations.load(), 0);
    // These two show that the run really read audio and met the gate; an instance that refused
    // every block would allocate nothing either.
    EXPECT_GT(p->sessionState.readF.load(), 0u);
    EXPECT_GT(p->sessionState.silentGate.load(), 0u);
    p->releaseResources();
}

namespace {

// A saved state whose properties and parameters are given as XML attribute texts.
juce::MemoryBlock savedState(const std::map<std::string, std::string>& root,
                             const std::map<std::string, std::string>& params) {
    // Builds the layout that the plugin's parameter tree is saved in: properties as attributes of
    // the root, one PARAM child per parameter. Going through text makes values possible that a
    // normal save would not produce, such as "nan" or "route". A key that is not given is absent
    // from the state.
    juce::XmlElement xml("PARAMETERS");
    for (const auto& [k, v] : root) {
        xml.setAttribute(juce::String(k), juce::String(v));
    }
    for (const auto& [id, v] : params) {
        auto* p = xml.createNewChildElement("PARAM");
        p->setAttribute("id", juce::String(id));
        p->setAttribute("value", juce::String(v));
    }
    juce::MemoryBlock blob;
    juce::AudioProcessor::copyXmlToBinary(xml, blob);
    return blob;
}

} // namespace

// Every restored field is one the processor could have written, or its default: a project from
// another version, or a damaged one, never puts mode 7 or a gain of NaN into the audio callback,
// and what was invalid is not saved back.
TEST(CaptureProcessor, RestoredStateIsValidatedFieldByField) {
    struct Case {
        const char* what;
        std::map<std::string, std::string> root;
        std::map<std::string, std::string> params;
        int32_t mode;
        bool output;
        // An invalid value falls back to the default and is not clamped: a gain of 40 gives 0 dB,
        // not 12. Each field is judged by itself, so an invalid mono of 0.5 does not keep the gain
        // of 3 beside it from being restored.
        float gain, mono, dcfilter;
    };
    const Case cases[] = {
        {"all valid",
         {{"captureMode", "0"}, {"outputEnabled", "1"}},
         {{"gain", "-6"}, {"mono", "1"}, {"dcfilter", "0"}},
         kRecordMode,
         true,
         -6.0f,
         1.0f,
         0.0f},
        {"mode 7", {{"captureMode", "7"}, {"outputEnabled", "1"}}, {}, kRouteMode, true, 0.0f, 0.0f, 1.0f},
        {"mode -1", {{"captureMode", "-1"}}, {}, kRouteMode, false, 0.0f, 0.0f, 1.0f},
        {"mode text", {{"captureMode", "route"}}, {}, kRouteMode, false, 0.0f, 0.0f, 1.0f},
        {"output 7",
         {{"captureMode", "0"}, {"outputEnabled", "7"}},
         {},
         kRecordMode,
         false,
         0.0f,
         0.0f,
         1.0f},
        {"gain NaN", {}, {{"gain", "nan"}}, kRouteMode, false, 0.0f, 0.0f, 1.0f},
        {"gain above the range", {}, {{"gain", "40"}}, kRouteMode, false, 0.0f, 0.0f, 1.0f},
        {"gain below the range", {}, {{"gain", "-1e9"}}, kRouteMode, false, 0.0f, 0.0f, 1.0f},
        {"gain text", {}, {{"gain", "loud"}}, kRouteMode, false, 0.0f, 0.0f, 1.0f},
        {"mono 0.5", {}, {{"mono", "0.5"}, {"gain", "3"}}, kRouteMode, false, 3.0f, 0.0f, 1.0f},
        {"dc filter 2", {}, {{"dcfilter", "2"}}, kRouteMode, false, 0.0f, 0.0f, 1.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Fixture fx;
        auto p = makePlugin(CaptureVariant::Effect);
        // Something else first, so that a field left alone would show.
        p->sessionState.captureMode.store(kRecordMode);
        p->sessionState.outputEnabled.store(true);
        // At -20 dB the gain lies far from every expected value, so a field that was skipped
        // instead of reset is noticed.
        p->parameters.getParameter("gain")->setValueNotifyingHost(
            p->parameters.getParameter("gain")->convertTo0to1(-20.0f));
        const juce::MemoryBlock blob = savedState(c.root, c.params);
        p->setStateInformation(blob.getData(), static_cast<int>(blob.getSize()));
        EXPECT_EQ(p->sessionState.captureMode.load(), c.mode);
        EXPECT_EQ(p->sessionState.outputEnabled.load(), c.output);
        // The gain passes through its 0 to 1 position and back, which can cost the last digits;
        // the two switches have to be exact.
        EXPECT_NEAR(p->parameters.getRawParameterValue("gain")->load(), c.gain, 1e-4f);
        EXPECT_EQ(p->parameters.getRawParameterValue("mono")->load(), c.mono);
        EXPECT_EQ(p->parameters.getRawParameterValue("dcfilter")->load(), c.dcfilter);

        // Saved back as the valid values.
        juce::MemoryBlock again;
        p->getStateInformation(again);
        auto xml = juce::AudioProcessor::getXmlFromBinary(again.getData(), static_cast<int>(again.getSize()));
        ASSERT_NE(xml, nullptr);
        // The fallback -99 is no mode, so an attribute missing from the saved state fails the
        // comparison.
        EXPECT_EQ(xml->getIntAttribute("captureMode", -99), c.mode);
    }
}

// A facility that throws while it is built leaves an instance that loads, plays and unloads without
// it, and says so in the log; the factory never hands a host a null processor.
TEST(CaptureProcessor, AFacilityThatCannotBeBuiltLeavesAWorkingInstance) {
    Fixture fx;
    makePlugin(CaptureVariant::Effect); // the process's logger is set up by the first instance
    kxtest::LogCapture logs;
    ProcessorServices broken = services();
    broken.makeRecorder = []() -> std::unique_ptr<IRecorderEngine> {
        throw std::runtime_error("recorder failed");
    };
    broken.makePlayer = []() -> std::unique_ptr<ITakePlayer> { throw std::runtime_error("player failed"); };
    // Its message is expected in the log as well, so this factory is called and given a recorder
    // even though makeRecorder has thrown.
    broken.makeRecordThread = [](CaptureSessionState&,
                                 IRecorderEngine&) -> std::unique_ptr<ICaptureRecordThread> {
        throw std::runtime_error("record thread failed");
    };
    broken.makeSession = [](CaptureSessionState&) -> std::unique_ptr<ISessionThread> {
        throw std::runtime_error("session failed");
    };
    for (CaptureVariant variant : {CaptureVariant::Effect, CaptureVariant::Instrument}) {
        std::unique_ptr<KestreluxCapturePlugin> p;
        // The services are copied for each instance, so both variants meet the same four failures.
        ASSERT_NO_THROW(p = std::make_unique<KestreluxCapturePlugin>(variant, broken));
        p->setRateAndBufferSizeDetails(kRate, kBlock);
        p->prepareToPlay(kRate, kBlock);
        // Asks once more for the session that could not be built: the second attempt has to fail
        // as quietly as the first.
        p->ensureIpcThread();
        EXPECT_FALSE(p->hasIpcThread());
        Daemon daemon;
        routeTo(*p, daemon);
        primeWithSine(*p, daemon);
        daemon.writeSine(kBlock);
        auto b = inputBlock();
        process(*p, b);
        EXPECT_GT(b.getMagnitude(0, 0, kBlock), 0.3f) << "live to track still plays";
        p->sessionState.captureMode.store(kRecordMode);
        process(*p, b); // record mode without a preview
        p->releaseResources();
    }
    for (const char* what :
         {"no take recorder: recorder failed", "no take preview: player failed",
          "no capture-record thread: record thread failed", "no daemon session: session failed"}) {
        EXPECT_TRUE(logs.contains(spdlog::level::err, what)) << what << "\n" << logs.dump();
    }
    // The factory hands over ownership, and the same failures must not turn its result into null.
    std::unique_ptr<juce::AudioProcessor> made(createCapturePlugin(CaptureVariant::Instrument, broken));
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(made->getName(), "Kestrelux Capture");
}

namespace {

// A session thread stuck in a call that does not end when told to: it keeps using the session
// state until the test lets it go.
struct StuckThreads {
    std::mutex lock;
    std::condition_variable cv;
    // Read and written only under lock. The two counts are atomic because the test polls them
    // without it.
    bool released = false;
    std::atomic<int> freed{0};
    std::atomic<int> stateStillThere{0};
};

class StuckSession final : public ISessionThread {
public:
    StuckSession(CaptureSessionState& state, StuckThreads& t) : state_(state), t_(t) {}
    ~StuckSession() override {
        std::unique_lock lock(t_.lock);
        // Models a thread that will not end: whoever destroys the session is held here until the
        // test sets released. The plugin therefore has to have it destroyed in the background and
        // not within releaseResources or its own destructor. The predicate also covers a release
        // that came before the wait.
        t_.cv.wait(lock, [&] { return t_.released; });
        // What a session thread does on its way out: write the shared state.
        state_.connected.store(true);
        t_.stateStillThere.fetch_add(state_.connected.load() ? 1 : 0);
        // Raised after stateStillThere, so once the test sees both threads counted here, both of
        // their results are in.
        t_.freed.fetch_add(1);
    }
    void start() override {}
    void signalExit() override {}
    void wake() override {}
    // Answers at once instead of using up the time it is given, so the test need not sit through
    // the real limit.
    bool waitForExit(int) override { return false; }
    void invalidateFeedbackChain() override {}
    void requestCapture(uint32_t, uint32_t, uint32_t) override {}
    void requestStop() override {}
    void requestDaemonStart() override {}
    void sourceChanged() override {}

private:
    CaptureSessionState& state_;
    StuckThreads& t_;
};

class StuckRecordThread final : public ICaptureRecordThread {
public:
    StuckRecordThread(CaptureSessionState& state, IRecorderEngine& recorder, StuckThreads& t)
        : state_(state), recorder_(recorder), t_(t) {}
    ~StuckRecordThread() override {
        if (!started_) {
            return; // a replacement that never ran
        }
        std::unique_lock lock(t_.lock);
        t_.cv.wait(lock, [&] { return t_.released; });
        // The gain is at its default of 0, so the meter must become exactly 0.5. Reading it
        // through the pointer received earlier is the point: the instance has been destroyed by
        // then, so the value must live in the shared state.
        state_.meters[0].store(gain_->load() + 0.5f);
        recorder_.pushAudio(nullptr, 0, 0); // the recorder is still there
        t_.stateStillThere.fetch_add(state_.meters[0].load() == 0.5f ? 1 : 0);
        t_.freed.fetch_add(1);
    }
    void setParameterValues(std::atomic<float>* gain, std::atomic<float>*) override { gain_ = gain; }
    void start() override { started_ = true; }
    // Claims success only if it never ran, so an instance can drop an unused thread without
    // leaving it to the background.
    bool stop(int) override { return !started_; }
    std::atomic<float>* gain_ = nullptr;
    bool started_ = false;

private:
    CaptureSessionState& state_;
    IRecorderEngine& recorder_;
    StuckThreads& t_;
};

} // namespace

// Threads that do not end within 2000 ms are left to finish in the background: releasing and
// destroying the instance does not wait for them, and they keep working on the state (and
// recorder) they were given, which outlive the instance until they are done. Nothing they hold
// points into the freed instance: even the gain they read lives in the shared state.
TEST(CaptureProcessor, ThreadsThatDoNotEndInTimeFinishInTheBackground) {
    Fixture fx;
    StuckThreads t;
    ProcessorServices s = services();
    s.makeSession = [&](CaptureSessionState& state) { return std::make_unique<StuckSession>(state, t); };
    s.makeRecordThread = [&](CaptureSessionState& state, IRecorderEngine& recorder) {
        return std::make_unique<StuckRecordThread>(state, recorder, t);
    };
    auto p = makePlugin(CaptureVariant::Effect, s);
    p->prepareToPlay(kRate, kBlock);
    p->releaseResources();
    EXPECT_FALSE(p->hasIpcThread());
    p.reset(); // returns although both threads are still stuck
    // Still 0 after the instance is gone: neither thread has finished, so releasing and destroying
    // did not wait for them.
    EXPECT_EQ(t.freed.load(), 0);
    {
        // Set under the lock so that a thread between checking the predicate and going to sleep
        // cannot miss the wake-up. Both threads wait on the same condition, hence notify_all.
        std::lock_guard lock(t.lock);
        t.released = true;
    }
    t.cv.notify_all();
    ASSERT_TRUE(kxtest::waitFor([&] { return t.freed.load() == 2; }, std::chrono::seconds(10)));
    EXPECT_EQ(t.stateStillThere.load(), 2);
}
