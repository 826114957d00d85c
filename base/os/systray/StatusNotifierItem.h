#pragma once
// An icon shown by the desktop's StatusNotifierItem host (KDE Plasma, GNOME's AppIndicator
// extension, most panels of today, Wayland sessions too): an object on the session bus
// (org.kde.StatusNotifierItem at /StatusNotifierItem, under a bus name of our own) announced to
// org.kde.StatusNotifierWatcher. The host reads the picture, tooltip and status as properties and
// is told of a change by a signal; its clicks arrive as method calls. Given a menu, the item also
// exports it (com.canonical.dbusmenu at /MenuBar), so a host shows it as its own. A watcher that starts later
// is told at once; whether a host shows items is asked of the watcher and followed from then on.
//
// Thread contract: everything runs on the thread that owns the object, and nothing wakes on its
// own: the owner watches `fd()` on its event loop and calls `dispatch()` when it is readable and
// after every change it makes. Only connecting waits (for the bus daemon's own answers); calls to
// the watcher go out at once and their answers come through `dispatch()`.

#include "base/os/Env.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kestrelux::os {

// The session bus's address: $DBUS_SESSION_BUS_ADDRESS, else the user's bus socket
// ($XDG_RUNTIME_DIR/bus) when it exists; empty when there is neither (no bus is started for it).
std::string sessionBusAddress(const EnvLookup& env);

class StatusNotifierItem {
public:
    static constexpr const char* kObjectPath = "/StatusNotifierItem";
    static constexpr const char* kInterface = "org.kde.StatusNotifierItem";
    static constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
    static constexpr const char* kWatcherPath = "/StatusNotifierWatcher";

    // A picture: `width` × `height` straight (not premultiplied) ARGB pixels, 0xAARRGGBB, row by row.
    struct Pixmap {
        int width = 0;
        int height = 0;
        std::vector<std::uint32_t> argb;
    };
    enum class ItemStatus { Active, NeedsAttention, Passive };
    // Whether a host shows items: Unknown until the watcher (or its absence) has answered.
    enum class Host { Unknown, Present, Absent };
    struct Click {
        int x = 0; // where on the screen, as the host says (0, 0 where it cannot tell)
        int y = 0;
    };
    static constexpr const char* kMenuPath = "/MenuBar";
    // One entry of the exported menu; `id` is what `Events::menuChosen` reports (not 0).
    struct MenuEntry {
        int id = 0;
        std::string label;
        bool enabled = true;
        bool separator = false;
        int checked = -1; // -1: no tick box; 0 or 1: a tick box, clear or ticked
        bool operator==(const MenuEntry&) const = default;
    };
    struct Events {
        std::vector<Click> activated;     // Activate (the primary click) and SecondaryActivate
        std::vector<Click> menuRequested; // ContextMenu (the secondary click, hosts without a menu)
        std::vector<int> menuChosen;      // entries the user chose in the exported menu
        bool hostChanged = false;         // host() changed
        bool disconnected = false;        // the bus is gone: the object is of no more use
    };

    // Connects to the bus at `address`, takes the name org.kde.StatusNotifierItem-<pid>-<n> and tells
    // the watcher. `id` names the application to the host, `title` is shown where a text goes.
    // Null (with *error saying why) when there is no bus there.
    static std::unique_ptr<StatusNotifierItem> connect(const std::string& address, const std::string& id,
                                                       const std::string& title,
                                                       std::string* error = nullptr);
    ~StatusNotifierItem();
    StatusNotifierItem(const StatusNotifierItem&) = delete;
    StatusNotifierItem& operator=(const StatusNotifierItem&) = delete;

    int fd() const;
    const std::string& busName() const;
    Host host() const;
    // The watcher accepted the item.
    bool registered() const;

    // The picture in one or more sizes (the host picks one); tells the host (NewIcon). The same
    // picture stands for the attention picture, so a host that shows that one shows the same look.
    void setIcon(std::vector<Pixmap> sizes);
    // The tooltip's title and text; tells the host (NewToolTip) when they changed.
    void setToolTip(const std::string& title, const std::string& text);
    // Tells the host (NewStatus) when it changed.
    void setStatus(ItemStatus status);
    // Exports a menu whose entries `entries` gives each time a host asks (so it is never stale);
    // called on the owner's thread, from dispatch().
    void setMenu(std::function<std::vector<MenuEntry>()> entries);

    // Answers the host's calls and takes in the watcher's answers and signals that have arrived.
    Events dispatch();

    struct Impl;

private:
    explicit StatusNotifierItem(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

} // namespace kestrelux::os
