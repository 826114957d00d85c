#include "daemon/DaemonService.h"

#include "base/log/Log.h"
#include "base/log/Logging.h"
#include "base/log/Sentry.h"
#include "base/os/Files.h"
#include "base/os/RuntimeDir.h"
#include "core/identity/DataFolder.h"
#include "core/identity/NamedObjects.h"
#include "core/identity/ObjectSecurity.h"
#include "core/ring/SharedAudioBuffer.h"
#include "core/ring/SharedMemory.h"
#include "daemon/DaemonReporting.h"
#include "daemon/engine/NoAudioSystem.h"
#include "daemon/engine/Notifications.h"
#include "platform/audio/select/AudioSelect.h"
#include "platform/audio/sim/SimAudioSystem.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace kestrelux::daemon {

namespace {
std::atomic<bool> g_run{true};

// Before logging exists, a failure is one line on standard error naming its cause.
DaemonService::StartResult failEarly(const std::string& why) {
    std::fprintf(stderr, "KestreluxDaemon: %s\n", why.c_str());
    return DaemonService::StartResult::Failed;
}
} // namespace

void DaemonService::requestStop() noexcept {
    g_run.store(false, std::memory_order_relaxed);
}
void DaemonService::resetRunFlag() noexcept {
    g_run.store(true, std::memory_order_relaxed);
}

DaemonService::DaemonService(DaemonOptions options)
    : options_(std::move(options)), clock_(*options_.clock),
      selectionFile_(identity::sourceSelectionFile(options_.env)) {}

DaemonService::~DaemonService() {
    releaseAll();
    endCrashReporting();
}

DaemonService::StartResult DaemonService::start() {
    // Before logging exists, a failure is one line on standard error naming its cause, and exit 1.
    // Only a daemon that already serves makes this one leave quietly (exit 0).
    os::StaleObjectResult staleLock;
    if (const auto ended = takeSingleInstanceLock(staleLock)) {
        return *ended;
    }
    startLogging(staleLock);
    if (!clearStaleRuntimeObjects()) {
        return abandonStart();
    }
    // Crash reporting and usage telemetry; failures are logged there and never end the daemon.
    crashReporting_ = startDaemonReporting(options_.env);
    if (!openRings()) {
        return abandonStart();
    }
    chooseAudioSystem();
    createCaptureEngine();
    createControlServer();
    if (!listen()) {
        return abandonStart();
    }
    if (!createQuitFlag()) {
        server_->stop();
        return abandonStart();
    }
    lastHeartbeatNs_ = clock_.nowNs();
    started_ = true;
    return StartResult::Ready;
}

DaemonService::StartResult DaemonService::abandonStart() {
    releaseAll();
    endCrashReporting();
    return StartResult::Failed;
}

std::optional<DaemonService::StartResult>
DaemonService::takeSingleInstanceLock(os::StaleObjectResult& staleLock) {
    // Nothing is logged here: a second daemon leaves quietly.
    const auto rt = os::ensureRuntimeDirectory(options_.env);
    if (!rt.ok) {
        return failEarly("runtime folder unusable: " + rt.message);
    }
    runtimeDir_ = rt.path;
    const auto lockPath = identity::lockFilePath(runtimeDir_, identity::kDaemonSingletonName);
    staleLock = os::clearStaleRuntimeObject(lockPath, os::RuntimeObjectKind::File);
    if (!staleLock.ok) {
        return failEarly("single-instance lock unusable: " + staleLock.message);
    }
    int lockError = 0;
    switch (singleton_.tryAcquire(lockPath, &lockError)) {
    case os::InstanceLock::Result::Acquired:
        break;
    case os::InstanceLock::Result::HeldElsewhere:
        return StartResult::AlreadyRunning;
    case os::InstanceLock::Result::Failed:
        return failEarly("cannot take the single-instance lock " + lockPath.string() + ": " +
                         std::strerror(lockError));
    }
    return std::nullopt;
}

