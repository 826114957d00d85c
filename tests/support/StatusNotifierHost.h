#pragma once
// A desktop panel's side of tray icons on the session bus, for tests: org.kde.StatusNotifierWatcher
// (takes items' registrations, says whether a host is registered) together with a host that reads
// and clicks the items it was told about, as KDE Plasma or GNOME's AppIndicator extension do.
//
// The watcher answers on a thread of its own. Reads and clicks of an item run on a thread of their
// own too (each on a connection of its own) and hand back a future, so a test whose item is served
// by its own message loop pumps that loop while it waits.

#include <cstdint>
#include <future>
#include <memory>
#include <string>
#include <vector>

namespace kxtest {

class StatusNotifierHost {
public:
    struct Pixmap {
        int width = 0;
        int height = 0;
        std::vector<uint32_t> argb; // 0xAARRGGBB, row by row
    };
    // What a host reads of an item (GetAll on its interface).
    struct Item {
        bool answered = false;
        std::string error;
        std::string id, title, category, status, iconName;
        std::vector<Pixmap> icon, attentionIcon;
        std::string toolTipTitle, toolTipText;
        std::string menuPath; // the exported menu's object, empty without one
    };
    // One entry of an item's exported menu (com.canonical.dbusmenu), as a host shows it.
    struct MenuEntry {
        int id = 0;
        std::string type; // "separator", else empty
        std::string label;
        bool enabled = true;
        int toggleState = -1; // -1 without a tick box
    };
    struct Menu {
        bool answered = false;
        std::string error;
        bool aboutToShowAnswered = false;
        std::vector<MenuEntry> entries;
    };

    // On the bus DBUS_SESSION_BUS_ADDRESS names; `hostRegistered`: whether a host shows items.
    explicit StatusNotifierHost(bool hostRegistered = true);
    ~StatusNotifierHost();
    StatusNotifierHost(const StatusNotifierHost&) = delete;
    StatusNotifierHost& operator=(const StatusNotifierHost&) = delete;

    // The watcher's name is ours and it answers.
    bool ready() const;
    // A host registers (StatusNotifierHostRegistered) or goes (StatusNotifierHostUnregistered).
    void setHostRegistered(bool on);
    // The services items registered with, in order.
    std::vector<std::string> items() const;
    // The signals items sent, in order: the member's name, "NewStatus:<status>" for a status.
    std::vector<std::string> itemSignals() const;

    std::future<Item> read(const std::string& service) const;
    // Calls Activate, SecondaryActivate or ContextMenu with a screen position; the future holds the
    // error's name, empty when the item answered.
    // Opens the menu at `menuPath` as a host does: AboutToShow, then the whole layout.
    std::future<Menu> readMenu(const std::string& service, const std::string& menuPath) const;
    // Sends "clicked" for entry `id`; the future holds the error's name, empty when answered.
    std::future<std::string> chooseMenuEntry(const std::string& service, const std::string& menuPath,
                                             int id) const;
    std::future<std::string> click(const std::string& service, const std::string& method, int x, int y) const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

// The pixels of `pixmap` within `tolerance` (per channel, alpha included) of `argb`.
int countNear(const StatusNotifierHost::Pixmap& pixmap, uint32_t argb, int tolerance = 24);

} // namespace kxtest
