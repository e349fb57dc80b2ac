/*
 * Each of the three meeting calls here makes one pass over a meeting folder's telemetry artifact:
 * take the telemetry lock, load, change in memory, write back. The lock is taken before the load
 * and held to the return, so two passes cannot overwrite each other's changes. The first pass lays
 * down a draft with the meeting's times, and finalising builds the session record from that draft
 * plus the transcript and intelligence files. A session record, once present, ends all further
 * change, so finalising has to come after the draft exists. The JSON readers at the end turn
 * missing, blank or mistyped members into none.
 */
#include "desktop/meeting/model/meeting_telemetry.h"
#include "desktop/meeting/model/file_text.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <limits>
#include <system_error>

#include "core/app_version.h"
#include "core/paths/device_id.h"
#include "desktop/meeting/model/log_targets.h"
#include "desktop/meeting/model/telemetry_artifact.h"
#include "support/base/text.h"
#include "support/log/log.h"

namespace hesk::meeting {

namespace fs = std::filesystem;

namespace {

constexpr std::int64_t kMaxMs = std::numeric_limits<std::int64_t>::max();
constexpr std::size_t kMaxOrgIdBytes = 128;
constexpr std::size_t kMaxTitleChars = 200;
constexpr std::size_t kMaxModelNameBytes = 128;
constexpr std::string_view kUntitledMeeting = "Untitled meeting";
// This build's platform in the session record.
constexpr std::string_view kPlatform = "linux";

// Caps before the cast, since an unsigned value above the signed maximum would otherwise come out
// negative.
std::int64_t clamp_ms(std::uint64_t ms) { return static_cast<std::int64_t>(std::min<std::uint64_t>(ms, kMaxMs)); }

// start + duration, saturating at the largest signed 64-bit value.
std::int64_t saturating_end(std::int64_t start, std::uint64_t duration) {
  // The sum is taken in 128 bits because two large 64-bit values would overflow, which is
  // undefined for signed integers. Only the top needs a cap: the duration is never negative, so
  // the sum cannot fall below `start`.
  __int128 end = static_cast<__int128>(start) + static_cast<__int128>(std::min<std::uint64_t>(duration, kMaxMs));
  return end > kMaxMs ? kMaxMs : static_cast<std::int64_t>(end);
}

// A meeting file read as generic JSON; none when missing, unreadable or not JSON.
std::optional<support::json::Value> read_json_file(const fs::path& path) {
  std::optional<std::string> text = read_file_text(path);
  // Text that is not UTF-8 is treated like a missing file, so finalising goes on with its
  // fallbacks instead of stopping.
  if (!text || !support::is_valid_utf8(*text)) return std::nullopt;
  auto value = support::json::Value::parse(*text, support::json::Duplicates::keep_last);
  if (!value) return std::nullopt;
  return std::move(*value);
}

// The returned pointer leads into `value`, so it must not be used after `value` is gone.
const support::json::Value* member_of(const std::optional<support::json::Value>& value, std::string_view name) {
  return value ? value->find(name) : nullptr;
}

void warn_failed_write(std::string_view message, const std::string& error, const fs::path& folder) {
  support::log::warn(kMeetingLog, std::string(message), {{"error", error}, {"dir", folder.string()}});
}

}  // namespace

void start_meeting_telemetry(const fs::path& folder, std::string_view meeting_id, std::uint64_t started_at_ms,
                             std::uint64_t ended_at_ms, std::optional<std::string_view> origin_org_id) {
  std::error_code probe;
  if (!fs::is_directory(folder, probe)) return;
  auto turn = lock_telemetry();
  const std::int64_t start = clamp_ms(started_at_ms);
  // An end before the start is raised to it: 5000 and 3000 are stored as 5000 and 5000. Finalising
  // recognises such an empty span and tries the audio duration instead.
  const std::int64_t end = clamp_ms(std::max(started_at_ms, ended_at_ms));
  std::optional<std::string> org;
  if (origin_org_id) {
    std::string_view trimmed = support::trim(*origin_org_id);
    // An id that is too long is dropped whole rather than cut, since a shortened id would no
    // longer be the same id.
    if (!trimmed.empty() && trimmed.size() <= kMaxOrgIdBytes) org = std::string(trimmed);
  }
  std::optional<TelemetryArtifact> loaded = load_telemetry_artifact(folder);
  TelemetryArtifact artifact =
      loaded
          ? std::move(*loaded)
          : TelemetryArtifact{1, SessionDraft{std::string(meeting_id), start, end}, std::move(org), std::nullopt, {}};
  // A fresh artifact always passes this check, having been built with this meeting's id and no
  // session. It stops only a loaded artifact of another meeting or one already finalised.
  if (artifact.draft.client_session_id != meeting_id || artifact.session) return;
  artifact.draft.started_at_ms = start;
  artifact.draft.ended_at_ms = end;
  if (auto written = write_telemetry_artifact(folder, artifact); !written) {
    warn_failed_write("[meeting_telemetry] failed to start artifact", written.error(), folder);
  }
}

void finalize_meeting_telemetry(const fs::path& folder, std::string_view outcome, const core::FolderProvider& folders) {
  auto turn = lock_telemetry();
  std::optional<TelemetryArtifact> loaded = load_telemetry_artifact(folder);
  // The first stored outcome stands: after a stored "failed", a later call with "completed"
  // changes nothing.
  if (!loaded || loaded->session) return;
  TelemetryArtifact artifact = std::move(*loaded);
  const std::optional<support::json::Value> transcript = read_json_file(folder / "meeting.transcript.json");
  const std::optional<support::json::Value> intelligence = read_json_file(folder / "meeting.ai.json");
  const support::json::Value* transcript_value = transcript ? &*transcript : nullptr;

  std::string_view text;
  // The cleaned transcript wins whenever it is a string, even an empty one, which then gives a
  // word count of 0. The raw transcript is used only when the cleaned one is absent or not a
  // string. `text` is a view, so `transcript` must outlive the word count below.
  if (const auto* cleaned = member_of(transcript, "cleaned_transcript"); cleaned && cleaned->is_string()) {
    text = *cleaned->get_string();
  } else if (const auto* raw = member_of(transcript, "transcript"); raw && raw->is_string()) {
    text = *raw->get_string();
  }

  std::string title(kUntitledMeeting);
  if (const auto* named = member_of(intelligence, "title"); named && named->is_string()) {
    std::string_view trimmed = support::trim(*named->get_string());
    if (!trimmed.empty()) title = std::string(trimmed);
  }
  title = support::cut_to_chars(title, kMaxTitleChars);

  std::optional<std::string> model = json_string_field(transcript_value, "model");
  std::optional<std::uint64_t> latency = json_u64_field(transcript_value, "latency_ms");

  const std::int64_t start = artifact.draft.started_at_ms;
  std::int64_t end = artifact.draft.ended_at_ms;
  // A draft of 5000 to 5000 with 90000 ms of audio gets the end 95000, written to the draft too so
  // that draft and session agree. Without a usable audio duration the end stays as it was.
  if (end <= start) {
    if (auto audio = json_u64_field(transcript_value, "audio_duration_ms")) {
      end = saturating_end(start, *audio);
      artifact.draft.ended_at_ms = end;
    }
  }
  // The difference of two signed 64-bit values may not fit in 64 bits, so it is taken in 128 and
  // clamped before narrowing.
  __int128 span = static_cast<__int128>(end) - static_cast<__int128>(start);
  span = std::clamp<__int128>(span, std::numeric_limits<std::int64_t>::min(), kMaxMs);
  const std::size_t words = support::count_words(text);

  SessionPayload session;
  session.client_session_id = artifact.draft.client_session_id;
  session.title = std::move(title);
  session.status = std::string(outcome);
  session.started_at_ms = start;
  session.ended_at_ms = end;
  // Dividing as a double keeps the fraction: 1500 ms becomes 1.5 seconds.
  session.duration_seconds = static_cast<double>(static_cast<std::int64_t>(span)) / 1000.0;
  session.transcript_word_count =
      static_cast<std::int32_t>(std::min<std::size_t>(words, std::numeric_limits<std::int32_t>::max()));
  session.transcription_provider = json_string_field(transcript_value, "provider");
  // Only the last path piece is recorded, so a model given as a file path does not bring its
  // folders into the record.
  if (model) session.transcription_model = telemetry_model_name(*model);
  // The cast cannot turn negative, because `json_u64_field` refuses numbers above the signed
  // maximum.
  if (latency) session.transcription_latency_ms = static_cast<std::int64_t>(*latency);
  session.device_id = core::load_device_id(folders);
  session.platform = std::string(kPlatform);
  session.app_version = std::string(core::kHeskVersion);
  artifact.session = std::move(session);
  if (auto written = write_telemetry_artifact(folder, artifact); !written) {
    warn_failed_write("[meeting_telemetry] failed to finalize artifact", written.error(), folder);
  }
}

void refresh_recovered_telemetry_duration(const fs::path& folder, std::uint64_t duration_ms) {
  auto turn = lock_telemetry();
  std::optional<TelemetryArtifact> artifact = load_telemetry_artifact(folder);
  if (!artifact || artifact->session) return;
  const std::int64_t candidate = saturating_end(artifact->draft.started_at_ms, duration_ms);
  // The end only moves forward. With a draft of 1000 to 61000, a duration of 45000 gives 46000 and
  // nothing is written, while 90000 gives 91000 and is stored.
  if (candidate <= artifact->draft.ended_at_ms) return;
  artifact->draft.ended_at_ms = candidate;
  if (auto written = write_telemetry_artifact(folder, *artifact); !written) {
    warn_failed_write("[meeting_telemetry] failed to refresh recovered duration", written.error(), folder);
  }
}

std::string telemetry_model_name(std::string_view model) {
  std::string_view text = support::trim(model);
  std::string_view last;
  std::size_t begin = 0;
  // `begin` may equal the size after a trailing separator, and that last empty piece is skipped.
  // "models/base.bin/" yields "models", then "base.bin", then nothing, so "base.bin" remains.
  while (begin <= text.size()) {
    std::size_t cut = text.find_first_of("/\\", begin);
    std::size_t stop = cut == std::string_view::npos ? text.size() : cut;
    if (stop > begin) last = text.substr(begin, stop - begin);
    if (cut == std::string_view::npos) break;
    begin = cut + 1;
  }
  if (last.empty()) return "unknown-local-model";
  return support::cut_to_bytes(last, kMaxModelNameBytes);
}

// A null `value` is accepted, so finalising can pass the transcript on without checking that it
// was read.
std::optional<std::string> json_string_field(const support::json::Value* value, std::string_view member) {
  if (value == nullptr || !value->is_object()) return std::nullopt;
  const support::json::Value* field = value->find(member);
  if (field == nullptr || !field->is_string()) return std::nullopt;
  std::string_view trimmed = support::trim(*field->get_string());
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::optional<std::uint64_t> json_u64_field(const support::json::Value* value, std::string_view member) {
  if (value == nullptr || !value->is_object()) return std::nullopt;
  const support::json::Value* field = value->find(member);
  if (field == nullptr || !field->is_integer()) return std::nullopt;
  std::optional<std::uint64_t> number = field->as_u64();
  // The upper bound lets callers cast the result to a signed 64-bit integer without loss.
  if (!number || *number > static_cast<std::uint64_t>(kMaxMs)) return std::nullopt;
  return number;
}

}  // namespace hesk::meeting
