// The Debian package scripts/package built from this tree: every piece in its place and nothing else
// (dpkg-deb -c), the menu and login entries naming the installed programs, the icon at every size,
// a manual page for every program, the maintainer scripts, dependencies that are exactly what the
// programs and plug-ins link (dpkg-shlibdeps on the packaged files, and every linked library's
// package among them) plus pkexec, and the checks of the platform: lintian finds no error or warning
// and desktop-file-validate accepts every desktop entry.

#include "tests/support/PulseServer.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>
#include <map>
#include <regex>
#include <set>
#include <sstream>

namespace {

using namespace std::chrono_literals;

const std::string kVersion = KX_PACKAGE_VERSION;
// The programs the package puts in /usr/bin.
const std::vector<std::string> kPrograms = {"Kestrelux",         "KestreluxDaemon",
                                            "KestreluxDriver",   "KestreluxDriverInstall",
                                            "kestrelux-capture", "kestrelux-host"};

std::string run(const std::string& program, const std::vector<std::string>& args, int* code = nullptr) {
    const auto r = kxtest::runCommand(program, args, 120s);
    if (code)
        *code = r.code;
    return r.out;
}

std::string architecture() {
    std::string a = run("/usr/bin/dpkg", {"--print-architecture"});
    while (!a.empty() && (a.back() == '\n' || a.back() == ' '))
        a.pop_back();
    return a;
}

std::filesystem::path packageFile() {
    return std::filesystem::path(KX_PACKAGE_DIR) / ("kestrelux_" + kVersion + "_" + architecture() + ".deb");
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
        out.push_back(l);
    return out;
}

// A control field of the package ("Depends", ...), without the name.
std::string field(const std::string& name) {
    std::string v = run("/usr/bin/dpkg-deb", {"-f", packageFile().string(), name});
    while (!v.empty() && v.back() == '\n')
        v.pop_back();
    return v;
}

// The package names in a Depends-style field (alternatives included, versions left out).
std::set<std::string> packageNames(const std::string& depends) {
    std::set<std::string> names;
    static const std::regex name("(^|[,|]) *([a-z0-9][a-z0-9.+-]*)");
    for (std::sregex_iterator it(depends.begin(), depends.end(), name), end; it != end; ++it)
        names.insert((*it)[2]);
    return names;
}

// The packages the library files come from, as dpkg recorded them (file -> package): under /lib or
// /usr/lib (one is a link to the other on a merged /usr), as the loader names them or as their links
// resolve. One dpkg call for all of them (each call reads dpkg's whole file list).
std::map<std::string, std::string> owningPackages(const std::vector<std::string>& paths) {
    std::map<std::string, std::vector<std::string>> candidates; // candidate -> files
    std::vector<std::string> args = {"-S"};
    for (const auto& path : paths) {
        for (const std::string& p : {path, std::filesystem::canonical(path).string()}) {
            std::vector<std::string> forms = {p};
            if (p.rfind("/usr/lib/", 0) == 0)
                forms.push_back(p.substr(4));
            if (p.rfind("/lib/", 0) == 0)
                forms.push_back("/usr" + p);
            for (const auto& f : forms) {
                if (candidates[f].empty())
                    args.push_back(f);
                candidates[f].push_back(path);
            }
        }
    }
    std::map<std::string, std::string> owners;
    // "libpulse0:amd64: /usr/lib/x86_64-linux-gnu/libpulse.so.0"
    static const std::regex line(R"(^([^:,]+)(:[^:]+)?: (/.*)$)");
    for (const auto& l : lines(run("/usr/bin/dpkg", args))) {
        std::smatch m;
        if (!std::regex_match(l, m, line) || !candidates.count(m[3]))
            continue;
        for (const auto& file : candidates[m[3]])
            owners.emplace(file, m[1]);
    }
    return owners;
}

struct Entry {
    std::string mode;
    std::string owner;
    std::string path; // "/usr/bin/Kestrelux"
};

std::map<std::string, Entry> contents() {
    std::map<std::string, Entry> out;
    // "-rwxr-xr-x root/root   12345 2024-01-01 00:00 ./usr/bin/Kestrelux"
    static const std::regex line(R"(^([-dlrwxst]{10}) (\S+) +\d+ \S+ \S+ \.(/.*?)(/)?( -> .*)?$)");
    for (const auto& l : lines(run("/usr/bin/dpkg-deb", {"-c", packageFile().string()}))) {
        std::smatch m;
        if (std::regex_match(l, m, line) && m[3] != "/")
            out[m[3]] = {m[1], m[2], m[3]};
    }
    return out;
}

class PackageContents : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(std::filesystem::is_regular_file(packageFile()))
            << packageFile() << " was not built (package_build)";
    }
    // The package's files unpacked (dpkg-deb -x) into a folder of the test.
    std::filesystem::path unpacked() {
        if (!std::filesystem::exists(tree / "usr")) {
            int code = -1;
            run("/usr/bin/dpkg-deb", {"-x", packageFile().string(), tree.string()}, &code);
            EXPECT_EQ(code, 0);
        }
        return tree;
    }
    kxtest::TempDir dir;
    std::filesystem::path tree = dir / "tree";
};

} // namespace

