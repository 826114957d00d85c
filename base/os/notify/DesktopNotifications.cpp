/*
 * Sends notices over a private D-Bus connection and turns the server's replies and signals into
 * callbacks. connect() registers on the bus, subscribes to the signals and installs Impl::filter;
 * notify() sends a call and keeps its serial in `pending`. dispatch() lends the callbacks to Impl,
 * reads what has arrived and lets libdbus pass each message to the filter. A good reply also tells
 * the server's unique name, and clicks and closings are reported just for signals from that name.
 */
#include "base/os/notify/DesktopNotifications.h"

#include <dbus/dbus.h>
#include <set>
#include <string>

namespace kestrelux::os {
namespace {

constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr const char* kInterface = "org.freedesktop.Notifications";

} // namespace

struct DesktopNotifications::Impl {
    DBusConnection* connection = nullptr;
    std::set<uint32_t> pending;     // serials of Notify calls awaiting their reply
    // Empty until the first good reply and again after the server's name changes hands; while it
    // is empty, clicks and closings are ignored.
    std::string server;             // unique bus name of the server that answered
    const Events* events = nullptr; // set during dispatch()

    static DBusHandlerResult filter(DBusConnection*, DBusMessage* message, void* data) {
        auto* self = static_cast<Impl*>(data);
        self->handle(message);
        // Observes without consuming, so libdbus goes on with its own processing of the message.
        return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
    }

    void handle(DBusMessage* message) {
        if (events == nullptr)
            return;
        const int type = dbus_message_get_type(message);
        if (type == DBUS_MESSAGE_TYPE_METHOD_RETURN || type == DBUS_MESSAGE_TYPE_ERROR) {
            const uint32_t serial = dbus_message_get_reply_serial(message);
            // Replies to anything but a Notify call stop here, and the erase makes sure a request
            // is reported once at most.
            if (pending.erase(serial) == 0)
                return;
            // The error's name is passed on rather than its text, so the caller can compare it
            // with kNoServerError.
            if (type == DBUS_MESSAGE_TYPE_ERROR) {
                const char* name = dbus_message_get_error_name(message);
                if (events->failed)
                    events->failed(serial, name ? name : "error");
                return;
            }
            dbus_uint32_t id = 0;
            if (!dbus_message_get_args(message, nullptr, DBUS_TYPE_UINT32, &id, DBUS_TYPE_INVALID)) {
                if (events->failed)
                    events->failed(serial, "malformed reply");
                return;
            }
            // The bus fills in the unique name (of the form ":1.42") even though the call was
            // addressed to the well-known one. Signals carry the unique name too, which makes the
            // comparison below possible.
            if (const char* sender = dbus_message_get_sender(message))
                server = sender;
            if (events->shown)
                events->shown(serial, id);
            return;
        }
        if (type != DBUS_MESSAGE_TYPE_SIGNAL)
            return;
        if (dbus_message_is_signal(message, DBUS_INTERFACE_DBUS, "NameOwnerChanged")) {
            handleOwnerChange(message);
            return;
        }
        const char* sender = dbus_message_get_sender(message);
        if (server.empty() || sender == nullptr || server != sender)
            return;
        if (dbus_message_is_signal(message, kInterface, "ActionInvoked")) {
            dbus_uint32_t id = 0;
            const char* key = nullptr;
            // The key is read but not compared: notify() offers no action except "default", so an
            // invoked action is a click.
            if (dbus_message_get_args(message, nullptr, DBUS_TYPE_UINT32, &id, DBUS_TYPE_STRING, &key,
                                      DBUS_TYPE_INVALID) &&
                events->clicked) {
                events->clicked(id);
            }
        } else if (dbus_message_is_signal(message, kInterface, "NotificationClosed")) {
            dbus_uint32_t id = 0;
            dbus_uint32_t reason = 0;
            // The reason has to be read to match the signal's arguments; it is not passed on.
            if (dbus_message_get_args(message, nullptr, DBUS_TYPE_UINT32, &id, DBUS_TYPE_UINT32, &reason,
                                      DBUS_TYPE_INVALID) &&
                events->closed) {
                events->closed(id);
            }
        }
    }

