#pragma once
// What a whisper context and a decoding state hold. The context owns the engine's model (the
// family's weights, graphs and front end) and the whisper vocabulary with its special ids; a
// state owns an engine session (scheduler, compute context, encoder output), one key/value cache
// per sampling decoder, the self rows of the beams and the results of the last call.

#include "whisper-compat/include/whisper.h"

#include "whisper-compat/detail/caches.h"

#include "speech-engine/families/whisper/whisper_model.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

namespace whisper_compat {

inline constexpr int kMaxDecoders = 8;
inline constexpr int kLanguageCount = 100;

struct ModelHeader {
  std::int32_t n_vocab = 0;
  std::int32_t n_audio_ctx = 0;
  std::int32_t n_audio_state = 0;
  std::int32_t n_audio_head = 0;
  std::int32_t n_audio_layer = 0;
  std::int32_t n_text_ctx = 0;
  std::int32_t n_text_state = 0;
  std::int32_t n_text_head = 0;
  std::int32_t n_text_layer = 0;
  std::int32_t n_mels = 0;
  std::int32_t ftype = 0;
};

// The special ids of a vocabulary size.
struct SpecialTokens {
  whisper_token eot = 0;
  whisper_token sot = 0;
  whisper_token translate = 0;
  whisper_token transcribe = 0;
  whisper_token solm = 0;
  whisper_token prev = 0;
  whisper_token nosp = 0;
  whisper_token no_timestamps = 0;
  whisper_token beg = 0;
  int n_languages = 0;
};

SpecialTokens special_tokens_for(std::int32_t n_vocab);

// Replaces the network's logits by a test's: called with the decoder index and the tokens that
// decoder has sampled in this window, it fills the row (one value per id, all -inf on entry). The
// index -1 asks for the row at the start-of-transcript position, which gives the no-speech
// probability.
using LogitsOverride = std::function<void(int decoder, const std::vector<whisper_token>& tokens, float* logits)>;

// Replaces the voice-activity network's chunk probabilities by a test's, for the samples given.
using VadProbabilitiesOverride = std::function<std::vector<float>(const float* samples, int n_samples)>;

struct Segment {
  std::int64_t t0 = 0;
  std::int64_t t1 = 0;
  std::string text;
  float no_speech_prob = 0.0f;
  bool speaker_turn_next = false;
  std::vector<whisper_token_data> tokens;
};

// One span of speech kept by voice-activity detection, in original and processed ticks.
struct VadSpan {
  std::int64_t orig_start = 0;
  std::int64_t orig_end = 0;
  std::int64_t proc_start = 0;
  std::int64_t proc_end = 0;
};

struct MapPoint {
  std::int64_t processed = 0;
  std::int64_t original = 0;
};

struct Timings {
  std::int64_t load_us = 0;
  std::int64_t mel_us = 0;
  std::int64_t encode_us = 0;
  std::int64_t decode_us = 0;
  std::int64_t sample_us = 0;
  std::int32_t n_encode = 0;
  std::int32_t n_decode = 0;
  std::int32_t n_sample = 0;
  std::int32_t n_fail_p = 0;
  std::int32_t n_fail_h = 0;
};

}  // namespace whisper_compat

struct whisper_context {
  std::string path;
  whisper_context_params params{};
  whisper_compat::ModelHeader header;
  whisper_compat::SpecialTokens special;
  std::vector<std::string> vocab;  // n_vocab entries, synthetic names past the stored ones
  std::unordered_map<std::string, whisper_token> token_ids;
  std::vector<whisper_token> nst_ids;  // the non-speech symbols that are single entries
  transcribe_model* engine = nullptr;  // null for a file without tensor records
  transcribe::whisper::WhisperModel* model = nullptr;
  whisper_state* state = nullptr;  // the default state, if any
  std::int64_t load_us = 0;
};

struct whisper_state {
  whisper_context* ctx = nullptr;
  transcribe_session* session = nullptr;
  transcribe::whisper::WhisperSession* ws = nullptr;
  std::vector<transcribe::whisper::WhisperKVCache> caches;
  whisper_compat::BeamRows beam_rows;  // the beams' self rows; their cross rows are the first cache's
  std::int32_t cache_n_cross = 0;
  std::vector<float> mel;  // frame-major, n_len frames of n_mels values
  std::int32_t n_len = 0;
  std::int32_t n_len_org = 0;
  std::vector<whisper_compat::Segment> segments;
  int lang_id = 0;
  std::mt19937 rng0{0};
  std::vector<std::mt19937> rngs;
  std::vector<whisper_token> history;       // previous text, rolling part
  std::vector<whisper_token> fixed_prompt;  // carried initial prompt
  // Token timing carried across the segments of one call.
  std::int64_t tt_begin = 0;
  std::int64_t tt_last = 0;
  whisper_token tt_last_tid = 0;
  std::vector<float> energy;  // envelope of the call's input, only while token times are asked for
  // Voice activity of the last call.
  whisper_vad_context* vad = nullptr;
  bool vad_used = false;
  std::vector<whisper_compat::VadSpan> vad_spans;
  std::vector<whisper_compat::MapPoint> vad_map;
  whisper_compat::Timings timings;
  whisper_compat::LogitsOverride logits_override;
  whisper_compat::VadProbabilitiesOverride vad_probabilities_override;
  std::vector<whisper_token> last_prompt;  // the decoder input of the last attempt, for inspection
};

namespace whisper_compat {

// Messages of the library go through the installed sink (standard error by default).
void log_message(enum ggml_log_level level, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Spectrogram of the samples into the state (section "mel"): false when it cannot be made.
bool compute_mel(whisper_context& ctx, whisper_state& state, const float* samples, int n_samples, int n_threads);

}  // namespace whisper_compat
