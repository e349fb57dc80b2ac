/*
 * Builds a small synthetic speech model in memory, with encoder and decoder weights, vocabulary
 * and metadata, and writes it as a GGUF file. One geometry drives both the tensor shapes and the
 * metadata keys, which keeps the two in agreement. Tensors are appended through a builder whose
 * seed advances with each random draw, so the order of the calls decides the values. The decoder
 * is either random or rigged, in which case its weights spell out a given token script whatever
 * the audio.
 */
#include "testing/canary_models/tiny_canary.h"

#include <cmath>
#include <stdexcept>

namespace test_canary {
namespace {

using test_whisper::random_values;
using test_whisper::set_tensor;

// The product of the dimensions: {3, 3, 1, 16} gives 144, and an empty list gives 1.
std::int64_t count(const std::vector<std::int64_t>& ne) {
  std::int64_t n = 1;
  for (const std::int64_t d : ne) n *= d;
  return n;
}

// Appends named tensors to a model it only refers to, so the model must outlive it. Dimensions are
// in ggml order, the fastest-varying first: {d, n} is n rows of d values.
class Builder {
 public:
  Builder(TinyCanary& model, std::uint32_t seed) : model_(model), seed_(seed) {}

  // `values` is expected to hold count(ne) numbers, laid out in that order.
  void add(const std::string& name, ggml_type type, std::vector<std::int64_t> ne, const std::vector<float>& values) {
    Tensor tensor;
    tensor.name = name;
    set_tensor(tensor, type, std::move(ne), values);
    model_.tensors.push_back(std::move(tensor));
  }
  std::vector<float> random(std::int64_t n, float scale, float offset = 0.0f) {
    // The seed is raised before use, so each draw has its own: a start seed of 1 gives 2 * 7919 =
    // 15838, then 23757. Adding, removing or moving a draw changes every random tensor after it.
    // Overflow wraps, as the type is unsigned.
    std::vector<float> v = random_values(static_cast<std::size_t>(n), ++seed_ * 7919u, scale);
    for (float& x : v) x += offset;
    return v;
  }
  // A weight matrix whose values keep activations of order one.
  void matrix(const std::string& name, ggml_type type, std::vector<std::int64_t> ne) {
    // Scales by one over the root of the inputs per output, ne[0] for a plain matrix. For {1024,
    // 4096} that is 1/32, and the draw below uses 1.5 / 32 = 0.046875.
    const float scale = 1.0f / std::sqrt(static_cast<float>(ne[0] * (ne.size() > 2 ? ne[1] : 1)));
    add(name, type, ne, random(count(ne), 1.5f * scale));
  }
  // Draws nothing, so the seed stays where it was; constant() does the same.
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
  TinyCanary& model_;
  std::uint32_t seed_;
};

void add_encoder(Builder& b, const Geometry& g) {
  const std::int64_t c = g.channels;
  const std::int64_t d = g.enc_d_model;
  // Mel bins left after the front convolutions reduce that axis by 8, the subsampling factor
  // written in the metadata. 128 bins leave 16; a remainder is dropped by the integer division.
  const std::int64_t f = g.n_mels / 8;
  b.add("enc.pre_encode.conv.0.weight", g.conv_type, {3, 3, 1, c}, b.random(9 * c, 0.5f));
  b.vector("enc.pre_encode.conv.0.bias", c, 0.1f);
  // The 3x3 kernels here and in conv.5 have one input channel per filter, so they work on each
  // channel alone. The 1x1 kernels in conv.3 and conv.6 then mix the channels.
  b.add("enc.pre_encode.conv.2.weight", g.conv_type, {3, 3, 1, c}, b.random(9 * c, 0.4f));
  b.vector("enc.pre_encode.conv.2.bias", c, 0.1f);
  b.add("enc.pre_encode.conv.3.weight", g.conv_type, {1, 1, c, c}, b.random(c * c, 0.6f));
  b.vector("enc.pre_encode.conv.3.bias", c, 0.1f);
  b.add("enc.pre_encode.conv.5.weight", g.conv_type, {3, 3, 1, c}, b.random(9 * c, 0.4f));
  b.vector("enc.pre_encode.conv.5.bias", c, 0.1f);
  b.add("enc.pre_encode.conv.6.weight", g.conv_type, {1, 1, c, c}, b.random(c * c, 0.6f));
  b.vector("enc.pre_encode.conv.6.bias", c, 0.1f);
  // Takes all channels and remaining mel bins of a time step as one row: 256 channels with 16 bins
  // make 4096 inputs.
  b.matrix("enc.pre_encode.out.weight", g.matrix_type, {c * f, d});
  b.vector("enc.pre_encode.out.bias", d, 0.1f);
  const std::int64_t ff = g.enc_d_ff;
  // Width of one attention head. enc_heads must divide d, since the position biases below are
  // shaped {hd, heads} but filled with d values.
  const std::int64_t hd = d / g.enc_heads;
  for (int i = 0; i < g.enc_layers; ++i) {
    const std::string p = "enc.blocks." + std::to_string(i) + ".";
    auto norm = [&](const std::string& name) {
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
      b.vector(p + "attn." + proj + ".bias", d, 0.1f);
    }
    // The position projection stands outside the loop because it has no bias.
    b.matrix(p + "attn.linear_pos.weight", g.matrix_type, {d, d});
    b.add(p + "attn.pos_bias_u", GGML_TYPE_F32, {hd, g.enc_heads}, b.random(d, 0.2f));
    b.add(p + "attn.pos_bias_v", GGML_TYPE_F32, {hd, g.enc_heads}, b.random(d, 0.2f));
    norm("norm_conv");
    // Twice d outputs, because a gated linear unit halves them again to the d channels the
    // depthwise step takes. The scale is the one matrix() would choose for this shape.
    b.add(p + "conv.pointwise1.weight", g.conv_type, {1, d, 2 * d}, b.random(2 * d * d, 1.5f / std::sqrt(float(d))));
    b.vector(p + "conv.pointwise1.bias", 2 * d, 0.1f);
    b.add(p + "conv.depthwise.weight", g.conv_type, {g.conv_kernel, 1, d}, b.random(g.conv_kernel * d, 0.5f));
    b.vector(p + "conv.depthwise.bias", d, 0.1f);
    b.add(p + "conv.pointwise2.weight", g.conv_type, {1, d, d}, b.random(d * d, 1.5f / std::sqrt(float(d))));
    b.vector(p + "conv.pointwise2.bias", d, 0.1f);
    b.vector(p + "conv.bn.weight", d, 0.2f, 1.0f);
    b.vector(p + "conv.bn.bias", d, 0.1f);
    b.vector(p + "conv.bn.running_mean", d, 0.2f);
    // Batch norm divides by the square root of this value, so the offset of 1 shifts the draw away
    // from zero.
    b.vector(p + "conv.bn.running_var", d, 0.3f, 1.0f);
    norm("norm_ff2");
    b.matrix(p + "ff2.linear1.weight", g.matrix_type, {d, ff});
    b.vector(p + "ff2.linear1.bias", ff, 0.1f);
    b.matrix(p + "ff2.linear2.weight", g.matrix_type, {ff, d});
    b.vector(p + "ff2.linear2.bias", d, 0.1f);
    norm("norm_out");
  }
  // Without this projection enc_d_model has to equal dec_d_model, because the decoder's
  // cross-attention keys and values take rows of dec_d_model.
  if (g.projection) {
    b.matrix("enc.proj.weight", g.matrix_type, {d, g.dec_d_model});
    b.vector("enc.proj.bias", g.dec_d_model, 0.1f);
  }
}

// Per layer: a norm, then four projections for each attention, whose output projection is zero
// in the rigged decoder; the feed-forward part likewise.
void add_decoder_layers(Builder& b, const Geometry& g, bool rigged) {
  const std::int64_t d = g.dec_d_model;
  for (int i = 0; i < g.dec_layers; ++i) {
    const std::string p = "dec.layer." + std::to_string(i) + ".";
    auto norm = [&](const std::string& name) {
      if (rigged) {
        // Weight 1 and bias 0 leave a bare normalisation that favours no channel.
        b.constant(p + name + ".weight", d, 1.0f);
        b.constant(p + name + ".bias", d, 0.0f);
      } else {
        b.vector(p + name + ".weight", d, 0.2f, 1.0f);
        b.vector(p + name + ".bias", d, 0.1f);
      }
    };
    auto attention = [&](const std::string& name) {
      for (const char* proj : {".q", ".k", ".v"}) {
        b.matrix(p + name + proj + ".weight", g.matrix_type, {d, d});
        b.vector(p + name + proj + ".bias", d, 0.1f);
      }
      // Weight and bias must both be zero. The branch then adds nothing to the residual stream,
      // whatever its random q, k and v make of the text or audio, and the embedding reaches the
      // final norm unchanged.
      if (rigged) {
        b.zeros(p + name + ".o.weight", g.matrix_type, {d, d});
        b.constant(p + name + ".o.bias", d, 0.0f);
      } else {
        b.matrix(p + name + ".o.weight", g.matrix_type, {d, d});
        b.vector(p + name + ".o.bias", d, 0.1f);
      }
    };
    norm("norm1");
    attention("self_attn");
    norm("norm2");
    attention("cross_attn");
    norm("norm3");
    b.matrix(p + "ffn.up.weight", g.matrix_type, {d, g.dec_d_ff});
    b.vector(p + "ffn.up.bias", g.dec_d_ff, 0.1f);
    // The same cut for the feed-forward branch; `up` stays random, but its result is multiplied by
    // zero.
    if (rigged) {
      b.zeros(p + "ffn.down.weight", g.matrix_type, {g.dec_d_ff, d});
      b.constant(p + "ffn.down.bias", d, 0.0f);
    } else {
      b.matrix(p + "ffn.down.weight", g.matrix_type, {g.dec_d_ff, d});
      b.vector(p + "ffn.down.bias", d, 0.1f);
    }
  }
}

void add_random_decoder(Builder& b, const Geometry& g) {
  const std::int64_t d = g.dec_d_model;
  b.add("dec.embed.token.weight", g.matrix_type, {d, g.vocab_size}, b.random(d * g.vocab_size, 1.0f));
  b.add("dec.embed.pos_enc", GGML_TYPE_F32, {d, g.max_position}, b.random(d * g.max_position, 0.5f));
  b.vector("dec.embed.norm.weight", d, 0.2f, 1.0f);
  b.vector("dec.embed.norm.bias", d, 0.1f);
  add_decoder_layers(b, g, false);
  b.vector("dec.norm.weight", d, 0.2f, 1.0f);
  b.vector("dec.norm.bias", d, 0.1f);
  b.matrix("dec.head.weight", g.matrix_type, {d, g.vocab_size});
  b.vector("dec.head.bias", g.vocab_size, 0.3f);
}

// See the header: position p lives on channel p mod D.
void add_rigged_decoder(Builder& b, const Geometry& g) {
  const std::int64_t d = g.dec_d_model;
  const std::int64_t v = g.vocab_size;
  // Each script entry needs a channel of its own. With D = 64, a 65th entry would land on the
  // channel of the first and two tokens would tie.
  if (static_cast<std::int64_t>(g.script.size()) > d) throw std::invalid_argument("rigged script longer than d_model");
  // Kept tiny beside the 30 of the position, so the token fed in hardly affects the outcome.
  b.add("dec.embed.token.weight", g.matrix_type, {d, v}, b.random(d * v, 0.01f));
  std::vector<float> positions(static_cast<std::size_t>(d * g.max_position), 0.0f);
  // Row p starts at p * d. With d = 64, position 70 sets index 4480 + 6 = 4486, the same channel
  // as position 6, so the pattern repeats every d positions.
  for (std::int64_t p = 0; p < g.max_position; ++p) positions[static_cast<std::size_t>(p * d + p % d)] = 30.0f;
  b.add("dec.embed.pos_enc", GGML_TYPE_F32, {d, g.max_position}, positions);
  b.constant("dec.embed.norm.weight", d, 1.0f);
  b.constant("dec.embed.norm.bias", d, 0.0f);
  add_decoder_layers(b, g, true);
  b.constant("dec.norm.weight", d, 1.0f);
  b.constant("dec.norm.bias", d, 0.0f);
  // Small noise for tokens and channels outside the script; positions the script does not cover
  // are decided by it alone.
  std::vector<float> head = b.random(d * v, 0.01f);
  for (std::size_t i = 0; i < g.script.size(); ++i) {
    const std::int64_t channel = (g.script_start + static_cast<std::int64_t>(i)) % d;
    // Row script[i], column of the position it belongs to. With d = 64 and script_start 10, entry
    // 2 uses channel 12; if its token is 17, the index is 17 * 64 + 12 = 1100. Script ids must lie
    // below vocab_size, or this writes outside the head.
    head[static_cast<std::size_t>(g.script[i] * d + channel)] = 1.0f;
  }
  b.add("dec.head.weight", g.matrix_type, {d, v}, head);
  b.constant("dec.head.bias", v, 0.0f);
}

}  // namespace

TinyCanary make_tiny_canary(const Geometry& geometry) {
  if (geometry.vocab_size < Vocab::named) throw std::invalid_argument("vocabulary too small for the named tokens");
  TinyCanary model;
  model.geometry = geometry;
  // Refers to the model's own copy, so what is built and what canary_gguf_keys() later reads are
  // the same.
  const Geometry& g = model.geometry;
  // An entry's index is its token id, so this order has to match the Vocab constants. The piece
  // ending in "a" is split into two literals because the hex escape before it would otherwise take
  // the letter as another digit.
  model.vocab = {"<unk>",
                 "<|endoftext|>",
                 "\xE2\x96\x81",
                 "<|startofcontext|>",
                 "<|startoftranscript|>",
                 "<|emo:undefined|>",
                 "<|en|>",
                 "<|de|>",
                 "<|fr|>",
                 "<|pnc|>",
                 "<|nopnc|>",
                 "<|noitn|>",
                 "<|notimestamp|>",
                 "<|nodiarize|>",
                 "<|transcribe|>",
                 "<|translate|>",
                 "<pad>",
                 "\xE2\x96\x81hello",
                 "\xE2\x96\x81world",
                 "\xE2\x96\x81"
                 "a",
                 "b"};
  while (static_cast<std::int32_t>(model.vocab.size()) < g.vocab_size) {
    // The size before the push is the new entry's id, so id 21 gets the number 21 and no two
    // fillers are alike.
    model.vocab.push_back("\xE2\x96\x81t" + std::to_string(model.vocab.size()));
  }
  model.token_types.assign(model.vocab.size(), 1);
  model.token_types[Vocab::unk] = 2;
  // Relies on the ids from eos to pad being contiguous. The space piece lies inside that range but
  // is ordinary text, so it keeps type 1.
  for (std::int32_t id = Vocab::eos; id <= Vocab::pad; ++id) {
    if (id != Vocab::space) model.token_types[static_cast<std::size_t>(id)] = 3;
  }
  Builder b(model, g.seed);
  // Built before the decoder, so one seed and geometry give the same encoder whether the decoder
  // is rigged or random.
  add_encoder(b, g);
  if (g.rigged) {
    add_rigged_decoder(b, g);
  } else {
    add_random_decoder(b, g);
  }
  return model;
}

// Takes every size from the model's geometry, so call it with the same model that is passed to
// write_canary(). An empty `variant` leaves its key out altogether.
GgufKeys canary_gguf_keys(const TinyCanary& model, const std::string& variant) {
  const Geometry& g = model.geometry;
  auto u = [](std::int32_t v) { return static_cast<std::uint32_t>(v); };
  GgufKeys keys;
  keys.set("general.architecture", std::string("canary"));
  if (!variant.empty()) keys.set("stt.variant", variant);
  keys.set("general.languages", std::vector<std::string>{"en", "de", "fr", "es"});
  keys.set("stt.translation.pairs", std::vector<std::string>{"en>de", "en>fr"});
  keys.set("stt.canary.encoder.n_layers", u(g.enc_layers))
      .set("stt.canary.encoder.d_model", u(g.enc_d_model))
      .set("stt.canary.encoder.n_heads", u(g.enc_heads))
      .set("stt.canary.encoder.d_ff", u(g.enc_d_ff))
      .set("stt.canary.encoder.conv_kernel", u(g.conv_kernel))
      .set("stt.canary.encoder.subsampling_factor", u(8))
      .set("stt.canary.encoder.subsampling_channels", u(g.channels))
      .set("stt.canary.encoder.pos_emb_max_len", u(g.pos_emb_max_len))
      .set("stt.canary.encoder.use_bias", true)
      .set("stt.canary.decoder.n_layers", u(g.dec_layers))
      .set("stt.canary.decoder.d_model", u(g.dec_d_model))
      .set("stt.canary.decoder.n_heads", u(g.dec_heads))
      .set("stt.canary.decoder.d_ff", u(g.dec_d_ff))
      .set("stt.canary.decoder.max_position", u(g.max_position))
      .set("stt.canary.decoder.vocab_size", u(g.vocab_size))
      .set("stt.canary.decoder.activation", g.activation)
      .set("stt.canary.decoder.pre_ln", true)
      .set("stt.canary.decoder.learn_positional_encodings", false)
      .set("stt.canary.decoder.encoder_decoder_proj", g.projection)
      .set("stt.canary.tokenizer.prompt_format", g.prompt_format)
      .set("stt.canary.tokenizer.single_sp", g.single_sp);
  keys.set("stt.canary.special.startoftranscript_id", u(Vocab::start_of_transcript))
      .set("stt.canary.special.endoftext_id", u(Vocab::eos))
      .set("stt.canary.special.pad_id", u(Vocab::pad))
      .set("stt.canary.special.startofcontext_id", u(Vocab::start_of_context))
      .set("stt.canary.special.pnc_id", u(Vocab::pnc))
      .set("stt.canary.special.nopnc_id", u(Vocab::nopnc))
      .set("stt.canary.special.noitn_id", u(Vocab::noitn))
      .set("stt.canary.special.notimestamp_id", u(Vocab::notimestamp))
      .set("stt.canary.special.nodiarize_id", u(Vocab::nodiarize))
      .set("stt.canary.special.transcribe_id", u(Vocab::transcribe))
      .set("stt.canary.special.translate_id", u(Vocab::translate));
  // Each code listed here has a matching lang.<code>_id key; a new language needs both, and a
  // token in the vocabulary.
  keys.set("stt.canary.tokenizer.lang_codes", std::vector<std::string>{"en", "de", "fr"})
      .set("stt.canary.special.lang.en_id", u(Vocab::en))
      .set("stt.canary.special.lang.de_id", u(Vocab::de))
      .set("stt.canary.special.lang.fr_id", u(Vocab::fr));
  // At 16000 samples a second, the window of 400 is 25 ms and the hop of 160 is 10 ms, so one
  // encoder frame after subsampling by 8 spans 80 ms. f_max is half the sample rate.
  keys.set("stt.frontend.type", std::string("mel"))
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
  // Tokens and types are parallel arrays indexed by token id and must have equal length.
  keys.set("tokenizer.ggml.model", std::string("unigram"))
      .set("tokenizer.ggml.tokens", model.vocab)
      .set("tokenizer.ggml.token_type", model.token_types)
      .set("tokenizer.ggml.unknown_token_id", u(Vocab::unk))
      .set("tokenizer.ggml.eos_token_id", u(Vocab::eos));
  return keys;
}

bool write_canary(const std::string& path, const TinyCanary& model, const GgufKeys& keys) {
  return test_whisper::write_gguf(path, keys, model.tensors);
}

// Fields not set here keep their defaults. Building it is costly: each encoder block has four
// feed-forward matrices of 1024 * 4096 weights, about 403 million over the 24 blocks. The
// vocabulary is filled up with 16363 generated tokens.
Geometry full_sized_geometry(ggml_type matrix_type) {
  Geometry g;
  g.enc_d_model = 1024;
  g.enc_heads = 8;
  g.enc_d_ff = 4096;
  g.conv_kernel = 9;
  g.channels = 256;
  g.enc_layers = 24;
  g.dec_d_model = 1024;
  g.dec_heads = 8;
  g.dec_d_ff = 4096;
  g.dec_layers = 4;
  g.max_position = 1024;
  g.vocab_size = 16384;
  g.matrix_type = matrix_type;
  g.conv_type = GGML_TYPE_F16;
  return g;
}

}  // namespace test_canary
