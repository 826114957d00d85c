/*
 * Shows a tray item by exporting two D-Bus objects, the item and its optional menu, on a private
 * connection. connect() takes a bus name, subscribes to news of the watcher and announces the
 * item; the setters store a value and signal the change, after which a host reads the value back.
 * Everything incoming passes through Impl::filter during dispatch(): answers and signals update
 * the host state, method calls are answered at once, and clicks and menu choices are collected in
 * the Events that dispatch() returns. `served` ties the menu ids a host sends back to the entries
 * it was given.
 */
#include "base/os/systray/StatusNotifierItem.h"

#include <atomic>
#include <dbus/dbus.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kestrelux::os {
namespace {

constexpr const char* kWatcherInterface = "org.kde.StatusNotifierWatcher";
constexpr const char* kProperties = "org.freedesktop.DBus.Properties";
constexpr const char* kIntrospectable = "org.freedesktop.DBus.Introspectable";
constexpr const char* kBusName = "org.freedesktop.DBus";
constexpr const char* kMenuInterface = "com.canonical.dbusmenu";

// The answer to Introspect on the menu object. The methods and signatures listed here must agree
// with what answerMenu() handles, and the properties with appendMenuProperty().
constexpr const char* kMenuIntrospection =
    "<!DOCTYPE node PUBLIC \"-//freedesktop//DTD D-BUS Object Introspection 1.0//EN\"\n"
    " \"http://www.freedesktop.org/standards/dbus/1.0/introspect.dtd\">\n"
    "<node>\n"
    " <interface name=\"com.canonical.dbusmenu\">\n"
    "  <property name=\"Version\" type=\"u\" access=\"read\"/>\n"
    "  <property name=\"TextDirection\" type=\"s\" access=\"read\"/>\n"
    "  <property name=\"Status\" type=\"s\" access=\"read\"/>\n"
    "  <property name=\"IconThemePath\" type=\"as\" access=\"read\"/>\n"
    "  <method name=\"GetLayout\"><arg type=\"i\" direction=\"in\"/><arg type=\"i\" direction=\"in\"/>"
    "<arg type=\"as\" direction=\"in\"/><arg type=\"u\" direction=\"out\"/>"
    "<arg type=\"(ia{sv}av)\" direction=\"out\"/></method>\n"
    "  <method name=\"GetGroupProperties\"><arg type=\"ai\" direction=\"in\"/><arg type=\"as\" "
    "direction=\"in\"/>"
    "<arg type=\"a(ia{sv})\" direction=\"out\"/></method>\n"
    "  <method name=\"Event\"><arg type=\"i\" direction=\"in\"/><arg type=\"s\" direction=\"in\"/>"
    "<arg type=\"v\" direction=\"in\"/><arg type=\"u\" direction=\"in\"/></method>\n"
    "  <method name=\"EventGroup\"><arg type=\"a(isvu)\" direction=\"in\"/>"
    "<arg type=\"ai\" direction=\"out\"/></method>\n"
    "  <method name=\"AboutToShow\"><arg type=\"i\" direction=\"in\"/><arg type=\"b\" direction=\"out\"/>"
    "</method>\n"
    "  <method name=\"AboutToShowGroup\"><arg type=\"ai\" direction=\"in\"/><arg type=\"ai\" "
    "direction=\"out\"/>"
    "<arg type=\"ai\" direction=\"out\"/></method>\n"
    "  <signal name=\"LayoutUpdated\"><arg type=\"u\"/><arg type=\"i\"/></signal>\n"
    " </interface>\n"
    "</node>\n";

// The answer to Introspect on the item itself. Each property type here must equal the signature
// appendProperty() picks for that name, since a caller may decode by this description.
constexpr const char* kIntrospection =
    "<!DOCTYPE node PUBLIC \"-//freedesktop//DTD D-BUS Object Introspection 1.0//EN\"\n"
    " \"http://www.freedesktop.org/standards/dbus/1.0/introspect.dtd\">\n"
    "<node>\n"
    " <interface name=\"org.kde.StatusNotifierItem\">\n"
    "  <property name=\"Category\" type=\"s\" access=\"read\"/>\n"
    "  <property name=\"Id\" type=\"s\" access=\"read\"/>\n"
    "  <property name=\"Title\" type=\"s\" access=\"read\"/>\n"
    "  <property name=\"Status\" type=\"s\" access=\"read\"/>\n"
    "  <property name=\"WindowId\" type=\"i\" access=\"read\"/>\n"
    "  <property name=\"IconName\" type=\"s\" access=\"read\"/>\n"
    "  <property name=\"IconPixmap\" type=\"a(iiay)\" access=\"read\"/>\n"
    "  <property name=\"OverlayIconName\" type=\"s\" access=\"read\"/>\n"
    "  <property name=\"OverlayIconPixmap\" type=\"a(iiay)\" access=\"read\"/>\n"
    "  <property name=\"AttentionIconName\" type=\"s\" access=\"read\"/>\n"
    "  <property name=\"AttentionIconPixmap\" type=\"a(iiay)\" access=\"read\"/>\n"
    "  <property name=\"AttentionMovieName\" type=\"s\" access=\"read\"/>\n"
    "  <property name=\"ToolTip\" type=\"(sa(iiay)ss)\" access=\"read\"/>\n"
    "  <property name=\"ItemIsMenu\" type=\"b\" access=\"read\"/>\n"
    "  <property name=\"Menu\" type=\"o\" access=\"read\"/>\n"
    "  <method name=\"ContextMenu\"><arg name=\"x\" type=\"i\" direction=\"in\"/>"
    "<arg name=\"y\" type=\"i\" direction=\"in\"/></method>\n"
    "  <method name=\"Activate\"><arg name=\"x\" type=\"i\" direction=\"in\"/>"
    "<arg name=\"y\" type=\"i\" direction=\"in\"/></method>\n"
    "  <method name=\"SecondaryActivate\"><arg name=\"x\" type=\"i\" direction=\"in\"/>"
    "<arg name=\"y\" type=\"i\" direction=\"in\"/></method>\n"
    "  <method name=\"Scroll\"><arg name=\"delta\" type=\"i\" direction=\"in\"/>"
    "<arg name=\"orientation\" type=\"s\" direction=\"in\"/></method>\n"
    "  <signal name=\"NewTitle\"/>\n"
    "  <signal name=\"NewIcon\"/>\n"
    "  <signal name=\"NewAttentionIcon\"/>\n"
    "  <signal name=\"NewOverlayIcon\"/>\n"
    "  <signal name=\"NewToolTip\"/>\n"
    "  <signal name=\"NewStatus\"><arg name=\"status\" type=\"s\"/></signal>\n"
    " </interface>\n"
    " <interface name=\"org.freedesktop.DBus.Properties\">\n"
    "  <method name=\"Get\"><arg type=\"s\" direction=\"in\"/><arg type=\"s\" direction=\"in\"/>"
    "<arg type=\"v\" direction=\"out\"/></method>\n"
    "  <method name=\"GetAll\"><arg type=\"s\" direction=\"in\"/><arg type=\"a{sv}\" direction=\"out\"/>"
    "</method>\n"
    " </interface>\n"
    " <interface name=\"org.freedesktop.DBus.Introspectable\">\n"
    "  <method name=\"Introspect\"><arg type=\"s\" direction=\"out\"/></method>\n"
    " </interface>\n"
    "</node>\n";

const char* statusText(StatusNotifierItem::ItemStatus s) {
    switch (s) {
    case StatusNotifierItem::ItemStatus::NeedsAttention:
        return "NeedsAttention";
    case StatusNotifierItem::ItemStatus::Passive:
        return "Passive";
    case StatusNotifierItem::ItemStatus::Active:
        break;
    }
    // Reached by Active and by any value outside the enumeration.
    return "Active";
}

// Texts must be valid UTF-8 for the bus; anything else goes out empty rather than not at all.
std::string utf8(const std::string& s) {
    return dbus_validate_utf8(s.c_str(), nullptr) ? s : std::string();
}

// libdbus wants the address of the char pointer, not the pointer itself, and copies the text
// during the call, so the local copy may go afterwards.
bool appendString(DBusMessageIter* it, const std::string& s) {
    const std::string valid = utf8(s);
    const char* c = valid.c_str();
    return dbus_message_iter_append_basic(it, DBUS_TYPE_STRING, &c);
}

// a(iiay): each picture as its size and its pixels as bytes A, R, G, B (network order).
bool appendPixmaps(DBusMessageIter* it, const std::vector<StatusNotifierItem::Pixmap>& pixmaps) {
    DBusMessageIter array;
    if (!dbus_message_iter_open_container(it, DBUS_TYPE_ARRAY, "(iiay)", &array))
        return false;
    // Stays true when pictures are skipped: an empty array is a valid answer.
    bool ok = true;
    for (const auto& p : pixmaps) {
        // A picture whose pixel count does not fit its size is left out, so a receiver gets
        // exactly width * height * 4 bytes. A 22x22 picture needs 484 pixels and goes out as 1936
        // bytes.
        if (p.width <= 0 || p.height <= 0 ||
            p.argb.size() != static_cast<size_t>(p.width) * static_cast<size_t>(p.height))
            continue;
        DBusMessageIter entry, bytes;
        // Structs and dictionary entries are opened without a signature; arrays and variants need
        // one.
        ok = dbus_message_iter_open_container(&array, DBUS_TYPE_STRUCT, nullptr, &entry);
        if (!ok)
            break;
        const dbus_int32_t w = p.width, h = p.height;
        ok = dbus_message_iter_append_basic(&entry, DBUS_TYPE_INT32, &w) &&
             dbus_message_iter_append_basic(&entry, DBUS_TYPE_INT32, &h);
        std::vector<unsigned char> data;
        data.reserve(p.argb.size() * 4);
        // Shifting instead of copying memory gives the same order on any processor: 0x80FF0000
        // becomes 80, FF, 00, 00.
        for (const auto px : p.argb) {
            data.push_back(static_cast<unsigned char>(px >> 24));
            data.push_back(static_cast<unsigned char>(px >> 16));
            data.push_back(static_cast<unsigned char>(px >> 8));
            data.push_back(static_cast<unsigned char>(px));
        }
        const unsigned char* raw = data.data();
        // The fixed array is given as the address of a pointer to the first byte, with the length
        // counted in elements.
        ok = ok && dbus_message_iter_open_container(&entry, DBUS_TYPE_ARRAY, "y", &bytes) &&
             dbus_message_iter_append_fixed_array(&bytes, DBUS_TYPE_BYTE, &raw,
                                                  static_cast<int>(data.size())) &&
             dbus_message_iter_close_container(&entry, &bytes);
        // The close stands before `&& ok`, so it runs even when an append inside the picture
        // failed.
        ok = dbus_message_iter_close_container(&array, &entry) && ok;
        if (!ok)
            break;
    }
    return dbus_message_iter_close_container(it, &array) && ok;
}

// One {sv} entry of a dictionary, the value a basic of `type`.
template <class T>
bool appendEntry(DBusMessageIter* dict, const char* key, int type, const char* signature, T value) {
    // T must have exactly the size libdbus reads for `type`. That is why callers pass dbus_bool_t,
    // which is four bytes, and not bool; for a string T is a char pointer and &value the address
    // libdbus expects. The variant is closed before the entry that contains it.
    DBusMessageIter entry, v;
    return dbus_message_iter_open_container(dict, DBUS_TYPE_DICT_ENTRY, nullptr, &entry) &&
           dbus_message_iter_append_basic(&entry, DBUS_TYPE_STRING, &key) &&
           dbus_message_iter_open_container(&entry, DBUS_TYPE_VARIANT, signature, &v) &&
           dbus_message_iter_append_basic(&v, type, &value) &&
           dbus_message_iter_close_container(&entry, &v) && dbus_message_iter_close_container(dict, &entry);
}

bool appendStringEntry(DBusMessageIter* dict, const char* key, const std::string& value) {
    // Must live until appendEntry() returns, which is handed just a pointer into it.
    const std::string valid = utf8(value);
    return appendEntry(dict, key, DBUS_TYPE_STRING, "s", valid.c_str());
}

// A menu entry's properties (a{sv}); the root's without an entry. Underscores mark mnemonics in a
// label: doubled to stay text.
bool appendMenuProperties(DBusMessageIter* it, const StatusNotifierItem::MenuEntry* entry) {
    DBusMessageIter dict;
    if (!dbus_message_iter_open_container(it, DBUS_TYPE_ARRAY, "{sv}", &dict))
        return false;
    bool ok = true;
    // No entry means the root: this property tells the host that it has children to show.
    if (entry == nullptr) {
        ok = appendStringEntry(&dict, "children-display", "submenu");
    } else if (entry->separator) {
        ok = appendStringEntry(&dict, "type", "separator");
    } else {
        std::string label;
        // "save_as" goes out as "save__as" and is displayed with one underscore.
        for (const char c : entry->label)
            label += c == '_' ? std::string("__") : std::string(1, c);
        ok =
            appendStringEntry(&dict, "label", label) &&
            appendEntry(&dict, "enabled", DBUS_TYPE_BOOLEAN, "b", dbus_bool_t(entry->enabled ? TRUE : FALSE));
        // A negative value means an entry without a check mark. 0 still sends the toggle type, so
        // the host can draw an unchecked box.
        if (ok && entry->checked >= 0) {
            ok = appendStringEntry(&dict, "toggle-type", "checkmark") &&
                 appendEntry(&dict, "toggle-state", DBUS_TYPE_INT32, "i", dbus_int32_t(entry->checked));
        }
    }
    return dbus_message_iter_close_container(it, &dict) && ok;
}

// (ia{sv}av): an entry, or the root (id 0) with `children` inside.
bool appendLayout(DBusMessageIter* it, int id, const StatusNotifierItem::MenuEntry* entry,
                  const std::vector<StatusNotifierItem::MenuEntry>* children) {
    // Calls itself once per child with no children of its own, so the menu is one level deep and
    // each entry ends in an empty array.
    DBusMessageIter s, array;
    const dbus_int32_t i = id;
    bool ok = dbus_message_iter_open_container(it, DBUS_TYPE_STRUCT, nullptr, &s) &&
              dbus_message_iter_append_basic(&s, DBUS_TYPE_INT32, &i) && appendMenuProperties(&s, entry) &&
              dbus_message_iter_open_container(&s, DBUS_TYPE_ARRAY, "v", &array);
    if (!ok)
        return false;
    if (children != nullptr) {
        for (const auto& child : *children) {
            DBusMessageIter v;
            // After a failure the remaining children are skipped, while the containers opened
            // above are still closed below.
            ok = ok && dbus_message_iter_open_container(&array, DBUS_TYPE_VARIANT, "(ia{sv}av)", &v) &&
                 appendLayout(&v, child.id, &child, nullptr) && dbus_message_iter_close_container(&array, &v);
        }
    }
    return dbus_message_iter_close_container(&s, &array) && dbus_message_iter_close_container(it, &s) && ok;
}

// An empty array of 32-bit integers.
void appendNoIds(DBusMessageIter* it) {
    // Used in replies whose signature demands an id list even when there is nothing to list.
    DBusMessageIter none;
    dbus_message_iter_open_container(it, DBUS_TYPE_ARRAY, "i", &none);
    dbus_message_iter_close_container(it, &none);
}

} // namespace

