/*
 * Recomputes the encoder output and the decoder logits of the tiny model from its stored tensor
 * values. reference_encoder looks tensors up by name, runs the mel through the convolutions chunk
 * by chunk, gathers the kept tokens of all chunks in one matrix, and then applies the transformer
 * layers and the projector to the whole utterance. reference_logits does no arithmetic itself: it
 * turns the geometry into decoder parameters and hands over to the shared causal_lm reference.
 * Neither function keeps state between calls.
 */
#include "speech-engine/families/qwen3_asr/tests/qwen3_asr_reference.h"

#include "speech-engine/blocks/causal_lm/tests/prompt_reference.h"
#include "speech-engine/blocks/conformer/tests/reference.h"
#include "speech-engine/blocks/encdec/tests/attention_reference.h"

#include <cmath>
#include <string>

namespace qwen3_asr_test {
namespace {

using transcribe::conformer_test::Host;
using transcribe::conformer_test::layer_norm;
using transcribe::conformer_test::linear;

// Copies a stored tensor into a Host, filling missing trailing dimensions with 1, so a shape {8,
// 4} becomes {8, 4, 1, 1}. The tensor may have at most four dimensions, the size of ne.
Host host(const test_qwen3_asr::TinyQwen3Asr& m, const std::string& name) {
  const test_whisper::Tensor& t = m.at(name);
  std::array<std::int64_t, 4> ne{1, 1, 1, 1};
  for (std::size_t i = 0; i < t.ne.size(); ++i) ne[i] = t.ne[i];
  return Host(ne, t.values);
}

const std::vector<float>& values(const test_qwen3_asr::TinyQwen3Asr& m, const std::string& name) {
  return m.at(name).values;
}

// The exact form with erf, not the tanh approximation: gelu(1) = 0.5 * (1 + erf(0.7071)), about
// 0.841.
float gelu(double x) { return static_cast<float>(0.5 * x * (1.0 + std::erf(x / std::sqrt(2.0)))); }

Host gelu(Host x) {
  for (float& v : x.v) v = gelu(v);
  return x;
}

// Time length after three halvings that round up: 16 frames go 8, 4, 2, and 2 frames go 1, 1, 1.
std::int32_t c3(std::int32_t x) { return (((x + 1) / 2 + 1) / 2 + 1) / 2; }

}  // namespace

std::vector<float> reference_encoder(const test_qwen3_asr::TinyQwen3Asr& m, const std::vector<float>& mel,
                                     std::int32_t n_frames) {
  const test_qwen3_asr::Geometry& g = m.geometry;
  const std::int32_t cf = 2 * g.n_window;
  const std::int32_t n_chunks = (n_frames + cf - 1) / cf;
  const std::int32_t per_chunk = c3(cf);
  // Full chunks count per_chunk tokens each, and the last counts by its real frames. With chunks
  // of 16, 50 frames make four chunks and 3 * 2 + c3(2) = 7 tokens.
  const std::int32_t t_enc = (n_chunks - 1) * per_chunk + c3(n_frames - (n_chunks - 1) * cf);
  const std::int64_t d = g.d_model;
  Host tokens = Host::zeros({d, t_enc, 1, 1});
  std::int32_t next = 0;
  for (std::int32_t k = 0; k < n_chunks; ++k) {
    // Starting from zeros pads a short last chunk to the full cf frames.
    Host x = Host::zeros({cf, g.n_mels, 1, 1});
    for (std::int32_t r = 0; r < g.n_mels; ++r) {
      for (std::int32_t t = 0; t < cf && k * cf + t < n_frames; ++t) {
        x.at(t, r) = mel[static_cast<std::size_t>(r) * n_frames + k * cf + t];
      }
    }
    for (int i = 0; i < 3; ++i) {
      const std::string p = "enc.conv." + std::to_string(i);
      x = transcribe::conformer_test::conv2d(host(m, p + ".weight"), x, 2, 1);
      const std::vector<float>& bias = values(m, p + ".bias");
      for (std::int64_t c = 0; c < x.ne[2]; ++c) {
        for (std::int64_t f = 0; f < x.ne[1]; ++f) {
          // The bias is added per output channel and before the activation, as conv2d is given the
          // weight alone.
          for (std::int64_t w = 0; w < x.ne[0]; ++w) x.at(w, f, c) = gelu(double(x.at(w, f, c)) + bias[c]);
        }
      }
    }
    // Token w's features: channel-major, frequency within.
    Host flat = Host::zeros({x.ne[1] * x.ne[2], x.ne[0], 1, 1});
    for (std::int64_t w = 0; w < x.ne[0]; ++w) {
      for (std::int64_t c = 0; c < x.ne[2]; ++c) {
        for (std::int64_t f = 0; f < x.ne[1]; ++f) flat.at(c * x.ne[1] + f, w) = x.at(w, f, c);
      }
    }
    const Host projected = linear(host(m, "enc.conv_out.weight"), {}, flat);
    const std::int32_t half = g.d_model / 2;
    // The rates fall geometrically from 1 to 1/10000 over half entries, so half must be greater
    // than 1 or the division is by zero.
    const double step = std::log(10000.0) / (half - 1);
    // w restarts in each chunk and sets the position, while next runs on over the utterance. The
    // bound on next drops tokens that come purely from padding: with 50 frames the last chunk
    // yields two and one is kept.
    for (std::int32_t w = 0; w < per_chunk && next < t_enc; ++w, ++next) {
      for (std::int32_t j = 0; j < half; ++j) {
        const double angle = w * std::exp(-j * step);
        tokens.at(j, next) = static_cast<float>(projected.at(j, w) + std::sin(angle));
        tokens.at(half + j, next) = static_cast<float>(projected.at(half + j, w) + std::cos(angle));
      }
    }
  }
  Host x = tokens;
  for (std::int32_t l = 0; l < g.enc_layers; ++l) {
    const std::string p = "enc.blocks." + std::to_string(l) + ".";
    const Host h = layer_norm(x, values(m, p + "norm_attn.weight"), values(m, p + "norm_attn.bias"));
    const Host q = linear(host(m, p + "attn.q.weight"), values(m, p + "attn.q.bias"), h);
    const Host k = linear(host(m, p + "attn.k.weight"), values(m, p + "attn.k.bias"), h);
    const Host v = linear(host(m, p + "attn.v.weight"), values(m, p + "attn.v.bias"), h);
    // Attention spans all t_enc tokens, so this is where chunks first exchange information.
    const std::vector<float> a =
        transcribe::encdec_test::attention(q.v, k.v, v.v, {}, g.d_model, g.enc_heads, t_enc, t_enc);
    // The sum takes x from before the normalisation, and the feed-forward step below does the
    // same.
    x = transcribe::conformer_test::add(
        x, linear(host(m, p + "attn.out.weight"), values(m, p + "attn.out.bias"), Host({d, t_enc, 1, 1}, a)));
    const Host n = layer_norm(x, values(m, p + "norm_ffn.weight"), values(m, p + "norm_ffn.bias"));
    const Host f = gelu(linear(host(m, p + "ffn.fc1.weight"), values(m, p + "ffn.fc1.bias"), n));
    x = transcribe::conformer_test::add(x, linear(host(m, p + "ffn.fc2.weight"), values(m, p + "ffn.fc2.bias"), f));
  }
  x = layer_norm(x, values(m, "enc.ln_post.weight"), values(m, "enc.ln_post.bias"));
  x = gelu(linear(host(m, "enc.proj1.weight"), values(m, "enc.proj1.bias"), x));
  return linear(host(m, "enc.proj2.weight"), values(m, "enc.proj2.bias"), x).v;
}

std::vector<float> reference_logits(const test_qwen3_asr::TinyQwen3Asr& m, const std::vector<std::int32_t>& tokens,
                                    const std::vector<float>& audio, std::int32_t prefix) {
  const test_qwen3_asr::Geometry& g = m.geometry;
  transcribe::causal_lm::HParams hp;
  hp.n_head = g.dec_heads;
  hp.n_head_kv = g.kv_heads;
  hp.head_dim = g.head_dim;
  hp.n_ctx_orig = g.max_positions;
  // The epsilon is fixed here and not read from the geometry, so it has to agree with the one the
  // tested decoder uses.
  hp.rms_eps = 1e-6f;
  hp.rope_theta = g.rope_theta;
  return transcribe::causal_lm::testing::reference_prompt_logits(m, hp, g.dec_layers, g.hidden, tokens, audio, prefix);
}

}  // namespace qwen3_asr_test
