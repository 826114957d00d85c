// The INF reader: the shipped INF, both encodings, the syntax INF files use, and bad input.

#include "platform/devinst/Inf.h"

#include "platform/devinst/Errors.h"
#include "platform/devinst/Setup.h"
#include "platform/devinst/Text.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

using namespace kestrelux::devinst;

namespace {

// Runs INF texts and files through InfFile and compares the sections, fields, models and error
// codes that come back. Most tests build a text on top of kHead, parse it with parseOk and read
// lines through fieldsOf; the rest open real files, so that path and size checks run too. Failures
// are observed in two places, the InfError a call fills in and the lastError() value, which later
// calls may overwrite and which is therefore read straight after the call under test. Expected
// line numbers and sizes are worked out from the exact test texts, so adding a line to a text
// shifts them.
const std::filesystem::path kShippedInf = std::filesystem::path(KX_SOURCE_DIR) / "driver/kestrelux.inf";

// Encodes the text as little-endian UTF-16 behind its byte-order mark. The conversion result is
// dereferenced unchecked, so the argument has to be valid UTF-8; malformed UTF-16 is made by
// damaging the returned bytes afterwards.
std::string utf16leWithBom(std::string_view utf8) {
    std::string out = "\xFF\xFE";
    for (uint8_t b : utf16leBytes(*utf8ToUtf16(utf8))) {
        out += static_cast<char>(b);
    }
    return out;
}

// A parse failure is recorded with its line and message, yet the test goes on: gtest's ASSERT
// macros need a function returning void, so EXPECT is used and a minimal INF that parses is
// returned instead. Later expectations then fail on values rather than on an empty optional.
InfFile parseOk(std::string_view text) {
    InfError error;
    auto inf = InfFile::parse(text, &error);
    EXPECT_TRUE(inf) << "line " << error.line << ": " << error.message;
    return inf ? std::move(*inf) : *InfFile::parse("[Version]\nSignature=\"$Windows NT$\"\n");
}

// The marker "<no line>" keeps a missing line apart from a line that exists without fields, which
// gives an empty vector.
std::vector<std::string> fieldsOf(const InfFile& inf, std::string_view section, std::string_view key) {
    const InfLine* line = inf.findLine(section, key);
    return line ? line->fields : std::vector<std::string>{"<no line>"};
}

constexpr std::string_view kHead = "[Version]\nSignature = \"$Windows NT$\"\n";

} // namespace

// Pins the shipped INF to the values its readers depend on, so a change of version, class GUID,
// hardware ID or service name in the INF has to be repeated here.
TEST(InfFile, ShippedInfCarriesWhatTheInstallerAndTheDriverNeed) {
    InfError error;
    const auto inf = InfFile::open(kShippedInf, &error);
    ASSERT_TRUE(inf) << error.message;
    EXPECT_EQ(lastError(), err::Success);

    const auto cls = inf->infClass();
    ASSERT_TRUE(cls);
    EXPECT_EQ(cls->name, "MEDIA");
    EXPECT_EQ(cls->guid, "{4d36e96c-e325-11ce-bfc1-08002be10318}");
    EXPECT_EQ(inf->provider(), "Kestrelux");
    EXPECT_EQ(inf->driverVersion(), "1.3.2.0");
    EXPECT_EQ(inf->driverDate(), "12/16/2026");

    // What the install helper reads: field 2 of DriverVer into 128 characters.
    const InfLine* driverVer = inf->findLine("version", "driverver");
    // The pointer is dereferenced below, so a missing line must end the test here.
    ASSERT_NE(driverVer, nullptr);
    std::string version;
    size_t required = 0;
    EXPECT_TRUE(InfFile::stringField(*driverVer, 2, &version, 128, &required));
    EXPECT_EQ(version, "1.3.2.0");
    EXPECT_EQ(required, 8u);

    // The ID is asked for in another case than the INF writes it: the lookup ignores case, and the
    // model returned keeps the file's spelling.
    const auto model = inf->modelFor("ROOT\\KESTRELUX");
    ASSERT_TRUE(model);
    EXPECT_EQ(model->hardwareId, "root\\Kestrelux");
    EXPECT_EQ(model->description, "Kestrelux Input");
    EXPECT_EQ(inf->serviceFor(model->installSection), "KestreluxDriver");
    // Every model listed, whichever models section it comes from, has to carry the same hardware
    // ID.
    for (const auto& m : inf->models()) {
        EXPECT_EQ(m.hardwareId, "root\\Kestrelux") << m.modelsSection;
    }

    // The copy delivered beside the programs is the same file.
    EXPECT_EQ(kxtest::readFile(std::filesystem::path(KX_BIN_DIR) / "kestrelux.inf"),
              kxtest::readFile(kShippedInf));
}

