// kx-tone-player: plays a test signal into the audio server (PULSE_SERVER), for the tests.
//
//   kx-tone-player [--sine HZ] [--amplitude A] [--counter] [--seconds S] [--rate R] [--channels C]
//                  [--role ROLE] [--name NAME] [--binary NAME] [--sink NAME] [--buffer-ms MS]
//                  [--clicks MS] [--underruns FILE] [--corked]
//
// --sine plays A * sin(2 pi HZ t) on every channel (default 440 Hz at 0.5). --counter plays frame
// numbers instead: channel 0 carries (1 + n mod (2^24 - 1)) / 2^24 for frame n, exact in a float, so a
// recorder can check that every frame arrives once and in order; odd channels carry its negative.
// --clicks plays silence with a click (A for 1 ms) every MS milliseconds, to time a path by.
// --underruns keeps FILE holding how often the server ran out of our audio: after such an underrun
// the server drops what arrives late, so frame numbers skip at the source, before any recorder.
// Runs until killed, or for S seconds. SIGUSR1 pauses (corks) or resumes the stream. --buffer-ms asks
// the server for that much buffered audio (default 400 ms), as players that buffer generously do.
// --corked starts the stream paused (its buffer filled), so that SIGUSR1 starts the sound at once: a
// marker a test plays at a moment of its choosing.

#include <algorithm>
#include <atomic>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <pulse/pulseaudio.h>
#include <string>
#include <unistd.h>

namespace {

std::atomic<bool> toggleCork{false};
std::atomic<int> underruns{0};

struct Player {
    pa_threaded_mainloop* loop = nullptr;
    pa_stream* stream = nullptr;
    bool counter = false;
    uint32_t clickFrames = 0; // frames between clicks; 0 = no clicks
    double frequency = 440.0;
    double amplitude = 0.5;
    uint32_t rate = 48000;
    uint32_t channels = 2;
    uint64_t frame = 0;
};

void write(pa_stream* s, size_t requested, void* userdata) {
    auto* p = static_cast<Player*>(userdata);
    constexpr double kTwoPi = 6.283185307179586;
    const size_t frameBytes = p->channels * sizeof(float);
    // A buffer from the server may be smaller than what it asked for: fill until it has it all.
    while (requested >= frameBytes) {
        void* buffer = nullptr;
        size_t bytes = requested;
        if (pa_stream_begin_write(s, &buffer, &bytes) < 0 || !buffer || bytes < frameBytes) {
            return;
        }
        const size_t frames = bytes / frameBytes;
        auto* out = static_cast<float*>(buffer);
        for (size_t i = 0; i < frames; ++i, ++p->frame) {
            float v;
            if (p->clickFrames) {
                v = p->frame % p->clickFrames < p->rate / 1000 ? static_cast<float>(p->amplitude) : 0.0f;
            } else if (p->counter) {
                v = static_cast<float>(1 + p->frame % ((1u << 24) - 1)) / static_cast<float>(1u << 24);
            } else {
                v = static_cast<float>(
                    p->amplitude * std::sin(kTwoPi * p->frequency * static_cast<double>(p->frame) / p->rate));
            }
            for (uint32_t c = 0; c < p->channels; ++c) {
                out[i * p->channels + c] = (p->counter && (c % 2 == 1)) ? -v : v;
            }
        }
        if (pa_stream_write(s, buffer, frames * frameBytes, nullptr, 0, PA_SEEK_RELATIVE) < 0) {
            return;
        }
        requested -= std::min(requested, frames * frameBytes);
    }
}

void countUnderrun(pa_stream*, void*) {
    ++underruns;
}

void signalLoop(pa_context*, void* userdata) {
    pa_threaded_mainloop_signal(static_cast<Player*>(userdata)->loop, 0);
}
void signalStream(pa_stream*, void* userdata) {
    pa_threaded_mainloop_signal(static_cast<Player*>(userdata)->loop, 0);
}

} // namespace

