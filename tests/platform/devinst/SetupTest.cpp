// The setup calls over a store in a temporary root: device lists, creation with generated ids,
// properties, the class installer, status, the driver update, the last error and the fault plan.

#include "platform/devinst/Setup.h"

#include "platform/devinst/Errors.h"
#include "platform/devinst/Text.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

using namespace kestrelux::devinst;
namespace fs = std::filesystem;

namespace {

// Both the class of the lists and of the devices made here. A list made with this GUID refuses a
// device of another class with InvalidClass.
const std::string kMedia = "{4d36e96c-e325-11ce-bfc1-08002be10318}";
// The tests search this file's text for the hardware id, the version, the Signature entry and the
// AddService line, so an edit to any of these in the INF has to be matched here.
const fs::path kShippedInf = fs::path(KX_SOURCE_DIR) / "driver/kestrelux.inf";

// Googletest builds a new fixture object for each test, so each one starts with its own temporary
// root and instance numbers begin again at 0000. The helpers put devices into the store, read it
// back, change it behind the setup calls and make variants of the INF.
class SetupCalls : public ::testing::Test {
protected:
    kxtest::TempDir dir_;
    // Must stay below dir_: members are initialised in the order of declaration, and this
    // initialiser already uses dir_.
    DevInstContext ctx_ = DevInstContext::forRoot(dir_ / "devices");

    // A registered device with `ids` as its hardware-id list.
    std::string addDevice(const std::vector<std::string>& ids) {
        // The list lives just as long as this call. The device outlasts it because RegisterDevice
        // has written it to the store by then.
        auto set = createDeviceInfoList(ctx_, &kMedia);
        DeviceInfoData dev;
        // EXPECT and not ASSERT, because the ASSERT macros return without a value and cannot be
        // used in a function that returns a string.
        EXPECT_TRUE(set->createDeviceInfo("MEDIA", kMedia, dicd::GenerateId, &dev));
        EXPECT_TRUE(set->setDeviceRegistryProperty(dev, RegistryProperty::HardwareId, multiStringBytes(ids)));
        EXPECT_TRUE(callClassInstaller(DiFunction::RegisterDevice, *set, dev));
        return dev.instanceId;
    }
    // Loads the file afresh on each call, so a StoreState kept from earlier does not follow later
    // changes. A load that fails comes back as an empty state.
    StoreState state() { return store::load(ctx_.root).value_or(StoreState{}); }
    void edit(const std::function<void(StoreState&)>& change) {
        // Returning true is what makes update write the change. A failed ASSERT here leaves this
        // helper, not the test that called it.
        ASSERT_TRUE(store::update(ctx_.root, [&](StoreState& s, uint32_t*) {
            change(s);
            return true;
        }));
    }
    // The shipped INF with every `from` replaced by `to`.
    fs::path infWith(const std::string& from, const std::string& to,
                     const std::string& name = "variant.inf") {
        std::string text = kxtest::readFile(kShippedInf);
        // Without a match the variant would equal the shipped INF, and the test using it would no
        // longer test what it says.
        EXPECT_NE(text.find(from), std::string::npos) << from;
        for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
            text.replace(at, from.size(), to);
        }
        // Calls that leave `name` at its default write to the same path, so each variant has to be
        // used before the next one is made.
        kxtest::writeFile(dir_ / name, text);
        return dir_ / name;
    }
};

} // namespace

