#include "platform/devinst/Inf.h"

#include "platform/devinst/Errors.h"
#include "platform/devinst/Text.h"

#include <algorithm>
#include <fstream>
#include <system_error>

namespace kestrelux::devinst {

namespace {

struct Segment {
    std::string text;
    bool quoted = false;
};
using RawField = std::vector<Segment>;

struct RawLine {
    std::optional<RawField> key;
    std::vector<RawField> fields;
    size_t lineNumber = 0;
};

bool fail(InfError* error, uint32_t code, size_t line, std::string message) {
    setLastError(code);
    if (error) {
        *error = InfError{code, line, std::move(message)};
    }
    return false;
}

bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v';
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && isSpace(s.front())) {
        s.remove_prefix(1);
    }
    while (!s.empty() && isSpace(s.back())) {
        s.remove_suffix(1);
    }
    return s;
}

// Splits one logical line into its key and fields. Quotes are balanced (checked per physical line).
RawLine tokenize(std::string_view line, size_t lineNumber) {
    RawLine out;
    out.lineNumber = lineNumber;
    RawField current;
    auto appendPlain = [&](char c) {
        if (current.empty() || current.back().quoted) {
            current.push_back(Segment{});
        }
        current.back().text += c;
    };
    for (size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (c == '"') {
            Segment quoted{{}, true};
            ++i;
            while (i < line.size()) {
                if (line[i] == '"') {
                    if (i + 1 < line.size() && line[i + 1] == '"') {
                        quoted.text += '"';
                        i += 2;
                        continue;
                    }
                    break;
                }
                quoted.text += line[i++];
            }
            current.push_back(std::move(quoted));
        } else if (c == '=' && !out.key && out.fields.empty()) {
            out.key = std::move(current);
            current.clear();
        } else if (c == ',') {
            out.fields.push_back(std::move(current));
            current.clear();
        } else {
            appendPlain(c);
        }
    }
    out.fields.push_back(std::move(current));
    return out;
}

using StringTable = std::map<std::string, std::string>;

std::string substitute(std::string_view text, const StringTable* strings) {
    if (!strings) {
        return std::string(text);
    }
    std::string out;
    size_t i = 0;
    while (i < text.size()) {
        const size_t open = text.find('%', i);
        if (open == std::string_view::npos) {
            out += text.substr(i);
            break;
        }
        out += text.substr(i, open - i);
        const size_t close = text.find('%', open + 1);
        if (close == std::string_view::npos) {
            out += text.substr(open);
            break;
        }
        if (close == open + 1) {
            out += '%';
        } else {
            const auto token = text.substr(open + 1, close - open - 1);
            const auto it = strings->find(toLowerAscii(token));
            if (it != strings->end()) {
                out += it->second;
            } else {
                out += text.substr(open, close - open + 1);
            }
        }
        i = close + 1;
    }
    return out;
}

// Joins a field's segments: plain text at either end is trimmed, then tokens are replaced.
std::string finishField(RawField field, const StringTable* strings) {
    constexpr const char* kBlanks = " \t\r\f\v";
    if (!field.empty() && !field.front().quoted) {
        std::string& t = field.front().text;
        t.erase(0, std::min(t.find_first_not_of(kBlanks), t.size()));
    }
    if (!field.empty() && !field.back().quoted) {
        std::string& t = field.back().text;
        const size_t last = t.find_last_not_of(kBlanks);
        t.erase(last == std::string::npos ? 0 : last + 1);
    }
    std::string out;
    for (const auto& seg : field) {
        out += seg.quoted ? seg.text : substitute(seg.text, strings);
    }
    return out;
}

InfLine finishLine(RawLine raw, const StringTable* strings) {
    InfLine line;
    line.lineNumber = raw.lineNumber;
    if (raw.key) {
        line.hasKey = true;
        line.key = finishField(std::move(*raw.key), strings);
    }
    // A line without any value ("key =" or a lone value) still has its one (possibly empty) field.
    for (auto& f : raw.fields) {
        line.fields.push_back(finishField(std::move(f), strings));
    }
    if (line.fields.size() == 1 && line.fields[0].empty() && line.hasKey) {
        line.fields.clear();
    }
    return line;
}

