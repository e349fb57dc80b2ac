/*
 * Brings up a private desktop for tests in dependency order: X display, session bus, accessibility
 * bus with its registry, then the field application. Teardown runs the other way round. The
 * helpers at the top make blocking D-Bus calls bounded by a deadline, and the session's methods
 * open a short-lived connection for each query. The field application is driven over its pipes
 * instead, one command line for one answer line, so commands and answers must stay in step.
 */
#include "testing/atspi/atspi_session.h"

#include <gio/gio.h>
#include <stdlib.h>
#include <unistd.h>

#include <fmt/format.h>

#include "support/time/clock.h"

namespace test_atspi {
namespace {

constexpr const char* kLauncher = "/usr/libexec/at-spi-bus-launcher";
constexpr const char* kFieldApp = TOLVANE_ATSPI_FIELD_APP;

// GLib takes -1 as "use the default timeout" and rejects other negative values, so the result is
// held at 1 or more. A deadline that passed 250 ms ago gives 1, not -250, and the call then times
// out almost at once.
int milliseconds_left(support::SteadyTime deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - support::real_clock()->now()).count();
  return static_cast<int>(std::max<long long>(left, 1));
}

// Owns one reference to a connection and drops it on every way out of the scope. Hand it on by
// reference: a copy would drop the same reference again.
struct Bus {
  GDBusConnection* connection = nullptr;
  ~Bus() {
    if (connection) g_object_unref(connection);
  }
};

// Expects an empty `bus`, because a connection already in it would be overwritten without being
// released. Connecting takes no deadline, unlike call().
support::Result<void> open(Bus& bus, const std::string& address) {
  GError* error = nullptr;
  // The message bus flag makes GLib send the opening Hello, without which a bus daemon accepts no
  // other calls.
  bus.connection = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (!bus.connection) {
    // The text is copied first because it belongs to the error that is freed next.
    std::string message = error ? error->message : "unknown error";
    if (error) g_error_free(error);
    return std::unexpected(fmt::format("cannot connect to {}: {}", address, message));
  }
  return {};
}

// Blocks until a reply, an error or the deadline. The caller owns the returned variant and must
// unref it, while a freshly built `parameters` is consumed by the call. No reply type is
// requested, so each caller's format string has to match what the method returns.
support::Result<GVariant*> call(Bus& bus, const char* destination, const char* path, const char* interface,
                                const char* method, GVariant* parameters, support::SteadyTime deadline) {
  GError* error = nullptr;
  GVariant* reply =
      g_dbus_connection_call_sync(bus.connection, destination, path, interface, method, parameters, nullptr,
                                  G_DBUS_CALL_FLAGS_NONE, milliseconds_left(deadline), nullptr, &error);
  if (!reply) {
    std::string message = error ? error->message : "unknown error";
    if (error) g_error_free(error);
    return std::unexpected(fmt::format("{}.{} failed: {}", interface, method, message));
  }
  return reply;
}

// Whether the registry lists an application of process `pid`.
support::Result<bool> registered(Bus& bus, int pid, support::SteadyTime deadline) {
  TRY_ASSIGN(GVariant * children, call(bus, "org.a11y.atspi.Registry", "/org/a11y/atspi/accessible/root",
                                       "org.a11y.atspi.Accessible", "GetChildren", nullptr, deadline));
  GVariantIter* iter = nullptr;
  g_variant_get(children, "(a(so))", &iter);
  const gchar* name = nullptr;
  const gchar* path = nullptr;
  bool found = false;
  // The `&` formats lend pointers into the reply instead of copying, so `children` is released
  // only after the loop.
  while (!found && g_variant_iter_next(iter, "(&s&o)", &name, &path)) {
    auto owner = call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                      "GetConnectionUnixProcessID", g_variant_new("(s)", name), deadline);
    // An application can leave the bus between the listing and this question. Its failed lookup
    // counts as no match and does not end the search.
    if (!owner) continue;
    guint32 owner_pid = 0;
    g_variant_get(*owner, "(u)", &owner_pid);
    g_variant_unref(*owner);
    found = static_cast<int>(owner_pid) == pid;
  }
  g_variant_iter_free(iter);
  g_variant_unref(children);
  return found;
}

}  // namespace

// Reports only the first thing missing, and nullopt when all is there. start() makes the same
// check, so a caller that did not ask first gets this text as its error.
std::optional<std::string> AtspiSession::unavailable_reason() {
  if (!test_xserver::XServer::available()) return "Xvfb is not installed (scripts/install-deps installs it)";
  if (auto reason = test_dbus::DbusSession::unavailable_reason()) return reason;
  if (::access(kLauncher, X_OK) != 0) {
    return fmt::format("{} is not installed (at-spi2-core; scripts/install-deps installs it)", kLauncher);
  }
  if (::access(kFieldApp, X_OK) != 0) return fmt::format("the field application {} was not built", kFieldApp);
  return std::nullopt;
}

