#include "app/vst/processor/PluginEditor.h"

#include "app/vst/processor/KestreluxCapturePlugin.h"

namespace kestrelux::plugin {

PluginEditor::PluginEditor(KestreluxCapturePlugin& processor) : juce::GenericAudioProcessorEditor(processor) {
    processor.ensureIpcThread();
}

} // namespace kestrelux::plugin
