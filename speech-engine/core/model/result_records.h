#pragma once
// The pieces of a recognition result: tokens, words, segments, and one utterance's copy of them
// in a batch run. Plain values, so host-side code (token selection, segment cutting) can build
// them without a session.

#include "speech-engine/include/transcribe.h"

#include <cstdint>
#include <string>
#include <vector>

namespace transcribe {

struct transcribe_token {
  std::int32_t id = 0;
  std::string text;
  float p = 0.0f;  // the family's score, 0 where it has none
  std::int64_t t0_ms = 0;
  std::int64_t t1_ms = 0;
  std::int32_t segment = 0;
  std::int32_t word = -1;  // -1: belongs to no word
};

struct transcribe_word {
  std::string text;
  std::int64_t t0_ms = 0;
  std::int64_t t1_ms = 0;
  std::int32_t segment = 0;
  std::int32_t token_begin = 0;
  std::int32_t n_tokens = 0;
};

struct transcribe_segment {
  std::string text;
  std::int64_t t0_ms = 0;
  std::int64_t t1_ms = 0;
  std::int32_t word_begin = 0;
  std::int32_t n_words = 0;
  std::int32_t token_begin = 0;
  std::int32_t n_tokens = 0;
};

// One utterance's result of a batch run.
struct transcribe_batch_record {
  std::vector<transcribe_token> tokens;
  std::vector<transcribe_word> words;
  std::vector<transcribe_segment> segments;
  std::string text;
  std::string language;
  std::int32_t timestamp_kind = 0;
  bool valid = false;
  transcribe_status status = TRANSCRIBE_OK;
  std::int64_t frontend_us = 0;
  std::int64_t encode_us = 0;
  std::int64_t decode_us = 0;
};

}  // namespace transcribe