// One text in four forms must give the same result: plain UTF-8, UTF-8 with a byte-order mark,
// UTF-16, and UTF-16 with CRLF line ends. The umlaut takes two bytes in UTF-8 but one UTF-16 unit,
// and the microphone needs a surrogate pair, so both conversion paths are used.
TEST(InfFile, Utf16AndUtf8FormsReadAlike) {
    const std::string text = std::string(kHead) +
                             "Class=MEDIA\nClassGuid={4d36e96c-e325-11ce-bfc1-08002be10318}\n"
                             "DriverVer=01/02/2026,2.0.0.1\n"
                             "[Manufacturer]\n%Mfg%=Models,NTamd64\n"
                             "[Models.NTamd64]\n%Desc%=Install,root\\Kestrelux,\"compat, id\"\n"
                             "[Strings]\nMfg=\"Kestrelux Gerätebau\"\nDesc=\"Kestrelux Eingang 🎤\"\r\n";
    const InfFile utf8 = parseOk(text);
    const InfFile utf8Bom = parseOk("\xEF\xBB\xBF" + text);
    const InfFile utf16 = parseOk(utf16leWithBom(text));
    std::string crlf;
    for (char c : text) {
        // The last line of the text already ends in CRLF, so it becomes "\r\r\n" here; the extra
        // carriage return must not change what is read.
        crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    }
    const InfFile utf16Crlf = parseOk(utf16leWithBom(crlf));
    for (const InfFile* inf : {&utf8, &utf8Bom, &utf16, &utf16Crlf}) {
        EXPECT_EQ(inf->sectionNames(), utf8.sectionNames());
        EXPECT_EQ(inf->driverVersion(), "2.0.0.1");
        const auto models = inf->models();
        ASSERT_EQ(models.size(), 1u);
        EXPECT_EQ(models[0].description, "Kestrelux Eingang 🎤");
        // The comma is inside quotes, so this is one compatible ID and not two.
        EXPECT_EQ(models[0].compatibleIds, std::vector<std::string>{"compat, id"});
        // Tokens are replaced in keys as well: the line is written as %Mfg% and found under the
        // value of Mfg. Its fields "Models" and "NTamd64" together name the section
        // [Models.NTamd64].
        EXPECT_EQ(inf->findLine("Manufacturer", "Kestrelux Gerätebau")->fields,
                  (std::vector<std::string>{"Models", "NTamd64"}));
    }
}

