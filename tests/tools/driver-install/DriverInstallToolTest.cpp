// KestreluxDriverInstall, the real program, against device stores in temporary roots: exit codes,
// every line on both streams, and the store afterwards.

#include "base/os/Files.h"
#include "platform/devinst/Setup.h"
#include "platform/devinst/Store.h"
#include "platform/devinst/Text.h"
#include "tests/support/TestSupport.h"

#include <csignal>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <iostream>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

// POSIX leaves this declaration to the program; runProgram walks the array to build the child's
// environment.
extern char** environ;

using namespace kestrelux::devinst;
namespace fs = std::filesystem;

namespace {

const std::string kProgram = kxtest::binPath("KestreluxDriverInstall");
const fs::path kDeliveredInf = fs::path(KX_BIN_DIR) / "kestrelux.inf";

// Messages on both streams carry this prefix. The usage lines do not, so kUsage is compared as it
// stands.
std::string P(const std::string& text) {
    return "[KestreluxDriverInstall] " + text;
}

const std::vector<std::string> kUsage = {
    "Kestrelux Input driver install helper",
    "Usage:", "  KestreluxDriverInstall.exe install <path\\kestrelux.inf> [--force]",
    "  KestreluxDriverInstall.exe remove"};

// Splits a stream at its line breaks and marks a last line that has none, so a missing break fails
// the comparison. "a\nb" gives "a" and "b<no line break>", "a\n" gives just "a", and an empty
// stream gives no lines.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start < text.size()) {
        const size_t nl = text.find('\n', start);
        if (nl == std::string::npos) {
            out.push_back(text.substr(start) + "<no line break>");
            break;
        }
        out.push_back(text.substr(start, nl - start));
        start = nl + 1;
    }
    return out;
}

// The code stays -1 when the program could not be started, and is 128 plus the signal number when
// a signal ended it.
struct Result {
    int code = -1;
    std::vector<std::string> out;
    std::vector<std::string> err;
};

// Runs `command` with the test's environment minus `unset`, plus `env`; both streams to files.
Result runProgram(const std::vector<std::string>& command, const std::map<std::string, std::string>& env,
                  const std::set<std::string>& unset, const fs::path& scratch) {
    // Numbers the output files so that steps sharing one scratch folder do not overwrite each
    // other. The first name increments the counter and the second reuses it: out-1 goes with
    // err-1.
    static int runs = 0;
    const fs::path outFile = scratch / ("out-" + std::to_string(++runs));
    const fs::path errFile = scratch / ("err-" + std::to_string(runs));
    std::vector<std::string> envStore;
    for (char** e = environ; *e; ++e) {
        const std::string entry(*e);
        const std::string name = entry.substr(0, entry.find('='));
        // Names set in `env` are dropped here and appended below. Keeping the inherited entry as
        // well would put the name in the block twice, and the child might read the old value.
        if (!unset.count(name) && !env.count(name)) {
            envStore.push_back(entry);
        }
    }
    for (const auto& [k, v] : env) {
        envStore.push_back(k + "=" + v);
    }
    // The pointers are taken only once envStore is complete: a later push_back could move the
    // strings and leave them dangling. The same order is kept for argStore and argv.
    std::vector<char*> envp;
    for (auto& e : envStore) {
        envp.push_back(e.data());
    }
    // posix_spawn finds the end of both arrays by their null pointer.
    envp.push_back(nullptr);
    std::vector<std::string> argStore = command;
    std::vector<char*> argv;
    for (auto& a : argStore) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);

    // The child opens the files as its descriptors 1 and 2 before the program starts. With files
    // there is no pipe to drain, so a program that prints a lot cannot block while the test only
    // polls for its end.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = -1;
    // posix_spawn does not search PATH, so command[0] has to be a path. It returns the error
    // number itself rather than setting errno.
    const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    Result r;
    if (rc != 0) {
        // ADD_FAILURE records the failure and carries on; the ASSERT macros cannot be used in a
        // function that returns a value.
        ADD_FAILURE() << "cannot start " << argv[0];
        return r;
    }
    int status = 0;
    // WNOHANG makes waitpid return 0 while the child runs and its pid once it has ended, so the
    // wait can be given a limit of 60 seconds.
    const bool done =
        kxtest::waitFor([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, std::chrono::seconds(60));
    if (!done) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        // By now the child has been killed and then reaped by a blocking waitpid, so no zombie is
        // left and `status` is valid for the decoding below: SIGKILL gives 128 + 9 = 137.
        ADD_FAILURE() << "the program did not end";
    }
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    r.out = lines(kxtest::readFile(outFile));
    r.err = lines(kxtest::readFile(errFile));
    return r;
}

