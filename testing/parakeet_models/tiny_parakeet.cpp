/*
 * Builds a small parakeet model in memory, with a CTC, RNN-T or TDT head, and writes it as GGUF.
 * make_tiny_parakeet lays out the vocabulary with the blank last, then lets one Builder append the
 * encoder, the head chosen by the geometry and, if prompts are used, a prompt network. A
 * transducer head is either random or rigged so that its predictor state alone selects the next
 * scripted emission. parakeet_gguf_keys derives the metadata from the stored geometry, leaving out
 * optional keys that are unset. The last three functions return ready-made geometries for
 * different streaming styles and for full size.
 */
#include "testing/parakeet_models/tiny_parakeet.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace test_parakeet {
namespace {

using test_whisper::random_values;
using test_whisper::set_tensor;

// Product of the dimensions, starting from 1, so an empty shape counts one element.
std::int64_t count(const std::vector<std::int64_t>& ne) {
  std::int64_t n = 1;
  for (const std::int64_t d : ne) n *= d;
  return n;
}

// Keeps a reference to the model and a running seed. The model has to stay alive while tensors are
// added.
class Builder {
 public:
  Builder(TinyParakeet& model, std::uint32_t seed) : model_(model), seed_(seed) {}

  void add(const std::string& name, ggml_type type, std::vector<std::int64_t> ne, std::vector<float> values) {
    Tensor tensor;
    tensor.name = name;
    set_tensor(tensor, type, std::move(ne), values);
    model_.tensors.push_back(std::move(tensor));
  }
  // Steps the seed once per call, before use, so the values of a tensor depend on how many draws
  // came before it. Optional tensors therefore change the values of what follows them.
  std::vector<float> random(std::int64_t n, float scale, float offset = 0.0f) {
    std::vector<float> v = random_values(static_cast<std::size_t>(n), ++seed_ * 7919u, scale);
    for (float& x : v) x += offset;
    return v;
  }
  // A weight matrix whose values keep activations of order one.
  void matrix(const std::string& name, ggml_type type, std::vector<std::int64_t> ne) {
    // Fan-in is ne[0] for {in, out} and ne[0] * ne[1] for {width, in, out}. A 4-D kernel does not
    // fit this rule: {1, 1, c, c} would count as 1, so the subsampling kernels pass their scale
    // explicitly.
    const float scale = 1.0f / std::sqrt(static_cast<float>(ne[0] * (ne.size() > 2 ? ne[1] : 1)));
    add(name, type, ne, random(count(ne), 1.5f * scale));
  }
  void vector(const std::string& name, std::int64_t n, float scale, float offset = 0.0f) {
    add(name, GGML_TYPE_F32, {n}, random(n, scale, offset));
  }

