#pragma once
// The tray application's icon in the system tray: its own glyph (idle, recording, source warning),
// blinking while a recording or capture runs; a left click shows or hides the panel at the work
// area's corner, a right click opens the menu; notices go out through TrayNotices.
//
// Where the desktop has a StatusNotifierItem host (os::StatusNotifierItem on the session bus), the
// icon is an item that host shows; where it has none, a window of our own in the X11 system tray
// (os::SystemTrayWindow); where neither exists, onNoTrayHost says so once. Either way it shows the
// picture paint() draws, handed over anew only when the look changes, and nothing runs while it
// sits there. (JUCE 7 as shipped runs a display-rate repaint timer for every window for its whole
// life; our build of JUCE stops it while a window has nothing to paint, see cmake/juce-patches.)

#include "base/os/Registry.h"
#include "base/os/systray/StatusNotifierItem.h"
#include "tray/ui/LoopTimer.h"
#include "tray/ui/TrayAppServices.h"
#include "tray/ui/TrayNotices.h"

#include <functional>
#include <juce_gui_extra/juce_gui_extra.h>
#include <memory>
#include <optional>
#include <string>

namespace kestrelux::os {
class SystemTrayWindow;
} // namespace kestrelux::os

namespace kestrelux::tray {

// A display's user area clipped to the window manager's work area (JUCE reports the whole screen
// as the user area on X11).
juce::Rectangle<int> displayUserArea(const juce::Displays::Display& display);

// Where the panel goes after a click on the icon: the bottom-right corner of `userArea` (the work
// area), 8 pixels in, kept inside it; without any display, above the mouse.
juce::Point<int> placePanelForClick(std::optional<juce::Rectangle<int>> userArea, juce::Point<int> mouse,
                                    int panelWidth, int panelHeight);
// Where showPanel puts it: the same corner, never left of or above the work area.
juce::Point<int> placePanelAtCorner(juce::Rectangle<int> userArea, int panelWidth, int panelHeight);

// Whether the user has moved the icon out of the hidden-icons overflow, from the notification
// settings kept in the user registry: "no_key", "unknown", "no_value", "promoted" or "hidden".
// `knownFolder` turns a "{GUID}" prefix into a folder path; nothing here answers it.
using KnownFolderLookup = std::function<std::optional<std::string>(const std::string& guid)>;
std::string iconPromotionState(const os::RegistryStore& userRegistry, const std::string& ownExecutable,
                               const KnownFolderLookup& knownFolder = {});

class TrayIcon : public juce::Component, private LoopTimer, private juce::AsyncUpdater {
public:
    enum class Look { Idle, Recording, Warning };
    // How the desktop shows the icon: not yet known (the bus is still answering), as a
    // StatusNotifierItem, in an X11 system tray (also while waiting for one), or not at all.
    enum class Transport { Deciding, StatusNotifierItem, XEmbed, NoTray };

    static constexpr juce::uint32 kDefaultIndicator = 0xFFE0655C;
    static constexpr juce::uint32 kWarningDot = 0xFFE8A33D;
    static constexpr juce::uint32 kGrey = 0xFFD0D0D0;
    static constexpr int kBlinkMs = 1500;

    enum MenuId { About = 1, Quit = 2, CheckUpdates = 3, InstallUpdate = 5, FloatingRecorder = 6 };

    struct Options {
        TrayAppServices* services = nullptr; // null: not the tray application
        TrayNotices* notices = nullptr;      // null: notices are dropped with a warning
        // The user registry stand-in (theme, promotion state); default: the user's.
        std::optional<os::RegistryStore> registry;
        std::function<bool(const std::string&)> openExternal; // default: os::openExternal
        bool dock = true; // in the desktop's tray (false: a component only, for tests)
        // Ask the session bus for a StatusNotifierItem host first (false: the X11 system tray only).
        bool statusNotifierItem = true;
        // The session bus's address; default: os::sessionBusAddress of the process environment.
        std::optional<std::string> sessionBus;
        int dockCheckMs = 2000; // how often an icon not yet taken in asks a running tray again
    };

    TrayIcon();
    explicit TrayIcon(Options options);
    ~TrayIcon() override;

    // The panel the icon shows and hides; not owned. Only stored here.
    void setPanel(juce::Component* panel) { panel_ = panel; }
    // Runs before the panel is placed and shown (the panel brings itself up to date there, so it is
    // placed at the size it shows).
    std::function<void()> beforePanelShows;

