/*
 * Holds the picker's rules as plain functions over data: level and offset conversions, the texts
 * for sources and devices, the choice of an input device, and the page plan. planPage drives a
 * Planner that keeps a running y and appends rows and cards to a PagePlan, so the order of calls
 * is the order on the page. App and device rows carry an index into the plan's own lists, not into
 * those of PageState, because merging, grouping and the added default entry change the positions.
 * No state is kept between calls.
 */
#include "ui/picker/model/PickerModel.h"

#include "base/words/Words.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace kestrelux::picker {

namespace {

constexpr const char* kMinus = "\xe2\x88\x92"; // U+2212
constexpr const char* kDot = "  \xc2\xb7  ";   // two spaces, U+00B7, two spaces

// The identity stands in for a missing name, so that a chosen app can still be told apart.
std::string displayName(const identity::ChosenApp& app) {
    return app.name.empty() ? app.identity : app.name;
}

bool contains(const std::vector<uint32_t>& pids, uint32_t pid) {
    return std::find(pids.begin(), pids.end(), pid) != pids.end();
}

bool isChosen(const std::vector<identity::ChosenApp>& chosen, const std::string& identity) {
    return std::any_of(chosen.begin(), chosen.end(),
                       [&](const identity::ChosenApp& c) { return c.identity == identity; });
}

} // namespace

// The slider covers 60 dB: position 1 gives gain 1, 0.5 gives -30 dB or about 0.0316, and 0 gives
// true silence rather than -60 dB. The negated test sends NaN to silence too.
float levelFromPosition(float p) {
    if (!(p > 0.0f)) {
        return 0.0f;
    }
    return std::pow(10.0f, (1.0f - std::min(p, 1.0f)) * -60.0f / 20.0f);
}

// The inverse of levelFromPosition: 0.0316 returns to about 0.5. Gains below -60 dB, such as
// 0.0005, clamp to position 0, so they do not survive a round trip.
float positionFromLevel(float g) {
    if (!(g > 0.0f)) {
        return 0.0f;
    }
    const float p = 20.0f * std::log10(std::max(g, 0.000001f)) / 60.0f + 1.0f;
    return std::clamp(p, 0.0f, 1.0f);
}

std::string levelLabel(float g) {
    if (g >= 0.9995f) {
        return {};
    }
    if (!(g > 0.0f)) {
        return std::string(kMinus) + "\xe2\x88\x9e dB"; // −∞ dB
    }
    char buf[32];
    std::snprintf(buf, sizeof(buf), "%.1f dB", -20.0 * std::log10(static_cast<double>(g)));
    return std::string(kMinus) + buf;
}

std::string levelRowLabel(float g) {
    const auto label = levelLabel(g);
    return label.empty() ? std::string("0.0 dB") : label;
}

std::string offsetLabel(float ms) {
    if (ms == 0.0f || !std::isfinite(ms)) {
        return "0 ms";
    }
    const long whole = static_cast<long>(ms); // truncated toward zero
    // to_string brings its own minus except for 0, so a negative offset under 1 ms gets one by
    // hand: -12.7 reads "-12 ms" and -0.4 reads "-0 ms".
    return (ms > 0.0f ? "+" : (whole == 0 ? "-" : "")) + std::to_string(whole) + " ms";
}

float offsetFromPosition(float p) {
    p = std::clamp(std::isfinite(p) ? p : 0.0f, 0.0f, 1.0f);
    // Maps 0..1 to -100..100 ms in whole steps, so 0.75 gives 50. Results of 1 ms either way snap
    // to 0, which makes the centre easier to hit: 0.505 gives 0.
    float ms = std::round((2.0f * p - 1.0f) * 100.0f);
    if (std::fabs(ms) <= 1.0f) {
        ms = 0.0f;
    }
    return ms;
}

std::string khzText(double rateHz) {
    char buf[32];
    // %.6g drops trailing zeros: 44100 gives "44.1" and 48000 gives "48".
    std::snprintf(buf, sizeof(buf), "%.6g", rateHz / 1000.0);
    return buf;
}

// An unknown rate of 0 does not count. A Bluetooth device at 16000 or 24000 Hz does, one at 44100
// Hz does not.
bool isCallQuality(const InputDevice& d) {
    return d.bluetooth && d.sampleRate > 0.0 && d.sampleRate <= 24000.0;
}

