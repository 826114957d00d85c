// Files and streams a user, a neighbour or a server can plant, against the real tray program with
// bounded time and memory (prlimit, GNU time): the update feed (served on this machine through the
// feed's address setting) with a self-referencing entity or 30 000 nested elements, and the
// settings file as an entity bomb, a FIFO, 206 MB of values, or a compressed form that inflates to
// gigabytes; and a crash on a thread other than the message thread. Each row prints what it saw:
// exit status, time taken, peak memory and the line the tray logged.

#include "base/log/Sentry.h"
#include "tests/support/LoopbackServer.h"
#include "tests/tray/app/TrayProgramFixture.h"
#include "tray/services/UpdateFeed.h"

#include <fstream>
#include <sys/stat.h>
#include <zlib.h>

using namespace kestrelux;
using namespace kxtest::trayprogram;
using namespace std::chrono_literals;

namespace {

constexpr uint64_t kAddressSpaceLimit = 4ull << 30;
// An entity whose text names itself, laid out so that a parser which expands entities inside entity
// texts goes round for ever.
constexpr const char* kSelfReferencingEntity = "<!DOCTYPE p [<!ENTITY x \"y\"> <!ENTITY a \"xxxx&a;\">]>";
constexpr int kCpuSecondsLimit = 120;

struct Outcome {
    std::optional<int> exit; // nullopt: still running when its time was up (then killed)
    double seconds = 0;
    long peakKb = 0;
};

class TrayPlantedFiles : public TrayProgramTest {
protected:
    // The tray of this test, not the time keeper or the limiter around it.
    std::optional<int> trayPid() {
        for (int pid : kxtest::programsOf(user.runtimeDir())) {
            std::error_code ec;
            if (std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec) ==
                std::filesystem::path(kxtest::binPath("Kestrelux"))) {
                return pid;
            }
        }
        return std::nullopt;
    }

    // Runs the tray under the limits until `up` holds (or it ended), then asks it to quit and waits.
    Outcome run(const std::map<std::string, std::string>& env, const std::function<bool()>& up) {
        const auto timing = out / "time.txt";
        std::filesystem::remove(timing);
        std::vector<std::string> args = {"-f",
                                         "%e %M",
                                         "-o",
                                         timing.string(),
                                         "prlimit",
                                         "--as=" + std::to_string(kAddressSpaceLimit),
                                         "--cpu=" + std::to_string(kCpuSecondsLimit),
                                         "--",
                                         kxtest::binPath("Kestrelux")};
        auto env2 = env;
        env2.emplace("KESTRELUX_AUDIO", "sim");
        kxtest::ChildProcess timed("/usr/bin/time", args, env2);
        Outcome o;
        kxtest::waitFor([&] { return up() || !timed.running(); }, 60s);
        if (const auto pid = trayPid())
            ::kill(*pid, SIGTERM);
        o.exit = timed.waitExit(40s);
        if (!o.exit) {
            if (const auto pid = trayPid())
                ::kill(*pid, SIGKILL);
            timed.waitExit(20s);
        }
        // GNU time writes "Command terminated by ..." first when the exit was not 0; the figures last.
        std::ifstream in(timing);
        std::string line, last;
        while (std::getline(in, line)) {
            if (!line.empty())
                last = line;
        }
        std::sscanf(last.c_str(), "%lf %ld", &o.seconds, &o.peakKb);
        return o;
    }

    // Its start-up done, asked to terminate, the tray quits in order: neither a crash nor a hang.
    static bool endedWhenAsked(int exit) { return exit == 0; }

