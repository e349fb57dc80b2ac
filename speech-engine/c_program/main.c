/* A plain C11 program against the engine's public header only: record layouts, the init entries,
 * status texts, the struct_size rule and the null-safe getters. Exits non-zero on the first
 * mismatch, naming it. */
#include "transcribe.h"

#include <stddef.h>
#include <stdio.h>
#include <string.h>

/* These are checked while compiling as C. The engine's C++ side asserts the same numbers, so a
   record laid out differently by either compiler stops the build. */
_Static_assert(sizeof(transcribe_status) == 4, "status width");
_Static_assert(sizeof(transcribe_model_params) == 16, "model params size");
_Static_assert(offsetof(transcribe_model_params, gpu_device) == 12, "gpu_device offset");
_Static_assert(sizeof(transcribe_session_params) == 24, "session params size");
_Static_assert(offsetof(transcribe_session_params, n_ctx) == 16, "n_ctx offset");
_Static_assert(sizeof(transcribe_run_params) == 64, "run params size");
_Static_assert(offsetof(transcribe_run_params, language) == 24, "language offset");
_Static_assert(offsetof(transcribe_run_params, ext) == 48, "ext offset");
_Static_assert(offsetof(transcribe_run_params, family_option) == 56, "family_option offset");
_Static_assert(offsetof(transcribe_run_params, reserved_int) == 60, "reserved_int offset");
_Static_assert(sizeof(transcribe_item) == 48, "item size");
_Static_assert(offsetof(transcribe_item, u.token.p) == 12, "token p offset");
_Static_assert(offsetof(transcribe_item, u.token.word) == 36, "token word offset");
_Static_assert(offsetof(transcribe_item, u.segment.n_tokens) == 36, "segment n_tokens offset");
_Static_assert(offsetof(transcribe_item, text) == 40, "item text offset");
_Static_assert(sizeof(transcribe_timings) == 24, "timings size");
_Static_assert(offsetof(transcribe_timings, decode_ms) == 20, "decode_ms offset");

/* Any count above zero becomes exit status 1 at the end of main. */
static int failures = 0;

/* A failed condition is printed with its source text and counted, and the program carries on to
   the next check. The do-while wrapper makes the macro one statement that takes a semicolon, even
   in an if without braces. */
#define CHECK(condition)                                                      \
  do {                                                                        \
    if (!(condition)) {                                                       \
      fprintf(stderr, "%s:%d: failed: %s\n", __FILE__, __LINE__, #condition); \
      ++failures;                                                             \
    }                                                                         \
  } while (0)

int main(void) {
  CHECK(strcmp(transcribe_version(), "0.1.3") == 0);
  CHECK(strcmp(transcribe_status_str(TRANSCRIBE_ERR_FILE_NOT_FOUND), "file not found") == 0);
  /* 19 is one past the highest code that has a text, so the fallback answers. */
  CHECK(strcmp(transcribe_status_str(19), "unknown status") == 0);

  transcribe_run_params run;
  /* With all bytes at 0xff, the checks on struct_size, timestamps and language pass only if the
     init entry wrote those fields. */
  memset(&run, 0xff, sizeof run);
  transcribe_run_params_init(&run);
  CHECK(run.struct_size == 64 && run.timestamps == 1 && run.family_option == -1 && run.language == NULL);

  transcribe_model_params params;
  transcribe_model_params_init(&params);
  CHECK(params.struct_size == 16 && params.backend == 0 && params.gpu_device == 0);

  transcribe_model* model = (transcribe_model*)&params; /* must be reset to NULL */
  CHECK(transcribe_model_load_file("/nonexistent/model.gguf", &params, &model) == TRANSCRIBE_ERR_FILE_NOT_FOUND);
  CHECK(model == NULL);
  /* One byte short of the 16-byte record. The expected answer is the size error although the file
     does not exist either, so the size is judged first. */
  params.struct_size = 15;
  CHECK(transcribe_model_load_file("/nonexistent/model.gguf", &params, &model) == TRANSCRIBE_ERR_STRUCT_SIZE);
  /* The null path is what is refused here; null params alone mean the defaults. */
  CHECK(transcribe_model_load_file(NULL, NULL, &model) == TRANSCRIBE_ERR_INVALID_ARGUMENT);

  transcribe_session* session = NULL;
  CHECK(transcribe_session_init(NULL, NULL, &session) == TRANSCRIBE_ERR_INVALID_ARGUMENT);
  CHECK(session == NULL);

  const float pcm[4] = {0};
  CHECK(transcribe_run(NULL, pcm, 4, NULL) == TRANSCRIBE_ERR_INVALID_ARGUMENT);
  CHECK(strcmp(transcribe_result_text(NULL), "") == 0);
  CHECK(transcribe_result_n_tokens(NULL) == 0);

  transcribe_item item;
  transcribe_item_init(&item);
  /* A missing word is not an error: the call succeeds and the record is zeroed apart from
     struct_size, which leaves text null. */
  CHECK(transcribe_result_get_word(NULL, 0, &item) == TRANSCRIBE_OK && item.text == NULL);
  /* One below the 48-byte record. The size is checked before the session, so the null session does
     not turn this into TRANSCRIBE_OK. */
  item.struct_size = 47;
  CHECK(transcribe_result_get_word(NULL, 0, &item) == TRANSCRIBE_ERR_STRUCT_SIZE);

  transcribe_timings timings;
  transcribe_timings_init(&timings);
  /* Unlike the item getters, the timings entry refuses a null session. */
  CHECK(transcribe_result_timings(NULL, &timings) == TRANSCRIBE_ERR_INVALID_ARGUMENT);

  const char tag[4] = {'W', 'H', 'R', 'N'};
  CHECK(transcribe_check_ext_struct(NULL, tag, 80) == TRANSCRIBE_OK);

  /* Both free entries accept null and do nothing. */
  transcribe_session_free(NULL);
  transcribe_model_free(NULL);
  if (failures == 0) {
    printf("speech engine C interface: all checks passed\n");
  }
  return failures == 0 ? 0 : 1;
}
