/*
 * Runs the update checks in two ways around one shared state block: the framework serves the
 * checks a user asks for, and background threads quietly fetch the same feed. A probe parses the
 * feed, compares its version with the installed one, then refreshes the cached texts and the file
 * in the data folder and, through the message thread, calls onUpdateFound. Callbacks and queued
 * messages hold the state block instead of the updater, so they may outlive it, and one shutdown
 * flag turns them into no-ops. The framework gets all its settings before init, and the first
 * probe starts last.
 */
#include "tray/services/SparkleUpdater.h"

#include "base/log/Log.h"
#include "base/os/Files.h"
#include "core/identity/DataFolder.h"
#include "core/telemetry/Http.h"
#include "tray/services/FeedUpdateFramework.h"
#include "tray/services/JuceUpdateDialog.h"

#include <cstdlib>
#include <juce_events/juce_events.h>

namespace kestrelux::tray {

namespace {
std::atomic<SparkleUpdater*> g_instance{nullptr};
} // namespace

// State used by the updater, the framework's callbacks and the probe threads. The mutex guards
// only the two cached strings. The feed address, folder and owner are written in the constructor
// before any probe starts and not changed afterwards, so they are read without a lock.
struct SparkleUpdater::Shared {
    std::atomic<bool> shuttingDown{false};
    std::atomic<bool> updateFound{false};
    std::mutex mutex;
    std::string cachedVersion;
    std::string cachedHeadline;
    std::string feedUrl;
    std::filesystem::path dataFolder;
    SparkleUpdater* owner = nullptr; // read on the message thread only, while not shutting down
};

SparkleUpdater::Config SparkleUpdater::releaseConfig() {
    Config config;
    config.feedUrl = feedUrlForHost(KX_UPDATE_FEED_HOST);
    // The feed's address is a setting, as the usage backend's host is (https anywhere, or http to
    // this machine, where the tests serve one).
    if (const char* url = std::getenv(kFeedUrlVariable); url && *url) {
        // A refused address leaves the default feed in place, and an empty variable counts as
        // unset.
        if (http::isAllowedUrl(url)) {
            config.feedUrl = url;
        } else {
            SPDLOG_WARN("WinSparkle: ignoring {}: not an https address (or http to this machine)",
                        kFeedUrlVariable);
        }
    }
    // The key is the build's own even when the feed address was overridden: the variable moves the
    // feed but cannot change which signatures are accepted.
    config.publicKey = KX_UPDATE_PUBLIC_KEY;
    config.framework = std::make_unique<FeedUpdateFramework>(std::make_shared<JuceUpdateDialog>());
    config.dataFolder = identity::appDataDirectory();
    return config;
}

SparkleUpdater* SparkleUpdater::instance() {
    return g_instance.load();
}

SparkleUpdater::SparkleUpdater() : SparkleUpdater(releaseConfig()) {}

SparkleUpdater::SparkleUpdater(Config config)
    : shared_(std::make_shared<Shared>()), framework_(std::move(config.framework)) {
    shared_->feedUrl = config.feedUrl;
    shared_->dataFolder = config.dataFolder;
    shared_->owner = this;
    auto& fw = *framework_;
    fw.setAppcastUrl(config.feedUrl);
    keyInstalled_ = fw.setEdDsaPublicKey(config.publicKey);
    if (config.publicKey.empty()) {
        // A build made without a release key (every build but a release's, and the distribution
        // package, which the package manager updates) has no update feed to trust: that is how it was
        // configured, not a fault.
        SPDLOG_INFO("WinSparkle: this build has no update key; update checks and downloads are off");
    } else if (!keyInstalled_) {
        SPDLOG_ERROR("WinSparkle: failed to install EdDSA public key (updates will not be verified); "
                     "update checks and downloads are refused");
    }
    fw.setAppDetails("Kestrelux", "Kestrelux", kInstalledVersion);
    SPDLOG_INFO("WinSparkle: app details set company='Kestrelux' name='Kestrelux' version='{}'",
                kInstalledVersion);
    // The callbacks capture this pointer and not the updater, so one that fires late finds valid
    // memory and sees shuttingDown.
    auto shared = shared_;
    fw.setErrorCallback([shared] {
        if (shared->shuttingDown) {
            return;
        }
        SPDLOG_ERROR(
            "WinSparkle: error reported by callback (signature failed, appcast parse error, or version "
            "comparison rejected). Trace via DebugView (Sysinternals) for full detail.");
    });
    fw.setDidFindUpdateCallback([shared] {
        if (shared->shuttingDown) {
            return;
        }
        shared->updateFound = true;
        SPDLOG_INFO("WinSparkle: did_find_update fired (a newer version is in the appcast).");
    });
    fw.setDidNotFindUpdateCallback([shared] {
        if (shared->shuttingDown) {
            return;
        }
        shared->updateFound = false;
        SPDLOG_INFO("WinSparkle: did_not_find_update fired (appcast parsed OK, but no item is newer than the "
                    "installed version).");
    });
    fw.setUpdateCancelledCallback([shared] {
        if (shared->shuttingDown) {
            return;
        }
        SPDLOG_INFO("WinSparkle: update_cancelled fired.");
    });
    // Turned off because the probes at start and after each recording do the silent checking.
    fw.setAutomaticCheckForUpdates(false);
    fw.init();
    SPDLOG_INFO("WinSparkle: initialized (feed={})", config.feedUrl);
    // Set before the probe starts, because a found update is delivered only while this pointer
    // equals the state's owner.
    g_instance = this;
    startProbe();
}

SparkleUpdater::~SparkleUpdater() {
    std::list<std::thread> threads;
    {
        // The flag is raised under the same mutex startProbe takes. A concurrent startProbe has
        // therefore either put its thread in the list before the swap, and it is joined below, or
        // sees the flag and starts nothing. The joins happen after the lock is released.
        std::lock_guard lock(threadsMutex_);
        shared_->shuttingDown = true;
        threads.swap(threads_);
    }
    SparkleUpdater* self = this;
    // Clears the pointer only if it still names this updater; one constructed later keeps its
    // registration.
    g_instance.compare_exchange_strong(self, nullptr);
    framework_->cleanup();
    for (auto& t : threads) { // their fetches see shuttingDown and end within about a second
        if (t.joinable()) {
            t.join();
        }
    }
    SPDLOG_INFO("WinSparkle: cleanup done");
}

void SparkleUpdater::checkUpdateWithUi() {
    if (!keyInstalled_) {
        SPDLOG_ERROR("Update: check refused, the release key is not installed (nothing could be verified)");
    }
    // The framework refuses on its own without a key and tells the user why.
    framework_->checkUpdateWithUi();
}

void SparkleUpdater::setRecording(bool recording) {
    // The exchange yields the previous value, so only a change from recording to not recording
    // starts a probe; a repeated false does nothing.
    const bool was = recording_.exchange(recording);
    if (!recording && was) {
        SPDLOG_INFO("Recording stopped, running a safe-moment silent update probe");
        startProbe();
    }
}

bool SparkleUpdater::updateFound() const {
    return shared_->updateFound;
}

std::string SparkleUpdater::latestVersion() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->cachedVersion;
}