// One temporary machine: a store root, the delivered INF and its variants in a folder of their own.
class Machine {
public:
    // Prepares only the INF folder. The store root is not created here, because several rows check
    // afterwards that it still does not exist.
    Machine() {
        fs::create_directories(infDir());
        fs::copy_file(kDeliveredInf, inf());
        // The text to replace must match the delivered INF to the space. When its DriverVer line
        // changes, these two calls and the versions expected in the rows have to change with it.
        writeVariant("old.inf", "DriverVer   = 12/16/2026,1.3.2.0", "DriverVer   = 11/01/2026,1.3.1.0");
        writeVariant("no-driverver.inf", "DriverVer   = 12/16/2026,1.3.2.0", "");
    }

    fs::path root() const { return user_.root() / "devices"; }
    fs::path infDir() const { return user_.root() / "inf"; }
    fs::path inf() const { return infDir() / "kestrelux.inf"; }
    fs::path scratch() const { return user_.root().path(); }

    // Replaces {inf}, {dir} and {other} (another INF of infDir()) in a text.
    std::string expand(std::string text) const {
        const std::pair<std::string, std::string> subst[] = {{"{inf}", inf().string()},
                                                             {"{dir}", infDir().string()}};
        for (const auto& [from, to] : subst) {
            // The search goes on behind the inserted path, so text that came from a replacement is
            // not expanded again and the loop ends even if a path contained a placeholder.
            for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
                text.replace(at, from.size(), to);
            }
        }
        return text;
    }

    // Runs the program against this machine's store. Placeholders in the arguments are expanded
    // first and the program's path is then put in front as argv[0]. An empty `faults` means that
    // the variable is not set at all.
    Result run(std::vector<std::string> args, const std::string& faults = "") const {
        for (auto& a : args) {
            a = expand(a);
        }
        args.insert(args.begin(), kProgram);
        std::map<std::string, std::string> env{{"KESTRELUX_DEVSIM_ROOT", root().string()}};
        if (!faults.empty()) {
            env["KESTRELUX_DEVSIM_FAULTS"] = faults;
        }
        // Unsetting the fault variable keeps a plan from the tester's own environment out of runs
        // that ask for none.
        return runProgram(args, env, {"KESTRELUX_DEVSIM_FAULTS"}, scratch());
    }

    // Prepares a store with the real program instead of writing nodes by hand. The assertion
    // leaves only this function; the test body notices it through ASSERT_NO_FATAL_FAILURE around
    // prepare.
    void install(const std::string& which = "{inf}") const {
        const Result r = run({"install", which});
        ASSERT_EQ(r.code, 0) << (r.err.empty() ? "" : r.err[0]);
    }
    // Changes the store directly, for states that the program's own commands do not produce, such
    // as a device that is not present.
    void edit(const std::function<void(StoreState&)>& change) const {
        ASSERT_TRUE(store::update(root(), [&](StoreState& s, uint32_t*) {
            change(s);
            return true;
        }));
    }
    // A store that cannot be loaded turns into generation 999999, so a check of the generation
    // does not mistake it for a fresh store.
    StoreState state() const { return store::load(root()).value_or(StoreState{999999, {}, {}}); }
    // The raw bytes let a row show that the file was not rewritten, which comparing parsed states
    // could miss.
    std::string storeText() const { return kxtest::readFile(store::stateFile(root())); }

private:
    void writeVariant(const std::string& name, const std::string& from, const std::string& to) {
        std::string text = kxtest::readFile(kDeliveredInf);
        // If `from` is not in the text, find returns npos and replace throws std::out_of_range, so
        // a variant cannot silently end up equal to the delivered INF.
        text.replace(text.find(from), from.size(), to);
        kxtest::writeFile(infDir() / name, text);
    }

    // Owns the temporary tree in which the store, the INF folder and the output files all live.
    kxtest::IsolatedUser user_;
};

