// KestreluxDaemon: the per-user capture daemon. Takes no arguments but --help and --version (its
// usage text is daemon/Usage.h); ends on its quit flag or on SIGTERM, SIGINT or SIGHUP (the session
// ending).

#include "base/os/ProgramOptions.h"
#include "base/os/StandardStreams.h"
#include "daemon/DaemonService.h"
#include "daemon/Usage.h"

#include <csignal>
#include <cstdio>

namespace {

extern "C" void onTerminationSignal(int) {
    kestrelux::daemon::DaemonService::requestStop();
}

void installSignalHandlers() {
    struct sigaction sa {};
    sa.sa_handler = onTerminationSignal;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
        sigaction(sig, &sa, nullptr);
    }
    // A client that vanishes mid-send must never end the daemon.
    signal(SIGPIPE, SIG_IGN);
}

// Anything on the command line but the standard options is a mistake: said, and nothing started.
std::optional<int> answerCommandLine(int argc, char** argv) {
    if (const auto code =
            kestrelux::os::answerHelpOrVersion(argc, argv, "KestreluxDaemon", kestrelux::daemon::kUsage)) {
        return code;
    }
    if (argc > 1) {
        std::fprintf(stderr, "KestreluxDaemon: unknown argument \"%s\" (see KestreluxDaemon --help)\n",
                     argv[1]);
        return 2;
    }
    return std::nullopt;
}

} // namespace

int main(int argc, char** argv) {
    if (const auto code = answerCommandLine(argc, argv)) {
        return *code;
    }
    // Descriptors 0-2 first, before anything opens a file that could take their place; then every
    // file and folder the daemon creates is the user's alone, whatever umask it was started with.
    kestrelux::os::ensureStandardDescriptors();
    kestrelux::os::restrictFileCreationMask();
    installSignalHandlers();
    kestrelux::daemon::DaemonService daemon;
    return daemon.run();
}
