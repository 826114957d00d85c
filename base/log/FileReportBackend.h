#pragma once
// The crash-reporting library of this system: every report is a JSON file in the database folder
// ("<event id>.json": event, level, release, user, tags, breadcrumbs, the names of the attached
// files), and ended sessions are "session-<id>.json". While initialised it also handles the
// fatal signals: the handler writes a minimal fatal report prepared in advance (release, user,
// tags, attachments), then lets the signal end the process as before.

#include "base/log/SentryBackend.h"
#include "base/os/FatalSignals.h"

#include <deque>
#include <map>
#include <mutex>
#include <optional>

namespace kestrelux::sentry {

class FileReportBackend final : public IBackend {
public:
    static constexpr std::size_t kMaxBreadcrumbs = 100;

    FileReportBackend() = default;
    ~FileReportBackend() override;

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

    bool initialised() const;

    // init's failure codes.
    static constexpr int kFolderUnusable = 1;

private:
    struct StoredBreadcrumb {
        int64_t timeMs;
        Breadcrumb crumb;
    };
    struct Session {
        std::string id;
        int64_t startedMs = 0;
        int errors = 0;
    };

    // The members every report shares, as JSON text starting with a comma and ending with '}'.
    std::string scopeJson() const;
    void publishCrashTemplate();
    bool writeFile(const std::string& name, const std::string& text);

    mutable std::mutex mutex_;
    bool initialised_ = false;
    Options options_;
    std::map<std::string, std::string> tags_;
    std::optional<std::string> user_;
    std::deque<StoredBreadcrumb> breadcrumbs_;
    std::map<AttachmentHandle, std::filesystem::path> attached_;
    AttachmentHandle nextHandle_ = 1;
    std::optional<Session> session_;
    os::DirectoryHandle folder_;
};

// A new random report id: 32 lower-case hexadecimal digits.
std::string newReportId();

} // namespace kestrelux::sentry
