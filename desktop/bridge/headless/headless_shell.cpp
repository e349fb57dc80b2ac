/*
 * Keeps windows, trays, monitors and the cursor as records in one shared ShellState and answers
 * the Shell interface from them. Methods ending in `_locked` expect the caller to hold the state's
 * mutex; the public methods take it, look a record up by label or id and hand out handles that
 * carry the state and a key, not the record itself. Close, tray and exit handlers run with the
 * mutex released, so they may call back into the shell. start() fills the state and starts the
 * bridge last; run() then drives the loop until request_exit() ends it.
 */
#include "desktop/bridge/headless/headless_shell.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "desktop/bridge/headless/detail/headless_facilities.h"
#include "desktop/bridge/headless/detail/headless_window.h"
#include "desktop/bridge/headless/detail/shell_state.h"
#include "desktop/config/bridge_contract.h"
#include "desktop/shell/logging/panic_guard.h"
#include "support/log/log.h"

namespace hesk::headless {

namespace detail {

std::string window_gone_text(std::string_view label) { return "window " + std::string(label) + " no longer exists"; }

ShellState::ShellState() = default;
ShellState::~ShellState() = default;

// The pointer leads into `windows`, so use it only while the lock is held: a build or a close may
// move or destroy the record.
WindowRecord* ShellState::window_by_label_locked(std::string_view label) {
  auto it = std::find_if(windows.begin(), windows.end(),
                         [&](const WindowRecord& w) { return w.state.properties.label == label; });
  return it == windows.end() ? nullptr : &*it;
}

// Ids come from a counter, so an id kept across a close finds nothing here, even when a later
// window is built under the same label.
WindowRecord* ShellState::window_by_id_locked(std::uint64_t id) {
  auto it = std::find_if(windows.begin(), windows.end(), [&](const WindowRecord& w) { return w.id == id; });
  return it == windows.end() ? nullptr : &*it;
}

TrayRecord* ShellState::tray_locked(std::string_view id) {
  auto it = std::find_if(trays.begin(), trays.end(), [&](const TrayRecord& t) { return t.id == id; });
  return it == trays.end() ? nullptr : &*it;
}

// The first monitor that contains the point wins. Right and bottom edges are exclusive: with a
// 1920-wide monitor at 0, x = 1919 is on it and x = 1920 belongs to a neighbour that starts there.
const platform::Monitor* ShellState::monitor_at_locked(platform::PhysicalPosition point) const {
  for (const platform::Monitor& m : monitors) {
    // The edges are held in 64 bits, so adding a size to a position near the 32-bit limit cannot
    // overflow.
    std::int64_t left = m.position.x;
    std::int64_t top = m.position.y;
    if (point.x >= left && point.y >= top && point.x < left + m.size.width && point.y < top + m.size.height) {
      return &m;
    }
  }
  return nullptr;
}

double ShellState::primary_scale_locked() const {
  // `primary` may be unset or past the end after set_monitors(), hence the range check. The first
  // monitor stands in then, and 1.0 when there is no monitor at all.
  if (primary && *primary < monitors.size()) return monitors[*primary].scale_factor;
  return monitors.empty() ? 1.0 : monitors.front().scale_factor;
}

// Only the top-left corner decides. A window at x = 1900 takes the scale of a 1920-wide monitor at
// 0 even if nearly all of it lies to the right; a corner outside every monitor gets the primary
// scale.
double ShellState::scale_of_locked(const WindowRecord& window) const {
  if (const platform::Monitor* m = monitor_at_locked(window.state.position)) return m->scale_factor;
  return primary_scale_locked();
}

// Assigning the comparison to each record also clears the old focus. An id that no window has
// leaves none focused.
void ShellState::focus_only_locked(std::uint64_t id) {
  for (WindowRecord& w : windows) w.state.focused = w.id == id;
}

// Asks the window's handlers first and removes the record only if none of them prevented it.
// Unlike remove_window(), closing the last window here also asks the program to exit.
void ShellState::close_window(std::uint64_t id) {
  std::vector<platform::CloseRequestedHandler> handlers;
  {
    std::lock_guard lock(mutex);
    WindowRecord* w = window_by_id_locked(id);
    if (!w) return;
    // A copy, because the handlers run without the lock and may close this very window or change
    // its handler list.
    handlers = w->close_handlers;
  }
  platform::CloseRequest request;
  // One request is shared by all handlers, and the later ones still run after one has prevented
  // the close.
  for (auto& handler : handlers) shell::run_guarded_callback("window.close_requested", [&] { handler(request); });
  if (request.prevented()) return;
  bool last_gone = false;
  {
    std::lock_guard lock(mutex);
    // Searched again by id: the lock was free while the handlers ran, so `w` may no longer point
    // at a live record.
    auto it = std::find_if(windows.begin(), windows.end(), [&](const WindowRecord& w) { return w.id == id; });
    if (it == windows.end()) return;  // a handler closed it some other way
    windows.erase(it);
    // Read under the same lock as the erase, so of two closes at once only the one that empties
    // the list sees it empty.
    last_gone = windows.empty();
  }
  // As a desktop shell does: with no window left the user has asked the program to end.
  if (last_gone) request_exit(std::nullopt);
}

// Ends the loop unless a run handler prevents it. A prevented request changes nothing, so a later
// one is delivered afresh.
void ShellState::request_exit(std::optional<int> code) {
  {
    std::lock_guard lock(mutex);
    // Once an exit has gone through, further requests are dropped and cannot replace the recorded
    // code.
    if (exited) return;
  }
  // Delivered with the mutex free, since a run handler may ask the shell about its windows or
  // build one.
  if (!hub.deliver_exit_request(code)) return;
  {
    std::lock_guard lock(mutex);
    // Recorded before the loop ends, so whoever waits for run() to return finds the exit code in
    // place.
    exited = true;
    exit_code = code;
  }
  loop->end();
}

}  // namespace detail

platform::Monitor HeadlessShell::virtual_monitor() { return platform::Monitor{"headless", {0, 0}, {1920, 1080}, 1.0}; }

HeadlessShell::HeadlessShell(std::shared_ptr<detail::ShellState> state) : state_(std::move(state)) {
  state_->monitors = {virtual_monitor()};
  state_->primary = 0;
  // The middle of the virtual monitor: 1920 / 2 and 1080 / 2.
  state_->cursor = {960, 540};
  // The facilities are owned by the state and get it by reference; a shared_ptr back to it would
  // form a cycle that is never freed.
  state_->autostart = std::make_unique<detail::HeadlessAutostart>(*state_);
  state_->deep_link = std::make_unique<detail::HeadlessDeepLink>(*state_);
  state_->updater = std::make_unique<detail::HeadlessUpdater>();
  state_->process = std::make_unique<detail::HeadlessProcess>(*state_, *this);
}

HeadlessShell::~HeadlessShell() {
  // The bridge's handlers reach this shell: no call may arrive once it goes.
  state_->hub.stop_bridge();
  // Window and tray handles share the state and may outlive the shell. With the loop ended, a late
  // post is refused instead of waiting in a queue that nobody runs.
  state_->loop->end();
}

support::Result<std::unique_ptr<HeadlessShell>> HeadlessShell::start(Options options) {
  auto state = std::make_shared<detail::ShellState>();
  state->arguments = std::move(options.arguments);
  state->single_instance = std::move(options.single_instance);
  state->login_entry = std::move(options.autostart);
  // Reads `options.identity.name`, so it has to come before the identity is moved into the hub's
  // options below.
  state->notifier =
      std::make_unique<detail::HeadlessNotifications>(*state, std::move(options.session_bus), options.identity.name);
  // The constructor is private, which std::make_unique cannot reach.
  std::unique_ptr<HeadlessShell> shell(new HeadlessShell(state));

  bridge::HubOptions hub_options;
  hub_options.table = std::move(options.table);
  hub_options.local_files = std::move(options.local_files);
  hub_options.capabilities = std::move(options.capabilities);
  hub_options.port = options.port;
  hub_options.clock = std::move(options.clock);
  hub_options.identity = std::move(options.identity);
  hub_options.origin_file = std::move(options.origin_file);
  // Without native windows every page is a browser's.
  hub_options.mark_previews = true;
  // Last, because requests can arrive as soon as the bridge is up and they reach the shell and its
  // facilities. On failure the error is returned and the shell's destructor stops the bridge and
  // ends the loop.
  TRY(state->hub.start_bridge(std::move(hub_options), state->loop, *shell));
  return shell;
}

bridge::Bridge& HeadlessShell::bridge() { return state_->hub.bridge(); }

support::Result<std::string> HeadlessShell::window_address(std::string_view label) {
  {
    // The lock covers only the lookup. The bridge is asked after it is released, so a call back
    // into these records would not wait on this thread.
    std::lock_guard lock(state_->mutex);
    if (!state_->window_by_label_locked(label)) return std::unexpected(fmt::format("no window is called {}", label));
  }
  return state_->hub.bridge().window_address(label);
}

// Returns a copy taken under the lock: a snapshot that does not follow later changes.
std::optional<WindowState> HeadlessShell::window_state(std::string_view label) const {
  std::lock_guard lock(state_->mutex);
  if (const detail::WindowRecord* w = state_->window_by_label_locked(label)) return w->state;
  return std::nullopt;
}

std::optional<TrayState> HeadlessShell::tray_state(std::string_view id) const {
  std::lock_guard lock(state_->mutex);
  if (const detail::TrayRecord* t = state_->tray_locked(id)) return t->state;
  return std::nullopt;
}

std::vector<ShownNotification> HeadlessShell::notifications_shown() const {
  std::lock_guard lock(state_->mutex);
  return state_->notifications;
}

// Reads the flag kept in memory. A login entry passed in the options is asked through autostart()
// instead.
bool HeadlessShell::autostart_enabled() const {
  std::lock_guard lock(state_->mutex);
  return state_->autostart_enabled;
}

std::vector<std::string> HeadlessShell::registered_schemes() const { return state_->hub.schemes(); }

bool HeadlessShell::restart_requested() const {
  std::lock_guard lock(state_->mutex);
  return state_->restart_requested;
}

std::optional<int> HeadlessShell::exit_code() const {
  std::lock_guard lock(state_->mutex);
  return state_->exit_code;
}

// The index is stored unchecked and its readers test it. With two monitors and `primary` = 2,
// primary_monitor() reports none while scales fall back to the first monitor. Windows already
// built keep their position and size.
void HeadlessShell::set_monitors(std::vector<platform::Monitor> monitors, std::optional<std::size_t> primary) {
  std::lock_guard lock(state_->mutex);
  state_->monitors = std::move(monitors);
  state_->primary = primary;
}

void HeadlessShell::set_cursor_position(platform::PhysicalPosition position) {
  std::lock_guard lock(state_->mutex);
  state_->cursor = position;
}

// Runs no close handler and requests no exit, so the loop goes on even when this was the last
// window.
bool HeadlessShell::remove_window(std::string_view label) {
  std::lock_guard lock(state_->mutex);
  auto& windows = state_->windows;
  auto it = std::find_if(windows.begin(), windows.end(),
                         [&](const detail::WindowRecord& w) { return w.state.properties.label == label; });
  if (it == windows.end()) return false;
  windows.erase(it);
  return true;
}

bool HeadlessShell::click_tray_item(std::string_view tray_id, std::string item_id) {
  platform::TrayMenuHandler handler;
  {
    std::lock_guard lock(state_->mutex);
    detail::TrayRecord* t = state_->tray_locked(tray_id);
    if (!t) return false;
    // Copied so that the click can be delivered without the lock, and even if the tray goes before
    // the loop gets to it.
    handler = t->on_menu_click;
  }
  // The tray exists but nobody listens: the click counts as made.
  if (!handler) return true;
  // Also false once the loop has ended, since it takes no more posts. The item id is passed on
  // without being looked up in the menu.
  return state_->loop->post("tray.menu_click",
                            [handler = std::move(handler), item_id = std::move(item_id)] { handler(item_id); });
}

// --- windows ---

support::Result<std::shared_ptr<platform::Window>> HeadlessShell::build_window(const platform::WindowBuilder& builder) {
  const platform::WindowProperties& p = builder.properties();
  // Labels come from a fixed table of pages, so a window without a page is refused here rather
  // than built with nothing to show.
  bool served = std::any_of(config::bridge::kWindowPages.begin(), config::bridge::kWindowPages.end(),
                            [&](const config::bridge::WindowPage& page) { return page.label == p.label; });
  if (!served) return std::unexpected(fmt::format("the headless shell has no page for a window called {}", p.label));
  // Held from the duplicate check to the insertion, so two builds of one label cannot both pass
  // the check.
  std::lock_guard lock(state_->mutex);
  if (state_->window_by_label_locked(p.label)) {
    return std::unexpected(fmt::format("a window called {} already exists", p.label));
  }
  detail::WindowRecord record;
  record.id = state_->next_window_id++;
  record.state.properties = p;
  record.state.visible = p.visible;
  record.state.always_on_top = p.always_on_top;
  record.state.visible_on_all_workspaces = p.visible_on_all_workspaces;
  // The window has no place yet, so the primary scale converts both its size and its position,
  // even if the position then lies on a monitor with another scale.
  double scale = state_->primary_scale_locked();
  record.state.inner_size = detail::physical_size(p.inner_size.value_or(kDefaultInnerSize), scale);
  if (p.position) {
    record.state.position = detail::physical_position(*p.position, scale);
  } else {
    // The system's placement: centred on the primary monitor.
    platform::Monitor screen = state_->primary && *state_->primary < state_->monitors.size()
                                   ? state_->monitors[*state_->primary]
                                   : virtual_monitor();
    // Signed on purpose: a window larger than the screen gives a negative offset instead of
    // wrapping round. A width of 940 on 1920 gives (1920 - 940) / 2 = 490; a width of 2000 gives
    // -40.
    auto centre = [](std::int32_t origin, std::uint32_t screen_length, std::uint32_t length) {
      return origin + (static_cast<std::int32_t>(screen_length) - static_cast<std::int32_t>(length)) / 2;
    };
    record.state.position = {centre(screen.position.x, screen.size.width, record.state.inner_size.width),
                             centre(screen.position.y, screen.size.height, record.state.inner_size.height)};
  }
  // Kept aside because the record is moved into the list on the next line.
  std::uint64_t id = record.id;
  state_->windows.push_back(std::move(record));
  // A hidden window never takes the focus from a visible one, even if it was built with `focused`
  // set.
  if (p.visible && p.focused) state_->focus_only_locked(id);
  return std::shared_ptr<platform::Window>(std::make_shared<detail::HeadlessWindow>(state_, p.label, id));
}

// Makes a new handle at each call. Handles for one window are different objects with the same id,
// so compare labels, not pointers.
std::shared_ptr<platform::Window> HeadlessShell::window(std::string_view label) {
  std::lock_guard lock(state_->mutex);
  detail::WindowRecord* w = state_->window_by_label_locked(label);
  if (!w) return nullptr;
  return std::make_shared<detail::HeadlessWindow>(state_, std::string(label), w->id);
}

std::vector<std::string> HeadlessShell::window_labels() {
  std::lock_guard lock(state_->mutex);
  std::vector<std::string> labels;
  for (const detail::WindowRecord& w : state_->windows) labels.push_back(w.state.properties.label);
  return labels;
}

// --- monitors and pointer ---

support::Result<std::vector<platform::Monitor>> HeadlessShell::monitors() {
  std::lock_guard lock(state_->mutex);
  return state_->monitors;
}

support::Result<std::optional<platform::Monitor>> HeadlessShell::primary_monitor() {
  std::lock_guard lock(state_->mutex);
  // No primary is a successful empty answer, not an error, and the first monitor does not stand in
  // as it does for scales.
  if (state_->primary && *state_->primary < state_->monitors.size()) {
    return std::optional<platform::Monitor>(state_->monitors[*state_->primary]);
  }
  return std::optional<platform::Monitor>();
}

support::Result<platform::PhysicalPosition> HeadlessShell::cursor_position() {
  std::lock_guard lock(state_->mutex);
  return state_->cursor;
}

// --- tray ---

support::Result<std::shared_ptr<platform::Tray>> HeadlessShell::build_tray(platform::TrayBuilder builder) {
  std::lock_guard lock(state_->mutex);
  if (state_->tray_locked(builder.id))
    return std::unexpected(fmt::format("a tray called {} already exists", builder.id));
  detail::TrayRecord record;
  // Copied, not moved like the other fields: the handle made at the end needs the id again.
  record.id = builder.id;
  record.state =
      TrayState{std::move(builder.title), std::move(builder.tooltip), std::move(builder.icon), std::move(builder.menu)};
  record.on_menu_click = std::move(builder.on_menu_click);
  state_->trays.push_back(std::move(record));
  return std::shared_ptr<platform::Tray>(std::make_shared<detail::HeadlessTray>(state_, builder.id));
}

std::shared_ptr<platform::Tray> HeadlessShell::tray(std::string_view id) {
  std::lock_guard lock(state_->mutex);
  if (!state_->tray_locked(id)) return nullptr;
  return std::make_shared<detail::HeadlessTray>(state_, std::string(id));
}

// --- event bus ---

support::Result<void> HeadlessShell::emit(std::string_view event, support::json::Value payload) {
  return state_->hub.emit(event, payload);
}

support::Result<void> HeadlessShell::emit_to(std::string_view label, std::string_view event,
                                             support::json::Value payload) {
  return state_->hub.emit_to(label, event, std::move(payload));
}

platform::ListenerId HeadlessShell::listen(std::string_view event, platform::EventHandler handler) {
  return state_->hub.listen(event, std::move(handler));
}

bool HeadlessShell::unlisten(platform::ListenerId id) { return state_->hub.unlisten(id); }

// --- commands ---

void HeadlessShell::set_command_handler(platform::CommandHandler handler) {
  state_->hub.set_command_handler(std::move(handler));
}

// --- event loop ---

void HeadlessShell::on_run_event(platform::RunEventHandler handler) { state_->hub.add_run_handler(std::move(handler)); }

void HeadlessShell::run() {
  // The ready event goes out in the loop's opening callback, so it comes before anything that was
  // posted ahead of run().
  state_->loop->run([this] {
    platform::RunEvent ready = platform::RunEvent::ready();
    state_->hub.deliver_run_event(ready);
  });
}

// Only posts the request, so it may be called from another thread and returns before the exit is
// decided. After the loop has ended the post is refused and nothing happens.
void HeadlessShell::exit(int code) {
  // A plain pointer, because the state holds the loop: a shared_ptr waiting in the loop's queue
  // would keep both alive.
  auto* state = state_.get();
  (void)state_->loop->post("shell.exit", [state, code] { state->request_exit(code); });
}

support::MainThread& HeadlessShell::main_thread() { return *state_->loop; }

// --- facilities ---

platform::Autostart* HeadlessShell::autostart() {
  // A real entry where the program gave one: a flag kept in memory would claim a change that
  // the next login never sees.
  if (state_->login_entry) return state_->login_entry.get();
  return state_->autostart.get();
}
platform::SingleInstance* HeadlessShell::single_instance() { return state_->single_instance.get(); }
platform::DeepLink* HeadlessShell::deep_link() { return state_->deep_link.get(); }
platform::Notifications* HeadlessShell::notifications() { return state_->notifier.get(); }
platform::Updater* HeadlessShell::updater() { return state_->updater.get(); }
platform::Process* HeadlessShell::process() { return state_->process.get(); }

}  // namespace hesk::headless
