// KestreluxDaemon: the per-user capture daemon. Takes no arguments; ends on its quit flag or on
// SIGTERM, SIGINT or SIGHUP (the session ending).

#include "base/os/StandardStreams.h"
#include "daemon/DaemonService.h"

#include <csignal>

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

} // namespace

int main() {
    // Descriptors 0-2 first, before anything opens a file that could take their place; then every
    // file and folder the daemon creates is the user's alone, whatever umask it was started with.
    kestrelux::os::ensureStandardDescriptors();
    kestrelux::os::restrictFileCreationMask();
    installSignalHandlers();
    kestrelux::daemon::DaemonService daemon;
    return daemon.run();
}
