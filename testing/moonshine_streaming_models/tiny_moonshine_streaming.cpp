/*
 * Builds a small streaming encoder-decoder model in memory and writes it as GGUF.
 * make_tiny_moonshine_streaming fills the vocabulary and token types, then one Builder appends the
 * encoder and adapter tensors and after them the decoder tensors. The decoder is either random or
 * rigged: successors turns the script into a next-token table, and add_rigged_ffn encodes that
 * table in the feed-forward weights of the first block. The encoder is drawn first from the shared
 * seed counter, so for one seed and otherwise equal geometry its weights are the same with and
 * without the rig.
 */
#include "testing/moonshine_streaming_models/tiny_moonshine_streaming.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace test_moonshine_streaming {
namespace {

using test_whisper::random_values;
using test_whisper::set_tensor;

// Multiplies the dimensions; a shape without any counts as one element.
std::int64_t count(const std::vector<std::int64_t>& ne) {
  std::int64_t n = 1;
  for (const std::int64_t d : ne) n *= d;
  return n;
}

// Writes into the tensor list of the model passed in, which has to outlive the builder. Constant
// tensors leave the seed untouched, while random ones advance it.
class Builder {
 public:
  Builder(TinyMoonshineStreaming& model, std::uint32_t seed) : model_(model), seed_(seed) {}

  void add(const std::string& name, ggml_type type, std::vector<std::int64_t> ne, const std::vector<float>& values) {
    Tensor tensor;
    tensor.name = name;
    set_tensor(tensor, type, std::move(ne), values);
    model_.tensors.push_back(std::move(tensor));
  }
  // One seed step is used per call, whatever n is, so changing a tensor's size leaves the seeds of
  // later tensors alone, while adding or dropping a draw shifts them. The offset moves the centre
  // of the values from 0.
  std::vector<float> random(std::int64_t n, float scale, float offset = 0.0f) {
    std::vector<float> v = random_values(static_cast<std::size_t>(n), ++seed_ * 7919u, scale);
    for (float& x : v) x += offset;
    return v;
  }
  // A weight whose values keep activations of order one (inputs are ne[0], times ne[1] for kernels).
  void matrix(const std::string& name, ggml_type type, std::vector<std::int64_t> ne, float gain = 1.5f) {
    // A 2-D shape is {in, out} and a kernel {width, in, out}. The first convolution, {5, 16, 32},
    // has a fan-in of 80 and thus a scale of 1.5 / 8.94, about 0.168.
    const float fan_in = static_cast<float>(ne[0] * (ne.size() > 2 ? ne[1] : 1));
    add(name, type, ne, random(count(ne), gain / std::sqrt(fan_in)));
  }
  void vector(const std::string& name, std::int64_t n, float scale, float offset = 0.0f) {
    add(name, GGML_TYPE_F32, {n}, random(n, scale, offset));
  }
  void constant(const std::string& name, ggml_type type, std::vector<std::int64_t> ne, float value) {
    add(name, type, ne, std::vector<float>(static_cast<std::size_t>(count(ne)), value));
  }

