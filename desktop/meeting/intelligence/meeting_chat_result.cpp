/*
 * Describes the chat reply to the JSON layer, which both chats use to answer the page.
 */
#include "desktop/meeting/intelligence/meeting_chat_result.h"

namespace hesk::meeting {

support::json::RecordDescriptor<MeetingChatResult> MeetingChatResult::describe() {
  namespace json = support::json;
  using R = MeetingChatResult;
  // The field order here is the member order of the JSON object, and the names are the page's
  // keys.
  return json::record("MeetingChatResult", json::field("status", &R::status), json::field("provider", &R::provider),
                      json::field("model", &R::model), json::field("latency_ms", &R::latency_ms),
                      json::field("transcript_source", &R::transcript_source), json::field("answer", &R::answer));
}

}  // namespace hesk::meeting
