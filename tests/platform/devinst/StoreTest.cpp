// The device store file: its format, whole snapshots, the lock, and the rights on its files.

#include "platform/devinst/Errors.h"
#include "platform/devinst/Setup.h"
#include "platform/devinst/Store.h"
#include "platform/devinst/Text.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <thread>

using namespace kestrelux::devinst;
namespace fs = std::filesystem;

namespace {

StoreState sampleState() {
    StoreState s;
    s.generation = 41;
    DeviceNode bound;
    bound.instanceId = "ROOT\\MEDIA\\0000";
    bound.className = "MEDIA";
    bound.classGuid = "{4d36e96c-e325-11ce-bfc1-08002be10318}";
    bound.hardwareIds = multiStringBytes({"root\\Kestrelux", "compat"});
    bound.status = dn::RootEnumerated | dn::DriverLoaded | dn::Started;
    bound.driver = DriverBinding{"oem0.inf", "1.3.2.0", proptype::String, "12/16/2026",
                                 "Kes\ttrel\\ux", "KestreluxDriver", "Kestrelux Input\nsecond line"};
    DeviceNode bare;
    bare.instanceId = "ROOT\\MEDIA\\0001";
    bare.className = "MEDIA";
    bare.present = false;
    bare.problem = problem::FailedInstall;
    bare.hardwareIds = {0x41, 0x00, 0x42}; // odd length, no terminators: kept as written
    s.nodes = {bound, bare};
    s.packages = {DriverPackage{"oem0.inf", "/opt/Gerät/kestrelux.inf", "MEDIA",
                                "{4d36e96c-e325-11ce-bfc1-08002be10318}", "Kestrelux", "12/16/2026", "1.3.2.0"}};
    return s;
}

} // namespace

TEST(DeviceStoreFile, RoundTripsAndRefusesAnythingIncomplete) {
    const StoreState state = sampleState();
    const std::string text = store::serialize(state);
    const auto back = store::parse(text);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, state);
    EXPECT_EQ(back->nodes[1].hardwareIdList(), std::vector<std::string>{"A"});
    EXPECT_TRUE(back->nodes[0].hasHardwareId("ROOT\\KESTRELUX"));
    EXPECT_FALSE(back->nodes[0].hasHardwareId("root\\Kestrelu"));

    // Every shorter prefix — what a torn write would leave — is refused, never read as fewer nodes.
    for (size_t n = 0; n < text.size(); ++n) {
        EXPECT_FALSE(store::parse(text.substr(0, n))) << "prefix of " << n << " bytes";
    }
    std::string why;
    EXPECT_FALSE(store::parse(text + "node\tX\n", &why));
    EXPECT_FALSE(why.empty());
    std::string badHex = text;
    badHex.replace(badHex.find("7200"), 2, "zz");
    EXPECT_FALSE(store::parse(badHex));
    std::string twice = store::serialize(StoreState{1, {state.nodes[0], state.nodes[0]}, {}});
    EXPECT_FALSE(store::parse(twice));
}

TEST(DeviceStoreFile, UpdatesAreWholeStampedAndWorldReadableOnly) {
    kxtest::TempDir dir;
    const fs::path root = dir / "lib" / "devices-root";
    DeviceStore reader(root);
    ASSERT_TRUE(reader.changeStamp());
    EXPECT_EQ(*reader.changeStamp(), 0u); // never written: an empty store

    uint32_t code = 0;
    const mode_t oldMask = ::umask(077); // readers are other users, whatever the writer's umask
    ASSERT_TRUE(store::update(root, [](StoreState& s, uint32_t*) {
        s.nodes = sampleState().nodes;
        return true;
    }, &code));
    ::umask(oldMask);
    EXPECT_EQ(*reader.changeStamp(), 1u);
    const auto snap = reader.snapshot();
    ASSERT_TRUE(snap);
    ASSERT_EQ(snap->presentNodes("ROOT\\kestrelux").size(), 1u);
    EXPECT_EQ(snap->presentNodes("root\\Kestrelux")[0].driver->version, "1.3.2.0");
    EXPECT_TRUE(snap->presentNodes("A").empty()); // the node that names it is not present

    // A change that declines writes nothing, and says why.
    const std::string before = kxtest::readFile(store::stateFile(root));
    EXPECT_FALSE(store::update(root, [](StoreState& s, uint32_t* c) {
        s.nodes.clear();
        *c = err::NoSuchDevinst;
        return false;
    }, &code));
    EXPECT_EQ(code, err::NoSuchDevinst);
    EXPECT_EQ(kxtest::readFile(store::stateFile(root)), before);

    const auto perms = [](const fs::path& p) { return fs::status(p).permissions() & fs::perms::all; };
    EXPECT_EQ(perms(root), fs::perms(0755));
    EXPECT_EQ(perms(root.parent_path()), fs::perms(0755));
    EXPECT_EQ(perms(store::stateFile(root)), fs::perms(0644));
    EXPECT_EQ(fs::status(root / ".lock").permissions() & (fs::perms::group_write | fs::perms::others_write),
              fs::perms::none);
}

