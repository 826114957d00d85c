/*
 * Shows the outcome of each update step as a JUCE alert window. The calls return at once and the
 * user's choice arrives later in a callback, so whatever a callback needs is captured by value.
 */
#include "tray/services/JuceUpdateDialog.h"

#include <juce_gui_basics/juce_gui_basics.h>

namespace kestrelux::tray {

namespace {
// A juce::String built directly from a char pointer expects plain ASCII, so text that may hold
// other characters is decoded here.
juce::String utf8(const std::string& text) {
    return juce::String::fromUTF8(text.data(), static_cast<int>(text.size()));
}
} // namespace

void JuceUpdateDialog::showUpToDate(const std::string& installedVersion) {
    juce::AlertWindow::showAsync(
        juce::MessageBoxOptions()
            .withIconType(juce::MessageBoxIconType::InfoIcon)
            .withTitle("Kestrelux is up to date")
            .withMessage("Kestrelux " + utf8(installedVersion) + " is the newest version.")
            .withButton("OK"),
        nullptr);
}

void JuceUpdateDialog::offerUpdate(const FeedItem& item, std::function<void(bool install)> answer) {
    juce::String message = "Kestrelux " + utf8(item.version) + " is available (installed: 1.3.2).";
    if (!item.notes.empty()) {
        // Long notes would make the window too tall. The cut counts characters after decoding, so
        // it cannot split a multi-byte one.
        message << "\n\n" << utf8(item.notes).substring(0, 2000);
    }
    // With two buttons JUCE reports 1 for the first and 0 for the last, so "Download" answers true
    // and "Later" answers false.
    juce::AlertWindow::showAsync(
        juce::MessageBoxOptions()
            .withIconType(juce::MessageBoxIconType::QuestionIcon)
            .withTitle(item.title.empty() ? juce::String("A new version of Kestrelux") : utf8(item.title))
            .withMessage(message)
            .withButton("Download")
            .withButton("Later"),
        juce::ModalCallbackFunction::create(
            [answer = std::move(answer)](int result) { answer(result == 1); }));
}

void JuceUpdateDialog::showError(const std::string& text) {
    juce::AlertWindow::showAsync(juce::MessageBoxOptions()
                                     .withIconType(juce::MessageBoxIconType::WarningIcon)
                                     .withTitle("Kestrelux update")
                                     .withMessage(utf8(text))
                                     .withButton("OK"),
                                 nullptr);
}

void JuceUpdateDialog::showDownloaded(const std::filesystem::path& file) {
    // The callback keeps its own copy of the file, as the path passed in may be gone when the
    // window closes. It ignores the result, so the folder is shown however the window was closed.
    const juce::File downloaded(utf8(file.string()));
    juce::AlertWindow::showAsync(
        juce::MessageBoxOptions()
            .withIconType(juce::MessageBoxIconType::InfoIcon)
            .withTitle("Update downloaded")
            .withMessage("The signed update was saved as " + downloaded.getFullPathName() +
                         ". Close Kestrelux, then install it from there.")
            .withButton("Show"),
        juce::ModalCallbackFunction::create([downloaded](int) { downloaded.revealToUser(); }));
}

} // namespace kestrelux::tray
