/*
 * Gathers candidate folders from four sources in order of relevance: the id asked for, the capture
 * session, the job status and the newest entries on disk. They go into one list, which is then
 * stripped of links and repeats. Since the first occurrence stays, the order of the pushes is the
 * order in which callers look.
 */
#include "desktop/meeting/engine/library/meeting_dirs_in_use.h"

#include <algorithm>
#include <string>
#include <system_error>
#include <utility>

#include "desktop/meeting/model/meeting_paths.h"
#include "support/base/text.h"

namespace hesk::meeting {

namespace fs = std::filesystem;

namespace {

bool is_plain_file_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  // The length 3 is given explicitly because the set ends in a NUL, at which a plain literal would
  // be cut off. A backslash is refused even where it is no separator.
  return name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

struct ListedDir {
  fs::file_time_type written;
  fs::path path;
};

std::vector<fs::path> newest_sub_folders(const fs::path& meetings_folder) {
  std::vector<ListedDir> listed;
  std::error_code error;
  fs::directory_iterator it(meetings_folder, error);
  if (error) return {};
  for (; it != fs::directory_iterator(); it.increment(error)) {
    if (error) break;
    std::error_code entry_error;
    // A link is not followed to what it points at, the same as every writer refuses one.
    if (!fs::is_directory(it->symlink_status(entry_error)) || entry_error) continue;
    fs::file_time_type written = it->last_write_time(entry_error);
    // A folder whose time cannot be read sorts as the oldest instead of being dropped, so it is
    // lost only when the cap is exceeded.
    if (entry_error) written = fs::file_time_type::min();
    listed.push_back({written, it->path()});
  }
  auto newer = [](const ListedDir& a, const ListedDir& b) {
    if (a.written != b.written) return a.written > b.written;
    return a.path < b.path;
  };
  const std::size_t keep = std::min(listed.size(), kListedMeetingDirsCap);
  // Only the part that is kept gets sorted: with 300 folders the first 50 places are put in order
  // and the other 250 stay unsorted. Comparing paths on equal times makes the choice repeatable.
  std::partial_sort(listed.begin(), listed.begin() + static_cast<std::ptrdiff_t>(keep), listed.end(), newer);
  std::vector<fs::path> out;
  out.reserve(keep);
  for (std::size_t i = 0; i < keep; ++i) out.push_back(std::move(listed[i].path));
  return out;
}

void add_parent(std::vector<fs::path>& out, const std::optional<fs::path>& file) {
  if (file) out.push_back(file->parent_path());
}

}  // namespace

std::vector<fs::path> meeting_dirs_in_use(MeetingEngineState& state, const fs::path& meetings_folder,
                                          std::optional<std::string_view> meeting_id) {
  std::vector<fs::path> candidates;
  if (meeting_id) {
    std::string_view trimmed = support::trim(*meeting_id);
    if (is_plain_file_name(trimmed)) candidates.push_back(meetings_folder / std::string(trimmed));
  }
  {
    // The block ends before the status lock is taken, so this function never holds both locks at
    // once, nor either of them during the disk listing below.
    auto session = lock_or_recover(state.session);
    if (*session) candidates.push_back((*session)->dir);
  }
  {
    auto status = lock_or_recover(*state.transcription);
    add_parent(candidates, status->transcript_text_path);
    add_parent(candidates, status->transcript_json_path);
    add_parent(candidates, status->diarization.json_path);
    add_parent(candidates, status->diarization.final_transcript_json_path);
  }
  for (fs::path& listed : newest_sub_folders(meetings_folder)) candidates.push_back(std::move(listed));

  std::vector<fs::path> unique;
  unique.reserve(candidates.size());
  for (fs::path& candidate : candidates) {
    // A link planted in a meeting's place would lead every reader of the list elsewhere.
    if (is_link(candidate)) continue;
    // A linear search is enough, as the list is short: at most 1 asked for, 1 from the session, 4
    // from the status and 50 listed, 56 in all.
    if (std::find(unique.begin(), unique.end(), candidate) == unique.end()) unique.push_back(std::move(candidate));
  }
  return unique;
}

}  // namespace hesk::meeting
