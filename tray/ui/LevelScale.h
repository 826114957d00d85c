#pragma once
// The tray's level scale: how much of a meter bar a linear peak fills. The lower 36 dB (−60 to −24)
// fill the first 30 % of the bar, the upper 24 dB the remaining 70 %. Shared by the panel's level
// bar and the floating recorder's level text.

namespace kestrelux::tray {

// 0 for levels at or below 0.0001 (−80 dB) or −60 dB; 1 at full scale and above.
float levelToMeterFraction(float level);

} // namespace kestrelux::tray
