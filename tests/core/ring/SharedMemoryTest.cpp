// The ring sections as files in the runtime folder: creation, reopening, and the sections a creator
// or reader must refuse (foreign owner, wrong size, not a plain file).

#include "core/ring/SharedMemory.h"

#include "base/os/Env.h"
#include "core/identity/NamedObjects.h"
#include "core/ring/SharedAudioBuffer.h"
#include "tests/support/TestSupport.h"

#include <cerrno>
#include <filesystem>
#include <gtest/gtest.h>
#include <sys/stat.h>

using namespace kestrelux;
namespace fs = std::filesystem;

namespace {

// Owners as a test injects them: this process's files look like another user's unless the trust
// names this process's uid in some role.
identity::OwnerTrust foreignTrust() {
    // With an effective uid of 1000, user becomes 2000 and system 3000, so neither role matches
    // files made here. The administrators field keeps its default; a test that wants one role to
    // match overwrites only that field.
    identity::OwnerTrust t;
    t.user = os::effectiveUid() + 1000;
    t.system = os::effectiveUid() + 2000;
    return t;
}

} // namespace

TEST(RingSections, FirstOpenCreatesAnOwnerOnlyInitialisedSection) {
    // The fixture must exist before the security object: the stat below finds the section only if
    // the default security resolves to this fixture's runtime folder.
    kxtest::IsolatedUser user;
    const identity::ObjectSecurity security;
    ASSERT_TRUE(security.valid()) << security.error();
    auto ring = ring::openSharedMemory(security, identity::kPluginRingName);
    ASSERT_TRUE(ring.ok()) << ring.message;
    EXPECT_FALSE(ring.reopened);
    const auto path = user.runtimeDir() / identity::kPluginRingName;
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The mask strips the file type bits that st_mode also carries, leaving only the permissions
    // to compare.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(static_cast<std::size_t>(st.st_size), ring::kRingSectionSize);
    EXPECT_EQ(ring::SharedAudioBuffer::version(ring.view()), 6u);
    // Bit 0 is already set in a fresh section, which is why the first slot claimed in the tests
    // below is 1.
    EXPECT_EQ(ring::SharedAudioBuffer::slotMask(ring.view()), 1u);
}

TEST(RingSections, AReaderSeesWhatTheCreatorWritesThroughItsOwnMapping) {
    kxtest::IsolatedUser user;
    const identity::ObjectSecurity security;
    auto ring = ring::openSharedMemory(security, identity::kDeviceRingName);
    ASSERT_TRUE(ring.ok());
    os::MappedFile::Error err;
    auto reader = ring::openSharedMemoryReader(security, identity::kDeviceRingName, &err);
    ASSERT_TRUE(reader.valid()) << err.message;
    // The claim is made through the reader's own mapping, so that mapping has to be writable, and
    // the new bit must show up in the creator's view at the end of the test.
    const int slot = ring::SharedAudioBuffer::claimConsumerSlot(reader.data());
    ASSERT_EQ(slot, 1);
    const float block[4] = {0.5f, -0.5f, 0.25f, -0.25f};
    ring::SharedAudioBuffer::write(ring.view(), block, sizeof(block));
    float out[4] = {};
    ASSERT_EQ(ring::SharedAudioBuffer::readSlot(reader.data(), slot, out, sizeof(out)), sizeof(out));
    EXPECT_EQ(out[3], -0.25f);
    // Bit 0 comes from creation and bit 1 from the reader's claim.
    EXPECT_EQ(ring::SharedAudioBuffer::slotMask(ring.view()), 0b11u);
}

