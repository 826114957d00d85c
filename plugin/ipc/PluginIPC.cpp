/*
 * Runs one background thread that keeps a plug-in instance in step with the capture daemon. Other
 * threads leave a request in atomics and wake it; a pass then settles the lease, pushes a changed
 * source, carries out the pending command, keeps the connection and its hello alive and reads the
 * daemon's status. Results go out through the shared state_, whose strings and lists have their
 * own locks. The ring of audio is mapped only while this instance counts as capture owner, and it
 * is withdrawn from the readers before its memory is unmapped.
 */
#include "plugin/ipc/PluginIPC.h"

#include "base/log/Log.h"
#include "base/log/Sentry.h"
#include "base/os/Launch.h"
#include "base/os/Registry.h"
#include "base/os/RuntimeDir.h"
#include "core/devices/AudioAppSessions.h"
#include "core/devices/SharedAudioSystem.h"
#include "core/identity/DataFolder.h"
#include "core/identity/NamedObjects.h"
#include "core/identity/ObjectSecurity.h"
#include "core/ring/SharedAudioBuffer.h"
#include "core/ring/SharedMemory.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <sys/resource.h>
#include <system_error>
#include <unistd.h>

namespace kestrelux::plugin {

namespace {

std::string joinIds(const std::vector<uint32_t>& ids) {
    std::string out;
    for (std::size_t i = 0; i < ids.size(); ++i) {
        if (i > 0) {
            out += ',';
        }
        out += std::to_string(ids[i]);
    }
    return out;
}

const char* modeText(const ResolvedSource& r) {
    return r.chosen ? "chosen" : (r.input ? "input" : "system");
}

// The desktop's applications on the process's shared audio system, held while the session lives.
std::function<std::vector<apps::AudioApp>()> desktopApps() {
    // The outer pointer gives all copies of the returned function one common slot. The audio
    // system is fetched at the first listing, not when the session is built; if there is none, the
    // list is empty and the next call tries again.
    auto holder = std::make_shared<std::shared_ptr<audio::IAudioSystem>>();
    return [holder] {
        if (!*holder) {
            *holder = devices::sharedAudioSystem();
        }
        return *holder ? devices::listAudioApps(**holder, false) : std::vector<apps::AudioApp>{};
    };
}

std::filesystem::path socketPathFor(const SessionEnvironment& e) {
    return e.socketPath.empty()
               ? identity::namedObjectPath(os::runtimeDirectoryPath(e.env), identity::kControlSocketName)
               : e.socketPath;
}

ipc::NamedPipeClient::Connector connectorFor(const SessionEnvironment& e) {
    if (e.connector) {
        return e.connector;
    }
    return [](const std::filesystem::path& path, int* error, int busyWaitMs) {
        return os::MessageSocket::connect(path, error, busyWaitMs);
    };
}

} // namespace

// Returns true when particular apps are chosen, even if none of them runs, so callers must look at
// pids too. With three chosen and one running as process 40, pids is {40}, chosenCount stays 3 and
// unresolved holds the other two names.
bool resolveCaptureSource(const identity::SourceSelection& selection, const std::vector<apps::AudioApp>& apps,
                          ResolvedSource& out) {
    out = ResolvedSource{};
    if (!selection.chooseApps || selection.apps.empty()) {
        out.input = selection.inputOnly;
        return false;
    }
    out.chosen = true;
    out.chosenCount = selection.apps.size();
    for (const identity::ChosenApp& chosen : selection.apps) {
        const apps::AudioApp* match = nullptr;
        for (const apps::AudioApp& app : apps) {
            if (app.identity == chosen.identity && app.pid != 0) {
                match = &app;
                break;
            }
        }
        if (match != nullptr) {
            out.pids.push_back(match->pid);
            out.gains.push_back(chosen.gain);
        } else {
            out.unresolved.push_back(chosen.name.empty() ? chosen.identity : chosen.name);
        }
    }
    // Both lists are cut together because gains[i] belongs to pids[i]. chosenCount keeps the full
    // number.
    if (out.pids.size() > ipc::kMaxIds) {
        out.pids.resize(ipc::kMaxIds);
        out.gains.resize(ipc::kMaxIds);
    }
    if (out.pids.size() < out.chosenCount) {
        SPDLOG_WARN("PluginIPC: {} of {} chosen app(s) resolved to a PID; the rest are not running",
                    out.pids.size(), out.chosenCount);
    }
    return true;
}

// ---- Construction and the thread ----------------------------------------------------------------

PluginIPC::PluginIPC(CaptureSessionState& state, SessionEnvironment environment)
    : state_(state), envr_(std::move(environment)),
      pipe_(socketPathFor(envr_), os::isTrustedPeer, connectorFor(envr_)),
      lease_(identity::appDataDirectory(envr_.env) / kCaptureLeaseFile,
             envr_.leaseClock != nullptr ? *envr_.leaseClock : os::WallClock::instance()) {
    // What the caller left unset is filled with the real thing. The process id comes first, since
    // the default host chain and the lease owner id below are both made from it.
    if (envr_.processId == 0) {
        envr_.processId = os::currentProcessId();
    }
    if (!envr_.listApps) {
        envr_.listApps = desktopApps();
    }
    if (!envr_.hostChain) {
        // Copied by value, so the stored function does not depend on this object's address.
        const uint32_t pid = envr_.processId;
        envr_.hostChain = [pid] { return apps::hostProcessChain(pid); };
    }
    if (!envr_.launch) {
        envr_.launch = [](const std::filesystem::path& exe) { return os::launchDetached(exe); };
    }
    if (envr_.modulePath.empty()) {
        envr_.modulePath = thisModulePath();
    }
    if (envr_.installPrefix.empty()) {
        envr_.installPrefix = buildInstallPrefix();
    }
    leaseOwnerId_ = newLeaseOwnerId(envr_.processId);
}

PluginIPC::~PluginIPC() {
    signalExit();
    if (thread_.joinable()) {
        // Every wait of a pass ends on the exit flag and every pipe call within its 3 s time-out, so
        // the join is bounded; the object is never freed under a running thread.
        thread_.join();
    }
    // These two matter when the thread never ran or run() ended on an exception, for then
    // exitSequence() did not do the closing. They come after the join because the thread uses the
    // same mapping and pipe.
    releaseView();
    pipe_.close();
}

void PluginIPC::start() {
    if (thread_.joinable()) {
        return;
    }
    thread_ = std::thread([this] {
        pthread_setname_np(pthread_self(), "Plugin IPC");
        // Low priority: a nicer value for this thread alone (Linux schedules threads by their own
        // nice value); refused quietly where it is not allowed.
        setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), 10);
        run();
        finished_.store(true);
        // The lock is taken after finished_ is set, so a waiter is either before its test, and
        // sees the flag, or already asleep, and gets the notification. Without it the notification
        // could fall between the two and waitForExit() would sleep out its time.
        std::lock_guard lock(wakeLock_);
        wakeCv_.notify_all();
    });
}

