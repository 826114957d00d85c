/*
 * Turns the registry's uninstall entry into something that can be started, and asks and reports
 * through alert windows. `readUninstallCommand` finds the command text or says why there is none,
 * `splitUninstallCommand` cuts that text into a program and a parameter string, and
 * `splitParameters` breaks the string into separate arguments. These functions keep no state
 * between calls. The prompts return at once, and the answer to the question comes later through
 * its callback.
 */
#include "tray/ui/settings/Uninstaller.h"

#include "base/words/Words.h"

namespace kestrelux::tray {

namespace {

// Ignores case for ASCII letters and compares other bytes exactly. The length check comes first so
// that `b[i]` stays in range.
bool sameName(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i]))
            return false;
    }
    return true;
}

bool blank(char c) {
    return c == ' ' || c == '\t';
}

// Expects well-formed UTF-8. Characters of one, two and four bytes are 7 bytes together and count
// 1 + 1 + 2 = 4 units.
size_t utf16Units(const std::string& utf8) {
    size_t units = 0;
    for (unsigned char c : utf8) {
        if ((c & 0xc0) != 0x80)
            ++units; // a lead byte or ASCII starts a code point
        if (c >= 0xf0)
            ++units; // a four-byte sequence is a surrogate pair
    }
    return units;
}

} // namespace

UninstallCommand splitUninstallCommand(std::string_view command) {
    UninstallCommand out;
    if (command.empty() || command.front() != '"') {
        out.program = std::string(command);
        return out;
    }
    const auto close = command.find('"', 1);
    // Both fields stay empty here, so an empty program tells the caller that the command could not
    // be split.
    if (close == std::string_view::npos) {
        return out;
    }
    out.program = std::string(command.substr(1, close - 1));
    auto rest = command.substr(close + 1);
    while (!rest.empty() && blank(rest.front()))
        rest.remove_prefix(1);
    out.parameters = std::string(rest);
    return out;
}

std::vector<std::string> splitParameters(std::string_view parameters) {
    std::vector<std::string> args;
    std::string current;
    bool inArgument = false;
    bool quoted = false;
    for (char c : parameters) {
        if (c == '"') {
            quoted = !quoted;
            // A quote alone starts an argument, so "" yields an empty one. Quotes inside a word
            // join its pieces: a"b c"d becomes the single argument ab cd.
            inArgument = true;
        } else if (blank(c) && !quoted) {
            if (inArgument)
                args.push_back(std::move(current));
            // A moved-from string has no guaranteed content, so it is cleared before the next
            // argument is collected.
            current.clear();
            inArgument = false;
        } else {
            current += c;
            inArgument = true;
        }
    }
    // The last argument has no blank after it to end it. An unclosed quote also ends here, with
    // the text gathered so far.
    if (inArgument)
        args.push_back(std::move(current));
    return args;
}

UninstallLookupResult readUninstallCommand(const os::RegistryStore& machine) {
    UninstallLookupResult out;
    bool keyExists = false;
    for (const auto& value : machine.values()) {
        // The key counts as present once a value is listed under it; this separates NoKey from a
        // key without a usable command.
        if (sameName(value.key, kUninstallKey)) {
            keyExists = true;
            break;
        }
    }
    if (!keyExists) {
        out.status = UninstallLookup::NoKey;
        return out;
    }
    // The quiet command is preferred. If it is absent or longer than 1023 units, the loop goes on
    // to the ordinary one.
    for (const char* name : {kQuietUninstallValue, kUninstallValue}) {
        auto text = machine.readString(kUninstallKey, name);
        if (text && utf16Units(*text) <= kUninstallCommandMaxUnits) {
            out.status = UninstallLookup::Found;
            out.command = std::move(*text);
            return out;
        }
    }
    out.status = UninstallLookup::NoCommand;
    return out;
}

void AlertWindowUninstallPrompts::confirmUninstall(std::function<void(bool ok)> answer) {
    auto options = juce::MessageBoxOptions()
                       .withIconType(juce::MessageBoxIconType::WarningIcon)
                       .withTitle(UninstallTexts::questionTitle())
                       .withMessage(UninstallTexts::question())
                       .withButton("OK")
                       .withButton("Cancel");
    // The callback moves into the lambda because this method returns before the person answers.
    // Result 1 is the first button, OK; other results count as a refusal.
    juce::AlertWindow::showAsync(options, [answer = std::move(answer)](int result) {
        if (answer)
            answer(result == 1);
    });
}

void AlertWindowUninstallPrompts::showError(const juce::String& title, const juce::String& text) {
    juce::AlertWindow::showAsync(juce::MessageBoxOptions()
                                     .withIconType(juce::MessageBoxIconType::WarningIcon)
                                     .withTitle(title)
                                     .withMessage(text)
                                     .withButton("OK"),
                                 nullptr);
}

juce::String UninstallTexts::noKey() {
    return juce::String::fromUTF8(words::uninstallerNotFound());
}
juce::String UninstallTexts::noCommand() {
    return juce::String::fromUTF8(words::uninstallCommandUnreadable());
}

} // namespace kestrelux::tray
