#pragma once
// The content of the tray's settings window ("Kestrelux Settings"): a sidebar with the pages
// "Recording", "Tray icon", "Behaviour" and "System", and on them every setting the user can change
// in the tray. The section stores nothing: each change goes out through a callback (forwarded by the
// panel to the application), and `update` shows the stored values again. Only "Uninstall
// Kestrelux..." is carried out here.

#include "tray/ui/KestreluxLookAndFeel.h"
#include "tray/ui/settings/ElevatedLauncher.h"
#include "tray/ui/settings/HotkeyCaptureButton.h"
#include "tray/ui/settings/Uninstaller.h"

#include <array>
#include <functional>
#include <juce_gui_basics/juce_gui_basics.h>
#include <memory>

namespace kestrelux::tray {

struct AppState;
class TrayAppServices;

class SettingsSection : public juce::Component {
public:
    static constexpr int kWidth = 480;
    static constexpr int kHeight = 340;
    static constexpr int kSidebarWidth = 140;
    static constexpr int kSidebarGroup = 24263;
    static constexpr int kStyleGroup = 24264;
    static constexpr juce::uint32 kDefaultIndicatorColour = 0xffe0655c;

    struct PaletteEntry {
        const char* name;
        juce::uint32 argb;
    };
    static constexpr std::array<PaletteEntry, 7> kPalette{{{"Soft red", 0xffe0655c},
                                                           {"Red", 0xffff3b30},
                                                           {"Amber", 0xffff9800},
                                                           {"Green", 0xff4caf50},
                                                           {"Blue", 0xff0a84ff},
                                                           {"Purple", 0xffc07be0},
                                                           {"Teal", 0xff2ec5c5}}};
    // The rates of the "Rec Rate" items, ids 1 to 9 ("Auto" is 0).
    static constexpr std::array<unsigned, 9> kRates{0,      44100,  48000,  88200, 96000,
                                                    176400, 192000, 352800, 384000};

    // A miniature of the tray icon while recording, in the chosen style and colour.
    class IconPreview : public juce::Component {
    public:
        int style = 0;
        juce::uint32 colour = kDefaultIndicatorColour;
        void paint(juce::Graphics& g) override;
    };

    // One colour of the indicator palette; a click anywhere on it chooses it.
    class ColourSwatch : public juce::Component {
    public:
        ColourSwatch(juce::uint32 argb) : colour(argb) {}
        juce::uint32 colour;
        bool selected = false;
        std::function<void()> onClick;
        void paint(juce::Graphics& g) override;
        void mouseEnter(const juce::MouseEvent&) override;
        void mouseUp(const juce::MouseEvent&) override;
    };

    // The sidebar's buttons: a rounded accent fill when on, a faint one on hover.
    class SidebarButtonLF : public KestreluxLookAndFeel {
    public:
        void drawButtonBackground(juce::Graphics& g, juce::Button& button, const juce::Colour& background,
                                  bool highlighted, bool down) override;
        void drawButtonText(juce::Graphics& g, juce::TextButton& button, bool highlighted,
                            bool down) override;
    };

    SettingsSection();
    ~SettingsSection() override;

    std::function<void(int)> onHeightChanged;
    std::function<void(unsigned)> onSampleRateChanged;
    std::function<void(int)> onBitDepthChanged;
    std::function<void(const juce::File&)> onRecordingFolderChanged;
    std::function<void()> onExportLogs;
    std::function<void(bool)> onOverlayToggled;
    std::function<void(int)> onIndicatorStyleChanged;
    std::function<void(unsigned)> onIndicatorColourChanged;
    std::function<void(const juce::String&)> onDaemonModeChanged;
    std::function<void(unsigned modifiers, int key)> onHotkeyChanged;
    std::function<void(bool)> onHotkeyCaptureActive;

    // Shows the stored values; raises no callback. The caller holds AppState::lock.
    void update(const AppState& state);
    void selectPage(int page);
    int getCurrentPage() const { return currentPage; }
    int getPreferredHeight() const { return kHeight; }

    void paint(juce::Graphics& g) override;
    void resized() override;

    // "Uninstall Kestrelux...": asks, reads the command from the machine registry and runs it
    // elevated. The application quits once the removal ran; a dismissed password prompt leaves it
    // running and says nothing; a removal that failed, or an elevation that could not be had (no
    // pkexec, no authentication agent), says so, the latter with the terminal command that works.
    void runUninstaller();
    // The text shown when the uninstaller ran but failed with `exitCode`.
    static juce::String uninstallFailedText(int exitCode);

