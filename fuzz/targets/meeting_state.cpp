// A meeting folder's state file, read the way start-up recovery reads it. A state that reads
// writes back to the same record.

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string_view>

#include "desktop/meeting/model/processing_state.h"
#include "fuzz/fuzz_support.h"

namespace {

void put_state_file(const std::filesystem::path& folder, std::string_view bytes) {
  std::ofstream out(folder / hesk::meeting::kMeetingStateFileName, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  FUZZ_CHECK(out.good());
}

}  // namespace

FUZZ_ENTRY(meeting_state)(const std::uint8_t* data, std::size_t size) {
  static tolvane_fuzz::ScratchFolder folder;
  put_state_file(folder.path(), tolvane_fuzz::as_text(data, size));
  const auto state = hesk::meeting::read_meeting_state(folder.path());
  if (!state) return 0;
  put_state_file(folder.path(), hesk::meeting::encode_meeting_state(*state));
  const auto again = hesk::meeting::read_meeting_state(folder.path());
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(*again == *state);
  return 0;
}
