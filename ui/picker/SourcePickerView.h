#pragma once
// The page "What to record": the system mix or chosen applications, and an input device recorded
// alone or mixed in. Shown by the plug-in editor and by the tray's panel. The view keeps a working
// copy of the choice, draws it as rows (the page plan of model/PickerModel.h) and reports every
// change through its hooks; the hosts store the choice and restart the capture.
//
// Everything runs on the message thread except the application scan, whose lists arrive in posted
// messages that do nothing once the view is gone.

#include "base/os/Env.h"
#include "core/apps/AudioApps.h"
#include "core/identity/SourceSelection.h"
#include "ui/picker/model/AppScan.h"
#include "ui/picker/model/PickerModel.h"

#include <functional>
#include <juce_gui_basics/juce_gui_basics.h>
#include <memory>
#include <string>
#include <vector>

namespace kestrelux::picker {

class SourcePickerView : public juce::Component, private juce::Timer {
public:
    using InputDevice = picker::InputDevice;
    using InputAccess = picker::InputAccess;
    using InputLive = picker::InputLive;

    class Row;
    class FoldRow;
    class SummaryBar;
    class StripHeader;
    class Segmented;
    class GroupHeader;
    class DevicePicker;
    class DeviceRow;
    class CheckOption;
    class LevelRow;
    class OffsetRow;
    class PermissionCard;
    class Page;
    class Note;

    SourcePickerView();
    ~SourcePickerView() override;

    // ---- input hooks (attachWinInputs) ----
    std::function<std::vector<InputDevice>()> listInputs;
    std::function<int()> inputAccess;
    std::function<void(std::function<void(bool)>)> requestInputAccess;
    std::function<void()> openInputPrivacySettings;
    juce::String permissionSubject{"Kestrelux"};
    juce::String sharedWith{"the plug-in"};
    bool echoAvailable = false;
    std::function<bool()> echoCancellationAvailable;
    std::function<void(bool)> setEchoCancellation;
    std::function<void(float)> setInputGain;
    bool offsetsEnabled = false;
    std::function<void(float)> setInputOffset;
    std::function<InputLive()> inputLive;

    // ---- host hooks ----
    std::function<void(std::vector<identity::ChosenApp>)> onChosenAppsChanged;
    std::function<void(bool)> onChooseAppsToggled;
    std::function<void(bool, std::string, std::string)> onInputChanged;
    std::function<void(bool)> onSystemAudioToggled;
    std::function<void()> onDone;

    // Lists the applications for the scan thread (default: listAudioApps on the process's audio
    // system). Set before `open`.
    void setAppLister(AppLister lister) { scanThread.setLister(std::move(lister)); }
    // Where the stored source selection is read (default: the process's environment).
    void setEnvironment(os::EnvLookup env) { env_ = std::move(env); }

    void open(bool chooseApps, const std::vector<identity::ChosenApp>& chosen, bool inputOn,
              const std::string& inputId, bool systemOn);
    void close();
    void setExcludedApps(std::vector<uint32_t> pids, juce::String reason);

    void paint(juce::Graphics& g) override;
    void resized() override;

    // ---- for the hosts' tests ----
    bool isInputOn() const { return inputOn; }
    bool isSystemOn() const { return systemOn; }
    bool isChooseAppsMode() const { return chooseAppsMode; }
    bool followsDefaultInput() const { return inputFollowsDefault; }
    const std::string& currentInputId() const { return inputId; }
    const std::vector<identity::ChosenApp>& currentChosenApps() const { return chosenApps; }
    const std::vector<apps::AudioApp>& currentScannedApps() const { return scannedApps; }
    const std::string& currentInputProblem() const { return inputProblem; }
    const picker::PagePlan& currentPlan() const { return plan_; }
    juce::Component& pageComponent();
    juce::Viewport& pageViewport() { return viewport; }
    const AppScanThread& appScan() const { return scanThread; }
    int rebuildCount() const { return rebuilds_; }
    juce::String summaryPlainText() const;
    juce::String captionPlainText() const { return captionLabel.getText(); }
    // The row whose component ID is `id` (an application's identity, or a fixed name such as
    // "segmented", "systemHeader", "inputHeader", "devicePicker", "levelRow", "note").
    juce::Component* findRow(const juce::String& id) const;

    // ---- actions, as the rows trigger them (public so tests can drive them directly) ----
    void setInputOn(bool on);
    void setSystemOn(bool on);
    void chooseSegment(int index);
    void setAppChosen(const apps::AudioApp& app, bool checked);
    void setAppGain(const std::string& identity, float gain);
    void selectInputDevice(const InputDevice& device);
    void applyAppList(std::vector<apps::AudioApp> list);
    void rebuildRows();
    void tick() { timerCallback(); }

private:
    void timerCallback() override;
    void updateSummaryText();
    void updateCaption();
    void updateInputLive();
    void askForAccess();
    void postRebuild();
    picker::PageState pageState() const;
    std::unique_ptr<juce::Component> makeRow(const picker::RowPlan& row);

    juce::Label titleLabel;
    juce::TextButton doneButton;
    std::unique_ptr<SummaryBar> summaryBar;
    // The caption starts with an information sign (U+24D8). The fonts of a plain Linux desktop lack
    // that character and JUCE draws no fallback, so the label draws the sign itself.
    struct InfoCaptionLabel : juce::Label {
        void paint(juce::Graphics& g) override;
    };
    InfoCaptionLabel captionLabel;
    juce::Viewport viewport;
    std::unique_ptr<Page> page;
    std::vector<std::unique_ptr<juce::Component>> rows;
    std::vector<Row*> appRows;
    std::vector<identity::ChosenApp> chosenApps;
    std::vector<identity::ChosenApp> rememberedApps;
    std::vector<apps::AudioApp> scannedApps;
    AppScanThread scanThread;
    bool otherAppsExpanded = false;
    bool deviceListExpanded = false;
    bool chooseAppsActive = false;
    bool chooseAppsMode = false;
    std::vector<InputDevice> inputDevices;
    int tickCount = 0;
    bool virtualDevicesExpanded = false;
    bool inputOn = false;
    bool systemOn = true;
    bool echoCancellationOn = false;
    float inputGain = 1.0f;
    float inputOffsetMs = 0.0f;
    float inputLevel = 0.0f;
    DevicePicker* devicePickerRow = nullptr;
    std::string inputProblem;
    bool inputFollowsDefault = false;
    std::string inputId;
    bool sliderDragging = false;
    int accessState = 0;
    std::vector<uint32_t> excludedPids;
    juce::String excludedReason;

    os::EnvLookup env_ = os::processEnv();
    picker::PagePlan plan_;
    int rebuilds_ = 0;
    bool livePresent_ = false; // the last live answer said the input is being recorded
    // Posted messages hold this; it points at the view until the view is destroyed.
    std::shared_ptr<SourcePickerView*> self_;
};

} // namespace kestrelux::picker