void PluginIPC::signalExit() {
    exit_.store(true);
    wake();
}

// woken_ remembers a wake that arrives while a pass is running. The notification alone would be
// lost then, and the request would lie until the interval had passed.
void PluginIPC::wake() {
    std::lock_guard lock(wakeLock_);
    woken_ = true;
    wakeCv_.notify_all();
}

// Does not ask the thread to stop; signalExit() has to come first, or the wait normally runs out.
// After false the thread is still joinable, so the call can be repeated.
bool PluginIPC::waitForExit(int timeoutMs) {
    if (!thread_.joinable()) {
        return true;
    }
    {
        std::unique_lock lock(wakeLock_);
        if (!wakeCv_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                              [this] { return finished_.load(); })) {
            return false;
        }
    }
    // Joined after the block above has given up wakeLock_: the thread sets finished_ and then
    // takes that lock to notify, so joining while holding it could deadlock.
    thread_.join();
    return true;
}

// The pause between passes. woken_ is used up here, but sourceChanged_ is left standing for pass()
// to take, and an exit request stays set for good.
bool PluginIPC::waitMs(int ms) {
    std::unique_lock lock(wakeLock_);
    const bool early = wakeCv_.wait_for(lock, std::chrono::milliseconds(ms),
                                        [this] { return woken_ || exit_.load() || sourceChanged_.load(); });
    woken_ = false;
    return early;
}

// True when the whole time has passed, false when exit cut it short. Other wakes do not end this
// sleep; they leave woken_ set, so the next waitMs() returns at once.
bool PluginIPC::sleepCancellable(int ms) {
    std::unique_lock lock(wakeLock_);
    return !wakeCv_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return exit_.load(); });
}

// The format is stored before the command, so the thread that takes command 1 finds the values
// that go with it. There is a single command slot: a request not yet taken is replaced by the next
// one, so a start followed quickly by a stop leaves just the stop.
void PluginIPC::requestCapture(uint32_t rate, uint32_t channels, uint32_t bufferFrames) {
    requestedRate_.store(rate);
    requestedChannels_.store(channels);
    requestedBufferFrames_.store(bufferFrames);
    command_.store(1);
    wake();
}

// If the thread is told to exit before it takes this command, exitSequence() still sends the stop.
void PluginIPC::requestStop() {
    command_.store(2);
    wake();
}

void PluginIPC::requestDaemonStart() {
    command_.store(3);
    wake();
}

void PluginIPC::sourceChanged() {
    sourceChanged_.store(true);
    wake();
}

void PluginIPC::run() {
    // An exception that left the thread function would call std::terminate and take the whole host
    // process down, so both kinds end here. They also end the loop: no further pass runs.
    try {
        while (!shouldExit()) {
            pass();
            if (shouldExit()) {
                break;
            }
            waitMs(envr_.passIntervalMs);
        }
        exitSequence();
    } catch (const std::exception& e) {
        sentry::captureException("PluginIPC::run", e.what());
        SPDLOG_ERROR("PluginIPC: thread exiting on exception: {}", e.what());
    } catch (...) {
        sentry::captureException("PluginIPC::run", "non-std exception");
        SPDLOG_ERROR("PluginIPC: thread exiting on unknown exception");
    }
}

void PluginIPC::exitSequence() {
    // A pending stop is still sent, so that closing the plug-in right after it does not leave the
    // daemon capturing. A pending start or daemon start is dropped, as nobody is left to use it.
    const uint32_t cmd = command_.exchange(0);
    if (cmd == 2 && pipe_.isConnected()) {
        SPDLOG_INFO("PluginIPC: processing final StopCapture before exit");
        uint32_t status = 0;
        pipe_.stopCapture(status);
        state_.capturing.store(false);
    }
    lease_.release(leaseOwnerId_);
    releaseView();
    pipe_.close();
}

// ---- One pass -----------------------------------------------------------------------------------

