#pragma once
// A private keyring for tests: gnome-keyring-daemon serving the Secret Service on a private session
// bus (testing/dbus_session), unlocked with a throw-away password, its HOME, XDG_DATA_HOME and
// XDG_RUNTIME_DIR in a fresh temporary folder, so the machine's own keyring is never touched.
//
// GLib opens its shared session connection (which libsecret uses) once per process, from the
// process environment, and keeps it; so the bus is one per test program, started and exported on
// first use and ended with the program, while each fixture starts a daemon of its own on it and
// ends it by its pid (also when the test process is killed).

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "support/base/env.h"
#include "support/base/result.h"
#include "support/process/child.h"
#include "testing/dbus_session/dbus_session.h"

namespace test_keyring {

class KeyringSession {
 public:
  // Failure guard for real events (the daemon taking its name, a tool ending); a healthy daemon
  // is up well within a second.
  static constexpr std::chrono::seconds kGuard{30};

  static std::optional<std::string> unavailable_reason();
  // The test program's bus, started and written into the process environment on first use (call
  // it while no other thread reads the environment).
  static support::Result<test_dbus::DbusSession*> process_bus();
  // A fresh unlocked keyring on the program's bus; the previous fixture's must have ended.
  static support::Result<std::unique_ptr<KeyringSession>> start();

  ~KeyringSession();
  KeyringSession(const KeyringSession&) = delete;
  KeyringSession& operator=(const KeyringSession&) = delete;

  const std::string& bus_address() const { return bus_->address(); }
  // A hermetic environment naming the bus, for code that finds the bus through support::Env.
  support::Env env() const;
  // The keyring daemon's process.
  int daemon_pid() const { return daemon_pid_; }

  // Kills the daemon and waits until its name has left the bus.
  support::Result<void> kill_daemon();
  // Stops the daemon (SIGSTOP): it keeps its name and answers nothing.
  support::Result<void> stop_daemon();
  // Locks the default collection, as the desktop's keyring tool would.
  support::Result<void> lock_default_collection();
  // What `secret-tool lookup <attribute> <value>` prints on this bus; none when it finds nothing.
  support::Result<std::optional<std::string>> lookup(const std::string& attribute, const std::string& value) const;

 private:
  KeyringSession() = default;
  test_dbus::Environment daemon_environment() const;
  support::Result<void> wait_until_gone() const;

  test_dbus::DbusSession* bus_ = nullptr;
  std::filesystem::path folder_;
  std::optional<support::process::Child> daemon_;
  int daemon_pid_ = 0;
};

}  // namespace test_keyring
