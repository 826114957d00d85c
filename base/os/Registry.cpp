/*
 * Keeps typed values in a text file, one per line as key, name, type and data separated by tabs,
 * and in memory as a list. parse() and serialize() convert between the two; the read, set and
 * remove methods work on the list alone, and save() writes all of it back. The list holds at most
 * one value per key and name, compared without regard to ASCII case, because parse() and set()
 * both replace an existing one. For a file that other processes change too there is update(),
 * which takes a lock before it reads; load() followed by save() takes none.
 */
#include "base/os/Registry.h"

#include "base/os/FileLock.h"
#include "base/os/Files.h"
#include "base/os/LineFields.h"

#include <cerrno>
#include <charconv>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kestrelux::os {

namespace {

char lowerAscii(char c) {
    // Folds A to Z only, whatever the locale. The bytes of other letters stay as they are, so É
    // and é name different values.
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool sameName(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        if (lowerAscii(a[i]) != lowerAscii(b[i])) {
            return false;
        }
    }
    return true;
}

bool hasLineBreakOrTab(std::string_view s) {
    // Key and name go into the line unescaped, so one of these characters in them would shift the
    // fields or split the line.
    return s.find_first_of("\t\r\n") != std::string_view::npos;
}

const char* typeName(RegistryType t) {
    // These words are the ones parseLine() accepts; changing them on one side alone would make
    // saved lines unreadable.
    switch (t) {
    case RegistryType::U32:
        return "dword";
    case RegistryType::U64:
        return "qword";
    case RegistryType::String:
        break;
    }
    return "sz";
}

std::optional<uint64_t> parseUnsigned(std::string_view s, uint64_t max) {
    // UINT64_MAX has 20 digits. For a dword, max is UINT32_MAX, so 4294967296 parses but is
    // refused below.
    if (s.empty() || s.size() > 20) {
        return std::nullopt;
    }
    uint64_t v = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || end != s.data() + s.size() || v > max) {
        return std::nullopt;
    }
    return v;
}

std::optional<RegistryValue> parseLine(std::string_view line) {
    std::string_view fields[4];
    size_t start = 0;
    // Three tabs end the first three fields and the rest of the line is the data. A fourth tab is
    // refused below, as is an empty key, while an empty name is allowed.
    for (int i = 0; i < 3; ++i) {
        const size_t tab = line.find('\t', start);
        if (tab == std::string_view::npos) {
            return std::nullopt;
        }
        fields[i] = line.substr(start, tab - start);
        start = tab + 1;
    }
    fields[3] = line.substr(start);
    if (fields[0].empty() || fields[3].find('\t') != std::string_view::npos) {
        return std::nullopt;
    }
    RegistryValue v;
    v.key = std::string(fields[0]);
    v.name = std::string(fields[1]);
    if (fields[2] == "sz") {
        auto text = os::unescapeField(fields[3]);
        if (!text) {
            return std::nullopt;
        }
        v.type = RegistryType::String;
        v.text = std::move(*text);
    } else if (fields[2] == "dword" || fields[2] == "qword") {
        const bool dword = fields[2] == "dword";
        auto n = parseUnsigned(fields[3], dword ? UINT32_MAX : UINT64_MAX);
        if (!n) {
            return std::nullopt;
        }
        v.type = dword ? RegistryType::U32 : RegistryType::U64;
        v.number = *n;
    } else {
        return std::nullopt;
    }
    return v;
}

// The registry file as the one bounded reader reads outside files: a regular file of at most the
// registry's size, never a FIFO or a device (a link at its name is followed to such a file only).
std::optional<std::string> readRegistryFile(const std::filesystem::path& file,
                                            SmallFileError* error = nullptr) {
    SmallFileRules rules;
    rules.maxBytes = RegistryStore::kMaxFileBytes;
    rules.links = SmallFileRules::Links::Follow;
    return readSmallFile(file, rules, error);
}

bool makeFolder(const std::filesystem::path& folder, int* error) {
    std::error_code ec;
    if (folder.empty() || std::filesystem::is_directory(folder, ec)) {
        return true;
    }
    // Missing parents are made first, from the top down. The root folder is its own parent, which
    // ends the recursion; a relative path ends at an empty parent.
    const auto parent = folder.parent_path();
    if (parent != folder && !makeFolder(parent, error)) {
        return false;
    }
    // EEXIST is no failure, since another process may have made the folder after the check above.
    // The mode 0700 applies to folders made here; existing ones keep theirs.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        if (error) {
            *error = errno;
        }
        return false;
    }
    return true;
}

} // namespace

