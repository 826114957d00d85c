#pragma once
// "Uninstall Kestrelux...": the installer's uninstall command from the machine registry, split into
// a program and its arguments, started elevated. The question and the error messages are
// asynchronous alert windows behind `UninstallPrompts`, so the application can show them its own way.

#include "base/os/Registry.h"
#include "core/install/UninstallEntry.h"

#include <functional>
#include <juce_gui_basics/juce_gui_basics.h>
#include <string>
#include <string_view>
#include <vector>

namespace kestrelux::tray {

// The installer's uninstall key in the machine registry and its two values.
inline constexpr const char* kUninstallKey = install::kUninstallKey;
inline constexpr const char* kQuietUninstallValue = install::kQuietUninstallValue;
inline constexpr const char* kUninstallValue = install::kUninstallValue;
// The installer's buffer: 1024 UTF-16 units with the terminating NUL; a longer command is unreadable.
inline constexpr size_t kUninstallCommandMaxUnits = 1023;

struct UninstallCommand {
    std::string program;
    std::string parameters; // the rest after the program, leading blanks and tabs removed
};

// A command starting with a double quote: the program is what lies between it and the next quote,
// the parameters the rest (no closing quote: neither). Otherwise the whole command is the program.
UninstallCommand splitUninstallCommand(std::string_view command);

// The parameters as separate arguments: blanks and tabs separate them, double quotes group blanks
// into one argument and are removed.
std::vector<std::string> splitParameters(std::string_view parameters);

enum class UninstallLookup { Found, NoKey, NoCommand };
struct UninstallLookupResult {
    UninstallLookup status = UninstallLookup::NoKey;
    std::string command;
};
// "QuietUninstallString", else "UninstallString", of the uninstall key.
UninstallLookupResult readUninstallCommand(const os::RegistryStore& machine);

// The texts of the uninstall conversation.
struct UninstallTexts {
    static juce::String questionTitle() { return "Uninstall Kestrelux"; }
    static juce::String question() {
        return "This will remove Kestrelux and all its components.\n\nContinue?";
    }
    static juce::String errorTitle() { return "Kestrelux"; }
    static juce::String noKey();
    static juce::String noCommand();
    // What removes the package from a terminal, where sudo asks for the password itself.
    static juce::String terminalCommand() { return "sudo apt remove kestrelux"; }
    // pkexec, which asks for the administrator's password, is not there.
    static juce::String noPkexec() {
        return "Kestrelux cannot be removed from here: pkexec, which asks for the administrator's "
               "password, is not installed.\n\n" +
               runInTerminal();
    }
    // pkexec could not get administrator's rights (its 127): no authentication agent to show the
    // password prompt, or the account is not allowed.
    static juce::String notAuthorised() {
        return "Kestrelux could not be removed: no administrator's rights were given. No password prompt "
               "could be shown, or this account may not administer the computer.\n\n" +
               runInTerminal();
    }
    static juce::String runInTerminal() {
        return "To remove Kestrelux, run this in a terminal:\n\n    " + terminalCommand();
    }
};

// The two conversations, both asynchronous (they never block the message thread).
class UninstallPrompts {
public:
    virtual ~UninstallPrompts() = default;
    // Asks UninstallTexts::question() under questionTitle() with OK and Cancel (warning icon); the
    // answer (true = OK) arrives later on the message thread. A prompt closed without OK is false.
    virtual void confirmUninstall(std::function<void(bool ok)> answer) = 0;
    // An error window (warning icon, one OK button).
    virtual void showError(const juce::String& title, const juce::String& text) = 0;
};

// The prompts as JUCE alert windows, shown modally without blocking.
class AlertWindowUninstallPrompts final : public UninstallPrompts {
public:
    void confirmUninstall(std::function<void(bool ok)> answer) override;
    void showError(const juce::String& title, const juce::String& text) override;
};

} // namespace kestrelux::tray
