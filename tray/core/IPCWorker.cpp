/*
 * Runs the tray's side of the daemon connection on one worker thread. Callers on other threads
 * store a request and wake the worker; each pass starts the daemon if needed, carries out the one
 * waiting command, connects and greets, pushes changed settings, then copies status and
 * notifications into the shared AppState. A recording whose capture vanished is asked for again at
 * the end of the pass. The pipe belongs to the pass, while request parameters, the stop hand-over,
 * the pushed source and AppState each have their own lock.
 */
#include "tray/core/IPCWorker.h"

#include "base/log/Sentry.h"
#include "base/os/ProcessLaunch.h"
#include "base/os/ProcessLiveness.h"
#include "core/apps/DesktopSources.h"
#include "core/devices/AudioAppSessions.h"
#include "core/devices/SharedAudioSystem.h"
#include "core/identity/SourceSelection.h"
#include "tray/core/DaemonControl.h"
#include "tray/core/LaunchAgent.h"

#include <chrono>
#include <spdlog/spdlog.h>
#include <system_error>
#include <utility>

namespace kestrelux::tray {

namespace {

constexpr uint32_t kTrayVersionMajor = 1;
constexpr uint32_t kTrayVersionMinor = 3;
constexpr uint32_t kTrayVersionPatch = 2;
// Keep this in step with the three numbers above: the numbers go out in the hello, while this text
// appears in the mismatch warning.
constexpr const char* kTrayVersionText = "1.3.2";
constexpr const char* kTrayHostName = "Kestrelux";

// The applications as the source picker lists them: processes with windows and processes playing
// on the process's shared audio system, so a player without a window that the user chose by its
// sound is found too. The system is made on the worker's thread at the first listing and held
// while the worker lives; without one (no usable backend) only windows name applications.
std::function<std::vector<apps::AudioApp>()> audioAppsOnThisDesktop(os::EnvLookup env) {
    // std::function copies its target, so the audio system sits behind a shared holder: all copies
    // of the returned function use the same one.
    auto holder = std::make_shared<std::shared_ptr<audio::IAudioSystem>>();
    return [holder, env = std::move(env)] {
        // When no system could be had, the holder stays empty and the next listing tries again.
        if (!*holder)
            *holder = devices::sharedAudioSystem(env);
        if (*holder)
            return devices::listAudioApps(**holder, false);
        apps::ProcessTableSource processes;
        apps::DesktopWindowSource windows;
        apps::AudioAppSources sources;
        sources.processes = &processes;
        sources.windows = &windows;
        return apps::listAudioApps(false, sources);
    };
}

bool processEndedOnThisMachine(uint32_t pid) {
    return os::processLiveness(pid) == os::ProcessLiveness::NotRunning;
}

const char* modeName(bool inputOnly, bool chosen) {
    return inputOnly ? "input" : (chosen ? "chosen" : "system");
}

// The process id of the first listed application of each identity (byte-equal, pid not 0).
std::vector<uint32_t> resolvePids(const std::vector<std::string>& identities,
                                  const std::vector<apps::AudioApp>& apps, const std::vector<float>* gains,
                                  std::vector<float>* gainsOut) {
    // Identities without a running application are skipped, so the result can be shorter than the
    // input. The gain is pushed together with its pid to keep both lists aligned: for a, b, c with
    // b not running, two pids come out, with gains[0] and gains[2].
    std::vector<uint32_t> pids;
    for (size_t i = 0; i < identities.size(); ++i) {
        for (const auto& app : apps) {
            if (app.pid != 0 && app.identity == identities[i]) {
                pids.push_back(app.pid);
                if (gains && gainsOut)
                    gainsOut->push_back((*gains)[i]);
                // One pid per identity: further processes with the same identity are left out,
                // which lets callers compare the two list sizes to see whether something is
                // missing.
                break;
            }
        }
    }
    return pids;
}

} // namespace

// Exact comparison without a tolerance, so the smallest move of a gain counts as a change. Lists
// of different length differ whatever they hold.
bool gainsDiffer(const std::vector<float>& a, const std::vector<float>& b) {
    if (a.size() != b.size())
        return true;
    for (size_t i = 0; i < a.size(); ++i) {
        if (!(a[i] == b[i]))
            return true; // a NaN never equals anything
    }
    return false;
}

namespace {

const char* agentStatusText(int code) {
    switch (code) {
    case 0:
        return "installed";
    case 1:
        return "plist_only";
    case 2:
        return "not_installed";
    default:
        return "unsupported";
    }
}

} // namespace

// Members are initialised in the order of their declaration, not of this list. options_ has to
// come first because the others read it, and trayProgram_ before daemonProgram_, which is derived
// from it.
IPCWorker::IPCWorker(AppState& state, IAsyncUpdater& updater, IPCWorkerOptions options)
    : state_(state), updater_(updater), options_(std::move(options)),
      clock_(options_.clock ? *options_.clock : os::SteadyClock::instance()),
      trayProgram_(options_.trayProgram.empty() ? currentProgram() : options_.trayProgram),
      daemonProgram_(options_.daemonProgram.empty() ? daemonProgramBeside(trayProgram_)
                                                    : options_.daemonProgram),
      markerFile_(options_.markerFile.empty() ? startDaemonMarkerPath(options_.env) : options_.markerFile),
      heartbeat_(options_.heartbeat ? *options_.heartbeat : CaptureHeartbeat::process()),
      pipe_(options_.env) {
    // Each hook left empty gets its real implementation here, so the passes can call them without
    // checking.
    if (!options_.spawnDaemon)
        options_.spawnDaemon = [](const std::filesystem::path& p) { return spawnDaemonDetached(p); };
    if (!options_.listApps)
        options_.listApps = audioAppsOnThisDesktop(options_.env);
    if (!options_.processEnded)
        options_.processEnded = processEndedOnThisMachine;
    if (!options_.agentStatus) {
        // The values are copied into the function, so it does not depend on this worker's address
        // or lifetime.
        const auto env = options_.env;
        const auto tray = trayProgram_;
        options_.agentStatus = [env, tray] { return launch_agent::status({tray, env}); };
    }
}

IPCWorker::~IPCWorker() {
    stop();
}

void IPCWorker::stop() {
    // The flag is set before the wake, so a worker that wakes sees it. Joining then waits for the
    // pass in progress, including an exchange with the daemon that is still under way.
    exitRequested_.store(true);
    wake();
    if (thread_.joinable()) {
        thread_.join();
    }
}

void IPCWorker::start() {
    // A second call while the thread exists does nothing. After stop() the exit flag stays set, so
    // a thread started again would leave its loop at once.
    if (!thread_.joinable()) {
        thread_ = std::thread([this] { run(); });
    }
}

void IPCWorker::storeStartRequest(int32_t sampleRate, int32_t channels, int32_t bufferFrames, bool chosenApps,
                                  std::vector<std::string> identities) {
    // All five values change under one lock, so the worker cannot read the rate of one request
    // with the applications of another.
    std::lock_guard lock(requestLock_);
    startSampleRate_ = sampleRate;
    startChannels_ = channels;
    startBufferFrames_ = bufferFrames;
    startChosenApps_ = chosenApps;
    startIdentities_ = std::move(identities);
}

void IPCWorker::requestStart(int32_t sampleRate, int32_t channels, int32_t bufferFrames, bool chosenApps,
                             std::vector<std::string> identities) {
    storeStartRequest(sampleRate, channels, bufferFrames, chosenApps, std::move(identities));
    // The parameters are stored before the command: a worker that takes the command must find them
    // in place. There is one command slot, so a newer request replaces one not yet taken.
    pendingCommand_.store(StartCapture);
    wake();
}

void IPCWorker::requestRestart(int32_t sampleRate, int32_t channels, int32_t bufferFrames, bool chosenApps,
                               std::vector<std::string> identities) {
    storeStartRequest(sampleRate, channels, bufferFrames, chosenApps, std::move(identities));
    // A restart contains a stop, so it is counted as one. Counting before the command is published
    // lets keepTakeCaptured() recognise a status that may predate this stop and leave the capture
    // alone.
    stopRequests_.fetch_add(1);
    pendingCommand_.store(RestartCapture);
    wake();
}

// Builds a text that is equal for equal sources. Input "mic" alone gives "input|mic|system";
// applications a and b without an input give "-|apps|a|b". Gains are left out on purpose of
// comparison: moving one does not make it another source. The order of the applications does
// count.
std::string IPCWorker::sourceKey(const identity::SourceSelection& selection) {
    std::string key = selection.inputOnly
                          ? "input|" + selection.inputId
                          : (selection.inputMix ? "mix|" + selection.inputId : std::string("-"));
    key += selection.chooseApps ? "|apps" : "|system";
    if (selection.chooseApps) {
        for (const auto& app : selection.apps)
            key += "|" + app.identity;
    }
    return key;
}

bool IPCWorker::sourceInStep(const identity::SourceSelection& selection) const {
    std::lock_guard lock(pushedLock_);
    // The daemon changes a running capture's source some time after it was told (it rebuilds its
    // taps): until then the ring still holds the source before. A capture started after the push
    // was set up with the new source from its first frame.
    const bool settled = startedAt_ > pushedAt_ || std::chrono::steady_clock::now() - pushedAt_ >=
                                                       std::chrono::milliseconds(kSourceSettleMs);
    // An empty key means nothing was pushed yet, so no selection is in step, whatever the time
    // says.
    return !pushedKey_.empty() && pushedKey_ == sourceKey(selection) && settled;
}

void IPCWorker::requestStop() {
    stopRequests_.fetch_add(1);
    pendingCommand_.store(StopCapture);
    wake();
}

// Called before a new take to deal with the last one's stop. True means the stop was still waiting
// and has been withdrawn, so the capture simply continues. False means there was none, it has been
// answered, or the limit ran out.
bool IPCWorker::settleStop(std::chrono::milliseconds limit) {
    std::unique_lock lock(stopSendingLock_);
    int32_t expected = StopCapture;
    // Exchanged under the lock takeCommand() holds, so the stop cannot slip out between the check
    // and the withdrawal. Another waiting command is left in place.
    if (pendingCommand_.compare_exchange_strong(expected, None)) {
        SPDLOG_INFO(
            "IPCWorker: a take starts before the last one's StopCapture went out; the capture goes on");
        return true;
    }
    // The wait releases the lock, which sendStopCapture() needs to report the answer. With no stop
    // going out it returns immediately.
    if (!stopSent_.wait_for(lock, limit, [this] { return !stopSending_; })) {
        SPDLOG_WARN("IPCWorker: the last take's StopCapture still had no answer after {} ms", limit.count());
    }
    return false;
}

int32_t IPCWorker::takeCommand() {
    // Taken and marked as being sent in one step: settleStop sees the stop either waiting or going out.
    std::lock_guard lock(stopSendingLock_);
    // Emptying the slot in the same operation means a request arriving later is kept for the next
    // pass instead of being cleared unseen.
    const int32_t command = pendingCommand_.exchange(None);
    stopSending_ = command == StopCapture;
    return command;
}

void IPCWorker::sendStopCapture() {
    // Without a connection there is nothing to send, but the steps below still run: a thread in
    // settleStop() would otherwise wait out its whole limit.
    if (pipe_.isConnected()) {
        SPDLOG_INFO("IPCWorker: StopCapture");
        uint32_t status = 0;
        pipe_.stopCapture(status);
    }
    {
        std::lock_guard lock(stopSendingLock_);
        stopSending_ = false;
    }
    stopSent_.notify_all();
}

void IPCWorker::requestDaemonStart() {
    pendingCommand_.store(StartDaemon);
    wake();
}

void IPCWorker::setFeedbackProtection(bool enabled) {
    // The value is stored before the dirty mark, so a worker that sees the mark reads this value
    // or a newer one.
    feedbackProtection_.store(enabled);
    feedbackProtectionDirty_.store(true);
    wake();
}

void IPCWorker::setLevelCompensation(bool enabled) {
    // No message carries this setting; it is kept for the record.
    levelCompensation_.store(enabled);
    wake();
}

void IPCWorker::wake() {
    {
        std::lock_guard lock(wakeMutex_);
        // The flag remembers a wake that comes while the worker is busy in a pass; a bare
        // notification would be lost. It is set under the mutex so it cannot fall between the
        // waiter's check and its sleep.
        wakeRequested_ = true;
    }
    wakeCv_.notify_all();
}

void IPCWorker::wait(int ms) {
    // The hook replaces the sleep when no thread was started, that is when the caller runs the
    // passes itself.
    if (options_.passWait && !thread_.joinable()) {
        options_.passWait(ms);
        return;
    }
    std::unique_lock lock(wakeMutex_);
    wakeCv_.wait_for(lock, std::chrono::milliseconds(ms),
                     [this] { return wakeRequested_ || exitRequested_.load(); });
    // Used up here, so one wake gives one early pass and the wait after it lasts its full time
    // again.
    wakeRequested_ = false;
}

bool IPCWorker::daemonProgramExists() const {
    std::error_code ec;
    return std::filesystem::is_regular_file(daemonProgram_, ec);
}

std::string IPCWorker::daemonMode() {
    std::lock_guard lock(state_.lock);
    return state_.daemonMode;
}

bool IPCWorker::spawn() {
    if (exitRequested_.load())
        return false; // a worker on its way out starts no daemon
    // Marked before the start: the start itself waits a while to see whether the program ends.
    lastSpawnMs_.store(clock_.nowMs());
    const bool ok = options_.spawnDaemon(daemonProgram_);
    if (ok) {
        waitForAnswer();
    } else {
        // A failed start leaves nothing that could still be coming up, so
        // daemonMayStillBeStarting() must not report one.
        lastSpawnMs_.store(-1);
    }
    return ok;
}

void IPCWorker::waitForAnswer() {
    if (options_.passWait && !thread_.joinable()) {
        options_.passWait(kAfterSpawnWaitMs); // tests driving passes by hand
        return;
    }
    // No fixed wait: the pass goes on as soon as the daemon listens (its control socket takes a
    // connection), bounded for a daemon that never comes up.
    const auto started = std::chrono::steady_clock::now();
    // The pause doubles up to a ceiling: 5, 10, 20, 40, then 50 ms. A quick daemon is noticed
    // early and a slow one is not polled hard.
    int step = 5;
    if (pipe_.isConnected()) {
        return;
    }
    while (!exitRequested_.load() && !pipe_.connect()) {
        const auto elapsed = std::chrono::steady_clock::now() - started;
        if (elapsed >= std::chrono::milliseconds(kSpawnAnswerMs)) {
            SPDLOG_WARN("IPCWorker: the daemon started has not answered within {} ms", kSpawnAnswerMs);
            return;
        }
        std::unique_lock lock(wakeMutex_);
        // Ends early for an exit only. Other wakes leave wakeRequested_ set, so the request is not
        // forgotten while this loop waits for the daemon.
        wakeCv_.wait_for(lock, std::chrono::milliseconds(step), [this] { return exitRequested_.load(); });
        step = std::min(step * 2, 50);
    }
    if (pipe_.isConnected()) {
        SPDLOG_INFO(
            "IPCWorker: the daemon answered {} ms after it was started",
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started)
                .count());
        // The pass connects again and greets it as a new daemon.
        pipe_.close();
    }
}

