/*
 * Builds a cohere_asr model in memory with reproducible weights, then describes it in GGUF keys
 * and writes both to a file. The vocabulary is made first, then a builder appends the encoder's
 * tensors and after them either a random decoder or a rigged one with the same names and shapes.
 * The builder's seed advances with each random draw, so the order of the calls is part of what
 * fixes the weights. Shapes and keys are both read from the geometry stored in the model, which
 * keeps them in agreement until a caller edits one of them.
 */
#include "testing/cohere_models/tiny_cohere.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace test_cohere {
namespace {

using test_whisper::random_values;
using test_whisper::set_tensor;

// Number of elements in a shape; an empty shape counts as 1.
std::int64_t count(const std::vector<std::int64_t>& ne) {
  std::int64_t n = 1;
  for (const std::int64_t d : ne) n *= d;
  return n;
}

// Appends named tensors to the model it refers to, which must outlive it. Random draws advance the
// seed, whereas zeros and constant leave it alone. Adding, removing or moving a random tensor
// therefore changes the values of the random ones after it.
class Builder {
 public:
  Builder(TinyCohere& model, std::uint32_t seed) : model_(model), seed_(seed) {}

  void add(const std::string& name, ggml_type type, std::vector<std::int64_t> ne, const std::vector<float>& values) {
    Tensor tensor;
    tensor.name = name;
    set_tensor(tensor, type, std::move(ne), values);
    model_.tensors.push_back(std::move(tensor));
  }
  std::vector<float> random(std::int64_t n, float scale, float offset = 0.0f) {
    // The increment comes before the product, so seed 1 gives 2 x 7919 = 15838 for the first
    // tensor and 23757 for the second. Unsigned arithmetic lets large seeds wrap around
    // harmlessly.
    std::vector<float> v = random_values(static_cast<std::size_t>(n), ++seed_ * 7919u, scale);
    for (float& x : v) x += offset;
    return v;
  }
  // A weight matrix whose values keep activations of order one.
  void matrix(const std::string& name, ggml_type type, std::vector<std::int64_t> ne) {
    // The divisor is the root of the inputs per output: ne[0] for a matrix, ne[0] x ne[1] for a
    // kernel with more dimensions. A {16, 32} matrix gets 1 / 4, hence values of scale 1.5 x 0.25
    // = 0.375.
    const float scale = 1.0f / std::sqrt(static_cast<float>(ne[0] * (ne.size() > 2 ? ne[1] : 1)));
    add(name, type, ne, random(count(ne), 1.5f * scale));
  }
  void zeros(const std::string& name, ggml_type type, std::vector<std::int64_t> ne) {
    add(name, type, ne, std::vector<float>(static_cast<std::size_t>(count(ne)), 0.0f));
  }
  void vector(const std::string& name, std::int64_t n, float scale, float offset = 0.0f) {
    add(name, GGML_TYPE_F32, {n}, random(n, scale, offset));
  }
  void constant(const std::string& name, std::int64_t n, float value) {
    add(name, GGML_TYPE_F32, {n}, std::vector<float>(static_cast<std::size_t>(n), value));
  }

