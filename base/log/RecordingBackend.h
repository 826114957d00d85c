#pragma once
// A crash-reporting library that only remembers what it was asked, for tests:
//
//   auto fake = std::make_shared<sentry::RecordingBackend>();
//   sentry::setBackend(fake);
//   ... code under test ...
//   EXPECT_EQ(fake->state().events.size(), 1u);

#include "base/log/SentryBackend.h"

#include <map>
#include <mutex>
#include <optional>

namespace kestrelux::sentry {

class RecordingBackend final : public IBackend {
public:
    struct CapturedEvent {
        Event event;
        // The scope as it was when the event was captured.
        std::map<std::string, std::string> tags;
        std::optional<std::string> user;
        std::vector<std::filesystem::path> attachments;
    };
    struct State {
        std::vector<Options> inits; // every init call, failed ones included
        int closes = 0;
        bool initialised = false;
        std::map<std::string, std::string> tags;
        std::optional<std::string> user;
        std::vector<CapturedEvent> events;
        std::vector<Breadcrumb> breadcrumbs;
        std::map<AttachmentHandle, std::filesystem::path> attached;
        int sessionsStarted = 0;
        int sessionsEnded = 0;
    };

    // What init returns (0 = success).
    void setInitResult(int rc);
    // Paths for which attachFile fails.
    void failAttachment(const std::filesystem::path& path);
    State state() const;

    int init(const Options& options) override;
    void close() override;
    void setTag(const std::string& key, const std::string& value) override;
    void setUser(const std::string& id) override;
    void captureEvent(const Event& event) override;
    void addBreadcrumb(const Breadcrumb& breadcrumb) override;
    AttachmentHandle attachFile(const std::filesystem::path& path) override;
    void removeAttachment(AttachmentHandle handle) override;
    void startSession() override;
    void endSession() override;

private:
    mutable std::mutex mutex_;
    State state_;
    int initResult_ = 0;
    std::vector<std::filesystem::path> failing_;
    AttachmentHandle nextHandle_ = 1;
};

} // namespace kestrelux::sentry
