// The crash-reporting wrapper against a recording library: reference counting, the error code
// that stays on later events, error-only attachments, context, usage events and their throttle,
// the terminate handler, and the library's preloading.

#include "base/log/Sentry.h"

#include "base/log/RecordingBackend.h"
#include "base/os/SystemInfo.h"
#include "tests/support/TestSupport.h"

#include <exception>
#include <gtest/gtest.h>

using namespace kestrelux;
using sentry::RecordingBackend;

namespace {

// The wrapper keeps its state for the whole process, so it is reset both before and after each
// test; otherwise init counts, tags or an event sink would leak into the next one.
class SentryTest : public ::testing::Test {
protected:
    void SetUp() override {
        sentry::detail::resetForTesting();
        // Calls that would go to the crash-reporting library land in this recording object
        // instead. It is new for each test, so its counters start at zero.
        sentry::setBackend(fake);
    }
    void TearDown() override { sentry::detail::resetForTesting(); }

    std::shared_ptr<RecordingBackend> fake = std::make_shared<RecordingBackend>();
    // Exists before SetUp runs, so it also sees what is logged from there on.
    kxtest::LogCapture log;
};

TEST_F(SentryTest, OnlyTheFirstInitInitialisesAndOnlyTheLastCloseShutsDown) {
    ASSERT_TRUE(sentry::init("/data/Sentry", "kestrelux@1.3.2", {"/data/Logs/kestrelux-daemon.log"}));
    EXPECT_TRUE(log.contains(spdlog::level::info, "Sentry initialized (1 attachment(s) registered)"));
    // All three arguments differ from the first call on purpose: the checks on the single recorded
    // init show that they were ignored.
    ASSERT_TRUE(sentry::init("/elsewhere", "other@9", {"/a", "/b"}));
    EXPECT_TRUE(
        log.contains(spdlog::level::info, "Sentry already initialized in this process; reusing handler"));
    EXPECT_EQ(sentry::initCount(), 2);

    auto st = fake->state();
    ASSERT_EQ(st.inits.size(), 1u) << "the second init must not reach the library";
    const auto& o = st.inits[0];
    EXPECT_EQ(o.release, "kestrelux@1.3.2");
    EXPECT_EQ(o.databasePath, "/data/Sentry");
    EXPECT_EQ(o.attachments, std::vector<std::filesystem::path>{"/data/Logs/kestrelux-daemon.log"});
    EXPECT_FALSE(o.debug);
    EXPECT_FALSE(o.autoSessionTracking);
    // Only the file name is compared, since the folder depends on where the running module lies.
    EXPECT_EQ(o.handlerPath.filename(), sentry::kCrashHandlerFileName);

    sentry::close();
    // With two inits counted, the first close only lowers the count to one; the library must stay
    // up for the remaining user.
    EXPECT_EQ(fake->state().closes, 0);
    EXPECT_FALSE(log.contains("Sentry closed"));
    sentry::close();
    EXPECT_EQ(fake->state().closes, 1);
    EXPECT_EQ(log.count("Sentry closed"), 1);
    // A close too many changes nothing and the next init starts afresh.
    sentry::close();
    EXPECT_EQ(sentry::initCount(), 0);
    EXPECT_EQ(fake->state().closes, 1);
    ASSERT_TRUE(sentry::init("/data/Sentry", "", {}));
    EXPECT_EQ(fake->state().inits.size(), 2u);
    // An empty release is accepted and passed on as it is, without a substitute.
    EXPECT_TRUE(fake->state().inits[1].release.empty());
    EXPECT_TRUE(log.contains(spdlog::level::info, "Sentry initialized"));
}

TEST_F(SentryTest, FailedInitLeavesTheCountAtZeroSoTheNextInitTriesAgain) {
    // A result other than 0 makes the library's init count as failed, and the code shows up in the
    // log line.
    fake->setInitResult(7);
    EXPECT_FALSE(sentry::init("/data/Sentry", "kestrelux@1.3.2", {}));
    EXPECT_TRUE(log.contains(spdlog::level::err, "Sentry init failed with code 7"));
    EXPECT_EQ(sentry::initCount(), 0);
    sentry::close(); // a caller whose init failed does not close; a stray close is harmless
    EXPECT_EQ(fake->state().closes, 0);

    fake->setInitResult(0);
    EXPECT_TRUE(sentry::init("/data/Sentry", "kestrelux@1.3.2", {}));
    // The failed attempt reached the library too, so it is counted here, while initCount() below
    // holds only the successful one.
    EXPECT_EQ(fake->state().inits.size(), 2u);
    EXPECT_EQ(sentry::initCount(), 1);
}

TEST_F(SentryTest, ErrorCodeTagStaysOnLaterEvents) {
    ASSERT_TRUE(sentry::init("/data/Sentry", "kestrelux@1.3.2", {}));
    // The code is passed as a number and shown in hexadecimal: 2147500037 is 0x80004005.
    sentry::captureError("capture failed", 2147500037u);
    EXPECT_TRUE(log.contains(spdlog::level::err, "Sentry captureError: capture failed (0x80004005)"));
    sentry::captureException("PluginIPC::run", "pipe broke");
    EXPECT_TRUE(log.contains(spdlog::level::err, "Sentry captureException: PluginIPC::run: pipe broke"));

    const auto events = fake->state().events;
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].event.exceptions.at(0).type, "MediaFilterError");
    EXPECT_EQ(events[0].event.exceptions.at(0).value, "capture failed");
    EXPECT_EQ(events[0].tags.at("error_code"), "0x80004005");
    // For captureException the first argument becomes the exception's type and the second its
    // value; captureError uses a fixed type instead.
    EXPECT_EQ(events[1].event.exceptions.at(0).type, "PluginIPC::run");
    EXPECT_EQ(events[1].event.level, "error");
    // captureException was given no code. The tag is still the one set by the captureError before
    // it, and it stays until another captureError replaces it.
    EXPECT_EQ(events[1].tags.at("error_code"), "0x80004005");

    sentry::captureError("small", 50);
    // The hexadecimal text is not padded: 50 becomes 0x32.
    EXPECT_EQ(fake->state().events.back().tags.at("error_code"), "0x32");
}

