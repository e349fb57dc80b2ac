#pragma once
// The minutes of one meeting as the program keeps them after checking the model's answer: the
// content of "meeting.ai.json" and the reply of the minutes commands.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/base/result.h"
#include "support/json/record.h"
#include "support/json/value.h"

namespace hesk::meeting {

inline constexpr std::string_view kMeetingIntelligenceFileName = "meeting.ai.json";

struct MeetingAiActionItem {
  std::string title;
  std::optional<std::string> assignee;
  std::optional<std::string> due;       // as the transcript states it; never parsed as a date
  std::optional<std::string> evidence;  // a short verbatim quote from the transcript

  bool operator==(const MeetingAiActionItem&) const = default;

  static support::json::RecordDescriptor<MeetingAiActionItem> describe();
};

struct MeetingAiDecision {
  std::string text;
  std::optional<std::string> evidence;

  bool operator==(const MeetingAiDecision&) const = default;

  static support::json::RecordDescriptor<MeetingAiDecision> describe();
};

struct MeetingIntelligenceResult {
  std::string status;  // "completed" for every result the program makes
  std::string provider;
  std::string model;
  std::uint64_t latency_ms = 0;   // all model calls behind this result
  std::string transcript_source;  // "final", "cleaned", "raw" or "cached-final"
  std::optional<std::string> analysis_context;
  std::string title;
  std::vector<std::string> tags;
  std::string summary;
  std::vector<MeetingAiActionItem> action_items;
  std::vector<MeetingAiDecision> decisions;

  bool operator==(const MeetingIntelligenceResult&) const = default;

  static support::json::RecordDescriptor<MeetingIntelligenceResult> describe();
};

// The command reply: compact.
std::string encode_intelligence_result(const MeetingIntelligenceResult& result);
// The file's text: pretty-printed, no line feed at the end.
std::string encode_intelligence_result_file(const MeetingIntelligenceResult& result);

// A result from an already parsed document, so a member named twice in the file has been settled
// by the parse (the later one stays). One bad item fails the whole result.
support::Result<MeetingIntelligenceResult> read_intelligence_result(const support::json::Value& document);

}  // namespace hesk::meeting
