/*
 * Builds a small medasr model in memory from a Geometry and turns it into GGUF keys and a file.
 * make_tiny_medasr fills the vocabulary, then passes one Builder through the frontend tensors, the
 * subsampling, the blocks and the CTC head, and the Builder appends to the model's tensor list.
 * medasr_gguf_keys later derives the metadata from the geometry stored in the model, so keys and
 * tensor shapes agree unless a test edits one of them. Random values come from a seed counter that
 * advances with each draw, which makes the order of the add calls part of the result.
 */
#include "testing/medasr_models/tiny_medasr.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace test_medasr {
namespace {

using test_whisper::random_values;
using test_whisper::set_tensor;

// The number of elements in a shape; an empty shape gives 1.
std::int64_t count(const std::vector<std::int64_t>& ne) {
  std::int64_t n = 1;
  for (const std::int64_t d : ne) n *= d;
  return n;
}

std::size_t at(std::int64_t i) { return static_cast<std::size_t>(i); }

// Appends to the model it refers to, so the model must outlive it. The seed is the only other
// state, and it moves on with each random draw.
class Builder {
 public:
  Builder(TinyMedAsr& model, std::uint32_t seed) : model_(model), seed_(seed) {}

  void add(const std::string& name, ggml_type type, std::vector<std::int64_t> ne, const std::vector<float>& values) {
    Tensor tensor;
    tensor.name = name;
    set_tensor(tensor, type, std::move(ne), values);
    model_.tensors.push_back(std::move(tensor));
  }
  // The seed is incremented before the draw, so two tensors of one size still differ: from seed 1
  // the first draw uses 2 * 7919 = 15838 and the second 3 * 7919 = 23757. Inserting, removing or
  // reordering a draw changes the values of the tensors drawn after it. Results lie in [offset -
  // scale, offset + scale).
  std::vector<float> random(std::int64_t n, float scale, float offset = 0.0f) {
    std::vector<float> v = random_values(at(n), ++seed_ * 7919u, scale);
    for (float& x : v) x += offset;
    return v;
  }
  // A weight whose products keep activations of order one: the scale follows the fan-in.
  void weight(const std::string& name, ggml_type type, std::vector<std::int64_t> ne, std::int64_t fan_in) {
    // A fan-in of 16 gives a scale of 1.5 / 4 = 0.375. The shape is copied rather than moved
    // because count(ne) is evaluated in the same call, in no fixed order.
    add(name, type, ne, random(count(ne), 1.5f / std::sqrt(static_cast<float>(fan_in))));
  }
  void vector(const std::string& name, std::int64_t n, float scale, float offset = 0.0f) {
    add(name, GGML_TYPE_F32, {n}, random(n, scale, offset));
  }

