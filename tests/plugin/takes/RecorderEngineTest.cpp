#include "plugin/takes/RecorderEngine.h"

#include "base/log/Sentry.h"
#include "plugin/takes/TakeStream.h"
#include "tests/support/PrivateMounts.h"
#include "tests/support/TestSupport.h"

#include <cmath>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <mutex>
#include <numbers>
#include <sys/file.h>
#include <thread>
#include <unistd.h>

using namespace kestrelux::plugin;
namespace fs = std::filesystem;

namespace {

std::mutex g_eventsLock;
std::vector<std::pair<std::string, kestrelux::sentry::Tags>> g_events;

void recordEvent(const std::string& name, const kestrelux::sentry::Tags& tags) {
    std::lock_guard lock(g_eventsLock);
    g_events.emplace_back(name, tags);
}

struct Fixture {
    Fixture() {
        kestrelux::sentry::setFunnelEventSink(&recordEvent);
        std::lock_guard lock(g_eventsLock);
        g_events.clear();
    }
    ~Fixture() { kestrelux::sentry::setFunnelEventSink(nullptr); }

    RecorderEngine::Environment environment() {
        RecorderEngine::Environment env;
        env.dataFolder = data;
        env.millisecondCounter = [this] { return ms; };
        env.wallClock = [this] { return wall; };
        env.hostDescription = [] { return juce::String("Test Host"); };
        return env;
    }
    std::unique_ptr<RecorderEngine> engine() { return std::make_unique<RecorderEngine>(environment()); }
    juce::File recordings() const { return juce::File(juce::String((data / "Recordings").string())); }
    size_t events() {
        std::lock_guard lock(g_eventsLock);
        return g_events.size();
    }

    kxtest::IsolatedUser user;
    juce::ScopedJuceInitialiser_GUI juce;
    kxtest::TempDir folder;
    fs::path data = folder / "data";
    double ms = 10000.0;
    juce::Time wall{2026, 11, 16, 10, 30, 5, 0, true};
};

float signal(int channel, int64_t frame) {
    return static_cast<float>(0.5 * std::sin(0.01 * static_cast<double>(frame) * (channel + 1)));
}

// Pushes `frames` frames of `signal` in blocks as the capture-record thread does, a second at a
// time and each second only once the writer has put most of what it holds on disk (so its 4 s
// buffer never fills).
void push(RecorderEngine& r, int64_t frames, int channels = 2, int block = 480) {
    const int64_t start = r.framesWritten();
    std::vector<std::vector<float>> data(static_cast<size_t>(channels),
                                         std::vector<float>(static_cast<size_t>(block)));
    std::vector<const float*> ptrs(static_cast<size_t>(channels));
    const auto rate = static_cast<int64_t>(r.takeSampleRate());
    for (int64_t done = 0; done < frames;) {
        const int n = static_cast<int>(std::min<int64_t>(block, frames - done));
        for (int c = 0; c < channels; ++c) {
            for (int i = 0; i < n; ++i) {
                data[static_cast<size_t>(c)][static_cast<size_t>(i)] = signal(c, start + done + i);
            }
            ptrs[static_cast<size_t>(c)] = data[static_cast<size_t>(c)].data();
        }
        r.pushAudio(ptrs.data(), channels, n);
        done += n;
        if (done % rate < n) {
            const juce::File file = r.currentTakeFile();
            const int64_t bytesPerFrame = 3 * r.channels();
            const int64_t behind = (r.framesWritten() - rate) * bytesPerFrame;
            ASSERT_TRUE(kxtest::waitFor([&] { return file.getSize() >= behind; }, std::chrono::seconds(30)));
        }
    }
}

// Waits until the writer has put nearly all it holds on disk (what is left fits in the file
// stream's 32 KiB buffer and a little more).
void drain(RecorderEngine& r) {
    const juce::File file = r.currentTakeFile();
    const int64_t expected = r.framesWritten() * 3 * r.channels() - 48000;
    ASSERT_TRUE(kxtest::waitFor([&] { return file.getSize() >= expected; }, std::chrono::seconds(30)));
}

std::unique_ptr<juce::AudioFormatReader> reader(const juce::File& file) {
    juce::WavAudioFormat wav;
    return std::unique_ptr<juce::AudioFormatReader>(
        wav.createReaderFor(file.createInputStream().release(), true));
}

} // namespace

