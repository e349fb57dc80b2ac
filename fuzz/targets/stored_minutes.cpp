// Minutes found in a meeting folder, in the program's own form or another tool's. The first byte
// picks which of the candidate files holds the rest. Minutes that load are stored in the
// program's form and load again to the same minutes; a read error names the file.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>

#include "desktop/meeting/intelligence/cached_intelligence.h"
#include "desktop/meeting/model/intelligence_result.h"
#include "fuzz/fuzz_support.h"

FUZZ_ENTRY(stored_minutes)(const std::uint8_t* data, std::size_t size) {
  static tolvane_fuzz::ScratchFolder folder;
  if (size == 0) return 0;
  static const char* const kCandidates[] = {"meeting.ai.json", "meeting.mom.json",
                                            "meeting-ai-manual/latest.meeting-ai.json",
                                            "meeting-ai-manual/summary.json"};
  const std::filesystem::path read_folder = folder.path() / "read";
  const std::filesystem::path write_folder = folder.path() / "write";
  std::error_code ignored;
  std::filesystem::remove_all(read_folder, ignored);
  std::filesystem::create_directories(read_folder / "meeting-ai-manual");
  std::filesystem::create_directories(write_folder);
  const std::filesystem::path file = read_folder / kCandidates[data[0] % 4];
  tolvane_fuzz::write_file(file, tolvane_fuzz::as_text(data + 1, size - 1));

  const auto loaded = hesk::meeting::load_cached_meeting_intelligence(read_folder);
  if (!loaded) {
    FUZZ_CHECK(loaded.error().find(file.string()) != std::string::npos);
    return 0;
  }
  if (!loaded->has_value()) return 0;
  tolvane_fuzz::write_file(write_folder / hesk::meeting::kMeetingIntelligenceFileName,
                           hesk::meeting::encode_intelligence_result_file(**loaded));
  const auto again = hesk::meeting::load_cached_meeting_intelligence(write_folder);
  FUZZ_CHECK(again.has_value() && again->has_value());
  FUZZ_CHECK(**again == **loaded);
  return 0;
}
