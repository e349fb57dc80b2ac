/*
 * Reads and replaces two small files in a meeting's folder, the notes as plain text and the
 * checklist as an encoded record. Both saves take the same path: content that is blank after
 * trimming goes to remove_file, anything else makes the folder first and then replaces the file
 * whole. The reads differ on failure: notes pass a read error on to the caller, while the
 * checklist turns it into an empty list.
 */
#include "desktop/meeting/engine/library/meeting_notes.h"

#include <system_error>
#include <utility>

#include "desktop/meeting/model/file_text.h"
#include "support/base/text.h"
#include "support/fs/atomic_write.h"

namespace hesk::meeting {

namespace fs = std::filesystem;

namespace {

support::Result<void> make_folder(const fs::path& folder) {
  std::error_code error;
  // A folder that already exists sets no error, so both saves can call this every time.
  fs::create_directories(folder, error);
  if (error) return std::unexpected("failed to create meeting directory: " + error.message());
  return {};
}

support::Result<void> write_whole(const fs::path& path, std::string_view bytes, std::string_view what) {
  if (auto written = support::write_file_atomic(path, bytes); !written) {
    return std::unexpected("failed to write " + std::string(what) + ": " + written.error().message());
  }
  return {};
}

// A missing file is already what a blank save asks for.
support::Result<void> remove_file(const fs::path& path, std::string_view what) {
  std::error_code error;
  // For a file that is not there, fs::remove returns false and leaves `error` clear.
  fs::remove(path, error);
  if (error) return std::unexpected("failed to delete " + std::string(what) + ": " + error.message());
  return {};
}

}  // namespace

support::Result<std::string> read_meeting_notes(const fs::path& meeting_folder) {
  TRY_ASSIGN(std::optional<std::string> text, read_optional_file(meeting_folder / kMeetingNotesFileName, "notes"));
  if (!text || !support::is_valid_utf8(*text)) return std::string();
  return std::move(*text);
}

support::Result<void> save_meeting_notes(const fs::path& meeting_folder, std::string_view notes) {
  const fs::path file = meeting_folder / kMeetingNotesFileName;
  // Trimming only decides whether there is content; the text written below keeps its outer spaces.
  // This comes before make_folder, so clearing notes never creates a folder.
  if (support::trim(notes).empty()) return remove_file(file, "notes");
  TRY(make_folder(meeting_folder));
  return write_whole(file, notes, "notes");
}

std::vector<ManualAction> read_manual_action_items(const fs::path& meeting_folder) {
  std::optional<std::string> text = read_file_text(meeting_folder / kManualActionsFileName);
  if (!text) return {};
  support::Result<ManualActions> actions = read_manual_actions(*text);
  return actions ? std::move(actions->items) : std::vector<ManualAction>{};
}

support::Result<void> save_manual_action_items(const fs::path& meeting_folder, std::vector<ManualAction> items) {
  ManualActions actions;
  for (ManualAction& item : items) {
    // A view into `item`, copied into a new string when kept: " Call back " is stored as "Call
    // back", and "  " is skipped.
    std::string_view title = support::trim(item.title);
    if (title.empty()) continue;
    actions.items.push_back({std::string(title), item.done});
  }
  const fs::path file = meeting_folder / kManualActionsFileName;
  if (actions.items.empty()) return remove_file(file, "manual actions");
  TRY(make_folder(meeting_folder));
  return write_whole(file, encode_manual_actions(actions), "manual actions");
}

}  // namespace hesk::meeting
