// What the operating-system layer does when the runtime folder is not as it left it: folders others
// can write to, stale objects at our names, a full filesystem, a truncated mapping, closed standard
// descriptors and a standard error nobody reads.

#include "base/os/Files.h"
#include "base/os/InstanceLock.h"
#include "base/os/MappedFile.h"
#include "base/os/RuntimeDir.h"
#include "base/os/StandardStreams.h"
#include "tests/base/os/InChild.h"
#include "tests/support/PrivateMounts.h"
#include "tests/support/TestSupport.h"

#include <csignal>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace kestrelux::os;
namespace fs = std::filesystem;
using kxtest::inChild;

namespace {

constexpr unsigned kOtherUid = 65534; // nobody

// Answers for one variable and reports the rest as unset, so the real XDG_RUNTIME_DIR of the
// machine cannot steer a test.
EnvLookup onlyRuntimeDir(const fs::path& dir) {
    return [dir](const std::string& name) -> std::optional<std::string> {
        if (name == "KESTRELUX_RUNTIME_DIR")
            return dir.string();
        return std::nullopt;
    };
}

// Leaves a socket file with nobody behind it: closing the descriptor does not remove the name that
// bind created, which is just what a daemon that died leaves.
void makeSocketFile(const fs::path& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof(a.sun_path), "%s", path.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    ::close(fd);
}

} // namespace

