/* The whisper C interface of this project: model contexts, decoding states, the full decoding
 * entry points with their parameter records, the result queries and voice-activity detection.
 * Records are laid out for x86-64 exactly as their field order implies; callers pass the
 * parameter records by value. */
#ifndef WHISPER_H
#define WHISPER_H

#include "ggml.h"

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The time base: 16000 / 160 gives 100 hops a second, so one hop is the 10 ms tick of the results,
   and a 30 s chunk is 480000 samples or 3000 frames. kWindowSamples, kWindowFrames and
   kSamplesPerTick hold the same figures as literals, so a change here must be made there too. */
#define WHISPER_SAMPLE_RATE 16000
#define WHISPER_N_FFT 400
#define WHISPER_HOP_LENGTH 160
#define WHISPER_CHUNK_SIZE 30

/* Opaque to C callers: the definitions hold C++ members, so a caller keeps only pointers and a new
   field there leaves this interface as it is. */
struct whisper_context;
struct whisper_state;
struct whisper_vad_context;
struct whisper_vad_segments;

typedef int32_t whisper_pos;
typedef int32_t whisper_token;
typedef int32_t whisper_seq_id;

enum whisper_alignment_heads_preset {
  WHISPER_AHEADS_NONE = 0,
  WHISPER_AHEADS_N_TOP_MOST = 1,
  WHISPER_AHEADS_CUSTOM = 2,
  WHISPER_AHEADS_TINY_EN = 3,
  WHISPER_AHEADS_TINY = 4,
  WHISPER_AHEADS_BASE_EN = 5,
  WHISPER_AHEADS_BASE = 6,
  WHISPER_AHEADS_SMALL_EN = 7,
  WHISPER_AHEADS_SMALL = 8,
  WHISPER_AHEADS_MEDIUM_EN = 9,
  WHISPER_AHEADS_MEDIUM = 10,
  WHISPER_AHEADS_LARGE_V1 = 11,
  WHISPER_AHEADS_LARGE_V2 = 12,
  WHISPER_AHEADS_LARGE_V3 = 13,
  WHISPER_AHEADS_LARGE_V3_TURBO = 14
};

typedef struct whisper_ahead {
  int n_text_layer;
  int n_head;
} whisper_ahead;

/* Copying the record copies only the pointer, so the array of n_heads entries must outlive every
   copy that is still read. */
typedef struct whisper_aheads {
  size_t n_heads;
  const whisper_ahead* heads;
} whisper_aheads;

/* Field order is binary interface: gpu_device sits at offset 4 after two bools, and dtw_aheads at
   24 because its size_t needs 8-byte alignment. A field added or moved breaks callers already
   built. */
struct whisper_context_params {
  bool use_gpu;
  bool flash_attn;
  int gpu_device;
  bool dtw_token_timestamps;
  enum whisper_alignment_heads_preset dtw_aheads_preset;
  int dtw_n_top;
  struct whisper_aheads dtw_aheads;
  size_t dtw_mem_size;
};

/* Returned by value from whisper_full_get_token_data, so bindings must match its 56 bytes: 24 of
   ids and probabilities, three 8-byte times, then vlen with 4 bytes of padding. */
typedef struct whisper_token_data {
  whisper_token id;
  whisper_token tid;
  float p;
  float plog;
  float pt;
  float ptsum;
  /* Ticks of 10 ms, not milliseconds: 150 is 1.5 s. time_tokens keeps the times non-decreasing and
     within the segment. */
  int64_t t0;
  int64_t t1;
  int64_t t_dtw;
  float vlen;
} whisper_token_data;

enum whisper_sampling_strategy { WHISPER_SAMPLING_GREEDY = 0, WHISPER_SAMPLING_BEAM_SEARCH = 1 };

