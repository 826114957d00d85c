/*
 * Plays the tray's watcher on the session bus, so a test can see which items register and what
 * they signal. One private connection is served by a background thread, which answers calls in
 * State::handle() and fills lists that the getters copy under a lock. Reading an item, clicking it
 * and using its menu run as std::async tasks instead, each call on a short-lived connection
 * through callItem(), so the calling thread stays free until it asks the future. A test should
 * check ready() first, because the constructor reports a missing bus or a taken name only there.
 */
#include "tests/support/StatusNotifierHost.h"

#include <atomic>
#include <cstdlib>
#include <dbus/dbus.h>
#include <mutex>
#include <thread>

namespace kxtest {
namespace {

constexpr const char* kWatcher = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
// read() and click() use this fixed path whatever the item registered; the menu calls take their
// path from the caller.
constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kProperties = "org.freedesktop.DBus.Properties";
// The limit is per call, so readMenu(), which makes two, can take up to 40 seconds to finish.
constexpr int kCallTimeoutMs = 20000;

// Opens a private connection, which closeBus() may close without touching other libdbus users in
// the process. Returns null when the address is unset, or when connecting or registering fails.
DBusConnection* openBus() {
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (address == nullptr)
        return nullptr;
    DBusError err;
    dbus_error_init(&err);
    DBusConnection* c = dbus_connection_open_private(address, &err);
    // A connection opened by address has to register with the bus before it can exchange messages
    // through it. A private connection must also be closed before its last reference goes, hence
    // the close and unref pair.
    if (c != nullptr && !dbus_bus_register(c, &err)) {
        dbus_connection_close(c);
        dbus_connection_unref(c);
        c = nullptr;
    }
    dbus_error_free(&err);
    // With this off, losing the bus does not end the test process.
    if (c != nullptr)
        dbus_connection_set_exit_on_disconnect(c, FALSE);
    return c;
}

void closeBus(DBusConnection* c) {
    if (c == nullptr)
        return;
    dbus_connection_close(c);
    dbus_connection_unref(c);
}

// Reads an array of (width, height, bytes) structs. Any other type gives an empty list, and the
// iterator steps must follow the field order exactly.
std::vector<StatusNotifierHost::Pixmap> readPixmaps(DBusMessageIter* array) {
    std::vector<StatusNotifierHost::Pixmap> out;
    if (dbus_message_iter_get_arg_type(array) != DBUS_TYPE_ARRAY)
        return out;
    DBusMessageIter entries;
    dbus_message_iter_recurse(array, &entries);
    while (dbus_message_iter_get_arg_type(&entries) == DBUS_TYPE_STRUCT) {
        DBusMessageIter s, bytes;
        dbus_message_iter_recurse(&entries, &s);
        StatusNotifierHost::Pixmap p;
        dbus_int32_t w = 0, h = 0;
        dbus_message_iter_get_basic(&s, &w);
        dbus_message_iter_next(&s);
        dbus_message_iter_get_basic(&s, &h);
        dbus_message_iter_next(&s);
        dbus_message_iter_recurse(&s, &bytes);
        const unsigned char* data = nullptr;
        int n = 0;
        dbus_message_iter_get_fixed_array(&bytes, &data, &n);
        p.width = w;
        p.height = h;
        // Four bytes, alpha first, make one pixel whatever the host's byte order: ff 10 20 30
        // becomes 0xff102030. An incomplete last group is dropped, so 10 bytes give 2 pixels. The
        // pixel count follows from the bytes, not from width and height.
        for (int i = 0; i + 3 < n; i += 4) {
            p.argb.push_back(uint32_t(data[i]) << 24 | uint32_t(data[i + 1]) << 16 |
                             uint32_t(data[i + 2]) << 8 | uint32_t(data[i + 3]));
        }
        out.push_back(std::move(p));
        dbus_message_iter_next(&entries);
    }
    return out;
}

// The type is checked first because dbus_message_iter_get_basic writes whatever type is there into
// the pointer. Object paths are a type of their own and come back empty here, which is why
// readProperty() handles "Menu" separately.
std::string readString(DBusMessageIter* it) {
    if (dbus_message_iter_get_arg_type(it) != DBUS_TYPE_STRING)
        return {};
    const char* s = nullptr;
    dbus_message_iter_get_basic(it, &s);
    return s ? s : "";
}

// Stores one property in the matching field and ignores unknown names. A string property of the
// wrong type becomes empty, whereas a "Menu" or "ToolTip" of the wrong type leaves its fields as
// they were.
void readProperty(StatusNotifierHost::Item& item, const std::string& name, DBusMessageIter* value) {
    if (name == "Id")
        item.id = readString(value);
    else if (name == "Title")
        item.title = readString(value);
    else if (name == "Category")
        item.category = readString(value);
    else if (name == "Status")
        item.status = readString(value);
    else if (name == "IconName")
        item.iconName = readString(value);
    else if (name == "IconPixmap")
        item.icon = readPixmaps(value);
    else if (name == "AttentionIconPixmap")
        item.attentionIcon = readPixmaps(value);
    else if (name == "Menu" && dbus_message_iter_get_arg_type(value) == DBUS_TYPE_OBJECT_PATH) {
        const char* path = nullptr;
        dbus_message_iter_get_basic(value, &path);
        item.menuPath = path ? path : "";
    } else if (name == "ToolTip" && dbus_message_iter_get_arg_type(value) == DBUS_TYPE_STRUCT) {
        DBusMessageIter s;
        dbus_message_iter_recurse(value, &s);
        dbus_message_iter_next(&s); // icon name
        dbus_message_iter_next(&s); // icon pixmaps
        item.toolTipTitle = readString(&s);
        dbus_message_iter_next(&s);
        item.toolTipText = readString(&s);
    }
}

// A call on a connection of its own, waited for; the reply (null with *error on failure).
DBusMessage* callItem(DBusMessage* call, std::string* error) {
    // Takes over the caller's reference to the call and releases it on both paths. The separate
    // connection keeps this blocking wait away from the watcher's connection, whose thread has to
    // go on answering the item meanwhile.
    DBusConnection* c = openBus();
    if (c == nullptr) {
        *error = "no bus";
        dbus_message_unref(call);
        return nullptr;
    }
    DBusError err;
    dbus_error_init(&err);
    // An error reply also comes back as null, with its name in err, so a refusal and a timeout
    // reach the caller the same way.
    DBusMessage* reply = dbus_connection_send_with_reply_and_block(c, call, kCallTimeoutMs, &err);
    // The error is written only on failure, so text from an earlier call stays in place. The name
    // is copied before dbus_error_free releases it.
    if (reply == nullptr)
        *error = err.name ? err.name : "no reply";
    dbus_error_free(&err);
    dbus_message_unref(call);
    closeBus(c);
    return reply;
}

} // namespace

// Shared by the test's threads and the dispatch thread. The mutex guards hostRegistered, items and
// signals; stop is atomic; connection and ready are set before the thread starts and not changed
// afterwards. The filter and the thread hold a plain pointer to this object, so both must be gone
// before it is.
struct StatusNotifierHost::State {
    DBusConnection* connection = nullptr;
    std::thread thread;
    std::atomic<bool> stop{false};
    bool ready = false;
    mutable std::mutex lock;
    bool hostRegistered = true;
    std::vector<std::string> items;
    std::vector<std::string> signals;

