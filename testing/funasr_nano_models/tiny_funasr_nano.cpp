/*
 * Makes a small model with random weights, or one rigged to follow a given chain of tokens, and
 * writes it as a GGUF file. make_tiny_funasr_nano() sets geometry and tokenizer first, then
 * encoder, adaptor and decoder add their tensors through one Builder, whose running seed makes
 * every weight depend on the order of the calls. funasr_nano_gguf_keys() describes the same
 * geometry in the header, and write_funasr_nano() joins keys and tensors. A rig changes only the
 * decoder: attention is silenced and the first layer's feed-forward maps each token to its
 * successor.
 */
#include "testing/funasr_nano_models/tiny_funasr_nano.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <stdexcept>

namespace test_funasr_nano {
namespace {

using test_whisper::random_values;
using test_whisper::set_tensor;

std::size_t at(std::int64_t i) { return static_cast<std::size_t>(i); }

// The product of the dimensions, so {4, 1, 3} gives 12; an empty shape gives 1.
std::int64_t count(const std::vector<std::int64_t>& ne) {
  std::int64_t n = 1;
  for (const std::int64_t d : ne) n *= d;
  return n;
}

// The type a matrix is stored in: the requested one when its rows are whole blocks of it.
ggml_type storable(ggml_type type, std::int64_t row) { return row % ggml_blck_size(type) == 0 ? type : GGML_TYPE_F16; }

// Appends tensors to a model it only refers to, so the model must outlive it and already hold its
// geometry.
class Builder {
 public:
  Builder(TinyFunAsrNano& model, std::uint32_t seed) : model_(model), seed_(seed) {}

  void add(const std::string& name, ggml_type type, std::vector<std::int64_t> ne, const std::vector<float>& values) {
    Tensor tensor;
    tensor.name = name;
    set_tensor(tensor, type, std::move(ne), values);
    // Swapping with an empty vector gives the memory back, which clear() would not do; this
    // matters for the full-sized geometry.
    if (!model_.geometry.keep_values) std::vector<float>().swap(tensor.values);
    model_.tensors.push_back(std::move(tensor));
  }
  std::vector<float> random(std::int64_t n, float scale, float offset = 0.0f) {
    // The seed goes up before it is multiplied, so each call draws from a new one: starting at 1,
    // the calls use 2 * 7919 and then 3 * 7919. A call added or moved changes the weights of every
    // tensor drawn after it.
    std::vector<float> v = random_values(at(n), ++seed_ * 7919u, scale);
    for (float& x : v) x += offset;
    return v;
  }
  void vector(const std::string& name, std::int64_t n, float scale, float offset = 0.0f) {
    add(name, GGML_TYPE_F32, {n}, random(n, scale, offset));
  }
  // A projection whose products keep activations of order one: the scale follows the fan-in.
  void matrix(const std::string& name, ggml_type type, std::vector<std::int64_t> ne) {
    // ne[0] is the row length, that is the input width: 16 inputs give a scale of 1.5 / 4 = 0.375.
    const float scale = 1.5f / std::sqrt(static_cast<float>(ne[0]));
    add(name, storable(type, ne[0]), ne, random(count(ne), scale));
  }

