#pragma once
// The diagnostics reporter: turns events into queue lines and uploads the queue in batches on
// its flusher thread. It owns the reporter's state (phase, event counter, endpoint, queue lock,
// flusher); the program keeps one process-wide instance (process_reporter.h), tests make their
// own over a temporary folder and a ManualClock.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/paths/folder_provider.h"
#include "core/reporter/diagnostic_severity.h"
#include "core/reporter/diagnostics_flusher.h"
#include "core/reporter/diagnostics_queue.h"
#include "support/base/env.h"
#include "support/base/result.h"
#include "support/json/value.h"
#include "support/runtime/cancellation.h"
#include "support/sync/mutex.h"
#include "support/time/clock.h"

namespace hesk::core {

inline constexpr std::size_t kUploadBatchSize = 50;
inline constexpr std::string_view kDiagnosticsUploadPath = "/v1/diagnostics";
// Whole-request deadline of an upload. Without one, a server that accepts and never answers
// would hold the single upload slot for good; a batch is small, so this is generous.
inline constexpr std::chrono::seconds kUploadTimeout{30};
// The phase every event carries until start-up sets its own.
inline constexpr std::string_view kInitialDiagnosticsPhase = "idle";

struct ReporterServices {
  std::shared_ptr<support::Clock> clock;          // null: the real clock
  std::shared_ptr<const support::Env> env;        // null: the process environment
  std::shared_ptr<const FolderProvider> folders;  // null: the system's folders
};

struct ReporterOptions {
  QueueLimits queue;
  support::Duration upload_timeout = kUploadTimeout;
};

class DiagnosticsReporter {
 public:
  explicit DiagnosticsReporter(ReporterServices services, ReporterOptions options = {});
  // Cancels an upload in flight and joins the flusher.
  ~DiagnosticsReporter();
  DiagnosticsReporter(const DiagnosticsReporter&) = delete;
  DiagnosticsReporter& operator=(const DiagnosticsReporter&) = delete;

  // Filters, scrubs and queues one event, then wakes the flusher (starting it first). Does
  // nothing when the user opted out of crash reporting. Never fails and never throws: a lost
  // event is lost silently. Callable from any thread.
  void report(std::string_view event_type, DiagnosticSeverity severity, support::json::Value context);

  // The phase copied into each event; a poisoned lock reads as "idle" and leaves a set unchanged.
  std::string phase();
  void set_phase(std::string text);

  // The base address of the upload, without a trailing "/"; none until start-up stores one.
  // The guard tells whether an earlier holder unwound.
  support::MutexGuard<std::optional<std::string>> lock_endpoint();
  // Start-up's store: strips every trailing "/"; a poisoned lock drops the address.
  void store_endpoint(std::string address);

  void start_flusher() { flusher_.start(); }
  void notify_flusher() { flusher_.notify(); }
  const DiagnosticsFlusher& flusher() const { return flusher_; }

  // One upload pass against `base_address`: true when a batch went out and was removed, false
  // when there was nothing to send. A batch none of whose lines parse is dropped unsent, so it
  // cannot hold back the events behind it. The error text only chooses the flusher's pause.
  support::Result<bool> flush_queue(std::string_view base_address);

  const DiagnosticsQueue& queue() const { return queue_; }
  const support::Env& env() const { return *env_; }
  const FolderProvider& folders() const { return *folders_; }

 private:
  PassOutcome run_pass();
  support::Result<void> upload(std::string_view base_address, const QueueBatch& batch);

  std::shared_ptr<support::Clock> clock_;
  std::shared_ptr<const support::Env> env_;
  std::shared_ptr<const FolderProvider> folders_;
  ReporterOptions options_;

  support::Mutex<std::string> phase_;
  std::atomic<std::uint64_t> next_seq_{0};
  support::Mutex<std::optional<std::string>> endpoint_;
  DiagnosticsQueue queue_;
  support::CancellationSource cancel_;
  // Last, so it stops before the members its thread uses go away.
  DiagnosticsFlusher flusher_;
};

}  // namespace hesk::core
