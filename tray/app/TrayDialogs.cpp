/*
 * Builds JUCE alert windows from TrayAlert descriptions and passes the outcome to the caller's
 * answer without blocking. show() has two ways: an alert with no link, no tick boxes and at most
 * one button goes to AlertWindow::showAsync, and a richer one becomes an AlertWindow with custom
 * components, run modally with a callback. Small helpers translate icons and keys to JUCE's, and a
 * link passes its click to the opener given to makeJuceTrayDialogs. Texts are read as UTF-8.
 */
#include "tray/app/TrayDialogs.h"

#include "base/log/Log.h"
#include "tray/ui/glyph/AppIcon.h"

#include <juce_gui_basics/juce_gui_basics.h>

namespace kestrelux::tray {
namespace {

juce::MessageBoxIconType iconOf(TrayAlert::Icon icon) {
    switch (icon) {
    case TrayAlert::Icon::Warning:
        return juce::MessageBoxIconType::WarningIcon;
    case TrayAlert::Icon::Info:
        return juce::MessageBoxIconType::InfoIcon;
    case TrayAlert::Icon::None:
        break;
    }
    return juce::MessageBoxIconType::NoIcon;
}

juce::KeyPress keyOf(TrayAlert::Key key) {
    switch (key) {
    case TrayAlert::Key::Return:
        return juce::KeyPress(juce::KeyPress::returnKey);
    case TrayAlert::Key::Escape:
        return juce::KeyPress(juce::KeyPress::escapeKey);
    case TrayAlert::Key::None:
        break;
    }
    // A default KeyPress is not a valid key, so a button with Key::None gets no shortcut.
    return {};
}

// A link button that opens its address through the application's opener (never a shell).
class LinkButton : public juce::HyperlinkButton {
public:
    // The base class is given an empty URL; the address stays in url_ as plain text until
    // clicked() hands it to the opener.
    LinkButton(const std::string& text, std::string url, std::function<bool(const std::string&)> open)
        : juce::HyperlinkButton(juce::String::fromUTF8(text.c_str()), {}), url_(std::move(url)),
          open_(std::move(open)) {
        setJustificationType(juce::Justification::centredLeft);
        setName({}); // a named custom component gets a caption of its name above it
    }
    // Replaces the base class's handling, which would launch its own URL. With an empty opener a
    // click does nothing.
    void clicked() override {
        if (open_ && !open_(url_))
            SPDLOG_WARN("Dialog link: could not open {}", url_);
    }

private:
    std::string url_;
    std::function<bool(const std::string&)> open_;
};

class JuceTrayDialogs final : public TrayDialogs {
public:
    explicit JuceTrayDialogs(std::function<bool(const std::string&)> openUrl)
        : openUrl_(std::move(openUrl)) {}

    void show(TrayAlert alert, TrayAlertAnswer answer) override {
        const auto title = juce::String::fromUTF8(alert.title.c_str());
        const auto text = juce::String::fromUTF8(alert.text.c_str());
        if (alert.toggles.empty() && !alert.link && alert.buttons.size() <= 1) {
            auto options =
                juce::MessageBoxOptions().withIconType(iconOf(alert.icon)).withTitle(title).withMessage(text);
            options = options.withButton(alert.buttons.empty()
                                             ? juce::String("OK")
                                             : juce::String::fromUTF8(alert.buttons[0].text.c_str()));
            const int result = alert.buttons.empty() ? 1 : alert.buttons[0].result;
            juce::AlertWindow::showAsync(options, [answer = std::move(answer), result](int r) {
                // A 0 from JUCE stays 0 and any other value becomes the button's own result: with
                // a button result of 5, r = 1 answers 5. There are no tick boxes on this way, so
                // the list is empty.
                if (answer)
                    answer(r == 0 ? 0 : result, {});
            });
            return;
        }

        auto* window = new juce::AlertWindow(title, text, iconOf(alert.icon));
        carryApplicationIcon(*window);
        struct Parts {
            std::unique_ptr<LinkButton> link;
            std::vector<std::unique_ptr<juce::ToggleButton>> toggles;
        };
        // Shared because the callback is stored in a std::function, which needs copyable captures,
        // while the parts themselves are held by unique_ptr. The window gets only raw pointers:
        // addCustomComponent does not take ownership, so the callback's copy of parts must keep
        // them until the window is dismissed.
        auto parts = std::make_shared<Parts>();
        if (alert.link) {
            parts->link = std::make_unique<LinkButton>(alert.link->text, alert.link->url, openUrl_);
            parts->link->setSize(alert.link->width, alert.link->height);
            window->addCustomComponent(parts->link.get());
        }
        // Boxes are stored in the order of alert.toggles, so ticked[i] in the answer belongs to
        // alert.toggles[i].
        for (const auto& t : alert.toggles) {
            auto toggle = std::make_unique<juce::ToggleButton>(juce::String::fromUTF8(t.text.c_str()));
            toggle->setName({});
            // A tick box beside its text (the tray's own look draws toggles as switches).
            toggle->setLookAndFeel(&tickLook_);
            toggle->setSize(t.width, t.height);
            window->addCustomComponent(toggle.get());
            parts->toggles.push_back(std::move(toggle));
        }
        for (const auto& b : alert.buttons) {
            window->addButton(juce::String::fromUTF8(b.text.c_str()), b.result, keyOf(b.key));
        }
        // The window deletes itself once dismissed, after this callback; the callback owns the
        // custom components, which leave the window when they go.
        window->enterModalState(
            true, juce::ModalCallbackFunction::create([parts, answer = std::move(answer)](int r) {
                // The states are read before the answer runs, while parts still holds the boxes. r
                // is the result given to addButton for the pressed button.
                std::vector<bool> ticked;
                for (auto& t : parts->toggles)
                    ticked.push_back(t->getToggleState());
                if (answer)
                    answer(r, ticked);
            }),
            true);
    }

private:
    std::function<bool(const std::string&)> openUrl_;
    // Outlives every window: the dialogs live as long as the application.
    juce::LookAndFeel_V4 tickLook_{juce::LookAndFeel_V4::getDarkColourScheme()};
};

} // namespace

std::unique_ptr<TrayDialogs> makeJuceTrayDialogs(std::function<bool(const std::string&)> openUrl) {
    return std::make_unique<JuceTrayDialogs>(std::move(openUrl));
}

} // namespace kestrelux::tray