TEST(RecorderEngine, ClampsRateAndChannels) {
    struct Case {
        double rate;
        int channels;
        double expectRate;
        int expectChannels;
    };
    const Case cases[] = {{0.0, 2, 48000.0, 2},
                          {-1.0, 1, 48000.0, 1},
                          {44100.0, 6, 44100.0, 2},
                          {96000.0, 0, 96000.0, 1},
                          {48000.0, -3, 48000.0, 1}};
    Fixture f;
    auto r = f.engine();
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.rate << " Hz, " << c.channels << " ch");
        ASSERT_TRUE(r->startRecording(c.rate, c.channels));
        EXPECT_TRUE(r->recording());
        EXPECT_EQ(r->takeSampleRate(), c.expectRate);
        EXPECT_EQ(r->channels(), c.expectChannels);
        push(*r, 4800, 2);
        r->stopRecording();
        auto in = reader(r->takes.back().file);
        ASSERT_NE(in, nullptr);
        EXPECT_EQ(in->sampleRate, c.expectRate);
        EXPECT_EQ(static_cast<int>(in->numChannels), c.expectChannels);
        EXPECT_EQ(in->bitsPerSample, 24u);
        EXPECT_EQ(in->lengthInSamples, 4800);
    }
}

// What was pushed comes back from the file within 24-bit quantisation; a block with fewer channels
// than the take keeps its length, with the missing channel silent.
TEST(RecorderEngine, WritesTheTakeSampleExact) {
    Fixture f;
    auto r = f.engine();
    ASSERT_TRUE(r->startRecording(48000.0, 2));
    push(*r, 100000, 2, 333);
    const std::vector<float> mono(2500, 0.25f);
    const float* monoPtr = mono.data();
    r->pushAudio(&monoPtr, 1, 2500);
    r->stopRecording();
    ASSERT_EQ(r->takes.size(), 1u);
    const TakeListEntry& take = r->takes[0];
    EXPECT_EQ(take.file.getParentDirectory(), f.recordings());
    EXPECT_NEAR(take.lengthSeconds, 102500.0 / 48000.0, 1e-9);
    EXPECT_EQ(r->framesDropped(), 0);

    auto in = reader(take.file);
    ASSERT_NE(in, nullptr);
    ASSERT_EQ(in->lengthInSamples, 102500);
    juce::AudioBuffer<float> back(2, 102500);
    ASSERT_TRUE(in->read(&back, 0, 102500, 0, true, true));
    const float step = 1.0f / 8388608.0f;
    for (int c = 0; c < 2; ++c) {
        for (int i = 0; i < 100000; ++i) {
            ASSERT_NEAR(back.getSample(c, i), signal(c, i), step) << c << " " << i;
        }
    }
    for (int i = 100000; i < 102500; ++i) {
        ASSERT_NEAR(back.getSample(0, i), 0.25f, step);
        ASSERT_EQ(back.getSample(1, i), 0.0f);
    }
    // Nothing is left in the temporary folder.
    EXPECT_EQ(f.recordings().getChildFile(kTempFolderName).getNumberOfChildFiles(juce::File::findFiles), 0);
}

TEST(RecorderEngine, TakesStartedInTheSameSecondGetTheirOwnNames) {
    Fixture f;
    auto r = f.engine();
    // Another instance is writing a take of the same second in the same temporary folder.
    const juce::File tmp = f.recordings().getChildFile(kTempFolderName);
    ASSERT_TRUE(tmp.createDirectory());
    const juce::File foreign = tmp.getChildFile("take-20261216-103005.wav");
    ASSERT_TRUE(foreign.replaceWithText("theirs"));

    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(r->startRecording(48000.0, 2));
        push(*r, 480 * (i + 1));
        r->stopRecording();
    }
    ASSERT_EQ(r->takes.size(), 3u);
    EXPECT_EQ(r->takes[0].file.getFileName(), "take-20261216-103005 (2).wav");
    EXPECT_EQ(r->takes[1].file.getFileName(), "take-20261216-103005 (2) (2).wav");
    EXPECT_EQ(r->takes[2].file.getFileName(), "take-20261216-103005 (2) (3).wav");
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(reader(r->takes[static_cast<size_t>(i)].file)->lengthInSamples, 480 * (i + 1));
        EXPECT_EQ(r->takes[static_cast<size_t>(i)].number, i + 1);
    }
    EXPECT_EQ(foreign.loadFileAsString(), "theirs");

    // Without a foreign file, the second take of a second gets "(2)".
    foreign.deleteFile();
    f.wall = f.wall + juce::RelativeTime::seconds(1);
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(r->startRecording(48000.0, 2));
        push(*r, 480);
        r->stopRecording();
    }
    EXPECT_EQ(r->takes[3].file.getFileName(), "take-20261216-103006.wav");
    EXPECT_EQ(r->takes[4].file.getFileName(), "take-20261216-103006 (2).wav");
}

