/*
 * Runs a program as a child process under chosen limits and identity, and gathers how it ended,
 * how long it took and what it printed. The command line is built from the outside in, optional
 * wrappers first and the caller's program last, then spawned with both output streams going to
 * files in the scratch folder. Those files are read back only after the child has been reaped. The
 * other functions serve such runs: one builds a closed-off environment, one parses the host's
 * timing line, one hands a folder tree to another user.
 */
#include "tests/e2e/HostRun.h"

#include "tests/support/TestSupport.h"

#include <cstdio>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace kxtest {

RunResult runProgram(const std::vector<std::string>& argv, const RunOptions& options) {
    std::vector<std::string> args;
    // The limit comes first because it survives each exec: prlimit becomes setpriv, which becomes
    // the program, all under one pid. With a limit of 1000 and uid 7 the line reads prlimit
    // --data=1000 -- setpriv --reuid=7 --regid=7 --clear-groups -- program. Without prlimit
    // installed the run goes ahead unlimited.
    if (options.dataLimitBytes > 0 && std::filesystem::exists("/usr/bin/prlimit")) {
        args = {"/usr/bin/prlimit", "--data=" + std::to_string(options.dataLimitBytes), "--"};
    }
    if (options.uid) {
        const std::string id = std::to_string(*options.uid);
        const std::vector<std::string> setpriv = {"/usr/bin/setpriv", "--reuid=" + id, "--regid=" + id,
                                                  "--clear-groups", "--"};
        args.insert(args.end(), setpriv.begin(), setpriv.end());
    }
    args.insert(args.end(), argv.begin(), argv.end());
    // These pointers lead into the strings of args, so args must not change from here until the
    // spawn.
    std::vector<char*> cargs;
    for (auto& a : args) {
        cargs.push_back(a.data());
    }
    cargs.push_back(nullptr);
    std::vector<std::string> envText;
    for (const auto& [k, v] : options.env) {
        envText.push_back(k + "=" + v);
    }
    std::vector<char*> cenv;
    for (auto& e : envText) {
        cenv.push_back(e.data());
    }
    cenv.push_back(nullptr);

    const auto outPath = options.scratch / "stdout.txt";
    const auto errPath = options.scratch / "stderr.txt";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = -1;
    RunResult result;
    const auto start = std::chrono::steady_clock::now();
    // posix_spawn does not search PATH, so the first argument has to be a path. With a wrapper in
    // front, rc tells only of the wrapper's start.
    const int rc = ::posix_spawn(&pid, cargs[0], &actions, nullptr, cargs.data(), cenv.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        result.err = "cannot start " + args[0];
        return result;
    }
    int status = 0;
    bool ended = false;
    waitFor(
        [&] {
            ended = ::waitpid(pid, &status, WNOHANG) == pid;
            return ended;
        },
        options.limit);
    // Past the limit exitCode stays nullopt; the blocking wait after the kill leaves no zombie and
    // lets the output files be read complete.
    if (!ended) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
    } else if (WIFEXITED(status)) {
        result.exitCode = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        // As a shell reports it: SIGSEGV, signal 11, gives 139.
        result.exitCode = 128 + WTERMSIG(status);
    }
    result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    result.out = readFile(outPath);
    result.err = readFile(errPath);
    return result;
}

std::map<std::string, std::string> userEnvironment(const std::filesystem::path& home) {
    std::map<std::string, std::string> env;
    for (const char* keep : {"PATH", "LANG", "KESTRELUX_AUDIO"}) {
        if (const char* v = std::getenv(keep)) {
            env[keep] = v;
        }
    }
    env["HOME"] = home.string();
    env["KESTRELUX_RUNTIME_DIR"] = (home / "rt").string();
    env["LOCALAPPDATA"] = (home / "local").string();
    env["XDG_CONFIG_HOME"] = (home / "config").string();
    env["XDG_DATA_HOME"] = (home / "data").string();
    env["XDG_RUNTIME_DIR"] = (home / "rt").string();
    env["PULSE_SERVER"] = "unix:" + (home / "no-pulse").string();
    env["DISPLAY"] = kNoDisplay;
    return env;
}

std::optional<HostTimings> hostTimings(const std::string& out) {
    const auto at = out.find("kestrelux-host: load=");
    if (at == std::string::npos) {
        return std::nullopt;
    }
    HostTimings t;
    // All four numbers must parse; a line cut short counts as no timings.
    if (std::sscanf(out.c_str() + at, "kestrelux-host: load=%lf s render=%lf s unload=%lf s maxrss=%ld KiB",
                    &t.load, &t.render, &t.unload, &t.maxRssKiB) != 4) {
        return std::nullopt;
    }
    return t;
}

void chownTree(const std::filesystem::path& path, unsigned uid) {
    ::lchown(path.c_str(), uid, uid);
    std::error_code ec;
    // symlink_status looks at the link itself, so a link to a folder is not walked and nothing
    // outside the tree changes owner.
    if (!std::filesystem::is_directory(std::filesystem::symlink_status(path, ec))) {
        return;
    }
    for (const auto& entry : std::filesystem::recursive_directory_iterator(
             path, std::filesystem::directory_options::skip_permission_denied, ec)) {
        ::lchown(entry.path().c_str(), uid, uid);
    }
}

} // namespace kxtest
