#pragma once
// What a model can be asked for. Families fill it in their load operation; the run-parameter
// checks read sample_rate-independent fields only (timestamps, languages, translate, features).

#include <cstdint>

namespace transcribe {

struct transcribe_capabilities {
  std::uint64_t leading_word = 0;  // neither set nor read by the engine
  std::int32_t sample_rate = 0;
  std::int32_t n_languages = 0;
  const char* const* languages = nullptr;  // null when the list is empty
  std::int32_t timestamps = 0;             // finest granularity produced: 0, 2, 3 or 4
  bool lang_detect = false;
  bool translate = false;
  bool streaming = false;
  bool realtime_flag = false;     // set by one streaming family only; not read by the engine
  std::int64_t max_audio_ms = 0;  // 0 = no limit given
  std::int32_t n_target_languages = 0;
  const char* const* target_languages = nullptr;
  std::uint64_t features = 0;  // TRANSCRIBE_FEATURE_PNC, TRANSCRIBE_FEATURE_ITN and family bits

  // Decoder limits of the families that decode with a key/value cache; not read by the engine.
  bool decoder_limit_flag_a = false;
  bool decoder_limit_flag_b = false;
  std::int32_t max_decoder_positions = 0;
  std::int32_t prompt_tokens = 0;
  std::int32_t generation_cap_tokens = 0;
  double ms_per_encoder_frame = 0.0;
  std::int64_t cache_elements_per_position = 0;
};

}  // namespace transcribe
