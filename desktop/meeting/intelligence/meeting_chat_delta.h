#pragma once
// The pieces of a streamed chat answer reach the pages as "meeting-chat-delta" events, posted to
// the main thread in the order they were read. The streaming thread never waits for the pages.

#include <memory>
#include <string>

#include "support/events/app_events.h"
#include "support/events/main_thread.h"
#include "support/json/record.h"

namespace hesk::meeting {

inline constexpr std::string_view kMeetingChatDeltaEvent = "meeting-chat-delta";

struct MeetingChatDelta {
  std::string request_id;  // the page's id of the question
  std::string delta;

  bool operator==(const MeetingChatDelta&) const = default;

  static support::json::RecordDescriptor<MeetingChatDelta> describe();
};

// Where the events go: the program's main thread and its events to every window.
struct MeetingChatEvents {
  std::shared_ptr<support::MainThread> main_thread;
  std::shared_ptr<support::AppEvents> events;
};

// Posts the emit and returns at once; a refused post, or no main thread at all, drops the piece.
void emit_meeting_chat_delta(const MeetingChatEvents& app, MeetingChatDelta delta);

}  // namespace hesk::meeting