void PluginIPC::pass() {
    // Every step may wait (a lease lock, a pipe call): the thread checks between them whether its
    // owner has gone, so that one told to exit touches nothing more than it must.
    manageCaptureLease();
    if (shouldExit()) {
        return;
    }
    // The flag is cleared before the push, not after. A change made while the push runs sets it
    // again and is pushed by the next pass.
    if (sourceChanged_.exchange(false)) {
        pushSourceToDaemon();
    }
    if (shouldExit()) {
        return;
    }
    // Taken and emptied in one step, so a request runs once and one arriving during the sequence
    // waits in the slot for the next pass.
    switch (command_.exchange(0)) {
    case 1:
        startSequence();
        break;
    case 2:
        stopSequence();
        break;
    case 3:
        daemonStartSequence();
        break;
    default:
        break;
    }
    if (shouldExit()) {
        return;
    }
    connectionUpkeep();

    // The test order matters: the reported flag is flipped only once an offline render has been
    // seen, and from then on the event is not sent again.
    if (state_.offlineRender.load() && !state_.offlineRenderReported.exchange(true)) {
        sentry::captureFunnelEvent("funnel.capture.offline_render");
        SPDLOG_INFO("PluginIPC: funnel.capture.offline_render (host rendered Live to track offline)");
    }

    if (!pipe_.isConnected()) {
        // Values of the lost daemon must not linger, so they go back to zero and the ring is given
        // up. captureRequested is left alone: after a reconnection a status other than 1 leads to
        // restartSequence(), which brings the capture back without a new request.
        state_.connected.store(false);
        state_.rate.store(0);
        state_.channels.store(0);
        state_.daemonRate.store(0);
        state_.capturing.store(false);
        releaseView();
    } else {
        if (state_.pluginSuccess.load() && !successReported_) {
            successReported_ = true;
            sentry::captureFunnelEvent("funnel.capture.plugin_success");
            SPDLOG_INFO("PluginIPC: funnel.capture.plugin_success (real audio reached host)");
        }
        ipc::StatusReply status{};
        // If the status call fails, the published values stay as they were for this pass.
        if (pipe_.getStatus(status)) {
            state_.connected.store(true);
            state_.daemonRate.store(status.sampleRate);
            uint32_t rate = status.sampleRate;
            uint32_t channels = status.channels;
            // The ring's own header wins over the status reply, but only as a pair. With 48000 Hz
            // and 2 channels in the reply and 44100 and 0 in the header, 48000 and 2 are
            // published. The header lies in shared memory, hence the atomic reads.
            if (void* view = state_.ring.load(); view != nullptr) {
                const auto* h = ring::SharedAudioBuffer::header(view);
                const uint32_t hr = std::atomic_ref<const uint32_t>(h->sampleRate).load();
                const uint32_t hc = std::atomic_ref<const uint32_t>(h->channels).load();
                if (hr != 0 && hc != 0) {
                    rate = hr;
                    channels = hc;
                }
            }
            state_.rate.store(rate);
            state_.channels.store(channels);
            clearDaemonStartFailure();
            // shouldExit() is asked last because ownsCapture() may go through the lease again and
            // wait for its lock.
            if (state_.captureRequested.load() && ownsCapture() && !shouldExit()) {
                if (status.capturing == 1) {
                    // The daemon's word is not enough: capturing is true only if the ring is
                    // mapped here. attachRing() returns at once when it already is, so calling it
                    // each pass costs little.
                    state_.capturing.store(attachRing("mapped"));
                    restartBackoff_ = 0;
                    adoptNewlyStartedChosenApps(state_.requestedRate.load(), state_.requestedChannels.load(),
                                                state_.requestedBufferFrames.load());
                } else {
                    state_.capturing.store(false);
                    // After a failed restart some passes only count down. From 3 the count goes to
                    // 2, 1 and 0 on the next three passes, and the fourth tries again.
                    if (restartBackoff_ > 0) {
                        --restartBackoff_;
                    } else {
                        restartSequence(status.capturing);
                    }
                }
            }
        }
    }

    if (shouldExit()) {
        return;
    }
    // refreshFeedbackProtectionChain() sets the counter back to 0, and so do its calls from a
    // capture start. The periodic refresh is therefore counted from the latest refresh of any
    // kind. The list is built before listLock is taken, so the lock covers just the move.
    if (passCounter_.fetch_add(1) + 1 >= kFeedbackRefreshPasses) {
        std::vector<uint32_t> ids = refreshFeedbackProtectionChain();
        std::lock_guard lock(state_.listLock);
        state_.excludedPids = std::move(ids);
    }

    const auto c = state_.takeCounters();
    logSilenceChange(c);
    // A pass without a single block (the host is not playing the plug-in) has nothing to report.
    if (c.blocks > 0) {
        SPDLOG_INFO(
            "DIAG blocks={} reqF={} readF={} underrun={} staleHB={} shmNull={} notOwner={} silentGate={} "
            "peak={:.4f} shmRate={} needSRC={} owner={} delivered={} refused={} busy={} waiting={}",
            c.blocks, c.reqF, c.readF, c.underrun, c.staleHB, c.shmNull, c.notOwner, c.silentGate,
            state_.peak.load(), state_.shmRate.load(), state_.needSRC.load(), state_.owner.load() ? 1 : 0,
            c.delivered, c.refused, c.busy, c.waiting);
    }
}

// Logs a change, not a state: loggedSilence_ holds the last reason written, with 0 for audible.
// Going from 0 to Buffering is logged as information, while Buffering after another reason is a
// warning like the rest.
void PluginIPC::logSilenceChange(const CaptureSessionState::Counters& c) {
    // Judged over a whole pass of route-mode blocks: silent when not one of them reached the track.
    if (c.blocks == 0 || state_.captureMode.load() != 1) {
        return;
    }
    // One delivered block is enough for the pass to count as audible. With 200 blocks of which 1
    // was delivered, the result is 0, whatever silenceReason holds.
    const uint32_t now = c.delivered > 0 ? 0u : state_.silenceReason.load();
    if (now == loggedSilence_) {
        return;
    }
    const uint32_t before = loggedSilence_;
    loggedSilence_ = now;
    if (now == 0) {
        SPDLOG_INFO("PluginIPC: live output playing again");
        return;
    }
    const auto reason = static_cast<SilenceReason>(now);
    if (reason == SilenceReason::Buffering && before == 0) {
        SPDLOG_INFO("PluginIPC: live output silent: {}", silenceReasonText(reason));
        return;
    }
    SPDLOG_WARN("PluginIPC: live output silent: {} (host {} Hz, capture {} Hz)", silenceReasonText(reason),
                state_.requestedRate.load(), state_.shmRate.load());
}

