/*
 * Checks the value types behind the audio interface without opening a device: results that hold a
 * value or an error, the error codes and their names, the state texts, and the sizes derived for
 * mix formats.
 */
#include "platform/audio/AudioSystem.h"

#include <gtest/gtest.h>

namespace kestrelux::audio {
namespace {

TEST(AudioTypes, ResultCarriesValueOrFailure) {
    Result<int> good(5);
    EXPECT_TRUE(good.ok());
    EXPECT_EQ(good.error(), Errc::Ok);
    EXPECT_EQ(good.value(), 5);
    Result<int> bad(Errc::AccessDenied);
    // Tests the conversion to bool, which has to agree with ok().
    EXPECT_FALSE(bad);
    EXPECT_EQ(bad.error(), Errc::AccessDenied);
    EXPECT_EQ(bad.valueOr(7), 7);
    // A "failure" built from Ok is still a failure, never a value-less success.
    Result<int> odd(Errc::Ok);
    EXPECT_FALSE(odd.ok());
    EXPECT_EQ(odd.error(), Errc::Failed);
}

TEST(AudioTypes, ErrorCodesAreFailuresWithNames) {
    for (Errc e : {Errc::Failed, Errc::AccessDenied, Errc::DeviceInvalidated, Errc::FormatRefused,
                   Errc::ActivationTimeout, Errc::NotFound, Errc::ServiceUnavailable}) {
        // The top bit marks a failure, so every listed code must have it set.
        EXPECT_NE(code(e) & 0x80000000u, 0u) << errcName(e);
        // The "Errc(" prefix is the fallback for codes without a name; a new code is only checked
        // once it joins this list.
        EXPECT_EQ(errcName(e).find("Errc("), std::string::npos);
    }
    EXPECT_EQ(errcName(Errc::AccessDenied), "AccessDenied");
    EXPECT_EQ(errcName(static_cast<Errc>(0x1234)), "Errc(0x00001234)");
}

TEST(AudioTypes, StateTexts) {
    EXPECT_STREQ(stateText(state::Active), "Active");
    EXPECT_STREQ(stateText(state::Disabled), "Disabled");
    EXPECT_STREQ(stateText(state::NotPresent), "Not Present");
    EXPECT_STREQ(stateText(state::Unplugged), "Unplugged");
    EXPECT_STREQ(stateText(3), "Unknown");
}

TEST(AudioTypes, MixFormatBuildersAndFloatTest) {
    struct Case {
        MixFormat f;
        bool isFloat;
        uint32_t blockAlign;
    } cases[] = {
        {MixFormat::float32(48000, 2), true, 8},
        {MixFormat::pcm(44100, 2, 16), false, 4},
        {MixFormat::pcm(48000, 2, 24), false, 6},
        {MixFormat::extensible(SubFormat::IeeeFloat, 48000, 6, 32, 32), true, 24},
        {MixFormat::extensible(SubFormat::Pcm, 96000, 2, 32, 24), false, 8},
    };
    // A frame is channels times container bytes: 24 valid bits in a 32-bit container give 2 * 4 =
    // 8, while packed 24-bit stereo gives 2 * 3 = 6.
    for (const auto& c : cases) {
        EXPECT_EQ(c.f.isFloat(), c.isFloat);
        EXPECT_EQ(c.f.blockAlign, c.blockAlign);
        EXPECT_EQ(c.f.bytesPerSecond, c.f.sampleRate * c.blockAlign);
    }
}

} // namespace
} // namespace kestrelux::audio