// The environment's own address wins. When it is unset or empty, a socket named "bus" in the
// runtime directory is used: /run/user/1000 gives "unix:path=/run/user/1000/bus". An empty result
// means no bus was found, which connect() reports as a failure.
std::string sessionBusAddress(const EnvLookup& env) {
    if (auto address = env("DBUS_SESSION_BUS_ADDRESS"); address && !address->empty())
        return *address;
    if (auto runtime = absolutePathFromEnv(env, "XDG_RUNTIME_DIR")) {
        const auto socket = *runtime / "bus";
        struct stat st {};
        // A plain file or directory of that name does not count.
        if (::stat(socket.c_str(), &st) == 0 && S_ISSOCK(st.st_mode))
            return "unix:path=" + socket.string();
    }
    return {};
}

// The item's state and its message handling. libdbus holds the address of this object as the
// filter's data, so it has to stay in place for as long as the filter is installed.
struct StatusNotifierItem::Impl {
    DBusConnection* connection = nullptr;
    std::string name;
    std::string id;
    std::string title;
    std::vector<Pixmap> icon;
    std::string tipTitle;
    std::string tipText;
    ItemStatus status = ItemStatus::Active;
    // Remains Unknown until dispatch() has handled an answer or a signal that settles it.
    Host host = Host::Unknown;
    bool registered = false;
    // Serial of the registration that awaits its answer, 0 when none does. A new announcement
    // overwrites it, so a late answer to an older one is ignored; hostSerial works the same way.
    dbus_uint32_t registerSerial = 0;
    dbus_uint32_t hostSerial = 0;
    Events* events = nullptr; // set during dispatch()
    // Empty when no menu is exported. Called from inside dispatch() when a host asks, so its
    // result is as fresh as the question.
    std::function<std::vector<MenuEntry>()> menu;
    // Clicks are looked up here and not in a new menu() result, so an id means the entry that was
    // handed out.
    std::vector<MenuEntry> served; // the entries the host last read
    // Sent with each layout and raised when aboutToShow() finds other entries, so that a host can
    // tell an old layout from a new one.
    dbus_uint32_t revision = 1;

