#pragma once
// Reading a language model's minutes reply: the JSON object found in its text, the title, tags
// and summary made presentable, and only the action items and decisions that the transcript
// backs. Pure: no file, lock or setting is touched.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/meeting/model/intelligence_result.h"
#include "support/base/result.h"

namespace hesk::meeting {

// The reply, cleaned and filtered.
struct ParsedMeetingIntelligence {
  std::string title;              // empty when the reply had none
  std::vector<std::string> tags;  // at most six, no two equal ignoring case
  std::string summary;            // trimmed; empty when the reply had none
  std::vector<MeetingAiActionItem> action_items;
  std::vector<MeetingAiDecision> decisions;

  bool operator==(const ParsedMeetingIntelligence&) const = default;
};

// With a transcript, an action item stays only when its support word is "firm" and its evidence
// is found in the transcript, a decision only when its support word is "explicit" and its evidence
// is found; a decision given as a bare string has neither and never stays. Without a transcript
// every item with a non-blank title or text stays. Dropped items leave no trace.
// Errors: "meeting intelligence returned no JSON object" and
// "meeting intelligence JSON parse failed: {reader's message}".
support::Result<ParsedMeetingIntelligence> parse_meeting_intelligence(std::string_view reply,
                                                                      std::optional<std::string_view> transcript);

// The text from the first '{' through the last '}' once a code fence is stripped, or none when
// there is no such span. Braces are not balanced: prose around the object is what this drops.
std::optional<std::string> extract_json_object(std::string_view reply);

// Trimmed; double quotes and then single quotes stripped from both ends, trailing full stops
// removed, trimmed again, and cut to 80 characters. May come out empty.
std::string clean_meeting_title(std::string_view title);

// The trimmed text, or none when it is absent or blank.
std::optional<std::string> non_blank_trimmed(std::optional<std::string_view> text);

}  // namespace hesk::meeting