// One run of the program and all it must produce. Arguments and expected lines may hold {inf} and
// {dir}, since the temporary paths are not known when the table is built.
struct Step {
    std::vector<std::string> args;
    std::string faults;
    int code = 0;
    std::vector<std::string> out;
    std::vector<std::string> err;
};

// A scenario on one machine: the steps run in order against the same store, so a later step starts
// from what the earlier ones left. A null `prepare` means that the store starts untouched.
struct Row {
    std::string name;
    std::function<void(const Machine&)> prepare;
    std::vector<Step> steps;
    // The store before the steps (with its file's bytes) and after them.
    std::function<void(const Machine&, const StoreState& before, const std::string& beforeText,
                       const StoreState& after)>
        check;
};

// Expects exactly one device, present, started and bound to our driver. The two ASSERTs come
// before the accesses that need them: nodes[0] needs a node and n.driver-> needs a driver.
void expectOneStartedNode(const StoreState& s, const std::string& version = "1.3.2.0") {
    ASSERT_EQ(s.nodes.size(), 1u);
    const DeviceNode& n = s.nodes[0];
    EXPECT_EQ(n.instanceId, "ROOT\\MEDIA\\0000");
    EXPECT_TRUE(n.present);
    EXPECT_TRUE(n.started());
    EXPECT_EQ(n.hardwareIdList(), std::vector<std::string>{"root\\Kestrelux"});
    ASSERT_TRUE(n.driver);
    EXPECT_EQ(n.driver->version, version);
    EXPECT_EQ(n.driver->service, "KestreluxDriver");
    EXPECT_EQ(n.driver->friendlyName, "Kestrelux Input");
}

const std::string kCreated = P("created root devnode root\\Kestrelux");
const std::string kInstalled = P("driver installed");

void markNotPresent(const Machine& m) {
    // at() throws when there is no node, so a failed preparation shows up instead of touching
    // memory out of range.
    m.edit([](StoreState& s) { s.nodes.at(0).present = false; });
}

