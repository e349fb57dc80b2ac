#pragma once
// The object a language model is asked to answer with when it writes a meeting's minutes. Only
// ever read, from the model's reply text; nothing here is written back.

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "support/base/result.h"
#include "support/json/record.h"

namespace hesk::meeting {

struct MeetingActionItemPayload {
  std::optional<std::string> title;
  std::optional<std::string> assignee;
  std::optional<std::string> due;
  std::optional<std::string> evidence;
  std::optional<std::string> support;  // the model's own grading; "firm" is what a kept item says

  bool operator==(const MeetingActionItemPayload&) const = default;

  static support::json::RecordDescriptor<MeetingActionItemPayload> describe();
};

// The object form of a proposed decision.
struct MeetingDecisionObject {
  std::optional<std::string> text;
  std::optional<std::string> evidence;
  std::optional<std::string> support;  // "explicit" is what a kept decision says

  bool operator==(const MeetingDecisionObject&) const = default;

  static support::json::RecordDescriptor<MeetingDecisionObject> describe();
};

// A proposed decision: a bare string (its text, nothing else) or an object, tried in that order.
struct MeetingDecisionPayload : std::variant<std::string, MeetingDecisionObject> {
  using variant::variant;
  static constexpr std::string_view untagged_name = "MeetingDecisionPayload";
};

struct MeetingIntelligencePayload {
  std::optional<std::string> title;
  std::vector<std::string> tags;
  std::optional<std::string> summary;
  std::vector<MeetingActionItemPayload> action_items;
  std::vector<MeetingDecisionPayload> decisions;

  bool operator==(const MeetingIntelligencePayload&) const = default;

  static support::json::RecordDescriptor<MeetingIntelligencePayload> describe();
};

// The payload from the object text cut out of a reply; only white space may follow it and a key
// given twice in one object fails the read.
support::Result<MeetingIntelligencePayload> read_intelligence_payload(std::string_view text);

}  // namespace hesk::meeting
