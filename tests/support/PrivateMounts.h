#pragma once
// Small tmpfs mounts for tests that need a full filesystem or a fresh /dev/shm. The test process
// first moves into a mount namespace of its own (private propagation), so nothing it mounts is seen
// by the rest of the machine; programs it starts inherit the namespace. Needs CAP_SYS_ADMIN (root
// on most test machines); without it `available()` is false and says why, and the test skips.

#include <filesystem>
#include <string>

namespace kxtest {

class TmpfsMount {
public:
    // Mounts a tmpfs of `sizeBytes` at `where` (created when missing) with the given root mode.
    TmpfsMount(const std::filesystem::path& where, std::size_t sizeBytes, unsigned mode = 0700);
    ~TmpfsMount();
    TmpfsMount(const TmpfsMount&) = delete;
    TmpfsMount& operator=(const TmpfsMount&) = delete;

    bool available() const { return mounted_; }
    // Why mounting was not possible (empty when it was).
    const std::string& whyNot() const { return whyNot_; }

private:
    std::filesystem::path where_;
    bool mounted_ = false;
    std::string whyNot_;
};

} // namespace kxtest