    bool crashReportWritten() const {
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(
                 identity::appDataDirectory() / sentry::kDatabaseFolderName, ec)) {
            const auto text = kxtest::readFile(e.path());
            if (text.find("\"level\":\"fatal\"") != std::string::npos &&
                text.find("SIGSEGV") != std::string::npos) {
                return true;
            }
        }
        return false;
    }

    void report(const char* row, const Outcome& o, const std::string& line) {
        std::printf("| %-44s | %-9s | %6.1f s | %7.1f MB | %s\n", row,
                    o.exit ? ("exit " + std::to_string(*o.exit)).c_str() : "hung", o.seconds,
                    o.peakKb / 1024.0, line.c_str());
    }

    // The last log line that holds `needle`, without its time and place.
    std::string logLine(const std::string& needle) const {
        const auto log = trayLog();
        const auto at = log.rfind(needle);
        if (at == std::string::npos)
            return "(not logged: " + needle + ")";
        const auto begin = log.rfind("] ", at) == std::string::npos ? at : log.rfind("] ", at) + 2;
        return log.substr(begin, log.find('\n', at) - begin).substr(0, 140);
    }
};

// A zlib stream of `header` then `count` bytes of 'x', then `trailer`, made in pieces.
std::string zlibRun(const std::string& header, uint64_t count, const std::string& trailer) {
    z_stream z{};
    deflateInit2(&z, 9, Z_DEFLATED, 15, 8, Z_RLE);
    std::string out;
    std::vector<unsigned char> buffer(1 << 20);
    const std::string chunk(1 << 20, 'x');
    auto feed = [&](const std::string& data, int flush) {
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
        z.avail_in = static_cast<uInt>(data.size());
        do {
            z.next_out = buffer.data();
            z.avail_out = static_cast<uInt>(buffer.size());
            deflate(&z, flush);
            out.append(reinterpret_cast<const char*>(buffer.data()), buffer.size() - z.avail_out);
        } while (z.avail_out == 0);
    };
    feed(header, Z_NO_FLUSH);
    for (uint64_t done = 0; done < count; done += chunk.size()) {
        feed(count - done >= chunk.size() ? chunk : chunk.substr(0, count - done), Z_NO_FLUSH);
    }
    feed(trailer, Z_FINISH);
    deflateEnd(&z);
    return out;
}

std::string int32le(uint32_t v) {
    return {static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
            static_cast<char>(v >> 24)};
}

std::string feedAround(const std::string& inChannel, const std::string& prolog = {}) {
    return "<?xml version=\"1.0\"?>" + prolog +
           "<rss xmlns:sparkle=\"http://www.andymatuschak.org/xml-namespaces/sparkle\"><channel>" +
           inChannel +
           "<item><title>x</title><enclosure url=\"https://example.invalid/k.exe\" "
           "sparkle:version=\"9.9.9\"/></item>"
           "</channel></rss>";
}

} // namespace

TEST_F(TrayPlantedFiles, TheUpdateFeed) {
    kxtest::LoopbackServer server;
    std::string nested;
    for (int i = 0; i < 30000; ++i)
        nested += "<a>";
    for (int i = 0; i < 30000; ++i)
        nested += "</a>";
    struct Row {
        const char* what;
        std::string feed;
    };
    const Row rows[] = {
        {"feed: self-referencing entity", feedAround("<title>&a;</title>", kSelfReferencingEntity)},
        {"feed: 30 000 nested elements (210 KB)", feedAround(nested)},
    };
    writeSettings({{"daemonMode", "on-demand"}});
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        ASSERT_LT(r.feed.size(), kestrelux::tray::kMaxFeedBytes) << "under the feed's size bound";
        server.set("/appcast.xml", 200, r.feed);
        const int refusedBefore = loggedCount("Update feed: refused");
        const int requestsBefore = server.requests();
        const int startsBefore = loggedCount("Tray: start-up complete");
        const auto o = run({{kestrelux::tray::kFeedUrlVariable, server.url("/appcast.xml")}}, [&] {
            return server.requests() > requestsBefore &&
                   loggedCount("Update feed: refused") > refusedBefore &&
                   loggedCount("Tray: start-up complete") > startsBefore;
        });
        report(r.what, o, logLine("Update feed: refused"));
        EXPECT_GT(server.requests(), requestsBefore) << "the tray read the feed";
        EXPECT_TRUE(o.exit.has_value()) << "the tray did not end when asked";
        EXPECT_TRUE(o.exit && endedWhenAsked(*o.exit));
        EXPECT_GT(loggedCount("Update feed: refused"), refusedBefore);
        EXPECT_LT(o.peakKb, 512 * 1024);
    }
}

