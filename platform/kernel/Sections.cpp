/*
 * Provides named memory sections from two sources: regular files in a runtime directory, and
 * zero-filled heap blocks registered by name. With either, a caller opens a section, maps a view
 * of a wanted size, may lock it, then unlocks and unmaps it. Both providers count mapped and
 * locked views; the heap one also counts open sections and asks a fault plan for an injected
 * status before it opens, maps or locks.
 */
#include "platform/kernel/Sections.h"

#include "base/os/SectionFile.h"
#include "platform/kernel/FaultPlan.h"

#include <cerrno>
#include <cstring>
#include <spdlog/spdlog.h>

namespace kestrelux::kernel {

// ---- RuntimeSectionProvider --------------------------------------------------------------------------

namespace {

class FileSection final : public ISection {
public:
    explicit FileSection(os::SectionFile file) : file_(std::move(file)) {}
    unsigned ownerUid() const override { return file_.ownerUid(); }
    uint64_t size() const override { return file_.size(); }
    const os::SectionFile& file() const { return file_; }

private:
    os::SectionFile file_;
};

// Accepts a single path component only. A slash or ".." could lead out of the runtime directory,
// and joining an absolute path with `/` would discard the directory altogether.
bool plainName(const char* name) {
    if (!name || !*name || std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) {
        return false;
    }
    return std::strchr(name, '/') == nullptr;
}

} // namespace

RuntimeSectionProvider::RuntimeSectionProvider(std::filesystem::path runtimeDir)
    : runtimeDir_(std::move(runtimeDir)) {}

NTSTATUS RuntimeSectionProvider::openSection(const char* name, std::unique_ptr<ISection>& section) {
    section.reset();
    // With an empty directory the joined path would be relative to the process's working
    // directory, so nothing is opened.
    if (runtimeDir_.empty() || !plainName(name)) {
        return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    int error = 0;
    auto file = os::SectionFile::open(runtimeDir_ / name, &error);
    if (!file.valid()) {
        switch (error) {
        case ENOENT:
        case ENOTDIR:
            return STATUS_OBJECT_NAME_NOT_FOUND;
        case ELOOP:
        case EISDIR:
        case ENXIO:
            return STATUS_OBJECT_TYPE_MISMATCH; // a link, a folder or a socket under the name
        case EACCES:
        case EPERM:
            return STATUS_ACCESS_DENIED;
        default:
            return STATUS_UNSUCCESSFUL;
        }
    }
    // A successful open does not prove the type, so anything but a regular file is turned away
    // before a section exists.
    if (file.kind() != os::SectionFile::Kind::Regular) {
        return STATUS_OBJECT_TYPE_MISMATCH;
    }
    section = std::make_unique<FileSection>(std::move(file));
    return STATUS_SUCCESS;
}

NTSTATUS RuntimeSectionProvider::mapView(ISection& section, std::size_t wanted, void** view,
                                         std::size_t* mappedSize) {
    *view = nullptr;
    *mappedSize = 0;
    // The cast is unchecked: `section` must come from this provider's openSection.
    auto& fs = static_cast<FileSection&>(section);
    if (fs.size() < wanted) {
        // Mapping past the end of a file faults on first touch: refuse before mapping.
        *mappedSize = static_cast<std::size_t>(fs.size());
        return STATUS_INVALID_VIEW_SIZE;
    }
    int error = 0;
    void* p = fs.file().map(wanted, &error);
    if (!p) {
        return error == ENOMEM ? STATUS_INSUFFICIENT_RESOURCES : STATUS_UNSUCCESSFUL;
    }
    *view = p;
    *mappedSize = wanted;
    ++mapped_;
    return STATUS_SUCCESS;
}

void RuntimeSectionProvider::unmapView(ISection&, void* view, std::size_t size) {
    if (view) {
        os::SectionFile::unmap(view, size);
        --mapped_;
    }
}

NTSTATUS RuntimeSectionProvider::lockView(ISection&, void* view, std::size_t size) {
    const int error = os::SectionFile::lock(view, size);
    if (error == 0) {
        // Only views that were really pinned are recorded, which lets unlockView tell them from
        // those kept unlocked below.
        lockedViews_.insert(view);
        ++locked_;
        return STATUS_SUCCESS;
    }
    if (error == EAGAIN || error == ENOMEM || error == EPERM) {
        // The lock limit (RLIMIT_MEMLOCK) refused: the view is still good, only not pinned.
        SPDLOG_WARN("Section: view of {} bytes could not be locked in memory ({}); kept unlocked", size,
                    std::strerror(error));
        return STATUS_SUCCESS;
    }
    return STATUS_WORKING_SET_QUOTA;
}

void RuntimeSectionProvider::unlockView(ISection&, void* view, std::size_t size) {
    // Erasing doubles as the test: a view that was never pinned, or is already unlocked, erases
    // nothing and leaves the count alone.
    if (view && lockedViews_.erase(view) > 0) {
        os::SectionFile::unlock(view, size);
        --locked_;
    }
}

// ---- HeapSectionProvider -------------------------------------------------------------------------------

class HeapSectionProvider::Section final : public ISection {
public:
    // Shares ownership of the block, so its bytes outlive a remove() or a replacement under the
    // same name. The provider is held by reference and must outlive the section, whose destructor
    // takes its mutex.
    Section(HeapSectionProvider& owner, std::shared_ptr<Memory> memory)
        : owner_(owner), memory_(std::move(memory)) {}
    ~Section() override {
        std::lock_guard lock(owner_.mutex_);
        --owner_.open_;
    }
    unsigned ownerUid() const override { return memory_->owner; }
    uint64_t size() const override { return memory_->size; }
    Memory& memory() const { return *memory_; }

private:
    HeapSectionProvider& owner_;
    std::shared_ptr<Memory> memory_;
};

// Returns a borrowed pointer, valid while the name or an open section still holds the block.
// Reusing a name swaps in a new block; sections already open keep the old one. Size 0 allocates
// one byte but records 0, so mapping 1 byte is refused.
uint8_t* HeapSectionProvider::create(const std::string& name, std::size_t size, unsigned ownerUid) {
    auto memory = std::make_shared<Memory>();
    memory->bytes = std::make_unique<uint8_t[]>(size == 0 ? 1 : size);
    std::memset(memory->bytes.get(), 0, size == 0 ? 1 : size);
    memory->size = size;
    memory->owner = ownerUid;
    std::lock_guard lock(mutex_);
    sections_[name] = memory;
    return memory->bytes.get();
}

void HeapSectionProvider::remove(const std::string& name) {
    std::lock_guard lock(mutex_);
    sections_.erase(name);
}

NTSTATUS HeapSectionProvider::openSection(const char* name, std::unique_ptr<ISection>& section) {
    section.reset();
    // Checked before the lookup, so an injected status wins even when the name does not exist.
    if (const NTSTATUS injected = faults_.check(Call::SectionOpen); injected != STATUS_SUCCESS) {
        return injected;
    }
    std::shared_ptr<Memory> memory;
    {
        std::lock_guard lock(mutex_);
        auto it = name ? sections_.find(name) : sections_.end();
        if (it == sections_.end()) {
            return STATUS_OBJECT_NAME_NOT_FOUND;
        }
        // Taking a reference under the lock keeps the block alive if another thread removes the
        // name before the section is built.
        memory = it->second;
        ++open_;
    }
    section = std::make_unique<Section>(*this, std::move(memory));
    return STATUS_SUCCESS;
}

NTSTATUS HeapSectionProvider::mapView(ISection& section, std::size_t wanted, void** view,
                                      std::size_t* mappedSize) {
    *view = nullptr;
    *mappedSize = 0;
    if (const NTSTATUS injected = faults_.check(Call::SectionMap); injected != STATUS_SUCCESS) {
        return injected;
    }
    auto& memory = static_cast<Section&>(section).memory();
    // For a block of 64 bytes and a wanted 100, the call fails and reports 64 in *mappedSize; a
    // wanted 64 or less succeeds.
    if (memory.size < wanted) {
        *mappedSize = memory.size;
        return STATUS_INVALID_VIEW_SIZE;
    }
    *view = memory.bytes.get();
    *mappedSize = wanted;
    std::lock_guard lock(mutex_);
    ++mapped_;
    return STATUS_SUCCESS;
}

// Frees nothing, since the view is the block itself and not a copy.
void HeapSectionProvider::unmapView(ISection&, void* view, std::size_t) {
    if (view) {
        std::lock_guard lock(mutex_);
        --mapped_;
    }
}

NTSTATUS HeapSectionProvider::lockView(ISection&, void*, std::size_t) {
    if (const NTSTATUS injected = faults_.check(Call::SectionLock); injected != STATUS_SUCCESS) {
        return injected;
    }
    std::lock_guard lock(mutex_);
    ++locked_;
    return STATUS_SUCCESS;
}

// Keeps no record of locked views, so each call must pair with a lockView that succeeded.
void HeapSectionProvider::unlockView(ISection&, void* view, std::size_t) {
    if (view) {
        std::lock_guard lock(mutex_);
        --locked_;
    }
}

} // namespace kestrelux::kernel