// The sink is a plain function without captures, so what it sees is kept in globals. They outlive
// a test, so each test that reads g_sunk clears it first.
std::shared_ptr<RecordingBackend> g_fakeForSink;
std::size_t g_attachedDuringSink = 0;
std::vector<std::pair<std::string, sentry::Tags>> g_sunk;
void recordingSink(const std::string& name, const sentry::Tags& tags) {
    g_sunk.emplace_back(name, tags);
    // Set only around the one call that checks attachments. The count is taken inside the sink
    // because the attachments are gone again once that call has returned.
    if (g_fakeForSink) {
        g_attachedDuringSink = g_fakeForSink->state().attached.size();
    }
}

TEST_F(SentryTest, ErrorOnlyAttachmentsGoWithErrorEventsAndAreRemovedAfterwards) {
    ASSERT_TRUE(sentry::init("/data/Sentry", "kestrelux@1.3.2", {}));
    // Makes the library refuse this one path, to show that a file that cannot be attached does not
    // hold back the others.
    fake->failAttachment("/logs/missing.log");
    sentry::setErrorEventAttachments(
        {"/logs/tray-recent.log", "/logs/missing.log", "/logs/daemon-recent.log"});
    // Registering only stores the paths, so the refused one is counted here as well; attaching is
    // tried when an event is sent.
    EXPECT_TRUE(log.contains(spdlog::level::info, "Sentry: 3 error-only attachment(s) registered"));

    sentry::captureException("T", "m");
    auto st = fake->state();
    ASSERT_EQ(st.events.size(), 1u);
    // The two usable files are attached in the order in which they were registered.
    EXPECT_EQ(st.events[0].attachments,
              (std::vector<std::filesystem::path>{"/logs/tray-recent.log", "/logs/daemon-recent.log"}));
    EXPECT_TRUE(st.attached.empty()) << "attachments outlived their event";

    g_sunk.clear();
    g_fakeForSink = fake;
    sentry::setFunnelEventSink(&recordingSink);
    sentry::captureFunnelEventWithAttachments("tray.feedback", {{"k", "v"}});
    // Stops the sink from looking at this fake in later tests, and drops the extra reference that
    // would keep it alive.
    g_fakeForSink.reset();
    // The attachments must be in place before the sink runs and be removed after it: two of the
    // three paths, as one is refused.
    EXPECT_EQ(g_attachedDuringSink, 2u);
    EXPECT_TRUE(fake->state().attached.empty());
    ASSERT_EQ(g_sunk.size(), 1u);
    EXPECT_EQ(g_sunk[0].first, "tray.feedback");
}