 private:
  TinyMedAsr& model_;
  std::uint32_t seed_;
};

void add_subsampling(Builder& b, const Geometry& g) {
  const std::int64_t d = g.hidden;
  const std::int64_t k = g.sub_kernel;
  // Log-mel inputs sit around ln of the filterbank energy, so the first layer is scaled down.
  b.add("enc.subsampling.dense_0.weight", g.matrix_type, {g.n_mels, d}, b.random(g.n_mels * d, 0.05f));
  b.vector("enc.subsampling.dense_0.bias", d, 0.1f);
  // Kernel shapes are {kernel, in, out}, so one output sums k * d products: 3 * 16 = 48 in the
  // default geometry, for a scale of about 0.217.
  b.weight("enc.subsampling.conv_0.weight", g.conv_type, {k, d, d}, k * d);
  b.vector("enc.subsampling.conv_0.bias", d, 0.1f);
  b.weight("enc.subsampling.conv_1.weight", g.conv_type, {k, d, g.sub_channels}, k * d);
  b.vector("enc.subsampling.conv_1.bias", g.sub_channels, 0.1f);
  // Takes the sub_channels outputs of conv_1 back to the hidden width, so the two shapes have to
  // change together.
  b.weight("enc.subsampling.dense_1.weight", g.matrix_type, {g.sub_channels, d}, g.sub_channels);
  b.vector("enc.subsampling.dense_1.bias", d, 0.1f);
}

void add_blocks(Builder& b, const Geometry& g) {
  const std::int64_t d = g.hidden;
  const std::int64_t ff = g.intermediate;
  for (int i = 0; i < g.n_layers; ++i) {
    const std::string p = "enc.blocks." + std::to_string(i) + ".";
    // Norm weights stay in [0.8, 1.2), near the identity, and have no bias tensor.
    auto norm = [&](const std::string& name) { b.vector(p + name + ".weight", d, 0.2f, 1.0f); };
    norm("norm_ff1");
    b.weight(p + "ff1_up.weight", g.matrix_type, {d, ff}, d);
    b.weight(p + "ff1_down.weight", g.matrix_type, {ff, d}, ff);
    norm("norm_attn");
    for (const char* proj : {"attn_q", "attn_k", "attn_v", "attn_o"}) {
      b.weight(p + proj + ".weight", g.matrix_type, {d, d}, d);
    }
    norm("norm_conv");
    b.weight(p + "conv_pointwise1.weight", g.conv_type, {1, d, 2 * d}, d);
    // A depthwise filter reads a single channel, hence the middle dimension of 1; its scale is
    // fixed instead of following d.
    b.add(p + "conv_depthwise.weight", g.conv_type, {g.conv_kernel, 1, d}, b.random(g.conv_kernel * d, 0.5f));
    b.weight(p + "conv_pointwise2.weight", g.conv_type, {1, d, d}, d);
    b.vector(p + "conv_bn.weight", d, 0.2f, 1.0f);
    b.vector(p + "conv_bn.bias", d, 0.1f);
    b.vector(p + "conv_bn.running_mean", d, 0.1f);
    // Batch norm divides by the root of the variance, so the offset has to exceed the scale to
    // keep these values positive.
    b.vector(p + "conv_bn.running_var", d, 0.5f, 1.0f);  // in [0.5, 1.5)
    norm("norm_ff2");
    b.weight(p + "ff2_up.weight", g.matrix_type, {d, ff}, d);
    b.weight(p + "ff2_down.weight", g.matrix_type, {ff, d}, ff);
    norm("norm_post");
  }
}

void add_head(Builder& b, const Geometry& g) {
  const std::int64_t d = g.hidden;
  const std::int64_t v = g.vocab_size;
  b.vector("enc.out_norm.weight", d, 0.2f, 1.0f);
  if (g.ctc_winner < 0) {
    b.weight("ctc.proj.weight", g.conv_type, {1, d, v}, d);
    b.vector("ctc.proj.bias", v, 0.3f);
    return;
  }
  // With zero weights the logits equal the bias whatever the encoder puts out.
  b.add("ctc.proj.weight", g.conv_type, {1, d, v}, std::vector<float>(at(d * v), 0.0f));
  std::vector<float> bias(at(v), 0.0f);
  // The winner scores 4 against 0 elsewhere, a softmax share of about 0.82 among 13 classes.
  // ctc_winner indexes the vector directly, so it must be below vocab_size.
  bias[at(g.ctc_winner)] = 4.0f;
  b.add("ctc.proj.bias", GGML_TYPE_F32, {v}, bias);
}

}  // namespace

TinyMedAsr make_tiny_medasr(const Geometry& geometry) {
  TinyMedAsr model;
  model.geometry = geometry;
  const Geometry& g = model.geometry;
  // The marker and the "a" are separate literals because "a" is a hex digit and would otherwise be
  // read as part of the \x81 escape; "h" and "w" are not, so those pieces can stay whole.
  model.vocab = {"<epsilon>",
                 "<s>",
                 "</s>",
                 "<unk>",
                 "\xE2\x96\x81he",
                 "llo",
                 "\xE2\x96\x81world",
                 "\xE2\x96\x81"
                 "a",
                 "b",
                 "\xE2\x96\x81\xE2\x96\x81"};
  // Filler pieces are numbered by their own id: with the default size of 13 the ten named pieces
  // are followed by t10, t11 and t12. A smaller vocab_size skips the loop and the resize below
  // cuts the list.
  while (static_cast<std::int32_t>(model.vocab.size()) < g.vocab_size) {
    model.vocab.push_back("\xE2\x96\x81t" + std::to_string(model.vocab.size()));
  }
  model.vocab.resize(static_cast<std::size_t>(g.vocab_size));

  Builder b(model, g.seed);
  // A real FFT of n_fft points has n_fft / 2 + 1 bins, 257 for 512.
  const std::int64_t n_freq = g.n_fft / 2 + 1;
  std::vector<float> bank = b.random(n_freq * g.n_mels, 0.5f, 0.5f);  // in [0, 1)
  for (float& w : bank) w = std::max(w, 0.0f);
  b.add("frontend.mel_filterbank", GGML_TYPE_F32, {g.n_mels, n_freq}, bank);
  std::vector<float> window(at(g.win_length));
  for (std::int64_t j = 0; j < g.win_length; ++j) {
    // The periodic form of the Hann window, divided by win_length and not win_length - 1: for 400
    // samples it is 0 at j = 0 and 1 at j = 200, and the last sample stays just above 0.
    window[at(j)] = static_cast<float>(0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * j / g.win_length));
  }
  b.add("frontend.window", GGML_TYPE_F32, {g.win_length}, window);
  add_subsampling(b, g);
  add_blocks(b, g);
  add_head(b, g);
  return model;
}