TEST(RecorderEngine, AnalysesTakesOfSixSecondsOrMore) {
    Fixture f;
    auto r = f.engine();
    ASSERT_TRUE(r->startRecording(48000.0, 2));
    push(*r, 48000 * 59 / 10);
    r->stopRecording();
    EXPECT_FALSE(r->analysisInfo().analysed);
    EXPECT_FALSE(r->takes.back().analysis.analysed);
    EXPECT_EQ(f.events(), 0u);

    ASSERT_TRUE(r->startRecording(48000.0, 2));
    push(*r, 48000 * 6);
    r->stopRecording();
    EXPECT_TRUE(r->analysisInfo().analysed);
    EXPECT_TRUE(r->takes.back().analysis.analysed);
    // The take's audio reached the analyzer: its steady tone gives a key with a score.
    EXPECT_GT(r->takes.back().analysis.keyScore, 0.0);
    EXPECT_EQ(r->takes.back().analysis, r->analysisInfo());
    ASSERT_EQ(f.events(), 1u);
    std::lock_guard lock(g_eventsLock);
    EXPECT_EQ(g_events[0].first, "plugin.take.analysed");
    const kestrelux::sentry::Tags& tags = g_events[0].second;
    ASSERT_EQ(tags.size(), 6u);
    EXPECT_EQ(tags[0], (std::pair<std::string, std::string>{"length_s", "6-15"}));
    EXPECT_EQ(tags[4], (std::pair<std::string, std::string>{"key_switch", "off"}));
    EXPECT_EQ(tags[5], (std::pair<std::string, std::string>{"host", "Test Host"}));
}

TEST(RecorderEngine, BridgesShortHostResetsAndEndsTheTakeAfterThreeSeconds) {
    Fixture f;
    auto r = f.engine();
    {
        SCOPED_TRACE("1.5 s released");
        ASSERT_TRUE(r->startRecording(48000.0, 2));
        push(*r, 3 * 48000);
        drain(*r);
        r->suspend();
        EXPECT_TRUE(r->waitingForHost());
        f.ms += 1500.0;
        r->resume();
        EXPECT_FALSE(r->waitingForHost());
        EXPECT_TRUE(r->bridgePendingGap());
        EXPECT_FALSE(r->bridgePendingGap());
        EXPECT_DOUBLE_EQ(r->bridgedAtSeconds.load(), 3.0);
        push(*r, 48000);
        r->stopRecording();
        ASSERT_EQ(r->takes.size(), 1u);
        EXPECT_DOUBLE_EQ(r->takes[0].lengthSeconds, 5.5);
        EXPECT_DOUBLE_EQ(r->takes[0].bridgedAtSeconds, 3.0);
        EXPECT_DOUBLE_EQ(r->takes[0].hostStopAtSeconds, -1.0);
        auto in = reader(r->takes[0].file);
        juce::AudioBuffer<float> back(2, 72000);
        in->read(&back, 0, 72000, 144000, true, true);
        EXPECT_EQ(back.getMagnitude(0, 72000), 0.0f); // the bridged 1.5 s
    }
    {
        SCOPED_TRACE("10 s released");
        ASSERT_TRUE(r->startRecording(48000.0, 2));
        push(*r, 3 * 48000);
        r->suspend();
        f.ms += 3000.0;
        r->timerCallback(); // the 3000 ms timer fires
        EXPECT_FALSE(r->recording());
        EXPECT_FALSE(r->waitingForHost());
        ASSERT_EQ(r->takes.size(), 2u);
        EXPECT_DOUBLE_EQ(r->takes[1].hostStopAtSeconds, 3.0);
        EXPECT_DOUBLE_EQ(r->takes[1].lengthSeconds, 3.0);
        f.ms += 7000.0;
        r->resume();
        EXPECT_FALSE(r->bridgePendingGap());
    }
    {
        SCOPED_TRACE("a late resume bridges no more than 3 s");
        ASSERT_TRUE(r->startRecording(48000.0, 2));
        push(*r, 48000);
        drain(*r); // the 3 s of silence then fit into the writer's 4 s at once
        r->suspend();
        f.ms += 5000.0;
        r->resume();
        EXPECT_TRUE(r->bridgePendingGap());
        r->stopRecording();
        EXPECT_DOUBLE_EQ(r->takes.back().lengthSeconds, 4.0);
    }
    r->suspend(); // nothing recording: nothing to suspend
    EXPECT_FALSE(r->waitingForHost());
}

