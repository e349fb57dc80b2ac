#pragma once
// The user's own action items of a meeting, kept apart from the model's minutes.

#include <string>
#include <string_view>
#include <vector>

#include "support/base/result.h"
#include "support/json/record.h"

namespace hesk::meeting {

inline constexpr std::string_view kManualActionsFileName = "meeting.manual-actions.json";

struct ManualAction {
  std::string title;
  bool done = false;

  bool operator==(const ManualAction&) const = default;

  static support::json::RecordDescriptor<ManualAction> describe();
};

struct ManualActions {
  std::vector<ManualAction> items;  // in display order

  bool operator==(const ManualActions&) const = default;

  static support::json::RecordDescriptor<ManualActions> describe();
};

// The file's text: pretty-printed, no line feed at the end.
std::string encode_manual_actions(const ManualActions& actions);

// The whole file; one bad item fails it.
support::Result<ManualActions> read_manual_actions(std::string_view text);

}  // namespace hesk::meeting
