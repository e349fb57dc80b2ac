/*
 * Acts on one window's record in the shared core and answers queries from it. Nearly all methods
 * pass a small lambda to with_window, which locks, logs, finds the window by id and checks for a
 * failure before running it. Logical geometry is converted to physical pixels when it is set, so
 * the record holds physical values only. close() works in two steps, because the close handlers
 * must run without the lock.
 */
#include "platform/shell/fake/detail/recording_window.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <type_traits>
#include <utility>
#include <variant>

#include "platform/shell/fake/describe.h"

namespace hesk::platform::fake::detail {
namespace {

// Rounds halves away from zero: 810 at scale 1.25 is 1012.5 and becomes 1013. The clamp is needed
// because converting a double outside the integer's range is undefined behaviour.
std::int32_t to_physical_coordinate(double logical, double scale) {
  double v = std::round(logical * scale);
  return static_cast<std::int32_t>(std::clamp(v, double(std::numeric_limits<std::int32_t>::min()),
                                              double(std::numeric_limits<std::int32_t>::max())));
}

// As for coordinates, but with zero as the lower bound, so a negative length becomes 0. For
// example, 142 at scale 1.25 is 177.5 and becomes 178.
std::uint32_t to_physical_length(double logical, double scale) {
  double v = std::round(logical * scale);
  return static_cast<std::uint32_t>(std::clamp(v, 0.0, double(std::numeric_limits<std::uint32_t>::max())));
}

const char* on_off(bool on) { return on ? "true" : "false"; }

}  // namespace

PhysicalPosition physical_position(const Position& position, double scale) {
  // Physical values pass through unchanged; the scale matters only for logical ones.
  if (const auto* p = std::get_if<PhysicalPosition>(&position)) return *p;
  const auto& l = std::get<LogicalPosition>(position);
  return {to_physical_coordinate(l.x, scale), to_physical_coordinate(l.y, scale)};
}

PhysicalSize physical_size(const Size& size, double scale) {
  if (const auto* p = std::get_if<PhysicalSize>(&size)) return *p;
  const auto& l = std::get<LogicalSize>(size);
  return {to_physical_length(l.width, scale), to_physical_length(l.height, scale)};
}

RecordingWindow::RecordingWindow(std::shared_ptr<ShellCore> core, std::string label, std::uint64_t id)
    : core_(std::move(core)), label_(std::move(label)), id_(id) {}

// The common path of the window operations. The result type follows the lambda: one that returns
// bool makes this return Result<bool>. The lambda runs with the mutex held, so it may use only the
// core's _locked functions and must not call other methods of this class.
template <class F>
auto RecordingWindow::with_window(std::string_view operation, std::string_view detail, F&& apply)
    -> support::Result<decltype(apply(std::declval<WindowRecord&>()))> {
  std::lock_guard lock(core_->mutex);
  const std::string target = window_target(label_);
  // Logged first, so a call on a closed window, or one that is about to fail, still leaves its
  // entry.
  core_->record_locked(target, operation, detail);
  // Looked up by id, not by label, so a handle to a closed window does not act on a later window
  // that has the same label but another id.
  WindowRecord* window = core_->window_by_id_locked(id_);
  if (!window) return std::unexpected(window_gone_text(label_));
  if (auto failure = core_->take_failure_locked(target, operation)) return std::unexpected(*failure);
  // A void lambda has no value to wrap in a Result, so the two cases need separate code, chosen at
  // compile time.
  if constexpr (std::is_void_v<decltype(apply(*window))>) {
    apply(*window);
    return {};
  } else {
    return apply(*window);
  }
}

// Bypasses with_window, so asking leaves no log entry and cannot meet a scripted failure.
bool RecordingWindow::is_open() const {
  std::lock_guard lock(core_->mutex);
  return core_->window_by_id_locked(id_) != nullptr;
}

support::Result<void> RecordingWindow::show() {
  return with_window("show", {}, [](WindowRecord& w) { w.state.visible = true; });
}

support::Result<void> RecordingWindow::hide() {
  return with_window("hide", {}, [&](WindowRecord& w) {
    w.state.visible = false;
    // A hidden window cannot keep the focus. show() does not give it back; that takes a
    // set_focus() call.
    w.state.focused = false;
  });
}

support::Result<void> RecordingWindow::minimise() {
  return with_window("minimise", {}, [](WindowRecord& w) {
    w.state.minimised = true;
    // Minimising leaves the visible flag alone, so is_visible() can still be true for a minimised
    // window.
    w.state.focused = false;
  });
}

support::Result<void> RecordingWindow::unminimise() {
  return with_window("unminimise", {}, [](WindowRecord& w) { w.state.minimised = false; });
}

support::Result<void> RecordingWindow::set_focus() {
  return with_window("set_focus", {}, [&](WindowRecord& w) { core_->focus_only_locked(w.id); });
}

support::Result<bool> RecordingWindow::is_visible() {
  return with_window("is_visible", {}, [](WindowRecord& w) { return w.state.visible; });
}

support::Result<bool> RecordingWindow::is_minimised() {
  return with_window("is_minimised", {}, [](WindowRecord& w) { return w.state.minimised; });
}

support::Result<bool> RecordingWindow::is_focused() {
  return with_window("is_focused", {}, [](WindowRecord& w) { return w.state.focused; });
}

support::Result<bool> RecordingWindow::is_fullscreen() {
  return with_window("is_fullscreen", {}, [](WindowRecord& w) { return w.state.fullscreen; });
}

support::Result<void> RecordingWindow::set_fullscreen(bool on) {
  return with_window("set_fullscreen", on_off(on), [on](WindowRecord& w) { w.state.fullscreen = on; });
}

support::Result<void> RecordingWindow::set_always_on_top(bool on) {
  return with_window("set_always_on_top", on_off(on), [on](WindowRecord& w) { w.state.always_on_top = on; });
}

support::Result<void> RecordingWindow::set_visible_on_all_workspaces(bool on) {
  return with_window("set_visible_on_all_workspaces", on_off(on),
                     [on](WindowRecord& w) { w.state.visible_on_all_workspaces = on; });
}

support::Result<void> RecordingWindow::set_ignore_cursor_events(bool ignore) {
  return with_window("set_ignore_cursor_events", on_off(ignore),
                     [ignore](WindowRecord& w) { w.state.ignores_cursor_events = ignore; });
}

support::Result<double> RecordingWindow::scale_factor() {
  // Captures this because the core works out the scale from the record; the record is not read for
  // it here.
  return with_window("scale_factor", {}, [&](WindowRecord& w) { return core_->scale_of_locked(w); });
}

support::Result<PhysicalPosition> RecordingWindow::outer_position() {
  return with_window("outer_position", {}, [](WindowRecord& w) { return w.state.position; });
}

support::Result<PhysicalSize> RecordingWindow::inner_size() {
  return with_window("inner_size", {}, [](WindowRecord& w) { return w.state.inner_size; });
}

support::Result<PhysicalSize> RecordingWindow::outer_size() {
  // The fake has no window frame, so the outer size is the inner size.
  return with_window("outer_size", {}, [](WindowRecord& w) { return w.state.inner_size; });
}

support::Result<void> RecordingWindow::set_position(Position position) {
  // The log gets the position as the caller gave it, logical or physical, while the record gets
  // physical pixels. The scale is read before the new position is stored.
  return with_window("set_position", describe(position), [&](WindowRecord& w) {
    w.state.position = physical_position(position, core_->scale_of_locked(w));
  });
}

support::Result<void> RecordingWindow::set_size(Size size) {
  // The description is a temporary string, but it lives until with_window returns, so the
  // string_view to it stays valid.
  return with_window("set_size", describe(size),
                     [&](WindowRecord& w) { w.state.inner_size = physical_size(size, core_->scale_of_locked(w)); });
}

support::Result<std::optional<Monitor>> RecordingWindow::current_monitor() {
  // The return type is written out because the two returns have different types. No monitor at the
  // window's position is a success with an empty optional; only that position counts, not the
  // window's size.
  return with_window("current_monitor", {}, [&](WindowRecord& w) -> std::optional<Monitor> {
    if (const Monitor* m = core_->monitor_at_locked(w.state.position)) return *m;
    return std::nullopt;
  });
}

support::Result<std::string> RecordingWindow::url() {
  return with_window("url", {}, [](WindowRecord& w) { return w.state.properties.url; });
}

support::Result<void> RecordingWindow::start_dragging() {
  // Changes nothing in the record; the call matters for its log entry and for a scripted failure.
  return with_window("start_dragging", {}, [](WindowRecord&) {});
}

support::Result<void> RecordingWindow::close() {
  // This step only logs the request and returns early if the window is gone or a failure is due.
  // It must finish first, because it holds the mutex while it runs.
  TRY(with_window("close", {}, [](WindowRecord&) {}));
  // The handlers run without the lock; a prevented close is an answer, not a failure.
  (void)core_->close_window(id_);
  return support::ok();
}

// Handlers add up and none replaces another. If the call fails, the handler is not registered.
support::Result<void> RecordingWindow::on_close_requested(CloseRequestedHandler handler) {
  return with_window("on_close_requested", {}, [&](WindowRecord& w) {
    w.close_handlers.push_back(std::move(handler));
    // Keeps the count in the visible state equal to the number of handlers in the record.
    w.state.close_handlers = w.close_handlers.size();
  });
}

}  // namespace hesk::platform::fake::detail
