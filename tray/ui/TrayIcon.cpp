/*
 * Draws the icon's pictures and gets them on screen, either through an item on the session bus or
 * through an X11 tray window. The constructor draws the idle and recording pictures, connects to
 * the bus if asked, and lets chooseTransport pick the route; that choice is made again when the
 * bus reports a new host or goes away. Input arrives through two watched descriptors, drained by
 * handleItemEvents and handleTrayEvents; after calls that may leave events already read, an async
 * update drains both queues. A change of look goes through show(), which sets look_ before the
 * picture is handed over. Clicks from either route end in togglePanelAt, menu choices in
 * handleMenuResult.
 */
#include "tray/ui/TrayIcon.h"

#include "base/log/Sentry.h"
#include "base/os/DesktopOpen.h"
#include "base/os/Env.h"
#include "base/os/systray/StatusNotifierItem.h"
#include "base/os/systray/SystemTrayWindow.h"
#include "base/os/workarea/WorkArea.h"
#include "base/words/Words.h"
#include "tray/ui/glyph/AppIcon.h"
#include "tray/ui/glyph/TrayGlyph.h"
#include "ui/feedback/OpenFailure.h"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <spdlog/spdlog.h>
#include <system_error>
#include <vector>

namespace kestrelux::tray {
namespace {

// The stored pictures are 44 pixels square. The component itself starts at half that, 22, and the
// pictures are scaled to the size needed when they are painted or handed over.
constexpr int kIconSize = 44;
// The sizes the item offers its host (a panel's icon row, and the same at twice the scale).
constexpr int kItemSizes[] = {22, 44};
constexpr const char* kNotifyKey = "Control Panel\\NotifyIconSettings";
constexpr const char* kThemeKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize";
constexpr size_t kMaxExecutablePath = 1023; // the reader's buffer, terminator excluded

// Changes only A to Z and leaves other bytes alone, so UTF-8 text stays intact and the result does
// not depend on the locale. It serves the case-blind comparison of registry keys and paths below.
std::string lowerAscii(std::string s) {
    for (auto& c : s) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return s;
}

// Gives an empty string when the link cannot be read; the error code keeps a failed read from
// throwing out of the icon's constructor.
std::string ownExecutable() {
    std::error_code ec;
    const auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::string() : p.string();
}

// The coordinates fit a picture of kIconSize: 28.16 + 15.84 = 44, so the dot touches the right and
// top edges. Another picture size would need other numbers.
void drawDot(juce::Image& image, juce::Colour colour) {
    juce::Graphics g(image);
    g.setColour(colour);
    g.fillEllipse(28.16f, 0.0f, 15.84f, 15.84f);
}

// The user area of `display`: JUCE gives the whole screen on X11, so the window manager's work area
// (without the taskbar) is taken where it lies on this display. Read at each use: a taskbar that
// came or moved since the last click (a window manager started after the tray) counts.
juce::Rectangle<int> userAreaOf(const juce::Displays::Display& display) {
    return displayUserArea(display);
}

} // namespace

juce::Rectangle<int> displayUserArea(const juce::Displays::Display& display) {
    auto area = display.userArea;
    if (const auto work = os::desktopWorkArea()) {
        const auto clipped = area.getIntersection({work->x, work->y, work->width, work->height});
        // A work area that lies wholly on another display leaves nothing in common, and the
        // display keeps its own user area. For example, a work area of 1920 x 1040 at (0, 0) does
        // not touch a display that starts at x = 1920.
        if (!clipped.isEmpty())
            area = clipped;
    }
    return area;
}

juce::Point<int> placePanelForClick(std::optional<juce::Rectangle<int>> area, juce::Point<int> mouse, int w,
                                    int h) {
    // With no display to keep inside, the panel is centred over the mouse with its lower edge 4
    // pixels above it. Nothing limits the result here, so it may be negative.
    if (!area)
        return {mouse.x - w / 2, mouse.y - h - 4};
    int x = area->getRight() - w - 8;
    int y = area->getBottom() - h - 8;
    // For an area of 1920 x 1040 at (0, 0) and a panel of 400 x 600 the result is (1512, 432). In
    // an area only 300 wide, a panel of 296 would start at -4, so it starts at 0 instead; a panel
    // larger than the area keeps its top-left corner visible and runs over the far edge.
    x = x < area->getX() ? area->getX() : std::min(x, area->getRight() - w);
    y = y < area->getY() ? area->getY() : std::min(y, area->getBottom() - h);
    return {x, y};
}

juce::Point<int> placePanelAtCorner(juce::Rectangle<int> area, int w, int h) {
    return {std::max(area.getX(), area.getRight() - w - 8), std::max(area.getY(), area.getBottom() - h - 8)};
}

// Works in two passes, because the store is a flat list of values: the first gathers the names of
// the subkeys, the second looks for the one whose ExecutablePath is `own`. The first match decides
// the answer, even when it holds no promotion value.
std::string iconPromotionState(const os::RegistryStore& store, const std::string& own,
                               const KnownFolderLookup& knownFolder) {
    const std::string prefix = lowerAscii(kNotifyKey);
    bool keyExists = false;
    std::vector<std::string> subkeys; // in order of first appearance, as written
    for (const auto& v : store.values()) {
        const auto key = lowerAscii(v.key);
        if (key == prefix) {
            keyExists = true;
            continue;
        }
        // The backslash check keeps out a sibling key whose name merely begins with the same text,
        // and the length check keeps out a key with nothing after the backslash. Both checks must
        // pass before the name is cut out below.
        if (key.size() <= prefix.size() + 1 || key.compare(0, prefix.size(), prefix) != 0 ||
            key[prefix.size()] != '\\')
            continue;
        keyExists = true;
        const auto rest = v.key.substr(prefix.size() + 1);
        // Only the first level below the key counts: "123\Sub" gives "123". Without a further
        // backslash find() returns npos and the whole rest is taken.
        const auto sub = rest.substr(0, rest.find('\\'));
        // A subkey appears once for each value it holds, so repeats are dropped, ignoring case;
        // otherwise the second pass would read the same entry several times.
        const bool seen = std::any_of(subkeys.begin(), subkeys.end(),
                                      [&](const std::string& s) { return lowerAscii(s) == lowerAscii(sub); });
        if (!seen)
            subkeys.push_back(sub);
    }
    // A key with no values at all, neither in itself nor below it, does not show in the list and
    // counts as missing.
    if (!keyExists)
        return "no_key";

    const auto ownLower = lowerAscii(own);
    for (const auto& sub : subkeys) {
        std::string subKey = kNotifyKey;
        subKey += '\\';
        subKey += sub;
        auto path = store.readString(subKey, "ExecutablePath");
        if (!path || path->size() > kMaxExecutablePath)
            continue;
        // Only the braced prefix is replaced: "{GUID}\App\app.exe" becomes the folder followed by
        // "\App\app.exe". Without a lookup, a closing brace or an answer the path stays as written
        // and is compared in that form.
        if (!path->empty() && (*path)[0] == '{') {
            const auto close = path->find('}');
            if (close != std::string::npos && knownFolder) {
                if (auto folder = knownFolder(path->substr(0, close + 1)))
                    *path = *folder + path->substr(close + 1);
            }
        }
        if (lowerAscii(*path) != ownLower)
            continue;
        const auto promoted = store.readU32(subKey, "IsPromoted");
        // The entry is ours but holds no promotion value, which is told apart from "hidden", where
        // the value is there and is 0.
        if (!promoted)
            return "no_value";
        return *promoted != 0 ? "promoted" : "hidden";
    }
    // The key exists, but none of its entries names this executable.
    return "unknown";
}

TrayIcon::TrayIcon() : TrayIcon(Options{}) {}

// The order matters: the defaults are filled in before anything uses them, and the pictures and
// the size are ready before a transport is chosen, because opening the tray window reads the size
// and hands over a picture at once.
TrayIcon::TrayIcon(Options options) : options_(std::move(options)) {
    if (!options_.registry)
        options_.registry = os::userRegistry();
    if (!options_.openExternal)
        options_.openExternal = [](const std::string& uri) { return os::openExternal(uri); };

    promotion_ = iconPromotionState(*options_.registry, ownExecutable());
    sentry::setGlobalTag("tray_icon_promoted", promotion_);
    SPDLOG_INFO("TrayIcon: notification-area promotion state = {}", promotion_);

    idleIcon_ = juce::Image(juce::Image::ARGB, kIconSize, kIconSize, true);
    // A missing value counts as "0", a dark taskbar, and gives the white glyph; only "1" gives the
    // dark one. The theme is read once, here.
    light_ = options_.registry->readString(kThemeKey, "SystemUsesLightTheme").value_or("0") == "1";
    const auto idle = juce::Colour(light_ ? 0xFF2B2B2B : 0xFFFFFFFF);
    renderGlyph(idleIcon_, idle, idle.withAlpha(0.55f));

    recordingIcon_ = juce::Image(juce::Image::ARGB, kIconSize, kIconSize, true);
    drawRecordingIcon();

    setSize(kIconSize / 2, kIconSize / 2);
    // Without docking neither route is opened and the transport stays Deciding, while the
    // pictures, the menu and the panel still work.
    if (options_.dock) {
        if (options_.statusNotifierItem)
            openStatusNotifierItem();
        chooseTransport();
    }
    show(Look::Idle);
}

// Pending updates and both timers are stopped first, so none of them can call into a
// half-destroyed icon. The descriptors are let go while trayWindow_ still exists, since its fd()
// is needed for that; the members are destroyed only afterwards.
TrayIcon::~TrayIcon() {
    cancelPendingUpdate();
    dockWatch_.stopTimer();
    stopTimer();
    // JUCE gathers every ready descriptor's callback before it runs any: one that runs after this
    // finds the token gone and leaves.
    alive_.reset();
    if (trayWindow_)
        juce::LinuxEventLoop::unregisterFdCallback(trayWindow_->fd());
    if (itemFd_ >= 0)
        juce::LinuxEventLoop::unregisterFdCallback(itemFd_);
}

// On failure item_ stays null, which chooseTransport treats as no host, so the X11 tray is tried
// next.
void TrayIcon::openStatusNotifierItem() {
    const auto address = options_.sessionBus ? *options_.sessionBus : os::sessionBusAddress(os::processEnv());
    std::string error;
    item_ = os::StatusNotifierItem::connect(address, "Kestrelux", "Kestrelux", &error);
    if (!item_) {
        SPDLOG_INFO("TrayIcon: no StatusNotifierItem ({}); the X11 system tray only", error);
        return;
    }
    // The menu is given as a function rather than a finished list, so the entries are built from
    // the state at the time of the call. The captured pointer stays valid because the icon owns
    // the item.
    item_->setMenu([this] { return menuEntries(); });
    itemFd_ = item_->fd();
    // The callback holds only a weak reference to the token, so it does not keep the token alive
    // and can tell that the icon is gone before it touches `this`.
    juce::LinuxEventLoop::registerFdCallback(itemFd_, [this, alive = std::weak_ptr<bool>(alive_)](int) {
        if (!alive.expired())
            handleItemEvents();
    });
    SPDLOG_INFO("TrayIcon: on the session bus as {}; asking for a StatusNotifierItem host", item_->busName());
    // Connecting read the bus's first answers into the queue: the descriptor announces none of them.
    triggerAsyncUpdate();
}

// Runs both when the descriptor has input and from the async update, so it must cope with an empty
// queue and with an item that is already gone.
void TrayIcon::handleItemEvents() {
    if (!item_)
        return;
    const auto events = item_->dispatch();
    if (events.disconnected) {
        // Its descriptor would stay readable for good: it is let go before the loop polls again.
        SPDLOG_WARN("TrayIcon: the session bus went away; the X11 system tray takes the icon");
        juce::LinuxEventLoop::unregisterFdCallback(itemFd_);
        // The -1 keeps the destructor from unregistering this number again, when it might already
        // belong to another descriptor.
        itemFd_ = -1;
        item_.reset();
        // item_ has to be null by now: chooseTransport then sees no host and opens the X11 window.
        // Clicks that came in the same batch as the disconnection are dropped.
        chooseTransport();
        return;
    }
    // The route is settled before the clicks of the same batch are handled.
    if (events.hostChanged)
        chooseTransport();
    const auto& displays = juce::Desktop::getInstance().getDisplays();
    // The host reports physical pixels, while JUCE places windows in logical ones: on a single
    // display at scale 2, (3800, 2100) becomes (1900, 1050).
    for (const auto& click : events.activated)
        togglePanelAt(displays.physicalToLogical(juce::Point<int>(click.x, click.y)));
    for (const int id : events.menuChosen)
        handleMenuResult(id);
    // Several requests in one batch open one menu, at the place of the last.
    if (!events.menuRequested.empty()) {
        // Where the host asks for it (next to its icon); a host that cannot tell says (0, 0).
        const auto& click = events.menuRequested.back();
        std::optional<juce::Point<int>> at;
        if (click.x != 0 || click.y != 0)
            at = displays.physicalToLogical(juce::Point<int>(click.x, click.y));
        showMenu(true, at);
    }
}

// A StatusNotifierItem host shows the icon wherever there is one; the X11 system tray only where
// there is none, so a desktop with both (a bridge from one to the other) shows it once.
void TrayIcon::chooseTransport() {
    using Host = os::StatusNotifierItem::Host;
    // No item, whether switched off, not connected or lost, is handled like a bus without a host.
    const auto host = item_ ? item_->host() : Host::Absent;
    if (host == Host::Unknown)
        return; // the watcher's answer comes through the bus
    if (host == Host::Present) {
        if (transport_ == Transport::StatusNotifierItem)
            return;
        // The X11 window goes before the new state is recorded, so the icon is not shown in both
        // places.
        closeTrayWindow();
        transport_ = Transport::StatusNotifierItem;
        SPDLOG_INFO("TrayIcon: shown by the desktop's StatusNotifierItem host");
        return;
    }
    // The X11 route was already tried, and its window may still be open waiting for a tray;
    // opening another would replace it while its descriptor is still registered. When a tray takes
    // a waiting window in, handleTrayEvents moves NoTray to XEmbed.
    if (transport_ == Transport::XEmbed || transport_ == Transport::NoTray)
        return;
    if (transport_ == Transport::StatusNotifierItem)
        SPDLOG_INFO("TrayIcon: the StatusNotifierItem host went away; the X11 system tray takes the icon");
    // False covers two cases: no window could be opened, or one is open but no tray runs yet. In
    // the second the window is kept and goes in when a tray starts.
    if (openTrayWindow()) {
        transport_ = Transport::XEmbed;
        return;
    }
    transport_ = Transport::NoTray;
    reportNoTrayHost();
}

// Reports at most once in the icon's life, even if hosts come and go later. The safe pointer
// covers an icon deleted before the posted call runs.
void TrayIcon::reportNoTrayHost() {
    if (noHostReported_)
        return;
    noHostReported_ = true;
    SPDLOG_WARN("TrayIcon: the desktop shows no tray icons (no StatusNotifierItem host, no system tray)");
    // Posted: the decision may come while the icon is still being built, before anyone listens.
    juce::MessageManager::callAsync([safe = juce::Component::SafePointer<TrayIcon>(this)] {
        if (safe != nullptr && safe->onNoTrayHost)
            safe->onNoTrayHost();
    });
}

void TrayIcon::closeTrayWindow() {
    if (!trayWindow_)
        return;
    dockWatch_.stopTimer();
    // Must come before the reset: the descriptor is read from the window, and the loop must not go
    // on polling it once the window is gone.
    juce::LinuxEventLoop::unregisterFdCallback(trayWindow_->fd());
    trayWindow_.reset();
}

bool TrayIcon::openTrayWindow() {
    std::string error;
    trayWindow_ = os::SystemTrayWindow::open(getWidth(), getHeight(), "Kestrelux", &error);
    if (!trayWindow_) {
        SPDLOG_WARN("TrayIcon: {}; the icon is not in a system tray", error);
        return false;
    }
    juce::LinuxEventLoop::registerFdCallback(trayWindow_->fd(),
                                             [this, alive = std::weak_ptr<bool>(alive_)](int) {
                                                 if (!alive.expired())
                                                     handleTrayEvents();
                                             });
    const bool trayRuns = trayWindow_->requestDock();
    // The dock watch runs only when there is a tray to ask. Without one, the arrival of a tray is
    // an event on this connection, and handleTrayEvents starts the watch then.
    if (trayRuns)
        dockWatch_.startTimer(options_.dockCheckMs);
    else
        SPDLOG_INFO("TrayIcon: no system tray runs; the icon goes in when one starts");
    handPicture();
    // The request's round trip may have read events the descriptor no longer announces.
    triggerAsyncUpdate();
    return trayRuns;
}

unsigned long TrayIcon::trayWindow() const {
    return trayWindow_ ? trayWindow_->window() : 0;
}

bool TrayIcon::docked() const {
    return trayWindow_ && trayWindow_->docked();
}

// Drains both connections whichever of them asked for the update, since several triggers merge
// into one call. A connection that does not exist is skipped by its handler.
void TrayIcon::handleAsyncUpdate() {
    handleItemEvents();
    handleTrayEvents();
}

// The resize comes first, so that the picture has the new size before docking and clicks are dealt
// with.
void TrayIcon::handleTrayEvents() {
    if (!trayWindow_)
        return;
    const auto events = trayWindow_->dispatch();
    if (events.resized) {
        // The tray lays its icons out at its own size: the picture is drawn for it.
        setSize(trayWindow_->width(), trayWindow_->height());
        handPicture();
    }
    if (events.dockChanged || events.trayArrived) {
        // Both conditions are needed: a tray can hold the window without showing it, and then the
        // watch has to go on asking.
        if (trayWindow_->docked() && trayWindow_->viewable()) {
            dockWatch_.stopTimer();
            dockWatch_.reported = false;
            transport_ = Transport::XEmbed; // also a tray that came after none was found
            SPDLOG_INFO("TrayIcon: in the system tray");
        } else if (!dockWatch_.isTimerRunning()) {
            // A watch that already runs is left alone. Starting it again would restart its count,
            // and a run of events could keep putting off the next request.
            dockWatch_.startTimer(options_.dockCheckMs);
        }
        // The viewability was asked of the server: what came meanwhile waits in the queue.
        triggerAsyncUpdate();
    }
    for (const auto& click : events.clicks) {
        // Button 3 is the right button in X11; clicks with other numbers toggle the panel.
        if (click.button == 3) {
            showMenu(true);
            continue;
        }
        const auto at = juce::Desktop::getInstance().getDisplays().physicalToLogical(
            juce::Point<int>(click.rootX, click.rootY));
        togglePanelAt(at);
    }
}

// Each tick either finds the icon shown and stops, or asks the tray once more. Both ways end with
// an async update, because the questions to the server may have read events into the queue.
void TrayIcon::DockWatch::timerCallback() {
    auto* window = owner.trayWindow_.get();
    if (window == nullptr) {
        stopTimer();
        return;
    }
    // Taken in and seen: done. Taken in but not seen (a tray that took several requests at once may
    // leave it in a place of its own that it never shows) counts as not taken in: asked again.
    if (window->docked() && window->viewable()) {
        stopTimer();
        reported = false;
        SPDLOG_INFO("TrayIcon: in the system tray");
        owner.triggerAsyncUpdate();
        return;
    }
    // One line is logged for each undocked spell, not one for each tick; the flag is cleared once
    // the icon is shown.
    if (!reported) {
        reported = true;
        SPDLOG_INFO("TrayIcon: not in a system tray; asking again every {} ms", getTimerInterval());
    }
    // No tray to ask: nothing more until one starts (it announces itself and is asked then).
    if (!window->requestDock())
        stopTimer();
    owner.triggerAsyncUpdate();
}

// Sends the current look in each of kItemSizes, together with the tooltip and status, so the three
// stay in step. It works without an X11 window.
void TrayIcon::handItemPicture() {
    if (!item_)
        return;
    const auto& image = lookImage();
    std::vector<os::StatusNotifierItem::Pixmap> sizes;
    for (const int size : kItemSizes) {
        juce::Image scaled(juce::Image::ARGB, size, size, true);
        {
            // The inner scope ends the drawing before the pixels are read below.
            juce::Graphics g(scaled);
            g.setImageResamplingQuality(juce::Graphics::highResamplingQuality);
            if (image.isValid())
                g.drawImage(image, scaled.getBounds().toFloat(), juce::RectanglePlacement::centred);
        }
        os::StatusNotifierItem::Pixmap p;
        p.width = p.height = size;
        p.argb.reserve(static_cast<size_t>(size) * static_cast<size_t>(size));
        const juce::Image::BitmapData data(scaled, juce::Image::BitmapData::readOnly);
        for (int y = 0; y < size; ++y) {
            for (int x = 0; x < size; ++x) {
                // Works on a copy, as the bitmap is open for reading only. Half-transparent white
                // is stored as 128 in all four channels; unpremultiplied it is alpha 128 with
                // colours 255, packed as 0x80FFFFFF.
                auto px = *reinterpret_cast<const juce::PixelARGB*>(data.getPixelPointer(x, y));
                px.unpremultiply(); // the host takes straight alpha
                p.argb.push_back((std::uint32_t(px.getAlpha()) << 24) | (std::uint32_t(px.getRed()) << 16) |
                                 (std::uint32_t(px.getGreen()) << 8) | std::uint32_t(px.getBlue()));
            }
        }
        sizes.push_back(std::move(p));
    }
    item_->setIcon(std::move(sizes));
    item_->setToolTip("Kestrelux", toolTipText().toStdString());
    // Follows the warning itself and not the look, so the status does not flip with the blinking
    // during a recording.
    item_->setStatus(sourceWarning_ ? os::StatusNotifierItem::ItemStatus::NeedsAttention
                                    : os::StatusNotifierItem::ItemStatus::Active);
    // Sending may have read the host's calls into the queue: the descriptor announces none of them.
    triggerAsyncUpdate();
}

juce::String TrayIcon::toolTipText() const {
    // Recording goes before the warning, and the text does not change between the two phases of
    // the blink.
    if (recording_)
        return "Recording";
    if (sourceWarning_)
        return "Nothing to capture: the chosen apps are not running";
    return "Not recording";
}

// The warning picture may still be invalid, since it is drawn on first need; the code that draws
// the result checks for that.
const juce::Image& TrayIcon::lookImage() const {
    return look_ == Look::Recording ? recordingIcon_ : look_ == Look::Warning ? warningIcon_ : idleIcon_;
}

// The item is served first and regardless of the X11 window, since usually just one of the two
// shows the icon. The window gets a single picture in the component's present size.
void TrayIcon::handPicture() {
    handItemPicture();
    if (!trayWindow_)
        return;
    const int w = getWidth(), h = getHeight();
    if (w <= 0 || h <= 0)
        return;
    juce::Image image(juce::Image::ARGB, w, h, true);
    {
        juce::Graphics g(image);
        paint(g);
    }
    std::vector<std::uint32_t> pixels(static_cast<size_t>(w) * static_cast<size_t>(h));
    const juce::Image::BitmapData data(image, juce::Image::BitmapData::readOnly);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            const auto* p = reinterpret_cast<const juce::PixelARGB*>(data.getPixelPointer(x, y));
            // Row by row from the top: at width 22 the pixel (3, 2) has index 2 * 22 + 3 = 47.
            // Unlike the item's pictures, the colours stay premultiplied, as JUCE stores them.
            pixels[static_cast<size_t>(y) * static_cast<size_t>(w) + static_cast<size_t>(x)] =
                (std::uint32_t(p->getAlpha()) << 24) | (std::uint32_t(p->getRed()) << 16) |
                (std::uint32_t(p->getGreen()) << 8) | std::uint32_t(p->getBlue());
        }
    }
    trayWindow_->setPicture(pixels.data(), w, h);
    ++picturesHanded_;
}

