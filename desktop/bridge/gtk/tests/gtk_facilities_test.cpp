// The desktop shell's tray (its menu, its stand-in icon without a tray host, and its icon as a
// tray host the test runs on the private session bus finds it), its notifications (to a
// notification server the test runs there too) and the link-scheme registration (into a
// temporary XDG folder, read back with xdg-mime itself).
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "desktop/bridge/gtk/tests/desktop_fixture.h"
#include "desktop/bridge/gtk/tests/search_path_guard.h"
#include "support/log/testing/recording_sink.h"
#include "support/process/child.h"
#include "support/process/command.h"
#include "testing/system_parts/skip.h"

namespace hesk::gtk {
namespace {

using platform::Menu;
using platform::MenuEntry;
using testing::kRealGuard;

// A service on the private bus under a well-known name, on a thread and main context of its own
// (the shell's calls to it block the shell's loop until it answers).
class BusService {
 public:
  // The serving thread and the registered object both hold this object's address, so it must not
  // be copied.
  BusService(const BusService&) = delete;
  BusService& operator=(const BusService&) = delete;
  virtual ~BusService() = default;

  // False both before the service is up and after it failed to start. Cases assert it first,
  // because start() does not report its outcome.
  bool ready() {
    std::lock_guard lock(mutex_);
    return ready_;
  }

 protected:
  BusService() = default;
  // Starts serving `xml`'s interface at `path` under `name`; the derived class's constructor calls
  // it, and its destructor stop().
  void start(std::string name, std::string path, std::string xml) {
    // Stored before the thread begins, since serve() reads all three without the lock.
    name_ = std::move(name);
    path_ = std::move(path);
    xml_ = std::move(xml);
    thread_ = std::thread([this] { serve(); });
    std::unique_lock lock(mutex_);
    // Returns as soon as serve() has reported either outcome, or after the 30 seconds of the
    // guard. A constructor that returns normally has therefore usually settled the question that
    // ready() answers.
    changed_.wait_for(lock, kRealGuard, [&] { return ready_ || failed_; });
  }
  // Ends the loop and joins the thread, after which no call() can be running. This has to happen
  // in the derived destructor: by the time the base destructor runs, the derived lists are gone
  // and call() is pure virtual again.
  void stop() {
    if (loop_) g_main_loop_quit(loop_);
    if (thread_.joinable()) thread_.join();
  }
  // Runs on the service's thread, while the case runs on its own. An implementation must answer
  // every invocation, or the caller waits until its timeout, and must hold mutex_ while it touches
  // anything a case reads.
  virtual void call(const std::string& method, GVariant* parameters, GDBusMethodInvocation* invocation) = 0;

  std::mutex mutex_;
  std::condition_variable changed_;

 private:
  static void on_call(GDBusConnection*, const char*, const char*, const char*, const char* method, GVariant* parameters,
                      GDBusMethodInvocation* invocation, gpointer data) {
    // GDBus takes a plain function, so the object travels as the user data given at registration.
    static_cast<BusService*>(data)->call(method, parameters, invocation);
  }