TEST(RecorderEngine, RenamesTakes) {
    struct Case {
        const char* name;
        const char* label;
        const char* file; // nullptr: the file keeps its name
        bool result;
    };
    static const std::string hundred(100, 'x');
    static const std::string eighty(80, 'x');
    static const std::string eightyFile = eighty + ".wav";
    const Case cases[] = {
        {"  My Take  ", "My Take", "My Take.wav", true},
        {"...hidden", "...hidden", "hidden.wav", true},
        {"../../etc/passwd", "../../etc/passwd", "etcpasswd.wav", true},
        {"a/b\\c:d", "a/b\\c:d", "abcd.wav", true},
        {"tab\there\x01", "tab\there\x01", "tabhere.wav", true},
        {"..", "..", nullptr, true},
        {"   ", "", nullptr, false},
        {hundred.c_str(), eighty.c_str(), eightyFile.c_str(), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        auto r = f.engine();
        ASSERT_TRUE(r->startRecording(48000.0, 1));
        push(*r, 480, 1);
        r->stopRecording();
        const juce::File before = r->takes[0].file;
        juce::File(before.getFullPathName() + ".reapeaks").replaceWithText("peaks");
        EXPECT_EQ(r->renameTake(0, juce::String::fromUTF8(c.name)), c.result);
        EXPECT_EQ(r->takes[0].label, juce::String::fromUTF8(c.label));
        const juce::File after = r->takes[0].file;
        EXPECT_TRUE(after.existsAsFile());
        EXPECT_EQ(after.getParentDirectory(), f.recordings());
        EXPECT_EQ(after.getFileName(), c.file ? juce::String(c.file) : before.getFileName());
        EXPECT_TRUE(juce::File(after.getFullPathName() + ".reapeaks").existsAsFile());
        if (c.file) {
            EXPECT_FALSE(before.exists());
        }
    }
}

TEST(RecorderEngine, RenameKeepsOtherFilesAndDraggedTakes) {
    Fixture f;
    auto r = f.engine();
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(r->startRecording(48000.0, 1));
        push(*r, 480, 1);
        r->stopRecording();
    }
    EXPECT_TRUE(r->renameTake(0, "Intro"));
    EXPECT_TRUE(r->renameTake(1, "Intro"));
    EXPECT_EQ(r->takes[1].file.getFileName(), "Intro2.wav");
    EXPECT_TRUE(r->renameTake(2, "Verse 1"));
    EXPECT_TRUE(r->renameTake(3, "Verse 1"));
    EXPECT_EQ(r->takes[3].file.getFileName(), "Verse 1_2.wav");
    EXPECT_TRUE(r->renameTake(0, "Intro")); // already so named
    EXPECT_EQ(r->takes[0].file.getFileName(), "Intro.wav");

    EXPECT_EQ(r->takeFileForUse(2, 0), r->takes[2].file);
    EXPECT_FALSE(r->renameTake(2, "Chorus"));
    EXPECT_EQ(r->takes[2].label, "Chorus");
    EXPECT_EQ(r->takes[2].file.getFileName(), "Verse 1.wav");
    EXPECT_EQ(r->takes[2].displayName(), "Chorus");
    EXPECT_FALSE(r->renameTake(7, "Nope"));
}

TEST(RecorderEngine, DeletesWithOneStepUndo) {
    Fixture f;
    auto r = f.engine();
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(r->startRecording(48000.0, 2));
        push(*r, 480);
        r->stopRecording();
    }
    const juce::File second = r->takes[1].file;
    EXPECT_EQ(r->selectedIndex, 2);
    r->selectTake(1);
    EXPECT_EQ(r->selectedIndex, 1);
    EXPECT_TRUE(r->showingTake);

    r->deleteTake(1);
    ASSERT_EQ(r->takes.size(), 2u);
    EXPECT_EQ(r->selectedIndex, 1); // the last listed take
    EXPECT_EQ(r->takes[1].number, 3);
    EXPECT_TRUE(second.existsAsFile()); // staged, not gone
    ASSERT_TRUE(r->undoDelete());
    ASSERT_EQ(r->takes.size(), 3u);
    EXPECT_EQ(r->takes[1].number, 2);
    EXPECT_EQ(r->selectedIndex, 1);
    EXPECT_FALSE(r->undoDelete());

    // A second delete makes the first final.
    const juce::File first = r->takes[0].file;
    juce::File(first.getFullPathName() + ".asd").replaceWithText("side");
    r->deleteTake(0);
    r->deleteTake(0);
    EXPECT_FALSE(first.exists());
    EXPECT_FALSE(juce::File(first.getFullPathName() + ".asd").exists());
    EXPECT_TRUE(second.existsAsFile());
    ASSERT_TRUE(r->undoDelete());
    EXPECT_EQ(r->takes[0].number, 2);
    EXPECT_EQ(r->takes.size(), 2u);

    // "Clear list": nothing while recording; afterwards nothing is listed or selected.
    ASSERT_TRUE(r->startRecording(48000.0, 2));
    r->clearSelection();
    EXPECT_TRUE(r->takes[0].listed);
    r->stopRecording(); // no frames: no take, no file
    EXPECT_EQ(r->takes.size(), 2u);
    r->clearSelection();
    EXPECT_EQ(r->selectedIndex, -1);
    EXPECT_FALSE(r->showingTake);
    r->deleteTake(0);
    EXPECT_EQ(r->selectedIndex, -1);
    EXPECT_EQ(r->currentDurationSeconds(), 0.0);
    EXPECT_EQ(f.recordings().getChildFile(kTempFolderName).getNumberOfChildFiles(juce::File::findFiles), 0);
}

