#pragma once
// Requests to the accessibility worker and its replies.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace hesk::paster {

// The focused field's text. `fast`: the focused element only, no search of its descendants.
struct ReadFocused {
  bool fast = false;
  std::optional<std::uint32_t> expected_pid;  // read only when the element belongs to this process
};
struct ReadSelection {};
struct DescribeFocus {};
struct SelectText {
  std::string text;
};
using UiaRequest = std::variant<ReadFocused, ReadSelection, DescribeFocus, SelectText>;

struct Text {
  std::optional<std::string> text;
};
struct FocusName {
  std::string name;
  std::string control_type;  // "Edit", "Document", ... or empty
  bool operator==(const FocusName&) const = default;
};
struct FocusInfo {
  std::optional<FocusName> focus;
};
struct Selected {
  bool selected = false;
};
using UiaReply = std::variant<Text, FocusInfo, Selected>;

}  // namespace hesk::paster