TEST(RuntimeDirTest, AFolderOthersCanWriteToIsRefused) {
    kxtest::TempDir tmp;
    // A write bit for the group or for others is enough to refuse, as 0720 and 0702 show one at a
    // time; read access, as in 0755, is accepted. The sticky bit does not help: 01777 is refused
    // as well.
    struct Case {
        unsigned mode;
        bool ok;
    } cases[] = {{0700, true},  {0755, true},  {0777, false}, {0770, false},
                 {0720, false}, {0702, false}, {01777, false}};
    for (const auto& c : cases) {
        char name[16];
        std::snprintf(name, sizeof(name), "rt-%04o", c.mode);
        SCOPED_TRACE(name);
        const fs::path dir = tmp / name;
        fs::create_directory(dir);
        // Set with chmod, because the umask cuts the mode that create_directory asks for.
        ASSERT_EQ(::chmod(dir.c_str(), c.mode), 0);
        const auto r = ensureRuntimeDirectory(onlyRuntimeDir(dir));
        EXPECT_EQ(r.ok, c.ok) << r.message;
        if (!c.ok) {
            char mode[8];
            std::snprintf(mode, sizeof(mode), "%04o", c.mode & 07777);
            EXPECT_NE(r.message.find(std::string("can be written by other users (mode ") + mode + ")"),
                      std::string::npos)
                << r.message;
        }
        struct stat st {};
        ASSERT_EQ(::stat(dir.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, c.mode) << "the folder is refused as found, not changed";
    }
}

TEST(RuntimeDirTest, ASquattedFallbackSaysSoAndNamesTheWayOut) {
    // Covers the real /dev/shm, so the folder planted below cannot collide with a live one; mode
    // 01777 lets any user create entries, as on the real mount.
    kxtest::TmpfsMount shm("/dev/shm", 1 << 20, 01777);
    if (!shm.available())
        GTEST_SKIP() << shm.whyNot();
    const fs::path squatted = fallbackRuntimeDirectory();
    fs::create_directory(squatted);
    if (::chown(squatted.c_str(), kOtherUid, kOtherUid) != 0)
        GTEST_SKIP() << "cannot give a folder to another user";
    // No variable is set, so the lookup ends at the fallback folder, the one now owned by the
    // other uid.
    const auto r = ensureRuntimeDirectory([](const std::string&) { return std::nullopt; });
    EXPECT_FALSE(r.ok);
    EXPECT_TRUE(r.foreignOwner);
    for (const char* part : {"belongs to another user (uid 65534", "another user created it first",
                             "set KESTRELUX_RUNTIME_DIR"}) {
        EXPECT_NE(r.message.find(part), std::string::npos) << r.message;
    }
}

TEST(StaleRuntimeObjects, OwnLeftoversOfTheWrongShapeAreReplacedOthersStop) {
    kxtest::TempDir tmp;
    const bool root = ::geteuid() == 0;
    struct Case {
        const char* name;
        RuntimeObjectKind kind;
        // 0 accepts any size, as the five-byte lock file shows.
        std::size_t size;
        std::function<void(const fs::path&)> plant; // null: nothing there
        bool ok;
        // True when the object was removed; the name is then free, and nothing new is put there.
        bool replaced;
        const char* says;
        bool needsRoot = false;
    } cases[] = {
        {"nothing", RuntimeObjectKind::File, 64, nullptr, true, false, ""},
        {"right size", RuntimeObjectKind::File, 64,
         [](const fs::path& p) { kxtest::writeFile(p, std::string(64, 'x')); }, true, false, ""},
        {"lock of any size", RuntimeObjectKind::File, 0,
         [](const fs::path& p) { kxtest::writeFile(p, "12345"); }, true, false, ""},
        {"wrong size", RuntimeObjectKind::File, 64, [](const fs::path& p) { kxtest::writeFile(p, "short"); },
         true, true, "size 5, expected 64"},
        {"FIFO", RuntimeObjectKind::File, 64, [](const fs::path& p) { ::mkfifo(p.c_str(), 0600); }, true,
         true, "a FIFO where a regular file belongs"},
        {"link", RuntimeObjectKind::File, 64,
         [&](const fs::path& p) { fs::create_symlink(tmp / "victim", p); }, true, true, "a symbolic link"},
        {"file at the socket", RuntimeObjectKind::Socket, 0,
         [](const fs::path& p) { kxtest::writeFile(p, "x"); }, true, true,
         "a regular file where the socket belongs"},
        {"old socket", RuntimeObjectKind::Socket, 0, [](const fs::path& p) { makeSocketFile(p); }, true,
         false, ""},
        {"folder", RuntimeObjectKind::File, 64, [](const fs::path& p) { fs::create_directory(p); }, false,
         false, "is a folder"},
        {"another user's file", RuntimeObjectKind::File, 64,
         [](const fs::path& p) {
             kxtest::writeFile(p, "short");
             // Changing the owner needs root, hence needsRoot; lchown acts on the name itself and
             // would not follow a link.
             ASSERT_EQ(::lchown(p.c_str(), kOtherUid, kOtherUid), 0);
         },
         false, false, "belongs to another user (uid 65534)", true},
    };
    kxtest::writeFile(tmp / "victim", "keep");
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needsRoot && !root)
            continue;
        const fs::path p = tmp / ("obj" + std::to_string(n++));
        if (c.plant)
            c.plant(p);
        // access() follows links and so misses a dangling one, which is why the link is asked
        // about separately.
        const bool existed = ::access(p.c_str(), F_OK) == 0 || fs::is_symlink(p);
        const auto r = clearStaleRuntimeObject(p, c.kind, c.size);
        EXPECT_EQ(r.ok, c.ok) << r.message;
        EXPECT_EQ(r.replaced, c.replaced) << r.message;
        EXPECT_NE(r.message.find(c.says), std::string::npos) << r.message;
        const bool stillThere = fs::exists(fs::symlink_status(p));
        // What was there must remain unless it was reported as replaced: the folder (existed, not
        // replaced) stays, the FIFO (existed, replaced) is gone.
        EXPECT_EQ(stillThere, existed && !c.replaced);
    }
    EXPECT_EQ(kxtest::readFile(tmp / "victim"), "keep");
}