void DaemonService::startLogging(const os::StaleObjectResult& staleLock) {
    if (options_.initLogging) {
        std::string why;
        if (!os::makePrivateFolder(identity::appDataDirectory(options_.env), &why)) {
            std::fprintf(stderr, "KestreluxDaemon: data folder: %s\n", why.c_str());
        }
        log::initLogging(identity::logDirectory(options_.env), log::kDaemonLogFile);
    }
    SPDLOG_INFO("KestreluxDaemon starting");
    if (staleLock.replaced) {
        SPDLOG_WARN("Runtime: replaced a stale single-instance lock ({})", staleLock.message);
    }
}

bool DaemonService::clearStaleRuntimeObjects() {
    // What an earlier daemon of this user left at our names in the wrong shape is replaced; what
    // another user put there stops us, since we cannot tell what it is for.
    const struct {
        const char* name;
        os::RuntimeObjectKind kind;
        std::size_t size;
    } objects[] = {
        {identity::kDeviceRingName, os::RuntimeObjectKind::File, ring::kRingSectionSize},
        {identity::kPluginRingName, os::RuntimeObjectKind::File, ring::kRingSectionSize},
        {identity::kDaemonQuitName, os::RuntimeObjectKind::File, os::SharedFlag::kFileSize},
        {identity::kControlSocketName, os::RuntimeObjectKind::Socket, 0},
    };
    for (const auto& o : objects) {
        const auto r =
            os::clearStaleRuntimeObject(identity::namedObjectPath(runtimeDir_, o.name), o.kind, o.size);
        if (!r.ok && r.foreign) {
            SPDLOG_ERROR("Runtime: {}", r.message);
            return false;
        }
        if (!r.ok) {
            // Ours but not replaceable (a folder): the object's own step fails and says so.
            SPDLOG_WARN("Runtime: {}", r.message);
        }
        if (r.replaced) {
            SPDLOG_WARN("Runtime: replaced a stale file of an earlier daemon ({})", r.message);
        }
    }
    return true;
}

void DaemonService::chooseAudioSystem() {
    // The audio system. Without one the daemon still serves the pipe; captures then fail with a
    // pipeline error that says why. PulseAudio without a server is kept: it reconnects by itself,
    // and until it does every capture is refused with its status message.
    if (options_.audioSystem) {
        audio_ = options_.audioSystem;
        SPDLOG_INFO("Audio: using the {} audio system given to the daemon", audio_->backendName());
    } else {
        auto audio = audio::audioSystemFromEnvironment(options_.env);
        if (audio.system && audio.answering) {
            SPDLOG_INFO("Audio: {}", audio.message);
        } else if (audio.system) {
            SPDLOG_WARN("Audio: {}", audio.message);
            SPDLOG_INFO("Audio: {} keeps looking for its server; captures start once it answers",
                        audio.system->backendName());
        } else {
            SPDLOG_WARN("Audio: {}", audio.message);
            noAudio_ = std::make_unique<NoAudioSystem>(audio.message, clock_);
        }
        ownedAudio_ = std::move(audio.system);
        audio_ = ownedAudio_.get();
    }
}

void DaemonService::createCaptureEngine() {
    engine_ = std::make_unique<CaptureEngine>(
        pluginRing_.data(), deviceRing_.valid() ? deviceRing_.data() : nullptr, audio_ ? *audio_ : *noAudio_,
        clock_, options_.env, processStateLookup(), processSnapshotLookup());
}

