/*
 * Writes, hides, removes and reads login entries as ".desktop" files in one folder, which each
 * AutostartStore holds. A write goes through a text builder first, entryText or hiddenEntryText.
 * The builder returns no text for input it refuses, and writeEntry turns that into EINVAL before
 * it touches the disk. execValue and programFromExec are a pair: the first escapes a path in two
 * layers, the second undoes them in the opposite order, so a change to one needs the matching
 * change in the other. Nothing is cached, so each read sees the file as it is at that moment.
 */
#include "base/os/Autostart.h"

#include "base/os/Files.h"

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <sstream>
#include <system_error>

namespace kestrelux::os {

namespace {

// A larger file is reported by read() as present but not readable, and its content is not parsed.
constexpr std::uintmax_t kMaxEntryBytes = 64 * 1024;

// A newline counts as a control character here, so text that passes cannot begin a new line, and
// with it a new key, in the entry file.
bool validUtf8WithoutControls(std::string_view s) {
    size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x20 || c == 0x7F)
            return false;
        if (c < 0x80) {
            ++i;
            continue;
        }
        int extra = 0;
        uint32_t cp = 0;
        // The high bits of the lead byte give the number of continuation bytes, and each of those
        // adds six bits. For E2 82 AC, `extra` is 2 and `cp` goes 0x2, 0x82, 0x20AC.
        if ((c & 0xE0) == 0xC0) {
            extra = 1;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            extra = 2;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            extra = 3;
            cp = c & 0x07;
        } else {
            return false;
        }
        // `i + extra` is the index of the last byte of the sequence, so a sequence cut off by the
        // end of the text is refused before the loop reads past it.
        if (i + extra >= s.size())
            return false;
        for (int k = 1; k <= extra; ++k) {
            const auto d = static_cast<unsigned char>(s[i + k]);
            if ((d & 0xC0) != 0x80)
                return false;
            cp = (cp << 6) | (d & 0x3F);
        }
        if ((extra == 1 && cp < 0x80) || (extra == 2 && cp < 0x800) || (extra == 3 && cp < 0x10000) ||
            cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF) || (cp >= 0x80 && cp < 0xA0)) {
            return false; // overlong, out of range, surrogate, or a C1 control character
        }
        i += extra + 1;
    }
    return true;
}

// The name becomes one path component in entryFile, so a '/' that would lead into another folder
// is refused. Bytes from 0x80 up pass here; the text builders check the UTF-8.
bool validName(std::string_view name) {
    if (name.empty() || name == "." || name == "..")
        return false;
    for (char c : name) {
        if (c == '/' || static_cast<unsigned char>(c) < 0x20)
            return false;
    }
    return true;
}

} // namespace

AutostartStore AutostartStore::forUser(const EnvLookup& env) {
    if (auto config = absolutePathFromEnv(env, "XDG_CONFIG_HOME")) {
        return AutostartStore(*config / "autostart");
    }
    return AutostartStore(homeDirectory(env) / ".config" / "autostart");
}

std::optional<AutostartStore> AutostartStore::systemHolding(std::string_view name, const EnvLookup& env) {
    if (!validName(name))
        return std::nullopt;
    std::string dirs = env("XDG_CONFIG_DIRS").value_or("");
    if (dirs.empty())
        dirs = "/etc/xdg";
    size_t start = 0;
    // At the last piece `end` is the size, so `start` becomes size + 1 and the loop stops. "/a:/b"
    // gives the pieces 0 to 2 and 3 to 5, then `start` is 6. An empty piece, as in "/a::/b", is
    // not absolute and is skipped.
    while (start <= dirs.size()) {
        const size_t end = std::min(dirs.find(':', start), dirs.size());
        const std::filesystem::path dir = dirs.substr(start, end - start);
        start = end + 1;
        if (!dir.is_absolute())
            continue; // a relative entry is invalid and ignored
        AutostartStore store(dir / "autostart");
        // With the error code, a folder that cannot be examined counts as not holding the entry
        // and the search goes on, where the other overload would throw.
        std::error_code ec;
        if (std::filesystem::exists(store.entryFile(name), ec))
            return store;
    }
    return std::nullopt;
}

std::filesystem::path AutostartStore::entryFile(std::string_view name) const {
    return folder_ / (std::string(name) + ".desktop");
}

// The two passes must run in this order. The path /opt/a$b%c becomes "/opt/a\$b%%c" with its
// quotes after the first and "/opt/a\\$b%%c" after the second; a single backslash in a path ends
// up as four in the file.
std::optional<std::string> AutostartStore::execValue(std::string_view program) {
    if (program.empty() || !validUtf8WithoutControls(program)) {
        return std::nullopt;
    }
    // The argument is quoted; inside the quotes '"', '`', '$' and '\' take a backslash, and '%'
    // is doubled so that it is no field code.
    std::string quoted = "\"";
    for (char c : program) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') {
            quoted += '\\';
            quoted += c;
        } else if (c == '%') {
            quoted += "%%";
        } else {
            quoted += c;
        }
    }
    quoted += '"';
    // The value is then a string of the key file, whose own escape rule doubles every backslash.
    std::string value;
    for (char c : quoted) {
        if (c == '\\')
            value += "\\\\";
        else
            value += c;
    }
    return value;
}