std::string deviceDetailText(const InputDevice& d) {
    std::vector<std::string> parts;
    if (!d.kind.empty()) {
        parts.push_back(d.kind);
    }
    // Call quality takes the place of channel count and plain rate, as in "call quality (16 kHz)".
    // Otherwise the channels are named from 3 up, so a USB device with 4 channels at 48000 Hz
    // reads as USB, 4 inputs, 48 kHz.
    if (isCallQuality(d)) {
        parts.push_back("call quality (" + khzText(d.sampleRate) + " kHz)");
    } else {
        if (d.channels > 2) {
            parts.push_back(std::to_string(d.channels) + " inputs");
        }
        if (d.sampleRate > 0.0) {
            parts.push_back(khzText(d.sampleRate) + " kHz");
        }
    }
    std::string out;
    for (size_t i = 0; i < parts.size(); ++i) {
        out += (i ? kDot : "") + parts[i];
    }
    return out;
}

int segmentAt(float x, float width, int n) {
    const float inner = width - 24.0f;
    // A control of 24 px or less has no segment to press (the width per segment would be 0).
    if (n <= 0 || !(inner > 0.0f) || x < 12.0f || x >= width - 12.0f) {
        return -1;
    }
    // With a width of 224 and two segments each is 100 px wide: x = 111 falls in segment 0 and x =
    // 112 in segment 1. The clamp catches rounding at the right end.
    const int i = static_cast<int>(std::floor((x - 12.0f) / (inner / static_cast<float>(n))));
    return std::clamp(i, 0, n - 1);
}

std::string summaryOfChosenApps(const std::vector<identity::ChosenApp>& apps) {
    if (apps.empty()) {
        return "Choose apps";
    }
    if (apps.size() == 1) {
        return displayName(apps[0]);
    }
    if (apps.size() == 2) {
        return displayName(apps[0]) + ", " + displayName(apps[1]);
    }
    // The count leaves out the app already named: four apps read as the first "and 3 more".
    return displayName(apps[0]) + " and " + std::to_string(apps.size() - 1) + " more";
}

SourceSectionLook describeSourceSection(const SourceSectionState& s) {
    SourceSectionLook look;
    const std::string inputText = s.inputName.empty() ? "Default input" : s.inputName;
    const std::string appsText = s.chooseApps ? summaryOfChosenApps(s.apps) : "All apps";
    std::string main = appsText;
    if (s.inputUsed && s.inputMixed) {
        main = appsText + " + " + inputText;
    } else if (s.inputUsed) {
        // An input that is not mixed replaces the apps text, since it is the sole source then.
        main = inputText;
    }
    const bool lateApps = s.chooseApps && !s.unresolvedApps.empty();
    // For the text, locked comes before apps that are not running; for the tooltip below the order
    // is reversed. A locked row with such apps therefore says "locked" and explains the waiting
    // apps in its tooltip.
    if (s.locked) {
        look.text = main + " \xc2\xb7 locked";
        look.colour = kSectionGrey;
    } else if (lateApps) {
        look.text = s.unresolvedApps.size() == 1
                        ? s.unresolvedApps[0] + " isn't running"
                        : std::to_string(s.unresolvedApps.size()) + " chosen apps aren't running";
        look.colour = kSectionAmber;
    } else {
        look.text = main;
        // Grey when the text is the prompt "Choose apps" rather than a source, that is, with no
        // input used and no app chosen.
        look.colour = (!s.inputUsed && s.chooseApps && s.apps.empty()) ? kSectionGrey : kSectionText;
    }
    look.pointingHand = !s.locked;
    if (lateApps) {
        look.tooltip =
            "Started after the capture began, so it is not being recorded yet. It joins automatically "
            "when you stop live output or the current take.";
    } else {
        look.tooltip = s.locked ? "Locked while recording" : "Choose what Kestrelux captures";
    }
    return look;
}

