// The device store file: its format, whole snapshots, the lock, and the rights on its files.

#include "platform/devinst/Store.h"

#include "platform/devinst/Errors.h"
#include "platform/devinst/Setup.h"
#include "platform/devinst/Text.h"
#include "tests/support/TestSupport.h"

#include <atomic>
#include <functional>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <thread>

using namespace kestrelux::devinst;
namespace fs = std::filesystem;

namespace {

// Two nodes that differ as much as the format allows, one with a driver and one without, plus a
// package. The tab, newline and backslash in the driver's texts are there because the file
// separates fields by tabs and records by newlines, so they must be escaped to survive.
StoreState sampleState() {
    StoreState s;
    // Any number but the starting 0 will do; it shows that the generation is written and read back
    // too.
    s.generation = 41;
    DeviceNode bound;
    bound.instanceId = "ROOT\\MEDIA\\0000";
    bound.className = "MEDIA";
    bound.classGuid = "{4d36e96c-e325-11ce-bfc1-08002be10318}";
    bound.hardwareIds = multiStringBytes({"root\\Kestrelux", "compat"});
    bound.status = dn::RootEnumerated | dn::DriverLoaded | dn::Started;
    bound.driver = DriverBinding{"oem0.inf",
                                 "1.3.2.0",
                                 proptype::String,
                                 "12/16/2026",
                                 "Kes\ttrel\\ux",
                                 "KestreluxDriver",
                                 "Kestrelux Input\nsecond line"};
    DeviceNode bare;
    bare.instanceId = "ROOT\\MEDIA\\0001";
    bare.className = "MEDIA";
    bare.present = false;
    bare.problem = problem::FailedInstall;
    bare.hardwareIds = {0x41, 0x00, 0x42}; // odd length, no terminators: kept as written
    s.nodes = {bound, bare};
    // The path holds a character outside ASCII, which has to come back unchanged.
    s.packages = {DriverPackage{"oem0.inf", "/opt/Gerät/kestrelux.inf", "MEDIA",
                                "{4d36e96c-e325-11ce-bfc1-08002be10318}", "Kestrelux", "12/16/2026",
                                "1.3.2.0"}};
    return s;
}

} // namespace

TEST(DeviceStoreFile, RoundTripsAndRefusesAnythingIncomplete) {
    const StoreState state = sampleState();
    const std::string text = store::serialize(state);
    const auto back = store::parse(text);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, state);
    // The bytes 41 00 are "A" in little-endian UTF-16. The odd 42 left over is no whole unit and
    // is ignored when the list is read, although the raw bytes are kept.
    EXPECT_EQ(back->nodes[1].hardwareIdList(), std::vector<std::string>{"A"});
    EXPECT_TRUE(back->nodes[0].hasHardwareId("ROOT\\KESTRELUX"));
    // The id has to match in full: a beginning that lacks the last letter does not count.
    EXPECT_FALSE(back->nodes[0].hasHardwareId("root\\Kestrelu"));

    // Every shorter prefix — what a torn write would leave — is refused, never read as fewer nodes.
    for (size_t n = 0; n < text.size(); ++n) {
        // Some of these cuts fall right after a complete record, so parse cannot take the end of
        // the text for the end of the store. Text of zero bytes is refused as well, whereas a
        // missing file counts as an empty store.
        EXPECT_FALSE(store::parse(text.substr(0, n))) << "prefix of " << n << " bytes";
    }
    std::string why;
    // The reverse of a cut: a record after the end is refused too, with a reason given.
    EXPECT_FALSE(store::parse(text + "node\tX\n", &why));
    EXPECT_FALSE(why.empty());
    std::string badHex = text;
    // "7200" is the letter r of "root" as little-endian UTF-16 in hex. Two characters replace two,
    // so the length stays right and only the digits are wrong.
    badHex.replace(badHex.find("7200"), 2, "zz");
    EXPECT_FALSE(store::parse(badHex));
    // serialize writes the same node twice without complaint; it is parse that insists on distinct
    // instance ids.
    std::string twice = store::serialize(StoreState{1, {state.nodes[0], state.nodes[0]}, {}});
    EXPECT_FALSE(store::parse(twice));
}

