#pragma once
// The program's one diagnostics reporter and the calls the rest of the program makes on it.
// It is made on first use over the real clock, the process environment and the system folders,
// and is never destroyed (its flusher thread lives as long as the process).

#include <memory>
#include <string>
#include <string_view>

#include "core/reporter/diagnostic_severity.h"
#include "core/reporter/diagnostics_reporter.h"
#include "support/json/value.h"

namespace hesk::core {

// The process-wide reporter.
std::shared_ptr<DiagnosticsReporter> diagnostics_reporter();

// Test hook: makes `replacement` the process-wide reporter; null goes back to a fresh default
// one on next use.
void replace_diagnostics_reporter_for_tests(std::shared_ptr<DiagnosticsReporter> replacement);

// The one way to record a diagnostics event. Never fails, never blocks on the network.
void report_diagnostic(std::string_view event_type, DiagnosticSeverity severity, support::json::Value context);

// Makes sure the reporter (and with it the phase "idle") exists.
void init_diagnostics_state();
// Start-up's phase change ("starting").
void set_diagnostics_phase(std::string text);
void start_diagnostics_flusher();
void notify_diagnostics_flusher();
// Start-up's endpoint: trailing "/" removed; see DiagnosticsReporter::store_endpoint.
void store_diagnostics_endpoint(std::string address);

}  // namespace hesk::core
