// A meeting's audio record: one that reads writes back to the same record.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "desktop/meeting/model/audio_artifact.h"
#include "fuzz/fuzz_support.h"
#include "support/json/record.h"

FUZZ_ENTRY(audio_artifact)(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = tolvane_fuzz::as_text(data, size);
  tolvane_fuzz::check_reads_back(
      text, [](std::string_view t) { return hesk::meeting::read_audio_artifact(t); },
      [](const auto& artifact) { return hesk::meeting::encode_audio_artifact(artifact); });
  return 0;
}