TEST_F(SentryTest, ContextUserTagsSessionsAndBreadcrumbsReachTheLibrary) {
    ASSERT_TRUE(sentry::init("/data/Sentry", "kestrelux@1.3.2", {}));
    // Sets more than the component and version: the tags on system, processor and memory checked
    // further down come from this call too.
    sentry::setComponentInfo("daemon", "1.3.2");
    EXPECT_TRUE(log.contains(spdlog::level::info, "Sentry context: component=daemon version=1.3.2"));
    sentry::setUserId("0a1b2c3d-0000-4000-8000-000000000001");
    EXPECT_TRUE(log.contains("Sentry user: 0a1b2c3d-0000-4000-8000-000000000001"));

    // Emptied so that the next check can show that a tag without a name is not even logged.
    log.clear();
    sentry::setGlobalTag("", "ignored");
    EXPECT_TRUE(log.lines().empty());
    sentry::setGlobalTag("host", "Ableton Live");
    EXPECT_TRUE(log.contains("Sentry tag: host=Ableton Live"));

    sentry::beginSession();
    sentry::addBreadcrumb("ipc", "connected");
    sentry::endSession();
    EXPECT_TRUE(log.contains("Sentry session started"));
    EXPECT_TRUE(log.contains("Sentry session ended"));

    const auto st = fake->state();
    EXPECT_EQ(st.tags.at("component"), "daemon");
    EXPECT_EQ(st.tags.at("app_version"), "1.3.2");
    EXPECT_EQ(st.tags.at("os.name"), "Linux");
    // The same kernel text is sent under both names.
    EXPECT_EQ(st.tags.at("os.kernel"), st.tags.at("os.version"));
    // Processor and memory depend on the machine running the test, so only the presence of a value
    // is checked.
    EXPECT_NE(st.tags.at("cpu.arch"), "");
    EXPECT_EQ(st.tags.count("hw.ram_gb"), 1u);
    EXPECT_EQ(st.tags.count(""), 0u);
    EXPECT_EQ(st.tags.at("host"), "Ableton Live");
    EXPECT_EQ(st.user, "0a1b2c3d-0000-4000-8000-000000000001");
    EXPECT_EQ(st.sessionsStarted, 1);
    EXPECT_EQ(st.sessionsEnded, 1);
    ASSERT_EQ(st.breadcrumbs.size(), 1u);
    // The caller gives just category and message; the wrapper fills in this type.
    EXPECT_EQ(st.breadcrumbs[0].type, "default");
    EXPECT_EQ(st.breadcrumbs[0].category, "ipc");
    EXPECT_EQ(st.breadcrumbs[0].message, "connected");
}

