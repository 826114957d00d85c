// The package on a machine, end to end, in a copy of this machine (MachineCopy.h; skipped with the
// reason when the test is not root or dpkg is locked):
//
//   - dpkg installs it: the device goes into the machine's store, the uninstaller into the machine
//     registry;
//   - a user who never opened the tray logs in (the driver host starts from the login entry and
//     records the tray for the plug-in) and presses "Start Daemon" in the instrument's editor, loaded
//     from /usr/lib/vst3 by a VST3 host: the tray starts and brings the daemon up;
//   - another user logs in and starts the tray from the menu entry's Exec: the daemon comes up, the
//     driver host publishes "Kestrelux Input" on a private PulseAudio server and records what plays,
//     a VST3 scan of /usr/lib/vst3 finds both plug-ins and the instrument plays the capture;
//   - "Uninstall Kestrelux..." clicked in that tray, with pkexec a stand-in package that runs the
//     command as root: with pkexec removed, and with pkexec finding no authentication agent, a
//     message says how to remove the package from a terminal; a dismissed password prompt says
//     nothing and everything stays; then the package, the device and every installed file go, and
//     the removal asks the running tray, daemon and driver host to quit: none is left, and no login
//     entry of a home folder names a program that is gone;
//   - a purge leaves no device store, no registry entry and no login entry.
//
// The users are made under names no account of the machine has.
//
// Screenshots land in build/screenshots/.

#include "base/os/Autostart.h"
#include "base/os/Registry.h"
#include "core/install/TrayPath.h"
#include "core/install/UninstallEntry.h"
#include "platform/devinst/Store.h"
#include "tests/packaging/MachineCopy.h"
#include "tests/platform/audio/pulse/AudioProbe.h"
#include "tests/support/GuiSupport.h"
#include "tests/support/PulseServer.h"
#include "tests/support/TestSupport.h"

#include <csignal>
#include <cstring>
#include <fstream>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <set>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

// Last: Xlib's macros would clash with the test framework's names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

using namespace kestrelux;
using namespace std::chrono_literals;
namespace probe = kestrelux::audio::pulse::test;

namespace {

const std::string kTests = KX_TESTS_DIR;
constexpr const char* kMenuEntry = "/usr/share/applications/kestrelux.desktop";
constexpr const char* kLoginEntry = "/etc/xdg/autostart/kestrelux-driver.desktop";
constexpr const char* kTrayLoginEntry = "/etc/xdg/autostart/Kestrelux.desktop";
constexpr const char* kDaemonLoginEntry = "/etc/xdg/autostart/KestreluxDaemon.desktop";
constexpr const char* kInstrument = "/usr/lib/vst3/Kestrelux Capture.vst3";
constexpr const char* kPkexecLog = "/var/log/kx-pkexec-double.log";
constexpr const char* kShotsOutside = "/tmp/kx-package-screenshots";
constexpr uint32_t kAccent = 0xff2390ff;       // the editor's filled blue button ("Start Daemon")
constexpr uint32_t kChosenCard = 0xff0a84ff;   // the outline of the chosen card of the editor's mode question
constexpr uint32_t kUninstallRed = 0xffcc4444; // "Uninstall Kestrelux..."

std::string packageFile() {
    std::string arch = kxtest::runCommand("/usr/bin/dpkg", {"--print-architecture"}).out;
    return std::string(KX_PACKAGE_DIR) + "/kestrelux_" + KX_PACKAGE_VERSION + "_" + arch + ".deb";
}

// dpkg's status of the package; "not-installed" once dpkg has forgotten it (after a purge).
std::string packageStatus() {
    const auto r = kxtest::runCommand("/usr/bin/dpkg-query", {"-W", "-f=${Status}", "kestrelux"});
    return r.code == 0 ? r.out : "not-installed";
}

// The Exec of a desktop entry as an argument list (double quotes group, backslash escapes inside).
std::vector<std::string> execOf(const std::string& entry) {
    std::istringstream in(kxtest::readFile(entry));
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("Exec=", 0) != 0)
            continue;
        std::vector<std::string> args;
        std::string current;
        bool quoted = false, any = false;
        for (std::size_t i = 5; i < line.size(); ++i) {
            const char c = line[i];
            if (quoted && c == '\\' && i + 1 < line.size()) {
                current += line[++i];
            } else if (c == '"') {
                quoted = !quoted;
                any = true;
            } else if (c == ' ' && !quoted) {
                if (any || !current.empty())
                    args.push_back(current);
                current.clear();
                any = false;
            } else {
                current += c;
            }
        }
        if (any || !current.empty())
            args.push_back(current);
        return args;
    }
    return {};
}

std::unique_ptr<kxtest::ChildProcess> startEntry(const std::string& entry) {
    auto exec = execOf(entry);
    EXPECT_FALSE(exec.empty()) << entry << " has no Exec";
    if (exec.empty())
        return nullptr;
    const std::string program = exec.front();
    exec.erase(exec.begin());
    return std::make_unique<kxtest::ChildProcess>(program, exec);
}

struct Account {
    std::string name;
    uid_t uid = 0;
    gid_t gid = 0;
    std::string home;
};