TEST(DeviceStoreFile, UpdatesAreWholeStampedAndWorldReadableOnly) {
    kxtest::TempDir dir;
    // Neither of the two folders exists yet, so the first update has to create both.
    const fs::path root = dir / "lib" / "devices-root";
    DeviceStore reader(root);
    ASSERT_TRUE(reader.changeStamp());
    EXPECT_EQ(*reader.changeStamp(), 0u); // never written: an empty store

    uint32_t code = 0;
    // Under this mask a folder asked for with 0755 would come out as 0700 and a file with 0644 as
    // 0600, so the store has to set its modes itself. The mask belongs to the whole process and is
    // put back right after the update.
    const mode_t oldMask = ::umask(077); // readers are other users, whatever the writer's umask
    ASSERT_TRUE(store::update(
        root,
        [](StoreState& s, uint32_t*) {
            // Only the nodes are taken over, not the sample's generation of 41, so the stamp below
            // counts this one write.
            s.nodes = sampleState().nodes;
            return true;
        },
        &code));
    ::umask(oldMask);
    // The same reader object sees the new stamp, so it looks at the file again and does not keep
    // its first answer.
    EXPECT_EQ(*reader.changeStamp(), 1u);
    const auto snap = reader.snapshot();
    ASSERT_TRUE(snap);
    ASSERT_EQ(snap->presentNodes("ROOT\\kestrelux").size(), 1u);
    EXPECT_EQ(snap->presentNodes("root\\Kestrelux")[0].driver->version, "1.3.2.0");
    EXPECT_TRUE(snap->presentNodes("A").empty()); // the node that names it is not present

    // A change that declines writes nothing, and says why.
    const std::string before = kxtest::readFile(store::stateFile(root));
    EXPECT_FALSE(store::update(
        root,
        [](StoreState& s, uint32_t* c) {
            // The change alters its state before it declines, to show that update works on a copy
            // which is thrown away when false is returned.
            s.nodes.clear();
            *c = err::NoSuchDevinst;
            return false;
        },
        &code));
    // The code set inside the change reaches the caller as it is.
    EXPECT_EQ(code, err::NoSuchDevinst);
    EXPECT_EQ(kxtest::readFile(store::stateFile(root)), before);

    // Masks the mode down to the nine read, write and execute bits.
    const auto perms = [](const fs::path& p) { return fs::status(p).permissions() & fs::perms::all; };
    EXPECT_EQ(perms(root), fs::perms(0755));
    // The parent was created by the same update, and readers have to pass through it to reach the
    // root.
    EXPECT_EQ(perms(root.parent_path()), fs::perms(0755));
    EXPECT_EQ(perms(store::stateFile(root)), fs::perms(0644));
    // Only write access matters for the lock file, so its exact mode is left open.
    EXPECT_EQ(fs::status(root / ".lock").permissions() & (fs::perms::group_write | fs::perms::others_write),
              fs::perms::none);
}