// The control server, its dispatcher and the handlers.
void DaemonService::createControlServer() {
    server_ = std::make_unique<ipc::NamedPipeServer>(
        identity::namedObjectPath(runtimeDir_, identity::kControlSocketName), clock_, options_.peerCheck);
    dispatcher_ = std::make_unique<ipc::MessageDispatcher<ClientHandle>>();
    handlers_ = std::make_unique<RequestHandlers>(*server_, *engine_, configured_, clock_, options_.env);
    server_->setMessageCallback(
        [this](ClientHandle c, uint32_t type, const uint8_t* p, uint32_t n, uint8_t* reply) {
            return dispatcher_->dispatch(c, type, p, n, reply);
        });
    server_->setDisconnectCallback([this](ClientHandle c) { handlers_->onPipeClientDisconnected(c); });
    handlers_->registerHandlers(*dispatcher_);
    // While the audio system does not answer, a capture is refused before anything is built.
    dispatcher_->registerHandler(
        ipc::MessageType::StartCapture, [this](ClientHandle c, const uint8_t* p, uint32_t n, uint8_t* reply) {
            if (const auto refusal = refusalWhileAudioIsAway()) {
                return ipc::writeFrame(reply, ipc::MessageType::StartCaptureReply, *refusal);
            }
            return handlers_->handleStartCapture(c, p, n, reply);
        });
}

bool DaemonService::listen() {
    int err = 0;
    if (!server_->start(&err)) {
        SPDLOG_ERROR("NamedPipeServer::start failed (gle={})", err);
        SPDLOG_ERROR("IPC: cannot listen on {}: {}", server_->socketPath().string(), std::strerror(err));
        return false;
    }
    SPDLOG_INFO("IPC listening on {}", server_->socketPath().string());
    return true;
}

// The quit flag, reset on creation so a "set" left by a dead daemon does not end this one.
bool DaemonService::createQuitFlag() {
    os::MappedFile::Error flagError;
    quitFlag_ =
        os::SharedFlag::create(identity::namedObjectPath(runtimeDir_, identity::kDaemonQuitName), &flagError);
    if (!quitFlag_) {
        SPDLOG_ERROR("Quit flag could not be created (gle={}): {}", flagError.code, flagError.message);
        return false;
    }
    return true;
}

bool DaemonService::openRings() {
    const identity::ObjectSecurity security(runtimeDir_, identity::OwnerTrust::current());

    // The device ring: optional; without it the virtual input device reads the plug-in ring.
    auto device = ring::openSharedMemory(security, identity::kDeviceRingName);
    if (device.ok()) {
        if (device.reopened) {
            SPDLOG_INFO("Device ring reopened (outlived the previous daemon; {} stream(s) open)",
                        device.streamCountFound);
        } else {
            SPDLOG_INFO("Device ring created ({} bytes, fixed {}Hz/{}ch)", ring::kRingSectionSize, 48000, 2);
        }
        deviceRing_ = std::move(device.mapping);
    } else {
        SPDLOG_WARN(
            "Device ring could not be created (gle={}); Kestrelux Input falls back to the plug-in ring and "
            "its format",
            device.error);
        SPDLOG_WARN("Device ring: {}", device.message);
    }

    // The plug-in ring: mandatory.
    auto plugin = ring::openSharedMemory(security, identity::kPluginRingName);
    if (!plugin.ok()) {
        SPDLOG_ERROR("openSharedMemory failed (gle={})", plugin.error);
        SPDLOG_ERROR("Plug-in ring: {}", plugin.message);
        return false;
    }
    if (plugin.reopened) {
        SPDLOG_INFO("SHM reopened (outlived the previous daemon; slot mask 0x{:x} kept)",
                    plugin.slotMaskFound & ~(1u << ring::kDriverSlot));
    }
    SPDLOG_INFO("SHM created ({} bytes) at {}", ring::kRingSectionSize, fmt::ptr(plugin.view()));
    pluginRing_ = std::move(plugin.mapping);
    return true;
}

bool DaemonService::runOnce() {
    if (!g_run.load(std::memory_order_relaxed)) {
        return false;
    }
    if (quitFlag_ && quitFlag_->isSet()) {
        SPDLOG_INFO("Quit event signaled");
        return false;
    }
    // Requests first; the poll is the loop's only wait.
    server_->poll(options_.pollTimeoutMs);
    applyDeferredSourceChange();
    watchSourceSelection();
    supervise();
    // A ring someone cut short is given back its size and header before the stream counts in it
    // are read (the poll above may have waited 200 ms).
    checkRings();
    wakeOrSleepForDevice();
    heartbeat();
    return !supplanted_;
}