void TrayIcon::renderGlyph(juce::Image& image, juce::Colour primary, juce::Colour secondary) {
    renderTrayGlyph(image, primary, secondary);
}

// With the dot style the glyph is grey and only the dot carries the indicator colour; otherwise
// the whole glyph does. renderGlyph clears the picture first, so a dot from the earlier style does
// not remain.
void TrayIcon::drawRecordingIcon() {
    if (dotStyle_) {
        const auto grey = juce::Colour(kGrey);
        renderGlyph(recordingIcon_, grey, grey.withAlpha(0.55f));
        drawDot(recordingIcon_, juce::Colour(indicatorColour_));
    } else {
        const auto c = juce::Colour(indicatorColour_);
        renderGlyph(recordingIcon_, c, c.withAlpha(0.65f));
    }
}

// Drawn once and kept: its colours are constants, so no setting can make it out of date.
void TrayIcon::ensureWarningIcon() {
    if (warningIcon_.isValid())
        return;
    warningIcon_ = juce::Image(juce::Image::ARGB, kIconSize, kIconSize, true);
    const auto grey = juce::Colour(kGrey);
    renderGlyph(warningIcon_, grey, grey.withAlpha(0.55f));
    drawDot(warningIcon_, juce::Colour(kWarningDot));
}

// look_ is set before the picture is handed over, since paint() and both hand-over paths choose
// their picture by it. The warning picture has to exist by then.
void TrayIcon::show(Look look) {
    if (look == Look::Warning)
        ensureWarningIcon();
    look_ = look;
    repaint();
    handPicture();
}