TEST(DeviceStoreFile, ACorruptOrUnsafeStoreIsNeverOverwritten) {
    kxtest::TempDir dir;
    const fs::path root = dir / "devices";
    // Makes a proper root without writing a store, so that the file below is the only thing wrong
    // with it.
    ASSERT_TRUE(store::prepareFolder(root, nullptr));
    // The header and the generation are valid and just the node record is broken; the good part
    // must not be used without the rest.
    kxtest::writeFile(store::stateFile(root), "kestrelux-device-store 1\ngeneration\t3\nnode\tbroken\n");
    uint32_t code = 0;
    bool called = false;
    // The assignment in the change returns true, so it both records the call and would have the
    // result written if it ever ran.
    EXPECT_FALSE(store::update(
        root, [&](StoreState&, uint32_t*) { return called = true; }, &code));
    EXPECT_FALSE(called);
    EXPECT_EQ(code, err::InvalidData);
    // Starting again from an empty store here would lose every device the file still names.
    EXPECT_EQ(kxtest::readFile(store::stateFile(root)),
              "kestrelux-device-store 1\ngeneration\t3\nnode\tbroken\n");
    EXPECT_FALSE(DeviceStore(root).snapshot(&code));
    EXPECT_EQ(code, err::InvalidData);

    // A root others may write into, or a link, is refused before anything is read or written.
    const fs::path open = dir / "open";
    fs::create_directory(open);
    // Set separately because the mode of a newly created folder depends on the umask.
    fs::permissions(open, fs::perms(0777));
    EXPECT_FALSE(store::update(
        open, [](StoreState&, uint32_t*) { return true; }, &code));
    EXPECT_EQ(code, err::AccessDenied);
    EXPECT_FALSE(fs::exists(store::stateFile(open)));
    // A symbolic link may be made before its target. The target exists by the time update runs, so
    // the refusal is about the link and not about a missing folder.
    fs::create_directory_symlink(dir / "elsewhere", dir / "link");
    fs::create_directory(dir / "elsewhere");
    EXPECT_FALSE(store::update(
        dir / "link", [](StoreState&, uint32_t*) { return true; }, &code));
    EXPECT_EQ(code, err::AccessDenied);
    EXPECT_FALSE(fs::exists(dir / "elsewhere" / "devices"));
}

// Reading and writing alike, a store anyone else could have changed is refused: its folder or file
// writable by others, another user's, a link, a FIFO or a device where the file belongs.
TEST(DeviceStoreFile, AStoreOthersCouldChangeIsNeitherReadNorWritten) {
    // Each case takes a valid store and spoils one thing about it; `says` is the part of the
    // message that names it.
    const struct {
        const char* name;
        std::function<void(const fs::path& root)> plant;
        const char* says;
        // Giving a file to another user takes root, so these cases are passed over for anyone
        // else.
        bool needsRoot;
    } cases[] = {
        {"folder writable by all", [](const fs::path& r) { fs::permissions(r, fs::perms(0777)); },
         "may be written by anyone", false},
        {"folder writable by its group", [](const fs::path& r) { fs::permissions(r, fs::perms(0775)); },
         "may be written by its group", false},
        {"file writable by all",
         [](const fs::path& r) { fs::permissions(store::stateFile(r), fs::perms(0666)); },
         "may be written by anyone", false},
        {"file is a link",
         [](const fs::path& r) {
             // The link leads to the valid store itself, so its contents cannot be the reason for
             // the refusal.
             fs::rename(store::stateFile(r), r / "elsewhere");
             fs::create_symlink(r / "elsewhere", store::stateFile(r));
         },
         "is a symbolic link", false},
        {"file is a FIFO",
         [](const fs::path& r) {
             fs::remove(store::stateFile(r));
             // Opening this for reading would wait for a writer that never comes, so the kind of
             // file has to be checked without blocking.
             ASSERT_EQ(::mkfifo(store::stateFile(r).c_str(), 0644), 0);
         },
         "is a FIFO", false},
        {"file is a link to /dev/zero",
         [](const fs::path& r) {
             fs::remove(store::stateFile(r));
             // This device never runs out of bytes: following the link and reading to the end
             // would not finish.
             fs::create_symlink("/dev/zero", store::stateFile(r));
         },
         "is a symbolic link", false},
        {"folder of another user", [](const fs::path& r) { ASSERT_EQ(::chown(r.c_str(), 65534, 65534), 0); },
         "belongs to another user (uid 65534)", true},
        {"file of another user",
         [](const fs::path& r) { ASSERT_EQ(::chown(store::stateFile(r).c_str(), 65534, 65534), 0); },
         "belongs to another user (uid 65534)", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needsRoot && ::geteuid() != 0)
            continue;
        // A new folder per case, so that what one case spoils does not reach the next.
        kxtest::TempDir dir;
        const fs::path root = dir / "devices";
        // The store is written by the normal path first, which leaves the planted change as the
        // only cause of a refusal.
        ASSERT_TRUE(store::update(root, [](StoreState& st, uint32_t*) {
            // The fields are filled by position, so this follows the order of DeviceNode's members
            // and has to change with it.
            st.nodes.push_back(DeviceNode{"ROOT\\MEDIA\\0000", "MEDIA", "", {}, true, 0, 0, std::nullopt});
            return true;
        }));
        // An ASSERT inside `plant` returns only from the lambda. This check carries its failure
        // over to the test, which would otherwise go on with an unspoiled store.
        ASSERT_NO_FATAL_FAILURE(c.plant(root));
        uint32_t code = 0;
        std::string why;
        // The three ways in are tried in turn: a plain load, a reader's snapshot and an update.
        EXPECT_FALSE(store::load(root, &code, &why));
        EXPECT_EQ(code, err::AccessDenied);
        EXPECT_NE(why.find(c.says), std::string::npos) << why;
        EXPECT_FALSE(DeviceStore(root).snapshot(&code));
        bool changed = false;
        EXPECT_FALSE(store::update(
            root, [&](StoreState&, uint32_t*) { return changed = true; }, &code));
        EXPECT_FALSE(changed) << "a change was made to a store read from there";
    }
}

