/*
 * Checks a link or path, then hands it to xdg-open. Both public openers end in runXdgOpen, which
 * relies on them for a target that cannot be taken for an option. Refusals report EINVAL through
 * refuse(); after that, `error` is passed on to launchDetached.
 */
#include "base/os/DesktopOpen.h"

#include "base/os/Launch.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <system_error>

namespace kestrelux::os {

namespace {

bool startsWithNoCase(const std::string& text, const std::string& prefix) {
    if (text.size() < prefix.size()) {
        return false;
    }
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) {
            return false;
        }
    }
    return true;
}

bool hasControlCharacter(const std::string& text) {
    return std::any_of(text.begin(), text.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u < 0x20 || u == 0x7F;
    });
}

bool refuse(int* error) {
    if (error != nullptr) {
        *error = EINVAL;
    }
    return false;
}

bool runXdgOpen(const std::string& target, int* error) {
    // "--" is not understood by xdg-open; a target starting with '-' is made harmless by the callers
    // (links have a scheme first, paths are absolute).
    return launchDetached("xdg-open", {target}, error);
}

} // namespace

bool isOpenableUri(const std::string& uri) {
    if (uri.empty() || uri.size() > 8192 || hasControlCharacter(uri)) {
        return false;
    }
    return startsWithNoCase(uri, "https://") || startsWithNoCase(uri, "mailto:") ||
           startsWithNoCase(uri, "kestrelux:");
}

bool openExternal(const std::string& uri, int* error) {
    if (!isOpenableUri(uri)) {
        return refuse(error);
    }
    return runXdgOpen(uri, error);
}

bool revealInFileManager(const std::filesystem::path& path, int* error) {
    if (path.empty() || hasControlCharacter(path.string())) {
        return refuse(error);
    }
    std::error_code ec;
    // A relative "-x" becomes "/current/folder/-x", so the target starts with a slash.
    std::filesystem::path target = std::filesystem::absolute(path, ec);
    if (ec) {
        return refuse(error);
    }
    // A path that does not exist is no directory either, so its parent is opened: "/a/b.txt" gives
    // "/a".
    if (!std::filesystem::is_directory(target, ec)) {
        target = target.parent_path();
    }
    return runXdgOpen(target.string(), error);
}

} // namespace kestrelux::os
