#include "desktop/meeting/model/manual_actions.h"

namespace hesk::meeting {

namespace json = support::json;

std::string encode_manual_actions(const ManualActions& actions) { return json::encode(actions, json::Style::pretty); }

support::Result<ManualActions> read_manual_actions(std::string_view text) {
  auto actions = json::decode<ManualActions>(text);
  if (!actions) return std::unexpected(actions.error().text());
  return std::move(*actions);
}

}  // namespace hesk::meeting
