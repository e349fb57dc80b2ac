// The backend's answer to a star or unstar of a vocabulary term: JSON or an error naming it, and
// starred only when the answer says "starred": true.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "desktop/backend_client/vocabulary_routes.h"
#include "fuzz/fuzz_support.h"
#include "support/json/value.h"

FUZZ_ENTRY(star_reply)(const std::uint8_t* data, std::size_t size) {
  const std::string_view body = tolvane_fuzz::as_text(data, size);
  const auto starred = hesk::backend_client::read_star_reply(body);
  const auto value = support::json::Value::parse(body);
  FUZZ_CHECK(starred.has_value() == value.has_value());
  if (!starred) {
    FUZZ_CHECK(starred.error().starts_with("parse star response: "));
    return 0;
  }
  const support::json::Value* member = value->find("starred");
  FUZZ_CHECK(*starred == (member != nullptr && member->as_bool() == true));
  return 0;
}
