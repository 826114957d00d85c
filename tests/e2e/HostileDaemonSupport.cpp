/*
 * Spawns the daemon with a chosen environment, standard error and umask, follows it until it ends,
 * and exchanges single frames with it over a message socket. A DaemonRun owns its child: the exit
 * code, once stored, marks the process as reaped, and every later wait or signal checks it first.
 * The request function sends one frame and reads until the matching reply or the deadline; the
 * ping is the smallest use of it.
 */
#include "tests/e2e/HostileDaemonSupport.h"

#include "tests/support/BoundedProcess.h"
#include "tests/support/TestSupport.h"

#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <vector>

namespace kxtest {

using namespace kestrelux;

DaemonRun::DaemonRun(const DaemonLaunch& launch) {
    std::map<std::string, std::optional<std::string>> env = launch.env;
    // emplace leaves an existing key alone, so a caller's own value, or its nullopt to remove the
    // variable, wins over this default.
    env.emplace("KESTRELUX_AUDIO", "sim");
    std::vector<std::string> store = environmentWith(env);
    std::vector<char*> envp;
    for (auto& s : store)
        envp.push_back(s.data());
    envp.push_back(nullptr);
    std::string program = binPath("KestreluxDaemon");
    char* argv[] = {program.data(), nullptr};

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    switch (launch.stderrMode) {
    case DaemonLaunch::Stderr::ToFile:
        posix_spawn_file_actions_addopen(&fa, 2, launch.stderrFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        break;
    case DaemonLaunch::Stderr::Closed:
        // With 0 and 1 taken, 2 is then the lowest free number, so the next file the daemon opens
        // gets it.
        posix_spawn_file_actions_addclose(&fa, 2);
        break;
    case DaemonLaunch::Stderr::Pipe:
        // The caller keeps its own copy of the write end: a reader sees end of file only once that
        // is closed too.
        posix_spawn_file_actions_adddup2(&fa, launch.stderrPipe, 2);
        break;
    }
    // The umask is inherited: set ours around the spawn.
    const mode_t previous = launch.umask ? ::umask(*launch.umask) : 0;
    const int rc = ::posix_spawn(&pid_, program.c_str(), &fa, nullptr, argv, envp.data());
    if (launch.umask)
        ::umask(previous);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) {
        throw std::runtime_error("cannot start " + program);
    }
}

DaemonRun::~DaemonRun() {
    // A stored code means the pid was already reaped and may belong to another process by now, so
    // it must not be signalled.
    if (pid_ > 0 && !code_) {
        ::kill(pid_, SIGKILL);
        int st = 0;
        ::waitpid(pid_, &st, 0);
    }
}

bool DaemonRun::running() {
    if (code_)
        return false;
    int st = 0;
    // This wait both asks and reaps, so it can succeed only once; code_ keeps the result for later
    // calls. A daemon ended by SIGTERM, signal 15, gives 143.
    if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        code_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return false;
    }
    return true;
}

std::optional<int> DaemonRun::waitExit(std::chrono::milliseconds limit) {
    // Polling running() is what fills code_; at the time limit it is still nullopt and the daemon
    // is left running.
    waitFor([&] { return !running(); }, limit);
    return code_;
}

void DaemonRun::signal(int sig) {
    if (!code_)
        ::kill(pid_, sig);
}

std::optional<ipc::Message> request(os::MessageSocket& socket, ipc::MessageType type, const void* payload,
                                    std::size_t size, std::chrono::milliseconds limit) {
    ipc::FrameBuffer f{};
    const auto n = ipc::writeFrame(f.data(), ipc::toU32(type), payload, size);
    if (socket.send(f.data(), n, static_cast<int>(limit.count())).status != os::IoStatus::Ok)
        return std::nullopt;
    // The clock starts after the send, which had the full limit to itself. Notices use up the same
    // deadline, so a steady stream of them cannot keep the loop going for ever.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return std::nullopt;
        uint8_t buf[ipc::kMaxFrame];
        const auto r = socket.receive(buf, sizeof(buf), static_cast<int>(left.count()));
        if (r.status != os::IoStatus::Ok)
            return std::nullopt;
        ipc::MessageHeader h{};
        if (ipc::checkFrame(buf, r.size, &h) != ipc::FrameCheck::Ok)
            return std::nullopt;
        // Replies are matched by type alone, so keep one request at a time on a socket.
        if (h.type != ipc::replyTypeFor(type))
            continue; // a notice meanwhile
        ipc::Message m;
        m.type = h.type;
        m.payloadSize = h.payloadSize;
        std::memcpy(m.payload, buf + ipc::kHeaderSize, h.payloadSize);
        return m;
    }
}

bool pingDaemon(const std::filesystem::path& socketPath, std::chrono::milliseconds limit) {
    auto s = os::MessageSocket::connect(socketPath);
    if (!s.valid())
        return false;
    return request(s, ipc::MessageType::Ping, nullptr, 0, limit).has_value();
}

} // namespace kxtest
