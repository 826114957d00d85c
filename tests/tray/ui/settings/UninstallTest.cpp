// "Uninstall Kestrelux...": the command's split, the machine registry lookup, the conversation with
// fake prompts, a fake elevated start and a fake application, and the real launcher handing a fake
// pkexec its arguments one by one.

#include "tests/support/JuceTestSupport.h"
#include "tray/ui/TrayAppServices.h"
#include "tray/ui/settings/SettingsSection.h"

#include <fstream>
#include <gtest/gtest.h>
#include <mutex>
#include <sstream>
#include <sys/stat.h>

using namespace kestrelux;
using namespace kestrelux::tray;

namespace {

// Checks the uninstall path from the stored command text to the elevated run. The fakes hold each
// callback until the test releases it, so a test can step through click, answer, start and end and
// look at the state between the steps. SettingsSection reads the registry file named by an
// environment variable, asks through the prompts, starts the launcher and calls the services once
// the run has ended. The launcher tests use the real class with a shell script called pkexec
// placed first in PATH.
class FakeServices final : public TrayAppServices {
public:
    int quits = 0;
    // Counted apart from quits, so a test can tell the quit after a removal from the ordinary one,
    // which the flow tests expect to stay at zero.
    int uninstalledQuits = 0;
    void quitAfterUninstall() override { ++uninstalledQuits; }
    bool isUpdateAvailable() const override { return false; }
    juce::String availableUpdateVersion() const override { return {}; }
    void checkForUpdates() override {}
    bool isOverlayEnabled() const override { return false; }
    void setOverlayEnabled(bool) override {}
    void quit() override { ++quits; }
    juce::String version() const override { return "1.3.2"; }
};

// Keeps the question open until the test answers it.
class FakePrompts final : public UninstallPrompts {
public:
    int questions = 0;
    std::function<void(bool)> pending;
    std::vector<std::pair<juce::String, juce::String>> errors;
    // Only stores the callback. A second question asked before the first is answered would replace
    // it, and the first answer would be lost.
    void confirmUninstall(std::function<void(bool)> answer) override {
        ++questions;
        pending = std::move(answer);
    }
    void showError(const juce::String& title, const juce::String& text) override {
        errors.emplace_back(title, text);
    }
    // The callback is moved out and the field cleared before the call, so a callback that asks
    // again can store its new question without having it wiped. A failed ASSERT here leaves only
    // this helper; the calling test goes on.
    void answer(bool ok) {
        auto a = std::move(pending);
        pending = nullptr;
        ASSERT_TRUE(a);
        a(ok);
    }
};

// Keeps the run going until the test ends it.
class FakeLauncher final : public ElevatedLauncher {
public:
    // What the next start returns. A test sets it before the click to play a start that does not
    // happen.
    Start result = Start::Started;
    std::vector<std::pair<std::string, std::vector<std::string>>> starts;
    Finished finished;
    // Records the call whatever the result, so starts counts attempts and not runs. The done
    // callback is kept only for Started; otherwise it is dropped and end has nothing new to call.
    Start start(const std::string& program, const std::vector<std::string>& args, Finished done) override {
        starts.emplace_back(program, args);
        if (result == Start::Started)
            finished = std::move(done);
        return result;
    }
    // Ends the run on the test's own thread. Each successful start can be ended once, because the
    // stored callback is cleared first.
    void end(ElevatedOutcome::Kind kind, int code) {
        auto f = std::move(finished);
        finished = nullptr;
        ASSERT_TRUE(f);
        f({kind, code});
    }
};

// A file that cannot be opened reads as an empty string, so a caller that must tell the two apart
// checks for the file first.
std::string readAll(const std::filesystem::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

} // namespace

// Each row goes through both steps: the command is split into program and parameters, then the
// parameters into arguments. The second step works on the output of the first, so a wrong split
// fails both checks.
TEST(UninstallCommandTest, SplitTable) {
    const struct {
        const char* command;
        const char* program;
        const char* parameters;
        std::vector<std::string> arguments;
    } cases[] = {
        {"\"/opt/Kestrelux/unins000\" /VERYSILENT /SUPPRESSMSGBOXES",
         "/opt/Kestrelux/unins000",
         "/VERYSILENT /SUPPRESSMSGBOXES",
         {"/VERYSILENT", "/SUPPRESSMSGBOXES"}},
        {"\"/opt/Kes trelux/unins000\" \t /LOG=\"/tmp/un install.log\"  /NORESTART",
         "/opt/Kes trelux/unins000",
         "/LOG=\"/tmp/un install.log\"  /NORESTART",
         {"/LOG=/tmp/un install.log", "/NORESTART"}},
        {"\"/opt/Kestrelux/unins000\"", "/opt/Kestrelux/unins000", "", {}},
        {"/opt/Kestrelux/unins000 /SILENT", "/opt/Kestrelux/unins000 /SILENT", "", {}},
        {"\"/opt/Kestrelux/unins000 /SILENT", "", "", {}},
        {"", "", "", {}},
        {"\"\" /x", "", "/x", {"/x"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        const auto split = splitUninstallCommand(c.command);
        EXPECT_EQ(split.program, c.program);
        EXPECT_EQ(split.parameters, c.parameters);
        EXPECT_EQ(splitParameters(split.parameters), c.arguments);
    }
    // A quoted empty string counts as an argument; dropping it would shift the ones after it.
    EXPECT_EQ(splitParameters("a \"\" b"), (std::vector<std::string>{"a", "", "b"}));
    // A closing quote does not end an argument, only a blank does: "x y"z becomes x yz. Blanks at
    // either end add no empty arguments.
    EXPECT_EQ(splitParameters("  \"x y\"z  w "), (std::vector<std::string>{"x yz", "w"}));
}

// The steps share one store and build on each other, so their order matters: no key, a key without
// a command, the plain command, then the quiet one.
TEST(UninstallCommandTest, RegistryLookup) {
    os::RegistryStore store;
    EXPECT_EQ(readUninstallCommand(store).status, UninstallLookup::NoKey);
    store.setString("Software\\Other", "UninstallString", "/bin/other");
    EXPECT_EQ(readUninstallCommand(store).status, UninstallLookup::NoKey);
    // Any value makes the key exist, so the status moves from NoKey to NoCommand although there is
    // still nothing to run.
    store.setU32(kUninstallKey, "EstimatedSize", 100);
    EXPECT_EQ(readUninstallCommand(store).status, UninstallLookup::NoCommand);
    // Key names ignore letter case, as registry names do.
    std::string lowerKey = kUninstallKey;
    // The cast to unsigned char is needed because tolower is undefined for negative values, which
    // a plain char may hold.
    for (auto& ch : lowerKey)
        ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    store.setString(lowerKey, "UninstallString", "/opt/unins000");
    auto r = readUninstallCommand(store);
    EXPECT_EQ(r.status, UninstallLookup::Found);
    EXPECT_EQ(r.command, "/opt/unins000");
    // With both values present the quiet command wins over the UninstallString stored above.
    store.setString(kUninstallKey, "QuietUninstallString", "\"/opt/unins000\" /VERYSILENT");
    EXPECT_EQ(readUninstallCommand(store).command, "\"/opt/unins000\" /VERYSILENT");
    // A command longer than the installer's buffer is unreadable; the other value is used.
    store.setString(kUninstallKey, "QuietUninstallString", std::string(1024, 'x'));
    EXPECT_EQ(readUninstallCommand(store).command, "/opt/unins000");
    // One character less is accepted, so the limit is pinned from both sides: 1024 falls back to
    // the other value, 1023 is returned whole.
    store.setString(kUninstallKey, "QuietUninstallString", std::string(1023, 'x'));
    EXPECT_EQ(readUninstallCommand(store).command.size(), 1023u);
}

// Runs a real SettingsSection against the fakes. No registry file is written in SetUp, so a test
// that does not call writeRegistry starts with no uninstall key.
class UninstallFlowTest : public ::testing::Test {
protected:
    void SetUp() override {
        registryFile = user.root().path() / "machine-registry";
        // This variable is how the section finds the test's registry; it is never handed a store
        // directly.
        env = std::make_unique<kxtest::ScopedEnv>("KESTRELUX_MACHINE_REGISTRY", registryFile.string());
        section.setUninstallServices(&services, &prompts, &launcher);
    }
    // Fills a store and saves it to the file. Without the save the section would not see the
    // values, since it does not share this object.
    void writeRegistry(const std::function<void(os::RegistryStore&)>& fill) {
        os::RegistryStore store(registryFile);
        fill(store);
        ASSERT_TRUE(store.save());
    }
    // Goes through one click, question and answer. The first pump delivers the click, which JUCE
    // posts as a message, and the second delivers what the answer posted. Comparing with a running
    // count makes sure that each click asks exactly once, also when a test calls this in a loop.
    void askAndAnswer(bool ok) {
        section.uninstallButton().triggerClick();
        loop.pump();
        ASSERT_EQ(prompts.questions, ++questions);
        prompts.answer(ok);
        loop.pump();
    }

    // Members are destroyed in reverse order, so the section goes first, while the fakes it points
    // to and the message loop still exist, and the environment is restored before the user's
    // directory goes.
    kxtest::IsolatedUser user;
    std::filesystem::path registryFile;
    std::unique_ptr<kxtest::ScopedEnv> env;
    kxtest::JuceMessageLoop loop;
    FakeServices services;
    FakePrompts prompts;
    FakeLauncher launcher;
    SettingsSection section;
    int questions = 0;
};

TEST_F(UninstallFlowTest, MissingKeyOrCommandShowsTheirErrors) {
    askAndAnswer(true);
    ASSERT_EQ(prompts.errors.size(), 1u);
    EXPECT_EQ(prompts.errors[0].first, "Kestrelux");
    EXPECT_EQ(
        prompts.errors[0].second,
        juce::String::fromUTF8("Could not find Kestrelux's uninstaller on this computer.\nIt may have been "
                               "removed manually \xe2\x80\x94 please reinstall and try again."));
    // The key now exists but holds only a display name, which leads to the second message instead
    // of the first.
    writeRegistry([](os::RegistryStore& s) { s.setString(kUninstallKey, "DisplayName", "Kestrelux"); });
    askAndAnswer(true);
    ASSERT_EQ(prompts.errors.size(), 2u);
    EXPECT_EQ(prompts.errors[1].first, "Kestrelux");
    EXPECT_EQ(prompts.errors[1].second, "Could not read Kestrelux's uninstall command.");
    EXPECT_TRUE(launcher.starts.empty());
    EXPECT_EQ(services.quits, 0);
}

TEST_F(UninstallFlowTest, CancelDoesNothing) {
    writeRegistry(
        [](os::RegistryStore& s) { s.setString(kUninstallKey, "UninstallString", "/opt/unins000"); });
    askAndAnswer(false);
    // Waits a little so that a start or an error posted late would still be seen by the checks
    // below.
    loop.pumpFor(std::chrono::milliseconds(50));
    EXPECT_TRUE(prompts.errors.empty());
    EXPECT_TRUE(launcher.starts.empty());
    EXPECT_EQ(services.quits, 0);
}

// The tray quits only once the removal has run: not at the start (pkexec may still be asking for the
// password), not after a dismissed prompt, not after a failed removal (which says so).
TEST_F(UninstallFlowTest, TheTrayQuitsOnlyOnceTheRemovalHasRun) {
    const struct {
        const char* name;
        ElevatedOutcome::Kind kind;
        int code;
        // Whether quitAfterUninstall is expected; only a completed removal has it set.
        bool quits;
        const char* error; // empty: none
    } ends[] = {
        {"removed", ElevatedOutcome::Kind::Completed, 0, true, ""},
        {"prompt dismissed", ElevatedOutcome::Kind::Declined, 126, false, ""},
        {"no agent or not authorised", ElevatedOutcome::Kind::Refused, 127, false,
         "Kestrelux could not be removed: no administrator's rights were given. No password prompt could be "
         "shown, or this account may not administer the computer.\n\nTo remove Kestrelux, run this in a "
         "terminal:\n\n    sudo apt remove kestrelux"},
        {"removal failed", ElevatedOutcome::Kind::Failed, 2, false,
         "Kestrelux could not be removed: the uninstaller ended with code 2.\nTry again once no other "
         "installation or "
         "update is running."},
    };
    // Both commands are stored with different programs, so the path checked below also shows that
    // the quiet one was used.
    writeRegistry([](os::RegistryStore& s) {
        s.setString(kUninstallKey, "UninstallString", "/opt/unins000");
        s.setString(kUninstallKey, "QuietUninstallString",
                    "\"/opt/Kestrelux/unins000\" /VERYSILENT /LOG=\"/tmp/a b.log\"");
    });
    for (const auto& end : ends) {
        SCOPED_TRACE(end.name);
        // Errors and quits are reset for each row, but the recorded starts pile up, which is why
        // the checks look at the last one.
        prompts.errors.clear();
        services.uninstalledQuits = 0;
        askAndAnswer(true);
        ASSERT_FALSE(launcher.starts.empty());
        EXPECT_EQ(launcher.starts.back().first, "/opt/Kestrelux/unins000");
        EXPECT_EQ(launcher.starts.back().second,
                  (std::vector<std::string>{"/VERYSILENT", "/LOG=/tmp/a b.log"}));
        // The run is still open here, so this is the time in which a tray that quits too early
        // would be caught.
        loop.pumpFor(std::chrono::milliseconds(100));
        EXPECT_EQ(services.uninstalledQuits, 0) << "pkexec may still be asking for the password";
        launcher.end(end.kind, end.code);
        if (end.quits) {
            EXPECT_TRUE(loop.pumpUntil([&] { return services.uninstalledQuits == 1; }));
        } else {
            // Nothing marks the absence of a quit, so this branch waits a fixed time, while the
            // other one stops as soon as the quit arrives.
            loop.pumpFor(std::chrono::milliseconds(100));
            EXPECT_EQ(services.uninstalledQuits, 0);
        }
        EXPECT_EQ(services.quits, 0);
        if (*end.error == '\0') {
            EXPECT_TRUE(prompts.errors.empty());
        } else {
            ASSERT_EQ(prompts.errors.size(), 1u);
            EXPECT_EQ(prompts.errors[0].first, "Kestrelux");
            EXPECT_EQ(prompts.errors[0].second, end.error);
        }
    }
}

// A start the launcher turned down (a removal still running) adds nothing; no pkexec at all says how
// to remove the package from a terminal. The tray stays either way.
TEST_F(UninstallFlowTest, AStartThatCouldNotHappen) {
    writeRegistry(
        [](os::RegistryStore& s) { s.setString(kUninstallKey, "UninstallString", "/opt/unins000"); });
    const struct {
        const char* name;
        ElevatedLauncher::Start result;
        const char* error; // empty: none
    } rows[] = {
        {"not started", ElevatedLauncher::Start::NotStarted, ""},
        {"no pkexec", ElevatedLauncher::Start::NoPkexec,
         "Kestrelux cannot be removed from here: pkexec, which asks for the administrator's password, is "
         "not installed.\n\nTo remove Kestrelux, run this in a terminal:\n\n    sudo apt remove kestrelux"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        prompts.errors.clear();
        // Must be set before the click, because the fake reads it when start is called.
        launcher.result = row.result;
        askAndAnswer(true);
        loop.pumpFor(std::chrono::milliseconds(100));
        EXPECT_EQ(services.quits, 0);
        EXPECT_EQ(services.uninstalledQuits, 0);
        if (*row.error == '\0') {
            EXPECT_TRUE(prompts.errors.empty());
        } else {
            ASSERT_EQ(prompts.errors.size(), 1u);
            EXPECT_EQ(prompts.errors[0].first, "Kestrelux");
            EXPECT_EQ(prompts.errors[0].second, row.error);
        }
    }
    // Both rows reached the launcher, so the missing quits come from its result and not from a
    // start that was never tried.
    EXPECT_EQ(launcher.starts.size(), 2u);
}

TEST_F(UninstallFlowTest, AnAnswerAfterTheSectionIsGoneDoesNothing) {
    writeRegistry(
        [](os::RegistryStore& s) { s.setString(kUninstallKey, "UninstallString", "/opt/unins000"); });
    auto transient = std::make_unique<SettingsSection>();
    transient->setUninstallServices(&services, &prompts, &launcher);
    transient->runUninstaller();
    // The section is destroyed while its question is open, so the answer below calls a callback
    // whose owner is gone. FakePrompts::answer also fails if no question had been asked by then.
    transient.reset();
    prompts.answer(true);
    loop.pumpFor(std::chrono::milliseconds(50));
    EXPECT_TRUE(launcher.starts.empty());
    EXPECT_EQ(services.quits, 0);
}

TEST(ElevatedLauncherTest, FakePkexecGetsSeparateArguments) {
    kxtest::IsolatedUser user;
    const auto bin = user.root().path() / "bin";
    std::filesystem::create_directories(bin);
    const auto out = user.root().path() / "pkexec-args";
    {
        // The inner scope closes the script before it is run: the text has to be flushed, and
        // Linux refuses to execute a file that is still open for writing.
        std::ofstream script(bin / "pkexec");
        // Prints one argument per line into a temporary file and renames it at the end, so the
        // test, which waits for the final name, cannot read half an output.
        script << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > " << out.string()
               << ".tmp\nmv " << out.string() << ".tmp " << out.string() << "\n";
    }
    ::chmod((bin / "pkexec").c_str(), 0755);
    // The fake's directory comes first, so it is found before an installed pkexec; the system
    // directories stay because the script needs mv.
    kxtest::ScopedEnv path("PATH", bin.string() + ":/usr/bin:/bin");

    ElevatedLauncher launcher;
    EXPECT_EQ(launcher.start("/opt/Kes trelux/unins000",
                             {"/VERYSILENT", "/LOG=/tmp/a b.log", "$(touch /tmp/kx-x)", ""}, nullptr),
              ElevatedLauncher::Start::Started);
    ASSERT_TRUE(kxtest::waitFor([&] { return std::filesystem::exists(out); }, std::chrono::seconds(30)));
    // The $(touch ...) text arrives as written, which shows that no shell expanded it, and the
    // spaces have not split anything. The empty last argument gives the blank line at the end.
    EXPECT_EQ(readAll(out),
              "/opt/Kes trelux/unins000\n/VERYSILENT\n/LOG=/tmp/a b.log\n$(touch /tmp/kx-x)\n\n");
    EXPECT_EQ(launcher.start("", {"/x"}, nullptr), ElevatedLauncher::Start::NotStarted)
        << "no program, nothing started";
}

// A fake pkexec that waits until the test lets it end, then ends as the row says: its end reaches the
// caller once, on the launcher's thread, read as the outcome pkexec's exit codes mean.
TEST(ElevatedLauncherTest, PkexecsEndIsTheOutcome) {
    kxtest::IsolatedUser user;
    const auto bin = user.root().path() / "bin";
    std::filesystem::create_directories(bin);
    const auto release = user.root().path() / "release";
    {
        std::ofstream script(bin / "pkexec");
        // Polls for the release file, then uses its content as the exit code. The word kill makes
        // the script end itself with signal 9 instead, a death without an exit code.
        script << "#!/bin/sh\nwhile [ ! -e " << release.string() << " ]; do sleep 0.05; done\n"
               << "code=$(cat " << release.string() << ")\n"
               << "if [ \"$code\" = kill ]; then kill -9 $$; fi\nexit $code\n";
    }
    ::chmod((bin / "pkexec").c_str(), 0755);
    kxtest::ScopedEnv path("PATH", bin.string() + ":/usr/bin:/bin");

    // The first field is what gets written to the release file. For kill the expected code is 128
    // + 9 = 137, the way shells report a process ended by a signal.
    const struct {
        const char* release;
        ElevatedOutcome::Kind kind;
        int code;
    } rows[] = {
        {"0", ElevatedOutcome::Kind::Completed, 0},   {"126", ElevatedOutcome::Kind::Declined, 126},
        {"127", ElevatedOutcome::Kind::Refused, 127}, {"1", ElevatedOutcome::Kind::Failed, 1},
        {"2", ElevatedOutcome::Kind::Failed, 2},      {"kill", ElevatedOutcome::Kind::Failed, 128 + 9},
    };
    // One launcher serves all rows, so the test also shows that it can start again after each kind
    // of end.
    ElevatedLauncher launcher;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.release);
        // Without this the file of the row before would let the new script end at once, with the
        // old code.
        std::filesystem::remove(release);
        // The callback adds to ends on another thread, so each access to the vector takes this
        // lock.
        std::mutex m;
        std::vector<ElevatedOutcome> ends;
        ASSERT_EQ(launcher.start("/usr/bin/dpkg", {"--remove", "kestrelux"},
                                 [&](ElevatedOutcome o) {
                                     std::lock_guard lock(m);
                                     ends.push_back(o);
                                 }),
                  ElevatedLauncher::Start::Started);
        // The release file does not exist yet, so the script is surely still waiting; that makes
        // both this check and the refused second start independent of timing.
        EXPECT_TRUE(launcher.running());
        EXPECT_EQ(launcher.start("/usr/bin/dpkg", {}, nullptr), ElevatedLauncher::Start::NotStarted)
            << "one run at a time";
        kxtest::writeFile(release, row.release);
        ASSERT_TRUE(kxtest::waitFor(
            [&] {
                std::lock_guard lock(m);
                return !ends.empty();
            },
            std::chrono::seconds(30)));
        // The callback may arrive before the launcher counts as idle, and the next row's start
        // would then be refused, so the loop waits for both.
        ASSERT_TRUE(kxtest::waitFor([&] { return !launcher.running(); }));
        std::lock_guard lock(m);
        ASSERT_EQ(ends.size(), 1u);
        EXPECT_EQ(ends[0].kind, row.kind);
        EXPECT_EQ(ends[0].exitCode, row.code);
    }
}

TEST(ElevatedLauncherTest, NoPkexecIsAFailedStart) {
    kxtest::IsolatedUser user;
    // PATH names only a directory that is not created, so there is no pkexec to be found,
    // installed or fake.
    kxtest::ScopedEnv path("PATH", (user.root().path() / "empty").string());
    ElevatedLauncher launcher;
    EXPECT_EQ(launcher.start("/opt/unins000", {}, nullptr), ElevatedLauncher::Start::NoPkexec);
    // Each argument keeps its own element behind pkexec and the program; nothing is joined into
    // one string that would need quoting.
    EXPECT_EQ(ElevatedLauncher::commandLine("/p", {"a", "b"}),
              (std::vector<std::string>{"pkexec", "/p", "a", "b"}));
}