    ~Impl() {
        if (connection == nullptr)
            return;
        dbus_connection_remove_filter(connection, &Impl::filter, this);
        dbus_connection_close(connection);
        dbus_connection_unref(connection);
    }

    // The result matters for method calls: HANDLED keeps libdbus from answering with an error of
    // its own.
    static DBusHandlerResult filter(DBusConnection*, DBusMessage* message, void* data) {
        return static_cast<Impl*>(data)->handle(message);
    }

    // Flags real changes only. Without a running dispatch() there are no Events to flag, but the
    // new state is stored all the same.
    void setHost(Host h) {
        if (h == host)
            return;
        host = h;
        if (events)
            events->hostChanged = true;
    }

    // Takes over the caller's reference, so the message must not be used afterwards. Null is
    // accepted, which lets callers pass on a message that could not be made.
    void send(DBusMessage* message, dbus_uint32_t* serial = nullptr) {
        if (message == nullptr)
            return;
        dbus_connection_send(connection, message, serial);
        dbus_message_unref(message);
        // Writes the queue out now; otherwise the message could wait until the next dispatch().
        dbus_connection_flush(connection);
    }

    // Tells the watcher about the item and asks whether a host shows items; both answers come
    // through dispatch().
    void announce() {
        // Nothing waits for the watcher here. The serial is kept and takeAnswer() recognises the
        // answer by it, so a slow watcher does not hold up the caller.
        DBusMessage* call = dbus_message_new_method_call(kWatcherName, kWatcherPath, kWatcherInterface,
                                                         "RegisterStatusNotifierItem");
        if (call == nullptr)
            return;
        const char* n = name.c_str();
        dbus_message_append_args(call, DBUS_TYPE_STRING, &n, DBUS_TYPE_INVALID);
        send(call, &registerSerial);
        askHost();
    }

