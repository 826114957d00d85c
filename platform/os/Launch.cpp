/*
 * Starts a program in a session of its own with posix_spawn, its standard streams on /dev/null,
 * and returns once the spawn has succeeded or failed. The setup steps share one error code: after
 * the first failure the later ones are skipped, and both spawn objects are still destroyed before
 * the error is reported.
 */
#include "platform/os/Launch.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

extern char** environ;

namespace kestrelux::os {

bool launchDetached(const std::filesystem::path& program, const std::vector<std::string>& args, int* error) {
    auto fail = [&](int e) {
        if (error != nullptr) {
            *error = e;
        }
        return false;
    };
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    if (int e = posix_spawn_file_actions_init(&actions); e != 0) {
        return fail(e);
    }
    if (int e = posix_spawnattr_init(&attr); e != 0) {
        posix_spawn_file_actions_destroy(&actions);
        return fail(e);
    }
    int e = posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (e == 0) {
        e = posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    }
    if (e == 0) {
        e = posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    }
    if (e == 0) {
        // Runs after the three opens and closes descriptors 3 and up in the child, so it keeps
        // none of the caller's files or sockets open.
        e = posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    }
    if (e == 0) {
        e = posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    }
    // Blocked and ignored signals survive an exec, so the child is given an empty mask and default
    // actions.
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    if (e == 0) {
        e = posix_spawnattr_setsigmask(&attr, &none);
    }
    if (e == 0) {
        e = posix_spawnattr_setsigdefault(&attr, &all);
    }

    std::vector<std::string> argvText;
    argvText.push_back(program.string());
    argvText.insert(argvText.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // Pointers are taken once argvText is complete, since growing it could move the strings they
    // point into.
    for (auto& a : argvText) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);

    pid_t pid = -1;
    if (e == 0) {
        e = posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
    }
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (e != 0) {
        return fail(e);
    }
    try {
        // Reaps the child when it exits, so it does not stay a zombie; pid is captured by value
        // because the launch function may have returned by then.
        std::thread([pid] {
            int status = 0;
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
        }).detach();
    } catch (...) {
        // Without a thread the child is collected when the caller ends.
    }
    if (error != nullptr) {
        *error = 0;
    }
    return true;
}

} // namespace kestrelux::os