enum whisper_gretype {
  WHISPER_GRETYPE_END = 0,
  WHISPER_GRETYPE_ALT = 1,
  WHISPER_GRETYPE_RULE_REF = 2,
  WHISPER_GRETYPE_CHAR = 3,
  WHISPER_GRETYPE_CHAR_NOT = 4,
  WHISPER_GRETYPE_CHAR_RNG_UPPER = 5,
  WHISPER_GRETYPE_CHAR_ALT = 6
};

/* Only the number of rules is passed with grammar_rules, not the length of each, so a rule's run
   of elements has to be closed by WHISPER_GRETYPE_END. */
typedef struct whisper_grammar_element {
  enum whisper_gretype type;
  uint32_t value;
} whisper_grammar_element;

/* Applied to finished chunk probabilities, so other thresholds can be tried without running the
   network again. A chunk of 512 samples lasts 32 ms, which is the granularity the millisecond
   settings are measured against. */
typedef struct whisper_vad_params {
  float threshold;
  int min_speech_duration_ms;
  int min_silence_duration_ms;
  float max_speech_duration_s;
  int speech_pad_ms;
  float samples_overlap;
} whisper_vad_params;

struct whisper_vad_context_params {
  int n_threads;
  bool use_gpu;
  int gpu_device;
};

/* The new segments are the last n_new: with 7 in the state and n_new 2, read 5 and 6. Read them
   with the _from_state queries, since `state` need not be the context's default one. */
typedef void (*whisper_new_segment_callback)(struct whisper_context* ctx, struct whisper_state* state, int n_new,
                                             void* user_data);
typedef void (*whisper_progress_callback)(struct whisper_context* ctx, struct whisper_state* state, int progress,
                                          void* user_data);
typedef bool (*whisper_encoder_begin_callback)(struct whisper_context* ctx, struct whisper_state* state,
                                               void* user_data);
/* Edits `logits` in place, one value per vocabulary id; minus infinity forbids a token. It runs
   after the fixed suppressions and before the timestamp rules, so those can still block an id it
   raised. `tokens` covers the current window only. */
typedef void (*whisper_logits_filter_callback)(struct whisper_context* ctx, struct whisper_state* state,
                                               const whisper_token_data* tokens, int n_tokens, float* logits,
                                               void* user_data);

/* FullCall keeps its own copy of the record, but strings, token arrays, grammar rules and user
   data stay the caller's memory and must live until the call returns. C gives the fields no
   defaults, so start from whisper_full_default_params. */
struct whisper_full_params {
  enum whisper_sampling_strategy strategy;
  int n_threads;
  int n_max_text_ctx;
  /* Milliseconds, unlike the results: 2500 here is tick 250 there. */
  int offset_ms;
  int duration_ms;
  bool translate;
  bool no_context;
  /* Also makes each window a single segment, as there are no timestamp tokens to split it at. */
  bool no_timestamps;
  bool single_segment;
  bool print_special;
  bool print_progress;
  bool print_realtime;
  bool print_timestamps;
  bool token_timestamps;
  float thold_pt;
  float thold_ptsum;
  int max_len;
  bool split_on_word;
  /* FullCall::max_steps sets a separate bound of n_text_ctx / 2 - 4 steps, which is 220 for a text
     context of 448. */
  int max_tokens;
  bool debug_mode;
  /* Counted in encoder positions of two spectrogram frames each: 1500 spans 3000 frames or 30 s,
     750 only 15 s. */
  int audio_ctx;
  bool tdrz_enable;
  const char* suppress_regex;
  const char* initial_prompt;
  /* A carried prompt is kept in the state's fixed_prompt, apart from the rolling history, so newer
     text does not push it out. */
  bool carry_initial_prompt;
  const whisper_token* prompt_tokens;
  int prompt_n_tokens;
  const char* language;
  bool detect_language;
  bool suppress_blank;
  bool suppress_nst;
  /* The first attempt's temperature; a window is retried until an attempt is accepted. Starting at
     0 with a temperature_inc of 0.2, the next attempts use 0.2, 0.4 and so on. At 0 the decoder
     takes the argmax, above it a random draw. */
  float temperature;
  /* Seconds. With 1500 audio positions in 30 s, a timestamp step is 0.02 s, so 1.0 allows a
     window's first timestamp up to 50 steps in. */
  float max_initial_ts;
  float length_penalty;
  float temperature_inc;
  float entropy_thold;
  float logprob_thold;
  /* Compared with a probability read at the start-of-transcript position of the prompt pass,
     before any token is sampled. */
  float no_speech_thold;
  /* Several independent decoders help only above temperature 0, since argmax would give them all
     the same sequence. */
  struct {
    int best_of;
  } greedy;
  /* Beams compete for the best candidates of all of them; patience sets how many must have ended
     before the search may stop. */
  struct {
    int beam_size;
    float patience;
  } beam_search;
  whisper_new_segment_callback new_segment_callback;
  void* new_segment_callback_user_data;
  whisper_progress_callback progress_callback;
  void* progress_callback_user_data;
  whisper_encoder_begin_callback encoder_begin_callback;
  void* encoder_begin_callback_user_data;
  /* Returning true asks for the stop, as ggml defines it. It is also handed to the state's back
     ends that accept one, so a long graph can end between its parts. */
  ggml_abort_callback abort_callback;
  void* abort_callback_user_data;
  whisper_logits_filter_callback logits_filter_callback;
  void* logits_filter_callback_user_data;
  const whisper_grammar_element** grammar_rules;
  size_t n_grammar_rules;
  size_t i_start_rule;
  float grammar_penalty;
  /* Decodes a stitched buffer of the speech spans instead of the input, then maps the times back
     to the input's timeline. */
  bool vad;
  const char* vad_model_path;
  whisper_vad_params vad_params;
};

