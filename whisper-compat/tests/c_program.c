/* A plain C11 caller of the whisper interface: it must compile as C and link without C++ code
 * of its own. It loads nothing; the defaults and the language table are enough to prove it. */
#include "whisper.h"

#include <stddef.h>
#include <stdio.h>
#include <string.h>

_Static_assert(sizeof(struct whisper_full_params) == 304, "full params layout");
_Static_assert(offsetof(struct whisper_full_params, vad_params) == 280, "vad params offset");

int main(void) {
  struct whisper_full_params p = whisper_full_default_params(WHISPER_SAMPLING_BEAM_SEARCH);
  struct whisper_context_params c = whisper_context_default_params();
  if (p.beam_search.beam_size != 5 || !c.flash_attn || whisper_lang_id("german") != 2 ||
      strcmp(whisper_lang_str(0), "en") != 0 || whisper_init_from_file_with_params("/nonexistent", c) != NULL) {
    fputs("whisper C interface answers wrongly\n", stderr);
    return 1;
  }
  return 0;
}