 private:
  TinyMoonshineStreaming& model_;
  std::uint32_t seed_;
};

// The order of the calls fixes which seed each tensor gets, so new tensors that must not disturb
// existing weights belong at the end.
void add_encoder(Builder& b, const Geometry& g) {
  const std::int64_t d = g.enc_d_model;
  // The attention width is its own product and need not equal d: q, k and v map d to inner, and
  // the out matrix maps inner back to d. Widening one factor first makes the product 64-bit.
  const std::int64_t inner = std::int64_t{g.enc_heads} * g.enc_head_dim;
  b.add("enc.embedder.comp.log_k", GGML_TYPE_F32, {1}, {0.7f});
  b.matrix("enc.embedder.linear.weight", g.matrix_type, {g.frame_len, d}, 3.0f);
  // The first convolution doubles the width and the second halves it again, so the blocks receive
  // d channels.
  b.matrix("enc.embedder.conv1.weight", g.conv_type, {5, d, 2 * d});
  b.vector("enc.embedder.conv1.bias", 2 * d, 0.1f);
  b.matrix("enc.embedder.conv2.weight", g.conv_type, {5, 2 * d, d});
  b.vector("enc.embedder.conv2.bias", d, 0.1f);
  b.vector("enc.final_norm.weight", d, 0.2f, 1.0f);
  for (int i = 0; i < g.enc_layers; ++i) {
    const std::string p = "enc.blocks." + std::to_string(i) + ".";
    b.vector(p + "norm_attn.weight", d, 0.2f, 1.0f);
    for (const char* proj : {"q", "k", "v"}) b.matrix(p + "attn." + proj + ".weight", g.matrix_type, {d, inner}, 3.0f);
    b.matrix(p + "attn.out.weight", g.matrix_type, {inner, d});
    b.vector(p + "norm_ffn.weight", d, 0.2f, 1.0f);
    b.matrix(p + "ffn.fc1.weight", g.matrix_type, {d, g.enc_ffn});
    b.vector(p + "ffn.fc1.bias", g.enc_ffn, 0.1f);
    b.matrix(p + "ffn.fc2.weight", g.matrix_type, {g.enc_ffn, d});
    b.vector(p + "ffn.fc2.bias", d, 0.1f);
  }
  b.add("adapter.pos_emb.weight", g.matrix_type, {d, g.max_positions}, b.random(d * g.max_positions, 0.5f));
  // Without this projection the encoder width reaches the decoder unchanged, so the
  // cross-attention shapes fit only if enc_d_model equals dec_d_model.
  if (g.adapter_has_proj) b.matrix("adapter.proj.weight", g.matrix_type, {d, g.dec_d_model});
}

// The successor of every token under the rig: the script in order, then the end token (or the
// script's first token again when endless); tokens off the script lead to the end token.
std::vector<std::int32_t> successors(const Geometry& g) {
  // Each token needs its own entry in the one-hot embedding and its own feed-forward unit, which
  // bounds the vocabulary by both widths. An endless rig with no script is refused because there
  // is no first token to return to.
  if (g.vocab_size > g.dec_d_model || g.vocab_size > g.dec_ffn || (g.endless && g.script.empty())) {
    throw std::invalid_argument("rigged decoder needs vocab_size <= dec_d_model and dec_ffn");
  }
  // The script {4, 5} gives next[1] = 4, next[4] = 5 and next[5] = 2, with 2 (the end) elsewhere;
  // when endless, next[5] is 4.
  std::vector<std::int32_t> next(static_cast<std::size_t>(g.vocab_size), Vocab::eos);
  std::int32_t previous = Vocab::start;
  for (const std::int32_t token : g.script) {
    // The start and end tokens have fixed roles in the table, so a script may not contain them. A
    // repeated token is not rejected: the table holds one successor per token, so the later entry
    // replaces the earlier one.
    if (token == Vocab::start || token == Vocab::eos || token < 0 || token >= g.vocab_size) {
      throw std::invalid_argument("rigged script token out of range");
    }
    next[static_cast<std::size_t>(previous)] = token;
    previous = token;
  }
  next[static_cast<std::size_t>(previous)] = g.endless ? g.script.front() : Vocab::eos;  // empty: the end at once
  return next;
}

// Writes the successor table as a gated feed-forward block. In fc1 the outputs 0 to f - 1 are the
// values and f to 2f - 1 the gates, so both halves have to keep this order. The weights are stored
// row by row, one row per output.
void add_rigged_ffn(Builder& b, const Geometry& g, const std::string& p, const std::vector<std::int32_t>& next) {
  const std::int64_t d = g.dec_d_model;
  const std::int64_t f = g.dec_ffn;
  const std::int64_t v = g.vocab_size;
  // Every value unit is 1 (its bias); gate unit j reads the normalised one-hot's entry j, so only
  // the current token's gate opens; unit j writes a large value into the successor's entry.
  b.constant(p + "norm_ffn.weight", GGML_TYPE_F32, {d}, 1.0f);
  std::vector<float> fc1(static_cast<std::size_t>(d * 2 * f), 0.0f);
  // Row f + j, column j. With d = f = 16 and token 4 this is element 20 * 16 + 4 = 324.
  for (std::int64_t j = 0; j < v; ++j) fc1[static_cast<std::size_t>((f + j) * d + j)] = 10.0f;
  b.add(p + "ffn.fc1.weight", g.matrix_type, {d, 2 * f}, fc1);
  std::vector<float> fc1_b(static_cast<std::size_t>(2 * f), 0.0f);
  std::fill(fc1_b.begin(), fc1_b.begin() + f, 1.0f);
  b.add(p + "ffn.fc1.bias", GGML_TYPE_F32, {2 * f}, fc1_b);
  std::vector<float> fc2(static_cast<std::size_t>(f * d), 0.0f);
  // Row next[j], column j: if 5 follows 4, element 5 * 16 + 4 = 84 is set. Several tokens may
  // share a successor, as those off the script do, because they occupy different columns of its
  // row.
  for (std::int64_t j = 0; j < v; ++j) fc2[static_cast<std::size_t>(next[static_cast<std::size_t>(j)] * f + j)] = 2.0f;
  b.add(p + "ffn.fc2.weight", g.matrix_type, {f, d}, fc2);
  b.constant(p + "ffn.fc2.bias", GGML_TYPE_F32, {d}, 0.0f);
}

void add_decoder(Builder& b, const Geometry& g) {
  const std::int64_t d = g.dec_d_model;
  const std::int64_t f = g.dec_ffn;
  const std::int64_t v = g.vocab_size;
  std::vector<std::int32_t> next;
  if (g.rigged) {
    next = successors(g);
    std::vector<float> one_hot(static_cast<std::size_t>(d * v), 0.0f);
    // Row t holds a single 1 at entry t. The output head reuses the matrix, so the logit of a
    // token reads that token's own entry of the final state.
    for (std::int64_t t = 0; t < v; ++t) one_hot[static_cast<std::size_t>(t * d + t)] = 1.0f;
    b.add("dec.token_embd.weight", g.matrix_type, {d, v}, one_hot);
    b.constant("dec.final_norm.weight", GGML_TYPE_F32, {d}, 1.0f);
    b.add("dec.lm_head.weight", g.matrix_type, {d, v}, one_hot);
  } else {
    b.add("dec.token_embd.weight", g.matrix_type, {d, v}, b.random(d * v, 1.0f));
    b.vector("dec.final_norm.weight", d, 0.2f, 1.0f);
    b.add("dec.lm_head.weight", g.matrix_type, {d, v}, b.random(d * v, 2.0f / std::sqrt(float(d))));
  }
  for (int i = 0; i < g.dec_layers; ++i) {
    const std::string p = "dec.blocks." + std::to_string(i) + ".";
    for (const char* part : {"self_attn", "cross_attn"}) {
      // The two loop names differ in their first letter, which is enough to pick the norm that
      // belongs to the attention.
      b.vector(p + (part[0] == 's' ? "norm_self" : "norm_cross") + ".weight", d, 0.2f, 1.0f);
      // Sharp attention (large queries and keys) keeps a random decoder's tokens dependent on the
      // audio and on the tokens before them, rather than settling on one token.
      for (const char* proj : {"q", "k"}) {
        b.add(p + part + "." + proj + ".weight", g.matrix_type, {d, d}, b.random(d * d, 6.0f / std::sqrt(float(d))));
      }
      b.matrix(p + part + ".v.weight", g.matrix_type, {d, d});
      if (g.rigged) {
        // A zero output matrix makes the attention add nothing to the state, so the random q, k
        // and v weights above have no effect on a rigged decoder.
        b.constant(p + part + ".out.weight", g.matrix_type, {d, d}, 0.0f);
      } else {
        b.add(p + part + ".out.weight", g.matrix_type, {d, d}, b.random(d * d, 4.0f / std::sqrt(float(d))));
      }
    }
    // The move to the successor happens in block 0 alone; repeating it in a later block would step
    // through the script again before the head reads the state. A rigged geometry therefore needs
    // at least one decoder layer.
    if (g.rigged && i == 0) {
      add_rigged_ffn(b, g, p, next);
      continue;
    }
    b.vector(p + "norm_ffn.weight", d, 0.2f, 1.0f);
    b.matrix(p + "ffn.fc1.weight", g.matrix_type, {d, 2 * f});
    b.vector(p + "ffn.fc1.bias", 2 * f, 0.1f);
    // Later rigged blocks keep a random fc1 but a zero fc2, so they pass on what block 0 wrote.
    if (g.rigged) {
      b.constant(p + "ffn.fc2.weight", g.matrix_type, {f, d}, 0.0f);
      b.constant(p + "ffn.fc2.bias", GGML_TYPE_F32, {d}, 0.0f);
    } else {
      b.add(p + "ffn.fc2.weight", g.matrix_type, {f, d}, b.random(f * d, 4.0f / std::sqrt(float(f))));
      b.vector(p + "ffn.fc2.bias", d, 0.1f);
    }
  }
}

}  // namespace

