#include "desktop/commands/dictation/status_bar_commands.h"

#include "desktop/commands/log_targets.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <string>

#include "desktop/shell/logging/panic_guard.h"
#include "desktop/shell/status_bar/meeting_pill.h"
#include "desktop/shell/status_bar/status_bar_position.h"
#include "desktop/shell/status_bar/status_bar_window.h"
#include "support/log/log.h"

namespace hesk::commands {
namespace {

using support::json::Value;

constexpr std::string_view kDefaultReason = "notification";

std::string reason_of(const CommandContext& call) {
  return call.args.optional_string("reason").value_or(std::string(kDefaultReason));
}

// Who asked for a dismiss, for the log: the page's reason when it is a short word of letters,
// digits and dashes (it goes into a log line as it is), otherwise just the page.
std::string dismiss_asker(const CommandContext& call) {
  constexpr std::size_t kMaxReasonChars = 40;
  const std::string reason = call.args.optional_string("reason").value_or("");
  const bool word =
      !reason.empty() && reason.size() <= kMaxReasonChars &&
      std::all_of(reason.begin(), reason.end(), [](unsigned char c) { return std::isalnum(c) || c == '-'; });
  return word ? "the page (" + reason + ")" : std::string("the page");
}

// The event-loop thread's rule for window work handed to it: at once, under the guard, when the
// caller is on that thread; posted (under the same guard) by `post` otherwise.
support::Result<void> on_event_loop(const shell::AppHandle& app, std::string_view label,
                                    const std::function<void()>& now,
                                    const std::function<support::Result<void>()>& post) {
  if (!app.shell().main_thread().is_current()) return post();
  (void)shell::run_guarded_callback(label, now);
  return support::ok();
}

void bind_status_bar(Dispatcher& dispatcher) {
  dispatcher.bind("present_status_bar", [](const CommandContext& call) -> support::Result<Value> {
    const std::string reason = reason_of(call);
    support::log::debug(kCommandsLog, [&] { return fmt::format("[status-bar] present requested reason={}", reason); });
    TRY(shell::present_status_bar(call.app, reason));
    return Value();
  });

  dispatcher.bind("set_status_bar_persistent", [](const CommandContext& call) -> support::Result<Value> {
    const bool persistent = call.args.boolean("persistent");
    const std::string reason = reason_of(call);
    const bool interactive = call.args.optional_boolean("interactive").value_or(true);
    auto hold = call.app.try_state<shell::StatusBarPersistentHold>();
    if (!hold) return std::unexpected(std::string("status-bar persistent hold state missing"));
    hold->value.exchange(persistent);
    support::log::debug(kCommandsLog,
                        [&] { return fmt::format("[status-bar] persistent_hold={} reason={}", persistent, reason); });
    // Letting go of the hold changes nothing now: the next dismiss or idle sync hides the pill.
    if (!persistent) return Value();
    shell::set_status_bar_interactive(call.app, interactive);
    TRY(shell::present_status_bar(call.app, reason));
    return Value();
  });

  dispatcher.bind("dismiss_status_bar", [](const CommandContext& call) -> support::Result<Value> {
    TRY(shell::hide_status_bar(call.app, dismiss_asker(call)));
    return Value();
  });

  dispatcher.bind("set_status_bar_interactive", [](const CommandContext& call) -> support::Result<Value> {
    shell::set_status_bar_interactive(call.app, call.args.boolean("interactive"));
    return Value();
  });

  dispatcher.bind("get_status_bar_position",
                  [](const CommandContext& call) { return shell::status_bar_saved_position(call.app); });

  dispatcher.bind("set_status_bar_position", [](const CommandContext& call) -> support::Result<Value> {
    const shell::AppHandle& app = call.app;
    const double x = call.args.number("x");
    const double y = call.args.number("y");
    support::Result<void> saved = support::ok();
    TRY(on_event_loop(
        app, "status_bar.set_position",
        [&] {
          saved = shell::save_status_bar_position(app, x, y);
          if (!saved)
            support::log::warn(kCommandsLog, fmt::format("[status-bar] set position failed: {}", saved.error()));
        },
        [&] { return shell::schedule_status_bar_position(app, x, y); }));
    // The save has run by now when the command ran on the event loop; a drag that was not kept is
    // the page's to know.
    TRY(saved);
    return Value();
  });

  dispatcher.bind("resize_status_bar", [](const CommandContext& call) -> support::Result<Value> {
    const shell::AppHandle& app = call.app;
    const double width = call.args.number("width");
    const double height = call.args.number("height");
    TRY(on_event_loop(
        app, "status_bar.resize", [&] { shell::apply_status_bar_resize(app, width, height); },
        [&] { return shell::schedule_status_bar_resize(app, width, height); }));
    return Value();
  });

  dispatcher.bind("reset_status_bar_position", [](const CommandContext& call) -> support::Result<Value> {
    const shell::AppHandle& app = call.app;
    TRY(on_event_loop(
        app, "status_bar.reset_position", [&] { shell::apply_status_bar_reset(app); },
        [&] { return shell::schedule_status_bar_reset(app); }));
    return Value();
  });
}

void bind_meeting_pill(Dispatcher& dispatcher) {
  dispatcher.bind("show_meeting_pill", [](const CommandContext& call) -> support::Result<Value> {
    shell::show_meeting_pill(call.app);
    return Value();
  });
  dispatcher.bind("hide_meeting_pill", [](const CommandContext& call) -> support::Result<Value> {
    shell::hide_meeting_pill(call.app);
    return Value();
  });
  dispatcher.bind("focus_main_from_pill", [](const CommandContext& call) -> support::Result<Value> {
    shell::focus_main_from_pill(call.app);
    return Value();
  });
}

}  // namespace

void bind_status_bar_commands(Dispatcher& dispatcher) {
  bind_status_bar(dispatcher);
  bind_meeting_pill(dispatcher);
}

}  // namespace hesk::commands
