#pragma once
// Crash reporting: the one way the programs talk to the crash-reporting library. One
// reference-counted initialisation per process, context tags, the anonymous user, release-health
// sessions, error events with attached log files, breadcrumbs and a terminate handler.
//
// The same namespace is the entry point for usage events ("funnel events"): they are logged and
// handed to the sink that usage telemetry registers; they never go to the crash-reporting service.
//
// Every function may be called from any thread. Strings are UTF-8.

#include "base/log/SentryBackend.h"
#include "base/os/Clock.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kestrelux::sentry {

inline constexpr const char* kDatabaseFolderName = "Sentry";
inline constexpr const char* kReleasePrefix = "kestrelux@";
// The library and its crash handler, looked for beside the module that holds this code.
inline constexpr const char* kLibraryFileName = "libsentry.so";
inline constexpr const char* kCrashHandlerFileName = "crashpad_handler";

// "kestrelux@" + version.
std::string releaseName(const std::string& version);

// Tags of a usage event, in the caller's order.
using Tags = std::vector<std::pair<std::string, std::string>>;
using FunnelEventSink = void (*)(const std::string& name, const Tags& tags);

// Reference-counted initialisation. The first call initialises the library with the database
// folder, the release (left unset when empty) and the attachments (files sent with every report,
// crashes included); later calls only count and return true, ignoring their arguments. False when
// the library failed to initialise; the count is then back at 0, so the next call tries again.
bool init(const std::filesystem::path& databaseFolder, const std::string& release,
          const std::vector<std::filesystem::path>& attachments);
// Call once per init that returned true. The last one shuts the library down and puts back the
// terminate handler that was in place before installTerminateHandler.
void close();
int initCount();

void setComponentInfo(const std::string& component, const std::string& version);
void setUserId(const std::string& id);
void setGlobalTag(const std::string& key, const std::string& value);
// Files attached to error events only (not to crashes); replaces the earlier list.
void setErrorEventAttachments(std::vector<std::filesystem::path> paths);
void beginSession();
void endSession();

// An error event of the type "MediaFilterError"; also sets the tag "error_code" ("0x%x"), which
// stays on every later event.
void captureError(const std::string& message, uint32_t code);
void captureException(const std::string& type, const std::string& message);
void addBreadcrumb(const std::string& category, const std::string& message);

// Makes the fatal-termination handler the process's terminate handler: it reports the exception
// in flight (if any) as a fatal event, shuts the library down and aborts.
void installTerminateHandler();

void captureFunnelEvent(const std::string& name, const Tags& tags);
void captureFunnelEvent(const std::string& name);
void setFunnelEventSink(FunnelEventSink sink);
// Passes the event on at most once per `intervalSeconds` for each (name, discriminator) pair,
// timed with `clock`.
void captureFunnelEventThrottled(const std::string& name, const Tags& tags, const std::string& discriminator,
                                 int64_t intervalSeconds,
                                 const os::IClock& clock = os::SteadyClock::instance());
// Attaches the error-only files while the event is passed on.
void captureFunnelEventWithAttachments(const std::string& name, const Tags& tags);

// The folder (with its trailing '/') of the module that holds this code.
std::optional<std::string> moduleDirectory();
// Loads the library from the module's folder unless it is loaded already; nothing happens when
// the folder is unknown or holds no library.
void preloadLibrary();
// The crash handler beside the module; the library's default when the folder is unknown.
void setCrashHandlerPath(Options& options);
// "os.name", "os.kernel", "os.version", "cpu.arch", "hw.ram_gb".
void setOsContextTags();

// The library behind the wrapper: by default a `FileReportBackend`. Tests install a recording
// fake; only while crash reporting is not initialised. nullptr restores the default.
void setBackend(std::shared_ptr<IBackend> backend);
std::shared_ptr<IBackend> backend();

namespace detail {
// "x86_64", "x86", "arm64", "arm", "ia64" or "unknown" for a kernel machine name.
std::string cpuArchTag(const std::string& machine);
// Whole gibibytes, rounded down.
std::string ramGbTag(uint64_t bytes);
// Back to the state of a fresh process: count, sink, throttle table, attachment list, backend.
void resetForTesting();
} // namespace detail

} // namespace kestrelux::sentry
