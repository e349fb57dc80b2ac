/*
 * Turns window calls into reads and writes of a WindowRecord in the shared ShellState. Nearly all
 * of them go through with_window, which takes the lock, finds the record by id and fails if it has
 * gone. Positions and sizes are stored in physical pixels, so logical values are converted on the
 * way in with the scale the state reports for the window. Closing is the exception: it checks the
 * record, releases the lock and leaves the rest to the event loop's thread.
 */
#include "desktop/bridge/headless/detail/headless_window.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <type_traits>
#include <utility>
#include <variant>

namespace hesk::headless::detail {
namespace {

// Halves round away from zero: 100.5 at scale 1 gives 101, and -100.5 gives -101. The clamp comes
// before the cast because converting a double outside the target's range is undefined behaviour.
std::int32_t to_physical_coordinate(double logical, double scale) {
  double v = std::round(logical * scale);
  return static_cast<std::int32_t>(std::clamp(v, double(std::numeric_limits<std::int32_t>::min()),
                                              double(std::numeric_limits<std::int32_t>::max())));
}

std::uint32_t to_physical_length(double logical, double scale) {
  double v = std::round(logical * scale);
  return static_cast<std::uint32_t>(std::clamp(v, 0.0, double(std::numeric_limits<std::uint32_t>::max())));
}

}  // namespace

platform::PhysicalPosition physical_position(const platform::Position& position, double scale) {
  // A physical value is returned as it is and the scale is ignored; the std::get below cannot
  // throw as long as the variant has just these two kinds.
  if (const auto* p = std::get_if<platform::PhysicalPosition>(&position)) return *p;
  const auto& l = std::get<platform::LogicalPosition>(position);
  return {to_physical_coordinate(l.x, scale), to_physical_coordinate(l.y, scale)};
}

platform::PhysicalSize physical_size(const platform::Size& size, double scale) {
  if (const auto* p = std::get_if<platform::PhysicalSize>(&size)) return *p;
  const auto& l = std::get<platform::LogicalSize>(size);
  return {to_physical_length(l.width, scale), to_physical_length(l.height, scale)};
}

HeadlessWindow::HeadlessWindow(std::shared_ptr<ShellState> state, std::string label, std::uint64_t id)
    : state_(std::move(state)), label_(std::move(label)), id_(id) {}

// `apply` runs with the state's mutex held, and that mutex is not recursive. It may use the
// state's _locked members but must not call another method of this window that locks, or the
// thread would wait for itself. The record pointer is good only inside this call, since the window
// list can change once the lock is released.
template <class F>
auto HeadlessWindow::with_window(F&& apply) -> support::Result<decltype(apply(std::declval<WindowRecord&>()))> {
  std::lock_guard lock(state_->mutex);
  WindowRecord* window = state_->window_by_id_locked(id_);
  if (!window) return std::unexpected(window_gone_text(label_));
  // An `apply` that returns nothing needs its own branch, because a void expression cannot be
  // turned into a Result<void>.
  if constexpr (std::is_void_v<decltype(apply(*window))>) {
    apply(*window);
    return {};
  } else {
    return apply(*window);
  }
}

bool HeadlessWindow::is_open() const {
  std::lock_guard lock(state_->mutex);
  // Locks by itself instead of using with_window, since a window that has gone is a plain false
  // here and not an error.
  return state_->window_by_id_locked(id_) != nullptr;
}

support::Result<void> HeadlessWindow::show() {
  return with_window([](WindowRecord& w) { w.state.visible = true; });
}

support::Result<void> HeadlessWindow::hide() {
  return with_window([](WindowRecord& w) {
    w.state.visible = false;
    // A hidden window cannot keep the focus. Showing it again does not give the focus back; that
    // takes a set_focus call.
    w.state.focused = false;
  });
}

support::Result<void> HeadlessWindow::minimise() {
  return with_window([](WindowRecord& w) {
    // Visibility is left alone, so a minimised window can still report itself visible.
    w.state.minimised = true;
    w.state.focused = false;
  });
}

support::Result<void> HeadlessWindow::unminimise() {
  return with_window([](WindowRecord& w) { w.state.minimised = false; });
}

support::Result<void> HeadlessWindow::set_focus() {
  return with_window([&](WindowRecord& w) { state_->focus_only_locked(w.id); });
}

support::Result<bool> HeadlessWindow::is_visible() {
  return with_window([](WindowRecord& w) { return w.state.visible; });
}

support::Result<bool> HeadlessWindow::is_minimised() {
  return with_window([](WindowRecord& w) { return w.state.minimised; });
}

support::Result<bool> HeadlessWindow::is_focused() {
  return with_window([](WindowRecord& w) { return w.state.focused; });
}

support::Result<bool> HeadlessWindow::is_fullscreen() {
  return with_window([](WindowRecord& w) { return w.state.fullscreen; });
}

support::Result<void> HeadlessWindow::set_fullscreen(bool on) {
  return with_window([on](WindowRecord& w) { w.state.fullscreen = on; });
}

support::Result<void> HeadlessWindow::set_always_on_top(bool on) {
  return with_window([on](WindowRecord& w) { w.state.always_on_top = on; });
}

support::Result<void> HeadlessWindow::set_visible_on_all_workspaces(bool on) {
  return with_window([on](WindowRecord& w) { w.state.visible_on_all_workspaces = on; });
}

support::Result<void> HeadlessWindow::set_ignore_cursor_events(bool ignore) {
  return with_window([ignore](WindowRecord& w) { w.state.ignores_cursor_events = ignore; });
}

support::Result<double> HeadlessWindow::scale_factor() {
  return with_window([&](WindowRecord& w) { return state_->scale_of_locked(w); });
}

support::Result<platform::PhysicalPosition> HeadlessWindow::outer_position() {
  return with_window([](WindowRecord& w) { return w.state.position; });
}

support::Result<platform::PhysicalSize> HeadlessWindow::inner_size() {
  return with_window([](WindowRecord& w) { return w.state.inner_size; });
}

support::Result<platform::PhysicalSize> HeadlessWindow::outer_size() {
  // The record keeps no frame, so the outer size equals the inner one.
  return with_window([](WindowRecord& w) { return w.state.inner_size; });
}

// The scale is the one in force before the move. A window on a monitor of scale 2 sent to logical
// (100, 50) lands at physical (200, 100), even if that point lies on a monitor with another scale.
support::Result<void> HeadlessWindow::set_position(platform::Position position) {
  return with_window(
      [&](WindowRecord& w) { w.state.position = physical_position(position, state_->scale_of_locked(w)); });
}

support::Result<void> HeadlessWindow::set_size(platform::Size size) {
  // At scale 1.5, a logical 800 by 600 is stored as 1200 by 900. The stored size is not recomputed
  // here when the window later moves to another scale.
  return with_window([&](WindowRecord& w) { w.state.inner_size = physical_size(size, state_->scale_of_locked(w)); });
}

support::Result<std::optional<platform::Monitor>> HeadlessWindow::current_monitor() {
  return with_window([&](WindowRecord& w) -> std::optional<platform::Monitor> {
    // Decided by the window's position alone, not by how much of it a monitor covers. The monitor
    // is copied out, so the caller holds nothing that needs the lock.
    if (const platform::Monitor* m = state_->monitor_at_locked(w.state.position)) return *m;
    return std::nullopt;
  });
}

support::Result<std::string> HeadlessWindow::url() {
  // The page's address as a browser opened at the window's address resolves it.
  return with_window([&](WindowRecord& w) { return state_->hub.bridge().origin() + "/" + w.state.properties.url; });
}

support::Result<void> HeadlessWindow::start_dragging() {
  // No pointer holds the window: nothing moves.
  return with_window([](WindowRecord&) {});
}

support::Result<void> HeadlessWindow::close() {
  // An empty operation that only reports a window already gone. The lock is released again before
  // close_window, which must be entered without it.
  TRY(with_window([](WindowRecord&) {}));
  // Copies for the posted work, which may run after this handle is destroyed; the shared pointer
  // keeps the state alive until then.
  auto state = state_;
  std::uint64_t id = id_;
  // The close-requested handlers run on the event loop; a loop that has ended runs none.
  if (state->loop->is_current()) {
    // On the loop's own thread the handlers have run by the time close returns. From another
    // thread close returns once the work is posted, so success there does not mean the window has
    // gone.
    state->close_window(id);
  } else {
    (void)state->loop->post("window.close", [state, id] { state->close_window(id); });
  }
  return support::ok();
}

support::Result<void> HeadlessWindow::on_close_requested(platform::CloseRequestedHandler handler) {
  // Kept in the record and not in the handle, so a handler outlasts the handle that added it and
  // goes with the window.
  return with_window([&](WindowRecord& w) { w.close_handlers.push_back(std::move(handler)); });
}

}  // namespace hesk::headless::detail