 private:
  TinyParakeet& model_;
  std::uint32_t seed_;
};

// The length of one axis after three convolutions of kernel 3 and stride 2, where pad is the total
// padding of both ends. 128 becomes 64, 32, 16 with the usual padding of 2, and 65, 33, 17 with
// the causal 3.
std::int64_t subsampled(std::int64_t n, bool causal) {
  const std::int64_t pad = causal ? 3 : 2;
  for (int i = 0; i < 3; ++i) n = (n + pad - 3) / 2 + 1;
  return n;
}

void add_encoder(Builder& b, const Geometry& g) {
  const std::int64_t c = g.channels;
  const std::int64_t d = g.d_model;
  // Only the exact style "chunked_limited" counts as causal; "chunked_limited_with_rc" keeps the
  // padding of 2. A wrong choice here gives pre_encode.out the wrong input width.
  const std::int64_t f = subsampled(g.n_mels, g.style == "chunked_limited");
  b.add("enc.pre_encode.conv.0.weight", g.conv_type, {3, 3, 1, c}, b.random(9 * c, 0.5f));
  b.vector("enc.pre_encode.conv.0.bias", c, 0.1f);
  // Kernels 2 and 5 are depthwise, with one input channel per filter, and 3 and 6 are the 1x1
  // convolutions that mix the channels.
  b.add("enc.pre_encode.conv.2.weight", g.conv_type, {3, 3, 1, c}, b.random(9 * c, 0.4f));
  b.vector("enc.pre_encode.conv.2.bias", c, 0.1f);
  b.add("enc.pre_encode.conv.3.weight", g.conv_type, {1, 1, c, c}, b.random(c * c, 0.6f));
  b.vector("enc.pre_encode.conv.3.bias", c, 0.1f);
  b.add("enc.pre_encode.conv.5.weight", g.conv_type, {3, 3, 1, c}, b.random(9 * c, 0.4f));
  b.vector("enc.pre_encode.conv.5.bias", c, 0.1f);
  b.add("enc.pre_encode.conv.6.weight", g.conv_type, {1, 1, c, c}, b.random(c * c, 0.6f));
  b.vector("enc.pre_encode.conv.6.bias", c, 0.1f);
  // The input is the channels times the remaining mel bins, flattened: 256 channels and 16 bins
  // make 4096.
  b.matrix("enc.pre_encode.out.weight", g.matrix_type, {c * f, d});
  b.vector("enc.pre_encode.out.bias", d, 0.1f);
  const std::int64_t ff = g.d_ff;
  // The position biases below are shaped {hd, n_heads} but filled with d values, so d_model has to
  // be divisible by n_heads.
  const std::int64_t hd = d / g.n_heads;
  for (int i = 0; i < g.n_layers; ++i) {
    const std::string p = "enc.blocks." + std::to_string(i) + ".";
    // Uses two seed steps, for a weight near 1 and a small bias.
    auto norm = [&](const std::string& name) {
      b.vector(p + name + ".weight", d, 0.2f, 1.0f);
      b.vector(p + name + ".bias", d, 0.1f);
    };
    norm("norm_ff1");
    b.matrix(p + "ff1.linear1.weight", g.matrix_type, {d, ff});
    b.matrix(p + "ff1.linear2.weight", g.matrix_type, {ff, d});
    norm("norm_attn");
    for (const char* proj : {"linear_q", "linear_k", "linear_v", "linear_out", "linear_pos"}) {
      b.matrix(p + "attn." + proj + ".weight", g.matrix_type, {d, d});
    }
    b.add(p + "attn.pos_bias_u", GGML_TYPE_F32, {hd, g.n_heads}, b.random(d, 0.2f));
    b.add(p + "attn.pos_bias_v", GGML_TYPE_F32, {hd, g.n_heads}, b.random(d, 0.2f));
    norm("norm_conv");
    b.add(p + "conv.pointwise1.weight", g.conv_type, {1, d, 2 * d}, b.random(2 * d * d, 1.5f / std::sqrt(float(d))));
    b.add(p + "conv.depthwise.weight", g.conv_type, {g.conv_kernel, 1, d}, b.random(g.conv_kernel * d, 0.5f));
    b.add(p + "conv.pointwise2.weight", g.conv_type, {1, d, d}, b.random(d * d, 1.5f / std::sqrt(float(d))));
    b.vector(p + "conv.bn.weight", d, 0.2f, 1.0f);
    b.vector(p + "conv.bn.bias", d, 0.1f);
    // Layer norm has no running statistics, so the two tensors are left out, while weight and bias
    // keep their bn names. The variance lies in [0.7, 1.3) and so stays positive.
    if (!g.conv_layer_norm) {
      b.vector(p + "conv.bn.running_mean", d, 0.2f);
      b.vector(p + "conv.bn.running_var", d, 0.3f, 1.0f);
    }
    norm("norm_ff2");
    b.matrix(p + "ff2.linear1.weight", g.matrix_type, {d, ff});
    b.matrix(p + "ff2.linear2.weight", g.matrix_type, {ff, d});
    norm("norm_out");
    // linear_pos gets no bias. These draws come at the end of the block, so switching use_bias
    // leaves the weights of block 0 as they were but changes those of later blocks and the head.
    if (g.use_bias) {
      b.vector(p + "ff1.linear1.bias", ff, 0.1f);
      b.vector(p + "ff1.linear2.bias", d, 0.1f);
      for (const char* proj : {"linear_q", "linear_k", "linear_v", "linear_out"}) {
        b.vector(p + "attn." + proj + ".bias", d, 0.1f);
      }
      b.vector(p + "conv.pointwise1.bias", 2 * d, 0.1f);
      b.vector(p + "conv.depthwise.bias", d, 0.1f);
      b.vector(p + "conv.pointwise2.bias", d, 0.1f);
      b.vector(p + "ff2.linear1.bias", ff, 0.1f);
      b.vector(p + "ff2.linear2.bias", d, 0.1f);
    }
  }
}

// Turns a duration into its position in the table, which is what the joint's duration outputs are
// numbered by. With durations {0, 1, 2, 4}, a duration of 4 gives 3; one that is absent throws.
std::int32_t duration_index(const Geometry& g, std::int32_t duration) {
  const auto it = std::find(g.durations.begin(), g.durations.end(), duration);
  if (it == g.durations.end()) throw std::invalid_argument("rigged duration not in the table");
  return static_cast<std::int32_t>(it - g.durations.begin());
}

// See the header: the predictor's one-hot state after token a selects the next scripted
// emission through the joint's output layer.
void add_rigged_transducer(Builder& b, const Geometry& g) {
  const std::int64_t h = g.pred_hidden;
  const std::int64_t j = g.joint_hidden;
  const std::int64_t v = g.vocab_size;
  const bool tdt = g.head == "tdt";
  // Outputs 0 to v - 1 are tokens, with the blank at v - 1; a TDT head adds one output per
  // duration from v on.
  const std::int64_t n_out = v + (tdt ? static_cast<std::int64_t>(g.durations.size()) : 0);
  // One-hot states need a unit per token, the joint needs one unit more for the start of the
  // script, and weights are written for a single LSTM layer.
  if (h < v || j != h + 1 || g.pred_layers != 1) throw std::invalid_argument("rigged head needs H >= V, J = H + 1");
  std::vector<float> embed(static_cast<std::size_t>(v * h), 0.0f);
  for (std::int64_t a = 0; a < v; ++a) embed[static_cast<std::size_t>(a * h + a)] = 3.0f;
  b.add("pred.embed.weight", g.matrix_type, {h, v}, embed);
  std::vector<float> wx(static_cast<std::size_t>(h * 4 * h), 0.0f);
  // The four blocks of h rows are input gate, forget gate, cell candidate and output gate. Filling
  // just the third copies the embedding into the candidate, and the gates are left to their
  // biases.
  for (std::int64_t a = 0; a < h; ++a) wx[static_cast<std::size_t>((2 * h + a) * h + a)] = 1.0f;
  std::vector<float> bias(static_cast<std::size_t>(4 * h), 0.0f);
  // With the gates held near 1, 0 and 1, the state reflects the last token alone. After token a
  // the cell entry a is about tanh(3) = 0.995 and the hidden entry about tanh(0.995) = 0.76; the
  // others are 0. An open forget gate would mix in earlier tokens.
  for (std::int64_t a = 0; a < h; ++a) {
    bias[static_cast<std::size_t>(a)] = 10.0f;          // input gate open
    bias[static_cast<std::size_t>(h + a)] = -10.0f;     // forget gate shut
    bias[static_cast<std::size_t>(3 * h + a)] = 10.0f;  // output gate open
  }
  b.add("pred.lstm.0.Wx", g.matrix_type, {h, 4 * h}, wx);
  b.add("pred.lstm.0.Wh", g.matrix_type, {h, 4 * h}, std::vector<float>(static_cast<std::size_t>(4 * h * h), 0.0f));
  b.add("pred.lstm.0.bias", GGML_TYPE_F32, {4 * h}, bias);
  // Zero weights and bias cut the encoder out of the joint, so the emissions do not depend on the
  // audio.
  b.add("joint.enc.weight", g.matrix_type, {g.d_model, j},
        std::vector<float>(static_cast<std::size_t>(g.d_model * j), 0.0f));
  b.add("joint.enc.bias", GGML_TYPE_F32, {j}, std::vector<float>(static_cast<std::size_t>(j), 0.0f));
  std::vector<float> pred_w(static_cast<std::size_t>(h * j), 0.0f);
  // Copies the h predictor units unchanged into the first h joint units.
  for (std::int64_t a = 0; a < h; ++a) pred_w[static_cast<std::size_t>(a * h + a)] = 1.0f;
  std::vector<float> pred_b(static_cast<std::size_t>(j), 0.0f);
  pred_b[static_cast<std::size_t>(h)] = 1.0f;  // a constant unit for the first emission
  b.add("joint.pred.weight", g.matrix_type, {h, j}, pred_w);
  b.add("joint.pred.bias", GGML_TYPE_F32, {j}, pred_b);

  std::vector<float> out(static_cast<std::size_t>(j * n_out), 0.0f);
  // The matrix is stored row by row, one row of j units per output, so the column is the unit that
  // was on after the previous token.
  auto set = [&](std::int64_t output, std::int64_t unit, float value) {
    out[static_cast<std::size_t>(output * j + unit)] = value;
  };
  const std::int64_t start_unit = h;
  // No scripted token has been seen at first, so the first step hangs on the constant unit, which
  // sits just after the h copied ones.
  std::int64_t previous_unit = start_unit;
  for (const RigStep& step : g.script) {
    // The constant unit never goes off, so its vote for the first step is present at all later
    // steps and has to be outweighed. If the activation passes positive values through, it adds 5
    // * 1 = 5, while a token unit adds 20 * 0.76, about 15.2.
    const float weight = previous_unit == start_unit ? 5.0f : 20.0f;
    set(step.token, previous_unit, weight);
    if (tdt) set(v + duration_index(g, step.duration), previous_unit, weight);
    // For the script 3, 4 with v = 12, row 3 gets 5 in the constant column, row 4 gets 20 in
    // column 3 and the blank's row 11 gets 20 in column 4. Tokens have to be distinct: a repeated
    // one with two successors would give both the same score.
    previous_unit = step.token;
  }
  // After the last scripted token the blank wins, and as a blank leaves the predictor state alone
  // in transducer decoding, it goes on winning. An empty script reaches this with the constant
  // unit and yields blanks from the start.
  const float weight = previous_unit == start_unit ? 5.0f : 20.0f;
  set(v - 1, previous_unit, weight);
  if (tdt) set(v + duration_index(g, g.blank_duration), previous_unit, weight);
  b.add("joint.out.weight", g.matrix_type, {j, n_out}, out);
  b.add("joint.out.bias", GGML_TYPE_F32, {n_out}, std::vector<float>(static_cast<std::size_t>(n_out), 0.0f));
}

void add_transducer(Builder& b, const Geometry& g) {
  const std::int64_t h = g.pred_hidden;
  const std::int64_t j = g.joint_hidden;
  // The output layer grows by the number of durations for "tdt" alone.
  const std::int64_t n_out = g.vocab_size + (g.head == "tdt" ? static_cast<std::int64_t>(g.durations.size()) : 0);
  b.add("pred.embed.weight", g.matrix_type, {h, g.vocab_size}, b.random(h * g.vocab_size, 1.0f));
  for (int l = 0; l < g.pred_layers; ++l) {
    const std::string p = "pred.lstm." + std::to_string(l) + ".";
    b.matrix(p + "Wx", g.matrix_type, {h, 4 * h});
    b.matrix(p + "Wh", g.matrix_type, {h, 4 * h});
    b.vector(p + "bias", 4 * h, 0.2f);
  }
  // joint_enc_gain scales the encoder's part of the joint against the predictor's: a larger gain
  // makes the emissions depend more on the audio. The cast keeps the element count in 64 bits.
  std::vector<float> enc_w = b.random(static_cast<std::int64_t>(g.d_model) * j,
                                      1.5f * g.joint_enc_gain / std::sqrt(static_cast<float>(g.d_model)));
  b.add("joint.enc.weight", g.matrix_type, {g.d_model, j}, enc_w);
  b.vector("joint.enc.bias", j, 0.1f);
  b.matrix("joint.pred.weight", g.matrix_type, {h, j});
  b.vector("joint.pred.bias", j, 0.1f);
  b.matrix("joint.out.weight", g.matrix_type, {j, n_out});
  std::vector<float> out_bias = b.random(n_out, 0.3f);
  // A positive blank_bias raises the blank's logit, so a random head emits fewer tokens per frame.
  out_bias[static_cast<std::size_t>(g.vocab_size - 1)] += g.blank_bias;
  b.add("joint.out.bias", GGML_TYPE_F32, {n_out}, out_bias);
}

}  // namespace