TEST_F(PackageContents, EveryPieceInItsPlaceAndNothingElse) {
    const auto files = contents();
    const std::string exe = "-rwxr-xr-x", data = "-rw-r--r--";
    std::map<std::string, std::string> expected = {
        {"/usr/bin/Kestrelux", exe},
        {"/usr/bin/KestreluxDaemon", exe},
        {"/usr/bin/KestreluxDriver", exe},
        {"/usr/bin/KestreluxDriverInstall", exe},
        {"/usr/bin/kestrelux-capture", exe},
        {"/usr/bin/kestrelux-host", exe},
        {"/usr/libexec/kestrelux/kestrelux-registration", exe},
        // Shared objects are not executable (Debian policy 10.9); hosts load them all the same.
        {"/usr/lib/vst3/Kestrelux Capture.vst3/Contents/x86_64-linux/Kestrelux Capture.so", data},
        {"/usr/lib/vst3/Kestrelux Capture FX.vst3/Contents/x86_64-linux/Kestrelux Capture FX.so", data},
        {"/usr/share/kestrelux/kestrelux.inf", data},
        {"/usr/share/kestrelux/welcome/welcome_tray.png", data},
        {"/usr/share/kestrelux/welcome/welcome_daw.png", data},
        {"/usr/share/applications/kestrelux.desktop", data},
        {"/etc/xdg/autostart/kestrelux-driver.desktop", data},
        {"/etc/xdg/autostart/Kestrelux.desktop", data},
        {"/etc/xdg/autostart/KestreluxDaemon.desktop", data},
        {"/usr/share/doc/kestrelux/copyright", data},
        {"/usr/share/doc/kestrelux/changelog.gz", data},
        {"/usr/share/lintian/overrides/kestrelux", data},
    };
    for (const auto& program : kPrograms) {
        expected["/usr/share/man/man1/" + program + ".1.gz"] = data;
    }
    for (const int size : {16, 22, 24, 32, 48, 64, 128, 256, 512}) {
        const std::string s = std::to_string(size);
        expected["/usr/share/icons/hicolor/" + s + "x" + s + "/apps/kestrelux.png"] = data;
    }
    for (const auto& [path, mode] : expected) {
        SCOPED_TRACE(path);
        const auto it = files.find(path);
        ASSERT_NE(it, files.end()) << "missing from the package";
        EXPECT_EQ(it->second.mode, mode);
        EXPECT_EQ(it->second.owner, "root/root");
    }
    for (const auto& [path, entry] : files) {
        if (entry.mode[0] == 'd') {
            EXPECT_EQ(entry.mode, "drwxr-xr-x") << path;
            EXPECT_EQ(entry.owner, "root/root") << path;
            continue;
        }
        EXPECT_TRUE(expected.count(path)) << path << " is in the package but belongs to no piece";
    }
}

