#include "desktop/meeting/model/whisper_json.h"

namespace hesk::meeting {

support::Result<WhisperJsonOutput> parse_whisper_json_output(std::string_view text) {
  auto output = support::json::decode<WhisperJsonOutput>(text);
  if (!output) return std::unexpected(output.error().text());
  return std::move(*output);
}

}  // namespace hesk::meeting
