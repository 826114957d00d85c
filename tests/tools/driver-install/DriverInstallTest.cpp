// The install helper's functions in-process: the probe's reading rules and the path buffer.

#include "tools/driver-install/DriverInstall.h"

#include "platform/devinst/Errors.h"
#include "platform/devinst/Text.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>
#include <sstream>

using namespace kestrelux::devinst;
using namespace kestrelux::driverinstall;
namespace fs = std::filesystem;

namespace {

// Each test gets its own device store under a temporary folder, filled through add() or
// store::update and then read by the probe through ctx_.
class Probe : public ::testing::Test {
protected:
    kxtest::TempDir dir_;
    // Built from dir_, so it must stay declared after it: members are initialised in declaration
    // order.
    DevInstContext ctx_ = DevInstContext::forRoot(dir_ / "devices");

    // Appends one node. The hardware ids are taken as raw bytes, so a test decides their exact
    // length and order; nodes are stored in the order of the calls.
    void add(const std::string& id, std::vector<uint8_t> hardwareIds, bool present, uint32_t status,
             std::optional<DriverBinding> driver = std::nullopt) {
        ASSERT_TRUE(store::update(ctx_.root, [&](StoreState& s, uint32_t*) {
            DeviceNode n;
            n.instanceId = id;
            n.hardwareIds = hardwareIds;
            n.present = present;
            n.status = status;
            n.driver = driver;
            s.nodes.push_back(n);
            return true;
        }));
    }
    // Static, so that the lambdas without captures below can call it while they edit the store.
    static DriverBinding driver(const std::string& version, uint32_t type = proptype::String) {
        DriverBinding d;
        d.version = version;
        d.versionType = type;
        return d;
    }
};

} // namespace

// Each node has its own version, so the version returned tells which node was picked. 0000 is not
// present, 0001 has another id and 0002 has a list that is too long. 0003 matches by its second id
// and in another case; 0004 matches too but comes later.
TEST_F(Probe, FindsTheFirstPresentDeviceWithTheId) {
    EXPECT_FALSE(probeInstalledDevnode(ctx_).present);
    add("ROOT\\MEDIA\\0000", multiStringBytes({"root\\Kestrelux"}), false, dn::Started, driver("9.9"));
    add("ROOT\\MEDIA\\0001", multiStringBytes({"other"}), true, dn::Started, driver("8.8"));
    // A list longer than the 1024-byte buffer is not read at all.
    add("ROOT\\MEDIA\\0002", multiStringBytes({std::string(600, 'x'), "root\\Kestrelux"}), true, dn::Started,
        driver("7.7"));
    add("ROOT\\MEDIA\\0003", multiStringBytes({"compat", "ROOT\\kestrelux"}), true, dn::Started,
        driver("1.3.2.0"));
    add("ROOT\\MEDIA\\0004", multiStringBytes({"root\\Kestrelux"}), true, dn::Started, driver("6.6"));
    const DevnodeProbe p = probeInstalledDevnode(ctx_);
    EXPECT_TRUE(p.present);
    EXPECT_TRUE(p.healthy);
    EXPECT_EQ(p.installedVersion, "1.3.2.0");
}

TEST_F(Probe, VersionAndHealthFollowTheirRules) {
    // A version of another property type is not a version.
    add("ROOT\\MEDIA\\0000", multiStringBytes({"root\\Kestrelux"}), true, dn::Started,
        driver("1.3.2.0", proptype::StringList));
    DevnodeProbe p = probeInstalledDevnode(ctx_);
    EXPECT_TRUE(p.present);
    EXPECT_EQ(p.installedVersion, "");
    EXPECT_TRUE(p.healthy);

    // A version that does not fit 256 bytes is unknown.
    ASSERT_TRUE(store::update(ctx_.root, [](StoreState& s, uint32_t*) {
        // 128 characters and a terminator take 129 * 2 = 258 bytes, two more than fit.
        s.nodes[0].driver = driver(std::string(128, '1'));
        s.nodes[0].problem = problem::FailedStart;
        return true;
    }));
    p = probeInstalledDevnode(ctx_);
    EXPECT_EQ(p.installedVersion, "");
    EXPECT_FALSE(p.healthy);

    // Started without a problem is healthy, unless its status cannot be read.
    ASSERT_TRUE(store::update(ctx_.root, [](StoreState& s, uint32_t*) {
        // 127 characters and a terminator take exactly 256 bytes, the longest version that is
        // still read.
        s.nodes[0].driver = driver(std::string(127, '1'));
        s.nodes[0].problem = problem::None;
        // No problem is set here, yet the node lacks the Started flag, and that alone makes it
        // unhealthy.
        s.nodes[0].status = dn::DriverLoaded;
        return true;
    }));
    p = probeInstalledDevnode(ctx_);
    EXPECT_EQ(p.installedVersion, std::string(127, '1'));
    EXPECT_FALSE(p.healthy);
    ASSERT_TRUE(store::update(ctx_.root, [](StoreState& s, uint32_t*) {
        s.nodes[0].status = dn::Started;
        return true;
    }));
    EXPECT_TRUE(probeInstalledDevnode(ctx_).healthy);
    // The node is still Started in the store; only reading its status fails, which costs the
    // health but not the presence.
    ctx_.faults = *FaultPlan::parse("getDevNodeStatus=5");
    p = probeInstalledDevnode(ctx_);
    EXPECT_TRUE(p.present);
    EXPECT_FALSE(p.healthy);
    // Without a device list the probe reports no device, although the node is still stored.
    ctx_.faults = *FaultPlan::parse("getClassDevs=5");
    EXPECT_FALSE(probeInstalledDevnode(ctx_).present);
}

TEST(InstallPath, TheBufferCountsWideCharactersWithTheTerminator) {
    kxtest::TempDir dir;
    const auto ctx = DevInstContext::forRoot(dir / "devices");
    const std::string base = dir.path().string() + "/";
    auto run = [&](const std::string& path) {
        std::ostringstream out;
        std::ostringstream err;
        Console console(out, err);
        const int code = installDriver(ctx, console, path, false);
        return std::make_pair(code, err.str());
    };
    // 259 characters fit with the terminator; 260 do not. "ü" is one character in two bytes.
    const std::string fits = base + std::string(259 - base.size() - 8, 'u') + "ü.inf.xx";
    // The tail "ü.inf.xx" is 8 characters, so the filler brings the total to 259. The sum counts
    // base in bytes, which is right only for an ASCII temporary path of at most 251 bytes; this
    // assertion guards it.
    ASSERT_EQ(utf16Length(fits), 259u);
    ASSERT_GT(fits.size(), 259u);
    EXPECT_EQ(run(fits), std::make_pair(1, "[KestreluxDriverInstall] INF not found: " + fits + "\n"));
    // Neither file exists, so getting error 206 instead of "INF not found" shows that the length
    // is checked before the file is looked up.
    const std::string tooLong = fits + "x";
    EXPECT_EQ(
        run(tooLong),
        std::make_pair(
            1, std::string("[KestreluxDriverInstall] GetFullPathName failed (error 206 / 0x000000CE)\n")));
}
