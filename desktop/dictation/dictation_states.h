#pragma once
// What a take carries from its start to its stop and finish besides the shell's session and
// route: the process locked as the paste target, the focused field's text, and the process-wide
// flags that order starts and finishes across the hotkey threads, the tray and the commands.

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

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

struct DictationFlags {
  std::atomic<bool> start_in_flight{false};
  // A release came during a start; the start's caller finishes the take once it returns.
  std::atomic<bool> finish_queued{false};
  std::atomic<bool> kelo_armed{false};
  std::atomic<bool> developer_problem_armed{false};
  std::atomic<bool> recovery_capture_active{false};
  std::atomic<bool> kelo_new_chat{false};
  std::atomic<bool> kelo_followup_armed{false};
};

// The process's one set of flags.
DictationFlags& dictation_flags();
// Test hook: every flag clear.
void reset_dictation_flags_for_tests();

}  // namespace hesk::dictation
