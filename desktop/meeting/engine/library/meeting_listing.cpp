/*
 * Builds the rows of the meeting list and the overview of a single meeting by laying the user's
 * overrides over what each folder holds. Title, tags and counts start from the cached minutes and
 * the transcript; a title set by the user then wins, and dismissed tags are taken out. New ids
 * carry their creation time in the name, which the list later reads back to order its rows.
 */
#include "desktop/meeting/engine/library/meeting_listing.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <system_error>
#include <utility>

#include "desktop/meeting/engine/library/library_folders.h"
#include "desktop/meeting/engine/library/library_scan.h"
#include "desktop/meeting/engine/library/meeting_overrides_store.h"
#include "desktop/meeting/model/meeting_paths.h"
#include "desktop/meeting/model/processing_state.h"

namespace hesk::meeting {

namespace fs = std::filesystem;

// The strings are the keys of the record, so renaming one changes what its readers must look for.
// The document link and the state error are left out when empty.
support::json::RecordDescriptor<LocalMeetingSummary> LocalMeetingSummary::describe() {
  namespace json = support::json;
  using S = LocalMeetingSummary;
  return json::record("LocalMeetingSummary", json::field("id", &S::id), json::field("title", &S::title),
                      json::field("status", &S::status), json::field("created_at_ms", &S::created_at_ms),
                      json::field("tags", &S::tags), json::field("action_count", &S::action_count),
                      json::field("decision_count", &S::decision_count), json::field("word_count", &S::word_count),
                      json::field("has_intelligence", &S::has_intelligence), json::field("favorite", &S::favorite),
                      json::field("hidden", &S::hidden), json::field("has_local_files", &S::has_local_files),
                      json::optional("lark_doc_url", &S::lark_doc_url).omit_when_empty(),
                      json::optional("state_error", &S::state_error).omit_when_empty());
}

// Unlike in a list row, the title may be missing here, so it is left out when neither the user nor
// the minutes gave one.
support::json::RecordDescriptor<MeetingOverview> MeetingOverview::describe() {
  namespace json = support::json;
  using O = MeetingOverview;
  return json::record("MeetingOverview", json::optional("title", &O::title).omit_when_empty(),
                      json::field("tags", &O::tags), json::field("action_count", &O::action_count),
                      json::field("decision_count", &O::decision_count), json::field("word_count", &O::word_count),
                      json::field("has_intelligence", &O::has_intelligence), json::field("favorite", &O::favorite),
                      json::field("hidden", &O::hidden), json::field("has_local_files", &O::has_local_files),
                      json::optional("lark_doc_url", &O::lark_doc_url).omit_when_empty());
}

namespace {

constexpr std::string_view kLocalIdPrefix = "local-";

// Gives 0 when the time cannot be read or lies before 1970, since a negative count cast to
// unsigned would become a huge number and sort the meeting first.
std::uint64_t last_write_ms(const fs::path& folder) {
  std::error_code error;
  const fs::file_time_type written = fs::last_write_time(folder, error);
  if (error) return 0;
  const auto since_epoch = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::file_clock::to_sys(written).time_since_epoch());
  return since_epoch.count() < 0 ? 0 : static_cast<std::uint64_t>(since_epoch.count());
}

}  // namespace

// Prefers the time inside the id, because a folder's own time moves when its entries change. For
// "local-1700000000000-3" the prefix goes, the rest is cut at the next dash, and 1700000000000 is
// the result.
std::uint64_t meeting_created_at_ms(std::string_view meeting_id, const fs::path& folder) {
  if (meeting_id.starts_with(kLocalIdPrefix)) {
    std::string_view rest = meeting_id.substr(kLocalIdPrefix.size());
    // Without a second dash find gives npos, and the whole rest is kept.
    rest = rest.substr(0, rest.find('-'));
    std::uint64_t ms = 0;
    auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), ms);
    // The entire piece must be digits that fit 64 bits. "local-12ab-0", "local--5" and an
    // overflowing number all fall back to the folder's time.
    if (!rest.empty() && error == std::errc() && end == rest.data() + rest.size()) return ms;
  }
  return last_write_ms(folder);
}