// A negative time stands for no start in progress: spawn() sets it on failure and
// noteDaemonReachable() once a new connection is made.
bool IPCWorker::daemonMayStillBeStarting(int64_t ms) const {
    const int64_t at = lastSpawnMs_.load();
    return at >= 0 && clock_.nowMs() - at <= ms;
}

void IPCWorker::run() {
    os::setThisThreadName("IPC Worker");
    os::lowerThisThreadPriority();
    // An exception leaving a thread function would terminate the whole tray, so it is reported
    // here and only the worker ends.
    try {
        while (!exitRequested_.load()) {
            runPass();
            if (exitRequested_.load())
                break;
            // While a take waits for its capture, the passes come faster. The minimum keeps
            // recovery from being slower than an ordinary interval that is already shorter.
            wait(recoveringTake() ? std::min(kTakeRecoveryPassMs, options_.passIntervalMs)
                                  : options_.passIntervalMs);
        }
        pipe_.close();
    } catch (const std::exception& e) {
        sentry::captureException("IPCWorker::run", e.what());
        SPDLOG_ERROR("IPCWorker: thread exiting on exception: {}", e.what());
    } catch (...) {
        sentry::captureException("IPCWorker::run", "non-std exception");
        SPDLOG_ERROR("IPCWorker: thread exiting on unknown exception");
    }
}

