/*
 * Keeps a set of named values in one file, reading them when the object is built and writing them
 * back after changes. Loading hands the bytes to the parser, which accepts two binary forms and
 * XML, and takes over the values only if the whole file parses; otherwise the file is moved aside
 * and the run starts without them. A change raises a flag that a save, immediate or timed, clears;
 * the destructor writes whatever is still pending. Saving produces XML whichever form was read.
 */
#include "tray/app/SettingsFile.h"

#include "base/log/Log.h"
#include "base/os/Files.h"
#include "tray/core/OutsideXml.h"

#include <cerrno>
#include <cstring>
#include <optional>
#include <sys/stat.h>

namespace kestrelux::tray {

namespace {

constexpr const char* kFileTag = "PROPERTIES";
constexpr const char* kValueTag = "VALUE";
constexpr int kMaxDepth = 32;

// Expects a count followed by that many key and value pairs. The count is signed, so four bytes of
// 0xFF read as -1 and are refused before the loop.
bool readBinary(juce::InputStream& in, juce::StringPairArray& out, std::string& why) {
    const int count = in.readInt();
    if (count < 0 || count > SettingsFile::kMaxValues) {
        why = "its binary form claims " + std::to_string(count) + " values";
        return false;
    }
    for (int i = 0; i < count; ++i) {
        // Checked before each pair: with a count of 3 and data for two, this stops at i = 2 and
        // reports "ends after 2 of 3 values".
        if (in.isExhausted()) {
            why = "its binary form ends after " + std::to_string(i) + " of " + std::to_string(count) +
                  " values";
            return false;
        }
        const auto key = in.readString();
        const auto value = in.readString();
        if (key.isNotEmpty())
            out.set(key, value);
    }
    return true;
}

// The wording completes the log line "is damaged (...)". The caller has already ruled out regular
// files and links.
std::string describeNonFile(const struct stat& st) {
    if (S_ISFIFO(st.st_mode))
        return "it is a FIFO, not a file";
    if (S_ISDIR(st.st_mode))
        return "it is a folder, not a file";
    if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode))
        return "it is a device, not a file";
    if (S_ISSOCK(st.st_mode))
        return "it is a socket, not a file";
    return "it is not a regular file";
}

} // namespace

SettingsFile::SettingsFile(std::filesystem::path file, int millisecondsBeforeSaving)
    : file_(std::move(file)), millisecondsBeforeSaving_(millisecondsBeforeSaving) {
    load();
}

// The timer stops first so that no callback is left pending, then a change still waiting for its
// delay is written now.
SettingsFile::~SettingsFile() {
    stopTimer();
    saveIfNeeded();
}

// On failure `out` may already hold some of the values and `why` the reason, so callers must use
// `out` only after true. A key that appears twice keeps its last value.
bool SettingsFile::parse(const std::string& bytes, juce::StringPairArray& out, std::string& why) {
    out.clear();
    if (bytes.empty()) {
        why = "it is empty";
        return false;
    }
    if (bytes.size() > kMaxFileBytes) {
        why = "it is larger than " + std::to_string(kMaxFileBytes) + " bytes";
        return false;
    }
    if (bytes.compare(0, 4, "PROP") == 0) {
        juce::MemoryInputStream in(bytes.data() + 4, bytes.size() - 4, false);
        return readBinary(in, out, why);
    }
    if (bytes.compare(0, 4, "CPRP") == 0) {
        // Inflated into memory with a bound: a few kilobytes of zlib may stand for gigabytes.
        juce::MemoryInputStream compressed(bytes.data() + 4, bytes.size() - 4, false);
        // The decompressor reads from `compressed` without owning it, so that stream is declared
        // first and outlives it.
        juce::GZIPDecompressorInputStream gzip(&compressed, false,
                                               juce::GZIPDecompressorInputStream::zlibFormat);
        juce::MemoryBlock inflated;
        char chunk[16384];
        for (;;) {
            const int n = gzip.read(chunk, sizeof chunk);
            if (n <= 0)
                break;
            // Tested before the append, so the block never grows past the limit, not even by one
            // chunk.
            if (inflated.getSize() + static_cast<std::size_t>(n) > kMaxInflatedBytes) {
                why = "its compressed form inflates past " + std::to_string(kMaxInflatedBytes) + " bytes";
                return false;
            }
            inflated.append(chunk, static_cast<std::size_t>(n));
        }
        juce::MemoryInputStream in(inflated, false);
        return readBinary(in, out, why);
    }
    // The screening for size and nesting depth must come before JUCE's parser sees the text.
    if (const auto refused = screenOutsideXml(bytes, {kMaxFileBytes, kMaxDepth}); !refused.empty()) {
        why = refused;
        return false;
    }
    juce::XmlDocument document(juce::String::fromUTF8(bytes.data(), static_cast<int>(bytes.size())));
    const auto root = document.getDocumentElement();
    if (!root) {
        const auto error = document.getLastParseError().toStdString();
        why = "it is not XML" + (error.empty() ? std::string() : " (" + error + ")");
        return false;
    }
    if (!root->hasTagName(kFileTag)) {
        why = "it holds <" + root->getTagName().toStdString() + "> instead of the settings";
        return false;
    }
    int count = 0;
    for (auto* e : root->getChildWithTagNameIterator(kValueTag)) {
        // Counted before the name is looked at, so nameless entries use up the limit too.
        if (++count > kMaxValues) {
            why = "it holds more than " + std::to_string(kMaxValues) + " values";
            return false;
        }
        const auto name = e->getStringAttribute("name");
        if (name.isEmpty())
            continue;
        // As JUCE stores a value that is XML itself: as an element.
        out.set(name, e->getFirstChildElement() != nullptr
                          ? e->getFirstChildElement()->toString(
                                juce::XmlElement::TextFormat().singleLine().withoutHeader())
                          : e->getStringAttribute("val"));
    }
    return true;
}