    static DBusHandlerResult filter(DBusConnection*, DBusMessage* m, void* data) {
        return static_cast<State*>(data)->handle(m);
    }

    // Runs on the dispatch thread for each incoming message. Returning NOT_YET_HANDLED leaves a
    // message to libdbus, which answers an unhandled method call with an error, so the caller does
    // not wait for its timeout.
    DBusHandlerResult handle(DBusMessage* m) {
        if (dbus_message_get_type(m) == DBUS_MESSAGE_TYPE_SIGNAL) {
            const char* iface = dbus_message_get_interface(m);
            if (iface != nullptr && std::string(iface) == kItemInterface) {
                std::string entry = dbus_message_get_member(m);
                const char* status = nullptr;
                // The new status is part of the entry: a NewStatus signal carrying "Active" is
                // logged as "NewStatus:Active". Other signals are logged by member name alone.
                if (entry == "NewStatus" &&
                    dbus_message_get_args(m, nullptr, DBUS_TYPE_STRING, &status, DBUS_TYPE_INVALID))
                    entry += std::string(":") + status;
                std::lock_guard g(lock);
                signals.push_back(entry);
            }
            return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
        }
        // Calls are chosen by path and member; the interface is not compared, so the watcher's own
        // methods and the property interface's Get share the branches below.
        if (dbus_message_get_type(m) != DBUS_MESSAGE_TYPE_METHOD_CALL ||
            dbus_message_get_path(m) == nullptr || std::string(dbus_message_get_path(m)) != kWatcherPath)
            return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
        const std::string member = dbus_message_get_member(m);
        DBusMessage* reply = nullptr;
        if (member == "RegisterStatusNotifierItem") {
            const char* service = nullptr;
            if (!dbus_message_get_args(m, nullptr, DBUS_TYPE_STRING, &service, DBUS_TYPE_INVALID))
                return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
            {
                std::lock_guard g(lock);
                // The string is kept just as the item sent it, and a repeated registration adds a
                // second entry.
                items.push_back(service);
            }
            reply = dbus_message_new_method_return(m);
        } else if (member == "RegisterStatusNotifierHost") {
            reply = dbus_message_new_method_return(m);
        } else if (member == "Get") {
            const char* iface = nullptr;
            const char* property = nullptr;
            if (!dbus_message_get_args(m, nullptr, DBUS_TYPE_STRING, &iface, DBUS_TYPE_STRING, &property,
                                       DBUS_TYPE_INVALID))
                return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
            // The interface argument is read only to reach the property name. Other properties get
            // an error reply instead of an invented value.
            if (std::string(property) != "IsStatusNotifierHostRegistered") {
                reply = dbus_message_new_error(m, DBUS_ERROR_UNKNOWN_PROPERTY, property);
            } else {
                reply = dbus_message_new_method_return(m);
                DBusMessageIter it, v;
                dbus_message_iter_init_append(reply, &it);
                dbus_message_iter_open_container(&it, DBUS_TYPE_VARIANT, "b", &v);
                // D-Bus booleans are appended from a 32-bit dbus_bool_t, so a C++ bool cannot be
                // passed by address. The flag is copied under the lock because setHostRegistered()
                // may change it from another thread.
                dbus_bool_t on = FALSE;
                {
                    std::lock_guard g(lock);
                    on = hostRegistered ? TRUE : FALSE;
                }
                dbus_message_iter_append_basic(&v, DBUS_TYPE_BOOLEAN, &on);
                dbus_message_iter_close_container(&it, &v);
            }
        } else {
            return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
        }
        // Sending takes its own reference to the reply, so ours is released straight away.
        dbus_connection_send(connection, reply, nullptr);
        dbus_message_unref(reply);
        return DBUS_HANDLER_RESULT_HANDLED;
    }
};

StatusNotifierHost::StatusNotifierHost(bool hostRegistered) : state_(std::make_shared<State>()) {
    // Needed before the connection exists, since the dispatch thread and setHostRegistered() both
    // use it.
    dbus_threads_init_default();
    state_->hostRegistered = hostRegistered;
    state_->connection = openBus();
    if (state_->connection == nullptr)
        return;
    DBusError err;
    dbus_error_init(&err);
    // The bus delivers broadcast signals only to connections with a matching rule; without this
    // one the signal log would stay empty.
    const std::string rule = std::string("type='signal',interface='") + kItemInterface + "'";
    dbus_bus_add_match(state_->connection, rule.c_str(), &err);
    dbus_error_free(&err);
    // The filter goes in before the name is requested, so an item that registers as soon as the
    // name appears already finds a handler.
    dbus_connection_add_filter(state_->connection, &State::filter, state_.get(), nullptr);
    // Without queueing, a name held by another watcher is refused at once. Only primary ownership
    // makes the host ready; a bus error returns -1 and counts as not ready.
    const int owned = dbus_bus_request_name(state_->connection, kWatcher, DBUS_NAME_FLAG_DO_NOT_QUEUE, &err);
    dbus_error_free(&err);
    state_->ready = owned == DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER;
    // Each round waits at most 50 ms for traffic, which bounds how long the destructor waits for
    // an idle thread. The loop also ends when the connection is lost.
    state_->thread = std::thread([s = state_.get()] {
        while (!s->stop && dbus_connection_read_write_dispatch(s->connection, 50)) {
        }
    });
}

StatusNotifierHost::~StatusNotifierHost() {
    // The order matters: the thread is joined before the filter is removed and the connection
    // closed, because it uses both. Without a bus no thread was started, hence the joinable check.
    state_->stop = true;
    if (state_->thread.joinable())
        state_->thread.join();
    if (state_->connection != nullptr)
        dbus_connection_remove_filter(state_->connection, &State::filter, state_.get());
    closeBus(state_->connection);
}

bool StatusNotifierHost::ready() const {
    // Needs no lock, as only the constructor writes it, before the thread starts.
    return state_->ready;
}

void StatusNotifierHost::setHostRegistered(bool on) {
    {
        // The flag changes before the signal goes out, so an item that reads the property on
        // hearing the signal gets the new value.
        std::lock_guard g(state_->lock);
        state_->hostRegistered = on;
    }
    DBusMessage* s = dbus_message_new_signal(
        kWatcherPath, kWatcher, on ? "StatusNotifierHostRegistered" : "StatusNotifierHostUnregistered");
    dbus_connection_send(state_->connection, s, nullptr);
    // Writes the signal out from this thread instead of leaving it for the dispatch loop's next
    // round.
    dbus_connection_flush(state_->connection);
    dbus_message_unref(s);
}

std::vector<std::string> StatusNotifierHost::items() const {
    std::lock_guard g(state_->lock);
    return state_->items;
}

std::vector<std::string> StatusNotifierHost::itemSignals() const {
    std::lock_guard g(state_->lock);
    return state_->signals;
}

std::future<StatusNotifierHost::Item> StatusNotifierHost::read(const std::string& service) const {
    // Captures the name by value and not the host, so the task does not depend on the host's
    // lifetime. A future from std::async waits in its destructor, so dropping it unread blocks
    // until the call ends.
    return std::async(std::launch::async, [service] {
        Item item;
        DBusMessage* call = dbus_message_new_method_call(service.c_str(), kItemPath, kProperties, "GetAll");
        const char* iface = kItemInterface;
        dbus_message_append_args(call, DBUS_TYPE_STRING, &iface, DBUS_TYPE_INVALID);
        DBusMessage* reply = callItem(call, &item.error);
        // On failure the item comes back with answered left alone and the D-Bus error name in
        // error.
        if (reply == nullptr)
            return item;
        item.answered = true;
        DBusMessageIter it, dict;
        dbus_message_iter_init(reply, &it);
        dbus_message_iter_recurse(&it, &dict);
        // The reply is a dictionary of name to variant; the second recurse opens the variant, so
        // readProperty() sees the bare value.
        while (dbus_message_iter_get_arg_type(&dict) == DBUS_TYPE_DICT_ENTRY) {
            DBusMessageIter entry, value;
            dbus_message_iter_recurse(&dict, &entry);
            const std::string name = readString(&entry);
            dbus_message_iter_next(&entry);
            dbus_message_iter_recurse(&entry, &value);
            readProperty(item, name, &value);
            dbus_message_iter_next(&dict);
        }
        dbus_message_unref(reply);
        return item;
    });
}

std::future<std::string> StatusNotifierHost::click(const std::string& service, const std::string& method,
                                                   int x, int y) const {
    // The method is called with the two coordinates as 32-bit integers. An empty result means the
    // item replied; otherwise it is the error name, or "no bus".
    return std::async(std::launch::async, [service, method, x, y] {
        DBusMessage* call =
            dbus_message_new_method_call(service.c_str(), kItemPath, kItemInterface, method.c_str());
        dbus_int32_t px = x, py = y;
        dbus_message_append_args(call, DBUS_TYPE_INT32, &px, DBUS_TYPE_INT32, &py, DBUS_TYPE_INVALID);
        std::string error;
        if (DBusMessage* reply = callItem(call, &error))
            dbus_message_unref(reply);
        return error;
    });
}

std::future<StatusNotifierHost::Menu> StatusNotifierHost::readMenu(const std::string& service,
                                                                   const std::string& menuPath) const {
    return std::async(std::launch::async, [service, menuPath] {
        Menu menu;
        DBusMessage* show = dbus_message_new_method_call(service.c_str(), menuPath.c_str(),
                                                         "com.canonical.dbusmenu", "AboutToShow");
        dbus_int32_t root = 0;
        dbus_message_append_args(show, DBUS_TYPE_INT32, &root, DBUS_TYPE_INVALID);
        // A failure here does not stop the layout from being read. Its error text then remains
        // even if GetLayout succeeds, so answered, not an empty error, tells whether the entries
        // were read.
        if (DBusMessage* reply = callItem(show, &menu.error)) {
            menu.aboutToShowAnswered = true;
            dbus_message_unref(reply);
        }
        DBusMessage* call = dbus_message_new_method_call(service.c_str(), menuPath.c_str(),
                                                         "com.canonical.dbusmenu", "GetLayout");
        // Depth -1 asks for the whole tree, though only the root's direct children are turned into
        // entries below.
        dbus_int32_t depth = -1;
        DBusMessageIter args, names;
        dbus_message_iter_init_append(call, &args);
        dbus_message_iter_append_basic(&args, DBUS_TYPE_INT32, &root);
        dbus_message_iter_append_basic(&args, DBUS_TYPE_INT32, &depth);
        // An empty list of property names asks for all properties; the container must still be
        // opened and closed to be part of the message.
        dbus_message_iter_open_container(&args, DBUS_TYPE_ARRAY, "s", &names);
        dbus_message_iter_close_container(&args, &names);
        DBusMessage* reply = callItem(call, &menu.error);
        if (reply == nullptr)
            return menu;
        menu.answered = true;
        // (u revision, (ia{sv}av) root): each child a variant holding (ia{sv}av).
        DBusMessageIter it, rootItem, children;
        dbus_message_iter_init(reply, &it);
        // Skips the revision; inside the root, the two steps after recursing pass its id and
        // properties to reach the children.
        dbus_message_iter_next(&it);
        dbus_message_iter_recurse(&it, &rootItem);
        dbus_message_iter_next(&rootItem);
        dbus_message_iter_next(&rootItem);
        dbus_message_iter_recurse(&rootItem, &children);
        while (dbus_message_iter_get_arg_type(&children) == DBUS_TYPE_VARIANT) {
            DBusMessageIter v, child, props;
            dbus_message_iter_recurse(&children, &v);
            dbus_message_iter_recurse(&v, &child);
            MenuEntry e;
            dbus_int32_t id = 0;
            dbus_message_iter_get_basic(&child, &id);
            e.id = id;
            dbus_message_iter_next(&child);
            dbus_message_iter_recurse(&child, &props);
            while (dbus_message_iter_get_arg_type(&props) == DBUS_TYPE_DICT_ENTRY) {
                DBusMessageIter entry, value;
                dbus_message_iter_recurse(&props, &entry);
                const std::string key = readString(&entry);
                dbus_message_iter_next(&entry);
                dbus_message_iter_recurse(&entry, &value);
                // A property the menu leaves out keeps the MenuEntry default, and unknown keys are
                // skipped.
                if (key == "type") {
                    e.type = readString(&value);
                } else if (key == "label") {
                    e.label = readString(&value);
                } else if (key == "enabled") {
                    dbus_bool_t b = TRUE;
                    dbus_message_iter_get_basic(&value, &b);
                    e.enabled = b != FALSE;
                } else if (key == "toggle-state") {
                    dbus_int32_t t = -1;
                    dbus_message_iter_get_basic(&value, &t);
                    e.toggleState = t;
                }
                dbus_message_iter_next(&props);
            }
            menu.entries.push_back(std::move(e));
            dbus_message_iter_next(&children);
        }
        dbus_message_unref(reply);
        return menu;
    });
}

std::future<std::string> StatusNotifierHost::chooseMenuEntry(const std::string& service,
                                                             const std::string& menuPath, int id) const {
    return std::async(std::launch::async, [service, menuPath, id] {
        DBusMessage* call = dbus_message_new_method_call(service.c_str(), menuPath.c_str(),
                                                         "com.canonical.dbusmenu", "Event");
        // The arguments must go in as id, event name, variant data and timestamp. The variant has
        // to be closed before the timestamp is appended, or the parent iterator cannot be used.
        DBusMessageIter args, v;
        dbus_message_iter_init_append(call, &args);
        const dbus_int32_t i = id;
        const char* event = "clicked";
        const dbus_int32_t data = 0;
        const dbus_uint32_t time = 0;
        dbus_message_iter_append_basic(&args, DBUS_TYPE_INT32, &i);
        dbus_message_iter_append_basic(&args, DBUS_TYPE_STRING, &event);
        dbus_message_iter_open_container(&args, DBUS_TYPE_VARIANT, "i", &v);
        dbus_message_iter_append_basic(&v, DBUS_TYPE_INT32, &data);
        dbus_message_iter_close_container(&args, &v);
        dbus_message_iter_append_basic(&args, DBUS_TYPE_UINT32, &time);
        std::string error;
        if (DBusMessage* reply = callItem(call, &error))
            dbus_message_unref(reply);
        return error;
    });
}

// Counts pixels whose four channels, alpha included, each differ by at most the tolerance. For
// 0xff102030 and tolerance 2, 0xff122030 counts and 0xff132030 does not.
int countNear(const StatusNotifierHost::Pixmap& pixmap, uint32_t argb, int tolerance) {
    int n = 0;
    for (const auto px : pixmap.argb) {
        bool near = true;
        for (int shift = 0; shift < 32; shift += 8) {
            // Channels become signed before subtracting; as unsigned values a smaller minus a
            // larger one would wrap round.
            const int a = int((px >> shift) & 0xff), b = int((argb >> shift) & 0xff);
            near = near && std::abs(a - b) <= tolerance;
        }
        n += near ? 1 : 0;
    }
    return n;
}

} // namespace kxtest
