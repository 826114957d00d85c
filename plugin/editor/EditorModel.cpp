#include "plugin/editor/EditorModel.h"

#include "base/os/Files.h"
#include "base/words/Words.h"
#include "plugin/editor/SiteSettings.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <system_error>

namespace kestrelux::plugin::editor {

namespace {

const char* const kDot = "\xc2\xb7";       // ·
const char* const kArrow = "\xe2\x86\x92"; // →

std::string lower(std::string s) {
    for (char& c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

bool contains(const std::string& hay, const std::string& needle) {
    return hay.find(needle) != std::string::npos;
}

} // namespace

StatusView statusView(const StatusInput& in) {
    StatusView v;
    if (in.capturing) {
        v = {"Capturing", kDotGreen, 0xff9a9a9e, {}};
    } else if (in.connected && in.hostPrepared) {
        v = {"Connected", kDotGrey, 0xff9a9a9e, {}};
    } else if (in.connected) {
        v = {"Waiting for " + in.host + "'s audio", kDotGrey, 0xff9a9a9e, {}};
    } else if (in.sandboxBlocked) {
        v = {"Blocked by host", kDotRed, 0xffe0e0e0, {}};
    } else {
        v = {"Daemon offline", kDotRed, 0xffe0e0e0, {}};
    }
    std::string format;
    if (in.connected) {
        const uint32_t rate = in.daemonRate != 0 ? in.daemonRate : in.rate;
        // The channel count is known once a capture runs; "0 ch" would read as a fault.
        if (rate != 0)
            format = rateKhz(rate) + " kHz";
        if (rate != 0 && in.channels != 0)
            format += std::string(" ") + kDot + " " + std::to_string(in.channels) + " ch";
    }
    v.text = v.word;
    if (!format.empty())
        v.text += std::string(" ") + kDot + " " + format;
    if (in.sandboxBlocked) {
        v.text = std::string("This host sandboxes plug-ins ") + kDot + " use the Kestrelux app to record";
    } else if (in.connected && !in.hostPrepared) {
        v.text = v.word + " " + kDot + " restart " + in.host + " if this stays";
    }
    return v;
}

std::string rateKhz(uint32_t rate) {
    if (rate % 1000 == 0)
        return std::to_string(rate / 1000);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f", rate / 1000.0);
    return buf;
}

RateLine rateLine(bool connected, uint32_t daemonRate, uint32_t rate, double hostRate, int mode,
                  bool nativeRate) {
    uint32_t capture = daemonRate != 0 ? daemonRate : rate;
    uint32_t ring = rate != 0 ? rate : capture;
    if (!connected)
        capture = ring = 0;
    uint32_t host = hostRate > 0 ? static_cast<uint32_t>(std::lround(hostRate)) : 0;
    if (mode == 0 && nativeRate && ring != 0)
        host = ring;
    if (capture == 0 || host == 0)
        return {};
    const bool converting = capture != host || ring != capture;
    const std::string arrow = std::string(" ") + kArrow + " ";
    if (converting) {
        if (ring != capture && ring != host)
            return {"Sample rate: converting " + rateKhz(capture) + arrow + rateKhz(ring) + arrow +
                        rateKhz(host) + " kHz",
                    true};
        return {"Sample rate: converting " + rateKhz(capture) + arrow + rateKhz(host) + " kHz", true};
    }
    if (mode == 1)
        return {"Sample rate: " + rateKhz(host) + " kHz, no conversion, kept in sync", false};
    return {"Sample rate: " + rateKhz(host) + " kHz, no conversion", false};
}

std::string errorCodeText(uint32_t code) {
    switch (code) {
    case 2:
        return "Pipeline error";
    case 3:
        return "Invalid audio format";
    case 4:
        return "Already capturing";
    case 5:
        return "Not capturing";
    case 6:
        return "Internal error";
    case 7:
        return "Not owner of capture session";
    case 8:
        return "That capture source can't be recorded";
    default:
        break;
    }
    if (code > 8)
        return "Error (code " + std::to_string(code) + ")";
    return "Permission denied";
}

ErrorLine errorLine(uint32_t code, const std::string& text, bool pickerOpen, bool offlineRender, int mode,
                    const std::string& silentBecause) {
    if (code != 0)
        return {true, 0xffff7a70, text.empty() ? errorCodeText(code) : text};
    if (!pickerOpen && offlineRender && mode == 1)
        return {true, 0xff888888,
                "Not capturing: this render runs faster than real time, and live audio can't. Record it to a "
                "track "
                "first, then render."};
    if (!pickerOpen && mode == 1 && !silentBecause.empty())
        return {true, 0xff888888, "Nothing reaches the track: " + silentBecause + "."};
    return {};
}

bool SilenceWatch::step(uint32_t blocks, uint32_t delivered, int64_t nowMs) {
    if (!started_) {
        started_ = true;
        blocks_ = blocks;
        delivered_ = delivered;
        lastBlockMs_ = nowMs - kSilentForMs; // no block seen yet
        lastDeliveredMs_ = nowMs;            // nor a silence
        return false;
    }
    // A counter moved on when it grew, or when it was reset and counted again since.
    auto movedOn = [](uint32_t now, uint32_t before) { return now > before || (now < before && now > 0); };
    if (movedOn(blocks, blocks_))
        lastBlockMs_ = nowMs;
    if (movedOn(delivered, delivered_))
        lastDeliveredMs_ = nowMs;
    blocks_ = blocks;
    delivered_ = delivered;
    return nowMs - lastBlockMs_ < kSilentForMs && nowMs - lastDeliveredMs_ >= kSilentForMs;
}

void MeterState::step(const std::array<float, 4>& meters, int64_t nowMs) {
    for (size_t i = 0; i < 4; ++i)
        display[i] = meters[i] > display[i] ? meters[i] : display[i] * 0.93f;
    for (size_t s = 0; s < 2; ++s) {
        const float p = meters[s];
        if (p >= held[s]) {
            held[s] = p;
            heldSince[s] = nowMs;
        } else if (nowMs - heldSince[s] > 1000) {
            held[s] = std::max(held[s] * 0.93f, p);
        }
    }
    if (nowMs - readoutStamp >= 200) {
        readoutStamp = nowMs;
        readout = held;
    }
}

std::string readoutText(float level) {
    if (level > 0.0001f) {
        const double db = 20.0 * std::log10(level);
        if (db > -60.0) {
            char buf[32];
            std::snprintf(buf, sizeof buf, "%.1f dB", db);
            return buf;
        }
    }
    return "-inf dB";
}

float meterPosition(float db) {
    if (db <= -60.0f)
        return 0.0f;
    if (db >= 0.0f)
        return 1.0f;
    if (db <= -24.0f)
        return 0.3f * (db + 60.0f) / 36.0f;
    return 0.3f + 0.7f * (db + 24.0f) / 24.0f;
}

std::string latencyText(double sampleRate, int blockSize) {
    if (!(sampleRate > 0) || blockSize <= 0)
        return {};
    char buf[96];
    std::snprintf(buf, sizeof buf, "Latency: ~%.1fms (%d frames @ %dHz)", blockSize * 1000.0 / sampleRate,
                  blockSize, static_cast<int>(sampleRate));
    return buf;
}

namespace {
struct Tool {
    const char* name;
    uint32_t bit;
};
constexpr Tool kTools[] = {{"SoundSource", 1}, {"Audio Hijack", 2}, {"Piezo", 16},
                           {"Loopback", 4},    {"Airfoil", 32},     {"Farrago", 8}};
} // namespace

std::string excludedToolsText(uint32_t mask) {
    std::string names;
    for (const Tool& t : kTools) {
        if ((mask & t.bit) == 0)
            continue;
        if (!names.empty())
            names += ", ";
        names += t.name;
    }
    if (names.empty())
        names = "Rogue Amoeba tool";
    return names + " excluded";
}

// ---- Layout --------------------------------------------------------------------------------------

Rect Layout::at(const std::string& name) const {
    auto it = bounds.find(name);
    return it == bounds.end() ? Rect{} : it->second;
}

int fittedHeight(int contentHeight) {
    return std::clamp(contentHeight + 10, 300, 880);
}

namespace {

// The column: blocks take their height while the 1200 px budget lasts.
struct Column {
    int y = 0;
    int budgetEnd = 1200;
    int take(int h) {
        const int got = std::max(0, std::min(h, budgetEnd - y));
        const int top = y;
        y += got;
        lastHeight = got;
        return top;
    }
    void gap(int h) { take(h); }
    int lastHeight = 0;
};

int nonNeg(int v) {
    return std::max(v, 0);
}

void layoutSettingsRows(Layout& out, Column& col, int W, const std::vector<std::string>& rows) {
    out.separators.clear();
    const int top = col.y + 2;
    for (size_t i = 0; i < rows.size(); ++i) {
        const int rowTop = top + static_cast<int>(i) * 52;
        if (i > 0)
            out.separators.push_back({28, rowTop, nonNeg(W - 56), 1});
        if (rows[i] == "gain") {
            const int lw = std::min(nonNeg(W - 56), 46);
            out.bounds["gainLabel"] = {28, rowTop + 13, lw, 26};
            out.bounds["gainSlider"] = {28 + lw, rowTop + 13, nonNeg(W - 56 - lw), 26};
        } else {
            out.bounds[rows[i]] = {28, rowTop, nonNeg(W - 56), 52};
        }
    }
    const int h = 52 * static_cast<int>(rows.size()) + 4;
    out.settingsCard = {16, col.y, nonNeg(W - 32), h};
    col.take(h);
}

void layoutRouteMode(Layout& out, Column& col, const LayoutInput& in) {
    const int W = in.width;
    out.mutedCard = {};
    if (in.outputOn) {
        const int y = col.take(26);
        const int left = std::min(nonNeg(W - 32), 180);
        out.bounds["outputLabel"] = {30, y, nonNeg(left - 14), 26};
        const int d = std::min(nonNeg(W - 32 - left), 100);
        out.bounds["muteButton"] = {W - 16 - d, y, d, 26};
        col.gap(4);
    } else {
        const int b = in.adviceHeight ? in.adviceHeight(nonNeg(W - 56)) : 0;
        const int y = col.y;
        out.mutedCard = {16, y, nonNeg(W - 32), b + 162};
        out.bounds["mutedTitleLabel"] = {28, y + 10, nonNeg(W - 56), 22};
        out.bounds["mutedAdviceLabel"] = {28, y + 34, nonNeg(W - 56), b + 4};
        const int y2 = y + b + 38;
        out.bounds["showMeHowLink"] = {28, y2 + 6, nonNeg(W - 56), 20};
        out.bounds["sendAudioButton"] = {W / 2 - 120, y2 + 34, 240, 28};
        out.bounds["alwaysOutputToggle"] = {28, y2 + 68, nonNeg(W - 56), 22};
        out.bounds["useRecordLink"] = {28, y2 + 94, nonNeg(W - 56), 20};
        col.take(b + 172);
    }
    {
        const int y = col.take(26);
        const int lw = std::min(nonNeg(W - 32), 56);
        out.bounds["gainLabel"] = {16, y, lw, 26};
        out.bounds["gainSlider"] = {16 + lw, y, nonNeg(W - 32 - lw), 26};
    }
    col.gap(4);
    col.gap(8);
    out.bounds["moreSettingsButton"] = {16, col.take(32), nonNeg(W - 32), 32};
    out.settingsCard = {};
    if (in.advanced)
        layoutSettingsRows(out, col, W, {"startOutputOnToggle", "dcFilterToggle", "monoToggle"});
    col.gap(4);
    col.gap(4);
    out.bounds["liveTipLabel"] = {16, col.take(19), nonNeg(W - 32), 19};
    out.bounds["guideLink"] = {16, col.take(21), nonNeg(W - 32), 21};
}

void layoutRecordMode(Layout& out, Column& col, const LayoutInput& in) {
    const int W = in.width;
    out.mutedCard = {};
    {
        const int y = col.take(48);
        out.bounds["recordButton"] = {16, y + 4, 132, 40};
        out.bounds["elapsedLabel"] = {162, y, std::min(nonNeg(W - 178), 76), 25};
        out.bounds["recordStatusLabel"] = {162, y + 25, nonNeg(W - 178), 23};
    }
    col.gap(4);
    // The chips' row is kept while no take exists yet: starting the first take then changes
    // nothing above or below the record row, and the window keeps its height (Stop is where Record was).
    col.gap(4);
    out.bounds["takeInfoChips"] = {18, col.take(26), nonNeg(W - 36), 26};
    col.gap(8);
    out.waveform = {16, col.take(108), nonNeg(W - 32), 108};
    out.bounds["waveDragArea"] = out.waveform;
    if (in.selectedTake) {
        col.gap(9);
        out.bounds["dragOutChip"] = {16, col.take(32), nonNeg(W - 32), 32};
    }
    if (in.listRows > 0) {
        col.gap(12);
        const int y = col.take(20);
        const int c = std::min(nonNeg(W - 32), 90);
        out.bounds["clearListLink"] = {W - 16 - c, y, c, 20};
        out.bounds["sessionLabel"] = {16, y, nonNeg(W - 32 - c), 20};
        col.gap(4);
        const int h = std::min(in.listRows, 4) * 34 + 2;
        out.bounds["takeList"] = {16, col.take(h), nonNeg(W - 32), h};
    }
    if (in.undoPending) {
        col.gap(6);
        const int y = col.take(26);
        const int u = std::min(nonNeg(W - 32), 72);
        out.bounds["undoButton"] = {W - 16 - u, y, u, 26};
        out.bounds["deletedLabel"] = {16, y, nonNeg(W - 32 - u), 26};
    } else if (in.listNote) {
        col.gap(4);
        out.bounds["listNoteLabel"] = {16, col.take(19), nonNeg(W - 32), 19};
    }
    col.gap(8);
    {
        const int y = col.take(24);
        const int f = std::min(nonNeg(W - 32), 150);
        out.bounds["folderMenuLink"] = {W - 16 - f, y, f, 24};
        // The size is right-aligned: 8 px keep it from running into the link.
        out.bounds["folderSizeLabel"] = {16, y, nonNeg(W - 32 - f - 8), 24};
    }
    col.gap(12);
    out.bounds["moreSettingsButton"] = {16, col.take(32), nonNeg(W - 32), 32};
    out.settingsCard = {};
    if (in.advanced)
        layoutSettingsRows(out, col, W,
                           {"deleteUnusedToggle", "nativeRateToggle", "showKeyToggle", "dcFilterToggle",
                            "monoToggle", "gain"});
}

} // namespace

Layout computeLayout(const LayoutInput& in) {
    Layout out;
    const int W = in.width;
    if (in.pickerOpen) {
        out.bounds["sourcePicker"] = {0, 0, W, in.height};
        out.contentHeight = in.height;
        return out;
    }
    Column col;
    // 1. Header.
    const int v = std::min(nonNeg(W - 28), 70);
    out.bounds["titleLabel"] = {14, 8, nonNeg(W - 28 - v), 20};
    out.bounds["versionLabel"] = {14 + W - 28 - v, 8, v, 17};
    out.bounds["statusLabel"] = {28, 28, W - 28 - v < 15 ? 0 : nonNeg(W - 42 - v), 18};
    // 2. Chips.
    int headerEnd = 54;
    if (in.connected) {
        std::vector<Chip> chips;
        chips.push_back({"Feedback safe", 0xff4caf50, {}, false});
        if (in.liveOutput)
            chips.push_back({"Live output", 0xffe8a33d, {}, true});
        if (in.toolsMask != 0)
            chips.push_back({excludedToolsText(in.toolsMask), 0xff4caf50, {}, false});
        const int limit = std::max(in.statusTextWidth + 40, 14);
        int cursor = W - 14;
        int rowY = 28;
        bool firstOfRow = true;
        bool firstRow = true;
        for (Chip& c : chips) {
            const int cw = (in.chipTextWidth ? in.chipTextWidth(c.text) : 0) + 16;
            if (!firstOfRow && cursor - cw < (firstRow ? limit : 14)) {
                rowY += 24;
                cursor = W - 14;
                firstRow = false;
            }
            c.bounds = {cursor - cw, rowY, cw, 20};
            cursor -= cw + 14;
            firstOfRow = false;
        }
        headerEnd = std::max(54, rowY + 20);
        out.chips = std::move(chips);
    }
    col.y = headerEnd;
    // 3. Update notice.
    if (in.updateVisible) {
        col.gap(4);
        out.bounds["updateNotice"] = {16, col.take(34), nonNeg(W - 32), 34};
    }
    // 4. Tabs.
    col.gap(8);
    const int tabTop = col.take(52);
    out.tabPanel = {16, tabTop, nonNeg(W - 32), 52};
    const int g = nonNeg(W - 38), half = g / 2;
    out.bounds["recordTab"] = {19, tabTop + 3, half, 46};
    out.bounds["liveTab"] = {19 + half, tabTop + 3, g - half, 46};
    // 5. Which mode.
    {
        const int y = col.take(24);
        const int a = std::min(nonNeg(W - 32), 200);
        out.bounds["whichModeLink"] = {W - 16 - a, y + 2, a, 20};
    }
    // 6. Source row.
    if (in.sourceVisible) {
        col.gap(4);
        out.bounds["sourceSection"] = {16, col.take(in.sourceRowHeight), nonNeg(W - 32), in.sourceRowHeight};
        col.gap(4);
    }
    // 7. Error line.
    // It grows to show a long text whole, up to six lines (a tooltip holds the rest).
    if (in.errorVisible) {
        const int h = std::clamp(in.errorHeight ? in.errorHeight(nonNeg(W - 32)) : 34, 34, 83);
        out.bounds["errorLabel"] = {16, col.take(h), nonNeg(W - 32), h};
    }
    // 8. Meters.
    col.gap(2);
    out.meter = {16, col.take(34), nonNeg(W - 32), 34};
    out.tickRow = {16, col.take(15), nonNeg(W - 32), 15};
    col.gap(8);
    // 9. Owner notice or the mode's controls.
    if (in.otherOwner) {
        col.gap(12);
        out.bounds["ownerNoticeLabel"] = {16, col.take(52), nonNeg(W - 32), 52};
        col.gap(8);
        out.bounds["useCaptureHereButton"] = {(W - 180) / 2, col.take(32) + 1, 180, 30};
        col.gap(12);
        const int h = in.inputLinkTextWidth > W - 32 ? 38 : 20; // two lines when one is too short
        out.bounds["inputDeviceLink"] = {16, col.take(h), nonNeg(W - 32), h};
    } else if (in.mode == 1) {
        layoutRouteMode(out, col, in);
    } else {
        layoutRecordMode(out, col, in);
    }
    // 10. Start Daemon.
    if (!in.connected) {
        col.gap(8);
        out.bounds["startDaemonButton"] = {(W - 160) / 2, col.take(32) + 1, 160, 30};
    }
    // 11. Rate and latency lines.
    col.gap(8);
    out.rateLineY = col.y;
    out.latencyLineY = col.y + 20;
    // The support address shares the latency line when both fit with room between, else it
    // takes a line of its own below.
    const bool shareLine =
        in.latencyTextWidth == 0 || 16 + in.latencyTextWidth + 12 <= W - 12 - in.supportTextWidth;
    out.bounds["supportLink"] = {W - 232, col.y + (shareLine ? 20 : 40), 220, 20};
    // 6 px more than the link needs keep the window's resize corner (16 px) clear of its text.
    out.contentHeight = col.y + (shareLine ? 48 : 68);
    // 12. The chooser over everything below the header.
    if (in.chooserShown) {
        out.bounds["modeChooser"] = {0, tabTop, W, std::max(in.height - tabTop, 424)};
        out.contentHeight = tabTop + 424;
    }
    return out;
}

// ---- Visibility ----------------------------------------------------------------------------------

std::map<std::string, bool> visibility(const VisibilityInput& in) {
    const bool record = in.mode == 0, route = in.mode != 0;
    std::map<std::string, bool> v;
    for (const char* n : {"recordButton", "elapsedLabel", "recordStatusLabel", "waveDragArea",
                          "takeInfoChips", "folderMenuLink", "folderSizeLabel"})
        v[n] = record;
    v["dragOutChip"] = record && in.selectedTake;
    for (const char* n : {"sessionLabel", "clearListLink", "takeList"})
        v[n] = record && in.listRows;
    for (const char* n : {"deletedLabel", "undoButton"})
        v[n] = record && in.undoPending;
    v["listNoteLabel"] = record && !in.undoPending && in.listNote;
    for (const char* n : {"deleteUnusedToggle", "nativeRateToggle", "showKeyToggle"})
        v[n] = record && in.advanced;
    for (const char* n : {"mutedTitleLabel", "mutedAdviceLabel", "showMeHowLink", "sendAudioButton",
                          "alwaysOutputToggle", "useRecordLink"})
        v[n] = route && !in.outputOn;
    for (const char* n : {"outputLabel", "muteButton", "liveTipLabel"})
        v[n] = route && in.outputOn;
    v["guideLink"] = route;
    v["startOutputOnToggle"] = route && in.advanced;
    for (const char* n : {"gainSlider", "gainLabel"})
        v[n] = route || in.advanced;
    for (const char* n : {"dcFilterToggle", "monoToggle"})
        v[n] = in.advanced;
    v["moreSettingsButton"] = !in.otherOwner;
    const bool owner = in.otherOwner;
    for (auto& [name, shown] : v)
        if (owner)
            shown = false;
    for (const char* n : {"ownerNoticeLabel", "useCaptureHereButton", "inputDeviceLink"})
        v[n] = owner;
    return v;
}

// ---- DAW names -----------------------------------------------------------------------------------

std::string dawDisplayName(const std::string& hostName) {
    static const char* const kScanners[] = {"unknown",      "auval",    "pluginval",       "infohelper",
                                            "vbvstscanner", "testhost", "audiopluginhost", "au lab"};
    static const std::pair<const char*, const char*> kNames[] = {
        {"ableton", "Ableton"},      {"garageband", "GarageBand"}, {"mainstage", "MainStage"},
        {"logic", "Logic"},          {"cubase", "Cubase"},         {"nuendo", "Nuendo"},
        {"wavelab", "WaveLab"},      {"protools", "Pro Tools"},    {"pro tools", "Pro Tools"},
        {"bitwig", "Bitwig"},        {"studio one", "Studio One"}, {"fl studio", "FL Studio"},
        {"reaper", "REAPER"},        {"reason", "Reason"},         {"cakewalk", "Cakewalk"},
        {"sonar", "Cakewalk"},       {"audition", "Audition"},     {"premiere", "Premiere"},
        {"digitalperformer", "DP"},  {"digital performer", "DP"},  {"samplitude", "Samplitude"},
        {"sequoia", "Sequoia"},      {"waveform", "Waveform"},     {"tracktion", "Waveform"},
        {"ardour", "Ardour"},        {"renoise", "Renoise"},       {"davinci", "Resolve"},
        {"final cut", "Final Cut"},  {"maschine", "Maschine"},     {"vienna", "VEP"},
        {"pyramix", "Pyramix"},      {"sadie", "SADiE"},           {"receptor", "Receptor"},
        {"waveburner", "WaveBurner"}};
    const std::string n = lower(hostName);
    if (n.empty())
        return "your DAW";
    for (const char* s : kScanners)
        if (contains(n, s))
            return "your DAW";
    for (const auto& [sub, name] : kNames)
        if (contains(n, sub))
            return name;
    return "your DAW";
}

std::string guideSlugForDaw(const std::string& hostName) {
    const std::string d = dawDisplayName(hostName);
    if (d == "Ableton")
        return "record-system-audio-in-ableton-live";
    if (d == "Logic")
        return "record-system-audio-in-logic-pro";
    if (d == "GarageBand")
        return "record-system-audio-in-garageband";
    if (d == "Cubase" || d == "Nuendo")
        return "record-system-audio-in-cubase";
    if (d == "REAPER")
        return "record-system-audio-in-reaper";
    if (d == "Pro Tools")
        return "record-system-audio-in-pro-tools";
    if (d == "Bitwig")
        return "record-system-audio-in-bitwig";
    // DAWs that run on this desktop have their guides too (the welcome window offers them).
    if (d == "Ardour")
        return "record-system-audio-in-ardour";
    return {};
}

std::string guideUrlFor(const std::string& slug) {
    return std::string(kGuidesPage) + slug;
}

RoutingAdvice routingAdvice(const std::string& hostDescription, const std::string& hostPath,
                            const std::string& slug) {
    RoutingAdvice a;
    const std::string D = dawDisplayName(hostDescription);
    const bool known = D != "your DAW";
    const std::string N = known ? D : "DAW";
    const bool elements = D == "Cubase" && contains(lower(hostPath), "elements");
    const bool cubaseLike = contains(lower(D), "cubase") || contains(lower(D), "nuendo");
    const bool guide = !slug.empty();
    const bool ableton = contains(lower(hostDescription), "ableton");
    const std::string lead = "Live to track starts muted, so you don't hear the audio twice. ";
    a.dawName = D;
    a.liveSub = elements ? "Not in Cubase Elements" : "Needs " + N + " routing";
    a.mutedTitle = "\xe2\x9a\xa0 Nothing reaches your " + N + " track yet";
    if (ableton) {
        a.advice = lead + "Set this track's output to Sends Only.";
        a.showMeHow = "Show me how";
        a.alwaysOutput = "Always start with output on (I use Sends Only)";
    } else {
        if (elements)
            a.advice = lead + "Cubase Elements can't record from a Group track, so use the Record tab here.";
        else if (cubaseLike)
            a.advice = lead + "In " + D + ", record it through a Group track set to No Bus.";
        else if (guide)
            a.advice = lead + "Record it on a second track, as the " + D + " guide shows.";
        else
            a.advice = lead + "Record it on a second track that takes this track as its input.";
        a.showMeHow = guide ? "Show me the " + D + " setup \xe2\x86\x97"
                            : "How to record this in your DAW \xe2\x86\x97";
        a.alwaysOutput = "Always start with output on (my routing is set up)";
    }
    if (ableton)
        a.liveTip = "Record it on a second track set to receive from this one.";
    else if (elements)
        a.liveTip = "Cubase Elements can't record from a Group track: use the Record tab.";
    else if (D == "Cubase" || D == "Nuendo")
        a.liveTip = "Record on a track whose input is the Group (Group output: No Bus).";
    else
        a.liveTip = "Add a second track, set its input to this track, arm it and record.";
    return a;
}

// ---- Source picker answers -----------------------------------------------------------------------

void applySelectInput(identity::SourceSelection& s, bool use, const std::string& id,
                      const std::string& name) {
    if (use) {
        if (s.inputOnly) {
            s.inputMix = false;
        } else {
            s.inputOnly = false;
            s.inputMix = true;
        }
        s.inputId = id;
        s.inputName = name;
    } else {
        s.inputOnly = false;
        s.inputMix = false;
    }
}

void applySystemAudio(identity::SourceSelection& s, bool on) {
    const bool hadInput = inputInUse(s);
    if (on) {
        s.inputOnly = false;
        s.inputMix = hadInput;
    } else if (hadInput) {
        s.inputOnly = true;
        s.inputMix = false;
    }
}

void applyChosenApps(identity::SourceSelection& s, bool choose, std::vector<identity::ChosenApp> apps) {
    s.chooseApps = choose;
    s.apps = std::move(apps);
}

// ---- Files ---------------------------------------------------------------------------------------

std::string readFirstLine(const std::filesystem::path& path, std::size_t maxBytes, std::string* refused) {
    // Other programs write these files, and anything may stand at their names: the read never waits
    // (a FIFO), takes only a regular file of a few KiB and follows a link only within the folder.
    os::SmallFileRules rules;
    rules.maxBytes = kPreferenceFileMaxBytes;
    rules.links = os::SmallFileRules::Links::FollowInside;
    rules.linksInside = path.parent_path();
    os::SmallFileError error;
    const auto text = os::readSmallFile(path, rules, &error);
    if (refused != nullptr)
        *refused = text || error.kind == os::SmallFileError::Kind::Missing ? std::string() : error.message;
    if (!text)
        return {};
    std::string line = text->substr(0, std::min(text->find('\n'), maxBytes));
    const char* blanks = " \t\r\n";
    const auto b = line.find_first_not_of(blanks);
    if (b == std::string::npos)
        return {};
    const auto e = line.find_last_not_of(blanks);
    return line.substr(b, e - b + 1);
}

bool isShowableVersion(const std::string& v) {
    if (v.empty() || v.size() > 32)
        return false;
    return std::all_of(v.begin(), v.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '+';
    });
}

std::string offeredVersion(const std::string& available, const std::string& dismissed) {
    if (available.empty() || available == dismissed || !isShowableVersion(available))
        return {};
    return available;
}

NoticeView updateNotice(const std::string& restartText, const std::string& offered) {
    if (!restartText.empty())
        return {true, restartText, {}, false};
    if (!offered.empty())
        return {true, "Kestrelux " + offered + " is available", "Update", true};
    return {};
}

std::string restartNoticeText(uint32_t severity, const std::array<uint32_t, 3>& v) {
    if (severity == 0)
        return {};
    return "Kestrelux " + std::to_string(v[0]) + "." + std::to_string(v[1]) + "." + std::to_string(v[2]) +
           " is installed. " + words::restartToLoadIt();
}

bool setFlagFile(const std::filesystem::path& folder, const std::string& name, bool on) {
    std::error_code ec;
    if (!on) {
        std::filesystem::remove(folder / name, ec);
        return !ec;
    }
    return writeTextFile(folder, name, "\n");
}

bool writeTextFile(const std::filesystem::path& folder, const std::string& name, const std::string& text) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec)
        return false;
    // Replaced in one step, never opened by name: whatever stands there (a FIFO that would hold the
    // writer up, a link) is replaced by the new file.
    return os::writeFileAtomically(folder / name, text);
}

std::string minutesSeconds(double seconds) {
    const long total = seconds > 0 ? static_cast<long>(seconds) : 0;
    char buf[32];
    std::snprintf(buf, sizeof buf, "%ld:%02ld", total / 60, total % 60);
    return buf;
}

TakeMark takeMark(double cutShortAtSeconds, bool recovered) {
    if (cutShortAtSeconds >= 0) {
        const std::string at = minutesSeconds(cutShortAtSeconds);
        return {
            "Cut short",
            "Cut short at " + at +
                ": writing to the disk failed (is it full?). Everything recorded before that is in the take.",
            "Take cut short at " + at + ": writing to the disk failed"};
    }
    if (recovered)
        return {"Recovered",
                "Recovered: the DAW ended while this take was recording. It plays up to where the recording "
                "stopped.",
                "Recovered after the DAW ended during this take \xc2\xb7 drag it into your DAW"};
    return {};
}

} // namespace kestrelux::plugin::editor
