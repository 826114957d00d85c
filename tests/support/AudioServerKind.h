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
// above the number of cores.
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
inline constexpr const char* kMicrophoneJoinsLate =
    "a microphone mixed into the system sound joins late and breaks the system sound when it does";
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
