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

} // namespace kxtest

// Skips the running row on PipeWire, saying why; for behaviour that cannot hold there.
#define KX_SKIP_ON_PIPEWIRE(why)                                                                             \
    do {                                                                                                     \
        if (::kxtest::testAudioServer() == ::kxtest::AudioServerKind::PipeWire) {                            \
            GTEST_SKIP() << "on PipeWire: " << (why);                                                        \
        }                                                                                                    \
    } while (0)