TEST_F(PackageContents, EntriesIconsAndProgramsAreTheInstalledOnes) {
    const auto root = unpacked();
    const std::string menu = kxtest::readFile(root / "usr/share/applications/kestrelux.desktop");
    for (const char* line : {"[Desktop Entry]\n", "\nType=Application\n", "\nName=Kestrelux\n",
                             "\nExec=/usr/bin/Kestrelux\n", "\nTryExec=/usr/bin/Kestrelux\n",
                             "\nIcon=kestrelux\n", "\nCategories=AudioVideo;Audio;Recorder;\n"}) {
        EXPECT_NE(menu.find(line), std::string::npos) << line << " in\n" << menu;
    }
    // The login entries: the driver host's, and the tray's and the daemon's under the names of the
    // user's own entries, which override them.
    for (const auto& [entry, program] :
         std::map<std::string, std::string>{{"kestrelux-driver", "KestreluxDriver"},
                                            {"Kestrelux", "Kestrelux"},
                                            {"KestreluxDaemon", "KestreluxDaemon"}}) {
        const std::string login = kxtest::readFile(root / ("etc/xdg/autostart/" + entry + ".desktop"));
        for (const std::string& line :
             std::vector<std::string>{"[Desktop Entry]\n", "\nExec=/usr/bin/" + program + "\n",
                                      "\nTryExec=/usr/bin/" + program + "\n", "\nNoDisplay=true\n"}) {
            EXPECT_NE(login.find(line), std::string::npos) << line << " in\n" << login;
        }
    }
    // The icon: a PNG of its size at every size.
    for (const int size : {16, 22, 24, 32, 48, 64, 128, 256, 512}) {
        const std::string s = std::to_string(size);
        const std::string png =
            kxtest::readFile(root / ("usr/share/icons/hicolor/" + s + "x" + s + "/apps/kestrelux.png"));
        ASSERT_GE(png.size(), 24u) << s;
        EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8)) << s;
        auto be32 = [&](std::size_t at) {
            return uint32_t(uint8_t(png[at])) << 24 | uint32_t(uint8_t(png[at + 1])) << 16 |
                   uint32_t(uint8_t(png[at + 2])) << 8 | uint32_t(uint8_t(png[at + 3]));
        };
        EXPECT_EQ(be32(16), static_cast<uint32_t>(size)) << s;
        EXPECT_EQ(be32(20), static_cast<uint32_t>(size)) << s;
    }
    // The INF the device is installed from is the tree's.
    EXPECT_EQ(kxtest::readFile(root / "usr/share/kestrelux/kestrelux.inf"),
              kxtest::readFile(std::filesystem::path(KX_SOURCE_DIR) / "driver/kestrelux.inf"));
    // The programs are the built ones, stripped, and none points into the build tree.
    for (const char* program :
         {"usr/bin/Kestrelux", "usr/bin/KestreluxDaemon", "usr/bin/KestreluxDriver",
          "usr/lib/vst3/Kestrelux Capture.vst3/Contents/x86_64-linux/Kestrelux Capture.so"}) {
        SCOPED_TRACE(program);
        const std::string dynamic = run("/usr/bin/readelf", {"-d", (root / program).string()});
        EXPECT_EQ(dynamic.find("RPATH"), std::string::npos) << dynamic;
        EXPECT_EQ(dynamic.find("RUNPATH"), std::string::npos) << dynamic;
        const std::string sections = run("/usr/bin/readelf", {"-S", "-W", (root / program).string()});
        EXPECT_EQ(sections.find(".symtab"), std::string::npos) << "not stripped";
        EXPECT_EQ(sections.find(".debug_"), std::string::npos) << "not stripped";
    }
}

