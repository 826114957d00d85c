#pragma once
// Injected failures for the kernel layer. Every call of the layer that has a failure path asks the
// plan first; a test arms the plan to fail the n-th such call (counting from when it was armed) with
// a status of its choice, so each failure path of a caller can be driven on purpose.

#include "platform/kernel/Status.h"

#include <array>
#include <cstdint>
#include <mutex>
#include <vector>

namespace kestrelux::kernel {

enum class Call : int {
    PoolAllocate,
    PcInitializeAdapterDriver,
    PcAddAdapterDevice,
    PcNewPort,
    PortInit,
    PcRegisterSubdevice,
    PcRegisterPhysicalConnection,
    PcRegisterAdapterPnpManagement,
    IoGetDeviceInterfaces,
    IoSetDeviceInterfacePropertyData,
    SectionOpen,
    SectionMap,
    SectionLock,
    MdlAllocatePages,
    MdlMapPages,
    Count_
};
inline constexpr int kCallKinds = static_cast<int>(Call::Count_);

class FaultPlan {
public:
    // The `nth` call of `call` from now on (1 = the next one) fails with `status`. For pool
    // allocations `tag` (when not 0) counts only allocations of that tag.
    void fail(Call call, NTSTATUS status, int nth = 1, uint32_t tag = 0);
    // Asked by the layer on every call of that kind: the status to fail with, or STATUS_SUCCESS.
    NTSTATUS check(Call call, uint32_t tag = 0);
    // Calls of a kind seen since the plan was made (or cleared).
    int calls(Call call) const;
    // Armed failures that have not fired yet.
    int pending() const;
    void clear();

private:
    struct Armed {
        Call call;
        NTSTATUS status;
        int remaining; // calls to let through before failing
        uint32_t tag;
    };
    mutable std::mutex mutex_;
    std::vector<Armed> armed_;
    std::array<int, kCallKinds> calls_{};
};

} // namespace kestrelux::kernel