void TrayIcon::showNormalLook() {
    show(sourceWarning_ ? Look::Warning : Look::Idle);
}

void TrayIcon::paint(juce::Graphics& g) {
    const juce::Image& image = lookImage();
    if (image.isValid())
        g.drawImage(image, getLocalBounds().toFloat(), juce::RectanglePlacement::centred);
}

void TrayIcon::setRecording(bool on) {
    // A repeated call with the same value changes nothing, so it does not restart the blink in the
    // middle of a phase.
    if (on == recording_)
        return;
    recording_ = on;
    if (on) {
        blinkOn_ = true;
        show(Look::Recording);
        startTimer(kBlinkMs);
    } else {
        stopTimer();
        blinkOn_ = false;
        showNormalLook();
    }
}

// With kBlinkMs at 1500 a full cycle takes 3 seconds: the recording look for one step, the normal
// or warning look for the next.
void TrayIcon::timerCallback() {
    blinkOn_ = !blinkOn_;
    if (blinkOn_)
        show(Look::Recording);
    else
        showNormalLook();
}

void TrayIcon::setIndicator(int style, juce::uint32 colour) {
    indicatorColour_ = colour;
    // Style 1 is the dot; any other number tints the whole glyph.
    dotStyle_ = style == 1;
    // Redrawn even when nothing records, so the next recording starts with the new colours. Only a
    // running one needs its picture handed over now.
    drawRecordingIcon();
    if (recording_) {
        if (blinkOn_)
            show(Look::Recording);
        else
            showNormalLook();
    }
}

