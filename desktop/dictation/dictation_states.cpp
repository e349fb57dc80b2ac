#include "desktop/dictation/dictation_states.h"

namespace hesk::dictation {

DictationFlags& dictation_flags() {
  static DictationFlags* flags = new DictationFlags();  // never destroyed: threads may outlive main
  return *flags;
}

void reset_dictation_flags_for_tests() { shell::reset_hotkey_flags_for_tests(); }

}  // namespace hesk::dictation