TEST(RecorderEngine, DeletesUnusedTakesOnExitWhenAsked) {
    Fixture f;
    std::vector<juce::File> files;
    {
        auto r = f.engine();
        for (int i = 0; i < 3; ++i) {
            ASSERT_TRUE(r->startRecording(48000.0, 2));
            push(*r, 480);
            r->stopRecording();
            files.push_back(r->takes.back().file);
        }
        EXPECT_NE(r->takeFileForUse(0, 0), juce::File());
        EXPECT_NE(r->takeFileForUse(1, 1), juce::File());
        r->deleteUnusedOnExit = true;
    }
    EXPECT_TRUE(files[0].existsAsFile());
    EXPECT_TRUE(files[1].existsAsFile());
    EXPECT_FALSE(files[2].exists());
}

// The start-up purge deletes only our own stale temporary takes.
TEST(RecorderEngine, PurgeLeavesTheUsersOwnFilesAlone) {
    Fixture f;
    const juce::File chosen(juce::String((f.folder / "My Music").string()));
    ASSERT_TRUE(chosen.createDirectory());
    ASSERT_TRUE(juce::File(juce::String(f.data.string())).createDirectory());
    ASSERT_TRUE(juce::File(juce::String((f.data / kRecordingsDirFile).string()))
                    .replaceWithText(chosen.getFullPathName() + "\n"));

    const juce::File tmp = chosen.getChildFile(kTempFolderName);
    const juce::File userTmp = chosen.getChildFile("tmp");
    tmp.createDirectory();
    userTmp.createDirectory();
    const juce::File staleTake = tmp.getChildFile("take-20260101-000000.wav");
    const juce::File staleSide(staleTake.getFullPathName() + ".peak");
    const juce::File staleInTmp = userTmp.getChildFile("take-20260101-000001.wav");
    const juce::File freshTake = tmp.getChildFile("take-20261216-100000.wav");
    const juce::File userSong = userTmp.getChildFile("song.wav");
    const juce::File userInOurs = tmp.getChildFile("mix.wav");
    const juce::File userTopLevel = chosen.getChildFile("take-20200101-000000.wav");
    // Ages on the engine's own (fixed) wall clock, not on the machine's: 7 hours old, or a minute.
    for (const juce::File& file :
         {staleTake, staleSide, staleInTmp, freshTake, userSong, userInOurs, userTopLevel}) {
        ASSERT_TRUE(file.replaceWithText("x"));
        ASSERT_TRUE(file.setLastModificationTime(file == freshTake ? f.wall - juce::RelativeTime::minutes(1)
                                                                   : f.wall - juce::RelativeTime::hours(7)));
    }
    auto r = f.engine();
    EXPECT_EQ(r->recordingsFolder(), chosen);
    EXPECT_FALSE(staleTake.exists());
    EXPECT_FALSE(staleSide.exists());
    EXPECT_FALSE(staleInTmp.exists());
    EXPECT_TRUE(freshTake.existsAsFile());
    EXPECT_TRUE(userSong.existsAsFile());
    EXPECT_TRUE(userInOurs.existsAsFile());
    EXPECT_TRUE(userTopLevel.existsAsFile());
}

TEST(RecorderEngine, RecordingsFolderFallsBackToTheDefault) {
    Fixture f;
    auto r = f.engine();
    const juce::File setting(juce::String((f.data / kRecordingsDirFile).string()));
    const juce::File blocker(juce::String((f.folder / "a-file").string()));
    ASSERT_TRUE(blocker.replaceWithText("x"));
    for (const juce::String& text : {blocker.getChildFile("sub").getFullPathName(),
                                     juce::String("relative/folder"), juce::String("   ")}) {
        SCOPED_TRACE(text);
        ASSERT_TRUE(setting.replaceWithText(text));
        EXPECT_EQ(r->recordingsFolder(), r->defaultRecordingsFolder());
    }
    const juce::File chosen(juce::String((f.folder / "new" / "takes").string()));
    r->setRecordingsFolder(chosen);
    EXPECT_EQ(setting.loadFileAsString(), chosen.getFullPathName());
    EXPECT_EQ(r->recordingsFolder(), chosen);
    EXPECT_TRUE(chosen.isDirectory());
    ASSERT_TRUE(r->startRecording(48000.0, 2));
    push(*r, 4800);
    r->stopRecording();
    EXPECT_EQ(r->takes[0].file.getParentDirectory(), chosen);
    EXPECT_GT(r->recordingsBytes(), 4800 * 6);
    r->setRecordingsFolder(r->defaultRecordingsFolder());
    EXPECT_FALSE(setting.exists());
}

// The thumbnail follows the live take and then the selected one.
TEST(RecorderEngine, FeedsTheThumbnail) {
    Fixture f;
    auto r = f.engine();
    ASSERT_TRUE(r->startRecording(48000.0, 2));
    push(*r, 9600);
    r->updateThumbnail();
    EXPECT_GE(r->thumbnail().getNumSamplesFinished(), 9600); // whole thumbnail points of 512
    EXPECT_LT(r->thumbnail().getNumSamplesFinished(), 9600 + 512);
    EXPECT_FALSE(r->showingTake);
    EXPECT_NEAR(r->currentDurationSeconds(), 0.2, 1e-9);
    r->stopRecording();
    EXPECT_TRUE(r->showingTake);
    EXPECT_EQ(r->selectedIndex, 0);
    EXPECT_NEAR(r->currentDurationSeconds(), 0.2, 1e-9);
}