void TrayIcon::setSourceWarning(bool on) {
    if (on == sourceWarning_)
        return;
    sourceWarning_ = on;
    ensureWarningIcon();
    // During a recording the blink timer takes the change along: its next step sends the new
    // status, and the next off phase shows the warning or idle picture.
    if (recording_)
        return;
    show(on ? Look::Warning : Look::Idle);
}

void TrayIcon::showNotice(const juce::String& title, const juce::String& text, TrayNotices::Action action) {
    if (options_.notices == nullptr) {
        SPDLOG_WARN("TrayIcon: no notice service; dropped \"{}\"", title.toStdString());
        return;
    }
    options_.notices->show(title, text, std::move(action));
}

const char* TrayIcon::calloutText() {
    return words::trayIconFirstRunText();
}

void TrayIcon::showFirstRunCallout() {
    showNotice(kCalloutTitle, calloutText());
}

// Counts once for each icon object; nothing is stored, so a new start of the program can report
// again.
void TrayIcon::reportFirstOpening() {
    if (panelOpenedReported_)
        return;
    panelOpenedReported_ = true;
    sentry::captureFunnelEvent("funnel.panel_opened");
}

// The callers have checked panel_ for null. The window is created on first use and kept, and it is
// moved before it becomes visible, so it does not flash at its old place.
void TrayIcon::putPanel(juce::Point<int> topLeft) {
    if (!panel_->isOnDesktop()) {
        panel_->addToDesktop(juce::ComponentPeer::windowIsTemporary |
                             juce::ComponentPeer::windowHasDropShadow);
    }
    panel_->setTopLeftPosition(topLeft);
    panel_->setVisible(true);
    if (onPanelShown)
        onPanelShown();
    reportFirstOpening();
    panel_->toFront(true);
}

