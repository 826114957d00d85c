#pragma once
// File-name rules of takes: free names claimed atomically, names made from a user's label, side
// files that travel with a take.

#include <array>
#include <juce_core/juce_core.h>
#include <string>
#include <vector>

namespace kestrelux::plugin {

// Files hosts write beside an audio file, named like it plus one of these.
inline constexpr std::array<const char*, 3> kTakeSideSuffixes = {".asd", ".reapeaks", ".peak"};

// Creates an empty file under the first free name `<stem>.wav`, `<stem> (2).wav`, ... in `folder`
// and returns it; the creation is exclusive, so two writers never get the same name. An invalid
// file when the folder cannot take a new file.
juce::File claimBracketedName(const juce::File& folder, const juce::String& stem);

// As claimBracketedName with the rename rule: `<base>.wav`, then `<base>2.wav`, ... (`<base>_2`
// when the base ends in a digit; `<root>(n+1)` when it ends with a bracketed number).
juce::File claimNumberedName(const juce::File& folder, const juce::String& base);

// A label made fit to be a file's base name: no path separators or characters file systems
// refuse, no control characters, no leading dots, no runs of dots, trimmed, at most 100 characters.
// Empty when nothing usable is left.
juce::String takeFileBaseName(const juce::String& label);

// Deletes the side files of `file`, then the file. Only what is a regular file of this user goes,
// never through a link at its name, and only in a folder this user owns (or a shared folder with
// the sticky bit, where nobody can delete another's files). Nothing for an invalid file.
void deleteTakeFiles(const juce::File& file);

// A folder the recorder may create and delete takes in without asking: a real folder (not a link)
// of this user. `why` says what it is instead.
bool isOwnFolder(const juce::File& folder, std::string* why = nullptr);

// The names in an own folder (see isOwnFolder) of the regular files of this user that match
// "take-*.wav"; each with its modification time (milliseconds since 1970).
struct OwnTake {
    juce::File file;
    int64_t modifiedMs = 0;
};
std::vector<OwnTake> ownTakesIn(const juce::File& folder);

// Moves `source` onto `target` (replacing it, as the claimed placeholder it is); copies and
// deletes the source when a move is not possible. False when neither worked.
bool moveOnto(const juce::File& source, const juce::File& target);

} // namespace kestrelux::plugin