TEST(DeviceStoreFile, ACorruptOrUnsafeStoreIsNeverOverwritten) {
    kxtest::TempDir dir;
    const fs::path root = dir / "devices";
    ASSERT_TRUE(store::prepareFolder(root, nullptr));
    kxtest::writeFile(store::stateFile(root), "kestrelux-device-store 1\ngeneration\t3\nnode\tbroken\n");
    uint32_t code = 0;
    bool called = false;
    EXPECT_FALSE(store::update(root, [&](StoreState&, uint32_t*) { return called = true; }, &code));
    EXPECT_FALSE(called);
    EXPECT_EQ(code, err::InvalidData);
    EXPECT_EQ(kxtest::readFile(store::stateFile(root)), "kestrelux-device-store 1\ngeneration\t3\nnode\tbroken\n");
    EXPECT_FALSE(DeviceStore(root).snapshot(&code));
    EXPECT_EQ(code, err::InvalidData);

    // A root others may write into, or a link, is refused before anything is read or written.
    const fs::path open = dir / "open";
    fs::create_directory(open);
    fs::permissions(open, fs::perms(0777));
    EXPECT_FALSE(store::update(open, [](StoreState&, uint32_t*) { return true; }, &code));
    EXPECT_EQ(code, err::AccessDenied);
    EXPECT_FALSE(fs::exists(store::stateFile(open)));
    fs::create_directory_symlink(dir / "elsewhere", dir / "link");
    fs::create_directory(dir / "elsewhere");
    EXPECT_FALSE(store::update(dir / "link", [](StoreState&, uint32_t*) { return true; }, &code));
    EXPECT_EQ(code, err::AccessDenied);
    EXPECT_FALSE(fs::exists(dir / "elsewhere" / "devices"));
}

TEST(DeviceStoreFile, ConcurrentWritersKeepEveryChange) {
    kxtest::TempDir dir;
    const fs::path root = dir / "devices";
    constexpr int kPerThread = 25;
    auto writer = [&](char tag) {
        for (int i = 0; i < kPerThread; ++i) {
            store::update(root, [&](StoreState& s, uint32_t*) {
                DeviceNode n;
                n.instanceId = std::string("ROOT\\TEST\\") + tag + std::to_string(i);
                s.nodes.push_back(n);
                return true;
            });
        }
    };
    std::thread a(writer, 'a');
    std::thread b(writer, 'b');
    a.join();
    b.join();
    const auto state = store::load(root);
    ASSERT_TRUE(state);
    EXPECT_EQ(state->nodes.size(), 2u * kPerThread);
    EXPECT_EQ(state->generation, 2u * kPerThread);
}

// A test root that is set must be usable: a mistyped one is an error naming the variable, never
// the machine's store.
TEST(DeviceStoreFile, RootIsTheTestRootWhenSetAndUsableElseAnErrorNeverTheMachines) {
    kxtest::TempDir dir;
    fs::create_directories(dir / "existing");
    kxtest::writeFile(dir / "a-file", "x");
    auto env = [](std::optional<std::string> value) {
        return [value](const std::string& name) -> std::optional<std::string> {
            return name == "KESTRELUX_DEVSIM_ROOT" ? value : std::nullopt;
        };
    };
    const struct {
        const char* name;
        std::optional<std::string> value;
        std::optional<fs::path> root; // nullopt: refused
        bool machine;
        std::string error;
    } cases[] = {
        {"unset", std::nullopt, fs::path("/var/lib/kestrelux/devices"), true, ""},
        {"empty", "", fs::path(kMachineStoreRoot), true, ""},
        {"an existing folder", (dir / "existing").string(), dir / "existing", false, ""},
        {"a new folder in an existing one", (dir / "new").string(), dir / "new", false, ""},
        {"normalised", (dir / "x/../devs").string(), dir / "devs", false, ""},
        {"relative", "relative/devs", std::nullopt, false, "KESTRELUX_DEVSIM_ROOT=\"relative/devs\" is not an absolute path"},
        {"missing parent", (dir / "missing/devs").string(), std::nullopt, false,
         "KESTRELUX_DEVSIM_ROOT=\"" + (dir / "missing/devs").string() + "\" cannot be used: its parent folder " +
             (dir / "missing").string() + " does not exist"},
        {"a file", (dir / "a-file").string(), std::nullopt, false,
         "KESTRELUX_DEVSIM_ROOT=\"" + (dir / "a-file").string() + "\" is not a folder"},
        {"under a file", (dir / "a-file/devs").string(), std::nullopt, false,
         "KESTRELUX_DEVSIM_ROOT=\"" + (dir / "a-file/devs").string() + "\" cannot be used: its parent folder " +
             (dir / "a-file").string() + " does not exist"},
        {"the file system's root", "/", std::nullopt, false,
         "KESTRELUX_DEVSIM_ROOT=\"/\" cannot be used: it has no parent folder"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        bool machine = !c.machine;
        std::string error = "untouched";
        const auto root = storeRoot(env(c.value), &machine, &error);
        EXPECT_EQ(root, c.root);
        if (c.root) {
            EXPECT_EQ(machine, c.machine);
            EXPECT_EQ(error, "untouched");
            EXPECT_EQ(DeviceStore::fromEnvironment(env(c.value))->root(), *c.root);
        } else {
            EXPECT_EQ(error, c.error);
            EXPECT_FALSE(DeviceStore::fromEnvironment(env(c.value)));
            std::string contextError;
            EXPECT_FALSE(DevInstContext::fromEnvironment(env(c.value), &contextError));
            EXPECT_EQ(contextError, c.error);
        }
    }
    EXPECT_FALSE(fs::exists(dir / "missing"));
    EXPECT_FALSE(fs::exists("relative"));
}