TinyParakeet make_tiny_parakeet(const Geometry& geometry) {
  TinyParakeet model;
  model.geometry = geometry;
  const Geometry& g = model.geometry;
  // The marker is kept in a literal of its own before "a", a hex digit that would otherwise extend
  // the \x81 escape.
  model.vocab = {"<unk>",
                 "<pad>",
                 "<en-US>",
                 "\xE2\x96\x81he",
                 "llo",
                 "\xE2\x96\x81world",
                 "\xE2\x96\x81"
                 "a",
                 "b",
                 "\xE2\x96\x81",
                 "\xE2\x96\x81\xE2\x96\x81",
                 "\xE2\x96\x81\xE2\x96\x81\xE2\x96\x81"};
  // Fills up to vocab_size - 1 and not vocab_size, because the last id belongs to the blank. The
  // resize below also cuts a list that is too long, so "<blk>" lands on id vocab_size - 1 in both
  // cases, where the heads expect it.
  while (static_cast<std::int32_t>(model.vocab.size()) < g.vocab_size - 1) {
    model.vocab.push_back("\xE2\x96\x81t" + std::to_string(model.vocab.size()));
  }
  model.vocab.resize(static_cast<std::size_t>(g.vocab_size - 1));
  model.vocab.push_back("<blk>");
  // GGUF types: 1 normal, 2 unknown, 3 control. back() is the blank pushed last.
  model.token_types.assign(model.vocab.size(), 1);
  model.token_types[Vocab::unk] = 2;
  model.token_types[Vocab::pad] = 3;
  model.token_types.back() = 3;

  Builder b(model, g.seed);
  add_encoder(b, g);
  // The head name is tested first, so rigged has no effect on a CTC model. Any name other than
  // "ctc" gets a transducer, and just "tdt" adds durations to it.
  if (g.head == "ctc") {
    b.add("head.ctc.weight", g.matrix_type, {1, g.d_model, g.vocab_size},
          b.random(static_cast<std::int64_t>(g.d_model) * g.vocab_size, 1.5f / std::sqrt(float(g.d_model))));
    b.vector("head.ctc.bias", g.vocab_size, 0.3f);
  } else if (g.rigged) {
    add_rigged_transducer(b, g);
  } else {
    add_transducer(b, g);
  }
  // The first layer takes num_prompts more inputs than the encoder width and the second returns to
  // d_model. Being drawn last, these tensors leave the other weights as they are.
  if (g.num_prompts > 0) {
    b.matrix("prompt.mlp.0.weight", g.matrix_type, {g.d_model + g.num_prompts, g.prompt_hidden});
    b.vector("prompt.mlp.0.bias", g.prompt_hidden, 0.1f);
    b.matrix("prompt.mlp.2.weight", g.matrix_type, {g.prompt_hidden, g.d_model});
    b.vector("prompt.mlp.2.bias", g.d_model, 0.1f);
  }
  return model;
}