    void askHost() {
        // Reads one property of the watcher with a Get call; hostFlag() unpacks the answer.
        DBusMessage* call = dbus_message_new_method_call(kWatcherName, kWatcherPath, kProperties, "Get");
        if (call == nullptr)
            return;
        const char* iface = kWatcherInterface;
        const char* property = "IsStatusNotifierHostRegistered";
        dbus_message_append_args(call, DBUS_TYPE_STRING, &iface, DBUS_TYPE_STRING, &property,
                                 DBUS_TYPE_INVALID);
        send(call, &hostSerial);
    }

    void signal(const char* member, const char* argument = nullptr) {
        // Sent without a destination: the bus delivers it to whoever has subscribed.
        DBusMessage* s = dbus_message_new_signal(kObjectPath, kInterface, member);
        if (s == nullptr)
            return;
        if (argument != nullptr)
            dbus_message_append_args(s, DBUS_TYPE_STRING, &argument, DBUS_TYPE_INVALID);
        send(s);
    }

    DBusHandlerResult handle(DBusMessage* message) {
        switch (dbus_message_get_type(message)) {
        case DBUS_MESSAGE_TYPE_METHOD_RETURN:
        case DBUS_MESSAGE_TYPE_ERROR:
            // Answers and signals are looked at but not consumed; only a method call may end as
            // handled.
            takeAnswer(message);
            return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
        case DBUS_MESSAGE_TYPE_SIGNAL:
            takeSignal(message);
            return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
        case DBUS_MESSAGE_TYPE_METHOD_CALL:
            return answerCall(message);
        default:
            return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
        }
    }

    void takeAnswer(DBusMessage* message) {
        const dbus_uint32_t serial = dbus_message_get_reply_serial(message);
        const bool error = dbus_message_get_type(message) == DBUS_MESSAGE_TYPE_ERROR;
        // Serials that are not in use hold 0, so an answer with serial 0 must not match them.
        if (serial != 0 && serial == registerSerial) {
            registerSerial = 0;
            registered = !error;
            // No watcher: no host either (whatever the other answer says, it comes to the same).
            if (error)
                setHost(Host::Absent);
            return;
        }
        if (serial != 0 && serial == hostSerial) {
            hostSerial = 0;
            // An error, a missing value or a value of another type all count as no host.
            setHost(!error && hostFlag(message) ? Host::Present : Host::Absent);
        }
    }

    static bool hostFlag(DBusMessage* message) {
        DBusMessageIter it, variant;
        // Get wraps the value in a variant. Both types are checked before the value is read,
        // because libdbus neither converts nor checks it on reading and would write whatever is
        // there into `flag`.
        if (!dbus_message_iter_init(message, &it) || dbus_message_iter_get_arg_type(&it) != DBUS_TYPE_VARIANT)
            return false;
        dbus_message_iter_recurse(&it, &variant);
        if (dbus_message_iter_get_arg_type(&variant) != DBUS_TYPE_BOOLEAN)
            return false;
        dbus_bool_t flag = FALSE;
        dbus_message_iter_get_basic(&variant, &flag);
        return flag != FALSE;
    }

    void takeSignal(DBusMessage* message) {
        // The bus reports each change of the watcher's name with the old and the new owner; an
        // empty new owner means the name is free.
        if (dbus_message_is_signal(message, kBusName, "NameOwnerChanged")) {
            const char* owned = nullptr;
            const char* before = nullptr;
            const char* after = nullptr;
            if (!dbus_message_get_args(message, nullptr, DBUS_TYPE_STRING, &owned, DBUS_TYPE_STRING, &before,
                                       DBUS_TYPE_STRING, &after, DBUS_TYPE_INVALID) ||
                std::string(owned) != kWatcherName)
                return;
            // The registration was with the former owner, so it is void even when another watcher
            // takes over at once.
            registered = false;
            if (after[0] == '\0') {
                setHost(Host::Absent);
            } else {
                announce(); // a new watcher knows nothing of us
            }
            return;
        }
        if (dbus_message_is_signal(message, kWatcherInterface, "StatusNotifierHostRegistered")) {
            setHost(Host::Present);
        } else if (dbus_message_is_signal(message, kWatcherInterface, "StatusNotifierHostUnregistered")) {
            askHost(); // another host may still be there
        }
    }

    DBusHandlerResult answerCall(DBusMessage* call) {
        const char* path = dbus_message_get_path(call);
        // Answered only while a menu is set; otherwise the path is treated like an unknown one and
        // falls through the next check.
        if (path != nullptr && menu && std::string(path) == kMenuPath)
            return answerMenu(call);
        if (path == nullptr || std::string(path) != kObjectPath)
            return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
        // The interface is optional in a D-Bus call. Without one, the item's own methods and
        // Introspect are recognised by member name alone, while property calls must name their
        // interface.
        const char* iface = dbus_message_get_interface(call);
        const std::string interface = iface ? iface : "";
        const std::string member = dbus_message_get_member(call);
        if (interface.empty() || interface == kInterface) {
            // A secondary activation is reported just like a primary one; ContextMenu goes to its
            // own list.
            if (member == "Activate" || member == "SecondaryActivate" || member == "ContextMenu")
                return click(call, member == "ContextMenu");
            // Acknowledged so that the host gets no error, but not reported.
            if (member == "Scroll")
                return reply(dbus_message_new_method_return(call));
        }
        if (interface == kProperties && member == "Get")
            return getProperty(call);
        if (interface == kProperties && member == "GetAll")
            return reply(allProperties(call));
        if (interface == kProperties && member == "Set")
            return reply(dbus_message_new_error(call, DBUS_ERROR_PROPERTY_READ_ONLY, "read-only"));
        if ((interface.empty() || interface == kIntrospectable) && member == "Introspect") {
            DBusMessage* r = dbus_message_new_method_return(call);
            const char* xml = kIntrospection;
            if (r)
                dbus_message_append_args(r, DBUS_TYPE_STRING, &xml, DBUS_TYPE_INVALID);
            return reply(r);
        }
        // libdbus then answers the caller with an error for an unknown method.
        return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
    }