// The capture-record thread keeps pushing while takes start and stop: every block the recorder
// counts is in the file, whole, and nothing is written between takes.
TEST(RecorderEngine, TakesStartAndStopUnderAPushingThread) {
    Fixture f;
    auto r = f.engine();
    std::atomic<bool> run{true};
    std::thread pusher([&] {
        std::vector<float> left(480, 0.1f);
        std::vector<float> right(480, -0.1f);
        const float* ptrs[2] = {left.data(), right.data()};
        while (run.load()) {
            r->pushAudio(ptrs, 2, 480);
            std::this_thread::yield();
        }
    });
    for (int i = 0; i < 20; ++i) {
        ASSERT_TRUE(r->startRecording(i % 2 == 0 ? 48000.0 : 44100.0, 1 + i % 2));
        ASSERT_TRUE(kxtest::waitFor([&] { return r->framesWritten() >= 4800; }));
        r->stopRecording();
    }
    run.store(false);
    pusher.join();
    ASSERT_EQ(r->takes.size(), 20u);
    for (const TakeListEntry& take : r->takes) {
        SCOPED_TRACE(take.file.getFileName());
        auto in = reader(take.file);
        ASSERT_NE(in, nullptr);
        EXPECT_GT(in->lengthInSamples, 0);
        EXPECT_EQ(in->lengthInSamples % 480, 0);
        EXPECT_EQ(static_cast<double>(in->lengthInSamples), std::round(take.lengthSeconds * in->sampleRate));
        juce::AudioBuffer<float> back(static_cast<int>(in->numChannels),
                                      static_cast<int>(in->lengthInSamples));
        in->read(&back, 0, static_cast<int>(in->lengthInSamples), 0, true, true);
        EXPECT_NEAR(back.findMinMax(0, 0, back.getNumSamples()).getStart(), 0.1f, 1e-6f);
        EXPECT_NEAR(back.findMinMax(0, 0, back.getNumSamples()).getEnd(), 0.1f, 1e-6f);
    }
}

namespace {

juce::File jf(const fs::path& p) {
    return juce::File(juce::String(p.string()));
}

// A take as a writer leaves it when its host is killed before the header was written again: the
// header still says no audio, the audio follows it.
juce::File abandonedTake(const juce::File& folder, const juce::String& name, double rate, int channels,
                         int frames) {
    const juce::File file = folder.getChildFile(name);
    {
        juce::WavAudioFormat wav;
        std::unique_ptr<juce::AudioFormatWriter> writer(wav.createWriterFor(
            file.createOutputStream().release(), rate, static_cast<unsigned>(channels), 24, {}, 0));
        juce::AudioBuffer<float> b(channels, frames);
        for (int c = 0; c < channels; ++c) {
            for (int i = 0; i < frames; ++i) {
                b.setSample(c, i, signal(c, i));
            }
        }
        writer->writeFromAudioSampleBuffer(b, 0, frames);
    }
    const auto layout = readWavLayout(file);
    EXPECT_TRUE(layout);
    // What the header said before the first rewrite: no audio yet.
    std::unique_ptr<juce::FileOutputStream> out(file.createOutputStream());
    out->setPosition(layout->dataOffset - 4);
    out->writeInt(0);
    out.reset();
    return file;
}

bool sameAsSignal(const juce::File& file, int channels, int64_t frames) {
    auto r = reader(file);
    if (r == nullptr || r->lengthInSamples != frames || static_cast<int>(r->numChannels) != channels) {
        return false;
    }
    juce::AudioBuffer<float> b(channels, static_cast<int>(frames));
    r->read(&b, 0, static_cast<int>(frames), 0, true, true);
    for (int c = 0; c < channels; ++c) {
        for (int i = 0; i < frames; ++i) {
            if (std::abs(b.getSample(c, i) - signal(c, i)) > 1e-5f) {
                return false;
            }
        }
    }
    return true;
}

} // namespace