TEST_F(SetupCalls, GeneratedIdsTakeTheFirstFreeNumber) {
    auto set = createDeviceInfoList(ctx_, &kMedia);
    ASSERT_TRUE(set);
    DeviceInfoData first;
    DeviceInfoData second;
    ASSERT_TRUE(set->createDeviceInfo("MEDIA", kMedia, dicd::GenerateId, &first));
    // The first device is not registered yet but already holds 0000 in this list, so this one gets
    // 0001. The id is built in upper case although the name is given as "media".
    ASSERT_TRUE(set->createDeviceInfo("media", kMedia, dicd::GenerateId, &second));
    EXPECT_EQ(first.instanceId, "ROOT\\MEDIA\\0000");
    EXPECT_EQ(second.instanceId, "ROOT\\MEDIA\\0001");
    ASSERT_TRUE(
        set->setDeviceRegistryProperty(second, RegistryProperty::HardwareId, multiStringBytes({"x"})));
    ASSERT_TRUE(callClassInstaller(DiFunction::RegisterDevice, *set, second));
    // The node is in the store from the first registration, so registering the same element again
    // is refused and adds no second node.
    EXPECT_FALSE(callClassInstaller(DiFunction::RegisterDevice, *set, second));
    EXPECT_EQ(lastError(), err::DevinstAlreadyExists);
    set.reset(); // the unregistered first device goes with the list

    const StoreState after = state();
    ASSERT_EQ(after.nodes.size(), 1u);
    const DeviceNode& node = after.nodes[0];
    EXPECT_EQ(node.instanceId, "ROOT\\MEDIA\\0001");
    EXPECT_TRUE(node.present);
    EXPECT_EQ(node.problem, problem::FailedInstall);
    // Registering binds no driver. The node therefore starts out with a problem code, and
    // HasProblem is set in its status to go with it.
    EXPECT_EQ(node.status, dn::RootEnumerated | dn::HasProblem);
    EXPECT_FALSE(node.driver);

    // 0000 is free again because its device was dropped unregistered. The next call skips 0001,
    // which is still in the store, and gets 0002: gaps are filled before the numbers go on.
    EXPECT_EQ(addDevice({"a"}), "ROOT\\MEDIA\\0000");
    EXPECT_EQ(addDevice({"b"}), "ROOT\\MEDIA\\0002");

    // Wrong class for the list, unknown flags, an id that is taken.
    set = createDeviceInfoList(ctx_, &kMedia);
    DeviceInfoData dev;
    // The class is checked against the list's own, so a well-formed GUID is not enough.
    EXPECT_FALSE(
        set->createDeviceInfo("MEDIA", "{00000000-0000-0000-0000-000000000000}", dicd::GenerateId, &dev));
    EXPECT_EQ(lastError(), err::InvalidClass);
    EXPECT_FALSE(set->createDeviceInfo("MEDIA", kMedia, 0x80, &dev));
    EXPECT_EQ(lastError(), err::InvalidFlags);
    // Without GenerateId the name is taken as the whole instance id. The list is new and empty, so
    // the clash is with the node in the store, and it is found although the case differs.
    EXPECT_FALSE(set->createDeviceInfo("root\\media\\0002", kMedia, 0, &dev));
    EXPECT_EQ(lastError(), err::DevinstAlreadyExists);
    EXPECT_FALSE(set->createDeviceInfo("bad id", kMedia, 0, &dev));
    EXPECT_EQ(lastError(), err::InvalidName);
}

TEST_F(SetupCalls, ListsPresentOrAllAndRemoveTakesDevicesAway) {
    const auto a = addDevice({"root\\Kestrelux"});
    const auto b = addDevice({"other"});
    // Written straight into the store to stand for a device that is registered but no longer
    // there.
    edit([&](StoreState& s) { s.node(b)->present = false; });

    auto present = getClassDevs(ctx_, nullptr, digcf::AllClasses | digcf::Present);
    ASSERT_TRUE(present);
    EXPECT_EQ(present->size(), 1u);
    auto all = getClassDevs(ctx_, nullptr, digcf::AllClasses);
    ASSERT_EQ(all->size(), 2u);
    const std::string otherClass = "{00000000-0000-0000-0000-000000000001}";
    // A class without devices gives an empty list, not a null one. Null is kept for failed calls,
    // such as the one below that names neither a class nor AllClasses.
    EXPECT_EQ(getClassDevs(ctx_, &otherClass, 0)->size(), 0u);
    EXPECT_EQ(getClassDevs(ctx_, &kMedia, 0)->size(), 2u);
    EXPECT_FALSE(getClassDevs(ctx_, nullptr, 0));
    EXPECT_EQ(lastError(), err::InvalidParameter);

    DeviceInfoData dev;
    // Indexes start at 0, so with two devices 1 is the last and 2 ends the enumeration with
    // NoMoreItems. A caller's loop can tell that end from a real failure by the code.
    ASSERT_TRUE(all->enumDeviceInfo(1, &dev));
    EXPECT_EQ(dev.instanceId, b);
    EXPECT_FALSE(all->enumDeviceInfo(2, &dev));
    EXPECT_EQ(lastError(), err::NoMoreItems);

    // A non-present device has no status.
    uint32_t status = 0;
    uint32_t prob = 0;
    // This call returns its code directly, where the list's methods return a bool and leave the
    // code in lastError.
    EXPECT_EQ(getDevNodeStatus(*all, dev, &status, &prob), err::NoSuchDevinst);
    ASSERT_TRUE(all->enumDeviceInfo(0, &dev));
    // Success means that the status could be read, not that the device works: the problem comes
    // back separately in `prob`.
    EXPECT_EQ(getDevNodeStatus(*all, dev, &status, &prob), err::Success);
    EXPECT_EQ(prob, problem::FailedInstall);

    ASSERT_TRUE(callClassInstaller(DiFunction::Remove, *all, dev));
    // The first call took the node out of the store, so the same element has nothing left to
    // remove.
    EXPECT_FALSE(callClassInstaller(DiFunction::Remove, *all, dev));
    ASSERT_EQ(state().nodes.size(), 1u);
    EXPECT_EQ(state().nodes[0].instanceId, b);
    // Status is read from the tree as it is now.
    EXPECT_EQ(getDevNodeStatus(*all, dev, &status, &prob), err::NoSuchDevinst);
    (void)a;
}

