/*
 * Turns panics into diagnostics and lets the thread go on when they happen inside a guarded
 * callback. run_guarded_callback raises a per-thread depth around the body, and the hook reads
 * that depth to choose between a recovered and a fatal report. With the hook installed, a
 * recovered panic is reported twice: by the hook with its message, then by the guard with its
 * label and the breadcrumb trail.
 */
#include "desktop/shell/logging/panic_guard.h"

#include "desktop/shell/logging/log_targets.h"

#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "core/reporter/process_reporter.h"
#include "desktop/shell/logging/breadcrumbs.h"
#include "support/base/text.h"
#include "support/log/log.h"

namespace hesk::shell {
namespace {

// Per thread, so a guard on one thread does not make a panic on another count as recovered; a
// guard nested in another raises it to 2.
thread_local std::uint32_t depth = 0;

// Never deleted, like the slot below, so both remain usable while static objects are destroyed at
// exit.
std::mutex& sink_mutex() {
  static auto* m = new std::mutex;
  return *m;
}

std::shared_ptr<const DiagnosticSink>& sink_slot() {
  static auto* slot = new std::shared_ptr<const DiagnosticSink>;
  return *slot;
}

support::json::Value summary_context(const support::PanicInfo& info) {
  support::json::Value context = support::json::Object{};
  context["summary"] = support::cut_to_chars(info.message(), kPanicSummaryChars);
  return context;
}

}  // namespace

void report_shell_diagnostic(std::string_view event_type, core::DiagnosticSeverity severity,
                             support::json::Value context) {
  // Copied under the lock but called after it is released: the sink may replace itself without
  // deadlock, and this copy keeps it alive meanwhile.
  std::shared_ptr<const DiagnosticSink> sink;
  {
    std::lock_guard lock(sink_mutex());
    sink = sink_slot();
  }
  if (sink) {
    (*sink)(event_type, severity, std::move(context));
  } else {
    core::report_diagnostic(event_type, severity, std::move(context));
  }
}

void replace_diagnostic_sink_for_tests(DiagnosticSink sink) {
  auto shared = sink ? std::make_shared<const DiagnosticSink>(std::move(sink)) : nullptr;
  std::lock_guard lock(sink_mutex());
  sink_slot() = std::move(shared);
}

std::uint32_t guard_depth() { return depth; }

support::PanicHook make_panic_hook(support::PanicHook previous) {
  return [previous = std::move(previous)](const support::PanicInfo& info) {
    if (depth > 0) {
      report_shell_diagnostic("panic.recovered", core::DiagnosticSeverity::Error, summary_context(info));
      support::log::error(kShellLog, fmt::format("[panic] caught in guarded callback — recovering: {}",
                                                 support::cut_to_chars(info.message(), kPanicLogChars)));
      return;
    }
    report_shell_diagnostic("panic", core::DiagnosticSeverity::Fatal, summary_context(info));
    if (previous) previous(info);
  };
}

void install_panic_hook() { support::set_panic_hook(make_panic_hook(support::take_panic_hook())); }

bool run_guarded_callback(std::string_view label, const std::function<void()>& body) {
  ++depth;
  bool finished = false;
  try {
    body();
    finished = true;
  } catch (...) {
    // A Panic has been through the hook already; anything else goes through it now, while this
    // frame still counts as a guard.
    (void)support::panic_info_from_current_exception();
  }
  // Lowered before the reporting below, so a panic raised there counts as guarded only if an outer
  // guard is active.
  if (depth > 0) --depth;
  if (finished) return true;

  support::log::error(kShellLog,
                      fmt::format("[guard] recovered from panic in main-thread callback: {} — app kept alive", label));
  push_breadcrumb("guard:recovered:" + std::string(label));
  support::json::Value context = support::json::Object{};
  context["where"] = label;
  context["trail"] = recent_breadcrumbs();
  report_shell_diagnostic("panic.recovered", core::DiagnosticSeverity::Error, std::move(context));
  return false;
}

}  // namespace hesk::shell
