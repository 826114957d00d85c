// Notices over a private session bus: a notification server of the test's own (a thread on the bus
// that owns org.freedesktop.Notifications, records each notice and clicks on request), the tray's
// notices on the JUCE message loop. Each click runs only its own notice's action; a click claimed by
// another bus client runs nothing.

#include "tests/support/JuceTestSupport.h"
#include "tray/ui/TrayNotices.h"

#include <atomic>
#include <dbus/dbus.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <mutex>
#include <signal.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace kestrelux;

namespace {

// Opens a connection of its own rather than libdbus's shared one, so each caller has its own
// sender name on the bus. Registration must come before any message is sent. Returns null on
// failure. The caller closes the connection before dropping its reference, as private connections
// require.
DBusConnection* connectTo(const std::string& address) {
    DBusError err;
    dbus_error_init(&err);
    DBusConnection* c = dbus_connection_open_private(address.c_str(), &err);
    if (c == nullptr || !dbus_bus_register(c, &err)) {
        dbus_error_free(&err);
        return nullptr;
    }
    // libdbus can end the whole process when a bus connection drops. Switched off, so that
    // stopping the private bus can't take the test program with it.
    dbus_connection_set_exit_on_disconnect(c, FALSE);
    return c;
}

// The signal carries only the notice id and the action key. Server and impostor send identical
// content through this function, so the sender name added by the bus is what sets them apart.
void emitActionInvoked(DBusConnection* c, uint32_t id) {
    DBusMessage* s = dbus_message_new_signal("/org/freedesktop/Notifications",
                                             "org.freedesktop.Notifications", "ActionInvoked");
    const char* key = "default";
    dbus_message_append_args(s, DBUS_TYPE_UINT32, &id, DBUS_TYPE_STRING, &key, DBUS_TYPE_INVALID);
    dbus_connection_send(c, s, nullptr);
    // Writes the signal out now. The impostor has no loop that would send it later.
    dbus_connection_flush(c);
    dbus_message_unref(s);
}

// The notification server: answers Notify with ids from 1 and clicks when asked.
class FakeNotificationServer {
public:
    struct Notice {
        uint32_t id;
        std::string summary, body;
        std::vector<std::string> actions;
    };

    // Without queueing, the name request fails at once if someone else has the name, and owned
    // stays false for the test to check. The thread starts after the request, so the two never use
    // the connection at the same time.
    explicit FakeNotificationServer(const std::string& address) {
        connection_ = connectTo(address);
        if (connection_ == nullptr)
            return;
        DBusError err;
        dbus_error_init(&err);
        owned =
            dbus_bus_request_name(connection_, "org.freedesktop.Notifications", DBUS_NAME_FLAG_DO_NOT_QUEUE,
                                  &err) == DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER;
        dbus_error_free(&err);
        thread_ = std::thread([this] { run(); });
    }
    // The thread has to be finished before the connection it reads from is closed. It looks at the
    // flag on every round, and its wait for traffic is limited to 20 ms.
    ~FakeNotificationServer() {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
        if (connection_) {
            dbus_connection_close(connection_);
            dbus_connection_unref(connection_);
        }
    }
    // Returns a copy, so the caller can read it while the thread goes on adding notices.
    std::vector<Notice> notices() {
        std::lock_guard lock(mutex_);
        return notices_;
    }
    // Only queues the id. The signal has to leave through the server's own connection, or the tray
    // would treat it as another client's.
    void click(uint32_t id) {
        std::lock_guard lock(mutex_);
        clicks_.push_back(id);
    }
    bool owned = false;

private:
    // Each round waits up to 20 ms for traffic, answers the messages that have arrived and then
    // sends the queued clicks. A click is therefore delayed by about one wait at most.
    void run() {
        while (!stop_) {
            dbus_connection_read_write(connection_, 20);
            // A popped message belongs to this loop and is released whether or not it was a Notify
            // call.
            while (DBusMessage* m = dbus_connection_pop_message(connection_)) {
                if (dbus_message_is_method_call(m, "org.freedesktop.Notifications", "Notify"))
                    answer(m);
                dbus_message_unref(m);
            }
            std::vector<uint32_t> clicks;
            {
                std::lock_guard lock(mutex_);
                // Takes the whole batch at once, so each click is sent one time and the lock isn't
                // held while writing to the bus.
                clicks.swap(clicks_);
            }
            for (uint32_t id : clicks)
                emitActionInvoked(connection_, id);
        }
    }
    // Reads the arguments by position, so the order of the reads below must follow the signature
    // of Notify. The timeout and hints after the actions are left unread.
    void answer(DBusMessage* m) {
        Notice n;
        DBusMessageIter it, arr;
        dbus_message_iter_init(m, &it);
        // Reads the string at the iterator and moves on, so a call whose result is ignored still
        // skips one argument.
        auto str = [&]() {
            const char* s = "";
            dbus_message_iter_get_basic(&it, &s);
            dbus_message_iter_next(&it);
            return std::string(s);
        };
        str();                       // app name
        dbus_message_iter_next(&it); // replaces id
        str();                       // icon
        n.summary = str();
        n.body = str();
        dbus_message_iter_recurse(&it, &arr);
        // The actions come as pairs of key and label. An empty array has no string at its start,
        // so the loop ends at once and the list stays empty.
        while (dbus_message_iter_get_arg_type(&arr) == DBUS_TYPE_STRING) {
            const char* s = "";
            dbus_message_iter_get_basic(&arr, &s);
            n.actions.emplace_back(s);
            dbus_message_iter_next(&arr);
        }
        {
            std::lock_guard lock(mutex_);
            // The id is the new count, so the notice at index i has the id i + 1. It is never 0,
            // which the specification rules out as an id.
            n.id = static_cast<uint32_t>(notices_.size() + 1);
            // Recorded before the reply goes out, so a test can see the notice slightly before the
            // tray learns its id.
            notices_.push_back(n);
        }
        DBusMessage* reply = dbus_message_new_method_return(m);
        dbus_uint32_t id = n.id;
        dbus_message_append_args(reply, DBUS_TYPE_UINT32, &id, DBUS_TYPE_INVALID);
        dbus_connection_send(connection_, reply, nullptr);
        dbus_connection_flush(connection_);
        dbus_message_unref(reply);
    }