// Each row gives its name, preparation, steps and final check; a step lists arguments, faults,
// exit code, stdout and stderr. The names become test names, so they must be unique and consist of
// letters, digits or underscores.
std::vector<Row> rows() {
    return {
        {"SameVersionStartedIsNothingToDo",
         [](const Machine& m) { m.install(); },
         {{{"install", "{inf}"},
           "",
           0,
           {P("driver 1.3.2.0 already installed and started - nothing to do (no reboot)")},
           {}}},
         [](const Machine& m, const StoreState& before, const std::string& text, const StoreState& after) {
             EXPECT_EQ(m.storeText(), text); // not even rewritten
             EXPECT_EQ(after.generation, before.generation);
         }},
        {"ForceUpdatesTheRunningDriver",
         [](const Machine& m) { m.install(); },
         {{{"install", "{inf}", "--force"},
           "",
           0,
           {P("devnode present (installed=1.3.2.0, shipping=1.3.2.0, healthy=1, force=1) - updating"),
            kInstalled},
           {}}},
         [](const Machine&, const StoreState& before, const std::string&, const StoreState& after) {
             expectOneStartedNode(after);
             // Updating a bound device is a single store change, whereas creating one takes two.
             EXPECT_EQ(after.generation, before.generation + 1);
         }},
        {"CommandsAndOptionInAnyCaseExtraArgumentsIgnored",
         [](const Machine& m) { m.install(); },
         {{{"INSTALL", "{inf}", "extra", "--FORCE"},
           "",
           0,
           {P("devnode present (installed=1.3.2.0, shipping=1.3.2.0, healthy=1, force=1) - updating"),
            kInstalled},
           {}},
          {{"ReMoVe", "extra"}, "", 0, {P("removed 1 devnode(s), 0 failure(s)")}, {}}},
         [](const Machine&, const StoreState&, const std::string&, const StoreState& after) {
             // The first step updates the installed device and the second removes it, so an empty
             // store shows that both spellings were understood.
             EXPECT_TRUE(after.nodes.empty());
         }},
        {"OtherVersionIsUpdatedInPlace",
         [](const Machine& m) { m.install("{dir}/old.inf"); },
         {{{"install", "{inf}"},
           "",
           0,
           {P("devnode present (installed=1.3.1.0, shipping=1.3.2.0, healthy=1, force=0) - updating"),
            kInstalled},
           {}}},
         [](const Machine&, const StoreState&, const std::string&, const StoreState& after) {
             expectOneStartedNode(after);
             // The old package stays beside the new one. It was installed first and holds
             // oem0.inf, so the device now points at oem1.inf.
             EXPECT_EQ(after.packages.size(), 2u);
             EXPECT_EQ(after.nodes[0].driver->infName, "oem1.inf");
         }},
        {"DeviceWithAProblemIsUpdatedInPlace",
         [](const Machine& m) {
             m.install();
             m.edit([](StoreState& s) {
                 // The installed version equals the shipped one, so only the bad health makes the
                 // program go on to the update.
                 s.nodes.at(0).problem = problem::FailedStart;
                 s.nodes.at(0).status = dn::RootEnumerated | dn::HasProblem;
             });
         },
         {{{"install", "{inf}"},
           "",
           0,
           {P("devnode present (installed=1.3.2.0, shipping=1.3.2.0, healthy=0, force=0) - updating"),
            kInstalled},
           {}}},
         [](const Machine&, const StoreState&, const std::string&, const StoreState& after) {
             expectOneStartedNode(after);
             // Installing the same INF again reuses its package instead of adding a second.
             EXPECT_EQ(after.packages.size(), 1u);
         }},
        {"NoDeviceCreatesOneAndInstalls",
         nullptr,
         {{{"install", "{inf}"}, "", 0, {kCreated, kInstalled}, {}}},
         [](const Machine& m, const StoreState&, const std::string&, const StoreState& after) {
             expectOneStartedNode(after);
             EXPECT_EQ(after.nodes[0].className, "MEDIA");
             ASSERT_EQ(after.packages.size(), 1u);
             EXPECT_EQ(after.packages[0].publishedName, "oem0.inf");
             // The package remembers the full path it was installed from, not just the file name.
             EXPECT_EQ(after.packages[0].originalPath, m.inf().string());
             EXPECT_EQ(after.generation, 2u); // registered, then the driver bound
         }},
        {"Utf16InfInstallsAlike",
         [](const Machine& m) {
             // The byte order mark FF FE for little-endian UTF-16; the text follows with the low
             // byte of each unit first. The second step installs the delivered file and finds
             // nothing to do, so the version was read correctly from this encoding.
             std::string utf16 = "\xFF\xFE";
             for (uint8_t b : utf16leBytes(*utf8ToUtf16(kxtest::readFile(m.inf())))) {
                 utf16 += static_cast<char>(b);
             }
             kxtest::writeFile(m.infDir() / "utf16.inf", utf16);
         },
         {{{"install", "{dir}/utf16.inf"}, "", 0, {kCreated, kInstalled}, {}},
          {{"install", "{inf}"},
           "",
           0,
           {P("driver 1.3.2.0 already installed and started - nothing to do (no reboot)")},
           {}}},
         [](const Machine&, const StoreState&, const std::string&, const StoreState& after) {
             expectOneStartedNode(after);
         }},
        {"NonPresentDeviceGetsASecondAndRemoveTakesBoth",
         [](const Machine& m) {
             // The device is installed and then hidden. Install looks only at present devices and
             // creates another, while remove also takes those that are not present, hence the
             // count of 2.
             m.install();
             markNotPresent(m);
         },
         {{{"install", "{inf}"}, "", 0, {kCreated, kInstalled}, {}},
          {{"remove"}, "", 0, {P("removed 2 devnode(s), 0 failure(s)")}, {}}},
         [](const Machine&, const StoreState&, const std::string&, const StoreState& after) {
             EXPECT_TRUE(after.nodes.empty());
             EXPECT_EQ(after.packages.size(), 1u); // removing devices leaves the driver package
         }},
        {"MissingInfNamesItsFullPath",
         nullptr,
         {{{"install", "{dir}/../inf/./missing.inf"}, "", 1, {}, {P("INF not found: {dir}/missing.inf")}},
          {{"install", "{dir}/Gerät für Aufnahmen/kestrelux.inf"},
           "",
           1,
           {},
           {P("INF not found: {dir}/Gerät für Aufnahmen/kestrelux.inf")}}},
         [](const Machine& m, const StoreState&, const std::string&, const StoreState&) {
             // The message shows the resolved path: {dir}/../inf/./missing.inf is printed as
             // {dir}/missing.inf.
             EXPECT_FALSE(fs::exists(m.root())); // nothing created
         }},
        {"NonAsciiPathInstallsAndPrintsAsUtf8",
         [](const Machine& m) {
             // The folder name has spaces as well as letters outside ASCII, so the path must
             // survive both as one argument.
             fs::create_directories(m.infDir() / "Gerät für Aufnahmen");
             fs::copy_file(m.inf(), m.infDir() / "Gerät für Aufnahmen" / "kestrelux.inf");
         },
         {{{"install", "{dir}/Gerät für Aufnahmen/kestrelux.inf"}, "", 0, {kCreated, kInstalled}, {}},
          {{"install", "{dir}/Gerät für Aufnahmen/kestrelux.inf"},
           "",
           0,
           {P("driver 1.3.2.0 already installed and started - nothing to do (no reboot)")},
           {}}},
         [](const Machine& m, const StoreState&, const std::string&, const StoreState& after) {
             expectOneStartedNode(after);
             ASSERT_EQ(after.packages.size(), 1u);
             // The stored path must equal the UTF-8 argument byte for byte, whatever conversions
             // it went through on the way.
             EXPECT_EQ(after.packages[0].originalPath, m.expand("{dir}/Gerät für Aufnahmen/kestrelux.inf"));
         }},
        {"PathLongerThanItsBufferFails",
         nullptr,
         {{{"install", "{dir}/" + std::string(300, 'p') + "/kestrelux.inf"},
           "",
           1,
           {},
           {P("GetFullPathName failed (error 206 / 0x000000CE)")}},
          {{"install", ""}, "", 1, {}, {P("GetFullPathName failed (error 123 / 0x0000007B)")}}},
         [](const Machine& m, const StoreState&, const std::string&, const StoreState&) {
             // The path is resolved before the store is opened, so a failure there leaves no store
             // behind.
             EXPECT_FALSE(fs::exists(m.root()));
         }},
        {"RestartIsAskedFor",
         nullptr,
         {{{"install", "{inf}"}, "restart", 2, {kCreated, P("driver installed (reboot required)")}, {}}},
         [](const Machine&, const StoreState&, const std::string&, const StoreState& after) {
             // Exit code 2 still means success: the driver is bound, and only the restart is
             // outstanding.
             expectOneStartedNode(after);
         }},
        {"FailingCreateStepNamesItsCode",
         nullptr,
         {{{"install", "{inf}"},
           "setDeviceRegistryProperty=31",
           1,
           {},
           {P("create+register devnode failed (error 31 / 0x0000001F)")}},
          {{"install", "{inf}"},
           "registerDevice=0xE000020B",
           1,
           {},
           {P("create+register devnode failed (error 3758096907 / 0xE000020B)")}},
          {{"install", "{inf}"},
           "createDeviceInfo=8",
           1,
           {},
           {P("create+register devnode failed (error 8 / 0x00000008)")}},
          {{"install", "{inf}"},
           "getInfClass=13",
           1,
           {},
           {P("SetupDiGetINFClass failed (error 13 / 0x0000000D)")}},
          {{"install", "{inf}"},
           "createDeviceInfoList=8",
           1,
           {},
           {P("SetupDiCreateDeviceInfoList failed (error 8 / 0x00000008)")}},
          {{"install", "{inf}"}, "", 0, {kCreated, kInstalled}, {}}},
         [](const Machine&, const StoreState&, const std::string&, const StoreState& after) {
             // The failing steps expect an empty stdout, so "created" is printed only after
             // registration has succeeded. The last step prints it again, which it would not do if
             // an earlier run had left a device.
             expectOneStartedNode(after); // the failed runs left nothing behind
         }},
        {"FailingDriverUpdateLeavesTheDeviceForTheNextRun",
         nullptr,
         {{{"install", "{inf}"},
           "updateDriver=5",
           1,
           {kCreated},
           {P("UpdateDriverForPlugAndPlayDevices failed (error 5 / 0x00000005)")}},
          {{"install", "{inf}"},
           "",
           0,
           {P("devnode present (installed=unknown, shipping=1.3.2.0, healthy=0, force=0) - updating"),
            kInstalled},
           {}}},
         [](const Machine&, const StoreState&, const std::string&, const StoreState& after) {
             // The first run had registered the device but bound no driver, hence
             // installed=unknown and healthy=0. The second run updates that device instead of
             // creating another, so one node is left.
             expectOneStartedNode(after);
         }},
        {"InfWithoutDriverVerOnlyLosesTheShortcut",
         [](const Machine& m) { m.install(); },
         {{{"install", "{dir}/no-driverver.inf"},
           "",
           0,
           {P("devnode present (installed=1.3.2.0, shipping=unknown, healthy=1, force=0) - updating"),
            kInstalled},
           {}}},
         [](const Machine&, const StoreState&, const std::string&, const StoreState& after) {
             ASSERT_EQ(after.nodes.size(), 1u);
             // With no shipped version to compare, a healthy device is updated even without
             // --force, and the newly bound driver then has no version either.
             EXPECT_EQ(after.nodes[0].driver->version, "");
         }},
        {"RemoveWithNoDevice",
         nullptr,
         {{{"remove"}, "", 0, {P("removed 0 devnode(s), 0 failure(s)")}, {}}},
         [](const Machine&, const StoreState&, const std::string&, const StoreState& after) {
             EXPECT_TRUE(after.nodes.empty());
         }},
        {"FailingRemovalCountsAndFails",
         [](const Machine& m) {
             // Leaves two devices: the hidden 0000 and a second one that is present.
             m.install();
             markNotPresent(m);
             m.install();
         },
         {{{"remove"},
           "removeDevice=5@1",
           1,
           {P("removed 1 devnode(s), 1 failure(s)")},
           {P("DIF_REMOVE failed (error 5 / 0x00000005)")}},
          {{"remove"}, "getClassDevs=5", 1, {}, {P("SetupDiGetClassDevs failed (error 5 / 0x00000005)")}}},
         [](const Machine&, const StoreState&, const std::string&, const StoreState& after) {
             // The fault hits one of the two removals. The program carries on with the other
             // device, counts both results and exits with 1. The second step fails to get the
             // device list, so it prints no count and node 0000 survives.
             ASSERT_EQ(after.nodes.size(), 1u);
             EXPECT_EQ(after.nodes[0].instanceId, "ROOT\\MEDIA\\0000");
         }},
        {"HardwareIdsWithoutTerminatorsAreStillFound",
         [](const Machine& m) {
             // 1024 bytes: a filler id, then ours running to the end of the buffer unterminated.
             std::u16string wide(512 - 15, u'x');
             // 512 - 15 = 497 filler characters, this null and the 14 characters of our id make
             // 512 units, or 1024 bytes. The id thus ends exactly where the buffer does, and a
             // reader that relied on a terminator would run past it or miss the id.
             wide += u'\0';
             wide += u"root\\Kestrelux";
             m.edit([&](StoreState& s) {
                 DeviceNode n;
                 n.instanceId = "ROOT\\MEDIA\\0000";
                 n.className = "MEDIA";
                 // Neither started nor bound to a driver, which is why the first step reports
                 // healthy=0 and installed=unknown.
                 n.status = dn::RootEnumerated;
                 n.hardwareIds = utf16leBytes(wide);
                 s.nodes.push_back(n);
             });
         },
         {{{"install", "{inf}"},
           "",
           0,
           {P("devnode present (installed=unknown, shipping=1.3.2.0, healthy=0, force=0) - updating"),
            kInstalled},
           {}},
          {{"remove"}, "", 0, {P("removed 1 devnode(s), 0 failure(s)")}, {}}},
         [](const Machine&, const StoreState&, const std::string&, const StoreState& after) {
             EXPECT_TRUE(after.nodes.empty());
         }},
        {"BadCommandLinesPrintTheUsage",
         nullptr,
         {{{}, "", 1, {}, kUsage},
          {{"frobnicate", "{inf}"}, "", 1, {}, kUsage},
          {{"install"}, "", 1, {}, kUsage},
          {{"--force", "install", "{inf}"}, "", 1, {}, kUsage}},
         [](const Machine& m, const StoreState&, const std::string&, const StoreState&) {
             // The command has to be the first argument, so "--force install" is as wrong as an
             // unknown word. All of these are turned down before the store is touched.
             EXPECT_FALSE(fs::exists(m.root()));
         }},
        {"UnreadableFaultPlanIsAnError",
         nullptr,
         {{{"remove"}, "bogus", 1, {}, {P("KESTRELUX_DEVSIM_FAULTS: cannot read the fault \"bogus\"")}}},
         [](const Machine& m, const StoreState&, const std::string&, const StoreState&) {
             // The plan is read before the command runs, so even a removal stops here without
             // creating a store.
             EXPECT_FALSE(fs::exists(m.root()));
         }},
    };
}