std::vector<TextRun> summaryRuns(bool systemOn, bool inputOn, bool chooseAppsActive,
                                 const std::vector<identity::ChosenApp>& chosen,
                                 const std::string& inputName) {
    std::vector<TextRun> runs{{"Recording ", false}};
    const auto appsPart = [&] {
        if (!chooseAppsActive || chosen.empty()) {
            runs.push_back({"all apps", true});
            return;
        }
        runs.push_back({displayName(chosen[0]), true});
        // Two apps are joined by "and"; from three on the first two are named and the rest
        // counted, so three read "A, B and 1 more".
        if (chosen.size() == 2) {
            runs.push_back({" and ", false});
            runs.push_back({displayName(chosen[1]), true});
        } else if (chosen.size() > 2) {
            runs.push_back({", ", false});
            runs.push_back({displayName(chosen[1]), true});
            runs.push_back({" and " + std::to_string(chosen.size() - 2) + " more", false});
        }
    };
    if (systemOn && inputOn) {
        appsPart();
        runs.push_back({" and ", false});
        runs.push_back({inputName, true});
        runs.push_back({", mixed into one track", false});
    } else if (systemOn) {
        appsPart();
    } else if (inputOn) {
        runs.push_back({inputName, true});
        runs.push_back({" on its own", false});
    }
    return runs;
}

const InputDevice* currentInputDevice(const std::vector<InputDevice>& devices, const std::string& inputId) {
    for (const auto& d : devices) {
        // An empty id means following the system default. An id that matches no device gives null,
        // not the default. The pointer leads into `devices` and lasts as long as that vector is
        // unchanged.
        if (inputId.empty() ? d.isDefault : d.id == inputId) {
            return &d;
        }
    }
    return nullptr;
}

std::string summaryInputName(const std::vector<InputDevice>& devices, const std::string& inputId) {
    const auto* d = currentInputDevice(devices, inputId);
    return d ? d->name : std::string("Default input");
}

std::string captionText(const std::string& sharedWith, bool chooseAppsMode, bool systemOn) {
    std::string text = "\xe2\x93\x98 Shared with " + sharedWith; // U+24D8
    if (chooseAppsMode && systemOn) {
        text += std::string(kDot) + "Levels change the recording, not what you hear";
    }
    return text;
}

InputDevice systemDefaultEntry(const std::vector<InputDevice>& devices) {
    // The id is left unset, as this entry stands for following the default and not for a fixed
    // device. The Bluetooth mark comes from the device that is the default now.
    InputDevice e;
    e.name = "System default";
    e.isDefault = true;
    const auto it =
        std::find_if(devices.begin(), devices.end(), [](const InputDevice& d) { return d.isDefault; });
    if (it != devices.end()) {
        e.kind = "Now " + it->name + ", follows " + words::defaultDeviceOwner();
        e.bluetooth = it->bluetooth;
    } else {
        e.kind = std::string("Follows ") + words::defaultDeviceOwner();
    }
    return e;
}

const InputDevice* deviceForSwitchOn(const std::vector<InputDevice>& devices, const std::string& inputId) {
    // Tries ever weaker matches: the current device, then one neither virtual nor Bluetooth, then
    // one not virtual, then the first. A list of a virtual, a Bluetooth and a USB device gives the
    // USB one when nothing is current. Null means the list is empty.
    if (const auto* d = currentInputDevice(devices, inputId)) {
        return d;
    }
    for (const auto& d : devices) {
        if (!d.isVirtual && !d.bluetooth) {
            return &d;
        }
    }
    for (const auto& d : devices) {
        if (!d.isVirtual) {
            return &d;
        }
    }
    return devices.empty() ? nullptr : &devices.front();
}

int problemNoteHeight(const std::string& text, int pageWidth) {
    // Estimates the wrapping from 7.2 px per character instead of measuring it. A page 500 px wide
    // gives 62 characters a line, so 130 bytes take 3 lines and 80 px. Bytes are counted, so text
    // beyond ASCII is taken as longer than it looks.
    const int c = std::max(30, static_cast<int>(static_cast<double>(pageWidth - 48) / 7.2));
    const int l =
        std::max(1, static_cast<int>((text.size() + static_cast<size_t>(c) - 1) / static_cast<size_t>(c)));
    return 20 * l + 20;
}

