/*
 * Recomputes, in plain loops, what the tiny model's encoder and decoder should produce, giving two
 * independent reference results. One path takes a window of mel values through the convolutions,
 * encoder layers and projector to rows of hidden width. The other takes a prompt plus such rows
 * through the decoder layers to the logits of the last position. The paths share no state: weights
 * are looked up by name in the tiny model, and the output of the first has the layout the second
 * expects as its audio argument.
 */
#include "speech-engine/families/voxtral/tests/voxtral_reference.h"

#include "speech-engine/blocks/causal_lm/tests/tiny_layer.h"
#include "speech-engine/blocks/conformer/tests/reference.h"
#include "speech-engine/blocks/encdec/tests/attention_reference.h"

#include <cmath>
#include <string>

namespace voxtral_test {
namespace {

using transcribe::conformer_test::add;
using transcribe::conformer_test::Host;
using transcribe::conformer_test::layer_norm;
using transcribe::conformer_test::linear;

// Missing dimensions become 1, so a weight of shape [8, 16] turns into [8, 16, 1, 1]. The array
// has four entries, so a tensor may have at most four dimensions.
Host host(const test_voxtral::TinyVoxtral& m, const std::string& name) {
  const test_whisper::Tensor& t = m.at(name);
  std::array<std::int64_t, 4> ne{1, 1, 1, 1};
  for (std::size_t i = 0; i < t.ne.size(); ++i) ne[i] = t.ne[i];
  return Host(ne, t.values);
}

const std::vector<float>& values(const test_voxtral::TinyVoxtral& m, const std::string& name) {
  return m.at(name).values;
}

// The erf form is evaluated in double and rounded to float once, at the end.
float gelu(double x) { return static_cast<float>(0.5 * x * (1.0 + std::erf(x / std::sqrt(2.0)))); }

Host gelu(Host x) {
  for (float& v : x.v) v = gelu(v);
  return x;
}

// x [T, C] plus a per-channel bias, through the exact GELU.
Host biased_gelu(Host x, const std::vector<float>& bias) {
  for (std::int64_t c = 0; c < x.ne[1]; ++c) {
    for (std::int64_t t = 0; t < x.ne[0]; ++t) x.at(t, c) = gelu(double(x.at(t, c)) + bias[c]);
  }
  return x;
}

}  // namespace

// Bin b starts at b * n_frames in mel, so n_frames must be at least (window + 1) * frames, or the
// read runs into the next bin.
std::vector<float> reference_window(const test_voxtral::TinyVoxtral& m, const std::vector<float>& mel,
                                    std::int32_t n_frames, std::int32_t window) {
  const test_voxtral::Geometry& g = m.geometry;
  const std::int64_t frames = 2 * std::int64_t{g.max_source_positions};
  const std::int64_t d = g.d_model;
  const std::int64_t P = g.max_source_positions;
  Host x = Host::zeros({frames, g.n_mels, 1, 1});
  for (std::int64_t b = 0; b < g.n_mels; ++b) {
    for (std::int64_t t = 0; t < frames; ++t) x.at(t, b) = mel[b * n_frames + window * frames + t];
  }
  x = biased_gelu(transcribe::conformer_test::conv1d(host(m, "enc.conv.0.weight"), x, 1, 1, 1),
                  values(m, "enc.conv.0.bias"));
  // The step of 2 halves the 2P frames to P, which is the count the position table and the layers
  // below work with.
  x = biased_gelu(transcribe::conformer_test::conv1d(host(m, "enc.conv.1.weight"), x, 2, 1, 1),
                  values(m, "enc.conv.1.bias"));
  const std::vector<float>& pos = values(m, "enc.pos_emb.weight");
  // This also transposes: the convolutions keep time first, while the norms, linear maps and
  // attention below need the d channels of one position side by side.
  Host h = Host::zeros({d, P, 1, 1});
  for (std::int64_t t = 0; t < P; ++t) {
    for (std::int64_t c = 0; c < d; ++c) h.at(c, t) = static_cast<float>(double(x.at(t, c)) + pos[t * d + c]);
  }
  for (std::int32_t l = 0; l < g.enc_layers; ++l) {
    const std::string p = "enc.blocks." + std::to_string(l) + ".";
    const Host n = layer_norm(h, values(m, p + "norm_attn.weight"), values(m, p + "norm_attn.bias"));
    const Host q = linear(host(m, p + "attn.q.weight"), values(m, p + "attn.q.bias"), n);
    // The key projection has no bias, unlike query and value, so an empty vector is passed.
    const Host k = linear(host(m, p + "attn.k.weight"), {}, n);
    const Host v = linear(host(m, p + "attn.v.weight"), values(m, p + "attn.v.bias"), n);
    const std::vector<float> a = transcribe::encdec_test::attention(q.v, k.v, v.v, {}, static_cast<int>(d), g.enc_heads,
                                                                    static_cast<int>(P), static_cast<int>(P));
    // Normalisation sits before each sublayer and the sum takes the unnormalised h, so the final
    // norm after the loop is needed.
    h = add(h, linear(host(m, p + "attn.out.weight"), values(m, p + "attn.out.bias"), Host({d, P, 1, 1}, a)));
    const Host f = layer_norm(h, values(m, p + "norm_ffn.weight"), values(m, p + "norm_ffn.bias"));
    h = add(h, linear(host(m, p + "ffn.fc2.weight"), values(m, p + "ffn.fc2.bias"),
                      gelu(linear(host(m, p + "ffn.fc1.weight"), values(m, p + "ffn.fc1.bias"), f))));
  }
  // P must be a multiple of downsample for the reshape below to hold all values: P = 8 with
  // downsample 2 gives 4 rows of 2d values each.
  h = layer_norm(h, values(m, "enc.ln_post.weight"), values(m, "enc.ln_post.bias"));
  // Stacking: downsample consecutive positions side by side, which is the same memory.
  const Host stacked({d * g.downsample, P / g.downsample, 1, 1}, h.v);
  const Host p1 = gelu(linear(host(m, "proj.linear_1.weight"), {}, stacked));
  return linear(host(m, "proj.linear_2.weight"), {}, p1).v;
}

// The tokens must not be empty, since the result is read from the last row. The number of audio
// rows follows from the size of audio divided by the hidden width.
std::vector<float> reference_logits(const test_voxtral::TinyVoxtral& m, const std::vector<std::int32_t>& tokens,
                                    const std::vector<float>& audio, std::int32_t prefix) {
  namespace lm = transcribe::causal_lm::testing;
  const test_voxtral::Geometry& g = m.geometry;
  const std::size_t H = static_cast<std::size_t>(g.hidden);
  const std::vector<float>& embd = values(m, "dec.token_embd.weight");
  const std::size_t n_audio = audio.size() / H;
  lm::Matrix x(tokens.size());
  for (std::size_t t = 0; t < tokens.size(); ++t) {
    const bool is_audio = t >= static_cast<std::size_t>(prefix) && t < prefix + n_audio;
    // Token ids under the audio rows are never looked up. With prefix 3 and 4 audio rows,
    // positions 3 to 6 read audio rows 0 to 3.
    const float* row = is_audio ? audio.data() + (t - prefix) * H : embd.data() + tokens[t] * H;
    x[t].assign(row, row + H);
  }
  transcribe::causal_lm::HParams hp;
  hp.n_head = g.dec_heads;
  hp.n_head_kv = g.kv_heads;
  hp.head_dim = g.head_dim;
  hp.n_ctx_orig = g.max_positions;
  // The same epsilon is used again in the output norm after the loop.
  hp.rms_eps = 1e-5f;
  hp.rope_theta = g.rope_theta;
  for (std::int32_t l = 0; l < g.dec_layers; ++l) {
    const std::string p = "dec.blocks." + std::to_string(l) + ".";
    lm::HostLayer layer;
    layer.attn_norm = values(m, p + "norm_attn.weight");
    layer.ffn_norm = values(m, p + "norm_ffn.weight");
    layer.wq = values(m, p + "attn.q.weight");
    layer.wk = values(m, p + "attn.k.weight");
    layer.wv = values(m, p + "attn.v.weight");
    layer.wo = values(m, p + "attn.o.weight");
    layer.gate = values(m, p + "ffn.gate.weight");
    layer.up = values(m, p + "ffn.up.weight");
    layer.down = values(m, p + "ffn.down.weight");
    x = lm::reference_layer(layer, hp, x).out;
  }
  const std::vector<float>& last = x.back();
  // Root mean square norm of the last row only: with four values of 2 the mean square is 4 and the
  // scale about 0.5. The per-channel weight is applied in the product below.
  double square = 0.0;
  for (const float v : last) square += double(v) * v;
  const double scale = 1.0 / std::sqrt(square / H + 1e-5);
  const std::vector<float>& norm = values(m, "dec.output_norm.weight");
  const std::vector<float>& head = values(m, "dec.output.weight");
  // The vocabulary size is derived from the output matrix, which is separate from the embedding
  // and holds H values per token.
  std::vector<float> logits(head.size() / H);
  for (std::size_t v = 0; v < logits.size(); ++v) {
    double acc = 0.0;
    for (std::size_t i = 0; i < H; ++i) acc += double(head[v * H + i]) * last[i] * scale * norm[i];
    logits[v] = static_cast<float>(acc);
  }
  return logits;
}

}  // namespace voxtral_test
