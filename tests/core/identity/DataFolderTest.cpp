#include "core/identity/DataFolder.h"

#include <gtest/gtest.h>
#include <map>

using namespace kestrelux;

namespace {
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
    struct Case {
        std::map<std::string, std::string> vars;
        std::string data;
        std::string config;
    } cases[] = {
        {{{"LOCALAPPDATA", "/home/u/AppData/Local"}, {"XDG_DATA_HOME", "/x"}, {"HOME", "/home/u"}},
         "/home/u/AppData/Local/Kestrelux",
         "/home/u/.config/Kestrelux"},
        {{{"LOCALAPPDATA", ""}, {"XDG_DATA_HOME", "/home/u/data"}, {"HOME", "/home/u"}},
         "/home/u/data/Kestrelux",
         "/home/u/.config/Kestrelux"},
        {{{"LOCALAPPDATA", "relative"}, {"HOME", "/home/u"}, {"XDG_CONFIG_HOME", "/home/u/cfg"}},
         "/home/u/.local/share/Kestrelux",
         "/home/u/cfg/Kestrelux"},
        {{{"XDG_DATA_HOME", "data"}, {"XDG_CONFIG_HOME", "cfg"}, {"HOME", "/h"}},
         "/h/.local/share/Kestrelux",
         "/h/.config/Kestrelux"},
    };
    for (const auto& c : cases) {
        auto env = fakeEnv(c.vars);
        EXPECT_EQ(identity::appDataDirectory(env).string(), c.data);
        EXPECT_EQ(identity::configDirectory(env).string(), c.config);
        EXPECT_EQ(identity::logDirectory(env).string(), c.data + "/Logs");
    }
}

TEST(DataFolderTest, LocatingNeverCreates) {
    auto env = fakeEnv({{"LOCALAPPDATA", "/nonexistent-kx-test/local"}});
    EXPECT_EQ(identity::appDataDirectory(env).string(), "/nonexistent-kx-test/local/Kestrelux");
    EXPECT_FALSE(std::filesystem::exists("/nonexistent-kx-test"));
}
