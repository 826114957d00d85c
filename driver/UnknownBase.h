#pragma once
// The reference-counted base of every driver object. The count starts at 0; the creator takes the
// first reference. An object's interfaces forward QueryInterface, AddRef and Release to its outer
// unknown, which is the object itself (the driver never aggregates). Objects live in the driver's
// pool (tag "Kxlt"), zero-filled before construction.

#include "platform/kernel/Interfaces.h"
#include "platform/kernel/System.h"

#include <atomic>
#include <cstdint>

namespace kestrelux::driver {

using namespace kestrelux::kernel;

inline constexpr uint32_t kDriverPoolTag = poolTag("Kxlt");

// Slots: NonDelegatingQueryInterface, NonDelegatingAddRef, NonDelegatingRelease, the deleting
// destructor.
class INonDelegatingUnknown {
public:
    virtual NTSTATUS NonDelegatingQueryInterface(const Guid& iid, void** out) = 0;
    virtual uint32_t NonDelegatingAddRef() = 0;
    virtual uint32_t NonDelegatingRelease() = 0;
    virtual ~INonDelegatingUnknown() = default;
};

class UnknownBase : public INonDelegatingUnknown, public PoolAllocated {
public:
    UnknownBase() : outer_(this) {}

    // The bare base answers IUnknown only.
    NTSTATUS NonDelegatingQueryInterface(const Guid& iid, void** out) override {
        if (!out) {
            return STATUS_INVALID_PARAMETER;
        }
        *out = nullptr;
        if (iid == IID_IUnknown) {
            *out = static_cast<INonDelegatingUnknown*>(this);
            NonDelegatingAddRef();
            return STATUS_SUCCESS;
        }
        return STATUS_INVALID_PARAMETER;
    }
    uint32_t NonDelegatingAddRef() override { return refs_.fetch_add(1, std::memory_order_relaxed) + 1; }
    uint32_t NonDelegatingRelease() override {
        const uint32_t left = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
        if (left == 0) {
            delete this;
        }
        return left;
    }
    uint32_t referenceCount() const { return refs_.load(std::memory_order_relaxed); }

protected:
    INonDelegatingUnknown* outer() const { return outer_; }

private:
    std::atomic<uint32_t> refs_{0};
    INonDelegatingUnknown* outer_;
};

// The three forwarding members of an interface implemented by an UnknownBase-derived class.
#define KX_FORWARD_UNKNOWN                                                                                   \
    NTSTATUS QueryInterface(const Guid& iid, void** out) override {                                          \
        return outer()->NonDelegatingQueryInterface(iid, out);                                               \
    }                                                                                                        \
    uint32_t AddRef() override {                                                                             \
        return outer()->NonDelegatingAddRef();                                                               \
    }                                                                                                        \
    uint32_t Release() override {                                                                            \
        return outer()->NonDelegatingRelease();                                                              \
    }

} // namespace kestrelux::driver
