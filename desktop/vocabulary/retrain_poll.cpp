/*
 * Watches one retraining by comparing repeated status reads with a baseline read taken before the
 * first wait. A finish time above the baseline means a new training ended, and a running flag
 * means one began; each finding goes to the status bar and to the pages as a "retrain-status"
 * event. The spawned variant supplies the real reads and status bar, then runs the same loop
 * inside an executor task.
 */
#include "desktop/vocabulary/retrain_poll.h"

#include "desktop/vocabulary/log_targets.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdint>

#include "desktop/shell/state/shell_environment.h"
#include "desktop/shell/status_bar/status_bar_window.h"
#include "support/json/value.h"
#include "support/log/log.h"

namespace hesk::vocabulary {
namespace {

using support::json::Object;
using support::json::Value;

}  // namespace

void poll_retrain_status(const shell::AppHandle& app, const RetrainPollDeps& deps) {
  // The status bar callback may be left unset; calling an empty std::function would throw, so it
  // is tested first.
  auto show = [&](std::string_view reason) {
    if (deps.present_status_bar) deps.present_status_bar(app, reason);
  };
  auto first = deps.read_status();
  // If the first read fails the baseline is 0, and any positive finish time then counts as new.
  const std::int64_t baseline = first ? static_cast<std::int64_t>(first->finished_at) : 0;
  bool seen_running = false;
  bool finished = false;
  for (int polls = 0; polls < kRetrainPolls;) {
    // Counted before the read, so a failed read uses up its turn too and the loop stays bounded
    // even if no read succeeds.
    ++polls;
    app.clock().sleep_for(std::chrono::seconds(1));
    auto status = deps.read_status();
    if (!status) continue;
    // The flag keeps "started" to one event, however many later reads still show training running.
    if (status->running && !seen_running) {
      seen_running = true;
      show("retrain-started");
      app.events().emit("retrain-status", Value(Object{{"phase", Value("started")}}));
      support::log::info(kRetrainPollLog, "[retrain-poll] training started — notified UI");
    }
    // The comparison is strict: with a baseline of 100, a read of 100 is the old training and 101
    // a new one. This is tested apart from the running flag, so a training that no read caught
    // running still gets its "done".
    if (static_cast<std::int64_t>(status->finished_at) > baseline) {
      // Milliseconds become fractional seconds, so 2500 gives 2.5.
      const double seconds = static_cast<double>(static_cast<std::int64_t>(status->duration_ms)) / 1000.0;
      show("retrain-done");
      app.events().emit(
          "retrain-status",
          Value(Object{{"phase", Value("done")}, {"duration_s", Value(seconds)}, {"success", Value(status->success)}}));
      support::log::info(kRetrainPollLog, [&] {
        return fmt::format("[retrain-poll] training finished in {:.1f}s success={} — notified UI", seconds,
                           status->success);
      });
      finished = true;
      break;
    }
  }
  // A training that started and ended between two reads is finished, not unavailable.
  if (!seen_running && !finished) {
    support::log::info(kRetrainPollLog,
                       "[retrain-poll] training did not start within 30 s (API unavailable or feature not enabled on "
                       "this machine)");
    app.events().emit("retrain-status", Value(Object{{"phase", Value("unavailable")}}));
  }
}

void spawn_retrain_poll(const shell::AppHandle& app, backend_client::BackendEndpoint endpoint) {
  (void)app.executor().spawn([app, endpoint = std::move(endpoint)] {
    // The client lives in the task for the whole poll, which is why the read callback below may
    // hold it by reference.
    const support::http::HttpClient client(shell::shell_environment(app)->http);
    poll_retrain_status(app, RetrainPollDeps{[&] { return backend_client::fetch_retrain_status(client, endpoint); },
                                             [](const shell::AppHandle& a, std::string_view reason) {
                                               (void)shell::present_status_bar(a, reason);
                                             }});
  });
}

}  // namespace hesk::vocabulary
