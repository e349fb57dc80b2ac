#include "desktop/meeting/engine/library/meeting_tags_store.h"

#include <optional>
#include <system_error>

#include "desktop/meeting/model/file_text.h"
#include "support/base/text.h"
#include "support/fs/atomic_write.h"

namespace hesk::meeting {

namespace fs = std::filesystem;

support::Result<std::vector<std::string>> load_meeting_tags(const fs::path& meeting_folder) {
  TRY_ASSIGN(std::optional<std::string> text,
             read_optional_file(meeting_folder / kMeetingTagsFileName, "meeting tags"));
  if (!text || !support::is_valid_utf8(*text)) return std::vector<std::string>();
  if (auto tags = read_meeting_tags(*text)) return std::move(tags->tags);
  // The list alone, without its record around it, is read as well.
  if (auto list = support::json::decode<std::vector<std::string>>(*text)) return std::move(*list);
  return std::vector<std::string>();
}

support::Result<void> save_meeting_tags(const fs::path& meeting_folder, const std::vector<std::string>& tags) {
  // The encoder cannot fail: text that is not UTF-8 is written with U+FFFD in its place.
  auto written =
      support::write_file_atomic(meeting_folder / kMeetingTagsFileName, encode_meeting_tags(MeetingUserTags{tags}));
  if (!written) return std::unexpected("failed to write meeting tags: " + written.error().message());
  return {};
}

}  // namespace hesk::meeting
