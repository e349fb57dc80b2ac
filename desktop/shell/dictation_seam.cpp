/*
 * Forwards starts, finishes, failed runs and polish actions to whichever DictationPipeline is
 * registered as managed state, and logs a warning instead when there is none. The pipeline is
 * looked up afresh on each call, so a missing one is not remembered. The time of the last finish
 * is a process-wide atomic that this code only reads, as the point the cycle-gap check measures
 * from.
 */
#include "desktop/shell/dictation_seam.h"

#include "desktop/shell/logging/log_targets.h"

#include <fmt/format.h>

#include "desktop/shell/logging/breadcrumbs.h"
#include "support/log/log.h"

namespace hesk::shell {
namespace {

std::shared_ptr<DictationPipeline> pipeline_or_warn(const AppHandle& app, std::string_view what) {
  auto pipeline = app.try_state<DictationPipeline>();
  if (!pipeline) {
    support::log::warn(kDesktopLog, fmt::format("[record] no dictation pipeline registered; {} ignored", what));
  }
  return pipeline;
}

}  // namespace

std::atomic<std::uint64_t>& last_finish_ms() {
  static std::atomic<std::uint64_t> value{0};
  return value;
}

bool cycle_gap_blocks_start(std::uint64_t now_ms) {
  const std::uint64_t last = last_finish_ms().load();
  // Both values are unsigned, so the first test must come before the subtraction, which would
  // otherwise wrap to a huge gap. With a last finish at 10000, a start at 10299 is blocked and one
  // at 10300 goes through.
  if (now_ms < last || now_ms - last >= kCycleGapMs) return false;
  push_breadcrumb_str("record:start:skip_cycle_gap");
  support::log::info(kDesktopLog,
                     fmt::format("[record] start skipped — too soon after last finish ({}ms)", now_ms - last));
  return true;
}

void begin_recording(std::shared_ptr<SharedApp> shared, const AppHandle& app) {
  // The guard is not applied here; the final true asks the pipeline to apply it.
  if (auto pipeline = pipeline_or_warn(app, "start")) pipeline->start_recording(std::move(shared), app, true);
}

void finish_recording(std::shared_ptr<SharedApp> shared, const AppHandle& app,
                      std::shared_ptr<backend_client::BackendState> backend) {
  if (auto pipeline = pipeline_or_warn(app, "finish")) {
    pipeline->finish_recording(std::move(shared), app, std::move(backend));
  }
}

void cache_failed_voice_action(const AppHandle& app, FailedVoiceRun run) {
  if (auto pipeline = pipeline_or_warn(app, "failed voice action"))
    pipeline->cache_failed_voice_action(app, std::move(run));
}

void store_last_polish_action(const AppHandle& app, PolishedSelection action) {
  if (auto pipeline = pipeline_or_warn(app, "polish action"))
    pipeline->store_last_polish_action(app, std::move(action));
}

void retry_latest_failed(const AppHandle& app) {
  if (auto pipeline = pipeline_or_warn(app, "retry of the latest failed run")) pipeline->retry_latest_failed(app);
}

}  // namespace hesk::shell
