#pragma once
// The panel's texts as plain functions of the values they show, so each rule is one place.

#include <cstdint>
#include <string>

namespace kestrelux::tray {

// The Rate row: the ring's rate, with the device's in parentheses when they differ; the device's
// alone when the ring has none (0 or negative); "—" when neither is known.
std::string rateText(int32_t ringRate, uint32_t captureRate);

// A count for the Frames row: up to 1000 as it is, then one decimal with "K" up to a million, with
// "M" above; "—" for 0.
std::string countText(uint64_t n);

// The Frames row from the daemon's byte counter: the ring holds 32-bit float samples, so a frame is
// 4 bytes per channel. "—" with no channel count.
std::string framesText(uint64_t bytesWritten, uint32_t channels);

// What Feedback Protection leaves out; empty when it is off or excludes nothing.
std::string exclusionText(int32_t count, const std::string& hosts, bool protectionOn);

// Elapsed recording time as minutes:seconds, minutes uncapped, seconds truncated.
std::string elapsedText(double seconds);

// Bytes written: "B" up to 1024, "KB" with one decimal up to 1 MiB, "MB" above.
std::string sizeText(uint64_t bytes);

// `path` with the home folder at its start written as "~" (case-sensitive).
std::string homeRelative(const std::string& path, const std::string& home);

} // namespace kestrelux::tray