// ---- Connection ---------------------------------------------------------------------------------

bool PluginIPC::connectPipe() {
    // Opens the connection and no more. The hello is sent by ensureHandshake(), which the callers
    // reach afterwards, either directly or through the capability checks.
    if (pipe_.isConnected()) {
        return true;
    }
    // Every new connection says hello first.
    handshakeDone_ = false;
    return pipe_.connect();
}

void PluginIPC::connectionUpkeep() {
    const bool wasOpen = pipe_.isConnected();
    if (!wasOpen) {
        connectPipe();
    }
    if (!pipe_.isConnected()) {
        // connected still holds the previous pass's answer here, because pass() clears it after
        // this method returns. That is why a lost daemon is logged once and not at each failed
        // retry.
        if (state_.connected.load()) {
            SPDLOG_WARN("PluginIPC: daemon disconnected");
            handshakeDone_ = false;
            state_.handshakeAnswered.store(false);
            state_.daemonCapabilities.store(0);
        }
        // Being refused access is told apart from a daemon that is not there, since waiting or
        // starting one would not help against a refusal.
        const bool blocked = pipe_.lastConnectFailure() == ipc::ConnectFailure::AccessDenied;
        state_.sandboxBlocked.store(blocked);
        if (blocked) {
            reportSandbox();
        }
        return;
    }
    state_.sandboxBlocked.store(false);
    if (!wasOpen) {
        SPDLOG_INFO("PluginIPC: connected to daemon");
    }
    ensureHandshake();
}

void PluginIPC::reportSandbox() {
    // The connection is retried at each pass, so without this flag a blocked host would fill the
    // log and send a report each time.
    if (sandboxReported_) {
        return;
    }
    sandboxReported_ = true;
    const std::string host = ipc::printable(envr_.hostDescription);
    SPDLOG_WARN(
        "PluginIPC: control connect blocked by App Sandbox (host='{}', errno={}) — capture unavailable in "
        "this host",
        host, pipe_.lastConnectError());
    sentry::captureException("plugin.sandbox_blocked", host);
}

bool PluginIPC::ensureHandshake() {
    // One answered hello serves the whole connection; connectPipe() clears the flag for a new one.
    // A hello that fails leaves it unset, so the next caller asks again.
    if (handshakeDone_) {
        return state_.handshakeAnswered.load();
    }
    if (!pipe_.isConnected()) {
        return false;
    }
    ipc::ClientHelloReply reply{};
    const std::string host = leaseText(envr_.hostDescription);
    if (!pipe_.clientHello(static_cast<uint32_t>(ipc::ClientKind::Plugin), kPluginVersion[0],
                           kPluginVersion[1], kPluginVersion[2], std::string_view(host), reply)) {
        SPDLOG_WARN("PluginIPC: ClientHello send/recv failed (daemon may be older than 0.2.5)");
        return false;
    }
    handshakeDone_ = true;
    state_.versionSeverity.store(reply.severity);
    state_.daemonCapabilities.store(reply.capabilities);
    state_.daemonVersion[0].store(reply.major);
    state_.daemonVersion[1].store(reply.minor);
    state_.daemonVersion[2].store(reply.patch);
    // Set after the capabilities and the version, so that a reader who sees it true finds the
    // other fields filled in.
    state_.handshakeAnswered.store(true);
    SPDLOG_INFO("PluginIPC: ClientHello answered - daemon {}.{}.{} capabilities=0x{:x} severity={}",
                reply.major, reply.minor, reply.patch, reply.capabilities, reply.severity);
    // A differing version is logged and published, but does not stop the capture. What may be
    // asked of the daemon depends on its capability bits.
    if (reply.severity != 0) {
        SPDLOG_WARN("PluginIPC: VERSION MISMATCH plugin={} daemon={}.{}.{} severity={}", kPluginVersionText,
                    reply.major, reply.minor, reply.patch, reply.severity);
    }
    return true;
}

// The handshake comes first so that the bits belong to the present connection. A hello without an
// answer counts as no support.
bool PluginIPC::daemonSupportsChosenApps() {
    return ensureHandshake() && (state_.daemonCapabilities.load() & ipc::kCapabilityChosenApps) != 0;
}

bool PluginIPC::daemonSupportsInput() {
    return ensureHandshake() && (state_.daemonCapabilities.load() & ipc::kCapabilityInputDevice) != 0;
}

// ---- Requests -----------------------------------------------------------------------------------

void PluginIPC::startSequence() {
    if (!pipe_.isConnected()) {
        connectPipe();
        if (!pipe_.isConnected()) {
            SPDLOG_WARN("PluginIPC: cannot StartCapture — not connected");
            return;
        }
    }
    // The result is not needed here: a system-wide capture can start without an answered hello.
    // For chosen apps or an input, decideSource() asks again and refuses if there is still no
    // answer.
    ensureHandshake();
    startCapture(requestedRate_.load(), requestedChannels_.load(), requestedBufferFrames_.load(), false, 0);
}

// Called from a pass that found the capture wanted but not running. It uses the format kept in
// state_, not the one of the last request slot. A refusal, a failed exchange or a status other
// than 0 and 4 starts the backoff.
void PluginIPC::restartSequence(uint32_t daemonCapturing) {
    const auto status = startCapture(state_.requestedRate.load(), state_.requestedChannels.load(),
                                     state_.requestedBufferFrames.load(), true, daemonCapturing);
    if (status && (*status == 0 || *status == 4)) {
        restartBackoff_ = 0;
    } else {
        restartBackoff_ = kRestartBackoffPasses;
    }
}

