// The masking of the user's service keys in backend bodies bound for the log. The input is a body
// and a place in it (its first byte); a key assignment planted there, in JSON form on a line of
// its own, must not come out of either mask with its value, whatever the body around it.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "desktop/backend_client/key_redaction.h"
#include "fuzz/fuzz_support.h"

namespace bc = hesk::backend_client;

namespace {

constexpr std::string_view kSecret = "QkzSecretValue";

}  // namespace

FUZZ_ENTRY(key_redaction)(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view body = tolvane_fuzz::as_text(data + 1, size - 1);
  // Every mask takes any text.
  (void)bc::redact_api_keys_json(body);
  (void)bc::redact_preferences_text(body);
  (void)bc::redact_reader_description(body);
  if (body.find(kSecret.substr(0, 4)) != std::string_view::npos) return 0;

  const std::string_view key = bc::kServiceKeyNames[data[0] % std::size(bc::kServiceKeyNames)];
  const std::size_t at = body.empty() ? 0 : (data[0] * 131u) % (body.size() + 1);
  const std::string planted = std::string(body.substr(0, at)) + "\n\"" + std::string(key) + "\": \"" +
                              std::string(kSecret) + "\"\n" + std::string(body.substr(at));
  FUZZ_CHECK(bc::redact_api_keys_json(planted).find(kSecret) == std::string::npos);
  FUZZ_CHECK(bc::redact_preferences_text(planted).find(kSecret) == std::string::npos);
  return 0;
}
