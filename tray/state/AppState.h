#pragma once
// The tray's shared state: one record that the worker threads (daemon supervisor, recording engine,
// level monitor) write and the user interface reads. Every field is read and written with `lock`
// held, except the StartCapture reply rate and count, which the recording engine polls without it.
// Worker threads never call user-interface code: they leave news here (one-shot flags with copies of
// what a notification said) and trigger the application's asynchronous update.

#include "core/identity/SourceSelection.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace kestrelux::tray {

// What a worker calls after leaving news in AppState: the message thread then takes it. Several
// triggers before the message thread runs may come out as one update.
class IAsyncUpdater {
public:
    virtual ~IAsyncUpdater() = default;
    virtual void triggerAsyncUpdate() = 0;
};

struct AppState {
    // Re-entrant: the message thread takes it again in nested calls.
    std::recursive_mutex lock;

    // ---- Daemon status (supervisor) ----
    bool daemonConnected = false;
    int32_t captureState = 0; // 0 idle, 1 capturing, 2 error
    uint32_t captureSampleRate = 0;
    uint32_t captureChannels = 0;
    uint64_t bytesWritten = 0;
    std::string lastStopMessage;

    // ---- StartCapture reply (no lock) ----
    // The rate is stored before the count is incremented (release); a reader that sees the count
    // change (acquire) then reads the rate of that reply. 0 = refused, failed or not sent.
    std::atomic<int32_t> startReplyRate{0};
    std::atomic<int32_t> startReplyCount{0};
    void publishStartReply(int32_t rate) {
        startReplyRate.store(rate, std::memory_order_release);
        startReplyCount.fetch_add(1, std::memory_order_release);
    }

    // ---- Levels ----
    float peakLeft = 0.0f;
    float peakRight = 0.0f;
    // Levels are read from the ring only while a meter on the screen wants them: each tick of a
    // showing meter calls wantLevels(), which keeps them wanted for kLevelsWantedHold more.
    static constexpr std::chrono::milliseconds kLevelsWantedHold{500};
    std::chrono::steady_clock::time_point levelsWantedUntil{};
    // Set by the level monitor: wakes it when levels are wanted again after a pause.
    std::function<void()> wakeLevelMonitor;
    void wantLevels(std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now()) {
        std::lock_guard<std::recursive_mutex> guard(lock);
        const bool lapsed = now >= levelsWantedUntil;
        levelsWantedUntil = now + kLevelsWantedHold;
        if (lapsed && wakeLevelMonitor)
            wakeLevelMonitor();
    }
    bool levelsWanted(std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now()) {
        std::lock_guard<std::recursive_mutex> guard(lock);
        return now < levelsWantedUntil;
    }

    int32_t permissionVerdict = 0; // 0 granted-or-unknown, 2 denied
    int32_t excludedPidCount = 0;
    std::string excludedHosts;

    // ---- Tray recording ----
    bool recording = false;
    // The take runs but no audio has reached its file yet (the daemon is still starting): the panel
    // says "Starting…" instead of a time.
    bool recordingStarting = false;
    // The audio the file holds, in seconds (not the time since the press).
    double recordingSeconds = 0.0;
    uint64_t recordingBytes = 0;
    bool lastTakeSilent = false;
    // The silent-take notice of the Record section: set when the application takes lastTakeSilent,
    // cleared when the next take starts (lastTakeSilent itself is one-shot news).
    bool silentTakeWarning = false;
    float lastTakePeakDb = -144.0f;
    // The last take ended before its stop because the disk refused it (kept until the next take
    // starts), with the sentence that says so.
    bool lastTakeCutShort = false;
    std::string lastTakeProblem;
    // Stretches of the last take the capture could not deliver (silence in the file): how long in
    // all, and the sentence that says how much and where; empty when the take is whole.
    double lastTakeMissingSeconds = 0.0;
    std::string lastTakeGaps;

    // ---- Settings ----
    int32_t bufferSize = 512;
    int32_t latencyMode = 1;
    bool feedbackProtection = true;
    bool levelCompensation = false;
    bool fpDisableWarningSuppressed = false;
    uint32_t recordingSampleRate = 0; // 0 = Auto
    int32_t recordingBitDepth = 32;
    std::filesystem::path recordingFolder;
    uint32_t hotkeyModifiers = 0; // 1 Shift, 2 Ctrl, 4 Alt, 8 Super
    int32_t hotkeyKey = 0;        // 0 = no hotkey
    std::string saveLocationNotice;
    std::filesystem::path lastTakeFile;

    // ---- Source choice (mirrors the source-selection file) ----
    bool sourceChosenApps = false;
    std::vector<identity::ChosenApp> chosenApps;
    bool sourceInputOnly = false;
    bool sourceInputMixed = false;
    std::string inputDeviceId;
    std::string inputDeviceName;
    // The shared file's choice as the tray last read or wrote it: a save writes only the fields the
    // tray changed since (AppState differs from this), the others keep what the file holds.
    identity::SourceSelection sourceSelectionSeen;
    bool sourceUnavailable = false;
    bool sourceUnavailableIsNew = false;
    std::vector<std::string> unresolvedApps;

    bool showOverlay = false;
    int32_t recordingIndicatorStyle = 0;
    uint32_t recordingIndicatorColour = 0xFFE0655C;
    std::string daemonMode = "always"; // "always" or "on-demand"
    std::string daemonError;           // why the daemon cannot be reached; empty when connected
    int32_t ringSampleRate = 0;

    // ---- One-shot news for the message thread ----
    // A take the engine could not start (no ring, no reader slot, no converter, no file), and why.
    bool takeStartFailed = false;
    std::string takeStartFailure;
    // A take that ended cut short (lastTakeProblem says how).
    bool takeCutShortPending = false;
    // A take that ended with stretches missing (lastTakeGaps says which).
    bool takeGapsPending = false;
    std::string captureEndedMessage;
    bool captureEndedPending = false;
    bool captureEndedMidTake = false;
    bool versionMismatchPending = false;
    std::string mismatchHost;
    int32_t mismatchDaemonMajor = 0;
    int32_t mismatchDaemonMinor = 0;
    int32_t mismatchDaemonPatch = 0;
};

inline constexpr const char* kDaemonModeAlways = "always";
inline constexpr const char* kDaemonModeOnDemand = "on-demand";

} // namespace kestrelux::tray
