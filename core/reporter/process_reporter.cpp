/*
 * Holds the process-wide reporter behind a mutex and forwards the program's calls to it. Each
 * forwarding call fetches the reporter afresh, creating it if needed, so a replacement takes
 * effect from the next call on.
 */
#include "core/reporter/process_reporter.h"

#include <mutex>
#include <utility>

namespace hesk::core {

namespace {

struct ProcessReporterCell {
  std::mutex mutex;
  std::shared_ptr<DiagnosticsReporter> reporter;
};

ProcessReporterCell& cell() {
  // Never destroyed, so no static destructor races the flusher at exit.
  static ProcessReporterCell* instance = new ProcessReporterCell();
  return *instance;
}

}  // namespace

// Creation happens under the lock, so two threads racing on first use get the same reporter. The
// DiagnosticsReporter constructor must therefore never call back in here: the mutex is not
// recursive. Callers get their own shared_ptr, which stays valid after a replacement.
std::shared_ptr<DiagnosticsReporter> diagnostics_reporter() {
  ProcessReporterCell& c = cell();
  std::lock_guard lock(c.mutex);
  if (!c.reporter) c.reporter = std::make_shared<DiagnosticsReporter>(ReporterServices{});
  return c.reporter;
}

void replace_diagnostics_reporter_for_tests(std::shared_ptr<DiagnosticsReporter> replacement) {
  std::shared_ptr<DiagnosticsReporter> previous;
  {
    ProcessReporterCell& c = cell();
    std::lock_guard lock(c.mutex);
    // If another thread still holds a copy, the old reporter lives on until that copy goes.
    previous = std::exchange(c.reporter, std::move(replacement));
  }
  // `previous` goes here, outside the lock: its destructor joins its flusher.
}

void report_diagnostic(std::string_view event_type, DiagnosticSeverity severity, support::json::Value context) {
  diagnostics_reporter()->report(event_type, severity, std::move(context));
}

void init_diagnostics_state() { (void)diagnostics_reporter(); }

void set_diagnostics_phase(std::string text) { diagnostics_reporter()->set_phase(std::move(text)); }

void start_diagnostics_flusher() { diagnostics_reporter()->start_flusher(); }

void notify_diagnostics_flusher() { diagnostics_reporter()->notify_flusher(); }

void store_diagnostics_endpoint(std::string address) { diagnostics_reporter()->store_endpoint(std::move(address)); }

}  // namespace hesk::core