// A new account whose name starts with `prefix` and that no account of the machine has: a fixed name
// may be taken already, and useradd refuses it.
std::optional<Account> addUser(const std::string& prefix) {
    for (char suffix = 'a'; suffix <= 'z'; ++suffix) {
        const std::string name = prefix + std::to_string(::getpid() % 100000) + suffix;
        if (::getpwnam(name.c_str()) != nullptr)
            continue;
        const auto r = kxtest::runCommand("/usr/sbin/useradd", {"--create-home", "--shell", "/bin/sh", name});
        const passwd* pw = ::getpwnam(name.c_str());
        if (r.code != 0 || pw == nullptr)
            return std::nullopt;
        return Account{name, pw->pw_uid, pw->pw_gid, pw->pw_dir};
    }
    return std::nullopt;
}

// What a user's part needs root for on its way (pkexec's state), it asks the test for: a request in
// its runtime folder, carried out by the test's own process while it waits for the part, and answered
// with "ok" or "failed".
std::filesystem::path runtimeOf(const Account& a) {
    return "/run/user/" + std::to_string(a.uid);
}
constexpr const char* kRequest = "kx-root-request";
constexpr const char* kAnswer = "kx-root-answer";

// In a user's part: asks for `what` and waits for the answer.
bool askRoot(const std::string& what) {
    const std::filesystem::path runtime = std::getenv("XDG_RUNTIME_DIR");
    kxtest::writeFile(runtime / "request.tmp", what);
    std::filesystem::rename(runtime / "request.tmp", runtime / kRequest);
    const auto answer = runtime / kAnswer;
    const bool answered = kxtest::waitFor([&] { return std::filesystem::exists(answer); }, 300s);
    const std::string text = kxtest::readFile(answer);
    std::filesystem::remove(answer);
    EXPECT_TRUE(answered && text == "ok") << "root's part of \"" << what << "\": " << text;
    return answered && text == "ok";
}

// In the test's process: carries out a user's request, when there is one.
void serveRoot(const Account& a, const std::function<bool(const std::string&)>& carryOut) {
    const auto request = runtimeOf(a) / kRequest;
    if (!std::filesystem::exists(request))
        return;
    const std::string what = kxtest::readFile(request);
    std::filesystem::remove(request);
    const bool ok = carryOut(what);
    kxtest::writeFile(runtimeOf(a) / "answer.tmp", ok ? "ok" : "failed");
    std::filesystem::rename(runtimeOf(a) / "answer.tmp", runtimeOf(a) / kAnswer);
}

// Runs `body` in a child process as `account`, with the environment a login gives (home, a runtime
// folder of its own, the usual PATH, no session bus). The child's failures print as they happen;
// true when it passed. While it runs, `meanwhile` is called in this process every 50 ms.
bool asUser(const Account& a, const std::function<void()>& body, std::chrono::seconds timeout,
            const std::function<void()>& meanwhile = {}) {
    const std::string runtime = "/run/user/" + std::to_string(a.uid);
    ::mkdir("/run/user", 0755);
    ::mkdir(runtime.c_str(), 0700);
    if (::chown(runtime.c_str(), a.uid, a.gid) != 0)
        return false;
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t pid = ::fork();
    if (pid < 0)
        return false;
    if (pid == 0) {
        if (::initgroups(a.name.c_str(), a.gid) != 0 || ::setgid(a.gid) != 0 || ::setuid(a.uid) != 0 ||
            ::getuid() == 0) {
            std::printf("cannot become %s\n", a.name.c_str());
            std::fflush(stdout);
            ::_exit(2);
        }
        ::clearenv();
        ::setenv("HOME", a.home.c_str(), 1);
        ::setenv("USER", a.name.c_str(), 1);
        ::setenv("LOGNAME", a.name.c_str(), 1);
        ::setenv("SHELL", "/bin/sh", 1);
        ::setenv("PATH", "/usr/local/bin:/usr/bin:/bin", 1);
        ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
        ::setenv("LANG", "C.UTF-8", 1);
        ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/kestrelux-test-bus", 1);
        ::setenv("PULSE_SERVER", "unix:/nonexistent/kestrelux-test-pulse", 1);
        if (::chdir(a.home.c_str()) != 0)
            ::_exit(2);
        body();
        std::fflush(stdout);
        std::fflush(stderr);
        ::_exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            std::printf("%s's part did not end within %lld s\n", a.name.c_str(),
                        static_cast<long long>(timeout.count()));
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return false;
        }
        if (meanwhile)
            meanwhile();
        std::this_thread::sleep_for(50ms);
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
        return true;
    if (WIFSIGNALED(status)) {
        std::printf("%s's part ended by signal %d\n", a.name.c_str(), WTERMSIG(status));
    } else {
        std::printf("%s's part ended with %d\n", a.name.c_str(), WEXITSTATUS(status));
    }
    return false;
}

// The processes of a user that run `program` (also one deleted since it started).
std::vector<int> processesRunning(uid_t uid, const std::string& program) {
    std::vector<int> out;
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
        const std::string pid = e.path().filename().string();
        if (pid.find_first_not_of("0123456789") != std::string::npos)
            continue;
        struct stat st {};
        if (::stat(e.path().c_str(), &st) != 0 || st.st_uid != uid)
            continue;
        std::error_code ec;
        const std::string exe = std::filesystem::read_symlink(e.path() / "exe", ec).string();
        if (!ec && (exe == program || exe == program + " (deleted)"))
            out.push_back(std::stoi(pid));
    }
    return out;
}