TEST(InfFile, SyntaxOfLinesAndFields) {
    const InfFile inf = parseOk(std::string(kHead) +
                                "[Strings]\n"
                                "Name = \"Kestrelux Input\"\n"
                                "WithComma = \"a, b\"\n"
                                "  PERCENT = \"100%\"\n"
                                "[Lines]\n"
                                "Subst = %name%, [%NAME%], %missing%, 50%%, \"%Name%\"\n"
                                "Quoted = \"a,b\" , \" padded \", pre \"quoted, part\" post , \"x\"\"y\"\n"
                                "CommaValue = %WithComma%\n"
                                "Percent = %percent%\n"
                                "Comment = one ; two, three\n"
                                "Semicolon = \"one ; two\", three   ; trailing\n"
                                "Joined = first, \\\n"
                                "         second, \\   ; a comment after the backslash\n"
                                "         third\n"
                                "Empty =\n"
                                "Blanks = , ,\n"
                                "Eq = a=b, c\n"
                                "value only, second\n"
                                "; a whole-line comment\n"
                                "[lines]\n"
                                "Later = merged\n"
                                "subst = second line with the same key\n");
    // Token names ignore case and may sit inside other text. An unknown token stays as written,
    // "%%" gives one percent sign, and a token inside quotes is left alone.
    EXPECT_EQ(
        fieldsOf(inf, "Lines", "Subst"),
        (std::vector<std::string>{"Kestrelux Input", "[Kestrelux Input]", "%missing%", "50%", "%Name%"}));
    // Quotes protect commas and outer spaces, may open in the middle of a field, and a doubled
    // quote inside them stands for one quote character.
    EXPECT_EQ(fieldsOf(inf, "Lines", "Quoted"),
              (std::vector<std::string>{"a,b", " padded ", "pre quoted, part post", "x\"y"}));
    // Fields are split before tokens are replaced, so the comma inside the value of WithComma does
    // not start a second field.
    EXPECT_EQ(fieldsOf(inf, "Lines", "CommaValue"), std::vector<std::string>{"a, b"});
    EXPECT_EQ(fieldsOf(inf, "Lines", "Percent"), std::vector<std::string>{"100%"});
    // An unquoted semicolon ends the line, so the comma after it no longer separates anything; the
    // next check shows a quoted semicolon kept as text.
    EXPECT_EQ(fieldsOf(inf, "Lines", "Comment"), std::vector<std::string>{"one"});
    EXPECT_EQ(fieldsOf(inf, "Lines", "Semicolon"), (std::vector<std::string>{"one ; two", "three"}));
    // The second backslash is followed by a comment and still continues the line.
    EXPECT_EQ(fieldsOf(inf, "Lines", "Joined"), (std::vector<std::string>{"first", "second", "third"}));
    EXPECT_EQ(inf.findLine("Lines", "Joined")->lineNumber, 14u);
    // Nothing after the equals sign means no fields at all, while the two commas of "Blanks"
    // separate three empty ones.
    EXPECT_EQ(fieldsOf(inf, "Lines", "Empty"), std::vector<std::string>{});
    EXPECT_EQ(fieldsOf(inf, "Lines", "Blanks"), (std::vector<std::string>{"", "", ""}));
    // The first equals sign ends the key; later ones are plain text.
    EXPECT_EQ(fieldsOf(inf, "Lines", "Eq"), (std::vector<std::string>{"a=b", "c"}));
    // [lines] adds to [Lines] because section names ignore case. The section list further down
    // shows one entry, in the spelling seen first.
    EXPECT_EQ(fieldsOf(inf, "LINES", "later"), std::vector<std::string>{"merged"});
    // The first line with a key wins; repeated sections keep file order.
    EXPECT_EQ(fieldsOf(inf, "Lines", "subst")[0], "Kestrelux Input");

    const auto* lines = inf.section("lines");
    ASSERT_NE(lines, nullptr);
    // A line without an equals sign has no key, so findLine cannot be used to reach it; it is
    // searched for by its hasKey flag, and its first value is field 1.
    const auto valueOnly =
        std::find_if(lines->begin(), lines->end(), [](const InfLine& l) { return !l.hasKey; });
    ASSERT_NE(valueOnly, lines->end());
    EXPECT_EQ(valueOnly->fields, (std::vector<std::string>{"value only", "second"}));
    EXPECT_EQ(inf.sectionNames(), (std::vector<std::string>{"Version", "Strings", "Lines"}));

    // Field access: 0 is the key, past the end is an error, the capacity counts the terminator.
    const InfLine& subst = *inf.findLine("Lines", "Subst");
    std::string out;
    size_t required = 0;
    EXPECT_TRUE(InfFile::stringField(subst, 0, &out, 64, &required));
    EXPECT_EQ(out, "Subst");
    // Subst has five fields, so 5 is the last valid index and 6 is out of range.
    EXPECT_FALSE(InfFile::stringField(subst, 6, &out, 64, &required));
    EXPECT_EQ(lastError(), err::InvalidParameter);
    // "Kestrelux Input" has 15 characters and needs 16 with the terminator. A capacity of 15
    // therefore fails, but the needed size is still reported.
    EXPECT_FALSE(InfFile::stringField(subst, 1, &out, 15, &required));
    EXPECT_EQ(lastError(), err::InsufficientBuffer);
    EXPECT_EQ(required, 16u);
    // A null output with capacity 0 only asks for the size, and that counts as success.
    EXPECT_TRUE(InfFile::stringField(subst, 1, nullptr, 0, &required));
    EXPECT_EQ(required, 16u);
}