void TrayIcon::togglePanelAt(juce::Point<int> mouse) {
    if (panel_ == nullptr)
        return;
    if (panel_->isVisible()) {
        panel_->setVisible(false);
        return;
    }
    // Must run before the size is read below, since the callback may resize the panel and the
    // corner is worked out from its width and height.
    if (beforePanelShows)
        beforePanelShows();
    const auto& displays = juce::Desktop::getInstance().getDisplays();
    const auto* display = displays.getDisplayForPoint(mouse);
    // A click position can lie outside every display JUCE knows; the primary one is used then. If
    // there is none either, `area` stays empty and the panel goes above the mouse.
    if (display == nullptr)
        display = displays.getPrimaryDisplay();
    std::optional<juce::Rectangle<int>> area;
    if (display != nullptr)
        area = userAreaOf(*display);
    putPanel(placePanelForClick(area, mouse, panel_->getWidth(), panel_->getHeight()));
}

// Only ever shows: a panel already open is updated, moved to the corner and brought to the front
// again. Without a display it does nothing more, as there is no mouse position to fall back on.
void TrayIcon::showPanel() {
    if (panel_ == nullptr)
        return;
    if (beforePanelShows)
        beforePanelShows();
    const auto* display = juce::Desktop::getInstance().getDisplays().getPrimaryDisplay();
    if (display == nullptr)
        return;
    putPanel(placePanelAtCorner(userAreaOf(*display), panel_->getWidth(), panel_->getHeight()));
}