// Whether a dpkg of this copy still runs (the removal the tray started runs its triggers after the
// package's status already reads removed): the same file as the copy's /usr/bin/dpkg, not another
// root's dpkg of that name.
bool dpkgRuns() {
    struct stat dpkg {};
    if (::stat("/usr/bin/dpkg", &dpkg) != 0)
        return false;
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
        struct stat exe {};
        if (::stat((e.path() / "exe").c_str(), &exe) == 0 && exe.st_dev == dpkg.st_dev &&
            exe.st_ino == dpkg.st_ino)
            return true;
    }
    return false;
}

void endProcessesOf(uid_t uid) {
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
        const std::string pid = e.path().filename().string();
        struct stat st {};
        if (pid.find_first_not_of("0123456789") == std::string::npos && ::stat(e.path().c_str(), &st) == 0 &&
            st.st_uid == uid) {
            ::kill(std::stoi(pid), SIGKILL);
        }
    }
}

// The "Kestrelux Input" devices in the machine's device store.
std::size_t installedDevices() {
    const auto snapshot = devinst::DeviceStore("/var/lib/kestrelux/devices").snapshot();
    return snapshot ? snapshot->presentNodes("root\\Kestrelux").size() : 0;
}

bool daemonAnswers() {
    return kxtest::runCommand("/usr/bin/kestrelux-capture", {"--ping"}, 10s).code == 0;
}

std::optional<std::string> trayExe() {
    return os::userRegistry().readString(install::kTrayExeKey, install::kTrayExeValue);
}

// The login entries of a home folder that name a program that is not there, or any program of the
// package: each user's choice is an override of the package's entries, which names no program.
std::vector<std::string> loginEntriesNamingPrograms(const std::string& home) {
    std::vector<std::string> out;
    const os::AutostartStore store(std::filesystem::path(home) / ".config/autostart");
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(store.folder(), ec)) {
        const std::string name = e.path().stem().string();
        const auto entry = store.read(name);
        const std::string text = kxtest::readFile(e.path());
        if ((entry.readable && !std::filesystem::exists(entry.program)) ||
            text.find("/usr/bin/Kestrelux") != std::string::npos) {
            out.push_back(e.path().string() + ":\n" + text);
        }
    }
    return out;
}

// ---------------------------------------------------------------- the screen

struct TopWindow {
    unsigned long id = 0;
    std::string name;
    int x = 0, y = 0, width = 0, height = 0;
    bool overrideRedirect = false;
};

// The mapped top-level windows of the display, bottom to top.
std::vector<TopWindow> topWindows() {
    std::vector<TopWindow> out;
    Display* d = XOpenDisplay(nullptr);
    if (!d)
        return out;
    Window root = DefaultRootWindow(d), parent = 0, *children = nullptr;
    unsigned count = 0;
    if (XQueryTree(d, root, &root, &parent, &children, &count)) {
        for (unsigned i = 0; i < count; ++i) {
            XWindowAttributes a{};
            if (!XGetWindowAttributes(d, children[i], &a) || a.map_state != IsViewable)
                continue;
            TopWindow w;
            w.id = children[i];
            w.x = a.x;
            w.y = a.y;
            w.width = a.width;
            w.height = a.height;
            w.overrideRedirect = a.override_redirect;
            // WM_NAME as it stands: JUCE writes it as UTF8_STRING, which XFetchName does not return.
            Atom type = 0;
            int format = 0;
            unsigned long items = 0, after = 0;
            unsigned char* name = nullptr;
            if (XGetWindowProperty(d, children[i], XA_WM_NAME, 0, 1024, False, AnyPropertyType, &type,
                                   &format, &items, &after, &name) == Success &&
                name != nullptr) {
                if (format == 8)
                    w.name.assign(reinterpret_cast<const char*>(name), items);
                XFree(name);
            }
            out.push_back(w);
        }
        if (children)
            XFree(children);
    }
    XCloseDisplay(d);
    return out;
}

std::set<unsigned long> windowsNamed(const std::string& name) {
    std::set<unsigned long> ids;
    for (const auto& w : topWindows()) {
        if (w.name == name)
            ids.insert(w.id);
    }
    return ids;
}

std::optional<TopWindow> findWindow(const std::function<bool(const TopWindow&)>& match,
                                    std::chrono::seconds timeout) {
    std::optional<TopWindow> found;
    kxtest::waitFor(
        [&] {
            for (const auto& w : topWindows()) {
                if (match(w))
                    found = w;
            }
            return found.has_value();
        },
        timeout);
    return found;
}

// The box around the pixels of `argb` in an area of the screen, in screen coordinates, counting only
// rows that hold at least `minPerRow` of them (a filled button, not a link's text of the same colour).
struct Box {
    int left = 0, top = 0, right = -1, bottom = -1, count = 0;
    int cx() const { return (left + right) / 2; }
    int cy() const { return (top + bottom) / 2; }
};
Box boxOf(const kxtest::XvfbDisplay& display, int x, int y, int w, int h, uint32_t argb, int minPerRow = 1,
          int tolerance = 10) {
    const auto image = display.grab(x, y, w, h);
    Box b{image.width(), image.height(), -1, -1, 0};
    for (int py = 0; py < image.height(); ++py) {
        int inRow = 0, first = image.width(), last = -1;
        for (int px = 0; px < image.width(); ++px) {
            if (!kxtest::colourNear(image.pixel(px, py), argb, tolerance))
                continue;
            ++inRow;
            first = std::min(first, px);
            last = std::max(last, px);
        }
        if (inRow < minPerRow || inRow == 0)
            continue;
        b.count += inRow;
        b.left = std::min(b.left, first);
        b.right = std::max(b.right, last);
        b.top = std::min(b.top, py);
        b.bottom = std::max(b.bottom, py);
    }
    b.left += x;
    b.right += x;
    b.top += y;
    b.bottom += y;
    return b;
}