TEST_F(PackageContents, ControlAndMaintainerScripts) {
    EXPECT_EQ(field("Package"), "kestrelux");
    EXPECT_EQ(field("Version"), kVersion);
    EXPECT_EQ(field("Architecture"), architecture());
    EXPECT_EQ(field("Section"), "sound");
    EXPECT_EQ(packageNames(field("Recommends")), (std::set<std::string>{"pulseaudio", "pipewire-pulse"}));
    // "Uninstall Kestrelux..." needs pkexec: a dependency, never left out.
    EXPECT_TRUE(std::regex_search(field("Depends"), std::regex("(^|, )pkexec(,|$)"))) << field("Depends");
    EXPECT_GT(std::stoi(field("Installed-Size")), 1000);
    const std::string info = run("/usr/bin/dpkg-deb", {"-I", packageFile().string()});
    for (const char* script : {"postinst", "prerm", "postrm"}) {
        EXPECT_TRUE(std::regex_search(
            info, std::regex(std::string(" \\d+ bytes, +\\d+ lines +\\* +") + script + " +#!/bin/sh")))
            << script << " missing or not executable in\n"
            << info;
    }
    const auto root = dir / "control";
    int code = -1;
    run("/usr/bin/dpkg-deb", {"-e", packageFile().string(), root.string()}, &code);
    ASSERT_EQ(code, 0);
    EXPECT_EQ(kxtest::readFile(root / "conffiles"),
              "/etc/xdg/autostart/Kestrelux.desktop\n/etc/xdg/autostart/KestreluxDaemon.desktop\n"
              "/etc/xdg/autostart/kestrelux-driver.desktop\n");
    // After the install: the device into the machine's store and the uninstaller into the machine
    // registry; before a removal (not an upgrade): both out again; on purge: the store.
    const std::string postinst = kxtest::readFile(root / "postinst");
    EXPECT_NE(postinst.find("\n    KestreluxDriverInstall install /usr/share/kestrelux/kestrelux.inf"),
              std::string::npos);
    EXPECT_NE(
        postinst.find(
            "/usr/libexec/kestrelux/kestrelux-registration register '\"/usr/bin/dpkg\" --remove kestrelux'"),
        std::string::npos);
    const std::string prerm = kxtest::readFile(root / "prerm");
    EXPECT_NE(prerm.find("remove|deconfigure)\n"), std::string::npos);
    EXPECT_NE(prerm.find("KestreluxDriverInstall remove"), std::string::npos);
    EXPECT_NE(prerm.find("/usr/libexec/kestrelux/kestrelux-registration unregister"), std::string::npos);
    EXPECT_NE(kxtest::readFile(root / "postrm").find("purge)\n    rm -rf /var/lib/kestrelux"),
              std::string::npos);
    for (const char* script : {"postinst", "prerm", "postrm"}) {
        int syntax = -1;
        run("/bin/sh", {"-n", (root / script).string()}, &syntax);
        EXPECT_EQ(syntax, 0) << script;
    }
}

// Depends (dpkg-shlibdeps' answer when the package was built) names the package of every library any
// packaged program or plug-in links, with a version for the C library, and no development package.
TEST_F(PackageContents, DependenciesAreWhatTheProgramsLink) {
    const auto root = unpacked();
    const std::string depends = field("Depends");
    ASSERT_FALSE(depends.empty());

    std::vector<std::string> elves;
    for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
        if (!e.is_regular_file() || e.is_symlink())
            continue;
        const std::string head = kxtest::readFile(e.path()).substr(0, 4);
        if (head == "\x7f"
                    "ELF")
            elves.push_back(e.path().string());
    }
    ASSERT_EQ(elves.size(), 9u) << "six programs, the registration helper and two plug-ins";

    // Each NEEDED library of each file, found where the loader finds it, belongs to a named package.
    const auto names = packageNames(depends);
    std::map<std::string, std::string> where; // soname -> path
    static const std::regex cacheLine(R"(^\s+(\S+) \(libc6,x86-64[^)]*\) => (\S+)$)");
    for (const auto& l : lines(run("/sbin/ldconfig", {"-p"}))) {
        std::smatch m;
        if (std::regex_match(l, m, cacheLine) && !where.count(m[1]))
            where[m[1]] = m[2];
    }
    static const std::regex needed(R"(\(NEEDED\)\s+Shared library: \[(.+)\])");
    std::set<std::string> sonames;
    for (const auto& elf : elves) {
        const std::string dynamic = run("/usr/bin/readelf", {"-d", elf});
        for (std::sregex_iterator it(dynamic.begin(), dynamic.end(), needed), end; it != end; ++it)
            sonames.insert((*it)[1]);
    }
    EXPECT_TRUE(sonames.count("libpulse.so.0")) << "the daemon and the driver host speak PulseAudio";
    EXPECT_TRUE(sonames.count("libc.so.6"));
    std::vector<std::string> files;
    for (const auto& soname : sonames) {
        if (where.count(soname))
            files.push_back(where[soname]);
    }
    const auto owners = owningPackages(files);
    for (const auto& soname : sonames) {
        SCOPED_TRACE(soname);
        ASSERT_TRUE(where.count(soname)) << "not known to the loader";
        const auto owner = owners.find(where[soname]);
        ASSERT_NE(owner, owners.end()) << where[soname] << " comes from no package";
        const std::string& package = owner->second;
        // Named as it is or by a name it provides (libspdlog1.10 provides libspdlog1.10-fmt9).
        bool named = names.count(package) > 0;
        for (const auto& provided :
             packageNames(run("/usr/bin/dpkg-query", {"-W", "-f=${Provides}", package}))) {
            named = named || names.count(provided) > 0;
        }
        EXPECT_TRUE(named) << package << " (" << where[soname] << ") is not in Depends: " << depends;
    }
    for (const auto& name : names) {
        EXPECT_EQ(name.find("-dev"), std::string::npos) << name << ": a development package";
    }
    EXPECT_TRUE(std::regex_search(depends, std::regex(R"((^|, )libc6 \(>= [0-9.]+\))"))) << depends;
}