bool sameAppList(const std::vector<apps::AudioApp>& a, const std::vector<apps::AudioApp>& b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        // Position matters, so a reordered list counts as changed. A difference in pid alone does
        // not, and the scan thread then hands nothing on.
        if (a[i].identity != b[i].identity || a[i].name != b[i].name ||
            a[i].hasAudioSession != b[i].hasAudioSession) {
            return false;
        }
    }
    return true;
}

std::vector<apps::AudioApp> mergeDuplicateApps(const std::vector<apps::AudioApp>& apps) {
    std::vector<apps::AudioApp> out;
    for (const auto& app : apps) {
        auto it = std::find_if(out.begin(), out.end(),
                               [&](const apps::AudioApp& k) { return k.identity == app.identity; });
        if (it == out.end()) {
            out.push_back(app);
        } else if (app.hasAudioSession && !it->hasAudioSession) {
            *it = app;
        }
    }
    return out;
}

// ---- page plan ---------------------------------------------------------------------------------

namespace {

// Appends rows at y_, which after each row stands past its height and gap. It refers to the state
// and the plan without owning them, so both must outlive it. Strips cannot be nested, since top_
// remembers a single start.
class Planner {
public:
    // The floor of 100 keeps row widths positive after the indent is taken off both sides.
    Planner(const PageState& s, PagePlan& plan) : s_(s), plan_(plan), w_(std::max(100, s.rowWidth)) {}

    RowPlan& place(RowPlan row, int h, int gap, int indent) {
        row.x = indent;
        row.y = y_;
        row.width = w_ - 2 * indent;
        row.height = h;
        y_ += h + gap;
        plan_.rows.push_back(std::move(row));
        // The reference is good until the next row is placed, because the vector may then move its
        // elements.
        return plan_.rows.back();
    }
    void beginStrip() {
        top_ = y_;
        y_ += 4;
    }
    void endStrip() {
        y_ += 10;
        // The card is added when its rows are known, since its height is the distance covered
        // since beginStrip, with 4 px of padding above and 10 below.
        plan_.cards.push_back({0, top_, w_, y_ - top_});
        y_ += 12;
    }
    void advance(int dy) { y_ += dy; }
    int y() const { return y_; }
    int width() const { return w_; }

