#pragma once
// A private accessibility desktop for tests: an Xvfb, a D-Bus session bus of its own (config and
// socket in a fresh temporary folder), the AT-SPI bus launcher started on it (which brings up the
// accessibility bus and its registry), and, when asked, the GTK field application on both.
//
// Nothing outlives the test process: each server runs under a small shell that kills its whole
// process group once our end of its standard input closes, which happens however the test
// process ends; the field application ends when its standard input closes.

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "support/base/result.h"
#include "support/process/child.h"
#include "testing/dbus_session/dbus_session.h"
#include "testing/xserver/x_server.h"

namespace test_atspi {

struct AtspiSessionOptions {
  // Without it the session bus has no AT-SPI bus, as on a desktop without at-spi2-core.
  bool accessibility = true;
  bool field_app = true;
  // Settings in dconf, as on a desktop, instead of in memory (see test_dbus::DbusSessionOptions).
  bool real_settings = false;
  // An X display to use, whose server the caller keeps running (empty: a private Xvfb).
  std::string display{};
};

class AtspiSession {
 public:
  // Failure guards for real events (a server starting, the application answering); healthy
  // parts take well under a second each, even on a loaded two-core machine.
  static constexpr std::chrono::seconds kGuard{30};

  // The reason to skip: a program the session needs is missing.
  static std::optional<std::string> unavailable_reason();
  static support::Result<std::unique_ptr<AtspiSession>> start(AtspiSessionOptions options = {});
  // The one desktop with accessibility and the field application that this process's own reads
  // go to, started on first use, exported to the process environment and kept until the process
  // ends. libatspi connects a process to one accessibility bus, once: reads from a second
  // desktop's bus would still go to the first one's, so cases that read the field themselves (or
  // run repeated) share this one. A failed start is tried again on the next call.
  static support::Result<AtspiSession*> shared();

  ~AtspiSession();
  AtspiSession(const AtspiSession&) = delete;
  AtspiSession& operator=(const AtspiSession&) = delete;

  const std::string& display() const { return display_; }
  const std::string& session_bus() const { return bus_->address(); }
  // The environment of a program on the session (see test_dbus::DbusSession::environment()).
  test_dbus::Environment environment() const { return bus_->environment(); }
  // Empty without accessibility.
  const std::string& accessibility_bus() const { return accessibility_bus_; }
  // The field application's process; 0 without it.
  int app_pid() const { return app_pid_; }

  // Writes the buses' addresses into this process's environment, where libatspi alone looks
  // for them (it has no way to be given an address). Call before any other thread starts; only
  // this fixture touches the process environment.
  void export_to_process() const;

  // The session bus's word on whether an assistive technology runs (org.a11y.Status
  // IsEnabled); none when it cannot be read.
  std::optional<bool> assistive_technology_announced() const;
  // Sets it, as another client of the session (or a lost settings write) would.
  support::Result<void> set_assistive_technology_announced(bool on) const;

  // Whether the accessibility registry lists an application of process `pid`.
  support::Result<bool> lists_application(int pid) const;

  // One command to the field application (see field_app.c); its answer without "ok", or the
  // application's error.
  support::Result<std::string> command(const std::string& line);

 private:
  AtspiSession() = default;
  support::Result<std::string> read_line(support::process::PipeReader& pipe, const std::string& what);

  std::unique_ptr<test_xserver::XServer> x_;
  std::string display_;
  std::unique_ptr<test_dbus::DbusSession> bus_;
  std::optional<support::process::Child> app_;
  std::string accessibility_bus_;
  int app_pid_ = 0;
  std::string app_buffer_;
};

}  // namespace test_atspi
