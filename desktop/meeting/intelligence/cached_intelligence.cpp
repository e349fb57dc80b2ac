/*
 * Finds minutes left as JSON in a meeting folder and turns them into one record, and picks the
 * meeting's transcript text. Each candidate that exists is read, checked as UTF-8, parsed and
 * sorted by its shape: a wrapper around a model reply, the native record, or neither. "Neither"
 * moves the search on to the next candidate, while an error ends it, so later candidates are not
 * tried. The transcript lookup is lenient instead and skips a file that fails to read just as it
 * skips a blank one.
 */
#include "desktop/meeting/intelligence/cached_intelligence.h"
#include "desktop/meeting/model/file_text.h"

#include <array>
#include <cerrno>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <limits>
#include <string_view>
#include <system_error>
#include <utility>

#include "desktop/meeting/intelligence/intelligence_reply.h"
#include "desktop/meeting/model/saturating.h"
#include "support/base/text.h"
#include "support/json/value.h"

namespace hesk::meeting {

namespace fs = std::filesystem;
namespace json = support::json;

namespace {

// Minutes files placed by other tools sit in this sub-folder.
constexpr std::string_view kManualMinutesFolder = "meeting-ai-manual";

// The order is the precedence: the search stops at the first candidate that decides, so moving an
// entry changes which minutes win when several exist.
std::array<fs::path, 4> candidate_paths(const fs::path& folder) {
  return {folder / kMeetingIntelligenceFileName, folder / "meeting.mom.json",
          folder / kManualMinutesFolder / "latest.meeting-ai.json", folder / kManualMinutesFolder / "summary.json"};
}

constexpr std::array<std::string_view, 3> kTranscriptTextFiles = {"meeting.transcript.final.txt",
                                                                  "meeting.transcript.txt", "mic.transcript.txt"};

// The whole file as UTF-8 text; the error is the cause alone.
support::Result<std::string> read_utf8_file(const fs::path& path) {
  auto text = read_file_bytes(path);
  if (!text) return std::unexpected(text.error().message());
  // Checked here so that both the JSON parser and the transcript functions are handed only valid
  // UTF-8.
  if (!support::is_valid_utf8(*text)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
  return std::move(*text);
}

// The error-code overload keeps a missing path or a failed query from throwing; both come out as
// false.
bool is_file_on_disk(const fs::path& path) {
  std::error_code ignored;
  return fs::is_regular_file(path, ignored);
}

// A non-negative integer member, else 0.
std::uint64_t latency_member(const json::Object& object, std::string_view key) {
  const json::Value* value = object.find(key);
  if (value == nullptr || !value->is_integer()) return 0;
  return value->as_u64().value_or(0);
}

// The fallback covers a missing member and one that is not a string; a stored string is returned
// as it is, even when empty.
std::string string_member_or(const json::Object& object, std::string_view key, std::string_view fallback) {
  const json::Value* value = object.find(key);
  if (value != nullptr && value->is_string()) return *value->get_string();
  return std::string(fallback);
}

// Minutes that another tool wrapped around a reply of the prompt's shape.
support::Result<MeetingIntelligenceResult> from_wrapper(const json::Object& object, const json::Value& filtered_mom) {
  // Read without a transcript: no stored item is dropped for its support word or its evidence.
  TRY_ASSIGN(ParsedMeetingIntelligence parsed, parse_meeting_intelligence(filtered_mom.dump(), std::nullopt));
  MeetingIntelligenceResult result;
  // The parsed reply supplies only the content below; the status and the transcript source are
  // fixed words, whatever the wrapper says.
  result.status = "completed";
  result.provider = string_member_or(object, "provider", "cached");
  result.model = string_member_or(object, "model", "meeting-ai");
  // Drafting 1200 and verifying 800 give 2000; when one member is missing it counts as 0 and the
  // other stands alone.
  result.latency_ms =
      saturating_add(latency_member(object, "draft_latency_ms"), latency_member(object, "verify_latency_ms"));
  result.transcript_source = "cached-final";
  result.title = std::move(parsed.title);
  result.tags = std::move(parsed.tags);
  result.summary = std::move(parsed.summary);
  result.action_items = std::move(parsed.action_items);
  result.decisions = std::move(parsed.decisions);
  return result;
}

// What one present candidate gives: a record, none (not minutes of a known form) or the inner
// error, which the caller wraps with the path.
support::Result<std::optional<MeetingIntelligenceResult>> from_document(const json::Value& document) {
  // Points into `document`, so it is good only while the caller keeps that value alive.
  const json::Value* chosen = document.is_object() ? &document : nullptr;
  if (const json::Array* array = document.get_array()) {
    // Of several objects the last one stands for the file.
    for (auto it = array->rbegin(); it != array->rend() && chosen == nullptr; ++it) {
      // Entries that are not objects are skipped: [{"a":1},{"b":2},3] yields {"b":2}.
      if (it->is_object()) chosen = &*it;
    }
    // An array without an object, an empty one included, is an error, whereas a bare scalar falls
    // through to none below.
    if (chosen == nullptr) return std::unexpected(std::string("cache array did not contain an object"));
  }
  if (chosen == nullptr) return std::nullopt;
  const json::Object& object = *chosen->get_object();
  // Tested before the native form, so an object carrying both is read as a wrapper. Once the
  // member is present a parse failure is returned, with no second try as a native record.
  if (const json::Value* filtered_mom = object.find("filtered_mom")) {
    TRY_ASSIGN(MeetingIntelligenceResult result, from_wrapper(object, *filtered_mom));
    return result;
  }
  // Only the presence of the three members is tested, and all are needed: an object with just
  // "summary" and "decisions" is passed over as none, while one with all three that cannot be read
  // is an error.
  if (object.contains("summary") && object.contains("action_items") && object.contains("decisions")) {
    auto result = read_intelligence_result(*chosen);
    if (!result) return std::unexpected("cached native meeting intelligence is invalid: " + result.error());
    return std::move(*result);
  }
  return std::nullopt;
}

}  // namespace

support::Result<std::optional<MeetingIntelligenceResult>> load_cached_meeting_intelligence(
    const fs::path& meeting_folder) {
  for (const fs::path& candidate : candidate_paths(meeting_folder)) {
    // Separates absent from unreadable: past this point a failed read is reported instead of
    // skipped.
    if (!is_file_on_disk(candidate)) continue;
    const std::string where = candidate.string();
    auto text = read_utf8_file(candidate);
    if (!text) return std::unexpected("failed to read cached meeting intelligence " + where + ": " + text.error());
    // Parsed as a document, so a member named twice keeps its later value.
    auto document = json::Value::parse(*text, json::Duplicates::keep_last);
    if (!document) {
      return std::unexpected("failed to parse cached meeting intelligence " + where + ": " + document.error().text());
    }
    auto found = from_document(*document);
    if (!found) return std::unexpected("failed to load cached meeting intelligence " + where + ": " + found.error());
    // The test above was for failure; this one is for an empty answer, which lets the loop go on.
    if (*found) return found;
  }
  return std::nullopt;
}

std::optional<std::string> load_meeting_transcript_file(const fs::path& meeting_folder) {
  for (std::string_view name : kTranscriptTextFiles) {
    // No existence test is needed, since a missing file comes back as a read error and the next
    // name is tried.
    auto text = read_utf8_file(meeting_folder / name);
    if (text && !support::trim(*text).empty()) return std::move(*text);
  }
  return std::nullopt;
}

std::optional<std::string> load_meeting_transcript_text(const fs::path& meeting_folder) {
  std::optional<std::string> text = load_meeting_transcript_file(meeting_folder);
  if (!text) return std::nullopt;
  // The trimmed view points into `text`, so it is copied before `text` goes away. The result is
  // never empty, as blank files were already passed over.
  return std::string(support::trim(*text));
}

}  // namespace hesk::meeting