// A missing section, a missing line and an unusable class each have their own error code, so a
// caller can tell them apart. Missing driver data does not make the parse itself fail.
TEST(InfFile, MissingPiecesAreReportedAsTheCallsReportThem) {
    // No DriverVer: the file opens, the line is not found.
    const InfFile inf = parseOk(std::string(kHead) + "Class=MEDIA\n");
    EXPECT_EQ(inf.findLine("Version", "DriverVer"), nullptr);
    EXPECT_EQ(lastError(), err::LineNotFound);
    EXPECT_EQ(inf.findLine("Nowhere", "DriverVer"), nullptr);
    EXPECT_EQ(lastError(), err::SectionNotFound);
    EXPECT_EQ(inf.driverVersion(), "");
    EXPECT_FALSE(inf.infClass()); // no ClassGuid
    EXPECT_EQ(lastError(), err::InvalidClass);
    // This GUID lacks its last group, so the class is refused although both keys are present.
    EXPECT_FALSE(
        parseOk(std::string(kHead) + "Class=MEDIA\nClassGuid={4d36e96c-e325-11ce-bfc1}\n").infClass());
    EXPECT_TRUE(inf.models().empty());

    InfError error;
    EXPECT_FALSE(InfFile::open("/nonexistent/kestrelux.inf", &error));
    EXPECT_EQ(error.code, err::FileNotFound);
    EXPECT_EQ(lastError(), err::FileNotFound);
    kxtest::TempDir dir;
    // A directory exists but is no regular file, hence a different code than for a missing path.
    EXPECT_FALSE(InfFile::open(dir.path(), &error));
    EXPECT_EQ(error.code, err::AccessDenied);
}

