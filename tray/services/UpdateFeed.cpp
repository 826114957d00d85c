/*
 * Turns the text of an update feed into one item and supplies the checks around it: version
 * comparison, key decoding and verification of a file's signature. Feed text is screened before it
 * is parsed, and the version is the one field an item cannot do without. Descriptions are reduced
 * to plain text by stripping tags first and decoding entities second. Failures come back as an
 * empty optional or false, and the signature check answers true only after each step before it has
 * succeeded.
 */
#include "tray/services/UpdateFeed.h"

#include "base/log/Log.h"
#include "tray/core/OutsideXml.h"

#include <fstream>
#include <juce_core/juce_core.h>
#include <sodium.h>
#include <vector>

namespace kestrelux::tray {

namespace {

// Splits at the dots and reads the leading digits of each piece: "1.10.2" gives 1, 10, 2 and
// "2.0-beta" gives 2, 0. A piece without leading digits counts as 0, so the result holds at least
// one number even for empty text.
std::vector<long long> versionPieces(const std::string& text) {
    std::vector<long long> pieces;
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = text.find('.', start);
        const std::string piece =
            text.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
        long long value = 0;
        for (const char c : piece) {
            if (c < '0' || c > '9') {
                break;
            }
            value = value * 10 + (c - '0');
            if (value > 1'000'000'000'000LL) {
                break; // a silly piece stays huge, never overflows
            }
        }
        pieces.push_back(value);
        if (dot == std::string::npos) {
            break;
        }
        start = dot + 1;
    }
    return pieces;
}

// Searching resumes behind the inserted text, so a replacement is not itself searched: "&amp;amp;"
// becomes "&amp;" in one pass. The searched text must not be empty, or the loop would not end.
void replaceAll(std::string& text, const std::string& from, const std::string& to) {
    std::size_t at = 0;
    while ((at = text.find(from, at)) != std::string::npos) {
        text.replace(at, from.size(), to);
        at += to.size();
    }
}

std::string trim(const std::string& text) {
    return juce::String(juce::CharPointer_UTF8(text.c_str())).trim().toStdString();
}

// Removes each stretch from '<' to the next '>', so "a <b>c</b>" becomes "a c". A '<' that is
// never closed stays, along with the text after it.
std::string stripTags(std::string text) {
    while (true) {
        const std::size_t open = text.find('<');
        if (open == std::string::npos) {
            break;
        }
        const std::size_t close = text.find('>', open);
        if (close == std::string::npos) {
            break;
        }
        text.erase(open, close - open + 1);
    }
    return text;
}

std::string decodeEntities(std::string text) {
    replaceAll(text, "&amp;", "&");
    replaceAll(text, "&quot;", "\"");
    replaceAll(text, "&#39;", "'");
    replaceAll(text, "&lt;", "<");
    replaceAll(text, "&gt;", ">");
    replaceAll(text, "&nbsp;", " ");
    return text;
}

// sodium_init returns 0 the first time, 1 when already done and a negative number on failure. The
// static runs it once, also with several threads, and a failure holds for the rest of the process.
bool sodiumReady() {
    static const bool ready = sodium_init() >= 0;
    return ready;
}

// Succeeds only when the whole text decodes to exactly the expected number of bytes.
std::optional<std::string> fromBase64(const std::string& text, std::size_t expected) {
    if (!sodiumReady()) {
        return std::nullopt;
    }
    // One spare byte lets a slightly too long value decode and then fail the length test.
    std::string out(expected + 1, '\0');
    std::size_t length = 0;
    const char* end = nullptr;
    // Because an end pointer is passed, libsodium stops at a foreign character without reporting
    // an error; comparing the end with the text's end is what rejects trailing characters. No
    // characters are set to be ignored, so spaces and line breaks are refused too.
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(),
                          nullptr, &length, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != text.data() + text.size() || length != expected) {
        return std::nullopt;
    }
    out.resize(length);
    return out;
}

} // namespace

// Compares number by number, a missing piece counting as 0: 1.10 is newer than 1.9 because 10
// exceeds 9, while 1.2 and 1.2.0 are equal. Suffixes do not count, so 1.2.0-beta equals 1.2.0.
// Equal versions give false.
bool isNewerVersion(const std::string& installed, const std::string& feed) {
    const auto a = versionPieces(installed);
    const auto b = versionPieces(feed);
    for (std::size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
        const long long x = i < a.size() ? a[i] : 0;
        const long long y = i < b.size() ? b[i] : 0;
        if (x != y) {
            return x < y;
        }
    }
    return false;
}

