#pragma once
// What the crash-reporting wrapper asks of the crash-reporting library. The library itself is
// not available here: `FileReportBackend` stands in for it and writes every report as a JSON file
// into the database folder; tests install a `RecordingBackend`.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace kestrelux::sentry {

struct Options {
    std::string dsn;
    std::string release;
    std::filesystem::path databasePath;
    bool debug = false;
    std::filesystem::path handlerPath; // empty: the library's default
    bool autoSessionTracking = false;
    // Files that go with every report, crashes included.
    std::vector<std::filesystem::path> attachments;
};

struct ExceptionInfo {
    std::string type;
    std::string value;
};

struct Event {
    std::string level = "error";
    std::vector<ExceptionInfo> exceptions;
};

struct Breadcrumb {
    std::string type = "default";
    std::string category;
    std::string message;
};

// 0 stands for "not attached".
using AttachmentHandle = uint64_t;

class IBackend {
public:
    virtual ~IBackend() = default;
    // 0 on success.
    virtual int init(const Options& options) = 0;
    virtual void close() = 0;
    // Tags and the user apply to every later event of the process.
    virtual void setTag(const std::string& key, const std::string& value) = 0;
    virtual void setUser(const std::string& id) = 0;
    virtual void captureEvent(const Event& event) = 0;
    virtual void addBreadcrumb(const Breadcrumb& breadcrumb) = 0;
    virtual AttachmentHandle attachFile(const std::filesystem::path& path) = 0;
    virtual void removeAttachment(AttachmentHandle handle) = 0;
    virtual void startSession() = 0;
    virtual void endSession() = 0;
};

} // namespace kestrelux::sentry
