// The developer problem mode's profiles file. A text that reads is tidied as the pages show it
// and checked; the tidied settings, written as a save writes them, read back to themselves, and
// tidying them again changes nothing.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "desktop/assistant/developer_profiles.h"
#include "fuzz/fuzz_support.h"

namespace ha = hesk::assistant;

FUZZ_ENTRY(developer_profiles)(const std::uint8_t* data, std::size_t size) {
  auto settings = ha::decode_developer_settings(tolvane_fuzz::as_text(data, size));
  if (!settings) return 0;
  ha::normalize_developer_settings(*settings, 1'700'000'000'000);
  (void)ha::validate_developer_settings(settings->profiles);
  const std::string written = ha::encode_developer_settings(*settings);
  auto again = ha::decode_developer_settings(written);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(*again == *settings);
  ha::normalize_developer_settings(*again, 1'800'000'000'000);
  FUZZ_CHECK(*again == *settings);
  return 0;
}
