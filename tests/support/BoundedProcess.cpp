/*
 * Starts a program through a chain of commands that set its limits and then become it, and
 * collects its end together with its resource use. The constructor spawns, running() and
 * peakKiBNow() only look, and wait() reaps and stores the outcome. A stored outcome means the pid
 * has been given back to the system, so signal() and the destructor leave it alone from then on:
 * the number may belong to another process.
 */
#include "tests/support/BoundedProcess.h"

#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <spawn.h>
#include <stdexcept>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace kxtest {

std::vector<std::string> environmentWith(const std::map<std::string, std::optional<std::string>>& env) {
    std::vector<std::string> store;
    for (char** e = environ; *e; ++e) {
        const std::string entry(*e);
        const auto eq = entry.find('=');
        // Names in `env` are dropped here whether they are to be set or removed, and the loop
        // below puts back those with a value. With A=0, B=2 and C=3 inherited, {A: "1", B:
        // nullopt} gives C=3, A=1. An entry without '=' is passed on as it is.
        if (eq != std::string::npos && env.count(entry.substr(0, eq)))
            continue;
        store.push_back(entry);
    }
    for (const auto& [k, v] : env) {
        if (v)
            store.push_back(k + "=" + *v);
    }
    return store;
}

BoundedProcess::BoundedProcess(const std::string& program, const std::vector<std::string>& args,
                               const std::map<std::string, std::optional<std::string>>& env,
                               const std::filesystem::path& output, Bounds bounds) {
    // envp points into these strings, so `store` must stay alive and unchanged until the spawn;
    // argStore and argv below are tied in the same way.
    std::vector<std::string> store = environmentWith(env);
    std::vector<char*> envp;
    for (auto& s : store)
        envp.push_back(s.data());
    envp.push_back(nullptr);

    // prlimit execs the program in its own process, so the pid and the resource use are the program's.
    std::vector<std::string> argStore;
    // setpriv goes first and execs prlimit, which execs the program, all under one pid. For user
    // 1000 and the default bounds the line reads: setpriv --reuid=1000 --regid=1000 --clear-groups
    // -- prlimit --as=4294967296 --cpu=120 -- program.
    if (bounds.asUser) {
        const std::string id = std::to_string(*bounds.asUser);
        argStore = {"/usr/bin/setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups", "--"};
    }
    for (const std::string& a :
         {std::string("/usr/bin/prlimit"), "--as=" + std::to_string(bounds.addressSpaceBytes),
          "--cpu=" + std::to_string(bounds.cpuSeconds), std::string("--"), program}) {
        argStore.push_back(a);
    }
    argStore.insert(argStore.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argStore)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    // Standard error shares the open file of standard output, so both streams land in the order
    // they were written.
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    // File actions run in the order they were added: a relative `output` is opened from the test's
    // own directory, before the change, while a relative program path is looked up after it.
    if (!bounds.workingDirectory.empty()) {
        posix_spawn_file_actions_addchdir_np(&fa, bounds.workingDirectory.c_str());
    }
    started_ = std::chrono::steady_clock::now();
    const int rc = ::posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    // posix_spawn returns the error number instead of setting errno. It covers only the first
    // command of the chain; a program that prlimit cannot exec shows up later as an exit code.
    if (rc != 0) {
        pid_ = -1;
        throw std::runtime_error(std::string("cannot start prlimit: ") + std::strerror(rc));
    }
}

BoundedProcess::~BoundedProcess() {
    if (!outcome_ && pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
}

bool BoundedProcess::running() {
    if (outcome_)
        return false;
    // Not reaped here: wait() collects the status with the resource use.
    siginfo_t info{};
    // WNOWAIT leaves an ended process waitable. With WNOHANG a process that still runs also
    // returns 0, and only si_pid, zeroed beforehand, tells the two apart.
    return ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == 0;
}

void BoundedProcess::signal(int sig) {
    if (!outcome_ && pid_ > 0)
        ::kill(pid_, sig);
}

long BoundedProcess::peakKiBNow() const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        // The line looks like "VmHWM:   1234 kB": 6 is the length of the prefix, and strtol skips
        // the blanks and stops before the unit. A process that has ended but is not reaped has no
        // such line, which gives 0.
        if (line.rfind("VmHWM:", 0) == 0)
            return std::strtol(line.c_str() + 6, nullptr, 10);
    }
    return 0;
}

BoundedProcess::Outcome BoundedProcess::wait(std::chrono::milliseconds limit) {
    // A later call returns the stored outcome and ignores its limit.
    if (outcome_)
        return *outcome_;
    Outcome out;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    struct rusage usage {};
    for (;;) {
        // Asked before the deadline is checked, so even a limit of zero picks up a process that
        // has already ended.
        const pid_t r = ::wait4(pid_, &status, WNOHANG, &usage);
        if (r == pid_) {
            out.ended = true;
            break;
        }
        // `ended` stays false on this path, so the SIGKILL sent here is not reported as the
        // program's own signal; the blocking wait4 still fills in its peak memory.
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(pid_, SIGKILL);
            ::wait4(pid_, &status, 0, &usage);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    out.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
    out.peakKiB = usage.ru_maxrss;
    if (out.ended && WIFEXITED(status))
        out.exitCode = WEXITSTATUS(status);
    if (out.ended && WIFSIGNALED(status))
        out.signal = WTERMSIG(status);
    outcome_ = out;
    return out;
}

std::string BoundedProcess::Outcome::describe() const {
    if (!ended)
        return "still running (killed)";
    if (exitCode)
        return "exit " + std::to_string(*exitCode);
    if (signal) {
        // sigabbrev_np gives "BUS" for SIGBUS, hence the added prefix, and null for a number it
        // has no name for, such as a real-time signal.
        const char* name = sigabbrev_np(*signal);
        return "killed by " + (name ? "SIG" + std::string(name) : "signal " + std::to_string(*signal));
    }
    return "?";
}

void printRow(const std::string& table, const std::string& row, const std::string& outcome, double seconds,
              long peakKiB, const std::string& said) {
    std::printf("| %-14s | %-52s | %-24s | %7.2f s | %7.1f MiB | %s\n", table.c_str(), row.c_str(),
                outcome.c_str(), seconds, static_cast<double>(peakKiB) / 1024.0, said.c_str());
    // Output to a pipe or file is buffered in blocks; flushing each row keeps it in the log if the
    // test dies later.
    std::fflush(stdout);
}

} // namespace kxtest
