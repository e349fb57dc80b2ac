// The whisper tool's JSON output as meeting transcription reads it. A document that reads is
// written back as JSON, which must read to the same record.

#include <cstddef>
#include <cstdint>

#include "desktop/meeting/model/whisper_json.h"
#include "fuzz/fuzz_support.h"
#include "support/json/record.h"

FUZZ_ENTRY(whisper_json)(const std::uint8_t* data, std::size_t size) {
  auto output = hesk::meeting::parse_whisper_json_output(tolvane_fuzz::as_text(data, size));
  if (!output) return 0;
  const std::string written = support::json::encode(*output);
  auto again = hesk::meeting::parse_whisper_json_output(written);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(*again == *output);
  return 0;
}
