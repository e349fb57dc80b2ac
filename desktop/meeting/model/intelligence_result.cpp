#include "desktop/meeting/model/intelligence_result.h"

namespace hesk::meeting {

namespace json = support::json;

std::string encode_intelligence_result(const MeetingIntelligenceResult& result) { return json::encode(result); }

std::string encode_intelligence_result_file(const MeetingIntelligenceResult& result) {
  return json::encode(result, json::Style::pretty);
}

support::Result<MeetingIntelligenceResult> read_intelligence_result(const json::Value& document) {
  auto result = json::decode<MeetingIntelligenceResult>(document);
  if (!result) return std::unexpected(result.error().text());
  return std::move(*result);
}

}  // namespace hesk::meeting