TEST(RingSections, SecondCreatorReopensAVersion6SectionAndReportsWhatItFound) {
    kxtest::IsolatedUser user;
    const identity::ObjectSecurity security;
    {
        // This object goes out of scope before the second open, so whatever the second one reports
        // can only have come from the file.
        auto first = ring::openSharedMemory(security, identity::kPluginRingName);
        ASSERT_TRUE(first.ok());
        ring::SharedAudioBuffer::claimConsumerSlot(first.view()); // slot 1
        ring::SharedAudioBuffer::claimConsumerSlot(first.view()); // slot 2
        ring::SharedAudioBuffer::header(first.view())->streamCount = 3;
        const float x = 1.0f;
        ring::SharedAudioBuffer::write(first.view(), &x, sizeof(x));
    }
    auto second = ring::openSharedMemory(security, identity::kPluginRingName);
    ASSERT_TRUE(second.ok());
    EXPECT_TRUE(second.reopened);
    // Bit 0 from creation plus slots 1 and 2 gives 0b111. The Found fields report the state met on
    // opening.
    EXPECT_EQ(second.slotMaskFound, 0b111u);
    EXPECT_EQ(second.streamCountFound, 3u);
    // The position is 0 although a 4-byte write was made earlier, while the slot claims on the
    // next line survive: reopening restarts the stream without evicting its consumers.
    EXPECT_EQ(ring::SharedAudioBuffer::writePosition(second.view()), 0u);
    EXPECT_EQ(ring::SharedAudioBuffer::slotMask(second.view()), 0b111u);
}

TEST(RingSections, ASectionOfTheRightSizeWithoutVersion6IsInitialised) {
    kxtest::IsolatedUser user;
    const identity::ObjectSecurity security;
    const auto path = user.runtimeDir() / identity::kPluginRingName;
    // Filling with 0x7f makes the stored version differ from 6 and leaves no byte at zero, so each
    // zero read after the open shows that the section was cleared.
    kxtest::writeFile(path, std::string(ring::kRingSectionSize, '\x7f'));
    // The mode is set to 0600, the same as a section created by the ring code, so the contents are
    // what sets this file apart.
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
    auto ring = ring::openSharedMemory(security, identity::kPluginRingName);
    ASSERT_TRUE(ring.ok()) << ring.message;
    EXPECT_FALSE(ring.reopened);
    EXPECT_EQ(ring::SharedAudioBuffer::version(ring.view()), 6u);
    EXPECT_EQ(ring::SharedAudioBuffer::heartbeat(ring.view()), 0u);
    // Checking well inside the audio area shows that initialising clears the samples too, not just
    // the header.
    EXPECT_EQ(ring::SharedAudioBuffer::data(ring.view())[1000], 0);
}

TEST(RingSections, ForeignOwnerIsRefusedByCreatorAndReaderAndTheFileIsLeftAlone) {
    kxtest::IsolatedUser user;
    {
        auto planted = ring::openSharedMemory(identity::ObjectSecurity(), identity::kPluginRingName);
        ASSERT_TRUE(planted.ok());
        // A fresh section has a heartbeat of 0, so 77 is a marker that a reset would wipe out.
        ring::SharedAudioBuffer::header(planted.view())->heartbeat = 77;
    }
    // The same environment leads to the same runtime folder, so only the trusted owners differ
    // from the security that planted the file.
    const identity::ObjectSecurity other(os::processEnv(), foreignTrust());
    ASSERT_TRUE(other.valid());
    auto ring = ring::openSharedMemory(other, identity::kPluginRingName);
    EXPECT_FALSE(ring.ok());
    EXPECT_EQ(ring.error, EACCES);
    os::MappedFile::Error err;
    EXPECT_FALSE(ring::openSharedMemoryReader(other, identity::kPluginRingName, &err).valid());
    EXPECT_EQ(err.code, EACCES);
    // Nothing was reset by the refusals.
    auto mine = ring::openSharedMemoryReader(identity::ObjectSecurity(), identity::kPluginRingName);
    // The check goes through a reader because opening as a creator resets part of an existing
    // section, as the reopening test shows.
    ASSERT_TRUE(mine.valid());
    EXPECT_EQ(ring::SharedAudioBuffer::heartbeat(mine.data()), 77u);
}

TEST(RingSections, AdministratorsOwnerIsTrustedByReadersOnly) {
    kxtest::IsolatedUser user;
    // The returned object is a temporary and is gone at the end of this statement; the file stays
    // behind for the two opens below.
    ASSERT_TRUE(ring::openSharedMemory(identity::ObjectSecurity(), identity::kPluginRingName).ok());
    identity::OwnerTrust trust = foreignTrust();
    trust.administrators = os::effectiveUid(); // as if a daemon with raised rights had created it
    const identity::ObjectSecurity security(os::processEnv(), trust);
    // The creator is the stricter side and turns down an administrators owner. The refusal must
    // also leave the file usable, since the reader opens it next.
    EXPECT_FALSE(ring::openSharedMemory(security, identity::kPluginRingName).ok());
    EXPECT_TRUE(ring::openSharedMemoryReader(security, identity::kPluginRingName).valid());
}

