/*
 * Turns the bytes of an INF file into named sections of lines with keys and fields, and answers
 * lookups on them. open reads a file and hands it to parse, which decodes the bytes to UTF-8,
 * joins continued lines, splits them into fields and replaces %token% from [Strings]. The lookups,
 * from section and findLine up to models and serviceFor, work on that finished text. Failures of
 * parsing go both to the optional InfError and to the thread's last error, which findLine and the
 * lookups built on it change as well.
 */
#include "platform/devinst/Inf.h"

#include "base/os/Files.h"
#include "platform/devinst/Errors.h"
#include "platform/devinst/Text.h"

#include <algorithm>
#include <functional>
#include <system_error>

namespace kestrelux::devinst {

namespace {

// A field is kept as runs of quoted and plain text until it is finished, because blanks are
// trimmed and tokens replaced in plain runs alone.
struct Segment {
    std::string text;
    bool quoted = false;
};
using RawField = std::vector<Segment>;

// An absent key means that the line had no separating '='. A line such as "= x" has a key that is
// empty.
struct RawLine {
    std::optional<RawField> key;
    std::vector<RawField> fields;
    size_t lineNumber = 0;
};

// Returns false so that a bool function can report and leave in one statement. The last error is
// set even when the caller passed no InfError.
bool fail(InfError* error, uint32_t code, size_t line, std::string message) {
    setLastError(code);
    if (error) {
        *error = InfError{code, line, std::move(message)};
    }
    return false;
}

// '\r' counts as a blank, so the line ends of a CRLF text disappear with the trailing blanks.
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
        // Plain text after a quoted run opens a new segment. Otherwise it would inherit the quoted
        // mark and escape trimming and substitution.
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
                    // Two quotes in a row inside a quoted run stand for one, so "a""b" yields a"b
                    // as a single segment.
                    if (i + 1 < line.size() && line[i + 1] == '"') {
                        quoted.text += '"';
                        i += 2;
                        continue;
                    }
                    break;
                }
                quoted.text += line[i++];
            }
            // The index rests on the closing quote here, and the outer loop steps past it.
            current.push_back(std::move(quoted));
        } else if (c == '=' && !out.key && out.fields.empty()) {
            // The first '=' ahead of any comma ends the key, and later ones are ordinary text:
            // a=b=c has key a and the field b=c, while a,b=c has no key and the fields a and b=c.
            out.key = std::move(current);
            current.clear();
        } else if (c == ',') {
            out.fields.push_back(std::move(current));
            current.clear();
        } else {
            appendPlain(c);
        }
    }
    // The text after the last comma is a field even when it is empty, so "a," has two fields.
    out.fields.push_back(std::move(current));
    return out;
}

using StringTable = std::map<std::string, std::string>;

// What %token% substitution may produce. [Strings] values are used as they are written, never
// substituted again, so substitution is one level deep; its output is bounded per field (a field
// cannot be longer than a line) and over the whole file (each field counted with what it costs to
// keep), so a small INF cannot expand into gigabytes, nor a file of empty fields into millions.
struct Expansion {
    std::size_t totalBytes = 0;
    bool failed = false;
    std::string message;

    // A total exactly at the limit still passes. Once failed is set it stays set, so later calls
    // return false as well.
    bool take(std::size_t bytes) {
        totalBytes += bytes;
        if (totalBytes > InfFile::kMaxExpandedBytes) {
            failed = true;
            message = "text after %token% substitution exceeds " +
                      std::to_string(InfFile::kMaxExpandedBytes) + " bytes in all";
        }
        return !failed;
    }
};

// UTF-8 bytes that may still hold kMaxLineChars UTF-16 units; the exact count is checked after.
constexpr std::size_t kMaxFieldBytes = InfFile::kMaxLineChars * 3;

