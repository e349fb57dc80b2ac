/*
 * Works out in plain loops the logits that follow a prompt's last position, for comparison with a
 * computed graph. Each position first gets an input row, from the audio or from the token
 * embedding. The rows then pass through reference_layer once per layer, the output of one being
 * the input of the next. Only the last row is normed and multiplied with the embedding table,
 * which gives one logit per vocabulary entry.
 */
#include "speech-engine/blocks/causal_lm/tests/prompt_reference.h"

#include "speech-engine/blocks/causal_lm/tests/tiny_layer.h"

#include <cmath>
#include <string>

namespace transcribe::causal_lm::testing {

std::vector<float> reference_prompt_logits(const test_whisper::TensorSet& m, const HParams& hp, std::int32_t n_layers,
                                           std::int32_t hidden, const std::vector<std::int32_t>& tokens,
                                           const std::vector<float>& audio, std::int32_t prefix) {
  // The explicit return type hands out a reference; without it the lambda would copy each tensor.
  const auto values = [&](const std::string& name) -> const std::vector<float>& { return m.at(name).values; };
  const std::size_t H = static_cast<std::size_t>(hidden);
  const std::vector<float>& embd = values("dec.token_embd.weight");
  const std::size_t n_audio = audio.size() / H;
  Matrix x(tokens.size());
  for (std::size_t t = 0; t < tokens.size(); ++t) {
    // With prefix 2 and three audio rows, positions 2, 3 and 4 take audio rows 0, 1 and 2, and the
    // token ids there are not read.
    const bool is_audio = t >= static_cast<std::size_t>(prefix) && t < prefix + n_audio;
    const float* row = is_audio ? audio.data() + (t - prefix) * H : embd.data() + tokens[t] * H;
    x[t].assign(row, row + H);
  }
  for (std::int32_t l = 0; l < n_layers; ++l) {
    const std::string p = "dec.blocks." + std::to_string(l) + ".";
    // ffn_scale stays empty, so the reference layer skips that step.
    HostLayer layer;
    layer.attn_norm = values(p + "norm_attn.weight");
    layer.ffn_norm = values(p + "norm_ffn.weight");
    layer.wq = values(p + "attn.q.weight");
    layer.wk = values(p + "attn.k.weight");
    layer.wv = values(p + "attn.v.weight");
    layer.wo = values(p + "attn.o.weight");
    layer.q_norm = values(p + "attn.q_norm.weight");
    layer.k_norm = values(p + "attn.k_norm.weight");
    layer.gate = values(p + "ffn.gate.weight");
    layer.up = values(p + "ffn.up.weight");
    layer.down = values(p + "ffn.down.weight");
    x = reference_layer(layer, hp, x).out;
  }
  const std::vector<float>& last = x.back();
  double square = 0.0;
  for (const float v : last) square += double(v) * v;
  const double scale = 1.0 / std::sqrt(square / H + hp.rms_eps);
  const std::vector<float>& norm = values("dec.output_norm.weight");
  std::vector<float> logits(embd.size() / H);
  for (std::size_t v = 0; v < logits.size(); ++v) {
    double acc = 0.0;
    // The final RMS scale and norm weights are applied inside the sum, so no normed copy of the
    // row is needed.
    for (std::size_t i = 0; i < H; ++i) acc += double(embd[v * H + i]) * last[i] * scale * norm[i];
    logits[v] = static_cast<float>(acc);
  }
  return logits;
}

}  // namespace transcribe::causal_lm::testing
