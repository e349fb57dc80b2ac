/* The speech engine's C interface. Everything here is callable from C: plain 32-bit status
 * codes, caller-owned records that begin with their own size, borrowed NUL-terminated UTF-8
 * strings, and no exception ever leaves an entry.
 *
 * Calling order: transcribe_model_load_file, then transcribe_session_init (any number of
 * sessions per model), then per utterance transcribe_run and the result getters, then
 * transcribe_session_free for every session and finally transcribe_model_free.
 *
 * Ownership: the caller owns every handle an entry hands out and frees it with its free entry;
 * sessions borrow their model, so every session of a model is freed before the model. Strings
 * that entries answer are borrowed from the handle they come from (or are static), are never
 * freed by the caller, and the empty string stands for no value.
 *
 * Threads: the interface takes no locks. Entries without a handle (the init entries,
 * transcribe_status_str, transcribe_version, transcribe_check_ext_struct) and
 * transcribe_model_load_file may be called from any thread at any time. A loaded model is only
 * read, so sessions on it may be opened and run on different threads at once. A session belongs
 * to one thread at a time: its run, its getters and its free must not overlap.
 *
 * Failures are statuses only; their messages go to the engine log, never to the caller. */
#ifndef TRANSCRIBE_H
#define TRANSCRIBE_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define TRANSCRIBE_VERSION_STRING "0.1.3"

/* The result of every entry that can fail. A plain 32-bit integer so that values this header
 * does not name still pass through unchanged (transcribe_status_str answers "unknown status"). */
typedef int32_t transcribe_status;

enum transcribe_status_code {
  TRANSCRIBE_OK = 0,
  TRANSCRIBE_ERR_INVALID_ARGUMENT = 1,
  TRANSCRIBE_ERR_NOT_IMPLEMENTED = 2,
  TRANSCRIBE_ERR_FILE_NOT_FOUND = 3,
  TRANSCRIBE_ERR_GGUF_LOAD = 4,
  TRANSCRIBE_ERR_UNSUPPORTED_ARCHITECTURE = 5,
  TRANSCRIBE_ERR_UNSUPPORTED_VARIANT = 6,
  TRANSCRIBE_ERR_OUT_OF_MEMORY = 7,
  TRANSCRIBE_ERR_BACKEND = 8,
  TRANSCRIBE_ERR_SAMPLE_RATE_MISMATCH = 9,
  TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE = 10,
  TRANSCRIBE_ERR_UNSUPPORTED_TASK = 11,
  TRANSCRIBE_ERR_UNSUPPORTED_TIMESTAMPS = 12,
  TRANSCRIBE_ERR_ABORTED = 13,
  TRANSCRIBE_ERR_STRUCT_SIZE = 14,
  TRANSCRIBE_ERR_PNC_UNSUPPORTED = 15, /* reserved; never returned */
  TRANSCRIBE_ERR_ITN_UNSUPPORTED = 16, /* reserved; never returned */
  TRANSCRIBE_ERR_AUDIO_TOO_LONG = 17,
  TRANSCRIBE_ERR_OUTPUT_TRUNCATED = 18
};

/* Requested compute back end (transcribe_model_params.backend). */
enum transcribe_backend_request {
  TRANSCRIBE_BACKEND_AUTO = 0,
  TRANSCRIBE_BACKEND_CPU = 1,
  TRANSCRIBE_BACKEND_METAL = 2,
  TRANSCRIBE_BACKEND_VULKAN = 3,
  TRANSCRIBE_BACKEND_CPU_ACCEL = 4,
  TRANSCRIBE_BACKEND_CUDA = 5
};

/* Timestamp granularity codes: the run request, the model capability and the result kind. */
enum transcribe_timestamps {
  TRANSCRIBE_TIMESTAMPS_NONE = 0,
  TRANSCRIBE_TIMESTAMPS_DEFAULT = 1, /* only as a request */
  TRANSCRIBE_TIMESTAMPS_SEGMENT = 2,
  TRANSCRIBE_TIMESTAMPS_WORD = 3,
  TRANSCRIBE_TIMESTAMPS_TOKEN = 4
};

enum transcribe_task { TRANSCRIBE_TASK_TRANSCRIBE = 0, TRANSCRIBE_TASK_TRANSLATE = 1 };

/* Feature bits of a model: runtime punctuation/capitalisation and inverse text normalisation. */
#define TRANSCRIBE_FEATURE_PNC 0x10u
#define TRANSCRIBE_FEATURE_ITN 0x20u

typedef struct transcribe_model transcribe_model;
typedef struct transcribe_session transcribe_session;

/* Every caller-owned record begins with struct_size, the size of the record as the caller knows
 * it. An entry reads only the fields inside it and answers TRANSCRIBE_ERR_STRUCT_SIZE when it is
 * below the entry's minimum. A null input record means the defaults of its init entry. */

