/*
 * Picks, cleans, deletes and replaces the names of take files on disk. A label is first reduced to
 * a usable base name, then a claim function tries numbered variants until one can be created
 * exclusively. The claimed file is left behind empty, which reserves the name for the caller to
 * write to. An empty juce::File means no name was claimed.
 */
#include "app/vst/takes/TakeFiles.h"

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <functional>

namespace kestrelux::plugin {

namespace {

// Exclusive creation ("x": fails when the name exists).
enum class Claim { Taken, Exists, Failed };

// errno is cleared first so that an old EEXIST can't be mistaken for this call's result.
Claim claim(const juce::File& file) {
    errno = 0;
    std::FILE* f = std::fopen(file.getFullPathName().toRawUTF8(), "wx");
    if (f != nullptr) {
        std::fclose(f);
        return Claim::Taken;
    }
    return errno == EEXIST ? Claim::Exists : Claim::Failed;
}

// Tries n from 1 to 99999. Only an existing name moves on to the next; another failure, such as a
// denied write, ends the search, since it would likely repeat for each candidate.
juce::File claimFirst(const juce::File& folder, const std::function<juce::String(int)>& nameFor) {
    if (!folder.isDirectory()) {
        return {};
    }
    for (int n = 1; n < 100000; ++n) {
        const juce::File candidate = folder.getChildFile(nameFor(n));
        switch (claim(candidate)) {
        case Claim::Taken: return candidate;
        case Claim::Exists: continue;
        case Claim::Failed: return {};
        }
    }
    return {};
}

} // namespace

juce::File claimBracketedName(const juce::File& folder, const juce::String& stem) {
    return claimFirst(folder, [&](int n) {
        return n == 1 ? stem + ".wav" : stem + " (" + juce::String(n) + ").wav";
    });
}

// Continues the numbering the base already has. "Take (3)" tries "Take (3).wav", then "Take
// (4).wav"; "Take" goes on to "Take2.wav"; "Take5" goes on to "Take5_2.wav", as "Take52" would
// read as another number.
juce::File claimNumberedName(const juce::File& folder, const juce::String& base) {
    juce::String root = base;
    int first = 2;
    bool brackets = false;
    if (base.endsWithChar(')')) {
        const int open = base.lastIndexOfChar('(');
        const juce::String number = base.substring(open + 1, base.length() - 1);
        if (open >= 0 && number.isNotEmpty() && number.containsOnly("0123456789")) {
            root = base.substring(0, open);
            first = number.getIntValue() + 1;
            brackets = true;
        }
    }
    const bool underscore = !brackets && base.isNotEmpty() && juce::CharacterFunctions::isDigit(base.getLastCharacter());
    return claimFirst(folder, [&](int n) {
        if (n == 1) {
            return base + ".wav";
        }
        const juce::String number(first + n - 2);
        if (brackets) {
            return root + "(" + number + ").wav";
        }
        return base + (underscore ? "_" : "") + number + ".wav";
    });
}

// The result can be empty, for example for a label of only slashes or dots.
juce::String takeFileBaseName(const juce::String& label) {
    juce::String cleaned;
    for (auto p = label.getCharPointer(); !p.isEmpty(); ++p) {
        const juce::juce_wchar c = *p;
        if (c < 0x20 || c == 0x7f || (c >= 0x80 && c < 0xa0) || c == '/' || c == '\\') {
            continue;
        }
        cleaned += juce::String::charToString(c);
    }
    cleaned = juce::File::createLegalFileName(cleaned);
    // One pass isn't enough: "a...b" becomes "a..b", then "a.b".
    while (cleaned.contains("..")) {
        cleaned = cleaned.replace("..", ".");
    }
    cleaned = cleaned.trim();
    while (cleaned.startsWithChar('.')) {
        cleaned = cleaned.substring(1).trimStart();
    }
    // Trimmed again because the cut at 100 characters can leave a trailing space.
    return cleaned.substring(0, 100).trim();
}

// Side files are named by appending a suffix to the full path, extension included. They go first,
// and the take itself last.
void deleteTakeFiles(const juce::File& file) {
    if (file == juce::File()) {
        return;
    }
    for (const char* suffix : kTakeSideSuffixes) {
        const juce::File side(file.getFullPathName() + suffix);
        if (side.existsAsFile()) {
            side.deleteFile();
        }
    }
    file.deleteFile();
}

bool moveOnto(const juce::File& source, const juce::File& target) {
    namespace fs = std::filesystem;
    const fs::path from(source.getFullPathName().toStdString());
    const fs::path to(target.getFullPathName().toStdString());
    std::error_code ec;
    fs::rename(from, to, ec);
    if (!ec) {
        return true;
    }
    // Rename can't cross volumes, so fall back to copying. The source is removed only after a
    // complete copy, and a failed removal still counts as success because the target is in place.
    ec.clear();
    fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
    if (ec) {
        return false;
    }
    fs::remove(from, ec);
    return true;
}

} // namespace kestrelux::plugin
