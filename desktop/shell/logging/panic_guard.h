#pragma once
// Panic guards for the event-loop thread. The program's panic hook sees every panic first: inside
// a guarded callback it reports "panic.recovered" and logs, outside it reports "panic" as fatal and
// hands on to the hook installed before it. `run_guarded_callback` catches what its body throws,
// logs, leaves a breadcrumb and reports, and returns so the event loop goes on.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>

#include "core/reporter/diagnostic_severity.h"
#include "support/base/panic.h"
#include "support/json/value.h"

namespace hesk::shell {

inline constexpr std::size_t kPanicSummaryChars = 500;
inline constexpr std::size_t kPanicLogChars = 300;

// Where the guards' diagnostics go; the program's reporter unless a test replaced it.
using DiagnosticSink =
    std::function<void(std::string_view event_type, core::DiagnosticSeverity severity, support::json::Value context)>;
void report_shell_diagnostic(std::string_view event_type, core::DiagnosticSeverity severity,
                             support::json::Value context);
// Test hook: an empty sink puts the program's reporter back.
void replace_diagnostic_sink_for_tests(DiagnosticSink sink);

// Number of run_guarded_callback frames active on the calling thread.
std::uint32_t guard_depth();

// The program's hook, calling on to `previous` for panics outside every guard.
support::PanicHook make_panic_hook(support::PanicHook previous);
// Installs make_panic_hook over the hook in place now. Once, from start-up.
void install_panic_hook();

// Runs `body` under the guard named `label`. True when the body finished, false when it panicked
// (or threw) and was recovered.
bool run_guarded_callback(std::string_view label, const std::function<void()>& body);

}  // namespace hesk::shell
