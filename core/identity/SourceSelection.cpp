#include "core/identity/SourceSelection.h"

#include "base/log/Log.h"
#include "base/os/FileLock.h"
#include "base/os/Files.h"
#include "core/identity/DataFolder.h"

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

namespace kestrelux::identity {

namespace {

std::string_view trim(std::string_view s) {
    const auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!s.empty() && isSpace(s.front())) {
        s.remove_prefix(1);
    }
    while (!s.empty() && isSpace(s.back())) {
        s.remove_suffix(1);
    }
    return s;
}

// A float from the start of `text` the way the C library reads one (leading white space, a sign,
// decimal or exponent notation, "inf", "nan"; whatever follows the number is ignored), but always with
// a period as the decimal separator. nullopt when no number is there or it is out of range.
std::optional<float> parseFloat(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t' || text.front() == '\n' ||
                             text.front() == '\r' || text.front() == '\f' || text.front() == '\v')) {
        text.remove_prefix(1);
    }
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
        if (!text.empty() && text.front() == '-') {
            return std::nullopt; // "+-1" is no number
        }
    }
    float v = 0.0f;
    const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || ptr == text.data()) {
        return std::nullopt;
    }
    return v;
}

// Gains read as 1.0 unless they are a number in 0 .. 1.
float readGain(std::string_view text) {
    const auto v = parseFloat(text);
    if (!v || !(*v >= 0.0f) || *v > 1.0f) {
        return 1.0f;
    }
    return *v;
}

// The text with every byte that does not belong to a well-formed UTF-8 sequence replaced by U+FFFD,
// so names and ids read from the file are always valid text.
std::string validUtf8(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
        bool ok = len > 0 && i + len <= s.size();
        for (std::size_t k = 1; ok && k < len; ++k) {
            ok = (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
        }
        if (ok && len > 1) {
            // No overlong forms, no surrogates, nothing past U+10FFFF.
            uint32_t cp = c & (0xFF >> (len + 1));
            for (std::size_t k = 1; k < len; ++k) {
                cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
            }
            static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
            ok = cp >= kMin[len] && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
        }
        if (ok) {
            out.append(s.substr(i, len));
            i += len;
        } else {
            out += "\xEF\xBF\xBD";
            ++i;
        }
    }
    return out;
}

std::vector<std::string_view> splitTabs(std::string_view s) {
    std::vector<std::string_view> out;
    for (;;) {
        const auto tab = s.find('\t');
        out.push_back(s.substr(0, tab));
        if (tab == std::string_view::npos) {
            return out;
        }
        s.remove_prefix(tab + 1);
    }
}

void readInputLine(std::string_view rest, SourceSelection& sel) {
    const auto tokens = splitTabs(rest);
    if (tokens[0] != "input") {
        return;
    }
    sel.inputId = tokens.size() > 1 ? validUtf8(trim(tokens[1])) : std::string();
    sel.inputName = tokens.size() > 2 ? validUtf8(trim(tokens[2])) : std::string();
    for (std::size_t i = 3; i < tokens.size(); ++i) {
        const auto t = trim(tokens[i]);
        if (t == "mix") {
            sel.inputMix = true;
        } else if (t == "aec") {
            sel.inputEchoCancel = true;
        } else if (t.starts_with("gain=")) {
            sel.inputGain = readGain(t.substr(5));
        } else if (t.starts_with("offset=")) {
            // Any finite number of milliseconds; what is not one reads as no offset.
            const auto v = parseFloat(t.substr(7));
            sel.inputOffsetMs = (v && std::isfinite(*v)) ? *v : 0.0f;
        }
    }
}

void readAppLine(std::string_view line, SourceSelection& sel) {
    const auto tab = line.find('\t');
    ChosenApp app;
    app.identity = validUtf8(trim(line.substr(0, tab)));
    if (tab != std::string_view::npos) {
        const auto rest = line.substr(tab + 1);
        const auto tab2 = rest.find('\t');
        app.name = validUtf8(trim(rest.substr(0, tab2)));
        if (tab2 != std::string_view::npos) {
            app.gain = readGain(trim(rest.substr(tab2 + 1)));
        }
    }
    if (app.identity.empty()) {
        return;
    }
    if (app.name.empty()) {
        app.name = app.identity;
    }
    sel.apps.push_back(std::move(app));
}

// A text as it may stand in a field: TAB, CR and LF would break the line format.
std::string fieldSafe(const std::string& s) {
    std::string out = s;
    for (auto& c : out) {
        if (c == '\t' || c == '\r' || c == '\n') {
            c = ' ';
        }
    }
    return out;
}

// A gain in the format "%.4f", clamped below at 0, always with a period.
std::string gainText(float gain) {
    char buf[64];
    const auto r = std::to_chars(buf, buf + sizeof(buf), std::max(gain, 0.0f), std::chars_format::fixed, 4);
    return std::string(buf, r.ptr);
}

// The offset as a stream prints a float by default: 6 significant digits, fixed or exponent
// notation, whichever is shorter ("12.5", "-40", "1e-07", "nan").
std::string offsetText(float ms) {
    char buf[64];
    const auto r = std::to_chars(buf, buf + sizeof(buf), ms, std::chars_format::general, 6);
    return std::string(buf, r.ptr);
}

} // namespace

