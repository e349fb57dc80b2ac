/*
 * Turns the kept minutes into JSON and back. One descriptor per struct serves both directions, so
 * a key changed there changes the command reply, the saved file and what can be read from older
 * files together. The two encoders differ in layout alone, while reading starts from a parsed
 * document.
 */
#include "desktop/meeting/model/intelligence_result.h"

namespace hesk::meeting {

namespace json = support::json;

support::json::RecordDescriptor<MeetingAiActionItem> MeetingAiActionItem::describe() {
  namespace json = support::json;
  using A = MeetingAiActionItem;
  return json::record("MeetingAiActionItem", json::field("title", &A::title), json::optional("assignee", &A::assignee),
                      json::optional("due", &A::due), json::optional("evidence", &A::evidence));
}

support::json::RecordDescriptor<MeetingAiDecision> MeetingAiDecision::describe() {
  namespace json = support::json;
  using D = MeetingAiDecision;
  return json::record("MeetingAiDecision", json::field("text", &D::text), json::optional("evidence", &D::evidence));
}

// `analysis_context`, `title` and `tags` have defaults, so a file without them still reads, with
// the context unset and the other two empty. A new member needs a default as well if files saved
// before it are to stay readable.
support::json::RecordDescriptor<MeetingIntelligenceResult> MeetingIntelligenceResult::describe() {
  namespace json = support::json;
  using R = MeetingIntelligenceResult;
  return json::record("MeetingIntelligenceResult", json::field("status", &R::status),
                      json::field("provider", &R::provider), json::field("model", &R::model),
                      json::field("latency_ms", &R::latency_ms),
                      json::field("transcript_source", &R::transcript_source),
                      json::defaulted("analysis_context", &R::analysis_context), json::defaulted("title", &R::title),
                      json::defaulted("tags", &R::tags), json::field("summary", &R::summary),
                      json::field("action_items", &R::action_items), json::field("decisions", &R::decisions));
}

std::string encode_intelligence_result(const MeetingIntelligenceResult& result) { return json::encode(result); }

std::string encode_intelligence_result_file(const MeetingIntelligenceResult& result) {
  return json::encode(result, json::Style::pretty);
}

// Gives back either a whole result or the decoder's message, never a partly filled record.
support::Result<MeetingIntelligenceResult> read_intelligence_result(const json::Value& document) {
  auto result = json::decode<MeetingIntelligenceResult>(document);
  if (!result) return std::unexpected(result.error().text());
  return std::move(*result);
}

}  // namespace hesk::meeting
