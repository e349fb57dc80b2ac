// A meeting's own action items file: one that reads writes back to the same items.

#include <cstddef>
#include <cstdint>

#include "desktop/meeting/model/manual_actions.h"
#include "fuzz/fuzz_support.h"

FUZZ_ENTRY(manual_actions)(const std::uint8_t* data, std::size_t size) {
  tolvane_fuzz::check_reads_back(
      tolvane_fuzz::as_text(data, size), [](std::string_view text) { return hesk::meeting::read_manual_actions(text); },
      [](const hesk::meeting::ManualActions& actions) { return hesk::meeting::encode_manual_actions(actions); });
  return 0;
}
