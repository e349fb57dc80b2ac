/*
 * Builds sensevoice models in memory and writes them as GGUF. make_tiny_sensevoice creates the
 * tokenizer first, because its token count sizes the CTC head, then fills the tensor list through
 * a Builder with either random or rigged weights. The metadata keys are derived separately from
 * the same geometry, and the writer joins keys and tensors. Random values depend on the seed and
 * on the order of the Builder calls, so moving or inserting a call changes the weights that
 * follow.
 */
#include "testing/sensevoice_models/tiny_sensevoice.h"

#include <cmath>
#include <map>
#include <stdexcept>

namespace test_sensevoice {
namespace {

using test_whisper::random_values;
using test_whisper::set_tensor;

// Rows 0 to 15, enough for the highest default row, woitn = 15. Input axis r belongs to row r, so
// the audio axis is the next free one and the rig needs at least 17 input values.
constexpr std::int32_t kTableRows = 16;
// The rig's input axis of the audio frames, after the sixteen query rows.
constexpr std::int64_t kAudioAxis = 16;

std::size_t at(std::int64_t i) { return static_cast<std::size_t>(i); }

// Quantised types store whole blocks per row. With Q8_0, whose blocks hold 32 values, a row of 24
// falls back to F16 while a row of 32 keeps its type; F32 has blocks of one and is kept for any
// row length.
ggml_type storable(ggml_type type, std::int64_t row) { return row % ggml_blck_size(type) == 0 ? type : GGML_TYPE_F16; }

// Appends tensors to a model it holds by reference, so the model must outlive it. The seed is the
// only other state and advances once per random tensor.
class Builder {
 public:
  Builder(TinySenseVoice& model, std::uint32_t seed) : model_(model), seed_(seed) {}

  // Takes the type as given: the block-size fallback is applied in matrix(), not here. The row
  // length comes first in `ne`.
  void add(const std::string& name, ggml_type type, std::vector<std::int64_t> ne, const std::vector<float>& values) {
    Tensor tensor;
    tensor.name = name;
    set_tensor(tensor, type, std::move(ne), values);
    model_.tensors.push_back(std::move(tensor));
  }
  std::vector<float> random(std::int64_t n, float scale, float offset = 0.0f) {
    // The seed is raised before use, so each tensor gets its own: starting from 1, the first draws
    // with 2 x 7919 = 15838 and the second with 3 x 7919 = 23757.
    std::vector<float> v = random_values(at(n), ++seed_ * 7919u, scale);
    for (float& x : v) x += offset;
    return v;
  }
  void vector(const std::string& name, std::int64_t n, float scale, float offset = 0.0f) {
    add(name, GGML_TYPE_F32, {n}, random(n, scale, offset));
  }
  void constant(const std::string& name, std::int64_t n, float value) {
    add(name, GGML_TYPE_F32, {n}, std::vector<float>(at(n), value));
  }
  // A projection whose products keep activations of order one: the scale follows the fan-in.
  void matrix(const std::string& name, ggml_type type, std::int64_t in, std::int64_t out) {
    // For 16 inputs the scale is 1.5 / 4 = 0.375.
    add(name, storable(type, in), {in, out}, random(in * out, 1.5f / std::sqrt(static_cast<float>(in))));
  }
  // Takes ready values, laid out as `out` rows of `in` values: the weight from input i to output o
  // sits at o * in + i.
  void matrix(const std::string& name, ggml_type type, std::int64_t in, std::int64_t out,
              const std::vector<float>& values) {
    add(name, storable(type, in), {in, out}, values);
  }

