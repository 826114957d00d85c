// The tray program: JUCE's application start with KestreluxApp, once the command line's standard
// options are answered and a display is there to show the tray on.
#include "base/os/DesktopWindows.h"
#include "base/os/FatalSignals.h"
#include "base/os/ProgramOptions.h"
#include "tray/app/KestreluxApp.h"
#include "tray/app/Usage.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <dlfcn.h>
#include <new>
#include <pthread.h>

#if !defined(__SANITIZE_THREAD__) && !defined(__SANITIZE_ADDRESS__)
namespace {

struct ThreadStart {
    void* (*routine)(void*);
    void* argument;
};

void* startWithAlternateStack(void* p) {
    const ThreadStart start = *static_cast<ThreadStart*>(p);
    delete static_cast<ThreadStart*>(p);
    kestrelux::os::useAlternateSignalStackOnThisThread();
    return start.routine(start.argument);
}

} // namespace

// Every thread of the tray (ours, JUCE's, the libraries') gets an alternate signal stack of its own,
// so that a thread whose stack overflows still writes its crash report: the report's handler runs
// on that stack. The program's definition stands in for the C library's for every caller.
extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attributes, void* (*routine)(void*),
                              void* argument) {
    using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
    static const auto real = reinterpret_cast<Create>(::dlsym(RTLD_NEXT, "pthread_create"));
    if (!real) {
        return EAGAIN;
    }
    auto* start = new (std::nothrow) ThreadStart{routine, argument};
    if (!start) {
        return EAGAIN;
    }
    const int result = real(thread, attributes, &startWithAlternateStack, start);
    if (result != 0) {
        delete start;
    }
    return result;
}
#endif

namespace {

// JUCE's windows need an X11 display (XWayland under Wayland). Without one the tray would fail deep
// in its start-up, after it had started the daemon; it says so here, before anything is started.
bool displayAnswers() {
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr || *display == '\0') {
        const char* wayland = std::getenv("WAYLAND_DISPLAY");
        std::fprintf(stderr,
                     wayland != nullptr && *wayland != '\0'
                         ? "Kestrelux: no X11 display: DISPLAY is not set (under Wayland the tray needs "
                           "XWayland)\n"
                         : "Kestrelux: no display: DISPLAY is not set; start the tray from a desktop "
                           "session\n");
        return false;
    }
    if (!kestrelux::os::DesktopSession::open()) {
        std::fprintf(stderr, "Kestrelux: cannot open the display \"%s\"\n", display);
        return false;
    }
    return true;
}

} // namespace

int main(int argc, char* argv[]) {
    if (const auto code =
            kestrelux::os::answerHelpOrVersion(argc, argv, "Kestrelux", kestrelux::tray::kUsage)) {
        return *code;
    }
    if (!displayAnswers()) {
        return 1;
    }
    kestrelux::tray::KestreluxApp::installTerminationHandlers();
    juce::JUCEApplicationBase::createInstance = []() -> juce::JUCEApplicationBase* {
        return new kestrelux::tray::KestreluxApp();
    };
    return juce::JUCEApplicationBase::main(argc, const_cast<const char**>(argv));
}
