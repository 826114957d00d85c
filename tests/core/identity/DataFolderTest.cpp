/*
 * Pins how the data, config and log folders follow from environment variables. The table hands
 * each function a fake environment built from a map instead of the process's own, and the last
 * test checks that asking for a path leaves the disk untouched.
 */
#include "core/identity/DataFolder.h"

#include <gtest/gtest.h>
#include <map>

using namespace kestrelux;

namespace {
// The map is captured by value, so the lookup outlives the argument. A variable set to an empty
// text comes back as that text, not as nullopt, which keeps "empty" and "unset" apart.
os::EnvLookup fakeEnv(std::map<std::string, std::string> vars) {
    return [vars](const std::string& name) -> std::optional<std::string> {
        auto it = vars.find(name);
        if (it == vars.end())
            return std::nullopt;
        return it->second;
    };
}
} // namespace

TEST(DataFolderTest, LocationTable) {
    // An empty or relative value counts as unset: "data" for XDG_DATA_HOME still gives
    // /h/.local/share. An absolute LOCALAPPDATA takes over data and logs, but config stays under
    // HOME.
    struct Case {
        std::map<std::string, std::string> vars;
        std::string data;
        std::string config;
        std::string logs;
    } cases[] = {
        {{{"LOCALAPPDATA", "/home/u/AppData/Local"},
          {"XDG_DATA_HOME", "/x"},
          {"XDG_STATE_HOME", "/s"},
          {"HOME", "/home/u"}},
         "/home/u/AppData/Local/Kestrelux",
         "/home/u/.config/Kestrelux",
         "/home/u/AppData/Local/Kestrelux/Logs"},
        {{{"LOCALAPPDATA", ""}, {"XDG_DATA_HOME", "/home/u/data"}, {"HOME", "/home/u"}},
         "/home/u/data/Kestrelux",
         "/home/u/.config/Kestrelux",
         "/home/u/.local/state/Kestrelux/Logs"},
        {{{"LOCALAPPDATA", "relative"},
          {"HOME", "/home/u"},
          {"XDG_CONFIG_HOME", "/home/u/cfg"},
          {"XDG_STATE_HOME", "/home/u/st"}},
         "/home/u/.local/share/Kestrelux",
         "/home/u/cfg/Kestrelux",
         "/home/u/st/Kestrelux/Logs"},
        {{{"XDG_DATA_HOME", "data"}, {"XDG_CONFIG_HOME", "cfg"}, {"XDG_STATE_HOME", "st"}, {"HOME", "/h"}},
         "/h/.local/share/Kestrelux",
         "/h/.config/Kestrelux",
         "/h/.local/state/Kestrelux/Logs"},
    };
    for (const auto& c : cases) {
        auto env = fakeEnv(c.vars);
        EXPECT_EQ(identity::appDataDirectory(env).string(), c.data);
        EXPECT_EQ(identity::configDirectory(env).string(), c.config);
        EXPECT_EQ(identity::logDirectory(env).string(), c.logs);
    }
}

TEST(DataFolderTest, LocatingNeverCreates) {
    auto env = fakeEnv({{"LOCALAPPDATA", "/nonexistent-kx-test/local"}});
    EXPECT_EQ(identity::appDataDirectory(env).string(), "/nonexistent-kx-test/local/Kestrelux");
    // Checking the topmost folder also catches a parent created on the way.
    EXPECT_FALSE(std::filesystem::exists("/nonexistent-kx-test"));
}
