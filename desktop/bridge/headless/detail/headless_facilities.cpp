/*
 * Carries out the tray and facility calls of a shell that has no desktop behind it. Tray and login
 * calls change records in ShellState under its mutex, and deep links are handed to the hub. A
 * notification goes out over the session bus first and is recorded after that succeeds. A restart
 * is a flag left in ShellState followed by an ordinary exit through the shell.
 */
#include "desktop/bridge/headless/detail/headless_facilities.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "desktop/bridge/headless/detail/notification_bus.h"
#include "desktop/shell/logging/panic_guard.h"
#include "support/base/text.h"
#include "support/log/log.h"

namespace hesk::headless::detail {
namespace {

constexpr std::string_view kLogTarget = "hesk_desktop::headless";

}  // namespace

// --- tray ---

support::Result<void> HeadlessTray::set_title(std::string title) {
  std::lock_guard lock(state_->mutex);
  // The record is looked up by id on each call, because this handle holds no pointer into the tray
  // list. When no tray has the id, the new title is dropped and the call still succeeds; the
  // tooltip and the menu behave the same way.
  if (TrayRecord* t = state_->tray_locked(id_)) t->state.title = std::move(title);
  return support::ok();
}

support::Result<void> HeadlessTray::set_tooltip(std::string tooltip) {
  std::lock_guard lock(state_->mutex);
  if (TrayRecord* t = state_->tray_locked(id_)) t->state.tooltip = std::move(tooltip);
  return support::ok();
}

support::Result<void> HeadlessTray::set_menu(platform::Menu menu) {
  std::lock_guard lock(state_->mutex);
  if (TrayRecord* t = state_->tray_locked(id_)) t->state.menu = std::move(menu);
  return support::ok();
}

// --- start at login ---

support::Result<void> HeadlessAutostart::enable() {
  std::lock_guard lock(state_.mutex);
  // Login start is just this flag: enabling twice is harmless, and is_enabled reads back the last
  // value set.
  state_.autostart_enabled = true;
  return support::ok();
}

support::Result<void> HeadlessAutostart::disable() {
  std::lock_guard lock(state_.mutex);
  state_.autostart_enabled = false;
  return support::ok();
}

support::Result<bool> HeadlessAutostart::is_enabled() {
  std::lock_guard lock(state_.mutex);
  return state_.autostart_enabled;
}

// --- deep links ---

support::Result<void> HeadlessDeepLink::register_scheme(const std::string& scheme) {
  return state_.hub.add_scheme(scheme);
}

support::Result<std::optional<std::vector<std::string>>> HeadlessDeepLink::current() {
  auto links = state_.hub.links_in(state_.arguments);
  // No links gives an empty optional rather than an empty list, so a list that is present holds at
  // least one link.
  if (links.empty()) return std::optional<std::vector<std::string>>();
  return std::optional<std::vector<std::string>>(std::move(links));
}

void HeadlessDeepLink::handle_arguments(const std::vector<std::string>& arguments) {
  state_.hub.open_links_in(arguments);
}

void HeadlessDeepLink::on_open_url(platform::OpenUrlHandler handler) { state_.hub.on_open_url(std::move(handler)); }

// --- notifications ---

support::Result<platform::NotificationPermission> HeadlessNotifications::permission() {
  // There are two layers to tell apart: `present` without a value means the bus could not be
  // asked, while a value of false means it answered that there is no service. Both become
  // unavailable and the first is also logged, so the caller gets a permission and not an error.
  auto present = notification_service_present(session_bus_);
  if (!present) {
    support::log::debug(kLogTarget, fmt::format("[notification] no service to ask: {}", present.error()));
    return platform::NotificationPermission::unavailable;
  }
  return *present ? platform::NotificationPermission::granted : platform::NotificationPermission::unavailable;
}

// There is no one to ask: the answer is what the bus offers.
support::Result<platform::NotificationPermission> HeadlessNotifications::request_permission() { return permission(); }

support::Result<void> HeadlessNotifications::notify(const std::string& title, const std::string& body) {
  // A failure returns here, so the list holds just what the service accepted. The call can wait
  // seconds for a reply, which is why the lock is taken only afterwards.
  TRY(send_notification(session_bus_, application_, title, body));
  {
    std::lock_guard lock(state_.mutex);
    state_.notifications.push_back(ShownNotification{title, body});
  }
  // Sizes only: a notification may quote what the user dictated.
  support::log::info(kLogTarget, fmt::format("[notification] shown: a title of {} bytes and a body of {} bytes",
                                             title.size(), body.size()));
  return support::ok();
}

// --- updater ---

support::Result<std::optional<platform::Update>> HeadlessUpdater::check() {
  // The check answers with an error, not with an empty optional, so a caller has to handle it as a
  // failure.
  return std::unexpected(std::string(platform::kNoSelfUpdate));
}

support::Result<platform::DownloadedUpdate> HeadlessUpdater::download(const platform::Update&,
                                                                      platform::DownloadProgressHandler) {
  return std::unexpected(std::string("no update is offered"));
}

support::Result<void> HeadlessUpdater::install(const platform::DownloadedUpdate&) {
  return std::unexpected(std::string("no update is offered"));
}

// --- process ---

support::Result<void> HeadlessProcess::restart() {
  {
    std::lock_guard lock(state_.mutex);
    // Set before the exit, so it is already in place when the shell starts to end. The exit code 0
    // does not tell a restart from a plain exit; this flag does.
    state_.restart_requested = true;
  }
  // Called after the block has released the mutex, which is not recursive: shell code that locks
  // it again on this thread would otherwise hang.
  shell_.exit(0);
  return support::ok();
}

void HeadlessProcess::exit(int code) { shell_.exit(code); }

}  // namespace hesk::headless::detail