  // The thread's whole life: connect, export the object, claim the name, report the outcome, serve
  // until stop(), then release everything. Each step runs only if the one before it worked, and a
  // failure goes straight from the report to the release.
  void serve() {
    GMainContext* context = g_main_context_new();
    // GDBus delivers method calls to the context that is the thread's default when the object is
    // registered. Without this push they would go to the global default context, which this thread
    // does not run.
    g_main_context_push_thread_default(context);
    GError* error = nullptr;
    // A connection of its own, not the process's shared one, so the service has its own unique
    // name on the bus and can be closed without touching the shell's connection.
    GDBusConnection* bus =
        g_dbus_connection_new_for_address_sync(testing::desktop_bus().c_str(),
                                               GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                    G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                               nullptr, nullptr, &error);
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(xml_.c_str(), nullptr);
    bool ok = bus != nullptr;
    if (ok) {
      static const GDBusInterfaceVTable vtable = {on_call, nullptr, nullptr, {}};
      // The object is exported before the name is requested, so a client that reacts to the name
      // appearing already finds the object behind it.
      ok = g_dbus_connection_register_object(bus, path_.c_str(), node->interfaces[0], &vtable, this, nullptr,
                                             nullptr) != 0;
    }
    if (ok) {
      GVariant* answer =
          g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                      "RequestName", g_variant_new("(su)", name_.c_str(), 4u), G_VARIANT_TYPE("(u)"),
                                      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
      ok = answer != nullptr;
      if (answer) g_variant_unref(answer);
    }
    // Made before the outcome is announced, because stop() needs the loop once start() has
    // returned.
    loop_ = g_main_loop_new(context, FALSE);
    {
      std::lock_guard lock(mutex_);
      // Both flags change under the lock that start() waits with, so the wake-up cannot slip
      // between its check and its sleep.
      ready_ = ok;
      failed_ = !ok;
    }
    changed_.notify_all();
    if (ok) g_main_loop_run(loop_);
    g_main_loop_unref(loop_);
    g_dbus_node_info_unref(node);
    if (bus) {
      // Closing the connection makes the bus drop the name. The next case then starts on a bus
      // without this service.
      g_dbus_connection_close_sync(bus, nullptr, nullptr);
      g_object_unref(bus);
    }
    g_clear_error(&error);
    // The pop must come from the thread that pushed the context, and before the last reference to
    // it goes.
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
  }

  std::string name_;
  std::string path_;
  std::string xml_;
  std::thread thread_;
  GMainLoop* loop_ = nullptr;
  bool ready_ = false;
  bool failed_ = false;
};

// A freedesktop notification server.
class NotificationServer final : public BusService {
 public:
  struct Shown {
    std::string application;
    std::string summary;
    std::string body;
  };

  // The base constructor has finished and shown_ exists by the time the thread starts, so a call
  // that arrives at once finds the complete object.
  NotificationServer() { start("org.freedesktop.Notifications", "/org/freedesktop/Notifications", kInterface); }
  ~NotificationServer() override { stop(); }

  // Returns a copy taken under the lock, which the case can examine while the server goes on
  // taking calls.
  std::vector<Shown> shown() {
    std::lock_guard lock(mutex_);
    return shown_;
  }

 private:
  // GDBus checks incoming calls against this description and rejects unknown methods and wrong
  // argument types itself. That is why call() unpacks its parameters without testing their type; a
  // change to a signature here needs the same change in the format string there.
  static constexpr const char* kInterface =
      "<node><interface name='org.freedesktop.Notifications'>"
      "<method name='Notify'><arg type='s' direction='in'/><arg type='u' direction='in'/>"
      "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='s' direction='in'/>"
      "<arg type='as' direction='in'/><arg type='a{sv}' direction='in'/><arg type='i' direction='in'/>"
      "<arg type='u' direction='out'/></method>"
      "<method name='GetCapabilities'><arg type='as' direction='out'/></method>"
      "<method name='GetServerInformation'><arg type='s' direction='out'/><arg type='s' direction='out'/>"
      "<arg type='s' direction='out'/><arg type='s' direction='out'/></method>"
      "<method name='CloseNotification'><arg type='u' direction='in'/></method>"
      "</interface></node>";

  void call(const std::string& name, GVariant* parameters, GDBusMethodInvocation* invocation) override {
    if (name == "Notify") {
      const char* application = nullptr;
      const char* summary = nullptr;
      const char* body = nullptr;
      // The & in the format borrows the strings from the message without copying them, and a null
      // pointer skips an argument. Of the eight arguments only the first, fourth and fifth are
      // kept: application, summary and body.
      g_variant_get(parameters, "(&su&s&s&sasa{sv}i)", &application, nullptr, nullptr, &summary, &body, nullptr,
                    nullptr, nullptr);
      {
        std::lock_guard lock(mutex_);
        // Copies the borrowed strings into std::string members, since the message does not outlive
        // the call. The entry is stored before the reply goes out, so a sender that waited for the
        // answer can find it in shown().
        shown_.push_back({application, summary, body});
      }
      // Every notification gets the id 1, as no case looks one up or closes it by id.
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", 1u));
    } else if (name == "GetCapabilities") {
      // The list for ^as must end with a null pointer, so this announces the single capability
      // "body".
      const char* none[] = {"body", nullptr};
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", none));
    } else if (name == "GetServerInformation") {
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(ssss)", "test", "tolvane", "1", "1.2"));
    } else {
      // CloseNotification has no output arguments, for which GDBus accepts a null value as an
      // empty reply.
      g_dbus_method_invocation_return_value(invocation, nullptr);
    }
  }