    // The bus itself says who owns the server's name now; a new owner is a server that started.
    void handleOwnerChange(DBusMessage* message) {
        const char* sender = dbus_message_get_sender(message);
        if (sender == nullptr || std::string(sender) != DBUS_SERVICE_DBUS)
            return;
        const char* name = nullptr;
        const char* oldOwner = nullptr;
        const char* newOwner = nullptr;
        if (!dbus_message_get_args(message, nullptr, DBUS_TYPE_STRING, &name, DBUS_TYPE_STRING, &oldOwner,
                                   DBUS_TYPE_STRING, &newOwner, DBUS_TYPE_INVALID) ||
            std::string(name) != kService) {
            return;
        }
        // Done whether the name was lost or taken over: ids given by the old server mean nothing
        // to the next one. An empty new owner means that nobody holds the name now.
        server.clear();
        if (*newOwner != '\0' && events->serverStarted)
            events->serverStarted();
    }
};

namespace {

// Adds a match rule to the connection; false with *error when the bus refused it.
bool addMatch(DBusConnection* connection, const std::string& rule, std::string* error) {
    DBusError err;
    dbus_error_init(&err);
    // Given an error to fill, libdbus waits for the bus's answer, so both rules are in force when
    // connect() returns.
    dbus_bus_add_match(connection, rule.c_str(), &err);
    if (!dbus_error_is_set(&err))
        return true;
    if (error)
        *error = err.message ? err.message : "match refused";
    dbus_error_free(&err);
    return false;
}

} // namespace

DesktopNotifications::DesktopNotifications(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::unique_ptr<DesktopNotifications> DesktopNotifications::connect(const std::string& address,
                                                                    std::string* error) {
    if (address.empty()) {
        if (error)
            *error = "no session bus";
        return nullptr;
    }
    DBusError err;
    dbus_error_init(&err);
    // A private connection is not shared with other users of libdbus in the process, and its owner
    // must close it before dropping the last reference.
    DBusConnection* connection = dbus_connection_open_private(address.c_str(), &err);
    if (connection == nullptr || !dbus_bus_register(connection, &err)) {
        if (error)
            *error = err.message ? err.message : "the session bus refused the connection";
        dbus_error_free(&err);
        if (connection != nullptr) {
            dbus_connection_close(connection);
            dbus_connection_unref(connection);
        }
        return nullptr;
    }
    // With this on, libdbus would end the whole process when the bus goes away.
    dbus_connection_set_exit_on_disconnect(connection, FALSE);
    auto impl = std::make_unique<Impl>();
    impl->connection = connection;
    // The server's signals, and the bus's word on who owns the server's name (before any notice
    // is sent, so a server that comes after a notice found none is always heard of).
    const std::string serverSignals = std::string("type='signal',sender='") + kService + "',path='" + kPath +
                                      "',interface='" + kInterface + "'";
    const std::string ownerChanges = std::string("type='signal',sender='") + DBUS_SERVICE_DBUS +
                                     "',interface='" + DBUS_INTERFACE_DBUS +
                                     "',member='NameOwnerChanged',arg0='" + kService + "'";
    if (!addMatch(connection, serverSignals, error) || !addMatch(connection, ownerChanges, error)) {
        // Impl has no destructor that does this, so the failure path closes the connection by
        // hand.
        dbus_connection_close(connection);
        dbus_connection_unref(connection);
        return nullptr;
    }
    // The filter keeps a bare pointer to Impl. Moving the unique_ptr below does not move the
    // object itself, and the destructor removes the filter before Impl is freed.
    dbus_connection_add_filter(connection, &Impl::filter, impl.get(), nullptr);
    return std::unique_ptr<DesktopNotifications>(new DesktopNotifications(std::move(impl)));
}

DesktopNotifications::~DesktopNotifications() {
    if (impl_ && impl_->connection) {
        dbus_connection_remove_filter(impl_->connection, &Impl::filter, impl_.get());
        dbus_connection_close(impl_->connection);
        dbus_connection_unref(impl_->connection);
    }
}

bool DesktopNotifications::serverPresent() {
    DBusError err;
    dbus_error_init(&err);
    // Asks the bus and waits for the answer; a failed query counts as no server.
    const bool present = dbus_bus_name_has_owner(impl_->connection, kService, &err);
    dbus_error_free(&err);
    return present;
}

int DesktopNotifications::fd() const {
    int fd = -1;
    if (!dbus_connection_get_unix_fd(impl_->connection, &fd))
        return -1;
    return fd;
}

uint32_t DesktopNotifications::notify(const std::string& appName, const std::string& title,
                                      const std::string& body, bool clickable) {
    DBusMessage* call = dbus_message_new_method_call(kService, kPath, kInterface, "Notify");
    if (call == nullptr)
        return 0;
    // Texts must be valid UTF-8 for the bus; anything else is sent empty rather than dropped.
    auto utf8 = [](const std::string& s) {
        // The check stops at the first NUL, as does the text that is sent.
        return dbus_validate_utf8(s.c_str(), nullptr) ? s : std::string();
    };
    const std::string app = utf8(appName), summary = utf8(title), text = utf8(body);
    const char* appC = app.c_str();
    const char* icon = "";
    const char* summaryC = summary.c_str();
    const char* textC = text.c_str();
    // 0 asks for a new notice instead of replacing one, and the timeout of -1 leaves the expiry to
    // the server.
    dbus_uint32_t replaces = 0;
    dbus_int32_t timeout = -1;

    DBusMessageIter args, array, dict;
    dbus_message_iter_init_append(call, &args);
    bool ok = dbus_message_iter_append_basic(&args, DBUS_TYPE_STRING, &appC) &&
              dbus_message_iter_append_basic(&args, DBUS_TYPE_UINT32, &replaces) &&
              dbus_message_iter_append_basic(&args, DBUS_TYPE_STRING, &icon) &&
              dbus_message_iter_append_basic(&args, DBUS_TYPE_STRING, &summaryC) &&
              dbus_message_iter_append_basic(&args, DBUS_TYPE_STRING, &textC);
    // The actions are a flat list of key and label pairs. The array is part of the call's
    // signature, so a notice that is not clickable still sends it, empty.
    if (ok && dbus_message_iter_open_container(&args, DBUS_TYPE_ARRAY, "s", &array)) {
        if (clickable) {
            const char* key = "default";
            const char* label = "Open";
            ok = dbus_message_iter_append_basic(&array, DBUS_TYPE_STRING, &key) &&
                 dbus_message_iter_append_basic(&array, DBUS_TYPE_STRING, &label);
        }
        // Closed even when an append failed; the earlier result is kept through `ok`.
        ok = dbus_message_iter_close_container(&args, &array) && ok;
    } else {
        ok = false;
    }
    // The hints dictionary: none are given, but the argument must be there.
    if (ok && dbus_message_iter_open_container(&args, DBUS_TYPE_ARRAY, "{sv}", &dict)) {
        ok = dbus_message_iter_close_container(&args, &dict);
    } else {
        ok = false;
    }
    ok = ok && dbus_message_iter_append_basic(&args, DBUS_TYPE_INT32, &timeout);

    dbus_uint32_t serial = 0;
    // libdbus numbers messages from 1, which leaves 0 free to mean failure. The reply cannot be
    // handled before the serial is in `pending`, because it is taken in dispatch() on this same
    // thread.
    if (ok && dbus_connection_send(impl_->connection, call, &serial)) {
        impl_->pending.insert(serial);
        dbus_connection_flush(impl_->connection);
    } else {
        serial = 0;
    }
    // The connection holds its own reference to a queued message; ours is dropped on success and
    // failure alike.
    dbus_message_unref(call);
    return serial;
}

void DesktopNotifications::dispatch(const Events& events) {
    impl_->events = &events;
    // A timeout of 0 takes what is there without waiting.
    dbus_connection_read_write(impl_->connection, 0);
    // Runs until the queue is empty: the descriptor does not become readable again for messages
    // already read from it.
    while (dbus_connection_dispatch(impl_->connection) == DBUS_DISPATCH_DATA_REMAINS) {
    }
    // The callbacks belong to the caller and may be gone after this returns.
    impl_->events = nullptr;
}

} // namespace kestrelux::os
