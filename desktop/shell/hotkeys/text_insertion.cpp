/*
 * Hands a text to the registered paster and turns its answer into an outcome for the caller.
 */
#include "desktop/shell/hotkeys/text_insertion.h"

#include "desktop/shell/logging/log_targets.h"

#include <fmt/format.h>

#include "desktop/shell/tray/tray_polish.h"
#include "support/log/log.h"

namespace hesk::shell {
InsertOutcome insert_into_focused_field(const AppHandle& app, std::string_view label, std::string_view text) {
  auto insertion = app.try_state<TextInsertionState>();
  // Starts out as a failure, so a missing state or paster takes the same path as a failed insert:
  // one log line and the error returned.
  support::Result<paster::InsertOutcome> inserted = std::unexpected(std::string("no text insertion available"));
  if (insertion && insertion->paster) inserted = insertion->paster->insert_text_prefer_direct(text);
  if (inserted) return InsertOutcome{std::nullopt, inserted->used_clipboard};
  support::log::warn(kDesktopLog, fmt::format("[{}] text insert failed: {}", label, inserted.error()));
  return InsertOutcome{inserted.error(), true};
}

}  // namespace hesk::shell