TinyMoonshineStreaming make_tiny_moonshine_streaming(const Geometry& geometry) {
  TinyMoonshineStreaming model;
  model.geometry = geometry;
  const Geometry& g = model.geometry;
  model.vocab = {"<unk>", "<s>", "</s>", "<pad>", "\xE2\x96\x81he", "llo", "\xE2\x96\x81world", "\xE2\x96\x81", "b"};
  // Filler names carry their id: nine named pieces and the default size of 16 give t9 to t15. For
  // a smaller vocabulary the resize below drops named pieces from the end.
  while (static_cast<std::int32_t>(model.vocab.size()) < g.vocab_size) {
    model.vocab.push_back("\xE2\x96\x81t" + std::to_string(model.vocab.size()));
  }
  model.vocab.resize(static_cast<std::size_t>(g.vocab_size));
  // The GGUF types are 1 for normal, 2 for unknown and 3 for control. The four reserved ids are
  // indexed directly, so vocab_size must be at least 4.
  model.token_types.assign(model.vocab.size(), 1);
  model.token_types[Vocab::unk] = 2;
  for (const std::int32_t control : {Vocab::start, Vocab::eos, Vocab::pad}) model.token_types[control] = 3;
  Builder b(model, g.seed);
  add_encoder(b, g);
  add_decoder(b, g);
  return model;
}

