/*
 * Builds a complete gigaam model in memory and writes it as a GGUF file, with tensor shapes and
 * size keys drawn from one geometry. make_tiny_gigaam lays out the vocabulary, then passes one
 * Builder through the frontend, the encoder and a single head, each of which appends named tensors
 * to the model. The Builder steps a seed for each random draw, so the order of those calls fixes
 * the weights. The keys are made separately from the finished model, which lets a caller edit
 * either before writing.
 */
#include "testing/gigaam_models/tiny_gigaam.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <stdexcept>

namespace test_gigaam {
namespace {

using test_whisper::random_values;
using test_whisper::set_tensor;

std::int64_t count(const std::vector<std::int64_t>& ne) {
  std::int64_t n = 1;
  for (const std::int64_t d : ne) n *= d;
  return n;
}

std::size_t at(std::int64_t i) { return static_cast<std::size_t>(i); }

// Appends to a model held by reference, so the model must outlive the Builder.
class Builder {
 public:
  Builder(TinyGigaam& model, std::uint32_t seed) : model_(model), seed_(seed) {}

  void add(const std::string& name, ggml_type type, std::vector<std::int64_t> ne, const std::vector<float>& values) {
    Tensor tensor;
    tensor.name = name;
    set_tensor(tensor, type, std::move(ne), values);
    model_.tensors.push_back(std::move(tensor));
  }
  // Steps the seed before each draw, so seed 1 makes its first draw from 2 * 7919 = 15838. Adding
  // or removing a draw changes the weights of every tensor drawn after it.
  std::vector<float> random(std::int64_t n, float scale, float offset = 0.0f) {
    std::vector<float> v = random_values(at(n), ++seed_ * 7919u, scale);
    for (float& x : v) x += offset;
    return v;
  }
  // A weight whose products keep activations of order one: the scale follows the fan-in.
  void weight(const std::string& name, ggml_type type, std::vector<std::int64_t> ne, std::int64_t fan_in) {
    // ne is passed as a copy, since a move could empty it before count(ne) is evaluated. A fan-in
    // of 16 gives a scale of 1.5 / 4 = 0.375.
    add(name, type, ne, random(count(ne), 1.5f / std::sqrt(static_cast<float>(fan_in))));
  }
  void vector(const std::string& name, std::int64_t n, float scale, float offset = 0.0f) {
    add(name, GGML_TYPE_F32, {n}, random(n, scale, offset));
  }
  void zeros(const std::string& name, ggml_type type, std::vector<std::int64_t> ne) {
    add(name, type, ne, std::vector<float>(at(count(ne)), 0.0f));
  }