// Handles clicks JUCE delivers to the component itself. Their position is already logical, and the
// menu needs no help with the focus.
void TrayIcon::mouseDown(const juce::MouseEvent& event) {
    if (event.mods.isRightButtonDown()) {
        showMenu(false);
        return;
    }
    togglePanelAt(event.getScreenPosition());
}

void TrayIcon::showMenu(bool takeFocus, std::optional<juce::Point<int>> at) {
    auto options = juce::PopupMenu::Options();
    if (at)
        options = options.withTargetScreenArea({at->x, at->y, 1, 1});
    // The menu outlives this call, so the icon may be deleted while it is open; the safe pointer
    // turns a late choice into nothing.
    buildMenu().showMenuAsync(options, [safe = juce::Component::SafePointer<TrayIcon>(this)](int id) {
        if (safe != nullptr)
            safe->handleMenuResult(id);
    });
    // A click in the tray window is none of JUCE's: the menu takes the focus itself, or JUCE takes
    // the application for one in the background and closes the menu at once.
    if (!takeFocus)
        return;
    // Index 0 is the frontmost modal component, which is the menu just opened.
    if (auto* menu = juce::ModalComponentManager::getInstance()->getModalComponent(0))
        menu->toFront(true);
}

juce::String TrayIcon::applicationVersion() const {
    if (options_.services != nullptr)
        return options_.services->version();
    if (auto* app = juce::JUCEApplication::getInstance())
        return app->getApplicationVersion();
    return {};
}

