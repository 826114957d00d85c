/*
 * Tells the person that something could not be opened and leaves the target on the clipboard.
 * `showOpenFailure` copies the target, builds the sentence and passes it to `showNote`, which puts
 * a bubble into the anchor's window. The bubble's component ID is the only record of it:
 * `shownOpenFailure` searches for that ID, and `showNote` uses the search to replace an older
 * bubble.
 */
#include "ui/feedback/OpenFailure.h"

namespace kestrelux::feedback {

std::string openFailureText(OpenKind kind, const std::string& target) {
    switch (kind) {
    case OpenKind::Link:
        return "Could not open a web browser. The link is copied: " + target;
    case OpenKind::Mail:
        return "Could not open a mail program. The address is copied: " + target;
    case OpenKind::Folder:
        return "Could not open the file manager. The folder is copied: " + target;
    }
    return {};
}

void showOpenFailure(juce::Component& anchor, OpenKind kind, const std::string& target) {
    // Copied first, because the bubble's text says that the copy has already been made.
    juce::SystemClipboard::copyTextToClipboard(juce::String::fromUTF8(target.c_str()));
    showNote(anchor, juce::String::fromUTF8(openFailureText(kind, target).c_str()));
}

void showNote(juce::Component& anchor, const juce::String& text) {
    juce::Component* window = anchor.getTopLevelComponent();
    if (window == nullptr)
        return;
    // Deleting a component also takes it out of its parent, so a window holds at most one of these
    // bubbles.
    if (auto* old = shownOpenFailure(*window))
        delete old;
    auto* bubble = new juce::BubbleMessageComponent(400);
    bubble->setComponentID("openFailureBubble");
    bubble->getProperties().set("text", text);
    bubble->setColour(juce::BubbleComponent::backgroundColourId, juce::Colour(0xfff0f0f0));
    bubble->setColour(juce::BubbleComponent::outlineColourId, juce::Colour(0xff888888));
    // Added hidden; `showAt` positions it and makes it visible. The parent does not own it.
    window->addChildComponent(bubble);
    juce::AttributedString message;
    message.append(text, juce::Font(13.5f), juce::Colour(0xff1a1a1a));
    message.setWordWrap(juce::AttributedString::byWord);
    // The bubble deletes itself when it goes (after six seconds, or on a click).
    bubble->showAt(&anchor, message, 6000, true, true);
}

juce::Component* shownOpenFailure(juce::Component& window) {
    // Looks at direct children only, which is where `showNote` adds the bubble.
    for (auto* c : window.getChildren())
        if (c->getComponentID() == "openFailureBubble")
            return c;
    return nullptr;
}

} // namespace kestrelux::feedback
