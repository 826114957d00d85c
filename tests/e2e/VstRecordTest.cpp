// Record mode on real plug-in instances against a real daemon (simulated engine: 440 Hz at half
// scale on both channels), through the whole chain: the daemon's ring, the instance's
// capture-record thread, the take recorder, the take file.
//  - a take of a few seconds holds the tone, whole;
//  - a disk that fills during the take (a 1 MB tmpfs in a mount namespace of the test's own, space
//    coming back a moment later): the take ends at its last whole frame, its header matches its
//    bytes, nothing after the failure is appended, and it is marked as cut short;
//  - a host killed (SIGKILL) during a take: the file it leaves plays up to its last second as it
//    stands, and the next instance offers it back instead of purging it.

#include "plugin/processor/KestreluxCapturePlugin.h"
#include "plugin/takes/RecorderEngine.h"
#include "plugin/takes/TakeStream.h"
#include "tests/support/PrivateMounts.h"
#include "tests/support/TestSupport.h"

#include <cmath>
#include <gtest/gtest.h>

using namespace kestrelux::plugin;
using namespace kxtest;

namespace {

constexpr double kRate = 48000.0;

struct Daemon {
    std::unique_ptr<ChildProcess> process;
    explicit Daemon(const IsolatedUser& user) {
        process =
            std::make_unique<ChildProcess>(binPath("KestreluxDaemon"), std::vector<std::string>{},
                                           std::map<std::string, std::string>{{"KESTRELUX_AUDIO", "sim"}});
        EXPECT_TRUE(waitFor([&] { return std::filesystem::exists(user.runtimeDir() / "com.kestrelux.ctl"); },
                            std::chrono::seconds(20)));
    }
    ~Daemon() {
        process->signal(SIGTERM);
        process->waitExit();
    }
};

std::unique_ptr<juce::AudioFormatReader> readerOf(const juce::File& file) {
    juce::WavAudioFormat wav;
    return std::unique_ptr<juce::AudioFormatReader>(
        wav.createReaderFor(file.createInputStream().release(), true));
}

// The take's audio as the daemon's tone: both channels the same 440 Hz at half scale, every frame
// (no noise, no channels crossed, nothing shifted), from `skip` frames on (the first frames may
// follow the ring's own start).
::testing::AssertionResult holdsTheTone(const juce::File& file, int64_t frames, int64_t skip = 4800) {
    auto r = readerOf(file);
    if (r == nullptr) {
        return ::testing::AssertionFailure() << "no WAV";
    }
    if (r->lengthInSamples != frames) {
        return ::testing::AssertionFailure() << "length " << r->lengthInSamples << ", expected " << frames;
    }
    const int n = static_cast<int>(frames - skip);
    if (n <= 4800) {
        return ::testing::AssertionFailure() << "too short: " << frames;
    }
    juce::AudioBuffer<float> b(2, n);
    r->read(&b, 0, n, skip, true, true);
    int crossings = 0;
    for (int i = 0; i < n; ++i) {
        const float l = b.getSample(0, i);
        const float rr = b.getSample(1, i);
        if (std::abs(l - rr) > 1e-5f || std::abs(l) > 0.51f) {
            return ::testing::AssertionFailure() << "frame " << skip + i << ": " << l << " / " << rr;
        }
        crossings += i > 0 && b.getSample(0, i - 1) < 0.0f && l >= 0.0f ? 1 : 0;
    }
    const double hz = crossings * kRate / n;
    if (std::abs(hz - 440.0) > 3.0 || b.getMagnitude(0, 0, n) < 0.45f) {
        return ::testing::AssertionFailure() << hz << " Hz, peak " << b.getMagnitude(0, 0, n);
    }
    return ::testing::AssertionSuccess();
}

struct Instance {
    std::unique_ptr<juce::AudioProcessor> processor;
    KestreluxCapturePlugin* plugin = nullptr;
    RecorderEngine* recorder = nullptr;

    Instance() {
        processor.reset(createCapturePlugin(CaptureVariant::Instrument));
        plugin = dynamic_cast<KestreluxCapturePlugin*>(processor.get());
        recorder = plugin != nullptr ? dynamic_cast<RecorderEngine*>(plugin->recorder()) : nullptr;
    }
    bool prepare() {
        plugin->sessionState.captureMode.store(kRecordMode);
        plugin->setRateAndBufferSizeDetails(kRate, 512);
        plugin->prepareToPlay(kRate, 512);
        return waitFor([&] { return plugin->sessionState.ring.load() != nullptr; }, std::chrono::seconds(30));
    }
    ~Instance() {
        if (plugin != nullptr) {
            plugin->releaseResources();
        }
    }
};

} // namespace