void DaemonService::watchSourceSelection() {
    const auto& file = selectionFile_;
    const auto stamp = os::fileStamp(file);
    if (!stamp || stamp == selectionStamp_) {
        return; // missing, unreadable or unchanged: nothing to do, nothing to log
    }
    selectionStamp_ = stamp;
    auto selection = identity::loadSourceSelectionFrom(file);
    ++selectionReads_;
    if (selection.inputMix) {
        applyLiveInputSettings(selection);
    }
    lastSelection_ = std::move(selection);
}

void DaemonService::applyLiveInputSettings(const identity::SourceSelection& selection) {
    // The engine applies each setting to a running input mix and says whether it did.
    if (!(selection.inputGain == lastAppliedGain_)) {
        lastAppliedGain_ = selection.inputGain;
        if (engine_->setInputGain(selection.inputGain)) {
            const double db = selection.inputGain > 0 ? 20.0 * std::log10(selection.inputGain) : -120.0;
            SPDLOG_INFO("Input level now {:.1f} dB (live)", db);
        }
    }
    if (engine_->setInputOffsetMs(selection.inputOffsetMs)) {
        SPDLOG_INFO("Input moved {:+.1f} ms by the user's setting (live)", selection.inputOffsetMs);
    }
    if (engine_->setEchoCancellation(selection.inputEchoCancel)) {
        SPDLOG_INFO("Input: echo cancellation {} (live)", selection.inputEchoCancel ? "on" : "off");
    }
}

std::optional<ipc::StartCaptureReplyPayload> DaemonService::refusalWhileAudioIsAway() {
    const std::string why = audio_ ? audio_->statusMessage() : std::string();
    if (why.empty()) {
        lastAudioRefusal_.clear();
        return std::nullopt;
    }
    if (why != lastAudioRefusal_) { // once per reason, however often clients ask
        SPDLOG_WARN("StartCapture refused: {}", why);
        lastAudioRefusal_ = why;
    }
    ipc::StartCaptureReplyPayload r{};
    r.status = ipc::toU32(ipc::CaptureStatus::PipelineError);
    ipc::setFieldText(r.message, why);
    return r;
}

ProcessStateLookup DaemonService::processStateLookup() const {
    if (options_.processState) {
        return options_.processState;
    }
    // The simulated engine's processes exist only inside it: ask it, not the operating system.
    if (auto* sim = dynamic_cast<audio::sim::SimAudioSystem*>(audio_)) {
        return [sim](uint32_t pid) {
            for (const auto& p : sim->processes()) {
                if (p.pid == pid && pid != 0) {
                    return ProcessState::Running;
                }
            }
            return ProcessState::NotRunning;
        };
    }
    return processState;
}

ProcessSnapshot DaemonService::processSnapshotLookup() const {
    if (options_.processSnapshot) {
        return options_.processSnapshot;
    }
    if (auto* sim = dynamic_cast<audio::sim::SimAudioSystem*>(audio_)) {
        return [sim]() -> std::optional<std::vector<os::ProcessEntry>> {
            std::vector<os::ProcessEntry> out;
            for (const auto& p : sim->processes()) {
                out.push_back({p.pid, p.parentPid, p.executable});
            }
            return out;
        };
    }
    return processSnapshot;
}

void DaemonService::applyDeferredSourceChange() {
    if (!configured_.retargetPending || clock_.nowMs() < configured_.retargetDueMs) {
        return;
    }
    configured_.retargetPending = false;
    const auto source = configured_.snapshot();
    const InputMixSetting mix = readConfiguredInputMix(source.input, *engine_, options_.env);
    const std::string deviceId = source.input ? configuredInputDeviceId(options_.env) : mix.deviceId;
    if (engine_->isRunning() && engine_->retargetSource(source.chosenApps, source.pids, source.gains,
                                                        source.input, deviceId, mix.mix)) {
        // The capture ended instead of moving to the new source.
        broadcastCaptureState(*server_, false, true, 0, 0);
    }
    configured_.sourceChanged = true;
}

