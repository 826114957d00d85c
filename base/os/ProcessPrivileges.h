#pragma once
// Who this process runs as, and starting a program as another (less privileged) user. The tray
// uses it to leave root: a tray started through sudo or pkexec would otherwise start a daemon that
// the user's own programs cannot reach.
//
// An elevated process is one whose effective uid is 0. The user who elevated it is named by
// SUDO_UID or PKEXEC_UID; without either, by the owner of $XDG_RUNTIME_DIR. Root is never that user.

#include "base/os/Env.h"
#include "base/os/ProcessLaunch.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kestrelux::os {

struct UserAccount {
    unsigned uid = 0;
    unsigned gid = 0;
    std::string name;
    std::filesystem::path home;
    std::vector<unsigned> groups; // supplementary groups, the primary group included
};

class ProcessPrivileges {
public:
    virtual ~ProcessPrivileges() = default;

    virtual unsigned effectiveUid() const;
    // The owner of `path` (links followed); nullopt when it cannot be examined.
    virtual std::optional<unsigned> ownerOf(const std::filesystem::path& path) const;
    // The password and group databases' entry for `uid`; nullopt when there is none.
    virtual std::optional<UserAccount> account(unsigned uid) const;
    // Starts `program` with `args` as `user`: in a forked child the supplementary groups, the group
    // and the user are set in that order, the child checks that it cannot become root again, and
    // execs the program with this environment plus HOME, USER and LOGNAME of the user (and
    // XDG_RUNTIME_DIR when unset and /run/user/<uid> is the user's). A close-on-exec pipe tells
    // whether the exec happened: on failure the result carries the child's errno (EPERM when a
    // step of the drop failed or root could be regained) and the child has been collected.
    virtual LaunchResult launchAs(const UserAccount& user, const std::filesystem::path& program,
                                  const std::vector<std::string>& args);

    // The process-wide instance backed by the real system.
    static ProcessPrivileges& system();
};

bool isElevated(const ProcessPrivileges& privileges);
// The user who elevated us (see the top of this file); nullopt when none can be told or it is root.
std::optional<unsigned> elevatingUser(const ProcessPrivileges& privileges,
                                      const EnvLookup& env = processEnv());

} // namespace kestrelux::os
