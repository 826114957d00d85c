// KestreluxDriverInstall, the real program (run as root by an installer), against what a user or a
// neighbour can plant: INFs that expand into gigabytes or take minutes to join, a device store of
// another user, an unusable test root, and installs run in parallel. Each row runs the program with
// bounded memory and processor time (prlimit) and prints how it ended, the time, the peak memory and
// what it said; the store is checked afterwards.

#include "base/os/Files.h"
#include "platform/devinst/Store.h"
#include "tests/support/BoundedProcess.h"
#include "tests/support/TestSupport.h"

#include <functional>
#include <gtest/gtest.h>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

using namespace kestrelux::devinst;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

const std::string kProgram = kxtest::binPath("KestreluxDriverInstall");
const fs::path kDeliveredInf = fs::path(KX_BIN_DIR) / "kestrelux.inf";
constexpr unsigned kOtherUid = 65534;

// Memory and time an install may take: far more than a sound one needs (a few MiB, milliseconds).
kxtest::Bounds installBounds() {
    kxtest::Bounds b;
    b.addressSpaceBytes = std::size_t{1} << 30;
    b.cpuSeconds = 20;
    return b;
}

std::string P(const std::string& text) {
    return "[KestreluxDriverInstall] " + text;
}

// The delivered INF with `extra` appended (new sections at its end).
std::string deliveredWith(const std::string& extra) {
    std::string text = kxtest::readFile(kDeliveredInf);
    if (!text.empty() && text.back() != '\n')
        text += '\n';
    return text + extra;
}

// [Strings] value of 4000 characters, and lines of %X% fields that each expand to it: `bytes` of INF.
std::string tokenBomb(std::size_t bytes) {
    std::string extra = "[Strings]\nX=\"" + std::string(4000, 'x') + "\"\n[Bomb]\n";
    std::string line = "K=%X%";
    while (line.size() + 4 < 4000)
        line += ",%X%";
    line += '\n';
    const std::size_t base = deliveredWith("").size();
    while (base + extra.size() + line.size() <= bytes)
        extra += line;
    return deliveredWith(extra);
}

// A long logical line followed by continuations that add nothing, up to `bytes`.
std::string continuations(std::size_t bytes) {
    std::string extra = "[Filler]\nLong = " + std::string(3900, 'a') + " \\\n";
    std::string text = deliveredWith(extra);
    text.reserve(bytes);
    while (text.size() + 2 < bytes)
        text += "\\\n";
    text += "\n";
    return text;
}

struct ProgramRun {
    kxtest::BoundedProcess::Outcome outcome;
    std::vector<std::string> out; // standard output and error, line by line
};

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t nl = text.find('\n', start);
        out.push_back(text.substr(start, nl == std::string::npos ? std::string::npos : nl - start));
        if (nl == std::string::npos)
            break;
        start = nl + 1;
    }
    return out;
}

ProgramRun run(const std::vector<std::string>& args,
               const std::map<std::string, std::optional<std::string>>& env, const fs::path& scratch,
               kxtest::Bounds bounds = installBounds()) {
    static int n = 0;
    const fs::path output = scratch / ("install-" + std::to_string(++n) + ".out");
    kxtest::BoundedProcess p(kProgram, args, env, output, bounds);
    ProgramRun r;
    r.outcome = p.wait(120s);
    r.out = lines(kxtest::readFile(output));
    return r;
}

std::string joined(const std::vector<std::string>& l) {
    std::string s;
    for (const auto& x : l)
        s += (s.empty() ? "" : " / ") + x;
    return s.substr(0, 160);
}

struct InstallRow {
    const char* name;
    // Prepares the machine; returns the INF to install (or a reason to skip, starting with "skip: ").
    std::function<std::string(const fs::path& dir, const fs::path& root)> prepare;
    std::string outcome;           // "exit 0", "exit 1"
    std::vector<std::string> says; // the program's whole output
    std::size_t devices;           // root\Kestrelux devices in the store afterwards
    bool storeWritten;             // whether anything was written into the store folder
};

void PrintTo(const InstallRow& r, std::ostream* os) {
    *os << r.name;
}