 private:
  TinySenseVoice& model_;
  std::uint32_t seed_;
};

// The rig's one axis per used query row and one for the audio frames, input axis -> model axis,
// and the token each model axis stands for.
struct RigAxes {
  std::map<std::int64_t, std::int64_t> model_axis;
  std::map<std::int64_t, std::string> token;  // by model axis
};

// Numbers the model axes densely in order of first use. The default rows are 11 distinct ones, so
// with the audio axis the rig takes 12 model axes.
RigAxes rig_axes(const Geometry& g) {
  const QueryRows& r = g.rows;
  // Rows 1 and 2 are fixed, not part of the geometry. The automatic language row answers with the
  // English tag, so two different rows can lead to the same token.
  const std::pair<std::int32_t, const char*> uses[] = {
      {r.lang_auto, "<|en|>"},           {r.lang_zh, "<|zh|>"}, {r.lang_en, "<|en|>"},
      {r.lang_yue, "<|yue|>"},           {r.lang_ja, "<|ja|>"}, {r.lang_ko, "<|ko|>"},
      {r.lang_nospeech, "<|nospeech|>"}, {1, "<|NEUTRAL|>"},    {2, "<|Speech|>"},
      {r.withitn, "<|withitn|>"},        {r.woitn, "<|woitn|>"}};
  RigAxes axes;
  auto place = [&](std::int64_t input_axis, const std::string& token) {
    // If a geometry gives two uses the same row, the first keeps it and the later token is
    // dropped.
    if (axes.model_axis.count(input_axis) != 0) return;
    // Read before the insertion below, so the first axis is 0. With the default rows, lang_auto
    // gets 0, lang_zh (row 3) gets 1 and the audio axis gets 11.
    const std::int64_t m = static_cast<std::int64_t>(axes.model_axis.size());
    axes.model_axis[input_axis] = m;
    axes.token[m] = token;
  };
  for (const auto& [row, token] : uses) place(row, token);
  // Stored in byte-level form because add_rigged looks the token up directly in the tokenizer,
  // without the fallback of TinySenseVoice::id.
  place(kAudioAxis, test_whisper::byte_level(" hello"));
  return axes;
}

// Only the first norm and the qkv input have width d_in; everything after works at d_model. That
// lets the same function make the entry layer, which changes the width, and the layers behind it.
void add_layer(Builder& b, const Geometry& g, const std::string& p, std::int64_t d_in) {
  const std::int64_t d = g.d_model;
  b.vector(p + ".norm_attn.weight", d_in, 0.2f, 1.0f);
  b.vector(p + ".norm_attn.bias", d_in, 0.1f);
  // Query, key and value share one matrix, d_model outputs each, in that order.
  b.matrix(p + ".attn.qkv.weight", g.matrix_type, d_in, 3 * d);
  b.vector(p + ".attn.qkv.bias", 3 * d, 0.1f);
  b.matrix(p + ".attn.out.weight", g.matrix_type, d, d);
  b.vector(p + ".attn.out.bias", d, 0.1f);
  // One kernel of kernel_size weights per model channel.
  b.add(p + ".attn.fsmn.weight", g.fsmn_type, {g.kernel_size, 1, d},
        b.random(g.kernel_size * d, 0.6f / std::sqrt(static_cast<float>(g.kernel_size))));
  b.vector(p + ".norm_ffn.weight", d, 0.2f, 1.0f);
  b.vector(p + ".norm_ffn.bias", d, 0.1f);
  b.matrix(p + ".ffn.fc1.weight", g.matrix_type, d, g.d_ff);
  b.vector(p + ".ffn.fc1.bias", g.d_ff, 0.1f);
  b.matrix(p + ".ffn.fc2.weight", g.matrix_type, g.d_ff, d);
  b.vector(p + ".ffn.fc2.bias", d, 0.1f);
}

// A layer that adds nothing to its input, or (first) hands on the value projection `value`.
void add_rigged_layer(Builder& b, const Geometry& g, const std::string& p, std::int64_t d_in,
                      const std::vector<float>* norm_weight = nullptr, const std::vector<float>* norm_bias = nullptr,
                      const std::vector<float>* qkv = nullptr) {
  const std::int64_t d = g.d_model;
  auto zeros = [](std::int64_t n) { return std::vector<float>(at(n), 0.0f); };
  // Without the optional vectors the norm yields zero for any input, and the qkv matrix is zero as
  // well. Only the first layer passes them.
  b.add(p + ".norm_attn.weight", GGML_TYPE_F32, {d_in}, norm_weight != nullptr ? *norm_weight : zeros(d_in));
  b.add(p + ".norm_attn.bias", GGML_TYPE_F32, {d_in}, norm_bias != nullptr ? *norm_bias : zeros(d_in));
  b.matrix(p + ".attn.qkv.weight", g.matrix_type, d_in, 3 * d, qkv != nullptr ? *qkv : zeros(d_in * 3 * d));
  b.constant(p + ".attn.qkv.bias", 3 * d, 0.0f);
  // A zero output projection cancels whatever the attention weights compute, so query and key need
  // no rigging.
  b.matrix(p + ".attn.out.weight", g.matrix_type, d, d, zeros(d * d));
  b.constant(p + ".attn.out.bias", d, 0.0f);
  b.add(p + ".attn.fsmn.weight", g.fsmn_type, {g.kernel_size, 1, d}, zeros(g.kernel_size * d));
  b.constant(p + ".norm_ffn.weight", d, 1.0f);
  b.constant(p + ".norm_ffn.bias", d, 0.0f);
  // Both feed-forward matrices are zero, so the unit norm before them has no effect.
  b.matrix(p + ".ffn.fc1.weight", g.matrix_type, d, g.d_ff, zeros(d * g.d_ff));
  b.constant(p + ".ffn.fc1.bias", g.d_ff, 0.0f);
  b.matrix(p + ".ffn.fc2.weight", g.matrix_type, g.d_ff, d, zeros(g.d_ff * d));
  b.constant(p + ".ffn.fc2.bias", d, 0.0f);
}

void add_random(Builder& b, const Geometry& g, std::int64_t vocab) {
  const std::int64_t d_in = g.d_input();
  const std::int64_t d = g.d_model;
  // Upscaled log-mel energies sit near 20 to 30; the CMVN brings them to order one.
  b.vector("frontend.cmvn.shift", d_in, 3.0f, -24.0f);
  // At the two offsets alone, an energy of 30 becomes (30 - 24) x 0.15 = 0.9.
  b.vector("frontend.cmvn.scale", d_in, 0.05f, 0.15f);
  b.add("enc.embed.weight", GGML_TYPE_F32, {d_in, kTableRows}, b.random(d_in * kTableRows, 1.0f));
  add_layer(b, g, "enc.encoders0.0", d_in);
  // n_blocks counts the entry layer above, hence one fewer here, and numbering restarts at 0:
  // three blocks are encoders0.0, encoders.0 and encoders.1.
  for (std::int32_t i = 0; i + 1 < g.n_blocks; ++i) add_layer(b, g, "enc.encoders." + std::to_string(i), d);
  b.vector("enc.after_norm.weight", d, 0.2f, 1.0f);
  b.vector("enc.after_norm.bias", d, 0.1f);
  for (std::int32_t i = 0; i < g.tp_blocks; ++i) add_layer(b, g, "enc.tp_encoders." + std::to_string(i), d);
  b.vector("enc.tp_norm.weight", d, 0.2f, 1.0f);
  b.vector("enc.tp_norm.bias", d, 0.1f);
  b.matrix("ctc.head.weight", g.matrix_type, d, vocab);
  b.vector("ctc.head.bias", vocab, 0.3f);
}

void add_rigged(Builder& b, const TinySenseVoice& model, std::int64_t vocab) {
  const Geometry& g = model.geometry;
  const std::int64_t d_in = g.d_input();
  const std::int64_t d = g.d_model;
  const RigAxes axes = rig_axes(g);
  // Checked before any tensor is added. A smaller d_in would put the audio axis outside norm_bias,
  // and a smaller d would push value rows past the end of qkv.
  if (d_in <= kAudioAxis || d < static_cast<std::int64_t>(axes.model_axis.size())) {
    throw std::invalid_argument("rigged sensevoice needs d_input >= 17 and one model axis per used row");
  }
  b.constant("frontend.cmvn.shift", d_in, 0.0f);
  b.constant("frontend.cmvn.scale", d_in, 0.0f);  // every feature 0
  std::vector<float> table(at(d_in * kTableRows), 0.0f);
  // Row r holds a single 10 on axis r, which makes each query frame recognisable by its axis.
  for (std::int64_t r = 0; r < kTableRows; ++r) table[at(r * d_in + r)] = 10.0f;
  b.add("enc.embed.weight", GGML_TYPE_F32, {d_in, kTableRows}, table);
  // The first norm keeps the row axes and sets the audio axis to a level the position table alone
  // cannot reach, but a query row's axis exceeds.
  std::vector<float> norm_weight(at(d_in), 0.0f), norm_bias(at(d_in), 0.0f);
  for (std::int64_t r = 0; r < kTableRows; ++r) norm_weight[at(r)] = 1.0f;
  // The audio axis has weight 0 and bias 3, so it reads 3 in every frame. Leaving positions aside,
  // layer norm turns a lone 10 among zeros into sqrt(d_in - 1): 4 at the minimum width of 17,
  // about 4.8 at 24. A query frame's own axis therefore beats the audio axis, while an audio frame
  // has nothing above 3.
  norm_bias[at(kAudioAxis)] = 3.0f;
  std::vector<float> qkv(at(d_in * 3 * d), 0.0f);
  // Outputs 2d to 3d - 1 are the value part. With d = 16 and d_in = 24, lang_zh (input axis 3,
  // model axis 1) sets index (32 + 1) x 24 + 3 = 795.
  for (const auto& [input_axis, m] : axes.model_axis) qkv[at((2 * d + m) * d_in + input_axis)] = 1.0f;
  add_rigged_layer(b, g, "enc.encoders0.0", d_in, &norm_weight, &norm_bias, &qkv);
  for (std::int32_t i = 0; i + 1 < g.n_blocks; ++i) add_rigged_layer(b, g, "enc.encoders." + std::to_string(i), d);
  b.constant("enc.after_norm.weight", d, 1.0f);
  b.constant("enc.after_norm.bias", d, 0.0f);
  for (std::int32_t i = 0; i < g.tp_blocks; ++i) add_rigged_layer(b, g, "enc.tp_encoders." + std::to_string(i), d);
  b.constant("enc.tp_norm.weight", d, 1.0f);
  b.constant("enc.tp_norm.bias", d, 0.0f);
  std::vector<float> head(at(d * vocab), 0.0f);
  // One head row per token, one column per model axis. Two axes may feed the same row, as
  // lang_auto and lang_en do. The token must be in the vocabulary, since a negative id would index
  // outside the head.
  for (const auto& [m, token] : axes.token) head[at(model.tokenizer.id(token) * d + m)] = 5.0f;
  b.matrix("ctc.head.weight", g.matrix_type, d, vocab, head);
  b.constant("ctc.head.bias", vocab, 0.0f);
}

}  // namespace

// The exact text goes first, so tags are found as written; plain words such as " hello" match only
// in byte-level form. A negative result means neither form is known.
std::int32_t TinySenseVoice::id(const std::string& text) const {
  const std::int32_t exact = tokenizer.id(text);
  return exact >= 0 ? exact : tokenizer.id(test_whisper::byte_level(text));
}

TinySenseVoice make_tiny_sensevoice(const Geometry& geometry) {
  TinySenseVoice model;
  model.geometry = geometry;
  test_whisper::ChatTokenizerSpec spec;
  spec.words = {" hello", " world"};
  spec.controls.assign(std::begin(kTags), std::end(kTags));
  spec.vocab_size = geometry.vocab_size;
  model.tokenizer = test_whisper::make_chat_tokenizer(spec);
  // Counted from the finished tokenizer because geometry.vocab_size may be 0.
  const std::int64_t vocab = static_cast<std::int64_t>(model.tokenizer.tokens.size());
  Builder b(model, geometry.seed);
  if (geometry.rigged) {
    add_rigged(b, model, vocab);
  } else {
    add_random(b, geometry, vocab);
  }
  return model;
}

GgufKeys sensevoice_gguf_keys(const TinySenseVoice& model, const std::string& variant) {
  const Geometry& g = model.geometry;
  auto u = [](std::int32_t v) { return static_cast<std::uint32_t>(v); };
  GgufKeys keys;
  keys.set("general.architecture", std::string("sensevoice"));
  // An empty variant leaves the key out altogether.
  if (!variant.empty()) keys.set("stt.variant", variant);
  // Values come from the geometry, not from the tensors, so a tensor reshaped by a test no longer
  // agrees with them.
  keys.set("stt.sensevoice.encoder.n_blocks", u(g.n_blocks))
      .set("stt.sensevoice.encoder.tp_blocks", u(g.tp_blocks))
      .set("stt.sensevoice.encoder.d_model", u(g.d_model))
      .set("stt.sensevoice.encoder.d_input", u(g.d_input()))
      .set("stt.sensevoice.encoder.n_heads", u(g.n_heads))
      .set("stt.sensevoice.encoder.d_ff", u(g.d_ff))
      .set("stt.sensevoice.encoder.kernel_size", u(g.kernel_size))
      .set("stt.sensevoice.encoder.sanm_shift", u(0))
      .set("stt.sensevoice.encoder.attention_type", std::string("sanm"))
      .set("stt.sensevoice.encoder.normalize_before", true)
      .set("stt.sensevoice.special.lang_auto", u(g.rows.lang_auto))
      .set("stt.sensevoice.special.lang_zh", u(g.rows.lang_zh))
      .set("stt.sensevoice.special.lang_en", u(g.rows.lang_en))
      .set("stt.sensevoice.special.lang_yue", u(g.rows.lang_yue))
      .set("stt.sensevoice.special.lang_ja", u(g.rows.lang_ja))
      .set("stt.sensevoice.special.lang_ko", u(g.rows.lang_ko))
      .set("stt.sensevoice.special.lang_nospeech", u(g.rows.lang_nospeech))
      .set("stt.sensevoice.special.withitn", u(g.rows.withitn))
      .set("stt.sensevoice.special.woitn", u(g.rows.woitn))
      .set("stt.frontend.type", std::string("kaldi_fbank_lfr"))
      .set("stt.frontend.num_mels", u(g.n_mels))
      .set("stt.frontend.sample_rate", u(16000))
      .set("stt.frontend.n_fft", u(g.n_fft))
      .set("stt.frontend.win_length", u(g.win_length))
      .set("stt.frontend.hop_length", u(g.hop_length))
      .set("stt.frontend.window", std::string("hamming"))
      .set("stt.frontend.normalize", std::string("per_feature"))
      .set("stt.frontend.fbank_style", std::string("kaldi_htk"))
      .set("stt.frontend.dither", 0.0f)
      .set("stt.frontend.upscale_samples", true)
      .set("stt.frontend.snip_edges", true)
      .set("stt.frontend.lfr_m", u(g.lfr_m))
      .set("stt.frontend.lfr_n", u(g.lfr_n));
  test_whisper::set_tokenizer_keys(keys, model.tokenizer);
  return keys;
}

bool write_sensevoice(const std::string& path, const TinySenseVoice& model, const GgufKeys& keys) {
  return test_whisper::write_gguf(path, keys, model.tensors);
}

// Fields not set here, such as the window, hop and query rows, keep their defaults, and the
// weights stay random. d_input becomes 80 x 7 = 560, which is not a multiple of 32, so with Q8_0
// the first layer's qkv matrix is stored as F16 while the 512-wide rows are quantised.
Geometry full_sized_geometry(ggml_type matrix_type) {
  Geometry g;
  g.n_mels = 80;
  g.lfr_m = 7;
  g.lfr_n = 6;
  g.d_model = 512;
  g.n_heads = 4;
  g.d_ff = 2048;
  g.kernel_size = 11;
  g.n_blocks = 50;
  g.tp_blocks = 20;
  g.vocab_size = 25055;
  g.matrix_type = matrix_type;
  g.fsmn_type = GGML_TYPE_F32;
  return g;
}

}  // namespace test_sensevoice