TEST_F(SetupCalls, PropertiesFollowTheirSizeRules) {
    addDevice({"root\\Kestrelux"});
    auto set = getClassDevs(ctx_, nullptr, digcf::AllClasses);
    DeviceInfoData dev;
    ASSERT_TRUE(set->enumDeviceInfo(0, &dev));

    // Smaller than the 32 bytes the id list needs, to bring about the failure below.
    std::vector<uint8_t> small(8);
    uint32_t type = 0;
    uint32_t required = 0;
    // `required` is filled in on failure too, so a caller can ask once with a small buffer, make
    // one of the right size and ask again.
    EXPECT_FALSE(set->getDeviceRegistryProperty(dev, RegistryProperty::HardwareId, &type, small, &required));
    EXPECT_EQ(lastError(), err::InsufficientBuffer);
    // "root\Kestrelux" has 14 characters. With the two terminators that makes 16 UTF-16 units of 2
    // bytes each, 32 bytes.
    EXPECT_EQ(required, (14u + 2u) * 2u); // the id, its terminator and the list's
    std::vector<uint8_t> big(1024);
    ASSERT_TRUE(set->getDeviceRegistryProperty(dev, RegistryProperty::HardwareId, &type, big, &required));
    EXPECT_EQ(type, regtype::MultiString);
    // The span stops at `required`, since the rest of the 1024 bytes is not part of the property.
    EXPECT_EQ(parseMultiString(std::span(big.data(), required)), std::vector<std::string>{"root\\Kestrelux"});

    // The device was registered but never given a driver, so there is no version to return. The
    // buffer is large enough, which rules out a size error.
    EXPECT_FALSE(set->getDeviceProperty(dev, DeviceProperty::DriverVersion, &type, big, &required));
    EXPECT_EQ(lastError(), err::NotFound);

    // Setting the property on a registered device writes the tree.
    ASSERT_TRUE(set->setDeviceRegistryProperty(dev, RegistryProperty::HardwareId, multiStringBytes({"new"})));
    EXPECT_EQ(state().nodes[0].hardwareIdList(), std::vector<std::string>{"new"});
    // The limit counts bytes, not characters or ids, and one byte above it is refused.
    EXPECT_FALSE(set->setDeviceRegistryProperty(dev, RegistryProperty::HardwareId,
                                                std::vector<uint8_t>(store::kMaxHardwareIdBytes + 1)));
    EXPECT_EQ(lastError(), err::InvalidParameter);
}