// Appends text to out, replacing tokens when a table is given. Without one, for quoted runs and
// for [Strings] itself, the text is copied as it stands.
bool substitute(std::string_view text, const StringTable* strings, std::string& out, Expansion& ex) {
    if (!strings) {
        out += text;
        return true;
    }
    size_t i = 0;
    auto append = [&](std::string_view piece) {
        // Tested before appending, so a field cannot outgrow the bound even for a moment.
        if (out.size() + piece.size() > kMaxFieldBytes) {
            ex.failed = true;
            ex.message = "a field is longer than " + std::to_string(InfFile::kMaxLineChars) +
                         " characters after %token% substitution";
            return false;
        }
        out += piece;
        return true;
    };
    // With mfg defined as Vendor, x%mfg%y%% is appended as "x", "Vendor", "y" and "%". A percent
    // sign without a partner is kept together with the text behind it.
    while (i < text.size()) {
        const size_t open = text.find('%', i);
        if (open == std::string_view::npos) {
            return append(text.substr(i));
        }
        if (!append(text.substr(i, open - i))) {
            return false;
        }
        const size_t close = text.find('%', open + 1);
        if (close == std::string_view::npos) {
            return append(text.substr(open));
        }
        if (close == open + 1) {
            if (!append("%")) {
                return false;
            }
        } else {
            const auto token = text.substr(open + 1, close - open - 1);
            // The table's keys are lower case, so tokens match in any letter case. An unknown
            // token stays in the text with its percent signs.
            const auto it = strings->find(toLowerAscii(token));
            if (!append(it != strings->end() ? std::string_view(it->second)
                                             : text.substr(open, close - open + 1))) {
                return false;
            }
        }
        i = close + 1;
    }
    return true;
}

// Joins a field's segments: plain text at either end is trimmed, then tokens are replaced.
std::string finishField(RawField field, const StringTable* strings, Expansion& ex) {
    constexpr const char* kBlanks = " \t\r\f\v";
    // Blanks next to a quoted run inside the field survive, as do those within quotes. A field of
    // one plain segment is trimmed at both ends by the two steps.
    if (!field.empty() && !field.front().quoted) {
        std::string& t = field.front().text;
        // For a segment of blanks alone the search gives npos, and min turns that into the whole
        // length.
        t.erase(0, std::min(t.find_first_not_of(kBlanks), t.size()));
    }
    if (!field.empty() && !field.back().quoted) {
        std::string& t = field.back().text;
        const size_t last = t.find_last_not_of(kBlanks);
        t.erase(last == std::string::npos ? 0 : last + 1);
    }
    std::string out;
    for (const auto& seg : field) {
        if (!substitute(seg.text, seg.quoted ? nullptr : strings, out, ex)) {
            return {};
        }
    }
    // The byte bound allows three bytes per unit, so plain ASCII could pass it with three times
    // the permitted characters, and the exact count is needed here. Fields finished without a
    // table are already held by the line limit.
    if (strings && (utf16Length(out) > InfFile::kMaxLineChars)) {
        ex.failed = true;
        ex.message = "a field is longer than " + std::to_string(InfFile::kMaxLineChars) +
                     " characters after %token% substitution";
        return {};
    }
    // The result is not used here, since a passed limit stays recorded in ex, where finishLine and
    // the second pass look for it.
    ex.take(out.size() + sizeof(std::string)); // what the field costs to keep, not only its text
    return out;
}

InfLine finishLine(RawLine raw, const StringTable* strings, Expansion& ex) {
    InfLine line;
    line.lineNumber = raw.lineNumber;
    if (raw.key) {
        line.hasKey = true;
        line.key = finishField(std::move(*raw.key), strings, ex);
    }
    // A line without any value ("key =" or a lone value) still has its one (possibly empty) field.
    for (auto& f : raw.fields) {
        // After a failure the remaining fields are not worth expanding. The line returned is
        // incomplete, and the second pass refuses the file because of it.
        if (ex.failed) {
            return line;
        }
        line.fields.push_back(finishField(std::move(f), strings, ex));
    }
    // A keyed line with one empty field ends up with no fields, so "key =" and "key = """ look
    // alike to the lookups, which test for that. "key = ," keeps its two empty fields.
    if (line.fields.size() == 1 && line.fields[0].empty() && line.hasKey) {
        line.fields.clear();
    }
    return line;
}

