#include "tray/app/OutsideRequests.h"

#include "base/log/Log.h"
#include "tray/app/KestreluxApp.h"
#include "tray/ui/JuceText.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <semaphore.h>
#include <sys/eventfd.h>
#include <thread>
#include <unistd.h>

namespace kestrelux::tray {

namespace {

volatile std::sig_atomic_t g_terminationRequested = 0;
// Set while the application can quit in order (from the end of its start-up to the end of its
// shutdown): outside that, and on a second request, a termination signal ends the process at once
// as the signal's default does.
std::atomic<bool> g_orderlyQuitReady{false};
std::atomic<int> g_orderlyQuitGraceMs{KestreluxApp::kOrderlyQuitGraceMs};
sem_t g_terminationSemaphore;
// Made readable by a termination request: the message thread watches it and quits in order.
int g_terminationWakeFd = -1;

extern "C" void onTerminationSignal(int sig) {
    if (!g_orderlyQuitReady.load() || g_terminationRequested != 0) {
        ::signal(sig, SIG_DFL);
        ::raise(sig);
        return;
    }
    g_terminationRequested = sig;
    const int savedErrno = errno;
    if (g_terminationWakeFd >= 0) {
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto written =
            ::write(g_terminationWakeFd, &one, sizeof one); // async-signal-safe
    }
    errno = savedErrno;
    ::sem_post(&g_terminationSemaphore); // async-signal-safe: wakes the watchdog below
}

// Gives an orderly quit its grace period, then ends the process with the signal that asked.
void terminationWatchdog() {
    while (::sem_wait(&g_terminationSemaphore) != 0) {
    }
    const int sig = g_terminationRequested;
    std::this_thread::sleep_for(std::chrono::milliseconds(g_orderlyQuitGraceMs.load()));
    SPDLOG_ERROR("Tray: still running {} ms after it was asked to terminate; ending now",
                 g_orderlyQuitGraceMs.load());
    spdlog::default_logger()->flush();
    ::signal(sig, SIG_DFL);
    ::raise(sig);
}

class FunctionTimer final : public LoopTimer {
public:
    explicit FunctionTimer(std::function<void()> f) : f_(std::move(f)) {}
    void timerCallback() override { f_(); }

private:
    std::function<void()> f_;
};

} // namespace

void OutsideRequests::installTerminationHandlers(int orderlyQuitGraceMs) {
    g_orderlyQuitGraceMs = orderlyQuitGraceMs;
    ::sem_init(&g_terminationSemaphore, 0, 0);
    if (g_terminationWakeFd < 0)
        g_terminationWakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    std::thread(terminationWatchdog).detach();
    struct sigaction sa {};
    sa.sa_handler = &onTerminationSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    for (int sig : {SIGTERM, SIGINT, SIGHUP})
        sigaction(sig, &sa, nullptr);
}

bool OutsideRequests::terminationRequested() {
    return g_terminationRequested != 0;
}

void OutsideRequests::markOrderlyQuitReady() {
    g_orderlyQuitReady = true;
}

void OutsideRequests::markOrderlyQuitDone() {
    g_orderlyQuitReady = false;
}

OutsideRequests::OutsideRequests(KestreluxApp& app) : app_(app) {}

OutsideRequests::~OutsideRequests() = default;

bool OutsideRequests::claimSession(const juce::String& commandLine) {
    if (!app_.env_.singleInstance)
        return true;
    instance_ = std::make_unique<SingleInstance>(app_.env_.env);
    const auto role = instance_->claim();
    if (role != SingleInstance::Role::Second)
        return true;
    const bool delivered = instance_->forward(commandLine.toStdString());
    if (!delivered)
        SPDLOG_WARN("Single instance: the running tray did not take the command line");
    SPDLOG_INFO("Another Kestrelux instance already running — exiting this one");
    instance_.reset();
    return false;
}

void OutsideRequests::startWatching() {
    forwardTimer_ = std::make_unique<FunctionTimer>([this] { pollForwardedLaunches(); });
    // JUCE gathers every ready descriptor's callback before it runs any: one that runs after this
    // application is gone finds the token false and leaves.
    if (g_terminationWakeFd >= 0) {
        terminationFdWatched_ = g_terminationWakeFd;
        juce::LinuxEventLoop::registerFdCallback(terminationFdWatched_, [this, alive = app_.alive_](int fd) {
            std::uint64_t count = 0;
            while (::read(fd, &count, sizeof count) > 0) {
            }
            if (alive->load())
                takeTerminationRequest();
        });
    }
    if (instance_ && instance_->listening()) {
        listenerFdWatched_ = instance_->listenerFd();
        juce::LinuxEventLoop::registerFdCallback(listenerFdWatched_, [this, alive = app_.alive_](int) {
            if (alive->load())
                pollForwardedLaunches();
        });
    }
    // A request that came before the watch began.
    takeTerminationRequest();
}

void OutsideRequests::stopWatching() {
    if (forwardTimer_)
        forwardTimer_->stopTimer();
    if (terminationFdWatched_ >= 0)
        juce::LinuxEventLoop::unregisterFdCallback(terminationFdWatched_);
    if (listenerFdWatched_ >= 0)
        juce::LinuxEventLoop::unregisterFdCallback(listenerFdWatched_);
    terminationFdWatched_ = listenerFdWatched_ = -1;
}

void OutsideRequests::pollForwardedLaunches() {
    if (!instance_)
        return;
    for (const auto& line : instance_->takeForwarded(app_.env_.wallClockMs()))
        app_.anotherInstanceStarted(fromUtf8(line));
    if (!forwardTimer_ || !instance_)
        return;
    if (instance_->waitingForCommandLines()) {
        if (!forwardTimer_->isTimerRunning())
            forwardTimer_->startTimer(app_.env_.forwardPollMs);
    } else {
        forwardTimer_->stopTimer();
    }
}

void OutsideRequests::takeTerminationRequest() {
    if (terminationRequested() && !terminationHandled_) {
        terminationHandled_ = true;
        SPDLOG_INFO("Tray: asked to terminate — quitting in order");
        app_.systemRequestedQuit();
    }
}

} // namespace kestrelux::tray