std::vector<InstallRow> installRows() {
    return {
        {"InfOfTokensExpandingToGigabytes",
         [](const fs::path& dir, const fs::path&) {
             kxtest::writeFile(dir / "bomb.inf", tokenBomb(4u << 20));
             return (dir / "bomb.inf").string();
         },
         "exit 1",
         {P("SetupDiGetINFClass failed (error 3758096387 / 0xE0000003)")},
         0,
         true},
        {"SmallInfOfTokensExpandingToHundredsOfMiB",
         [](const fs::path& dir, const fs::path&) {
             kxtest::writeFile(dir / "bomb.inf", tokenBomb(80 * 1024));
             return (dir / "bomb.inf").string();
         },
         "exit 1",
         {P("SetupDiGetINFClass failed (error 3758096387 / 0xE0000003)")},
         0,
         true},
        {"FourMiBOfContinuations",
         [](const fs::path& dir, const fs::path&) {
             kxtest::writeFile(dir / "joined.inf", continuations(4u << 20));
             return (dir / "joined.inf").string();
         },
         "exit 0",
         {P("created root devnode root\\Kestrelux"), P("driver installed")},
         1,
         true},
        {"StoreFolderOfAnotherUser",
         [](const fs::path& dir, const fs::path& root) -> std::string {
             if (::geteuid() != 0)
                 return "skip: giving a folder to another user needs root";
             fs::create_directory(root);
             fs::permissions(root, fs::perms(0755));
             if (::chown(root.c_str(), kOtherUid, kOtherUid) != 0)
                 return "skip: chown failed";
             fs::copy_file(kDeliveredInf, dir / "kestrelux.inf");
             return (dir / "kestrelux.inf").string();
         },
         "exit 1",
         {P("the device store {root} cannot be used: {root} belongs to another user (uid 65534)")},
         0,
         false},
    };
}

class HostileInstall : public ::testing::TestWithParam<InstallRow> {};

} // namespace

TEST_P(HostileInstall, Row) {
    const InstallRow& row = GetParam();
    kxtest::IsolatedUser user;
    const fs::path dir = user.root() / "inf";
    const fs::path root = user.root() / "devices";
    fs::create_directories(dir);
    const std::string inf = row.prepare(dir, root);
    if (inf.rfind("skip: ", 0) == 0)
        GTEST_SKIP() << inf.substr(6);

    const ProgramRun r =
        run({"install", inf}, {{"KESTRELUX_DEVSIM_ROOT", root.string()}}, user.root().path());
    std::vector<std::string> says;
    for (std::string l : row.says) {
        for (auto at = l.find("{root}"); at != std::string::npos; at = l.find("{root}")) {
            l.replace(at, 6, root.string());
        }
        says.push_back(l);
    }
    EXPECT_EQ(r.outcome.describe(), row.outcome);
    EXPECT_EQ(r.out, says);
    std::set<std::string> written;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(root, ec))
        written.insert(e.path().filename().string());
    if (!row.storeWritten) {
        EXPECT_TRUE(written.empty()) << "the program wrote into the store folder";
    }
    const auto state = store::load(root);
    std::size_t devices = 0;
    if (state) {
        for (const auto& n : state->nodes)
            devices += n.hasHardwareId("root\\Kestrelux") ? 1 : 0;
    }
    EXPECT_EQ(devices, row.devices);
    kxtest::printRow("installer", row.name, r.outcome.describe(), r.outcome.seconds, r.outcome.peakKiB,
                     joined(r.out));
}

INSTANTIATE_TEST_SUITE_P(Table, HostileInstall, ::testing::ValuesIn(installRows()),
                         [](const ::testing::TestParamInfo<InstallRow>& p) {
                             return std::string(p.param.name);
                         });

