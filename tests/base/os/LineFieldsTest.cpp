// A field escaped for a tab-separated line comes back as it was, whatever bytes it holds, and a
// damaged escape is refused rather than read as something else.

#include "base/os/LineFields.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

using kestrelux::os::escapeField;
using kestrelux::os::unescapeField;

TEST(LineFields, EscapedFieldsKeepTheirLineAndComeBackWhole) {
    struct Case {
        std::string value;
        std::string escaped;
    };
    const std::vector<Case> cases = {
        {"", ""},
        {"plain text", "plain text"},
        {"C:\\Program Files\\Kestrelux", "C:\\\\Program Files\\\\Kestrelux"},
        {"a\tb\rc\nd", "a\\tb\\rc\\nd"},
        {"\\t is not a tab", "\\\\t is not a tab"},
        {"ends with \\", "ends with \\\\"},
        {std::string("nul\0byte and \xC3\xA9", 16), std::string("nul\0byte and \xC3\xA9", 16)},
    };
    for (const auto& c : cases) {
        const auto escaped = escapeField(c.value);
        EXPECT_EQ(escaped, c.escaped);
        EXPECT_EQ(escaped.find_first_of("\t\r\n"), std::string::npos) << c.escaped;
        EXPECT_EQ(unescapeField(escaped), c.value) << c.escaped;
    }
}

TEST(LineFields, ADamagedEscapeIsRefused) {
    for (const char* damaged : {"\\", "value\\", "\\x41", "a\\ b", "\\0"})
        EXPECT_EQ(unescapeField(damaged), std::nullopt) << damaged;
}

} // namespace