bool validGuid(std::string_view g) {
    if (g.size() != 38 || g.front() != '{' || g.back() != '}') {
        return false;
    }
    for (size_t i = 1; i < 37; ++i) {
        const char c = g[i];
        if (i == 9 || i == 14 || i == 19 || i == 24) {
            if (c != '-') {
                return false;
            }
        } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
            return false;
        }
    }
    return true;
}

bool validSignature(std::string_view s) {
    return equalsIgnoreCase(s, "$Windows NT$") || equalsIgnoreCase(s, "$Chicago$") ||
           equalsIgnoreCase(s, "$Windows 95$");
}

} // namespace

std::optional<std::string> decodeInfText(std::string_view bytes, InfError* error) {
    std::string text;
    if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
        static_cast<unsigned char>(bytes[1]) == 0xFE) {
        const auto body = bytes.substr(2);
        if (body.size() % 2 != 0) {
            fail(error, err::InvalidData, 0, "UTF-16 text ends in the middle of a character");
            return std::nullopt;
        }
        const auto units = utf16FromBytes(
            std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(body.data()), body.size()));
        auto utf8 = utf16ToUtf8(units);
        if (!utf8) {
            fail(error, err::InvalidData, 0, "UTF-16 text holds an unpaired surrogate");
            return std::nullopt;
        }
        text = std::move(*utf8);
    } else if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFE &&
               static_cast<unsigned char>(bytes[1]) == 0xFF) {
        fail(error, err::InvalidData, 0, "big-endian UTF-16 is not supported");
        return std::nullopt;
    } else {
        if (bytes.size() >= 3 && bytes.substr(0, 3) == "\xEF\xBB\xBF") {
            bytes.remove_prefix(3);
        }
        if (!utf8ToUtf16(bytes)) {
            fail(error, err::InvalidData, 0, "text is neither UTF-16LE with a byte-order mark nor UTF-8");
            return std::nullopt;
        }
        text = std::string(bytes);
    }
    if (text.find('\0') != std::string::npos) {
        fail(error, err::InvalidData, 0, "text holds a NUL character");
        return std::nullopt;
    }
    return text;
}

std::optional<InfFile> InfFile::open(const std::filesystem::path& path, InfError* error) {
    std::error_code ec;
    const auto st = std::filesystem::status(path, ec);
    if (ec || !std::filesystem::exists(st)) {
        fail(error, err::FileNotFound, 0, "no such file");
        return std::nullopt;
    }
    if (!std::filesystem::is_regular_file(st)) {
        fail(error, err::AccessDenied, 0, "not a regular file");
        return std::nullopt;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        fail(error, err::AccessDenied, 0, "cannot be opened");
        return std::nullopt;
    }
    std::string bytes;
    char buffer[65536];
    while (in) {
        in.read(buffer, sizeof(buffer));
        bytes.append(buffer, static_cast<size_t>(in.gcount()));
        if (bytes.size() > kMaxFileBytes) {
            fail(error, err::FileTooLarge, 0, "larger than " + std::to_string(kMaxFileBytes) + " bytes");
            return std::nullopt;
        }
    }
    if (in.bad()) {
        fail(error, err::GenFailure, 0, "read error");
        return std::nullopt;
    }
    return parse(bytes, error);
}