// The steps depend on their order: daemon starts come first so a command finds a connection, the
// command comes before the status so the status shows its effect, and recovery comes last because
// it judges by that status.
void IPCWorker::runPass() {
    if (exitRequested_.load()) {
        pipe_.close();
        return;
    }
    {
        std::lock_guard lock(wakeMutex_);
        // Cleared at the start, before any request is looked at. Something requested later in the
        // pass sets it again and shortens the following wait.
        wakeRequested_ = false; // this pass handles whatever woke it
    }
    os::reapChildren(); // daemons started earlier that have ended since
    if (!pipe_.isConnected()) {
        sourcePushed_ = false; // a new connection gets the source again
    }

    // First pass: bring the daemon up unless it only runs on demand.
    if (!firstPassDone_ && !pipe_.isConnected()) {
        // Set before the attempt, so the automatic start is tried once per worker, whether or not
        // it succeeds.
        firstPassDone_ = true;
        if (!pipe_.connect()) {
            if (daemonMode() == kDaemonModeOnDemand) {
                SPDLOG_INFO("IPCWorker: on-demand mode — not auto-spawning daemon at startup (waits for "
                            "VST/Record to "
                            "bring it up)");
            } else if (daemonProgramExists()) {
                SPDLOG_INFO("IPCWorker: daemon not running, spawning {}", daemonProgram_.string());
                spawn();
            } else {
                SPDLOG_WARN(
                    "IPCWorker: daemon binary not found next to tray exe (expected {}); won't auto-launch",
                    daemonProgram_.string());
            }
        }
    }
    firstPassDone_ = true;

    // A plug-in's request (left for the next tray when this worker is on its way out).
    std::error_code ec;
    // symlink_status looks at the entry itself, so a link whose target is missing also counts as a
    // request, and remove() below takes away the link and not its target.
    if (!exitRequested_.load() && std::filesystem::exists(std::filesystem::symlink_status(markerFile_, ec))) {
        SPDLOG_INFO("IPCWorker: VST start-daemon marker found");
        // Removed before the start, which can take a while: a request left meanwhile makes a new
        // marker for the next pass. It is also removed when a daemon is already connected, as the
        // request is then met.
        std::filesystem::remove(markerFile_, ec);
        if (!pipe_.isConnected()) {
            if (daemonProgramExists()) {
                SPDLOG_INFO("IPCWorker: spawning daemon for VST request at {}", daemonProgram_.string());
                spawn();
            } else {
                SPDLOG_WARN("IPCWorker: VST asked to start daemon but binary not found next to tray exe "
                            "(expected {})",
                            daemonProgram_.string());
            }
        }
    }

    // The status this pass reads tells of every stop asked for before the command below is taken.
    const int64_t stopsBefore = stopRequests_.load();
    const int32_t command = takeCommand();
    switch (command) {
    case StartCapture:
        runStartCapture();
        break;
    case StopCapture:
        sendStopCapture();
        break;
    case RestartCapture:
        if (pipe_.isConnected()) {
            SPDLOG_INFO("IPCWorker: the running capture is of another source; StopCapture, then a new one");
            uint32_t status = 0;
            pipe_.stopCapture(status);
            // The new source goes out between the stop and the start, so the new capture is set up
            // with it from the beginning. This also gives the capture a later time than the push,
            // which sourceInStep() accepts without the settling delay.
            pushCaptureSourceIfChanged();
        }
        runStartCapture();
        break;
    case StartDaemon:
        if (exitRequested_.load())
            break; // on its way out: spawn() would start nothing
        SPDLOG_INFO("IPCWorker: spawning daemon at {}", daemonProgram_.string());
        // spawn() also returns false when the worker is leaving, which is no failure worth an
        // error line.
        if (!spawn() && !exitRequested_.load()) {
            SPDLOG_ERROR("IPCWorker: failed to spawn {} (exists={})", daemonProgram_.string(),
                         daemonProgramExists());
        }
        break;
    default:
        break;
    }

    pollDaemon();
    keepTakeCaptured(stopsBefore);
    // Published after the poll: whoever reads this count knows that the status in AppState was
    // read after those stops were asked for. The listener is told last, when the results of the
    // pass are all in place.
    stopsSeen_.store(stopsBefore);
    passesDone_.fetch_add(1);
    updater_.triggerAsyncUpdate();
}

