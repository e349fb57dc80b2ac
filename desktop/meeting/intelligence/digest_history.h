#pragma once
// The digest history: one JSON file per digest, named by its id, in the ".digests" folder of the
// meetings folder. The folder is the history: no index, nothing cached. A path is only ever made
// from an id that passed is_valid_digest_id, so no id reaches outside the folder; the list reads
// the folder's entries and makes no path from an id.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/paths/folder_provider.h"
#include "desktop/meeting/model/digest_result.h"
#include "desktop/meeting/model/meeting_paths.h"
#include "support/json/record.h"

namespace hesk::meeting {

// One row of the history list.
struct DigestHistoryEntry {
  std::string id;  // from the file's content, not its name
  std::string title;
  std::string date_range;
  std::uint64_t meeting_count = 0;
  std::uint64_t created_at = 0;

  bool operator==(const DigestHistoryEntry&) const = default;

  static support::json::RecordDescriptor<DigestHistoryEntry> describe();
};

// The history folder (it need not exist).
std::filesystem::path digests_dir(const core::FolderProvider& folders);

// Starts "digest-", at most 64 bytes, and only ASCII letters, digits and '-' ("digest-" alone
// passes).
bool is_valid_digest_id(std::string_view id);

// Replaces the digest's file. Never fails the caller: an invalid id or a folder that cannot be
// made saves nothing silently, a failed write is logged.
void save_digest_to_history(const core::FolderProvider& folders, const DigestResult& digest);

// Every ".json" file of the folder that reads as a digest, newest `created_at` first, equal times
// in the folder's listing order. Other files, unreadable ones and a missing folder give no rows.
std::vector<DigestHistoryEntry> list_digest_history(const core::FolderProvider& folders);

// The saved digest; none for an invalid id (nothing read) or a missing or broken file.
std::optional<DigestResult> get_digest_from_history(const core::FolderProvider& folders, std::string_view id);

// Whether the file was removed; false for an invalid id (nothing touched) or a missing file.
bool delete_digest_from_history(const core::FolderProvider& folders, std::string_view id);

}  // namespace hesk::meeting