TEST_F(SetupCalls, EveryCallSetsTheLastErrorDestroyingAListToo) {
    // Puts a failure in place first, so that the Success below can only come from the next call.
    setLastError(err::NoSuchDevinst);
    auto set = createDeviceInfoList(ctx_, &kMedia);
    EXPECT_EQ(lastError(), err::Success);
    DeviceInfoData dev;
    EXPECT_FALSE(set->createDeviceInfo("MEDIA", kMedia, 0x80, &dev));
    EXPECT_EQ(lastError(), err::InvalidFlags);
    // Destroying the list is a setup call as well and replaces the InvalidFlags left by the failed
    // creation.
    set.reset();
    EXPECT_EQ(lastError(), err::Success); // why a caller keeps a failure's code before cleaning up
}

TEST_F(SetupCalls, UpdateDriverPublishesBindsAndStartsPresentDevices) {
    // Starts as true so that the check below shows the call clearing it even when it fails.
    bool reboot = true;
    EXPECT_FALSE(
        updateDriverForPlugAndPlayDevices(ctx_, "root\\Kestrelux", kShippedInf, installflag::Force, &reboot));
    EXPECT_EQ(lastError(), err::NoSuchDevinst);
    EXPECT_FALSE(reboot);

    // The matching id is second in the list and in another case; the update has to find it by
    // looking through the whole list without regard to case.
    const auto a = addDevice({"other", "ROOT\\KESTRELUX"});
    // Has the right id but is made non-present below, so it shows that a match alone does not get
    // a driver.
    const auto b = addDevice({"root\\Kestrelux"});
    const auto c = addDevice({"unrelated"});
    edit([&](StoreState& s) { s.node(b)->present = false; });

    ASSERT_TRUE(
        updateDriverForPlugAndPlayDevices(ctx_, "root\\Kestrelux", kShippedInf, installflag::Force, &reboot));
    EXPECT_FALSE(reboot);
    StoreState s = state();
    // Refers into `s`, so it must not be used once `s` is assigned again further down.
    const DeviceNode& bound = *s.node(a);
    ASSERT_TRUE(bound.driver);
    EXPECT_EQ(*bound.driver, (DriverBinding{"oem0.inf", "1.3.2.0", proptype::String, "12/16/2026",
                                            "Kestrelux", "KestreluxDriver", "Kestrelux Input"}));
    EXPECT_TRUE(bound.started());
    EXPECT_FALSE(s.node(b)->driver); // not present: left alone
    EXPECT_FALSE(s.node(c)->driver);
    ASSERT_EQ(s.packages.size(), 1u);
    EXPECT_EQ(s.packages[0].originalPath, kShippedInf.string());
    // The INF is copied into the driver store byte for byte under its published name. The source
    // path is kept only as a record in the package.
    EXPECT_EQ(kxtest::readFile(store::driverStoreFolder(ctx_.root) / "oem0.inf"),
              kxtest::readFile(kShippedInf));
    // Other users have to be able to read the published INF. The mask keeps just the nine read,
    // write and execute bits for the comparison.
    EXPECT_EQ(fs::status(store::driverStoreFolder(ctx_.root) / "oem0.inf").permissions() & fs::perms::all,
              fs::perms(0644));

    // The driver version as the install helper reads it.
    auto set = getClassDevs(ctx_, nullptr, digcf::AllClasses | digcf::Present);
    DeviceInfoData dev;
    // Index 0 is the bound device: it was registered first, and the list was asked for present
    // devices only.
    ASSERT_TRUE(set->enumDeviceInfo(0, &dev));
    std::vector<uint8_t> buffer(256);
    uint32_t type = 0;
    uint32_t required = 0;
    ASSERT_TRUE(set->getDeviceProperty(dev, DeviceProperty::DriverVersion, &type, buffer, &required));
    EXPECT_EQ(type, proptype::String);
    EXPECT_EQ(required, 16u);
    EXPECT_EQ(wideTextFromBytes(std::span(buffer.data(), required)), "1.3.2.0");

    // Without Force a device that runs this version stays as it is; the same INF is published once,
    // a different one gets the next name.
    EXPECT_FALSE(updateDriverForPlugAndPlayDevices(ctx_, "root\\Kestrelux", kShippedInf, 0, &reboot));
    // A device was found but had nothing to gain from this INF, which callers can tell from the
    // NoSuchDevinst of a missing device.
    EXPECT_EQ(lastError(), err::NoMoreItems);
    ASSERT_TRUE(
        updateDriverForPlugAndPlayDevices(ctx_, "root\\Kestrelux", kShippedInf, installflag::Force, &reboot));
    EXPECT_EQ(state().packages.size(), 1u);
    const auto newer = infWith("1.3.2.0", "1.10.0.0");
    ASSERT_TRUE(updateDriverForPlugAndPlayDevices(ctx_, "root\\Kestrelux", newer, 0, &reboot));
    s = state();
    // The earlier package stays in the store beside the new one; the device's binding is what
    // moves.
    EXPECT_EQ(s.packages.size(), 2u);
    EXPECT_EQ(s.node(a)->driver->infName, "oem1.inf");
    EXPECT_EQ(s.node(a)->driver->version, "1.10.0.0");
}

