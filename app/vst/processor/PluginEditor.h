#pragma once
// The plug-in's editor. For now a plain view of the parameters; opening it starts the instance's
// daemon session, so an editor opened before the host prepares the plug-in already has one.

#include <juce_audio_processors/juce_audio_processors.h>

namespace kestrelux::plugin {

class KestreluxCapturePlugin;

class PluginEditor : public juce::GenericAudioProcessorEditor {
public:
    explicit PluginEditor(KestreluxCapturePlugin& processor);
};

} // namespace kestrelux::plugin