    DBusHandlerResult reply(DBusMessage* r) {
        // Asks libdbus to keep the call and try it again later, since a caller would otherwise
        // wait for an answer that never comes.
        if (r == nullptr)
            return DBUS_HANDLER_RESULT_NEED_MEMORY;
        send(r);
        return DBUS_HANDLER_RESULT_HANDLED;
    }

    // The parameter `menu` hides the member of the same name: here it says whether the host asked
    // for the context menu.
    DBusHandlerResult click(DBusMessage* call, bool menu) {
        dbus_int32_t x = 0, y = 0;
        if (!dbus_message_get_args(call, nullptr, DBUS_TYPE_INT32, &x, DBUS_TYPE_INT32, &y,
                                   DBUS_TYPE_INVALID))
            return reply(dbus_message_new_error(call, DBUS_ERROR_INVALID_ARGS, "expected (ii)"));
        // Each click is appended with its position, so several clicks within one dispatch() are
        // kept in order.
        if (events)
            (menu ? events->menuRequested : events->activated).push_back({x, y});
        return reply(dbus_message_new_method_return(call));
    }

    // The names GetAll reports. Each one must be known to appendProperty(), or its dictionary
    // entry would carry a placeholder text.
    std::vector<std::string> propertyNames() const {
        std::vector<std::string> names = {"Category",
                                          "Id",
                                          "Title",
                                          "Status",
                                          "WindowId",
                                          "IconName",
                                          "IconPixmap",
                                          "OverlayIconName",
                                          "OverlayIconPixmap",
                                          "AttentionIconName",
                                          "AttentionIconPixmap",
                                          "AttentionMovieName",
                                          "ToolTip",
                                          "ItemIsMenu"};
        if (menu)
            names.push_back("Menu");
        return names;
    }

    // Appends property `property` as a variant; false when there is no such property.
    bool appendProperty(DBusMessageIter* it, const std::string& property) {
        // Refused before the variant is opened, so nothing has been written yet.
        if (property == "Menu" && !menu)
            return false;
        // A variant's signature is fixed when it is opened, so the type is chosen from the name
        // before the value is written. All names containing "Pixmap" share the picture type; names
        // not singled out here are texts.
        const char* signature = property == "WindowId"                         ? "i"
                                : property == "Menu"                           ? "o"
                                : property == "ItemIsMenu"                     ? "b"
                                : property == "ToolTip"                        ? "(sa(iiay)ss)"
                                : property.find("Pixmap") != std::string::npos ? "a(iiay)"
                                                                               : "s";
        bool known = true;
        DBusMessageIter v;
        if (!dbus_message_iter_open_container(it, DBUS_TYPE_VARIANT, signature, &v))
            return false;
        bool ok = true;
        if (property == "Category") {
            ok = appendString(&v, "ApplicationStatus");
        } else if (property == "Id") {
            ok = appendString(&v, id);
        } else if (property == "Title") {
            ok = appendString(&v, title);
        } else if (property == "Status") {
            ok = appendString(&v, statusText(status));
        } else if (property == "WindowId") {
            // The item belongs to no window.
            const dbus_int32_t none = 0;
            ok = dbus_message_iter_append_basic(&v, DBUS_TYPE_INT32, &none);
        } else if (property == "Menu" && menu) {
            const char* path = kMenuPath;
            ok = dbus_message_iter_append_basic(&v, DBUS_TYPE_OBJECT_PATH, &path);
        } else if (property == "ItemIsMenu") {
            // Tells the host that a click should come as Activate instead of opening the menu
            // straight away.
            const dbus_bool_t no = FALSE;
            ok = dbus_message_iter_append_basic(&v, DBUS_TYPE_BOOLEAN, &no);
        } else if (property == "IconPixmap" || property == "AttentionIconPixmap") {
            // The normal and the attention state show the same pictures, which is why setIcon()
            // signals both.
            ok = appendPixmaps(&v, icon);
        } else if (property == "OverlayIconPixmap") {
            ok = appendPixmaps(&v, {});
        } else if (property == "ToolTip") {
            // The fields are icon name, icon pictures, title and text. The first two are left
            // empty, but the struct needs all four.
            DBusMessageIter s;
            ok = dbus_message_iter_open_container(&v, DBUS_TYPE_STRUCT, nullptr, &s) &&
                 appendString(&s, "") && appendPixmaps(&s, {}) && appendString(&s, tipTitle) &&
                 appendString(&s, tipText) && dbus_message_iter_close_container(&v, &s);
        } else if (property == "IconName" || property == "OverlayIconName" ||
                   property == "AttentionIconName" || property == "AttentionMovieName") {
            ok = appendString(&v, ""); // the pictures are ours: a themed icon would hide the looks
        } else {
            // An empty text keeps the variant well formed; the false result then makes
            // getProperty() throw the reply away.
            known = false;
            ok = appendString(&v, "");
        }
        dbus_message_iter_close_container(it, &v);
        return known && ok;
    }

    // ---- the exported menu (com.canonical.dbusmenu) ----

    const MenuEntry* servedEntry(int id) const {
        // The result points into `served` and is good only until that list is replaced. An id that
        // was not handed out gives null.
        for (const auto& e : served) {
            if (e.id == id)
                return &e;
        }
        return nullptr;
    }