// The start-up purge acts only in folders of this user, never through a link, and only on this
// user's own take files: a `.kestrelux-tmp` or `tmp` link planted in a shared recordings folder
// does not send it into another folder of the user, and a take file another user left in our
// folder stays. Takes are not written through such a link either.
TEST(RecorderEngine, ThePurgeNeverFollowsALinkOrTouchesAnotherUsersFiles) {
    Fixture f;
    const juce::File shared = jf(f.folder / "shared");
    ASSERT_TRUE(shared.createDirectory());
    fs::permissions(f.folder / "shared", fs::perms::all | fs::perms::sticky_bit);
    ASSERT_TRUE(jf(f.data).createDirectory());
    ASSERT_TRUE(jf(f.data / kRecordingsDirFile).replaceWithText(shared.getFullPathName()));

    // Another folder of the user's, with old takes of their own, and the links that lead there.
    const juce::File mine = jf(f.folder / "My Takes");
    ASSERT_TRUE(mine.createDirectory());
    std::vector<juce::File> kept;
    for (const char* name :
         {"take-20200101-000000.wav", "take-20200101-000001.wav", "take-20200101-000001.wav.peak"}) {
        kept.push_back(mine.getChildFile(name));
        ASSERT_TRUE(kept.back().replaceWithText("x"));
        ASSERT_TRUE(kept.back().setLastModificationTime(f.wall - juce::RelativeTime::hours(7)));
    }
    fs::create_directory_symlink(mine.getFullPathName().toStdString(), f.folder / "shared" / kTempFolderName);
    fs::create_directory_symlink(mine.getFullPathName().toStdString(), f.folder / "shared" / "tmp");

    auto r = f.engine();
    for (const juce::File& file : kept) {
        EXPECT_TRUE(file.existsAsFile()) << file.getFullPathName();
    }
    ASSERT_TRUE(r->startRecording(48000.0, 2));
    EXPECT_NE(r->currentTakeFile().getParentDirectory().getFullPathName(), mine.getFullPathName());
    EXPECT_EQ(r->currentTakeFile().getParentDirectory(),
              r->defaultRecordingsFolder().getChildFile(kTempFolderName));
    push(*r, 4800);
    r->stopRecording();
    ASSERT_EQ(r->takes.size(), 1u);
    EXPECT_TRUE(r->takes[0].file.existsAsFile());

    if (::geteuid() == 0) {
        SCOPED_TRACE("another user's take in our own temporary folder");
        r.reset();
        fs::remove(f.folder / "shared" / kTempFolderName);
        const juce::File ours = shared.getChildFile(kTempFolderName);
        ASSERT_TRUE(ours.createDirectory());
        const juce::File theirs = ours.getChildFile("take-20200101-000002.wav");
        ASSERT_TRUE(theirs.replaceWithText("x"));
        ASSERT_TRUE(theirs.setLastModificationTime(f.wall - juce::RelativeTime::hours(7)));
        ASSERT_EQ(::chown(theirs.getFullPathName().toRawUTF8(), 4242, 4242), 0);
        r = f.engine();
        EXPECT_TRUE(theirs.existsAsFile());
    }
}

// A take that a killed host left in the temporary folder is mended (its header sized to the whole
// frames in the file) and offered back in the take list, however old; one that a live instance is
// still writing is not touched; an empty one is junk only after 6 hours.
TEST(RecorderEngine, ATakeLeftByAKilledHostIsOfferedBackNotPurged) {
    Fixture f;
    const juce::File temp = f.recordings().getChildFile(kTempFolderName);
    ASSERT_TRUE(temp.createDirectory());
    const juce::File left = abandonedTake(temp, "take-20260101-000000.wav", 48000.0, 2, 30000);
    ASSERT_TRUE(left.setLastModificationTime(f.wall - juce::RelativeTime::hours(30)));
    // A partial frame at its end, as a kill in the middle of a write leaves it.
    {
        std::unique_ptr<juce::FileOutputStream> out(left.createOutputStream());
        out->setPosition(left.getSize());
        out->writeShort(0x1234);
    }
    const juce::File live = abandonedTake(temp, "take-20260101-000001.wav", 48000.0, 2, 4800);
    const int liveFd = ::open(live.getFullPathName().toRawUTF8(), O_RDONLY);
    ASSERT_EQ(::flock(liveFd, LOCK_EX), 0);
    const juce::File emptyOld = temp.getChildFile("take-20260101-000002.wav");
    const juce::File emptyNew = temp.getChildFile("take-20260101-000003.wav");
    for (const juce::File& e : {emptyOld, emptyNew}) {
        ASSERT_TRUE(e.replaceWithText(""));
    }
    ASSERT_TRUE(emptyOld.setLastModificationTime(f.wall - juce::RelativeTime::hours(7)));

    auto r = f.engine();
    ASSERT_EQ(r->takes.size(), 1u);
    const TakeListEntry& take = r->takes[0];
    EXPECT_TRUE(take.recovered);
    EXPECT_TRUE(take.listed);
    EXPECT_EQ(take.file.getParentDirectory(), f.recordings());
    EXPECT_NEAR(take.lengthSeconds, 30000 / 48000.0, 1e-9);
    EXPECT_TRUE(sameAsSignal(take.file, 2, 30000)) << "every frame, the partial one cut off";
    EXPECT_FALSE(left.exists());
    EXPECT_TRUE(live.existsAsFile()) << "a live writer's take stays where it is";
    EXPECT_FALSE(emptyOld.exists());
    EXPECT_TRUE(emptyNew.existsAsFile());
    ::close(liveFd);
}