  std::vector<Shown> shown_;
};

// A string property of a tray item, read as a tray host reads it. The item answers on the shell's
// loop, which runs while this waits.
std::optional<std::string> item_property(GtkShell& shell, const std::string& service, const std::string& path,
                                         const char* property) {
  struct Answer {
    bool done = false;
    std::optional<std::string> value;
  };
  // Asks over a separate connection, as a host in another process would, not through the shell's
  // own.
  GDBusConnection* bus =
      g_dbus_connection_new_for_address_sync(testing::desktop_bus().c_str(),
                                             GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                  G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                             nullptr, nullptr, nullptr);
  // A failed connection gives the same empty result as a failed call or a property that is not a
  // string.
  if (!bus) return std::nullopt;
  // Shared with the callback, which may come after a wait that gave up.
  auto* answer = new std::shared_ptr<Answer>(std::make_shared<Answer>());
  // A second share for this function. The callback deletes the heap-held one, possibly before the
  // wait below ends, and the answer must survive that.
  std::shared_ptr<Answer> mine = *answer;
  const auto on_answer = [](GObject* source, GAsyncResult* result, gpointer data) {
    auto* held = static_cast<std::shared_ptr<Answer>*>(data);
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
    if (reply) {
      GVariant* inner = nullptr;
      g_variant_get(reply, "(v)", &inner);
      // The string belongs to the inner variant, so it is copied into the answer before that
      // variant is released.
      if (g_variant_is_of_type(inner, G_VARIANT_TYPE_STRING)) (*held)->value = g_variant_get_string(inner, nullptr);
      g_variant_unref(inner);
      g_variant_unref(reply);
    }
    (*held)->done = true;
    // Runs on success and on error alike, so the holder is freed once whenever the call completes.
    delete held;
  };
  // Has to be asynchronous: the item answers on the loop of this same thread, so a blocking call
  // would keep it from ever replying. The call's timeout is the guard in milliseconds, 30 seconds
  // becoming 30000.
  g_dbus_connection_call(bus, service.c_str(), path.c_str(), "org.freedesktop.DBus.Properties", "Get",
                         g_variant_new("(ss)", "org.kde.StatusNotifierItem", property), G_VARIANT_TYPE("(v)"),
                         G_DBUS_CALL_FLAGS_NONE, static_cast<int>(std::chrono::milliseconds(kRealGuard).count()),
                         nullptr, on_answer, answer);
  shell.pump_until([&] { return mine->done; }, kRealGuard);
  g_object_unref(bus);
  return mine->value;
}

// A tray host's watcher: it takes the items' registrations, as a panel does before it shows them.
class TrayWatcher final : public BusService {
 public:
  struct Item {
    std::string service;  // the item's connection on the bus
    std::string path;     // its object there
  };

  TrayWatcher() { start("org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", kInterface); }
  ~TrayWatcher() override { stop(); }

  std::vector<Item> items() {
    std::lock_guard lock(mutex_);
    return items_;
  }

 private:
  // Only the two registration methods are described. The interface offers no properties or
  // signals.
  static constexpr const char* kInterface =
      "<node><interface name='org.kde.StatusNotifierWatcher'>"
      "<method name='RegisterStatusNotifierItem'><arg type='s' direction='in'/></method>"
      "<method name='RegisterStatusNotifierHost'><arg type='s' direction='in'/></method>"
      "</interface></node>";