int main(int argc, char** argv) {
    Player p;
    double seconds = 0;
    double bufferMs = 400;
    double clickMs = 0;
    std::string underrunFile;
    std::string role;
    std::string name = "kx-tone-player";
    std::string binary;
    const char* sink = nullptr;
    bool startCorked = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto next = [&]() -> const char* {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "kx-tone-player: %s needs a value\n", a.c_str());
                std::exit(2);
            }
            return argv[++i];
        };
        if (a == "--sine") {
            p.frequency = std::atof(next());
        } else if (a == "--amplitude") {
            p.amplitude = std::atof(next());
        } else if (a == "--counter") {
            p.counter = true;
        } else if (a == "--seconds") {
            seconds = std::atof(next());
        } else if (a == "--rate") {
            p.rate = static_cast<uint32_t>(std::atoi(next()));
        } else if (a == "--channels") {
            p.channels = static_cast<uint32_t>(std::atoi(next()));
        } else if (a == "--role") {
            role = next();
        } else if (a == "--name") {
            name = next();
        } else if (a == "--binary") {
            binary = next();
        } else if (a == "--underruns") {
            underrunFile = next();
        } else if (a == "--clicks") {
            clickMs = std::atof(next());
        } else if (a == "--buffer-ms") {
            bufferMs = std::atof(next());
        } else if (a == "--corked") {
            startCorked = true;
        } else if (a == "--sink") {
            sink = next();
        } else {
            std::fprintf(stderr, "kx-tone-player: unknown argument %s\n", a.c_str());
            return 2;
        }
    }
    p.clickFrames = static_cast<uint32_t>(clickMs * p.rate / 1000);
    std::signal(SIGUSR1, [](int) { toggleCork = true; });

    p.loop = pa_threaded_mainloop_new();
    pa_context* c = pa_context_new(pa_threaded_mainloop_get_api(p.loop), name.c_str());
    pa_context_set_state_callback(c, signalLoop, &p);
    pa_threaded_mainloop_lock(p.loop);
    pa_threaded_mainloop_start(p.loop);
    if (pa_context_connect(c, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
        std::fprintf(stderr, "kx-tone-player: cannot connect: %s\n", pa_strerror(pa_context_errno(c)));
        return 1;
    }
    while (pa_context_get_state(c) != PA_CONTEXT_READY) {
        if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(c))) {
            std::fprintf(stderr, "kx-tone-player: connection failed: %s\n", pa_strerror(pa_context_errno(c)));
            return 1;
        }
        pa_threaded_mainloop_wait(p.loop);
    }
    pa_sample_spec ss{PA_SAMPLE_FLOAT32LE, p.rate, static_cast<uint8_t>(p.channels)};
    pa_proplist* props = pa_proplist_new();
    if (!role.empty()) {
        pa_proplist_sets(props, PA_PROP_MEDIA_ROLE, role.c_str());
    }
    if (!binary.empty()) {
        pa_proplist_sets(props, PA_PROP_APPLICATION_PROCESS_BINARY, binary.c_str());
    }
    p.stream = pa_stream_new_with_proplist(c, name.c_str(), &ss, nullptr, props);
    pa_proplist_free(props);
    pa_stream_set_state_callback(p.stream, signalStream, &p);
    pa_stream_set_write_callback(p.stream, write, &p);
    pa_stream_set_underflow_callback(p.stream, countUnderrun, nullptr);
    // A generous buffer, so that a busy machine does not starve the server.
    pa_buffer_attr attr;
    attr.maxlength = static_cast<uint32_t>(-1);
    attr.tlength = static_cast<uint32_t>(pa_usec_to_bytes(static_cast<pa_usec_t>(bufferMs * 1000), &ss));
    attr.prebuf = static_cast<uint32_t>(-1);
    attr.minreq = static_cast<uint32_t>(pa_usec_to_bytes(50'000, &ss));
    attr.fragsize = static_cast<uint32_t>(-1);
    if (pa_stream_connect_playback(p.stream, sink, &attr,
                                   startCorked ? PA_STREAM_START_CORKED : PA_STREAM_NOFLAGS, nullptr,
                                   nullptr) < 0) {
        std::fprintf(stderr, "kx-tone-player: cannot play: %s\n", pa_strerror(pa_context_errno(c)));
        return 1;
    }
    while (pa_stream_get_state(p.stream) != PA_STREAM_READY) {
        if (!PA_STREAM_IS_GOOD(pa_stream_get_state(p.stream))) {
            std::fprintf(stderr, "kx-tone-player: stream failed: %s\n", pa_strerror(pa_context_errno(c)));
            return 1;
        }
        pa_threaded_mainloop_wait(p.loop);
    }
    pa_threaded_mainloop_unlock(p.loop);

    bool corked = startCorked;
    int reported = -1;
    auto report = [&] {
        const int n = underruns.load();
        if (!underrunFile.empty() && n != reported) {
            const std::string tmp = underrunFile + ".tmp";
            if (FILE* f = std::fopen(tmp.c_str(), "w")) {
                std::fprintf(f, "%d\n", n);
                std::fclose(f);
                std::rename(tmp.c_str(), underrunFile.c_str());
            }
            reported = n;
        }
    };
    report();
    // Every millisecond: a pause or resume asked for by SIGUSR1 reaches the server at once.
    for (long tick = 0; seconds <= 0 || tick < static_cast<long>(seconds * 1000); ++tick) {
        usleep(1'000);
        report();
        if (toggleCork.exchange(false)) {
            corked = !corked;
            pa_threaded_mainloop_lock(p.loop);
            if (pa_operation* op = pa_stream_cork(p.stream, corked ? 1 : 0, nullptr, nullptr)) {
                pa_operation_unref(op);
            }
            pa_threaded_mainloop_unlock(p.loop);
        }
        pa_threaded_mainloop_lock(p.loop);
        const bool good = PA_STREAM_IS_GOOD(pa_stream_get_state(p.stream));
        pa_threaded_mainloop_unlock(p.loop);
        if (!good) {
            std::fprintf(stderr, "kx-tone-player: stream ended\n");
            return 1;
        }
    }
    pa_threaded_mainloop_lock(p.loop);
    pa_stream_disconnect(p.stream);
    pa_stream_unref(p.stream);
    pa_context_disconnect(c);
    pa_context_unref(c);
    pa_threaded_mainloop_unlock(p.loop);
    pa_threaded_mainloop_stop(p.loop);
    pa_threaded_mainloop_free(p.loop);
    return 0;
}