 private:
  TinyFunAsrNano& model_;
  std::uint32_t seed_;
};

// Adds one encoder layer. Only the first norm and the input side of qkv have width d_in;
// everything after them is d_model wide, which lets the first layer take the frontend's width and
// the later ones the model's.
void add_sanm_layer(Builder& b, const Geometry& g, const std::string& p, std::int64_t d_in) {
  const std::int64_t d = g.d_model;
  b.vector(p + ".norm_attn.weight", d_in, 0.2f, 1.0f);
  b.vector(p + ".norm_attn.bias", d_in, 0.1f);
  b.matrix(p + ".attn.qkv.weight", g.matrix_type, {d_in, 3 * d});
  b.vector(p + ".attn.qkv.bias", 3 * d, 0.1f);
  b.matrix(p + ".attn.out.weight", g.matrix_type, {d, d});
  b.vector(p + ".attn.out.bias", d, 0.1f);
  // One kernel of kernel_size values for each of the d channels. It keeps fsmn_type without going
  // through storable(), so that type has to suit rows of kernel_size values.
  b.add(p + ".attn.fsmn.weight", g.fsmn_type, {g.kernel_size, 1, d},
        b.random(g.kernel_size * d, 0.6f / std::sqrt(static_cast<float>(g.kernel_size))));
  b.vector(p + ".norm_ffn.weight", d, 0.2f, 1.0f);
  b.vector(p + ".norm_ffn.bias", d, 0.1f);
  b.matrix(p + ".ffn.fc1.weight", g.matrix_type, {d, g.d_ff});
  b.vector(p + ".ffn.fc1.bias", g.d_ff, 0.1f);
  b.matrix(p + ".ffn.fc2.weight", g.matrix_type, {g.d_ff, d});
  b.vector(p + ".ffn.fc2.bias", d, 0.1f);
}

void add_encoder(Builder& b, const Geometry& g) {
  const std::int64_t d = g.d_model;
  add_sanm_layer(b, g, "enc.encoders0.0", g.d_input());
  // The layer above counts as one of n_blocks, hence i + 1: with 50 blocks this loop adds
  // encoders.0 to encoders.48. The tp_encoders loop below has no such layer and runs the full
  // count.
  for (std::int32_t i = 0; i + 1 < g.n_blocks; ++i) add_sanm_layer(b, g, "enc.encoders." + std::to_string(i), d);
  b.vector("enc.after_norm.weight", d, 0.2f, 1.0f);
  b.vector("enc.after_norm.bias", d, 0.1f);
  for (std::int32_t i = 0; i < g.tp_blocks; ++i) add_sanm_layer(b, g, "enc.tp_encoders." + std::to_string(i), d);
  b.vector("enc.tp_norm.weight", d, 0.2f, 1.0f);
  b.vector("enc.tp_norm.bias", d, 0.1f);
}

// Leads from the encoder's width to the decoder's: d_model to pre_ffn_dim to hidden, then
// ad_blocks layers that stay at hidden. Unlike the encoder, these keep q, k and v as separate
// matrices.
void add_adaptor(Builder& b, const Geometry& g) {
  const std::int64_t D = g.hidden;
  b.matrix("adaptor.linear1.weight", g.matrix_type, {g.d_model, g.pre_ffn_dim});
  b.vector("adaptor.linear1.bias", g.pre_ffn_dim, 0.1f);
  b.matrix("adaptor.linear2.weight", g.matrix_type, {g.pre_ffn_dim, D});
  b.vector("adaptor.linear2.bias", D, 0.1f);
  for (std::int32_t i = 0; i < g.ad_blocks; ++i) {
    const std::string p = "adaptor.blocks." + std::to_string(i) + ".";
    b.vector(p + "norm_attn.weight", D, 0.2f, 1.0f);
    b.vector(p + "norm_attn.bias", D, 0.1f);
    for (const char* name : {"q", "k", "v", "out"}) {
      b.matrix(p + "attn." + name + ".weight", g.matrix_type, {D, D});
      b.vector(p + "attn." + name + ".bias", D, 0.1f);
    }
    b.vector(p + "norm_ffn.weight", D, 0.2f, 1.0f);
    b.vector(p + "norm_ffn.bias", D, 0.1f);
    b.matrix(p + "ffn.fc1.weight", g.matrix_type, {D, g.block_ffn_dim});
    b.vector(p + "ffn.fc1.bias", g.block_ffn_dim, 0.1f);
    b.matrix(p + "ffn.fc2.weight", g.matrix_type, {g.block_ffn_dim, D});
    b.vector(p + "ffn.fc2.bias", D, 0.1f);
  }
}

// The axis of every rigged token, in order of first appearance.
std::map<std::int32_t, std::int32_t> rig_axes(const TinyFunAsrNano& m) {
  std::map<std::int32_t, std::int32_t> axes;
  for (const auto& [from, to] : m.geometry.rig) {
    for (const std::string& text : {from, to}) {
      const std::int32_t id = m.id(text);
      if (id < 0) throw std::invalid_argument("rigged token not in the vocabulary: " + text);
      // emplace() leaves a token that already has an axis alone, and the size is taken before the
      // insertion, so axes count up from 0 without gaps. The chain of hello_rig() gives newline 0,
      // hello 1, world 2 and the end token 3.
      axes.emplace(id, static_cast<std::int32_t>(axes.size()));
    }
  }
  // Each token needs an axis of its own. The decoder also uses one feed-forward unit per axis, so
  // with fewer units than axes its diagonal writes would run past the end of the gate matrix.
  if (static_cast<std::int32_t>(axes.size()) > m.geometry.hidden || m.geometry.intermediate < m.geometry.hidden) {
    throw std::invalid_argument("rig needs at most `hidden` tokens and intermediate >= hidden");
  }
  return axes;
}

void add_decoder(Builder& b, TinyFunAsrNano& m) {
  const Geometry& g = m.geometry;
  const std::int64_t H = g.hidden;
  const std::int64_t I = g.intermediate;
  // Taken from the tokenizer, not from geometry.vocab_size, so that there is one embedding row for
  // each token that exists.
  const std::int64_t V = static_cast<std::int64_t>(m.tokenizer.tokens.size());
  const bool rigged = !g.rig.empty();
  const std::map<std::int32_t, std::int32_t> axes = rigged ? rig_axes(m) : std::map<std::int32_t, std::int32_t>{};
  // Rigged tokens lie on their axes (length 4); the others stay small so they never win.
  std::vector<float> embedding = b.random(H * V, rigged ? 0.05f : 1.0f);
  for (const auto& [id, axis] : axes) {
    // Row id starts at id * H. Clearing it first removes the random part, so that a rigged token
    // has no share in another token's axis.
    std::fill_n(embedding.begin() + id * H, H, 0.0f);
    embedding[at(id * H + axis)] = 4.0f;
  }
  b.add("dec.token_embd.weight", storable(g.embedding_type, H), {H, V}, embedding);
  // The attention widths come from head_dim and need not equal hidden: the full-sized geometry has
  // 16 * 128 = 2048 for q and 8 * 128 = 1024 for k and v, beside a hidden size of 1024.
  const std::int64_t qw = std::int64_t{g.dec_heads} * g.head_dim;
  const std::int64_t kvw = std::int64_t{g.kv_heads} * g.head_dim;
  for (int i = 0; i < g.dec_layers; ++i) {
    const std::string p = "dec.layers." + std::to_string(i) + ".";
    b.vector(p + "norm_attn.weight", H, rigged ? 0.0f : 0.2f, 1.0f);
    b.vector(p + "norm_ffn.weight", H, rigged ? 0.0f : 0.2f, 1.0f);
    b.matrix(p + "attn.q.weight", g.matrix_type, {H, qw});
    b.matrix(p + "attn.k.weight", g.matrix_type, {H, kvw});
    b.matrix(p + "attn.v.weight", g.matrix_type, {H, kvw});
    // A zero output matrix keeps attention from adding anything to the state, so the successor
    // depends on the current token alone, whatever q, k and v hold.
    if (rigged) {
      b.add(p + "attn.o.weight", storable(g.matrix_type, qw), {qw, H}, std::vector<float>(at(qw * H), 0.0f));
    } else {
      b.matrix(p + "attn.o.weight", g.matrix_type, {qw, H});
    }
    b.vector(p + "attn.q_norm.weight", g.head_dim, 0.2f, 1.0f);
    b.vector(p + "attn.k_norm.weight", g.head_dim, 0.2f, 1.0f);
    if (!rigged) {
      b.matrix(p + "ffn.gate.weight", g.matrix_type, {H, I});
      b.matrix(p + "ffn.up.weight", g.matrix_type, {H, I});
      b.matrix(p + "ffn.down.weight", g.matrix_type, {I, H});
      continue;
    }
    // Unit a reads axis a; in the first layer the down projection moves its activation from axis
    // a to the successor's axis, later layers leave the state as it is.
    std::vector<float> gate(at(H * I), 0.0f), up(gate.size(), 0.0f);
    std::vector<float> down(at(I * H), 0.0f);
    for (std::int64_t a = 0; a < H; ++a) {
      gate[at(a * H + a)] = 2.0f;
      up[at(a * H + a)] = 1.0f;
    }
    if (i == 0) {
      for (const auto& [from, to] : g.rig) {
        const std::int64_t a = axes.at(m.id(from));
        const std::int64_t c = axes.at(m.id(to));
        // Row c of down is the output axis and column a the unit. Take H = 16 and a state of 4 on
        // axis a: the RMS norm keeps it at 4, the gate gives about 8, up gives 4, and their
        // product is about 32. That adds 8 to the successor's axis and takes 4 from the token's
        // own, leaving it near 0. Adding rather than assigning lets pairs share a token.
        down[at(c * I + a)] += 0.25f;
        down[at(a * I + a)] -= 0.125f;
      }
    }
    const ggml_type type = storable(g.matrix_type, H);
    b.add(p + "ffn.gate.weight", type, {H, I}, gate);
    b.add(p + "ffn.up.weight", type, {H, I}, up);
    b.add(p + "ffn.down.weight", storable(g.matrix_type, I), {I, H}, down);
  }
  b.vector("dec.output_norm.weight", H, rigged ? 0.0f : 0.2f, 1.0f);
}

}  // namespace

// The words here are the ones hello_rig() chains together; a rig naming any token outside this
// vocabulary makes rig_axes() throw.
test_whisper::ChatTokenizer tiny_tokenizer(std::int32_t vocab_size) {
  test_whisper::ChatTokenizerSpec wanted;
  wanted.words = {" hello", " world", "de"};
  wanted.eos = kEos;
  wanted.vocab_size = vocab_size;
  return test_whisper::make_chat_tokenizer(wanted);
}

TinyFunAsrNano make_tiny_funasr_nano(const Geometry& geometry) {
  TinyFunAsrNano m;
  m.geometry = geometry;
  m.tokenizer = tiny_tokenizer(geometry.vocab_size);
  // Geometry and tokenizer must be in place by now: the Builder reads keep_values on each add, and
  // the decoder sizes its embedding and looks up rigged tokens in the tokenizer.
  Builder b(m, geometry.seed);
  add_encoder(b, geometry);
  add_adaptor(b, geometry);
  add_decoder(b, m);
  return m;
}

GgufKeys funasr_nano_gguf_keys(const TinyFunAsrNano& m, const std::string& variant) {
  const Geometry& g = m.geometry;
  const auto u = [](std::int64_t v) { return static_cast<std::uint32_t>(v); };
  const std::string p = "stt.funasr_nano.";
  GgufKeys keys;
  keys.set("general.architecture", std::string("funasr_nano"));
  // An empty variant leaves the key out altogether instead of storing an empty string.
  if (!variant.empty()) keys.set("stt.variant", variant);
  keys.set(p + "encoder.n_blocks", u(g.n_blocks))
      .set(p + "encoder.tp_blocks", u(g.tp_blocks))
      .set(p + "encoder.d_model", u(g.d_model))
      .set(p + "encoder.d_input", u(g.d_input()))
      .set(p + "encoder.n_heads", u(g.enc_heads))
      .set(p + "encoder.d_ff", u(g.d_ff))
      .set(p + "encoder.kernel_size", u(g.kernel_size))
      .set(p + "encoder.sanm_shift", u(0))
      .set(p + "encoder.attention_type", std::string("sanm"))
      .set(p + "encoder.normalize_before", true);
  // d_head is an integer division, so hidden should be a multiple of ad_heads; full-sized it is
  // 1024 / 8 = 128.
  keys.set(p + "adaptor.n_blocks", u(g.ad_blocks))
      .set(p + "adaptor.encoder_dim", u(g.d_model))
      .set(p + "adaptor.llm_dim", u(g.hidden))
      .set(p + "adaptor.pre_ffn_dim", u(g.pre_ffn_dim))
      .set(p + "adaptor.block_ffn_dim", u(g.block_ffn_dim))
      .set(p + "adaptor.n_heads", u(g.ad_heads))
      .set(p + "adaptor.d_head", u(g.hidden / g.ad_heads))
      .set(p + "adaptor.layer_norm_eps", 1e-5f)
      .set(p + "adaptor.activation", std::string("relu"))
      .set(p + "adaptor.downsample_rate", u(1))
      .set(p + "adaptor.use_low_frame_rate", g.low_frame_rate);
  // The vocabulary size is the token count that add_decoder() used for the embedding rows. Word
  // embeddings are declared tied because the decoder writes no output matrix of its own.
  keys.set(p + "decoder.n_layers", u(g.dec_layers))
      .set(p + "decoder.hidden_size", u(g.hidden))
      .set(p + "decoder.intermediate_size", u(g.intermediate))
      .set(p + "decoder.n_heads", u(g.dec_heads))
      .set(p + "decoder.n_kv_heads", u(g.kv_heads))
      .set(p + "decoder.head_dim", u(g.head_dim))
      .set(p + "decoder.vocab_size", u(static_cast<std::int64_t>(m.tokenizer.tokens.size())))
      .set(p + "decoder.max_position_embeddings", u(g.max_positions))
      .set(p + "decoder.rms_norm_eps", 1e-6f)
      .set(p + "decoder.rope_theta", g.rope_theta)
      .set(p + "decoder.tie_word_embeddings", true)
      .set(p + "decoder.activation", std::string("silu"));
  keys.set("stt.frontend.type", std::string("kaldi_fbank_lfr"))
      .set("stt.frontend.num_mels", u(g.n_mels))
      .set("stt.frontend.sample_rate", u(16000))
      .set("stt.frontend.n_fft", u(g.n_fft))
      .set("stt.frontend.win_length", u(g.win_length))
      .set("stt.frontend.hop_length", u(g.hop_length))
      .set("stt.frontend.window", std::string("hamming"))
      .set("stt.frontend.normalize", std::string("none"))
      .set("stt.frontend.fbank_style", std::string("kaldi_htk"))
      .set("stt.frontend.dither", 0.0f)
      .set("stt.frontend.upscale_samples", true)
      .set("stt.frontend.snip_edges", true)
      .set("stt.frontend.lfr_m", u(g.lfr_m))
      .set("stt.frontend.lfr_n", u(g.lfr_n))
      .set("stt.frontend.apply_cmvn", false);
  test_whisper::set_tokenizer_keys(keys, m.tokenizer);
  return keys;
}

// Writes the keys as given and does not compare them with the model, so a caller can change a key
// first and get a file whose header differs from its tensors.
bool write_funasr_nano(const std::string& path, const TinyFunAsrNano& model, const GgufKeys& keys) {
  return test_whisper::write_gguf(path, keys, model.tensors);
}

std::string piece(const std::string& word) { return test_whisper::byte_level(word); }

// Starts at the newline token and ends at the end token, so a greedy run whose prompt ends in a
// newline yields " hello world" and stops. The words go through piece() because rig_axes() looks
// them up in the spelling of the vocabulary.
std::vector<std::pair<std::string, std::string>> hello_rig() {
  const std::string hello = piece(" hello");
  const std::string world = piece(" world");
  return {{kNewline, hello}, {hello, world}, {world, kEos}};
}

Geometry full_sized_geometry(ggml_type matrix_type, ggml_type embedding_type) {
  Geometry g;
  g.n_mels = 80;
  g.lfr_m = 7;
  g.lfr_n = 6;
  g.d_model = 512;
  g.enc_heads = 4;
  g.d_ff = 2048;
  g.kernel_size = 11;
  g.n_blocks = 50;
  g.tp_blocks = 20;
  g.ad_blocks = 2;
  g.pre_ffn_dim = 2048;
  g.block_ffn_dim = 2048;
  g.ad_heads = 8;
  g.dec_layers = 28;
  g.hidden = 1024;
  g.intermediate = 3072;
  g.dec_heads = 16;
  g.kv_heads = 8;
  g.head_dim = 128;
  g.max_positions = 40960;
  g.matrix_type = matrix_type;
  g.embedding_type = embedding_type;
  // Without this the float copies would stay in memory beside the stored tensors; for the
  // embedding alone that is 1024 * 151936 values, about 622 MB.
  g.keep_values = false;
  g.vocab_size = 151936;
  return g;
}

}  // namespace test_funasr_nano
