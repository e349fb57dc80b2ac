// The desktop preferences file: preferences that read write back to the same preferences.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/prefs/desktop_prefs.h"
#include "fuzz/fuzz_support.h"

FUZZ_ENTRY(desktop_prefs)(const std::uint8_t* data, std::size_t size) {
  tolvane_fuzz::check_reads_back(
      tolvane_fuzz::as_text(data, size), [](std::string_view text) { return hesk::core::decode_desktop_prefs(text); },
      [](const auto& prefs) { return hesk::core::encode_desktop_prefs(prefs); });
  return 0;
}
