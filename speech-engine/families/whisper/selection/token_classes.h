#pragma once
// Which whisper token ids are text, timestamps or control tokens. The decoder fills one
// TokenClasses from its model's hyperparameters and tokenizer; the selection functions take the
// plain ids, so they work without a model.

#include <cstdint>

namespace transcribe::whisper {

// The highest id that can be text. It is fixed by the whisper vocabulary, not derived from eot,
// so control tokens below a model's own timestamp range never count as text.
inline constexpr std::int32_t kLastTextToken = 50256;

// The end-of-text id of the whisper vocabularies, for a model that names none.
inline constexpr std::int32_t kDefaultEot = 50257;

struct TokenClasses {
  std::int32_t n_vocab = 0;
  std::int32_t eot = kDefaultEot;
  std::int32_t no_timestamps = -1;
  std::int32_t timestamp_begin = 0;  // id of the 0.00 s timestamp; one id per 20 ms after it
  std::int32_t no_speech = -1;
};

// `eos_id` is the tokenizer's end-of-stream id; a negative one means the whisper default.
inline TokenClasses make_token_classes(std::int32_t n_vocab, std::int32_t eos_id, std::int32_t no_timestamps_token_id) {
  TokenClasses classes;
  classes.n_vocab = n_vocab;
  classes.eot = eos_id < 0 ? kDefaultEot : eos_id;
  classes.no_timestamps = no_timestamps_token_id;
  classes.timestamp_begin = no_timestamps_token_id + 1;
  classes.no_speech = no_timestamps_token_id - 1;
  return classes;
}

inline bool is_timestamp_token(std::int32_t id, std::int32_t timestamp_begin, std::int32_t n_vocab) {
  return id >= timestamp_begin && id < n_vocab;
}

// Compared as unsigned so that a negative id is never text.
inline bool is_text_token(std::int32_t id, std::int32_t timestamp_begin, std::int32_t n_vocab) {
  return !is_timestamp_token(id, timestamp_begin, n_vocab) &&
         static_cast<std::uint32_t>(id) <= static_cast<std::uint32_t>(kLastTextToken);
}

}  // namespace transcribe::whisper