void IPCWorker::runStartCapture() {
    if (!pipe_.connect()) {
        // No daemon: a start asked for by the user brings it up (in the on-demand mode nothing else
        // would), then tries once more.
        if (daemonProgramExists()) {
            SPDLOG_INFO("IPCWorker: no daemon for StartCapture, spawning {}", daemonProgram_.string());
            if (spawn()) {
                // The wait inside spawn() closes its trial connection, so a new one is opened
                // here. The check below covers its failure too.
                pipe_.connect();
            }
        }
        if (!pipe_.isConnected()) {
            SPDLOG_WARN("IPCWorker: cannot StartCapture — not connected");
            return;
        }
    }
    int32_t rate = 0;
    int32_t channels = 0;
    int32_t bufferFrames = 0;
    bool startChosen = false;
    std::vector<std::string> identities;
    {
        std::lock_guard lock(requestLock_);
        rate = startSampleRate_;
        channels = startChannels_;
        bufferFrames = startBufferFrames_;
        startChosen = startChosenApps_;
        identities = startIdentities_;
    }
    const int32_t replyRate = startCapture(rate, channels, bufferFrames, startChosen, identities);
    state_.publishStartReply(replyRate);
}

void IPCWorker::greetDaemon() {
    // Every connection is greeted before it is used, also one opened by the first pass or a start
    // command: the daemon compares the versions, and knows a tray's captures only record (it serves
    // them in longer packets than a plug-in's).
    if (!pipe_.isConnected() || greetedConnection_ == pipe_.connectionCount()) {
        return;
    }
    // Marked before the exchange: a hello that fails is not repeated on the same connection, while
    // the next connection has another count and is greeted again.
    greetedConnection_ = pipe_.connectionCount();
    ipc::ClientHelloReply hello{};
    if (pipe_.clientHello(static_cast<uint32_t>(ipc::ClientKind::Tray), kTrayVersionMajor, kTrayVersionMinor,
                          kTrayVersionPatch, kTrayHostName, hello)) {
        // A version difference is only logged here; the connection stays in use.
        if (hello.severity != 0) {
            SPDLOG_WARN("IPCWorker: tray version mismatch — tray={} daemon={}.{}.{} severity={}",
                        kTrayVersionText, hello.major, hello.minor, hello.patch, hello.severity);
        } else {
            SPDLOG_INFO("IPCWorker: ClientHello OK, daemon version={}.{}.{}", hello.major, hello.minor,
                        hello.patch);
        }
    }
}

