#pragma once
// The tray's own update framework: the user's check reads the feed through kestrelux::http, offers
// the newest item in a dialog, downloads its enclosure into a private folder, checks the
// enclosure's detached Ed25519 signature against the release key and moves a verified file to the
// user's Downloads folder, where it is revealed. It never runs what it downloaded. Without a valid
// key it refuses every check: an update it cannot verify is never fetched.

#include "base/os/Env.h"
#include "tray/services/UpdateFramework.h"

#include <atomic>
#include <filesystem>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

namespace kestrelux::tray {

// The user's Downloads folder: XDG_DOWNLOAD_DIR of $XDG_CONFIG_HOME/user-dirs.dirs, else ~/Downloads.
std::filesystem::path downloadsFolder(const os::EnvLookup& env = os::processEnv());

class FeedUpdateFramework final : public UpdateFramework {
public:
    struct Folders {
        std::filesystem::path staging;   // private folder for downloads in progress
        std::filesystem::path downloads; // where a verified download is moved
    };
    // The default folders: "<data folder>/Updates" and the user's Downloads folder.
    static Folders defaultFolders();

    FeedUpdateFramework(std::shared_ptr<UpdateDialog> dialog, Folders folders = defaultFolders());
    ~FeedUpdateFramework() override;

    void setAppcastUrl(const std::string& url) override;
    bool setEdDsaPublicKey(const std::string& base64) override;
    void setAppDetails(const std::string& company, const std::string& name,
                       const std::string& version) override;
    void setErrorCallback(Callback callback) override { onError_ = std::move(callback); }
    void setDidFindUpdateCallback(Callback callback) override { onFound_ = std::move(callback); }
    void setDidNotFindUpdateCallback(Callback callback) override { onNotFound_ = std::move(callback); }
    void setUpdateCancelledCallback(Callback callback) override { onCancelled_ = std::move(callback); }
    void setAutomaticCheckForUpdates(bool) override {} // this framework never checks on its own
    void init() override;
    void checkUpdateWithUi() override;
    void cleanup() override;

    // The download step on its own (used by the dialog's answer): fetches `item`'s enclosure,
    // verifies it, and returns the file in the Downloads folder; empty with *error on failure, in
    // which case nothing of the download is kept.
    std::filesystem::path downloadAndVerify(const FeedItem& item, std::string* error);

private:
    void runCheck();
    void runDownload(FeedItem item);
    void launch(std::function<void()> body);
    void onMessageThread(std::function<void()> call);

    struct Alive {
        std::atomic<bool> stopping{false};
    };
    std::shared_ptr<UpdateDialog> dialog_;
    Folders folders_;
    std::string url_;
    std::string publicKey_; // 32 raw bytes; empty when none could be installed
    std::string installedVersion_ = kInstalledVersion;
    Callback onError_, onFound_, onNotFound_, onCancelled_;
    std::shared_ptr<Alive> alive_ = std::make_shared<Alive>();
    std::mutex threadsMutex_;
    std::list<std::thread> threads_;
};

} // namespace kestrelux::tray
