#pragma once
// What the source picker shows, without any drawing: the records its hooks exchange, the level and
// timing scales of its sliders, the texts of its summary row and summary bar, and the plan of its
// page (which rows exist, in which order, at which height). The JUCE view (ui/picker)
// turns a plan into components; the tests and the benchmark check the plan directly.

#include "core/apps/AudioApps.h"
#include "core/identity/SourceSelection.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kestrelux::picker {

struct InputDevice {
    std::string id; // empty only for the "System default" entry
    std::string name;
    std::string kind; // "Bluetooth", "USB", "Virtual", "Built-in"; a detail line for "System default"
    double sampleRate = 0.0;
    int channels = 0;
    bool isDefault = false; // the device the system records from by default
    bool isVirtual = false;
    bool bluetooth = false;
    bool operator==(const InputDevice&) const = default;
};

// 0 allowed, 1 not yet decided, 2 denied.
enum InputAccess : int { AccessAllowed = 0, AccessAsk = 1, AccessDenied = 2 };

struct InputLive {
    bool present = false; // the input is being recorded
    float level = 0.0f;   // 0..1
    std::string problem;  // empty when all is well
    bool operator==(const InputLive&) const = default;
};

// ---- level and timing scales -------------------------------------------------------------------

// A slider position 0..1 on a 60 dB scale as a linear gain: 0 is silence, 1 unity, 0.5 is -30 dB.
float levelFromPosition(float p);
float positionFromLevel(float g);
// "" at unity, "−∞" for silence, else "−6.0" (U+2212 and one decimal).
std::string levelLabel(float g);
// The level row's label: "0.0" at unity, else levelLabel.
std::string levelRowLabel(float g);
// "0 ms", "+12 ms", "-7 ms" (whole milliseconds, truncated).
std::string offsetLabel(float ms);
// The timing row's value from a slider position: round((2p - 1) * 100) with |ms| <= 1 as 0.
float offsetFromPosition(float p);
// Rates in kHz: "48", "44.1", "22.05".
std::string khzText(double rateHz);
// "USB  ·  4 inputs  ·  48 kHz"; "Bluetooth  ·  call quality (16 kHz)".
std::string deviceDetailText(const InputDevice& device);
// A Bluetooth device running at call quality (rate above 0, at most 24 kHz).
bool isCallQuality(const InputDevice& device);

// The segment under a press at `x` of a control `width` wide with `n` segments; -1 when the press
// lies outside the inset area or the control is too narrow to hold any segment.
int segmentAt(float x, float width, int n);

// ---- texts -------------------------------------------------------------------------------------

// "Choose apps", "Spotify", "Spotify, Discord", "Spotify and 3 more".
std::string summaryOfChosenApps(const std::vector<identity::ChosenApp>& apps);

inline constexpr uint32_t kSectionGrey = 0xff8e8e93;
inline constexpr uint32_t kSectionText = 0xffe0e0e0;
inline constexpr uint32_t kSectionAmber = 0xffd9a441;

struct SourceSectionState {
    bool chooseApps = false;
    bool locked = false;
    std::vector<identity::ChosenApp> apps;
    bool inputUsed = false;
    std::string inputName;
    bool inputMixed = false;
    std::vector<std::string> unresolvedApps;
};
struct SourceSectionLook {
    std::string text;
    uint32_t colour = kSectionGrey;
    std::string tooltip;
    bool pointingHand = true;
    bool operator==(const SourceSectionLook&) const = default;
};
SourceSectionLook describeSourceSection(const SourceSectionState& state);

// One piece of the summary paragraph: names are bold.
struct TextRun {
    std::string text;
    bool bold = false;
    bool operator==(const TextRun&) const = default;
};
// "Recording all apps", "Recording Spotify and Mic, mixed into one track", ...
std::vector<TextRun> summaryRuns(bool systemOn, bool inputOn, bool chooseAppsActive,
                                 const std::vector<identity::ChosenApp>& chosen,
                                 const std::string& inputName);
// The name the summary gives the input: the chosen device's name, else "Default input".
std::string summaryInputName(const std::vector<InputDevice>& devices, const std::string& inputId);
std::string captionText(const std::string& sharedWith, bool chooseAppsMode, bool systemOn);

