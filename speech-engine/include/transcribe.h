/* The speech engine's C interface. Everything here is callable from C: plain 32-bit status
 * codes, caller-owned records that begin with their own size, borrowed NUL-terminated UTF-8
 * strings, and no exception ever leaves an entry.
 *
 * Calling order: transcribe_model_load_file, then transcribe_session_init (any number of
 * sessions per model), then per utterance transcribe_run and the result getters, then
 * transcribe_session_free for every session and finally transcribe_model_free. */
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

enum transcribe_task {
    TRANSCRIBE_TASK_TRANSCRIBE = 0,
    TRANSCRIBE_TASK_TRANSLATE = 1
};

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
    int32_t n_threads;    /* 0 = automatic */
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

transcribe_status transcribe_model_load_file(const char* path, const transcribe_model_params* params,
                                             transcribe_model** out);
void transcribe_model_free(transcribe_model* model);
const char* transcribe_model_architecture(const transcribe_model* model);
const char* transcribe_model_backend_name(const transcribe_model* model);

transcribe_status transcribe_session_init(transcribe_model* model, const transcribe_session_params* params,
                                          transcribe_session** out);
void transcribe_session_free(transcribe_session* session);

transcribe_status transcribe_run(transcribe_session* session, const float* pcm, int32_t n_samples,
                                 const transcribe_run_params* params);

const char* transcribe_result_text(const transcribe_session* session);
const char* transcribe_result_language(const transcribe_session* session);
int32_t transcribe_result_n_segments(const transcribe_session* session);
int32_t transcribe_result_n_words(const transcribe_session* session);
int32_t transcribe_result_n_tokens(const transcribe_session* session);
transcribe_status transcribe_result_get_segment(const transcribe_session* session, int32_t index,
                                                transcribe_item* out);
transcribe_status transcribe_result_get_word(const transcribe_session* session, int32_t index,
                                             transcribe_item* out);
transcribe_status transcribe_result_get_token(const transcribe_session* session, int32_t index,
                                              transcribe_item* out);
int32_t transcribe_result_timestamp_kind(const transcribe_session* session);
transcribe_status transcribe_result_timings(const transcribe_session* session, transcribe_timings* out);

void transcribe_model_params_init(transcribe_model_params* params);
void transcribe_session_params_init(transcribe_session_params* params);
void transcribe_run_params_init(transcribe_run_params* params);
void transcribe_item_init(transcribe_item* item);
void transcribe_timings_init(transcribe_timings* timings);

const char* transcribe_status_str(transcribe_status status);
const char* transcribe_version(void);

/* Checks a tagged extension record (struct_size, then a four-byte tag): null passes, a size below
 * 16 or below min_size gives TRANSCRIBE_ERR_STRUCT_SIZE, another tag TRANSCRIBE_ERR_INVALID_ARGUMENT. */
transcribe_status transcribe_check_ext_struct(const void* ext, const char tag[4], uint64_t min_size);

#ifdef __cplusplus
}
#endif

#endif /* TRANSCRIBE_H */