// Rows print as their names in test listings.
void PrintTo(const Row& row, std::ostream* os) {
    *os << row.name;
}

class DriverInstallTool : public ::testing::TestWithParam<Row> {};

} // namespace

// Runs one row: prepare the machine, record its store, run each step and compare exit code and
// both streams, then hand the store from before and after to the row's own check.
TEST_P(DriverInstallTool, Run) {
    const Row& row = GetParam();
    Machine m;
    if (row.prepare) {
        // A failed ASSERT inside `prepare` leaves only the helper it is in. This wrapper stops the
        // test too, so the steps do not run on a half-prepared machine.
        ASSERT_NO_FATAL_FAILURE(row.prepare(m));
    }
    // Recorded after `prepare`, so that the check sees only what the steps changed.
    const StoreState before = m.state();
    const std::string beforeText = m.storeText();
    for (size_t i = 0; i < row.steps.size(); ++i) {
        const Step& step = row.steps[i];
        // Failures below name the step, counted from 1, and its faults; without this, rows with
        // several steps would not show which run went wrong.
        SCOPED_TRACE("step " + std::to_string(i + 1) +
                     (step.faults.empty() ? "" : " with faults " + step.faults));
        const Result r = m.run(step.args, step.faults);
        // EXPECT rather than ASSERT, so one failed run shows its code and both streams together
        // and the remaining steps still run.
        EXPECT_EQ(r.code, step.code);
        std::vector<std::string> out;
        std::vector<std::string> err;
        for (const auto& l : step.out) {
            out.push_back(m.expand(l));
        }
        for (const auto& l : step.err) {
            err.push_back(m.expand(l));
        }
        EXPECT_EQ(r.out, out);
        EXPECT_EQ(r.err, err);
    }
    if (row.check) {
        // The store is loaded again here, after the last step.
        row.check(m, before, beforeText, m.state());
    }
}

