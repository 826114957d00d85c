#pragma once
// The update feed (an RSS appcast with Sparkle's attributes) and the rules the tray reads it by:
// version order, the item's headline, which version texts are accepted, and the detached Ed25519
// signature of a download.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace kestrelux::tray {

inline constexpr const char* kInstalledVersion = "1.3.2";
inline constexpr const char* kFeedPath = "/appcast-windows.xml";
// A setting: the feed's whole address instead of the product site's.
inline constexpr const char* kFeedUrlVariable = "KESTRELUX_UPDATE_FEED_URL";
inline constexpr const char* kAvailableUpdateFileName = "available-update";
// Largest feed read; a longer response is refused, not cut.
inline constexpr std::size_t kMaxFeedBytes = 256 * 1024;
// Largest download kept.
inline constexpr std::uint64_t kMaxDownloadBytes = 1024ull * 1024 * 1024;
inline constexpr int kFeedConnectTimeoutMs = 8000;
inline constexpr int kFeedMaxRedirects = 5;

// The first item of a feed, as far as the tray reads it.
struct FeedItem {
    std::string version;   // "sparkle:version" of the enclosure, trimmed and checked
    std::string headline;  // from the description, see itemHeadline
    std::string title;     // the item's title (for the dialog)
    std::string notes;     // the description's text with its markup removed (for the dialog)
    std::string url;       // the enclosure's "url"
    std::string signature; // the enclosure's "sparkle:edSignature" (Base64)
};

// True when `feed` is newer than `installed`: both split at '.', each piece read from its leading
// digits (none reads 0), missing pieces count 0, the first unequal pair decides.
bool isNewerVersion(const std::string& installed, const std::string& feed);

// A version text the tray passes on (into a shared file and the plug-in's banner): 1 to 32 of
// [0-9A-Za-z.+-].
bool isAcceptableVersionText(const std::string& version);

// The text between the first "<strong>" and the next "</strong>" of a description, with markup
// removed, the common entities decoded and white space trimmed; empty when there is none.
std::string headlineFromDescription(const std::string& description);
// The balloon's text for a headline: headline + "." when it has none + " ", then "Click to install.".
std::string balloonText(const std::string& headline);

// Refused: a document type or entity declaration, elements nested too deep, or too long a text.
enum class FeedError { None, NotXml, Refused, NoItem, BadVersion };
// Parses a feed; the first item's enclosure must carry an acceptable version.
std::optional<FeedItem> parseFeed(const std::string& xml, FeedError* error = nullptr);

// The feed's address for a host: "https://" + host + "/appcast-windows.xml".
std::string feedUrlForHost(const std::string& host);

// An Ed25519 public key from its Base64 text (44 characters, 32 bytes); nullopt when it is not one.
std::optional<std::string> decodePublicKey(const std::string& base64);
// True when `signatureBase64` is a valid detached Ed25519 signature of the whole file under the
// 32-byte `publicKey`. False for a missing, malformed or wrong signature or an unreadable file.
bool verifyDetachedSignature(const std::filesystem::path& file, const std::string& signatureBase64,
                             const std::string& publicKey);

} // namespace kestrelux::tray