// Accepts 36 characters in braces, with hex groups of 8, 4, 4, 4 and 12 digits. Counting the
// opening brace as index 0 puts the dashes at 9, 14, 19 and 24.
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

// Chooses the encoding by the byte-order mark and returns UTF-8 without that mark. Text without a
// mark has to be valid UTF-8.
std::optional<std::string> decodeInfText(std::string_view bytes, InfError* error) {
    std::string text;
    if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
        static_cast<unsigned char>(bytes[1]) == 0xFE) {
        const auto body = bytes.substr(2);
        // Each UTF-16 unit takes two bytes, so an odd count after the mark means that the text was
        // cut.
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
        // The conversion serves as a validity test. Its result is dropped and the bytes themselves
        // are kept.
        if (!utf8ToUtf16(bytes)) {
            fail(error, err::InvalidData, 0, "text is neither UTF-16LE with a byte-order mark nor UTF-8");
            return std::nullopt;
        }
        text = std::string(bytes);
    }
    // Tested on the decoded text, because UTF-16 bytes hold zeros for ordinary letters: 'A' is
    // stored as 41 00.
    if (text.find('\0') != std::string::npos) {
        fail(error, err::InvalidData, 0, "text holds a NUL character");
        return std::nullopt;
    }
    return text;
}

std::optional<InfFile> InfFile::open(const std::filesystem::path& path, InfError* error) {
    // Any file the caller names, read the way outside files are read: never a FIFO or a device
    // (which could block or never end), at most kMaxFileBytes; a link is followed to such a file.
    os::SmallFileRules rules;
    rules.maxBytes = kMaxFileBytes;
    rules.links = os::SmallFileRules::Links::Follow;
    os::SmallFileError readError;
    const auto bytes = os::readSmallFile(path, rules, &readError);
    if (!bytes) {
        // The kinds of failure become codes here. Files that are not regular and files that cannot
        // be read share AccessDenied, so the message tells them apart.
        switch (readError.kind) {
        case os::SmallFileError::Kind::Missing:
            fail(error, err::FileNotFound, 0, "no such file");
            break;
        case os::SmallFileError::Kind::NotRegular:
            fail(error, err::AccessDenied, 0, "not a regular file");
            break;
        case os::SmallFileError::Kind::TooLarge:
            fail(error, err::FileTooLarge, 0, "larger than " + std::to_string(kMaxFileBytes) + " bytes");
            break;
        default:
            fail(error, err::AccessDenied, 0, "cannot be read: " + readError.message);
            break;
        }
        return std::nullopt;
    }
    auto inf = parse(*bytes, error);
    if (inf) {
        // Set after a successful parse, so text parsed directly from memory gets no path here.
        inf->path_ = path;
    }
    return inf;
}

