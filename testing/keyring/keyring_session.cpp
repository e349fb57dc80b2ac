/*
 * Starts a keyring daemon on the test program's bus, waits until its default collection can be
 * used, and lets tests kill, stop, lock or query it. The bus is shared by the whole process, while
 * the folder, the guard child and the daemon's pid belong to one session. Control calls open a
 * short-lived D-Bus connection of their own and work against a deadline, so a daemon that hangs
 * ends in an error. Because the daemon owns a single well-known name on that bus, a session has to
 * end before the next one starts.
 */
#include "testing/keyring/keyring_session.h"

#include <gio/gio.h>
#include <signal.h>
#include <stdlib.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "support/time/clock.h"

namespace test_keyring {
namespace {

constexpr const char* kSecretsName = "org.freedesktop.secrets";
// Never a real password: the keyring lives in a temporary folder and dies with the test.
constexpr const char* kThrowAwayPassword = "tolvane-test-keyring";

// Turns a deadline into the timeout GLib expects. The floor of 1 matters because GLib reads -1 as
// its default timeout: a deadline passed 5 ms ago gives -5, which becomes 1, and the call fails
// quickly.
int milliseconds_left(support::SteadyTime deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - support::real_clock()->now()).count();
  return static_cast<int>(std::max<long long>(left, 1));
}

// Owns one private connection to the bus, separate from the session connection GLib shares in the
// process. open() has to succeed before the other methods are used, and is meant for one use per
// object, as it overwrites the pointer.
class Bus {
 public:
  ~Bus() {
    if (connection_) g_object_unref(connection_);
  }

  support::Result<void> open(const std::string& address) {
    GError* error = nullptr;
    // The message-bus flag makes GLib send the Hello message that a bus demands before it routes
    // other calls.
    connection_ = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (!connection_) return std::unexpected(take(error, fmt::format("cannot connect to {}", address)));
    return {};
  }

  // The reply of one call; the caller unrefs it.
  support::Result<GVariant*> call(const char* destination, const char* path, const char* interface, const char* method,
                                  GVariant* parameters, support::SteadyTime deadline) {
    GError* error = nullptr;
    // GLib takes over the floating parameters, so callers pass a fresh g_variant_new() and do not
    // release it. NO_AUTO_START keeps the bus from launching a service for an unowned name, which
    // would hide that the daemon is gone.
    GVariant* reply =
        g_dbus_connection_call_sync(connection_, destination, path, interface, method, parameters, nullptr,
                                    G_DBUS_CALL_FLAGS_NO_AUTO_START, milliseconds_left(deadline), nullptr, &error);
    if (!reply) return std::unexpected(take(error, fmt::format("{}.{} failed", interface, method)));
    return reply;
  }

  // The bus itself answers this, not the keyring daemon, so it works even while the daemon is
  // stopped.
  support::Result<bool> has_owner(const char* name, support::SteadyTime deadline) {
    TRY_ASSIGN(GVariant * reply, call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                      "NameHasOwner", g_variant_new("(s)", name), deadline));
    gboolean owned = FALSE;
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
    return owned == TRUE;
  }

  // The object path of the default collection; "/" while there is none.
  support::Result<std::string> default_collection(support::SteadyTime deadline) {
    TRY_ASSIGN(GVariant * reply, call(kSecretsName, "/org/freedesktop/secrets", "org.freedesktop.Secret.Service",
                                      "ReadAlias", g_variant_new("(s)", "default"), deadline));
    const gchar* path = nullptr;
    // The & in the format borrows the path from the reply, so it is copied into a string before
    // the reply is released.
    g_variant_get(reply, "(&o)", &path);
    std::string result = path ? path : "/";
    g_variant_unref(reply);
    return result;
  }

 private:
  // Builds the error text and frees the GError; the message has to be copied first because it
  // belongs to the error.
  static std::string take(GError* error, const std::string& what) {
    std::string text = fmt::format("{}: {}", what, error ? error->message : "unknown error");
    if (error) g_error_free(error);
    return text;
  }

  GDBusConnection* connection_ = nullptr;
};

}  // namespace

std::optional<std::string> KeyringSession::unavailable_reason() {
  if (auto reason = test_dbus::DbusSession::unavailable_reason()) return reason;
  if (!test_dbus::find_on_path("gnome-keyring-daemon")) {
    return "gnome-keyring-daemon is not installed (gnome-keyring; scripts/install-deps installs it)";
  }
  if (!test_dbus::find_on_path("secret-tool")) {
    return "secret-tool is not installed (libsecret-tools; scripts/install-deps installs it)";
  }
  return std::nullopt;
}

