// The digest records: the saved digest file and the answer cut out of a model's reply. The same
// input goes to each reader, and one that reads writes back to the same record.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "desktop/meeting/model/digest_payload.h"
#include "desktop/meeting/model/digest_result.h"
#include "fuzz/fuzz_support.h"
#include "support/json/record.h"

FUZZ_ENTRY(digest_records)(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = tolvane_fuzz::as_text(data, size);
  tolvane_fuzz::check_reads_back(
      text, [](std::string_view t) { return hesk::meeting::read_digest_result(t); },
      [](const auto& digest) { return hesk::meeting::encode_digest_result_file(digest); });
  tolvane_fuzz::check_reads_back(
      text, [](std::string_view t) { return hesk::meeting::read_digest_payload(t); },
      [](const auto& payload) { return support::json::encode(payload); });
  return 0;
}
