// The headless shell's notifications against a private session bus: permission is whether a
// notification service answers there, and a notification reaches the service that took its name.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "desktop/bridge/headless/headless_shell.h"
#include "testing/dbus_session/dbus_session.h"
#include "testing/system_parts/skip.h"

namespace hesk::config {
// Checks the shell's notifications against a private bus in three states: no service, a service
// the bus could start, and one already running. The running one is NotificationService, whose
// thread connects, takes the name and then serves calls until it is destroyed. start() returns
// only after the name is owned or the attempt failed, so a shell started afterwards finds the
// service in place. The mutex guards the state and the received list, which the service thread and
// the test share. Tests create the bus first, then the service, then the shell, so they are torn
// down in reverse.
AssetTable bridge_fixture_assets();
}  // namespace hesk::config

namespace hesk::headless {
namespace {

using platform::NotificationPermission;

// GDBus checks a call's arguments against this signature before on_call sees it, so on_call can
// read them by index. Application is argument 0, title 3 and body 4.
constexpr const char* kIntrospection = R"(<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
    </method>
  </interface>
</node>)";

// A notification service on its own thread and connection: it owns the freedesktop name on the
// bus and keeps the application, title and body of every Notify it answers.
class NotificationService {
 public:
  // Returns null when the service could not connect or take the name. The thread holds a raw
  // pointer, which stays valid because the destructor joins it. On the null path the lock is
  // released before the service is destroyed, as it was declared later.
  static std::unique_ptr<NotificationService> start(const std::string& address) {
    std::unique_ptr<NotificationService> service(new NotificationService());
    service->thread_ = std::thread([s = service.get(), address] { s->run(address); });
    std::unique_lock lock(service->mutex_);
    service->changed_.wait(lock, [&] { return service->state_ != State::starting; });
    if (service->state_ != State::serving) return nullptr;
    return service;
  }

  ~NotificationService() {
    // Must come first: after the join no thread uses the loop or its context, so both can be
    // released.
    stop();
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
  }

  // Returns a copy made under the lock, since the service thread may be appending.
  std::vector<std::string> received() {
    std::lock_guard lock(mutex_);
    return received_;
  }

 private:
  enum class State { starting, serving, failed };
  NotificationService() = default;

  // Quits through the loop's own context, so a quit asked before the loop runs is not lost.
  void stop() {
    if (!thread_.joinable()) return;
    // A plain quit before g_main_loop_run() would have no effect, and that gap is real: start()
    // wakes at settle(), which comes before the loop runs.
    g_main_context_invoke(
        context_,
        [](gpointer loop) {
          g_main_loop_quit(static_cast<GMainLoop*>(loop));
          // Makes the queued call run once only.
          return G_SOURCE_REMOVE;
        },
        loop_);
    thread_.join();
  }

  // Runs on the service thread, because the object was registered while context_ was that thread's
  // default.
  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                      GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<NotificationService*>(data);
    if (std::string_view(method) != "Notify") {
      // Each call needs an answer, or the caller waits until its timeout.
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod", method);
      return;
    }
    const gchar* application = nullptr;
    const gchar* title = nullptr;
    const gchar* body = nullptr;
    // The "&s" format borrows text owned by parameters, so nothing is freed here and the strings
    // are copied before the call is answered.
    g_variant_get_child(parameters, 0, "&s", &application);
    g_variant_get_child(parameters, 3, "&s", &title);
    g_variant_get_child(parameters, 4, "&s", &body);
    {
      // Recorded before the reply goes out, so once a caller has its answer, received() already
      // holds the entry.
      std::lock_guard lock(self->mutex_);
      self->received_.push_back(std::string(application) + "|" + title + "|" + body);
    }
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", 7u));
  }

  // Sets the state under the lock so that start() cannot miss the change between its check and its
  // wait.
  void settle(State state) {
    std::lock_guard lock(mutex_);
    state_ = state;
    changed_.notify_all();
  }