support::Result<test_dbus::DbusSession*> KeyringSession::process_bus() {
  // Initialised once, on the first call. A failed start is kept as well, so later calls return the
  // same error without trying again.
  static support::Result<std::unique_ptr<test_dbus::DbusSession>> bus = [] {
    auto started = test_dbus::DbusSession::start();
    if (started) (*started)->export_to_process();
    return started;
  }();
  TRY_ASSIGN(const std::unique_ptr<test_dbus::DbusSession>& started, bus);
  // The static keeps ownership; sessions hold a plain pointer that stays valid while the tests
  // run.
  return started.get();
}

support::Result<std::unique_ptr<KeyringSession>> KeyringSession::start() {
  if (auto reason = unavailable_reason()) return std::unexpected(*reason);
  // From here each early return destroys the session, which ends a daemon already spawned and
  // removes the folder. The constructor is private, so std::make_unique cannot be used.
  std::unique_ptr<KeyringSession> session(new KeyringSession());
  TRY_ASSIGN(session->bus_, process_bus());
  std::string pattern = (session->bus_->folder() / "keyring-XXXXXX").string();
  // mkdtemp replaces the X's in the string itself, so the pattern holds the real path afterwards.
  // The folder is recorded only on success, leaving the destructor nothing to remove otherwise.
  if (::mkdtemp(pattern.data()) == nullptr) {
    return std::unexpected(fmt::format("cannot create a keyring folder: {}", std::strerror(errno)));
  }
  session->folder_ = pattern;
  std::error_code error;
  for (const char* sub : {"home", "data", "runtime"}) {
    std::filesystem::create_directory(session->folder_ / sub, error);
    if (error) return std::unexpected(fmt::format("cannot create a keyring folder: {}", error.message()));
  }
  // Owner-only access (0700) is what the XDG base directory specification asks of a runtime
  // directory.
  std::filesystem::permissions(session->folder_ / "runtime", std::filesystem::perms::owner_all, error);
  // --foreground keeps the daemon from detaching, and --unlock makes it read the password from
  // standard input.
  TRY_ASSIGN(session->daemon_,
             test_dbus::spawn_guarded(session->daemon_environment(), *test_dbus::find_on_path("gnome-keyring-daemon"),
                                      {"--foreground", "--unlock", "--components=secrets"}, kThrowAwayPassword));

  // The daemon takes its name, then makes the login collection from the password and names it
  // the default; each look is one round trip, the guard only ends a start that went wrong.
  Bus bus;
  TRY(bus.open(session->bus_address()));
  const support::SteadyTime deadline = support::real_clock()->now() + kGuard;
  for (;;) {
    TRY_ASSIGN(bool owned, bus.has_owner(kSecretsName, deadline));
    // Owning the name is not enough: the alias reads "/" until the collection exists, so both must
    // hold before the loop ends.
    if (owned) {
      TRY_ASSIGN(std::string collection, bus.default_collection(deadline));
      if (collection != "/") break;
    }
    // Checked after a look, so a daemon that became ready just in time still counts.
    if (support::real_clock()->now() >= deadline) {
      return std::unexpected(std::string("the keyring daemon never served an unlocked default collection"));
    }
  }
  // The child in daemon_ is the guard shell, so the daemon's own pid is asked of the bus, which
  // knows the process behind each name.
  TRY_ASSIGN(GVariant * pid, bus.call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                      "GetConnectionUnixProcessID", g_variant_new("(s)", kSecretsName), deadline));
  guint32 value = 0;
  g_variant_get(pid, "(u)", &value);
  g_variant_unref(pid);
  session->daemon_pid_ = static_cast<int>(value);
  return session;
}

test_dbus::Environment KeyringSession::daemon_environment() const {
  test_dbus::Environment env = bus_->environment();
  // Replaces values only where the bus environment already has the name; other entries, such as
  // the bus address, pass through unchanged.
  for (auto& [name, value] : env) {
    if (name == "HOME") value = (folder_ / "home").string();
    if (name == "XDG_DATA_HOME") value = (folder_ / "data").string();
    if (name == "XDG_RUNTIME_DIR") value = (folder_ / "runtime").string();
  }
  return env;
}

support::Env KeyringSession::env() const {
  support::Env env = support::Env::hermetic();
  for (const auto& [name, value] : daemon_environment()) env.set(name, value);
  return env;
}

support::Result<void> KeyringSession::kill_daemon() {
  // The signal goes to the daemon, not to its guard, so daemon_ stays set and the destructor still
  // ends the guard.
  if (::kill(daemon_pid_, SIGKILL) != 0) {
    return std::unexpected(fmt::format("cannot kill the keyring daemon: {}", std::strerror(errno)));
  }
  return wait_until_gone();
}

