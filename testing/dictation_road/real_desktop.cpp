#include "testing/dictation_road/real_desktop.h"

#include <X11/keysym.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "support/process/command.h"
#include "support/time/clock.h"
#include "testing/atspi/atspi_session.h"
#include "testing/dbus_session/dbus_session.h"
#include "testing/xserver/nested_desktop.h"

namespace test_road {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kBrowser = "/usr/bin/chromium";
// A failure guard for the browser's start (its window on the desktop); it takes a few seconds on
// a loaded two-core machine.
constexpr auto kBrowserGuard = 90s;

std::string environment_value(const test_dbus::Environment& env, const std::string& name) {
  for (const auto& [key, value] : env) {
    if (key == name) return value;
  }
  return {};
}

}  // namespace

std::optional<std::string> RealDesktop::unavailable_reason() {
  if (auto reason = test_xserver::NestedDesktop::unavailable_reason()) return reason;
  if (auto reason = test_atspi::AtspiSession::unavailable_reason()) return reason;
  if (::access(kBrowser, X_OK) != 0) return std::string("chromium is not installed (scripts/install-deps)");
  if (!test_dbus::find_on_path("dconf")) return std::string("dconf is not installed (scripts/install-deps)");
  return std::nullopt;
}

RealDesktop::RealDesktop() = default;

RealDesktop::~RealDesktop() {
  if (browser_) {
    (void)browser_->kill_tree();
    (void)browser_->wait_until(support::real_clock()->now() + 30s);
  }
  session_.reset();
  screen_.reset();
}

support::Result<RealDesktop*> RealDesktop::shared() {
  static RealDesktop* desktop = nullptr;
  if (desktop == nullptr) {
    std::unique_ptr<RealDesktop> started(new RealDesktop());
    TRY(started->start());
    started->session_->export_to_process();
    desktop = started.release();
  }
  return desktop;
}

support::Result<void> RealDesktop::start() {
  TRY_ASSIGN(screen_, test_xserver::NestedDesktop::start());
  TRY_ASSIGN(session_,
             test_atspi::AtspiSession::start(
                 {.accessibility = true, .field_app = true, .real_settings = true, .display = screen_->display()}));

  // The browser a user has open, its text area focused in its page.
  const test_dbus::Environment env = session_->environment();
  const fs::path folder = fs::path(environment_value(env, "HOME")) / "browser";
  std::error_code error;
  fs::create_directories(folder / "profile", error);
  if (error) return std::unexpected("the browser's folder could not be made: " + error.message());
  const fs::path page = folder / "notes.html";
  std::ofstream(page) << "<!doctype html><title>Notes</title><textarea autofocus>draft notes</textarea>";
  support::process::Command browser(kBrowser);
  browser.env_clear();
  for (const auto& [name, value] : env) browser.env(name, value);
  browser
      .args({"--ozone-platform=x11", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
             "--no-default-browser-check", "--disable-background-networking", "--disable-component-update",
             "--disable-sync", "--password-store=basic", "--user-data-dir=" + (folder / "profile").string(),
             "file://" + page.string()})
      .stdin_mode(support::process::Stdio::Null)
      .stdout_mode(support::process::Stdio::Null)
      .stderr_mode(support::process::Stdio::Null);
  // Started while an assistive technology is announced, the browser joins the accessibility bus
  // and stays there, its tree one more for a search of the desktop to walk (started without
  // one it would never join). The announcement is then withdrawn and the desktop's switch left
  // unset, as on a desktop that never had it written.
  TRY(session_->set_assistive_technology_announced(true));
  TRY_ASSIGN(browser_, support::process::spawn(browser));
  TRY(screen_->managed_window_of(browser_->pid(), kBrowserGuard));
  const auto until = support::real_clock()->now() + kBrowserGuard;
  for (;;) {
    TRY_ASSIGN(const bool listed, session_->lists_application(browser_->pid()));
    if (listed) break;
    if (support::real_clock()->now() >= until) {
      return std::unexpected(std::string("the browser never joined the accessibility bus"));
    }
  }
  TRY(leave_accessibility_unannounced());
  // The user goes back to the GTK field's window.
  TRY(screen_->activate(session_->app_pid()));
  return {};
}

bool RealDesktop::browser_running() {
  if (!browser_) return false;
  auto ended = browser_->try_wait();
  return ended && !ended->has_value();
}

void RealDesktop::record_key(bool press) { screen_->key(XK_Caps_Lock, press); }

support::Result<void> RealDesktop::leave_accessibility_unannounced() {
  TRY(session_->set_assistive_technology_announced(false));
  // The bus launcher wrote the announcement into the switch; a desktop that never had one
  // written holds none.
  TRY(dconf({"reset", std::string(kAccessibilitySwitch)}));
  return {};
}

support::Result<std::string> RealDesktop::dconf(const std::vector<std::string>& arguments) const {
  support::process::Command tool(*test_dbus::find_on_path("dconf"));
  tool.args(arguments).env_clear();
  for (const auto& [name, value] : session_->environment()) tool.env(name, value);
  tool.stdin_mode(support::process::Stdio::Null)
      .stdout_mode(support::process::Stdio::Piped)
      .stderr_mode(support::process::Stdio::Piped);
  TRY_ASSIGN(support::process::Child child, support::process::spawn(tool));
  auto output = child.output_until(support::real_clock()->now() + test_atspi::AtspiSession::kGuard);
  if (!output) return std::unexpected("dconf did not finish: " + output.error().display());
  if (!output->status.success()) return std::unexpected("dconf failed: " + output->stderr_bytes);
  return output->stdout_bytes;
}

}  // namespace test_road
