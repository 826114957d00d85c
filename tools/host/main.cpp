// kestrelux-host: loads one VST3 plug-in bundle as a DAW does (JUCE's VST3 hosting), prepares it at
// a given rate and block size, and renders its output in real time for N seconds into a 32-bit
// float WAV file. Real time, because a live plug-in (ours follows the daemon's ring) delivers what
// arrives while the host plays. An effect gets silence at its input.
//
//   kestrelux-host BUNDLE.vst3 --out FILE.wav [--rate HZ] [--block FRAMES] [--seconds S] [--warmup S]
//
// --warmup renders (and drops) that long first, so the take starts once the plug-in runs steadily.
// Prints the plug-in's name, the rate, the frames written and the peak, then how long loading,
// rendering and unloading took and the most memory the process held; exit 0 on success, 1 on a
// failure, 2 on a bad command line. --help and --version are answered (the usage text is
// tools/host/Usage.h).

#include "base/os/ProgramOptions.h"
#include "tools/host/Usage.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <juce_audio_formats/juce_audio_formats.h>
#include <juce_audio_processors/juce_audio_processors.h>
#include <memory>
#include <string>
#include <sys/resource.h>
#include <thread>

namespace {

struct Options {
    std::string bundle;
    std::string out;
    double rate = 44100.0;
    int block = 512;
    double seconds = 3.0;
    double warmup = 1.0;
};

int usage(const char* why) {
    std::fprintf(stderr, "kestrelux-host: %s\n%s", why, kestrelux::tools::kHostSynopsis);
    return 2;
}

bool number(const char* text, double lo, double hi, double& out) {
    char* end = nullptr;
    const double v = std::strtod(text, &end);
    if (end == text || *end != '\0' || !std::isfinite(v) || v < lo || v > hi) {
        return false;
    }
    out = v;
    return true;
}

bool parse(int argc, char** argv, Options& o, std::string& why) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&](double lo, double hi, double& out) {
            if (i + 1 >= argc || !number(argv[i + 1], lo, hi, out)) {
                why = a + " needs a number from " + std::to_string(lo) + " to " + std::to_string(hi);
                return false;
            }
            ++i;
            return true;
        };
        if (a == "--out") {
            if (i + 1 >= argc) {
                why = "--out needs a file";
                return false;
            }
            o.out = argv[++i];
        } else if (a == "--rate") {
            if (!value(8000, 384000, o.rate))
                return false;
        } else if (a == "--block") {
            double b = 0;
            if (!value(16, 8192, b))
                return false;
            o.block = static_cast<int>(b);
        } else if (a == "--seconds") {
            if (!value(0.01, 3600, o.seconds))
                return false;
        } else if (a == "--warmup") {
            if (!value(0, 60, o.warmup))
                return false;
        } else if (!a.empty() && a[0] != '-' && o.bundle.empty()) {
            o.bundle = a;
        } else {
            why = "unknown argument " + a;
            return false;
        }
    }
    if (o.bundle.empty() || o.out.empty()) {
        why = "a bundle and --out are required";
        return false;
    }
    return true;
}

