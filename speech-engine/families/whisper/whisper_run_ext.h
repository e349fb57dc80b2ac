/* The whisper run extension: a caller-owned record passed through transcribe_run_params.ext to
 * tune prompts and the quality fallback of whisper decoding. Fixed little-endian layout of 80
 * bytes; fill it with transcribe_whisper_run_ext_init before changing fields. */
#ifndef TRANSCRIBE_WHISPER_RUN_EXT_H
#define TRANSCRIBE_WHISPER_RUN_EXT_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum transcribe_whisper_prompt_condition {
  TRANSCRIBE_WHISPER_PROMPT_FIRST_SEGMENT = 0,
  TRANSCRIBE_WHISPER_PROMPT_ALL_SEGMENTS = 1,
};

typedef struct transcribe_whisper_run_ext {
  uint64_t struct_size;         /* 80; at least 80 */
  uint32_t tag;                 /* "WHRN" */
  uint32_t reserved;            /* 0 */
  const char* initial_prompt;   /* NUL-terminated UTF-8 or null */
  const int32_t* prompt_tokens; /* wins over initial_prompt */
  uint64_t n_prompt_tokens;
  int32_t prompt_condition; /* enum transcribe_whisper_prompt_condition */
  uint8_t condition_on_prev_tokens;
  uint8_t padding[3];
  int32_t max_prompt_tokens;         /* 223; below 1: half the decoder context minus one */
  float temperature;                 /* 0.0: first temperature tried */
  float temperature_increment;       /* 0.2; <= 0 tries one temperature only */
  float compression_ratio_threshold; /* 2.4 */
  float logprob_threshold;           /* -1.0 */
  float no_speech_threshold;         /* 0.6 */
  uint32_t seed;                     /* 0: seeded from the system's random source */
  float max_initial_timestamp;       /* 1.0 s; negative, infinite or NaN: no limit */
} transcribe_whisper_run_ext;

/* Fills the defaults; a null pointer is ignored. */
void transcribe_whisper_run_ext_init(transcribe_whisper_run_ext* ext);

#ifdef __cplusplus
}
static_assert(sizeof(transcribe_whisper_run_ext) == 80);
static_assert(offsetof(transcribe_whisper_run_ext, max_initial_timestamp) == 76);
#endif

#endif
