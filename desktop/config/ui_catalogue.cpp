/*
 * Turns the catalogue's JSON text into lists of commands and events and finds entries by name.
 * parse_ui_catalogue checks the outer object, then takes each entry through the same steps: name,
 * duplicates, keys, lists. The first failure ends the parse with an error text, so a partly filled
 * catalogue is not returned. ui_catalogue() runs that parse over the embedded text on its first
 * call and hands out the same object afterwards, while ui_catalogue_json() gives the raw text
 * unparsed.
 */
#include "desktop/config/ui_catalogue.h"

#include <set>

#include "support/base/panic.h"
#include "support/json/value.h"

namespace hesk::config {
namespace detail {
extern const std::string_view kUiCatalogueJson;
}

namespace {

using support::json::Value;

// A missing key is an error only when `required` is set and otherwise gives an empty list; a key
// that is present must hold a list of texts either way. For a command "a", leaving out "args"
// gives `a: missing "args"`, while leaving out "optional" gives {}.
support::Result<std::vector<std::string>> string_list(const Value& entry, std::string_view key, std::string_view owner,
                                                      bool required) {
  const Value* list = entry.find(key);
  if (!list) {
    if (required) return std::unexpected(std::string(owner) + ": missing \"" + std::string(key) + "\"");
    return std::vector<std::string>{};
  }
  if (!list->is_array()) return std::unexpected(std::string(owner) + ": \"" + std::string(key) + "\" is not a list");
  std::vector<std::string> out;
  for (const Value& item : *list->get_array()) {
    if (!item.is_string())
      return std::unexpected(std::string(owner) + ": \"" + std::string(key) + "\" holds a non-text");
    out.push_back(*item.get_string());
  }
  return out;
}

// The entry must already be known to be an object, because get_object() is dereferenced without a
// check.
support::Result<void> only_keys(const Value& entry, std::initializer_list<std::string_view> allowed,
                                std::string_view owner) {
  for (const auto& member : *entry.get_object()) {
    bool known = false;
    for (auto k : allowed) known = known || member.key == k;
    if (!known) return std::unexpected(std::string(owner) + ": unknown key \"" + member.key + "\"");
  }
  return {};
}

// Has to run first on an entry: it proves the entry is an object, which only_keys relies on, and
// supplies the name that later errors start with.
support::Result<std::string> entry_name(const Value& entry, std::string_view section) {
  if (!entry.is_object()) return std::unexpected("an entry of \"" + std::string(section) + "\" is not an object");
  auto name = entry["name"].as_string();
  if (!name || name->empty()) return std::unexpected("an entry of \"" + std::string(section) + "\" has no name");
  return std::string(*name);
}

}  // namespace

// The pointer leads into `commands`, so it holds only while that vector is neither changed nor
// destroyed. For the catalogue from ui_catalogue() that is the life of the process.
const UiCommand* UiCatalogue::command(std::string_view name) const {
  for (const auto& c : commands) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

const UiEvent* UiCatalogue::event(std::string_view name) const {
  for (const auto& e : events) {
    if (e.name == name) return &e;
  }
  return nullptr;
}

support::Result<UiCatalogue> parse_ui_catalogue(std::string_view json) {
  auto doc = Value::parse(json);
  if (!doc) return std::unexpected("catalogue is not JSON: " + doc.error().message);
  if (!doc->is_object()) return std::unexpected(std::string("catalogue is not an object"));
  TRY(only_keys(*doc, {"commands", "events"}, "catalogue"));
  const Value* commands = doc->find("commands");
  const Value* events = doc->find("events");
  // Empty lists pass, so {"commands":[],"events":[]} gives an empty catalogue.
  if (!commands || !commands->is_array() || !events || !events->is_array()) {
    return std::unexpected(std::string("catalogue needs the lists \"commands\" and \"events\""));
  }

  UiCatalogue out;
  std::set<std::string> seen;
  for (const Value& entry : *commands->get_array()) {
    TRY_ASSIGN(auto name, entry_name(entry, "commands"));
    if (!seen.insert(name).second) return std::unexpected("command listed twice: " + name);
    TRY(only_keys(entry, {"name", "args", "optional"}, name));
    TRY_ASSIGN(auto args, string_list(entry, "args", name, true));
    TRY_ASSIGN(auto optional, string_list(entry, "optional", name, false));
    out.commands.push_back(UiCommand{name, std::move(args), std::move(optional)});
  }
  // Names are unique within a section only: a command and an event may share one.
  seen.clear();
  for (const Value& entry : *events->get_array()) {
    TRY_ASSIGN(auto name, entry_name(entry, "events"));
    if (!seen.insert(name).second) return std::unexpected("event listed twice: " + name);
    TRY(only_keys(entry, {"name", "senders", "fields"}, name));
    TRY_ASSIGN(auto senders, string_list(entry, "senders", name, true));
    for (const auto& s : senders) {
      if (s != "core" && s != "frontend" && s != "window") return std::unexpected(name + ": unknown sender " + s);
    }
    TRY_ASSIGN(auto fields, string_list(entry, "fields", name, true));
    out.events.push_back(UiEvent{name, std::move(senders), std::move(fields)});
  }
  return out;
}

std::string_view ui_catalogue_json() { return detail::kUiCatalogueJson; }

// The initialiser runs once even when several threads make the first call together; the others
// wait until it is done.
const UiCatalogue& ui_catalogue() {
  // Parsed once and kept for the life of the process, never destroyed.
  static const UiCatalogue* const catalogue = [] {
    auto parsed = parse_ui_catalogue(detail::kUiCatalogueJson);
    if (!parsed) support::panic("the embedded UI catalogue is broken: " + parsed.error());
    return new UiCatalogue(std::move(*parsed));
  }();
  return *catalogue;
}

}  // namespace hesk::config
