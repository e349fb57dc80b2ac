#pragma once
// Putting a final text into the focused field for the dictation and problem-mode paths: typed,
// or pasted where typing fails, with the failure logged under the caller's label.

#include <optional>
#include <string>
#include <string_view>

#include "desktop/shell/app_handle.h"

namespace hesk::shell {

struct InsertOutcome {
  std::optional<std::string> error;  // none on success
  bool used_clipboard = false;       // true on every failure: the caller cannot tell what reached the field
  friend bool operator==(const InsertOutcome&, const InsertOutcome&) = default;
};

// Blocks while it types or pastes: call it from a worker, never the hook or event-loop thread.
// Uses the registered TextInsertionState; without one it fails, saying so.
InsertOutcome insert_into_focused_field(const AppHandle& app, std::string_view label, std::string_view text);

}  // namespace hesk::shell