    DBusHandlerResult answerMenu(DBusMessage* call) {
        const char* iface = dbus_message_get_interface(call);
        const std::string interface = iface ? iface : "";
        const std::string member = dbus_message_get_member(call);
        // Introspect comes first because it is also accepted without an interface, before the
        // menu's own members are tried.
        if ((interface.empty() || interface == kIntrospectable) && member == "Introspect") {
            DBusMessage* r = dbus_message_new_method_return(call);
            const char* xml = kMenuIntrospection;
            if (r)
                dbus_message_append_args(r, DBUS_TYPE_STRING, &xml, DBUS_TYPE_INVALID);
            return reply(r);
        }
        if (interface == kProperties && (member == "Get" || member == "GetAll"))
            return reply(menuProperties(call, member == "GetAll"));
        // A call without an interface goes on and is matched by its member name.
        if (!interface.empty() && interface != kMenuInterface)
            return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
        if (member == "GetLayout")
            return reply(layout(call));
        if (member == "GetGroupProperties")
            return reply(groupProperties(call));
        if (member == "Event" || member == "EventGroup")
            return reply(takeEvents(call, member == "EventGroup"));
        if (member == "AboutToShow" || member == "AboutToShowGroup")
            return reply(aboutToShow(call, member == "AboutToShowGroup"));
        return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
    }

    void chosen(int id, const char* event) {
        // An id that is no longer served, a separator, a disabled entry or an event other than
        // "clicked" leaves no trace. The check is needed even for disabled entries, since the host
        // decides what it sends.
        const MenuEntry* entry = servedEntry(id);
        if (event != nullptr && std::string(event) == "clicked" && entry != nullptr && !entry->separator &&
            entry->enabled && events != nullptr)
            events->menuChosen.push_back(id);
    }

    // Event (i id, s event, v data, u time) or EventGroup (a(isvu)): a "clicked" chooses the entry.
    DBusMessage* takeEvents(DBusMessage* call, bool group) {
        DBusMessageIter it;
        if (dbus_message_iter_init(call, &it)) {
            // Reads the id and the event name and leaves the data and time behind them unread. An
            // event without a leading integer is dropped; one without a name reaches chosen() as
            // null and is ignored there.
            auto one = [&](DBusMessageIter* e) {
                dbus_int32_t id = 0;
                const char* event = nullptr;
                if (dbus_message_iter_get_arg_type(e) != DBUS_TYPE_INT32)
                    return;
                dbus_message_iter_get_basic(e, &id);
                dbus_message_iter_next(e);
                if (dbus_message_iter_get_arg_type(e) == DBUS_TYPE_STRING)
                    dbus_message_iter_get_basic(e, &event);
                chosen(id, event);
            };
            if (!group) {
                one(&it);
            } else if (dbus_message_iter_get_arg_type(&it) == DBUS_TYPE_ARRAY) {
                DBusMessageIter array;
                dbus_message_iter_recurse(&it, &array);
                // The type turns invalid at the end of the array, which ends the loop.
                while (dbus_message_iter_get_arg_type(&array) == DBUS_TYPE_STRUCT) {
                    DBusMessageIter e;
                    dbus_message_iter_recurse(&array, &e);
                    one(&e);
                    dbus_message_iter_next(&array);
                }
            }
        }
        DBusMessage* r = dbus_message_new_method_return(call);
        // Only the group form returns a value, a list of ids; Event is answered with an empty
        // reply.
        if (r != nullptr && group) {
            DBusMessageIter out;
            dbus_message_iter_init_append(r, &out);
            appendNoIds(&out);
        }
        return r;
    }

    // The entries may have changed since the host last read them: then it is told to read them again.
    DBusMessage* aboutToShow(DBusMessage* call, bool group) {
        // answerCall() lets a call through only while a menu is set, so the function can be called
        // here without a check.
        auto now = menu();
        // Before the first read `served` is empty, so any menu with entries counts as changed.
        const dbus_bool_t changed = now != served ? TRUE : FALSE;
        if (changed) {
            served = std::move(now);
            ++revision;
            DBusMessage* s = dbus_message_new_signal(kMenuPath, kMenuInterface, "LayoutUpdated");
            // Parent 0 is the root: the host is asked to read the whole menu again, whichever
            // entry changed.
            const dbus_int32_t root = 0;
            if (s)
                dbus_message_append_args(s, DBUS_TYPE_UINT32, &revision, DBUS_TYPE_INT32, &root,
                                         DBUS_TYPE_INVALID);
            // Goes out before the reply is built, so the host hears of the new revision first.
            send(s);
        }
        DBusMessage* r = dbus_message_new_method_return(call);
        if (r == nullptr)
            return nullptr;
        if (!group) {
            dbus_message_append_args(r, DBUS_TYPE_BOOLEAN, &changed, DBUS_TYPE_INVALID);
            return r;
        }
        // The group form returns two lists: the ids to read again, which is the root or nothing,
        // and an empty second one.
        DBusMessageIter out, updates;
        dbus_message_iter_init_append(r, &out);
        dbus_message_iter_open_container(&out, DBUS_TYPE_ARRAY, "i", &updates);
        const dbus_int32_t root = 0;
        if (changed)
            dbus_message_iter_append_basic(&updates, DBUS_TYPE_INT32, &root);
        dbus_message_iter_close_container(&out, &updates);
        appendNoIds(&out);
        return r;
    }

    DBusMessage* layout(DBusMessage* call) {
        // These defaults ask for the whole menu and hold when the call carries no usable numbers.
        // The list of wanted property names is not read; entries are sent with all they have.
        dbus_int32_t parent = 0, depth = -1;
        DBusMessageIter it;
        if (dbus_message_iter_init(call, &it) && dbus_message_iter_get_arg_type(&it) == DBUS_TYPE_INT32) {
            dbus_message_iter_get_basic(&it, &parent);
            dbus_message_iter_next(&it);
            if (dbus_message_iter_get_arg_type(&it) == DBUS_TYPE_INT32)
                dbus_message_iter_get_basic(&it, &depth);
        }
        // Only a read from the root fetches fresh entries. A read of a single entry is answered
        // from the list the host already has, so its ids keep their meaning.
        if (parent == 0)
            served = menu();
        const MenuEntry* entry = parent == 0 ? nullptr : servedEntry(parent);
        if (parent != 0 && entry == nullptr)
            return dbus_message_new_error(call, DBUS_ERROR_INVALID_ARGS, "no such menu entry");
        DBusMessage* r = dbus_message_new_method_return(call);
        if (r == nullptr)
            return nullptr;
        DBusMessageIter out;
        dbus_message_iter_init_append(r, &out);
        dbus_message_iter_append_basic(&out, DBUS_TYPE_UINT32, &revision);
        // Depth 0 asks for the root alone; -1 or a positive depth brings the entries too. A single
        // entry has nothing below it.
        appendLayout(&out, parent, entry, parent == 0 && depth != 0 ? &served : nullptr);
        return r;
    }