// Runs a table of malformed texts and checks for each that the parse fails, that InfError and
// lastError() agree on the code, and that the line number and a message are given.
TEST(InfFile, BadInputIsAClearError) {
    const std::string longLine = "Key = " + std::string(5000, 'x') + "\n";
    std::string longJoined = "Key = a";
    for (int i = 0; i < 100; ++i) {
        longJoined += ", " + std::string(50, 'y') + " \\\n";
    }
    longJoined += "z\n";
    // Tokens whose values are long: one field past the line's length, and lines whose fields add up
    // to more than the parsed file may hold.
    const std::string longValue = "[Strings]\nX = \"" + std::string(3000, 'x') + "\"\n";
    std::string manyTokens = std::string(kHead) + longValue + "[S]\n";
    for (int i = 0; i < 3000; ++i) {
        manyTokens += "K = %X%, %X%, %X%, %X%, %X%, %X%, %X%, %X%, %X%, %X%\n";
    }
    std::string manyFields = std::string(kHead) + "[S]\n";
    while (manyFields.size() < (3u << 20)) {
        manyFields += "K = " + std::string(3000, ',') + "\n";
    }
    std::string truncated16 = utf16leWithBom(std::string(kHead) + "[Strings]\nA=\"b\"\n");
    // Dropping one byte leaves an odd count, so the last UTF-16 unit is incomplete.
    truncated16.pop_back();
    // These bytes are the unit 0xD800, a high surrogate with nothing after it. The explicit length
    // keeps the leading zero byte, which would otherwise end the string.
    const std::string loneSurrogate = utf16leWithBom(std::string(kHead)) + std::string("\x00\xD8", 2);

    // A line of 0 marks an error that concerns the whole text, such as its encoding or a missing
    // signature; other errors carry a line number counted from 1.
    struct Case {
        const char* what;
        std::string text;
        uint32_t code;
        size_t line;
    };
    const std::vector<Case> cases = {
        {"no [Version]", "[Strings]\nA = b\n", err::WrongInfStyle, 0},
        {"no Signature", "[Version]\nClass = MEDIA\nDriverVer = 01/01/2026,1.0\n", err::WrongInfStyle, 0},
        {"foreign Signature", "[Version]\nSignature = \"$Linux$\"\n", err::WrongInfStyle, 0},
        {"empty file", "", err::WrongInfStyle, 0},
        {"UTF-16 cut in a character", truncated16, err::InvalidData, 0},
        {"unpaired surrogate", loneSurrogate, err::InvalidData, 0},
        {"big-endian UTF-16", "\xFE\xFF\x00[", err::InvalidData, 0},
        {"UTF-16 without a byte-order mark", std::string("[\0V\0", 4), err::InvalidData, 0},
        {"malformed UTF-8", std::string(kHead) + "A = \xC3\x28\n", err::InvalidData, 0},
        {"unterminated quote", std::string(kHead) + "[S]\nA = \"open, b\nB = c\n", err::GeneralSyntax, 4},
        {"huge line", std::string(kHead) + "[S]\n" + longLine, err::GeneralSyntax, 4},
        {"huge joined line", std::string(kHead) + "[S]\n" + longJoined, err::GeneralSyntax, 4},
        {"a line before any section", "Signature = \"$Windows NT$\"\n" + std::string(kHead),
         err::ExpectedSectionName, 1},
        {"unclosed section name", std::string(kHead) + "[Strings\n", err::BadSectionNameLine, 3},
        {"text after a section name", std::string(kHead) + "[Strings] x\n", err::BadSectionNameLine, 3},
        {"empty section name", std::string(kHead) + "[ ]\n", err::BadSectionNameLine, 3},
        {"section name too long", std::string(kHead) + "[" + std::string(300, 's') + "]\n",
         err::SectionNameTooLong, 3},
        {"a field longer than a line after substitution",
         std::string(kHead) + longValue + "[S]\nK = %X%%X%\n", err::GeneralSyntax, 6},
        {"tokens adding up to more than the file may hold", manyTokens, err::GeneralSyntax, 558},
        {"millions of empty fields", manyFields, err::GeneralSyntax, 178},
    };
    for (const auto& c : cases) {
        // Clears the code left by the previous case, which could otherwise satisfy the check when
        // both cases expect the same error.
        setLastError(0);
        InfError error;
        EXPECT_FALSE(InfFile::parse(c.text, &error)) << c.what;
        EXPECT_EQ(error.code, c.code) << c.what << ": " << error.message;
        EXPECT_EQ(lastError(), c.code) << c.what;
        EXPECT_EQ(error.line, c.line) << c.what;
        EXPECT_FALSE(error.message.empty()) << c.what;
    }

    // The same limits hold for files, and a file larger than the reader takes is refused unread.
    kxtest::TempDir dir;
    // The file is larger than the limit by exactly the length of kHead.
    kxtest::writeFile(dir / "big.inf", std::string(kHead) + std::string(InfFile::kMaxFileBytes, ';'));
    InfError error;
    EXPECT_FALSE(InfFile::open(dir / "big.inf", &error));
    EXPECT_EQ(error.code, err::FileTooLarge);
}

// A value is used as written: a token inside it is not replaced again, so substitution is one level
// deep whatever the values say (a value naming itself included).
TEST(InfFile, SubstitutionIsOneLevelDeep) {
    const InfFile inf = parseOk(std::string(kHead) + "[Strings]\n"
                                                     "A = \"%B%\"\n"
                                                     "B = b\n"
                                                     "Self = %Self%x\n"
                                                     "[S]\n"
                                                     "K = %A%, %Self%, %B%\n");
    // The third field proves that B is defined, so the "%B%" in the first field is a value left
    // unreplaced and not an unknown token.
    EXPECT_EQ(fieldsOf(inf, "S", "K"), (std::vector<std::string>{"%B%", "%Self%x", "b"}));
}