void DaemonService::supervise() {
    const auto notice = engine_->tick();
    if (!notice) {
        return;
    }
    ipc::FrameBuffer frame{};
    const auto size = makeDaemonNotification(frame.data(), notice->kind, notice->text);
    server_->broadcast(frame.data(), size);
    if (server_->clientCount() == 0) {
        postSystemNotification("Kestrelux", notice->text);
    }
}

uint32_t DaemonService::clampedStreamCount(uint32_t raw) {
    // A reader that decremented past zero leaves 0xFFFFFFFF: that is no stream, not four billion.
    const auto value = static_cast<int32_t>(raw);
    if (value <= 0) {
        return 0;
    }
    return static_cast<uint32_t>(std::min(value, kMaxDriverStreams));
}

void DaemonService::wakeOrSleepForDevice() {
    uint32_t total = clampedStreamCount(ring::SharedAudioBuffer::streamCount(pluginRing_.data()));
    if (deviceRing_.valid()) {
        total += clampedStreamCount(ring::SharedAudioBuffer::streamCount(deviceRing_.data()));
    }
    bool sourceChanged = false;
    if (configured_.sourceChanged && !configured_.retargetPending) {
        configured_.sourceChanged = false;
        sourceChanged = true;
    }
    const bool answering = audio_ != nullptr && audio_->statusMessage().empty();
    const bool running = engine_->isRunning();
    const bool served = engine_->hasConsumer(kernelConsumer);

    // A device whose streams are counted but which nothing captures for is owed a wake: its wake
    // failed (no audio server yet, another source running, the engine refused), or the capture that
    // served it ended. It is tried again when the audio system answers again or a capture ends, at
    // most once a second, so the virtual microphone is never left silent until every recording
    // stops and starts again.
    std::string retryReason;
    if (total == 0) {
        deviceWakeOwed_ = false;
        deviceWakeArmed_.clear();
    } else {
        if (previousStreamTotal_ > 0 && deviceWasServed_ && !served) {
            deviceWakeOwed_ = true; // its capture ended under it
        }
        if (deviceWakeOwed_ && answering && !audioAnswered_) {
            deviceWakeArmed_ = "the audio system answers again";
        } else if (deviceWakeOwed_ && engineWasRunning_ && !running) {
            deviceWakeArmed_ = "a capture ended";
        }
    }

    if (total > 0 && (previousStreamTotal_ == 0 || (sourceChanged && !served))) {
        wakeForDevice();
    } else if (total > 0 && !served && !deviceWakeArmed_.empty() &&
               clock_.nowMs() - lastDeviceWakeMs_ >= kDeviceWakeRetryMs) {
        SPDLOG_INFO("Kernel consumer wake: trying again ({})", deviceWakeArmed_);
        wakeForDevice();
    } else if (previousStreamTotal_ > 0 && total == 0 && served) {
        sleepForDevice();
    }
    previousStreamTotal_ = total;
    audioAnswered_ = answering;
    engineWasRunning_ = engine_->isRunning();
    deviceWasServed_ = engine_->hasConsumer(kernelConsumer);
}