    DBusMessage* groupProperties(DBusMessage* call) {
        std::vector<int> ids;
        DBusMessageIter it, array;
        if (dbus_message_iter_init(call, &it) && dbus_message_iter_get_arg_type(&it) == DBUS_TYPE_ARRAY) {
            dbus_message_iter_recurse(&it, &array);
            while (dbus_message_iter_get_arg_type(&array) == DBUS_TYPE_INT32) {
                dbus_int32_t id = 0;
                dbus_message_iter_get_basic(&array, &id);
                ids.push_back(id);
                dbus_message_iter_next(&array);
            }
        }
        // A host may ask for properties before it has read a layout; the entries are fetched then.
        if (served.empty())
            served = menu();
        DBusMessage* r = dbus_message_new_method_return(call);
        if (r == nullptr)
            return nullptr;
        DBusMessageIter out, list;
        dbus_message_iter_init_append(r, &out);
        dbus_message_iter_open_container(&out, DBUS_TYPE_ARRAY, "(ia{sv})", &list);
        for (const int id : ids) {
            const MenuEntry* entry = servedEntry(id);
            // Id 0 stands for the root and goes on with a null entry, which appendMenuProperties()
            // understands. Other ids that are not served are left out of the answer.
            if (id != 0 && entry == nullptr)
                continue;
            DBusMessageIter s;
            const dbus_int32_t i = id;
            dbus_message_iter_open_container(&list, DBUS_TYPE_STRUCT, nullptr, &s);
            dbus_message_iter_append_basic(&s, DBUS_TYPE_INT32, &i);
            appendMenuProperties(&s, entry);
            dbus_message_iter_close_container(&list, &s);
        }
        dbus_message_iter_close_container(&out, &list);
        return r;
    }

    // The menu object's own properties: Version 3, left to right, "normal", no theme path.
    static bool appendMenuProperty(DBusMessageIter* into, const std::string& name) {
        // An unknown name returns false with nothing written, so the caller can still turn to an
        // error.
        DBusMessageIter v;
        if (name == "Version") {
            const dbus_uint32_t version = 3;
            return dbus_message_iter_open_container(into, DBUS_TYPE_VARIANT, "u", &v) &&
                   dbus_message_iter_append_basic(&v, DBUS_TYPE_UINT32, &version) &&
                   dbus_message_iter_close_container(into, &v);
        }
        if (name == "TextDirection" || name == "Status") {
            return dbus_message_iter_open_container(into, DBUS_TYPE_VARIANT, "s", &v) &&
                   appendString(&v, name == "Status" ? "normal" : "ltr") &&
                   dbus_message_iter_close_container(into, &v);
        }
        if (name == "IconThemePath") {
            DBusMessageIter none;
            return dbus_message_iter_open_container(into, DBUS_TYPE_VARIANT, "as", &v) &&
                   dbus_message_iter_open_container(&v, DBUS_TYPE_ARRAY, "s", &none) &&
                   dbus_message_iter_close_container(&v, &none) &&
                   dbus_message_iter_close_container(into, &v);
        }
        return false;
    }

    DBusMessage* menuProperties(DBusMessage* call, bool all) {
        const char* iface = nullptr;
        const char* property = nullptr;
        // If the arguments do not fit, `property` stays null and the call ends in the unknown
        // property error below.
        if (!all)
            dbus_message_get_args(call, nullptr, DBUS_TYPE_STRING, &iface, DBUS_TYPE_STRING, &property,
                                  DBUS_TYPE_INVALID);
        DBusMessage* r = dbus_message_new_method_return(call);
        if (r == nullptr)
            return nullptr;
        DBusMessageIter it;
        dbus_message_iter_init_append(r, &it);
        if (!all) {
            if (property == nullptr || !appendMenuProperty(&it, property)) {
                // The prepared reply is dropped in favour of an error; a call gets one answer
                // only.
                dbus_message_unref(r);
                return dbus_message_new_error(call, DBUS_ERROR_UNKNOWN_PROPERTY, property ? property : "");
            }
            return r;
        }
        DBusMessageIter dict;
        dbus_message_iter_open_container(&it, DBUS_TYPE_ARRAY, "{sv}", &dict);
        // These must be names appendMenuProperty() knows, or an entry would go out without its
        // value.
        for (const char* name : {"Version", "TextDirection", "Status", "IconThemePath"}) {
            DBusMessageIter entry;
            dbus_message_iter_open_container(&dict, DBUS_TYPE_DICT_ENTRY, nullptr, &entry);
            appendString(&entry, name);
            appendMenuProperty(&entry, name);
            dbus_message_iter_close_container(&dict, &entry);
        }
        dbus_message_iter_close_container(&it, &dict);
        return r;
    }

    DBusHandlerResult getProperty(DBusMessage* call) {
        const char* iface = nullptr;
        const char* property = nullptr;
        if (!dbus_message_get_args(call, nullptr, DBUS_TYPE_STRING, &iface, DBUS_TYPE_STRING, &property,
                                   DBUS_TYPE_INVALID))
            return reply(dbus_message_new_error(call, DBUS_ERROR_INVALID_ARGS, "expected (ss)"));
        DBusMessage* r = dbus_message_new_method_return(call);
        if (r == nullptr)
            return DBUS_HANDLER_RESULT_NEED_MEMORY;
        DBusMessageIter it;
        dbus_message_iter_init_append(r, &it);
        // Another interface is refused before anything is written. Either refusal discards the
        // reply and sends an error that names the property.
        if (std::string(iface) != kInterface || !appendProperty(&it, property)) {
            dbus_message_unref(r);
            return reply(dbus_message_new_error(call, DBUS_ERROR_UNKNOWN_PROPERTY, property));
        }
        return reply(r);
    }

