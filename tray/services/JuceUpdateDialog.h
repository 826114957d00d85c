#pragma once
// The update dialogs as JUCE alert windows (asynchronous, on the message thread).

#include "tray/services/UpdateFramework.h"

namespace kestrelux::tray {

class JuceUpdateDialog final : public UpdateDialog {
public:
    void showUpToDate(const std::string& installedVersion) override;
    void offerUpdate(const FeedItem& item, std::function<void(bool install)> answer) override;
    void showError(const std::string& text) override;
    void showDownloaded(const std::filesystem::path& file) override;
};

} // namespace kestrelux::tray