SourceSelection SourceSelection::fromText(std::string_view text) {
    SourceSelection sel;
    bool first = true;
    while (!text.empty()) {
        const auto nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        if (first) {
            first = false;
            const auto mode = trim(line);
            sel.chooseApps = mode == "chosen";
            sel.inputOnly = mode == "input";
            continue;
        }
        if (!line.empty() && line.front() == '\t') {
            readInputLine(line.substr(1), sel);
        } else {
            readAppLine(line, sel);
        }
    }
    if (sel.chooseApps && sel.apps.empty()) {
        sel.chooseApps = false;
    }
    if (sel.inputOnly) {
        sel.inputMix = false;
    }
    return sel;
}

std::string SourceSelection::toText() const {
    std::string out;
    out += inputOnly ? "input" : (chooseApps && !apps.empty()) ? "chosen" : "system";
    out += "\r\n";
    // The input line also carries the settings of an input that is switched off (its name, level,
    // timing and echo removal), so that switching it on again finds them.
    if (inputOnly || inputMix || !inputId.empty() || !inputName.empty() || inputOffsetMs != 0.0f ||
        inputEchoCancel || inputGain < 1.0f) {
        out += "\tinput\t" + fieldSafe(inputId) + "\t" + fieldSafe(inputName);
        if (inputMix && !inputOnly) {
            out += "\tmix";
        }
        if (inputOffsetMs != 0.0f) { // a NaN offset is written too; it reads back as 0
            out += "\toffset=" + offsetText(inputOffsetMs);
        }
        if (inputEchoCancel) {
            out += "\taec";
        }
        if (inputGain < 1.0f) {
            out += "\tgain=" + gainText(inputGain);
        }
        out += "\r\n";
    }
    for (const auto& app : apps) {
        if (app.identity.empty()) {
            continue;
        }
        out += fieldSafe(app.identity) + "\t" + fieldSafe(app.name.empty() ? app.identity : app.name);
        if (app.gain < 1.0f) {
            out += "\t" + gainText(app.gain);
        }
        out += "\r\n";
    }
    return out;
}

namespace {

// Holds the writers' lock; waits at most kSourceSelectionLockWaitMs for it (a writer holds it for
// one small read and write, so a longer wait means a writer that hangs).
bool lockWriters(os::FileLock& lock, const std::filesystem::path& file) {
    std::error_code ec;
    std::filesystem::create_directories(file.parent_path(), ec); // a failure shows in the lock
    const auto until =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(kSourceSelectionLockWaitMs);
    for (;;) {
        errno = 0;
        if (lock.acquire(sourceSelectionLockFile(file), os::FileLock::Mode::Try)) {
            break;
        }
        if (errno != EWOULDBLOCK && errno != EAGAIN) {
            return false; // no lock file to be had (a read-only folder): the write would fail too
        }
        if (std::chrono::steady_clock::now() >= until) {
            SPDLOG_WARN("Source selection: the writers' lock {} was not free within {} ms",
                        sourceSelectionLockFile(file).string(), kSourceSelectionLockWaitMs);
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

bool writeUnlocked(const std::filesystem::path& file, const SourceSelection& selection) {
    std::error_code ec;
    std::filesystem::create_directories(file.parent_path(), ec); // a failure shows in the write
    return os::writeFileAtomically(file, selection.toText());
}

} // namespace

std::filesystem::path sourceSelectionLockFile(const std::filesystem::path& file) {
    auto lock = file;
    lock += ".lock";
    return lock;
}

bool SourceSelection::saveTo(const std::filesystem::path& file) const {
    os::FileLock lock;
    return lockWriters(lock, file) && writeUnlocked(file, *this);
}

bool updateSourceSelectionAt(const std::filesystem::path& file,
                             const std::function<void(SourceSelection&)>& change, SourceSelection* result) {
    os::FileLock lock;
    if (!lockWriters(lock, file)) {
        if (result)
            *result = loadSourceSelectionFrom(file);
        return false;
    }
    const SourceSelection before = loadSourceSelectionFrom(file);
    SourceSelection after = before;
    change(after);
    // What the file reads back as (the reader's rules, e.g. no chosen mode without applications).
    after = SourceSelection::fromText(after.toText());
    if (after == before) {
        if (result)
            *result = before;
        return true;
    }
    if (!writeUnlocked(file, after)) {
        SPDLOG_WARN("Source selection: could not write {}", file.string());
        if (result)
            *result = before;
        return false;
    }
    if (result)
        *result = after;
    return true;
}

bool updateSourceSelection(const os::EnvLookup& env, const std::function<void(SourceSelection&)>& change,
                           SourceSelection* result) {
    return updateSourceSelectionAt(sourceSelectionFile(env), change, result);
}

bool SourceSelection::save(const os::EnvLookup& env) const {
    return saveTo(sourceSelectionFile(env));
}

std::filesystem::path sourceSelectionFile(const os::EnvLookup& env) {
    return appDataDirectory(env) / kSourceSelectionFileName;
}

std::string sourceSelectionPath(const os::EnvLookup& env) {
    return sourceSelectionFile(env).string();
}

SourceSelection loadSourceSelectionFrom(const std::filesystem::path& file) {
    // Any local program may put something else at this name: a FIFO (an open that waits for a
    // writer), a link to /dev/zero (endless), a huge sparse file. None of them may hold a reader up.
    const auto text = os::readSmallFile(file, kSourceSelectionMaxBytes, file.parent_path());
    if (!text) {
        return {};
    }
    return SourceSelection::fromText(*text);
}

SourceSelection loadSourceSelection(const os::EnvLookup& env) {
    return loadSourceSelectionFrom(sourceSelectionFile(env));
}

} // namespace kestrelux::identity