std::vector<RegistryValue> RegistryStore::parse(std::string_view content, size_t* rejected) {
    std::vector<RegistryValue> out;
    size_t bad = 0;
    while (!content.empty()) {
        const size_t end = content.find('\n');
        // Without a final line break end is npos: substr takes the rest and the loop then stops,
        // so the last line still counts.
        std::string_view line = content.substr(0, end);
        content = end == std::string_view::npos ? std::string_view() : content.substr(end + 1);
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        // Lines skipped here are not counted as rejected. Neither they nor the rejected ones are
        // kept, so a later save writes the file without them.
        if (line.empty() || line.front() == '#') {
            continue;
        }
        std::optional<RegistryValue> v;
        if (line.size() <= kMaxLineBytes && line.find('\0') == std::string_view::npos) {
            v = parseLine(line);
        }
        // A malformed line is dropped before the removal below, so it cannot erase a good earlier
        // value of the same name.
        if (!v) {
            ++bad;
            continue;
        }
        // A later line for the same value replaces the earlier one.
        std::erase_if(out, [&](const RegistryValue& o) {
            return sameName(o.key, v->key) && sameName(o.name, v->name);
        });
        // The replacement goes to the end: lines for A, B and A again give the order B, A.
        out.push_back(std::move(*v));
    }
    if (rejected) {
        *rejected = bad;
    }
    return out;
}

std::string RegistryStore::serialize(const std::vector<RegistryValue>& values) {
    // The leading # makes parse() skip this line, so it does not pile up with repeated loads and
    // saves.
    std::string out = "# Kestrelux registry: key<TAB>name<TAB>type<TAB>data\n";
    for (const auto& v : values) {
        out += v.key;
        out += '\t';
        out += v.name;
        out += '\t';
        out += typeName(v.type);
        out += '\t';
        // Only text is escaped. Key and name are written as they stand, which relies on set() or
        // parse() having kept tabs and line breaks out of them.
        out += v.type == RegistryType::String ? os::escapeField(v.text) : std::to_string(v.number);
        out += '\n';
    }
    return out;
}

RegistryStore RegistryStore::load(const std::filesystem::path& file) {
    RegistryStore store(file);
    // A missing file and one that cannot be read both end as an empty store here, with no error
    // reported. update() tells the two apart before it writes.
    if (auto content = readRegistryFile(file)) {
        store.values_ = parse(*content, &store.rejected_);
    }
    return store;
}

// The pointer leads into values_, so it must not be used after the next set() or remove().
const RegistryValue* RegistryStore::find(std::string_view key, std::string_view name) const {
    for (const auto& v : values_) {
        if (sameName(v.key, key) && sameName(v.name, name)) {
            return &v;
        }
    }
    return nullptr;
}

std::optional<std::string> RegistryStore::readString(std::string_view key, std::string_view name) const {
    const auto* v = find(key, name);
    // A value of another type counts as absent. The number readers do the same and convert
    // nothing, so readU64() does not return a dword.
    if (!v || v->type != RegistryType::String) {
        return std::nullopt;
    }
    return v->text;
}

std::optional<uint32_t> RegistryStore::readU32(std::string_view key, std::string_view name) const {
    const auto* v = find(key, name);
    return v && v->type == RegistryType::U32 ? std::optional<uint32_t>(static_cast<uint32_t>(v->number))
                                             : std::nullopt;
}

std::optional<uint64_t> RegistryStore::readU64(std::string_view key, std::string_view name) const {
    const auto* v = find(key, name);
    return v && v->type == RegistryType::U64 ? std::optional<uint64_t>(v->number) : std::nullopt;
}

