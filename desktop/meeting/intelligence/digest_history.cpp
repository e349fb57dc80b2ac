/*
 * Keeps finished digests as JSON files and lists, loads and deletes them. Saving, loading and
 * deleting check the id before digest_file makes a path from it; listing walks the folder instead
 * and takes the ids from the files' content. Loading and listing share read_digest_file, so both
 * accept the same files.
 */
#include "desktop/meeting/intelligence/digest_history.h"
#include "desktop/meeting/model/file_text.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <system_error>

#include "core/paths/private_folder.h"
#include "desktop/meeting/intelligence/log_targets.h"
#include "desktop/meeting/model/meeting_paths.h"
#include "support/fs/atomic_write.h"
#include "support/log/log.h"

namespace hesk::meeting {

namespace fs = std::filesystem;

support::json::RecordDescriptor<DigestHistoryEntry> DigestHistoryEntry::describe() {
  namespace json = support::json;
  using E = DigestHistoryEntry;
  return json::record("DigestHistoryEntry", json::field("id", &E::id), json::field("title", &E::title),
                      json::field("date_range", &E::date_range), json::field("meeting_count", &E::meeting_count),
                      json::field("created_at", &E::created_at));
}

namespace {

constexpr std::string_view kDigestIdPrefix = "digest-";
constexpr std::size_t kMaxDigestIdBytes = 64;

bool is_id_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

// Only for an id that passed is_valid_digest_id.
fs::path digest_file(const core::FolderProvider& folders, std::string_view valid_id) {
  return digests_dir(folders) / (std::string(valid_id) + ".json");
}

// A missing file, an unreadable one and one that does not parse all give no value, so callers
// cannot tell them apart.
std::optional<DigestResult> read_digest_file(const fs::path& file) {
  std::optional<std::string> text = read_file_text(file);
  if (!text) return std::nullopt;
  auto digest = read_digest_result(*text);
  if (!digest) return std::nullopt;
  return std::move(*digest);
}

}  // namespace

fs::path digests_dir(const core::FolderProvider& folders) { return meetings_dir(folders) / kDigestsFolderName; }

// Neither '/' nor '.' is an id byte, so "digest-a/b" and "digest-a.b" fail while "digest-a-7"
// passes. The prefix counts towards the 64 bytes, leaving 57 for the rest.
bool is_valid_digest_id(std::string_view id) {
  return id.starts_with(kDigestIdPrefix) && id.size() <= kMaxDigestIdBytes &&
         std::all_of(id.begin(), id.end(), is_id_byte);
}

void save_digest_to_history(const core::FolderProvider& folders, const DigestResult& digest) {
  if (!is_valid_digest_id(digest.id)) return;
  const fs::path folder = digests_dir(folders);
  // The call returns an error, so a true value means the folder could not be made.
  if (core::create_private_folders(folder)) return;
  // The encoder cannot fail: bytes that are not UTF-8 are written as U+FFFD.
  const std::string text = encode_digest_result_file(digest);
  auto written = support::write_file_atomic(digest_file(folders, digest.id), text);
  if (!written) {
    support::log::warn(kMeetingEngineLog, "[meeting_engine] failed to save digest history",
                       {{"error", written.error().message()}});
  }
}

std::vector<DigestHistoryEntry> list_digest_history(const core::FolderProvider& folders) {
  std::vector<DigestHistoryEntry> entries;
  std::error_code error;
  fs::directory_iterator it(digests_dir(folders), error);
  if (error) return entries;
  // The increment reports through `error` and does not throw; a failure part way ends the loop and
  // keeps the rows read so far.
  for (const fs::directory_iterator end; it != end; it.increment(error)) {
    if (error) break;
    const fs::path& file = it->path();
    if (file.extension() != ".json") continue;
    std::optional<DigestResult> digest = read_digest_file(file);
    if (!digest) continue;
    // Loading and deleting look for a file named after this id, so a file renamed by hand is still
    // listed but not found through its row.
    entries.push_back({std::move(digest->id), std::move(digest->title), std::move(digest->date_range),
                       digest->meeting_count, digest->created_at});
  }
  // The comparison must stay strict: equal times have to compare false both ways for the sort to
  // be valid.
  std::stable_sort(entries.begin(), entries.end(), [](const DigestHistoryEntry& a, const DigestHistoryEntry& b) {
    return a.created_at > b.created_at;
  });
  return entries;
}

std::optional<DigestResult> get_digest_from_history(const core::FolderProvider& folders, std::string_view id) {
  if (!is_valid_digest_id(id)) return std::nullopt;
  return read_digest_file(digest_file(folders, id));
}

bool delete_digest_from_history(const core::FolderProvider& folders, std::string_view id) {
  if (!is_valid_digest_id(id)) return false;
  std::error_code error;
  // remove() returns false without an error when there was no file, so both its result and `error`
  // are needed. The && makes sure the call has run before `error` is read.
  return fs::remove(digest_file(folders, id), error) && !error;
}

}  // namespace hesk::meeting
