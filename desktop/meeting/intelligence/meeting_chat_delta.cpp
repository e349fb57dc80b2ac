#include "desktop/meeting/intelligence/meeting_chat_delta.h"

#include <utility>

namespace hesk::meeting {

void emit_meeting_chat_delta(const MeetingChatEvents& app, MeetingChatDelta delta) {
  if (!app.main_thread || !app.events) return;
  (void)app.main_thread->post(std::string(kMeetingChatDeltaEvent),
                              [events = app.events, payload = support::json::to_value(delta)]() mutable {
                                events->emit(kMeetingChatDeltaEvent, std::move(payload));
                              });
}

}  // namespace hesk::meeting
