#include "desktop/meeting/model/digest_result.h"

namespace hesk::meeting {

namespace json = support::json;

std::string encode_digest_result_file(const DigestResult& digest) { return json::encode(digest, json::Style::pretty); }

support::Result<DigestResult> read_digest_result(std::string_view text) {
  auto digest = json::decode<DigestResult>(text);
  if (!digest) return std::unexpected(digest.error().text());
  return std::move(*digest);
}

}  // namespace hesk::meeting