std::optional<InfFile> InfFile::parse(std::string_view bytes, InfError* error) {
    // open has its own limit, but parse can also be called directly with bytes from elsewhere.
    if (bytes.size() > kMaxFileBytes) {
        fail(error, err::FileTooLarge, 0, "larger than " + std::to_string(kMaxFileBytes) + " bytes");
        return std::nullopt;
    }
    const auto text = decodeInfText(bytes, error);
    if (!text) {
        return std::nullopt;
    }

    InfFile inf;
    // The text is scanned twice, each time in one linear pass: the first checks the syntax, records
    // the sections and collects [Strings]; the second finishes every line with its tokens replaced.
    // No line is kept in between, so what the parse holds is bounded by what it produces.
    StringTable strings;
    Expansion expansion;
    using LineSink =
        std::function<bool(const std::string& section, std::string_view line, size_t lineNumber)>;
    // Walks the text once and gives the sink each logical line that is neither blank nor a section
    // header, with its section in lower case and the number of its first physical line. False
    // means that fail has already described the problem.
    const auto scan = [&](const LineSink& sink, bool firstPass) -> bool {
        std::string current; // lower-case name of the open section; empty before the first
        std::string logical;
        size_t logicalUnits = 0; // UTF-16 units of `logical`, kept as it grows: measuring it again on
                                 // every continued line would make a file of continuations quadratic
        size_t logicalStart = 0;
        bool pending = false;

        // Handles one complete logical line: blank ones vanish, a header switches the open
        // section, and everything else goes to the sink.
        auto finishLogical = [&]() -> bool {
            const std::string_view line = trim(logical);
            pending = false;
            if (line.empty()) {
                return true;
            }
            if (line.front() == '[') {
                const size_t close = line.find(']');
                // Text behind the bracket is refused, so "[A] x" fails. "[A] ; note" passes
                // because the comment is gone by now.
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
                // [Models] and a later [MODELS] are one section and their lines are gathered
                // together. The list of names keeps the first spelling, in file order.
                current = toLowerAscii(name);
                if (firstPass && !inf.sections_.count(current)) {
                    // Creates the entry even if no line follows, so section can tell an empty
                    // section from a missing one.
                    inf.sections_[current];
                    inf.sectionNames_.push_back(name);
                }
                return true;
            }
            if (current.empty()) {
                return fail(error, err::ExpectedSectionName, logicalStart, "a line before the first section");
            }
            return sink(current, line, logicalStart);
        };

        size_t lineNumber = 0;
        std::string_view rest = *text;
        while (!rest.empty()) {
            const size_t nl = rest.find('\n');
            // Without a further newline the position is npos and the rest of the text becomes the
            // last line.
            std::string_view physical = rest.substr(0, nl);
            rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
            ++lineNumber;
            if (utf16Length(physical) > kMaxLineChars) {
                return fail(error, err::GeneralSyntax, lineNumber,
                            "line longer than " + std::to_string(kMaxLineChars) + " characters");
            }
            // Where the comment starts, and whether every quote is closed before it.
            bool inQuote = false;
            size_t contentEnd = physical.size();
            for (size_t i = 0; i < physical.size(); ++i) {
                // A doubled quote flips the state twice and leaves it unchanged, which agrees with
                // how tokenize reads it. In "a;b" ; note the first semicolon is text and the
                // second starts the comment.
                if (physical[i] == '"') {
                    inQuote = !inQuote;
                } else if (physical[i] == ';' && !inQuote) {
                    contentEnd = i;
                    break;
                }
            }
            if (inQuote) {
                return fail(error, err::GeneralSyntax, lineNumber, "unterminated quote");
            }
            std::string_view content = physical.substr(0, contentEnd);
            // Blanks go before the backslash is looked for, so a line still continues when blanks,
            // a comment or '\r' follow its backslash.
            while (!content.empty() && isSpace(content.back())) {
                content.remove_suffix(1);
            }
            if (!pending) {
                logical.clear();
                logicalUnits = 0;
                logicalStart = lineNumber;
            }
            const bool continues = !content.empty() && content.back() == '\\';
            if (continues) {
                content.remove_suffix(1);
            }
            // The parts are joined with nothing in between, but blanks before the backslash and at
            // the start of the next line remain: "a, \" followed by "b" gives "a, b".
            logical += content;
            logicalUnits += utf16Length(content);
            // Each physical line may be within its own limit while the joined line is not, so the
            // sum is held to the same limit.
            if (logicalUnits > kMaxLineChars) {
                return fail(error, err::GeneralSyntax, logicalStart,
                            "line longer than " + std::to_string(kMaxLineChars) + " characters");
            }
            if (continues) {
                pending = true;
                continue;
            }
            if (!finishLogical()) {
                return false;
            }
        }
        // When the last line of the text ends in a backslash, its logical line is still open and
        // has to be finished here.
        return !pending || finishLogical();
    };

    // [Strings] first: its values are used as written (the first definition of a token counts).
    const bool syntaxOk = scan(
        [&](const std::string& section, std::string_view line, size_t number) {
            if (section == "strings") {
                InfLine done = finishLine(tokenize(line, number), nullptr, expansion);
                // A line without a key or without a value defines no token. Of several values the
                // first counts.
                if (done.hasKey && !done.fields.empty()) {
                    strings.try_emplace(toLowerAscii(done.key), done.fields[0]);
                }
            }
            return true;
        },
        true);
    if (!syntaxOk) {
        return std::nullopt;
    }
    // Then every line, with its tokens replaced.
    expansion = Expansion{};
    const bool expanded = scan(
        [&](const std::string& section, std::string_view line, size_t number) {
            // Lines are stored in file order, which decides the winner wherever a lookup takes the
            // first match.
            inf.sections_[section].push_back(
                finishLine(tokenize(line, number), section == "strings" ? nullptr : &strings, expansion));
            return !expansion.failed || fail(error, err::GeneralSyntax, number, expansion.message);
        },
        false);
    if (!expanded) {
        return std::nullopt;
    }

    // Looked up after the second pass, so a signature written as a token is tested by its replaced
    // value.
    const InfLine* signature = inf.findLine("Version", "Signature");
    if (!signature || signature->fields.empty() || !validSignature(signature->fields[0])) {
        fail(error, err::WrongInfStyle, 0,
             inf.section("Version") ? "[Version] has no valid Signature" : "no [Version] section");
        return std::nullopt;
    }
    // The input is kept as it was given, with its byte-order mark and in its own encoding.
    inf.bytes_ = std::string(bytes);
    setLastError(err::Success);
    return inf;
}