TEST_F(SetupCalls, UpdateDriverRefusesWhatItCannotInstall) {
    addDevice({"root\\Kestrelux"});
    bool reboot = false;
    const auto other = infWith("root\\Kestrelux", "root\\Other");
    // The INF is readable and well formed but lists another hardware id. Force does not override
    // that.
    EXPECT_FALSE(
        updateDriverForPlugAndPlayDevices(ctx_, "root\\Kestrelux", other, installflag::Force, &reboot));
    EXPECT_EQ(lastError(), err::InfHasNoModels);
    EXPECT_FALSE(updateDriverForPlugAndPlayDevices(ctx_, "root\\Kestrelux", dir_ / "missing.inf",
                                                   installflag::Force, &reboot));
    EXPECT_EQ(lastError(), err::FileNotFound);
    // Opening a FIFO for reading blocks until someone writes to it, so a call that did so would
    // hang the test. The owner may read this one, so the refusal comes from its kind and not from
    // its mode.
    ASSERT_EQ(::mkfifo((dir_ / "pipe.inf").c_str(), 0600), 0);
    EXPECT_FALSE(updateDriverForPlugAndPlayDevices(ctx_, "root\\Kestrelux", dir_ / "pipe.inf",
                                                   installflag::Force,
                                                   &reboot)); // refused, never read
    EXPECT_EQ(lastError(), err::AccessDenied);
    const auto unsigned_ = infWith("Signature   = \"$Windows NT$\"", "");
    EXPECT_FALSE(
        updateDriverForPlugAndPlayDevices(ctx_, "root\\Kestrelux", unsigned_, installflag::Force, &reboot));
    EXPECT_EQ(lastError(), err::WrongInfStyle);
    // None of the refused calls left a package or a binding behind, so the INF is checked before
    // anything is published.
    EXPECT_TRUE(state().packages.empty());
    EXPECT_FALSE(state().nodes[0].driver);

    // A driver without a service is bound but cannot start.
    const auto serviceless = infWith("AddService = KestreluxDriver, 0x00000002, KestreluxDriver.Service", "");
    // The call itself succeeds: the binding was made, and the missing service shows up only as the
    // device's problem.
    ASSERT_TRUE(
        updateDriverForPlugAndPlayDevices(ctx_, "root\\Kestrelux", serviceless, installflag::Force, &reboot));
    EXPECT_EQ(state().nodes[0].problem, problem::FailedStart);
    EXPECT_FALSE(state().nodes[0].started());
}

