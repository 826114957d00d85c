#pragma once
// The private world of one bench run: a user of its own (runtime, data and config folders, HOME) with
// no session bus, and the settings a returning tray start finds (the welcome done). Header only;
// needs the test support library (tests/support).

#include "tests/support/TestSupport.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>

namespace kxbench {

class BenchUser {
public:
    BenchUser() { std::filesystem::create_directories(home_); }
    const kxtest::IsolatedUser& user() const { return user_; }
    const std::filesystem::path& root() const { return user_.root().path(); }

    // The tray starts as it does for someone who has used it before: no welcome window.
    void writeReturningTraySettings() const {
        const auto dir = user_.configHome() / "Kestrelux";
        std::filesystem::create_directories(dir);
        kxtest::writeFile(dir / "Kestrelux.settings",
                          "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<PROPERTIES>\n"
                          "  <VALUE name=\"audioPermissionGranted\" val=\"1\"/>\n"
                          "  <VALUE name=\"audioCapturePermissionOk\" val=\"1\"/>\n</PROPERTIES>\n");
    }

private:
    kxtest::IsolatedUser user_;
    std::filesystem::path home_ = user_.root() / "home";
    kxtest::ScopedEnv homeEnv_{"HOME", home_.string()};
    kxtest::ScopedEnv bus_{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/kestrelux-bench-bus"};
};

// A number from the environment, at least `least`; `fallback` when unset.
inline double envNumber(const char* name, double fallback, double least) {
    const char* v = std::getenv(name);
    return v && *v ? std::max(least, std::atof(v)) : fallback;
}

} // namespace kxbench
