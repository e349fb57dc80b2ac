/*
 * Builds a speech model in memory, tensors, tokenizer and GGUF keys, and writes it to a file.
 * make_tiny_granite_nar stores the geometry and the tokenizer in the model first, because the
 * functions that add tensors read sizes and token ids from them. Those functions then append
 * encoder heads, encoder layers, projector and decoder through one Builder, whose running seed
 * ties a tensor's random values to its place in that order. granite_nar_gguf_keys reads the same
 * geometry, so keys and shapes follow one source.
 */
#include "testing/granite_nar_models/tiny_granite_nar.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <stdexcept>

namespace test_granite_nar {
namespace {

using test_whisper::random_values;
using test_whisper::set_tensor;

std::int64_t count(const std::vector<std::int64_t>& ne) {
  std::int64_t n = 1;
  for (const std::int64_t d : ne) n *= d;
  return n;
}

// The type a matrix is stored in: the requested one when its rows are whole blocks of it.
ggml_type storable(ggml_type type, std::int64_t row) { return row % ggml_blck_size(type) == 0 ? type : GGML_TYPE_F16; }

class Builder {
 public:
  Builder(TinyGraniteNar& model, std::uint32_t seed) : model_(model), seed_(seed) {}

  void add(const std::string& name, ggml_type type, std::vector<std::int64_t> ne, const std::vector<float>& values) {
    Tensor tensor;
    tensor.name = name;
    set_tensor(tensor, type, std::move(ne), values);
    // Swapping with an empty vector gives the memory back, which clear() need not do. At full size
    // the floats of a single 2048 x 8192 matrix take 64 MiB.
    if (!model_.geometry.keep_values) std::vector<float>().swap(tensor.values);
    model_.tensors.push_back(std::move(tensor));
  }
  std::vector<float> random(std::int64_t n, float scale, float offset = 0.0f) {
    // The seed moves on before each draw, so two tensors of the same shape differ: from seed 1 the
    // first draw uses 2 * 7919 = 15838 and the second 3 * 7919 = 23757. One draw more or less
    // changes the values of the tensors drawn after it.
    std::vector<float> v = random_values(static_cast<std::size_t>(n), ++seed_ * 7919u, scale);
    for (float& x : v) x += offset;
    return v;
  }
  // A projection whose values keep activations of order one.
  void matrix(const std::string& name, ggml_type type, std::vector<std::int64_t> ne) {
    // ne[0] is the row length, the input width in ggml's order. A sum of n random products grows
    // with the square root of n, which the divisor cancels; 16 inputs give a scale of 0.375.
    const float scale = 1.5f / std::sqrt(static_cast<float>(ne[0]));
    add(name, storable(type, ne[0]), ne, random(count(ne), scale));
  }
  void vector(const std::string& name, std::int64_t n, float scale, float offset = 0.0f) {
    add(name, GGML_TYPE_F32, {n}, random(n, scale, offset));
  }