// ---------------------------------------------------------------- sound

probe::Capture readRawFloat(const std::filesystem::path& file) {
    probe::Capture c;
    const std::string bytes = kxtest::readFile(file);
    c.samples.resize(bytes.size() / 4);
    std::memcpy(c.samples.data(), bytes.data(), c.samples.size() * 4);
    c.samples.resize(c.samples.size() / 2 * 2);
    return c;
}

// The float samples of a WAV file of 32-bit float samples (any chunk order).
std::optional<probe::Capture> readFloatWav(const std::filesystem::path& file) {
    const std::string s = kxtest::readFile(file);
    if (s.size() < 12 || s.compare(0, 4, "RIFF") != 0 || s.compare(8, 4, "WAVE") != 0)
        return std::nullopt;
    auto u32 = [&](std::size_t at) {
        uint32_t v = 0;
        std::memcpy(&v, s.data() + at, 4);
        return v;
    };
    probe::Capture c;
    bool fmt = false;
    for (std::size_t at = 12; at + 8 <= s.size();) {
        const std::string id = s.substr(at, 4);
        const uint32_t size = u32(at + 4);
        if (id == "fmt " && size >= 16) {
            c.channels = static_cast<uint16_t>(u32(at + 10) & 0xffff);
            c.rate = u32(at + 12);
            fmt = (u32(at + 20) >> 16) == 32;
        } else if (id == "data" && fmt) {
            const std::size_t n = std::min<std::size_t>(size, s.size() - at - 8) / 4;
            c.samples.resize(n);
            std::memcpy(c.samples.data(), s.data() + at + 8, n * 4);
            return c;
        }
        at += 8 + size + (size & 1);
    }
    return std::nullopt;
}

::testing::AssertionResult holdsTone(const probe::Capture& c, double hz, const std::string& what) {
    const std::size_t window = c.rate / 2;
    if (c.frames() < window + c.rate / 4) {
        return ::testing::AssertionFailure() << what << ": only " << c.frames() << " frames";
    }
    const double amplitude = probe::steadiestToneAmplitude(c, hz, 0, c.rate / 4, window);
    const auto steady = probe::steadiestWindow(c, hz, 0, c.rate / 4, window);
    const double frequency = probe::zeroCrossingFrequency(steady);
    if (amplitude < 0.1 || std::abs(frequency - hz) > 5.0) {
        return ::testing::AssertionFailure()
               << what << ": tone amplitude " << amplitude << ", frequency " << frequency;
    }
    return ::testing::AssertionSuccess();
}

// ---------------------------------------------------------------- the users' parts

// A user who never opened the tray: the login starts the driver host, which records the tray; the
// instrument's "Start Daemon" then starts the tray, and the tray the daemon.
void freshUserStartsTheDaemonFromThePlugin() {
    auto display = kxtest::tryStartXvfb(1280, 900);
    ASSERT_TRUE(display) << "no Xvfb";
    ASSERT_FALSE(trayExe().has_value());
    auto host = startEntry(kLoginEntry);
    ASSERT_TRUE(host);
    ASSERT_TRUE(kxtest::waitFor([] { return trayExe() == "/usr/bin/Kestrelux"; }, 30s))
        << "the driver host did not record the tray: " << trayExe().value_or("<none>");
    ASSERT_FALSE(daemonAnswers());

    // The editor opens at the top left of the screen and first asks how audio comes into the DAW: the
    // first card ("Record a clip", outlined in the accent) is chosen. Then its one filled blue button
    // is "Start Daemon".
    kxtest::ChildProcess editor(kTests + "/kx-vst3-probe", {"--editor", kInstrument});
    Box card;
    const bool asked = kxtest::waitFor(
        [&] {
            card = boxOf(*display, 0, 110, 700, 170, kChosenCard, 100);
            return card.count > 300;
        },
        60s);
    ASSERT_TRUE(asked) << "no mode question in a new user's editor: "
                       << display->grab().savePng("package-fresh-user-question").string();
    display->click(card.cx(), card.cy());
    Box button;
    const bool shown = kxtest::waitFor(
        [&] {
            button = boxOf(*display, 0, 0, 700, 800, kAccent, 100);
            return button.count > 1500;
        },
        60s);
    const auto shot = display->grab().savePng("package-fresh-user-editor");
    ASSERT_TRUE(shown) << "no \"Start Daemon\" button in the editor: " << shot.string();
    display->click(button.cx(), button.cy());
    EXPECT_TRUE(kxtest::waitFor(daemonAnswers, 60s))
        << "no daemon after \"Start Daemon\"; "
        << display->grab().savePng("package-fresh-user-after-start").string();
    EXPECT_FALSE(processesRunning(::getuid(), "/usr/bin/Kestrelux").empty())
        << "the plug-in started the tray";
    EXPECT_FALSE(processesRunning(::getuid(), "/usr/bin/KestreluxDaemon").empty());
}