juce::PopupMenu TrayIcon::buildMenu() const {
    juce::PopupMenu menu;
    if (auto* s = options_.services) {
        if (s->isUpdateAvailable()) {
            const auto version = s->availableUpdateVersion();
            menu.addItem(InstallUpdate, version.isEmpty() ? juce::String("Install Update...")
                                                          : "Install Update (v" + version + ")...");
            menu.addSeparator();
        }
        menu.addItem(FloatingRecorder, "Show Floating Recorder", true, s->isOverlayEnabled());
    }
    // Without services the menu is still empty here. JUCE adds no separator to an empty menu, so
    // it then begins with the About item.
    menu.addSeparator();
    menu.addItem(About, "About Kestrelux v" + applicationVersion());
    // A check is offered only where one can work (no application: the item does nothing either way).
    if (options_.services == nullptr || options_.services->canCheckForUpdates())
        menu.addItem(CheckUpdates, "Check for Updates...");
    menu.addSeparator();
    menu.addItem(Quit, "Quit Kestrelux");
    return menu;
}

std::vector<os::StatusNotifierItem::MenuEntry> TrayIcon::menuEntries() const {
    std::vector<os::StatusNotifierItem::MenuEntry> entries;
    int separators = 1000;
    const auto menu = buildMenu(); // the iterator only refers to it
    for (juce::PopupMenu::MenuItemIterator it(menu); it.next();) {
        const auto& item = it.getItem();
        os::StatusNotifierItem::MenuEntry e;
        e.separator = item.isSeparator;
        // JUCE gives separators no number of their own, so they are counted up from 1000, well
        // away from the MenuId values 1 to 6. Should one come back as a choice, handleMenuResult
        // ignores it.
        e.id = item.isSeparator ? separators++ : item.itemID;
        e.label = item.text.toStdString();
        e.enabled = item.isEnabled;
        // Only this item is a toggle; the others keep the entry's default and so are not given a
        // tick state.
        if (item.itemID == FloatingRecorder)
            e.checked = item.isTicked ? 1 : 0;
        entries.push_back(std::move(e));
    }
    return entries;
}