 private:
  TinyGigaam& model_;
  std::uint32_t seed_;
};

void add_frontend(Builder& b, const Geometry& g) {
  const std::int64_t n_freq = g.n_fft / 2 + 1;
  std::vector<float> window(at(g.win_length));
  for (std::int64_t j = 0; j < g.win_length; ++j) {
    // Periodic Hann: the divisor is the length, not the length minus one. With 400 samples, j = 0
    // gives 0, j = 100 gives 0.5 and j = 200 gives 1.
    window[at(j)] = static_cast<float>(0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * j / g.win_length));
  }
  b.add("frontend.window", GGML_TYPE_F32, {g.win_length}, window);
  std::vector<float> bank = b.random(n_freq * g.n_mels, 0.5f, 0.5f);  // in [0, 1)
  for (float& w : bank) w = std::max(w, 0.0f);
  b.add("frontend.mel_filterbank", GGML_TYPE_F32, {n_freq, g.n_mels}, bank);
}

// Dimensions are listed fastest first, so a matrix is {inputs, outputs} and a convolution {kernel,
// inputs, outputs}. Norm weights are spread around 1 and biases around 0.
void add_encoder(Builder& b, const Geometry& g) {
  const std::int64_t d = g.d_model;
  const std::int64_t ff = g.d_ff;
  const std::int64_t k = g.subs_kernel;
  // Log-mel inputs sit around ln of the filterbank energy, so the first stage is scaled down.
  b.add("enc.pre_encode.conv.0.weight", g.conv_type, {k, g.n_mels, d}, b.random(k * g.n_mels * d, 0.02f));
  b.vector("enc.pre_encode.conv.0.bias", d, 0.1f);
  b.weight("enc.pre_encode.conv.2.weight", g.conv_type, {k, d, d}, k * d);
  b.vector("enc.pre_encode.conv.2.bias", d, 0.1f);
  for (int i = 0; i < g.n_layers; ++i) {
    const std::string p = "enc.blocks." + std::to_string(i) + ".";
    auto norm = [&](const std::string& name) {
      b.vector(p + name + ".weight", d, 0.2f, 1.0f);
      b.vector(p + name + ".bias", d, 0.1f);
    };
    auto linear = [&](const std::string& name, std::int64_t in, std::int64_t out) {
      b.weight(p + name + ".weight", g.matrix_type, {in, out}, in);
      b.vector(p + name + ".bias", out, 0.1f);
    };
    norm("norm_ff1");
    linear("ff1.linear1", d, ff);
    linear("ff1.linear2", ff, d);
    norm("norm_conv");
    // pointwise1 gives 2 * d channels while the depthwise kernel covers d, so the step between
    // them has to halve the width, as a gated linear unit does.
    b.weight(p + "conv.pointwise1.weight", g.conv_type, {1, d, 2 * d}, d);
    b.vector(p + "conv.pointwise1.bias", 2 * d, 0.1f);
    b.add(p + "conv.depthwise.weight", g.conv_type, {g.conv_kernel, 1, d}, b.random(g.conv_kernel * d, 0.5f));
    b.vector(p + "conv.depthwise.bias", d, 0.1f);
    norm("conv.ln");
    b.weight(p + "conv.pointwise2.weight", g.conv_type, {1, d, d}, d);
    b.vector(p + "conv.pointwise2.bias", d, 0.1f);
    norm("norm_attn");
    for (const char* proj : {"attn.linear_q", "attn.linear_k", "attn.linear_v", "attn.linear_out"}) {
      linear(proj, d, d);
    }
    norm("norm_ff2");
    linear("ff2.linear1", d, ff);
    linear("ff2.linear2", ff, d);
    norm("norm_out");
  }
}

void add_rnnt(Builder& b, const Geometry& g) {
  const std::int64_t h = g.pred_hidden;
  const std::int64_t j = g.joint_hidden;
  const std::int64_t v = g.vocab_size;
  b.add("pred.embed.weight", g.matrix_type, {h, v}, b.random(h * v, 1.0f));
  b.weight("pred.lstm.0.Wx", g.matrix_type, {h, 4 * h}, h);
  b.weight("pred.lstm.0.Wh", g.matrix_type, {h, 4 * h}, h);
  b.vector("pred.lstm.0.bias", 4 * h, 0.2f);
  b.weight("joint.enc.weight", g.matrix_type, {g.d_model, j}, g.d_model);
  b.vector("joint.enc.bias", j, 0.1f);
  b.weight("joint.pred.weight", g.matrix_type, {h, j}, h);
  b.vector("joint.pred.bias", j, 0.1f);
  b.weight("joint.out.weight", g.matrix_type, {j, v}, j);
  b.vector("joint.out.bias", v, 0.3f);
}

// See the header: the one-hot prediction after token a drives the joint's output layer.
void add_rigged_rnnt(Builder& b, const Geometry& g) {
  const std::int64_t h = g.pred_hidden;
  const std::int64_t j = g.joint_hidden;
  const std::int64_t v = g.vocab_size;
  // Each token id needs its own hidden axis, hence H >= V, and the joint needs one more unit,
  // index H, that no token id can reach. The default sizes 16, 13 and 17 satisfy both.
  if (h < v || j != h + 1) throw std::invalid_argument("rigged head needs H >= V and J = H + 1");
  std::vector<float> embed(at(v * h), 0.0f);
  for (std::int64_t a = 0; a < v; ++a) embed[at(a * h + a)] = 3.0f;
  b.add("pred.embed.weight", g.matrix_type, {h, v}, embed);
  std::vector<float> wx(at(h * 4 * h), 0.0f);
  // Token a enters as 3 on axis a, so the cell holds about tanh(3) = 0.995 there and the hidden
  // state about tanh(0.995) = 0.76, with zeros on the other axes.
  for (std::int64_t a = 0; a < h; ++a) wx[at((2 * h + a) * h + a)] = 1.0f;  // cell candidate follows the input
  std::vector<float> bias(at(4 * h), 0.0f);
  for (std::int64_t a = 0; a < h; ++a) {
    // sigmoid(10) is about 0.99995 and sigmoid(-10) about 0.00005, so the new cell all but
    // replaces the old one. With Wh at zero too, the state follows the last token alone.
    bias[at(a)] = 10.0f;          // input gate open
    bias[at(h + a)] = -10.0f;     // forget gate shut
    bias[at(3 * h + a)] = 10.0f;  // output gate open
  }
  b.add("pred.lstm.0.Wx", g.matrix_type, {h, 4 * h}, wx);
  b.zeros("pred.lstm.0.Wh", g.matrix_type, {h, 4 * h});
  b.add("pred.lstm.0.bias", GGML_TYPE_F32, {4 * h}, bias);
  b.zeros("joint.enc.weight", g.matrix_type, {g.d_model, j});
  b.zeros("joint.enc.bias", GGML_TYPE_F32, {j});
  std::vector<float> pred_w(at(h * j), 0.0f);
  for (std::int64_t a = 0; a < h; ++a) pred_w[at(a * h + a)] = 1.0f;
  std::vector<float> pred_b(at(j), 0.0f);
  pred_b[at(h)] = 1.0f;  // a constant unit that chooses the first token
  b.add("joint.pred.weight", g.matrix_type, {h, j}, pred_w);
  b.add("joint.pred.bias", GGML_TYPE_F32, {j}, pred_b);

  std::vector<float> out(at(j * v), 0.0f);
  const std::int64_t start_unit = h;
  std::int64_t previous = start_unit;
  // The constant unit scores 5 * 1 = 5 for the first token at every step. A scripted successor
  // scores about 20 * 0.76 = 15.2 and so wins once its predecessor has been fed in. Each token
  // needs a single successor: {1, 2, 1, 3} would leave 2 and 3 tied after 1.
  auto choose = [&](std::int64_t output, std::int64_t unit) {
    out[at(output * j + unit)] = unit == start_unit ? 5.0f : 20.0f;
  };
  for (const std::int32_t token : g.script) {
    choose(token, previous);
    previous = token;
  }
  const std::size_t n = g.script.size();
  // Script {1, 2, 2} lets 2 follow itself and gives the blank no weight. Script {1, 2} selects the
  // blank after 2. An empty script ties the blank to the start unit, so nothing is emitted.
  const bool loops = n >= 2 && g.script[n - 1] == g.script[n - 2];
  if (!loops) choose(v - 1, previous);
  b.add("joint.out.weight", g.matrix_type, {j, v}, out);
  b.zeros("joint.out.bias", GGML_TYPE_F32, {v});
}

void add_ctc(Builder& b, const Geometry& g) {
  const std::int64_t d = g.d_model;
  const std::int64_t c = g.vocab_size;
  if (g.ctc_winner < 0) {
    b.weight("head.ctc.weight", g.conv_type, {1, d, c}, d);
    b.vector("head.ctc.bias", c, 0.3f);
    return;
  }
  b.zeros("head.ctc.weight", g.conv_type, {1, d, c});
  std::vector<float> bias(at(c), 0.0f);
  // With zero weights the logits equal the bias, 4 for the winner and 0 for the rest. Greedy CTC
  // merges repeats, so a non-blank winner yields one token. The index must be below vocab_size.
  bias[at(g.ctc_winner)] = 4.0f;
  b.add("head.ctc.bias", GGML_TYPE_F32, {c}, bias);
}

}  // namespace