std::vector<LocalMeetingSummary> list_local_meetings(const fs::path& meetings_folder,
                                                     const std::optional<std::string>& active_id,
                                                     const MeetingOverrides& overrides) {
  std::vector<LocalMeetingSummary> rows;
  for (const LibraryFolder& folder : library_folders(meetings_folder)) {
    const bool live = active_id && *active_id == folder.id;
    const bool local_files = has_local_files(folder.path);
    MinutesFacts minutes = minutes_facts(folder.path);
    // A meeting being captured is listed even before it has any file; others need local files or
    // cached minutes.
    if (!live && !local_files && !minutes.has_intelligence) continue;
    const MeetingOverride choice = meeting_override_of(overrides, folder.id);
    LocalMeetingSummary row;
    row.id = folder.id;
    // The user's title comes first, then the one from the minutes, then the fixed untitled text,
    // so a row has a title even when nobody gave one.
    row.title = choice.title.value_or(minutes.title.value_or(std::string(kUntitledMeeting)));
    row.status = live ? "live" : "ended";
    row.created_at_ms = meeting_created_at_ms(folder.id, folder.path);
    // The tags are moved out of minutes here; only its counts and flag are read after this point.
    row.tags = without_dismissed_tags(std::move(minutes.tags), choice.dismissed_tags);
    row.action_count = minutes.action_count;
    row.decision_count = minutes.decision_count;
    row.word_count = has_transcript_text(folder.path);
    row.has_intelligence = minutes.has_intelligence;
    row.favorite = choice.favorite;
    row.hidden = choice.hidden;
    row.has_local_files = local_files;
    row.lark_doc_url = choice.lark_doc_url;
    // A failed state read is reported on the row instead of dropping the meeting from the list.
    if (auto state = load_meeting_state(folder.path); !state) row.state_error = std::move(state.error());
    rows.push_back(std::move(row));
  }
  // Newest first; meetings with equal times keep the order in which the folder listing gave them.
  std::stable_sort(rows.begin(), rows.end(), [](const LocalMeetingSummary& a, const LocalMeetingSummary& b) {
    return a.created_at_ms > b.created_at_ms;
  });
  return rows;
}

MeetingOverview meeting_overview(const core::FolderProvider& folders, std::string_view meeting_id,
                                 const MeetingOverrides& overrides) {
  const MeetingOverride choice = meeting_override_of(overrides, meeting_id);
  MeetingOverview overview;
  overview.favorite = choice.favorite;
  overview.hidden = choice.hidden;
  overview.lark_doc_url = choice.lark_doc_url;
  // An id that gives no folder path, or a folder that does not exist, is no error: the overview
  // then carries only the user's own choices.
  if (support::Result<fs::path> folder = meeting_dir(folders, meeting_id)) {
    std::error_code error;
    if (fs::is_directory(*folder, error)) {
      overview.has_local_files = has_local_files(*folder);
      MinutesFacts minutes = minutes_facts(*folder);
      overview.title = std::move(minutes.title);
      overview.tags = std::move(minutes.tags);
      overview.action_count = minutes.action_count;
      overview.decision_count = minutes.decision_count;
      overview.has_intelligence = minutes.has_intelligence;
      overview.word_count = has_transcript_text(*folder);
    }
  }
  // Has to follow the folder block, which assigns the title from the minutes and would overwrite
  // the user's.
  if (choice.title) overview.title = choice.title;
  overview.tags = without_dismissed_tags(std::move(overview.tags), choice.dismissed_tags);
  return overview;
}

// The result has the form that meeting_created_at_ms reads back: the first call in a process with
// 1700000000000 gives "local-1700000000000-0". The counter starts again at 0 with each process, so
// across runs only the time part tells ids apart.
std::string new_local_meeting_id(std::uint64_t now_ms) {
  // Two ids asked for within one millisecond still differ.
  static std::atomic<std::uint64_t> counter{0};
  const std::uint64_t n = counter.fetch_add(1);
  return std::string(kLocalIdPrefix) + std::to_string(now_ms) + "-" + std::to_string(n);
}

}  // namespace hesk::meeting
