/*
 * Builds small speech models in memory and writes them as GGUF files. Making a model copies the
 * geometry and makes the tokenizer, then one Builder appends the encoder's tensors and after them
 * the decoder's, which need the tokenizer for the embedding's size and the rigged ids. The Builder
 * carries a running seed, so a tensor's random values depend on how many random tensors came
 * before it. The GGUF keys are derived separately from the same geometry and tokenizer; writing
 * joins them with the tensors as they then stand.
 */
#include "testing/voxtral_realtime_models/tiny_voxtral_realtime.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <stdexcept>

namespace test_voxtral_realtime {
namespace {

using test_whisper::random_values;
using test_whisper::set_tensor;

// An empty shape gives 1, the element count of a scalar.
std::int64_t count(const std::vector<std::int64_t>& ne) {
  std::int64_t n = 1;
  for (const std::int64_t d : ne) n *= d;
  return n;
}

// The type a matrix is stored in: the requested one when its rows are whole blocks of it.
ggml_type storable(ggml_type type, std::int64_t row) { return row % ggml_blck_size(type) == 0 ? type : GGML_TYPE_F16; }

// Appends tensors to a model it only refers to: the model must outlive it, and its geometry must
// be set before the first add, which reads keep_values.
class Builder {
 public:
  Builder(TinyVoxtralRealtime& model, std::uint32_t seed) : model_(model), seed_(seed) {}

  void add(const std::string& name, ggml_type type, std::vector<std::int64_t> ne, const std::vector<float>& values) {
    Tensor tensor;
    tensor.name = name;
    set_tensor(tensor, type, std::move(ne), values);
    // Swapping with an empty vector gives the memory back at once; clear() would keep the
    // allocation.
    if (!model_.geometry.keep_values) std::vector<float>().swap(tensor.values);
    model_.tensors.push_back(std::move(tensor));
  }
  // The seed steps before each draw: with seed 1 the first tensor uses 2 * 7919 = 15838, the next
  // 3 * 7919 = 23757. Adding, dropping or moving a random tensor therefore changes the values of
  // those after it.
  std::vector<float> random(std::int64_t n, float scale, float offset = 0.0f) {
    std::vector<float> v = random_values(static_cast<std::size_t>(n), ++seed_ * 7919u, scale);
    for (float& x : v) x += offset;
    return v;
  }
  // A projection whose values keep activations of order one (times `gain`).
  void matrix(const std::string& name, ggml_type type, std::vector<std::int64_t> ne, float gain = 1.0f) {
    // Each output sums ne[0] products, so the spread shrinks with the square root of the row
    // length: 1.5 / sqrt(16) = 0.375 for rows of 16.
    const float scale = gain * 1.5f / std::sqrt(static_cast<float>(ne[0]));
    // The shape is copied, not moved, because storable and count read it in the same argument
    // list, whose evaluation order is unspecified. With Q8_0 (blocks of 32 values), rows of 16 are
    // stored as F16 and rows of 32 as Q8_0.
    add(name, storable(type, ne[0]), ne, random(count(ne), scale));
  }
  void zeros(const std::string& name, ggml_type type, std::vector<std::int64_t> ne) {
    // Count and type are taken before the shape is moved away. Unlike matrix, this leaves the seed
    // alone, so a rigged and a random decoder of the same seed draw different values after their
    // first zeroed tensor.
    const std::int64_t n = count(ne);
    const ggml_type stored = storable(type, ne[0]);
    add(name, stored, std::move(ne), std::vector<float>(static_cast<std::size_t>(n), 0.0f));
  }
  // Biases and norm weights go through here and stay F32 whatever types the geometry asks for.
  void vector(const std::string& name, std::int64_t n, float scale, float offset = 0.0f) {
    add(name, GGML_TYPE_F32, {n}, random(n, scale, offset));
  }

