/*
 * Records calls in one State under one mutex, so tests can drive reporting code from several
 * threads and then look at the result. Tags, user and attached files form a running scope that
 * captureEvent copies into each event, so later changes leave recorded events alone. setInitResult
 * and failAttachment only affect calls made after them.
 */
#include "base/log/RecordingBackend.h"

#include <algorithm>

namespace kestrelux::sentry {

void RecordingBackend::setInitResult(int rc) {
    std::lock_guard<std::mutex> lock(mutex_);
    initResult_ = rc;
}

void RecordingBackend::failAttachment(const std::filesystem::path& path) {
    std::lock_guard<std::mutex> lock(mutex_);
    failing_.push_back(path);
}

// Returns a copy made under the lock, so references into the result last only as long as that
// copy.
RecordingBackend::State RecordingBackend::state() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return state_;
}

int RecordingBackend::init(const Options& options) {
    std::lock_guard<std::mutex> lock(mutex_);
    state_.inits.push_back(options);
    state_.initialised = initResult_ == 0;
    return initResult_;
}

// Counts even without a successful init; the scope and the recorded events survive.
void RecordingBackend::close() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++state_.closes;
    state_.initialised = false;
}

void RecordingBackend::setTag(const std::string& key, const std::string& value) {
    std::lock_guard<std::mutex> lock(mutex_);
    state_.tags[key] = value;
}

void RecordingBackend::setUser(const std::string& id) {
    std::lock_guard<std::mutex> lock(mutex_);
    state_.user = id;
}

void RecordingBackend::captureEvent(const Event& event) {
    std::lock_guard<std::mutex> lock(mutex_);
    CapturedEvent captured{event, state_.tags, state_.user, {}};
    // Lists only files attached at this moment through attachFile; those passed in Options stay in
    // `inits`.
    for (const auto& [h, p] : state_.attached) {
        captured.attachments.push_back(p);
    }
    state_.events.push_back(std::move(captured));
}

void RecordingBackend::addBreadcrumb(const Breadcrumb& breadcrumb) {
    std::lock_guard<std::mutex> lock(mutex_);
    state_.breadcrumbs.push_back(breadcrumb);
}

// Handles start at 1 because 0 reports failure. Attaching one path twice gives two handles, each
// removed separately.
AttachmentHandle RecordingBackend::attachFile(const std::filesystem::path& path) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (std::find(failing_.begin(), failing_.end(), path) != failing_.end()) {
        return 0;
    }
    const AttachmentHandle h = nextHandle_++;
    state_.attached[h] = path;
    return h;
}

void RecordingBackend::removeAttachment(AttachmentHandle handle) {
    std::lock_guard<std::mutex> lock(mutex_);
    state_.attached.erase(handle);
}

void RecordingBackend::startSession() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++state_.sessionsStarted;
}

void RecordingBackend::endSession() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++state_.sessionsEnded;
}

} // namespace kestrelux::sentry