// The header is written again as the take grows: what is on disk while the take records is a WAV
// that plays up to its last second, however the writer's thread happened to cut its blocks.
TEST(RecorderEngine, ATakeIsPlayableWhileItRecords) {
    Fixture f;
    auto r = f.engine();
    ASSERT_TRUE(r->startRecording(48000.0, 2));
    const int64_t pushed = 48000 * 3 + 100;
    push(*r, pushed);
    drain(*r);
    const juce::File file = r->currentTakeFile();
    // The writer's thread appends a block and then writes the header's sizes: once the audio is on
    // disk, the header follows it to within a second (read once per look, judged on that read).
    int64_t headerFrames = -1;
    const bool caughtUp = kxtest::waitFor(
        [&] {
            if (file.getSize() < pushed * 6)
                return false;
            auto now = reader(file);
            headerFrames = now != nullptr ? now->lengthInSamples : -1;
            return headerFrames >= pushed - 48000;
        },
        std::chrono::seconds(30));
    EXPECT_TRUE(caughtUp) << "the header says " << headerFrames << " frames of " << pushed;
    EXPECT_LE(headerFrames, pushed);
    EXPECT_TRUE(sameAsSignal(file, 2, headerFrames));
    r->stopRecording();
    EXPECT_TRUE(sameAsSignal(r->takes[0].file, 2, pushed));
}

// A disk that fills during a take: nothing is appended after the refused write, even when space
// comes back; the take ends at its last whole frame, its header matches the bytes in the file, every
// frame is the one pushed (no shift, no noise), and the take is marked as cut short.
TEST(RecorderEngine, AFullDiskEndsTheTakeAtItsLastWholeFrameWithAHeaderThatMatches) {
    kxtest::TempDir dir; // the mount comes before any thread of the process
    kxtest::TmpfsMount mount(dir / "disk", 1 << 20);
    if (!mount.available()) {
        GTEST_SKIP() << mount.whyNot();
    }
    Fixture f;
    ASSERT_TRUE(jf(f.data).createDirectory());
    ASSERT_TRUE(jf(f.data / kRecordingsDirFile).replaceWithText((dir / "disk").string()));
    for (int channels : {1, 2}) {
        SCOPED_TRACE(channels);
        auto r = f.engine();
        // Leave room for about half a second of the take.
        const fs::path filler = dir / "disk" / "filler";
        const auto space = fs::space(dir / "disk");
        kxtest::writeFile(filler,
                          std::string(static_cast<size_t>(space.available) - 48000 * 3 * channels / 2, 'f'));
        ASSERT_TRUE(r->startRecording(48000.0, channels));
        const int64_t pushed = 48000 * 2;
        std::vector<std::vector<float>> data(2, std::vector<float>(480));
        // Blocks of 100 ms, each once the writer has taken the one before to the disk (as a capture
        // arriving in real time gives them), until the disk refuses one.
        auto pushFrom = [&](int64_t from, int64_t count) {
            for (int64_t done = 0; done < count; done += 480) {
                for (int c = 0; c < 2; ++c) {
                    for (int i = 0; i < 480; ++i) {
                        data[static_cast<size_t>(c)][static_cast<size_t>(i)] = signal(c, from + done + i);
                    }
                }
                const float* ptrs[2] = {data[0].data(), data[1].data()};
                r->pushAudio(ptrs, channels, 480);
                if ((done / 480) % 10 == 9) {
                    const juce::File file = r->currentTakeFile();
                    const int64_t due = (r->framesWritten() - 4800) * 3 * channels;
                    ASSERT_TRUE(kxtest::waitFor([&] { return r->writeFailed() || file.getSize() >= due; },
                                                std::chrono::seconds(30)));
                }
            }
        };
        pushFrom(0, pushed);
        ASSERT_TRUE(kxtest::waitFor([&] { return r->writeFailed(); }, std::chrono::seconds(30)));
        fs::remove(filler); // space comes back
        pushFrom(pushed, 48000);
        r->stopRecording();

        ASSERT_EQ(r->takes.size(), 1u);
        const TakeListEntry& take = r->takes.back();
        EXPECT_GE(take.cutShortAtSeconds, 0.0);
        EXPECT_EQ(take.cutShortAtSeconds, take.lengthSeconds);
        EXPECT_GT(take.lengthSeconds, 0.1);
        EXPECT_LT(take.lengthSeconds, 1.0);
        const auto layout = readWavLayout(take.file);
        ASSERT_TRUE(layout);
        const int64_t audioBytes = take.file.getSize() - layout->dataOffset;
        EXPECT_EQ(layout->declaredBytes % layout->blockAlign, 0u);
        EXPECT_TRUE(audioBytes == layout->declaredBytes || audioBytes == layout->declaredBytes + 1)
            << audioBytes << " bytes of audio, the header says " << layout->declaredBytes;
        EXPECT_TRUE(sameAsSignal(take.file, channels, layout->declaredBytes / layout->blockAlign));
        r->deleteTake(0);
        r->commitPendingDelete();
    }
}