 private:
  TinyVoxtralRealtime& model_;
  std::uint32_t seed_;
};

void add_encoder(Builder& b, const Geometry& g, bool rigged) {
  const std::int64_t d = g.d_model;
  const std::int64_t f = g.ffn_dim;
  const std::int64_t m = g.n_mels;
  // The attention width need not equal d_model: the full-sized shape has 32 * 64 = 2048 against
  // 1280. Hence the separate {d, a} and {a, d} shapes below.
  const std::int64_t a = std::int64_t{g.enc_heads} * g.enc_head_dim;
  // A convolution output sums 3 kernel steps over m channels, so the scale is 1 / sqrt(3 * 8),
  // about 0.2, for 8 mels.
  b.add("enc.conv.0.weight", g.conv_type, {3, m, d}, b.random(3 * m * d, 1.0f / std::sqrt(3.0f * m)));
  b.vector("enc.conv.0.bias", d, 0.1f);
  b.add("enc.conv.1.weight", g.conv_type, {3, d, d}, b.random(3 * d * d, 1.0f / std::sqrt(3.0f * d)));
  b.vector("enc.conv.1.bias", d, 0.1f);
  b.vector("enc.final_norm.weight", d, 0.2f, 1.0f);
  for (int i = 0; i < g.enc_layers; ++i) {
    const std::string p = "enc.blocks." + std::to_string(i) + ".";
    b.vector(p + "norm_attn.weight", d, 0.2f, 1.0f);
    b.matrix(p + "attn.q.weight", g.matrix_type, {d, a});
    b.vector(p + "attn.q.bias", a, 0.1f);
    b.matrix(p + "attn.k.weight", g.matrix_type, {d, a});
    b.matrix(p + "attn.v.weight", g.matrix_type, {d, a});
    b.vector(p + "attn.v.bias", a, 0.1f);
    b.matrix(p + "attn.out.weight", g.matrix_type, {a, d});
    b.vector(p + "attn.out.bias", d, 0.1f);
    b.vector(p + "norm_ffn.weight", d, 0.2f, 1.0f);
    b.matrix(p + "ffn.gate.weight", g.matrix_type, {d, f});
    b.matrix(p + "ffn.up.weight", g.matrix_type, {d, f});
    b.matrix(p + "ffn.down.weight", g.matrix_type, {f, d});
    b.vector(p + "ffn.down.bias", d, 0.1f);
  }
  // Takes `downsample` encoder frames joined into one row, 16 * 2 = 32 values by default; the
  // projector.input_dim key must say the same.
  b.matrix("proj.linear_1.weight", g.matrix_type, {d * g.downsample, g.hidden});
  // A rigged model's audio tokens are too small to move the decoder.
  b.matrix("proj.linear_2.weight", g.matrix_type, {g.hidden, g.hidden}, rigged ? 1e-4f : 1.0f);
}

// The axis of every rigged token, in order of first appearance.
std::map<std::int32_t, std::int32_t> rig_axes(const TinyVoxtralRealtime& m) {
  // Keyed and iterated by token id; the axis is the mapped value.
  std::map<std::int32_t, std::int32_t> axes;
  for (const auto& [from, to] : m.geometry.rig) {
    for (const std::string& text : {from, to}) {
      const std::int32_t id = m.id(text);
      if (id < 0) throw std::invalid_argument("rigged token not in the vocabulary: " + text);
      // The size is read before the insertion, so a new token gets the next free axis; a token
      // already present keeps its own. The greeting rig gives pad 0, " Guten" 1, " Morgen" 2 and
      // eos 3.
      axes.emplace(id, static_cast<std::int32_t>(axes.size()));
    }
  }
  // Every token needs an axis of its own, and add_decoder fills one feed-forward unit per axis, so
  // fewer units than axes would make it write past the end of its matrices.
  if (static_cast<std::int32_t>(axes.size()) > m.geometry.hidden || m.geometry.intermediate < m.geometry.hidden) {
    throw std::invalid_argument("rig needs at most `hidden` tokens and intermediate >= hidden");
  }
  return axes;
}

void add_decoder(Builder& b, TinyVoxtralRealtime& m) {
  // A copy, so decoder_type can take the place of matrix_type here without changing the geometry
  // the model keeps.
  Geometry g = m.geometry;
  if (g.decoder_type != GGML_TYPE_COUNT) g.matrix_type = g.decoder_type;
  const std::int64_t H = g.hidden;
  const std::int64_t I = g.intermediate;
  const std::int64_t A = g.ada_hidden;
  const std::int64_t V = static_cast<std::int64_t>(m.tokenizer.tokens.size());
  const bool rigged = !g.rig.empty();
  const std::map<std::int32_t, std::int32_t> axes = rigged ? rig_axes(m) : std::map<std::int32_t, std::int32_t>{};
  // Rigged tokens lie on their axes (length 4); the others stay small so they never win.
  std::vector<float> embedding = b.random(H * V, rigged ? 0.05f : 1.0f);
  for (const auto& [id, axis] : axes) {
    std::fill_n(embedding.begin() + id * H, H, 0.0f);
    embedding[static_cast<std::size_t>(id * H + axis)] = 4.0f;
  }
  b.add("dec.token_embd.weight", storable(g.embedding_type, H), {H, V}, embedding);
  const std::int64_t qw = std::int64_t{g.dec_heads} * g.head_dim;
  const std::int64_t kvw = std::int64_t{g.kv_heads} * g.head_dim;
  for (int i = 0; i < g.dec_layers; ++i) {
    const std::string p = "dec.blocks." + std::to_string(i) + ".";
    // With the rig, scale 0 and offset 1 make every norm weight one, so no axis is favoured; the
    // draw still advances the seed.
    b.vector(p + "norm_attn.weight", H, rigged ? 0.0f : 0.2f, 1.0f);
    b.vector(p + "norm_ffn.weight", H, rigged ? 0.0f : 0.2f, 1.0f);
    b.matrix(p + "attn.q.weight", g.matrix_type, {H, qw});
    b.matrix(p + "attn.k.weight", g.matrix_type, {H, kvw});
    b.matrix(p + "attn.v.weight", g.matrix_type, {H, kvw});
    if (rigged) {
      // Zeros here are enough to silence attention, so the query, key and value matrices can stay
      // random.
      b.zeros(p + "attn.o.weight", g.matrix_type, {qw, H});
    } else {
      b.matrix(p + "attn.o.weight", g.matrix_type, {qw, H});
    }
    if (!rigged) {
      b.matrix(p + "ffn.gate.weight", g.matrix_type, {H, I});
      b.matrix(p + "ffn.up.weight", g.matrix_type, {H, I});
      b.matrix(p + "ffn.down.weight", g.matrix_type, {I, H});
      b.matrix(p + "ada.linear_1.weight", g.matrix_type, {H, A});
      b.matrix(p + "ada.linear_2.weight", g.matrix_type, {A, H}, 0.3f);
      continue;
    }
    // Unit a reads axis a; in the first layer the down projection moves its activation from axis
    // a to the successor's axis, later layers leave the state as it is.
    std::vector<float> gate(static_cast<std::size_t>(H * I), 0.0f), up(gate.size(), 0.0f);
    std::vector<float> down(static_cast<std::size_t>(I * H), 0.0f);
    for (std::int64_t a = 0; a < H; ++a) {
      // Rows are innermost, so a * H + a is input a of unit a. With hidden 16, an embedding of 4
      // on one axis has RMS 1 and stays 4 after the norm: the gate gives 8 (silu leaves it almost
      // unchanged), the up projection 4, their product 32.
      gate[static_cast<std::size_t>(a * H + a)] = 2.0f;
      up[static_cast<std::size_t>(a * H + a)] = 1.0f;
    }
    if (i == 0) {
      for (const auto& [from, to] : g.rig) {
        const std::int64_t a = axes.at(m.id(from));
        const std::int64_t c = axes.at(m.id(to));
        // Here a row is an output axis and a column a unit. The product 32 adds 8 to the
        // successor's axis and takes 4 from the token's own, cancelling its embedding. Adding
        // instead of assigning lets a token be its own successor: 0.25 - 0.125 leaves a net 0.125.
        // A token with no successor has an empty column and keeps its axis.
        down[static_cast<std::size_t>(c * I + a)] += 0.25f;
        down[static_cast<std::size_t>(a * I + a)] -= 0.125f;
      }
    }
    const ggml_type type = storable(g.matrix_type, H);
    b.add(p + "ffn.gate.weight", type, {H, I}, gate);
    b.add(p + "ffn.up.weight", type, {H, I}, up);
    b.add(p + "ffn.down.weight", storable(g.matrix_type, I), {I, H}, down);
    b.matrix(p + "ada.linear_1.weight", g.matrix_type, {H, A});
    // Zeros in the second layer erase whatever the random first one gives.
    b.zeros(p + "ada.linear_2.weight", g.matrix_type, {A, H});
  }
  b.vector("dec.output_norm.weight", H, rigged ? 0.0f : 0.2f, 1.0f);
  std::vector<float> inv_freq(static_cast<std::size_t>(H / 2));
  for (std::size_t i = 0; i < inv_freq.size(); ++i) {
    // Falls from 1 at i = 0 towards 1/10000: with hidden 16 the second value is about 0.316. The
    // base and width must match the time.embed_theta and time.embed_dim keys.
    inv_freq[i] = static_cast<float>(std::pow(10000.0, -2.0 * static_cast<double>(i) / static_cast<double>(H)));
  }
  b.add("dec.time_embed.inv_freq", GGML_TYPE_F32, {H / 2}, inv_freq);
}

}  // namespace

test_whisper::ChatTokenizer tiny_tokenizer(std::int32_t vocab_size) {
  test_whisper::ChatTokenizerSpec wanted;
  wanted.words = {" Guten", " Morgen", " hello"};
  wanted.controls = {kBos, kPad};
  wanted.eos = kEos;
  wanted.vocab_size = vocab_size;
  return test_whisper::make_chat_tokenizer(wanted);
}

// The order matters: the Builder reads the geometry, and add_decoder looks up token ids. Throws
// std::invalid_argument when the rig names an unknown token or does not fit the widths.
TinyVoxtralRealtime make_tiny_voxtral_realtime(const Geometry& geometry) {
  TinyVoxtralRealtime m;
  m.geometry = geometry;
  m.tokenizer = tiny_tokenizer(geometry.vocab_size);
  Builder b(m, geometry.seed);
  add_encoder(b, geometry, !geometry.rig.empty());
  add_decoder(b, m);
  return m;
}

GgufKeys voxtral_realtime_gguf_keys(const TinyVoxtralRealtime& m, const std::string& variant) {
  const Geometry& g = m.geometry;
  // Gives integer keys one unsigned 32-bit type. There is no range check: -1 would become
  // 4294967295.
  const auto u = [](std::int64_t v) { return static_cast<std::uint32_t>(v); };
  const std::string p = "stt.voxtral_realtime.";
  GgufKeys keys;
  // Text values are wrapped in std::string because a bare literal converts to bool more readily
  // than to a string class.
  keys.set("general.architecture", std::string("voxtral_realtime")).set("stt.variant", variant);
  keys.set(p + "encoder.n_layers", u(g.enc_layers))
      .set(p + "encoder.d_model", u(g.d_model))
      .set(p + "encoder.n_heads", u(g.enc_heads))
      .set(p + "encoder.n_kv_heads", u(g.enc_heads))
      .set(p + "encoder.head_dim", u(g.enc_head_dim))
      .set(p + "encoder.ffn_dim", u(g.ffn_dim))
      .set(p + "encoder.num_mel_bins", u(g.n_mels))
      .set(p + "encoder.max_position_embeddings", u(8192))
      .set(p + "encoder.sliding_window", u(g.enc_window))
      .set(p + "encoder.rope_theta", 10000.0f)
      .set(p + "encoder.rms_norm_eps", 1e-5f)
      .set(p + "encoder.hidden_act", std::string("silu"))
      .set(p + "projector.downsample_factor", u(g.downsample))
      .set(p + "projector.input_dim", u(std::int64_t{g.d_model} * g.downsample))
      .set(p + "projector.hidden_act", std::string("gelu"))
      .set(p + "projector.audio_length_per_tok", u(2 * g.downsample));
  // The vocabulary size comes from the tokenizer, as the embedding's row count does, not from
  // geometry.vocab_size, which may be 0. Word embeddings are marked tied because add_decoder makes
  // no separate output matrix.
  keys.set(p + "decoder.n_layers", u(g.dec_layers))
      .set(p + "decoder.hidden_size", u(g.hidden))
      .set(p + "decoder.intermediate_size", u(g.intermediate))
      .set(p + "decoder.n_heads", u(g.dec_heads))
      .set(p + "decoder.n_kv_heads", u(g.kv_heads))
      .set(p + "decoder.head_dim", u(g.head_dim))
      .set(p + "decoder.hidden_act", std::string("silu"))
      .set(p + "decoder.rms_norm_eps", 1e-5f)
      .set(p + "decoder.rope_theta", g.rope_theta)
      .set(p + "decoder.sliding_window", u(g.dec_window))
      .set(p + "decoder.max_position_embeddings", u(g.max_positions))
      .set(p + "decoder.tie_word_embeddings", true)
      .set(p + "decoder.vocab_size", u(static_cast<std::int64_t>(m.tokenizer.tokens.size())));
  keys.set(p + "time.default_num_delay_tokens", u(g.delay))
      .set(p + "time.embed_theta", 10000.0f)
      .set(p + "time.embed_dim", u(g.hidden))
      .set(p + "time.ada_hidden", u(g.ada_hidden))
      .set(p + "streaming_pad_token_id", u(m.id(kPad)));
  // At 16000 samples per second the default window of 400 samples is 25 ms and the hop of 160 is
  // 10 ms; f_max is half the sample rate.
  keys.set("stt.frontend.type", std::string("mel"))
      .set("stt.frontend.num_mels", u(g.n_mels))
      .set("stt.frontend.sample_rate", u(16000))
      .set("stt.frontend.n_fft", u(g.n_fft))
      .set("stt.frontend.win_length", u(g.n_fft))
      .set("stt.frontend.hop_length", u(g.hop))
      .set("stt.frontend.window", std::string("hann_periodic"))
      .set("stt.frontend.normalize", std::string("global"))
      .set("stt.frontend.global_log_mel_max", 1.5f)
      .set("stt.frontend.dither", 0.0f)
      .set("stt.frontend.pre_emphasis", 0.0f)
      .set("stt.frontend.f_min", 0.0f)
      .set("stt.frontend.f_max", 8000.0f)
      .set("stt.frontend.pad_mode", std::string("reflect"))
      .set("stt.frontend.mel_norm", std::string("slaney"))
      .set("stt.frontend.center", true);
  test_whisper::set_tokenizer_keys(keys, m.tokenizer);
  keys.set("tokenizer.ggml.bos_token_id", static_cast<std::uint32_t>(m.id(kBos)));
  return keys;
}

// Keys and tensors are written as given: editing one does not update the other, which lets a test
// write a file whose parts disagree.
bool write_voxtral_realtime(const std::string& path, const TinyVoxtralRealtime& model, const GgufKeys& keys) {
  return test_whisper::write_gguf(path, keys, model.tensors);
}

std::string piece(const std::string& word) { return test_whisper::byte_level(word); }

// Words are named by their byte-level text, controls by their plain text, since the rig is looked
// up by token text. Eos has no successor, so it would follow itself.
std::vector<std::pair<std::string, std::string>> greeting_rig() {
  const std::string guten = piece(" Guten");
  const std::string morgen = piece(" Morgen");
  return {{kPad, guten}, {guten, morgen}, {morgen, kEos}};
}

// Fields not set here keep their defaults, including the empty rig and the hop of 160, so one
// audio token covers 2 * 4 * 160 = 1280 samples, or 80 ms, and a delay of 6 tokens is 480 ms.
Geometry full_sized_geometry(ggml_type matrix_type, ggml_type decoder_type) {
  Geometry g;
  g.n_mels = 128;
  g.enc_layers = 32;
  g.d_model = 1280;
  g.enc_heads = 32;
  g.enc_head_dim = 64;
  g.ffn_dim = 5120;
  g.enc_window = 750;
  g.downsample = 4;
  g.dec_layers = 26;
  g.hidden = 3072;
  g.intermediate = 9216;
  g.dec_heads = 32;
  g.kv_heads = 8;
  g.head_dim = 128;
  g.dec_window = 8192;
  g.max_positions = 131072;
  g.ada_hidden = 32;
  g.delay = 6;
  g.rope_theta = 1000000.0f;
  g.matrix_type = matrix_type;
  g.conv_type = GGML_TYPE_F16;
  g.embedding_type = decoder_type;
  g.decoder_type = decoder_type;
  // The embedding alone has 3072 * 131072 values, about 1.6 GB as floats, so decoded copies are
  // dropped tensor by tensor.
  g.keep_values = false;
  g.vocab_size = 131072;
  return g;
}

}  // namespace test_voxtral_realtime
