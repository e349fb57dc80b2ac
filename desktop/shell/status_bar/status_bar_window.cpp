/*
 * Brings the pill window in line with the dictation state: builds it hidden, shows it for active
 * states and hides it 2600 ms after an idle sync. sync_status_bar and create_status_bar_window
 * call each other, which ends because an idle sync does not create a window. The registered hide
 * counter links syncs to waiting hide tasks: an active sync, or an idle one that schedules a hide,
 * raises it, so older tasks wake to a stale ticket. Presenting and hiding on request act at once
 * and leave that counter alone.
 */
#include "desktop/shell/status_bar/status_bar_window.h"

#include "desktop/shell/logging/log_targets.h"

#include <memory>
#include <string>

#include <fmt/format.h>

#include "desktop/shell/logging/breadcrumbs.h"
#include "desktop/shell/state/shared_app.h"
#include "desktop/shell/state/shell_environment.h"
#include "desktop/shell/status_bar/status_bar_position.h"
#include "platform/shell/window.h"
#include "support/log/log.h"

namespace hesk::shell {
namespace {

// A function-local static makes this one flag for the whole process rather than a managed state of
// one app; being atomic, it can be set on one thread and read on another.
std::atomic<bool>& suppressed_flag() {
  static std::atomic<bool> flag{false};
  return flag;
}

// The phase under a plain lock, let go at once; none when the state is missing or poisoned.
std::optional<AppPhase> read_phase(const AppHandle& app) {
  // Only the phase is copied out, so callers go on to window calls, logging or emitting without
  // holding the record's lock.
  auto shared = app.try_state<SharedApp>();
  if (!shared) return std::nullopt;
  auto guard = shared->record.lock();
  if (guard.poisoned()) return std::nullopt;
  return guard->phase;
}

// Both sources are read anew on each call, so the idle hide can ask after its wait and see a hold
// taken in the meantime.
bool pinned_or_held(const AppHandle& app) {
  return status_bar_pinned_by_env(shell_environment(app)->env) || status_bar_held(app);
}

void crumb(std::string_view state, std::string_view step) {
  push_breadcrumb(fmt::format("status_bar:sync_main:{}:{}", state, step));
}

// Sleeps through the delay on an executor task, then tests everything afresh, since the state may
// have changed meanwhile. Ticket, phase, pin or hold, and window are checked in that order, and
// the first that speaks against hiding ends the task.
void status_bar_idle_hide(const AppHandle& app, const std::shared_ptr<StatusBarHideGen>& generation,
                          std::uint64_t ticket, support::SteadyTime due) {
  app.clock().sleep_until(due);
  // With the counter at 4, an idle sync takes ticket 5; a later active sync makes it 6, so this
  // task stops here. Without a registered counter the test is skipped, and the checks below decide
  // alone.
  if (generation && generation->value.load() != ticket) return;
  // A phase that cannot be read does not block the hide; only one known to be other than idle
  // does.
  if (auto phase = read_phase(app); phase && *phase != AppPhase::idle) {
    support::log::debug(kDesktopLog, "[status-bar] hide skipped — app is active again");
    return;
  }
  if (pinned_or_held(app)) {
    support::log::debug(kDesktopLog, "[status-bar] hide skipped — status bar is pinned/held");
    return;
  }
  auto window = app.shell().window(kStatusBarLabel);
  if (!window) return;
  if (auto hidden = window->hide()) {
    support::log::debug(kDesktopLog, "[status-bar] hidden after idle");
  } else {
    support::log::warn(kDesktopLog, fmt::format("[status-bar] hide after idle failed: {}", hidden.error()));
  }
}

// A failure on a window that has gone since the lookup reads as the window not being found.
std::string window_failure(const platform::Window& window, std::string text) {
  if (!window.is_open()) return "status-bar window not found";
  return text;
}

}  // namespace

// Within this code the flag matters only to create_status_bar_window; setting it neither hides nor
// closes a pill that already exists.
void set_status_bar_suppressed(bool suppressed) { suppressed_flag().store(suppressed); }
bool status_bar_suppressed() { return suppressed_flag().load(); }

bool status_bar_pinned_by_env(const support::Env& env) {
  auto value = env.get("HESK_STATUS_BAR_PIN");
  return value && (*value == "1" || *value == "true" || *value == "yes");
}

bool status_bar_held(const AppHandle& app) {
  auto hold = app.try_state<StatusBarPersistentHold>();
  return hold && hold->value.load();
}

bool recovery_preview_enabled(const support::Env& env) {
  // A value that is set settles the matter either way: "0" here gives false even when the VITE_
  // variable is "1".
  if (auto own = env.get("TOLVANE_RECOVERY_PREVIEW")) return *own == "1";
  auto page = env.get("VITE_TOLVANE_RECOVERY_PREVIEW");
  return page && *page == "1";
}

platform::WindowBuilder status_bar_window_builder(std::string url) {
  platform::WindowBuilder builder{std::string(kStatusBarLabel), std::move(url)};
  builder.title("Tolvane")
      .inner_size(kStatusBarWidth, kStatusBarHeight)
      .decorations(false)
      .shadow(false)
      .transparent(true)
      .always_on_top(true)
      .visible_on_all_workspaces(true)
      .skip_taskbar(true)
      .focused(false)
      .resizable(true)
      .visible(false);
  return builder;
}

// Keeps to one window per label and returns nothing, so a caller must look the window up again to
// learn whether it exists. The closing idle sync either schedules a hide for the new pill or, when
// it is pinned or held, shows it at once.
void create_status_bar_window(const AppHandle& app) {
  if (status_bar_suppressed()) return;
  if (app.shell().window(kStatusBarLabel)) {
    support::log::info(kDesktopLog, "[status-bar] create skipped; window already exists");
    return;
  }
  // The corner is worked out for the creation size, 300 × 142, because there is no window yet
  // whose size could be asked.
  const platform::LogicalPosition at = compute_status_bar_position(app, kStatusBarWidth, kStatusBarHeight);
  const std::string url(recovery_preview_enabled(shell_environment(app)->env) ? kStatusBarPreviewUrl : kStatusBarUrl);
  support::log::info(kDesktopLog,
                     fmt::format("[status-bar] creating window url={} x={:.0f} y={:.0f} size={:.0f}x{:.0f} "
                                 "visible=false",
                                 url, at.x, at.y, kStatusBarWidth, kStatusBarHeight));
  platform::WindowBuilder builder = status_bar_window_builder(url);
  builder.position(at.x, at.y);
  auto window = app.shell().build_window(builder);
  if (!window) {
    support::log::warn(kDesktopLog, fmt::format("[status-bar] could not create window: {}", window.error()));
    return;
  }
  support::log::info(kDesktopLog, fmt::format("[status-bar] window created label={}", (*window)->label()));
  if (auto resolved = (*window)->url()) {
    support::log::info(kDesktopLog, fmt::format("[status-bar] resolved url={}", *resolved));
  } else {
    support::log::warn(kDesktopLog, fmt::format("[status-bar] could not read window url: {}", resolved.error()));
  }
  (void)(*window)->set_ignore_cursor_events(true);
  (void)sync_status_bar(app, "idle");
}

// Any name other than "idle" takes the active path. Window failures are logged rather than
// returned, and an empty result means that this call scheduled no hide.
std::optional<support::JoinHandle<void>> sync_status_bar(const AppHandle& app, std::string_view state) {
  const bool idle = state == "idle";
  push_breadcrumb(fmt::format("status_bar:sync:{}", state));
  crumb(state, "begin");

  std::shared_ptr<platform::Window> window = app.shell().window(kStatusBarLabel);
  if (!window && !idle) {
    crumb(state, "missing_recreate");
    support::log::warn(kDesktopLog, fmt::format("[status-bar] sync requested for active state={}, but window was not "
                                                "found — recreating",
                                                state));
    create_status_bar_window(app);
    // Still empty when creation is suppressed or the build failed, which is why the lookup is
    // tested a second time.
    window = app.shell().window(kStatusBarLabel);
    if (!window) {
      crumb(state, "recreate_failed");
      support::log::warn(kDesktopLog,
                         fmt::format("[status-bar] recreate failed; still no status-bar window for state={}", state));
      return std::nullopt;
    }
  } else if (!window) {
    crumb(state, "missing_idle");
    support::log::warn(kDesktopLog,
                       fmt::format("[status-bar] sync requested for state={}, but window was not found", state));
    return std::nullopt;
  }
  support::log::debug(kDesktopLog, [&] { return fmt::format("[status-bar] sync state={}", state); });

  auto generation = app.try_state<StatusBarHideGen>();
  if (idle) {
    // This branch does not raise the counter; a hide already pending tests the pin and hold itself
    // when it wakes.
    if (pinned_or_held(app)) {
      crumb(state, "held_visible");
      support::log::debug(kDesktopLog, "[status-bar] idle state — pinned/held, keeping visible");
      reposition_status_bar(app, *window);
      (void)window->set_always_on_top(true);
      (void)window->set_visible_on_all_workspaces(true);
      (void)window->show();
      return std::nullopt;
    }
    support::log::debug(kDesktopLog, "[status-bar] idle state — scheduling native hide");
    crumb(state, "schedule_hide");
    // fetch_add gives the old value, so 1 is added to get the new one: the counter goes from 4 to
    // 5 and the ticket is 5. A second idle sync takes 6, which retires the first task and starts
    // the delay again.
    const std::uint64_t ticket = generation ? generation->value.fetch_add(1) + 1 : 0;
    // Measured from the sync, not from when a worker picks the task up.
    const support::SteadyTime due = app.clock().now() + kStatusBarIdleHide;
    // The app handle and the counter's shared pointer are captured by value, so the task does not
    // depend on the caller's references staying alive.
    return app.executor().spawn([app, generation, ticket, due] { status_bar_idle_hide(app, generation, ticket, due); });
  }

  // Makes pending hides stale before the pill is shown, including one scheduled by
  // create_status_bar_window when this very call recreated the window: from 0 that hide takes
  // ticket 1, this step makes the counter 2, and the task gives up.
  if (generation) generation->value.fetch_add(1);
  crumb(state, "end");
  reposition_status_bar(app, *window);
  // Each step runs even if the one before it failed, so a pill that cannot be kept on top is still
  // shown.
  if (auto done = window->set_always_on_top(true)) {
    support::log::debug(kDesktopLog, "[status-bar] set_always_on_top ok");
  } else {
    support::log::warn(kDesktopLog, fmt::format("[status-bar] set_always_on_top failed: {}", done.error()));
  }
  if (auto done = window->set_visible_on_all_workspaces(true)) {
    support::log::debug(kDesktopLog, "[status-bar] set_visible_on_all_workspaces ok");
  } else {
    support::log::warn(kDesktopLog, fmt::format("[status-bar] set_visible_on_all_workspaces failed: {}", done.error()));
  }
  if (auto done = window->show()) {
    support::log::debug(kDesktopLog, [&] { return fmt::format("[status-bar] show ok for state={}", state); });
  } else {
    support::log::warn(kDesktopLog, fmt::format("[status-bar] show failed for state={}: {}", state, done.error()));
  }
  // A "placement" sync moves and shows the pill without sending the front end a resync event.
  if (state != "placement") emit_status_bar_resync(app, state);
  return std::nullopt;
}

// Unlike an active sync, this stops at a failure to stay on top or to show and hands it back; a
// failed workspace setting is ignored.
support::Result<void> present_status_bar(const AppHandle& app, std::string_view reason) {
  std::shared_ptr<platform::Window> window = app.shell().window(kStatusBarLabel);
  if (!window) {
    support::log::warn(kDesktopLog, "[status-bar] window missing — not recreating it from a command");
    return std::unexpected(std::string("status-bar window not available"));
  }
  support::log::debug(kDesktopLog,
                      [&] { return fmt::format("[status-bar] native present reason={} resync={}", reason, false); });
  reposition_status_bar(app, *window);
  if (auto done = window->set_always_on_top(true); !done) {
    return std::unexpected(window_failure(*window, fmt::format("set_always_on_top failed: {}", done.error())));
  }
  (void)window->set_visible_on_all_workspaces(true);
  if (auto done = window->show(); !done) {
    return std::unexpected(window_failure(*window, fmt::format("show status bar failed: {}", done.error())));
  }
  return support::ok();
}

// Acts without the idle delay. A skipped hide and a missing window both count as success, so the
// caller gets an error only when the window refuses to hide.
support::Result<void> hide_status_bar(const AppHandle& app, std::string_view reason) {
  if (pinned_or_held(app)) {
    support::log::debug(kDesktopLog, [&] {
      return fmt::format("[status-bar] hide by {} skipped — status bar is pinned/held", reason);
    });
    return support::ok();
  }
  if (auto phase = read_phase(app); phase && *phase != AppPhase::idle) {
    support::log::debug(kDesktopLog,
                        [&] { return fmt::format("[status-bar] hide by {} skipped — app state is active", reason); });
    return support::ok();
  }
  auto window = app.shell().window(kStatusBarLabel);
  if (!window) return support::ok();
  if (auto hidden = window->hide(); !hidden) {
    return std::unexpected(fmt::format("hide status bar failed: {}", hidden.error()));
  }
  support::log::debug(kDesktopLog, [&] { return fmt::format("[status-bar] hidden by {}", reason); });
  return support::ok();
}

void set_status_bar_interactive(const AppHandle& app, bool interactive) {
  // Recorded before the window lookup, so the request is kept even when there is no pill to apply
  // it to.
  if (auto flag = app.try_state<StatusBarInteractive>()) flag->value.exchange(interactive);
  auto window = app.shell().window(kStatusBarLabel);
  if (!window) return;
  (void)window->set_ignore_cursor_events(!interactive);
  support::log::debug(kDesktopLog, [&] { return fmt::format("[status-bar] interactive={}", interactive); });
}

// The reason is the caller's word while the state comes from the shared record, so they can
// differ: an active sync may send reason "recording" with state "unknown".
void emit_status_bar_resync(const AppHandle& app, std::string_view reason) {
  auto phase = read_phase(app);
  std::string state = phase ? std::string(phase_label(*phase)) : std::string("unknown");
  (void)app.shell().emit("status-bar-resync",
                         support::json::Value(support::json::Object{{"reason", reason}, {"state", state}}));
}

}  // namespace hesk::shell
