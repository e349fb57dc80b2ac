/*
 * Talks to a D-Bus session bus with GLib's blocking calls. Both public functions open a
 * connection, hand it to a Bus that releases it on return, and turn GLib errors into text for the
 * caller. The presence check asks the bus daemon itself, first who owns the name and then what it
 * could start. Sending skips that check and calls the service directly, so its absence shows up as
 * a failed call.
 */
#include "desktop/bridge/headless/detail/notification_bus.h"

#include <fmt/format.h>
#include <gio/gio.h>

namespace hesk::headless::detail {
namespace {

// Owns the GError that a GLib call may leave behind. GLib expects the pointer to be null on entry,
// so use a fresh sink for each call.
struct ErrorSink {
  GError* error = nullptr;
  ~ErrorSink() {
    if (error) g_error_free(error);
  }
  GError** out() { return &error; }
  std::string message() const { return error ? error->message : "unknown error"; }
};

// Holds the one reference that open_bus returns. Copying is deleted because two owners would drop
// that reference twice.
class Bus {
 public:
  explicit Bus(GDBusConnection* connection) : connection_(connection) {}
  Bus(const Bus&) = delete;
  Bus& operator=(const Bus&) = delete;
  ~Bus() {
    if (connection_) g_object_unref(connection_);
  }
  GDBusConnection* get() const { return connection_; }

 private:
  GDBusConnection* connection_;
};

support::Result<GDBusConnection*> open_bus(const std::string& address) {
  if (address.empty()) return std::unexpected(std::string("there is no D-Bus session bus"));
  ErrorSink error;
  // The MESSAGE_BUS_CONNECTION flag makes GLib register with the bus while connecting. Without
  // that step the bus would not route the method calls made later.
  GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, error.out());
  if (!connection) return std::unexpected(fmt::format("cannot reach the D-Bus session bus: {}", error.message()));
  return connection;
}

// The bus's own answer to `method`, or none with `error` set.
GVariant* ask_bus(GDBusConnection* connection, const char* method, GVariant* parameters, ErrorSink& error) {
  // The caller owns the reply and must unref it. A newly built `parameters` is floating and is
  // consumed by the call, so callers do not release it; null stands for no arguments.
  return g_dbus_connection_call_sync(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                     "org.freedesktop.DBus", method, parameters, nullptr, G_DBUS_CALL_FLAGS_NONE,
                                     static_cast<int>(kNotificationCallLimit.count()), nullptr, error.out());
}

support::Result<bool> name_owned(GDBusConnection* connection) {
  ErrorSink error;
  GVariant* reply = ask_bus(connection, "NameHasOwner", g_variant_new("(s)", kNotificationService), error);
  if (!reply) return std::unexpected(fmt::format("the session bus did not answer: {}", error.message()));
  // Must be a gboolean, which is as wide as an int: g_variant_get writes that many bytes for "b"
  // and would overrun a C++ bool.
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  return owned != FALSE;
}

support::Result<bool> name_activatable(GDBusConnection* connection) {
  ErrorSink error;
  GVariant* reply = ask_bus(connection, "ListActivatableNames", nullptr, error);
  if (!reply) return std::unexpected(fmt::format("the session bus did not answer: {}", error.message()));
  GVariantIter* names = nullptr;
  // "as" allocates an iterator, hence the g_variant_iter_free after the loop.
  g_variant_get(reply, "(as)", &names);
  bool found = false;
  // "&s" lends a pointer into the reply instead of copying, so names are compared before the reply
  // is released.
  const gchar* name = nullptr;
  while (!found && g_variant_iter_next(names, "&s", &name)) found = std::string_view(name) == kNotificationService;
  g_variant_iter_free(names);
  g_variant_unref(reply);
  return found;
}

}  // namespace

support::Result<bool> notification_service_present(const std::string& address) {
  TRY_ASSIGN(GDBusConnection * opened, open_bus(address));
  Bus bus(opened);
  TRY_ASSIGN(bool owned, name_owned(bus.get()));
  // A running service settles it with one call. Otherwise a second call follows, so two slow
  // answers can take up to 2 × 3000 ms, not counting the connection.
  if (owned) return true;
  return name_activatable(bus.get());
}

support::Result<void> send_notification(const std::string& address, const std::string& application,
                                        const std::string& title, const std::string& body) {
  TRY_ASSIGN(GDBusConnection * opened, open_bus(address));
  Bus bus(opened);
  GVariantBuilder actions;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  GVariantBuilder hints;
  // Both containers stay empty, but the signature requires them. g_variant_new consumes the
  // builders, so neither is cleared here. In the arguments below, 0u replaces no earlier
  // notification and -1 leaves the display time to the service.
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  // Notify(app_name, replaces_id, app_icon, summary, body, actions, hints, expire_timeout).
  GVariant* parameters =
      g_variant_new("(susssasa{sv}i)", application.c_str(), 0u, "", title.c_str(), body.c_str(), &actions, &hints, -1);
  ErrorSink error;
  // The expected type "(u)" makes GLib report any other reply as an error. The number in it is not
  // kept, so a notification cannot be replaced or closed later from here.
  GVariant* reply = g_dbus_connection_call_sync(bus.get(), kNotificationService, "/org/freedesktop/Notifications",
                                                kNotificationService, "Notify", parameters, G_VARIANT_TYPE("(u)"),
                                                G_DBUS_CALL_FLAGS_NONE,
                                                static_cast<int>(kNotificationCallLimit.count()), nullptr, error.out());
  if (!reply) return std::unexpected(fmt::format("the notification service did not take it: {}", error.message()));
  g_variant_unref(reply);
  return support::ok();
}

}  // namespace hesk::headless::detail