bool RegistryStore::set(RegistryValue value) {
    // parse() would take a key starting with # for a comment and rejects a line whose key is
    // empty.
    if (value.key.empty() || hasLineBreakOrTab(value.key) || hasLineBreakOrTab(value.name) ||
        value.key.front() == '#') {
        return false;
    }
    // A value the reader would skip (a NUL byte, a line over the limit) would be saved and then be
    // gone on the next load: refuse it now.
    const std::string_view nul("\0", 1);
    if (value.key.find(nul) != std::string::npos || value.name.find(nul) != std::string::npos ||
        (value.type == RegistryType::String && value.text.find(nul) != std::string::npos)) {
        return false;
    }
    // The 5 stands for three tabs and the type word sz: a key of 10 bytes, a name of 4 and 20
    // bytes of escaped text make a line of 39. The escaped length counts, as that is what parse()
    // measures.
    if (value.type == RegistryType::String &&
        value.key.size() + value.name.size() + os::escapeField(value.text).size() + 5 > kMaxLineBytes) {
        return false;
    }
    for (auto& v : values_) {
        if (sameName(v.key, value.key) && sameName(v.name, value.name)) {
            // Replaces in place, so the value keeps its position in the list but takes the
            // spelling of key and name given now.
            v = std::move(value);
            return true;
        }
    }
    values_.push_back(std::move(value));
    return true;
}

bool RegistryStore::setString(std::string_view key, std::string_view name, std::string_view value) {
    RegistryValue v;
    v.key = std::string(key);
    v.name = std::string(name);
    v.type = RegistryType::String;
    v.text = std::string(value);
    return set(std::move(v));
}

bool RegistryStore::setU32(std::string_view key, std::string_view name, uint32_t value) {
    return set({std::string(key), std::string(name), RegistryType::U32, {}, value});
}

bool RegistryStore::setU64(std::string_view key, std::string_view name, uint64_t value) {
    return set({std::string(key), std::string(name), RegistryType::U64, {}, value});
}

bool RegistryStore::remove(std::string_view key, std::string_view name) {
    // The result is true only if a value was there. The file still holds it until the next save().
    return std::erase_if(values_, [&](const RegistryValue& v) {
               return sameName(v.key, key) && sameName(v.name, name);
           }) > 0;
}

bool RegistryStore::save(int* error) const {
    if (file_.empty()) {
        if (error) {
            *error = EINVAL;
        }
        return false;
    }
    // The folder comes first because the file is created in it; if that fails, nothing is written.
    return makeFolder(file_.parent_path(), error) && writeFileAtomically(file_, serialize(values_), error);
}

bool RegistryStore::update(const std::filesystem::path& file,
                           const std::function<bool(RegistryStore&)>& change, int* error) {
    // The lock file lies beside the registry, so the folder has to exist before the lock can be
    // taken.
    if (file.empty() || !makeFolder(file.parent_path(), error)) {
        if (error && file.empty()) {
            *error = EINVAL;
        }
        return false;
    }
    FileLock lock;
    // Taken before the read, so an updater that had to wait starts from what the previous one
    // saved instead of overwriting it.
    if (!lock.acquire(file.string() + ".lock", FileLock::Mode::Wait)) {
        if (error) {
            *error = errno != 0 ? errno : EIO;
        }
        return false;
    }
    // A file that is there but cannot be read (too large, not a regular file, no access) would be
    // replaced by the change alone, losing every value in it.
    RegistryStore store(file);
    SmallFileError readError;
    // A missing file passes both branches and leaves the store empty, so the first update creates
    // the file.
    if (auto content = readRegistryFile(file, &readError)) {
        store.values_ = parse(*content, &store.rejected_);
    } else if (readError.kind != SmallFileError::Kind::Missing) {
        if (error) {
            *error = readError.kind == SmallFileError::Kind::TooLarge ? EFBIG : EIO;
        }
        return false;
    }
    // A change that returns false means there is nothing to save: the file stays untouched and
    // update() still returns true. At this point only a failed save gives false.
    return !change(store) || store.save(error);
}

std::filesystem::path userRegistryPath(const EnvLookup& env) {
    if (auto config = absolutePathFromEnv(env, "XDG_CONFIG_HOME")) {
        return *config / "Kestrelux" / "registry";
    }
    return homeDirectory(env) / ".config" / "Kestrelux" / "registry";
}

std::filesystem::path machineRegistryPath(const EnvLookup& env) {
    // This variable names the file itself, while XDG_CONFIG_HOME above names a folder to which
    // Kestrelux/registry is added.
    if (auto file = absolutePathFromEnv(env, "KESTRELUX_MACHINE_REGISTRY")) {
        return *file;
    }
    return "/etc/kestrelux/registry";
}

} // namespace kestrelux::os
