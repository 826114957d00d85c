#pragma once
// The tray's updater: configures the update framework, and around it runs a silent probe of the
// same feed at start and after every recording, caches the newest version for the menu and the
// panel, and publishes it to the plug-ins in the data folder's "available-update".

#include "tray/services/UpdateFramework.h"

#include <atomic>
#include <filesystem>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace kestrelux::tray {

class SparkleUpdater {
public:
    struct Config {
        std::string feedUrl;
        std::string publicKey; // Base64
        std::unique_ptr<UpdateFramework> framework;
        std::filesystem::path dataFolder; // where "available-update" lives
    };
    // The release configuration: the feed on the release host, the release key, the real framework
    // with JUCE dialogs, the per-user data folder.
    static Config releaseConfig();

    SparkleUpdater();
    explicit SparkleUpdater(Config config);
    // Stops the framework, cancels every probe's fetch and waits for the probe threads.
    ~SparkleUpdater();
    SparkleUpdater(const SparkleUpdater&) = delete;
    SparkleUpdater& operator=(const SparkleUpdater&) = delete;

    // Runs on the message thread when a probe found a newer version.
    std::function<void()> onUpdateFound;

    void checkUpdateWithUi();
    void setRecording(bool recording);
    bool updateFound() const;
    std::string latestVersion() const;
    std::string updateHeadline() const;
    // False when the release key could not be installed (user checks are then refused).
    bool keyInstalled() const { return keyInstalled_; }

    // The updater of this process, null when none.
    static SparkleUpdater* instance();

private:
    struct Shared;
    void startProbe();
    static void probe(const std::shared_ptr<Shared>& shared);

    std::atomic<bool> recording_{false};
    std::shared_ptr<Shared> shared_;
    std::unique_ptr<UpdateFramework> framework_;
    bool keyInstalled_ = false;
    std::mutex threadsMutex_;
    std::list<std::thread> threads_;
};

} // namespace kestrelux::tray