// Keys are stored in the order of the calls. The groups below depend on the geometry: a list that
// is empty, a streaming value of 0 or a head without a predictor leaves its keys out of the file.
GgufKeys parakeet_gguf_keys(const TinyParakeet& model, const std::string& variant) {
  const Geometry& g = model.geometry;
  auto u = [](std::int32_t v) { return static_cast<std::uint32_t>(v); };
  GgufKeys keys;
  keys.set("general.architecture", std::string("parakeet"));
  if (!variant.empty()) keys.set("stt.variant", variant);
  keys.set("stt.parakeet.encoder.n_layers", u(g.n_layers))
      .set("stt.parakeet.encoder.d_model", u(g.d_model))
      .set("stt.parakeet.encoder.n_heads", u(g.n_heads))
      .set("stt.parakeet.encoder.d_ff", u(g.d_ff))
      .set("stt.parakeet.encoder.conv_kernel", u(g.conv_kernel))
      .set("stt.parakeet.encoder.subsampling_factor", u(8))
      .set("stt.parakeet.encoder.subsampling_channels", u(g.channels))
      .set("stt.parakeet.encoder.pos_emb_max_len", u(5000))
      .set("stt.parakeet.encoder.use_bias", g.use_bias)
      .set("stt.parakeet.encoder.xscaling", g.xscaling)
      .set("stt.parakeet.encoder.att_context_left", g.att_left)
      .set("stt.parakeet.encoder.att_context_right", g.att_right)
      .set("stt.parakeet.encoder.att_context_style", g.style)
      .set("stt.parakeet.encoder.conv_context_left", g.conv_left)
      .set("stt.parakeet.encoder.conv_context_right", g.conv_right)
      .set("stt.parakeet.encoder.conv_norm_type", std::string(g.conv_layer_norm ? "layer_norm" : "batch_norm"))
      .set("stt.parakeet.head_kind", g.head);
  // Pairs are flattened as left, right: {{4, 3}, {4, 1}, {4, 0}} becomes 4, 3, 4, 1, 4, 0.
  if (!g.att_choices.empty()) {
    std::vector<std::int32_t> flat;
    for (const auto& [left, right] : g.att_choices) {
      flat.push_back(left);
      flat.push_back(right);
    }
    keys.set("stt.parakeet.encoder.att_context_size_choices", flat);
  }
  // The table points at the vectors inside the model's geometry rather than copying them, which
  // holds because it is used up within this call.
  const std::pair<const char*, const std::vector<std::int32_t>*> menus[] = {
      {"stt.parakeet.encoder.att_chunk_left_choices", &g.chunk_left_choices},
      {"stt.parakeet.encoder.att_chunk_chunk_choices", &g.chunk_chunk_choices},
      {"stt.parakeet.encoder.att_chunk_right_choices", &g.chunk_right_choices}};
  for (const auto& [key, list] : menus) {
    if (!list->empty()) keys.set(key, *list);
  }
  const std::pair<const char*, std::int32_t> streaming[] = {
      {"stt.parakeet.encoder.streaming.pre_encode_cache_size", g.pre_encode_cache_size},
      {"stt.parakeet.encoder.streaming.drop_extra_pre_encoded", g.drop_extra_pre_encoded},
      {"stt.parakeet.encoder.streaming.sampling_frames_first", g.sampling_frames_first}};
  // Zero means unset here, so an explicit 0 cannot be written this way; a test that needs one has
  // to set the key itself.
  for (const auto& [key, value] : streaming) {
    if (value != 0) keys.set(key, value);
  }
  // An RNN-T head reports 0 extra outputs and a TDT head the size of its duration table, matching
  // the n_out used for joint.out.
  if (g.head != "ctc") {
    keys.set("stt.parakeet.predictor.hidden", u(g.pred_hidden))
        .set("stt.parakeet.predictor.n_layers", u(g.pred_layers))
        .set("stt.parakeet.predictor.vocab", u(g.vocab_size))
        .set("stt.parakeet.joint.hidden", u(g.joint_hidden))
        .set("stt.parakeet.joint.num_extra_outputs",
             u(g.head == "tdt" ? static_cast<std::int32_t>(g.durations.size()) : 0))
        .set("stt.parakeet.joint.activation", g.joint_activation);
  }
  if (g.head == "tdt") {
    keys.set("stt.parakeet.tdt.durations", g.durations).set("stt.parakeet.tdt.max_symbols", u(g.max_symbols));
  }
  keys.set("stt.frontend.type", std::string("mel"))
      .set("stt.frontend.num_mels", u(g.n_mels))
      .set("stt.frontend.sample_rate", u(16000))
      .set("stt.frontend.n_fft", u(512))
      .set("stt.frontend.win_length", u(400))
      .set("stt.frontend.hop_length", u(160))
      .set("stt.frontend.window", std::string("hann"))
      .set("stt.frontend.normalize", g.normalize)
      .set("stt.frontend.dither", 0.0f)
      .set("stt.frontend.pre_emphasis", 0.97f)
      .set("stt.frontend.f_min", 0.0f)
      .set("stt.frontend.f_max", 8000.0f);
  // The dictionary lists two locales with indices 0 and 1 whatever num_prompts is, so at least two
  // prompts are needed for both indices to be in range.
  if (g.num_prompts > 0) {
    keys.set("stt.parakeet.prompt.num_prompts", u(g.num_prompts))
        .set("stt.parakeet.prompt.hidden", u(g.prompt_hidden))
        .set("stt.parakeet.prompt.field", std::string("target_lang"))
        .set("stt.parakeet.prompt.activation", std::string("relu"))
        .set("stt.parakeet.prompt.dictionary.locales", std::vector<std::string>{"en-US", "hi-IN"})
        .set("stt.parakeet.prompt.dictionary.indices", std::vector<std::int32_t>{0, 1});
  }
  keys.set("tokenizer.ggml.model", std::string("unigram"))
      .set("tokenizer.ggml.tokens", model.vocab)
      .set("tokenizer.ggml.token_type", model.token_types)
      .set("tokenizer.ggml.unknown_token_id", u(Vocab::unk));
  return keys;
}