// Each row becomes a test of its own, such as Table/DriverInstallTool.Run/RemoveWithNoDevice, and
// can be picked with a filter.
INSTANTIATE_TEST_SUITE_P(Table, DriverInstallTool, ::testing::ValuesIn(rows()),
                         [](const ::testing::TestParamInfo<Row>& param) { return param.param.name; });

// The machine's store belongs to root: anyone else is told so and nothing is written.
TEST(DriverInstallToolRights, MachineStoreWithoutRootChangesNothing) {
    kxtest::IsolatedUser user;
    std::vector<std::string> prefix;
    // The refusal shows only for an ordinary user, so a test started as root runs the program
    // through setpriv.
    if (::geteuid() == 0) {
        if (!fs::exists("/usr/bin/setpriv")) {
            GTEST_SKIP() << "running as root and setpriv is missing: cannot run the program unprivileged";
        }
        // Clearing the supplementary groups matters too: they would otherwise keep giving access
        // after the user and group have changed.
        prefix = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    }
    // The computer running the test may or may not have a real store. The test therefore records
    // what is there and compares, rather than expecting it to be absent.
    const fs::path machineFile = store::stateFile(kMachineStoreRoot);
    const auto before = kestrelux::os::fileStamp(machineFile);
    const bool rootExisted = fs::exists(kMachineStoreRoot);
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"install", kDeliveredInf.string()}, std::vector<std::string>{"remove"}}) {
        // Here the store variable is unset instead of pointed at a temporary folder, which sends
        // the program to the machine's store. The fault plan is valid, so the missing rights are
        // the only reason to fail.
        std::vector<std::string> command = prefix;
        command.push_back(kProgram);
        command.insert(command.end(), args.begin(), args.end());
        // The scratch folder must take the unprivileged program's output files: they are opened
        // before the user changes, so the test's own tree serves.
        const Result r = runProgram(command, {{"KESTRELUX_DEVSIM_FAULTS", "restart"}},
                                    {"KESTRELUX_DEVSIM_ROOT"}, user.root().path());
        EXPECT_EQ(r.code, 1) << args[0];
        EXPECT_TRUE(r.out.empty()) << args[0];
        EXPECT_EQ(r.err,
                  std::vector<std::string>{P("administrator rights required: run as root to change the "
                                             "device store /var/lib/kestrelux/devices")})
            << args[0];
    }
    // A refused run must not even create the empty folder, which a look at the state file alone
    // would not show.
    EXPECT_EQ(fs::exists(kMachineStoreRoot), rootExisted);
    EXPECT_EQ(kestrelux::os::fileStamp(machineFile), before);
}

