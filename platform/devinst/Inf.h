#pragma once
// A reader of driver INF files, shaped after what the install helper asks of one: open (the file
// must carry a [Version] Signature), find a line, read a field with its size rules, the setup class,
// and the hardware ids of the models.
//
// Syntax accepted:
//   - UTF-16LE with a byte-order mark, or UTF-8 (a byte-order mark is allowed). Anything else
//     (big-endian UTF-16, malformed UTF-8, NUL characters, a UTF-16 file cut in the middle of a
//     character) is refused.
//   - "[name]" starts a section; names ignore ASCII letter case and a section that appears several
//     times is one section with the lines of every appearance, in file order.
//   - "key = field1, field2, …" or a value-only line "field1, field2, …". Keys ignore letter case.
//     Fields are trimmed; double quotes keep text (spaces, commas, ';', '=') as it stands and ""
//     inside quotes is one quote.
//   - ';' outside quotes starts a comment; a '\' ending a line (before its comment) joins the next
//     line to it.
//   - "%token%" outside quotes is replaced by the value of "token" in [Strings] (letter case
//     ignored); "%%" is one '%'; an unknown token stays as written. Values are used as written (a
//     "%token%" inside a value is not replaced again). A field longer than kMaxLineChars after
//     substitution, or more than kMaxExpandedBytes of parsed fields in all, is an error: a small
//     file never grows into gigabytes.
// Errors carry a code (platform/devinst/Errors.h), the line number and a message; every function
// sets the thread's last error.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrelux::devinst {

struct InfLine {
    std::string key; // empty on a value-only line
    bool hasKey = false;
    std::vector<std::string> fields; // field 1 first
    size_t lineNumber = 0;           // the first physical line it was read from
};

struct InfError {
    uint32_t code = 0;
    size_t line = 0; // 0: not tied to a line
    std::string message;
};

struct InfClass {
    std::string name; // Class
    std::string guid; // ClassGuid, "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}" in lower case
};

struct InfModel {
    std::string modelsSection;
    std::string description; // the model line's key: the device's friendly name
    std::string installSection;
    std::string hardwareId;
    std::vector<std::string> compatibleIds;
};

class InfFile {
public:
    static constexpr uint64_t kMaxFileBytes = 4u << 20;
    // Longest logical line (continuations joined), in UTF-16 units.
    static constexpr size_t kMaxLineChars = 4096;
    static constexpr size_t kMaxSectionNameChars = 255;
    // What the parsed file may hold after %token% substitution, over the whole file: the fields' text
    // plus what keeping each field costs.
    static constexpr size_t kMaxExpandedBytes = 4 * kMaxFileBytes;

    // Reads and parses a file. Fails (nullopt, last error and *error set) when it is missing, not a
    // regular file (a FIFO or device is never opened), larger than kMaxFileBytes, badly encoded or
    // formed, or has no Signature.
    static std::optional<InfFile> open(const std::filesystem::path& path, InfError* error = nullptr);
    static std::optional<InfFile> parse(std::string_view bytes, InfError* error = nullptr);

    // The lines of a section (nullptr when there is none).
    const std::vector<InfLine>* section(std::string_view name) const;
    // The first line of `section` with `key`; nullptr with SectionNotFound or LineNotFound.
    const InfLine* findLine(std::string_view section, std::string_view key) const;

    // Field `index` of a line (0 = the key, 1 = the first value). `capacity` counts UTF-16 units with
    // the terminator; *required receives what the field needs. With `out` null it only asks the
    // size. Fails with InvalidParameter for a field the line does not have, InsufficientBuffer when
    // the field does not fit.
    static bool stringField(const InfLine& line, size_t index, std::string* out, size_t capacity,
                            size_t* required = nullptr);

    // Class and ClassGuid of [Version]; nullopt with InvalidClass when either is missing or the
    // GUID is malformed.
    std::optional<InfClass> infClass() const;
    // Every model of every [Manufacturer] entry: its models section and each decorated form the
    // entry lists ("Models.NTamd64").
    std::vector<InfModel> models() const;
    // The model that names `hardwareId` as its hardware or a compatible id (letter case ignored).
    std::optional<InfModel> modelFor(std::string_view hardwareId) const;
    // The service AddService names in "<install>.Services" (or "<install>.NT.Services").
    std::optional<std::string> serviceFor(std::string_view installSection) const;

    // [Version] values: DriverVer's date and version, Provider. Empty when absent.
    std::string driverDate() const;
    std::string driverVersion() const;
    std::string provider() const;

    const std::vector<std::string>& sectionNames() const { return sectionNames_; }
    // The file's bytes as read, and its path (empty when parsed from memory).
    const std::string& bytes() const { return bytes_; }
    const std::filesystem::path& path() const { return path_; }

private:
    std::string lineField(std::string_view section, std::string_view key, size_t index) const;

    std::vector<std::string> sectionNames_;                // as first written
    std::map<std::string, std::vector<InfLine>> sections_; // by lower-case name
    std::string bytes_;
    std::filesystem::path path_;
};

// The content of an INF file as UTF-8 (byte-order mark removed); nullopt with *error for text that
// is not UTF-16LE with a byte-order mark or UTF-8.
std::optional<std::string> decodeInfText(std::string_view bytes, InfError* error = nullptr);

} // namespace kestrelux::devinst