    void setRecording(bool on);
    // Whether the icon shows the recording look now, blinking: its "off" phase shows the normal look.
    bool recording() const { return recording_; }
    void setIndicator(int style, juce::uint32 colour);
    void setSourceWarning(bool on);
    void showPanel();
    // Called each time the panel comes on screen (the application gets the daemon ready for a take).
    std::function<void()> onPanelShown;
    // Called once, on the message thread, when the desktop turned out to show tray icons neither as
    // StatusNotifierItems nor in an X11 system tray: nothing of the application is visible then.
    std::function<void()> onNoTrayHost;
    void showNotice(const juce::String& title, const juce::String& text, TrayNotices::Action action = {});
    void showFirstRunCallout();

    // Draws the glyph into `image` (cleared first) in `primary` with the backdrop in `secondary`.
    static void renderGlyph(juce::Image& image, juce::Colour primary, juce::Colour secondary);

    void mouseDown(const juce::MouseEvent& event) override;
    void paint(juce::Graphics& g) override;

    // The icon's window in the system tray (an X window id); 0 without one (`dock` off, no display).
    unsigned long trayWindow() const;
    // Whether a system tray holds the icon's window now.
    bool docked() const;
    Transport transport() const { return transport_; }
    // The icon's item on the session bus; null without a bus (or `dock`/`statusNotifierItem` off).
    os::StatusNotifierItem* statusNotifierItem() const { return item_.get(); }
    // The tooltip's text for the look now (its title is the application's name).
    juce::String toolTipText() const;
    // How many pictures were handed to the tray window (one per change of look or size).
    int picturesHanded() const { return picturesHanded_; }
    // Handles what the tray window's connection brought (clicks, docking, size); runs by itself
    // when the connection has input.
    void handleTrayEvents();

    juce::PopupMenu buildMenu() const;
    // The same menu as the entries a StatusNotifierItem host shows (separators numbered from 1000).
    std::vector<os::StatusNotifierItem::MenuEntry> menuEntries() const;
    void handleMenuResult(int id);
    void handleAboutResult(int result);
    // A left click at `mouse` (screen position): show or hide the panel.
    void togglePanelAt(juce::Point<int> mouse);
    // The blink timer's step.
    void timerCallback() override;

    Look shownLook() const { return look_; }
    bool lightTheme() const { return light_; }
    const std::string& promotionState() const { return promotion_; }
    const juce::Image& idleImage() const { return idleIcon_; }
    const juce::Image& recordingImage() const { return recordingIcon_; }
    const juce::Image& warningImage() const { return warningIcon_; }

    static constexpr const char* kCalloutTitle = "Kestrelux is running here";
    // The first-run notice's text: how the tray icon is found on this desktop.
    static const char* calloutText();

private:
    void drawRecordingIcon();
    void ensureWarningIcon();
    void show(Look look);
    void showNormalLook();
    void putPanel(juce::Point<int> topLeft);
    void reportFirstOpening();
    juce::String applicationVersion() const;

    // Asks a running tray again to take the icon while it is not taken in: a dock request sent while
    // the tray was still starting (a login, a restarted panel) is lost otherwise. Stops once docked.
    struct DockWatch : LoopTimer {
        explicit DockWatch(TrayIcon& icon) : owner(icon) {}
        void timerCallback() override;
        TrayIcon& owner;
        bool reported = false; // the current undocked spell was logged
    };

    // Opens the X11 tray window and asks the tray to take it; false when no system tray runs now.
    bool openTrayWindow();
    void closeTrayWindow();
    void reportNoTrayHost();
    const juce::Image& lookImage() const;
    void openStatusNotifierItem();
    void handleItemEvents();
    void chooseTransport();
    void handItemPicture();
    // At `at` (screen position) when given, else at the mouse.
    void showMenu(bool takeFocus, std::optional<juce::Point<int>> at = {});
    void handPicture();
    void handleAsyncUpdate() override;

    Options options_;
    std::unique_ptr<os::SystemTrayWindow> trayWindow_;
    std::unique_ptr<os::StatusNotifierItem> item_;
    int itemFd_ = -1; // the item's descriptor as registered (the connection may have closed it since)
    Transport transport_ = Transport::Deciding;
    bool noHostReported_ = false;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    int picturesHanded_ = 0;
    DockWatch dockWatch_{*this};
    bool panelOpenedReported_ = false;
    juce::Image idleIcon_;
    juce::Image recordingIcon_;
    juce::Image warningIcon_;
    bool sourceWarning_ = false;
    bool recording_ = false;
    bool blinkOn_ = false;
    juce::Component* panel_ = nullptr;
    bool dotStyle_ = false;
    juce::uint32 indicatorColour_ = kDefaultIndicator;
    bool light_ = false;
    std::string promotion_ = "unknown";
    Look look_ = Look::Idle;
};

} // namespace kestrelux::tray