std::string SparkleUpdater::updateHeadline() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->cachedHeadline;
}

void SparkleUpdater::startProbe() {
    std::lock_guard lock(threadsMutex_);
    if (shared_->shuttingDown) {
        return;
    }
    auto shared = shared_;
    threads_.emplace_back([shared] {
        // An exception leaving a thread's function would terminate the process, so everything is
        // caught and logged here.
        try {
            probe(shared);
        } catch (const std::exception& e) {
            SPDLOG_ERROR("Update probe: {}", e.what());
        } catch (...) {
            SPDLOG_ERROR("Update probe: unknown exception");
        }
    });
}

void SparkleUpdater::probe(const std::shared_ptr<Shared>& shared) {
    if (shared->shuttingDown) {
        return;
    }
    http::Request request;
    request.url = shared->feedUrl;
    request.connectTimeoutMs = kFeedConnectTimeoutMs;
    request.timeoutMs = 30000;
    request.maxRedirects = kFeedMaxRedirects;
    request.maxBodyBytes = kMaxFeedBytes;
    // Lets the destructor cut a running fetch short; without it the join could wait for the full
    // 30-second timeout.
    request.cancelled = [shared] { return shared->shuttingDown.load(); };
    const http::Response response = http::perform(request);
    // A failed, non-2xx, cut-off or empty answer says nothing about versions, so the flag, the
    // cached texts and the file all keep what the last successful probe left.
    if (!response.error.empty() || response.status < 200 || response.status >= 300 || response.truncated ||
        response.body.empty()) {
        SPDLOG_INFO("Update probe: feed not read (status {} {}{})", response.status, response.error,
                    response.truncated ? "too large" : "");
        return;
    }
    const auto item = parseFeed(response.body);
    if (!item) {
        SPDLOG_INFO("Update probe: feed not understood, nothing changed");
        return;
    }
    const bool newer = isNewerVersion(kInstalledVersion, item->version);
    // Checked again since the fetch may have taken long; past this point results become visible
    // outside the probe.
    if (shared->shuttingDown) {
        return;
    }
    shared->updateFound = newer;
    {
        std::lock_guard lock(shared->mutex);
        // Both texts are emptied when the feed is not newer, so an offer from an earlier probe
        // does not linger.
        shared->cachedVersion = newer ? item->version : std::string();
        shared->cachedHeadline = newer ? item->headline : std::string();
    }
    const auto file = shared->dataFolder / kAvailableUpdateFileName;
    if (newer) {
        os::makePrivateFolder(shared->dataFolder);
        // Written atomically so that a reader does not meet half a version. The text has already
        // passed parseFeed's limits on length and characters.
        os::writeFileAtomically(file, item->version, nullptr, 0644);
    } else {
        // With 1.4.0 installed and 1.4.0 in the feed, a file left from the time before that update
        // is removed here. The error code keeps a failed removal from throwing.
        std::error_code ec;
        std::filesystem::remove(file, ec);
    }
    SPDLOG_INFO("Update probe: installed={} appcast={} -> {}", kInstalledVersion, item->version,
                newer ? "update available" : "up to date");
    if (newer) {
        juce::MessageManager::callAsync([shared] {
            // The flag is tested first, so owner is not dereferenced once the destructor has
            // begun. The message may still be queued at that time, which is why it captures the
            // state block.
            if (shared->shuttingDown || g_instance.load() != shared->owner) {
                return;
            }
            if (shared->owner->onUpdateFound) {
                shared->owner->onUpdateFound();
            }
        });
    }
}

} // namespace kestrelux::tray
