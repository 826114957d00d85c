#pragma once
// A plan of failures for the device-installation layer, so that the install helper's failure
// paths can be driven from outside: $KESTRELUX_DEVSIM_FAULTS, honoured only together with
// $KESTRELUX_DEVSIM_ROOT (never against the machine's own store).
//
// The plan is a list of items separated by ';' or ',' (spaces ignored, names in any letter case):
//   <call>=<code>      every call of that name fails with the code (decimal or 0x hex)
//   <call>=<code>@<n>  only the n-th call of that name in this process fails (1 = the first)
//   restart            the driver update succeeds and asks for a restart
//   problem=<n>        the driver update binds the driver but leaves the devices with problem n
// Calls: getClassDevs, getInfClass, createDeviceInfoList, createDeviceInfo,
// setDeviceRegistryProperty, getDeviceRegistryProperty, getDeviceProperty, registerDevice,
// removeDevice, getDevNodeStatus, updateDriver, openInfFile.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kestrelux::devinst {

enum class Call {
    GetClassDevs,
    GetInfClass,
    CreateDeviceInfoList,
    CreateDeviceInfo,
    SetDeviceRegistryProperty,
    GetDeviceRegistryProperty,
    GetDeviceProperty,
    RegisterDevice,
    RemoveDevice,
    GetDevNodeStatus,
    UpdateDriver,
    OpenInfFile,
    Count
};

std::string_view callName(Call call);

class FaultPlan {
public:
    FaultPlan();

    // nullopt with *error naming the item that could not be read.
    static std::optional<FaultPlan> parse(std::string_view text, std::string* error = nullptr);

    bool empty() const;
    // Counts one call of `call` and says whether (and with which code) it fails this time.
    std::optional<uint32_t> failure(Call call) const;
    bool restart() const { return restart_; }
    std::optional<uint32_t> problem() const { return problem_; }

    void setFailure(Call call, uint32_t code, uint32_t onlyCall = 0);
    void setRestart(bool on) { restart_ = on; }
    void setProblem(std::optional<uint32_t> p) { problem_ = p; }

private:
    struct Rule {
        bool active = false;
        uint32_t code = 0;
        uint32_t onlyCall = 0; // 0: every call
    };
    std::array<Rule, static_cast<size_t>(Call::Count)> rules_{};
    // Shared by copies, so that a plan handed around counts each call once.
    std::shared_ptr<std::array<std::atomic<uint32_t>, static_cast<size_t>(Call::Count)>> calls_;
    bool restart_ = false;
    std::optional<uint32_t> problem_;
};

} // namespace kestrelux::devinst