// The "System default" entry of the device list.
InputDevice systemDefaultEntry(const std::vector<InputDevice>& devices);
// The current device: the entry with `inputId`, or the default one when the id is empty.
const InputDevice* currentInputDevice(const std::vector<InputDevice>& devices, const std::string& inputId);
// The device the input strip's switch turns on when it does not follow the default.
const InputDevice* deviceForSwitchOn(const std::vector<InputDevice>& devices, const std::string& inputId);

// Height of a warning note holding `text` on a page `pageWidth` wide.
int problemNoteHeight(const std::string& text, int pageWidth);

// ---- application lists -------------------------------------------------------------------------

// Equal for the scan thread: same length and, entry by entry, identity, name and playing flag.
bool sameAppList(const std::vector<apps::AudioApp>& a, const std::vector<apps::AudioApp>& b);
// One entry per identity: the first, replaced by a later one that plays while it does not.
std::vector<apps::AudioApp> mergeDuplicateApps(const std::vector<apps::AudioApp>& apps);

// ---- page plan ---------------------------------------------------------------------------------

enum class RowKind {
    StripHeader,
    Segmented,
    GroupHeader,
    AppRow,
    Note,
    PermissionCard,
    DevicePicker,
    DeviceRow,
    LevelRow,
    OffsetRow,
    CheckOption,
};

enum class GroupAction { None, OtherApps, VirtualDevices };

struct RowPlan {
    RowKind kind{};
    int x = 0, y = 0, width = 0, height = 0;
    std::string title;    // header title, note or option text
    std::string subtitle; // header subtitle, option hint
    bool flagA = false; // header: on; group: collapsible; note: warning; card: blocked; picker: open; device
                        // row / option: selected / checked; app row: checked
    bool flagB = false; // header: switch enabled; group: expanded; app row: locked
    bool flagC = false; // header: has switch; isInput for the header
    bool isInput = false;
    int count = -1;     // group count; segmented selection
    int index = -1;     // app row: index into `apps` of the plan; device rows: into `devices`
    float value = 0.0f; // app row level, level row gain, offset row ms
    std::string note;   // app row note
    GroupAction action = GroupAction::None;
    bool hasDevice = false; // device picker
};

struct PageState {
    int viewWidth = 0;      // the view's width (narrow below 520)
    int rowWidth = 100;     // the page's row width
    bool hasInputs = false; // listInputs is set
    bool systemOn = true;
    bool inputOn = false;
    bool chooseAppsMode = false;
    std::vector<identity::ChosenApp> chosenApps;
    std::vector<apps::AudioApp> scannedApps;
    std::vector<uint32_t> excludedPids;
    std::string excludedReason;
    bool otherAppsExpanded = false;
    bool deviceListExpanded = false;
    bool virtualDevicesExpanded = false;
    int accessState = 0;
    std::vector<InputDevice> inputDevices;
    std::string inputId;
    bool inputFollowsDefault = false;
    std::string inputProblem;
    float inputGain = 1.0f;
    float inputOffsetMs = 0.0f;
    bool offsetsEnabled = false;
    bool echoAvailable = false;
    bool echoCancellationOn = false;
};

struct PagePlan {
    std::vector<RowPlan> rows;
    std::vector<apps::AudioApp> apps; // the applications of the app rows (candidates and placeholders)
    std::vector<InputDevice> devices; // the devices of the picker and the device rows
    struct Card {
        int x, y, width, height;
    };
    std::vector<Card> cards;
    int height = 0; // the y after the last strip
};

PagePlan planPage(const PageState& state);

inline bool isNarrow(int viewWidth) {
    return viewWidth < 520;
}

} // namespace kestrelux::picker

namespace kestrelux::picker {
// Where a slider track lies in a row `width` wide (local coordinates); width 0 when the row has
// no room for one.
struct SliderTrack {
    float left = 0.0f;
    float width = 0.0f;
};
// An application row's level track (shown only when at least 74 px wide).
SliderTrack appRowTrack(float rowWidth);
// The level and timing rows' track, 74..178 px wide.
SliderTrack sliderRowTrack(float rowWidth);
} // namespace kestrelux::picker
