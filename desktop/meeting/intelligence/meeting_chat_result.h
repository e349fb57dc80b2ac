#pragma once
// The reply of both chats, one meeting's and the digest's.

#include <cstdint>
#include <string>

#include "support/json/record.h"

namespace hesk::meeting {

struct MeetingChatResult {
  std::string status = "completed";
  std::string provider;
  std::string model;
  std::uint64_t latency_ms = 0;
  std::string transcript_source;
  std::string answer;  // fences removed, trimmed, never empty

  bool operator==(const MeetingChatResult&) const = default;

  static support::json::RecordDescriptor<MeetingChatResult> describe();
};

// The reply's JSON object, members in the order above.
inline support::json::Value serialize_meeting_chat_result(const MeetingChatResult& result) {
  return support::json::to_value(result);
}

}  // namespace hesk::meeting