// The pointer leads into this object and must not outlive it. nullptr means no such section, and
// the last error is left alone.
const std::vector<InfLine>* InfFile::section(std::string_view name) const {
    const auto it = sections_.find(toLowerAscii(name));
    return it == sections_.end() ? nullptr : &it->second;
}

// The first line with the key wins, in any letter case. Each outcome sets the last error, so a
// missing section can be told from a missing key.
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

// Index 0 is the key and fields count from 1. Sizes are UTF-16 units with a terminator, so "abc"
// needs 4. A null out asks for the size alone and succeeds.
bool InfFile::stringField(const InfLine& line, size_t index, std::string* out, size_t capacity,
                          size_t* required) {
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
    // The required size has already been stored, so a caller with too small a capacity can enlarge
    // it and ask again. The output string is left untouched.
    if (capacity < need) {
        setLastError(err::InsufficientBuffer);
        return false;
    }
    *out = value;
    setLastError(err::Success);
    return true;
}

// A missing section, key or field gives an empty string, the same as an empty value. Unlike in
// stringField, index 0 is refused and does not give the key.
std::string InfFile::lineField(std::string_view sectionName, std::string_view key, size_t index) const {
    const InfLine* line = findLine(sectionName, key);
    if (!line || index == 0 || index > line->fields.size()) {
        return {};
    }
    return line->fields[index - 1];
}

// Both the name and a well-formed GUID are needed. The last error is set again at the end because
// the lookups have overwritten it.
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
        // The first field names the base section and each further one a suffix: "Vendor = Models,
        // NTamd64" leads to the sections Models and Models.NTamd64.
        std::vector<std::string> names{entry.fields[0]};
        for (size_t i = 1; i < entry.fields.size(); ++i) {
            if (!entry.fields[i].empty()) {
                names.push_back(entry.fields[0] + "." + entry.fields[i]);
            }
        }
        for (const auto& name : names) {
            // An entry may name a section that the file does not have, and it then contributes no
            // models.
            const auto* lines = section(name);
            if (!lines) {
                continue;
            }
            for (const auto& line : *lines) {
                // A model needs at least an install section and a hardware id. "Device = Install,
                // HW1, HW2" gives the description Device, the section Install, the id HW1 and the
                // compatible id HW2. This test also makes the iterator offset of 2 below valid.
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

// Models are tried in file order, each with its hardware id and then its compatible ids. An
// earlier model that matches by a compatible id therefore wins over a later one whose hardware id
// matches.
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
    // For Install, the section Install.Services is tried before Install.NT.Services. An empty
    // AddService value counts as absent, and the search moves on.
    for (const std::string suffix : {".Services", ".NT.Services"}) {
        const InfLine* line = findLine(std::string(installSection) + suffix, "AddService");
        if (line && !line->fields.empty() && !line->fields[0].empty()) {
            return line->fields[0];
        }
    }
    return std::nullopt;
}

// DriverVer carries the date as field 1 and the version as field 2. Both are returned as written,
// or empty when the field is missing.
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