 private:
  TinyCohere& model_;
  std::uint32_t seed_;
};

// Shapes follow ggml's order, row length first, so a {d, ff} matrix takes d inputs to ff outputs.
// With a block-quantized matrix_type each row length used here has to be a whole number of blocks.
void add_encoder(Builder& b, const Geometry& g) {
  const std::int64_t c = g.channels;
  const std::int64_t d = g.d_model;
  // Mel bins left after subsampling by 8, the factor also written in the keys. 128 bins leave 16,
  // and with 4 channels the flattened input of pre_encode.out is 4 x 16 = 64 wide.
  const std::int64_t f = g.n_mels / 8;
  b.add("enc.pre_encode.conv.0.weight", g.conv_type, {3, 3, 1, c}, b.random(9 * c, 0.5f));
  b.vector("enc.pre_encode.conv.0.bias", c, 0.1f);
  // A depthwise kernel: the 1 in the third dimension gives each channel its own 3 x 3 filter, and
  // the 1 x 1 convolution after it mixes the channels.
  b.add("enc.pre_encode.conv.2.weight", g.conv_type, {3, 3, 1, c}, b.random(9 * c, 0.4f));
  b.vector("enc.pre_encode.conv.2.bias", c, 0.1f);
  b.add("enc.pre_encode.conv.3.weight", g.conv_type, {1, 1, c, c}, b.random(c * c, 0.6f));
  b.vector("enc.pre_encode.conv.3.bias", c, 0.1f);
  b.add("enc.pre_encode.conv.5.weight", g.conv_type, {3, 3, 1, c}, b.random(9 * c, 0.4f));
  b.vector("enc.pre_encode.conv.5.bias", c, 0.1f);
  b.add("enc.pre_encode.conv.6.weight", g.conv_type, {1, 1, c, c}, b.random(c * c, 0.6f));
  b.vector("enc.pre_encode.conv.6.bias", c, 0.1f);
  b.matrix("enc.pre_encode.out.weight", g.matrix_type, {c * f, d});
  b.vector("enc.pre_encode.out.bias", d, 0.1f);
  const std::int64_t ff = g.d_ff;
  const std::int64_t hd = d / g.enc_heads;
  for (int i = 0; i < g.enc_layers; ++i) {
    const std::string p = "enc.blocks." + std::to_string(i) + ".";
    auto norm = [&](const std::string& name) {
      // The offset of 1 keeps norm weights near one, so a norm scales its input slightly instead
      // of shrinking it towards zero.
      b.vector(p + name + ".weight", d, 0.2f, 1.0f);
      b.vector(p + name + ".bias", d, 0.1f);
    };
    norm("norm_ff1");
    b.matrix(p + "ff1.linear1.weight", g.matrix_type, {d, ff});
    b.vector(p + "ff1.linear1.bias", ff, 0.1f);
    b.matrix(p + "ff1.linear2.weight", g.matrix_type, {ff, d});
    b.vector(p + "ff1.linear2.bias", d, 0.1f);
    norm("norm_attn");
    for (const char* proj : {"linear_q", "linear_k", "linear_v", "linear_out"}) {
      b.matrix(p + "attn." + proj + ".weight", g.matrix_type, {d, d});
      // A large query bias, so that a fusion mistake cannot hide in the tolerance.
      b.vector(p + "attn." + proj + ".bias", d, std::string(proj) == "linear_q" ? 0.5f : 0.1f);
    }
    b.matrix(p + "attn.linear_pos.weight", g.matrix_type, {d, d});
    // One row of hd values per head. The d values drawn fill this shape only when enc_heads
    // divides d_model: 16 with 2 heads gives 8 x 2 = 16.
    b.add(p + "attn.pos_bias_u", GGML_TYPE_F32, {hd, g.enc_heads}, b.random(d, 0.2f));
    b.add(p + "attn.pos_bias_v", GGML_TYPE_F32, {hd, g.enc_heads}, b.random(d, 0.2f));
    norm("norm_conv");
    // Twice d outputs, because the gate that follows uses half of them to scale the other half;
    // pointwise2 accordingly takes d inputs again.
    b.add(p + "conv.pointwise1.weight", g.conv_type, {1, d, 2 * d}, b.random(2 * d * d, 1.5f / std::sqrt(float(d))));
    b.vector(p + "conv.pointwise1.bias", 2 * d, 0.1f);
    b.add(p + "conv.depthwise.weight", g.conv_type, {g.conv_kernel, 1, d}, b.random(g.conv_kernel * d, 0.5f));
    b.vector(p + "conv.depthwise.bias", d, 0.1f);
    b.add(p + "conv.pointwise2.weight", g.conv_type, {1, d, d}, b.random(d * d, 1.5f / std::sqrt(float(d))));
    b.vector(p + "conv.pointwise2.bias", d, 0.1f);
    b.vector(p + "conv.bn.weight", d, 0.2f, 1.0f);
    b.vector(p + "conv.bn.bias", d, 0.1f);
    b.vector(p + "conv.bn.running_mean", d, 0.2f);
    // These are variances, which normalization divides by the root of, hence the offset of 1
    // instead of values around zero.
    b.vector(p + "conv.bn.running_var", d, 0.3f, 1.0f);
    norm("norm_ff2");
    b.matrix(p + "ff2.linear1.weight", g.matrix_type, {d, ff});
    b.vector(p + "ff2.linear1.bias", ff, 0.1f);
    b.matrix(p + "ff2.linear2.weight", g.matrix_type, {ff, d});
    b.vector(p + "ff2.linear2.bias", d, 0.1f);
    norm("norm_out");
  }
  // Brings encoder output to the decoder's width. It is added even when d_model equals hidden.
  b.matrix("enc_dec_proj.weight", g.matrix_type, {d, g.hidden});
  b.vector("enc_dec_proj.bias", g.hidden, 0.1f);
}

// Adds a decoder with random weights throughout, whose output is repeatable for a given seed but
// follows no script. There is no head weight tensor: the head is tied to the token embedding, as
// the keys declare, and has only a bias of its own.
void add_random_decoder(Builder& b, const Geometry& g) {
  const std::int64_t h = g.hidden;
  b.add("dec.embed.token.weight", g.matrix_type, {h, g.vocab_size}, b.random(h * g.vocab_size, 1.0f));
  b.add("dec.embed.pos_enc", GGML_TYPE_F32, {h, g.max_seq_len}, b.random(h * g.max_seq_len, 0.5f));
  b.vector("dec.embed.norm.weight", h, 0.2f, 1.0f);
  b.vector("dec.embed.norm.bias", h, 0.1f);
  for (int i = 0; i < g.dec_layers; ++i) {
    const std::string p = "dec.blocks." + std::to_string(i) + ".";
    auto norm = [&](const std::string& name) {
      b.vector(p + name + ".weight", h, 0.2f, 1.0f);
      b.vector(p + name + ".bias", h, 0.1f);
    };
    norm("norm_self");
    for (const char* proj : {"self_attn.q", "self_attn.k", "self_attn.v", "self_attn.out"}) {
      b.matrix(p + proj + ".weight", g.matrix_type, {h, h});
      b.vector(p + proj + ".bias", h, 0.1f);
    }
    norm("norm_cross");
    for (const char* proj : {"cross_attn.q", "cross_attn.k", "cross_attn.v", "cross_attn.out"}) {
      b.matrix(p + proj + ".weight", g.matrix_type, {h, h});
      b.vector(p + proj + ".bias", h, 0.1f);
    }
    norm("norm_ff");
    b.matrix(p + "ff.dense_in.weight", g.matrix_type, {h, g.inner});
    b.vector(p + "ff.dense_in.bias", g.inner, 0.1f);
    b.matrix(p + "ff.dense_out.weight", g.matrix_type, {g.inner, h});
    b.vector(p + "ff.dense_out.bias", h, 0.1f);
  }
  b.vector("dec.final_norm.weight", h, 0.2f, 1.0f);
  b.vector("dec.final_norm.bias", h, 0.1f);
  b.vector("head.bias", g.vocab_size, 0.3f);
}

// See the header: position p lives on channel p mod H.
void add_rigged_decoder(Builder& b, const Geometry& g) {
  const std::int64_t h = g.hidden;
  const std::int64_t v = g.vocab_size;
  // Each script entry needs a channel of its own; one entry more than h would wrap onto the first
  // entry's channel and tie with it.
  if (static_cast<std::int64_t>(g.script.size()) > h) throw std::invalid_argument("rigged script longer than hidden");
  std::vector<float> embed = b.random(h * v, 0.01f);
  for (std::size_t i = 0; i < g.script.size(); ++i) {
    // With h = 16, script[0] marks channel 9 and script[7] marks channel 16 mod 16 = 0. A token
    // that occurs twice in the script gets two marks in its row. Each id must be below v, since it
    // selects the row that starts at id x h.
    const std::int64_t channel = static_cast<std::int64_t>(9 + i) % h;
    embed[static_cast<std::size_t>(g.script[i] * h + channel)] = 1.0f;
  }
  b.add("dec.embed.token.weight", g.matrix_type, {h, v}, embed);
  std::vector<float> positions(static_cast<std::size_t>(h * g.max_seq_len), 0.0f);
  // 30 outweighs the token embedding added to it, whose entries are about 1 at most, so the input
  // token hardly affects the result. Channels repeat every h positions: with h = 16, position 25
  // shares channel 9 with position 9 and would predict script[0] again.
  for (std::int64_t p = 0; p < g.max_seq_len; ++p) positions[static_cast<std::size_t>(p * h + p % h)] = 30.0f;
  b.add("dec.embed.pos_enc", GGML_TYPE_F32, {h, g.max_seq_len}, positions);
  b.constant("dec.embed.norm.weight", h, 1.0f);
  b.constant("dec.embed.norm.bias", h, 0.0f);
  for (int i = 0; i < g.dec_layers; ++i) {
    const std::string p = "dec.blocks." + std::to_string(i) + ".";
    auto norm = [&](const std::string& name) {
      b.constant(p + name + ".weight", h, 1.0f);
      b.constant(p + name + ".bias", h, 0.0f);
    };
    norm("norm_self");
    // Queries, keys and values stay random, so attention still does real work on the audio; the
    // zero output projection then cancels it.
    for (const char* proj : {"self_attn.q", "self_attn.k", "self_attn.v"}) {
      b.matrix(p + proj + ".weight", g.matrix_type, {h, h});
      b.vector(p + proj + ".bias", h, 0.1f);
    }
    // With weight and bias both zero the sublayer adds nothing, and the residual path carries the
    // embedding sum on unchanged. Cross-attention and the feed-forward are silenced in the same
    // way.
    b.zeros(p + "self_attn.out.weight", g.matrix_type, {h, h});
    b.constant(p + "self_attn.out.bias", h, 0.0f);
    norm("norm_cross");
    for (const char* proj : {"cross_attn.q", "cross_attn.k", "cross_attn.v"}) {
      b.matrix(p + proj + ".weight", g.matrix_type, {h, h});
      b.vector(p + proj + ".bias", h, 0.1f);
    }
    b.zeros(p + "cross_attn.out.weight", g.matrix_type, {h, h});
    b.constant(p + "cross_attn.out.bias", h, 0.0f);
    norm("norm_ff");
    b.matrix(p + "ff.dense_in.weight", g.matrix_type, {h, g.inner});
    b.vector(p + "ff.dense_in.bias", g.inner, 0.1f);
    b.zeros(p + "ff.dense_out.weight", g.matrix_type, {g.inner, h});
    b.constant(p + "ff.dense_out.bias", h, 0.0f);
  }
  b.constant("dec.final_norm.weight", h, 1.0f);
  b.constant("dec.final_norm.bias", h, 0.0f);
  // A random bias would favour some tokens over others regardless of position.
  b.constant("head.bias", v, 0.0f);
}

}  // namespace

