#pragma once
// A private X server for tests: an Xvfb, or an Xephyr nested in another server's window, started
// on a free display chosen by the server itself, stopped when the object goes. Each test gets its
// own, so tests run side by side without fixed display numbers.

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "support/base/result.h"

namespace test_xserver {

class XServer {
 public:
  // How long a start may take before the test is told it failed; a failure guard, not a pause.
  static constexpr std::chrono::seconds kStartGuard{20};

  // Whether an Xvfb executable is on PATH; tests skip when it is not.
  static bool available();
  // A display no server answers on. A stopped server's number will not do: under parallel tests
  // another test's Xvfb may take it at once. Xvfb picks the lowest free number, so the top of the
  // range stays free; nothing but a local socket is tried for it.
  static std::string unused_display() { return ":65533"; }
  // Starts Xvfb; the error says why it could not. The server ends at the latest when the thread
  // that started it does.
  static support::Result<std::unique_ptr<XServer>> start();
  // Whether Xvfb and Xephyr are both on PATH.
  static bool nested_available();
  // Starts an Xephyr in a window on `outer_display`. Its keyboard is a real device to the
  // programs on it: keys the outer server receives in that window (sent there with XTEST, say)
  // reach them as typed, not as another client's synthetic keys.
  static support::Result<std::unique_ptr<XServer>> start_nested(const std::string& outer_display);

  ~XServer();
  XServer(const XServer&) = delete;
  XServer& operator=(const XServer&) = delete;

  // ":N", for XOpenDisplay.
  const std::string& display() const { return display_; }
  // Whether the server process is still there (not yet stopped and reaped).
  bool running() const;
  // Kills the server now (for tests of a server that goes away); idempotent.
  void stop();

 private:
  // Runs `args` (the program first) with `env` and waits for the display it reports.
  static support::Result<std::unique_ptr<XServer>> launch(const std::string& name, std::vector<std::string> args,
                                                          std::vector<std::string> env);
  XServer(pid_t pid, std::string display) : pid_(pid), display_(std::move(display)) {}
  pid_t pid_;
  std::string display_;
};

}  // namespace test_xserver