// Takes choices from both the JUCE menu and the host's. A menu closed without a choice gives 0,
// which falls to the default case.
void TrayIcon::handleMenuResult(int id) {
    auto* s = options_.services;
    switch (id) {
    case About: {
        const auto message = "Kestrelux v" + applicationVersion() +
                             "\n\nSystem audio capture.\nCapture to file, use the VST3 plugin,\nor select "
                             "the virtual audio device.";
        // Built by hand so each button's result is fixed (OK 0, Visit Website 1) and neither has a
        // shortcut key: the stock two-button box maps Return to its first button.
        auto* box = new juce::AlertWindow("Kestrelux", message, juce::MessageBoxIconType::InfoIcon);
        carryApplicationIcon(*box);
        box->addButton("OK", 0);
        box->addButton("Visit Website", 1);
        // The last argument makes JUCE delete the box when it closes, so nothing here keeps or
        // frees it. The box can outlast the icon, hence the safe pointer.
        box->enterModalState(true,
                             juce::ModalCallbackFunction::create(
                                 [safe = juce::Component::SafePointer<TrayIcon>(this)](int result) {
                                     if (safe != nullptr)
                                         safe->handleAboutResult(result);
                                 }),
                             true);
        break;
    }
    case Quit:
        if (s != nullptr)
            s->quit();
        else if (auto* app = juce::JUCEApplicationBase::getInstance())
            app->systemRequestedQuit();
        break;
    // Both items lead to the same call; the service decides what to do with an update already
    // found.
    case CheckUpdates:
    case InstallUpdate:
        if (s != nullptr)
            s->checkForUpdates();
        break;
    case FloatingRecorder:
        // Reads the state at the moment of the choice, not the tick the menu was drawn with, which
        // may have changed since.
        if (s != nullptr)
            s->setOverlayEnabled(!s->isOverlayEnabled());
        break;
    default:
        break;
    }
}

void TrayIcon::handleAboutResult(int result) {
    // Only 1, the website button, goes on; OK gives 0.
    if (result != 1)
        return;
    const std::string site = std::string("https://") + KX_PRODUCT_SITE_HOST + "/";
    if (options_.openExternal(site))
        return;
    SPDLOG_WARN("TrayIcon: could not open {}", site);
    // The About box is gone by now: a notice says it, with the address on the clipboard.
    juce::SystemClipboard::copyTextToClipboard(site);
    showNotice("Kestrelux", feedback::openFailureText(feedback::OpenKind::Link, site));
}

} // namespace kestrelux::tray