    void group(const std::string& title, int count, bool collapsible, bool expanded, GroupAction action) {
        RowPlan r;
        r.kind = RowKind::GroupHeader;
        r.title = title;
        r.count = count;
        r.flagA = collapsible;
        r.flagB = expanded;
        r.action = action;
        place(std::move(r), 30, 0, 0);
    }
    void note(const std::string& text, bool warning, int h, int gap) {
        RowPlan r;
        r.kind = RowKind::Note;
        r.title = text;
        r.flagA = warning;
        place(std::move(r), h, gap, 0);
    }
    void appRow(const apps::AudioApp& app, bool locked) {
        RowPlan r;
        r.kind = RowKind::AppRow;
        r.index = static_cast<int>(plan_.apps.size());
        plan_.apps.push_back(app);
        const auto chosen =
            std::find_if(s_.chosenApps.begin(), s_.chosenApps.end(),
                         [&](const identity::ChosenApp& c) { return c.identity == app.identity; });
        // A locked row belongs to the whole mix, so it ignores a stored choice and its gain and
        // shows 1.0.
        r.flagA = !locked && chosen != s_.chosenApps.end();
        r.value = chosen != s_.chosenApps.end() && !locked ? chosen->gain : 1.0f;
        r.flagB = locked;
        // A pid of 0 names no process, so it is not looked up among the excluded ones.
        if (app.pid != 0 && contains(s_.excludedPids, app.pid)) {
            r.note = s_.excludedReason;
        }
        place(std::move(r), 38, 0, 6);
    }
    // Adds a device to the plan's list; returns its index there.
    int keepDevice(const InputDevice& d) {
        plan_.devices.push_back(d);
        return static_cast<int>(plan_.devices.size()) - 1;
    }
    void deviceRow(const InputDevice& d, bool selected) {
        RowPlan r;
        r.kind = RowKind::DeviceRow;
        r.index = static_cast<int>(plan_.devices.size());
        plan_.devices.push_back(d);
        r.flagA = selected;
        place(std::move(r), 50, 0, 0);
    }

private:
    const PageState& s_;
    PagePlan& plan_;
    int w_;
    int y_ = 0;
    int top_ = 0;
};

// The system-audio strip's header row.
void planSystemHeader(Planner& p, const PageState& s) {
    RowPlan h;
    h.kind = RowKind::StripHeader;
    h.title = "System audio";
    h.subtitle = s.systemOn ? words::whatPlaysHere() : "Off";
    h.flagA = s.systemOn;
    h.flagB = s.inputOn;
    h.flagC = s.hasInputs;
    p.place(std::move(h), 60, 0, 0);
}

// The three groups of the choose-apps list.
struct AppGroups {
    std::vector<apps::AudioApp> playing, idle, other;
};

// Sorts the scanned applications into the groups. A chosen app the scan no longer lists stays among
// the chosen ones under its remembered name.
AppGroups groupAppsForChoosing(const std::vector<apps::AudioApp>& candidates,
                               const std::vector<identity::ChosenApp>& chosenApps) {
    AppGroups g;
    for (const auto& app : candidates) {
        // A session is tested first, so a chosen app that plays goes to `playing`. Each candidate
        // lands in exactly one group.
        if (app.hasAudioSession) {
            g.playing.push_back(app);
        } else if (isChosen(chosenApps, app.identity)) {
            g.idle.push_back(app);
        } else {
            g.other.push_back(app);
        }
    }
    for (const auto& c : chosenApps) {
        const bool listed = std::any_of(candidates.begin(), candidates.end(),
                                        [&](const apps::AudioApp& a) { return a.identity == c.identity; });
        const bool placed = std::any_of(g.idle.begin(), g.idle.end(),
                                        [&](const apps::AudioApp& a) { return a.identity == c.identity; });
        if (!listed && !placed) {
            apps::AudioApp ph;
            ph.identity = c.identity;
            ph.name = displayName(c);
            g.idle.push_back(std::move(ph));
        }
    }
    return g;
}

// Choose-apps mode: playing, chosen-but-silent and other applications, each group when it has any.
void planChooseAppsList(Planner& p, const PageState& s, const std::vector<apps::AudioApp>& candidates) {
    const AppGroups g = groupAppsForChoosing(candidates, s.chosenApps);
    if (!g.playing.empty()) {
        p.group("Playing now", -1, false, true, GroupAction::None);
        for (const auto& app : g.playing) {
            p.appRow(app, false);
        }
    }
    if (!g.idle.empty()) {
        p.group("Chosen, not playing", -1, false, true, GroupAction::None);
        for (const auto& app : g.idle) {
            p.appRow(app, false);
        }
    }
    if (!g.other.empty()) {
        // As the sole group it cannot be collapsed and otherAppsExpanded is ignored; otherwise the
        // list could consist of one closed header.
        const bool collapsible = !g.playing.empty() || !g.idle.empty();
        const bool expanded = collapsible ? s.otherAppsExpanded : true;
        p.group("Other apps", static_cast<int>(g.other.size()), collapsible, expanded,
                GroupAction::OtherApps);
        if (expanded) {
            for (const auto& app : g.other) {
                p.appRow(app, false);
            }
        }
    }
    // Looks at the raw scan and not at the groups, so the note also appears below chosen apps that
    // are listed from memory.
    if (s.scannedApps.empty()) {
        p.note("Looking for apps...", false, 32, 0);
    }
}

// Whole-mix mode: the playing applications as locked rows, and what else the mix holds.
void planWholeMixList(Planner& p, const PageState& s, const std::vector<apps::AudioApp>& candidates) {
    std::vector<apps::AudioApp> playing;
    bool anyExcluded = false;
    for (const auto& app : candidates) {
        if (app.hasAudioSession) {
            playing.push_back(app);
            // One excluded app among those playing is enough to drop "all recorded" from the
            // header. The note below depends on excludedPids itself, whether or not such an app is
            // playing.
            anyExcluded = anyExcluded || (app.pid != 0 && contains(s.excludedPids, app.pid));
        }
    }
    if (!playing.empty()) {
        p.group(anyExcluded ? "Playing now" : "Playing now, all recorded", -1, false, true,
                GroupAction::None);
        for (const auto& app : playing) {
            p.appRow(app, true);
        }
    }
    p.note(s.excludedPids.empty()
               ? "Apps that start later are recorded too. Kestrelux itself never is."
               : "Apps that start later are recorded too. Kestrelux and your host never are.",
           false, isNarrow(s.viewWidth) ? 46 : 32, 0);
}

void planSystemStrip(Planner& p, const PageState& s) {
    p.beginStrip();
    planSystemHeader(p, s);
    if (s.systemOn) {
        RowPlan seg;
        seg.kind = RowKind::Segmented;
        // For this row `count` holds the selected segment: 1 for choosing apps, 0 for the whole
        // mix.
        seg.count = s.chooseAppsMode ? 1 : 0;
        p.place(std::move(seg), 40, 6, 0);

        // Merged before the mode is looked at, so that in both modes an app the scan lists twice
        // gets one row.
        const auto candidates = mergeDuplicateApps(s.scannedApps);
        if (s.chooseAppsMode) {
            planChooseAppsList(p, s, candidates);
        } else {
            planWholeMixList(p, s, candidates);
        }
    }
    p.endStrip();
}

// The input strip's header row.
void planInputHeader(Planner& p, const PageState& s) {
    RowPlan h;
    h.kind = RowKind::StripHeader;
    h.isInput = true;
    h.title = "Input";
    h.subtitle = s.inputOn ? "A microphone, interface or instrument" : "Off";
    h.flagA = s.inputOn;
    // False without access, and for an input that is off while no device exists. An input that is
    // already on keeps it true even with no device left.
    h.flagB = s.accessState == 0 && (s.inputOn || !s.inputDevices.empty());
    h.flagC = true;
    p.place(std::move(h), 60, 0, 0);
}

// The closed picker: it shows the system default when the input follows it, else the current device.
void planDevicePicker(Planner& p, const PageState& s, const InputDevice* current) {
    RowPlan picker;
    picker.kind = RowKind::DevicePicker;
    picker.flagA = s.deviceListExpanded;
    // When a fixed device is no longer connected, `current` is null and the row is placed without
    // one, so hasDevice has to be checked before index is used.
    if (s.inputFollowsDefault) {
        picker.hasDevice = true;
        picker.index = p.keepDevice(systemDefaultEntry(s.inputDevices));
    } else if (current) {
        picker.hasDevice = true;
        picker.index = p.keepDevice(*current);
    }
    p.place(std::move(picker), 54, 6, 0);
}

// The open device list: the system default, the devices, and the virtual ones (other than the
// current) held back in a group of their own.
void planDeviceList(Planner& p, const PageState& s, const InputDevice* current) {
    p.deviceRow(systemDefaultEntry(s.inputDevices), s.inputFollowsDefault);
    std::vector<const InputDevice*> heldBack;
    for (const auto& d : s.inputDevices) {
        const bool isCurrent = current && d.id == current->id;
        // A virtual device that is current stays in the main list, so the selection is visible
        // even with the group closed.
        if (d.isVirtual && !isCurrent) {
            heldBack.push_back(&d);
            continue;
        }
        // While the input follows the default, `current` is that default device. The first row is
        // the selected one then, and this test keeps a second from being marked.
        p.deviceRow(d, !s.inputFollowsDefault && isCurrent);
    }
    if (!heldBack.empty()) {
        p.group("Virtual devices", static_cast<int>(heldBack.size()), true, s.virtualDevicesExpanded,
                GroupAction::VirtualDevices);
        if (s.virtualDevicesExpanded) {
            for (const auto* d : heldBack) {
                p.deviceRow(*d, false);
            }
        }
    }
    p.advance(6);
}

// Warnings about the input: a Bluetooth headset's call quality, and the input's current problem.
void planInputNotes(Planner& p, const PageState& s, const InputDevice* current) {
    // Depends on the device being Bluetooth, not on its present rate, so the warning also shows
    // before the headset has switched. It covers a followed default too, since `current` resolves
    // to it.
    if (current && current->bluetooth) {
        p.note("While its mic records, a Bluetooth headset switches to call quality (sound up to about "
               "8 kHz), "
               "for the mic and for everything it plays. For full quality, use the PC's own microphone.",
               true, isNarrow(s.viewWidth) ? 96 : 74, 4);
    }
    if (!s.inputProblem.empty()) {
        p.note(s.inputProblem, true, problemNoteHeight(s.inputProblem, p.width()), 4);
    }
}

// Mixing the input with system audio: its level, its offset and echo removal, when available.
void planInputMixRows(Planner& p, const PageState& s) {
    RowPlan level;
    level.kind = RowKind::LevelRow;
    // A gain that is not finite becomes 1.0 before the clamp, which would let NaN through; 1.7 is
    // limited to 1.0.
    level.value = std::clamp(std::isfinite(s.inputGain) ? s.inputGain : 1.0f, 0.0f, 1.0f);
    p.place(std::move(level), 40, 2, 0);
    if (s.offsetsEnabled) {
        RowPlan offset;
        offset.kind = RowKind::OffsetRow;
        // The same guard with 0 ms as the fallback, and the range that offsetFromPosition can
        // give: 140 becomes 100.
        offset.value = std::clamp(std::isfinite(s.inputOffsetMs) ? s.inputOffsetMs : 0.0f, -100.0f, 100.0f);
        p.place(std::move(offset), 40, 2, 0);
    }
    if (s.echoAvailable) {
        RowPlan option;
        option.kind = RowKind::CheckOption;
        option.title = "Remove speaker sound";
        option.subtitle = "For when the input picks up your speakers";
        option.flagA = s.echoCancellationOn;
        p.place(std::move(option), 52, 0, 0);
    }
}

// The rows of a switched-on input with access and devices.
void planActiveInput(Planner& p, const PageState& s) {
    const InputDevice* current = currentInputDevice(s.inputDevices, s.inputId);
    planDevicePicker(p, s, current);
    if (s.deviceListExpanded) {
        planDeviceList(p, s, current);
    }
    planInputNotes(p, s, current);
    // Level, offset and echo removal concern the mix with system audio, so an input on its own has
    // none of these rows.
    if (s.systemOn) {
        planInputMixRows(p, s);
    }
}

// The input strip: a permission card without access, a note without devices, else the input's rows.
void planInputStrip(Planner& p, const PageState& s) {
    p.beginStrip();
    planInputHeader(p, s);
    // Access comes first: the card then replaces device rows and notes alike. The note about
    // missing inputs shows even while the input is off; with devices present, an input that is off
    // has its header alone.
    if (s.accessState != 0) {
        RowPlan card;
        card.kind = RowKind::PermissionCard;
        card.flagA = s.accessState == 2;
        p.place(std::move(card), isNarrow(s.viewWidth) ? 92 : 72, 4, 0);
    } else if (s.inputDevices.empty()) {
        p.note("No inputs found. Plug in a microphone or an audio interface and it appears here.", false, 46,
               0);
    } else if (s.inputOn) {
        planActiveInput(p, s);
    }
    p.endStrip();
}

} // namespace

