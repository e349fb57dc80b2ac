/*
 * Applies changes of title, tooltip and menu to the tray's record in the shared core. The setters
 * prepare a readable detail for the log and leave locking, logging and the checks to with_tray,
 * which runs their change last.
 */
#include "platform/shell/fake/detail/recording_tray.h"

#include <utility>

#include "platform/shell/fake/describe.h"
#include "support/base/text.h"

namespace hesk::platform::fake::detail {

RecordingTray::RecordingTray(std::shared_ptr<ShellCore> core, std::string id)
    : core_(std::move(core)), id_(std::move(id)) {}

template <class F>
support::Result<void> RecordingTray::with_tray(std::string_view operation, std::string_view detail, F&& apply) {
  std::lock_guard lock(core_->mutex);
  const std::string target = tray_target(id_);
  // Recorded before any check, so the log also shows attempts on a tray that is gone.
  core_->record_locked(target, operation, detail);
  TrayRecord* tray = core_->tray_locked(id_);
  // A missing tray returns before take_failure_locked is called, so its own error wins over a
  // scripted one.
  if (!tray) return std::unexpected("tray " + id_ + " no longer exists");
  if (auto failure = core_->take_failure_locked(target, operation)) return std::unexpected(*failure);
  apply(tray->state);
  return support::ok();
}

support::Result<void> RecordingTray::set_title(std::string title) {
  std::string detail = support::debug_quote(title);
  return with_tray("set_title", detail, [&](FakeTrayState& s) { s.title = std::move(title); });
}

support::Result<void> RecordingTray::set_tooltip(std::string tooltip) {
  std::string detail = support::debug_quote(tooltip);
  return with_tray("set_tooltip", detail, [&](FakeTrayState& s) { s.tooltip = std::move(tooltip); });
}

support::Result<void> RecordingTray::set_menu(Menu menu) {
  // The menu is described before the call, while it is still whole; the lambda then moves it into
  // the state.
  std::string detail = describe(menu);
  return with_tray("set_menu", detail, [&](FakeTrayState& s) { s.menu = std::move(menu); });
}

}  // namespace hesk::platform::fake::detail
