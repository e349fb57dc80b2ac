/*
 * Builds a complete granite model in memory, with a speech encoder, a projector and a text
 * decoder, and writes it as a GGUF file. make_tiny_granite sets the geometry and tokenizer first,
 * because the Builder and the decoder step read them back from the model. One Builder then serves
 * all three parts, stepping its seed for each random draw, so call order fixes the weights. With a
 * rig, the decoder weights become a lookup from the last token to the next, and the rig functions
 * supply ready chains for it. The keys are derived afterwards from the finished model.
 */
#include "testing/granite_models/tiny_granite.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <stdexcept>

namespace test_granite {
namespace {

using test_whisper::random_values;
using test_whisper::set_tensor;

std::int64_t count(const std::vector<std::int64_t>& ne) {
  std::int64_t n = 1;
  for (const std::int64_t d : ne) n *= d;
  return n;
}

// The type a matrix is stored in: the requested one when its rows are whole blocks of it.
ggml_type storable(ggml_type type, std::int64_t row) {
  // A 16-wide row cannot hold a 32-value Q8_0 block, so it becomes F16, while a 64-wide row keeps
  // Q8_0. F32 has blocks of one and passes unchanged.
  const std::int64_t block = ggml_blck_size(type);
  return row % block == 0 ? type : GGML_TYPE_F16;
}

class Builder {
 public:
  Builder(TinyGranite& model, std::uint32_t seed) : model_(model), seed_(seed) {}

  void add(const std::string& name, ggml_type type, std::vector<std::int64_t> ne, const std::vector<float>& values) {
    Tensor tensor;
    tensor.name = name;
    set_tensor(tensor, type, std::move(ne), values);
    // Swapping with an empty vector frees the memory, which clear() would keep reserved, so a
    // large model does not hold all its floats at once.
    if (!model_.geometry.keep_values) std::vector<float>().swap(tensor.values);
    model_.tensors.push_back(std::move(tensor));
  }
  std::vector<float> random(std::int64_t n, float scale, float offset = 0.0f) {
    std::vector<float> v = random_values(static_cast<std::size_t>(n), ++seed_ * 7919u, scale);
    for (float& x : v) x += offset;
    return v;
  }
  // A projection whose values keep activations of order one.
  void matrix(const std::string& name, ggml_type type, std::vector<std::int64_t> ne) {
    // ne[0] is the row length, which is the number of inputs in ggml's order, so 1024 inputs give
    // 1.5 / 32 = 0.047.
    const float scale = 1.5f / std::sqrt(static_cast<float>(ne[0]));
    add(name, storable(type, ne[0]), ne, random(count(ne), scale));
  }
  void vector(const std::string& name, std::int64_t n, float scale, float offset = 0.0f) {
    add(name, GGML_TYPE_F32, {n}, random(n, scale, offset));
  }