// Returns the first word alone; arguments after it are dropped without being checked.
std::optional<std::string> AutostartStore::programFromExec(std::string_view value) {
    // Undo the key file's string escapes first.
    std::string s;
    for (size_t i = 0; i < value.size(); ++i) {
        if (value[i] == '\\' && i + 1 < value.size()) {
            const char n = value[++i];
            switch (n) {
            case 's':
                s += ' ';
                break;
            case 'n':
                s += '\n';
                break;
            case 't':
                s += '\t';
                break;
            case 'r':
                s += '\r';
                break;
            case '\\':
                s += '\\';
                break;
            // An unknown escape keeps both its characters, and a backslash at the very end of the
            // value is kept as it is.
            default:
                s += '\\';
                s += n;
            }
        } else {
            s += value[i];
        }
    }
    size_t i = s.find_first_not_of(' ');
    if (i == std::string::npos)
        return std::nullopt;
    std::string word;
    if (s[i] == '"') {
        bool closed = false;
        for (++i; i < s.size(); ++i) {
            const char c = s[i];
            // Inside quotes a backslash escapes just these four characters; before another one it
            // is an ordinary character of the path.
            if (c == '\\' && i + 1 < s.size() &&
                (s[i + 1] == '"' || s[i + 1] == '`' || s[i + 1] == '$' || s[i + 1] == '\\')) {
                word += s[++i];
            } else if (c == '"') {
                closed = true;
                break;
            } else if (c == '%' && i + 1 < s.size() && s[i + 1] == '%') {
                word += '%';
                ++i;
            } else {
                word += c;
            }
        }
        if (!closed)
            return std::nullopt;
    } else {
        // An unquoted word ends at the first space and its backslashes are literal: `/usr/bin/app
        // %U` gives `/usr/bin/app`.
        for (; i < s.size() && s[i] != ' '; ++i) {
            if (s[i] == '%' && i + 1 < s.size() && s[i + 1] == '%') {
                word += '%';
                ++i;
            } else {
                word += s[i];
            }
        }
    }
    // A quoted empty string, `""`, is closed properly but names no program.
    if (word.empty())
        return std::nullopt;
    return word;
}

std::optional<std::string> AutostartStore::entryText(std::string_view displayName, std::string_view program) {
    const auto exec = execValue(program);
    if (!exec || !validUtf8WithoutControls(displayName)) {
        return std::nullopt;
    }
    std::string text = "[Desktop Entry]\nType=Application\nName=";
    text += displayName;
    text += "\nExec=";
    text += *exec;
    text += "\nTerminal=false\nNoDisplay=true\nX-GNOME-Autostart-enabled=true\n";
    return text;
}

std::optional<std::string> AutostartStore::hiddenEntryText(std::string_view displayName) {
    if (!validUtf8WithoutControls(displayName)) {
        return std::nullopt;
    }
    std::string text = "[Desktop Entry]\nType=Application\nName=";
    text += displayName;
    text += "\nHidden=true\n";
    return text;
}

bool AutostartStore::hide(std::string_view name, int* error) const {
    // The name is checked here because hiddenEntryText accepts a '/', which entryFile would take
    // as a folder.
    return writeEntry(name, validName(name) ? hiddenEntryText(name) : std::nullopt, error);
}

bool AutostartStore::set(std::string_view name, const std::filesystem::path& program, int* error) const {
    return writeEntry(name, validName(name) ? entryText(name, program.string()) : std::nullopt, error);
}

bool AutostartStore::writeEntry(std::string_view name, const std::optional<std::string>& text,
                                int* error) const {
    if (!text) {
        if (error)
            *error = EINVAL;
        return false;
    }
    std::error_code ec;
    std::filesystem::create_directories(folder_, ec);
    if (ec) {
        if (error)
            *error = ec.value();
        return false;
    }
    return writeFileAtomically(entryFile(name), *text, error);
}

bool AutostartStore::remove(std::string_view name, int* error) const {
    if (!validName(name)) {
        if (error)
            *error = EINVAL;
        return false;
    }
    std::error_code ec;
    std::filesystem::remove(entryFile(name), ec);
    if (ec && ec != std::errc::no_such_file_or_directory) {
        if (error)
            *error = ec.value();
        return false;
    }
    return true;
}

AutostartStore::Entry AutostartStore::read(std::string_view name) const {
    Entry entry;
    if (!validName(name))
        return entry;
    const auto file = entryFile(name);
    std::error_code ec;
    // symlink_status looks at the link itself, so a dangling link still counts as present. The
    // checks below follow links, so a link to a regular file is read.
    const auto status = std::filesystem::symlink_status(file, ec);
    if (ec || !std::filesystem::exists(status))
        return entry;
    entry.present = true;
    // This keeps read() from opening a folder, pipe or device. If file_size fails it returns the
    // largest value, which also ends here.
    if (!std::filesystem::is_regular_file(file, ec) ||
        std::filesystem::file_size(file, ec) > kMaxEntryBytes || ec) {
        return entry;
    }
    std::ifstream in(file, std::ios::binary);
    if (!in)
        return entry;
    std::string line;
    bool inMainGroup = false;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (!line.empty() && line.front() == '[') {
            // Other groups, such as desktop actions, may have an Exec= of their own, which must
            // not be taken for the program of the entry.
            inMainGroup = line == "[Desktop Entry]";
            continue;
        }
        if (!inMainGroup)
            continue;
        if (line == "Hidden=true") {
            entry.hidden = true;
        } else if (line.rfind("Exec=", 0) == 0 && !entry.readable) {
            // The first Exec= that parses wins. A malformed one leaves `readable` false, so a
            // later line can still supply the program.
            if (auto program = programFromExec(std::string_view(line).substr(5))) {
                entry.readable = true;
                entry.program = *program;
            }
        }
    }
    return entry;
}

} // namespace kestrelux::os