// Asks for a capture and returns its actual sample rate, or 0 for a refusal of whatever kind. Used
// both for a requested start and for getting back a lost take, so publishing the answer is left to
// the caller.
int32_t IPCWorker::startCapture(int32_t rate, int32_t channels, int32_t bufferFrames, bool startChosen,
                                const std::vector<std::string>& identities) {
    greetDaemon();
    const auto selection = identity::loadSourceSelection(options_.env);
    const bool inputOnly = selection.inputOnly;
    // The saved input-only choice wins over the caller's request for applications, and no
    // application is then looked up.
    const bool chosen = startChosen && !inputOnly;

    std::vector<uint32_t> pids;
    if (chosen && !identities.empty()) {
        pids = resolvePids(identities, options_.listApps(), nullptr, nullptr);
        if (pids.size() < identities.size()) {
            SPDLOG_WARN("IPCWorker: {} of {} chosen app(s) resolved to a PID; the rest are not running",
                        pids.size(), identities.size());
        }
    }
    SPDLOG_INFO("IPCWorker: StartCapture rate={} ch={} buf={} mode={} pids={}", rate, channels, bufferFrames,
                modeName(inputOnly, chosen), pids.size());

    int32_t replyRate = 0;
    // Some of the chosen applications are enough: with one of three running, the capture starts
    // with that one. With none it is refused here, without asking the daemon.
    if (chosen && pids.empty()) {
        SPDLOG_ERROR(
            "IPCWorker: chosen-apps capture requested but none of the {} chosen app(s) are running - not "
            "starting",
            identities.size());
    } else {
        ipc::StartCaptureReplyPayload reply{};
        const auto ask = [&] {
            return pipe_.startCapture(rate, channels, bufferFrames, reply, {}, {}, chosen, pids, inputOnly);
        };
        bool answered = ask();
        // One more try at most. The source pids are not looked up again, so both requests are the
        // same.
        if (!answered && reconnectToAskAgain()) {
            answered = ask();
        }
        if (!answered) {
            // No reply is a refusal, never an "ok" with rate 0.
            SPDLOG_ERROR("IPCWorker: StartCapture exchange failed — counted as refused");
        } else {
            SPDLOG_INFO("IPCWorker: StartCapture reply status={} actualRate={}", reply.status,
                        reply.sampleRate);
            // A rate counts only with an Ok status: Ok with 48000 gives 48000, any other status
            // with 48000 gives 0.
            replyRate = reply.status == ipc::toU32(ipc::CaptureStatus::Ok)
                            ? static_cast<int32_t>(reply.sampleRate)
                            : 0;
            if (replyRate > 0) {
                // These are the values asked for, not the ones the daemon answered with, so
                // keepTakeCaptured() can repeat the same request. A refused start leaves the
                // earlier ones untouched.
                grantedRate_ = rate;
                grantedChannels_ = channels;
                grantedBufferFrames_ = bufferFrames;
                std::lock_guard lock(pushedLock_);
                startedAt_ = std::chrono::steady_clock::now();
            }
        }
    }
    return replyRate;
}

bool IPCWorker::reconnectToAskAgain() {
    // A daemon too busy to answer within the exchange's time (a loaded machine, the capture still
    // starting) costs the connection, and with it the capture it started for this one. The take
    // still waits for its rate: it is asked for once more on a new connection, greeted as any.
    if (pipe_.isConnected()) {
        return false; // an answer that could not be read on a live connection is no time-out
    }
    SPDLOG_WARN("IPCWorker: StartCapture got no answer in time; asking once more on a new connection");
    int errorNumber = 0;
    // Passing false makes this count as a new connection: the source is marked as not pushed and
    // feedback protection as due, so both can be sent before the capture is asked for again.
    return connectAndGreet(false, errorNumber) && pipe_.isConnected();
}