TEST_F(SetupCalls, FaultPlanFailsCallsAsksForRestartsAndSetsProblems) {
    addDevice({"root\\Kestrelux"});
    // One plan that covers the syntax: entries split by ";" or ",", spaces ignored, names in any
    // case, codes in decimal or hex. "@2" picks the second call of that name.
    auto plan = FaultPlan::parse(" removeDevice = 5 @2 ; restart, PROBLEM=0x1c; getClassDevs=0xE000020B@1");
    ASSERT_TRUE(plan);
    // Set after the device was added, so the setup above runs without faults. The counts belong to
    // the context and go on from one call to the next.
    ctx_.faults = *plan;
    EXPECT_FALSE(getClassDevs(ctx_, nullptr, digcf::AllClasses));
    EXPECT_EQ(lastError(), err::NoSuchDevinst);
    EXPECT_TRUE(getClassDevs(ctx_, nullptr, digcf::AllClasses)); // only the first call fails

    bool reboot = false;
    ASSERT_TRUE(
        updateDriverForPlugAndPlayDevices(ctx_, "root\\Kestrelux", kShippedInf, installflag::Force, &reboot));
    EXPECT_TRUE(reboot);
    // 0x1c is 28. The planned problem is set on the device, yet the driver is still bound and the
    // call still succeeds.
    EXPECT_EQ(state().nodes[0].problem, 28u);
    EXPECT_EQ(state().nodes[0].driver->version, "1.3.2.0");

    addDevice({"root\\Kestrelux"});
    auto set = getClassDevs(ctx_, nullptr, digcf::AllClasses);
    DeviceInfoData dev;
    ASSERT_TRUE(set->enumDeviceInfo(0, &dev));
    EXPECT_TRUE(callClassInstaller(DiFunction::Remove, *set, dev));
    // Still index 1 although the device at 0 was just removed: the list keeps its elements and
    // their positions.
    ASSERT_TRUE(set->enumDeviceInfo(1, &dev));
    EXPECT_FALSE(callClassInstaller(DiFunction::Remove, *set, dev));
    EXPECT_EQ(lastError(), 5u);

    // An unknown name, a missing, zero or non-numeric code, a call number below 1, a problem
    // without a value, and a value for restart, which takes none.
    for (const char* bad : {"nosuchCall=5", "removeDevice", "removeDevice=0", "removeDevice=x",
                            "removeDevice=5@0", "problem=", "restart=1"}) {
        std::string error;
        EXPECT_FALSE(FaultPlan::parse(bad, &error)) << bad;
        EXPECT_NE(error.find("cannot read the fault"), std::string::npos) << bad;
    }
    EXPECT_TRUE(FaultPlan::parse("")->empty());
}

TEST(DevInstContext, FaultsAreReadOnlyWithATestRoot) {
    auto env = [](std::map<std::string, std::string> vars) {
        // Captures `vars` by value because the returned lookup outlives the call that made it. A
        // name not in the map gives nullopt, like an unset variable.
        return [vars](const std::string& name) -> std::optional<std::string> {
            const auto it = vars.find(name);
            return it == vars.end() ? std::nullopt : std::optional<std::string>(it->second);
        };
    };
    // With no root set the machine's own store is used, and the fault variable has no effect there
    // even though it is set.
    auto machine = DevInstContext::fromEnvironment(env({{"KESTRELUX_DEVSIM_FAULTS", "restart"}}));
    ASSERT_TRUE(machine);
    EXPECT_TRUE(machine->machineStore);
    EXPECT_TRUE(machine->faults.empty());
    auto test = DevInstContext::fromEnvironment(
        env({{"KESTRELUX_DEVSIM_ROOT", "/tmp/devs"}, {"KESTRELUX_DEVSIM_FAULTS", "restart"}}));
    ASSERT_TRUE(test);
    EXPECT_FALSE(test->machineStore);
    EXPECT_TRUE(test->faults.restart());
    std::string error;
    // A plan that cannot be read fails the whole context instead of being dropped, so a mistyped
    // fault cannot pass as a run without faults.
    EXPECT_FALSE(DevInstContext::fromEnvironment(
        env({{"KESTRELUX_DEVSIM_ROOT", "/tmp/devs"}, {"KESTRELUX_DEVSIM_FAULTS", "bogus"}}), &error));
    EXPECT_EQ(error, "KESTRELUX_DEVSIM_FAULTS: cannot read the fault \"bogus\"");
}

TEST(VersionCompare, NumbersCompareAsNumbers) {
    // 9 is less than 10, while as text "1.9" would sort after "1.10".
    EXPECT_LT(compareVersions("1.9.0.0", "1.10.0.0"), 0);
    // Parts that are missing at the end count as zero.
    EXPECT_EQ(compareVersions("1.3.2", "1.3.2.0"), 0);
    EXPECT_GT(compareVersions("2.0", "1.99.99"), 0);
    // A suffix after the numbers is compared without regard to case.
    EXPECT_EQ(compareVersions("1.3.2.0-RC", "1.3.2.0-rc"), 0);
}