  void call(const std::string& name, GVariant* parameters, GDBusMethodInvocation* invocation) override {
    if (name == "RegisterStatusNotifierItem") {
      const char* given = nullptr;
      g_variant_get(parameters, "(&s)", &given);
      // The unique bus name of the caller. An item that registers with a path alone is reachable
      // only through it: "/a/b" sent by ":1.7" becomes service ":1.7" with path "/a/b".
      const std::string sender = g_dbus_method_invocation_get_sender(invocation);
      // An item names its object path, or its service (then at the usual path).
      Item item = given[0] == '/' ? Item{sender, given} : Item{given, "/StatusNotifierItem"};
      {
        std::lock_guard lock(mutex_);
        items_.push_back(std::move(item));
      }
      changed_.notify_all();
    }
    // Neither method has output arguments, so both get the empty reply.
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  std::vector<Item> items_;
};

// A file that cannot be opened reads as empty text, so a missing desktop entry shows up in the
// checks on its contents.
std::string read_file(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// One shell and one XDG folder serve the whole suite. Trays are built on that shared shell, so
// each case uses ids of its own.
class DesktopFacilities : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Leaves shell_ null. SetUp() then skips every case before it reaches its check for null.
    if (!testing::desktop_unavailable().empty()) return;
    folder_ =
        std::filesystem::temp_directory_path() / ("tolvane-gtk-xdg-" + std::to_string(static_cast<long>(::getpid())));
    // The process id keeps parallel runs apart, but ids are reused, so leftovers of an earlier run
    // are cleared first.
    std::filesystem::remove_all(folder_);
    std::filesystem::create_directories(folder_ / "data");
    std::filesystem::create_directories(folder_ / "config");
    // The user folders are the temporary ones, and the system folders name paths that are not
    // created here. Handlers installed on the machine therefore do not enter the answers.
    xdg_ = {{"XDG_DATA_HOME", (folder_ / "data").string()},
            {"XDG_CONFIG_HOME", (folder_ / "config").string()},
            {"XDG_DATA_DIRS", (folder_ / "system").string()},
            {"XDG_CONFIG_DIRS", (folder_ / "system-config").string()},
            {"XDG_CURRENT_DESKTOP", "X-Generic"}};
    opened_ = std::make_shared<testing::OpenedLinks>();
    // The entries go to "applications" under the XDG_DATA_HOME given above, which is where
    // xdg-mime looks for a user's desktop entries.
    shell_ = testing::start_shell(1, opened_, xdg_, folder_ / "data" / "applications");
  }
  static void TearDownTestSuite() {
    // The shell goes first, while the folder it was given still exists.
    shell_.reset();
    opened_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }
  void SetUp() override {
    if (!testing::desktop_unavailable().empty()) SKIP_WITHOUT_SYSTEM_PART(testing::desktop_unavailable());
    ASSERT_NE(shell_, nullptr);
  }

  // What xdg-mime itself answers in the test's XDG folders.
  static std::string query_default(const std::string& mime_type) {
    support::process::Command command("xdg-mime");
    command.arg("query").arg("default").arg(mime_type);
    for (const auto& [name, value] : xdg_) command.env(name, value);
    // With no input the tool cannot wait on the terminal, and a separate pipe for errors keeps
    // warnings out of the answer.
    command.stdin_mode(support::process::Stdio::Null)
        .stdout_mode(support::process::Stdio::Piped)
        .stderr_mode(support::process::Stdio::Piped);
    auto child = support::process::spawn(command);
    if (!child) return "cannot start: " + child.error();
    auto output = child->output_until(std::chrono::steady_clock::now() + kRealGuard);
    if (!output) return "did not finish";
    std::string text = output->stdout_bytes;
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
  }

