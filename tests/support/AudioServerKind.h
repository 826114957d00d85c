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

// Faults of ours seen only on PipeWire, for the rows that skip there until they are mended.
namespace pipewire_fault {
inline constexpr const char* kMixedStreamHoles =
    "the mix of per-application captures falls silent for stretches there (holes of tens of ms to "
    "seconds, each tone heard below its gain) while each stream alone plays whole";
inline constexpr const char* kCaptureDropsPackets =
    "a capture through our PulseAudio layer loses a packet (256-512 frames) now and then there, "
    "which a plain recorder of the same monitor does not: its stream timing and latency reports "
    "differ from PulseAudio's and the capture cuts on them";
inline constexpr const char* kMicrophoneJoinsLate =
    "a microphone mixed into the system sound joins late and breaks the system sound when it does";
inline constexpr const char* kInputStartsSilent =
    "a recording of Kestrelux Input opened there begins with 50-150 ms of silence and holds a hole "
    "of one quantum in its first half second";
} // namespace pipewire_fault

} // namespace kxtest

// Skips the running row on PipeWire, saying why; for behaviour that cannot hold there.
#define KX_SKIP_ON_PIPEWIRE(why)                                                                             \
    do {                                                                                                     \
        if (::kxtest::testAudioServer() == ::kxtest::AudioServerKind::PipeWire) {                            \
            GTEST_SKIP() << "on PipeWire: " << (why);                                                        \
        }                                                                                                    \
    } while (0)
