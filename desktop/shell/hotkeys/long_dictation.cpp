/*
 * Moves the long-dictation flags from one state to the next and announces the changes to the
 * shell. Atomic exchanges settle which of several racing callers made a change, so one lock is
 * announced once, and a reset or clear that finds nothing set stays silent.
 */
#include "desktop/shell/hotkeys/long_dictation.h"

#include "desktop/shell/logging/log_targets.h"

#include <fmt/format.h>

#include "support/json/value.h"
#include "support/log/log.h"

namespace hesk::shell {
namespace {

void emit_empty(const AppHandle& app, std::string_view name) {
  (void)app.shell().emit(std::string(name), support::json::Value(support::json::Object{}));
}

}  // namespace

void emit_long_dictation_locked(const AppHandle& app) {
  auto state = app.try_state<LongDictationState>();
  if (!state) return;
  // Dropped even when the take is already locked, so a leftover request cannot lock a later take.
  state->lock_pending->store(false);
  if (state->locked->exchange(true)) return;
  support::log::info(kDesktopLog, "[hotkey] long dictation locked");
  emit_empty(app, "long-dictation-locked");
}

void reset_long_dictation(const AppHandle& app) {
  auto state = app.try_state<LongDictationState>();
  if (!state) return;
  // Every flag is swapped, not just tested: each one that was set counts, whichever it was.
  bool any = state->locked->exchange(false);
  // The exchange stands to the left of ||; on the right it would be skipped as soon as any is
  // true, and the flag would stay set.
  any = state->lock_pending->exchange(false) || any;
  any = state->swallow_release->exchange(false) || any;
  any = state->finishing->exchange(false) || any;
  if (any) emit_empty(app, "long-dictation-unlocked");
}

void clear_long_dictation_finishing(const AppHandle& app, std::string_view reason) {
  auto state = app.try_state<LongDictationState>();
  if (!state) return;
  bool any = state->swallow_release->exchange(false);
  any = state->finishing->exchange(false) || any;
  if (any)
    support::log::debug(kDesktopLog,
                        [&] { return fmt::format("[hotkey] long dictation finishing cleared ({})", reason); });
}

}  // namespace hesk::shell
