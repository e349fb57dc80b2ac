/*
 * Holds the shared state of a fake shell and the steps its handles run against it: logging an
 * operation, taking a scripted failure, finding windows, trays and monitors, and delivering
 * events. The "_locked" members work inside a caller's lock. The others take the lock briefly,
 * copy what they need and call handlers after releasing it, because the mutex is not recursive and
 * a handler may call back into the shell. Closing the last window leads into the exit sequence,
 * which ends by waking whoever waits on exited_changed.
 */
#include "platform/shell/fake/detail/shell_core.h"

#include <algorithm>
#include <utility>

namespace hesk::platform::fake::detail {

std::string window_target(std::string_view label) { return "window " + std::string(label); }

std::string tray_target(std::string_view id) { return "tray " + std::string(id); }

std::string window_gone_text(std::string_view label) { return "window " + std::string(label) + " no longer exists"; }

void ShellCore::record_locked(const std::string& target, std::string_view operation, std::string_view detail) {
  std::string text = target + ": " + std::string(operation);
  if (!detail.empty()) text += " " + std::string(detail);
  log.push_back(LogEntry{target, std::move(text)});
}

// The first match in scripting order wins. Two once-failures for the same target and operation are
// handed out one per call, while an always-failure stays in place and hides later entries for the
// same pair.
std::optional<std::string> ShellCore::take_failure_locked(std::string_view target, std::string_view operation) {
  auto it = std::find_if(failures.begin(), failures.end(),
                         [&](const ScriptedFailure& f) { return f.target == target && f.operation == operation; });
  if (it == failures.end()) return std::nullopt;
  // Copied before the erase, which destroys the entry the iterator refers to.
  std::string text = it->text;
  if (!it->always) failures.erase(it);
  return text;
}

std::optional<std::string> ShellCore::begin_locked(const std::string& target, std::string_view operation,
                                                   std::string_view detail) {
  record_locked(target, operation, detail);
  return take_failure_locked(target, operation);
}

WindowRecord* ShellCore::window_by_label_locked(std::string_view label) {
  auto it = std::find_if(windows.begin(), windows.end(),
                         [&](const WindowRecord& w) { return w.state.properties.label == label; });
  return it == windows.end() ? nullptr : &*it;
}

// The pointer goes into a vector, so it is good only under the lock and until a window is added or
// removed. Handles keep the id instead.
WindowRecord* ShellCore::window_by_id_locked(std::uint64_t id) {
  auto it = std::find_if(windows.begin(), windows.end(), [&](const WindowRecord& w) { return w.id == id; });
  return it == windows.end() ? nullptr : &*it;
}

TrayRecord* ShellCore::tray_locked(std::string_view id) {
  auto it = std::find_if(trays.begin(), trays.end(), [&](const TrayRecord& t) { return t.id == id; });
  return it == trays.end() ? nullptr : &*it;
}

// The right and bottom edges are exclusive: a monitor at x 0 with width 1920 holds 1919 but not
// 1920, so side-by-side monitors never both claim a point.
const Monitor* ShellCore::monitor_at_locked(PhysicalPosition point) const {
  for (const Monitor& m : monitors) {
    std::int64_t left = m.position.x;
    std::int64_t top = m.position.y;
    if (point.x >= left && point.y >= top && point.x < left + m.size.width && point.y < top + m.size.height) {
      return &m;
    }
  }
  return nullptr;
}

double ShellCore::primary_scale_locked() const {
  // The index is stored unchecked, so one past the end falls back to the first monitor here.
  if (primary && *primary < monitors.size()) return monitors[*primary].scale_factor;
  return monitors.empty() ? 1.0 : monitors.front().scale_factor;
}

double ShellCore::scale_of_locked(const WindowRecord& window) const {
  if (const Monitor* m = monitor_at_locked(window.state.position)) return m->scale_factor;
  return primary_scale_locked();
}

void ShellCore::focus_only_locked(std::uint64_t id) {
  for (WindowRecord& w : windows) w.state.focused = w.id == id;
}

bool ShellCore::close_window(std::uint64_t id) {
  std::vector<CloseRequestedHandler> handlers;
  {
    std::lock_guard lock(mutex);
    WindowRecord* w = window_by_id_locked(id);
    if (!w) return false;
    handlers = w->close_handlers;
  }
  CloseRequest request;
  // The handlers share one request, and the rest still run after one has prevented the close.
  for (auto& handler : handlers) guarded("window.close_requested", [&] { handler(request); });
  if (request.prevented()) return false;
  bool last_gone = false;
  {
    std::lock_guard lock(mutex);
    // Searched afresh by id, since the list may have changed while the handlers ran without the
    // lock.
    auto it = std::find_if(windows.begin(), windows.end(), [&](const WindowRecord& w) { return w.id == id; });
    if (it == windows.end()) return false;  // a handler closed it some other way
    windows.erase(it);
    last_gone = windows.empty();
  }
  // As a desktop shell does: with no window left the user has asked the program to end.
  if (last_gone) request_exit(std::nullopt);
  return true;
}

void ShellCore::request_exit(std::optional<int> code) {
  {
    std::lock_guard lock(mutex);
    if (exited) return;
  }
  RunEvent requested = RunEvent::exit_requested(code);
  deliver_run_event(requested);
  if (requested.exit_prevented()) return;
  RunEvent exit = RunEvent::exit();
  deliver_run_event(exit);
  {
    std::lock_guard lock(mutex);
    // Set after the Exit handlers have returned, so a waiter that sees it knows they are done.
    exited = true;
    exit_code = code;
  }
  exited_changed.notify_all();
}

void ShellCore::deliver_run_event(RunEvent& event) {
  std::vector<RunEventHandler> handlers;
  {
    std::lock_guard lock(mutex);
    handlers = run_handlers;
  }
  for (auto& handler : handlers) guarded("run_event", [&] { handler(event); });
}

void ShellCore::guarded(std::string_view label, const std::function<void()>& body) {
  CallbackGuard current;
  {
    std::lock_guard lock(mutex);
    current = guard;
  }
  if (current) {
    current(label, body);
  } else {
    body();
  }
}

void ShellCore::publish(std::string_view event, const support::json::Value& payload, const EventSource& source) {
  std::vector<EventHandler> handlers;
  {
    std::lock_guard lock(mutex);
    for (const Listener& l : listeners) {
      if (l.event == event) handlers.push_back(l.handler);
    }
  }
  // Works from the copied list: a listener removed by an earlier handler is still called for this
  // event, and one added meanwhile is not.
  for (auto& handler : handlers) handler(payload, source);
}

void ShellCore::open_urls(const std::vector<std::string>& urls) {
  std::vector<OpenUrlHandler> handlers;
  {
    std::lock_guard lock(mutex);
    handlers = open_url_handlers;
  }
  for (auto& handler : handlers) handler(urls);
  support::json::Array array;
  for (const std::string& url : urls) array.emplace_back(url);
  publish("deep-link://new-url", support::json::Value(std::move(array)), EventSource{});
}

}  // namespace hesk::platform::fake::detail