 private:
  TinyGranite& model_;
  std::uint32_t seed_;
};

void add_encoder(Builder& b, const Geometry& g) {
  const std::int64_t H = g.enc_hidden;
  const std::int64_t hd = g.enc_hidden / g.enc_heads;
  const std::int64_t F = std::int64_t{g.ff_mult} * H;
  const std::int64_t I = std::int64_t{g.conv_expansion} * H;
  // One row for each distance from -max_pos_emb to max_pos_emb, so 512 gives 1025.
  const std::int64_t R = 2 * std::int64_t{g.max_pos_emb} + 1;
  const std::int64_t O = g.ctc_classes;
  b.matrix("enc.input_linear.weight", g.matrix_type, {2 * std::int64_t{g.n_mels}, H});
  b.vector("enc.input_linear.bias", H, 0.1f);
  // ctc_proj maps H to O and ctc_bypass maps O back to H, so the two shapes must mirror each
  // other.
  b.matrix("enc.ctc_proj.weight", g.matrix_type, {H, O});
  b.vector("enc.ctc_proj.bias", O, 0.1f);
  b.matrix("enc.ctc_bypass.weight", g.matrix_type, {O, H});
  b.vector("enc.ctc_bypass.bias", H, 0.1f);
  for (int i = 0; i < g.enc_layers; ++i) {
    const std::string p = "enc.blocks." + std::to_string(i) + ".";
    b.vector(p + "norm_ff1.weight", H, 0.2f, 1.0f);
    b.vector(p + "norm_ff1.bias", H, 0.1f);
    b.matrix(p + "ff1.up.weight", g.matrix_type, {H, F});
    b.vector(p + "ff1.up.bias", F, 0.1f);
    b.matrix(p + "ff1.down.weight", g.matrix_type, {F, H});
    b.vector(p + "ff1.down.bias", H, 0.1f);
    b.vector(p + "norm_attn.weight", H, 0.2f, 1.0f);
    b.vector(p + "norm_attn.bias", H, 0.1f);
    b.matrix(p + "attn.q.weight", g.matrix_type, {H, H});
    // Keys and values share one matrix, hence twice the width of q.
    b.matrix(p + "attn.kv.weight", g.matrix_type, {H, 2 * H});
    b.matrix(p + "attn.out.weight", g.matrix_type, {H, H});
    b.vector(p + "attn.out.bias", H, 0.1f);
    // The rows are one head wide, so the block test uses hd, not H: 1024 / 8 = 128 falls back to
    // F16 for a type with 256-value blocks even where the H-wide matrices do not.
    b.add(p + "attn.rel_pos_emb.weight", storable(g.matrix_type, hd), {hd, R}, b.random(hd * R, 0.5f));
    b.vector(p + "norm_conv.weight", H, 0.2f, 1.0f);
    b.vector(p + "norm_conv.bias", H, 0.1f);
    b.add(p + "conv.pointwise1.weight", g.conv_type, {1, H, 2 * I},
          b.random(H * 2 * I, 1.5f / std::sqrt(static_cast<float>(H))));
    b.vector(p + "conv.pointwise1.bias", 2 * I, 0.1f);
    b.add(p + "conv.depthwise.weight", g.conv_type, {g.conv_kernel, 1, I},
          b.random(g.conv_kernel * I, 1.0f / std::sqrt(static_cast<float>(g.conv_kernel))));
    b.vector(p + "conv.bn.weight", I, 0.2f, 1.0f);
    b.vector(p + "conv.bn.bias", I, 0.1f);
    b.vector(p + "conv.bn.running_mean", I, 0.1f);
    // Centred on 1 with a spread of 0.2, so the variance stays positive under the square root.
    b.vector(p + "conv.bn.running_var", I, 0.2f, 1.0f);
    b.add(p + "conv.pointwise2.weight", g.conv_type, {1, I, H},
          b.random(I * H, 1.5f / std::sqrt(static_cast<float>(I))));
    b.vector(p + "conv.pointwise2.bias", H, 0.1f);
    b.vector(p + "norm_ff2.weight", H, 0.2f, 1.0f);
    b.vector(p + "norm_ff2.bias", H, 0.1f);
    b.matrix(p + "ff2.up.weight", g.matrix_type, {H, F});
    b.vector(p + "ff2.up.bias", F, 0.1f);
    b.matrix(p + "ff2.down.weight", g.matrix_type, {F, H});
    b.vector(p + "ff2.down.bias", H, 0.1f);
    b.vector(p + "norm_post.weight", H, 0.2f, 1.0f);
    b.vector(p + "norm_post.bias", H, 0.1f);
  }
}

void add_projector(Builder& b, const Geometry& g) {
  const std::int64_t P = g.prj_hidden;
  const std::int64_t PF = g.prj_intermediate;
  // Cross-attention reads the encoder output joined with one more width for each entry of
  // cat_hidden_layers, so 1024 with two entries gives 3072. encoder_hidden_size in the keys
  // repeats this formula and must change with it.
  const std::int64_t E = std::int64_t{g.enc_hidden} * (1 + static_cast<std::int64_t>(g.cat_hidden_layers.size()));
  // The query count is fixed at 3, which agrees with window / downsample in the full-sized
  // geometry, 15 / 5.
  b.add("proj.query", storable(g.matrix_type, P), {P, 3, 1}, b.random(P * 3, 1.0f));
  b.matrix("proj.linear.weight", g.matrix_type, {P, g.hidden});
  b.vector("proj.linear.bias", g.hidden, 0.1f);
  b.vector("proj.qformer.final_norm.weight", P, 0.2f, 1.0f);
  b.vector("proj.qformer.final_norm.bias", P, 0.1f);
  for (int i = 0; i < g.prj_layers; ++i) {
    const std::string p = "proj.qformer.blocks." + std::to_string(i) + ".";
    for (const char* part : {"q", "k", "v", "out"}) {
      b.matrix(p + "self_attn." + part + ".weight", g.matrix_type, {P, P});
      b.vector(p + "self_attn." + part + ".bias", P, 0.1f);
    }
    b.vector(p + "norm_self_attn.weight", P, 0.2f, 1.0f);
    b.vector(p + "norm_self_attn.bias", P, 0.1f);
    for (const char* part : {"q", "k", "v", "out"}) {
      // Converted to std::string because == on two const char* compares addresses. Keys and values
      // read encoder frames of width E, while the query and output stay at P.
      const bool from_frames = std::string(part) == "k" || std::string(part) == "v";
      b.matrix(p + "cross_attn." + part + ".weight", g.matrix_type, {from_frames ? E : P, P});
      b.vector(p + "cross_attn." + part + ".bias", P, 0.1f);
    }
    b.vector(p + "norm_cross_attn.weight", P, 0.2f, 1.0f);
    b.vector(p + "norm_cross_attn.bias", P, 0.1f);
    b.matrix(p + "ffn.up.weight", g.matrix_type, {P, PF});
    b.vector(p + "ffn.up.bias", PF, 0.1f);
    b.matrix(p + "ffn.down.weight", g.matrix_type, {PF, P});
    b.vector(p + "ffn.down.bias", P, 0.1f);
    b.vector(p + "norm_ffn.weight", P, 0.2f, 1.0f);
    b.vector(p + "norm_ffn.bias", P, 0.1f);
  }
}

// Gives each distinct rigged token its own axis of the hidden width, in order of first appearance.
// hello_rig maps kEndOfRole to 0, hello to 1, world to 2 and kEndOfText to 3.
std::map<std::int32_t, std::int32_t> rig_axes(const TinyGranite& m) {
  std::map<std::int32_t, std::int32_t> axes;
  for (const auto& [from, to] : m.geometry.rig) {
    for (const std::string& text : {from, to}) {
      const std::int32_t id = m.id(text);
      if (id < 0) throw std::invalid_argument("rigged token not in the vocabulary: " + text);
      // The size is read before the insert, and emplace ignores an id already present, so repeats
      // keep their axis and the numbers stay dense.
      axes.emplace(id, static_cast<std::int32_t>(axes.size()));
    }
  }
  // Each axis also needs one feed-forward unit of its own, hence the lower limit on intermediate.
  if (static_cast<std::int32_t>(axes.size()) > m.geometry.hidden || m.geometry.intermediate < m.geometry.hidden) {
    throw std::invalid_argument("rig needs at most `hidden` tokens and intermediate >= hidden");
  }
  return axes;
}

void add_decoder(Builder& b, TinyGranite& m) {
  // The copy keeps the type override local, so m.geometry still reports the requested types.
  // GGML_TYPE_COUNT means no separate decoder type.
  Geometry g = m.geometry;
  if (g.decoder_type != GGML_TYPE_COUNT) g.matrix_type = g.decoder_type;
  const std::int64_t D = g.hidden;
  const std::int64_t FF = g.intermediate;
  const std::int64_t V = static_cast<std::int64_t>(m.tokenizer.tokens.size());
  const bool rigged = !g.rig.empty();
  const std::map<std::int32_t, std::int32_t> axes = rigged ? rig_axes(m) : std::map<std::int32_t, std::int32_t>{};
  std::vector<float> embedding = b.random(D * V, rigged ? 0.05f : 1.0f);
  std::vector<float> head = rigged || g.tied ? embedding : b.random(D * V, 1.0f);
  for (const auto& [id, axis] : axes) {
    for (std::vector<float>* rows : {&embedding, &head}) {
      // Clears the small noise first, so a rigged row is 4 on its own axis alone and has a zero
      // dot product with the other rigged rows.
      std::fill_n(rows->begin() + id * D, D, 0.0f);
      (*rows)[static_cast<std::size_t>(id * D + axis)] = 4.0f;
    }
  }
  b.add("dec.token_embd.weight", storable(g.embedding_type, D), {D, V}, embedding);
  const std::int64_t qw = std::int64_t{g.dec_heads} * g.head_dim;
  const std::int64_t kvw = std::int64_t{g.kv_heads} * g.head_dim;
  for (int i = 0; i < g.dec_layers; ++i) {
    const std::string p = "dec.blocks." + std::to_string(i) + ".";
    // A spread of zero makes the norm weights exactly 1, which the rig's arithmetic counts on.
    b.vector(p + "norm_attn.weight", D, rigged ? 0.0f : 0.2f, 1.0f);
    b.vector(p + "norm_ffn.weight", D, rigged ? 0.0f : 0.2f, 1.0f);
    b.matrix(p + "attn.q.weight", g.matrix_type, {D, qw});
    b.matrix(p + "attn.k.weight", g.matrix_type, {D, kvw});
    b.matrix(p + "attn.v.weight", g.matrix_type, {D, kvw});
    if (rigged) {
      // With a zero output projection attention adds nothing, so neither the audio nor earlier
      // tokens can sway the next one, and q, k and v may stay random.
      b.add(p + "attn.o.weight", storable(g.matrix_type, qw), {qw, D}, std::vector<float>(qw * D, 0.0f));
      std::vector<float> gate(static_cast<std::size_t>(D * FF), 0.0f), up(gate.size(), 0.0f);
      std::vector<float> down(static_cast<std::size_t>(FF * D), 0.0f);
      for (std::int64_t a = 0; a < D; ++a) {
        gate[static_cast<std::size_t>(a * D + a)] = 2.0f;
        up[static_cast<std::size_t>(a * D + a)] = 1.0f;
      }
      // Only the first layer moves to the successor; doing so again in a later layer would skip a
      // token.
      if (i == 0) {
        for (const auto& [from, to] : g.rig) {
          const std::int64_t a = axes.at(m.id(from));
          const std::int64_t c = axes.at(m.id(to));
          // For D = 16 and multipliers of 1, the input is 4 on axis a and RMS normalisation leaves
          // it at 4. The gate gives silu(8), about 8, and up gives 4, so the unit is about 32.
          // Axis c gains 0.25 * 32 = 8 and axis a loses 0.125 * 32 = 4, its whole value.
          // Accumulating the terms lets a token followed by itself keep a net +0.125.
          down[static_cast<std::size_t>(c * FF + a)] += 0.25f;
          down[static_cast<std::size_t>(a * FF + a)] -= 0.125f;
        }
      }
      const ggml_type type = storable(g.matrix_type, D);
      b.add(p + "ffn.gate.weight", type, {D, FF}, gate);
      b.add(p + "ffn.up.weight", type, {D, FF}, up);
      b.add(p + "ffn.down.weight", storable(g.matrix_type, FF), {FF, D}, down);
      continue;
    }
    b.matrix(p + "attn.o.weight", g.matrix_type, {qw, D});
    b.matrix(p + "ffn.gate.weight", g.matrix_type, {D, FF});
    b.matrix(p + "ffn.up.weight", g.matrix_type, {D, FF});
    b.matrix(p + "ffn.down.weight", g.matrix_type, {FF, D});
  }
  b.vector("dec.output_norm.weight", D, rigged ? 0.0f : 0.2f, 1.0f);
  // A tied model stores no output tensor, as the embedding doubles as its head.
  if (!g.tied) b.add("dec.output.weight", storable(g.embedding_type, D), {D, V}, head);
}

}  // namespace

test_whisper::ChatTokenizer tiny_tokenizer(std::int32_t vocab_size) {
  test_whisper::ChatTokenizerSpec wanted;
  // Each phrase is a single token, so a rig passes a time mark in one step.
  wanted.words = {" hello", " world", " [T:45]", " [T:82]"};
  wanted.controls = {kAudio, kPad, kStartOfRole, kEndOfRole};
  wanted.eos = kEndOfText;
  wanted.vocab_size = vocab_size;
  return test_whisper::make_chat_tokenizer(wanted);
}

TinyGranite make_tiny_granite(const Geometry& geometry) {
  TinyGranite m;
  m.geometry = geometry;
  m.tokenizer = tiny_tokenizer(geometry.vocab_size);
  Builder b(m, geometry.seed);
  add_encoder(b, geometry);
  add_projector(b, geometry);
  add_decoder(b, m);
  return m;
}

GgufKeys granite_gguf_keys(const TinyGranite& m, const std::string& variant) {
  const Geometry& g = m.geometry;
  const auto u = [](std::int64_t v) { return static_cast<std::uint32_t>(v); };
  const std::string e = "stt.granite.encoder.";
  const std::string p = "stt.granite.projector.";
  const std::string d = "stt.granite.decoder.";
  GgufKeys keys;
  keys.set("general.architecture", std::string("granite_speech"));
  if (!variant.empty()) keys.set("stt.variant", variant);
  keys.set(e + "n_layers", u(g.enc_layers))
      .set(e + "hidden", u(g.enc_hidden))
      .set(e + "n_heads", u(g.enc_heads))
      .set(e + "head_dim", u(g.enc_hidden / g.enc_heads))
      .set(e + "input_dim", u(2 * std::int64_t{g.n_mels}))
      .set(e + "output_dim", u(g.ctc_classes))
      .set(e + "feedforward_mult", u(g.ff_mult))
      .set(e + "conv_kernel_size", u(g.conv_kernel))
      .set(e + "conv_expansion", u(g.conv_expansion))
      .set(e + "max_pos_emb", u(g.max_pos_emb))
      .set(e + "context_size", u(g.context_size));
  if (!g.cat_hidden_layers.empty()) keys.set(e + "cat_hidden_layers", g.cat_hidden_layers);
  keys.set(p + "n_layers", u(g.prj_layers))
      .set(p + "hidden", u(g.prj_hidden))
      .set(p + "intermediate", u(g.prj_intermediate))
      .set(p + "n_heads", u(g.prj_heads))
      .set(p + "encoder_hidden_size",
           u(std::int64_t{g.enc_hidden} * (1 + static_cast<std::int64_t>(g.cat_hidden_layers.size()))))
      .set(p + "cross_attn_frequency", u(1))
      .set(p + "hidden_act", std::string("gelu"))
      .set(p + "layer_norm_eps", 1e-12f)
      .set(p + "max_pos_emb", u(2048))
      .set(p + "position_embedding_type", std::string("absolute"));
  // vocab_size comes from the tokenizer's real token list, as the embedding's row count does, and
  // not from geometry.vocab_size, which is only the requested size.
  keys.set(d + "n_layers", u(g.dec_layers))
      .set(d + "hidden_size", u(g.hidden))
      .set(d + "intermediate_size", u(g.intermediate))
      .set(d + "n_heads", u(g.dec_heads))
      .set(d + "n_kv_heads", u(g.kv_heads))
      .set(d + "head_dim", u(g.head_dim))
      .set(d + "hidden_act", std::string("silu"))
      .set(d + "rms_norm_eps", 1e-5f)
      .set(d + "rope_theta", g.rope_theta)
      .set(d + "max_position_embeddings", u(g.max_positions))
      .set(d + "tie_word_embeddings", g.tied)
      .set(d + "vocab_size", u(static_cast<std::int64_t>(m.tokenizer.tokens.size())))
      .set(d + "embedding_multiplier", g.embedding_multiplier)
      .set(d + "logits_scaling", g.logits_scaling)
      .set(d + "attention_multiplier", g.attention_multiplier)
      .set(d + "residual_multiplier", g.residual_multiplier);
  keys.set("stt.granite.audio_token_id", u(m.id(kAudio)))
      .set("stt.granite.downsample_rate", u(g.downsample))
      .set("stt.granite.window_size", u(g.window));
  keys.set("stt.frontend.type", std::string("mel"))
      .set("stt.frontend.num_mels", u(g.n_mels))
      .set("stt.frontend.sample_rate", u(16000))
      .set("stt.frontend.n_fft", u(g.n_fft))
      .set("stt.frontend.win_length", u(g.n_fft))
      .set("stt.frontend.hop_length", u(g.hop))
      .set("stt.frontend.window", std::string("hann_periodic"))
      .set("stt.frontend.normalize", std::string("per_utterance"))
      .set("stt.frontend.dither", 0.0f)
      .set("stt.frontend.pre_emphasis", 0.0f)
      .set("stt.frontend.f_min", 0.0f)
      .set("stt.frontend.f_max", 8000.0f)
      .set("stt.capability.word_timestamps", true);
  test_whisper::set_tokenizer_keys(keys, m.tokenizer);
  keys.set("tokenizer.chat_template",
           std::string("{% for m in messages %}<|start_of_role|>{{ m.role }}<|end_of_role|>{{ m.content }}"
                       "<|end_of_text|>\n{% endfor %}"));
  return keys;
}

bool write_granite(const std::string& path, const TinyGranite& model, const GgufKeys& keys) {
  return test_whisper::write_gguf(path, keys, model.tensors);
}

// Tokens are kept in byte-level text, where a leading space is another character, so rigs must
// name words in this form for id() to find them.
std::string piece(const std::string& word) { return test_whisper::byte_level(word); }

// The prompt has to end with kEndOfRole, the link that starts the chain; hello and world follow,
// then kEndOfText.
std::vector<std::pair<std::string, std::string>> hello_rig() {
  const std::string hello = piece(" hello");
  const std::string world = piece(" world");
  return {{kEndOfRole, hello}, {hello, world}, {world, kEndOfText}};
}

std::vector<std::pair<std::string, std::string>> timestamp_rig() {
  const std::string hello = piece(" hello");
  const std::string world = piece(" world");
  const std::string t45 = piece(" [T:45]");
  const std::string t82 = piece(" [T:82]");
  return {{kEndOfRole, hello}, {hello, t45}, {t45, world}, {world, t82}, {t82, kEndOfText}};
}

// The cycle between hello and world never reaches kEndOfText, so generation goes on until a limit
// outside the rig stops it.
std::vector<std::pair<std::string, std::string>> endless_rig() {
  const std::string hello = piece(" hello");
  const std::string world = piece(" world");
  return {{kEndOfRole, hello}, {hello, world}, {world, hello}};
}

Geometry full_sized_geometry(ggml_type matrix_type, ggml_type decoder_type) {
  Geometry g;
  g.n_mels = 80;
  g.enc_layers = 16;
  g.enc_hidden = 1024;
  g.enc_heads = 8;
  g.ff_mult = 4;
  g.conv_kernel = 15;
  g.conv_expansion = 2;
  g.max_pos_emb = 512;
  g.context_size = 200;
  g.ctc_classes = 348;
  g.cat_hidden_layers = {};
  g.prj_layers = 2;
  g.prj_hidden = 1024;
  g.prj_intermediate = 4096;
  g.prj_heads = 16;
  g.window = 15;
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
  g.embedding_type = decoder_type;
  g.decoder_type = decoder_type;
  // The feed-forward matrices alone hold 40 * 3 * 8192 * 2048, about 2 billion values, or 8 GB as
  // floats.
  g.keep_values = false;
  g.vocab_size = 49160;
  return g;
}

}  // namespace test_granite