TinyCohere make_tiny_cohere(const Geometry& geometry) {
  // The filler loop below can only lengthen the vocabulary. A smaller size would leave more pieces
  // than the embedding has rows.
  if (geometry.vocab_size < Vocab::named) throw std::invalid_argument("vocabulary too small for the named tokens");
  TinyCohere model;
  model.geometry = geometry;
  const Geometry& g = model.geometry;
  // The order is fixed: a piece's index is its id and must match the Vocab constants. The literal
  // for the piece "a" is split in two because a hex escape takes as many hex digits as follow, and
  // would swallow the letter.
  model.vocab = {"<unk>",
                 "<|endoftext|>",
                 "\xE2\x96\x81",
                 "<|startofcontext|>",
                 "<|startoftranscript|>",
                 "<|emo:undefined|>",
                 "<|en|>",
                 "<|fr|>",
                 "<|pnc|>",
                 "<|noitn|>",
                 "<|notimestamp|>",
                 "<|nodiarize|>",
                 "\xE2\x96\x81hello",
                 "\xE2\x96\x81world",
                 "\xE2\x96\x81"
                 "a",
                 "b"};
  // Each filler piece carries its own id in its text, so no two are alike: the one at index 16 is
  // "t16" after the word mark.
  while (static_cast<std::int32_t>(model.vocab.size()) < g.vocab_size) {
    model.vocab.push_back("\xE2\x96\x81t" + std::to_string(model.vocab.size()));
  }
  // GGUF token types: 1 is a normal piece, 2 the unknown token and 3 a control token. The bare
  // word mark lies within the range of control ids but is ordinary text, so the loop passes over
  // it.
  model.token_types.assign(model.vocab.size(), 1);
  model.token_types[Vocab::unk] = 2;
  for (std::int32_t id = Vocab::eos; id <= Vocab::nodiarize; ++id) {
    if (id != Vocab::space) model.token_types[static_cast<std::size_t>(id)] = 3;
  }
  Builder b(model, g.seed);
  // The encoder goes first, so a rigged and a random model with the same seed and encoder shape
  // have identical encoder weights.
  add_encoder(b, g);
  if (g.rigged) {
    add_rigged_decoder(b, g);
  } else {
    add_random_decoder(b, g);
  }
  return model;
}