 private:
  TinyGraniteNar& model_;
  std::uint32_t seed_;
};

// Adds the input projection and the heads. A rigged head has zero weights, so its output is its
// bias whatever the frame holds.
void add_heads(Builder& b, const TinyGraniteNar& m) {
  const Geometry& g = m.geometry;
  const std::int64_t H = g.enc_hidden;
  const std::int64_t O = g.ctc_classes;
  b.matrix("enc.input_linear.weight", g.matrix_type, {2 * std::int64_t{g.n_mels}, H});
  b.vector("enc.input_linear.bias", H, 0.1f);
  if (g.hearing == Hearing::random) {
    b.matrix("enc.ctc_proj.weight", g.matrix_type, {H, O});
    b.vector("enc.ctc_proj.bias", O, 0.1f);
  } else {
    // The blank's probability is about 0 (speech) or 1 (silence) on every frame.
    b.add("enc.ctc_proj.weight", storable(g.matrix_type, H), {H, O}, std::vector<float>(H * O, 0.0f));
    std::vector<float> bias(static_cast<std::size_t>(O), 0.0f);
    // Class 0 is the blank. With ten classes and the other logits at 0, softmax gives it 1 / (1 +
    // 9e^-40), about 1, for a bias of 40, and about e^-40 / 9, next to 0, for -40.
    bias[0] = g.hearing == Hearing::speech ? -40.0f : 40.0f;
    b.add("enc.ctc_proj.bias", GGML_TYPE_F32, {O}, bias);
  }
  b.matrix("enc.ctc_bypass.weight", g.matrix_type, {O, H});
  b.vector("enc.ctc_bypass.bias", H, 0.1f);
  // Without the head there are no BPE tensors, and granite_nar_gguf_keys writes a bpe_output_dim
  // of 0 to match.
  if (!g.bpe_head) return;
  const std::int64_t V = m.bpe_classes();
  if (g.bpe_rig.empty()) {
    b.matrix("enc.ctc_bpe.weight", g.matrix_type, {H, V});
    b.vector("enc.ctc_bpe.bias", V, 0.1f);
    return;
  }
  const std::int32_t token = m.id(g.bpe_rig);
  if (token < 0) throw std::invalid_argument("BPE rig token not in the vocabulary: " + g.bpe_rig);
  b.add("enc.ctc_bpe.weight", storable(g.matrix_type, H), {H, V}, std::vector<float>(H * V, 0.0f));
  std::vector<float> bias(static_cast<std::size_t>(V), 0.0f);
  // When the blank is class 0 the tokens move up by one: token 5 is raised at class 6, and the
  // last token still fits because bpe_classes() counts one class more. The other logits stay 0, so
  // 10 wins.
  bias[static_cast<std::size_t>(g.bpe_blank == 0 ? token + 1 : token)] = 10.0f;
  b.add("enc.ctc_bpe.bias", GGML_TYPE_F32, {V}, bias);
}

// Adds, for each block, a first feed-forward, attention, convolution, a second feed-forward and a
// closing norm.
void add_encoder_layers(Builder& b, const Geometry& g) {
  const std::int64_t H = g.enc_hidden;
  const std::int64_t hd = g.enc_head_dim;
  const std::int64_t A = std::int64_t{g.enc_heads} * hd;
  const std::int64_t F = std::int64_t{g.ff_mult} * H;
  const std::int64_t I = std::int64_t{g.conv_expansion} * H;
  // One row for each relative distance from -max_pos_emb to max_pos_emb, zero included: 6 gives
  // 13.
  const std::int64_t R = 2 * std::int64_t{g.max_pos_emb} + 1;
  for (int i = 0; i < g.enc_layers; ++i) {
    const std::string p = "enc.blocks." + std::to_string(i) + ".";
    b.vector(p + "norm_ff1.weight", H, 0.2f, 1.0f);
    b.vector(p + "norm_ff1.bias", H, 0.1f);
    b.matrix(p + "ff1_up.weight", g.matrix_type, {H, F});
    b.vector(p + "ff1_up.bias", F, 0.1f);
    b.matrix(p + "ff1_down.weight", g.matrix_type, {F, H});
    b.vector(p + "ff1_down.bias", H, 0.1f);
    b.vector(p + "norm_attn.weight", H, 0.2f, 1.0f);
    b.vector(p + "norm_attn.bias", H, 0.1f);
    b.matrix(p + "attn_q.weight", g.matrix_type, {H, A});
    // Keys and values share one matrix, hence twice the rows that the queries need.
    b.matrix(p + "attn_kv.weight", g.matrix_type, {H, 2 * A});
    b.matrix(p + "attn_out.weight", g.matrix_type, {A, H});
    b.vector(p + "attn_out.bias", H, 0.1f);
    b.add(p + "attn_rel_pos_emb.weight", storable(g.matrix_type, hd), {hd, R}, b.random(hd * R, 0.5f));
    b.vector(p + "norm_conv.weight", H, 0.2f, 1.0f);
    b.vector(p + "norm_conv.bias", H, 0.1f);
    b.add(p + "conv_pointwise1.weight", g.conv_type, {1, H, 2 * I},
          b.random(H * 2 * I, 1.5f / std::sqrt(static_cast<float>(H))));
    b.vector(p + "conv_pointwise1.bias", 2 * I, 0.1f);
    b.add(p + "conv_depthwise.weight", g.conv_type, {g.conv_kernel, 1, I},
          b.random(g.conv_kernel * I, 1.0f / std::sqrt(static_cast<float>(g.conv_kernel))));
    b.vector(p + "conv_bn.weight", I, 0.2f, 1.0f);
    b.vector(p + "conv_bn.bias", I, 0.1f);
    b.vector(p + "conv_bn.running_mean", I, 0.1f);
    b.vector(p + "conv_bn.running_var", I, 0.2f, 1.0f);
    b.add(p + "conv_pointwise2.weight", g.conv_type, {1, I, H},
          b.random(I * H, 1.5f / std::sqrt(static_cast<float>(I))));
    b.vector(p + "conv_pointwise2.bias", H, 0.1f);
    b.vector(p + "norm_ff2.weight", H, 0.2f, 1.0f);
    b.vector(p + "norm_ff2.bias", H, 0.1f);
    b.matrix(p + "ff2_up.weight", g.matrix_type, {H, F});
    b.vector(p + "ff2_up.bias", F, 0.1f);
    b.matrix(p + "ff2_down.weight", g.matrix_type, {F, H});
    b.vector(p + "ff2_down.bias", H, 0.1f);
    b.vector(p + "norm_post.weight", H, 0.2f, 1.0f);
    b.vector(p + "norm_post.bias", H, 0.1f);
  }
}

void add_projector(Builder& b, const Geometry& g) {
  const std::int64_t P = g.prj_hidden;
  const std::int64_t E = g.enc_hidden;
  const auto N = static_cast<std::int64_t>(g.layer_indices.size());
  const std::int64_t MF = P * g.prj_mlp_ratio;
  // Queries per window, 6 / 2 = 3 by default. A downsample below 1 counts as 1 here, so a test's
  // odd geometry does not divide by zero.
  const std::int64_t Q = g.block / std::max(g.downsample, 1);
  // The projection reads the chosen encoder layers side by side, so its rows are E * N long: 16 *
  // 2 = 32 by default.
  b.matrix("prj.layer_projector.weight", g.matrix_type, {E * N, P});
  b.vector("prj.layer_projector.bias", P, 0.1f);
  b.vector("prj.out_norm.weight", P, 0.2f, 1.0f);
  b.vector("prj.out_norm.bias", P, 0.1f);
  b.matrix("prj.out_linear.weight", g.matrix_type, {P, g.hidden});
  b.vector("prj.out_linear.bias", g.hidden, 0.1f);
  b.add("prj.query", storable(g.table_type, P), {P, Q, 1}, b.random(P * Q, 1.0f));
  b.add("prj.window_positions", storable(g.table_type, P), {P, g.block, 1}, b.random(P * g.block, 0.5f));
  for (std::int64_t j = 0; j < N; ++j) {
    const std::string p = "prj.layer_norms." + std::to_string(j) + ".";
    b.vector(p + "weight", E, 0.2f, 1.0f);
    b.vector(p + "bias", E, 0.1f);
  }
  for (int i = 0; i < g.prj_layers; ++i) {
    const std::string p = "prj.blocks." + std::to_string(i) + ".";
    b.vector(p + "norm_attn.weight", P, 0.2f, 1.0f);
    b.vector(p + "norm_attn.bias", P, 0.1f);
    for (const char* part : {"q", "k", "v", "o"}) {
      b.matrix(p + "cross_attn_" + part + ".weight", g.matrix_type, {P, P});
      b.vector(p + "cross_attn_" + part + ".bias", P, 0.1f);
    }
    b.vector(p + "norm_ffn.weight", P, 0.2f, 1.0f);
    b.vector(p + "norm_ffn.bias", P, 0.1f);
    b.matrix(p + "ffn_fc1.weight", g.matrix_type, {P, MF});
    b.vector(p + "ffn_fc1.bias", MF, 0.1f);
    b.matrix(p + "ffn_fc2.weight", g.matrix_type, {MF, P});
    b.vector(p + "ffn_fc2.bias", P, 0.1f);
  }
}

// Gives each token named in the rig its own axis, in order of first appearance; emplace leaves a
// token already seen where it was. hello_world_rig() yields 0 for " hello", 1 for " world" and 2
// for the end of text.
std::map<std::int32_t, std::int32_t> rig_axes(const TinyGraniteNar& m) {
  std::map<std::int32_t, std::int32_t> axes;
  for (const auto& [from, to] : m.geometry.rig) {
    for (const std::string& text : {from, to}) {
      const std::int32_t id = m.id(text);
      if (id < 0) throw std::invalid_argument("rigged token not in the vocabulary: " + text);
      axes.emplace(id, static_cast<std::int32_t>(axes.size()));
    }
  }
  // Each token takes a whole axis of the width, and the rigged feed-forward copies all `hidden`
  // axes into units of their own, so it needs at least that many units.
  if (static_cast<std::int32_t>(axes.size()) > m.geometry.hidden || m.geometry.intermediate < m.geometry.hidden) {
    throw std::invalid_argument("rig needs at most `hidden` tokens and intermediate >= hidden");
  }
  return axes;
}

void add_decoder(Builder& b, TinyGraniteNar& m) {
  // A copy, so that decoder_type can replace matrix_type within this function while the model's
  // own geometry stays as given.
  Geometry g = m.geometry;
  if (g.decoder_type != GGML_TYPE_COUNT) g.matrix_type = g.decoder_type;
  const std::int64_t D = g.hidden;
  const std::int64_t FF = g.intermediate;
  const auto V = static_cast<std::int64_t>(m.tokenizer.tokens.size());
  const bool rigged = !g.rig.empty();
  const std::map<std::int32_t, std::int32_t> axes = rigged ? rig_axes(m) : std::map<std::int32_t, std::int32_t>{};
  std::vector<float> embedding = b.random(D * V, rigged ? 0.05f : 1.0f);
  for (const auto& [id, axis] : axes) {
    std::fill_n(embedding.begin() + id * D, D, 0.0f);
    // The D values of a token lie next to each other, so with D = 16 token 3 on axis 1 is set at
    // index 49. No output head is added: the keys declare tied embeddings, so this row also scores
    // the token.
    embedding[static_cast<std::size_t>(id * D + axis)] = 4.0f;
  }
  b.add("dec.token_embd.weight", storable(g.embedding_type, D), {D, V}, embedding);
  const std::int64_t qw = std::int64_t{g.dec_heads} * g.head_dim;
  const std::int64_t kvw = std::int64_t{g.kv_heads} * g.head_dim;
  for (int i = 0; i < g.dec_layers; ++i) {
    const std::string p = "dec.blocks." + std::to_string(i) + ".";
    // Scale 0 with offset 1 leaves exact ones, so the norm rescales a rigged token's vector
    // without changing its direction.
    b.vector(p + "norm_attn.weight", D, rigged ? 0.0f : 0.2f, 1.0f);
    b.vector(p + "norm_ffn.weight", D, rigged ? 0.0f : 0.2f, 1.0f);
    b.matrix(p + "attn.q.weight", g.matrix_type, {D, qw});
    b.matrix(p + "attn.k.weight", g.matrix_type, {D, kvw});
    b.matrix(p + "attn.v.weight", g.matrix_type, {D, kvw});
    if (!rigged) {
      b.matrix(p + "attn.o.weight", g.matrix_type, {qw, D});
      b.matrix(p + "ffn.gate.weight", g.matrix_type, {D, FF});
      b.matrix(p + "ffn.up.weight", g.matrix_type, {D, FF});
      b.matrix(p + "ffn.down.weight", g.matrix_type, {FF, D});
      continue;
    }
    b.add(p + "attn.o.weight", storable(g.matrix_type, qw), {qw, D}, std::vector<float>(qw * D, 0.0f));
    std::vector<float> gate(static_cast<std::size_t>(D * FF), 0.0f), up(gate.size(), 0.0f);
    std::vector<float> down(static_cast<std::size_t>(FF * D), 0.0f);
    // Unit a of the feed-forward reads axis a alone, through both the gate and the up projection;
    // units past D stay at zero.
    for (std::int64_t a = 0; a < D; ++a) {
      gate[static_cast<std::size_t>(a * D + a)] = 2.0f;
      up[static_cast<std::size_t>(a * D + a)] = 1.0f;
    }
    // Only the first layer swaps tokens. In a later one a chain of pairs would be followed a
    // second time, so there the down projection stays zero.
    if (i == 0) {
      for (const auto& [from, to] : g.rig) {
        const std::int64_t a = axes.at(m.id(from));
        const std::int64_t c = axes.at(m.id(to));
        // At width 16 the RMS norm turns a one-axis vector into 4 on that axis, so its unit gives
        // about silu(8) * 4 = 32. That adds 8 to the successor and takes 4 from the token itself,
        // or 6.4 and 3.2 after the residual multiplier of 0.8. The embedding began at 4 * 1.5 = 6,
        // which leaves 2.8 against 6.4: the successor wins. When a token is its own successor both
        // lines hit one cell, and their sum of 0.125 strengthens it.
        down[static_cast<std::size_t>(c * FF + a)] += 0.25f;
        down[static_cast<std::size_t>(a * FF + a)] -= 0.125f;
      }
    }
    const ggml_type type = storable(g.matrix_type, D);
    b.add(p + "ffn.gate.weight", type, {D, FF}, gate);
    b.add(p + "ffn.up.weight", type, {D, FF}, up);
    b.add(p + "ffn.down.weight", storable(g.matrix_type, FF), {FF, D}, down);
  }
  b.vector("dec.output_norm.weight", D, rigged ? 0.0f : 0.2f, 1.0f);
}

}  // namespace

std::int32_t TinyGraniteNar::bpe_classes() const {
  return static_cast<std::int32_t>(tokenizer.tokens.size()) + (geometry.bpe_blank == 0 ? 1 : 0);
}

test_whisper::ChatTokenizer tiny_tokenizer(std::int32_t vocab_size) {
  test_whisper::ChatTokenizerSpec wanted;
  wanted.words = {" hello", " world"};
  wanted.eos = kEndOfText;
  wanted.vocab_size = vocab_size;
  return test_whisper::make_chat_tokenizer(wanted);
}

TinyGraniteNar make_tiny_granite_nar(const Geometry& geometry) {
  TinyGraniteNar m;
  m.geometry = geometry;
  m.tokenizer = tiny_tokenizer(geometry.vocab_size);
  Builder b(m, geometry.seed);
  add_heads(b, m);
  add_encoder_layers(b, geometry);
  add_projector(b, geometry);
  add_decoder(b, m);
  return m;
}

GgufKeys granite_nar_gguf_keys(const TinyGraniteNar& m, const std::string& variant) {
  const Geometry& g = m.geometry;
  const auto u = [](std::int64_t v) { return static_cast<std::uint32_t>(v); };
  const std::string e = "stt.granite_nar.encoder.";
  const std::string p = "stt.granite_nar.projector.";
  const std::string d = "stt.granite_nar.text.";
  GgufKeys keys;
  keys.set("general.architecture", std::string("granite_speech_nar"));
  if (!variant.empty()) keys.set("stt.variant", variant);
  keys.set(e + "n_layers", u(g.enc_layers))
      .set(e + "hidden", u(g.enc_hidden))
      .set(e + "n_heads", u(g.enc_heads))
      .set(e + "head_dim", u(g.enc_head_dim))
      .set(e + "input_dim", u(2 * std::int64_t{g.n_mels}))
      .set(e + "output_dim", u(g.ctc_classes))
      .set(e + "bpe_output_dim", u(g.bpe_head ? m.bpe_classes() : 0))
      .set(e + "bpe_pool_window", u(g.bpe_pool_window))
      .set(e + "bpe_blank_id", u(g.bpe_blank))
      .set(e + "self_cond_layer", u(g.enc_layers / 2))
      .set(e + "feedforward_mult", u(g.ff_mult))
      .set(e + "conv_kernel_size", u(g.conv_kernel))
      .set(e + "conv_expansion", u(g.conv_expansion))
      .set(e + "max_pos_emb", u(g.max_pos_emb))
      .set(e + "context_size", u(g.context_size))
      .set(e + "layer_indices", g.layer_indices);
  keys.set(p + "n_layers", u(g.prj_layers))
      .set(p + "hidden", u(g.prj_hidden))
      .set(p + "mlp_ratio", u(g.prj_mlp_ratio))
      .set(p + "n_heads", u(g.prj_heads))
      .set(p + "encoder_dim", u(g.enc_hidden))
      .set(p + "num_encoder_layers", u(static_cast<std::int64_t>(g.layer_indices.size())))
      .set(p + "block_size", u(g.block))
      .set(p + "downsample_rate", u(g.downsample))
      .set(p + "llm_dim", u(g.hidden))
      .set(p + "layernorm_eps", 1e-6f)
      .set(p + "attn_bias", true)
      .set(p + "mlp_bias", true)
      .set("stt.granite_nar.scale_projected_embeddings", true);
  // Beginning, end and padding share the end-of-text id. vocab_size comes from the tokenizer that
  // also sized dec.token_embd.weight, not from geometry.vocab_size, which may be 0.
  keys.set(d + "n_layers", u(g.dec_layers))
      .set(d + "hidden", u(g.hidden))
      .set(d + "intermediate", u(g.intermediate))
      .set(d + "n_heads", u(g.dec_heads))
      .set(d + "n_kv_heads", u(g.kv_heads))
      .set(d + "head_dim", u(g.head_dim))
      .set(d + "hidden_act", std::string("silu"))
      .set(d + "rms_norm_eps", 1e-5f)
      .set(d + "rope_theta", g.rope_theta)
      .set(d + "max_position_embeddings", u(g.max_positions))
      .set(d + "tie_word_embeddings", true)
      .set(d + "vocab_size", u(static_cast<std::int64_t>(m.tokenizer.tokens.size())))
      .set(d + "embedding_multiplier", g.embedding_multiplier)
      .set(d + "logits_scaling", g.logits_scaling)
      .set(d + "attention_multiplier", g.attention_multiplier)
      .set(d + "residual_multiplier", g.residual_multiplier)
      .set(d + "bos_id", u(m.tokenizer.eos_id))
      .set(d + "eos_id", u(m.tokenizer.eos_id))
      .set(d + "pad_id", u(m.tokenizer.eos_id));
  keys.set("stt.frontend.type", std::string("mel"))
      .set("stt.frontend.sample_rate", u(16000))
      .set("stt.frontend.num_mels", u(g.n_mels))
      .set("stt.frontend.n_fft", u(g.n_fft))
      .set("stt.frontend.win_length", u(g.n_fft))
      .set("stt.frontend.hop_length", u(g.hop))
      .set("stt.frontend.window", std::string("hann_periodic"))
      .set("stt.frontend.normalize", std::string("per_utterance"))
      .set("stt.granite_nar.ctc_chars", std::vector<std::string>{"_", "a", "b", "c"});
  test_whisper::set_tokenizer_keys(keys, m.tokenizer);
  return keys;
}

bool write_granite_nar(const std::string& path, const TinyGraniteNar& model, const GgufKeys& keys) {
  return test_whisper::write_gguf(path, keys, model.tensors);
}

std::string piece(const std::string& word) { return test_whisper::byte_level(word); }

Geometry hello_world_rig() {
  Geometry g;
  g.hearing = Hearing::speech;
  g.bpe_rig = piece(" hello");
  // End of text maps to itself, so a slot that holds it keeps it. " world" starts no pair, so its
  // column in the down projection is zero and the token stays as it is.
  g.rig = {{piece(" hello"), piece(" world")}, {kEndOfText, kEndOfText}};
  return g;
}

Geometry full_sized_geometry(ggml_type matrix_type, ggml_type decoder_type) {
  Geometry g;
  g.n_mels = 80;
  g.enc_layers = 16;
  g.enc_hidden = 1024;
  g.enc_heads = 8;
  g.enc_head_dim = 128;
  g.ff_mult = 4;
  g.conv_kernel = 15;
  g.conv_expansion = 2;
  g.max_pos_emb = 512;
  g.context_size = 200;
  g.ctc_classes = 348;
  g.bpe_pool_window = 4;
  g.layer_indices = {4, 8, 12, -1};
  g.prj_layers = 2;
  g.prj_hidden = 1024;
  g.prj_mlp_ratio = 4;
  g.prj_heads = 16;
  g.block = 15;
  g.downsample = 5;
  g.dec_layers = 40;
  g.hidden = 2048;
  g.intermediate = 8192;
  g.dec_heads = 32;
  g.kv_heads = 8;
  g.head_dim = 64;
  g.max_positions = 4096;
  g.matrix_type = matrix_type;
  g.conv_type = GGML_TYPE_F16;
  g.table_type = GGML_TYPE_F16;
  // Rows of 2048 values are whole Q8_0 blocks of 32, so the default type is kept and storable()
  // does not fall back to F16.
  g.embedding_type = decoder_type;
  g.decoder_type = decoder_type;
  g.keep_values = false;
  g.vocab_size = 49160;
  return g;
}

}  // namespace test_granite_nar