TEST(SentryOsTags, MachineFactsBecomeTagTexts) {
    // Memory is given in whole GiB, rounded down: 15.9 becomes 15, and one byte less than 1 GiB
    // becomes 0.
    EXPECT_EQ(sentry::detail::ramGbTag(static_cast<uint64_t>(15.9 * 1024 * 1024 * 1024)), "15");
    EXPECT_EQ(sentry::detail::ramGbTag((1ULL << 30) - 1), "0");
    EXPECT_EQ(sentry::detail::ramGbTag(64ULL << 30), "64");

    // Several machine names are mapped to a common tag, such as i686 to x86. Names outside the
    // known set, the empty one included, give "unknown" rather than their own text.
    const std::pair<const char*, const char*> arches[] = {
        {"x86_64", "x86_64"}, {"i686", "x86"},        {"aarch64", "arm64"}, {"armv7l", "arm"},
        {"ia64", "ia64"},     {"riscv64", "unknown"}, {"", "unknown"},
    };
    for (const auto& [machine, tag] : arches) {
        EXPECT_EQ(sentry::detail::cpuArchTag(machine), tag) << machine;
    }

    struct Case {
        const char* release;
        bool ok;
        unsigned long major, minor, build;
    };
    const Case releases[] = {
        {"6.1.0-18-amd64", true, 6, 1, 0},
        {"5.15.153.1-microsoft-standard-WSL2", true, 5, 15, 153},
        {"4.19", true, 4, 19, 0},
        {"generic", false, 0, 0, 0},
    };
    for (const auto& c : releases) {
        auto v = os::parseKernelRelease(c.release);
        // Stops the test on a mismatch, so the fields below are compared only for releases that
        // should parse.
        ASSERT_EQ(v.has_value(), c.ok) << c.release;
        if (v) {
            EXPECT_EQ(v->major, c.major) << c.release;
            EXPECT_EQ(v->minor, c.minor) << c.release;
            EXPECT_EQ(v->build, c.build) << c.release;
        }
    }
}

TEST_F(SentryTest, FunnelEventsAreLoggedAndHandedToTheSink) {
    g_sunk.clear();
    // No init is called in this test: usage events work without the crash-reporting library. That
    // no sink is set here relies on the reset in SetUp, as other tests install one.
    sentry::captureFunnelEvent("funnel.capture.started", {{"mode", "system"}});
    EXPECT_TRUE(log.contains(spdlog::level::info, "Sentry funnel event: funnel.capture.started"));
    EXPECT_TRUE(g_sunk.empty()) << "no sink yet: only logged";

    sentry::setFunnelEventSink(&recordingSink);
    sentry::captureFunnelEvent("funnel.capture.started", {{"mode", "system"}, {"apps", "0"}});
    // Tags may be left out; the sink then receives an empty set.
    sentry::captureFunnelEvent("funnel.capture.offline_render");
    ASSERT_EQ(g_sunk.size(), 2u);
    EXPECT_EQ(g_sunk[0].second, (sentry::Tags{{"mode", "system"}, {"apps", "0"}}));
    EXPECT_EQ(g_sunk[1].first, "funnel.capture.offline_render");
    EXPECT_TRUE(g_sunk[1].second.empty());
    EXPECT_TRUE(fake->state().events.empty()) << "usage events never go to the crash-reporting service";
}

