// The live transcript's files: the durable lines and the manifest. Every line that reads writes a
// line that reads to the same segment; a manifest that reads writes back to the same record.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "desktop/meeting/model/live_transcript.h"
#include "fuzz/fuzz_support.h"
#include "support/json/record.h"

FUZZ_ENTRY(live_transcript)(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = tolvane_fuzz::as_text(data, size);
  for (const auto& segment : hesk::meeting::read_live_transcript_lines(text)) {
    const std::string line = hesk::meeting::encode_live_line(segment);
    const auto again = hesk::meeting::read_live_transcript_lines(line);
    FUZZ_CHECK(again.size() == 1);
    FUZZ_CHECK(again[0] == segment);
  }
  tolvane_fuzz::check_reads_back(
      text, [](std::string_view t) { return hesk::meeting::read_live_manifest(t); },
      [](const auto& manifest) { return hesk::meeting::encode_live_manifest(manifest); });
  return 0;
}
