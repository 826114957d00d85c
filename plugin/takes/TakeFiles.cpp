/*
 * Picks free names for takes, turns labels into base names, and lists, moves and deletes take
 * files on a POSIX file system. A name is reserved by creating an empty file under it, so a caller
 * claims a target first and then lets moveOnto() replace that placeholder with the finished take.
 * Deleting and listing go through an open descriptor of the folder and check type and owner of
 * what they find there. No state is kept between calls.
 */
#include "plugin/takes/TakeFiles.h"

#include <cerrno>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>

namespace kestrelux::plugin {

namespace {

// Exclusive creation ("x": fails when the name exists).
enum class Claim { Taken, Exists, Failed };

// The file is closed at once and stays behind, empty, as the reservation. errno tells a name in
// use, where the next one is worth trying, from a folder that refuses the new file.
Claim claim(const juce::File& file) {
    errno = 0;
    std::FILE* f = std::fopen(file.getFullPathName().toRawUTF8(), "wx");
    if (f != nullptr) {
        std::fclose(f);
        return Claim::Taken;
    }
    return errno == EEXIST ? Claim::Exists : Claim::Failed;
}

juce::File claimFirst(const juce::File& folder, const std::function<juce::String(int)>& nameFor) {
    if (!folder.isDirectory()) {
        return {};
    }
    // A name in use leads to the next number; another failure ends the search at once. With 99999
    // names in use the result is an invalid file.
    for (int n = 1; n < 100000; ++n) {
        const juce::File candidate = folder.getChildFile(nameFor(n));
        switch (claim(candidate)) {
        case Claim::Taken:
            return candidate;
        case Claim::Exists:
            continue;
        case Claim::Failed:
            return {};
        }
    }
    return {};
}

} // namespace

juce::File claimBracketedName(const juce::File& folder, const juce::String& stem) {
    return claimFirst(
        folder, [&](int n) { return n == 1 ? stem + ".wav" : stem + " (" + juce::String(n) + ").wav"; });
}

juce::File claimNumberedName(const juce::File& folder, const juce::String& base) {
    juce::String root = base;
    int first = 2;
    bool brackets = false;
    // "Take (4)" gives root "Take " and first 5, so the second try is "Take (5).wav". "Take
    // (live)" has no digits in its brackets and is numbered like a plain name: "Take (live)2.wav".
    if (base.endsWithChar(')')) {
        const int open = base.lastIndexOfChar('(');
        const juce::String number = base.substring(open + 1, base.length() - 1);
        if (open >= 0 && number.isNotEmpty() && number.containsOnly("0123456789")) {
            root = base.substring(0, open);
            first = number.getIntValue() + 1;
            brackets = true;
        }
    }
    // "Take 7" continues as "Take 7_2.wav", because "Take 72.wav" would read as a different
    // number.
    const bool underscore =
        !brackets && base.isNotEmpty() && juce::CharacterFunctions::isDigit(base.getLastCharacter());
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
    // One pass only halves a run: "...." becomes ".." and needs a second pass to become ".".
    while (cleaned.contains("..")) {
        cleaned = cleaned.replace("..", ".");
    }
    cleaned = cleaned.trim();
    while (cleaned.startsWithChar('.')) {
        cleaned = cleaned.substring(1).trimStart();
    }
    // The cut at 100 characters can fall just after a space, hence the second trim.
    return cleaned.substring(0, 100).trim();
}

namespace {

void removeOwn(const juce::File& file, bool withSideFiles) {
    if (file == juce::File()) {
        return;
    }
    // The checks and deletes below are relative to this descriptor, so they stay in the folder
    // opened here even if its path is renamed or replaced meanwhile.
    const int dir =
        ::open(file.getParentDirectory().getFullPathName().toRawUTF8(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) {
        return;
    }
    struct stat ds {};
    if (::fstat(dir, &ds) == 0 && (ds.st_uid == ::geteuid() || (ds.st_mode & S_ISVTX) != 0)) {
        const std::string name = file.getFileName().toStdString();
        // A link is examined itself, not its target, and fails the regular-file test, so it stays.
        // A name that does not exist is passed over silently.
        auto unlinkOwn = [&](const std::string& n) {
            struct stat st {};
            if (::fstatat(dir, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
                st.st_uid == ::geteuid()) {
                ::unlinkat(dir, n.c_str(), 0);
            }
        };
        for (const char* suffix : kTakeSideSuffixes) {
            if (withSideFiles) {
                unlinkOwn(name + suffix);
            }
        }
        unlinkOwn(name);
    }
    ::close(dir);
}

} // namespace

void deleteTakeFiles(const juce::File& file) {
    removeOwn(file, true);
}

bool isOwnFolder(const juce::File& folder, std::string* why) {
    struct stat st {};
    if (::lstat(folder.getFullPathName().toRawUTF8(), &st) != 0) {
        if (why != nullptr)
            *why = "missing";
        return false;
    }
    // This test comes before the folder test: lstat() reports the link itself, so a link to a
    // folder would otherwise be described as "not a folder".
    if (S_ISLNK(st.st_mode)) {
        if (why != nullptr)
            *why = "a symbolic link";
        return false;
    }
    if (!S_ISDIR(st.st_mode)) {
        if (why != nullptr)
            *why = "not a folder";
        return false;
    }
    if (st.st_uid != ::geteuid()) {
        if (why != nullptr)
            *why = "another user's folder (uid " + std::to_string(st.st_uid) + ")";
        return false;
    }
    return true;
}

std::vector<OwnTake> ownTakesIn(const juce::File& folder) {
    std::vector<OwnTake> out;
    // O_NOFOLLOW refuses a link in place of the folder. Failing to open it gives an empty list,
    // just like a folder without takes.
    const int dir =
        ::open(folder.getFullPathName().toRawUTF8(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir < 0) {
        return out;
    }
    struct stat ds {};
    if (::fstat(dir, &ds) != 0 || ds.st_uid != ::geteuid()) {
        ::close(dir);
        return out;
    }
    DIR* listing = ::fdopendir(dir); // owns `dir` from here on
    if (listing == nullptr) {
        ::close(dir);
        return out;
    }
    while (const dirent* entry = ::readdir(listing)) {
        const std::string name = entry->d_name;
        // Nine characters is "take-" plus ".wav" with nothing between. The length test has to come
        // first, as size() - 4 would wrap around for a very short name.
        if (name.size() < 9 || name.rfind("take-", 0) != 0 || name.compare(name.size() - 4, 4, ".wav") != 0) {
            continue;
        }
        struct stat st {};
        if (::fstatat(::dirfd(listing), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
            continue;
        }
        out.push_back({folder.getChildFile(juce::String::fromUTF8(name.c_str())),
                       static_cast<int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000});
    }
    ::closedir(listing);
    return out;
}

bool moveOnto(const juce::File& source, const juce::File& target) {
    namespace fs = std::filesystem;
    const fs::path from(source.getFullPathName().toStdString());
    const fs::path to(target.getFullPathName().toStdString());
    std::error_code ec;
    // Within one file system this replaces the placeholder in a single step. Across two it fails,
    // and the copy below takes over; if that fails as well, the source is left in place.
    fs::rename(from, to, ec);
    if (!ec) {
        return true;
    }
    ec.clear();
    fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
    if (ec) {
        return false;
    }
    removeOwn(source, false);
    return true;
}

} // namespace kestrelux::plugin
