/*
 * Keeps a flag in the first four bytes of a mapped file, which processes read and write through
 * atomic operations. create and open differ in one point: create clears the word, while open
 * leaves it as found, so a request already made stays visible.
 */
#include "base/os/SharedFlag.h"

namespace kestrelux::os {

std::unique_ptr<SharedFlag> SharedFlag::create(const std::filesystem::path& path, MappedFile::Error* error) {
    auto file = MappedFile::open(path, kFileSize, MappedFile::Mode::CreateOrOpen,
                                 MappedFile::Access::ReadWrite, isTrustedOwner, error);
    if (!file.valid()) {
        return nullptr;
    }
    std::unique_ptr<SharedFlag> flag(new SharedFlag(std::move(file)));
    flag->reset();
    return flag;
}

std::unique_ptr<SharedFlag> SharedFlag::open(const std::filesystem::path& path, MappedFile::Error* error) {
    auto file = MappedFile::open(path, kFileSize, MappedFile::Mode::OpenExisting,
                                 MappedFile::Access::ReadWrite, isTrustedOwner, error);
    if (!file.valid()) {
        return nullptr;
    }
    return std::unique_ptr<SharedFlag>(new SharedFlag(std::move(file)));
}

std::atomic_ref<uint32_t> SharedFlag::word() const {
    return std::atomic_ref<uint32_t>(*static_cast<uint32_t*>(file_.data()));
}

bool SharedFlag::isSet() const {
    // Acquire pairs with the release store in set: a poller that sees 1 also sees what the setter
    // wrote to shared memory beforehand.
    return word().load(std::memory_order_acquire) != 0;
}
void SharedFlag::set() {
    word().store(1, std::memory_order_release);
}
void SharedFlag::reset() {
    word().store(0, std::memory_order_release);
}

} // namespace kestrelux::os