/* Context parameters and life cycle. */
struct whisper_context_params whisper_context_default_params(void);
/* For bindings that cannot take a record by value; release the result with
   whisper_free_context_params. */
struct whisper_context_params* whisper_context_default_params_by_ref(void);
void whisper_free_context_params(struct whisper_context_params* params);
struct whisper_context* whisper_init_from_file_with_params(const char* path_model,
                                                           struct whisper_context_params params);
/* Leaves the context without a default state, so use whisper_init_state with the _with_state and
   _from_state functions rather than those that take only a context. */
struct whisper_context* whisper_init_from_file_with_params_no_state(const char* path_model,
                                                                    struct whisper_context_params params);
/* The state points back to its context and has its own caches and results. Free it before the
   context. */
struct whisper_state* whisper_init_state(struct whisper_context* ctx);
void whisper_free_state(struct whisper_state* state);
void whisper_free(struct whisper_context* ctx);
void whisper_free_params(struct whisper_full_params* params);
const char* whisper_version(void);
void whisper_log_set(ggml_log_callback log_callback, void* user_data);
const char* whisper_print_system_info(void);

/* Model information. */
int whisper_model_n_vocab(struct whisper_context* ctx);
int whisper_model_n_audio_ctx(struct whisper_context* ctx);
int whisper_model_n_audio_state(struct whisper_context* ctx);
int whisper_model_n_audio_head(struct whisper_context* ctx);
int whisper_model_n_audio_layer(struct whisper_context* ctx);
int whisper_model_n_text_ctx(struct whisper_context* ctx);
int whisper_model_n_text_state(struct whisper_context* ctx);
int whisper_model_n_text_head(struct whisper_context* ctx);
int whisper_model_n_text_layer(struct whisper_context* ctx);
int whisper_model_n_mels(struct whisper_context* ctx);
int whisper_model_ftype(struct whisper_context* ctx);
int whisper_model_type(struct whisper_context* ctx);
const char* whisper_model_type_readable(struct whisper_context* ctx);
int whisper_n_vocab(struct whisper_context* ctx);
int whisper_n_audio_ctx(struct whisper_context* ctx);
int whisper_n_text_ctx(struct whisper_context* ctx);
int whisper_is_multilingual(struct whisper_context* ctx);
int whisper_n_len(struct whisper_context* ctx);
int whisper_n_len_from_state(struct whisper_state* state);

