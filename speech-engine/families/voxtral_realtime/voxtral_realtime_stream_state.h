#pragma once
// What a voxtral_realtime stream keeps between feeds: the audio not yet dropped, the encoder's
// cache and carried convolution state, the audio tokens not yet decoded, the decoder's place and
// the transcript so far, and the stage times.

#include "speech-engine/blocks/causal_lm/kv_cache.h"

#include <cstdint>
#include <vector>

namespace transcribe::voxtral_realtime {

// The stream extension record, tag "VRST", offered at stream start.
struct transcribe_voxtral_realtime_stream_ext {
  std::uint64_t struct_size = sizeof(transcribe_voxtral_realtime_stream_ext);
  std::uint32_t tag = 0x54535256;  // "VRST"
  std::uint32_t reserved = 0;
  std::int32_t delay_tokens = -1;  // 1 .. 15 or 30; -1 the model's default
  std::int32_t interval_ms = -1;   // audio between processing steps; -1 1000 ms
};
static_assert(sizeof(transcribe_voxtral_realtime_stream_ext) == 24);

inline constexpr char kStreamExtTag[5] = "VRST";

struct StreamState {
  bool begun = false;  // set by stream_begin, cleared by stream_reset
  std::vector<float> retained;
  std::int32_t delay = -1;
  std::int32_t interval_ms = 1000;
  std::size_t retained_at_last = 0;
  causal_lm::KvCache enc_kv;
  std::int32_t enc_fill = 0;
  std::int64_t enc_base = 0;
  std::int64_t enc_frames = 0;
  std::vector<float> conv0_state;  // mel bins x 2, older frame first
  std::vector<float> conv1_state;  // d_model
  std::int64_t mel_consumed = 0;
  std::int64_t first_retained = 0;
  std::int64_t first_held = 0;
  std::vector<float> held;  // decoder width per audio token
  std::int64_t produced = 0;
  bool prefilled = false;
  std::int64_t dec_pos = 0;
  std::int32_t current = 0;
  bool ended = false;
  std::vector<std::int32_t> transcript;
  std::int64_t final_count = -1;
  std::vector<float> prefill_logits;
  std::vector<float> gen8_logits;
  std::int64_t mel_us = 0;
  std::int64_t conv_us = 0;
  std::int64_t enc_us = 0;
  std::int64_t enc_compute_us = 0;
  std::int64_t dec_us = 0;
};

}  // namespace transcribe::voxtral_realtime
