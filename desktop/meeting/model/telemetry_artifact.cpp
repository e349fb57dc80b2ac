/*
 * Maps the telemetry records to JSON and moves them between memory and a meeting's folder. The
 * describe functions supply the member names and kinds that both encoding and decoding work from.
 * An update takes lock_telemetry first, then loads, changes the artifact in memory and writes it
 * back whole, keeping the lock to the end. Neither load nor write locks by itself, so the order is
 * up to the caller.
 */
#include "desktop/meeting/model/telemetry_artifact.h"
#include "desktop/meeting/model/file_text.h"

#include <fstream>
#include <iterator>

#include "support/base/utf8.h"
#include "support/fs/atomic_write.h"

namespace hesk::meeting {

namespace fs = std::filesystem;

// The strings are the member names stored on disk, so renaming one makes existing telemetry files
// unreadable, as these members are required.
support::json::RecordDescriptor<SessionDraft> SessionDraft::describe() {
  namespace json = support::json;
  using S = SessionDraft;
  return json::record("SessionDraft", json::field("client_session_id", &S::client_session_id),
                      json::field("started_at_ms", &S::started_at_ms), json::field("ended_at_ms", &S::ended_at_ms));
}

// The members that may be absent are declared optional; the rest must be present for a session to
// be read.
support::json::RecordDescriptor<SessionPayload> SessionPayload::describe() {
  namespace json = support::json;
  using S = SessionPayload;
  return json::record("SessionPayload", json::field("client_session_id", &S::client_session_id),
                      json::field("title", &S::title), json::field("status", &S::status),
                      json::field("started_at_ms", &S::started_at_ms), json::field("ended_at_ms", &S::ended_at_ms),
                      json::field("duration_seconds", &S::duration_seconds),
                      json::field("transcript_word_count", &S::transcript_word_count),
                      json::optional("transcription_provider", &S::transcription_provider),
                      json::optional("transcription_model", &S::transcription_model),
                      json::optional("transcription_latency_ms", &S::transcription_latency_ms),
                      json::optional("device_id", &S::device_id), json::optional("platform", &S::platform),
                      json::optional("app_version", &S::app_version));
}

// reasoning_tokens has no omit_when_empty, so a missing count is written as null instead of being
// left out.
support::json::RecordDescriptor<ProviderUsagePayload> ProviderUsagePayload::describe() {
  namespace json = support::json;
  using P = ProviderUsagePayload;
  return json::record(
      "ProviderUsagePayload", json::field("client_session_id", &P::client_session_id),
      json::field("idempotency_key", &P::idempotency_key), json::field("credential_scope", &P::credential_scope),
      json::field("provider", &P::provider), json::field("model", &P::model),
      json::field("feature_stage", &P::feature_stage), json::field("prompt_tokens", &P::prompt_tokens),
      json::field("cache_hit_tokens", &P::cache_hit_tokens), json::field("cache_miss_tokens", &P::cache_miss_tokens),
      json::field("completion_tokens", &P::completion_tokens), json::optional("reasoning_tokens", &P::reasoning_tokens),
      json::field("latency_ms", &P::latency_ms), json::field("result_status", &P::result_status),
      json::field("occurred_at_ms", &P::occurred_at_ms));
}

support::json::RecordDescriptor<TelemetryArtifact> TelemetryArtifact::describe() {
  namespace json = support::json;
  using T = TelemetryArtifact;
  // omit_when_empty keeps the two optional members out of the text when they hold nothing. A
  // session therefore appears in the file only once it has been filled.
  return json::record(
      "TelemetryArtifact", json::field("schema_version", &T::schema_version), json::field("draft", &T::draft),
      json::optional("origin_org_id", &T::origin_org_id).omit_when_empty(),
      json::optional("session", &T::session).omit_when_empty(), json::defaulted("provider_usage", &T::provider_usage));
}

std::string encode_telemetry_artifact(const TelemetryArtifact& artifact) {
  return support::json::encode(artifact, support::json::Style::pretty);
}

std::optional<TelemetryArtifact> load_telemetry_artifact(const fs::path& folder) {
  std::optional<std::string> text = read_file_text(folder / kTelemetryFileName);
  // Checked before decoding, so text that is not valid UTF-8 never reaches the JSON reader.
  if (!text || !support::is_valid_utf8(*text)) return std::nullopt;
  auto artifact = support::json::decode<TelemetryArtifact>(*text);
  // The decoder's message is dropped here: a caller cannot tell a damaged file from a missing one
  // and treats both as no telemetry.
  if (!artifact) return std::nullopt;
  // Moves the record out of the result, which spares a copy of its usage rows.
  return std::move(*artifact);
}

support::Result<void> write_telemetry_artifact(const fs::path& folder, const TelemetryArtifact& artifact) {
  // The text is encoded in full before the file is replaced, so the existing file stays as it was
  // until the new content is ready.
  auto written = support::write_file_atomic(folder / kTelemetryFileName, encode_telemetry_artifact(artifact));
  if (!written) return std::unexpected(written.error().message());
  return support::ok();
}

// The caller must keep the returned lock in a named variable, since a discarded result unlocks at
// once. The mutex is not recursive, so a thread that already holds it must not call this again.
std::unique_lock<std::mutex> lock_telemetry() {
  // Never destroyed: a recorder may still append while the process ends.
  static auto* lock = new std::mutex();
  return std::unique_lock<std::mutex>(*lock);
}

}  // namespace hesk::meeting