  static inline std::unique_ptr<GtkShell> shell_;
  static inline std::shared_ptr<testing::OpenedLinks> opened_;
  static inline std::filesystem::path folder_;
  static inline std::vector<std::pair<std::string, std::string>> xdg_;
};

TEST_F(DesktopFacilities, TheTrayMenuIsRebuiltWholeAndRoutesClicksByItemId) {
  // In place before the first build, because the last check counts a line that the shell writes
  // once. The shell's first tray has to be built under this recorder for the count to be 1.
  support::log::testing::ScopedRecordingLogger logs;
  std::vector<std::string> clicks;
  platform::TrayBuilder builder;
  builder.id = "hesk";
  builder.tooltip = "Tolvane";
  // Four bytes a pixel: 2 x 2 x 4 = 16.
  builder.icon = platform::Icon{2, 2, std::vector<std::uint8_t>(16, 200)};
  builder.menu.item("tray_toggle", "Start recording").separator().item("show", "Open Tolvane");
  builder.menu.entries.push_back(MenuEntry::check_item("pin", "Keep the pill up", true));
  builder.menu.entries.push_back(
      MenuEntry::submenu("Polish", {MenuEntry::item("tray_polish_professional", "English")}));
  builder.menu.item("quit", "Quit Tolvane");
  builder.on_menu_click = [&](const std::string& id) { clicks.push_back(id); };
  auto tray = shell_->build_tray(std::move(builder));
  ASSERT_TRUE(tray) << tray.error();
  EXPECT_EQ(*shell_->tray_menu_lines("hesk"),
            (std::vector<std::string>{"Start recording", "---", "Open Tolvane", "[x] Keep the pill up", "Polish",
                                      "  English", "Quit Tolvane"}));

  // An item inside a submenu is reached by its id alone, without naming the submenu.
  EXPECT_TRUE(shell_->activate_tray_item("hesk", "tray_polish_professional"));
  EXPECT_TRUE(shell_->activate_tray_item("hesk", "quit"));
  EXPECT_EQ(clicks, (std::vector<std::string>{"tray_polish_professional", "quit"}));

  // A new menu replaces the old one whole: items it lacks are gone, a disabled one takes no click.
  Menu recording;
  recording.item("tray_toggle", "Stop recording").item("settings", "Settings\u2026", false);
  ASSERT_TRUE((*tray)->set_menu(recording));
  EXPECT_EQ(*shell_->tray_menu_lines("hesk"),
            (std::vector<std::string>{"Stop recording", "Settings\u2026 (disabled)"}));
  // "quit" took a click above and is refused now, which shows that the old menu's ids went with
  // it.
  EXPECT_FALSE(shell_->activate_tray_item("hesk", "quit"));
  EXPECT_FALSE(shell_->activate_tray_item("hesk", "settings"));
  EXPECT_TRUE(shell_->activate_tray_item("hesk", "tray_toggle"));
  EXPECT_EQ(clicks.back(), "tray_toggle");
  EXPECT_TRUE((*tray)->set_title(" \u25CF REC"));
  platform::TrayBuilder again;
  again.id = "hesk";
  EXPECT_FALSE(shell_->build_tray(again)) << "a second tray under the same id";
  platform::TrayBuilder broken;
  broken.id = "broken";
  // A 4 x 4 icon needs 64 bytes and this one has 3.
  broken.icon = platform::Icon{4, 4, {1, 2, 3}};
  EXPECT_FALSE(shell_->build_tray(broken)) << "pixels that do not fill the icon";

  // The private bus has no tray host: said once for the shell, however many trays it builds.
  platform::TrayBuilder second;
  second.id = "second";
  ASSERT_TRUE(shell_->build_tray(second));
  EXPECT_EQ(logs.sink().count(support::log::Level::Info, "no tray host is running"), 1u);
}

// With no tray host, the indicator shows a stand-in icon; setting it up must read nothing past the
// end of the icon theme's search path (which the indicator library does once it has a theme path).
TEST_F(DesktopFacilities, TheTraysStandInIconReadsNothingPastTheThemesSearchPath) {
  // Read before the build, so icons made for earlier cases do not end the wait below.
  const std::size_t before = testing::status_icons_made();
  testing::SearchPathGuard guard;
  platform::TrayBuilder builder;
  builder.id = "stand-in";
  builder.icon = platform::Icon{2, 2, std::vector<std::uint8_t>(16, 90)};
  builder.menu.item("show", "Open Tolvane");
  ASSERT_TRUE(shell_->build_tray(std::move(builder)));
  ASSERT_TRUE(shell_->pump_until([&] { return testing::status_icons_made() > before; }, kRealGuard))
      << "no stand-in icon was made";
  // The stand-in is set up in the turn of the loop that made it, which has ended here: it read no
  // further than the list (a read past it faults).
}

// A tray host finds the icon's pixels from what the item tells it: a file's full path as its icon
// name, or a name in the item's theme folder.
TEST_F(DesktopFacilities, ATrayHostFindsTheTraysIconPixels) {
  // Started before the build, so there is a host for the tray to register with.
  TrayWatcher watcher;
  ASSERT_TRUE(watcher.ready());
  platform::TrayBuilder builder;
  builder.id = "hosted";
  builder.tooltip = "Tolvane";
  std::vector<std::uint8_t> pixels;
  // Gives 15, 31, 47 and so on up to 255. All sixteen bytes differ, so swapped channels, pixels or
  // rows would change the result, and no alpha byte is zero (63, 127, 191 and 255).
  for (std::uint8_t i = 0; i < 16; ++i) pixels.push_back(static_cast<std::uint8_t>(i * 16 + 15));
  builder.icon = platform::Icon{2, 2, pixels};
  builder.menu.item("show", "Open Tolvane");
  auto tray = shell_->build_tray(std::move(builder));
  ASSERT_TRUE(tray) << tray.error();

  // Every tray of the process registers once there is a watcher; this one answers to its id.
  std::optional<TrayWatcher::Item> item;
  // Lives outside the condition, which runs many times, so each registration is asked for its id
  // once.
  std::size_t checked = 0;
  shell_->pump_until(
      [&] {
        // A copy, because item_property() runs the loop and further items may register meanwhile.
        // Those are seen when the condition next runs.
        const std::vector<TrayWatcher::Item> items = watcher.items();
        for (; !item && checked < items.size(); ++checked) {
          // An item that gives no answer compares unequal to the id and is passed over.
          if (item_property(*shell_, items[checked].service, items[checked].path, "Id") == "hosted") {
            item = items[checked];
          }
        }
        return item.has_value();
      },
      kRealGuard);
  ASSERT_TRUE(item) << "the tray never registered with the host";
  const auto name = item_property(*shell_, item->service, item->path, "IconName");
  const auto theme_path = item_property(*shell_, item->service, item->path, "IconThemePath");
  ASSERT_TRUE(name);
  ASSERT_FALSE(name->empty());
  // A full path is used as it stands. Otherwise a name such as "tray" with the theme folder
  // "/tmp/icons" gives "/tmp/icons/tray.png".
  const std::filesystem::path file = name->front() == '/'
                                         ? std::filesystem::path(*name)
                                         : std::filesystem::path(theme_path.value_or("")) / (*name + ".png");
  GError* error = nullptr;
  GdkPixbuf* shown = gdk_pixbuf_new_from_file(file.c_str(), &error);
  ASSERT_NE(shown, nullptr) << file << ": " << (error ? error->message : "");
  EXPECT_EQ(gdk_pixbuf_get_width(shown), 2);
  EXPECT_EQ(gdk_pixbuf_get_height(shown), 2);
  // With alpha a pixel takes four bytes, which the eight bytes a row read below depend on.
  ASSERT_TRUE(gdk_pixbuf_get_has_alpha(shown));
  std::vector<std::uint8_t> read;
  const guchar* rows = gdk_pixbuf_read_pixels(shown);
  for (int y = 0; y < 2; ++y) {
    // Goes row by row through the row stride, as GdkPixbuf may pad rows beyond their 8 bytes of
    // pixels.
    for (int x = 0; x < 8; ++x) read.push_back(rows[y * gdk_pixbuf_get_rowstride(shown) + x]);
  }
  EXPECT_EQ(read, pixels);
  g_object_unref(shown);
}

TEST_F(DesktopFacilities, NotificationsReachTheDesktopsNotificationServer) {
  NotificationServer server;
  // Without the server nothing would take the notification, and the failure would seem to come
  // from the shell.
  ASSERT_TRUE(server.ready());
  auto* notifications = shell_->notifications();
  ASSERT_NE(notifications, nullptr);
  EXPECT_EQ(*notifications->permission(), platform::NotificationPermission::granted);
  EXPECT_EQ(*notifications->request_permission(), platform::NotificationPermission::granted);
  auto shown = notifications->notify("Meeting notes ready", "Weekly sync, 42 minutes");
  ASSERT_TRUE(shown) << shown.error();
  // Read with no wait in between, so this relies on notify() returning only after the server has
  // answered.
  auto seen = server.shown();
  ASSERT_EQ(seen.size(), 1u);
  // The application name comes from the identity that start_shell() sets.
  EXPECT_EQ(seen[0].application, "Tolvane");
  EXPECT_EQ(seen[0].summary, "Meeting notes ready");
  EXPECT_EQ(seen[0].body, "Weekly sync, 42 minutes");
}

TEST_F(DesktopFacilities, TheLinkSchemeIsClaimedWithADesktopEntryThatXdgMimeReadsBack) {
  auto* links = shell_->deep_link();
  ASSERT_NE(links, nullptr);
  // Given with a capital, while the entry and the query below use "tolvane": the scheme is stored
  // in lower case.
  auto registered = links->register_scheme("Tolvane");
  ASSERT_TRUE(registered) << registered.error();

  std::string entry = read_file(folder_ / "data" / "applications" / std::string(GtkShell::kLinkEntryName));
  // The program path is the one start_shell() passes, and %u is the desktop entry field that the
  // launcher replaces with the link.
  EXPECT_NE(entry.find("Exec=/opt/tolvane/tolvane %u\n"), std::string::npos) << entry;
  EXPECT_NE(entry.find("MimeType=x-scheme-handler/tolvane;\n"), std::string::npos) << entry;
  EXPECT_NE(entry.find("NoDisplay=true\n"), std::string::npos) << entry;
  EXPECT_EQ(query_default("x-scheme-handler/tolvane"), std::string(GtkShell::kLinkEntryName));

  // A scheme has to begin with a letter and cannot hold spaces. The last one would add a line of
  // its own to the desktop entry if it were written out.
  for (const char* bad : {"", "tol vane", "1tolvane", "tolvane\nExec=x"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(links->register_scheme(bad));
  }
  // The refused schemes have left the earlier registration as it was.
  EXPECT_EQ(query_default("x-scheme-handler/tolvane"), std::string(GtkShell::kLinkEntryName));

  // The links the program was started with, and those a later launch hands over.
  auto current = links->current();
  ASSERT_TRUE(current && current->has_value());
  // Comes from the arguments in start_shell(), with the program path left out.
  EXPECT_EQ(**current, std::vector<std::string>{"tolvane://open/settings"});
  std::vector<std::string> opened;
  links->on_open_url([&](const std::vector<std::string>& urls) { opened = urls; });
  std::vector<std::string> event_urls;
  auto listener = shell_->listen(
      "deep-link://new-url",
      [&](const support::json::Value& payload, const platform::EventSource&) { event_urls.push_back(payload.dump()); });
  // Only the third argument counts as a link. The scheme matches whatever its case and the link is
  // passed on unchanged, while the program path, the flag and the https address are dropped.
  links->handle_arguments({"/opt/tolvane/tolvane", "--flag", "TOLVANE://meeting/7", "https://example.invalid/"});
  EXPECT_EQ(opened, std::vector<std::string>{"TOLVANE://meeting/7"});
  // The event carries the links as a JSON array, even when there is just one.
  EXPECT_EQ(event_urls, std::vector<std::string>{R"(["TOLVANE://meeting/7"])"});
  // The listener writes to a local of this case, and the shell lives on until the suite ends.
  shell_->unlisten(listener);
}

}  // namespace
}  // namespace hesk::gtk