TEST(MappedFileSpace, AFullFilesystemIsAnErrorAtOpenNeverSigbusLater) {
    kxtest::TempDir tmp;
    // 64 KiB in all: the 1 MiB file cannot fit and the 32 KiB one below can.
    kxtest::TmpfsMount small(tmp / "rt", 64 * 1024);
    if (!small.available())
        GTEST_SKIP() << small.whyNot();
    const fs::path big = tmp / "rt" / "big";
    MappedFile::Error e;
    auto m = MappedFile::open(big, 1 << 20, MappedFile::Mode::CreateOrOpen, MappedFile::Access::ReadWrite,
                              isTrustedOwner, &e);
    EXPECT_FALSE(m.valid());
    EXPECT_EQ(e.code, ENOSPC);
    EXPECT_NE(e.message.find("no space left for " + big.string()), std::string::npos) << e.message;
    EXPECT_FALSE(fs::exists(big)) << "a file that could not be reserved is not left behind";

    // A sparse file of the right size left by an earlier process: mapping it would succeed and the
    // first write would raise SIGBUS. The creator's open reserves it, and fails instead.
    {
        const int fd = ::open(big.c_str(), O_CREAT | O_RDWR, 0600);
        ASSERT_GE(fd, 0);
        // ftruncate only sets the length and allocates no blocks, so it succeeds although the
        // filesystem could not hold 1 MiB.
        ASSERT_EQ(::ftruncate(fd, 1 << 20), 0);
        ::close(fd);
    }
    m = MappedFile::open(big, 1 << 20, MappedFile::Mode::CreateOrOpen, MappedFile::Access::ReadWrite,
                         isTrustedOwner, &e);
    EXPECT_FALSE(m.valid());
    EXPECT_EQ(e.code, ENOSPC) << e.message;

    // What fits is reserved whole: every page can be written.
    const int code = inChild([&] {
        auto fits = MappedFile::open(tmp / "rt" / "fits", 32 * 1024, MappedFile::Mode::CreateOrOpen);
        if (!fits.valid())
            return 2;
        // Touches every page; one without storage behind it would raise SIGBUS, and the child
        // would report 128 plus the signal number, not 0.
        std::memset(fits.data(), 0x5a, fits.size());
        return 0;
    });
    EXPECT_EQ(code, 0);
}

TEST(MappedFileSpace, ATruncatedMappingIsSeenAndGivenItsSizeBack) {
    kxtest::TempDir tmp;
    const fs::path path = tmp / "ring";
    auto m = MappedFile::open(path, 256 * 1024, MappedFile::Mode::CreateOrOpen);
    ASSERT_TRUE(m.valid());
    EXPECT_EQ(m.pathState(), MappedFile::PathState::Intact);
    // The mapping keeps its 256 KiB length while the file shrinks to 100 bytes, so pages beyond
    // the end lose their backing.
    fs::resize_file(path, 100);
    EXPECT_EQ(m.pathState(), MappedFile::PathState::Truncated);
    EXPECT_EQ(m.restoreSize(), 0);
    EXPECT_EQ(m.pathState(), MappedFile::PathState::Intact);
    EXPECT_EQ(fs::file_size(path), 256u * 1024);
    static_cast<char*>(m.data())[m.size() - 1] = 1; // would be SIGBUS while truncated
    fs::remove(path);
    EXPECT_EQ(m.pathState(), MappedFile::PathState::Gone);
    // A new file under the old name is not the one that is mapped, so growing it would damage a
    // stranger's file: restoreSize must answer ESTALE and leave the five bytes as they are.
    kxtest::writeFile(path, "other");
    EXPECT_EQ(m.pathState(), MappedFile::PathState::Replaced);
    EXPECT_EQ(m.restoreSize(), ESTALE);
    EXPECT_EQ(kxtest::readFile(path), "other");
}

TEST(InstanceLockTest, ALockWhoseFileIsReplacedMeanwhileIsTakenOnTheNewFile) {
    kxtest::TempDir tmp;
    const fs::path path = tmp / "x.lock";
    InstanceLock first;
    ASSERT_EQ(first.tryAcquire(path), InstanceLock::Result::Acquired);
    // Someone removes the held file: the next daemon must lock the file that now has the name, and a
    // third one must then find that one held.
    fs::remove(path);
    // first still holds its lock, but on a file that no longer has a name, so it does not stand in
    // the way here.
    InstanceLock second;
    EXPECT_EQ(second.tryAcquire(path), InstanceLock::Result::Acquired);
    InstanceLock third;
    // All three objects live in one process, so the lock has to exclude other holders there too,
    // not only other processes.
    EXPECT_EQ(third.tryAcquire(path), InstanceLock::Result::HeldElsewhere);
}