// Returns the daemon's status, or nothing when the source was refused here or the exchange failed.
// The order is fixed: the host's processes are refreshed first so they can be excluded, then the
// source is decided, and only then does a start go out.
std::optional<uint32_t> PluginIPC::startCapture(uint32_t rate, uint32_t channels, uint32_t frames,
                                                bool restart, uint32_t daemonCapturing) {
    std::vector<uint32_t> exclude = refreshFeedbackProtectionChain();
    {
        std::lock_guard lock(state_.listLock);
        state_.excludedPids = exclude;
    }
    ipc::StartCaptureReplyPayload reply{};
    ResolvedSource source;
    if (!restart) {
        SPDLOG_INFO("PluginIPC: StartCapture rate={} ch={} buf={} excludePidsCount={} host=\"{}\"", rate,
                    channels, frames, exclude.size(), ipc::printable(hostName_));
    }
    if (!decideSource(source, reply)) {
        return std::nullopt;
    }
    if (restart) {
        SPDLOG_INFO("PluginIPC: (re)start capture — daemon state={} rate={} ch={} buf={} mode={}",
                    daemonCapturing, rate, channels, frames, modeText(source));
    }
    // state_ has already been given the full list; the cut applies only to the message, which
    // takes at most kMaxIds.
    if (exclude.size() > ipc::kMaxIds) {
        exclude.resize(ipc::kMaxIds);
    }
    const bool sent = pipe_.startCapture(static_cast<int32_t>(rate), static_cast<int32_t>(channels),
                                         static_cast<int32_t>(frames), reply, exclude, leaseText(hostName_),
                                         source.chosen, source.pids, source.input);
    if (!sent) {
        // A failed exchange: nothing was started. The daemon's status on the next pass decides.
        reply = ipc::StartCaptureReplyPayload{};
        reply.status = toU32(ipc::CaptureStatus::InternalError);
    }
    if (!restart) {
        SPDLOG_INFO("PluginIPC: StartCapture reply status={} mode={} pids={}", reply.status, modeText(source),
                    source.pids.size());
    }
    if (sent) {
        state_.storeStartReply(reply);
    }
    // Remembered for adoptNewlyStartedChosenApps(), which compares them to see whether some chosen
    // app was missing, and for pushSourceToDaemon(), which logs a change in number.
    lastPids_ = source.pids;
    lastChosenCount_ = source.chosenCount;
    if (!sent) {
        return std::nullopt;
    }
    if (reply.status == 0 || reply.status == 4) {
        state_.capturing.store(true);
        // Only the lease's owner reads the ring; another instance stays silent.
        const bool mapped = ownsCapture() && attachRing(restart ? "mapped" : "opened");
        if (restart) {
            state_.capturing.store(mapped);
        }
    }
    return reply.status;
}

bool PluginIPC::attachRing(const char* verb) {
    if (state_.ring.load() != nullptr) {
        return true;
    }
    const identity::ObjectSecurity security(envr_.env);
    os::MappedFile::Error error;
    os::MappedFile mapping = ring::openSharedMemoryReader(security, identity::kPluginRingName, &error);
    if (!mapping.valid()) {
        // Logged for a first start only. The attempts marked "mapped" come again at each pass and
        // would repeat the line.
        if (std::string_view(verb) == "opened") {
            SPDLOG_WARN("PluginIPC: failed to {} SharedAudioBuffer", "open");
        }
        return false;
    }
    // Each reader needs a slot in the ring. If none is free, the mapping is closed again, error 6
    // is published and a later pass can try afresh.
    const int slot = ring::SharedAudioBuffer::claimConsumerSlot(mapping.data());
    if (slot < 0) {
        SPDLOG_WARN("PluginIPC: ring consumer pool full - no slot available");
        state_.lastError.store(6);
        mapping.close();
        return false;
    }
    // The member takes the mapping over first and the pointer is published last, because other
    // threads may read through it from that moment. The meter slot is reset before that, so that
    // no slot number of an earlier ring is used on this one.
    mapping_ = std::move(mapping);
    state_.meterSlot.store(-1);
    state_.publishRing(mapping_.data(), slot);
    SPDLOG_INFO("PluginIPC: {} SharedAudioBuffer (slot {})", verb, slot);
    return true;
}

// The pointer is withdrawn first, so that readers stop finding the ring; then the slots are given
// back, which needs the memory still mapped; the unmapping comes last. This also runs on each pass
// without a connection, when there may be no ring and the slots are skipped.
void PluginIPC::releaseView() {
    void* view = state_.withdrawRing();
    if (view != nullptr) {
        ring::SharedAudioBuffer::releaseConsumerSlot(view, state_.readerSlot);
        ring::SharedAudioBuffer::releaseConsumerSlot(view, state_.meterSlot);
    }
    mapping_.close();
}

void PluginIPC::stopSequence() {
    // Nothing to do without a connection: the same pass clears the flags and the ring further on
    // if the pipe is still closed.
    if (!pipe_.isConnected()) {
        return;
    }
    SPDLOG_INFO("PluginIPC: StopCapture");
    uint32_t status = 0;
    pipe_.stopCapture(status);
    state_.capturing.store(false);
    // Read before releaseView(), which withdraws the pointer. The lease is not touched here;
    // manageCaptureLease() gives it back once captureRequested is false.
    const bool had = state_.ring.load() != nullptr;
    releaseView();
    if (had) {
        SPDLOG_INFO("PluginIPC: closed SharedAudioBuffer");
    }
}

std::filesystem::path PluginIPC::startDaemonMarkerPath() const {
    return os::runtimeDirectoryPath(envr_.env) / kStartDaemonMarker;
}

