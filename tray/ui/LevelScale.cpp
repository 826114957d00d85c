/*
 * Converts a linear peak to decibels and maps it on two straight lines that meet at -24 dB, where
 * both give 0.3.
 */
#include "tray/ui/LevelScale.h"

#include <cmath>

namespace kestrelux::tray {

float levelToMeterFraction(float level) {
    if (!(level > 0.0001f))
        return 0.0f; // NaN included
    const float db = 20.0f * std::log10(level);
    if (db <= -60.0f)
        return 0.0f;
    if (db >= 0.0f)
        return 1.0f;
    if (db < -24.0f)
        return (db + 60.0f) / 36.0f * 0.3f;
    // For example, -12 dB gives 12 / 24 * 0.7 + 0.3 = 0.65.
    return (db + 24.0f) / 24.0f * 0.7f + 0.3f;
}

} // namespace kestrelux::tray
