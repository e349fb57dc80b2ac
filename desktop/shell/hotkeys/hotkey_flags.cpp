/*
 * Keeps the hotkey flags as function-local statics, so the first call creates each one, even
 * during another file's static initialisation, and callers on different threads get the same
 * atomic by reference.
 */
#include "desktop/shell/hotkeys/hotkey_flags.h"

#include "desktop/shell/dictation_seam.h"

namespace hesk::shell {

std::atomic<bool>& record_press_pending() {
  static std::atomic<bool> flag{false};
  return flag;
}

std::atomic<bool>& recording_start_in_flight() {
  static std::atomic<bool> flag{false};
  return flag;
}

std::atomic<bool>& finish_queued() {
  static std::atomic<bool> flag{false};
  return flag;
}

std::atomic<bool>& queued_finish_worker() {
  static std::atomic<bool> flag{false};
  return flag;
}

std::atomic<bool>& kelo_recording() {
  static std::atomic<bool> flag{false};
  return flag;
}

std::atomic<bool>& kelo_followup() {
  static std::atomic<bool> flag{false};
  return flag;
}

std::atomic<bool>& kelo_new_chat() {
  static std::atomic<bool> flag{false};
  return flag;
}

std::atomic<bool>& developer_problem_start() {
  static std::atomic<bool> flag{false};
  return flag;
}

// Stores one flag after another, not as one step: a hotkey thread still running could see a mix or
// set a flag again, so let such threads end first.
void reset_hotkey_flags_for_tests() {
  record_press_pending() = false;
  recording_start_in_flight() = false;
  finish_queued() = false;
  queued_finish_worker() = false;
  kelo_recording() = false;
  kelo_followup() = false;
  kelo_new_chat() = false;
  developer_problem_start() = false;
  last_finish_ms() = 0;
}

}  // namespace hesk::shell