TEST_F(TrayPlantedFiles, TheSettingsFile) {
    const auto file = tray::settingsFilePath();
    const std::string laughs = std::string("<?xml version=\"1.0\"?>") + kSelfReferencingEntity +
                               "<PROPERTIES><VALUE name=\"recordingFolder\" val=\"&a;\"/></PROPERTIES>";
    struct Row {
        const char* what;
        std::function<void()> plant;
        const char* why;
    };
    const std::vector<Row> rows = {
        {"settings: self-referencing entity", [&] { kxtest::writeFile(file, laughs); },
         "it declares a document type"},
        {"settings: a FIFO", [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }, "it is a FIFO"},
        {"settings: 206 MB of values",
         [&] {
             std::ofstream f(file, std::ios::binary);
             f << "<?xml version=\"1.0\"?>\n<PROPERTIES>\n";
             const std::string line = "  <VALUE name=\"k0123456789\" val=\"0123456789abcdef\"/>\n";
             for (uint64_t written = 0; written < 206'000'000; written += line.size())
                 f << line;
             f << "</PROPERTIES>\n";
         },
         "it is larger than"},
        {"settings: compressed, inflates to 4 GiB",
         [&] {
             kxtest::writeFile(file, "CPRP" + zlibRun(int32le(1) + "a" + std::string(1, '\0'), 4ull << 30,
                                                      std::string(1, '\0')));
         },
         "it is larger than"},
        {"settings: compressed, inflates to 512 MiB",
         [&] {
             kxtest::writeFile(file, "CPRP" + zlibRun(int32le(1) + "a" + std::string(1, '\0'), 512ull << 20,
                                                      std::string(1, '\0')));
         },
         "its compressed form inflates past"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        std::error_code ec;
        std::filesystem::remove_all(file, ec);
        std::filesystem::remove_all(file.string() + ".damaged", ec);
        std::filesystem::create_directories(file.parent_path());
        r.plant();
        const int before = loggedCount("is damaged (");
        const int startsBefore = loggedCount("Tray: start-up complete");
        const auto o = run({}, [&] { return loggedCount("Tray: start-up complete") > startsBefore; });
        report(r.what, o, logLine(r.why));
        EXPECT_TRUE(o.exit.has_value()) << "the tray neither started nor ended when asked";
        EXPECT_TRUE(o.exit && endedWhenAsked(*o.exit));
        EXPECT_EQ(loggedCount("is damaged ("), before + 1);
        EXPECT_TRUE(logged(r.why));
        EXPECT_TRUE(std::filesystem::symlink_status(file.string() + ".damaged").type() !=
                    std::filesystem::file_type::not_found);
        EXPECT_LT(o.peakKb, 512 * 1024);
        EXPECT_LT(o.seconds, 60.0);
    }
}

// The crash self-test on a worker thread, plain and by overflowing that thread's stack: either way
// the crash report is written.
TEST_F(TrayPlantedFiles, ACrashOnAnyThreadWritesItsReport) {
    writeSettings({{"daemonMode", "on-demand"}});
    for (const char* kind : {"worker", "stack"}) {
        SCOPED_TRACE(kind);
        std::error_code ec;
        std::filesystem::remove_all(identity::appDataDirectory() / sentry::kDatabaseFolderName, ec);
        const auto o = run({{"KESTRELUX_CRASHTEST", kind}}, [] { return false; });
        report((std::string("crash on a worker thread: ") + kind).c_str(), o,
               crashReportWritten() ? "fatal SIGSEGV report written" : "no crash report");
        ASSERT_TRUE(o.exit.has_value());
        EXPECT_EQ(*o.exit, 128 + SIGSEGV);
        EXPECT_TRUE(crashReportWritten());
    }
}
