#include "desktop/meeting/model/digest_payload.h"

namespace hesk::meeting {

support::Result<DigestPayload> read_digest_payload(std::string_view text) {
  auto payload = support::json::decode<DigestPayload>(text);
  if (!payload) return std::unexpected(payload.error().text());
  return std::move(*payload);
}

}  // namespace hesk::meeting