void DaemonService::wakeForDevice() {
    const auto source = configured_.snapshot();
    const bool chosen = source.chosenApps && !source.input;
    const bool wasRunning = engine_->isRunning();
    const InputMixSetting mix = readConfiguredInputMix(source.input, *engine_, options_.env);
    const std::string deviceId = source.input ? configuredInputDeviceId(options_.env) : mix.deviceId;

    CaptureRequest request;
    request.sampleRate = kDeviceRate;
    request.channels = kDeviceChannels;
    request.bufferFrames = kDeviceBufferFrames;
    request.pace = ConsumerPace::Device;
    request.bitsPerSample = 32;
    request.format = dsp::SampleFormat::Float;
    request.hostName = "Kestrelux Input";
    request.chosenApps = chosen;
    request.appPids = source.pids;
    request.appGains = source.gains;
    request.inputMode = source.input;
    request.inputDeviceId = deviceId;
    request.mixInput = mix.mix;
    const auto refusal = refusalWhileAudioIsAway();
    const auto result = refusal ? *refusal : engine_->startCapture(kernelConsumer, request);
    lastDeviceWakeMs_ = clock_.nowMs();
    deviceWakeArmed_.clear();
    deviceWakeOwed_ = result.status != 0;

    const std::string mode = source.input ? "input" : chosen ? "chosen" : "system";
    reportKernelWake(result.status == 0, mode, source.pids.size(), chosen, clock_);
    if (result.status != 0 && chosen && !refusal) {
        ipc::FrameBuffer frame{};
        const auto size =
            makeSourceUnavailableNotification(frame.data(), static_cast<uint32_t>(source.pids.size()));
        server_->broadcast(frame.data(), size);
        SPDLOG_WARN(
            "Kernel consumer wake: configured source could not be honoured for the device; told the tray");
    }
    if (result.status != 0) {
        SPDLOG_WARN("Kernel consumer wake: startCapture failed (status={}, msg={})", result.status,
                    ipc::fieldText(result.message));
        if (wasRunning && !engine_->isRunning()) {
            broadcastCaptureState(*server_, false, true, 0, 0);
        }
        return;
    }
    SPDLOG_INFO("Kernel consumer wake: capture {} ({}, {} app(s), actualRate={}Hz {}ch)",
                wasRunning ? "joined" : "started", mode, source.pids.size(), result.sampleRate,
                result.channels);
    if (!wasRunning) {
        broadcastCaptureState(*server_, true, false, result.sampleRate, result.channels);
    }
}

void DaemonService::sleepForDevice() {
    const bool wasRunning = engine_->isRunning();
    const uint32_t status = engine_->stopCapture(kernelConsumer);
    if (status == 0 && wasRunning && !engine_->isRunning()) {
        SPDLOG_INFO("Kernel consumer sleep: capture stopped");
        broadcastCaptureState(*server_, false, true, 0, 0);
    }
}

void DaemonService::heartbeat() {
    const int64_t now = clock_.nowNs();
    if (now - lastHeartbeatNs_ < kHeartbeatIntervalNs) {
        return;
    }
    // Readers in other processes watch these counters to tell whether the daemon is alive.
    if (pluginRing_.valid()) {
        ring::SharedAudioBuffer::beatHeartbeat(pluginRing_.data());
    }
    if (deviceRing_.valid()) {
        ring::SharedAudioBuffer::beatHeartbeat(deviceRing_.data());
    }
    ++heartbeatCount_;
    lastHeartbeatNs_ = now;
    checkRuntimeObjects();
    reportDroppedStandardError();
    if (heartbeatCount_ % kHeartbeatLogEvery == 0) {
        SPDLOG_INFO("heartbeat={} clients={}", heartbeatCount_, server_->clientCount());
    }
}