TEST_F(SentryTest, ThrottlePassesOneEventPerNameAndDiscriminatorPerInterval) {
    g_sunk.clear();
    sentry::setFunnelEventSink(&recordingSink);
    os::ManualClock clock;
    // One call to the throttled function: the clock is moved first, then the event is sent, and
    // passes says whether it should reach the sink.
    struct Step {
        int64_t advanceSeconds;
        const char* name;
        const char* discriminator;
        int64_t interval;
        bool passes;
    };
    // The interval runs from the last event that passed, not from the last attempt. For the first
    // pair that is second 0: the tries at 1 s and 3599 s are held back and do not prolong the
    // wait, and the one at 3600 s passes. The last three steps do the same with an interval of 300
    // s.
    const Step steps[] = {
        {0, "funnel.capture.source_mode", "ok|system|0", 3600, true},
        {1, "funnel.capture.source_mode", "ok|system|0", 3600, false},    // same pair, inside the hour
        {0, "funnel.capture.source_mode", "ok|chosen|2", 3600, true},     // another discriminator
        {0, "funnel.capture.source_refused", "ok|system|0", 3600, true},  // another name
        {3598, "funnel.capture.source_mode", "ok|system|0", 3600, false}, // 3599 s after the first
        {1, "funnel.capture.source_mode", "ok|system|0", 3600, true},     // exactly the interval
        {299, "funnel.capture.source_refused", "refused|chosen|1", 300, true},
        {299, "funnel.capture.source_refused", "refused|chosen|1", 300, false},
        {1, "funnel.capture.source_refused", "refused|chosen|1", 300, true},
    };
    std::size_t expected = 0;
    for (std::size_t i = 0; i < std::size(steps); ++i) {
        const auto& s = steps[i];
        clock.advanceNs(s.advanceSeconds * 1'000'000'000);
        sentry::captureFunnelEventThrottled(s.name, {{"mode", "x"}}, s.discriminator, s.interval, clock);
        expected += s.passes ? 1 : 0;
        // Compares the running total after each step, so a failure names the first step that went
        // wrong instead of only a wrong sum.
        ASSERT_EQ(g_sunk.size(), expected) << "step " << i;
    }
}

// This handler and the next are only compared by address and should not run. They abort because a
// terminate handler must not return.
void previousHandler() {
    std::abort();
}
void laterHandler() {
    std::abort();
}

TEST_F(SentryTest, TheLastCloseRestoresTheTerminateHandlerFoundAtInstall) {
    // Puts a known handler in place before the install, so there is something definite to restore,
    // and keeps the test runner's own for the end.
    const auto original = std::set_terminate(&previousHandler);
    ASSERT_TRUE(sentry::init("/data/Sentry", "kestrelux@1.3.2", {}));
    sentry::installTerminateHandler();
    EXPECT_TRUE(log.contains(spdlog::level::info, "Sentry: terminate handler installed"));
    EXPECT_NE(std::get_terminate(), &previousHandler);
    // A second plug-in instance in the same host.
    ASSERT_TRUE(sentry::init("/data/Sentry", "kestrelux@1.3.2", {}));
    // The wrapper's handler is already active at this point. The second install must not take it
    // for the previous one, or the last close would put back a handler of the closed module.
    sentry::installTerminateHandler();

    sentry::close();
    EXPECT_NE(std::get_terminate(), &previousHandler) << "restored while an instance still runs";
    sentry::close();
    EXPECT_EQ(std::get_terminate(), &previousHandler) << "the closed module's handler is still installed";

    // A handler someone installed after ours is left alone.
    ASSERT_TRUE(sentry::init("/data/Sentry", "kestrelux@1.3.2", {}));
    sentry::installTerminateHandler();
    std::set_terminate(&laterHandler);
    // The handler is restored only while the wrapper's own is still the active one; here another
    // has replaced it, so close must not touch it.
    sentry::close();
    EXPECT_EQ(std::get_terminate(), &laterHandler);
    // The handler belongs to the whole process, so the test runner's is put back for the tests
    // that follow.
    std::set_terminate(original);
}

TEST(SentryLibrary, PreloadingIsANoOpWithoutTheLibraryAndLoadsItWhenPresent) {
    const auto dir = sentry::moduleDirectory();
    ASSERT_TRUE(dir.has_value());
    EXPECT_EQ(dir->back(), '/');
    // In this test the module is the test program itself, so its folder is that of /proc/self/exe.
    // The paths are compared as file system objects, so the trailing slash does not matter.
    EXPECT_TRUE(
        std::filesystem::equivalent(*dir, std::filesystem::read_symlink("/proc/self/exe").parent_path()));

    const auto besideUs = std::filesystem::path(*dir) / sentry::kLibraryFileName;
    // The next two checks mean something only if no library lies beside the test program.
    ASSERT_FALSE(std::filesystem::exists(besideUs));
    sentry::preloadLibrary();
    EXPECT_FALSE(os::isLibraryLoaded(besideUs));

    // A stub with the library's file name lies in a folder set by the build, so real loading can
    // be tested without the real library.
    const auto stub = std::filesystem::path(KX_TEST_MODULE_DIR) / sentry::kLibraryFileName;
    ASSERT_TRUE(std::filesystem::exists(stub));
    // Checked before loading, so that the positive answer afterwards is known to come from
    // loadLibraryOnce.
    EXPECT_FALSE(os::isLibraryLoaded(stub));
    EXPECT_TRUE(os::loadLibraryOnce(stub));
    EXPECT_TRUE(os::isLibraryLoaded(stub));
    EXPECT_TRUE(os::loadLibraryOnce(stub)) << "a second load finds it loaded";
    // A file that does not exist is reported through the return value, not by an exception.
    EXPECT_FALSE(os::loadLibraryOnce(std::filesystem::path(KX_TEST_MODULE_DIR) / "libabsent.so"));
}

} // namespace
