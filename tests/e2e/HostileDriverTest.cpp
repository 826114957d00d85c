// KestreluxDriver, the real host of the virtual input device, against what a user, a neighbour or the
// audio server can plant: a FIFO or a link to /dev/zero as its stream-counts file, a device store
// others can write or another user owns, an unusable test root, and a module load the audio server
// refuses. Each row runs the host with bounded memory and processor time (prlimit) and prints how it
// ended (or that it serves), the time, the peak memory and what it logged.

#include "core/identity/NamedObjects.h"
#include "tests/support/BoundedProcess.h"
#include "tests/support/PulseServer.h"
#include "tests/support/TestSupport.h"

#include <csignal>
#include <functional>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

const std::string kInstall = kxtest::binPath("KestreluxDriverInstall");
const std::string kDriver = kxtest::binPath("KestreluxDriver");
const std::string kInf = kxtest::binPath("kestrelux.inf");
constexpr const char* kCounts = "com.kestrelux.driver.streams";
constexpr unsigned kOtherUid = 65534;

kxtest::Bounds hostBounds() {
    kxtest::Bounds b;
    b.addressSpaceBytes = std::size_t{2} << 30;
    b.cpuSeconds = 30;
    return b;
}

int countOf(const std::string& text, const std::string& needle) {
    int n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++n;
    return n;
}

// The last line of `text` that holds `needle` (cut for a table).
std::string lineWith(const std::string& text, const std::string& needle) {
    const auto at = text.rfind(needle);
    if (at == std::string::npos)
        return "";
    const auto start = text.rfind('\n', at);
    const auto end = text.find('\n', at);
    std::string line = text.substr(start == std::string::npos ? 0 : start + 1,
                                   end == std::string::npos ? std::string::npos : end - start - 1);
    const auto body = line.find("] ", line.find("] ", line.find("] ") + 2) + 2);
    return line.substr(body == std::string::npos ? 0 : body + 2, 150);
}

struct HostRow {
    const char* name;
    // Plants; returns a reason to skip, or empty.
    std::function<std::string(const fs::path& rt, const fs::path& root)> plant;
    bool publishes;   // the device is started from the store
    std::string says; // a line the host logs
};

void PrintTo(const HostRow& r, std::ostream* os) {
    *os << r.name;
}

std::vector<HostRow> hostRows() {
    return {
        {"StreamCountsFileIsAFifo",
         [](const fs::path& rt, const fs::path&) {
             return ::mkfifo((rt / kCounts).c_str(), 0600) == 0 ? "" : "skip: mkfifo failed";
         },
         true,
         "ignoring the stream counts of the previous host: {rt}/" + std::string(kCounts) + " is a FIFO"},
        {"StreamCountsFileIsALinkToDevZero",
         [](const fs::path& rt, const fs::path&) {
             fs::create_symlink("/dev/zero", rt / kCounts);
             return "";
         },
         true,
         "ignoring the stream counts of the previous host: {rt}/" + std::string(kCounts) +
             " is a symbolic link"},
        {"StoreFolderWritableByAll",
         [](const fs::path&, const fs::path& root) {
             fs::permissions(root, fs::perms(0777));
             return "";
         },
         false, "the device store at {root} is not used ({root} may be written by anyone)"},
        {"StoreFileWritableByAll",
         [](const fs::path&, const fs::path& root) {
             fs::permissions(root / "devices", fs::perms(0666));
             return "";
         },
         false, "the device store at {root} is not used ({root}/devices may be written by anyone)"},
        {"StoreOfAnotherUser",
         [](const fs::path&, const fs::path& root) -> std::string {
             if (::geteuid() != 0)
                 return "skip: giving the store to another user needs root";
             for (const auto& e : fs::recursive_directory_iterator(root)) {
                 if (::lchown(e.path().c_str(), kOtherUid, kOtherUid) != 0)
                     return "skip: chown failed";
             }
             if (::chown(root.c_str(), kOtherUid, kOtherUid) != 0)
                 return "skip: chown failed";
             return "";
         },
         false, "the device store at {root} is not used ({root} belongs to another user (uid 65534))"},
    };
}

std::string expand(std::string text, const fs::path& rt, const fs::path& root) {
    for (const auto& [from, to] :
         {std::pair<std::string, std::string>{"{rt}", rt.string()}, {"{root}", root.string()}}) {
        for (auto at = text.find(from); at != std::string::npos; at = text.find(from))
            text.replace(at, from.size(), to);
    }
    return text;
}

class HostileDriver : public ::testing::TestWithParam<HostRow> {};

} // namespace