// The install helper holds the lock across its look for the device and the device's creation; its
// own writes in between do not wait for it, another writer's do.
TEST(DeviceStoreFile, AWriterLockKeepsOtherWritersOutAndLetsItsOwnThrough) {
    kxtest::TempDir dir;
    const fs::path root = dir / "devices";
    std::atomic<bool> otherWrote{false};
    // Declared outside the block so that it is joined after the lock is gone. Joining inside would
    // wait for a thread that is itself waiting for the lock.
    std::thread other;
    {
        store::WriterLock lock(root);
        ASSERT_TRUE(lock.held()) << lock.why();
        other = std::thread([&] {
            store::update(root, [](StoreState& st, uint32_t*) {
                st.nodes.push_back(
                    DeviceNode{"ROOT\\MEDIA\\0001", "MEDIA", "", {}, true, 0, 0, std::nullopt});
                return true;
            });
            // Set after update returns, so it stays false for as long as the thread is held up.
            otherWrote = true;
        });
        // This write goes through although the lock is held, because the same thread holds it.
        // Both writers are in one process, so the lock has to tell threads apart and not just
        // processes.
        EXPECT_TRUE(store::update(root, [](StoreState& st, uint32_t*) {
            st.nodes.push_back(DeviceNode{"ROOT\\MEDIA\\0000", "MEDIA", "", {}, true, 0, 0, std::nullopt});
            return true;
        }));
        // The other writer is still held up: the first node is the only one.
        const auto state = store::load(root);
        ASSERT_TRUE(state);
        // Holds however the threads are scheduled: the other one has either not reached its update
        // or is waiting in it.
        EXPECT_EQ(state->nodes.size(), 1u);
        EXPECT_FALSE(otherWrote.load());
    }
    other.join();
    // The second writer read the store after it got the lock, so it added to the first node
    // instead of overwriting it.
    EXPECT_EQ(store::load(root)->nodes.size(), 2u);
    // A root another user owns is not locked (nor created into).
    if (::geteuid() == 0) {
        fs::create_directory(dir / "theirs");
        ASSERT_EQ(::chown((dir / "theirs").c_str(), 65534, 65534), 0);
        store::WriterLock refused(dir / "theirs");
        EXPECT_FALSE(refused.held());
        EXPECT_NE(refused.why().find("belongs to another user"), std::string::npos) << refused.why();
        // The owner is checked before the lock file is made, so nothing is left in the folder.
        EXPECT_TRUE(fs::is_empty(dir / "theirs"));
    }
}

