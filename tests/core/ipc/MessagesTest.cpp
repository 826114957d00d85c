/*
 * Checks the fixed byte layout and the small conversions both ends of the control connection rely
 * on: frame headers, payload structs, text fields, gains, versions and status names. Most tests
 * run a table of inputs through one function and compare with literal values, so a changed
 * constant or struct layout shows up as a failed row. The last test registers a handler with the
 * dispatcher and sends it a known and an unknown type.
 */
#include "core/ipc/Messages.h"

#include "core/ipc/MessageDispatcher.h"

#include <cmath>
#include <gtest/gtest.h>

using namespace kestrelux::ipc;

TEST(MessagesTest, HeaderBytesOnTheWire) {
    FrameBuffer f{};
    const auto n = writeFrame(f.data(), toU32(MessageType::Ping), nullptr, 0);
    ASSERT_EQ(n, 16u);
    // The magic 0x4B584950 is stored low byte first, so the wire shows 50 49 58 4B, which reads
    // "PIXK".
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(f.data()), 4), "PIXK");
    const uint8_t rest[12] = {1, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(std::memcmp(f.data() + 4, rest, sizeof(rest)), 0);
}

TEST(MessagesTest, FrameCheckTable) {
    // The length field and the real size are set separately so that they can disagree; with 15
    // bytes even the header is cut.
    auto frame = [](uint32_t magic, uint32_t version, uint32_t len, std::size_t actual) {
        std::vector<uint8_t> v(actual, 0);
        MessageHeader h{magic, version, 4, len};
        std::memcpy(v.data(), &h, std::min(actual, sizeof(h)));
        return v;
    };
    // 240 is the largest payload, since 16 + 240 = 256. The 20-byte message announcing 241 expects
    // BadLength, not Truncated, so the limit is tested before the bytes present are counted.
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        FrameCheck expected;
    } cases[] = {
        {"ping", frame(kMagic, 1, 0, 16), FrameCheck::Ok},
        {"full 256", frame(kMagic, 1, 240, 256), FrameCheck::Ok},
        {"KXIP order", frame(0x5049584B, 1, 0, 16), FrameCheck::BadMagic},
        {"version 2", frame(kMagic, 2, 0, 16), FrameCheck::BadVersion},
        {"length 241 short message", frame(kMagic, 1, 241, 20), FrameCheck::BadLength},
        {"length 241 full message", frame(kMagic, 1, 241, 256), FrameCheck::BadLength},
        {"15 bytes", frame(kMagic, 1, 0, 15), FrameCheck::TooShort},
        {"257 bytes", frame(kMagic, 1, 240, 257), FrameCheck::TooLong},
        {"payload missing", frame(kMagic, 1, 10, 20), FrameCheck::Truncated},
        {"extra bytes", frame(kMagic, 1, 2, 30), FrameCheck::Ok},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(checkFrame(c.bytes.data(), c.bytes.size()), c.expected) << c.name;
    }
}

TEST(MessagesTest, GainAttenuationTable) {
    // Attenuation is the missing gain in thousandths, rounded: 0.9996 leaves 0.4 and gives 0,
    // 0.9994 leaves 0.6 and gives 1. NaN counts as full level.
    struct ToAtt {
        float gain;
        uint32_t att;
    } toAtt[] = {{1.0f, 0},    {0.0f, 1000}, {0.75f, 250}, {1.7f, 0},     {-0.2f, 1000},
                 {0.9996f, 0}, {0.9994f, 1}, {NAN, 0},     {INFINITY, 0}, {-INFINITY, 1000}};
    for (const auto& c : toAtt) {
        EXPECT_EQ(gainToAttenuation(c.gain), c.att) << c.gain;
    }
    // Values above 1000 must end at silence, not at a negative gain.
    struct ToGain {
        uint32_t att;
        float gain;
    } toGain[] = {{0, 1.0f}, {250, 0.75f}, {1000, 0.0f}, {4000, 0.0f}, {0xFFFFFFFFu, 0.0f}};
    for (const auto& c : toGain) {
        EXPECT_FLOAT_EQ(attenuationToGain(c.att), c.gain) << c.att;
    }
}

