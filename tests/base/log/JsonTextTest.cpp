// JSON escaping (valid JSON for any bytes) and time stamps.

#include "base/log/JsonText.h"

#include <chrono>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <random>

using namespace kestrelux;

namespace {

// An expected value is the exact text between the quotes of a JSON string; jsonEscape adds no
// quotes of its own. Bytes of valid UTF-8 come back unchanged, and so does 0x7F, which JSON lets
// stand unescaped.
TEST(JsonEscape, EscapesQuotesBackslashesAndControlCharactersAndRepairsBrokenUtf8) {
    // The broken rows fix how repair counts: each rejected byte becomes its own U+FFFD (EF BF BD),
    // not each sequence. E2 82 gives two and F4 90 80 80 gives four, while in C3 followed by '('
    // only C3 is replaced and the bracket stays.
    const std::pair<std::string, std::string> cases[] = {
        {"plain text", "plain text"},
        {"say \"hi\"", "say \\\"hi\\\""},
        {"C:\\Users", "C:\\\\Users"},
        {"\b\f\n\r\t", "\\b\\f\\n\\r\\t"},
        {std::string("\x01", 1), "\\u0001"},
        {std::string("\x00", 1), "\\u0000"},
        {"\x1f", "\\u001f"},
        {"\x7f", "\x7f"},
        {"caf\xC3\xA9", "caf\xC3\xA9"}, // complete two-byte sequence
        {"\xE2\x82\xAC and \xF0\x9F\x8E\xB5", "\xE2\x82\xAC and \xF0\x9F\x8E\xB5"}, // three and four bytes
        {"end\xC3", "end\xEF\xBF\xBD"},                           // lead byte cut short at the end
        {"\xC3(", "\xEF\xBF\xBD("},                               // broken continuation
        {"\x80x", "\xEF\xBF\xBDx"},                               // stray continuation byte
        {"\xFF\xF8", "\xEF\xBF\xBD\xEF\xBF\xBD"},                 // never valid in UTF-8
        {"\xE2\x82", "\xEF\xBF\xBD\xEF\xBF\xBD"},                 // three-byte lead, one continuation
        {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                 // overlong '/'
        {"\xE0\x80\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"}, // overlong, three bytes
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"}, // a surrogate half
        {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"}, // past U+10FFFF
        {"\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},                                 // U+10FFFF itself
    };
    for (const auto& [in, out] : cases) {
        EXPECT_EQ(log::jsonEscape(in), out) << testing::PrintToString(in);
    }
}

TEST(JsonEscape, AnyBytesMakeAValidJsonStringThatKeepsValidText) {
    // The fixed seed gives the same byte strings on each run, so a failing round can be repeated.
    std::mt19937 rng(12345);
    for (int round = 0; round < 2000; ++round) {
        // Lengths run from 0 to 39, so the empty string can turn up too.
        std::string bytes(rng() % 40, '\0');
        for (char& c : bytes) {
            c = static_cast<char>(rng() & 0xFF);
        }
        const std::string doc = "\"" + log::jsonEscape(bytes) + "\"";
        nlohmann::json parsed;
        // The parser throws on raw control characters, stray quotes and invalid UTF-8 alike, so
        // this one call checks the escaping and the repair together.
        ASSERT_NO_THROW(parsed = nlohmann::json::parse(doc)) << testing::PrintToString(bytes);
    }
    // Parsing undoes the escapes, so valid text must come back byte for byte.
    const std::string text = "Ableton Live 12 \xE2\x80\x94 \"Set\"\n\ttab \\ caf\xC3\xA9";
    EXPECT_EQ(nlohmann::json::parse("\"" + log::jsonEscape(text) + "\"").get<std::string>(), text);
}

TEST(IsoTimestamp, FormatsUtcWithMilliseconds) {
    // Input is milliseconds since 1970. The rows cover zero padding (5 ms becomes .005), the leap
    // day of 2000 and the last millisecond of a year.
    const std::pair<int64_t, const char*> cases[] = {
        {0, "1970-01-01T00:00:00.000Z"},
        {1234, "1970-01-01T00:00:01.234Z"},
        {951782400005, "2000-02-29T00:00:00.005Z"},
        {1735689599999, "2024-12-31T23:59:59.999Z"},
    };
    for (const auto& [ms, text] : cases) {
        EXPECT_EQ(log::formatIsoTimestamp(ms), text) << ms;
    }
}

TEST(IsoTimestamp, NowMillisIsTheSystemTime) {
    const auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    const int64_t now = log::nowMillis();
    EXPECT_GE(now, before);
    // The upper bound is wide so that a slow machine does not fail the test; it still catches a
    // wrong unit or epoch.
    EXPECT_LT(now - before, 60'000);
}

} // namespace