PagePlan planPage(const PageState& s) {
    PagePlan plan;
    Planner p(s, plan);
    planSystemStrip(p, s);
    if (s.hasInputs) {
        planInputStrip(p, s);
    }
    // Includes the 12 px gap after the last card. With system audio off and no input strip, the
    // header of 60 gives a card of 74 and a page height of 86.
    plan.height = p.y();
    return plan;
}

} // namespace kestrelux::picker

namespace kestrelux::picker {
SliderTrack appRowTrack(float rowWidth) {
    const float right = rowWidth - 10.0f - 153.0f;
    const float width = std::min(right - 144.0f, 178.0f);
    // A row 400 px wide gives a track of 93 px at x = 144. Below 381 px fewer than 74 px would
    // remain, and the empty track returned tells the caller there is no room for a slider.
    if (!(width >= 74.0f)) {
        return {};
    }
    return {right - width, width};
}
SliderTrack sliderRowTrack(float rowWidth) {
    const float right = rowWidth - 16.0f - 153.0f;
    // Unlike appRowTrack this keeps a track of at least 74 px: a 300 px row gets one at x = 57, so
    // it starts further left than the 150 px otherwise held free.
    const float width = std::clamp(right - 150.0f, 74.0f, 178.0f);
    return {right - width, width};
}
} // namespace kestrelux::picker
