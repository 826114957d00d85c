// The input-status reader on blocks the test writes, and the input setters of the source picker.

#include "ui/picker/model/InputStatus.h"

#include "tests/support/TestSupport.h"
#include "tests/ui/picker/model/StatusBlockWriter.h"
#include "ui/picker/model/AppScan.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <gtest/gtest.h>
#include <limits>
#include <thread>

using namespace kestrelux;

namespace {

class StatusReaderTest : public ::testing::Test {
protected:
    kxtest::IsolatedUser user;
    os::ManualClock clock{0};
    void at(int64_t ms) { clock.setNs(ms * 1'000'000); }
    picker::InputStatusReader reader(identity::OwnerTrust trust = identity::OwnerTrust::current()) {
        return picker::InputStatusReader(os::processEnv(), trust, clock);
    }
};

} // namespace

TEST_F(StatusReaderTest, ReadsAWrittenStatus) {
    kxtest::StatusBlockWriter block(user.runtimeDir());
    at(10'000);
    block.write(
        {.state = 1, .fellBack = true, .flags = 1, .timeMs = 9'000, .device = "USB Mic", .detail = "why"});
    block.setLevel(0.25f, 9'900);
    auto r = reader();
    const auto s = r.read();
    ASSERT_TRUE(s.valid);
    EXPECT_EQ(s.state, 1u);
    EXPECT_TRUE(s.fellBack);
    EXPECT_EQ(s.flags, 1u);
    EXPECT_EQ(s.ageMs, 1000u);
    EXPECT_EQ(s.deviceName, "USB Mic");
    EXPECT_EQ(s.detail, "why");
    EXPECT_FLOAT_EQ(s.level, 0.25f);
    EXPECT_EQ(s.levelAgeMs, 100);

    // A state beyond the known ones reads as 6; a name filling its field is cut to 127 bytes.
    block.write({.state = 9, .timeMs = 20'000, .device = std::string(200, 'n')});
    const auto s2 = r.read();
    EXPECT_EQ(s2.state, 6u);
    EXPECT_EQ(s2.ageMs, 0u); // stamp in the future
    EXPECT_EQ(s2.deviceName, std::string(127, 'n'));
}

TEST_F(StatusReaderTest, RefusesWrongMagicVersionAndAStuckWriter) {
    kxtest::StatusBlockWriter block(user.runtimeDir());
    at(5'000);
    block.write({.state = 1, .timeMs = 5'000});
    auto r = reader();
    EXPECT_TRUE(r.read().valid);
    block.setMagic("KXIX");
    EXPECT_FALSE(r.read().valid);
    block.setMagic("KXIS");
    block.store32(picker::inputstatus::kVersion, 2);
    EXPECT_FALSE(r.read().valid);
    block.store32(picker::inputstatus::kVersion, 1);
    EXPECT_TRUE(r.read().valid);
    block.stickOdd(); // eight attempts, then not valid, without blocking
    const auto s = r.read();
    EXPECT_FALSE(s.valid);
    EXPECT_EQ(s.levelAgeMs, -1);
    EXPECT_EQ(picker::describeInputLive(s), picker::InputLive{});
}

TEST_F(StatusReaderTest, ReconnectingTextAppearsAfter1500Ms) {
    kxtest::StatusBlockWriter block(user.runtimeDir());
    block.write({.state = 2, .timeMs = 1'000});
    auto r = reader();
    at(2'499);
    EXPECT_EQ(picker::describeInputLive(r.read()).problem, "");
    at(2'500);
    EXPECT_EQ(picker::describeInputLive(r.read()).problem, "The input stopped. Reconnecting to it...");
}

TEST_F(StatusReaderTest, StaleOrOutOfRangeLevelsReadAsZero) {
    kxtest::StatusBlockWriter block(user.runtimeDir());
    at(10'000);
    block.write({.state = 1, .timeMs = 10'000});
    auto r = reader();
    struct Case {
        float level;
        int64_t stampMs;
        float expected;
        int64_t age;
    };
    const Case cases[] = {
        {0.5f, 9'000, 0.5f, 1000},
        {0.5f, 8'999, 0.0f, 1001},
        {1.5f, 10'000, 0.0f, 0},
        {-0.1f, 10'000, 0.0f, 0},
        {std::numeric_limits<float>::quiet_NaN(), 10'000, 0.0f, 0},
        {0.5f, 0, 0.0f, -1},      // never written
        {0.5f, 10'001, 0.0f, -1}, // in the future
    };
    for (const auto& c : cases) {
        block.setLevel(c.level, static_cast<uint64_t>(c.stampMs));
        const auto s = r.read();
        ASSERT_TRUE(s.valid);
        EXPECT_EQ(s.level, c.expected) << c.level << " at " << c.stampMs;
        EXPECT_EQ(s.levelAgeMs, c.age) << c.level << " at " << c.stampMs;
    }
}

TEST_F(StatusReaderTest, MissingShortOrForeignBlocksAreRetriedOnceASecond) {
    auto r = reader();
    at(1'000);
    EXPECT_FALSE(r.read().valid); // missing
    at(1'999);
    EXPECT_FALSE(r.read().valid);
    EXPECT_EQ(r.openAttempts(), 1);

    {
        kxtest::StatusBlockWriter shortBlock(user.runtimeDir(), 303);
        at(2'000);
        EXPECT_FALSE(r.read().valid); // 303 bytes: refused before mapping
        EXPECT_EQ(r.openAttempts(), 2);
        EXPECT_FALSE(r.mapped());
    }

    kxtest::StatusBlockWriter block(user.runtimeDir());
    block.write({.state = 1, .timeMs = 2'000});
    // An owner that is neither this user nor the system: refused, and tried again a second later.
    identity::OwnerTrust foreign;
    foreign.user = 12345;
    foreign.system = 54321;
    auto other = reader(foreign);
    at(3'000);
    EXPECT_FALSE(other.read().valid);
    at(3'999);
    EXPECT_FALSE(other.read().valid);
    EXPECT_EQ(other.openAttempts(), 1);
    at(4'000);
    EXPECT_FALSE(other.read().valid);
    EXPECT_EQ(other.openAttempts(), 2);

    // The administrators' owner is accepted.
    identity::OwnerTrust admins = foreign;
    admins.administrators = identity::OwnerTrust::current().user;
    EXPECT_TRUE(reader(admins).read().valid);

    at(4'000);
    EXPECT_TRUE(r.read().valid);
    EXPECT_EQ(r.openAttempts(), 3);
}

// A writer thread rewrites the block as fast as it can; every snapshot the reader accepts holds one
// write: name and detail carry the same letter all through.
TEST(StatusReaderConcurrency, AWriterThreadNeverYieldsATornName) {
    kxtest::IsolatedUser user;
    kxtest::StatusBlockWriter block(user.runtimeDir());
    block.write({.state = 1, .device = std::string(127, 'A'), .detail = std::string(127, 'A')});
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        for (int i = 0; !stop.load(std::memory_order_relaxed); ++i) {
            const char c = static_cast<char>('A' + i % 26);
            const size_t len = 60 + static_cast<size_t>(i % 60);
            block.write({.state = static_cast<uint32_t>(i % 7),
                         .device = std::string(len, c),
                         .detail = std::string(len, c)});
        }
    });
    picker::InputStatusReader reader(os::processEnv(), identity::OwnerTrust::current(),
                                     os::SteadyClock::instance());
    // At least 20000 reads, and on until some were whole: a writer thread paused by the scheduler in
    // the middle of a write keeps every read of that time slice from being accepted.
    int valid = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (int i = 0; (i < 20000 || valid == 0) && std::chrono::steady_clock::now() < deadline; ++i) {
        const auto s = reader.read();
        if (!s.valid) {
            continue;
        }
        ++valid;
        ASSERT_FALSE(s.deviceName.empty());
        ASSERT_EQ(s.deviceName, std::string(s.deviceName.size(), s.deviceName[0]));
        ASSERT_EQ(s.detail, s.deviceName);
    }
    stop = true;
    writer.join();
    EXPECT_GT(valid, 0);
}

// ---- the input setters -----------------------------------------------------------------------------

TEST(InputSetters, KeepWhatAnotherProgramChangedAndTheLevelOfAnInputThatIsOff) {
    kxtest::IsolatedUser user;
    const auto env = os::processEnv();
    identity::SourceSelection tray;
    tray.chooseApps = true;
    tray.apps = {{"player", "Player", 0.5f}};
    ASSERT_TRUE(tray.save(env));

    // The input is off: its level, timing and echo switch are still kept.
    ASSERT_TRUE(
        identity::updateSourceSelection(env, [](identity::SourceSelection& s) { s.inputGain = 0.5f; }));
    ASSERT_TRUE(
        identity::updateSourceSelection(env, [](identity::SourceSelection& s) { s.inputOffsetMs = -20.0f; }));
    ASSERT_TRUE(
        identity::updateSourceSelection(env, [](identity::SourceSelection& s) { s.inputEchoCancel = true; }));
    auto stored = identity::loadSourceSelection(env);
    EXPECT_FLOAT_EQ(stored.inputGain, 0.5f);
    EXPECT_FLOAT_EQ(stored.inputOffsetMs, -20.0f);
    EXPECT_TRUE(stored.inputEchoCancel);
    EXPECT_EQ(stored.apps, tray.apps);
    EXPECT_TRUE(stored.chooseApps);
    EXPECT_FALSE(stored.inputMix);
    EXPECT_FALSE(stored.inputOnly);

    // The tray changes the applications meanwhile; the next setter keeps its change.
    stored.apps.push_back({"browser", "Browser", 1.0f});
    ASSERT_TRUE(stored.save(env));
    ASSERT_TRUE(
        identity::updateSourceSelection(env, [](identity::SourceSelection& s) { s.inputGain = 0.25f; }));
    EXPECT_EQ(identity::loadSourceSelection(env).apps.size(), 2u);

    // An unchanged value writes nothing: the file keeps the form another program gave it.
    kxtest::writeFile(identity::sourceSelectionFile(env), "system\n\tinput\t\t\tgain=0.2500\n");
    ASSERT_TRUE(
        identity::updateSourceSelection(env, [](identity::SourceSelection& s) { s.inputGain = 0.25f; }));
    EXPECT_EQ(kxtest::readFile(identity::sourceSelectionFile(env)), "system\n\tinput\t\t\tgain=0.2500\n");
}

// ---- the picker's device list -------------------------------------------------------------------

#include "platform/audio/sim/SimAudioSystem.h"

TEST(PickerInputs, KindsRatesAndExactlyTheDefaultMarked) {
    using namespace kestrelux::audio;
    sim::SimAudioSystem sim;
    sim::EndpointSpec usb;
    usb.bus = Bus::Usb;
    usb.format = MixFormat::extensible(SubFormat::IeeeFloat, 44100, 4, 32, 32);
    sim.addCaptureEndpoint("usb", "Interface", usb);
    sim::EndpointSpec bt;
    bt.bus = Bus::Bluetooth;
    bt.format = MixFormat::extensible(SubFormat::IeeeFloat, 16000, 1, 32, 32);
    sim.addCaptureEndpoint("bt", "Headset", bt).makeDefault();
    sim.addCaptureEndpoint("mic", "Built-in Mic");
    const auto inputs = picker::toPickerInputs(sim);
    ASSERT_EQ(inputs.size(), 3u);
    int defaults = 0;
    for (const auto& d : inputs) {
        defaults += d.isDefault ? 1 : 0;
        if (d.id == "bt") {
            EXPECT_TRUE(d.isDefault);
            EXPECT_EQ(d.kind, "Bluetooth");
            EXPECT_TRUE(d.bluetooth);
            EXPECT_EQ(d.sampleRate, 16000.0);
        } else if (d.id == "usb") {
            EXPECT_EQ(d.kind, "USB");
            EXPECT_EQ(d.channels, 4);
            EXPECT_EQ(d.sampleRate, 44100.0);
        } else {
            EXPECT_EQ(d.kind, "Built-in");
        }
    }
    EXPECT_EQ(defaults, 1);
}
