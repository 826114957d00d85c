#pragma once
// The update framework the tray's updater drives, and the dialogs it shows. The updater makes its
// calls in a fixed order (see SparkleUpdater); tests put a recording fake in its place.

#include "tray/services/UpdateFeed.h"

#include <filesystem>
#include <functional>
#include <string>

namespace kestrelux::tray {

class UpdateFramework {
public:
    using Callback = std::function<void()>;
    virtual ~UpdateFramework() = default;

    virtual void setAppcastUrl(const std::string& url) = 0;
    // False when the key is not a Base64 Ed25519 public key; the framework then verifies nothing
    // and refuses every user check and download.
    virtual bool setEdDsaPublicKey(const std::string& base64) = 0;
    virtual void setAppDetails(const std::string& company, const std::string& name,
                               const std::string& version) = 0;
    // The callbacks run on the framework's threads.
    virtual void setErrorCallback(Callback callback) = 0;
    virtual void setDidFindUpdateCallback(Callback callback) = 0;
    virtual void setDidNotFindUpdateCallback(Callback callback) = 0;
    virtual void setUpdateCancelledCallback(Callback callback) = 0;
    virtual void setAutomaticCheckForUpdates(bool enabled) = 0;
    virtual void init() = 0;
    // The user's check, with the framework's own dialogs. Message thread.
    virtual void checkUpdateWithUi() = 0;
    // Ends every check and download in flight and waits for them; no callback runs afterwards.
    virtual void cleanup() = 0;
};

// What the real framework shows. Every call comes on the message thread.
class UpdateDialog {
public:
    virtual ~UpdateDialog() = default;
    virtual void showUpToDate(const std::string& installedVersion) = 0;
    // A newer version: `answer(true)` downloads it, `answer(false)` cancels. `answer` may be called
    // later, on the message thread.
    virtual void offerUpdate(const FeedItem& item, std::function<void(bool install)> answer) = 0;
    virtual void showError(const std::string& text) = 0;
    // A verified download, moved to the user's Downloads folder: revealed, never run.
    virtual void showDownloaded(const std::filesystem::path& file) = 0;
};

} // namespace kestrelux::tray
