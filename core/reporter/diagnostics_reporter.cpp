/*
 * Turns reported events into queue lines and uploads those lines in batches. A report runs on the
 * caller's thread: it cleans the context, appends one line to the queue and wakes the flusher. The
 * flusher's thread calls back into run_pass, which copies the endpoint and lets flush_queue read a
 * batch, upload it and then remove it. The two sides meet only in the queue, the endpoint and the
 * wake-up, so a caller never waits for the network.
 */
#include "core/reporter/diagnostics_reporter.h"

#include <utility>

#include "core/paths/device_id.h"
#include "core/paths/system_folder_provider.h"
#include "core/prefs/prefs_file.h"
#include "core/reporter/context_filter.h"
#include "core/reporter/detail/secret_redaction.h"
#include "core/reporter/diagnostic_event.h"
#include "core/reporter/queue_paths.h"
#include "core/scrub/privacy_scrub.h"
#include "support/http/client.h"

namespace hesk::core {

namespace json = support::json;

namespace {

// The empty deleter matters: with the default one, the last shared_ptr would delete an object it
// does not own.
std::shared_ptr<const FolderProvider> folders_or_system(std::shared_ptr<const FolderProvider> given) {
  if (given) return given;
  // The system provider lives for the whole process; the pointer does not own it.
  return std::shared_ptr<const FolderProvider>(&system_folder_provider(), [](const FolderProvider*) {});
}

}  // namespace

// Members are built in their declared order, which this list relies on: the queue path reads
// folders_, and the flusher takes clock_ and a callback that uses nearly everything else.
DiagnosticsReporter::DiagnosticsReporter(ReporterServices services, ReporterOptions options)
    : clock_(services.clock ? std::move(services.clock) : support::real_clock()),
      env_(services.env ? std::move(services.env) : std::make_shared<const support::Env>(support::Env::process())),
      folders_(folders_or_system(std::move(services.folders))),
      options_(options),
      phase_(std::string(kInitialDiagnosticsPhase)),
      queue_(diagnostics_queue_path(*folders_), options_.queue),
      flusher_(clock_, [this] { return run_pass(); }) {}

// The cancel has to come first. stop() joins the flusher's thread, and a send still in flight
// would otherwise hold that join until the server answered or the upload timeout ran out.
DiagnosticsReporter::~DiagnosticsReporter() {
  cancel_.cancel();
  flusher_.stop();
}

void DiagnosticsReporter::report(std::string_view event_type, DiagnosticSeverity severity, json::Value context) {
  try {
    // Preferences are loaded for each event, so an opt-out takes effect at the next report, before
    // the flusher is started or anything is queued.
    DesktopPrefs prefs = load_prefs(*folders_);
    if (prefs.sentry_disabled) return;
    // Must precede the notify below, because a wake-up sent to a flusher that has not started is
    // not kept.
    flusher_.start();

    // The filter may replace the whole context; scrubbing and redaction then work on whatever it
    // let through. All three finish before the event is built, so the raw context never reaches
    // the file.
    json::Value safe = filter_context(std::move(context));
    scrub_value(safe, ScrubSources{*folders_, *env_});
    detail::redact_secrets_in_value(safe);

    DiagnosticEvent event;
    event.event_type = std::string(event_type);
    event.severity = severity;
    std::optional<std::string> channel = env_->get("HESK_CHANNEL");
    // An empty HESK_CHANNEL counts as unset and falls back to the channel from the preferences.
    event.channel = channel && !channel->empty() ? std::move(*channel) : prefs.update_channel;
    event.phase = phase();
    event.context = std::move(safe);
    event.ts = unix_seconds(clock_->wall_now());
    // Yields the value before the increment, so the first event of a reporter carries 0. The
    // number is spent even if the append fails, which shows up as a gap.
    event.seq = next_seq_.fetch_add(1);

    // A failed append loses this one event; the flusher still gets its wake-up.
    (void)queue_.append(diagnostic_event_line(event));
    flusher_.notify();
  } catch (...) {
    // Reporting must never fail its caller, whatever went wrong (memory, most likely).
  }
}

std::string DiagnosticsReporter::phase() {
  auto guard = phase_.lock();
  if (guard.poisoned()) return std::string(kInitialDiagnosticsPhase);
  return *guard;
}

void DiagnosticsReporter::set_phase(std::string text) {
  auto guard = phase_.lock();
  if (!guard.poisoned()) *guard = std::move(text);
}

support::MutexGuard<std::optional<std::string>> DiagnosticsReporter::lock_endpoint() { return endpoint_.lock(); }

void DiagnosticsReporter::store_endpoint(std::string address) {
  while (!address.empty() && address.back() == '/') address.pop_back();
  auto guard = endpoint_.lock();
  if (!guard.poisoned()) *guard = std::move(address);
}

PassOutcome DiagnosticsReporter::run_pass() {
  std::optional<std::string> base;
  {
    // The lock is held only for the copy, so store_endpoint never waits behind an upload.
    auto guard = endpoint_.lock();
    if (guard.poisoned() || !guard->has_value()) return PassOutcome::NoEndpoint;
    base = **guard;
  }
  // This tests whether the Result holds a value, not the bool inside it: a pass that found nothing
  // to send is Done as well.
  return flush_queue(*base) ? PassOutcome::Done : PassOutcome::Failed;
}

support::Result<bool> DiagnosticsReporter::flush_queue(std::string_view base_address) {
  // Each round either sends a batch or drops one that holds no event, so the loop ends; the
  // bound only guards against a file that keeps changing under it.
  constexpr int kMaxDroppedBatches = 1000;
  for (int round = 0; round < kMaxDroppedBatches; ++round) {
    // One call uploads at most one batch: with 120 good lines queued, it sends the first 50 and
    // leaves 70.
    TRY_ASSIGN(auto read, queue_.read_batch(kUploadBatchSize));
    if (!read.has_value() || read->lines.empty()) return false;
    const QueueBatch& batch = *read;

    if (batch.events.empty()) {
      TRY_ASSIGN(auto removed, queue_.remove_batch(batch.lines));
      // Nothing at the front matched the batch any more, so the file changed since the read;
      // stopping here avoids spinning on it.
      if (removed == 0) return false;
      continue;
    }

    // Upload comes before removal, so a failed upload returns here with the lines still queued for
    // a later pass.
    TRY(upload(base_address, batch));
    TRY(queue_.remove_batch(batch.lines));
    return true;
  }
  return false;
}

support::Result<void> DiagnosticsReporter::upload(std::string_view base_address, const QueueBatch& batch) {
  // Copied rather than moved, since the batch is const here.
  json::Array events(batch.events.begin(), batch.events.end());
  json::Object body;
  body.append_unchecked("device_id", json::Value(load_device_id(*folders_)));
  body.append_unchecked("events", json::Value(std::move(events)));
  std::string text = json::Value(std::move(body)).dump(json::Style::compact, json::Order::sorted);

  support::http::HttpClient client(support::http::HttpServices{clock_, env_, nullptr});
  auto request = support::http::Request::post(std::string(base_address) + std::string(kDiagnosticsUploadPath));
  request.json_text(std::move(text)).timeout(options_.upload_timeout);
  // The token belongs to the reporter's cancel_, which is how the destructor breaks off a running
  // send.
  auto response = client.send(request, cancel_.token());
  if (!response) return std::unexpected(response.error().display());
  if (response->status >= 400) {
    return std::unexpected(support::http::HttpError::status(*response).display());
  }
  // Catches what is below 400 yet no success, such as 304; those must not let the caller remove
  // the batch.
  if (response->status < 200 || response->status > 299) {
    return std::unexpected("diagnostics POST status " + std::to_string(response->status));
  }
  return {};
}

}  // namespace hesk::core