// The platform's own checks of the package: lintian reports no error and no warning (the tags the
// project cannot mend are overridden in the package, each with its reason), and every desktop entry
// passes desktop-file-validate.
TEST_F(PackageContents, LintianAndDesktopFileValidateFindNothing) {
    for (const char* tool : {"/usr/bin/lintian", "/usr/bin/desktop-file-validate"}) {
        if (!std::filesystem::exists(tool))
            GTEST_SKIP() << tool << " is missing (scripts/setup installs lintian and desktop-file-utils)";
    }
    // lintian reads the package as it is; --fail-on error,warning makes its exit code say it too.
    const auto lint = kxtest::runCommand(
        "/usr/bin/lintian",
        {"--fail-on", "error,warning", "--tag-display-limit", "0", packageFile().string()}, 300s);
    EXPECT_EQ(lint.code, 0) << lint.out;
    for (const auto& l : lines(lint.out)) {
        EXPECT_NE(l.rfind("E: ", 0), 0u) << l;
        EXPECT_NE(l.rfind("W: ", 0), 0u) << l;
    }

    const auto root = unpacked();
    int entries = 0;
    for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
        if (e.path().extension() != ".desktop")
            continue;
        ++entries;
        const auto r = kxtest::runCommand(
            "/bin/sh", {"-c", "/usr/bin/desktop-file-validate \"$1\" 2>&1", "sh", e.path().string()}, 60s);
        EXPECT_EQ(r.code, 0) << e.path() << ": " << r.out;
        EXPECT_EQ(r.out, "") << e.path();
    }
    EXPECT_EQ(entries, 4) << "the menu entry and three login entries";
}

// Every program in /usr/bin has its manual page, one that man renders without a complaint and that
// names the program and its --help and --version.
TEST_F(PackageContents, EveryProgramHasAManualPage) {
    const auto root = unpacked();
    for (const auto& program : kPrograms) {
        SCOPED_TRACE(program);
        ASSERT_TRUE(std::filesystem::exists(root / "usr/bin" / program));
        const auto page = root / "usr/share/man/man1" / (program + ".1.gz");
        ASSERT_TRUE(std::filesystem::exists(page));
        const auto text = kxtest::runCommand("/usr/bin/zcat", {page.string()});
        ASSERT_EQ(text.code, 0);
        EXPECT_NE(text.out.find("Kestrelux " + kVersion), std::string::npos) << "the version in .TH";
        for (const char* option : {"\\-\\-help", "\\-\\-version"}) {
            EXPECT_NE(text.out.find(option), std::string::npos) << option;
        }
        const auto shown = kxtest::runCommand(
            "/bin/sh",
            {"-c", "MANWIDTH=80 man --warnings -E UTF-8 -l \"$1\" 2>&1 >/dev/null", "sh", page.string()},
            60s);
        EXPECT_EQ(shown.code, 0);
        EXPECT_EQ(shown.out, "") << "man's complaints";
    }
}