TEST(MessagesTest, VersionSeverityTable) {
    EXPECT_EQ(parseVersion("1.3.2").major, 1u);
    EXPECT_EQ(parseVersion("1.3.2").minor, 3u);
    EXPECT_EQ(parseVersion("1.3.2").patch, 2u);
    const Version d = daemonVersion();
    // The highest differing part decides: major gives 3, minor 2, patch 1. So 1.2.9 against 1.3.2
    // is 2, whatever the patch says.
    struct Case {
        Version client;
        uint32_t severity;
    } cases[] = {
        {{1, 3, 2}, 0}, {{1, 3, 5}, 1}, {{1, 4, 2}, 2}, {{1, 2, 9}, 2},
        {{2, 3, 2}, 3}, {{0, 0, 0}, 3}, {{2, 9, 9}, 3},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(versionSeverity(c.client, d), c.severity)
            << c.client.major << "." << c.client.minor << "." << c.client.patch;
    }
    EXPECT_EQ(parseVersion("x.y").major, 0u);
}

TEST(MessagesTest, StatusNames) {
    const char* names[] = {"ok",
                           "permission_denied",
                           "pipeline_error",
                           "invalid_format",
                           "already_capturing",
                           "not_capturing",
                           "internal_error",
                           "not_owner",
                           "invalid_request"};
    // The index is the status number sent on the wire, so the order of the names matters.
    for (uint32_t i = 0; i < 9; ++i) {
        EXPECT_STREQ(captureStatusName(i), names[i]);
    }
    EXPECT_STREQ(captureStatusName(9), "unknown");
    EXPECT_STREQ(captureStatusName(0xFFFFFFFF), "unknown");
}

TEST(MessagesTest, TextFieldsAreBoundedAndCutOnCharacterBoundaries) {
    char field[8];
    std::memset(field, 'Z', sizeof(field)); // no NUL anywhere
    EXPECT_EQ(fieldText(field), std::string(8, 'Z'));

    setFieldText(field, "abcdefghij");
    EXPECT_EQ(fieldText(field), "abcdefg");
    EXPECT_EQ(field[7], '\0');

    // "abcde" + "é" (2 bytes) would need 7 bytes; with 7 available it fits; "abcdef" + "é" does not.
    setFieldText(field, "abcde\xC3\xA9");
    EXPECT_EQ(fieldText(field), "abcde\xC3\xA9");
    // A plain cut at 7 bytes would keep C3 without its A9, so the whole character goes.
    setFieldText(field, "abcdef\xC3\xA9");
    EXPECT_EQ(fieldText(field), "abcdef");
    EXPECT_EQ(field[6], '\0');

    EXPECT_EQ(printable("host\r\nname\t\x7f!"), "host??name??"
                                                "!");
}

TEST(MessagesTest, RefusalTextsFitTheReplyField) {
    StartCaptureReplyPayload r{};
    for (const char* text :
         {kRefusedOtherSource, kRefusedNoAppsRunning, kRefusedAppGone, kRefusedFeedbackApp}) {
        // setFieldText shortens silently, so a refusal text too long for the field shows up as a
        // mismatch here.
        setFieldText(r.message, text);
        EXPECT_EQ(fieldText(r.message), text);
    }
}

TEST(MessagesTest, PayloadsAreCutOrZeroPadded) {
    uint8_t bytes[300];
    for (int i = 0; i < 300; ++i)
        bytes[i] = static_cast<uint8_t>(i);
    auto full = readPayload<ClientHelloRequest>(bytes, sizeof(bytes));
    EXPECT_EQ(std::memcmp(&full, bytes, sizeof(full)), 0);
    // Six bytes fill clientKind and half of major; the missing upper half reads as zero, giving
    // 0x0504.
    auto part = readPayload<ClientHelloRequest>(bytes, 6);
    EXPECT_EQ(part.clientKind, 0x03020100u);
    EXPECT_EQ(part.major, 0x0504u);
    EXPECT_EQ(part.minor, 0u);
    auto none = readPayload<ClientHelloRequest>(nullptr, 0);
    EXPECT_EQ(none.clientKind, 0u);
}

TEST(MessagesTest, DispatcherRoutesByTypeAndAnswersNothingForUnknownTypes) {
    MessageDispatcher<const void*> d;
    int calls = 0;
    // dispatch gets a real pointer with length 0 below, yet the handler must see null.
    d.registerHandler(MessageType::Ping, [&](const void*, const uint8_t* p, uint32_t n, uint8_t* reply) {
        ++calls;
        EXPECT_EQ(p, nullptr);
        EXPECT_EQ(n, 0u);
        return writeFrame(reply, replyTypeFor(MessageType::Ping), nullptr, 0);
    });
    uint8_t reply[256] = {};
    uint8_t payload[4] = {};
    EXPECT_EQ(d.dispatch(nullptr, 4, payload, 0, reply), 16u);
    EXPECT_EQ(d.dispatch(nullptr, 99, payload, 4, reply), 0u);
    EXPECT_EQ(calls, 1);
}
