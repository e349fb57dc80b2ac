#pragma once
// The rules that keep whisper's timestamps well formed, applied to one step's logits before a
// token is chosen: timestamps come in pairs, never go backwards, open the window, and win over
// text when together they are more likely than any single text token.

#include <cstdint>
#include <span>

namespace transcribe::whisper {

// Masks `logits` (one entry per vocabulary id) in place with -infinity. `tokens` are the tokens
// chosen so far in this window, without the prompt. `max_initial_index` is the latest timestamp
// index allowed as the window's first token, or -1 for no limit. Does nothing when `want_ts` is
// false. Ranges are cut to the length of `logits`, so a short row is never written past its end.
void apply_timestamp_rules(std::span<float> logits, std::span<const std::int32_t> tokens, bool want_ts,
                           std::int32_t no_timestamps_id, std::int32_t timestamp_begin, std::int32_t n_vocab,
                           std::int32_t eot, std::int32_t max_initial_index);

}  // namespace transcribe::whisper