void SettingsFile::load() {
    struct stat st {};
    // lstat looks at the path itself without opening it: a FIFO is recognised here, where opening
    // it for reading could block. A missing file is the silent case; other errors are logged, and
    // neither counts as damage.
    if (::lstat(file_.c_str(), &st) != 0) {
        if (errno != ENOENT) {
            SPDLOG_WARN("Settings: cannot look at {} ({}); starting from the defaults", file_.string(),
                        std::strerror(errno));
        }
        return; // a first start
    }
    std::string why;
    std::optional<std::string> bytes;
    if (S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) > kMaxFileBytes) {
        why = "it is larger than " + std::to_string(kMaxFileBytes) + " bytes";
    } else if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) {
        why = describeNonFile(st);
    } else {
        // Regular files within the size limit and links get here. The parent folder is passed
        // along as the place a link has to stay within.
        bytes = os::readSmallFile(file_, kMaxFileBytes, file_.parent_path());
        if (!bytes) {
            why = S_ISLNK(st.st_mode)
                      ? "it is a link that does not lead to a file of at most 1 MiB in its folder"
                      : "it could not be read";
        }
    }
    juce::StringPairArray values(false);
    if (bytes && parse(*bytes, values, why)) {
        // Values go straight into the property array, not through a setter, so loading does not
        // mark them as needing a save.
        const juce::ScopedLock lock(getLock());
        for (int i = 0; i < values.size(); ++i)
            getAllProperties().set(values.getAllKeys()[i], values.getAllValues()[i]);
        return;
    }
    damaged_ = true;
    damage_ = why;
    keptAs_ = file_;
    // Appends to the name without a separator: "a.xml" becomes "a.xml.damaged".
    keptAs_ += ".damaged";
    std::error_code ec;
    // Clears an earlier kept copy, even a folder, to make room. The rename then overwrites `ec`,
    // so only its outcome decides whether saving stays allowed.
    std::filesystem::remove_all(keptAs_, ec);
    std::filesystem::rename(file_, keptAs_, ec);
    if (ec) {
        // Saving over it would lose what it holds: this run saves nothing.
        saveAllowed_ = false;
        SPDLOG_ERROR(
            "Settings: {} is damaged ({}) and cannot be kept aside ({}); starting from the defaults and "
            "saving nothing this run",
            file_.string(), why, ec.message());
        keptAs_.clear();
        return;
    }
    SPDLOG_WARN("Settings: {} is damaged ({}); kept aside as {}, starting from the defaults", file_.string(),
                why, keptAs_.string());
}

void SettingsFile::propertyChanged() {
    {
        const juce::ScopedLock lock(getLock());
        needsWriting_ = true;
    }
    // Zero saves at once, a positive delay arms the timer, and a negative one leaves the change
    // for an explicit save or the destructor.
    if (millisecondsBeforeSaving_ == 0) {
        save();
    } else if (millisecondsBeforeSaving_ > 0) {
        startTimer(millisecondsBeforeSaving_);
    }
}

void SettingsFile::timerCallback() {
    // Makes the timer fire once per arming.
    stopTimer();
    saveIfNeeded();
}

bool SettingsFile::needsToBeSaved() const {
    const juce::ScopedLock lock(getLock());
    return needsWriting_;
}

// True also when there was nothing to write; false only when a needed save failed or is not
// allowed.
bool SettingsFile::saveIfNeeded() {
    return !needsToBeSaved() || save();
}

bool SettingsFile::save() {
    stopTimer();
    if (!saveAllowed_) {
        return false;
    }
    juce::String text;
    {
        const juce::ScopedLock lock(getLock());
        juce::XmlElement document(kFileTag);
        const auto& props = getAllProperties();
        for (int i = 0; i < props.size(); ++i) {
            auto* e = document.createNewChildElement(kValueTag);
            e->setAttribute("name", props.getAllKeys()[i]);
            e->setAttribute("val", props.getAllValues()[i]);
        }
        text = document.toString();
        // Cleared under the same lock as the snapshot: a change made while the file is being
        // written raises the flag again and is not lost. The disk work runs outside the lock.
        needsWriting_ = false;
    }
    std::error_code ec;
    std::filesystem::create_directories(file_.parent_path(), ec);
    int error = 0;
    if (!os::writeFileAtomically(file_, text.toStdString(), &error)) {
        SPDLOG_WARN("Settings: could not save {} ({})", file_.string(), std::strerror(error));
        const juce::ScopedLock lock(getLock());
        // The change is still unsaved, so a later saveIfNeeded tries again; no timer is armed
        // here.
        needsWriting_ = true;
        return false;
    }
    return true;
}

} // namespace kestrelux::tray
