// The factory entry point of one plug-in variant; the build compiles this file once per variant
// with KX_CAPTURE_VARIANT_EFFECT set to 1 or 0, and the JucePlugin_* identity the VST3 wrapper
// reports. The checks below hold that identity to the processor's table at compile time.
#include "plugin/processor/KestreluxCapturePlugin.h"

namespace {

using kestrelux::plugin::CaptureVariant;

constexpr CaptureVariant kVariant =
    KX_CAPTURE_VARIANT_EFFECT ? CaptureVariant::Effect : CaptureVariant::Instrument;
constexpr const kestrelux::plugin::CaptureIdentity& kId = kestrelux::plugin::captureIdentity(kVariant);

constexpr bool same(const char* a, const char* b) {
    while (*a != '\0' && *a == *b) {
        ++a;
        ++b;
    }
    return *a == *b;
}
constexpr uint32_t fourCharacterCode(const char* c) {
    return (static_cast<uint32_t>(static_cast<unsigned char>(c[0])) << 24) |
           (static_cast<uint32_t>(static_cast<unsigned char>(c[1])) << 16) |
           (static_cast<uint32_t>(static_cast<unsigned char>(c[2])) << 8) | static_cast<unsigned char>(c[3]);
}

static_assert(same(JucePlugin_Name, kId.pluginName));
static_assert(same(JucePlugin_Desc, kId.pluginName));
static_assert(same(JucePlugin_Manufacturer, kId.manufacturer));
static_assert(JucePlugin_ManufacturerCode == fourCharacterCode(kId.manufacturerCode));
static_assert(JucePlugin_PluginCode == fourCharacterCode(kId.productCode));
static_assert(same(JucePlugin_Vst3Category, kId.vst3Category));
static_assert(same(JucePlugin_VersionString, kId.versionString));
static_assert(JucePlugin_VersionCode == kId.versionCode);
static_assert(static_cast<bool>(JucePlugin_IsSynth) == kId.isSynth);

} // namespace

juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter() {
    return kestrelux::plugin::createCapturePlugin(kVariant);
}
