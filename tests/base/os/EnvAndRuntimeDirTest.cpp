/*
 * Checks how environment variables turn into a runtime directory, and which directories are
 * accepted. The lookups go through fakeEnv, a map in place of the process environment, so the
 * cases do not depend on the machine's variables or on each other. The choice of path is tested as
 * pure string work; creation and refusal run on real folders inside a temporary one.
 */
#include "base/os/Env.h"
#include "base/os/RuntimeDir.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace kestrelux::os;

namespace {

// The map is captured by value, so the lookup stays usable after the caller's map is gone. A name
// that is not in it gives nullopt, as an unset variable would.
EnvLookup fakeEnv(std::map<std::string, std::string> vars) {
    return [vars](const std::string& name) -> std::optional<std::string> {
        auto it = vars.find(name);
        if (it == vars.end())
            return std::nullopt;
        return it->second;
    };
}

} // namespace

TEST(EnvTest, OnlyAbsolutePathsCount) {
    struct Case {
        std::optional<std::string> value;
        std::optional<std::string> expected;
    } cases[] = {
        {std::nullopt, std::nullopt},   {"", std::nullopt},       {".", std::nullopt},
        {"relative/dir", std::nullopt}, {"/abs/dir", "/abs/dir"},
    };
    for (const auto& c : cases) {
        std::map<std::string, std::string> vars;
        if (c.value)
            vars["X"] = *c.value;
        auto got = absolutePathFromEnv(fakeEnv(vars), "X");
        EXPECT_EQ(got.has_value(), c.expected.has_value()) << c.value.value_or("<unset>");
        if (got && c.expected) {
            EXPECT_EQ(got->string(), *c.expected);
        }
    }
}

TEST(RuntimeDirTest, LocationFollowsTheEnvironment) {
    // The fallback carries the effective uid, so different users get different folders; it is
    // worked out at run time because the tests may run as anyone.
    const std::string uidDir = "/dev/shm/kestrelux-" + std::to_string(::geteuid());
    // A relative value counts as absent and the next source is tried: with "rel" the XDG folder is
    // used, and it gets /kestrelux appended, while our own variable is taken as it stands.
    struct Case {
        std::map<std::string, std::string> vars;
        std::string expected;
    } cases[] = {
        {{{"KESTRELUX_RUNTIME_DIR", "/t/rt"}, {"XDG_RUNTIME_DIR", "/run/user/5"}}, "/t/rt"},
        {{{"KESTRELUX_RUNTIME_DIR", "rel"}, {"XDG_RUNTIME_DIR", "/run/user/5"}}, "/run/user/5/kestrelux"},
        {{{"XDG_RUNTIME_DIR", "/run/user/5"}}, "/run/user/5/kestrelux"},
        {{{"XDG_RUNTIME_DIR", ""}}, uidDir},
        {{{"XDG_RUNTIME_DIR", "run/user"}}, uidDir},
        {{}, uidDir},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(runtimeDirectoryPath(fakeEnv(c.vars)).string(), c.expected);
    }
}

TEST(RuntimeDirTest, CreatesAPrivateFolder) {
    kxtest::TempDir tmp;
    // Neither "a" nor "rt" exists, so the parent must be created on the way too.
    auto env = fakeEnv({{"KESTRELUX_RUNTIME_DIR", (tmp / "a" / "rt").string()}});
    auto r = ensureRuntimeDirectory(env);
    ASSERT_TRUE(r.ok) << r.message;
    struct stat st {};
    ASSERT_EQ(::stat(r.path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // A second call accepts the folder it made.
    EXPECT_TRUE(ensureRuntimeDirectory(env).ok);
}

TEST(RuntimeDirTest, RefusesFoldersItCannotTrust) {
    kxtest::TempDir tmp;
    std::filesystem::create_directory(tmp / "real");
    std::filesystem::create_directory_symlink(tmp / "real", tmp / "link");
    kxtest::writeFile(tmp / "file", "x");

    auto viaEnv = [&](const std::string& name) {
        return ensureRuntimeDirectory(fakeEnv({{"KESTRELUX_RUNTIME_DIR", (tmp / name).string()}}));
    };
    auto link = viaEnv("link");
    EXPECT_FALSE(link.ok);
    EXPECT_NE(link.message.find("symbolic link"), std::string::npos) << link.message;
    auto file = viaEnv("file");
    EXPECT_FALSE(file.ok);
    EXPECT_NE(file.message.find("not a directory"), std::string::npos) << file.message;
    // Owned by somebody else: checked against another uid, so the test needs no privileges.
    auto foreign = checkOwnedDirectory(tmp / "real", ::geteuid() + 1);
    EXPECT_FALSE(foreign.ok);
    EXPECT_NE(foreign.message.find("belongs to another user (uid"), std::string::npos) << foreign.message;
    // A flag besides the text, so a caller can tell this refusal from the others without parsing
    // the message.
    EXPECT_TRUE(foreign.foreignOwner);
    // Nothing was created through the link.
    EXPECT_TRUE(std::filesystem::is_empty(tmp / "real"));
}
