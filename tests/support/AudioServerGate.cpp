// Linked into every suite that needs a private sound server (kx_test REAL_AUDIO): the run says which
// server it uses, and every row skips when that server's programs are not installed (scripts/setup
// leaves pulseaudio out where PipeWire's PulseAudio server runs the desktop).

#include "tests/support/AudioServerKind.h"

#include <cstdio>
#include <gtest/gtest.h>
#include <string>

namespace kxtest {
namespace {

class AudioServerGate : public ::testing::Environment {
public:
    void SetUp() override {
        const auto kind = testAudioServer();
        std::string missing;
        for (const auto& program : missingServerPrograms(kind)) {
            missing += (missing.empty() ? "" : ", ") + program;
        }
        if (!missing.empty()) {
            // No row runs after a skipped environment; the line tells ctest the row was skipped.
            const std::string why = std::string("the private ") + audioServerName(kind) + " server needs " +
                                    missing + ", not installed here";
            std::printf("[  SKIPPED ] %s\n", why.c_str());
            GTEST_SKIP() << why;
        }
        std::printf("audio server: private %s\n", audioServerName(kind));
    }
};

[[maybe_unused]] const auto* const kGate = ::testing::AddGlobalTestEnvironment(new AudioServerGate);

} // namespace
} // namespace kxtest