typedef struct transcribe_model_params {
  uint64_t struct_size; /* 16 */
  int32_t backend;      /* enum transcribe_backend_request */
  int32_t gpu_device;   /* 0 = engine's choice; N > 0 = device index N */
} transcribe_model_params;

typedef struct transcribe_session_params {
  uint64_t struct_size; /* 24; at least 16 */
  int32_t n_threads;    /* 0 = automatic; more than 512 counts as 512 */
  int32_t precision;    /* 0 model's own type, 1 F32, 2 F16 */
  int32_t n_ctx;        /* read only when struct_size >= 20; 0 = family default */
  int32_t padding_;
} transcribe_session_params;

typedef struct transcribe_run_params {
  uint64_t struct_size;        /* 64; at least 56 */
  int32_t task;                /* enum transcribe_task */
  int32_t timestamps;          /* enum transcribe_timestamps */
  int32_t pnc;                 /* 0 model default, 1 off, 2 on */
  int32_t itn;                 /* 0 model default, 1 off, 2 on */
  const char* language;        /* null = model default or detection */
  const char* target_language; /* translation target */
  void* reserved;              /* not read by the engine */
  const void* ext;             /* tagged extension record or null */
  int32_t family_option;       /* read only when struct_size >= 60 */
  int32_t reserved_int;        /* not read by the engine */
} transcribe_run_params;

/* One segment, word or token of a result; the 40 bytes after struct_size are read by kind. */
typedef struct transcribe_item {
  uint64_t struct_size; /* 48 */
  union {
    struct {
      int64_t t0_ms;
      int64_t t1_ms;
      int32_t word_begin;
      int32_t n_words;
      int32_t token_begin;
      int32_t n_tokens;
    } segment;
    struct {
      int64_t t0_ms;
      int64_t t1_ms;
      int32_t segment;
      int32_t token_begin;
      int32_t n_tokens;
      int32_t unused_;
    } word;
    struct {
      int32_t id;
      float p;
      int64_t t0_ms;
      int64_t t1_ms;
      int32_t segment;
      int32_t word; /* -1 = none */
    } token;
  } u;
  const char* text; /* borrowed; valid until the session's next run or free */
} transcribe_item;

typedef struct transcribe_timings {
  uint64_t struct_size; /* 24 */
  float load_ms;
  float frontend_ms;
  float encode_ms;
  float decode_ms;
} transcribe_timings;

/* Loads a model file: GGUF, whose "general.architecture" picks the model family, or a legacy
 * whisper file (first bytes "lmgg"). params null means the defaults. On success *out is a new
 * model that the caller frees with transcribe_model_free; on failure *out is null.
 * Statuses: TRANSCRIBE_OK; TRANSCRIBE_ERR_INVALID_ARGUMENT (out or path null, a backend request
 * outside transcribe_backend_request, a negative gpu_device); TRANSCRIBE_ERR_STRUCT_SIZE (params
 * struct_size below 16); TRANSCRIBE_ERR_FILE_NOT_FOUND; TRANSCRIBE_ERR_GGUF_LOAD (unreadable or
 * malformed file, missing or mistyped keys, tensors of the wrong type or shape);
 * TRANSCRIBE_ERR_UNSUPPORTED_ARCHITECTURE (an architecture the engine does not know);
 * TRANSCRIBE_ERR_NOT_IMPLEMENTED (a known architecture whose family is not built);
 * TRANSCRIBE_ERR_UNSUPPORTED_VARIANT; TRANSCRIBE_ERR_OUT_OF_MEMORY; TRANSCRIBE_ERR_BACKEND (no
 * usable back end, or a fault inside the engine). */
transcribe_status transcribe_model_load_file(const char* path, const transcribe_model_params* params,
                                             transcribe_model** out);

/* Frees a model and everything it holds; null is ignored. Free its sessions first. */
void transcribe_model_free(transcribe_model* model);

/* The model's architecture name ("whisper", ...), borrowed from the model and valid until it is
 * freed; the empty string for null. */
const char* transcribe_model_architecture(const transcribe_model* model);

/* The name of the compute back end holding the model's weights ("CPU", ...), borrowed from the
 * model and valid until it is freed; the empty string for null. */
const char* transcribe_model_backend_name(const transcribe_model* model);

/* Opens a session on a model. params null means the defaults. On success *out is a new session
 * that the caller frees with transcribe_session_free (before the model); on failure *out is null.
 * Statuses: TRANSCRIBE_OK; TRANSCRIBE_ERR_INVALID_ARGUMENT (out or model null, negative
 * n_threads or n_ctx, precision outside 0-2); TRANSCRIBE_ERR_STRUCT_SIZE (params struct_size below
 * 16); TRANSCRIBE_ERR_NOT_IMPLEMENTED (the model's family opens no sessions);
 * TRANSCRIBE_ERR_OUT_OF_MEMORY; TRANSCRIBE_ERR_BACKEND. */
transcribe_status transcribe_session_init(transcribe_model* model, const transcribe_session_params* params,
                                          transcribe_session** out);

