/*
 * Assembles a small model from the parts of two other test writers plus a projector of its own.
 * The cohere writer supplies the conformer encoder and the qwen3_asr writer supplies the decoder
 * and tokenizer; each builds a whole model, from which only the tensors with the wanted name
 * prefix are moved out. The projector joins the two widths, d_model and hidden. The keys are
 * derived from the finished model, since the vocabulary size and the audio token's id come from
 * its tokenizer, and writing takes keys and tensors as they then stand.
 */
#include "testing/canary_qwen_models/tiny_canary_qwen.h"

#include "testing/cohere_models/tiny_cohere.h"
#include "testing/qwen3_asr_models/tiny_qwen3_asr.h"

#include <cmath>

namespace test_canary_qwen {
namespace {

bool starts_with(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

// Moves matching tensors across in their original order. The source keeps moved-from entries in
// their places, so it is only good for discarding afterwards.
void take(std::vector<Tensor>& from, const char* prefix, std::vector<Tensor>& to) {
  for (Tensor& t : from) {
    if (starts_with(t.name, prefix)) to.push_back(std::move(t));
  }
}

// The conformer encoder of the cohere writer (same names, same slot order).
std::vector<Tensor> encoder_tensors(const Geometry& g) {
  test_cohere::Geometry c;
  c.n_mels = 128;
  c.d_model = g.d_model;
  c.enc_heads = g.enc_heads;
  c.d_ff = g.d_ff;
  c.conv_kernel = g.conv_kernel;
  c.channels = g.channels;
  c.enc_layers = g.enc_layers;
  c.hidden = g.hidden;
  // Decoder blocks would be dropped below anyway, so none are built; inner then shapes no tensor.
  c.dec_layers = 0;
  c.inner = g.hidden;
  c.matrix_type = g.matrix_type;
  c.conv_type = g.conv_type;
  c.seed = g.seed;
  test_cohere::TinyCohere cohere = test_cohere::make_tiny_cohere(c);
  std::vector<Tensor> out;
  // The dot in the prefix matters: it leaves out the cohere writer's "enc_dec_proj.*", whose role
  // add_projector fills under "enc.proj.*".
  take(cohere.tensors, "enc.", out);
  return out;
}

// The projector d_model -> hidden.
void add_projector(const Geometry& g, std::vector<Tensor>& out) {
  const std::int64_t d = g.d_model;
  const std::int64_t h = g.hidden;
  Tensor w;
  w.name = "enc.proj.weight";
  // The row length is the input width d, and the scale shrinks with its root to keep outputs
  // moderate: d = 16 gives 1.5 / 4 = 0.375. Weight and bias use different offsets (17 and 29) so
  // that they draw from different seeds.
  test_whisper::set_tensor(
      w, g.matrix_type, {d, h},
      test_whisper::random_values(static_cast<std::size_t>(d * h), g.seed * 104729u + 17u, 1.5f / std::sqrt(float(d))));
  out.push_back(std::move(w));
  Tensor b;
  b.name = "enc.proj.bias";
  test_whisper::set_tensor(b, GGML_TYPE_F32, {h},
                           test_whisper::random_values(static_cast<std::size_t>(h), g.seed * 104729u + 29u, 0.1f));
  out.push_back(std::move(b));
}

// Maps the geometry onto the qwen3_asr writer's. The seed is shifted by 1000 from the one the
// encoder gets, and a vocab_size of 0 passes through, leaving the size to the tokenizer.
test_qwen3_asr::Geometry decoder_geometry(const Geometry& g) {
  test_qwen3_asr::Geometry q;
  // A minimal encoder: only the decoder's tensors are kept.
  q.enc_layers = 0;
  q.d_model = 8;
  q.enc_heads = 1;
  q.ffn_dim = 8;
  q.channels = 1;
  q.dec_layers = g.dec_layers;
  q.hidden = g.hidden;
  q.intermediate = g.intermediate;
  q.dec_heads = g.dec_heads;
  q.kv_heads = g.kv_heads;
  q.head_dim = g.head_dim;
  q.max_positions = g.max_positions;
  q.rope_theta = g.rope_theta;
  q.matrix_type = g.matrix_type;
  q.embedding_type = g.embedding_type;
  q.seed = g.seed + 1000u;
  q.vocab_size = g.vocab_size;
  q.rig = g.rig;
  return q;
}

}  // namespace

TinyCanaryQwen make_tiny_canary_qwen(const Geometry& geometry) {
  TinyCanaryQwen m;
  m.geometry = geometry;
  m.tensors = encoder_tensors(geometry);
  add_projector(geometry, m.tensors);
  test_qwen3_asr::TinyQwen3Asr decoder = test_qwen3_asr::make_tiny_qwen3_asr(decoder_geometry(geometry));
  // Only the tensors are moved here, so the decoder's tokenizer is still whole for the next line.
  take(decoder.tensors, "dec.", m.tensors);
  m.tokenizer = std::move(decoder.tokenizer);
  return m;
}

GgufKeys canary_qwen_gguf_keys(const TinyCanaryQwen& m, const std::string& variant) {
  const Geometry& g = m.geometry;
  // Takes 64 bits so that the 32-bit fields and the token count go through the same cast.
  const auto u = [](std::int64_t v) { return static_cast<std::uint32_t>(v); };
  const std::string e = "stt.canary_qwen.encoder.";
  const std::string d = "stt.canary_qwen.decoder.";
  GgufKeys keys;
  keys.set("general.architecture", std::string("canary_qwen")).set("stt.variant", variant);
  keys.set(e + "n_layers", u(g.enc_layers))
      .set(e + "d_model", u(g.d_model))
      .set(e + "n_heads", u(g.enc_heads))
      .set(e + "d_ff", u(g.d_ff))
      .set(e + "conv_kernel", u(g.conv_kernel))
      .set(e + "subsampling_factor", u(8))
      .set(e + "subsampling_channels", u(g.channels))
      .set(e + "pos_emb_max_len", u(5000));
  keys.set("stt.canary_qwen.perception.output_dim", u(g.hidden))
      .set("stt.canary_qwen.perception.audio_locator_id", u(m.id(kAudioLocator)));
  // The vocabulary size is counted from the tokenizer because the geometry's own field may be 0.
  keys.set(d + "n_layers", u(g.dec_layers))
      .set(d + "hidden_size", u(g.hidden))
      .set(d + "intermediate_size", u(g.intermediate))
      .set(d + "n_heads", u(g.dec_heads))
      .set(d + "n_kv_heads", u(g.kv_heads))
      .set(d + "head_dim", u(g.head_dim))
      .set(d + "max_position_embeddings", u(g.max_positions))
      .set(d + "vocab_size", u(static_cast<std::int64_t>(m.tokenizer.tokens.size())))
      .set(d + "rms_norm_eps", 1e-6f)
      .set(d + "rope_theta", g.rope_theta)
      .set(d + "tie_word_embeddings", true);
  keys.set("stt.frontend.sample_rate", u(16000))
      .set("stt.frontend.num_mels", u(128))
      .set("stt.frontend.n_fft", u(g.n_fft))
      .set("stt.frontend.win_length", u(g.win_length))
      .set("stt.frontend.hop_length", u(g.hop))
      .set("stt.frontend.pre_emphasis", 0.97f)
      .set("stt.frontend.f_min", 0.0f)
      .set("stt.frontend.f_max", 8000.0f)
      .set("stt.frontend.pad_mode", std::string("constant"))
      .set("stt.frontend.normalize", std::string("per_feature"));
  test_whisper::set_tokenizer_keys(keys, m.tokenizer);
  return keys;
}

bool write_canary_qwen(const std::string& path, const TinyCanaryQwen& model, const GgufKeys& keys) {
  return test_whisper::write_gguf(path, keys, model.tensors);
}

// Each pair maps the last token to the next: newline gives " Guten", that gives " Morgen", and
// that gives the end token. The chain starts only if the prompt ends in the newline token.
std::vector<std::pair<std::string, std::string>> guten_morgen_rig() {
  const std::string guten = test_whisper::byte_level(" Guten");
  const std::string morgen = test_whisper::byte_level(" Morgen");
  return {{kNewline, guten}, {guten, morgen}, {morgen, kEos}};
}

// Sets shapes only and allocates nothing. The head widths must still multiply out to hidden: 16 x
// 128 = 2048. Embeddings follow matrix_type while convolutions stay F16.
Geometry full_sized_geometry(ggml_type matrix_type) {
  Geometry g;
  g.enc_layers = 32;
  g.d_model = 1024;
  g.enc_heads = 8;
  g.d_ff = 4096;
  g.conv_kernel = 9;
  g.channels = 256;
  g.dec_layers = 28;
  g.hidden = 2048;
  g.intermediate = 6144;
  g.dec_heads = 16;
  g.kv_heads = 8;
  g.head_dim = 128;
  g.max_positions = 40960;
  g.rope_theta = 1000000.0f;
  g.matrix_type = matrix_type;
  g.conv_type = GGML_TYPE_F16;
  g.embedding_type = matrix_type;
  g.vocab_size = 151936;
  return g;
}

}  // namespace test_canary_qwen
