/*
 * Implements a recording shell for tests: it opens no real windows but logs operations, keeps the
 * resulting state and lets a test play the user and the system. State lives in a core that the
 * shell shares with the handles and facilities it creates, so a change through one shows in the
 * others. Shell operations generally log first, then check for errors and scripted failures, and
 * only then change state. Code that calls handlers releases the core's lock beforehand, and
 * commands are answered through a PendingCall that the test can wait on.
 */
#include "platform/shell/fake/recording_shell.h"

#include <algorithm>
#include <utility>

#include "platform/shell/fake/describe.h"
#include "platform/shell/fake/detail/recording_plugins.h"
#include "platform/shell/fake/detail/recording_tray.h"
#include "platform/shell/fake/detail/recording_window.h"
#include "platform/shell/fake/detail/shell_core.h"
#include "support/base/text.h"

namespace hesk::platform::fake {
namespace {

// Log targets for operations that belong to no single window or tray. A failure scripted for such
// an operation must name the same target, for example "app" with "monitors".
const std::string kApp = "app";
const std::string kEvents = "events";

// The detail of a tray's build line: quoted title, quoted tooltip, the icon's size if there is
// one, then the menu. A 32 by 16 icon adds " icon=32x16"; its pixels are not logged.
std::string describe_tray(const TrayBuilder& builder) {
  std::string out = support::debug_quote(builder.title) + " " + support::debug_quote(builder.tooltip);
  if (builder.icon) out += " icon=" + std::to_string(builder.icon->width) + "x" + std::to_string(builder.icon->height);
  return out + " " + describe(builder.menu);
}

}  // namespace

std::optional<CommandAnswer> PendingCall::answer() const {
  std::lock_guard lock(mutex_);
  return answer_;
}

std::optional<CommandAnswer> PendingCall::wait(std::chrono::steady_clock::duration real_bound) const {
  std::unique_lock lock(mutex_);
  // The predicate is tested before sleeping, so an answer that came before the wait returns at
  // once, and a spurious wake-up does not end it early. When the time runs out, the result below
  // is empty.
  answered_.wait_for(lock, real_bound, [&] { return answer_.has_value(); });
  return answer_;
}

void PendingCall::set(CommandAnswer answer) {
  {
    std::lock_guard lock(mutex_);
    answer_ = std::move(answer);
  }
  // Notified after the lock is released, so a woken waiter does not run straight into a mutex
  // still held here.
  answered_.notify_all();
}

// A facility that is switched off leaves its pointer null. The accessors at the end then return
// null, and the test's deep-link and second-instance calls return false.
RecordingShell::RecordingShell(Facilities facilities) : core_(std::make_shared<detail::ShellCore>()) {
  if (facilities.autostart) autostart_ = std::make_unique<detail::RecordingAutostart>(core_);
  if (facilities.single_instance) single_instance_ = std::make_unique<detail::RecordingSingleInstance>(core_);
  if (facilities.deep_link) deep_link_ = std::make_unique<detail::RecordingDeepLink>(core_);
  if (facilities.notifications) notifications_ = std::make_unique<detail::RecordingNotifications>(core_);
  if (facilities.updater) updater_ = std::make_unique<detail::RecordingUpdater>(core_);
  if (facilities.process) process_ = std::make_unique<detail::RecordingProcess>(core_);
}

RecordingShell::~RecordingShell() = default;

// --- what happened ---

std::vector<std::string> RecordingShell::log() const {
  std::lock_guard lock(core_->mutex);
  std::vector<std::string> out;
  for (const auto& entry : core_->log) out.push_back(entry.text);
  return out;
}

// The target must match exactly, as in "window main" or "tray status"; a bare label finds nothing.
std::vector<std::string> RecordingShell::log_of(std::string_view target) const {
  std::lock_guard lock(core_->mutex);
  std::vector<std::string> out;
  for (const auto& entry : core_->log) {
    if (entry.target == target) out.push_back(entry.text);
  }
  return out;
}

void RecordingShell::clear_log() {
  std::lock_guard lock(core_->mutex);
  // Clears the log lines alone; emitted events, windows and scripted failures stay.
  core_->log.clear();
}

std::vector<EmittedEvent> RecordingShell::emitted() const {
  std::lock_guard lock(core_->mutex);
  return core_->emitted;
}

std::optional<FakeWindowState> RecordingShell::window_state(std::string_view label) const {
  std::lock_guard lock(core_->mutex);
  // Returns a copy, so the snapshot does not follow later changes and can be read without the
  // lock.
  if (const auto* w = core_->window_by_label_locked(label)) return w->state;
  return std::nullopt;
}

std::optional<FakeTrayState> RecordingShell::tray_state(std::string_view id) const {
  std::lock_guard lock(core_->mutex);
  if (const auto* t = core_->tray_locked(id)) return t->state;
  return std::nullopt;
}

bool RecordingShell::autostart_enabled() const {
  std::lock_guard lock(core_->mutex);
  return core_->autostart_enabled;
}

std::vector<std::string> RecordingShell::registered_schemes() const {
  std::lock_guard lock(core_->mutex);
  return core_->schemes;
}

std::optional<std::string> RecordingShell::installed_update() const {
  std::lock_guard lock(core_->mutex);
  return core_->installed_update;
}

bool RecordingShell::exited() const {
  std::lock_guard lock(core_->mutex);
  return core_->exited;
}

// Empty before the exit, but also after an exit the user asked for, which carries no code. Use
// exited() to tell the two apart.
std::optional<int> RecordingShell::exit_code() const {
  std::lock_guard lock(core_->mutex);
  return core_->exit_code;
}

bool RecordingShell::restart_requested() const {
  std::lock_guard lock(core_->mutex);
  return core_->restart_requested;
}

// --- script ---

void RecordingShell::fail(std::string target, std::string operation, std::string text, FailureTimes times) {
  std::lock_guard lock(core_->mutex);
  // Added at the end, and the search starts at the front, so an earlier entry for the same target
  // and operation is used first.
  core_->failures.push_back(
      detail::ScriptedFailure{std::move(target), std::move(operation), std::move(text), times == FailureTimes::always});
}

void RecordingShell::clear_failures() {
  std::lock_guard lock(core_->mutex);
  core_->failures.clear();
}

// The index is not checked against the list. One out of range makes primary_monitor() report no
// monitor, while scale lookups fall back to the first one.
void RecordingShell::set_monitors(std::vector<Monitor> monitors, std::optional<std::size_t> primary) {
  std::lock_guard lock(core_->mutex);
  core_->monitors = std::move(monitors);
  core_->primary = primary;
}

void RecordingShell::set_cursor(std::optional<PhysicalPosition> position) {
  std::lock_guard lock(core_->mutex);
  core_->cursor = position;
}

void RecordingShell::set_autostart_enabled(bool enabled) {
  std::lock_guard lock(core_->mutex);
  core_->autostart_enabled = enabled;
}

void RecordingShell::set_start_links(std::optional<std::vector<std::string>> links) {
  std::lock_guard lock(core_->mutex);
  core_->start_links = std::move(links);
}

void RecordingShell::set_notification_permission(NotificationPermission current, NotificationPermission after_request) {
  std::lock_guard lock(core_->mutex);
  core_->permission = current;
  core_->permission_after_request = after_request;
}

void RecordingShell::offer_update(std::optional<Update> update, std::vector<std::size_t> chunks,
                                  std::optional<std::uint64_t> content_length) {
  std::lock_guard lock(core_->mutex);
  core_->offered_update = std::move(update);
  core_->download_chunks = std::move(chunks);
  core_->download_length = content_length;
}

// --- the user and the system ---

bool RecordingShell::remove_window(std::string_view label) {
  // Unlike request_close(), this asks no close handler and starts no exit, even when the last
  // window goes. Existing handles find their id missing from then on.
  std::lock_guard lock(core_->mutex);
  auto& windows = core_->windows;
  auto it = std::find_if(windows.begin(), windows.end(),
                         [&](const detail::WindowRecord& w) { return w.state.properties.label == label; });
  if (it == windows.end()) return false;
  windows.erase(it);
  return true;
}

bool RecordingShell::request_close(std::string_view label) {
  std::uint64_t id = 0;
  {
    std::lock_guard lock(core_->mutex);
    const auto* w = core_->window_by_label_locked(label);
    if (!w) return false;
    // The id is taken out because close_window() locks the mutex itself, so the lock has to be
    // released first. The id also keeps the close aimed at this window if the label is reused
    // meanwhile.
    id = w->id;
  }
  return core_->close_window(id);
}

// Nothing is logged, since this is the user moving the window and not the program. The new
// position also decides which monitor's scale the core gives for the window.
bool RecordingShell::place_window(std::string_view label, PhysicalPosition position, PhysicalSize inner_size) {
  std::lock_guard lock(core_->mutex);
  auto* w = core_->window_by_label_locked(label);
  if (!w) return false;
  w->state.position = position;
  w->state.inner_size = inner_size;
  return true;
}

bool RecordingShell::click_tray_item(std::string_view tray_id, std::string item_id) {
  TrayMenuHandler handler;
  {
    std::lock_guard lock(core_->mutex);
    const auto* t = core_->tray_locked(tray_id);
    if (!t) return false;
    handler = t->on_menu_click;
  }
  // A tray built without a handler still counts as clicked: the result tells whether the tray
  // exists, not whether something ran.
  if (handler) core_->guarded("tray.menu_click", [&] { handler(item_id); });
  return true;
}

void RecordingShell::page_emit(std::string_view label, std::string_view event, support::json::Value payload) {
  // The source carries the window's label, whereas emit() passes an empty one. The event is
  // neither logged nor added to emitted(), which hold what the program itself sent.
  core_->publish(event, payload, EventSource{std::string(label)});
}

bool RecordingShell::open_deep_links(std::vector<std::string> urls) {
  if (!deep_link_) return false;
  core_->open_urls(urls);
  return true;
}

bool RecordingShell::launch_second_instance(std::vector<std::string> arguments, std::string working_folder) {
  if (!single_instance_) return false;
  single_instance_->launch(arguments, working_folder);
  return true;
}

void RecordingShell::fire_ready() {
  RunEvent ready = RunEvent::ready();
  core_->deliver_run_event(ready);
}

void RecordingShell::request_exit_from_user() { core_->request_exit(std::nullopt); }

// Plays a page calling a command. The resolver shares ownership of the pending call, so the
// handler may answer during the call or keep a copy and answer later, even after the test has
// dropped its pointer.
std::shared_ptr<PendingCall> RecordingShell::invoke(std::string_view label, std::string_view name,
                                                    CommandPayload payload) {
  auto pending = std::make_shared<PendingCall>();
  Resolver resolver(std::string(name), [pending](CommandAnswer answer) { pending->set(std::move(answer)); });
  CommandHandler handler;
  {
    std::lock_guard lock(core_->mutex);
    handler = core_->command_handler;
  }
  bool handled = false;
  if (handler) {
    handled = handler(CommandInvocation{std::string(name), std::move(payload), std::string(label), resolver});
  }
  // Reached when no handler is set or the handler returned false, which declines the command. The
  // caller then gets a rejection and does not wait for an answer that will not come.
  if (!handled) resolver.reject(command_not_found_text(name));
  return pending;
}

// --- Shell: windows ---

support::Result<std::shared_ptr<Window>> RecordingShell::build_window(const WindowBuilder& builder) {
  const WindowProperties& p = builder.properties();
  std::lock_guard lock(core_->mutex);
  const std::string target = detail::window_target(p.label);
  // Logged before the checks, so refused attempts show up in the log too.
  core_->record_locked(target, "build", describe(p));
  if (core_->window_by_label_locked(p.label)) {
    return std::unexpected("a window labelled " + support::debug_quote(p.label) + " already exists");
  }
  // Taken after the duplicate check, so a refused duplicate does not use up a once-failure meant
  // for a later build.
  if (auto failure = core_->take_failure_locked(target, "build")) return std::unexpected(*failure);

  // The new window has no place yet to choose a monitor by, so logical values are converted at the
  // primary scale: at 2.0, a logical 800 by 600 becomes 1600 by 1200.
  double scale = core_->primary_scale_locked();
  detail::WindowRecord record;
  // Ids are not reused, so a window rebuilt under an old label gets a new one and handles to its
  // predecessor do not reach it.
  record.id = core_->next_window_id++;
  record.state.properties = p;
  record.state.visible = p.visible;
  record.state.always_on_top = p.always_on_top;
  record.state.visible_on_all_workspaces = p.visible_on_all_workspaces;
  if (p.position) record.state.position = detail::physical_position(*p.position, scale);
  record.state.inner_size = detail::physical_size(p.inner_size.value_or(kDefaultInnerSize), scale);
  core_->windows.push_back(std::move(record));
  const std::uint64_t id = core_->windows.back().id;
  // A window built hidden does not take the focus, even if its properties ask for it; the window
  // that had it keeps it.
  if (p.focused && p.visible) core_->focus_only_locked(id);
  return std::make_shared<detail::RecordingWindow>(core_, p.label, id);
}

std::shared_ptr<Window> RecordingShell::window(std::string_view label) {
  std::lock_guard lock(core_->mutex);
  const auto* w = core_->window_by_label_locked(label);
  if (!w) return nullptr;
  // A fresh handle per call. Handles to the same window share the core and the id, so they act on
  // the same record.
  return std::make_shared<detail::RecordingWindow>(core_, std::string(label), w->id);
}

std::vector<std::string> RecordingShell::window_labels() {
  std::lock_guard lock(core_->mutex);
  std::vector<std::string> labels;
  for (const auto& w : core_->windows) labels.push_back(w.state.properties.label);
  return labels;
}

// --- Shell: monitors and pointer ---

support::Result<std::vector<Monitor>> RecordingShell::monitors() {
  std::lock_guard lock(core_->mutex);
  if (auto failure = core_->begin_locked(kApp, "monitors")) return std::unexpected(*failure);
  return core_->monitors;
}

support::Result<std::optional<Monitor>> RecordingShell::primary_monitor() {
  std::lock_guard lock(core_->mutex);
  if (auto failure = core_->begin_locked(kApp, "primary_monitor")) return std::unexpected(*failure);
  // No primary monitor is a successful, empty result and not an error; an index beyond the list
  // counts as none.
  if (!core_->primary || *core_->primary >= core_->monitors.size()) return std::optional<Monitor>();
  return std::optional<Monitor>(core_->monitors[*core_->primary]);
}

support::Result<PhysicalPosition> RecordingShell::cursor_position() {
  std::lock_guard lock(core_->mutex);
  if (auto failure = core_->begin_locked(kApp, "cursor_position")) return std::unexpected(*failure);
  // Tested after the scripted failure, so a scripted text wins over this one when both apply.
  if (!core_->cursor) return std::unexpected(std::string("cursor position unavailable"));
  return *core_->cursor;
}

// --- Shell: tray ---

support::Result<std::shared_ptr<Tray>> RecordingShell::build_tray(TrayBuilder builder) {
  std::lock_guard lock(core_->mutex);
  const std::string target = detail::tray_target(builder.id);
  core_->record_locked(target, "build", describe_tray(builder));
  // Same order as for windows: log, duplicate check, scripted failure, so a duplicate leaves a
  // once-failure unused.
  if (core_->tray_locked(builder.id)) {
    return std::unexpected("a tray with id " + support::debug_quote(builder.id) + " already exists");
  }
  if (auto failure = core_->take_failure_locked(target, "build")) return std::unexpected(*failure);
  detail::TrayRecord record;
  // Copied and not moved, because the handle returned below needs the id as well.
  record.id = builder.id;
  record.state = FakeTrayState{std::move(builder.title), std::move(builder.tooltip), std::move(builder.icon),
                               std::move(builder.menu)};
  record.on_menu_click = std::move(builder.on_menu_click);
  core_->trays.push_back(std::move(record));
  return std::make_shared<detail::RecordingTray>(core_, builder.id);
}

std::shared_ptr<Tray> RecordingShell::tray(std::string_view id) {
  std::lock_guard lock(core_->mutex);
  if (!core_->tray_locked(id)) return nullptr;
  return std::make_shared<detail::RecordingTray>(core_, std::string(id));
}

// --- Shell: event bus ---

support::Result<void> RecordingShell::emit(std::string_view event, support::json::Value payload) {
  {
    std::lock_guard lock(core_->mutex);
    core_->record_locked(kEvents, "emit", std::string(event) + " " + payload.dump());
    // A bad name returns here, already logged but before a scripted failure is used up or the
    // event is counted as emitted.
    TRY(check_event_name(event));
    if (auto failure = core_->take_failure_locked(kEvents, "emit")) return std::unexpected(*failure);
    core_->emitted.push_back(EmittedEvent{std::nullopt, std::string(event), payload});
  }
  // Outside the block because publish() takes the same mutex and then runs the listeners. The
  // payload was copied into the record above, so it is still whole here.
  core_->publish(event, payload, EventSource{});
  return support::ok();
}

support::Result<void> RecordingShell::emit_to(std::string_view label, std::string_view event,
                                              support::json::Value payload) {
  std::lock_guard lock(core_->mutex);
  core_->record_locked(kEvents, "emit_to", std::string(label) + " " + std::string(event) + " " + payload.dump());
  TRY(check_event_name(event));
  if (auto failure = core_->take_failure_locked(kEvents, "emit_to")) return std::unexpected(*failure);
  // Only recorded: an event for one window is not passed to the core's own listeners, as emit()
  // does. A test sees it through emitted(), with the label set.
  core_->emitted.push_back(EmittedEvent{std::string(label), std::string(event), std::move(payload)});
  return support::ok();
}

ListenerId RecordingShell::listen(std::string_view event, EventHandler handler) {
  std::lock_guard lock(core_->mutex);
  core_->record_locked(kEvents, "listen", event);
  // Ids start at 1 and only count up, so an id kept after unlisten() cannot hit a newer listener.
  ListenerId id = core_->next_listener_id++;
  core_->listeners.push_back(detail::Listener{id, std::string(event), std::move(handler)});
  return id;
}

bool RecordingShell::unlisten(ListenerId id) {
  std::lock_guard lock(core_->mutex);
  auto& listeners = core_->listeners;
  auto it = std::find_if(listeners.begin(), listeners.end(), [&](const detail::Listener& l) { return l.id == id; });
  if (it == listeners.end()) {
    core_->record_locked(kEvents, "unlisten", "unknown");
    return false;
  }
  // Logged before the erase, which destroys the event name being read.
  core_->record_locked(kEvents, "unlisten", it->event);
  listeners.erase(it);
  return true;
}

// --- Shell: commands and the event loop ---

void RecordingShell::set_command_handler(CommandHandler handler) {
  std::lock_guard lock(core_->mutex);
  core_->record_locked(kApp, "set_command_handler");
  // Replaces the previous handler, while on_run_event() adds to a list whose handlers are called
  // in order of registration.
  core_->command_handler = std::move(handler);
}

void RecordingShell::on_run_event(RunEventHandler handler) {
  std::lock_guard lock(core_->mutex);
  core_->record_locked(kApp, "on_run_event");
  core_->run_handlers.push_back(std::move(handler));
}

void RecordingShell::run() {
  {
    std::lock_guard lock(core_->mutex);
    core_->record_locked(kApp, "run");
  }
  // Runs without the lock, so a ready handler may use the shell and even call exit().
  fire_ready();
  std::unique_lock lock(core_->mutex);
  // If the exit has already happened, the predicate holds and this returns at once. Otherwise
  // kRunGuard limits the wait, so run() can also return with exited() still false.
  core_->exited_changed.wait_for(lock, kRunGuard, [&] { return core_->exited; });
}

void RecordingShell::exit(int code) {
  {
    std::lock_guard lock(core_->mutex);
    core_->record_locked(kApp, "exit", std::to_string(code));
  }
  // The code travels with the exit request and is stored once the exit goes through. If a handler
  // prevents it, exit_code() stays empty.
  core_->request_exit(code);
}

support::MainThread& RecordingShell::main_thread() { return guarded_main_thread_; }

bool RecordingShell::GuardedMainThread::post(std::string label, std::function<void()> work) {
  // Copied first because the label itself is moved into post(), and the order in which the
  // arguments below are evaluated is not fixed.
  std::string name = label;
  return target_.post(std::move(label),
                      [core = core_, name = std::move(name), work = std::move(work)] { core->guarded(name, work); });
}

void RecordingShell::set_callback_guard(CallbackGuard guard) {
  std::lock_guard lock(core_->mutex);
  core_->guard = std::move(guard);
}

// --- Shell: facilities ---

Autostart* RecordingShell::autostart() { return autostart_.get(); }
// Like the other accessors here, gives a pointer the shell still owns, or null when the facility
// was left out at construction.
SingleInstance* RecordingShell::single_instance() { return single_instance_.get(); }
DeepLink* RecordingShell::deep_link() { return deep_link_.get(); }
Notifications* RecordingShell::notifications() { return notifications_.get(); }
Updater* RecordingShell::updater() { return updater_.get(); }
Process* RecordingShell::process() { return process_.get(); }

}  // namespace hesk::platform::fake