    DBusConnection* connection_ = nullptr;
    std::thread thread_;
    // Set by the destroying thread and read by the server thread, hence atomic.
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::vector<Notice> notices_;
    std::vector<uint32_t> clicks_;
};

} // namespace

TEST(TrayNoticesBus, EachClickRunsOnlyItsOwnNoticesAction) {
    kxtest::IsolatedUser user;
    kxtest::SessionBus bus;
    ASSERT_TRUE(bus.ready());
    FakeNotificationServer server(bus.address());
    ASSERT_TRUE(server.owned);
    kxtest::JuceMessageLoop loop;

    auto notices = tray::BusTrayNotices::create();
    // create() returns the interface. The cast proves that the bus version was chosen and gives
    // access to its counters.
    auto* onBus = dynamic_cast<tray::BusTrayNotices*>(notices.get());
    ASSERT_NE(onBus, nullptr);

    int installs = 0;
    notices->show("Update available", "Kestrelux 1.4.0 is ready.", [&] { ++installs; });
    notices->show("Nothing to capture yet", "Play some audio.", {});
    ASSERT_TRUE(loop.pumpUntil([&] { return server.notices().size() == 2; }));
    const auto shown = server.notices();
    EXPECT_EQ(shown[0].summary, "Update available");
    // One pair: the key "default", which the server sends back on a click, and its label.
    EXPECT_EQ(shown[0].actions, (std::vector<std::string>{"default", "Open"}));
    EXPECT_EQ(shown[1].summary, "Nothing to capture yet");
    EXPECT_TRUE(shown[1].actions.empty()) << "a notice without an action offers none";
    // The server lists a notice before its reply is out. This gives the replies time to arrive, so
    // the tray can match the later clicks to its notices.
    loop.pumpFor(std::chrono::milliseconds(200));
    // One, not two, because the plain notice has no action to keep.
    EXPECT_EQ(onBus->pendingActions(), 1u);

    // A click on the plain notice runs nothing.
    server.click(shown[1].id);
    // That nothing happens can't be waited for, so the loop runs for a fixed time in which a wrong
    // action would have run.
    loop.pumpFor(std::chrono::milliseconds(300));
    EXPECT_EQ(installs, 0);

    // Another client claiming a click on the update notice is ignored.
    DBusConnection* impostor = connectTo(bus.address());
    ASSERT_NE(impostor, nullptr);
    // The id is valid and its action is still pending, so the sender alone can be the reason for
    // ignoring the signal.
    emitActionInvoked(impostor, shown[0].id);
    loop.pumpFor(std::chrono::milliseconds(300));
    EXPECT_EQ(installs, 0);
    dbus_connection_close(impostor);
    dbus_connection_unref(impostor);

    server.click(shown[0].id);
    ASSERT_TRUE(loop.pumpUntil([&] { return installs == 1; }));
    // The action is dropped once it has run, so a repeated click finds nothing under that id.
    EXPECT_EQ(onBus->pendingActions(), 0u);
    // A second click on the same notice runs nothing more.
    server.click(shown[0].id);
    loop.pumpFor(std::chrono::milliseconds(300));
    EXPECT_EQ(installs, 1);
}