class InstalledPackage : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(std::filesystem::is_regular_file(packageFile()))
            << packageFile() << " was not built (package_build)";
        copy = std::make_unique<kxtest::MachineCopy>();
        if (!copy->available())
            GTEST_SKIP() << "no copy of this machine to install into: " << copy->whyNot();
        if (!kxtest::guiToolsAvailable())
            GTEST_SKIP() << "Xvfb or xdotool missing (scripts/setup installs them)";
        // The copy's changes go with it: its screenshot folder (written by the test's users too) is a
        // link to a folder of the machine's /tmp, so the pictures stay.
        const auto shots = kxtest::screenshotDir();
        std::filesystem::create_directories(kShotsOutside);
        ASSERT_EQ(::chmod(kShotsOutside, 01777), 0);
        std::filesystem::remove_all(shots);
        std::filesystem::create_directory_symlink(kShotsOutside, shots);
        buildPkexecPackage();
    }
    void TearDown() override {
        if (HasFailure() && copy && copy->available()) {
            std::printf("--- pkexec stand-in ---\n%s\n", kxtest::readFile(kPkexecLog).c_str());
            if (user) {
                for (const char* log :
                     {"kestrelux-tray.log", "kestrelux-daemon.log", "kestrelux-driver.log"}) {
                    std::printf("--- %s ---\n%s\n", log,
                                kxtest::readFile(user->home + "/.local/state/Kestrelux/Logs/" + log).c_str());
                }
            }
        }
        // The copy goes with the test; the package is purged from it all the same, so a failure half
        // way leaves nothing of it running or installed while the copy is torn down.
        if (copy && copy->available() && packageStatus() != "not-installed") {
            kxtest::runCommand("/usr/bin/dpkg", {"--purge", "kestrelux"}, 120s);
        }
        copy.reset();
    }

    // pkexec's stand-in as the package "pkexec" (the package depends on it), setuid root, built once
    // per test outside the copy.
    void buildPkexecPackage() {
        const auto root = packages.path() / "pkexec";
        std::filesystem::create_directories(root / "DEBIAN");
        std::filesystem::create_directories(root / "usr/bin");
        for (const auto& dir : {root, root / "DEBIAN", root / "usr", root / "usr/bin"})
            std::filesystem::permissions(dir, std::filesystem::perms(0755));
        std::filesystem::copy_file(kTests + "/kx-pkexec-double", root / "usr/bin/pkexec");
        ASSERT_EQ(::chmod((root / "usr/bin/pkexec").c_str(), 04755), 0);
        kxtest::writeFile(root / "DEBIAN/control",
                          "Package: pkexec\nVersion: 122-3+kxtest\nArchitecture: all\n"
                          "Maintainer: Kestrelux tests <tests@kestrelux.invalid>\n"
                          "Description: pkexec's stand-in of the package's end-to-end test\n");
        const auto built = kxtest::runCommand(
            "/usr/bin/dpkg-deb", {"--root-owner-group", "--build", root.string(), pkexecPackage.string()},
            120s);
        ASSERT_EQ(built.code, 0) << built.out;
    }
    // What pkexec's stand-in does with the next call: "" runs it, "decline" or "noagent" refuse it.
    static void scriptPkexec(const std::string& refusal) {
        kxtest::writeFile("/etc/kx-pkexec-double", refusal.empty() ? "" : refusal + " 1\n");
    }
    // Carries out a user's request for root's part: pkexec removed, or installed and refusing the
    // next call as scripted.
    bool carryOut(const std::string& what) {
        if (what == "pkexec absent") {
            const auto r =
                kxtest::runCommand("/usr/bin/dpkg", {"--remove", "--force-depends", "pkexec"}, 120s);
            return r.code == 0 && !std::filesystem::exists("/usr/bin/pkexec");
        }
        if (what.rfind("pkexec ", 0) == 0) {
            if (!std::filesystem::exists("/usr/bin/pkexec") &&
                kxtest::runCommand("/usr/bin/dpkg", {"-i", pkexecPackage.string()}, 120s).code != 0) {
                return false;
            }
            scriptPkexec(what.substr(7) == "run" ? "" : what.substr(7));
            return true;
        }
        return false;
    }

    std::unique_ptr<kxtest::MachineCopy> copy;
    std::optional<Account> user;
    kxtest::TempDir packages;
    std::filesystem::path pkexecPackage = packages.path() / "pkexec.deb";
};

} // namespace

