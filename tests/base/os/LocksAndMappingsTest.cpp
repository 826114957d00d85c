/*
 * Checks the lock, mapping, shared flag and atomic write helpers against real files, with a new
 * temporary folder in each test. Sharing is shown by two holders of one path: a forked child for
 * the lock, and a second object in the same process for the mapping and the flag. Where a link, a
 * folder or a file of the wrong size is refused, the errno is compared too, so a failure for
 * another reason does not pass.
 */
#include "base/os/Files.h"
#include "base/os/InstanceLock.h"
#include "base/os/MappedFile.h"
#include "base/os/SharedFlag.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace kestrelux::os;

TEST(InstanceLockTest, SecondHolderIsRefusedUntilTheFirstLetsGo) {
    kxtest::TempDir tmp;
    const auto path = tmp / "x.lock";
    InstanceLock first;
    ASSERT_EQ(first.tryAcquire(path), InstanceLock::Result::Acquired);

    // Another process sees it held.
    pid_t child = ::fork();
    // The child leaves through _exit, so it runs no destructors for its copies of tmp and first
    // and never returns into gtest. Its exit code carries the answer: 0 only for HeldElsewhere.
    if (child == 0) {
        InstanceLock other;
        ::_exit(other.tryAcquire(path) == InstanceLock::Result::HeldElsewhere ? 0 : 1);
    }
    int st = 0;
    ::waitpid(child, &st, 0);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);

    // The first object stays alive to the end of the test, so it is release(), not its destructor,
    // that must free the path.
    first.release();
    InstanceLock second;
    EXPECT_EQ(second.tryAcquire(path), InstanceLock::Result::Acquired);
}

TEST(InstanceLockTest, RefusesALinkedLockFile) {
    kxtest::TempDir tmp;
    // The target exists, so the refusal is about the link itself and not about a dangling name.
    kxtest::writeFile(tmp / "target", "");
    std::filesystem::create_symlink(tmp / "target", tmp / "x.lock");
    InstanceLock lock;
    int err = 0;
    EXPECT_EQ(lock.tryAcquire(tmp / "x.lock", &err), InstanceLock::Result::Failed);
    EXPECT_EQ(err, ELOOP);
}

TEST(MappedFileTest, CreatesPrivateZeroedFileAndReopensIt) {
    kxtest::TempDir tmp;
    const auto path = tmp / "section";
    auto a = MappedFile::open(path, 4096, MappedFile::Mode::CreateOrOpen);
    ASSERT_TRUE(a.valid());
    EXPECT_TRUE(a.created());
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    static_cast<char*>(a.data())[100] = 42;

    // The first mapping is still open and the mode is the same as before; created() is what tells
    // the two outcomes apart.
    auto b = MappedFile::open(path, 4096, MappedFile::Mode::CreateOrOpen);
    ASSERT_TRUE(b.valid());
    EXPECT_FALSE(b.created());
    EXPECT_EQ(static_cast<char*>(b.data())[100], 42); // same shared memory
}

TEST(MappedFileTest, RefusesFilesItCannotTrust) {
    kxtest::TempDir tmp;
    kxtest::writeFile(tmp / "short", std::string(100, '\0'));
    kxtest::writeFile(tmp / "right", std::string(4096, '\0'));
    std::filesystem::create_symlink(tmp / "right", tmp / "link");
    std::filesystem::create_directory(tmp / "dir");

    struct Case {
        const char* name;
        MappedFile::Mode mode;
        OwnerCheck owner;
        int expectedCode;
    } cases[] = {
        {"short", MappedFile::Mode::OpenExisting, isTrustedOwner, EINVAL},
        {"short", MappedFile::Mode::CreateOrOpen, isTrustedOwner, EINVAL},
        {"missing", MappedFile::Mode::OpenExisting, isTrustedOwner, ENOENT},
        {"link", MappedFile::Mode::OpenExisting, isTrustedOwner, ELOOP},
        {"dir", MappedFile::Mode::OpenExisting, isTrustedOwner, EISDIR},
        {"right", MappedFile::Mode::OpenExisting, [](unsigned) { return false; }, EACCES},
    };
    for (const auto& c : cases) {
        // A new Error for each row keeps a code from an earlier row from satisfying this one.
        MappedFile::Error err;
        auto m = MappedFile::open(tmp / c.name, 4096, c.mode, MappedFile::Access::ReadWrite, c.owner, &err);
        EXPECT_FALSE(m.valid()) << c.name;
        EXPECT_EQ(err.code, c.expectedCode) << c.name << ": " << err.message;
    }
    // The same file that gave EACCES above opens here with the default owner check, so only the
    // callback's answer refused it.
    auto ok =
        MappedFile::open(tmp / "right", 4096, MappedFile::Mode::OpenExisting, MappedFile::Access::ReadOnly);
    EXPECT_TRUE(ok.valid());
}

TEST(SharedFlagTest, CreationResetsAStaleSetAndOpenersSeeChanges) {
    kxtest::TempDir tmp;
    const auto path = tmp / "quit";
    {
        auto dead = SharedFlag::create(path);
        ASSERT_TRUE(dead);
        dead->set(); // left set by a process that died
    }
    auto owner = SharedFlag::create(path);
    ASSERT_TRUE(owner);
    EXPECT_FALSE(owner->isSet());

    auto setter = SharedFlag::open(path);
    ASSERT_TRUE(setter);
    setter->set();
    EXPECT_TRUE(owner->isSet());
    owner->reset();
    EXPECT_FALSE(setter->isSet());

    EXPECT_EQ(SharedFlag::open(tmp / "absent"), nullptr);
}

TEST(AtomicWriteTest, NewFileIsPrivateUnlessAnotherModeIsAsked) {
    kxtest::TempDir dir;
    // A umask of 077 would cut a requested 0644 down to 0600, so the second file shows whether the
    // asked mode is applied in full.
    const mode_t old = ::umask(077);
    ASSERT_TRUE(kestrelux::os::writeFileAtomically(dir / "private", "a"));
    ASSERT_TRUE(kestrelux::os::writeFileAtomically(dir / "shared", "b", nullptr, 0644));
    ::umask(old);
    struct stat st {};
    ASSERT_EQ(::stat((dir / "private").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    ASSERT_EQ(::stat((dir / "shared").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u); // the umask does not narrow it
    EXPECT_EQ(kxtest::readFile(dir / "shared"), "b");
}
