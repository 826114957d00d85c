#pragma once
// The tray's dialogs: alert windows shown modally without blocking, whose answer arrives in a
// callback on the message thread. The application describes each window (icon, title, text,
// buttons with their results and keys, tick boxes, a link) and the dialogs build it; tests put a
// recorder in their place and answer by hand.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kestrelux::tray {

struct TrayAlert {
    enum class Icon { None, Warning, Info };
    enum class Key { None, Return, Escape };
    struct Button {
        std::string text;
        int result = 0;
        Key key = Key::None;
    };
    struct Toggle {
        std::string text;
        int width = 0;
        int height = 0;
    };
    struct Link {
        std::string text;
        std::string url;
        int width = 0;
        int height = 0;
    };

    Icon icon = Icon::Warning;
    std::string title;
    std::string text;
    std::vector<Button> buttons; // none: the framework's own "OK"
    std::optional<Link> link;    // below the text, above the tick boxes
    std::vector<Toggle> toggles; // below the text
};

// The result (0 when the window was closed otherwise) and the state of each tick box.
using TrayAlertAnswer = std::function<void(int result, const std::vector<bool>& ticked)>;

class TrayDialogs {
public:
    virtual ~TrayDialogs() = default;
    virtual void show(TrayAlert alert, TrayAlertAnswer answer) = 0;
};

// JUCE alert windows on the desktop: message boxes through AlertWindow::showAsync, windows with
// tick boxes or a link as an AlertWindow with custom components; `openUrl` follows the link.
std::unique_ptr<TrayDialogs> makeJuceTrayDialogs(std::function<bool(const std::string&)> openUrl);

} // namespace kestrelux::tray