// Keys keep the order of the set calls. Sizes the builder hard-codes, such as the two subsampling
// convolutions, are constants here too and must be changed in both places. An empty variant leaves
// its key out, and zero heads give a head_dim of 0 instead of a division by zero.
GgufKeys medasr_gguf_keys(const TinyMedAsr& model, const std::string& variant) {
  const Geometry& g = model.geometry;
  auto u = [](std::int32_t v) { return static_cast<std::uint32_t>(v); };
  GgufKeys keys;
  keys.set("general.architecture", std::string("medasr"));
  if (!variant.empty()) keys.set("stt.variant", variant);
  keys.set("stt.medasr.encoder.n_layers", u(g.n_layers))
      .set("stt.medasr.encoder.hidden", u(g.hidden))
      .set("stt.medasr.encoder.n_heads", u(g.n_heads))
      .set("stt.medasr.encoder.n_kv_heads", u(g.n_heads))
      .set("stt.medasr.encoder.head_dim", u(g.n_heads > 0 ? g.hidden / g.n_heads : 0))
      .set("stt.medasr.encoder.intermediate", u(g.intermediate))
      .set("stt.medasr.encoder.hidden_act", std::string("silu"))
      .set("stt.medasr.encoder.conv_kernel", u(g.conv_kernel))
      .set("stt.medasr.encoder.conv_residual_w0", g.conv_residual_w0)
      .set("stt.medasr.encoder.conv_residual_w1", g.conv_residual_w1)
      .set("stt.medasr.encoder.ff_residual_w0", g.ff_residual_w0)
      .set("stt.medasr.encoder.ff_residual_w1", g.ff_residual_w1)
      .set("stt.medasr.encoder.layer_norm_eps", g.layer_norm_eps)
      .set("stt.medasr.encoder.max_pos_emb", u(g.max_pos_emb))
      .set("stt.medasr.encoder.batch_norm_momentum", 0.01f)
      .set("stt.medasr.encoder.rope_theta", g.rope_theta)
      .set("stt.medasr.encoder.rope_type", std::string("default"))
      .set("stt.medasr.encoder.num_mel_bins", u(g.n_mels))
      .set("stt.medasr.encoder.sub_kernel", u(g.sub_kernel))
      .set("stt.medasr.encoder.sub_stride", u(2))
      .set("stt.medasr.encoder.sub_channels", u(g.sub_channels))
      .set("stt.medasr.encoder.sub_n_layers", u(2))
      .set("stt.medasr.ctc.vocab_size", u(g.vocab_size))
      .set("stt.medasr.ctc.blank_id", u(Vocab::blank))
      .set("stt.frontend.type", std::string("log_mel"))
      .set("stt.frontend.sample_rate", u(16000))
      .set("stt.frontend.num_mels", u(g.n_mels))
      .set("stt.frontend.n_fft", u(g.n_fft))
      .set("stt.frontend.win_length", u(g.win_length))
      .set("stt.frontend.hop_length", u(g.hop_length))
      .set("stt.frontend.window", std::string("hann"))
      .set("stt.frontend.normalize", std::string("none"))
      .set("stt.frontend.pad_mode", std::string("none"))
      .set("stt.frontend.mel_norm", std::string("slaney"))
      .set("stt.frontend.log_clamp_min", 1e-5f)
      .set("stt.frontend.mel_lower_hz", 125.0f)
      .set("stt.frontend.mel_upper_hz", 7600.0f);
  // GGUF token types: 1 is a normal piece, 2 the unknown token and 3 a control token. The fixed
  // ids are written without a range check, so the vocabulary needs at least four entries.
  std::vector<std::int32_t> types(model.vocab.size(), 1);
  for (const std::int32_t id : {Vocab::blank, Vocab::bos, Vocab::eos}) types[static_cast<std::size_t>(id)] = 3;
  types[Vocab::unk] = 2;
  keys.set("tokenizer.ggml.model", std::string("unigram"))
      .set("tokenizer.ggml.tokens", model.vocab)
      .set("tokenizer.ggml.token_type", types)
      .set("tokenizer.ggml.unknown_token_id", u(Vocab::unk));
  return keys;
}

// Takes keys and tensors as they stand, so edits made after make_tiny_medasr reach the file.
bool write_medasr(const std::string& path, const TinyMedAsr& model, const GgufKeys& keys) {
  return test_whisper::write_gguf(path, keys, model.tensors);
}

// Fields not set here, such as the seed, the residual weights and the random head, keep the
// defaults of Geometry.
Geometry full_sized_geometry(ggml_type matrix_type) {
  Geometry g;
  g.n_mels = 128;
  g.hidden = 512;
  g.n_heads = 8;
  g.intermediate = 2048;
  g.conv_kernel = 32;
  g.sub_kernel = 3;
  g.sub_channels = 512;
  g.n_layers = 17;
  g.n_fft = 512;
  g.win_length = 400;
  g.hop_length = 160;
  g.vocab_size = 512;
  g.max_pos_emb = 5000;
  g.layer_norm_eps = 1e-6f;
  g.matrix_type = matrix_type;
  g.conv_type = GGML_TYPE_F16;
  return g;
}

}  // namespace test_medasr
