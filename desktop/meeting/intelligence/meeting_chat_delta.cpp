/*
 * Hands each piece of a streamed answer to the main thread as a JSON event.
 */
#include "desktop/meeting/intelligence/meeting_chat_delta.h"

#include <utility>

namespace hesk::meeting {

support::json::RecordDescriptor<MeetingChatDelta> MeetingChatDelta::describe() {
  namespace json = support::json;
  return json::record("MeetingChatDelta", json::field("request_id", &MeetingChatDelta::request_id),
                      json::field("delta", &MeetingChatDelta::delta));
}

void emit_meeting_chat_delta(const MeetingChatEvents& app, MeetingChatDelta delta) {
  // Posting needs both the thread and the events, so either one missing drops the piece.
  if (!app.main_thread || !app.events) return;
  (void)app.main_thread->post(std::string(kMeetingChatDeltaEvent),
                              [events = app.events, payload = support::json::to_value(delta)]() mutable {
                                // The task owns the payload, already turned to JSON on the calling
                                // thread, and shares `events`, so both outlive the caller.
                                events->emit(kMeetingChatDeltaEvent, std::move(payload));
                              });
}

}  // namespace hesk::meeting