TinyGigaam make_tiny_gigaam(const Geometry& geometry) {
  TinyGigaam model;
  model.geometry = geometry;
  const Geometry& g = model.geometry;
  // The literal before "a" is split because a hex escape takes every hex digit that follows it,
  // and "a" is one. The first seven entries must keep the ids named in Vocab.
  model.vocab = {"<unk>",
                 "\xE2\x96\x81he",
                 "llo",
                 "\xE2\x96\x81world",
                 "\xE2\x96\x81"
                 "a",
                 "b",
                 "\xE2\x96\x81\xE2\x96\x81"};
  // Stops one below vocab_size, leaving the last id for the blank. With 13 the loop adds t7 to t11
  // and the blank gets id 12; a size under 8 makes the resize cut named pieces instead.
  while (static_cast<std::int32_t>(model.vocab.size()) < g.vocab_size - 1) {
    model.vocab.push_back("\xE2\x96\x81t" + std::to_string(model.vocab.size()));
  }
  model.vocab.resize(static_cast<std::size_t>(g.vocab_size - 1));
  model.vocab.push_back("<blk>");

  Builder b(model, g.seed);
  add_frontend(b, g);
  add_encoder(b, g);
  // The head comes last, so changing its kind or rigging it leaves the frontend and encoder
  // weights as they were for the same seed. A "ctc" head ignores rigged and script.
  if (g.head == "ctc") {
    add_ctc(b, g);
  } else if (g.rigged) {
    add_rigged_rnnt(b, g);
  } else {
    add_rnnt(b, g);
  }
  return model;
}