    DBusMessage* allProperties(DBusMessage* call) {
        DBusMessage* r = dbus_message_new_method_return(call);
        if (r == nullptr)
            return nullptr;
        DBusMessageIter it, dict;
        dbus_message_iter_init_append(r, &it);
        dbus_message_iter_open_container(&it, DBUS_TYPE_ARRAY, "{sv}", &dict);
        const char* iface = nullptr;
        // A question about another interface gets an empty dictionary and not an error.
        const bool ours = dbus_message_get_args(call, nullptr, DBUS_TYPE_STRING, &iface, DBUS_TYPE_INVALID) &&
                          std::string(iface) == kInterface;
        for (const auto& property : ours ? propertyNames() : std::vector<std::string>{}) {
            DBusMessageIter entry;
            // A dictionary entry is a key followed by a variant, so the name is appended first and
            // appendProperty() adds the value.
            dbus_message_iter_open_container(&dict, DBUS_TYPE_DICT_ENTRY, nullptr, &entry);
            appendString(&entry, property);
            appendProperty(&entry, property);
            dbus_message_iter_close_container(&dict, &entry);
        }
        dbus_message_iter_close_container(&it, &dict);
        return r;
    }
};

StatusNotifierItem::StatusNotifierItem(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here, where Impl is complete: the unique_ptr has to be able to delete it.
StatusNotifierItem::~StatusNotifierItem() = default;

std::unique_ptr<StatusNotifierItem> StatusNotifierItem::connect(const std::string& address,
                                                                const std::string& id,
                                                                const std::string& title,
                                                                std::string* error) {
    auto fail = [&](const std::string& why) -> std::unique_ptr<StatusNotifierItem> {
        if (error)
            *error = why;
        return nullptr;
    };
    if (address.empty())
        return fail("no session bus");
    DBusError err;
    dbus_error_init(&err);
    auto impl = std::make_unique<Impl>();
    impl->connection = dbus_connection_open_private(address.c_str(), &err);
    if (impl->connection == nullptr || !dbus_bus_register(impl->connection, &err)) {
        // Copied before dbus_error_free() releases the message.
        const std::string why = err.message ? err.message : "the session bus refused the connection";
        dbus_error_free(&err);
        return fail(why);
    }
    // Losing the bus must not end the process; dispatch() reports it as `disconnected`.
    dbus_connection_set_exit_on_disconnect(impl->connection, FALSE);
    impl->id = id;
    impl->title = title;
    // One name per item: a closed connection's name is given back by the bus in its own time.
    static std::atomic<int> items{0};
    // In process 4242 the first item is "org.kde.StatusNotifierItem-4242-1" and the next ends in
    // "-2".
    impl->name = "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-" + std::to_string(++items);
    // Without this flag a taken name would put the item in a queue for it instead of failing at
    // once.
    const int owned =
        dbus_bus_request_name(impl->connection, impl->name.c_str(), DBUS_NAME_FLAG_DO_NOT_QUEUE, &err);
    // A name held by someone else sets no error text, hence the message made up here.
    if (owned != DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER) {
        const std::string why = err.message ? err.message : "the name " + impl->name + " is taken";
        dbus_error_free(&err);
        return fail(why);
    }
    // Rules without an error to wait for: the bus daemon takes them in order, before the calls below.
    const std::string watcherComes = std::string("type='signal',sender='") + kBusName + "',interface='" +
                                     kBusName + "',member='NameOwnerChanged',arg0='" + kWatcherName + "'";
    // Covers everything the watcher itself signals; takeSignal() picks out the two signals about
    // hosts.
    const std::string hostNews =
        std::string("type='signal',sender='") + kWatcherName + "',interface='" + kWatcherInterface + "'";
    dbus_bus_add_match(impl->connection, watcherComes.c_str(), nullptr);
    dbus_bus_add_match(impl->connection, hostNews.c_str(), nullptr);
    // Has to be in place before the first dispatch(), or the answers to the announcement would
    // pass unseen.
    dbus_connection_add_filter(impl->connection, &Impl::filter, impl.get(), nullptr);
    // Both calls are merely sent here: host() and registered() show their outcome after a later
    // dispatch().
    impl->announce();
    return std::unique_ptr<StatusNotifierItem>(new StatusNotifierItem(std::move(impl)));
}

int StatusNotifierItem::fd() const {
    int fd = -1;
    if (!dbus_connection_get_unix_fd(impl_->connection, &fd))
        return -1;
    return fd;
}

const std::string& StatusNotifierItem::busName() const {
    return impl_->name;
}

StatusNotifierItem::Host StatusNotifierItem::host() const {
    return impl_->host;
}

bool StatusNotifierItem::registered() const {
    return impl_->registered;
}

void StatusNotifierItem::setIcon(std::vector<Pixmap> sizes) {
    // Stored before the signals go out, because a host reacts to them by reading the property.
    // Pictures are not compared with the old ones, so each call signals.
    impl_->icon = std::move(sizes);
    impl_->signal("NewIcon");
    impl_->signal("NewAttentionIcon");
}

void StatusNotifierItem::setToolTip(const std::string& title, const std::string& text) {
    // Setting the same texts again sends nothing, so callers may repeat the call freely.
    if (title == impl_->tipTitle && text == impl_->tipText)
        return;
    impl_->tipTitle = title;
    impl_->tipText = text;
    impl_->signal("NewToolTip");
}

void StatusNotifierItem::setStatus(ItemStatus status) {
    if (status == impl_->status)
        return;
    impl_->status = status;
    // This signal carries the new value itself, so it must use the same words as the Status
    // property.
    impl_->signal("NewStatus", statusText(status));
}

void StatusNotifierItem::setMenu(std::function<std::vector<MenuEntry>()> entries) {
    // No signal is sent, so a host that has read the properties already does not learn of the
    // menu. An empty function withdraws the menu object.
    impl_->menu = std::move(entries);
}

StatusNotifierItem::Events StatusNotifierItem::dispatch() {
    // Collects what the handlers below find; Impl points at it for the length of this call only.
    Events events;
    impl_->events = &events;
    dbus_connection_read_write(impl_->connection, 0);
    // Each round hands one message to the filter. Messages already read do not make the descriptor
    // readable again, so the queue is emptied here.
    while (dbus_connection_dispatch(impl_->connection) == DBUS_DISPATCH_DATA_REMAINS) {
    }
    if (!dbus_connection_get_is_connected(impl_->connection)) {
        events.disconnected = true;
        // Done while `events` is still set, so the loss of the host is flagged in the same result.
        impl_->setHost(Host::Absent);
    }
    impl_->events = nullptr;
    return events;
}

} // namespace kestrelux::os