// Continuations are joined as they come: a long line continued by a few million empty ones is read
// once, and its line number is that of its first physical line.
TEST(InfFile, ContinuationsAreJoinedOnce) {
    // 3900 characters stay under the line limit that 5000 exceed, so the test depends on the
    // number of continuations and not on the length of the line.
    std::string text = std::string(kHead) + "[S]\nLong = " + std::string(3900, 'a') + " \\\n";
    // The 64 bytes held back leave room for the 15 bytes appended after the loop, so the text
    // stays below the file size limit.
    while (text.size() < InfFile::kMaxFileBytes - 64) {
        text += "\\\n";
    }
    text += "tail\nAfter = 1\n";
    const InfFile inf = parseOk(text);
    // One space remains before "tail", the one written ahead of the first backslash; the empty
    // continuations add nothing.
    EXPECT_EQ(fieldsOf(inf, "S", "Long"), std::vector<std::string>{std::string(3900, 'a') + " tail"});
    EXPECT_EQ(inf.findLine("S", "Long")->lineNumber, 4u);
    EXPECT_EQ(fieldsOf(inf, "S", "After"), std::vector<std::string>{"1"});
}

// What lies at the INF's path is read the way every outside file is: a FIFO is never opened (the
// open would wait for a writer), a link to a device never read.
TEST(InfFile, AFifoOrADeviceAtThePathIsRefusedAtOnce) {
    kxtest::TempDir dir;
    ASSERT_EQ(::mkfifo((dir / "fifo.inf").c_str(), 0600), 0);
    // /dev/zero has no end, so reading through this link until end of file would not finish.
    std::filesystem::create_symlink("/dev/zero", dir / "zero.inf");
    for (const char* name : {"fifo.inf", "zero.inf"}) {
        SCOPED_TRACE(name);
        InfError error;
        EXPECT_FALSE(InfFile::open(dir / name, &error));
        EXPECT_EQ(error.code, err::AccessDenied);
        EXPECT_EQ(error.message, "not a regular file");
    }
    kxtest::writeFile(dir / "real.inf", std::string(kHead));
    // What counts is the target of a link: the link to a device was refused above, while this one
    // leads to a regular file.
    std::filesystem::create_symlink(dir / "real.inf", dir / "link.inf");
    EXPECT_TRUE(InfFile::open(dir / "link.inf")) << "a link to a file is followed";
}

// Checks that getInfClass passes on the class data of an INF and applies the capacity to the class
// name, terminator included.
TEST(InfFile, ClassOfAnInfThroughTheSetupCall) {
    kxtest::TempDir dir;
    const auto ctx = DevInstContext::forRoot(dir / "store");
    std::string guid;
    std::string name;
    size_t required = 0;
    EXPECT_TRUE(getInfClass(ctx, kShippedInf, &guid, &name, 32, &required));
    EXPECT_EQ(name, "MEDIA");
    EXPECT_EQ(guid, "{4d36e96c-e325-11ce-bfc1-08002be10318}");
    // "MEDIA" needs 6 characters with its terminator, so the capacity of 5 in the next call is one
    // short.
    EXPECT_EQ(required, 6u);
    EXPECT_FALSE(getInfClass(ctx, kShippedInf, &guid, &name, 5, &required));
    EXPECT_EQ(lastError(), err::InsufficientBuffer);

    kxtest::writeFile(dir / "long-class.inf", std::string(kHead) + "Class=" + std::string(40, 'C') +
                                                  "\nClassGuid={4d36e96c-e325-11ce-bfc1-08002be10318}\n");
    // The INF itself is valid; the 40-character class name needs 41 and does not fit into 32. The
    // required size is reported on this failure as well.
    EXPECT_FALSE(getInfClass(ctx, dir / "long-class.inf", &guid, &name, 32, &required));
    EXPECT_EQ(lastError(), err::InsufficientBuffer);
    EXPECT_EQ(required, 41u);
    // The size argument may be left out, and a missing file is reported through lastError().
    EXPECT_FALSE(getInfClass(ctx, dir / "missing.inf", &guid, &name, 32));
    EXPECT_EQ(lastError(), err::FileNotFound);
}
