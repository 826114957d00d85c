#pragma once
// When the desktop cannot open what a person clicked (no browser, mail program or file manager could
// be started), the window says so beside the control instead of only logging it, and puts the link,
// address or path on the clipboard so the person can paste it where they like.

#include <juce_gui_extra/juce_gui_extra.h>
#include <string>

namespace kestrelux::feedback {

enum class OpenKind { Link, Mail, Folder };

// "Could not open a web browser. The link is copied: https://…" (and the mail and folder forms).
std::string openFailureText(OpenKind kind, const std::string& target);

// Shows openFailureText in a bubble pointing at `anchor` for six seconds (a click closes it) and
// copies `target` to the clipboard. The bubble is a child of the anchor's top-level window.
void showOpenFailure(juce::Component& anchor, OpenKind kind, const std::string& target);

// The same bubble with a text of the caller's (something the desktop could not do, and what the
// person can do instead).
void showNote(juce::Component& anchor, const juce::String& text);

// The bubble shown in `window` now (component ID "openFailureBubble", its text in the property
// "text"); nullptr when there is none.
juce::Component* shownOpenFailure(juce::Component& window);

} // namespace kestrelux::feedback
