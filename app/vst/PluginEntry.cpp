// The factory entry point of one plug-in variant; the build compiles this file once per variant
// with KX_CAPTURE_VARIANT_EFFECT set to 1 or 0.
#include "app/vst/processor/KestreluxCapturePlugin.h"

juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter() {
    return kestrelux::plugin::createCapturePlugin(KX_CAPTURE_VARIANT_EFFECT ? kestrelux::plugin::CaptureVariant::Effect
                                                                            : kestrelux::plugin::CaptureVariant::Instrument);
}
