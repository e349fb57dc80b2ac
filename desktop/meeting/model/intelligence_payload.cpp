#include "desktop/meeting/model/intelligence_payload.h"

namespace hesk::meeting {

support::Result<MeetingIntelligencePayload> read_intelligence_payload(std::string_view text) {
  auto payload = support::json::decode<MeetingIntelligencePayload>(text);
  if (!payload) return std::unexpected(payload.error().text());
  return std::move(*payload);
}

}  // namespace hesk::meeting