void PluginIPC::daemonStartSequence() {
    // Works in two stages. The marker asks a tray that is already running to start the daemon; if
    // the pipe is still down after kTrayLaunchAfterPolls polls, a program is launched, and the
    // polling goes on until kDaemonStartPolls.
    const std::filesystem::path marker = startDaemonMarkerPath();
    SPDLOG_INFO("PluginIPC: dropping start-daemon marker for the tray ({})", marker.string());
    const auto dir = os::ensureRuntimeDirectory(envr_.env);
    if (!dir.ok) {
        SPDLOG_WARN("PluginIPC: runtime folder unusable for the start-daemon marker: {}", dir.message);
    } else {
        // Created only when nothing has the name: an existing marker (or anything else planted
        // there) is left as it is, and nothing is opened that could hold the thread up.
        const int fd =
            ::open(marker.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
        if (fd >= 0) {
            ::close(fd);
        } else if (errno != EEXIST) {
            SPDLOG_WARN("PluginIPC: could not create the start-daemon marker: {}", std::strerror(errno));
        }
    }
    bool up = false;
    bool launched = false;
    bool answered = false;
    // The editor's button waits for one answer to each request.
    auto answer = [&] {
        if (!answered) {
            answered = true;
            state_.daemonStartAnswers.fetch_add(1);
        }
    };
    for (int poll = 1; poll <= kDaemonStartPolls && !shouldExit(); ++poll) {
        if (!sleepCancellable(envr_.daemonPollIntervalMs)) {
            break;
        }
        if (connectPipe()) {
            SPDLOG_INFO("PluginIPC: daemon pipe up after {}ms", poll * 100);
            up = true;
            break;
        }
        if (poll == kTrayLaunchAfterPolls) {
            const std::filesystem::path started = launchTray();
            if (!started.empty()) {
                launched = true;
                SPDLOG_INFO("PluginIPC: no daemon yet — launched {} to start it", started.string());
            } else {
                // The failure is answered at once, so that the editor need not wait for the
                // remaining polls. They still run, since the daemon may be started by other means;
                // if it comes up, the error is cleared, and answer() does not count twice.
                SPDLOG_WARN(
                    "PluginIPC: no daemon and no recorded tray path (HKCU\\Software\\Kestrelux\\TrayExe) — "
                    "cannot auto-launch tray (nor Kestrelux or KestreluxDaemon beside the plug-in, in {}/bin "
                    "or "
                    "on PATH)",
                    envr_.installPrefix.string());
                publishDaemonStartFailure(
                    "Kestrelux could not be started: its programs were not found beside the plug-in, in " +
                    (envr_.installPrefix / "bin").string() +
                    " or on the PATH. Start Kestrelux yourself, or reinstall it.");
                answer();
            }
        }
    }
    if (up) {
        clearDaemonStartFailure();
        answer();
        return;
    }
    if (shouldExit()) {
        return;
    }
    SPDLOG_WARN("PluginIPC: daemon did not come up after marker + tray launch");
    // When nothing could be launched, the loop has already published that text, and this one must
    // not replace it.
    if (launched) {
        publishDaemonStartFailure(
            "Kestrelux was started, but its background service did not answer within 10 "
            "seconds. See the log in the Kestrelux data folder.");
    }
    answer();
}

void PluginIPC::publishDaemonStartFailure(const std::string& text) {
    state_.lastError.store(kDaemonStartFailed);
    std::lock_guard lock(state_.errorLock);
    state_.errorText = text;
}

void PluginIPC::clearDaemonStartFailure() {
    // Clears the error only if it is the daemon-start one. If lastError holds 8 from a refused
    // source, the exchange fails and both code and text remain. pass() can therefore call this
    // after each answered status.
    uint32_t expected = kDaemonStartFailed;
    if (state_.lastError.compare_exchange_strong(expected, 0)) {
        std::lock_guard lock(state_.errorLock);
        state_.errorText.clear();
    }
}

// Returns the program that was started, or an empty path if none was. The recorded path comes
// first, then the tray and the daemon by name.
std::filesystem::path PluginIPC::launchTray() {
    // The path the tray recorded when it last ran.
    if (const auto value = os::userRegistry(envr_.env).readString(kRegistryKey, kTrayExeValue);
        value && !value->empty() && value->size() < 1040) {
        const std::filesystem::path exe(*value);
        std::error_code ec;
        // The error code keeps a bad path from throwing. A recorded program that has since gone,
        // or that does not launch, falls through to the search below.
        if (std::filesystem::is_regular_file(exe, ec) && envr_.launch(exe)) {
            return exe;
        }
    }
    // A tray that never ran: where it is installed; else the daemon itself.
    const ProgramPlaces places{envr_.modulePath, envr_.installPrefix, envr_.env};
    // A program that is found but fails to launch does not end the search; the next name is tried.
    for (const char* name : {kTrayProgram, kDaemonProgram}) {
        if (const auto exe = findInstalledProgram(name, places); exe && envr_.launch(*exe)) {
            return *exe;
        }
    }
    return {};
}

// ---- Source and feedback chain ------------------------------------------------------------------

bool PluginIPC::resolveSource(ResolvedSource& out, bool withUnresolved) {
    const identity::SourceSelection selection = identity::loadSourceSelection(envr_.env);
    // The same test as in resolveCaptureSource(), made earlier so that the audio system is not
    // asked for its apps when the source is the whole system or an input.
    if (!selection.chooseApps || selection.apps.empty()) {
        out = ResolvedSource{};
        out.input = selection.inputOnly;
        return false;
    }
    const bool chosen = resolveCaptureSource(selection, envr_.listApps(), out);
    if (!withUnresolved) {
        out.unresolved.clear();
    }
    return chosen;
}

// Error 8 goes with the text, matching the status 8 that decideSource() puts in its reply. The
// text is a string and needs errorLock, while the code is atomic.
void PluginIPC::publishNotice(const char* logLine, const char* text) {
    SPDLOG_ERROR("{}", logLine);
    state_.lastError.store(8);
    std::lock_guard lock(state_.errorLock);
    state_.errorText = text;
}

void PluginIPC::publishDaemonCannotChooseApps() {
    publishNotice(
        "PluginIPC: daemon does not advertise chosen-apps support - refusing rather than capturing the "
        "whole system mix",
        "This version of the Kestrelux background service cannot record individual apps. Restart "
        "Kestrelux, or switch the source to System audio.");
}

void PluginIPC::publishDaemonCapabilitiesUnknown() {
    publishNotice(
        "PluginIPC: could not establish what the daemon supports (ClientHello unanswered) - refusing "
        "rather than capturing the whole system mix",
        "Kestrelux could not reach the background service to check it can record individual apps. Try "
        "again, or switch the source to System audio.");
}

void PluginIPC::publishNoChosenAppsRunning(uint64_t chosenCount) {
    SPDLOG_ERROR(
        "PluginIPC: chosen-apps capture requested but none of the {} chosen app(s) are running - not "
        "starting",
        chosenCount);
    state_.lastError.store(8);
    std::lock_guard lock(state_.errorLock);
    state_.errorText = ipc::kRefusedNoAppsRunning;
}

// Decides whether a start may be sent at all. A source the daemon cannot serve is refused, with
// status 8 and a text for the user, instead of being widened to the system mix. False means that
// nothing may be started.
bool PluginIPC::decideSource(ResolvedSource& out, ipc::StartCaptureReplyPayload& reply) {
    resolveSource(out, false);
    auto refuse = [&] {
        // An answered hello means the daemon lacks the ability; without an answer its abilities
        // are simply unknown, and the user gets a different text.
        if (state_.handshakeAnswered.load()) {
            publishDaemonCannotChooseApps();
        } else {
            publishDaemonCapabilitiesUnknown();
        }
        reply.status = 8;
        return false;
    };
    if (out.input && !daemonSupportsInput()) {
        return refuse();
    }
    if (out.chosen && !daemonSupportsChosenApps()) {
        return refuse();
    }
    if (out.chosen && out.pids.empty()) {
        publishNoChosenAppsRunning(out.chosenCount);
        reply.status = 8;
        return false;
    }
    if (out.chosen) {
        // Sent ahead of the start because the start message carries the process ids but not the
        // gains.
        pipe_.setCaptureSource(true, out.pids, out.gains, false, true);
    }
    return true;
}

void PluginIPC::pushSourceToDaemon() {
    // A change made while offline is not lost: the next start loads the saved selection again.
    if (!pipe_.isConnected()) {
        return;
    }
    ResolvedSource source;
    resolveSource(source, false);
    if (source.input && !daemonSupportsInput()) {
        return;
    }
    if (source.chosen && !daemonSupportsChosenApps()) {
        return;
    }
    // If the push fails, the remembered source stays the old one, in line with what the daemon was
    // last given.
    if (!pipe_.setCaptureSource(source.chosen, source.pids, source.gains, source.input, true)) {
        SPDLOG_WARN("PluginIPC: could not push the source to the daemon");
        return;
    }
    // Compares numbers only, so a push that changes just a gain is sent without a log line.
    if (source.chosenCount != lastChosenCount_ || source.pids.size() != lastPids_.size()) {
        SPDLOG_INFO("PluginIPC: pushed source to daemon (mode={}, pids={})",
                    source.chosen ? "chosen" : "system", source.pids.size());
    }
    lastPids_ = source.pids;
    lastChosenCount_ = source.chosenCount;
}

bool PluginIPC::adoptNewlyStartedChosenApps(uint32_t rate, uint32_t channels, uint32_t frames) {
    // Either no particular apps were chosen or the capture already has them all, so nothing is
    // missing. With three chosen and two captured, 2 < 3 and the check goes on.
    if (lastChosenCount_ == 0 || lastPids_.size() >= lastChosenCount_) {
        state_.setUnresolvedApps({});
        return false;
    }
    if (adoptCountdown_ > 0) {
        --adoptCountdown_;
    }
    if (adoptCountdown_ > 0) {
        return false;
    }
    // Makes the app listing run on every second pass: the next pass takes the count from 2 to 1
    // and returns, the one after reaches 0 and looks again.
    adoptCountdown_ = 2;
    ResolvedSource now;
    if (!resolveSource(now, true)) {
        state_.setUnresolvedApps({});
        return false;
    }
    state_.setUnresolvedApps(now.unresolved);
    // Restarting interrupts the sound, so it is done only if more apps resolve than the capture
    // has, and never while audio is flowing. The names still missing have been published by then
    // in either case.
    if (now.pids.size() <= lastPids_.size() || state_.audioFlowing.load()) {
        return false;
    }
    SPDLOG_INFO(
        "PluginIPC: {} of {} chosen app(s) resolve now (capture has {}) - restarting to include the rest",
        now.pids.size(), now.chosenCount, lastPids_.size());
    uint32_t stopStatus = 0;
    pipe_.stopCapture(stopStatus);
    std::vector<uint32_t> exclude = refreshFeedbackProtectionChain();
    if (exclude.size() > ipc::kMaxIds) {
        exclude.resize(ipc::kMaxIds);
    }
    ipc::StartCaptureReplyPayload reply{};
    const bool sent = pipe_.startCapture(static_cast<int32_t>(rate), static_cast<int32_t>(channels),
                                         static_cast<int32_t>(frames), reply, exclude, leaseText(hostName_),
                                         true, now.pids, false);
    if (sent) {
        state_.storeStartReply(reply);
    }
    if (!sent || reply.status != 0) {
        SPDLOG_WARN("PluginIPC: could not adopt the newly started app(s) (status={})",
                    sent ? reply.status : toU32(ipc::CaptureStatus::InternalError));
        // A longer pause than the usual 2 after a failure. lastPids_ is left unchanged, so the
        // apps still count as missing. The capture was stopped above; if the next status is not 1,
        // restartSequence() starts it again with a freshly resolved source.
        adoptCountdown_ = kAdoptRetryPasses;
        return false;
    }
    lastPids_ = now.pids;
    lastChosenCount_ = now.chosenCount;
    state_.setUnresolvedApps({});
    return true;
}

// Finds the processes of the host around this plug-in, so that the capture can leave out what the
// plug-in itself plays. The returned list is not cut; callers that send it limit it to kMaxIds.
// The host's name found here is also the one written into the lease.
std::vector<uint32_t> PluginIPC::refreshFeedbackProtectionChain() {
    const apps::HostChain chain = envr_.hostChain();
    const std::string name = leaseText(chain.hostName);
    if (chain.excludePids != excludedPids_ || name != dawName_) {
        auto shown = [](const std::string& n) {
            return n.empty() ? std::string("<none>") : ipc::printable(n);
        };
        if (excludedPids_.empty() && dawName_.empty()) {
            SPDLOG_INFO("FP: initial chain [{}], excluding [{}] matched={}", joinIds(chain.chain),
                        joinIds(chain.excludePids), shown(name));
        } else {
            SPDLOG_INFO("FP: chain changed: was=[{}] daw=\"{}\" → now=[{}] daw=\"{}\"",
                        joinIds(excludedPids_), shown(dawName_), joinIds(chain.excludePids), shown(name));
        }
    }
    excludedPids_ = chain.excludePids;
    dawName_ = name;
    hostName_ = name;
    // Starts the count to the next periodic refresh anew, whoever asked for this one.
    passCounter_.store(0);
    {
        std::lock_guard lock(state_.dawNameLock);
        state_.dawName = name;
    }
    state_.excludedCount.store(static_cast<uint32_t>(excludedPids_.size()));
    return excludedPids_;
}

// ---- Capture lease ------------------------------------------------------------------------------

bool PluginIPC::ownsCapture() {
    // The pass looks at the lease first; a host that asked for the capture after that look (an idle
    // instance counts as owner of nothing) would otherwise map the ring on the old answer.
    if (!leaseHeldForCapture_ && state_.captureRequested.load()) {
        manageCaptureLease();
    }
    return leaseHeldForCapture_;
}

void PluginIPC::manageCaptureLease() {
    // Until the first refresh of the host chain the name is empty, and other instances would have
    // nothing to show, so a general wording is written instead.
    const std::string host = hostName_.empty() ? std::string(kAnotherDaw) : hostName_;
    const bool audio = state_.audioFlowing.load();
    // Starts as false so that the idle return below leaves it false. An idle instance publishes
    // owner as true, meaning no one is in its way, yet ownsCapture() does not take that for a held
    // lease.
    leaseHeldForCapture_ = false;
    if (!state_.captureRequested.load()) {
        if (state_.claimRequested.exchange(false)) {
            lease_.acquire(leaseOwnerId_, host, audio, true);
        }
        lease_.release(leaseOwnerId_);
        state_.owner.store(true);
        state_.ownedElsewhere.store(false);
        return;
    }
    // Something other than a file at the lease's name (a folder, a FIFO, a link) would leave every
    // instance without the lease for good: it is replaced, or, when it cannot be, this instance
    // captures without a lease and says so.
    bool usable = true;
    const std::string found = lease_.clearNonFile(&usable);
    // found is compared with the previous pass's finding, so the same obstacle is logged once and
    // not at each pass.
    if (!found.empty() && found != leaseProblem_) {
        if (usable) {
            SPDLOG_WARN("PluginIPC: the capture lease {} was {}; replaced it", lease_.path().string(), found);
        }
    }
    leaseProblem_ = found;
    // Taken with exchange so that one claim forces the lease once. Repeating it at each pass would
    // make two claiming instances take it from each other without end.
    if (state_.claimRequested.exchange(false)) {
        lease_.acquire(leaseOwnerId_, host, audio, true);
    }
    const CaptureLease current = lease_.read();
    bool owner = false;
    // A free lease is taken and one's own is renewed by the same call, which writes a fresh stamp
    // each pass. A live lease of another instance skips all this, and owner stays false.
    if (!current.valid || current.ownerId == leaseOwnerId_) {
        if (usable && lease_.acquire(leaseOwnerId_, host, audio, false)) {
            lease_.refresh(leaseOwnerId_, host, audio);
            owner = true;
            leaseUnusable_ = false;
        } else if (!lease_.read().valid) {
            // Nobody holds it and it cannot be written (a folder in its place, an unwritable data
            // folder): capture without it rather than stay silent for good.
            owner = true;
            if (!leaseUnusable_) {
                SPDLOG_WARN(
                    "PluginIPC: the capture lease {} cannot be written{}; capturing without it (other "
                    "instances of this user may capture at the same time)",
                    lease_.path().string(), found.empty() ? std::string() : " (it is " + found + ")");
            }
            leaseUnusable_ = true;
        }
    }
    if (!owner) {
        // The ring and its slots are given up before the loss is published. Clearing
        // leaseUnusable_ lets a later failure to write the lease be logged again.
        leaseUnusable_ = false;
        const bool had = state_.ring.load() != nullptr;
        releaseView();
        if (had) {
            SPDLOG_INFO("PluginIPC: released SharedAudioBuffer (not capture owner)");
        }
    }
    state_.owner.store(owner);
    state_.ownedElsewhere.store(!owner);
    leaseHeldForCapture_ = owner;
    if (!owner) {
        std::lock_guard lock(state_.ownerHostLock);
        // The name comes from the look taken before acquire(). If another instance won in between,
        // current was still invalid and the name stays empty until the next pass reads the
        // winner's line.
        state_.ownerHost = current.valid ? current.host : std::string();
    }
}

} // namespace kestrelux::plugin
