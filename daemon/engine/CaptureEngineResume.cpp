// A capture whose source failed because the audio server went away (or was started again) is built
// again: the server serves the same session and source once it is back, and the consumers never had
// to ask. Only a capture that cannot be built again within kResumeForMs ends with the notice. Any
// other source failure (a device gone, a stream broken while the server answers) ends the capture
// at once, with the notice.
#include "base/log/Log.h"
#include "daemon/engine/CaptureEngine.h"

namespace kestrelux::daemon {

std::optional<EngineNotice> CaptureEngine::resumeAfterSourceError(uint32_t error) {
    if (consumers_.empty() || audio_.statusMessage().empty()) {
        SPDLOG_ERROR("Capture source reported error {}, stopping", error);
        lastError_ = kTextSourceError;
        doStop();
        return EngineNotice{ipc::kNotificationDaemonEndedCapture, kTextSourceError};
    }
    Resume r;
    // Built for the first consumer with a host chain (its host stays excluded), else the first one.
    std::vector<uint32_t> chain = builderChain_;
    r.client = *consumers_.begin();
    for (const auto& [c, ch] : hostChains_) {
        if (!ch.empty() && consumers_.count(c)) {
            r.client = c;
            chain = ch;
            break;
        }
    }
    r.request = sameSessionRequest(chain, builderHostName_);
    r.request.chosenApps = chosenApps_;
    r.request.appPids = chosenPids_;
    for (const uint32_t pid : chosenPids_) {
        const auto it = gains_.find(pid);
        r.request.appGains.push_back(it == gains_.end() ? 1.0f : it->second);
    }
    r.request.inputMode = inputMode_;
    r.request.inputDeviceId = inputDeviceId_;
    r.request.mixInput = mixInput_;
    r.consumers = consumers_;
    r.hostChains = hostChains_;
    r.error = error;
    r.sinceMs = clock_.nowMs();
    r.nextTryMs = r.sinceMs;
    SPDLOG_WARN("Capture source reported error {}; the capture is built again for its {} consumer(s) as soon "
                "as the audio system serves it (for up to {} s)",
                error, r.consumers.size(), kResumeForMs / 1000);
    rebuilding_ = true; // the consumers' packet period is kept for the capture built again
    doStop();
    rebuilding_ = false;
    resume_ = std::move(r);
    return continueResume();
}

std::optional<EngineNotice> CaptureEngine::continueResume() {
    if (running_) {
        // A consumer asked for a capture meanwhile and has one: the others join it.
        for (const ClientHandle c : resume_->consumers) {
            consumers_.insert(c);
        }
        for (const auto& [c, chain] : resume_->hostChains) {
            hostChains_.emplace(c, chain);
        }
        SPDLOG_INFO("CaptureEngine: a capture runs again; the {} consumer(s) of the one whose source failed "
                    "are in it",
                    resume_->consumers.size());
        resume_.reset();
        applyPacketPeriod();
        return std::nullopt;
    }
    if (resume_->consumers.empty()) {
        SPDLOG_INFO("CaptureEngine: every consumer left while the capture waited to be built again");
        resume_.reset();
        return std::nullopt;
    }
    const int64_t now = clock_.nowMs();
    if (now < resume_->nextTryMs) {
        return std::nullopt;
    }
    if (buildAgain()) {
        SPDLOG_INFO("CaptureEngine: the capture runs again {} ms after its source failed ({} consumer(s))",
                    now - resume_->sinceMs, consumers_.size());
        resume_.reset();
        return std::nullopt;
    }
    if (now - resume_->sinceMs >= kResumeForMs) {
        SPDLOG_ERROR("Capture source reported error {} and the capture could not be built again within {} s, "
                     "stopping",
                     resume_->error, kResumeForMs / 1000);
        resume_.reset();
        lastError_ = kTextSourceError;
        return EngineNotice{ipc::kNotificationDaemonEndedCapture, kTextSourceError};
    }
    resume_->nextTryMs = now + kResumeRetryMs;
    return std::nullopt;
}

bool CaptureEngine::buildAgain() {
    if (resume_->consumers.count(resume_->client) == 0) {
        resume_->client = *resume_->consumers.begin();
    }
    rebuilding_ = true;
    const auto result = startCapture(resume_->client, resume_->request);
    rebuilding_ = false;
    if (result.status != 0) {
        if (running_) {
            doStop();
        }
        return false;
    }
    for (const ClientHandle c : resume_->consumers) {
        consumers_.insert(c);
    }
    for (const auto& [c, chain] : resume_->hostChains) {
        hostChains_.emplace(c, chain);
    }
    applyPacketPeriod();
    return true;
}

void CaptureEngine::forgetResumingConsumer(ClientHandle client) {
    if (resume_) {
        resume_->consumers.erase(client);
        resume_->hostChains.erase(client);
    }
}

} // namespace kestrelux::daemon