// Hands over keys and tensors in their current state and returns whether write_gguf succeeded.
bool write_parakeet(const std::string& path, const TinyParakeet& model, const GgufKeys& keys) {
  return test_whisper::write_gguf(path, keys, model.tensors);
}

// A streaming RNN-T geometry. Its style also switches the subsampling to causal padding, which
// changes the width of pre_encode.out. The first entry of att_choices repeats att_left and
// att_right, so keep them in step.
Geometry cache_aware_geometry() {
  Geometry g;
  g.head = "rnnt";
  g.style = "chunked_limited";
  g.att_left = 4;
  g.att_right = 3;
  g.att_choices = {{4, 3}, {4, 1}, {4, 0}};
  // All kernel - 1 frames of context lie in the past, so the convolution needs no future frame.
  // The value is taken from conv_kernel at this point: a caller who changes the kernel afterwards
  // must set conv_left again.
  g.conv_left = g.conv_kernel - 1;
  g.conv_right = 0;
  g.sampling_frames_first = 1;
  g.normalize = "none";
  g.blank_bias = 0.9f;
  return g;
}

// An RNN-T geometry whose left, chunk and right context sizes come from menus, written as three
// separate lists. The subsampling keeps its non-causal padding with this style.
Geometry buffered_geometry() {
  Geometry g;
  g.head = "rnnt";
  g.style = "chunked_limited_with_rc";
  g.chunk_left_choices = {0, 2, 4};
  g.chunk_chunk_choices = {0, 1, 2};
  g.chunk_right_choices = {0, 1, 2};
  g.normalize = "none";
  g.blank_bias = 0.9f;
  return g;
}

// Head, style and the other fields not set here keep the defaults of Geometry. A rig does not fit
// as it stands: two predictor layers and 640 hidden units for 1025 tokens make
// add_rigged_transducer throw.
Geometry full_sized_geometry(ggml_type matrix_type) {
  Geometry g;
  g.n_mels = 128;
  g.d_model = 1024;
  g.n_heads = 8;
  g.d_ff = 4096;
  g.conv_kernel = 9;
  g.channels = 256;
  g.n_layers = 24;
  g.use_bias = false;
  g.xscaling = false;
  g.pred_hidden = 640;
  g.pred_layers = 2;
  g.joint_hidden = 640;
  // 1024 pieces and the blank, which gets id 1024.
  g.vocab_size = 1025;
  g.matrix_type = matrix_type;
  g.conv_type = GGML_TYPE_F16;
  return g;
}

}  // namespace test_parakeet
