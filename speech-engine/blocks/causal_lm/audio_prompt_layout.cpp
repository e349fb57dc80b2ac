/*
 * Builds a prompt with a run of placeholder tokens where the audio goes, and turns a batch of such
 * prompts into flat host arrays padded to one length. The segment lengths recorded by
 * lay_out_audio_prompt are what batched_prefill_inputs uses to find the placeholder rows.
 * Validation covers the whole batch before the output is touched, so a rejected batch leaves
 * earlier contents as they were.
 */
#include "speech-engine/blocks/causal_lm/audio_prompt_layout.h"

#include "speech-engine/blocks/causal_lm/audio_prompt_road.h"

#include <algorithm>
#include <numeric>

namespace transcribe::causal_lm {

AudioPrompt lay_out_audio_prompt(std::span<const std::int32_t> before, std::int32_t n_audio, std::int32_t audio_id,
                                 std::span<const std::int32_t> after) {
  AudioPrompt p;
  const std::int32_t n = n_audio > 0 ? n_audio : 0;
  p.tokens.reserve(before.size() + static_cast<std::size_t>(n) + after.size());
  p.tokens.assign(before.begin(), before.end());
  p.tokens.insert(p.tokens.end(), static_cast<std::size_t>(n), audio_id);
  p.tokens.insert(p.tokens.end(), after.begin(), after.end());
  p.prefix_len = static_cast<std::int32_t>(before.size());
  p.n_audio = n;
  p.suffix_len = static_cast<std::int32_t>(after.size());
  return p;
}

bool batched_prefill_inputs(std::span<const PrefillUtterance> utterances, std::int32_t t_max, std::int32_t hidden,
                            BatchedPrefillInputs& out) {
  if (t_max < 1 || hidden < 1) return false;
  for (const PrefillUtterance& u : utterances) {
    if (!u.active) continue;
    // The token count bound keeps the later copy inside the utterance's t_max slots; the sum is
    // taken in 64 bits so two large counts cannot wrap and pass.
    if (u.prompt == nullptr || u.prompt->tokens.size() > static_cast<std::size_t>(t_max) || u.prompt->tokens.empty() ||
        u.prompt->prefix_len < 0 || u.prompt->n_audio < 0 ||
        std::int64_t{u.prompt->prefix_len} + u.prompt->n_audio > static_cast<std::int64_t>(u.prompt->tokens.size()) ||
        (u.prompt->n_audio > 0 && u.audio == nullptr)) {
      return false;
    }
  }
  const std::size_t tp = static_cast<std::size_t>(t_max);
  const std::size_t width = static_cast<std::size_t>(hidden);
  const std::size_t count = utterances.size();
  out.token_ids.assign(tp * count, 0);
  out.audio.assign(width * tp * count, 0.0f);
  out.text_mask.assign(tp * count, 1.0f);
  out.positions.resize(tp);
  std::iota(out.positions.begin(), out.positions.end(), 0);
  out.mask = causal_mask_f16(t_max);
  out.cache_rows.resize(tp * count);
  out.last.assign(count, 0);
  for (std::size_t u = 0; u < count; ++u) {
    // Filled before the active check, so inactive utterances also carry valid cache rows.
    for (std::size_t l = 0; l < tp; ++l) out.cache_rows[u * tp + l] = static_cast<std::int64_t>(l);
    const PrefillUtterance& utterance = utterances[u];
    if (!utterance.active) continue;
    const AudioPrompt& p = *utterance.prompt;
    std::copy(p.tokens.begin(), p.tokens.end(), out.token_ids.begin() + static_cast<std::ptrdiff_t>(u * tp));
    for (std::int32_t a = 0; a < p.n_audio; ++a) {
      // With t_max 8, utterance 1, prefix_len 3 and a = 2, row is 8 + 5 = 13; at hidden 4 its
      // embedding starts at float 52.
      const std::size_t row = u * tp + static_cast<std::size_t>(p.prefix_len + a);
      std::copy_n(utterance.audio + static_cast<std::size_t>(a) * width, width, out.audio.data() + row * width);
      out.text_mask[row] = 0.0f;
    }
    out.last[u] = static_cast<std::int32_t>(p.tokens.size()) - 1;
  }
  return true;
}

}  // namespace transcribe::causal_lm
