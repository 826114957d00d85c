/*
 * Picks one of two sound servers from the environment and searches PATH for the programs it needs,
 * so that a suite can skip before starting anything. Apart from that choice, it also compares the
 * machine's load with the cores open to this process. Nothing is cached: a changed environment or
 * a new load shows at the next call.
 */
#include "tests/support/AudioServerKind.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sched.h>
#include <sstream>
#include <thread>
#include <unistd.h>

namespace kxtest {

namespace {

bool onPath(const std::string& program) {
    const char* path = std::getenv("PATH");
    // An unset PATH falls back to two standard directories, while a PATH that is set but empty
    // gives no directory at all, so nothing is found.
    std::istringstream dirs(path ? path : "/usr/bin:/bin");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        // An empty entry, as in "/usr/bin::/bin", stands for the current directory by POSIX
        // convention.
        const auto candidate = std::filesystem::path(dir.empty() ? "." : dir) / program;
        if (::access(candidate.c_str(), X_OK) == 0) {
            return true;
        }
    }
    return false;
}

} // namespace

AudioServerKind testAudioServer() {
    const char* chosen = std::getenv("KX_TEST_AUDIO_SERVER");
    return chosen && std::string(chosen) == "pipewire" ? AudioServerKind::PipeWire
                                                       : AudioServerKind::PulseAudio;
}

bool machineOverloaded() {
    double load = 0;
    // Takes only the first field, the one-minute average. When the file cannot be read the load
    // stays 0 and the machine counts as not overloaded.
    std::ifstream("/proc/loadavg") >> load;
    // The cores this process may run on: a run pinned to two of eight is loaded past its cores at a
    // load of three.
    unsigned cores = std::thread::hardware_concurrency();
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0) {
        cores = static_cast<unsigned>(CPU_COUNT(&set));
    }
    // hardware_concurrency() may return 0, hence the floor of one core. The comparison is strict:
    // on two cores a load of 2.0 is not over, 2.1 is.
    return load > std::max(1u, cores);
}

const char* audioServerName(AudioServerKind kind) {
    return kind == AudioServerKind::PipeWire ? "PipeWire" : "PulseAudio";
}

std::vector<std::string> missingServerPrograms(AudioServerKind kind) {
    const std::vector<std::string> needed =
        kind == AudioServerKind::PipeWire
            ? std::vector<std::string>{"dbus-daemon", "pipewire", "wireplumber", "pactl"}
            : std::vector<std::string>{"pulseaudio", "pactl"};
    std::vector<std::string> missing;
    for (const auto& program : needed) {
        if (!onPath(program)) {
            missing.push_back(program);
        }
    }
    return missing;
}

} // namespace kxtest
