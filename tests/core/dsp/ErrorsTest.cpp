/*
 * Checks the error types and the helpers that raise them: the text and code an exception carries,
 * which types derive from which, and what is logged. The two check helpers stay silent on success;
 * on failure they log an error line and throw a DeviceError with the text they were given.
 * formatHResult builds a string of bounded length.
 */
#include "core/dsp/Errors.h"

#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

namespace kestrelux {
namespace {

TEST(Errors, FamilyMessagesAndCodes) {
    EXPECT_STREQ(dsp::PermissionError().what(), "Audio capture permission denied");
    EXPECT_STREQ(dsp::PermissionError("custom").what(), "custom");
    const dsp::NoValidDeviceError none;
    EXPECT_STREQ(none.what(), "No valid devices found");
    EXPECT_EQ(none.code(), 0u);
    // The engine tells the kinds apart through the hierarchy.
    EXPECT_NE(dynamic_cast<const dsp::DeviceError*>(&none), nullptr);
    const dsp::FormatError format("bad");
    EXPECT_NE(dynamic_cast<const dsp::KestreluxError*>(&format), nullptr);
    // A FormatError is a KestreluxError but not a DeviceError, so a handler for device errors does
    // not catch it.
    EXPECT_EQ(dynamic_cast<const dsp::DeviceError*>(static_cast<const dsp::KestreluxError*>(&format)),
              nullptr);
}

TEST(Errors, CheckHResultLogsAndThrowsOnFailureOnly) {
    kxtest::LogCapture log;
    EXPECT_NO_THROW(dsp::checkHResult(0, "GetBuffer"));
    EXPECT_TRUE(log.lines().empty());
    try {
        // The top bit is set, which marks an HRESULT as a failure; the exception must keep the
        // full value.
        dsp::checkHResult(0x8a100005, "AudioClient::Start");
        FAIL() << "no throw";
    } catch (const dsp::DeviceError& e) {
        EXPECT_STREQ(e.what(), "AudioClient::Start");
        EXPECT_EQ(e.code(), 0x8a100005u);
    }
    EXPECT_TRUE(log.contains(spdlog::level::err, "HRESULT error 0x8a100005: AudioClient::Start"))
        << log.dump();
}

TEST(Errors, CheckConditionLogsTheTextAlone) {
    kxtest::LogCapture log;
    EXPECT_NO_THROW(dsp::checkCondition(true, "Failed to create event handle"));
    try {
        dsp::checkCondition(false, "Failed to create event handle");
        FAIL() << "no throw";
    } catch (const dsp::DeviceError& e) {
        EXPECT_STREQ(e.what(), "Failed to create event handle");
        EXPECT_EQ(e.code(), 0u);
    }
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0].text, "Failed to create event handle");
    EXPECT_EQ(log.lines()[0].level, spdlog::level::err);
}

TEST(Errors, FormatHResultPadsAndBounds) {
    EXPECT_EQ(dsp::formatHResult("ActivateAudioInterfaceAsync failed", 0x5),
              "ActivateAudioInterfaceAsync failed (hr=0x00000005)");
    const std::string longText(400, 'x');
    // The 400 characters and the code suffix would need more room, so the result is cut to 255.
    EXPECT_EQ(dsp::formatHResult(longText, 1).size(), 255u);
}

} // namespace
} // namespace kestrelux
