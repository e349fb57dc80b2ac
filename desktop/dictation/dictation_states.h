#pragma once
// What a take carries from its start to its stop and finish besides the shell's session and
// route: the process locked as the paste target, the focused field's text, and the process-wide
// flags that order starts and finishes across the hotkey threads, the tray and the commands.

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

#include "desktop/shell/hotkeys/hotkey_flags.h"
#include "support/sync/mutex.h"

namespace hesk::dictation {

// The foreground process when the take started; the stop takes it for the paste and the edit
// watch. Managed state.
struct EditTargetState {
  support::Mutex<std::optional<std::uint32_t>> pid;
};

// The focused field's text when the take started, replaced by the hand-off's own read. Managed
// state.
struct ScreenContextState {
  support::Mutex<std::optional<std::string>> text;
};

// The pipeline's names for the shell's record-key flags (desktop/shell/hotkeys/hotkey_flags.h): one set,
// owned by the shell, so a start or finish here is what the hotkey threads and the watchdog see.
struct DictationFlags {
  std::atomic<bool>& start_in_flight = shell::recording_start_in_flight();
  // A release came during a start; the start's caller finishes the take once it returns.
  std::atomic<bool>& finish_queued = shell::finish_queued();
  std::atomic<bool>& kelo_armed = shell::kelo_recording();
  std::atomic<bool>& developer_problem_armed = shell::developer_problem_start();
  std::atomic<bool>& kelo_new_chat = shell::kelo_new_chat();
  std::atomic<bool>& kelo_followup_armed = shell::kelo_followup();
};

DictationFlags& dictation_flags();
// Test hook: every record-key flag clear.
void reset_dictation_flags_for_tests();

}  // namespace hesk::dictation
