#pragma once
// The sensevoice hyperparameters: every "stt.sensevoice." and "stt.frontend." key of a model file,
// read with exact types and checked before any tensor is looked at.

#include "speech-engine/include/transcribe.h"

#include "gguf.h"

#include <cstdint>
#include <string>

namespace transcribe::sensevoice {

// The family's name in its log lines and load errors.
inline constexpr char kLabel[] = "sensevoice";

// Rows of the query embedding table "enc.embed.weight".
inline constexpr std::int32_t kQueryRows = 16;
// The only rate the engine feeds its families.
inline constexpr std::int32_t kSampleRate = 16000;

struct SenseVoiceHParams {
  std::int32_t n_blocks = 0;  // main layers, the first one included
  std::int32_t tp_blocks = 0;
  std::int32_t d_model = 0;
  std::int32_t d_input = 0;
  std::int32_t n_heads = 0;
  std::int32_t d_ff = 0;
  std::int32_t kernel_size = 0;
  std::int32_t sanm_shift = 0;  // stored only
  std::string attention_type;
  bool normalize_before = true;  // stored only: every layer normalises first
  std::int32_t vocab_size = 0;   // the tokenizer's size, set by the load
  std::string frontend_type;
  std::int32_t num_mels = 0;
  std::int32_t sample_rate = 0;
  std::int32_t n_fft = 0;  // checked, not used: the FFT size follows win_length
  std::int32_t win_length = 0;
  std::int32_t hop_length = 0;
  std::string window;
  std::string normalize;
  std::string fbank_style;
  float dither = 0.0f;          // stored only
  bool upscale_samples = true;  // samples x 32768 in the front end
  bool snip_edges = true;       // stored only: partial frames are always dropped
  std::int32_t lfr_m = 0;
  std::int32_t lfr_n = 0;
  // Query-table rows, not vocabulary ids.
  std::int32_t lang_auto = 0;
  std::int32_t lang_zh = 0;
  std::int32_t lang_en = 0;
  std::int32_t lang_yue = 0;
  std::int32_t lang_ja = 0;
  std::int32_t lang_ko = 0;
  std::int32_t lang_nospeech = 0;
  std::int32_t withitn = 0;
  std::int32_t woitn = 0;
};

// Reads and checks every key. TRANSCRIBE_OK; TRANSCRIBE_ERR_INVALID_ARGUMENT for a null context;
// TRANSCRIBE_ERR_GGUF_LOAD after one message.
transcribe_status read_hparams(const gguf_context* gguf, SenseVoiceHParams& h);

// The query row of a language argument: its own row for "zh", "en", "yue", "ja", "ko" and
// "nospeech", the auto row for anything else (null and empty included).
std::int32_t language_query_id(const SenseVoiceHParams& h, const char* language);

// The text-normalisation row: withitn when itn is 2 (on), woitn otherwise.
std::int32_t textnorm_query_id(const SenseVoiceHParams& h, std::int32_t itn);

}  // namespace transcribe::sensevoice
