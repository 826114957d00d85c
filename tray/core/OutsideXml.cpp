/*
 * Scans XML text once, left to right, and returns the reason to refuse it, or an empty string when
 * it finds none. Size is checked before the scan; then each '<' is classified by its prefix and
 * the position jumps past that construct's end. No tree is built and tag names are not compared;
 * only a running depth is kept.
 */
#include "tray/core/OutsideXml.h"

namespace kestrelux::tray {

namespace {

bool startsWith(std::string_view text, std::size_t at, std::string_view prefix) {
    // The subtraction cannot wrap as long as `at` is within the text, which holds for a position
    // returned by find.
    return text.size() - at >= prefix.size() && text.compare(at, prefix.size(), prefix) == 0;
}

} // namespace

std::string screenOutsideXml(std::string_view text, const OutsideXmlLimits& limits) {
    if (text.size() > limits.maxBytes) {
        return "it is larger than " + std::to_string(limits.maxBytes) + " bytes";
    }
    int depth = 0;
    std::size_t i = 0;
    while ((i = text.find('<', i)) != std::string_view::npos) {
        if (startsWith(text, i, "<!--")) {
            // Searching past the four opening characters keeps their dashes from counting as the
            // close, so "<!-->" is still open.
            const auto end = text.find("-->", i + 4);
            if (end == std::string_view::npos)
                return "a comment never ends";
            i = end + 3;
        } else if (startsWith(text, i, "<![CDATA[")) {
            // Markup inside CDATA is plain text, so it is skipped whole. This branch must precede
            // the "<!" one, which would refuse it.
            const auto end = text.find("]]>", i + 9);
            if (end == std::string_view::npos)
                return "a CDATA section never ends";
            i = end + 3;
        } else if (startsWith(text, i, "<!")) {
            // DOCTYPE, ENTITY, ELEMENT, ATTLIST, ...: nothing we read needs one.
            return "it declares a document type or entities";
        } else if (startsWith(text, i, "<?")) {
            const auto end = text.find("?>", i + 2);
            if (end == std::string_view::npos)
                return "a processing instruction never ends";
            i = end + 2;
        } else if (startsWith(text, i, "</")) {
            const auto end = text.find('>', i + 2);
            if (end == std::string_view::npos)
                return "an end tag never ends";
            --depth;
            i = end + 1;
        } else {
            // A start tag: its end is the first '>' outside a quoted attribute value.
            std::size_t j = i + 1;
            char quote = 0;
            for (; j < text.size(); ++j) {
                const char c = text[j];
                if (quote) {
                    if (c == quote)
                        quote = 0;
                } else if (c == '"' || c == '\'') {
                    quote = c;
                } else if (c == '>') {
                    break;
                }
            }
            if (j >= text.size())
                return "a tag never ends";
            // A tag ending in "/>" leaves the depth alone. With maxDepth 2, "<a><b><c/>" passes at
            // depth 2, while "<a><b><c>" reaches 3 and is refused.
            if (text[j - 1] != '/' && ++depth > limits.maxDepth) {
                return "its elements nest deeper than " + std::to_string(limits.maxDepth) + " levels";
            }
            i = j + 1;
        }
    }
    return {};
}

} // namespace kestrelux::tray
