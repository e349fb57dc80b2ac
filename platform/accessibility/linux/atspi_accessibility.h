#pragma once
// The accessibility service on Linux: AT-SPI2 over D-Bus, as plain method calls on a connection of
// the backend's own (see atspi_bus.h for why not through libatspi).
//
// The focused element is found by asking, not by listening: the active window of each
// registered application is asked for its focused descendant at the moment of the call. Focus
// events would need a main loop running on the worker thread and arrive after the change they
// report, so a read straight after a focus change could see the old field; the state query goes
// to the application itself and always gives its current answer.
//
// The connection is thread-safe, so the worker thread and foreground_process_id() can meet.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/accessibility/accessibility.h"
#include "platform/focus/foreground_window.h"
#include "support/base/env.h"
#include "support/base/result.h"
#include "support/time/clock.h"

namespace hesk::platform {

namespace atspi {
class AtspiBus;
}
class ToolkitSetting;

struct AtspiOptions {
  // Where the buses are looked up: AT_SPI_BUS_ADDRESS, else DBUS_SESSION_BUS_ADDRESS and the
  // session bus's accessibility bus. The applications read the same variables from their
  // environment, so this should be the process environment (a test may narrow it to show a
  // missing bus).
  support::Env env = support::Env::process();
  // The longest any one call into another process may take.
  std::chrono::milliseconds call_limit{800};
  // The window manager's word on the window in front, asked before the bus: an application
  // drops its window's active state while another program holds a key grab, so the bus alone
  // names no window at the press of the record key. Null: the bus alone.
  std::shared_ptr<ForegroundWindowSource> windows = nullptr;
  // Where the backend notes that it turned the status on, so a run that ended without its
  // withdrawal (a crash) is taken back by the next run's withdrawal: that run finds the status
  // on and would otherwise leave it so. Empty keeps no note.
  std::filesystem::path status_note;
};

class AtspiAccessibility final : public AccessibilityBackend {
 public:
  // Checks that the session bus, the accessibility bus and its registry answer, each within the
  // call limit on `clock`, and connects to the accessibility bus. The error names what is missing.
  static support::Result<std::shared_ptr<AtspiAccessibility>> start(AtspiOptions options,
                                                                    std::shared_ptr<support::Clock> clock);

  ~AtspiAccessibility() override;

  std::unique_ptr<AutomationClient> connect() override;
  // Whether the registry answers on this backend's connection, within the call limit.
  bool reachable() override;
  // The process of the window in front: the window manager's answer where it names one, else
  // the application whose window is active on the bus; nothing when neither tells.
  std::optional<std::uint32_t> foreground_process_id() override;
  // The window in front itself (see front_window below); null when none is found.
  std::shared_ptr<AccessibleElement> active_window_element();

  // Says on the session bus that an assistive technology is running (org.a11y.Status
  // IsEnabled, as a desktop's accessibility switch does), which applications read as they
  // start: one started without it never joins the accessibility bus. It is read again at every
  // call and said again whenever it is off: a bus whose settings could not keep it, or a client
  // that turned it off, would otherwise leave later applications off the bus. Then asks the application
  // `pid`, when it is on the bus, for its attributes: a browser builds its windows' and pages'
  // trees only once an assistive technology has asked it something of the kind, and its tree
  // follows shortly after the answer. Each call waits at most 200 ms (or the call limit, when shorter).
  void nudge_accessibility(std::uint32_t pid) override;

  // The same announcement alone. The bus keeps IsEnabled in the user's desktop settings, so
  // turning it on here changes them beyond this run: the withdrawal turns it off again when this
  // backend (or an earlier run, by the status note) was the one that turned it on, and leaves a
  // status it found on as it is, and a switch the user changed while the program ran.
  void announce_assistive_technology() override;
  void withdraw_assistive_technology() override;

 private:
  AtspiAccessibility(AtspiOptions options, std::shared_ptr<support::Clock> clock, std::shared_ptr<atspi::AtspiBus> bus,
                     std::shared_ptr<atspi::AtspiBus> nudge_bus);
  // Sets IsEnabled; true when the bus took it.
  bool set_assistive_technology(bool on);
  // The desktop's switch: whether the user never set it; takes the user's value away (false
  // when this process cannot reach the desktop's settings).
  bool setting_absent();
  bool reset_setting();
  // The switch's watch: the bus is about to write it for this backend; whether it still holds
  // that write (true when this process cannot reach the desktop's settings).
  void expect_own_setting();
  bool setting_still_ours();
  void keep_status_note(bool turned_on);

  AtspiOptions options_;
  std::shared_ptr<support::Clock> clock_;
  // Every read, and the nudge's with its shorter limit.
  std::shared_ptr<atspi::AtspiBus> bus_;
  std::shared_ptr<atspi::AtspiBus> nudge_bus_;
  std::atomic<bool> turned_on_{false};
  std::mutex setting_mutex_;
  std::unique_ptr<ToolkitSetting> setting_;
  // The switch had no value of the user's when this backend (or the noted run) turned it on.
  std::atomic<bool> setting_was_absent_{false};
};

// The caret of a text interface made by this backend, in characters; nothing for any other
// text interface or on error.
std::optional<std::int32_t> atspi_caret_offset(AccessibleText& text);

// The control type (as accessibility.h numbers them) for an AT-SPI role number; nothing for a
// role without a match.
std::optional<std::int32_t> control_type_for_role(int role);

}  // namespace hesk::platform