void DaemonService::checkRuntimeObjects() {
    // The single-instance lock first: with its file gone, a second daemon would start beside us.
    const auto lockPath = identity::lockFilePath(runtimeDir_, identity::kDaemonSingletonName);
    if (singleton_.held() && !singleton_.fileIntact(lockPath)) {
        const auto stale = os::clearStaleRuntimeObject(lockPath, os::RuntimeObjectKind::File);
        os::InstanceLock again;
        int err = 0;
        const auto result = stale.ok ? again.tryAcquire(lockPath, &err) : os::InstanceLock::Result::Failed;
        if (result == os::InstanceLock::Result::Acquired) {
            singleton_ = std::move(again);
            SPDLOG_WARN("Runtime: the single-instance lock {} was removed or replaced; holding a new one",
                        lockPath.string());
            lockFailureLogged_ = false;
        } else if (result == os::InstanceLock::Result::HeldElsewhere) {
            // Another daemon started in the moment the lock was gone and now owns the folder: two
            // would fight over the socket and the rings, so this one leaves it to the newcomer.
            SPDLOG_ERROR(
                "Runtime: the single-instance lock {} was removed and another daemon took it; leaving "
                "the runtime folder to that daemon",
                lockPath.string());
            supplanted_ = true;
            return;
        } else if (!lockFailureLogged_) {
            lockFailureLogged_ = true;
            SPDLOG_ERROR(
                "Runtime: the single-instance lock {} was removed or replaced and cannot be taken again ({})",
                lockPath.string(), stale.ok ? std::string(std::strerror(err)) : stale.message);
        }
    }
    // The socket: when the folder was emptied under us, new clients would find nothing and a second
    // daemon would start beside us. Bind a new one (connected clients stay).
    if (server_ && !server_->socketFileIntact()) {
        const auto path = server_->socketPath();
        const auto stale = os::clearStaleRuntimeObject(path, os::RuntimeObjectKind::Socket);
        int err = 0;
        if (stale.ok && server_->start(&err)) {
            SPDLOG_WARN("Runtime: the control socket {} was removed or replaced; listening on a new one",
                        path.string());
            socketFailureLogged_ = false;
        } else if (!socketFailureLogged_) {
            socketFailureLogged_ = true;
            SPDLOG_ERROR(
                "Runtime: the control socket {} was removed or replaced and cannot be made again: {}",
                path.string(), stale.ok ? std::strerror(err) : stale.message);
        }
    }
    // The quit flag: without it the tray cannot ask us to leave.
    if (quitFlag_ && quitFlag_->pathState() != os::MappedFile::PathState::Intact) {
        const auto path = identity::namedObjectPath(runtimeDir_, identity::kDaemonQuitName);
        const auto stale =
            os::clearStaleRuntimeObject(path, os::RuntimeObjectKind::File, os::SharedFlag::kFileSize);
        os::MappedFile::Error error;
        auto flag = stale.ok ? os::SharedFlag::create(path, &error) : nullptr;
        if (flag) {
            quitFlag_ = std::move(flag);
            SPDLOG_WARN("Runtime: the quit flag {} was removed or replaced; made a new one", path.string());
        } else if (!quitFlagFailureLogged_) {
            quitFlagFailureLogged_ = true;
            SPDLOG_ERROR("Runtime: the quit flag {} cannot be made again: {}", path.string(),
                         stale.ok ? error.message : stale.message);
        }
    }
}

void DaemonService::checkRings() {
    checkRing(pluginRing_, pluginRingFormat_, "plug-in ring");
    checkRing(deviceRing_, deviceRingFormat_, "device ring");
}

