#pragma once
// Who each variant of the capture plug-in says it is. The plug-in targets (plugin/CMakeLists.txt)
// hand the same values to JUCE's VST3 wrapper; the hosting test reads them back from the built
// bundles and compares them with this table.
//
// AAX is not built on this platform (its SDK is not available); its identifiers are kept here so
// that the AAX build, where it exists, gets the same identity.

#include <cstdint>

namespace kestrelux::plugin {

enum class CaptureVariant { Effect, Instrument };

struct CaptureIdentity {
    const char* pluginName;    // name and description in the host's list
    const char* processorName; // what getName returns
    const char* manufacturer;
    const char* manufacturerCode; // four characters
    const char* productCode;      // four characters, also the AAX product id
    const char* aaxIdentifier;
    const char* vst3Category;
    const char* versionString;
    uint32_t versionCode;
    bool hasInputBus; // stereo "Input" besides the stereo "Output"
    bool isSynth;
    bool silenceGate; // the reader skips silent blocks (the effect passes its input through)
};

inline constexpr CaptureIdentity kEffectIdentity{"Kestrelux Capture FX",
                                                 "Kestrelux Capture",
                                                 "Kestrelux",
                                                 "KxTl",
                                                 "KxCe",
                                                 "com.kestrelux.capture.effect",
                                                 "Fx|Fx|Tools",
                                                 "1.3.2",
                                                 0x10302,
                                                 true,
                                                 false,
                                                 true};

inline constexpr CaptureIdentity kInstrumentIdentity{"Kestrelux Capture",
                                                     "Kestrelux Capture",
                                                     "Kestrelux",
                                                     "KxTl",
                                                     "KxCp",
                                                     "com.kestrelux.capture",
                                                     "Instrument|Generator",
                                                     "1.3.2",
                                                     0x10302,
                                                     false,
                                                     true,
                                                     false};

constexpr const CaptureIdentity& captureIdentity(CaptureVariant v) {
    return v == CaptureVariant::Effect ? kEffectIdentity : kInstrumentIdentity;
}

} // namespace kestrelux::plugin