std::optional<InfFile> InfFile::parse(std::string_view bytes, InfError* error) {
    if (bytes.size() > kMaxFileBytes) {
        fail(error, err::FileTooLarge, 0, "larger than " + std::to_string(kMaxFileBytes) + " bytes");
        return std::nullopt;
    }
    const auto text = decodeInfText(bytes, error);
    if (!text) {
        return std::nullopt;
    }

    InfFile inf;
    std::map<std::string, std::vector<RawLine>> raw;
    std::string current; // lower-case name of the open section; empty before the first
    std::string logical;
    size_t logicalStart = 0;
    bool pending = false;

    auto finishLogical = [&]() -> bool {
        const std::string_view line = trim(logical);
        pending = false;
        if (line.empty()) {
            return true;
        }
        if (line.front() == '[') {
            const size_t close = line.find(']');
            if (close == std::string_view::npos || !trim(line.substr(close + 1)).empty()) {
                return fail(error, err::BadSectionNameLine, logicalStart, "malformed section name line");
            }
            const std::string name(trim(line.substr(1, close - 1)));
            if (name.empty()) {
                return fail(error, err::BadSectionNameLine, logicalStart, "empty section name");
            }
            if (utf16Length(name) > kMaxSectionNameChars) {
                return fail(error, err::SectionNameTooLong, logicalStart, "section name too long");
            }
            current = toLowerAscii(name);
            if (!raw.count(current)) {
                raw[current];
                inf.sectionNames_.push_back(name);
            }
            return true;
        }
        if (current.empty()) {
            return fail(error, err::ExpectedSectionName, logicalStart, "a line before the first section");
        }
        raw[current].push_back(tokenize(line, logicalStart));
        return true;
    };

    size_t lineNumber = 0;
    std::string_view rest = *text;
    while (!rest.empty()) {
        const size_t nl = rest.find('\n');
        std::string_view physical = rest.substr(0, nl);
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
        ++lineNumber;
        if (utf16Length(physical) > kMaxLineChars) {
            fail(error, err::GeneralSyntax, lineNumber, "line longer than " + std::to_string(kMaxLineChars) + " characters");
            return std::nullopt;
        }
        // Where the comment starts, and whether every quote is closed before it.
        bool inQuote = false;
        size_t contentEnd = physical.size();
        for (size_t i = 0; i < physical.size(); ++i) {
            if (physical[i] == '"') {
                inQuote = !inQuote;
            } else if (physical[i] == ';' && !inQuote) {
                contentEnd = i;
                break;
            }
        }
        if (inQuote) {
            fail(error, err::GeneralSyntax, lineNumber, "unterminated quote");
            return std::nullopt;
        }
        std::string_view content = physical.substr(0, contentEnd);
        while (!content.empty() && isSpace(content.back())) {
            content.remove_suffix(1);
        }
        if (!pending) {
            logical.clear();
            logicalStart = lineNumber;
        }
        const bool continues = !content.empty() && content.back() == '\\';
        if (continues) {
            content.remove_suffix(1);
        }
        logical += content;
        if (utf16Length(logical) > kMaxLineChars) {
            fail(error, err::GeneralSyntax, logicalStart, "line longer than " + std::to_string(kMaxLineChars) + " characters");
            return std::nullopt;
        }
        if (continues) {
            pending = true;
            continue;
        }
        if (!finishLogical()) {
            return std::nullopt;
        }
    }
    if (pending && !finishLogical()) {
        return std::nullopt;
    }

    // [Strings] first: its values are used as written, then every other line gets its tokens.
    StringTable strings;
    if (auto it = raw.find("strings"); it != raw.end()) {
        for (auto line : it->second) {
            InfLine done = finishLine(std::move(line), nullptr);
            if (done.hasKey && !done.fields.empty()) {
                strings.try_emplace(toLowerAscii(done.key), done.fields[0]);
            }
        }
    }
    for (auto& [name, lines] : raw) {
        auto& out = inf.sections_[name];
        for (auto& line : lines) {
            out.push_back(finishLine(std::move(line), name == "strings" ? nullptr : &strings));
        }
    }

    const InfLine* signature = inf.findLine("Version", "Signature");
    if (!signature || signature->fields.empty() || !validSignature(signature->fields[0])) {
        fail(error, err::WrongInfStyle, 0,
             inf.section("Version") ? "[Version] has no valid Signature" : "no [Version] section");
        return std::nullopt;
    }
    setLastError(err::Success);
    return inf;
}

const std::vector<InfLine>* InfFile::section(std::string_view name) const {
    const auto it = sections_.find(toLowerAscii(name));
    return it == sections_.end() ? nullptr : &it->second;
}