TEST(RingSections, SystemOwnerIsTrustedByBoth) {
    kxtest::IsolatedUser user;
    ASSERT_TRUE(ring::openSharedMemory(identity::ObjectSecurity(), identity::kPluginRingName).ok());
    identity::OwnerTrust trust = foreignTrust();
    // The user role still names a different uid, so acceptance by the creator has to come from the
    // system role.
    trust.system = os::effectiveUid(); // the file's owner plays the local system account
    const identity::ObjectSecurity security(os::processEnv(), trust);
    EXPECT_TRUE(ring::openSharedMemory(security, identity::kPluginRingName).ok());
    EXPECT_TRUE(ring::openSharedMemoryReader(security, identity::kPluginRingName).valid());
}

TEST(RingSections, ShortOrLongFilesAreRefusedBeforeMapping) {
    kxtest::IsolatedUser user;
    const identity::ObjectSecurity security;
    // The sizes cover an empty file, a short one, one a single byte short and one 4096 bytes too
    // long, so the size must match exactly and a larger file is no better than a smaller one.
    for (const std::size_t size :
         {std::size_t{0}, std::size_t{1000}, ring::kRingSectionSize - 1, ring::kRingSectionSize + 4096}) {
        SCOPED_TRACE(size);
        const auto path = user.runtimeDir() / identity::kPluginRingName;
        kxtest::writeFile(path, std::string(size, '\x06'));
        EXPECT_FALSE(ring::openSharedMemory(security, identity::kPluginRingName).ok());
        os::MappedFile::Error err;
        EXPECT_FALSE(ring::openSharedMemoryReader(security, identity::kPluginRingName, &err).valid());
        // A wrong size gives EINVAL, which callers can tell apart from the EACCES of a foreign
        // owner.
        EXPECT_EQ(err.code, EINVAL);
        EXPECT_EQ(fs::file_size(path), size) << "a refused file is not touched";
    }
}

TEST(RingSections, LinksAndFoldersAtTheNameAreRefused) {
    kxtest::IsolatedUser user;
    const identity::ObjectSecurity security;
    const auto target = user.root() / "elsewhere";
    // The target has the right size and belongs to this process, so the link itself is the only
    // thing left to refuse.
    kxtest::writeFile(target, std::string(ring::kRingSectionSize, '\0'));
    fs::create_symlink(target, user.runtimeDir() / identity::kPluginRingName);
    EXPECT_FALSE(ring::openSharedMemory(security, identity::kPluginRingName).ok());
    EXPECT_FALSE(ring::openSharedMemoryReader(security, identity::kPluginRingName).valid());
    // The device name is used here because the symlink already occupies the plugin name.
    fs::create_directory(user.runtimeDir() / identity::kDeviceRingName);
    EXPECT_FALSE(ring::openSharedMemory(security, identity::kDeviceRingName).ok());
}

TEST(RingSections, NothingIsCreatedWithoutAUsableRuntimeFolder) {
    kxtest::IsolatedUser user;
    const auto real = user.root() / "real-rt";
    fs::create_directory(real);
    const auto link = user.root() / "link-rt";
    fs::create_directory_symlink(real, link);
    const identity::ObjectSecurity security(link, identity::OwnerTrust::current());
    EXPECT_FALSE(security.valid());
    // Opening with an invalid security object must fail by itself and carry an error code, even
    // when the caller skipped the valid() check.
    auto ring = ring::openSharedMemory(security, identity::kPluginRingName);
    EXPECT_FALSE(ring.ok());
    EXPECT_NE(ring.error, 0);
    // The look is in the link's target, where a section would have landed had the link been
    // followed.
    EXPECT_FALSE(fs::exists(real / identity::kPluginRingName));
}