// Gets the capture back while a recording goes on without one. It compares what the tray wants
// (recording) with what the last status said (capturing), and leaves a capture alone that the
// daemon reported as ended, since that end is handled through the notification.
void IPCWorker::keepTakeCaptured(int64_t stopsBefore) {
    bool recording = false, capturing = false, endedByDaemon = false, chosen = false;
    std::vector<std::string> identities;
    {
        // The state is copied and the lock released, because startCapture() below talks to the
        // daemon and may list applications.
        std::lock_guard lock(state_.lock);
        recording = state_.recording;
        capturing = state_.captureState == 1;
        endedByDaemon = state_.captureEndedPending && state_.captureEndedMidTake;
        chosen = state_.sourceChosenApps;
        for (const auto& app : state_.chosenApps)
            identities.push_back(app.identity);
    }
    const bool lost = recording && !capturing && !endedByDaemon;
    if (!lost) {
        takeCaptureLost_.store(false);
        takeLostSinceMs_ = -1;
        takeLossLogged_ = false;
        return;
    }
    // The time of the first pass that saw the loss is kept through all retries; recoveringTake()
    // measures its limit from there.
    if (takeLostSinceMs_ < 0) {
        takeLostSinceMs_ = clock_.nowMs();
    }
    // Not while a request of the take's own waits, nor before a status that knows of every stop
    // asked for (a stop of the tray's own is no loss).
    if (!pipe_.isConnected() || pendingCommand_.load() != None || stopsBefore != stopRequests_.load()) {
        // With the connection gone the take is marked lost, which speeds up the passes. On a live
        // connection the mark stays as it was, since a waiting command or a recent stop explains
        // the missing capture.
        takeCaptureLost_.store(pipe_.isConnected() ? takeCaptureLost_.load() : true);
        return;
    }
    // exchange() sets the flag and tells its old value, so the warning appears once per loss and
    // not at each retry.
    if (!std::exchange(takeLossLogged_, true)) {
        SPDLOG_WARN(
            "IPCWorker: the take's capture is gone (the daemon was started again or ended it); asking "
            "for it again");
    }
    const int32_t rate =
        startCapture(grantedRate_, grantedChannels_, grantedBufferFrames_, chosen, identities);
    if (rate > 0) {
        SPDLOG_INFO("IPCWorker: the take's capture runs again at {} Hz", rate);
        takeCaptureLost_.store(false);
        std::lock_guard lock(state_.lock);
        // Set by hand because the status of this pass was read before the restart; without it the
        // state would show no capture until the next pass.
        state_.captureState = 1; // until the next status read says otherwise
    } else {
        // Refused: asked again at the passes' own pace.
        takeCaptureLost_.store(false);
    }
}

// Bounds the faster pace: once kTakeRecoveryForMs has gone by since the loss, passes return to the
// normal interval, though attempts continue.
bool IPCWorker::recoveringTake() const {
    return takeCaptureLost_.load() && takeLostSinceMs_ >= 0 &&
           clock_.nowMs() - takeLostSinceMs_ < kTakeRecoveryForMs;
}

void IPCWorker::pollDaemon() {
    int errorNumber = 0;
    if (!connectAndGreet(pipe_.isConnected(), errorNumber)) {
        noteDaemonUnreachable(errorNumber);
        return;
    }
    readStatusAndNotification();
}

// Makes the connection usable in a fixed order: note it as reachable, greet, then push the
// settings. wasOpen tells whether the connection existed before, since a new one needs more than
// one already in use.
bool IPCWorker::connectAndGreet(bool wasOpen, int& errorNumber) {
    errorNumber = connectIfClosed(wasOpen);
    if (!pipe_.isConnected()) {
        return false;
    }
    noteDaemonReachable(wasOpen);
    greetDaemon();
    pushFeedbackProtectionIfDirty();
    pushCaptureSourceIfChanged();
    return true;
}

int IPCWorker::connectIfClosed(bool wasOpen) {
    if (!wasOpen) {
        sourcePushed_ = false;
    }
    int errorNumber = 0;
    if (!wasOpen && !pipe_.connect()) {
        // Read only after a failed attempt, so 0 means that no connection error was seen in this
        // call.
        errorNumber = pipe_.lastConnectError();
    }
    return errorNumber;
}

void IPCWorker::noteDaemonUnreachable(int errorNumber) {
    const int64_t now = clock_.nowMs();
    // Only the first failure of an outage sets the time, so the later ones add up to its full
    // length.
    if (!unreachableSinceMs_) {
        unreachableSinceMs_ = now;
    }
    const auto described = describeDaemonError(errorNumber);
    // Has to stay ahead of the lock below: it calls daemonMode(), which takes state_.lock itself.
    reportUnreachableIfDue(now, errorNumber, described);
    std::lock_guard lock(state_.lock);
    // Without an error number the text already shown is kept, so a vaguer one does not replace it.
    if (errorNumber != 0) {
        state_.daemonError = described.userText;
    }
    state_.daemonConnected = false;
    state_.captureState = 0;
    state_.captureSampleRate = 0;
    state_.captureChannels = 0;
    state_.bytesWritten = 0;
    sourcePushed_ = false;
}

void IPCWorker::reportUnreachableIfDue(int64_t now, int errorNumber, const DaemonErrorText& described) {
    // Three conditions hold the report back: the outage has lasted long enough, it was not
    // reported yet, and the worker's total is below its cap. Brief gaps such as a daemon restart
    // therefore cause no event.
    if (now - *unreachableSinceMs_ >= kUnreachableReportMs && !unreachableReported_ &&
        unreachableReportCount_ < kMaxUnreachableReports) {
        unreachableReported_ = true;
        ++unreachableReportCount_;
        const int agent = options_.agentStatus();
        const bool inApplications = trayProgram_.string().rfind("/Applications/", 0) == 0;
        std::error_code ec;
        const bool daemonBinary = std::filesystem::exists("/usr/local/bin/KestreluxDaemon", ec);
        const std::string mode = daemonMode();
        sentry::captureFunnelEvent("funnel.daemon.unreachable",
                                   {{"reason", described.errorClass},
                                    {"errno", std::to_string(errorNumber)},
                                    {"agent_status", agentStatusText(agent)},
                                    {"agent_disabled", launch_agent::isDisabled() ? "1" : "0"},
                                    {"kickstart_exit", std::to_string(launch_agent::lastKickstartExit())},
                                    {"bootstrap_exit", std::to_string(launch_agent::lastBootstrapExit())},
                                    {"in_applications", inApplications ? "1" : "0"},
                                    {"daemon_binary", daemonBinary ? "present" : "MISSING"},
                                    {"home_external", launch_agent::homeOnExternalVolume() ? "1" : "0"},
                                    {"daemon_mode", mode}});
        SPDLOG_ERROR(
            "IPCWorker: daemon unreachable for {}s — {} (errno={}, agent={}, disabled={}, kickstart={}, "
            "bootstrap={}, inApplications={})",
            10, described.userText, errorNumber, agentStatusText(agent), launch_agent::isDisabled() ? 1 : 0,
            launch_agent::lastKickstartExit(), launch_agent::lastBootstrapExit(), inApplications ? 1 : 0);
    }
}

