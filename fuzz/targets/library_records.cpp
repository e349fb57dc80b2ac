// The library's per-meeting records (title and folder overrides, user tags): the same input
// goes to each reader, and one that reads writes back to the same record.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "desktop/meeting/model/library_records.h"
#include "fuzz/fuzz_support.h"
#include "support/json/record.h"

FUZZ_ENTRY(library_records)(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = tolvane_fuzz::as_text(data, size);
  tolvane_fuzz::check_reads_back(
      text, [](std::string_view t) { return hesk::meeting::read_meeting_overrides(t); },
      [](const auto& overrides) { return hesk::meeting::encode_meeting_overrides(overrides); });
  tolvane_fuzz::check_reads_back(
      text, [](std::string_view t) { return hesk::meeting::read_meeting_tags(t); },
      [](const auto& tags) { return hesk::meeting::encode_meeting_tags(tags); });
  return 0;
}