/* Frees a session, and its model too when the session owns it; null is ignored. Strings and items
 * read from the session are invalid afterwards. */
void transcribe_session_free(transcribe_session* session);

/* Recognises n_samples of 16 kHz mono PCM (pcm stays the caller's). params null means the
 * defaults. A run refused by the checks keeps the previous result; a run that passes them starts
 * from an empty result, which the getters read once the run succeeded (and, for
 * TRANSCRIBE_ERR_ABORTED and TRANSCRIBE_ERR_OUTPUT_TRUNCATED, whatever the family kept).
 * Statuses: TRANSCRIBE_OK; TRANSCRIBE_ERR_INVALID_ARGUMENT (session or pcm null, n_samples below
 * 1, a stream open on the session, an extension record the family does not take, a field out of
 * its range); TRANSCRIBE_ERR_STRUCT_SIZE (params struct_size below 56, an extension record too
 * short); TRANSCRIBE_ERR_UNSUPPORTED_TIMESTAMPS (finer than the model gives);
 * TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE (a language, target or pair the model does not list);
 * TRANSCRIBE_ERR_UNSUPPORTED_TASK (translation on a model without it);
 * TRANSCRIBE_ERR_NOT_IMPLEMENTED (a session without a model, or a family that does not run);
 * TRANSCRIBE_ERR_AUDIO_TOO_LONG; TRANSCRIBE_ERR_OUTPUT_TRUNCATED; TRANSCRIBE_ERR_ABORTED;
 * TRANSCRIBE_ERR_GGUF_LOAD; TRANSCRIBE_ERR_OUT_OF_MEMORY; TRANSCRIBE_ERR_BACKEND. */
transcribe_status transcribe_run(transcribe_session* session, const float* pcm, int32_t n_samples,
                                 const transcribe_run_params* params);

/* The last valid result's transcript and language, borrowed from the session and valid until its
 * next transcribe_run or its free; the empty string for null or a session without a result. */
const char* transcribe_result_text(const transcribe_session* session);
const char* transcribe_result_language(const transcribe_session* session);

/* The last valid result's segment, word and token counts; 0 for null or without a result. */
int32_t transcribe_result_n_segments(const transcribe_session* session);
int32_t transcribe_result_n_words(const transcribe_session* session);
int32_t transcribe_result_n_tokens(const transcribe_session* session);

/* Fills the caller's *out with one segment, word or token of the last valid result; its text is
 * borrowed from the session, valid until its next transcribe_run or its free. An index out of
 * range, a null session or one without a result leave *out zeroed (apart from struct_size) with
 * TRANSCRIBE_OK. Statuses: TRANSCRIBE_OK; TRANSCRIBE_ERR_INVALID_ARGUMENT (out null);
 * TRANSCRIBE_ERR_STRUCT_SIZE (out struct_size below 48; *out is left untouched). */
transcribe_status transcribe_result_get_segment(const transcribe_session* session, int32_t index, transcribe_item* out);
transcribe_status transcribe_result_get_word(const transcribe_session* session, int32_t index, transcribe_item* out);
transcribe_status transcribe_result_get_token(const transcribe_session* session, int32_t index, transcribe_item* out);

/* The timestamp granularity the last valid result carries (enum transcribe_timestamps);
 * TRANSCRIBE_TIMESTAMPS_NONE for null or without a result. */
int32_t transcribe_result_timestamp_kind(const transcribe_session* session);

/* Fills the caller's *out with the model's load time and the stage times of the session's last
 * run that passed the checks, in milliseconds. Statuses: TRANSCRIBE_OK;
 * TRANSCRIBE_ERR_INVALID_ARGUMENT (session or out null); TRANSCRIBE_ERR_STRUCT_SIZE (out
 * struct_size below 24). */
transcribe_status transcribe_result_timings(const transcribe_session* session, transcribe_timings* out);

/* Write the full current size and the defaults into a caller's record; null is ignored. */
void transcribe_model_params_init(transcribe_model_params* params);
void transcribe_session_params_init(transcribe_session_params* params);
void transcribe_run_params_init(transcribe_run_params* params);
void transcribe_item_init(transcribe_item* item);
void transcribe_timings_init(transcribe_timings* timings);

/* A fixed text for every status ("unknown status" for values without a name); static, never
 * freed. */
const char* transcribe_status_str(transcribe_status status);

/* The engine's version, TRANSCRIBE_VERSION_STRING; static, never freed. */
const char* transcribe_version(void);

/* Checks a tagged extension record (struct_size, then a four-byte tag). Statuses: TRANSCRIBE_OK
 * (also for null); TRANSCRIBE_ERR_STRUCT_SIZE (struct_size below 16, or below min_size with the
 * right tag); TRANSCRIBE_ERR_INVALID_ARGUMENT (another tag). */
transcribe_status transcribe_check_ext_struct(const void* ext, const char tag[4], uint64_t min_size);

#ifdef __cplusplus
}
#endif

#endif /* TRANSCRIBE_H */
