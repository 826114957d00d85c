/*
 * Turns numbers, sizes, times and paths into short display texts, with no state kept between
 * calls. A missing value becomes a dash, an empty string or a zero, depending on the function.
 */
#include "tray/ui/panel/PanelText.h"

#include <cmath>
#include <cstdio>

namespace kestrelux::tray {

namespace {

std::string oneDecimal(double value, const char* unit) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.1f%s", value, unit);
    return buffer;
}

} // namespace

std::string rateText(int32_t ringRate, uint32_t captureRate) {
    if (ringRate > 0) {
        const std::string ring = std::to_string(ringRate) + " Hz";
        // A device at another rate is named as well: ring 48000 and capture 44100 give "48000 Hz
        // (device 44100)".
        if (captureRate != 0 && static_cast<uint32_t>(ringRate) != captureRate)
            return ring + "  (device " + std::to_string(captureRate) + ")";
        return ring;
    }
    if (captureRate != 0)
        return std::to_string(captureRate) + " Hz";
    return "\xe2\x80\x94";
}

std::string countText(uint64_t n) {
    if (n == 0)
        return "\xe2\x80\x94";
    // The limits are exclusive: 1000 stays "1000", 1001 becomes "1.0K" and 1000000 becomes
    // "1000.0K".
    if (n > 1000000)
        return oneDecimal(static_cast<double>(n) / 1000000.0, "M");
    if (n > 1000)
        return oneDecimal(static_cast<double>(n) / 1000.0, "K");
    return std::to_string(n);
}

std::string framesText(uint64_t bytesWritten, uint32_t channels) {
    if (channels == 0)
        return "\xe2\x80\x94";
    // A frame takes 4 bytes per channel, so 4096 stereo bytes are 512 frames.
    return countText(bytesWritten / (4ull * channels));
}

std::string exclusionText(int32_t count, const std::string& hosts, bool protectionOn) {
    if (count <= 0 || !protectionOn)
        return {};
    if (hosts.empty())
        return "Excluding " + std::to_string(count) + (count == 1 ? " process" : " processes") +
               " (plug-in host)";
    if (count == 1)
        return "Excluding " + hosts;
    // The count takes in the host itself: 3 with one host reads as that host "and 2 helpers".
    const int helpers = count - 1;
    return "Excluding " + hosts + " and " + std::to_string(helpers) + (helpers == 1 ? " helper" : " helpers");
}

std::string elapsedText(double seconds) {
    // NaN and infinity are sorted out before the cast, which is undefined for them; 125.9 gives
    // 125, shown as "2:05".
    long long whole = std::isfinite(seconds) && seconds > 0 ? static_cast<long long>(seconds) : 0;
    char buffer[48];
    std::snprintf(buffer, sizeof buffer, "%lld:%02lld", whole / 60, whole % 60);
    return buffer;
}

std::string sizeText(uint64_t bytes) {
    if (bytes <= 1024)
        return std::to_string(bytes) + " B";
    if (bytes <= 1048576)
        return oneDecimal(static_cast<double>(bytes) / 1024.0, " KB");
    return oneDecimal(static_cast<double>(bytes) / 1048576.0, " MB");
}

std::string homeRelative(const std::string& path, const std::string& home) {
    // Only a whole leading folder name counts: "/home/al" is not the start of "/home/alice".
    if (home.empty() || path.compare(0, home.size(), home) != 0)
        return path;
    if (path.size() > home.size() && path[home.size()] != '/' && home.back() != '/')
        return path;
    // With home "/home/al", the path "/home/al/a.wav" becomes "~/a.wav" and the folder itself "~".
    return "~" + path.substr(home.size());
}

} // namespace kestrelux::tray
