/*
 * Checks who may own a shared object and which runtime folder may hold such objects. The owner
 * rules run on fixed ids, so they do not depend on who runs the test; the later tests use the real
 * process and folders on disk.
 */
#include "core/identity/ObjectSecurity.h"

#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

using namespace kestrelux;

TEST(ObjectSecurity, OwnerRules) {
    identity::OwnerTrust trust;
    trust.user = 1000;
    trust.system = 0;
    identity::OwnerTrust withAdmins = trust;
    withAdmins.administrators = 544;
    // Creator is the stricter test. Id 544 passes only as a reader, and only when the
    // administrators id is set; with trust, where it is unset, 544 is just another user.
    struct Row {
        const char* who;
        unsigned owner;
        const identity::OwnerTrust* trust;
        bool creator;
        bool reader;
    };
    const Row rows[] = {
        {"the same user", 1000, &trust, true, true},
        {"the local system account", 0, &trust, true, true},
        {"another user", 1001, &trust, false, false},
        {"administrators, none known", 544, &trust, false, false},
        {"administrators", 544, &withAdmins, false, true},
        {"another user beside administrators", 1001, &withAdmins, false, false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.who);
        EXPECT_EQ(identity::isTrustedObjectOwner(r.owner, *r.trust), r.creator);
        EXPECT_EQ(identity::isTrustedReaderOwner(r.owner, *r.trust), r.reader);
    }
}

TEST(ObjectSecurity, ThisProcessTrustsItselfAndRootOnly) {
    const auto t = identity::OwnerTrust::current();
    EXPECT_EQ(t.user, os::effectiveUid());
    EXPECT_EQ(t.system, 0u);
    EXPECT_FALSE(t.administrators.has_value());
}

TEST(ObjectSecurity, IsValidOnlyInACheckedRuntimeFolder) {
    kxtest::IsolatedUser user;
    // The isolated user must exist first, because the default constructor is expected to find that
    // user's runtime folder.
    const identity::ObjectSecurity fromEnv;
    EXPECT_TRUE(fromEnv.valid()) << fromEnv.error();
    EXPECT_EQ(fromEnv.runtimeDir(), user.runtimeDir());
    EXPECT_EQ(fromEnv.objectPath("x"), user.runtimeDir() / "x");

    // This path exists, so it is turned down for its type and not for being absent.
    const auto file = user.root() / "not-a-folder";
    kxtest::writeFile(file, "");
    const identity::ObjectSecurity onFile(file, identity::OwnerTrust::current());
    EXPECT_FALSE(onFile.valid());
    EXPECT_FALSE(onFile.error().empty());

    const identity::ObjectSecurity missing(user.root() / "missing", identity::OwnerTrust::current());
    EXPECT_FALSE(missing.valid());
    EXPECT_EQ(missing.errorCode(), ENOENT);
}