  void run(const std::string& address) {
    // Must precede the connection, which delivers its calls to the context that is the thread's
    // default when the object is registered.
    g_main_context_push_thread_default(context_);
    GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    static const GDBusInterfaceVTable vtable = {on_call, nullptr, nullptr, {}};
    // The object is registered before the name is requested, so whoever sees the name owned also
    // finds the object. A null connection or node stops the chain and ends as failed.
    bool serving = connection && node &&
                   g_dbus_connection_register_object(connection, "/org/freedesktop/Notifications", node->interfaces[0],
                                                     &vtable, this, nullptr, nullptr) != 0;
    if (serving) {
      // Blocks for at most 5000 milliseconds. A failed call gives a null reply, leaves answer at 0
      // and so counts as not serving.
      GVariant* reply = g_dbus_connection_call_sync(
          connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
          g_variant_new("(su)", "org.freedesktop.Notifications", 4u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE,
          5000, nullptr, nullptr);
      guint32 answer = 0;
      if (reply) {
        g_variant_get(reply, "(u)", &answer);
        g_variant_unref(reply);
      }
      serving = answer == 1;  // the primary owner
    }
    // Calls that arrive between this and the loop's start wait in context_ and are handled once it
    // runs.
    settle(serving ? State::serving : State::failed);
    // Runs even when not serving, until stop(): the quit arrives through this loop.
    g_main_loop_run(loop_);
    if (node) g_dbus_node_info_unref(node);
    if (connection) {
      // Closing the connection also makes the bus release the name.
      g_dbus_connection_close_sync(connection, nullptr, nullptr);
      g_object_unref(connection);
    }
    // Pops on the thread that pushed, after the last use of the connection.
    g_main_context_pop_thread_default(context_);
  }

  // Started by start() rather than the constructor, so the fields below are complete before the
  // thread reads them.
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  State state_ = State::starting;
  GMainContext* context_ = g_main_context_new();
  // Built from context_, so it must stay declared after it.
  GMainLoop* loop_ = g_main_loop_new(context_, FALSE);
  std::vector<std::string> received_;
};

// Uses EXPECT because ASSERT cannot be used in a function that returns a value. A failed start
// gives null, which callers must check.
std::unique_ptr<HeadlessShell> shell_on(const std::string& session_bus) {
  HeadlessShell::Options options;
  options.table = config::bridge_fixture_assets();
  options.session_bus = session_bus;
  options.identity = {"Tolvane", "2.4.4", "app.tolvane"};
  auto started = HeadlessShell::start(std::move(options));
  EXPECT_TRUE(started) << started.error();
  return started ? std::move(*started) : nullptr;
}

// Without a service, nothing is granted and nothing is reported as shown.
void expect_unavailable(HeadlessShell& shell) {
  platform::Notifications* notifications = shell.notifications();
  ASSERT_NE(notifications, nullptr);
  EXPECT_EQ(*notifications->permission(), NotificationPermission::unavailable);
  // Asking does not change the answer: with no service there is nobody to grant it.
  EXPECT_EQ(*notifications->request_permission(), NotificationPermission::unavailable);
  EXPECT_FALSE(notifications->notify("Update ready", "2.4.5"));
  EXPECT_TRUE(shell.notifications_shown().empty());
}

TEST(HeadlessNotifications, WithoutASessionBusNothingCanBeShown) {
  auto shell = shell_on("");
  ASSERT_NE(shell, nullptr);
  expect_unavailable(*shell);
}

TEST(HeadlessNotifications, ABusWithoutANotificationServiceIsNotAvailable) {
  // Skips with the reason on a machine that cannot run a private bus, rather than failing.
  if (auto reason = test_dbus::DbusSession::unavailable_reason()) SKIP_WITHOUT_SYSTEM_PART(*reason);
  auto bus = test_dbus::DbusSession::start();
  ASSERT_TRUE(bus) << bus.error();
  auto shell = shell_on((*bus)->address());
  ASSERT_NE(shell, nullptr);
  expect_unavailable(*shell);
}

TEST(HeadlessNotifications, AServiceTheBusCanStartCountsAsAvailable) {
  if (auto reason = test_dbus::DbusSession::unavailable_reason()) SKIP_WITHOUT_SYSTEM_PART(*reason);
  test_dbus::DbusSessionOptions options;
  // The bus knows how to start this name, but the program exits at once with a failure. That
  // separates a name that can be started from a service that really answers.
  options.services = {{"org.freedesktop.Notifications", "/bin/false"}};
  auto bus = test_dbus::DbusSession::start(std::move(options));
  ASSERT_TRUE(bus) << bus.error();
  auto shell = shell_on((*bus)->address());
  ASSERT_NE(shell, nullptr);
  // Permission goes by whether the bus can supply the service, so it is granted although nothing
  // owns the name yet.
  EXPECT_EQ(*shell->notifications()->permission(), NotificationPermission::granted);
  // The started program fails without taking the name, so the notification is not reported as shown.
  EXPECT_FALSE(shell->notifications()->notify("Update ready", "2.4.5"));
  EXPECT_TRUE(shell->notifications_shown().empty());
}

TEST(HeadlessNotifications, ARunningServiceIsGrantedAndReceivesTheNotification) {
  if (auto reason = test_dbus::DbusSession::unavailable_reason()) SKIP_WITHOUT_SYSTEM_PART(*reason);
  auto bus = test_dbus::DbusSession::start();
  ASSERT_TRUE(bus) << bus.error();
  auto service = NotificationService::start((*bus)->address());
  ASSERT_NE(service, nullptr);
  auto shell = shell_on((*bus)->address());
  ASSERT_NE(shell, nullptr);
  EXPECT_EQ(*shell->notifications()->permission(), NotificationPermission::granted);
  EXPECT_EQ(*shell->notifications()->request_permission(), NotificationPermission::granted);
  ASSERT_TRUE(shell->notifications()->notify("Update ready", "Restart to use 2.4.5"));
  // The application part is the name from the identity given in shell_on, followed by title and
  // body.
  EXPECT_EQ(service->received(), (std::vector<std::string>{"Tolvane|Update ready|Restart to use 2.4.5"}));
  // Only a notification the service accepted is recorded as shown. The refused ones in the tests
  // above leave this list empty.
  EXPECT_EQ(shell->notifications_shown(), (std::vector<ShownNotification>{{"Update ready", "Restart to use 2.4.5"}}));
}

}  // namespace
}  // namespace hesk::headless
