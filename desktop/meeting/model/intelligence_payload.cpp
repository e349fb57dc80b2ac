/*
 * Maps the JSON object a language model answers with onto the payload structs. The three
 * descriptors name the keys and say which may be missing, and `read_intelligence_payload` decodes
 * a reply through them, reaching the nested items and decisions from the outer record. Being
 * lenient about gaps, it leaves the judging of content to its caller.
 */
#include "desktop/meeting/model/intelligence_payload.h"

namespace hesk::meeting {

// No key is required: an item with just a title decodes with the other four members unset, so a
// reader must test each before use.
support::json::RecordDescriptor<MeetingActionItemPayload> MeetingActionItemPayload::describe() {
  namespace json = support::json;
  using P = MeetingActionItemPayload;
  return json::record("MeetingActionItemPayload", json::optional("title", &P::title),
                      json::optional("assignee", &P::assignee), json::optional("due", &P::due),
                      json::optional("evidence", &P::evidence), json::optional("support", &P::support));
}

support::json::RecordDescriptor<MeetingDecisionObject> MeetingDecisionObject::describe() {
  namespace json = support::json;
  using O = MeetingDecisionObject;
  // Models write decisions as strings or objects; an array is not taken for an object here.
  return json::record("MeetingDecisionObject", json::optional("text", &O::text),
                      json::optional("evidence", &O::evidence), json::optional("support", &O::support))
      .positional(false);
}

// A missing list comes out empty, so the caller cannot tell it from one the model left empty on
// purpose.
support::json::RecordDescriptor<MeetingIntelligencePayload> MeetingIntelligencePayload::describe() {
  namespace json = support::json;
  using P = MeetingIntelligencePayload;
  // `summary` has no default, unlike `title`: an array form must reach it.
  return json::record("MeetingIntelligencePayload", json::defaulted("title", &P::title),
                      json::defaulted("tags", &P::tags), json::optional("summary", &P::summary),
                      json::defaulted("action_items", &P::action_items), json::defaulted("decisions", &P::decisions));
}

support::Result<MeetingIntelligencePayload> read_intelligence_payload(std::string_view text) {
  auto payload = support::json::decode<MeetingIntelligencePayload>(text);
  // The decoder's error becomes plain text here, since the result type carries a message.
  if (!payload) return std::unexpected(payload.error().text());
  return std::move(*payload);
}

}  // namespace hesk::meeting
