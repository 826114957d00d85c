// KestreluxDaemon: the per-user capture daemon. Takes no arguments; ends on its quit flag or on
// SIGTERM, SIGINT or SIGHUP (the session ending).

#include "app/daemon/DaemonService.h"

#include <csignal>

namespace {

extern "C" void onTerminationSignal(int) { kestrelux::DaemonService::requestStop(); }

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
    installSignalHandlers();
    kestrelux::DaemonService daemon;
    return daemon.run();
}