TEST_P(HostileDriver, Row) {
    const HostRow& row = GetParam();
    kxtest::IsolatedUser user;
    const fs::path root = user.root() / "devices";
    const fs::path rt = user.runtimeDir();
    fs::create_directories(rt);
    fs::permissions(rt, fs::perms(0700));
    {
        kxtest::ScopedEnv storeRoot("KESTRELUX_DEVSIM_ROOT", root.string());
        ASSERT_EQ(kxtest::runCommand(kInstall, {"install", kInf}).code, 0);
    }
    const std::string skip = row.plant(rt, root);
    if (!skip.empty())
        GTEST_SKIP() << skip.substr(6);

    const fs::path log = user.dataDir() / "Logs" / "kestrelux-driver.log";
    kxtest::BoundedProcess host(kDriver, {},
                                {{"KESTRELUX_AUDIO", "sim"}, {"KESTRELUX_DEVSIM_ROOT", root.string()}},
                                user.root() / "host.out", hostBounds());
    const std::string says = expand(row.says, rt, root);
    // Started, the planted thing looked at and said once: a host blocked at start or reading for ever
    // never gets here.
    EXPECT_TRUE(kxtest::waitFor(
        [&] {
            const std::string text = kxtest::readFile(log);
            return text.find("Driver host: started") != std::string::npos &&
                   text.find(says) != std::string::npos;
        },
        20s))
        << kxtest::readFile(log) << kxtest::readFile(user.root() / "host.out");
    if (row.publishes) {
        EXPECT_TRUE(kxtest::waitFor(
            [&] {
                return kxtest::readFile(log).find("Driver host: device ROOT\\MEDIA\\0000 started") !=
                       std::string::npos;
            },
            20s))
            << kxtest::readFile(log);
    }
    const long peak = host.peakKiBNow();
    host.signal(SIGTERM);
    const auto o = host.wait(20s);
    EXPECT_EQ(o.describe(), "exit 0");
    // Every poll of the store (four a second) looked at it again; only a store it could trust could
    // have published anything, and the refusal was said once.
    const std::string text = kxtest::readFile(log);
    if (!row.publishes) {
        EXPECT_EQ(text.find("started, driver"), std::string::npos) << text;
        EXPECT_EQ(countOf(text, says), 1) << text;
    }
    const bool published = text.find("started, driver") != std::string::npos;
    kxtest::printRow("driver host", row.name,
                     std::string(published ? "published, " : "nothing published, ") + o.describe(), o.seconds,
                     std::max(peak, o.peakKiB), lineWith(text, says));
}

INSTANTIATE_TEST_SUITE_P(Table, HostileDriver, ::testing::ValuesIn(hostRows()),
                         [](const ::testing::TestParamInfo<HostRow>& p) {
                             return std::string(p.param.name);
                         });

// A test root that is set but cannot serve ends the host at once with an error naming it; nothing is
// written (no log, no runtime folder) and the machine's store is not used in its stead.
TEST(HostileDriverRoot, AnUnusableTestRootEndsTheHostAndNothingIsWritten) {
    kxtest::IsolatedUser user;
    kxtest::writeFile(user.root() / "a-file", "x");
    const struct {
        const char* name;
        std::string value;
        std::string says;
    } cases[] = {
        {"Relative", "devices",
         "KestreluxDriver: KESTRELUX_DEVSIM_ROOT must be an absolute path (it is \"devices\")"},
        {"MissingParent", (user.root() / "none" / "devices").string(),
         "KestreluxDriver: KESTRELUX_DEVSIM_ROOT (" + (user.root() / "none" / "devices").string() +
             "): its folder " + (user.root() / "none").string() + " does not exist"},
        {"AFile", (user.root() / "a-file").string(),
         "KestreluxDriver: KESTRELUX_DEVSIM_ROOT (" + (user.root() / "a-file").string() +
             ") is not a folder"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path out = user.root() / (std::string(c.name) + ".out");
        kxtest::BoundedProcess host(
            kDriver, {}, {{"KESTRELUX_AUDIO", "sim"}, {"KESTRELUX_DEVSIM_ROOT", c.value}}, out, hostBounds());
        const auto o = host.wait(20s);
        EXPECT_EQ(o.describe(), "exit 1");
        EXPECT_EQ(kxtest::readFile(out), c.says + "\n");
        EXPECT_FALSE(fs::exists(user.dataDir() / "Logs")) << "a log was written";
        std::error_code ec;
        EXPECT_TRUE(!fs::exists(user.runtimeDir()) || fs::is_empty(user.runtimeDir(), ec))
            << "written into the runtime folder";
        kxtest::printRow("driver host", std::string("DevsimRoot") + c.name, o.describe(), o.seconds,
                         o.peakKiB, c.says);
    }
    EXPECT_FALSE(fs::exists(user.root() / "none"));
}

namespace {

// A store with the device, a private audio server, and the host publishing on it.
class HostileDriverSource : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(server.ok()) << server.log();
        fs::create_directories(rt);
        fs::permissions(rt, fs::perms(0700));
        kxtest::ScopedEnv storeRoot("KESTRELUX_DEVSIM_ROOT", root.string());
        ASSERT_EQ(kxtest::runCommand(kInstall, {"install", kInf}).code, 0);
    }
    // The rows are about the pipe source's FIFO: on PipeWire too the host publishes the pipe source,
    // not its own node.
    void startHost() {
        host = std::make_unique<kxtest::BoundedProcess>(
            kDriver, std::vector<std::string>{},
            std::map<std::string, std::optional<std::string>>{{"KESTRELUX_DEVSIM_ROOT", root.string()},
                                                              {"KESTRELUX_VIRTUAL_INPUT", "pipe"}},
            user.root() / "host.out", hostBounds());
    }
    bool listed() const {
        return server.pactl({"list", "sources"}).out.find("Description: Kestrelux Input") !=
               std::string::npos;
    }
    int serverRefusals() const {
        return countOf(server.log(), "Failed to load module \"module-pipe-source\"");
    }
    std::string log() const { return kxtest::readFile(user.dataDir() / "Logs" / "kestrelux-driver.log"); }
    // Ends the host and prints the row.
    void finish(const char* row, double back, const std::string& says) {
        const long peak = host->peakKiBNow();
        host->signal(SIGTERM);
        const auto o = host->wait(20s);
        EXPECT_EQ(o.describe(), "exit 0");
        char seconds[16];
        std::snprintf(seconds, sizeof(seconds), "%.1f", back);
        kxtest::printRow("driver host", row,
                         std::string("published ") + seconds + " s after, " + o.describe(), o.seconds,
                         std::max(peak, o.peakKiB), lineWith(log(), says));
    }

    kxtest::IsolatedUser user;
    kxtest::PulseServer server;
    const fs::path root = user.root() / "devices";
    const fs::path rt = user.runtimeDir();
    const fs::path fifo = rt / "kestrelux-input-kestrelux_input.fifo";
    std::unique_ptr<kxtest::BoundedProcess> host;
};

} // namespace

