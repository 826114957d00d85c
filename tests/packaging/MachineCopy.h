#pragma once
// A copy of this machine that a test may change at will: installing and removing packages, adding
// users, replacing programs. The test process moves into a mount namespace of its own, lays an
// overlay over the root file system whose changes go to a tmpfs, and makes that its root; the
// machine itself is never written. /proc, /sys, /dev and /tmp are the machine's (so X and audio
// servers started inside are reached by the same names), /run is a fresh tmpfs. Every process of
// the copy ends with the object. Needs root; the machine's package database must not be in the
// middle of a change (a copy taken while dpkg writes it would be torn).
//
// One per test process: the namespace and the root cannot be left again.

#include <string>

namespace kxtest {

class MachineCopy {
public:
    MachineCopy();
    // Ends every other process of the copy (SIGTERM, SIGKILL after 10 s).
    ~MachineCopy();
    MachineCopy(const MachineCopy&) = delete;
    MachineCopy& operator=(const MachineCopy&) = delete;

    bool available() const { return entered_; }
    // Why the copy could not be made (empty when it was).
    const std::string& whyNot() const { return whyNot_; }

    // Ends every process of the copy except the caller; returns how many there were.
    static int endOtherProcesses();

private:
    bool entered_ = false;
    std::string whyNot_;
};

// Which process holds dpkg's lock on this machine, as text ("" when none does).
std::string dpkgLockHolder();

} // namespace kxtest