// A desktop may start its notification server after the tray: the notices sent before it wait
// (the bus refuses them) and reach the server that comes, in order, their actions intact.
TEST(TrayNoticesBus, NoticesThatFindNoServerReachTheServerThatStartsLater) {
    kxtest::IsolatedUser user;
    kxtest::SessionBus bus;
    ASSERT_TRUE(bus.ready());
    kxtest::JuceMessageLoop loop;
    kxtest::LogCapture log;

    auto notices = tray::BusTrayNotices::create();
    auto* onBus = dynamic_cast<tray::BusTrayNotices*>(notices.get());
    ASSERT_NE(onBus, nullptr) << "a bus without a server yet still carries notices";
    int installs = 0;
    notices->show("No tray icon on this desktop", "Open Kestrelux again to see it.", {});
    notices->show("Update available", "Kestrelux 1.4.0 is ready.", [&] { ++installs; });
    // Each notice is sent and refused separately, and the refusals are handled on the message
    // loop. Both notices wait, though only one has an action, hence the different count below.
    ASSERT_TRUE(loop.pumpUntil([&] { return onBus->waitingNotices() == 2; }))
        << "the bus's refusals never came back";
    EXPECT_EQ(onBus->pendingActions(), 1u);
    EXPECT_TRUE(log.contains("no notification server yet"));

    // Only now does someone own the notification name. Taking it is what makes the tray send the
    // waiting notices, with no further call from the test.
    FakeNotificationServer server(bus.address());
    ASSERT_TRUE(server.owned);
    ASSERT_TRUE(loop.pumpUntil([&] { return server.notices().size() == 2; }))
        << "the waiting notices never reached the server";
    const auto shown = server.notices();
    EXPECT_EQ(shown[0].summary, "No tray icon on this desktop");
    EXPECT_TRUE(shown[0].actions.empty());
    EXPECT_EQ(shown[1].summary, "Update available");
    EXPECT_EQ(shown[1].actions, (std::vector<std::string>{"default", "Open"}));
    EXPECT_EQ(onBus->waitingNotices(), 0u);

    // A notice from now on goes straight to it.
    notices->show("Recording stopped", "The take is saved.", {});
    ASSERT_TRUE(loop.pumpUntil([&] { return server.notices().size() == 3; }));
    EXPECT_EQ(server.notices()[2].summary, "Recording stopped");

    // This id was given out only when the waiting notice was sent again, so the action must have
    // stayed with its notice through the refusal.
    server.click(shown[1].id);
    ASSERT_TRUE(loop.pumpUntil([&] { return installs == 1; }));
    EXPECT_EQ(onBus->pendingActions(), 0u);
}

// On a desktop that never runs a server the waiting notices do not pile up: the latest few are
// kept, and those are what a server that comes at last shows.
TEST(TrayNoticesBus, OnlyTheLatestWaitingNoticesAreKept) {
    kxtest::IsolatedUser user;
    kxtest::SessionBus bus;
    ASSERT_TRUE(bus.ready());
    kxtest::JuceMessageLoop loop;

    auto notices = tray::BusTrayNotices::create();
    auto* onBus = dynamic_cast<tray::BusTrayNotices*>(notices.get());
    ASSERT_NE(onBus, nullptr);
    // Three more than the limit, so exactly the notices 0, 1 and 2 have to go.
    constexpr size_t kShown = tray::BusTrayNotices::kMostWaiting + 3;
    // Every notice gets an action, so pendingActions() counts them all and shows that a dropped
    // notice takes its action with it.
    for (size_t i = 0; i < kShown; ++i)
        notices->show("Notice " + juce::String(static_cast<int>(i)), "Text", [] {});
    // Each refusal is read before the count settles at the limit.
    ASSERT_TRUE(
        loop.pumpUntil([&] { return onBus->pendingActions() == tray::BusTrayNotices::kMostWaiting; }));
    EXPECT_EQ(onBus->waitingNotices(), tray::BusTrayNotices::kMostWaiting);

    FakeNotificationServer server(bus.address());
    ASSERT_TRUE(server.owned);
    ASSERT_TRUE(
        loop.pumpUntil([&] { return server.notices().size() == tray::BusTrayNotices::kMostWaiting; }));
    // The wait above ends as soon as the count is reached. The extra time lets a surplus notice
    // arrive and fail the size check.
    loop.pumpFor(std::chrono::milliseconds(300));
    const auto shown = server.notices();
    ASSERT_EQ(shown.size(), tray::BusTrayNotices::kMostWaiting) << "only the kept notices arrive";
    // kShown minus the limit is 3, so the first notice to arrive is "Notice 3" and the others
    // follow in the order they were sent.
    for (size_t i = 0; i < shown.size(); ++i)
        EXPECT_EQ(shown[i].summary,
                  "Notice " + std::to_string(kShown - tray::BusTrayNotices::kMostWaiting + i));
}

TEST(TrayNoticesBus, WithoutASessionBusNoticesAreDroppedWithAWarning) {
    kxtest::IsolatedUser user;
    kxtest::JuceMessageLoop loop;
    kxtest::TempDir dir;
    // Points at a socket in a fresh directory where nothing listens, so connecting fails whatever
    // bus the desktop runs.
    kxtest::ScopedEnv env("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir.path() / "none").string());
    kxtest::LogCapture log;
    auto notices = tray::BusTrayNotices::create();
    // The result is still an object that can be used, just not the bus version, so callers need no
    // null check.
    EXPECT_EQ(dynamic_cast<tray::BusTrayNotices*>(notices.get()), nullptr);
    EXPECT_TRUE(log.contains("no session bus"));
    // Has no expectation of its own: the call just has to return without a bus.
    notices->show("Title", "Text", [] {});
}
