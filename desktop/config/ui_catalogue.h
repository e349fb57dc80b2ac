#pragma once
// The catalogue of UI commands the front end calls and the events it handles or sends, embedded
// from frontend/contract/catalogue.json at build time. The command dispatcher and the shell check
// their own tables against it.

#include <string>
#include <string_view>
#include <vector>

#include "support/base/result.h"

namespace hesk::config {

struct UiCommand {
  std::string name;
  std::vector<std::string> args;      // keys always sent
  std::vector<std::string> optional;  // keys that may be left out
};

struct UiEvent {
  std::string name;
  std::vector<std::string> senders;  // "core", "frontend", "window"
  std::vector<std::string> fields;   // payload fields read
};

struct UiCatalogue {
  std::vector<UiCommand> commands;
  std::vector<UiEvent> events;

  const UiCommand* command(std::string_view name) const;
  const UiEvent* event(std::string_view name) const;
};

// Strict: unknown keys, duplicate names and wrong types are errors.
support::Result<UiCatalogue> parse_ui_catalogue(std::string_view json);

// The embedded catalogue, parsed once; a catalogue that does not parse fails the build's tests
// and panics here.
const UiCatalogue& ui_catalogue();
std::string_view ui_catalogue_json();

}  // namespace hesk::config
