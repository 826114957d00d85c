#pragma once
// Which sound server the real-audio suites run against. ctest runs each of those suites twice: as
// is (PulseAudio) and with KX_TEST_AUDIO_SERVER=pipewire (a private PipeWire session speaking the
// PulseAudio protocol). PulseServer starts the one chosen here.

#include <string>
#include <vector>

namespace kxtest {

enum class AudioServerKind { PulseAudio, PipeWire };

// From KX_TEST_AUDIO_SERVER: "pipewire" chooses PipeWire; unset, empty or "pulseaudio" PulseAudio.
AudioServerKind testAudioServer();
// "PulseAudio" or "PipeWire", for messages and skips.
const char* audioServerName(AudioServerKind kind);
// The programs a private server of `kind` needs that are not on PATH (empty when all are there).
std::vector<std::string> missingServerPrograms(AudioServerKind kind);

// Whether the machine runs more work than it has cores: its load average over the last minute is
// above the number of cores this process may run on.
bool machineOverloaded();

// Faults of ours seen only on PipeWire, for the rows that skip there until they are mended.
namespace pipewire_fault {
inline constexpr const char* kMixedStreamHoles =
    "through its PulseAudio server, our PulseAudio layer's mix of per-application captures falls silent "
    "for stretches (holes of tens of ms to seconds, each tone heard below its gain) while each stream "
    "alone plays whole; the programs record through the native PipeWire backend there instead "
    "(tests/platform/audio/pipewire)";
inline constexpr const char* kCaptureDropsPackets =
    "a capture through our PulseAudio layer loses a packet (256-512 frames) now and then there, "
    "which a plain recorder of the same monitor does not: its stream timing and latency reports "
    "differ from PulseAudio's and the capture cuts on them; the programs record through the native "
    "PipeWire backend there instead (tests/platform/audio/pipewire)";
inline constexpr const char* kLateCycleSkipsAQuantum =
    "when its graph runs a cycle late and catches up (a busy machine), PipeWire's PulseAudio server now "
    "and then drops a quantum of a player's own stream without telling the player (no underrun): "
    "every capture of it, the sink's mix included, misses the same frames";
inline constexpr const char* kMixedSystemSoundLosesAudio =
    "PipeWire's graph hands a capture node each cycle's audio in that cycle only and runs on without a "
    "client that is held up: when the machine takes the daemon's CPU away for 60-100 ms (its real-time "
    "threads too; on this virtual machine a plain real-time thread misses 50 ms now and then), the take "
    "loses those cycles of the system sound (1-4 quanta, its frame numbers skip, both streams' stamps "
    "jump alike), where the server keeps them for its PulseAudio clients (0 to 4 of 15 takes beside a "
    "load of 14-30 on 8 cores, and 1 in 50 at a load of 3); around a hold-up's end the graph catching "
    "up also skips or repeats a quantum of the player's stream at other frames for the node linked to "
    "it than for the sink (2 of 20 hold-up takes), and after a hold-up the take once had the system "
    "sound 156 ms after the plain recorder";
inline constexpr const char* kLinkedCaptureSkipsAQuantum =
    "when its graph runs cycles late and catches up (a busy machine), PipeWire 0.3.65 now and then skips or "
    "repeats "
    "a whole quantum (1024 frames) of an application's stream in what a capture node linked to that "
    "stream receives: a plain pw-record of the player's node, nothing of ours in between, shows the same "
    "quantum steps of the tone's phase (2 to 9 in 10 s at a load of 20 to 27 on 8 cores) where a plain "
    "recorder of the sink's monitor shows none to 2; one of three chosen applications then sits a quarter "
    "second below its gain (5 of 8 runs at that load)";
} // namespace pipewire_fault

} // namespace kxtest

// Skips the running row on PipeWire, saying why; for behaviour that cannot hold there.
#define KX_SKIP_ON_PIPEWIRE(why)                                                                             \
    do {                                                                                                     \
        if (::kxtest::testAudioServer() == ::kxtest::AudioServerKind::PipeWire) {                            \
            GTEST_SKIP() << "on PipeWire: " << (why);                                                        \
        }                                                                                                    \
    } while (0)

// Skips the running row on PipeWire while the machine is loaded past its cores, saying why; for a
// judgement that the server itself cannot hold there under load (put right before that judgement).
#define KX_SKIP_ON_LOADED_PIPEWIRE(why)                                                                      \
    do {                                                                                                     \
        if (::kxtest::testAudioServer() == ::kxtest::AudioServerKind::PipeWire &&                            \
            ::kxtest::machineOverloaded()) {                                                                 \
            GTEST_SKIP() << "on PipeWire with the machine loaded past its cores: " << (why);                 \
        }                                                                                                    \
    } while (0)