TEST(DeviceStoreFile, ConcurrentWritersKeepEveryChange) {
    kxtest::TempDir dir;
    const fs::path root = dir / "devices";
    constexpr int kPerThread = 25;
    // The tag keeps the ids of the two threads apart, a0 to a24 and b0 to b24, since a store with
    // the same id twice cannot be read back.
    auto writer = [&](char tag) {
        for (int i = 0; i < kPerThread; ++i) {
            // Loading, changing and writing happen under one lock. If they did not, both threads
            // could start from the same state and the later write would drop the earlier one's
            // node.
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
    // Each update raises the generation by one, so 2 times 25 writes end at 50. A lower number
    // would mean that two writers had started from the same generation.
    EXPECT_EQ(state->generation, 2u * kPerThread);
}

// A test root that is set but cannot serve is an error naming the variable; the machine's store is
// used only when none is set.
TEST(DeviceStoreFile, RootComesFromAUsableTestRootOrIsTheMachines) {
    kxtest::TempDir dir;
    fs::create_directory(dir / "folder");
    kxtest::writeFile(dir / "file", "x");
    fs::create_directory_symlink(dir / "folder", dir / "link");
    // A root that does not exist yet is accepted as long as its parent does: "devices" in the
    // temporary folder is fine, "none/devices" is not.
    const struct {
        const char* name;
        // Optional, so that a variable that is not set differs from one with a value.
        std::optional<std::string> value;
        std::string path; // when usable
        bool machine;
        std::string error; // a part of the message, when not usable
    } cases[] = {
        {"unset", std::nullopt, kMachineStoreRoot, true, ""},
        {"empty", "", kMachineStoreRoot, true, ""},
        {"a new folder", (dir / "devices").string(), (dir / "devices").string(), false, ""},
        {"an existing folder", (dir / "folder").string(), (dir / "folder").string(), false, ""},
        {"normalised", (dir / "x" / ".." / "devices").string(), (dir / "devices").string(), false, ""},
        {"relative", "relative/devs", "", false,
         "KESTRELUX_DEVSIM_ROOT must be an absolute path (it is \"relative/devs\")"},
        {"dot", ".", "", false, "KESTRELUX_DEVSIM_ROOT must be an absolute path"},
        {"missing parent", (dir / "none" / "devices").string(), "", false,
         "KESTRELUX_DEVSIM_ROOT (" + (dir / "none" / "devices").string() + "): its folder " +
             (dir / "none").string() + " does not exist"},
        {"a file", (dir / "file").string(), "", false,
         "KESTRELUX_DEVSIM_ROOT (" + (dir / "file").string() + ") is not a folder"},
        {"under a file", (dir / "file" / "devices").string(), "", false, "is not a folder"},
        {"a link", (dir / "link").string(), "", false, "is a symbolic link"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto value = c.value;
        // Answers for the root variable alone; any other name, such as the one for faults, looks
        // unset.
        const kestrelux::os::EnvLookup env = [value](const std::string& name) -> std::optional<std::string> {
            return name == "KESTRELUX_DEVSIM_ROOT" ? value : std::nullopt;
        };
        const StoreRoot root = findStoreRoot(env);
        // Checked for the refused values too: a test root that cannot be used must not fall back
        // to the machine's store, or a test could change real devices.
        EXPECT_EQ(root.machine, c.machine);
        std::string contextError;
        const auto context = DevInstContext::fromEnvironment(env, &contextError);
        if (c.error.empty()) {
            EXPECT_TRUE(root.ok()) << root.error;
            // In the normalised case "x/../devices" becomes "devices" although no folder "x"
            // exists, so the path is resolved as text and not by walking the disk.
            EXPECT_EQ(root.path, fs::path(c.path));
            ASSERT_TRUE(context) << contextError;
            EXPECT_EQ(context->root, root.path);
        } else {
            EXPECT_FALSE(root.ok());
            // Searches for a part, since some cases give only the end or the beginning of the
            // message.
            EXPECT_NE(root.error.find(c.error), std::string::npos) << root.error;
            // The installer's context refuses it with the same words.
            EXPECT_FALSE(context);
            EXPECT_EQ(contextError, root.error);
        }
    }
    // Looking creates nothing.
    EXPECT_FALSE(fs::exists(dir / "none"));
    // This was a usable root in two of the cases, and still finding it did not create it; that is
    // left to the first write.
    EXPECT_FALSE(fs::exists(dir / "devices"));
    // A relative value would have ended up in the working directory, outside the temporary folder.
    EXPECT_FALSE(fs::exists("relative"));
}
