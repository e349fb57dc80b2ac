#pragma once
// "meeting.telemetry.json": one meeting's telemetry. A draft of the recording session (meeting
// id, capture start and end), the organisation the meeting was bound to, a session record filled
// once after transcription, and one row per language-model call made on the product-managed
// credential. Every write, and every read that leads to one, happens under the one process-wide
// telemetry lock, so concurrent updates of a file are never lost.

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/base/result.h"
#include "support/json/record.h"

namespace hesk::meeting {

inline constexpr std::string_view kTelemetryFileName = "meeting.telemetry.json";

struct SessionDraft {
  std::string client_session_id;  // the meeting id
  std::int64_t started_at_ms = 0;
  std::int64_t ended_at_ms = 0;

  bool operator==(const SessionDraft&) const = default;

  static support::json::RecordDescriptor<SessionDraft> describe();
};

// Filled once, after the first transcription outcome that is not a retry.
struct SessionPayload {
  std::string client_session_id;
  std::string title;   // at most 200 characters
  std::string status;  // "completed", "cancelled" or "failed"
  std::int64_t started_at_ms = 0;
  std::int64_t ended_at_ms = 0;
  double duration_seconds = 0;
  std::int32_t transcript_word_count = 0;
  std::optional<std::string> transcription_provider;
  std::optional<std::string> transcription_model;
  std::optional<std::int64_t> transcription_latency_ms;
  std::optional<std::string> device_id;
  std::optional<std::string> platform;
  std::optional<std::string> app_version;

  bool operator==(const SessionPayload&) const = default;

  static support::json::RecordDescriptor<SessionPayload> describe();
};

// One language-model call on the product-managed credential.
struct ProviderUsagePayload {
  std::string client_session_id;
  std::string idempotency_key;   // "meeting:{client_session_id}:{feature_stage}:{uuid v4}"
  std::string credential_scope;  // "tolvane_bundled"
  std::string provider;
  std::string model;
  std::string feature_stage;
  std::int32_t prompt_tokens = 0;
  std::int32_t cache_hit_tokens = 0;
  std::int32_t cache_miss_tokens = 0;
  std::int32_t completion_tokens = 0;
  std::optional<std::int32_t> reasoning_tokens;  // null when the provider reported none
  std::int64_t latency_ms = 0;
  std::string result_status;  // "success" or "error"
  std::int64_t occurred_at_ms = 0;

  bool operator==(const ProviderUsagePayload&) const = default;

  static support::json::RecordDescriptor<ProviderUsagePayload> describe();
};

struct TelemetryArtifact {
  std::uint8_t schema_version = 1;  // required when read; its value is not checked
  SessionDraft draft;
  std::optional<std::string> origin_org_id;          // left out when absent
  std::optional<SessionPayload> session;             // left out when absent
  std::vector<ProviderUsagePayload> provider_usage;  // in the order the rows were appended

  bool operator==(const TelemetryArtifact&) const = default;

  static support::json::RecordDescriptor<TelemetryArtifact> describe();
};

// The file as written: pretty-printed, members in the order above, no final line break.
std::string encode_telemetry_artifact(const TelemetryArtifact& artifact);

// The folder's file; none when it is missing, unreadable, not UTF-8, not such a record or
// followed by anything but white space. Logs nothing and takes no lock: callers that write
// afterwards hold the telemetry lock around it.
std::optional<TelemetryArtifact> load_telemetry_artifact(const std::filesystem::path& folder);

// Replaces the folder's file whole (through a flushed temporary sibling and a rename). The error
// is the failing step's system text. Takes no lock: every caller holds the telemetry lock.
support::Result<void> write_telemetry_artifact(const std::filesystem::path& folder, const TelemetryArtifact& artifact);

// The telemetry lock: one for all meetings, held from each load to the write that follows it.
// A holder that unwound leaves nothing half-changed in memory (the file is replaced whole), so
// the lock is simply taken again.
std::unique_lock<std::mutex> lock_telemetry();

}  // namespace hesk::meeting
