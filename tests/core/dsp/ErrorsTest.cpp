#include "core/dsp/Errors.h"

#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

namespace kestrelux {
namespace {

TEST(Errors, FamilyMessagesAndCodes) {
    EXPECT_STREQ(PermissionError().what(), "Audio capture permission denied");
    EXPECT_STREQ(PermissionError("custom").what(), "custom");
    const NoValidDeviceError none;
    EXPECT_STREQ(none.what(), "No valid devices found");
    EXPECT_EQ(none.code(), 0u);
    // The engine tells the kinds apart through the hierarchy.
    EXPECT_NE(dynamic_cast<const DeviceError*>(&none), nullptr);
    const FormatError format("bad");
    EXPECT_NE(dynamic_cast<const KestreluxError*>(&format), nullptr);
    EXPECT_EQ(dynamic_cast<const DeviceError*>(static_cast<const KestreluxError*>(&format)), nullptr);
}

TEST(Errors, CheckHResultLogsAndThrowsOnFailureOnly) {
    kxtest::LogCapture log;
    EXPECT_NO_THROW(checkHResult(0, "GetBuffer"));
    EXPECT_TRUE(log.lines().empty());
    try {
        checkHResult(0x8a100005, "AudioClient::Start");
        FAIL() << "no throw";
    } catch (const DeviceError& e) {
        EXPECT_STREQ(e.what(), "AudioClient::Start");
        EXPECT_EQ(e.code(), 0x8a100005u);
    }
    EXPECT_TRUE(log.contains(spdlog::level::err, "HRESULT error 0x8a100005: AudioClient::Start"))
        << log.dump();
}

TEST(Errors, CheckConditionLogsTheTextAlone) {
    kxtest::LogCapture log;
    EXPECT_NO_THROW(checkCondition(true, "Failed to create event handle"));
    try {
        checkCondition(false, "Failed to create event handle");
        FAIL() << "no throw";
    } catch (const DeviceError& e) {
        EXPECT_STREQ(e.what(), "Failed to create event handle");
        EXPECT_EQ(e.code(), 0u);
    }
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0].text, "Failed to create event handle");
    EXPECT_EQ(log.lines()[0].level, spdlog::level::err);
}

TEST(Errors, FormatHResultPadsAndBounds) {
    EXPECT_EQ(formatHResult("ActivateAudioInterfaceAsync failed", 0x5),
              "ActivateAudioInterfaceAsync failed (hr=0x00000005)");
    const std::string longText(400, 'x');
    EXPECT_EQ(formatHResult(longText, 1).size(), 255u);
}

} // namespace
} // namespace kestrelux
