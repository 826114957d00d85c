#pragma once
// Named sections as kernel-mode code opens them: open a section by name and take a reference on it,
// map a view into system space, lock the view's pages resident, and undo each step. Two backends:
//
//   RuntimeSectionProvider  the real one: a section is the file `<runtime folder>/<name>`, opened
//                           without following links and examined with fstat (a regular file of at
//                           least the size asked for) before it is mapped shared and mlocked. A
//                           refusal of mlock for the lock limit is logged and the view kept: it stays
//                           valid, only not pinned.
//   HeapSectionProvider     sections in memory that a test creates, owns and can break (owner,
//                           size, missing); open, map and lock fail on demand through the fault plan.

#include "platform/kernel/Status.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

namespace kestrelux::kernel {

class FaultPlan;

// A referenced section object.
class ISection {
public:
    virtual ~ISection() = default;
    virtual unsigned ownerUid() const = 0;
    virtual uint64_t size() const = 0;
};

class ISectionProvider {
public:
    virtual ~ISectionProvider() = default;
    // Opens the section `name` and references it (STATUS_OBJECT_NAME_NOT_FOUND when there is none,
    // STATUS_OBJECT_TYPE_MISMATCH when the name is not a section).
    virtual NTSTATUS openSection(const char* name, std::unique_ptr<ISection>& section) = 0;
    // Maps the first `wanted` bytes; `*mappedSize` is what could be mapped (the section's size when
    // it is shorter, and then nothing is mapped and STATUS_INVALID_VIEW_SIZE returned).
    virtual NTSTATUS mapView(ISection& section, std::size_t wanted, void** view, std::size_t* mappedSize) = 0;
    virtual void unmapView(ISection& section, void* view, std::size_t size) = 0;
    virtual NTSTATUS lockView(ISection& section, void* view, std::size_t size) = 0;
    virtual void unlockView(ISection& section, void* view, std::size_t size) = 0;
};

class RuntimeSectionProvider final : public ISectionProvider {
public:
    // Sections are looked up in `runtimeDir` only.
    explicit RuntimeSectionProvider(std::filesystem::path runtimeDir);

    NTSTATUS openSection(const char* name, std::unique_ptr<ISection>& section) override;
    NTSTATUS mapView(ISection& section, std::size_t wanted, void** view, std::size_t* mappedSize) override;
    void unmapView(ISection& section, void* view, std::size_t size) override;
    NTSTATUS lockView(ISection& section, void* view, std::size_t size) override;
    void unlockView(ISection& section, void* view, std::size_t size) override;

    // Views mapped and views locked right now.
    int mappedViews() const { return mapped_; }
    int lockedViews() const { return locked_; }

private:
    std::filesystem::path runtimeDir_;
    int mapped_ = 0;
    int locked_ = 0;
    std::set<void*> lockedViews_; // views mlock accepted (a refused one is not unlocked later)
};

class HeapSectionProvider final : public ISectionProvider {
public:
    explicit HeapSectionProvider(FaultPlan& faults) : faults_(faults) {}

    // Creates (or replaces) the section `name`: `size` zero bytes owned by `ownerUid`. The returned
    // memory stays valid while the provider or any view of it lives.
    uint8_t* create(const std::string& name, std::size_t size, unsigned ownerUid);
    void remove(const std::string& name);

    NTSTATUS openSection(const char* name, std::unique_ptr<ISection>& section) override;
    NTSTATUS mapView(ISection& section, std::size_t wanted, void** view, std::size_t* mappedSize) override;
    void unmapView(ISection& section, void* view, std::size_t size) override;
    NTSTATUS lockView(ISection& section, void* view, std::size_t size) override;
    void unlockView(ISection& section, void* view, std::size_t size) override;

    int openSections() const { return open_; }
    int mappedViews() const { return mapped_; }
    int lockedViews() const { return locked_; }

private:
    struct Memory {
        std::unique_ptr<uint8_t[]> bytes;
        std::size_t size = 0;
        unsigned owner = 0;
    };
    class Section;
    FaultPlan& faults_;
    std::mutex mutex_;
    std::map<std::string, std::shared_ptr<Memory>> sections_;
    int open_ = 0;
    int mapped_ = 0;
    int locked_ = 0;
    friend class Section;
};

} // namespace kestrelux::kernel