const InfLine* InfFile::findLine(std::string_view sectionName, std::string_view key) const {
    const auto* lines = section(sectionName);
    if (!lines) {
        setLastError(err::SectionNotFound);
        return nullptr;
    }
    for (const auto& line : *lines) {
        if (line.hasKey && equalsIgnoreCase(line.key, key)) {
            setLastError(err::Success);
            return &line;
        }
    }
    setLastError(err::LineNotFound);
    return nullptr;
}

bool InfFile::stringField(const InfLine& line, size_t index, std::string* out, size_t capacity, size_t* required) {
    if (index > line.fields.size()) {
        setLastError(err::InvalidParameter);
        return false;
    }
    const std::string& value = index == 0 ? line.key : line.fields[index - 1];
    const size_t need = utf16Length(value) + 1;
    if (required) {
        *required = need;
    }
    if (!out) {
        setLastError(err::Success);
        return true;
    }
    if (capacity < need) {
        setLastError(err::InsufficientBuffer);
        return false;
    }
    *out = value;
    setLastError(err::Success);
    return true;
}

std::string InfFile::lineField(std::string_view sectionName, std::string_view key, size_t index) const {
    const InfLine* line = findLine(sectionName, key);
    if (!line || index == 0 || index > line->fields.size()) {
        return {};
    }
    return line->fields[index - 1];
}

std::optional<InfClass> InfFile::infClass() const {
    InfClass c;
    c.name = lineField("Version", "Class", 1);
    c.guid = toLowerAscii(lineField("Version", "ClassGuid", 1));
    if (c.name.empty() || !validGuid(c.guid)) {
        setLastError(err::InvalidClass);
        return std::nullopt;
    }
    setLastError(err::Success);
    return c;
}

std::vector<InfModel> InfFile::models() const {
    std::vector<InfModel> out;
    const auto* manufacturers = section("Manufacturer");
    if (!manufacturers) {
        return out;
    }
    for (const auto& entry : *manufacturers) {
        if (entry.fields.empty() || entry.fields[0].empty()) {
            continue;
        }
        std::vector<std::string> names{entry.fields[0]};
        for (size_t i = 1; i < entry.fields.size(); ++i) {
            if (!entry.fields[i].empty()) {
                names.push_back(entry.fields[0] + "." + entry.fields[i]);
            }
        }
        for (const auto& name : names) {
            const auto* lines = section(name);
            if (!lines) {
                continue;
            }
            for (const auto& line : *lines) {
                if (line.fields.size() < 2 || line.fields[1].empty()) {
                    continue;
                }
                InfModel m;
                m.modelsSection = name;
                m.description = line.key;
                m.installSection = line.fields[0];
                m.hardwareId = line.fields[1];
                m.compatibleIds.assign(line.fields.begin() + 2, line.fields.end());
                out.push_back(std::move(m));
            }
        }
    }
    return out;
}

std::optional<InfModel> InfFile::modelFor(std::string_view hardwareId) const {
    for (auto& m : models()) {
        if (equalsIgnoreCase(m.hardwareId, hardwareId)) {
            return m;
        }
        for (const auto& id : m.compatibleIds) {
            if (equalsIgnoreCase(id, hardwareId)) {
                return m;
            }
        }
    }
    return std::nullopt;
}

std::optional<std::string> InfFile::serviceFor(std::string_view installSection) const {
    for (const std::string suffix : {".Services", ".NT.Services"}) {
        const InfLine* line = findLine(std::string(installSection) + suffix, "AddService");
        if (line && !line->fields.empty() && !line->fields[0].empty()) {
            return line->fields[0];
        }
    }
    return std::nullopt;
}

std::string InfFile::driverDate() const {
    return lineField("Version", "DriverVer", 1);
}

std::string InfFile::driverVersion() const {
    return lineField("Version", "DriverVer", 2);
}

std::string InfFile::provider() const {
    return lineField("Version", "Provider", 1);
}

} // namespace kestrelux::devinst
