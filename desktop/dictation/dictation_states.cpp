#include "desktop/dictation/dictation_states.h"

namespace hesk::dictation {

DictationFlags& dictation_flags() {
  static DictationFlags* flags = new DictationFlags();  // never destroyed: threads may outlive main
  return *flags;
}

void reset_dictation_flags_for_tests() {
  DictationFlags& flags = dictation_flags();
  flags.start_in_flight = false;
  flags.finish_queued = false;
  flags.kelo_armed = false;
  flags.developer_problem_armed = false;
  flags.recovery_capture_active = false;
  flags.kelo_new_chat = false;
  flags.kelo_followup_armed = false;
}

}  // namespace hesk::dictation