double secondsSince(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

int run(const Options& o) {
    const auto loadStart = std::chrono::steady_clock::now();
    juce::VST3PluginFormat format;
    juce::OwnedArray<juce::PluginDescription> found;
    const juce::File bundle = juce::File::getCurrentWorkingDirectory().getChildFile(juce::String(o.bundle));
    format.findAllTypesForFile(found, bundle.getFullPathName());
    if (found.isEmpty()) {
        std::fprintf(stderr, "kestrelux-host: no VST3 plug-in found in %s\n",
                     bundle.getFullPathName().toRawUTF8());
        return 1;
    }
    juce::String error;
    std::unique_ptr<juce::AudioPluginInstance> plugin =
        format.createInstanceFromDescription(*found[0], o.rate, o.block, error);
    if (!plugin) {
        std::fprintf(stderr, "kestrelux-host: cannot load %s: %s\n", found[0]->name.toRawUTF8(),
                     error.toRawUTF8());
        return 1;
    }
    const int channels = std::max(1, plugin->getTotalNumOutputChannels());
    const int bufferChannels = std::max(channels, plugin->getTotalNumInputChannels());
    plugin->setRateAndBufferSizeDetails(o.rate, o.block);
    plugin->setNonRealtime(false);
    plugin->prepareToPlay(o.rate, o.block);
    const double loadSeconds = secondsSince(loadStart);

    const juce::File outFile = juce::File::getCurrentWorkingDirectory().getChildFile(juce::String(o.out));
    outFile.deleteFile();
    auto stream = std::make_unique<juce::FileOutputStream>(outFile);
    if (!stream->openedOk()) {
        std::fprintf(stderr, "kestrelux-host: cannot write %s\n", outFile.getFullPathName().toRawUTF8());
        plugin->releaseResources();
        return 1;
    }
    juce::WavAudioFormat wav;
    std::unique_ptr<juce::AudioFormatWriter> writer(
        wav.createWriterFor(stream.get(), o.rate, static_cast<unsigned>(channels), 32, {}, 0));
    if (!writer) {
        std::fprintf(stderr, "kestrelux-host: cannot make a WAV writer for %s\n",
                     outFile.getFullPathName().toRawUTF8());
        plugin->releaseResources();
        return 1;
    }
    stream.release(); // the writer owns it now

    std::printf("kestrelux-host: %s at %.3f Hz, %d-frame blocks, %.2f s after %.2f s of warm-up\n",
                found[0]->name.toRawUTF8(), o.rate, o.block, o.seconds, o.warmup);
    std::fflush(stdout);

    juce::AudioBuffer<float> buffer(bufferChannels, o.block);
    juce::MidiBuffer midi;
    const auto warmupFrames = static_cast<int64_t>(std::llround(o.warmup * o.rate));
    const auto takeFrames = static_cast<int64_t>(std::llround(o.seconds * o.rate));
    int64_t rendered = 0;
    int64_t written = 0;
    float peak = 0.0f;
    const auto start = std::chrono::steady_clock::now();
    const auto renderStart = start;
    bool ok = true;
    while (written < takeFrames) {
        // Each block is due when its audio would be played.
        const auto due = start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                     std::chrono::duration<double>(static_cast<double>(rendered) / o.rate));
        std::this_thread::sleep_until(due);
        buffer.clear();
        plugin->processBlock(buffer, midi);
        midi.clear();
        rendered += o.block;
        if (rendered <= warmupFrames) {
            continue;
        }
        const int offset = static_cast<int>(std::max<int64_t>(0, warmupFrames - (rendered - o.block)));
        const int n = static_cast<int>(std::min<int64_t>(o.block - offset, takeFrames - written));
        for (int c = 0; c < channels; ++c) {
            peak = std::max(peak, buffer.getMagnitude(c, offset, n));
        }
        if (!writer->writeFromAudioSampleBuffer(buffer, offset, n)) {
            ok = false;
            break;
        }
        written += n;
    }
    const double renderSeconds = secondsSince(renderStart);
    writer.reset();
    const auto unloadStart = std::chrono::steady_clock::now();
    plugin->releaseResources();
    plugin.reset();
    const double unloadSeconds = secondsSince(unloadStart);
    if (!ok) {
        std::fprintf(stderr, "kestrelux-host: writing %s failed\n", outFile.getFullPathName().toRawUTF8());
        return 1;
    }
    struct rusage usage {};
    ::getrusage(RUSAGE_SELF, &usage);
    std::printf("kestrelux-host: wrote %s: rate=%.3f Hz channels=%d frames=%lld peak=%.4f\n",
                outFile.getFullPathName().toRawUTF8(), o.rate, channels, static_cast<long long>(written),
                peak);
    std::printf("kestrelux-host: load=%.3f s render=%.3f s unload=%.3f s maxrss=%ld KiB\n", loadSeconds,
                renderSeconds, unloadSeconds, static_cast<long>(usage.ru_maxrss));
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (const auto code =
            kestrelux::os::answerHelpOrVersion(argc, argv, "kestrelux-host", kestrelux::tools::kHostUsage)) {
        return *code;
    }
    Options o;
    std::string why;
    if (!parse(argc, argv, o, why)) {
        return usage(why.c_str());
    }
    juce::ScopedJuceInitialiser_GUI juce;
    try {
        return run(o);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "kestrelux-host: %s\n", e.what());
    } catch (...) {
        std::fprintf(stderr, "kestrelux-host: failed\n");
    }
    return 1;
}