support::Result<std::string> AtspiSession::read_line(support::process::PipeReader& pipe, const std::string& what) {
  return test_dbus::read_line(pipe, app_buffer_, what, support::real_clock()->now() + kGuard);
}

// Any early return destroys the half-built session, and the destructor copes with the parts not
// yet started. The two local connections are declared after `session`, so they close before the
// servers behind them stop.
support::Result<std::unique_ptr<AtspiSession>> AtspiSession::start(AtspiSessionOptions options) {
  if (auto reason = unavailable_reason()) return std::unexpected(*reason);
  // The constructor is private, which rules out std::make_unique.
  std::unique_ptr<AtspiSession> session(new AtspiSession());
  if (options.display.empty()) {
    TRY_ASSIGN(session->x_, test_xserver::XServer::start());
    session->display_ = session->x_->display();
  } else {
    // x_ stays null here, so the destructor leaves the caller's server alone.
    session->display_ = options.display;
  }
  test_dbus::DbusSessionOptions bus_options;
  bus_options.display = session->display();
  bus_options.real_settings = options.real_settings;
  if (options.accessibility) {
    // The bus starts the launcher when it is first asked for, as a desktop session does.
    bus_options.services.emplace_back("org.a11y.Bus", fmt::format("{} --launch-immediately", kLauncher));
  }
  TRY_ASSIGN(session->bus_, test_dbus::DbusSession::start(std::move(bus_options)));
  const std::filesystem::path& folder = session->bus_->folder();

  Bus session_bus;
  TRY(open(session_bus, session->session_bus()));
  // One budget for the accessibility calls and the registration loop together. If the bus and
  // registry take 5 of the 30 seconds, at most 25 remain for the application to start and be
  // listed.
  const support::SteadyTime deadline = support::real_clock()->now() + kGuard;
  Bus accessibility;
  if (options.accessibility) {
    // This is the first request that makes the session bus start the launcher. The reply carries
    // the address of a second, separate bus.
    TRY_ASSIGN(GVariant * reply,
               call(session_bus, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress", nullptr, deadline));
    const gchar* address = nullptr;
    g_variant_get(reply, "(&s)", &address);
    // `address` points into the reply, so it is copied before the unref.
    session->accessibility_bus_ = address ? address : "";
    g_variant_unref(reply);
    TRY(open(accessibility, session->accessibility_bus_));
    // Starts the registry and waits for it to answer.
    TRY_ASSIGN(GVariant * count, call(accessibility, "org.a11y.atspi.Registry", "/org/a11y/atspi/accessible/root",
                                      "org.freedesktop.DBus.Properties", "Get",
                                      g_variant_new("(ss)", "org.a11y.atspi.Accessible", "ChildCount"), deadline));
    // Only the arrival of a reply matters; the number is not read.
    g_variant_unref(count);
  }

  if (options.field_app) {
    support::process::Command app(kFieldApp);
    // With the environment cleared, the application sees only what is listed here. Inherited
    // variables could otherwise lead it to the machine's own display, bus or settings.
    app.env_clear()
        .env("PATH", "/usr/local/bin:/usr/bin:/bin")
        .env("HOME", (folder / "home").string())
        .env("XDG_RUNTIME_DIR", (folder / "runtime").string())
        .env("XDG_CONFIG_HOME", (folder / "home").string())
        .env("DISPLAY", session->display())
        .env("GDK_BACKEND", "x11")
        .env("GSETTINGS_BACKEND", "memory")
        .env("DBUS_SESSION_BUS_ADDRESS", session->session_bus())
        .stdin_mode(support::process::Stdio::Piped)
        .stdout_mode(support::process::Stdio::Piped)
        .stderr_mode(support::process::Stdio::Inherit);
    TRY_ASSIGN(session->app_, support::process::spawn(app));
    TRY_ASSIGN(std::string ready, session->read_line(*session->app_->stdout_pipe(), "the field application"));
    if (ready.rfind("ready ", 0) != 0) return std::unexpected(fmt::format("the field application said '{}'", ready));
    // Skips the six characters of "ready ", so "ready 4242" gives 4242. registered() compares this
    // number with the process ids the bus reports.
    session->app_pid_ = std::atoi(ready.c_str() + 6);
    if (options.accessibility) {
      // The application registers itself as it starts; each look is a round trip to the
      // registry, the guard only ends a start that went wrong.
      for (;;) {
        TRY_ASSIGN(bool listed, registered(accessibility, session->app_pid_, deadline));
        if (listed) break;
        // Tested after the look, so at least one look is made however long the application took to
        // start.
        if (support::real_clock()->now() >= deadline) {
          return std::unexpected(std::string("the field application never appeared in the AT-SPI registry"));
        }
      }
    }
  }
  return session;
}

// The pointer is set only after a successful start, which is what lets a failed one be retried.
// The released session is never deleted, so its destructor does not run. Nothing here locks.
support::Result<AtspiSession*> AtspiSession::shared() {
  static AtspiSession* session = nullptr;
  if (session == nullptr) {
    TRY_ASSIGN(std::unique_ptr<AtspiSession> started, start());
    started->export_to_process();
    session = started.release();
  }
  return session;
}

void AtspiSession::export_to_process() const {
  bus_->export_to_process();
  // An address inherited from the surrounding desktop is removed, or libatspi would connect there.
  if (accessibility_bus_.empty()) {
    ::unsetenv("AT_SPI_BUS_ADDRESS");
  } else {
    ::setenv("AT_SPI_BUS_ADDRESS", accessibility_bus_.c_str(), 1);
  }
  // libatspi would otherwise look for the bus on the machine's own display first.
  ::setenv("DISPLAY", display().c_str(), 1);
}

std::optional<bool> AtspiSession::assistive_technology_announced() const {
  Bus bus;
  if (!open(bus, session_bus())) return std::nullopt;
  auto reply = call(bus, "org.a11y.Bus", "/org/a11y/bus", "org.freedesktop.DBus.Properties", "Get",
                    g_variant_new("(ss)", "org.a11y.Status", "IsEnabled"), support::real_clock()->now() + kGuard);
  if (!reply) return std::nullopt;
  GVariant* value = nullptr;
  // Get wraps the property in a variant; unpacking it yields a new reference, released below
  // separately from the reply.
  g_variant_get(*reply, "(v)", &value);
  std::optional<bool> out;
  if (value && g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN)) out = g_variant_get_boolean(value) != 0;
  if (value) g_variant_unref(value);
  g_variant_unref(*reply);
  return out;
}

support::Result<void> AtspiSession::set_assistive_technology_announced(bool on) const {
  Bus bus;
  TRY(open(bus, session_bus()));
  TRY_ASSIGN(GVariant * reply,
             call(bus, "org.a11y.Bus", "/org/a11y/bus", "org.freedesktop.DBus.Properties", "Set",
                  g_variant_new("(ssv)", "org.a11y.Status", "IsEnabled", g_variant_new_boolean(on ? TRUE : FALSE)),
                  support::real_clock()->now() + kGuard));
  g_variant_unref(reply);
  return {};
}

support::Result<bool> AtspiSession::lists_application(int pid) const {
  // Without an accessibility bus the answer is a plain false, not an error.
  if (accessibility_bus_.empty()) return false;
  Bus accessibility;
  TRY(open(accessibility, accessibility_bus_));
  return registered(accessibility, pid, support::real_clock()->now() + kGuard);
}

// `line` must not contain a line break: the application would see two commands, and the second
// answer would be taken for that of the next command.
support::Result<std::string> AtspiSession::command(const std::string& line) {
  if (!app_) return std::unexpected(std::string("the session has no field application"));
  auto written = app_->stdin_pipe()->write_all(line + "\n", support::real_clock()->now() + kGuard);
  if (!written) return std::unexpected(fmt::format("cannot send '{}': {}", line, written.error().display()));
  std::string answer;
  TRY_ASSIGN(answer, read_line(*app_->stdout_pipe(), "the field application"));
  // "ok" gives an empty string and "ok 2 5" gives "2 5". Everything else, "okay" included, is
  // reported as a failure.
  if (answer.rfind("ok", 0) == 0 && answer.size() == 2) return std::string();
  if (answer.rfind("ok ", 0) == 0) return answer.substr(3);
  return std::unexpected(fmt::format("'{}' failed: {}", line, answer));
}

AtspiSession::~AtspiSession() {
  if (app_) {
    // End of input makes the application leave its main loop. It gets ten seconds before its
    // process tree is killed, and the bus and display it uses go only afterwards.
    app_->close_stdin();
    if (!app_->wait_until(support::real_clock()->now() + std::chrono::seconds(10))) (void)app_->kill_tree();
  }
  bus_.reset();
  x_.reset();
}

}  // namespace test_atspi