/* Vocabulary and special tokens. */
const char* whisper_token_to_str(struct whisper_context* ctx, whisper_token token);
int whisper_tokenize(struct whisper_context* ctx, const char* text, whisper_token* tokens, int n_max_tokens);
int whisper_token_count(struct whisper_context* ctx, const char* text);
/* Special ids depend on the vocabulary size, so ask the model rather than storing numbers. */
whisper_token whisper_token_eot(struct whisper_context* ctx);
whisper_token whisper_token_sot(struct whisper_context* ctx);
whisper_token whisper_token_solm(struct whisper_context* ctx);
whisper_token whisper_token_prev(struct whisper_context* ctx);
whisper_token whisper_token_nosp(struct whisper_context* ctx);
whisper_token whisper_token_not(struct whisper_context* ctx);
whisper_token whisper_token_beg(struct whisper_context* ctx);
whisper_token whisper_token_lang(struct whisper_context* ctx, int lang_id);
whisper_token whisper_token_translate(struct whisper_context* ctx);
whisper_token whisper_token_transcribe(struct whisper_context* ctx);

/* Languages. */
int whisper_lang_max_id(void);
int whisper_lang_id(const char* lang);
const char* whisper_lang_str(int id);
const char* whisper_lang_str_full(int id);
/* lang_probs is indexed by language id, so it needs whisper_lang_max_id() + 1 entries: the
   function answers the highest id, not the count. */
int whisper_lang_auto_detect(struct whisper_context* ctx, int offset_ms, int n_threads, float* lang_probs);
int whisper_lang_auto_detect_with_state(struct whisper_context* ctx, struct whisper_state* state, int offset_ms,
                                        int n_threads, float* lang_probs);

/* Full decoding. */
struct whisper_full_params whisper_full_default_params(enum whisper_sampling_strategy strategy);
struct whisper_full_params* whisper_full_default_params_by_ref(enum whisper_sampling_strategy strategy);
/* Works on the context's default state, whose results are those of the last call; copy what is
   needed before calling again. */
int whisper_full(struct whisper_context* ctx, struct whisper_full_params params, const float* samples, int n_samples);
int whisper_full_with_state(struct whisper_context* ctx, struct whisper_state* state, struct whisper_full_params params,
                            const float* samples, int n_samples);
int whisper_full_parallel(struct whisper_context* ctx, struct whisper_full_params params, const float* samples,
                          int n_samples, int n_processors);

/* Results. */
int whisper_full_n_segments(struct whisper_context* ctx);
int whisper_full_n_segments_from_state(struct whisper_state* state);
int whisper_full_lang_id(struct whisper_context* ctx);
int whisper_full_lang_id_from_state(struct whisper_state* state);
int64_t whisper_full_get_segment_t0(struct whisper_context* ctx, int i_segment);
int64_t whisper_full_get_segment_t0_from_state(struct whisper_state* state, int i_segment);
int64_t whisper_full_get_segment_t1(struct whisper_context* ctx, int i_segment);
int64_t whisper_full_get_segment_t1_from_state(struct whisper_state* state, int i_segment);
bool whisper_full_get_segment_speaker_turn_next(struct whisper_context* ctx, int i_segment);
bool whisper_full_get_segment_speaker_turn_next_from_state(struct whisper_state* state, int i_segment);
const char* whisper_full_get_segment_text(struct whisper_context* ctx, int i_segment);
const char* whisper_full_get_segment_text_from_state(struct whisper_state* state, int i_segment);
float whisper_full_get_segment_no_speech_prob(struct whisper_context* ctx, int i_segment);
float whisper_full_get_segment_no_speech_prob_from_state(struct whisper_state* state, int i_segment);
int whisper_full_n_tokens(struct whisper_context* ctx, int i_segment);
int whisper_full_n_tokens_from_state(struct whisper_state* state, int i_segment);
const char* whisper_full_get_token_text(struct whisper_context* ctx, int i_segment, int i_token);
/* Needs the context as well, because the token's text comes from the vocabulary, which the state
   does not hold. */