TEST_F(InstalledPackage, InstallUseUninstallPurge) {
    // pkexec first: the package depends on it.
    const auto pkexec = kxtest::runCommand("/usr/bin/dpkg", {"-i", pkexecPackage.string()}, 120s);
    ASSERT_EQ(pkexec.code, 0) << pkexec.out;
    scriptPkexec("");
    std::filesystem::remove(kPkexecLog);

    // ---- dpkg installs it
    const auto install = kxtest::runCommand("/usr/bin/dpkg", {"-i", packageFile()}, 300s);
    ASSERT_EQ(install.code, 0) << install.out;
    ASSERT_EQ(packageStatus(), "install ok installed");
    const auto installed = kxtest::runCommand("/usr/bin/dpkg", {"-L", "kestrelux"}).out;
    std::vector<std::filesystem::path> files;
    {
        std::istringstream in(installed);
        for (std::string p; std::getline(in, p);) {
            if (std::filesystem::is_regular_file(p))
                files.push_back(p);
        }
    }
    EXPECT_GE(files.size(), 20u);
    const std::set<std::filesystem::path> conffiles = {kLoginEntry, kTrayLoginEntry, kDaemonLoginEntry};

    // The device is in the machine's store, the uninstaller in the machine registry (readable by all).
    EXPECT_EQ(installedDevices(), 1u);
    const auto registry = os::RegistryStore::load("/etc/kestrelux/registry");
    EXPECT_EQ(registry.readString(install::kUninstallKey, install::kQuietUninstallValue),
              "\"/usr/bin/dpkg\" --remove kestrelux");
    EXPECT_EQ(registry.readString(install::kUninstallKey, "InstallLocation"), "/usr");
    struct stat st {};
    ASSERT_EQ(::stat("/etc/kestrelux/registry", &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);

    // ---- a user who never opened the tray: "Start Daemon" in the plug-in
    const auto fresh = addUser("kxfresh");
    ASSERT_TRUE(fresh);
    EXPECT_TRUE(asUser(*fresh, freshUserStartsTheDaemonFromThePlugin, 300s))
        << "the fresh user's part failed";
    endProcessesOf(fresh->uid);

    // ---- a user's day, then "Uninstall Kestrelux..."
    user = addUser("kxuser");
    ASSERT_TRUE(user);
    const bool userPart = asUser(
        *user,
        [] {
            kxtest::PulseServer server;
            ASSERT_TRUE(server.ok()) << server.log();
            auto display = kxtest::tryStartXvfb(1280, 900);
            ASSERT_TRUE(display) << "no Xvfb";
            const std::string home = std::getenv("HOME");

            // This user ran an earlier version, whose login entries name the programs.
            const os::AutostartStore autostart(home + "/.config/autostart");
            ASSERT_TRUE(autostart.set("Kestrelux", "/usr/bin/Kestrelux"));
            ASSERT_TRUE(autostart.set("KestreluxDaemon", "/usr/bin/KestreluxDaemon"));

            // The login: the driver host from the login entry publishes "Kestrelux Input".
            auto host = startEntry(kLoginEntry);
            ASSERT_TRUE(host);
            ASSERT_TRUE(kxtest::waitFor(
                [&] {
                    return server.pactl({"list", "short", "sources"}).out.find("kestrelux_input") !=
                           std::string::npos;
                },
                30s))
                << server.pactl({"list", "sources"}).out;

            // The tray from the menu brings the daemon up. The package's login entries start both for
            // this user, so the tray takes the user's own entries away: none names a program.
            auto tray = startEntry(kMenuEntry);
            ASSERT_TRUE(tray);
            ASSERT_TRUE(kxtest::waitFor(daemonAnswers, 60s)) << "the daemon did not come up";
            EXPECT_FALSE(processesRunning(::getuid(), "/usr/bin/KestreluxDaemon").empty());
            EXPECT_EQ(trayExe(), "/usr/bin/Kestrelux");
            EXPECT_TRUE(kxtest::waitFor(
                [&] {
                    return !std::filesystem::exists(autostart.entryFile("Kestrelux")) &&
                           !std::filesystem::exists(autostart.entryFile("KestreluxDaemon"));
                },
                30s))
                << kxtest::readFile(autostart.entryFile("KestreluxDaemon"));
            EXPECT_EQ(execOf(kTrayLoginEntry), std::vector<std::string>{"/usr/bin/Kestrelux"});
            EXPECT_EQ(execOf(kDaemonLoginEntry), std::vector<std::string>{"/usr/bin/KestreluxDaemon"});

            // A normal start logs no error.
            const auto data = std::filesystem::path(home) / ".local/share/Kestrelux";
            const std::string trayLog = home + "/.local/state/Kestrelux/Logs/kestrelux-tray.log";
            EXPECT_TRUE(kxtest::waitFor(
                [&] {
                    return kxtest::readFile(trayLog).find("Tray: start-up complete") != std::string::npos;
                },
                60s));
            {
                const std::string log = kxtest::readFile(trayLog);
                EXPECT_EQ(log.find("] [error] "), std::string::npos) << log;
            }
            EXPECT_FALSE(std::filesystem::exists(data / "Logs")) << "logs are state, not data";

            // "Kestrelux Input" records what plays.
            kxtest::ChildProcess tone(kxtest::tonePlayerPath(), {"--sine", "440", "--amplitude", "0.5"});
            const std::string input = home + "/input.raw";
            {
                kxtest::ChildProcess recorder("/usr/bin/parecord",
                                              {"--device=kestrelux_input", "--raw", "--format=float32le",
                                               "--rate=48000", "--channels=2", input});
                EXPECT_TRUE(kxtest::waitFor(
                    [&] {
                        return std::filesystem::exists(input) &&
                               std::filesystem::file_size(input) > 48000u * 8u * 4u;
                    },
                    60s))
                    << "nothing recorded from Kestrelux Input";
                recorder.signal(SIGINT);
                recorder.waitExit(10s);
            }
            EXPECT_TRUE(holdsTone(readRawFloat(input), 440.0, "Kestrelux Input"));

            // A VST3 scan of /usr/lib/vst3 finds both plug-ins; the instrument plays the capture.
            const auto scan =
                kxtest::runCommand(kTests + "/kx-vst3-probe", {"--scan", "/usr/lib/vst3"}, 120s);
            EXPECT_EQ(scan.code, 0) << scan.out;
            EXPECT_NE(
                scan.out.find("plugin\tKestrelux Capture\tinstrument\t/usr/lib/vst3/Kestrelux Capture.vst3"),
                std::string::npos)
                << scan.out;
            EXPECT_NE(scan.out.find(
                          "plugin\tKestrelux Capture FX\teffect\t/usr/lib/vst3/Kestrelux Capture FX.vst3"),
                      std::string::npos)
                << scan.out;
            std::filesystem::create_directories(data);
            kxtest::writeFile(data / ".vst-capture-mode", "route");
            kxtest::writeFile(data / ".vst-auto-output", "\n");
            const std::string take = home + "/host-take.wav";
            const auto played = kxtest::runCommand(
                "/usr/bin/kestrelux-host",
                {kInstrument, "--out", take, "--rate", "48000", "--seconds", "3", "--warmup", "2"}, 120s);
            EXPECT_EQ(played.code, 0) << played.out;
            const auto wav = readFloatWav(take);
            ASSERT_TRUE(wav) << take;
            EXPECT_EQ(wav->rate, 48000u);
            EXPECT_TRUE(holdsTone(*wav, 440.0, "the instrument"));

            // "Uninstall Kestrelux...": a second launch surfaces the panel, its "Settings..." row opens the
            // settings at the "System" page, where the button is.
            // The windows titled "Kestrelux" when the question was answered: a message after it is new.
            std::set<unsigned long> kestreluxWindowsBefore;
            auto uninstallOnce = [&](const std::string& step) -> ::testing::AssertionResult {
                auto isSettings = [](const TopWindow& w) { return w.name == "Kestrelux Settings"; };
                auto settings = findWindow(isSettings, 1s);
                if (!settings) {
                    kxtest::ChildProcess second(execOf(kMenuEntry).front());
                    second.waitExit(30s);
                    const auto panel = findWindow(
                        [](const TopWindow& w) { return w.overrideRedirect && w.width == 300; }, 30s);
                    if (!panel)
                        return ::testing::AssertionFailure()
                               << "no panel: " << display->grab().savePng("package-" + step + "-no-panel");
                    // The connected panel's settings row: 24 pixels high, its bottom 60 above the panel's.
                    // A click that comes before the panel takes clicks is clicked again.
                    kxtest::waitFor(
                        [&] {
                            display->click(panel->x + 150, panel->y + panel->height - 72);
                            settings = findWindow(isSettings, 3s);
                            return settings.has_value();
                        },
                        30s);
                    display->grab().savePng("package-" + step + "-panel");
                    if (!settings)
                        return ::testing::AssertionFailure()
                               << "no settings window: "
                               << display->grab().savePng("package-" + step + "-no-settings");
                }
                // The sidebar's fourth button, "System" (120 x 32 at (10, 124) of the window's content);
                // the window takes the page's height about its centre.
                display->click(settings->x + 70, settings->y + 140);
                Box button;
                kxtest::waitFor(
                    [&] {
                        settings = findWindow(isSettings, 1s);
                        if (!settings)
                            return false;
                        button = boxOf(*display, settings->x, settings->y + settings->height / 2,
                                       settings->width, settings->height / 2, kUninstallRed, 20);
                        return button.count > 30;
                    },
                    30s);
                const auto shot = display->grab().savePng("package-" + step + "-settings");
                if (button.count <= 30)
                    return ::testing::AssertionFailure() << "no \"Uninstall Kestrelux...\" button: " << shot;
                display->click(button.cx(), button.cy());
                const auto question =
                    findWindow([](const TopWindow& w) { return w.name == "Uninstall Kestrelux"; }, 30s);
                if (!question)
                    return ::testing::AssertionFailure()
                           << "no question: " << display->grab().savePng("package-" + step + "-no-question");
                display->grab().savePng("package-" + step + "-question");
                kestreluxWindowsBefore = windowsNamed("Kestrelux");
                display->key("Return");
                return ::testing::AssertionSuccess();
            };
            // After an uninstall that could not ask for the password: the tray's message window (titled
            // "Kestrelux") with the terminal command, dismissed with its OK; the package stays.
            auto messageShown = [&](const std::string& step, const std::string& logged) {
                const auto message = findWindow(
                    [&](const TopWindow& w) {
                        return w.name == "Kestrelux" && !kestreluxWindowsBefore.count(w.id);
                    },
                    30s);
                EXPECT_TRUE(kxtest::waitFor(
                    [&] { return kxtest::readFile(trayLog).find(logged) != std::string::npos; }, 30s))
                    << kxtest::readFile(trayLog);
                const auto shot = display->grab().savePng("package-" + step + "-message");
                EXPECT_TRUE(message.has_value()) << "no message: " << shot;
                if (message) {
                    display->key("Return");
                    EXPECT_TRUE(
                        kxtest::waitFor([&] { return !windowsNamed("Kestrelux").count(message->id); }, 30s));
                }
                EXPECT_TRUE(tray->running());
                EXPECT_EQ(packageStatus(), "install ok installed");
            };

            // No pkexec at all (removed against the dependency): the message.
            ASSERT_TRUE(askRoot("pkexec absent"));
            ASSERT_TRUE(uninstallOnce("no-pkexec"));
            messageShown("no-pkexec", "Uninstall: pkexec could not be started");

            // pkexec that finds no authentication agent (its 127, at once): the message.
            ASSERT_TRUE(askRoot("pkexec noagent"));
            ASSERT_TRUE(uninstallOnce("no-agent"));
            messageShown("no-agent", "Uninstall: pkexec could not get administrator's rights (pkexec 127)");

            // The password prompt dismissed: nothing is removed, nothing is said, and the tray stays.
            ASSERT_TRUE(askRoot("pkexec decline"));
            ASSERT_TRUE(uninstallOnce("declined"));
            EXPECT_TRUE(kxtest::waitFor(
                [&] {
                    return kxtest::readFile(trayLog).find(
                               "Uninstall: no administrator's password was given") != std::string::npos;
                },
                60s))
                << kxtest::readFile(kPkexecLog);
            EXPECT_FALSE(findWindow(
                             [&](const TopWindow& w) {
                                 return w.name == "Kestrelux" && !kestreluxWindowsBefore.count(w.id);
                             },
                             3s)
                             .has_value())
                << "a dismissed prompt says nothing: " << display->grab().savePng("package-declined-after");
            EXPECT_TRUE(tray->running()) << "a declined password prompt leaves the tray running";
            EXPECT_EQ(packageStatus(), "install ok installed");

            // Given: the package goes. Its removal asks the running tray, daemon and driver host to
            // quit: all three end, through their own quit.
            ASSERT_TRUE(askRoot("pkexec run"));
            ASSERT_TRUE(uninstallOnce("removed"));
            const auto code = tray->waitExit(180s);
            EXPECT_TRUE(code.has_value()) << "the tray did not quit after the removal; "
                                          << display->grab().savePng("package-removed-tray-stays");
            EXPECT_EQ(code.value_or(-1), 0);
            EXPECT_TRUE(kxtest::waitFor([] { return packageStatus() == "deinstall ok config-files"; }, 180s))
                << packageStatus();
            const auto hostCode = host->waitExit(30s);
            EXPECT_TRUE(hostCode.has_value()) << "the driver host still runs";
            EXPECT_EQ(hostCode.value_or(-1), 0);
            EXPECT_TRUE(kxtest::waitFor(
                [&] {
                    return server.pactl({"list", "short", "sources"}).out.find("kestrelux_input") ==
                           std::string::npos;
                },
                30s));
            for (const char* program :
                 {"/usr/bin/Kestrelux", "/usr/bin/KestreluxDaemon", "/usr/bin/KestreluxDriver"}) {
                EXPECT_TRUE(
                    kxtest::waitFor([&] { return processesRunning(::getuid(), program).empty(); }, 30s))
                    << program << " still runs";
            }
            EXPECT_FALSE(daemonAnswers());
            // Nothing in the home folder starts, or names, a program that is gone.
            EXPECT_EQ(loginEntriesNamingPrograms(home), std::vector<std::string>{});
        },
        600s, [this] { serveRoot(*user, [this](const std::string& what) { return carryOut(what); }); });
    EXPECT_TRUE(userPart) << "the user's part failed";
    endProcessesOf(user->uid);
    EXPECT_TRUE(kxtest::waitFor([] { return !dpkgRuns(); }, 180s)) << "the removal's dpkg did not end";
    EXPECT_EQ(loginEntriesNamingPrograms(fresh->home), std::vector<std::string>{});

    // The stand-in saw the user's calls: no agent, declined, then the recorded command as root.
    const std::string calls = kxtest::readFile(kPkexecLog);
    const std::string who = "uid " + std::to_string(user->uid) + ": [/usr/bin/dpkg] [--remove] [kestrelux]";
    EXPECT_NE(calls.find(who + " -> no authentication agent\n" + who + " -> declined\n" + who + " -> run\n"),
              std::string::npos)
        << calls;

    // Removed: every installed file but the login entries (the administrator's, until a purge), the
    // device and the uninstaller's entry. The login entries left start nothing: each one's TryExec
    // names its program, which is gone.
    for (const auto& f : files) {
        if (!conffiles.count(f)) {
            EXPECT_FALSE(std::filesystem::exists(f)) << f << " is still there";
        }
    }
    for (const auto& entry : conffiles) {
        EXPECT_TRUE(std::filesystem::exists(entry)) << entry;
        const std::string text = kxtest::readFile(entry);
        const auto at = text.find("\nTryExec=");
        ASSERT_NE(at, std::string::npos) << entry;
        const std::string program = text.substr(at + 9, text.find('\n', at + 1) - at - 9);
        EXPECT_FALSE(std::filesystem::exists(program)) << entry << ": " << program;
    }
    EXPECT_EQ(installedDevices(), 0u);
    EXPECT_FALSE(os::RegistryStore::load("/etc/kestrelux/registry")
                     .readString(install::kUninstallKey, install::kUninstallValue));

    // Purged: no device store, no registry, no login entry, no package.
    const auto purge = kxtest::runCommand("/usr/bin/dpkg", {"--purge", "kestrelux"}, 120s);
    EXPECT_EQ(purge.code, 0) << purge.out;
    EXPECT_FALSE(std::filesystem::exists("/var/lib/kestrelux"));
    EXPECT_FALSE(std::filesystem::exists("/etc/kestrelux"));
    for (const auto& entry : conffiles)
        EXPECT_FALSE(std::filesystem::exists(entry)) << entry;
    EXPECT_NE(packageStatus().find("not-installed"), std::string::npos) << packageStatus();
}