// Polls until the name has no owner. The bus drops a name when its owner's connection closes,
// which can be slightly after the kill, so a single look could be too early.
support::Result<void> KeyringSession::wait_until_gone() const {
  Bus bus;
  TRY(bus.open(bus_address()));
  const support::SteadyTime deadline = support::real_clock()->now() + kGuard;
  for (;;) {
    TRY_ASSIGN(bool owned, bus.has_owner(kSecretsName, deadline));
    if (!owned) return {};
    if (support::real_clock()->now() >= deadline) {
      return std::unexpected(std::string("the killed keyring daemon kept its name"));
    }
  }
}

support::Result<void> KeyringSession::stop_daemon() {
  // Bus-level questions such as has_owner() are still answered after this, while a call to the
  // daemon itself runs until its deadline.
  if (::kill(daemon_pid_, SIGSTOP) != 0) {
    return std::unexpected(fmt::format("cannot stop the keyring daemon: {}", std::strerror(errno)));
  }
  return {};
}

support::Result<void> KeyringSession::lock_default_collection() {
  Bus bus;
  TRY(bus.open(bus_address()));
  const support::SteadyTime deadline = support::real_clock()->now() + kGuard;
  TRY_ASSIGN(std::string collection, bus.default_collection(deadline));
  GVariantBuilder paths;
  g_variant_builder_init(&paths, G_VARIANT_TYPE("ao"));
  g_variant_builder_add(&paths, "o", collection.c_str());
  TRY_ASSIGN(GVariant * reply, bus.call(kSecretsName, "/org/freedesktop/secrets", "org.freedesktop.Secret.Service",
                                        "Lock", g_variant_new("(ao)", &paths), deadline));
  GVariantIter* locked = nullptr;
  const gchar* prompt = nullptr;
  g_variant_get(reply, "(ao&o)", &locked, &prompt);
  // The reply lists what was locked at once and a prompt path, where "/" means that no prompt is
  // needed. One locked path with "/" is success; an empty list or a real prompt is not. The prompt
  // is borrowed from the reply, so this is worked out before the unref.
  const bool done = g_variant_iter_n_children(locked) == 1 && std::string(prompt) == "/";
  g_variant_iter_free(locked);
  g_variant_unref(reply);
  if (!done) return std::unexpected(std::string("the keyring daemon did not lock the default collection"));
  return {};
}

support::Result<std::optional<std::string>> KeyringSession::lookup(const std::string& attribute,
                                                                   const std::string& value) const {
  // Dereferenced without a check because start() refuses to make a session when secret-tool is not
  // on the path.
  support::process::Command tool(*test_dbus::find_on_path("secret-tool"));
  // Cleared first, so the tool sees only this session's variables and cannot reach the desktop's
  // own bus through inherited ones.
  tool.env_clear();
  for (const auto& [name, variable] : daemon_environment()) tool.env(name, variable);
  tool.args({"lookup", attribute, value})
      .stdin_mode(support::process::Stdio::Null)
      .stdout_mode(support::process::Stdio::Piped)
      .stderr_mode(support::process::Stdio::Piped);
  TRY_ASSIGN(support::process::Child child, support::process::spawn(tool));
  auto output = child.output_until(support::real_clock()->now() + kGuard);
  if (!output) return std::unexpected(fmt::format("secret-tool gave no answer: {}", output.error().display()));
  if (!output->status.success()) {
    // secret-tool ends with 1 and says nothing when nothing matches.
    if (output->stderr_bytes.empty()) return std::optional<std::string>();
    return std::unexpected(fmt::format("secret-tool lookup failed: {}", output->stderr_bytes));
  }
  // Returned as printed: a match with an empty secret gives an empty string, which differs from
  // the empty optional for no match.
  return std::optional<std::string>(output->stdout_bytes);
}

KeyringSession::~KeyringSession() {
  // The guard shell kills the daemon (stopped or not) and what it started; the next fixture's
  // daemon can take the name once the bus has seen this one go.
  if (daemon_) {
    test_dbus::stop_guarded(*daemon_);
    // A pid of 0 means start() failed before it learned the pid, and then there is no wait. The
    // result is dropped, as a destructor has no way to report it.
    if (daemon_pid_ != 0) (void)wait_until_gone();
  }
  std::error_code ignored;
  // Removed last, once the daemon has been ended, so it does not write into a folder being
  // deleted. The path is empty when mkdtemp never succeeded.
  if (!folder_.empty()) std::filesystem::remove_all(folder_, ignored);
}

}  // namespace test_keyring