// Allows 1 to 32 characters from a narrow set. Accepted text goes into log lines and the published
// file, so spaces, line breaks and slashes must not get through.
bool isAcceptableVersionText(const std::string& version) {
    if (version.empty() || version.size() > 32) {
        return false;
    }
    for (const char c : version) {
        const bool ok = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                        c == '.' || c == '+' || c == '-';
        if (!ok) {
            return false;
        }
    }
    return true;
}

std::string headlineFromDescription(const std::string& description) {
    const std::size_t open = description.find("<strong>");
    if (open == std::string::npos) {
        return {};
    }
    // 8 is the length of "<strong>". Only that exact spelling is found, and only its first
    // occurrence is used.
    const std::size_t from = open + 8;
    const std::size_t close = description.find("</strong>", from);
    if (close == std::string::npos) {
        return {};
    }
    // Tags go before entities are decoded; otherwise a written "&lt;b&gt;" would turn into a tag
    // and vanish instead of showing as "<b>".
    return trim(decodeEntities(stripTags(description.substr(from, close - from))));
}

// "Faster export" becomes "Faster export. Click to install."; an empty headline leaves just the
// last sentence.
std::string balloonText(const std::string& headline) {
    std::string text = headline;
    if (!text.empty() && text.back() != '.') {
        text += '.';
    }
    if (!text.empty()) {
        text += ' ';
    }
    return text + "Click to install.";
}

std::optional<FeedItem> parseFeed(const std::string& xml, FeedError* error) {
    auto fail = [&](FeedError e) -> std::optional<FeedItem> {
        if (error) {
            *error = e;
        }
        return std::nullopt;
    };
    if (xml.empty()) {
        return fail(FeedError::NotXml);
    }
    // The server's text reaches the parser only when it declares nothing and nests shallowly.
    if (const auto why = screenOutsideXml(xml, {kMaxFeedBytes, 16}); !why.empty()) {
        SPDLOG_WARN("Update feed: refused: {}", why);
        return fail(FeedError::Refused);
    }
    const auto root =
        juce::XmlDocument::parse(juce::String::fromUTF8(xml.data(), static_cast<int>(xml.size())));
    if (!root) {
        return fail(FeedError::NotXml);
    }
    // Takes the first item of the channel and ignores later ones. A missing channel, item or
    // enclosure ends in the same NoItem result.
    const auto* channel = root->getChildByName("channel");
    const auto* item = channel ? channel->getChildByName("item") : nullptr;
    const auto* enclosure = item ? item->getChildByName("enclosure") : nullptr;
    if (!enclosure) {
        return fail(FeedError::NoItem);
    }
    FeedItem out;
    out.version = enclosure->getStringAttribute("sparkle:version").trim().toStdString();
    // A missing version attribute reads as empty text and is refused here as well.
    if (!isAcceptableVersionText(out.version)) {
        return fail(FeedError::BadVersion);
    }
    if (const auto* description = item->getChildByName("description")) {
        const std::string text = description->getAllSubText().toStdString();
        out.headline = headlineFromDescription(text);
        out.notes = trim(decodeEntities(stripTags(text)));
    }
    if (const auto* title = item->getChildByName("title")) {
        out.title = title->getAllSubText().trim().toStdString();
    }
    // Address and signature are passed on unchecked and may be empty, so whoever downloads must
    // test them.
    out.url = enclosure->getStringAttribute("url").trim().toStdString();
    out.signature = enclosure->getStringAttribute("sparkle:edSignature").trim().toStdString();
    if (error) {
        *error = FeedError::None;
    }
    return out;
}

std::string feedUrlForHost(const std::string& host) {
    return "https://" + host + kFeedPath;
}

std::optional<std::string> decodePublicKey(const std::string& base64) {
    // 32 key bytes take 44 Base64 characters, padding included: 11 groups of 4.
    if (base64.size() != 44) {
        return std::nullopt;
    }
    return fromBase64(base64, crypto_sign_PUBLICKEYBYTES);
}

bool verifyDetachedSignature(const std::filesystem::path& file, const std::string& signatureBase64,
                             const std::string& publicKey) {
    // The key must be the raw bytes decodePublicKey returns, not their Base64 text.
    if (publicKey.size() != crypto_sign_PUBLICKEYBYTES || signatureBase64.empty()) {
        return false;
    }
    const auto signature = fromBase64(signatureBase64, crypto_sign_BYTES);
    if (!signature) {
        return false;
    }
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        return false;
    }
    // The whole file is held in memory, since the detached check takes its message as one block.
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Tells a read error from the normal end of the file, so a partly read file is not put to the
    // check.
    if (in.bad()) {
        return false;
    }
    return crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(signature->data()),
                                       reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                                       reinterpret_cast<const unsigned char*>(publicKey.data())) == 0;
}

} // namespace kestrelux::tray
