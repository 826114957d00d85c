// The tray program: JUCE's application start with KestreluxApp.
#include "app/tray/app/KestreluxApp.h"

int main(int argc, char* argv[]) {
    kestrelux::tray::KestreluxApp::installTerminationHandlers();
    juce::JUCEApplicationBase::createInstance = []() -> juce::JUCEApplicationBase* { return new kestrelux::tray::KestreluxApp(); };
    return juce::JUCEApplicationBase::main(argc, const_cast<const char**>(argv));
}