// Reads sizes from the model's stored geometry, so a geometry changed after the tensors were built
// would describe other shapes. dec_heads must not be zero, since the decoder's head_dim is the
// quotient of width and heads. The start token serves both as the bos id and as the decoder start
// id.
GgufKeys moonshine_streaming_gguf_keys(const TinyMoonshineStreaming& model, const std::string& variant) {
  const Geometry& g = model.geometry;
  auto u = [](std::int32_t v) { return static_cast<std::uint32_t>(v); };
  const std::string k = "stt.moonshine_streaming.";
  GgufKeys keys;
  keys.set("general.architecture", std::string("moonshine_streaming"));
  if (!variant.empty()) keys.set("stt.variant", variant);
  keys.set(k + "encoder.n_layers", u(g.enc_layers))
      .set(k + "encoder.d_model", u(g.enc_d_model))
      .set(k + "encoder.n_heads", u(g.enc_heads))
      .set(k + "encoder.head_dim", u(g.enc_head_dim))
      .set(k + "encoder.ffn_dim", u(g.enc_ffn))
      .set(k + "encoder.activation", std::string("gelu"))
      .set(k + "encoder.frame_ms", 5.0f)
      .set(k + "encoder.frame_len", u(g.frame_len))
      .set(k + "encoder.sliding_windows",
           std::vector<std::uint32_t>(g.sliding_windows.begin(), g.sliding_windows.end()))
      .set(k + "decoder.n_layers", u(g.dec_layers))
      .set(k + "decoder.d_model", u(g.dec_d_model))
      .set(k + "decoder.n_heads", u(g.dec_heads))
      .set(k + "decoder.head_dim", u(g.dec_d_model / g.dec_heads))
      .set(k + "decoder.ffn_dim", u(g.dec_ffn))
      .set(k + "decoder.activation", std::string("silu"))
      .set(k + "decoder.vocab_size", u(g.vocab_size))
      .set(k + "decoder.max_position_embeddings", u(g.max_positions))
      .set(k + "bos_token_id", u(Vocab::start))
      .set(k + "eos_token_id", u(Vocab::eos))
      .set(k + "pad_token_id", u(Vocab::pad))
      .set(k + "decoder_start_token_id", u(Vocab::start))
      .set(k + "partial_rotary_factor", g.rotary_factor)
      .set(k + "rope_theta", 10000.0f)
      .set(k + "pad_head_dim_to_multiple_of", u(g.pad_head_to))
      .set(k + "adapter_has_proj", g.adapter_has_proj)
      .set("stt.frontend.type", std::string("raw"))
      .set("stt.frontend.sample_rate", u(16000))
      .set("tokenizer.ggml.model", std::string("unigram"))
      .set("tokenizer.ggml.tokens", model.vocab)
      .set("tokenizer.ggml.token_type", model.token_types)
      .set("tokenizer.ggml.unknown_token_id", u(Vocab::unk));
  return keys;
}

// Returns the result of write_gguf; keys and tensors are passed on without being compared to each
// other.
bool write_moonshine_streaming(const std::string& path, const TinyMoonshineStreaming& model, const GgufKeys& keys) {
  return test_whisper::write_gguf(path, keys, model.tensors);
}

Geometry full_sized_geometry(ggml_type matrix_type) {
  Geometry g;
  g.enc_d_model = 512;
  g.enc_heads = 8;
  g.enc_head_dim = 64;
  g.enc_layers = 12;
  g.enc_ffn = 2048;
  g.frame_len = 80;
  // The default list describes two layers and must go before the new pairs are appended. The loop
  // also relies on enc_layers being set above; it leaves 24 entries, starting 16, 4, 16, 4, 16, 1.
  g.sliding_windows.clear();
  for (int i = 0; i < g.enc_layers; ++i) {
    g.sliding_windows.push_back(16);
    g.sliding_windows.push_back(i < 2 ? 4 : 1);
  }
  g.dec_d_model = 512;
  g.dec_heads = 8;
  g.dec_layers = 12;
  g.dec_ffn = 2048;
  // Far above the decoder width of 512, so setting rigged on this geometry makes successors throw.
  g.vocab_size = 32768;
  g.max_positions = 4096;
  g.matrix_type = matrix_type;
  g.conv_type = GGML_TYPE_F16;
  return g;
}

}  // namespace test_moonshine_streaming
