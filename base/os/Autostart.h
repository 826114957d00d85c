#pragma once
// Programs started at login: XDG autostart entries, one "<name>.desktop" file per program in
// $XDG_CONFIG_HOME/autostart (else ~/.config/autostart). An entry runs one program with no arguments;
// its path is written into Exec= quoted and escaped as the desktop-entry format asks, so that no
// install path (spaces, quotes, '$', '%', backslashes) can add arguments, field codes or keys. A path
// holding a control character or invalid UTF-8 cannot be written safely and is refused.
//
// An installed package may own an entry of the same name in a system folder ($XDG_CONFIG_DIRS, else
// /etc/xdg, each with "autostart"): the user's entry of that name replaces it, and a user's entry
// that only says Hidden=true (no Exec) switches it off without naming any program.

#include "base/os/Env.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kestrelux::os {

class AutostartStore {
public:
    explicit AutostartStore(std::filesystem::path folder) : folder_(std::move(folder)) {}
    // The user's autostart folder.
    static AutostartStore forUser(const EnvLookup& env = processEnv());
    // The system folder that holds the entry `name` with the most weight ($XDG_CONFIG_DIRS in
    // order, else /etc/xdg); nullopt when no system folder has it.
    static std::optional<AutostartStore> systemHolding(std::string_view name,
                                                       const EnvLookup& env = processEnv());

    const std::filesystem::path& folder() const { return folder_; }
    std::filesystem::path entryFile(std::string_view name) const;

    // Writes (atomically) the entry `name` that starts `program`. False with *error (errno; EINVAL
    // for a refused path or name) when it could not be written; an earlier entry then stays as it was.
    bool set(std::string_view name, const std::filesystem::path& program, int* error = nullptr) const;
    // Writes (atomically) the entry `name` that switches a system entry of that name off for this
    // user: Hidden=true and no Exec.
    bool hide(std::string_view name, int* error = nullptr) const;
    // Removes the entry; an entry that is not there counts as removed.
    bool remove(std::string_view name, int* error = nullptr) const;

    struct Entry {
        bool present = false;  // a file is there
        bool hidden = false;   // it says Hidden=true: it starts nothing
        bool readable = false; // it is a desktop entry whose Exec= names a program
        std::string program;   // that program (the first word of Exec=, unquoted)
    };
    Entry read(std::string_view name) const;

    // The Exec= value for `program` (already escaped for the file); nullopt for a refused path.
    static std::optional<std::string> execValue(std::string_view program);
    // The program of an Exec= value as it stands in the file; nullopt when it is malformed.
    static std::optional<std::string> programFromExec(std::string_view value);
    // The whole file for `program`; nullopt for a refused path.
    static std::optional<std::string> entryText(std::string_view displayName, std::string_view program);
    // The whole file that hides the entry `displayName`; nullopt for a refused name.
    static std::optional<std::string> hiddenEntryText(std::string_view displayName);

private:
    // Writes `text` as the entry `name` (the folder made first); no text: EINVAL.
    bool writeEntry(std::string_view name, const std::optional<std::string>& text, int* error) const;

    std::filesystem::path folder_;
};

} // namespace kestrelux::os