const char* whisper_full_get_token_text_from_state(struct whisper_context* ctx, struct whisper_state* state,
                                                   int i_segment, int i_token);
whisper_token whisper_full_get_token_id(struct whisper_context* ctx, int i_segment, int i_token);
whisper_token whisper_full_get_token_id_from_state(struct whisper_state* state, int i_segment, int i_token);
whisper_token_data whisper_full_get_token_data(struct whisper_context* ctx, int i_segment, int i_token);
whisper_token_data whisper_full_get_token_data_from_state(struct whisper_state* state, int i_segment, int i_token);
float whisper_full_get_token_p(struct whisper_context* ctx, int i_segment, int i_token);
float whisper_full_get_token_p_from_state(struct whisper_state* state, int i_segment, int i_token);
int64_t whisper_full_get_token_t0(struct whisper_context* ctx, int i_segment, int i_token);
int64_t whisper_full_get_token_t0_from_state(struct whisper_state* state, int i_segment, int i_token);
int64_t whisper_full_get_token_t1(struct whisper_context* ctx, int i_segment, int i_token);
int64_t whisper_full_get_token_t1_from_state(struct whisper_state* state, int i_segment, int i_token);
int whisper_full_n_vad_segments(struct whisper_context* ctx);
int whisper_full_n_vad_segments_from_state(struct whisper_state* state);
int64_t whisper_full_get_vad_segment_t0(struct whisper_context* ctx, int i);
int64_t whisper_full_get_vad_segment_t0_from_state(struct whisper_state* state, int i);
int64_t whisper_full_get_vad_segment_t1(struct whisper_context* ctx, int i);
int64_t whisper_full_get_vad_segment_t1_from_state(struct whisper_state* state, int i);

/* Timing prints of the last decoding. */
void whisper_print_timings(struct whisper_context* ctx);
void whisper_reset_timings(struct whisper_context* ctx);

/* Voice-activity detection. */
struct whisper_vad_params whisper_vad_default_params(void);
struct whisper_vad_context_params whisper_vad_default_context_params(void);
struct whisper_vad_context* whisper_vad_init_from_file_with_params(const char* path_model,
                                                                   struct whisper_vad_context_params params);
bool whisper_vad_detect_speech(struct whisper_vad_context* vctx, const float* samples, int n_samples);
/* Carries the recurrent state over from the previous call, for audio that arrives in pieces. The
   last chunk is zero-padded, so pieces should be multiples of 512 samples: 1000 samples make two
   chunks, the second with 24 zeros inside the stream. */
bool whisper_vad_detect_speech_no_reset(struct whisper_vad_context* vctx, const float* samples, int n_samples);
void whisper_vad_reset_state(struct whisper_vad_context* vctx);
int whisper_vad_n_probs(struct whisper_vad_context* vctx);
float* whisper_vad_probs(struct whisper_vad_context* vctx);
/* Uses the probabilities the detector already holds, so detection must have run first; the variant
   below starts from samples. Free either result with whisper_vad_free_segments. */
struct whisper_vad_segments* whisper_vad_segments_from_probs(struct whisper_vad_context* vctx,
                                                             struct whisper_vad_params params);
struct whisper_vad_segments* whisper_vad_segments_from_samples(struct whisper_vad_context* vctx,
                                                               struct whisper_vad_params params, const float* samples,
                                                               int n_samples);
int whisper_vad_segments_n_segments(struct whisper_vad_segments* segments);
/* Ticks as a float, not seconds: 150.0 is 1.5 s. */
float whisper_vad_segments_get_segment_t0(struct whisper_vad_segments* segments, int i_segment);
float whisper_vad_segments_get_segment_t1(struct whisper_vad_segments* segments, int i_segment);
void whisper_vad_free_segments(struct whisper_vad_segments* segments);
void whisper_vad_free(struct whisper_vad_context* vctx);

#ifdef __cplusplus
}
#endif

#endif
