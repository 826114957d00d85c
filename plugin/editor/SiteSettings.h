#pragma once
// Where the plug-in points people: the product's web site (its guides page) and the support
// address. One place, so a mirror or a new address is one edit.

namespace kestrelux::plugin {

inline constexpr const char* kGuidesPage = "https://kestrelux.app/guides/";
inline constexpr const char* kSupportAddress = "support@kestrelux.app";
inline constexpr const char* kSupportSubject = "Kestrelux Capture support";
inline constexpr const char* kUpdateLink = "kestrelux://update";

} // namespace kestrelux::plugin