GgufKeys cohere_gguf_keys(const TinyCohere& model, const std::string& variant) {
  const Geometry& g = model.geometry;
  auto u = [](std::int32_t v) { return static_cast<std::uint32_t>(v); };
  GgufKeys keys;
  keys.set("general.architecture", std::string("cohere_asr"));
  // An empty variant leaves the key out altogether, which lets a test produce a file without it.
  if (!variant.empty()) keys.set("stt.variant", variant);
  keys.set("general.languages", std::vector<std::string>{"en", "fr"});
  // The sizes come from the geometry that shaped the tensors, while the subsampling factor and
  // most frontend values are fixed. At 16000 Hz a window of 400 samples is 25 ms, a hop of 160 is
  // 10 ms, and f_max is half the sample rate.
  keys.set("stt.cohere.encoder.n_layers", u(g.enc_layers))
      .set("stt.cohere.encoder.d_model", u(g.d_model))
      .set("stt.cohere.encoder.n_heads", u(g.enc_heads))
      .set("stt.cohere.encoder.d_ff", u(g.d_ff))
      .set("stt.cohere.encoder.conv_kernel", u(g.conv_kernel))
      .set("stt.cohere.encoder.subsampling_factor", u(8))
      .set("stt.cohere.encoder.subsampling_channels", u(g.channels))
      .set("stt.cohere.encoder.pos_emb_max_len", u(g.pos_emb_max_len))
      .set("stt.cohere.encoder.use_bias", true)
      .set("stt.cohere.decoder.n_layers", u(g.dec_layers))
      .set("stt.cohere.decoder.hidden_size", u(g.hidden))
      .set("stt.cohere.decoder.n_heads", u(g.dec_heads))
      .set("stt.cohere.decoder.inner_size", u(g.inner))
      .set("stt.cohere.decoder.max_seq_len", u(g.max_seq_len))
      .set("stt.cohere.decoder.activation", g.activation)
      .set("stt.cohere.decoder_start_token_id", u(Vocab::start_of_transcript))
      .set("stt.cohere.head.log_softmax", true)
      .set("stt.cohere.head.tied_weights", true)
      .set("stt.frontend.type", std::string("mel"))
      .set("stt.frontend.num_mels", u(g.n_mels))
      .set("stt.frontend.sample_rate", u(16000))
      .set("stt.frontend.n_fft", u(512))
      .set("stt.frontend.win_length", u(400))
      .set("stt.frontend.hop_length", u(160))
      .set("stt.frontend.window", std::string("hann"))
      .set("stt.frontend.normalize", std::string("per_feature"))
      .set("stt.frontend.dither", 0.0f)
      .set("stt.frontend.pre_emphasis", 0.97f)
      .set("stt.frontend.f_min", 0.0f)
      .set("stt.frontend.f_max", 8000.0f)
      .set("stt.frontend.pad_mode", std::string("constant"));
  // Tokens and types are parallel lists indexed by id. They are copied from the model as it is
  // now, so later edits to its vocabulary need the keys built again.
  keys.set("tokenizer.ggml.model", std::string("unigram"))
      .set("tokenizer.ggml.tokens", model.vocab)
      .set("tokenizer.ggml.token_type", model.token_types)
      .set("tokenizer.ggml.unknown_token_id", u(Vocab::unk))
      .set("tokenizer.ggml.eos_token_id", u(Vocab::eos));
  return keys;
}

// Writes the keys it is given without deriving them again, so changes made by a test reach the
// file even where they contradict the tensors.
bool write_cohere(const std::string& path, const TinyCohere& model, const GgufKeys& keys) {
  return test_whisper::write_gguf(path, keys, model.tensors);
}

// Fields not set here keep their defaults. Convolutions stay F16 whatever matrix_type is, and both
// the encoder and decoder heads are 1024 / 8 = 128 wide.
Geometry full_sized_geometry(ggml_type matrix_type) {
  Geometry g;
  g.d_model = 1024;
  g.enc_heads = 8;
  g.d_ff = 4096;
  g.conv_kernel = 9;
  g.channels = 256;
  g.enc_layers = 24;
  g.hidden = 1024;
  g.dec_heads = 8;
  g.inner = 4096;
  g.dec_layers = 8;
  g.max_seq_len = 1024;
  g.vocab_size = 16384;
  g.matrix_type = matrix_type;
  g.conv_type = GGML_TYPE_F16;
  return g;
}

}  // namespace test_cohere