void DaemonService::checkRing(os::MappedFile& ring, RingFormatMemo& memo, const char* what) {
    if (!ring.valid()) {
        return;
    }
    const auto state = ring.pathState();
    if (state == os::MappedFile::PathState::Replaced || state == os::MappedFile::PathState::Gone) {
        // Our mapping stays whole (the file lives on while mapped); readers can no longer find it.
        if (!memo.lostLogged) {
            memo.lostLogged = true;
            SPDLOG_WARN(
                "Runtime: the {} {} was removed or replaced; new readers cannot reach it until the daemon "
                "restarts",
                what, ring.path().string());
        }
        return;
    }
    // A ring cut short faults whoever touches it past its new end; the mapping guard gives the file
    // its size back at that access (in whichever process makes it), or detaches a mapping it could
    // not mend. Either way the cut pages come back as zeros: the header with them.
    // A repair since the last pass means the file was cut (and given back its size) meanwhile.
    const uint64_t repairs = ring.repairs();
    bool mended = repairs != memo.repairsSeen;
    memo.repairsSeen = repairs;
    if (state == os::MappedFile::PathState::Truncated || ring.detached()) {
        if (const int e = ring.restoreSize(); e != 0) {
            if (!memo.restoreFailureLogged) {
                memo.restoreFailureLogged = true;
                SPDLOG_ERROR("Runtime: the {} {} was truncated and cannot be restored: {}", what,
                             ring.path().string(), std::strerror(e));
            }
            return;
        }
        mended = true;
    }
    void* view = ring.data();
    const bool wiped = ring::SharedAudioBuffer::version(view) != ring::kRingVersion ||
                       (ring::SharedAudioBuffer::slotMask(view) & (1u << ring::kDriverSlot)) == 0;
    if (!mended && !wiped) {
        // Remember what the header announces, to give it back should someone cut the file.
        memo.sampleRate = std::atomic_ref<uint32_t>(ring::SharedAudioBuffer::header(view)->sampleRate)
                              .load(std::memory_order_acquire);
        memo.channels = std::atomic_ref<uint32_t>(ring::SharedAudioBuffer::header(view)->channels)
                            .load(std::memory_order_acquire);
        memo.streamCount = ring::SharedAudioBuffer::streamCount(view);
        memo.lostLogged = false;
        memo.restoreFailureLogged = false;
        return;
    }
    // A header readers accept again: version, the driver's slot, the format the capture announced
    // and the virtual device's streams, which are still running (they count themselves only once).
    ring::SharedAudioBuffer::resetForReopen(view);
    ring::SharedAudioBuffer::setFormat(view, memo.sampleRate, memo.channels);
    std::atomic_ref<uint32_t>(ring::SharedAudioBuffer::header(view)->streamCount)
        .store(memo.streamCount, std::memory_order_release);
    memo.restoreFailureLogged = false;
    SPDLOG_WARN("Runtime: the {} {} was truncated; restored its size and header ({} Hz, {} ch), {} device "
                "stream(s) kept; its readers start over",
                what, ring.path().string(), memo.sampleRate, memo.channels, memo.streamCount);
}

void DaemonService::reportDroppedStandardError() {
    const uint64_t dropped = log::standardErrorDroppedRecords();
    if (dropped > 0 && !stderrDropReported_) {
        stderrDropReported_ = true;
        SPDLOG_WARN(
            "Logging: standard error is not being read; records it cannot take are dropped there and kept "
            "in the log files ({} so far)",
            dropped);
    }
}

int DaemonService::shutdown() {
    if (!started_) {
        return 0;
    }
    started_ = false;
    quitFlag_.reset();
    server_->stop();
    if (engine_->isRunning()) {
        engine_->doStop();
    }
    stopDaemonTelemetryAndSession();
    if (const uint64_t dropped = log::standardErrorDroppedRecords(); dropped > 0) {
        SPDLOG_INFO("Logging: {} record(s) could not be written to standard error", dropped);
    }
    SPDLOG_INFO("KestreluxDaemon exited cleanly");
    releaseAll();
    endCrashReporting();
    spdlog::default_logger()->flush();
    return 0;
}

void DaemonService::endCrashReporting() {
    closeDaemonCrashReporting(crashReporting_);
    crashReporting_ = false;
}

void DaemonService::releaseAll() {
    quitFlag_.reset();
    if (server_) {
        server_->stop();
    }
    handlers_.reset();
    dispatcher_.reset();
    server_.reset();
    engine_.reset();
    ring::closeSharedMemory(pluginRing_);
    ring::closeSharedMemory(deviceRing_);
    audio_ = nullptr;
    ownedAudio_.reset();
    noAudio_.reset();
}

int DaemonService::run() {
    try {
        switch (start()) {
        case StartResult::AlreadyRunning:
            return 0;
        case StartResult::Failed:
            return 1;
        case StartResult::Ready:
            break;
        }
        while (runOnce()) {
        }
        return shutdown();
    } catch (const std::exception& e) {
        sentry::captureException("daemon::wWinMain", e.what());
        SPDLOG_ERROR("Daemon wWinMain: uncaught std::exception: {}", e.what());
    } catch (...) {
        sentry::captureException("daemon::wWinMain", "non-std exception");
        SPDLOG_ERROR("Daemon wWinMain: non-standard exception escaped");
    }
    endCrashReporting();
    return 1;
}

} // namespace kestrelux::daemon
