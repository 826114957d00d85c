// The built .vst3 bundles loaded through JUCE's VST3 hosting, as a DAW loads them: their identity,
// buses and parameters as a host reads them, blocks run through both, state through the host's
// interface, and both plug-ins loaded side by side in one process.

#include "plugin/processor/CaptureIdentity.h"
#include "tests/support/TestSupport.h"

#include <fstream>
#include <gtest/gtest.h>
#include <juce_audio_processors/juce_audio_processors.h>

using namespace kestrelux::plugin;

namespace {

// KX_VST3_DIR comes from the build. The bundle is found by the plug-in's name, so the name in the
// identity table must match the name of the built folder.
juce::File bundle(const CaptureIdentity& id) {
    return juce::File(KX_VST3_DIR).getChildFile(juce::String(id.pluginName) + ".vst3");
}

// The order of the members matters: the isolated user is in place before JUCE starts, and the
// format is created with JUCE running. Destruction goes the other way round, so the tests declare
// a Host before the instances they load from it.
struct Host {
    kxtest::IsolatedUser user;
    juce::ScopedJuceInitialiser_GUI juce;
    juce::VST3PluginFormat format;

    juce::PluginDescription describe(const CaptureIdentity& id) {
        juce::OwnedArray<juce::PluginDescription> found;
        format.findAllTypesForFile(found, bundle(id).getFullPathName());
        // A non-fatal check: a bundle that yields nothing is reported here and an empty
        // description goes back, in place of an access to a missing first element.
        EXPECT_EQ(found.size(), 1) << bundle(id).getFullPathName();
        // Returned as a copy because the array deletes its descriptions when the function ends.
        return found.isEmpty() ? juce::PluginDescription{} : *found[0];
    }
    // Scans the bundle anew and builds the instance from what the scan found, as a host does. On
    // failure it records JUCE's error text and returns null, so callers must test the result
    // before using it.
    std::unique_ptr<juce::AudioPluginInstance> load(const CaptureIdentity& id) {
        juce::String error;
        auto instance = format.createInstanceFromDescription(describe(id), 48000, 512, error);
        EXPECT_NE(instance, nullptr) << error;
        return instance;
    }
};

// The right channel is twice the left, reaching 1.022 against 0.511. Swapped or summed channels
// would show, and so would clipping at 1.
juce::AudioBuffer<float> ramp() {
    juce::AudioBuffer<float> b(2, 512);
    for (int c = 0; c < 2; ++c) {
        for (int i = 0; i < 512; ++i) {
            b.setSample(c, i, 0.001f * static_cast<float>(i) * (c + 1));
        }
    }
    return b;
}

} // namespace

TEST(VstHosting, BundlesDescribeThemselvesAsTheIdentityTableSays) {
    Host host;
    // Effect and instrument go through the same checks, with the identity supplying the values
    // that differ, such as two input channels or none.
    for (const CaptureIdentity* id : {&kEffectIdentity, &kInstrumentIdentity}) {
        SCOPED_TRACE(id->pluginName);
        ASSERT_TRUE(bundle(*id).isDirectory());
        const juce::PluginDescription d = host.describe(*id);
        EXPECT_EQ(d.name, id->pluginName);
        EXPECT_EQ(d.descriptiveName, id->pluginName);
        EXPECT_EQ(d.manufacturerName, id->manufacturer);
        EXPECT_EQ(d.version, id->versionString);
        EXPECT_EQ(d.pluginFormatName, "VST3");
        EXPECT_EQ(d.isInstrument, id->isSynth);
        EXPECT_EQ(d.category, juce::String(id->vst3Category));
        EXPECT_EQ(d.numInputChannels, id->hasInputBus ? 2 : 0);
        EXPECT_EQ(d.numOutputChannels, 2);
    }
}

TEST(VstHosting, BothPluginsRunBlocksSideBySideInOneProcess) {
    Host host;
    // Route mode with no daemon: the effect passes its input through, the instrument is silent.
    std::filesystem::create_directories(host.user.dataDir());
    // Written before the plug-ins are loaded, so the mode is there whenever they read it.
    std::ofstream(host.user.dataDir() / ".vst-capture-mode") << "route";

    auto effect = host.load(kEffectIdentity);
    auto instrument = host.load(kInstrumentIdentity);
    ASSERT_TRUE(effect && instrument);
    // The parameters are addressed by index from here on, and the state test does the same, so
    // this also pins their order.
    for (auto* p : {effect.get(), instrument.get()}) {
        const auto& params = p->getParameters();
        ASSERT_GE(params.size(), 3);
        EXPECT_EQ(params[0]->getName(100), "Gain");
        EXPECT_EQ(params[1]->getName(100), "Mono Sumdown");
        EXPECT_EQ(params[2]->getName(100), "DC Filter");
        EXPECT_NEAR(params[2]->getValue(), 1.0f, 1e-6f) << "DC filter on by default";
        EXPECT_TRUE(p->hasEditor());
    }
    EXPECT_EQ(effect->getTotalNumInputChannels(), 2);
    EXPECT_EQ(effect->getTotalNumOutputChannels(), 2);
    EXPECT_EQ(instrument->getTotalNumInputChannels(), 0);
    EXPECT_EQ(instrument->getTotalNumOutputChannels(), 2);

    effect->prepareToPlay(48000, 512);
    instrument->prepareToPlay(48000, 512);
    juce::MidiBuffer midi;
    for (int block = 0; block < 50; ++block) {
        // processBlock works in place, so a second, untouched ramp serves as the reference.
        auto in = ramp();
        auto b = ramp();
        effect->processBlock(b, midi);
        for (int c = 0; c < 2; ++c) {
            for (int i = 0; i < 512; ++i) {
                // Compared exactly, not within a tolerance: passing through must leave the samples
                // unchanged, even with the DC filter parameter on.
                ASSERT_EQ(b.getSample(c, i), in.getSample(c, i)) << "effect block " << block;
            }
        }
        // The instrument gets a buffer full of signal. Silence afterwards means it cleared the
        // buffer, not that it left zeros alone.
        auto s = ramp();
        instrument->processBlock(s, midi);
        ASSERT_EQ(s.getMagnitude(0, 512), 0.0f) << "instrument block " << block;
    }
    effect->releaseResources();
    instrument->releaseResources();
}

TEST(VstHosting, StateTravelsThroughTheHostInterface) {
    Host host;
    auto a = host.load(kEffectIdentity);
    ASSERT_TRUE(a);
    a->getParameters()[0]->setValueNotifyingHost(0.25f); // gain -15 dB
    a->getParameters()[1]->setValueNotifyingHost(1.0f);  // mono on
    juce::MemoryBlock state;
    a->getStateInformation(state);
    ASSERT_GT(state.getSize(), 0u);

    // A second, fresh instance takes the state, so its values can come only from the memory block.
    auto b = host.load(kEffectIdentity);
    ASSERT_TRUE(b);
    b->setStateInformation(state.getData(), static_cast<int>(state.getSize()));
    // The gain may lose a little in its trip through the stored form and is allowed 0.001, while
    // the switch has to come back as 1. The displayed texts must agree as well.
    EXPECT_NEAR(b->getParameters()[0]->getValue(), 0.25f, 1e-3f);
    EXPECT_NEAR(b->getParameters()[1]->getValue(), 1.0f, 1e-6f);
    EXPECT_EQ(b->getParameters()[0]->getCurrentValueAsText(), a->getParameters()[0]->getCurrentValueAsText());
}