// The audio server restarts, and meanwhile a link (or a file) lies at the source's FIFO path: the
// module refuses an existing path, so a host that asked only once left "Kestrelux Input" gone until
// it restarted. What is ours to clear at that path is cleared, said once, and the source is back.
TEST_F(HostileDriverSource, ALinkPlantedWhileTheServerRestartsIsClearedAndTheSourceComesBack) {
    startHost();
    ASSERT_TRUE(kxtest::waitFor([&] { return listed(); }, 30s)) << log();
    server.stop();
    fs::create_symlink("/dev/null", fifo);
    ASSERT_TRUE(server.start()) << server.log();
    const auto restarted = std::chrono::steady_clock::now();
    EXPECT_TRUE(kxtest::waitFor([&] { return listed(); }, 30s)) << log() << server.log();
    const double back = std::chrono::duration<double>(std::chrono::steady_clock::now() - restarted).count();
    const std::string says =
        "removed a symbolic link at the FIFO path " + fifo.string() + " of \"Kestrelux Input\"";
    EXPECT_EQ(countOf(log(), says), 1) << log();
    EXPECT_EQ(serverRefusals(), 0) << server.log();
    struct stat st {};
    ASSERT_EQ(::lstat(fifo.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode)) << "the module's own FIFO";
    finish("LinkPlantedWhileTheServerRestarts", back, says);
}

// Something the host may not remove lies at the FIFO path (a folder here). Asking the server to load
// the module then would fail, close the server's descriptor 0 and, the second time, abort the whole
// server. The host says so once, asks nothing while the path is taken, looks again every second, and
// "Kestrelux Input" appears as soon as the path is free, without a restart.
TEST_F(HostileDriverSource, AFolderAtTheFifoPathIsWaitedOutWithoutAskingTheServer) {
    fs::create_directory(fifo);
    startHost();
    const std::string says =
        "left a folder alone at the FIFO path " + fifo.string() +
        " of \"Kestrelux Input\"; publishing it once the path is free (looking every second)";
    ASSERT_TRUE(kxtest::waitFor([&] { return log().find(says) != std::string::npos; }, 30s)) << log();
    // For three of the host's looks at the path it asks the server for nothing: no refusal (nor the
    // source) appears.
    EXPECT_FALSE(kxtest::waitFor([&] { return serverRefusals() > 0 || listed(); }, 3s)) << server.log();
    EXPECT_EQ(countOf(log(), says), 1) << log();
    const auto freed = std::chrono::steady_clock::now();
    fs::remove(fifo);
    EXPECT_TRUE(kxtest::waitFor([&] { return listed(); }, 10s)) << log();
    const double back = std::chrono::duration<double>(std::chrono::steady_clock::now() - freed).count();
    EXPECT_EQ(countOf(log(), says), 1) << log();
    EXPECT_EQ(serverRefusals(), 0) << server.log();
    finish("FolderAtTheFifoPath", back, says);
}
