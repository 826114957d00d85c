#pragma once
// What the plug-in editor shows, as plain functions of what it reads: the status line, the
// sample-rate and error lines, the meter ballistics, the window's layout, which controls are
// visible, the DAW's name and guide, the answers of the source picker as edits of the stored
// selection, and the update notice. No JUCE here, so every rule is testable without a screen.

#include "core/identity/SourceSelection.h"

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace kestrelux::plugin::editor {

// ---- Status tick ---------------------------------------------------------------------------------

inline constexpr uint32_t kDotGrey = 0xff8a8a8e;
inline constexpr uint32_t kDotGreen = 0xff4caf50;
inline constexpr uint32_t kDotRed = 0xffff7a70;

struct StatusInput {
    bool capturing = false;
    bool connected = false;
    bool hostPrepared = false;
    bool sandboxBlocked = false;
    std::string host = "your DAW"; // hostDisplayName
    uint32_t daemonRate = 0;
    uint32_t rate = 0;
    uint32_t channels = 0;
};

struct StatusView {
    std::string word;
    uint32_t dotColour = kDotGrey;
    uint32_t textColour = 0xff9a9a9e;
    std::string text; // the whole status line
};

StatusView statusView(const StatusInput& in);

// 44100 → "44.1", 48000 → "48".
std::string rateKhz(uint32_t rate);

struct RateLine {
    std::string text;
    bool converting = false;
    bool operator==(const RateLine&) const = default;
};

// mode 0 record, 1 route; hostRate is the host's sample rate.
RateLine rateLine(bool connected, uint32_t daemonRate, uint32_t rate, double hostRate, int mode,
                  bool nativeRate);

struct ErrorLine {
    bool visible = false;
    uint32_t colour = 0xffff7a70;
    std::string text;
};

std::string errorCodeText(uint32_t code);
// The error line: the session's error; else, in live mode, why nothing reaches the track (an
// offline render, or `silentBecause`, the words of the processor's silence reason) in grey.
ErrorLine errorLine(uint32_t code, const std::string& text, bool pickerOpen, bool offlineRender, int mode,
                    const std::string& silentBecause = {});

// Whether live output has been silent long enough to say why, judged from the processor's block
// counters (which the session thread resets now and then): the host runs the plug-in (blocks came
// within the last second) and not one block reached the track for a second.
class SilenceWatch {
public:
    static constexpr int64_t kSilentForMs = 1000;
    bool step(uint32_t blocks, uint32_t delivered, int64_t nowMs);

private:
    bool started_ = false;
    uint32_t blocks_ = 0, delivered_ = 0;
    int64_t lastBlockMs_ = 0, lastDeliveredMs_ = 0;
};

// "Start Daemon" reads "Starting…" from the click until the request has its answer: the session
// counted one more answer, the daemon is connected, or an error other than the one standing at the
// click appeared. Then the button is offered again (the error line says why it failed).
class DaemonStartWatch {
public:
    void clicked(uint32_t answers, uint32_t lastError) {
        starting_ = true;
        answers_ = answers;
        error_ = lastError;
    }
    // True on the tick the request ends.
    bool step(bool connected, uint32_t answers, uint32_t lastError) {
        if (!starting_)
            return false;
        if (!connected && answers == answers_ && (lastError == 0 || lastError == error_))
            return false;
        starting_ = false;
        return true;
    }
    bool starting() const { return starting_; }

private:
    bool starting_ = false;
    uint32_t answers_ = 0, error_ = 0;
};

// The two level meters as drawn: display levels falling by ×0.93 per tick, peak hold for 1000 ms,
// and the dB readout, copied from the held peaks at most every 200 ms.
struct MeterState {
    std::array<float, 4> display{}; // peak L, peak R, RMS L, RMS R
    std::array<float, 2> held{};
    std::array<int64_t, 2> heldSince{};
    std::array<float, 2> readout{};
    int64_t readoutStamp = 0;

    void step(const std::array<float, 4>& meters, int64_t nowMs);
    void reset() { *this = MeterState{}; }
};

// "-inf dB" or "-6.0 dB".
std::string readoutText(float level);
// Position 0..1 of a dB value on the meter.
float meterPosition(float db);
// "Latency: ~10.7ms (512 frames @ 48000Hz)", empty when either value is not above 0.
std::string latencyText(double sampleRate, int blockSize);

// What the chips were built from. Compared part by part (a packed key would overflow).
struct ChipKey {
    uint32_t toolsMask = 0;
    bool liveOutput = false;
    bool connected = false;
    bool valid = false;
    bool operator==(const ChipKey&) const = default;
};

// "Audio Hijack, Loopback excluded" for the outside-tool bits of the mask.
std::string excludedToolsText(uint32_t mask);

// ---- Layout --------------------------------------------------------------------------------------

struct Rect {
    int x = 0, y = 0, w = 0, h = 0;
    bool empty() const { return w <= 0 || h <= 0; }
    int bottom() const { return y + h; }
    bool operator==(const Rect&) const = default;
};

struct Chip {
    std::string text;
    uint32_t colour = 0;
    Rect bounds;
    bool bright = false;
};

struct LayoutInput {
    int width = 440;
    int height = 468;
    int mode = 1;
    bool pickerOpen = false;
    bool connected = false;
    bool liveOutput = false; // connected, route mode and output on
    uint32_t toolsMask = 0;
    bool outputOn = false;
    bool advanced = false;
    bool otherOwner = false;
    bool updateVisible = false;
    bool sourceVisible = true;
    int sourceRowHeight = 32;
    bool errorVisible = false;
    bool chooserShown = false;
    // Record mode's takes panel.
    bool selectedTake = false; // the recorder has a selected take
    int listRows = 0;          // rows the take list shows
    bool undoPending = false;  // a delete waits for its undo
    bool listNote = false;     // the note under the list is shown
    // Text measures in the editor's fonts.
    std::function<int(const std::string&)> chipTextWidth;
    int statusTextWidth = 0;
    std::function<int(int wrapWidth)> adviceHeight; // the muted advice text wrapped at a width
    std::function<int(int wrapWidth)> errorHeight;  // the error label's height for its text at a width
    int latencyTextWidth = 0;                       // the latency line (0: not shown)
    int supportTextWidth = 0;                       // the support address
    int inputLinkTextWidth = 0;                     // the owner notice's link to the input device
};

struct Layout {
    std::map<std::string, Rect> bounds; // by member name
    std::vector<Chip> chips;
    Rect tabPanel, meter, tickRow, waveform, mutedCard, settingsCard;
    std::vector<Rect> separators;
    int rateLineY = 0;
    int latencyLineY = 0;
    int contentHeight = 0;
    Rect at(const std::string& name) const;
};

Layout computeLayout(const LayoutInput& in);

// The window height that follows the content.
int fittedHeight(int contentHeight);

// ---- Visibility ----------------------------------------------------------------------------------

struct VisibilityInput {
    int mode = 1;
    bool outputOn = false;
    bool advanced = false;
    bool otherOwner = false;
    bool selectedTake = false;
    bool listRows = false;
    bool undoPending = false;
    bool listNote = false;
};

// Every mode-dependent child by member name.
std::map<std::string, bool> visibility(const VisibilityInput& in);

// ---- DAW names and guides ------------------------------------------------------------------------

std::string dawDisplayName(const std::string& hostName);
std::string guideSlugForDaw(const std::string& hostName);
// The guides page followed by the slug.
std::string guideUrlFor(const std::string& slug);

struct RoutingAdvice {
    std::string liveSub, mutedTitle, advice, showMeHow, alwaysOutput, liveTip, dawName;
};
RoutingAdvice routingAdvice(const std::string& hostDescription, const std::string& hostPath,
                            const std::string& slug);

// ---- Source picker answers -----------------------------------------------------------------------

void applySelectInput(identity::SourceSelection& s, bool use, const std::string& id, const std::string& name);
// False when nothing changes (system off without an input in use).
void applySystemAudio(identity::SourceSelection& s, bool on);
void applyChosenApps(identity::SourceSelection& s, bool choose, std::vector<identity::ChosenApp> apps);
inline bool inputInUse(const identity::SourceSelection& s) {
    return s.inputOnly || s.inputMix;
}

// ---- Preference files and the update notice ------------------------------------------------------

// Largest preference or notice file the editor reads; a bigger one reads as missing.
inline constexpr std::size_t kPreferenceFileMaxBytes = 4096;
// The first line of a file, trimmed, at most `maxBytes` long; empty when it is missing or is not a
// regular file of at most kPreferenceFileMaxBytes (read without waiting: a FIFO there is refused).
// `*refused`, when given, receives why something at the name was not read ("" when it was read or
// nothing is there).
std::string readFirstLine(const std::filesystem::path& path, std::size_t maxBytes = 256,
                          std::string* refused = nullptr);
// A version the notice may show: at most 32 characters of digits, letters, '.', '-' and '+'.
bool isShowableVersion(const std::string& v);
// The version to offer: "available-update" unless dismissed or not showable.
std::string offeredVersion(const std::string& available, const std::string& dismissed);

struct NoticeView {
    bool visible = false;
    std::string message;
    std::string actionLabel;
    bool closable = false;
    bool operator==(const NoticeView&) const = default;
};
NoticeView updateNotice(const std::string& restartText, const std::string& offered);
std::string restartNoticeText(uint32_t severity, const std::array<uint32_t, 3>& version);

// Writes (one line feed) or removes a flag file; false on a file-system error. Never throws.
bool setFlagFile(const std::filesystem::path& folder, const std::string& name, bool on);
// Replaces a file with `text` (no line end) in one step, creating the folder; false on an error.
// Never opens what stands at the name. Never throws.
bool writeTextFile(const std::filesystem::path& folder, const std::string& name, const std::string& text);

// m:ss, minutes not padded.
std::string minutesSeconds(double seconds);

// ---- Takes that are not whole ---------------------------------------------------------------------

// What the takes panel says of a take that writing cut short (`cutShortAtSeconds` >= 0: where it
// ends) or that was recovered after its host ended during it: the mark beside its name, the mark's
// tooltip and the status line while it is selected. All empty for a whole take.
struct TakeMark {
    std::string mark, tip, status;
};
TakeMark takeMark(double cutShortAtSeconds, bool recovered);
// The status line while a take records and writing it has just failed.
inline constexpr const char* kWriteFailedStatus = "Writing to the disk failed \xc2\xb7 the take ends here";

} // namespace kestrelux::plugin::editor
