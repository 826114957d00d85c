// kx-vst3-probe: what a DAW does with VST3 plug-ins, for the package's end-to-end test (JUCE's VST3
// hosting, as kestrelux-host):
//
//   kx-vst3-probe --scan FOLDER     searches FOLDER for VST3 plug-ins as a DAW's scan does and prints
//                                   one line per plug-in: "plugin<TAB>name<TAB>instrument|effect<TAB>file"
//   kx-vst3-probe --editor BUNDLE   loads the bundle's plug-in, prepares it at 48 kHz and shows its
//                                   editor in a window without a frame at the top left of the screen;
//                                   prints "editor<TAB>x<TAB>y<TAB>width<TAB>height" once it is on the
//                                   screen and runs until SIGTERM or SIGINT
//
// Exit 0 on success, 1 on a failure, 2 on a bad command line.

#include <atomic>
#include <csignal>
#include <cstdio>
#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_gui_basics/juce_gui_basics.h>

// Last: Xlib's macros would clash with JUCE's names.
#include <X11/Xlib.h>

namespace {

std::atomic<bool> g_stop{false};
extern "C" void onStop(int) {
    g_stop.store(true);
}

int scan(const juce::String& folder) {
    juce::VST3PluginFormat format;
    const auto files = format.searchPathsForPlugins(juce::FileSearchPath(folder), true, false);
    int found = 0;
    for (const auto& file : files) {
        juce::OwnedArray<juce::PluginDescription> types;
        format.findAllTypesForFile(types, file);
        for (const auto* t : types) {
            std::printf("plugin\t%s\t%s\t%s\n", t->name.toRawUTF8(),
                        t->isInstrument ? "instrument" : "effect", t->fileOrIdentifier.toRawUTF8());
            ++found;
        }
    }
    std::fflush(stdout);
    return found > 0 ? 0 : 1;
}

class EditorWindow final : public juce::DocumentWindow, private juce::Timer {
public:
    explicit EditorWindow(juce::AudioProcessorEditor* editor)
        : juce::DocumentWindow("kx-vst3-probe", juce::Colours::black, 0, false) {
        setUsingNativeTitleBar(false);
        setTitleBarHeight(0);
        setContentNonOwned(editor, true);
        setTopLeftPosition(0, 0);
        // Temporary: no window manager hints, which a bare X server without a window manager refuses.
        addToDesktop(juce::ComponentPeer::windowIsTemporary);
        setVisible(true);
        startTimer(50);
    }

private:
    void timerCallback() override {
        if (g_stop.load()) {
            stopTimer();
            juce::MessageManager::getInstance()->stopDispatchLoop();
            return;
        }
        if (!announced && isShowing() && getContentComponent() != nullptr) {
            const auto b = getContentComponent()->getScreenBounds();
            if (!b.isEmpty()) {
                std::printf("editor\t%d\t%d\t%d\t%d\n", b.getX(), b.getY(), b.getWidth(), b.getHeight());
                std::fflush(stdout);
                announced = true;
            }
        }
    }

    bool announced = false;
};

int showEditor(const juce::String& bundle) {
    juce::VST3PluginFormat format;
    juce::OwnedArray<juce::PluginDescription> types;
    format.findAllTypesForFile(types, bundle);
    if (types.isEmpty()) {
        std::fprintf(stderr, "kx-vst3-probe: no VST3 plug-in in %s\n", bundle.toRawUTF8());
        return 1;
    }
    juce::String error;
    auto plugin = format.createInstanceFromDescription(*types[0], 48000.0, 512, error);
    if (!plugin) {
        std::fprintf(stderr, "kx-vst3-probe: cannot load %s: %s\n", types[0]->name.toRawUTF8(),
                     error.toRawUTF8());
        return 1;
    }
    plugin->prepareToPlay(48000.0, 512);
    // Loading the plug-in for its description and unloading it again left the process with Xlib's
    // default error handler (the plug-in's own JUCE put back what it found), which ends the process
    // on the first harmless error; on a bare X server without a window manager JUCE asks for
    // properties of atoms no one created. Errors are ignored, as JUCE's own handler does.
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    auto* editor = plugin->createEditorIfNeeded();
    if (editor == nullptr) {
        std::fprintf(stderr, "kx-vst3-probe: %s has no editor\n", types[0]->name.toRawUTF8());
        return 1;
    }
    {
        EditorWindow window(editor);
        juce::MessageManager::getInstance()->runDispatchLoop();
        window.clearContentComponent();
    }
    delete editor;
    plugin->releaseResources();
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: kx-vst3-probe --scan FOLDER | --editor BUNDLE\n");
        return 2;
    }
    struct sigaction sa {};
    sa.sa_handler = onStop;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    juce::ScopedJuceInitialiser_GUI gui;
    const juce::String mode = argv[1];
    if (mode == "--scan")
        return scan(argv[2]);
    if (mode == "--editor")
        return showEditor(argv[2]);
    std::fprintf(stderr, "usage: kx-vst3-probe --scan FOLDER | --editor BUNDLE\n");
    return 2;
}
