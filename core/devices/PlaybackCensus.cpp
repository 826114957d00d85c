/*
 * Counts the application sessions that can be heard right now and names the players among them.
 * scanPlayback walks endpoints and their sessions, gets a program name for each candidate, drops
 * our own programs, and reads the session's meter. Names go through one normalisation before they
 * are compared, both in the player table and in the test for our own programs.
 */
#include "core/devices/PlaybackCensus.h"

#include "base/os/ProcessTable.h"

#include <algorithm>
#include <cctype>
#include <exception>

namespace kestrelux::devices {

namespace {

// Lower case, without a trailing ".exe".
std::string normalised(std::string_view name) {
    std::string s(name);
    for (char& c : s) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    // The length must exceed 4, so a name that is just ".exe" is kept rather than cut to nothing.
    // "Spotify.exe" has 11 characters and is cut to 7, "spotify".
    if (s.size() > 4 && s.compare(s.size() - 4, 4, ".exe") == 0) {
        s.resize(s.size() - 4);
    }
    return s;
}

} // namespace

const std::vector<KnownPlayer>& knownPlayers() {
    // Built on the first call and shared afterwards. Two executables may carry the same label, as
    // the Teams rows do; the scan then lists it once.
    static const std::vector<KnownPlayer> table = {
        {"chrome.exe", "Chrome"},
        {"msedge.exe", "Edge"},
        {"firefox.exe", "Firefox"},
        {"brave.exe", "Brave"},
        {"opera.exe", "Opera"},
        {"spotify.exe", "Spotify"},
        {"vlc.exe", "VLC"},
        {"foobar2000.exe", "foobar2000"},
        {"itunes.exe", "iTunes"},
        {"zoom.exe", "Zoom"},
        {"ms-teams.exe", "Teams"},
        {"teams.exe", "Teams"},
        {"discord.exe", "Discord"},
        {"slack.exe", "Slack"},
        {"obs64.exe", "OBS"},
        {"reaper.exe", "Reaper"},
        {"ableton live.exe", "Ableton"},
        {"cubase.exe", "Cubase"},
        {"flstudio.exe", "FL Studio"},
        {"bitwig studio.exe", "Bitwig"},
        {"studioone.exe", "Studio One"},
        {"protools.exe", "Pro Tools"},
    };
    return table;
}

std::string playerLabel(std::string_view executableName) {
    const std::string name = normalised(executableName);
    if (name.empty()) {
        return {};
    }
    for (const auto& row : knownPlayers()) {
        // The row is normalised as well, so the table may be written with ".exe" and "vlc", "VLC"
        // and "vlc.exe" all find the same row.
        if (normalised(row.executable) == name) {
            return row.label;
        }
    }
    return {};
}

bool isOwnProgram(std::string_view executableName) {
    const std::string name = normalised(executableName);
    return name == "kestrelux" || name == "kestreluxdaemon";
}

std::string processExeName(uint32_t processId) {
    if (processId == 0) {
        return {};
    }
    const std::string path = os::processImagePath(processId);
    // "/usr/bin/vlc" gives "vlc"; a path without a slash is returned whole, which includes an
    // empty one.
    const auto slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

PlaybackScan scanPlayback(audio::IAudioSystem& audio, const std::function<std::string(uint32_t)>& exeName) {
    PlaybackScan scan;
    try {
        const auto endpoints = audio.endpoints(audio::DataFlow::Render, audio::state::Active);
        if (!endpoints.ok()) {
            return scan;
        }
        for (const auto& ep : endpoints.value()) {
            const auto sessions = audio.sessions(ep.id);
            // One endpoint's failure skips that endpoint, and the scan can still end as
            // enumerated.
            if (!sessions.ok()) {
                continue;
            }
            for (const auto& s : sessions.value()) {
                if (s.state != audio::SessionState::Active || s.isSystemSounds) {
                    continue;
                }
                // Without a naming function, or for an unreadable process, the name is empty: the
                // session can still be counted but adds no label.
                const std::string name = exeName ? exeName(s.processId) : std::string();
                if (isOwnProgram(name)) {
                    continue;
                }
                const auto meter = audio.openSessionMeter(ep.id, s.processId);
                if (!meter.ok() || !meter.value()) {
                    continue;
                }
                const auto peak = meter.value()->peak();
                // Written as a negated "greater than" so that a NaN peak is skipped too; a peak of
                // exactly kAudiblePeak does not count.
                if (!peak.ok() || !(peak.value() > kAudiblePeak)) {
                    continue;
                }
                // Counts sessions, not programs: two audible Chrome sessions add 2 here and one
                // "Chrome" label.
                ++scan.audibleSessions;
                const std::string label = playerLabel(name);
                if (!label.empty() &&
                    std::find(scan.labels.begin(), scan.labels.end(), label) == scan.labels.end()) {
                    scan.labels.push_back(label);
                }
            }
        }
        // Set after the last endpoint, so an exception leaves it false, while the counts and
        // labels gathered until then are still returned.
        scan.enumerated = true;
    } catch (const std::exception&) {
        scan.enumerated = false;
    }
    return scan;
}

} // namespace kestrelux::devices