TEST(StandardStreams, ClosedStandardDescriptorsAreFilledWithDevNull) {
    kxtest::TempDir tmp;
    const fs::path lock = tmp / "lock";
    const int code = inChild([&] {
        ::close(0);
        ::close(2);
        // open() gives out the lowest free number, so without this the lock file below would
        // become descriptor 0 and a later one could become 2.
        ensureStandardDescriptors();
        if (::fcntl(0, F_GETFD) == -1 || ::fcntl(2, F_GETFD) == -1)
            return 2;
        const int fd = ::open(lock.c_str(), O_CREAT | O_RDWR, 0600);
        if (fd <= 2)
            return 3; // a file of ours would receive standard error
        const char text[] = "to standard error\n";
        if (::write(2, text, sizeof(text) - 1) < 0)
            return 4;
        return 0;
    });
    EXPECT_EQ(code, 0);
    EXPECT_EQ(kxtest::readFile(lock), "");
}

TEST(StandardStreams, StandardErrorNobodyReadsDropsInsteadOfWaiting) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // The parent reads only after the child has ended, but keeps the read end open, so the pipe
    // fills instead of failing with EPIPE.
    const int code = inChild([&] {
        ::dup2(fds[1], 2);
        auto& w = StandardErrorWriter::instance();
        // 200 bytes is below PIPE_BUF, so a write to the pipe goes in whole or not at all.
        const std::string record(200, 'x');
        int dropped = 0;
        for (int i = 0; i < 5000; ++i) { // ~1 MB into a 64 KiB pipe nobody reads
            if (w.write(record.data(), record.size()) == StandardErrorWriter::Result::Dropped)
                ++dropped;
        }
        // Descriptor 2 itself is left blocking for whoever shares it.
        if ((::fcntl(2, F_GETFL) & O_NONBLOCK) != 0)
            return 3;
        return dropped > 0 ? 0 : 2;
    });
    EXPECT_EQ(code, 0) << "-1: the writer waited on the full pipe";
    // What fitted arrived as whole records.
    ::close(fds[1]);
    std::string got;
    char buf[4096];
    ssize_t n;
    // read() returns 0 and ends the loop only once all write ends are closed: the child's went
    // with its exit, the parent's was closed above.
    while ((n = ::read(fds[0], buf, sizeof(buf))) > 0)
        got.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    EXPECT_GT(got.size(), 0u);
    // 64 KiB is not a multiple of 200, so a pipe filled to its last byte would leave a cut record
    // and a remainder.
    EXPECT_EQ(got.size() % 200, 0u);
}

TEST(PrivateFiles, PrivateFolderAndOwnFilesWhateverTheUmaskAndLinks) {
    kxtest::TempDir tmp;
    const fs::path dir = tmp / "data" / "Logs";
    fs::create_directories(dir);
    ASSERT_EQ(::chmod(dir.c_str(), 0777), 0); // left by a run under umask 000
    kxtest::writeFile(tmp / "victim", "private");
    fs::create_symlink(tmp / "victim", dir / "app.log");
    std::string why;
    // An existing folder is tightened to 0700 here, while ensureRuntimeDirectory refuses one that
    // others can write to.
    ASSERT_TRUE(makePrivateFolder(dir, &why)) << why;
    struct stat st {};
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // The return value names what was removed; the link has to go before the open, so that the log
    // becomes a new file and not a write into victim.
    EXPECT_EQ(removeUnlessOwnRegularFile(dir / "app.log"), "a symbolic link");
    const int fd = openOwnFileForAppend(dir / "app.log");
    ASSERT_GE(fd, 0);
    ::close(fd);
    EXPECT_EQ(kxtest::readFile(tmp / "victim"), "private");
    EXPECT_FALSE(makePrivateFolder(tmp / "victim", &why));
    EXPECT_NE(why.find("is not a folder"), std::string::npos) << why;
}