TEST(VstRecord, TheRingReachesATakeFileThroughTheRecordThreadAndTheRecorder) {
    IsolatedUser user;
    juce::ScopedJuceInitialiser_GUI juce;
    Daemon daemon(user);
    Instance i;
    ASSERT_NE(i.recorder, nullptr);
    ASSERT_TRUE(i.prepare());
    ASSERT_TRUE(i.recorder->startRecording(kRate, 2));
    ASSERT_TRUE(waitFor([&] { return i.recorder->framesWritten() >= 3 * 48000; }, std::chrono::seconds(30)));
    i.recorder->stopRecording();
    ASSERT_EQ(i.recorder->takes.size(), 1u);
    const TakeListEntry& take = i.recorder->takes[0];
    EXPECT_EQ(take.file.getParentDirectory(), i.recorder->recordingsFolder());
    EXPECT_LT(take.cutShortAtSeconds, 0.0);
    EXPECT_GE(take.lengthSeconds, 3.0);
    EXPECT_TRUE(holdsTheTone(take.file, std::llround(take.lengthSeconds * kRate)));
}

TEST(VstRecord, AFullDiskForAMomentEndsTheTakeWholeAndCutShort) {
    TempDir dir; // the mount comes before any thread of the process
    TmpfsMount mount(dir / "disk", 1 << 20);
    if (!mount.available()) {
        GTEST_SKIP() << mount.whyNot();
    }
    IsolatedUser user;
    juce::ScopedJuceInitialiser_GUI juce;
    writeFile(user.dataDir() / ".vst-recordings-dir", (dir / "disk").string());
    Daemon daemon(user);
    Instance i;
    ASSERT_NE(i.recorder, nullptr);
    ASSERT_TRUE(i.prepare());
    // Room for about a second of the take.
    const auto filler = dir / "disk" / "filler";
    writeFile(
        filler,
        std::string(static_cast<std::size_t>(std::filesystem::space(dir / "disk").available) - 288000, 'f'));
    ASSERT_TRUE(i.recorder->startRecording(kRate, 2));
    ASSERT_TRUE(waitFor([&] { return i.recorder->writeFailed(); }, std::chrono::seconds(30)));
    std::filesystem::remove(filler); // the space comes back: nothing more may be appended
    const int64_t after = i.recorder->framesWritten();
    ASSERT_TRUE(
        waitFor([&] { return i.recorder->framesWritten() >= after + 48000; }, std::chrono::seconds(30)));
    i.recorder->stopRecording();

    ASSERT_EQ(i.recorder->takes.size(), 1u);
    const TakeListEntry& take = i.recorder->takes[0];
    EXPECT_GE(take.cutShortAtSeconds, 0.0);
    EXPECT_EQ(take.cutShortAtSeconds, take.lengthSeconds);
    const auto layout = readWavLayout(take.file);
    ASSERT_TRUE(layout);
    EXPECT_EQ(take.file.getSize() - layout->dataOffset, static_cast<int64_t>(layout->declaredBytes))
        << "the header matches the bytes in the file";
    EXPECT_EQ(layout->declaredBytes % 6, 0u);
    EXPECT_TRUE(holdsTheTone(take.file, layout->declaredBytes / 6));
    EXPECT_LT(take.lengthSeconds, 1.5);
}

TEST(VstRecord, ATakeOfAKilledHostPlaysAsItStandsAndIsOfferedBack) {
    IsolatedUser user;
    juce::ScopedJuceInitialiser_GUI juce;
    Daemon daemon(user);
    TempDir dir;
    const auto report = dir / "take-path";
    ChildProcess child(KX_TAKE_CHILD, {report.string()});
    ASSERT_TRUE(
        waitFor([&] { return readFile(report).find('\n') != std::string::npos; }, std::chrono::seconds(40)))
        << "the child never started its take";
    std::string path = readFile(report);
    path.pop_back();
    const juce::File take(juce::String::fromUTF8(path.c_str()));
    // A few seconds in, the host is killed.
    ASSERT_TRUE(waitFor([&] { return take.getSize() > 3 * 48000 * 6; }, std::chrono::seconds(30)));
    child.signal(SIGKILL);
    ASSERT_TRUE(child.waitExit().has_value());

    // As it stands: a WAV any player opens, with all the audio up to its last second.
    const auto layout = readWavLayout(take);
    ASSERT_TRUE(layout);
    const int64_t declared = layout->declaredBytes / 6;
    EXPECT_GE(declared, 2 * 48000) << "frames the header gives";
    EXPECT_LE(declared, layout->framesInFile);
    EXPECT_GE(declared, layout->framesInFile - 48000 - 4800) << "at most a second behind what is in the file";
    EXPECT_TRUE(holdsTheTone(take, declared));

    // The next instance offers it back whole, in the recordings folder.
    const int64_t inFile = layout->framesInFile;
    RecorderEngine next;
    ASSERT_EQ(next.takes.size(), 1u);
    EXPECT_TRUE(next.takes[0].recovered);
    EXPECT_EQ(next.takes[0].file.getParentDirectory(), next.recordingsFolder());
    EXPECT_FALSE(take.exists());
    EXPECT_TRUE(holdsTheTone(next.takes[0].file, inFile));
}