// A reader taking snapshots while another process installs and removes in a loop always sees a
// whole store: it parses, its stamp never goes back, and every bound device's package is there.
TEST(DriverInstallToolConcurrency, SnapshotsAreNeverTorn) {
    Machine m;
    // The writer starts its loop once the reader has its first snapshot, so the reader sees the
    // store before and after the loop at least.
    const fs::path go = m.scratch() / "go";
    // With sh -c the first operand after the script becomes $0, so $0 is the program, $1 the INF
    // and $2 the file to wait for. It runs 25 rounds of install and remove; exit code 1 or 2 tells
    // which command failed.
    const std::string script = "while [ ! -e \"$2\" ]; do sleep 0.01; done; i=0; while [ $i -lt 25 ]; do "
                               "\"$0\" install \"$1\" >/dev/null || exit 1; "
                               "\"$0\" remove >/dev/null || exit 2; i=$((i+1)); done";
    kxtest::ChildProcess writer("/bin/sh", {"-c", script, kProgram, m.inf().string(), go.string()},
                                {{"KESTRELUX_DEVSIM_ROOT", m.root().string()}});
    // Reads in this process while the writer's programs change the same root from outside.
    DeviceStore reader(m.root());
    uint64_t lastStamp = 0;
    std::set<uint64_t> stamps;
    std::set<size_t> nodeCounts;
    size_t snapshots = 0;
    // Returns nothing so that ASSERT can be used inside; each call is wrapped in
    // ASSERT_NO_FATAL_FAILURE because a fatal failure leaves only the lambda.
    auto takeSnapshot = [&] {
        uint32_t code = 0;
        const auto snap = reader.snapshot(&code);
        ASSERT_TRUE(snap) << "snapshot " << snapshots << " failed with " << code;
        ++snapshots;
        // Equal stamps are fine: the reader may look twice between two changes.
        EXPECT_GE(snap->changeStamp, lastStamp);
        lastStamp = snap->changeStamp;
        stamps.insert(snap->changeStamp);
        nodeCounts.insert(snap->nodes.size());
        for (const auto& n : snap->nodes) {
            EXPECT_EQ(n.hardwareIdList(), std::vector<std::string>{"root\\Kestrelux"});
            // A snapshot may fall between registering the device and binding its driver, so a
            // missing driver is allowed. The hardware id must already be there.
            if (n.driver) {
                EXPECT_EQ(n.driver->version, "1.3.2.0");
                // The file is looked up after the snapshot was taken, when the device may be gone
                // again. That still works because removing a device leaves its package in place.
                EXPECT_TRUE(fs::exists(store::driverStoreFolder(m.root()) / n.driver->infName));
            }
        }
    };
    // Taken before the writer may start, so it sees stamp 0 and no devices, which the checks at
    // the end rely on.
    ASSERT_NO_FATAL_FAILURE(takeSnapshot());
    kxtest::writeFile(go, "");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(100);
    while (writer.running()) {
        // Keeps a hanging writer from holding the test in this loop for ever.
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the writer did not finish";
        ASSERT_NO_FATAL_FAILURE(takeSnapshot());
    }
    // The last snapshot in the loop may come before the final removal; this one is taken after the
    // writer has ended, so lastStamp is the final stamp.
    ASSERT_NO_FATAL_FAILURE(takeSnapshot());
    EXPECT_EQ(writer.waitExit(std::chrono::seconds(60)), 0);
    // 25 rounds of three changes give 75. The sum holds because each removal leaves no device, so
    // each install has to register and bind a new one.
    EXPECT_EQ(lastStamp, 25u * 3u); // register, bind, remove
    EXPECT_TRUE(stamps.count(0));
    EXPECT_TRUE(nodeCounts.count(0));
    EXPECT_LE(nodeCounts.size(), 2u); // never more than the one device
    // How many states the reader catches depends on timing, so the number is printed and not
    // checked.
    std::cout << snapshots << " snapshots, " << stamps.size() << " states seen\n";
}