// A test root that is set but cannot serve is an error naming it: the program neither falls back to
// the machine's store nor writes anything anywhere (it runs unprivileged here, so that a fallback
// would show as the machine store's rights message instead of touching it).
TEST(HostileInstallRoot, AnUnusableTestRootIsAnErrorAndNothingIsWritten) {
    kxtest::IsolatedUser user;
    const fs::path scratch = user.root() / "cwd";
    fs::create_directories(scratch);
    fs::permissions(user.root().path(), fs::perms(0755));
    fs::permissions(scratch, fs::perms(0777));
    kxtest::writeFile(user.root() / "a-file", "x");
    fs::permissions(user.root() / "a-file", fs::perms(0644));
    fs::copy_file(kDeliveredInf, user.root() / "kestrelux.inf");
    fs::permissions(user.root() / "kestrelux.inf", fs::perms(0644));
    kxtest::Bounds bounds = installBounds();
    bounds.workingDirectory = scratch;
    if (::geteuid() == 0)
        bounds.asUser = kOtherUid;
    const auto machineBefore = kestrelux::os::fileStamp(store::stateFile(kMachineStoreRoot));
    const bool machineExisted = fs::exists(kMachineStoreRoot);
    const struct {
        const char* name;
        std::string value;
        std::string says;
    } cases[] = {
        {"Relative", "devices", "KESTRELUX_DEVSIM_ROOT must be an absolute path (it is \"devices\")"},
        {"MissingParent", (user.root() / "none" / "devices").string(),
         "KESTRELUX_DEVSIM_ROOT (" + (user.root() / "none" / "devices").string() + "): its folder " +
             (user.root() / "none").string() + " does not exist"},
        {"AFile", (user.root() / "a-file").string(),
         "KESTRELUX_DEVSIM_ROOT (" + (user.root() / "a-file").string() + ") is not a folder"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{"install", (user.root() / "kestrelux.inf").string()},
              std::vector<std::string>{"remove"}}) {
            const ProgramRun r = run(args, {{"KESTRELUX_DEVSIM_ROOT", c.value}}, user.root().path(), bounds);
            EXPECT_EQ(r.outcome.describe(), "exit 1");
            EXPECT_EQ(r.out, std::vector<std::string>{P(c.says)});
            EXPECT_TRUE(fs::is_empty(scratch)) << "written into the working folder";
            EXPECT_EQ(kxtest::readFile(user.root() / "a-file"), "x");
            kxtest::printRow("installer", std::string("DevsimRoot") + c.name + " " + args[0],
                             r.outcome.describe(), r.outcome.seconds, r.outcome.peakKiB, joined(r.out));
        }
    }
    EXPECT_FALSE(fs::exists(user.root() / "none"));
    EXPECT_EQ(fs::exists(kMachineStoreRoot), machineExisted);
    EXPECT_EQ(kestrelux::os::fileStamp(store::stateFile(kMachineStoreRoot)), machineBefore);
}

// Installs started together on a machine without the device make one device, every time: the look
// for the device and its creation happen under the store's lock. (Three at once left two devices in
// a few of fifty rounds; five make the race likelier, so a store without the lock fails every run.)
TEST(HostileInstallParallel, InstallsStartedTogetherMakeOneDevice) {
    kxtest::IsolatedUser user;
    fs::copy_file(kDeliveredInf, user.root() / "kestrelux.inf");
    constexpr int kRounds = 50;
    constexpr int kAtOnce = 5;
    int oneDevice = 0;
    double longest = 0;
    long peak = 0;
    for (int round = 0; round < kRounds; ++round) {
        const fs::path root = user.root() / ("devices-" + std::to_string(round));
        std::vector<std::unique_ptr<kxtest::BoundedProcess>> installs;
        for (int i = 0; i < kAtOnce; ++i) {
            installs.push_back(std::make_unique<kxtest::BoundedProcess>(
                kProgram, std::vector<std::string>{"install", (user.root() / "kestrelux.inf").string()},
                std::map<std::string, std::optional<std::string>>{{"KESTRELUX_DEVSIM_ROOT", root.string()}},
                user.root() / "parallel.out", installBounds()));
        }
        for (auto& p : installs) {
            const auto o = p->wait(60s);
            EXPECT_EQ(o.describe(), "exit 0");
            longest = std::max(longest, o.seconds);
            peak = std::max(peak, o.peakKiB);
        }
        const auto state = store::load(root);
        ASSERT_TRUE(state);
        std::size_t devices = 0;
        for (const auto& n : state->nodes)
            devices += n.hasHardwareId("root\\Kestrelux") ? 1 : 0;
        EXPECT_EQ(devices, 1u) << "round " << round;
        oneDevice += devices == 1 ? 1 : 0;
    }
    kxtest::printRow(
        "installer", std::to_string(kAtOnce) + " installs at once x" + std::to_string(kRounds) + " rounds",
        "exit 0 (each)", longest, peak,
        std::to_string(oneDevice) + " of " + std::to_string(kRounds) + " rounds left one device");
}