void IPCWorker::noteDaemonReachable(bool wasOpen) {
    // A recovery is reported only for an outage that was reported, so the two events pair up.
    // Clearing the flag allows the next outage its own report, within the cap.
    if (unreachableReported_) {
        sentry::captureFunnelEvent("funnel.daemon.recovered");
        SPDLOG_INFO("IPCWorker: daemon reachable again after being reported unreachable");
        unreachableReported_ = false;
    }
    unreachableSinceMs_.reset();
    {
        std::lock_guard lock(state_.lock);
        state_.daemonError.clear();
    }

    if (!wasOpen) {
        SPDLOG_INFO("IPCWorker: connected to daemon");
        lastSpawnMs_.store(-1); // a daemon that answers has its quit flag
        // The setting was sent over an earlier connection, if at all, so a newly connected daemon
        // has to be told even when the user changed nothing.
        feedbackProtectionDirty_.store(true);
    }
}

void IPCWorker::pushFeedbackProtectionIfDirty() {
    // The mark is cleared before the value is read: a change made in between sets it again and is
    // sent next time. Reading first could lose that change.
    if (feedbackProtectionDirty_.exchange(false)) {
        const bool fp = feedbackProtection_.load();
        if (pipe_.setFeedbackProtection(fp)) {
            SPDLOG_INFO("IPCWorker: pushed FP={} to daemon", fp);
        } else {
            // Marked again after a failure, so a later pass repeats the push.
            feedbackProtectionDirty_.store(true);
        }
    }
}

void IPCWorker::readStatusAndNotification() {
    ipc::StatusReply status{};
    // Both exchanges run before the state lock is taken; a slow daemon then delays this worker and
    // not the threads reading AppState.
    const bool haveStatus = pipe_.getStatus(status);
    ipc::Message note;
    const bool haveNote = pipe_.pollNotification(note);

    std::lock_guard lock(state_.lock);
    // A daemon that died since the last pass fails the status request, which closes the pipe.
    state_.daemonConnected = pipe_.isConnected();
    // On a failed request the earlier values stay in place rather than being overwritten by the
    // zeroed reply.
    if (haveStatus) {
        copyStatusLocked(status);
    }
    if (haveNote) {
        copyNotificationLocked(note);
    }
}

void IPCWorker::copyStatusLocked(const ipc::StatusReply& status) {
    state_.captureState = static_cast<int32_t>(status.capturing);
    // A running capture proves that the source was found, so the warning and its list of names are
    // withdrawn.
    if (state_.captureState == 1 && state_.sourceUnavailable) {
        state_.sourceUnavailable = false;
        state_.unresolvedApps.clear();
    }
    state_.captureSampleRate = status.sampleRate;
    state_.captureChannels = status.channels;
    // Only an explicit 0 is a denial and becomes 2; every other value becomes 0, which covers both
    // granted and unknown.
    const int32_t verdict = status.capturePermission == 0 ? 2 : 0;
    if (verdict != state_.permissionVerdict) {
        SPDLOG_INFO("IPCWorker: daemon capture-permission verdict={}",
                    verdict == 2 ? "DENIED" : "granted-or-unknown");
    }
    state_.permissionVerdict = verdict;
    state_.bytesWritten = status.bytesWritten;
    // The heartbeat is written only for a status that reports a capture, so it stops when the
    // capture or the answers stop.
    if (state_.captureState == 1) {
        heartbeat_.write();
    }
    state_.lastStopMessage = ipc::fieldText(status.lastMessage);
    state_.excludedPidCount = static_cast<int32_t>(status.excludedPidCount);
    state_.excludedHosts = ipc::fieldText(status.excludedHostName);
}

void IPCWorker::copyNotificationLocked(const ipc::Message& note) {
    // The size comes from the message itself, so it is limited to the payload buffer before
    // anything is read with it.
    const size_t size = std::min<size_t>(note.payloadSize, ipc::kMaxPayload);
    switch (note.type) {
    case ipc::toU32(ipc::MessageType::DaemonNotification): {
        const auto payload = ipc::readPayload<ipc::DaemonNotificationPayload>(note.payload, size);
        const std::string text = ipc::fieldText(payload.message); // the whole 192-byte field, never beyond
        // A notification without text changes nothing: there would be no reason to show for the
        // end of the capture.
        if (!text.empty()) {
            SPDLOG_WARN("IPCWorker: daemon notification: {}", ipc::printable(text));
            state_.captureEndedMessage = text;
            state_.captureEndedPending = true;
            // Together with the pending flag this tells keepTakeCaptured() that the daemon ended
            // the take itself, so it is not started again. The notification is copied before that
            // check runs in the same pass.
            state_.captureEndedMidTake = true;
        }
        break;
    }
    case ipc::toU32(ipc::MessageType::VersionMismatchNotification): {
        const auto payload = ipc::readPayload<ipc::VersionMismatchPayload>(note.payload, size);
        const std::string host = ipc::fieldText(payload.hostName);
        SPDLOG_WARN(
            "IPCWorker: version-mismatch broadcast — host='{}' daemon={}.{}.{} client={}.{}.{} severity={}",
            ipc::printable(host), payload.daemonMajor, payload.daemonMinor, payload.daemonPatch,
            payload.clientMajor, payload.clientMinor, payload.clientPatch, payload.severity);
        state_.versionMismatchPending = true;
        state_.mismatchHost = host.empty() ? "your DAW" : host;
        state_.mismatchDaemonMajor = static_cast<int32_t>(payload.daemonMajor);
        state_.mismatchDaemonMinor = static_cast<int32_t>(payload.daemonMinor);
        state_.mismatchDaemonPatch = static_cast<int32_t>(payload.daemonPatch);
        break;
    }
    case ipc::toU32(ipc::MessageType::SourceUnavailableNotification): {
        // The names come from the saved selection, not from the message, and an application
        // without a name is listed by its identity.
        const auto selection = identity::loadSourceSelection(options_.env);
        std::vector<std::string> names;
        for (const auto& app : selection.apps) {
            names.push_back(app.name.empty() ? app.identity : app.name);
        }
        SPDLOG_WARN(
            "IPCWorker: configured source unavailable for a client that named none ({} chosen app(s))",
            names.size());
        // Computed before the next line sets the flag: a repeated notification finds it already
        // set and is not new. A running capture clears it, after which the next one is new again.
        state_.sourceUnavailableIsNew = !state_.sourceUnavailable;
        state_.sourceUnavailable = true;
        state_.unresolvedApps = std::move(names);
        break;
    }
    default:
        SPDLOG_INFO("IPCWorker: ignoring unknown notification type 0x{:04x}", note.type);
        break;
    }
}