    // What the uninstaller needs of the application: the prompts (default: JUCE alert windows), the
    // elevated start (default: pkexec) and the quit (none: the application stays).
    void setUninstallServices(TrayAppServices* services, UninstallPrompts* prompts = nullptr,
                              ElevatedLauncher* launcher = nullptr);
    // Where the machine registry is read from (default: the machine store of the environment).
    void setMachineRegistrySource(std::function<os::RegistryStore()> source) {
        machineRegistry = std::move(source);
    }

    // The folder chooser: opens in `startIn` (the recording folder last shown by `update`; a default
    // File before that) and calls back with the chosen item, or a default File when cancelled. The
    // default is JUCE's asynchronous chooser titled "Select recording folder".
    using FolderChooser =
        std::function<void(const juce::File& startIn, std::function<void(const juce::File&)>)>;
    void setFolderChooser(FolderChooser chooser) { folderChooser = std::move(chooser); }

    // The shortened folder text the "Folder" row shows for `fullPath` (home already replaced by "~").
    static juce::String shortenFolderText(const juce::String& text);
    // The rate in kHz as the hint shows it: 44100 -> "44.1", 48000 -> "48".
    static juce::String kiloHertz(unsigned rate);

    // The controls, for tests and for the panel's layout checks.
    juce::TextButton& sidebarButton(int page) { return *sidebarButtons[static_cast<size_t>(page)]; }
    juce::ComboBox& rateCombo() { return rateBox; }
    juce::ComboBox& bitDepthCombo() { return bitDepthBox; }
    juce::Label& rateHintLabel() { return rateHint; }
    juce::Label& folderPathLabel() { return folderPath; }
    juce::TextButton& changeFolderButton() { return changeButton; }
    IconPreview& iconPreview() { return preview; }
    juce::TextButton& fullIconButton() { return fullButton; }
    juce::TextButton& dotButton() { return dotStyleButton; }
    ColourSwatch& swatch(int i) { return *swatches[i]; }
    int swatchCount() const { return swatches.size(); }
    juce::ToggleButton& overlayToggle() { return overlaySwitch; }
    juce::ComboBox& daemonCombo() { return daemonBox; }
    HotkeyCaptureButton& hotkeyButton() { return captureButton; }
    juce::TextButton& resetButton() { return resetHotkey; }
    juce::TextButton& exportLogsButton() { return exportButton; }
    juce::TextButton& uninstallButton() { return uninstall; }
    int getIndicatorStyle() const { return indicatorStyle; }
    juce::uint32 getIndicatorColour() const { return indicatorColour; }

private:
    void setIndicator(int style, juce::uint32 colour);
    void updatePageVisibility();
    void chooseRecordingFolder();
    void continueUninstall();
    void finishUninstall(ElevatedOutcome outcome);
    static void styleSettingsComboBox(juce::ComboBox& box);
    juce::Label& addLabel(juce::Label& label, const juce::String& text);

    int currentPage = 0;
    SidebarButtonLF sidebarLook;
    std::array<std::unique_ptr<juce::TextButton>, 4> sidebarButtons;

    // Recording
    juce::Label rateLabel, rateHint, bitDepthLabel, folderLabel, folderPath;
    juce::ComboBox rateBox, bitDepthBox;
    juce::TextButton changeButton{"Change..."};

    // Tray icon
    IconPreview preview;
    juce::Label previewCaption;
    juce::TextButton fullButton{"Full icon"}, dotStyleButton{"Dot"};
    juce::OwnedArray<ColourSwatch> swatches;
    int indicatorStyle = 0;
    juce::uint32 indicatorColour = kDefaultIndicatorColour;

    // Behaviour
    juce::ToggleButton overlaySwitch{"Show floating overlay"};

    // System
    juce::Label daemonLabel, hotkeyLabel, hotkeyHelp;
    juce::ComboBox daemonBox;
    HotkeyCaptureButton captureButton;
    juce::TextButton resetHotkey{"Reset"}, exportButton{"Export Logs"}, uninstall{"Uninstall Kestrelux..."};

    TrayAppServices* services = nullptr;
    UninstallPrompts* prompts = nullptr;
    ElevatedLauncher* launcher = nullptr;
    AlertWindowUninstallPrompts defaultPrompts;
    ElevatedLauncher defaultLauncher;
    std::function<os::RegistryStore()> machineRegistry;
    FolderChooser folderChooser;
    juce::File recordingFolder; // the stored recording folder as `update` last saw it
};

} // namespace kestrelux::tray
