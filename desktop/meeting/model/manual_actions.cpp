/*
 * Converts the user's action items to and from JSON text, with the descriptors naming the keys
 * that both directions share.
 */
#include "desktop/meeting/model/manual_actions.h"

namespace hesk::meeting {

namespace json = support::json;

support::json::RecordDescriptor<ManualAction> ManualAction::describe() {
  namespace json = support::json;
  // Unlike done, the title has no default: {"title":"Call"} reads as an open item, while
  // {"done":true} fails the read of the whole list.
  return json::record("ManualAction", json::field("title", &ManualAction::title),
                      json::defaulted("done", &ManualAction::done));
}

support::json::RecordDescriptor<ManualActions> ManualActions::describe() {
  namespace json = support::json;
  return json::record("ManualActions", json::defaulted("items", &ManualActions::items));
}

std::string encode_manual_actions(const ManualActions& actions) { return json::encode(actions, json::Style::pretty); }

support::Result<ManualActions> read_manual_actions(std::string_view text) {
  auto actions = json::decode<ManualActions>(text);
  if (!actions) return std::unexpected(actions.error().text());
  return std::move(*actions);
}

}  // namespace hesk::meeting