// Keeps the daemon's source equal to the saved selection. It runs on each connected pass, so most
// of it decides whether there is work: a changed selection, changed gains, an ended process or an
// application not found yet. The last* members describe the last successful push and are what the
// selection is compared with.
void IPCWorker::pushCaptureSourceIfChanged() {
    if (!pipe_.isConnected()) {
        sourcePushed_ = false;
        return;
    }
    const auto selection = identity::loadSourceSelection(options_.env);
    const bool chosen = selection.chooseApps;
    const bool inputOnly = selection.inputOnly;
    std::vector<std::string> identities;
    std::vector<float> gains;
    for (const auto& app : selection.apps) {
        identities.push_back(app.identity);
        gains.push_back(app.gain);
    }
    // The input id matters only when an input is used; otherwise the key is empty, so changing an
    // unused id does not cause a push.
    const std::string key = inputOnly ? "input|" + selection.inputId
                                      : (selection.inputMix ? "mix|" + selection.inputId : std::string());

    const bool changed = !(chosen == lastChosenApps_ && identities == lastIdentities_ &&
                           inputOnly == lastInputOnly_ && key == lastInputKey_);
    const bool gainsChanged = sourcePushed_ && gainsDiffer(gains, lastGains_);
    bool pidGone = false;
    // Skipped after a change, because the old pids then belong to another selection and everything
    // is looked up again anyway.
    if (!changed && chosen) {
        for (uint32_t pid : lastPids_) {
            // An application that was restarted has the same identity but a new pid, so an ended
            // process forces a new lookup.
            if (pid == 0 || options_.processEnded(pid)) {
                pidGone = true;
                break;
            }
        }
    }
    // Fewer pids than identities means that some chosen application was not running at the last
    // push.
    const bool missing = chosen && lastPids_.size() != identities.size();
    if (missing && !changed && !gainsChanged) {
        // Listing applications is costly, so missing ones are looked for only now and then: with a
        // limit of N, passes 1 to N-1 return here and pass N goes on to the scan. A changed
        // selection or gain does not wait for this count.
        if (++unresolvedPasses_ < kUnresolvedRetryPasses) {
            return;
        }
    } else if (!missing) {
        unresolvedPasses_ = 0;
    }
    if (sourcePushed_ && !changed && !gainsChanged && !pidGone && !missing) {
        return;
    }

    unresolvedPasses_ = 0;
    std::vector<uint32_t> pids;
    std::vector<float> pidGains;
    if (chosen && !identities.empty()) {
        const auto started = std::chrono::steady_clock::now();
        const auto apps = options_.listApps();
        const double tookMs =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
        if (tookMs > 500.0) {
            SPDLOG_WARN("IPCWorker: app scan for the capture source took {:.0f} ms", tookMs);
        }
        // The gains are filtered along with the pids, so an application that is not running takes
        // its gain out of the list as well.
        pids = resolvePids(identities, apps, &gains, &pidGains);
    }
    if (!pipe_.setCaptureSource(chosen, pids, pidGains, inputOnly, changed || gainsChanged)) {
        // The last* members keep their old values, so the same difference is found again and the
        // push is repeated on a later pass.
        sourcePushed_ = false;
        return;
    }
    // Pushes that only move a gain, or a periodic retry that finds the same pids, stay out of the
    // log.
    if (changed || pidGone || pids != lastPids_ || !sourcePushed_) {
        SPDLOG_INFO("IPCWorker: pushed capture source mode={} apps={} pids={}", modeName(inputOnly, chosen),
                    identities.size(), pids.size());
    }
    // Recorded only after the daemon accepted the push. All identities are kept, also those
    // without a pid, since the size difference is what marks an application as missing.
    lastChosenApps_ = chosen;
    lastInputOnly_ = inputOnly;
    lastInputKey_ = key;
    lastIdentities_ = std::move(identities);
    lastPids_ = std::move(pids);
    lastGains_ = std::move(gains);
    sourcePushed_ = true;
    std::lock_guard lock(pushedLock_);
    auto pushed = sourceKey(selection);
    // The time moves only when the source itself changes. A new gain or a new pid of the same
    // application keeps the key, so sourceInStep() does not begin its settling delay again.
    if (pushed != pushedKey_) {
        pushedAt_ = std::chrono::steady_clock::now();
        pushedKey_ = std::move(pushed);
    }
}

} // namespace kestrelux::tray
