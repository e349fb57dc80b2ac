/*
 * Measures one language-model call and appends it as a row to the meeting's telemetry file.
 * begin_provider_usage starts the timer, then arms the recorder by giving it a folder and a
 * session id once the call and the file qualify. From there either finish_provider_usage or the
 * destructor calls append, which reloads the file under the telemetry lock, adds the row and
 * writes the file back. The finished_ flag and the two optionals decide whether a recorder still
 * owes a row, so moves must carry them over and disarm the source.
 */
#include "desktop/meeting/model/provider_usage.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <limits>
#include <system_error>
#include <utility>

#include "core/paths/device_id.h"
#include "desktop/meeting/model/log_targets.h"
#include "desktop/meeting/model/processing_state.h"
#include "desktop/meeting/model/telemetry_artifact.h"
#include "support/log/log.h"

namespace hesk::meeting {

namespace fs = std::filesystem;

namespace {

// Compared by exact match in begin_provider_usage, so a different spelling or letter case leaves
// the recorder inactive.
constexpr std::string_view kManagedProvider = "deepseek";
constexpr std::string_view kManagedModel = "deepseek-v4-pro";
// Written into each appended row as its credential_scope.
constexpr std::string_view kCredentialScope = "tolvane_bundled";

}  // namespace

// Leaves the folder and session id unset, so a new recorder is inactive until begin_provider_usage
// fills them in. The clock must not be null: it is read here even for a call that will never be
// recorded.
ProviderUsageRecorder::ProviderUsageRecorder(std::string_view feature_stage, std::string_view provider,
                                             std::string_view model, std::shared_ptr<support::Clock> clock)
    : feature_stage_(feature_stage), provider_(provider), model_(model), clock_(std::move(clock)) {
  started_ = clock_->now();
}

// Moving from an std::optional leaves the source engaged, so a plain move would keep the source
// active() and its destructor would add a second row. Exchanging with nullopt and setting
// finished_ to true both prevent that.
ProviderUsageRecorder::ProviderUsageRecorder(ProviderUsageRecorder&& other) noexcept
    : idempotency_key_(std::move(other.idempotency_key_)),
      feature_stage_(std::move(other.feature_stage_)),
      provider_(std::move(other.provider_)),
      model_(std::move(other.model_)),
      target_folder_(std::exchange(other.target_folder_, std::nullopt)),
      client_session_id_(std::exchange(other.client_session_id_, std::nullopt)),
      clock_(std::move(other.clock_)),
      started_(other.started_),
      finished_(std::exchange(other.finished_, true)) {}

ProviderUsageRecorder& ProviderUsageRecorder::operator=(ProviderUsageRecorder&& other) noexcept {
  // Without this check a self-move would empty the recorder into `replaced` and then copy back the
  // emptied state. `replaced` is destroyed at the end of this block, so the old call's "error" row
  // is appended after the new state is in place.
  if (this != &other) {
    // The recorder replaced here ends as if dropped.
    ProviderUsageRecorder replaced(std::move(*this));
    idempotency_key_ = std::move(other.idempotency_key_);
    feature_stage_ = std::move(other.feature_stage_);
    provider_ = std::move(other.provider_);
    model_ = std::move(other.model_);
    target_folder_ = std::exchange(other.target_folder_, std::nullopt);
    client_session_id_ = std::exchange(other.client_session_id_, std::nullopt);
    clock_ = std::move(other.clock_);
    started_ = other.started_;
    finished_ = std::exchange(other.finished_, true);
  }
  return *this;
}

ProviderUsageRecorder::~ProviderUsageRecorder() noexcept {
  // Moved-from recorders leave here too, since the move sets finished_ and clears the folder and
  // session id.
  if (finished_ || !active()) return;
  // Runs on every early return and during unwinding, so nothing may escape it.
  try {
    append("error", ProviderUsageCounts{});
  } catch (const std::exception& failure) {
    support::log::warn(kMeetingLog, "[meeting_telemetry] failed to record an unfinished call",
                       {{"error", failure.what()}, {"stage", feature_stage_}});
  } catch (...) {
    support::log::warn(kMeetingLog, "[meeting_telemetry] failed to record an unfinished call",
                       {{"error", "unknown exception"}, {"stage", feature_stage_}});
  }
}

void ProviderUsageRecorder::append(std::string_view result_status, const ProviderUsageCounts& counts) {
  if (!active()) return;
  // Taken before the lock, so time spent waiting for other writers does not count as latency.
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(clock_->now() - started_).count();
  const std::uint64_t wall = now_unix_ms(*clock_);
  // Filled by position, so the values must follow the member order of ProviderUsagePayload. A
  // negative latency becomes 0, and a wall time above the signed 64-bit maximum is capped there,
  // since the cast would otherwise turn it negative.
  ProviderUsagePayload row{
      *client_session_id_,
      idempotency_key_,
      std::string(kCredentialScope),
      provider_,
      model_,
      feature_stage_,
      counts.prompt_tokens,
      counts.cache_hit_tokens,
      counts.cache_miss_tokens,
      counts.completion_tokens,
      counts.reasoning_tokens,
      std::max<std::int64_t>(elapsed, 0),
      std::string(result_status),
      static_cast<std::int64_t>(std::min<std::uint64_t>(wall, std::numeric_limits<std::int64_t>::max()))};
  // Held until the function returns, which covers the load, the key check and the write.
  auto turn = lock_telemetry();
  // Loaded afresh rather than kept from begin_provider_usage: other calls may have added rows in
  // the meantime, and writing an older copy back would erase them.
  std::optional<TelemetryArtifact> artifact = load_telemetry_artifact(*target_folder_);
  if (!artifact) return;
  const bool present =
      std::any_of(artifact->provider_usage.begin(), artifact->provider_usage.end(),
                  [&](const ProviderUsagePayload& kept) { return kept.idempotency_key == idempotency_key_; });
  if (present) return;
  artifact->provider_usage.push_back(std::move(row));
  // A failed write is logged and not retried, so the row is lost while the call being measured
  // goes on unaffected.
  if (auto written = write_telemetry_artifact(*target_folder_, *artifact); !written) {
    support::log::warn(kMeetingLog, "[meeting_telemetry] failed to append usage",
                       {{"error", written.error()}, {"dir", target_folder_->string()}});
  }
}

// Takes no telemetry lock, because the artifact loaded here is only read for its meeting id and
// never written back.
ProviderUsageRecorder begin_provider_usage(std::optional<fs::path> meeting_folder, std::string_view feature_stage,
                                           std::string_view provider, std::string_view model,
                                           bool uses_managed_credential, std::shared_ptr<support::Clock> clock) {
  ProviderUsageRecorder recorder(feature_stage, provider, model, std::move(clock));
  // Tested before the disk is touched, so calls that do not qualify cost no file access.
  if (!uses_managed_credential || provider != kManagedProvider || model != kManagedModel || !meeting_folder) {
    return recorder;
  }
  // With an error_code the check returns false on a file system error instead of throwing.
  std::error_code probe;
  if (!fs::is_regular_file(*meeting_folder / kTelemetryFileName, probe)) return recorder;
  std::optional<TelemetryArtifact> artifact = load_telemetry_artifact(*meeting_folder);
  if (!artifact) return recorder;
  // Must come before the next statement, which moves the session id out of the artifact. The
  // recorder turns active only once both optionals below are set, when its key is already
  // complete.
  recorder.idempotency_key_ =
      "meeting:" + artifact->draft.client_session_id + ":" + std::string(feature_stage) + ":" + core::new_uuid_v4();
  recorder.client_session_id_ = std::move(artifact->draft.client_session_id);
  recorder.target_folder_ = std::move(*meeting_folder);
  return recorder;
}

// Takes the recorder by value, so the caller has to move it in and is left with an inactive one.
void finish_provider_usage(ProviderUsageRecorder recorder, const ProviderUsageCounts& counts) {
  // Set before append: the parameter is destroyed when this call ends, even by an exception, and
  // would otherwise try to add an "error" row for a call that succeeded.
  recorder.finished_ = true;
  recorder.append("success", counts);
}

}  // namespace hesk::meeting