GgufKeys gigaam_gguf_keys(const TinyGigaam& model, const std::string& variant) {
  const Geometry& g = model.geometry;
  auto u = [](std::int32_t v) { return static_cast<std::uint32_t>(v); };
  GgufKeys keys;
  keys.set("general.architecture", std::string("gigaam"));
  if (!variant.empty()) keys.set("stt.variant", variant);
  keys.set("stt.gigaam.head_kind", g.head)
      .set("stt.gigaam.encoder.n_layers", u(g.n_layers))
      .set("stt.gigaam.encoder.d_model", u(g.d_model))
      .set("stt.gigaam.encoder.n_heads", u(g.n_heads))
      .set("stt.gigaam.encoder.d_ff", u(g.d_ff))
      .set("stt.gigaam.encoder.conv_kernel", u(g.conv_kernel))
      .set("stt.gigaam.encoder.subsampling_factor", u(4))
      .set("stt.gigaam.encoder.subs_kernel_size", u(g.subs_kernel))
      .set("stt.gigaam.encoder.pos_emb_max_len", u(5000))
      .set("stt.gigaam.encoder.feat_in", u(g.n_mels))
      .set("stt.gigaam.encoder.self_attention_model", std::string("rotary"))
      .set("stt.gigaam.encoder.conv_norm_type", std::string("layer_norm"));
  if (g.head == "ctc") {
    keys.set("stt.gigaam.head.feat_in", u(g.d_model)).set("stt.gigaam.head.num_classes", u(g.vocab_size));
  } else {
    keys.set("stt.gigaam.predictor.hidden", u(g.pred_hidden))
        .set("stt.gigaam.predictor.n_layers", u(1))
        .set("stt.gigaam.predictor.vocab", u(g.vocab_size))
        .set("stt.gigaam.joint.hidden", u(g.joint_hidden))
        .set("stt.gigaam.joint.num_classes", u(g.vocab_size))
        .set("stt.gigaam.joint.activation", std::string("relu"));
  }
  keys.set("stt.frontend.type", std::string("log_mel"))
      .set("stt.frontend.num_mels", u(g.n_mels))
      .set("stt.frontend.sample_rate", u(16000))
      .set("stt.frontend.n_fft", u(g.n_fft))
      .set("stt.frontend.win_length", u(g.win_length))
      .set("stt.frontend.hop_length", u(g.hop_length))
      .set("stt.frontend.window", std::string("hann"))
      .set("stt.frontend.normalize", std::string("none"))
      .set("stt.frontend.dither", 0.0f)
      .set("stt.frontend.pre_emphasis", 0.0f)
      .set("stt.frontend.f_min", 0.0f)
      .set("stt.frontend.f_max", 8000.0f)
      .set("stt.frontend.center", false)
      .set("stt.frontend.mel_norm", std::string("none"))
      .set("stt.frontend.log_clamp_min", 1e-9f)
      .set("stt.frontend.log_clamp_max", 1e9f);
  // Relies on the vocabulary order, with the unknown piece first and the blank last.
  std::vector<std::int32_t> types(model.vocab.size(), 1);
  types[0] = 2;
  types.back() = 3;
  keys.set("tokenizer.ggml.model", std::string("unigram"))
      .set("tokenizer.ggml.tokens", model.vocab)
      .set("tokenizer.ggml.token_type", types)
      .set("tokenizer.ggml.unknown_token_id", u(Vocab::unk));
  return keys;
}

bool write_gigaam(const std::string& path, const TinyGigaam& model, const GgufKeys& keys) {
  return test_whisper::write_gguf(path, keys, model.tensors);
}

Geometry full_sized_geometry(ggml_type matrix_type) {
  Geometry g;
  g.n_mels = 64;
  g.d_model = 768;
  g.n_heads = 16;
  g.d_ff = 3072;
  g.conv_kernel = 5;
  g.subs_kernel = 5;
  g.n_layers = 16;
  g.n_fft = 400;
  g.win_length = 400;
  g.hop_length = 160;
  g.pred_hidden = 320;
  g.joint_hidden = 320;
  // The blank is id 1024 here, so Vocab::blank does not apply. H = 320 is also below V, so these
  // sizes cannot carry the rigged RNN-T head.
  g.vocab_size = 1025;
  g.matrix_type = matrix_type;
  g.conv_type = GGML_TYPE_F16;
  return g;
}

}  // namespace test_gigaam
