/*
 * Generates small Whisper-shaped models with reproducible pseudo-random weights and a matching
 * vocabulary. make_tiny_whisper walks a fixed list of tensors, draws values for each from its own
 * seed and encodes them through set_tensor, then lays out the vocabulary and records the special
 * token ids. set_tensor keeps the encoded bytes and their decoded floats side by side, so a test
 * can compare against what a reader of the file would see. The lookup methods of TensorSet let
 * tests inspect, edit or drop single tensors afterwards.
 */
#include "testing/whisper_models/tiny_whisper.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

namespace test_whisper {
namespace {

// A small portable generator, so the same seed gives the same model on every standard library.
class Random {
 public:
  // Multiplying by an odd constant and XOR-ing are both reversible on 64 bits, so different seeds
  // start from different states.
  explicit Random(std::uint32_t seed) : state_(0x9E3779B97F4A7C15ull ^ (std::uint64_t{seed} * 0xBF58476D1CE4E5B9ull)) {}
  float uniform() {  // [-1, 1)
    // These are the splitmix64 steps: advance the state by a constant, then scramble a copy. The
    // state itself is never scrambled.
    state_ += 0x9E3779B97F4A7C15ull;
    std::uint64_t z = state_;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    // The shift leaves 53 bits, as many as a double holds exactly. Dividing by 2^53 gives a
    // fraction below 1, which is then stretched and shifted to be centred on zero.
    return static_cast<float>(static_cast<double>(z >> 11) / 9007199254740992.0 * 2.0 - 1.0);
  }

 private:
  std::uint64_t state_;
};

std::int64_t element_count(const std::vector<std::int64_t>& ne) {
  // An empty shape counts as one element, which is why set_tensor tests for an empty `ne`
  // separately.
  std::int64_t n = 1;
  for (std::int64_t d : ne) n *= d;
  return n;
}

}  // namespace

std::vector<float> random_values(std::size_t count, std::uint32_t seed, float scale) {
  // A fresh generator per call makes the result depend on the arguments alone, not on earlier
  // calls.
  Random random(seed);
  std::vector<float> values(count);
  for (float& v : values) v = scale * random.uniform();
  return values;
}

void set_tensor(Tensor& tensor, ggml_type type, std::vector<std::int64_t> ne, const std::vector<float>& values) {
  const std::int64_t n = element_count(ne);
  // Checked before anything is modified, so a throw leaves the tensor as it was. The emptiness
  // test must precede ne[0]. Block types need whole blocks in each row: GGML_TYPE_Q8_0 has blocks
  // of 32, so a row of 64 passes and one of 48 is refused.
  if (static_cast<std::int64_t>(values.size()) != n || ne.empty() || ne[0] % ggml_blck_size(type) != 0) {
    throw std::invalid_argument("set_tensor: values do not fit " + tensor.name);
  }
  tensor.type = type;
  tensor.ne = std::move(ne);
  // Read from tensor.ne because the parameter has just been moved from.
  const std::int64_t row = tensor.ne[0];
  const std::int64_t rows = n / row;
  // Rows are sized one by one since block types do not use a whole number of bytes per element. A
  // {64, 2} tensor in GGML_TYPE_Q8_0 takes 68 bytes per row, 136 in all.
  tensor.data.assign(ggml_row_size(type, row) * static_cast<std::size_t>(rows), 0);
  // Sized here because the decoder below writes through a raw pointer. `values` must not refer to
  // tensor.values, which this line clears before the input is encoded.
  tensor.values.assign(static_cast<std::size_t>(n), 0.0f);
  switch (type) {
    case GGML_TYPE_F32: std::memcpy(tensor.data.data(), values.data(), tensor.data.size()); break;
    case GGML_TYPE_F16:
      ggml_fp32_to_fp16_row(values.data(), reinterpret_cast<ggml_fp16_t*>(tensor.data.data()), n);
      break;
    case GGML_TYPE_BF16:
      ggml_fp32_to_bf16_row(values.data(), reinterpret_cast<ggml_bf16_t*>(tensor.data.data()), n);
      break;
    case GGML_TYPE_I32: {
      // Integer tensors stand for files that give a weight a type no product reads.
      auto* out = reinterpret_cast<std::int32_t*>(tensor.data.data());
      for (std::int64_t i = 0; i < n; ++i) {
        // lround rounds halves away from zero, so 2.5 is stored as 3, and the decoded copy holds 3
        // as well.
        out[i] = static_cast<std::int32_t>(std::lround(values[static_cast<std::size_t>(i)]));
        tensor.values[static_cast<std::size_t>(i)] = static_cast<float>(out[i]);
      }
      // Returns before the shared decoding step, because ggml's type traits have no to_float for
      // I32.
      return;
    }
    default: ggml_quantize_chunk(type, values.data(), tensor.data.data(), 0, rows, row, nullptr); break;
  }
  if (type == GGML_TYPE_F32) {
    tensor.values = values;
  } else {
    // Decoding the stored bytes records the rounding loss of the type, so `values` describes the
    // file's content and not the original input.
    ggml_get_type_traits(type)->to_float(tensor.data.data(), tensor.values.data(), n);
  }
}

const Tensor& TensorSet::at(const std::string& name) const {
  for (const Tensor& t : tensors) {
    if (t.name == name) return t;
  }
  throw std::out_of_range("no tensor " + name);
}

Tensor* TensorSet::find(const std::string& name) {
  for (Tensor& t : tensors) {
    // The pointer refers into the vector, so adding or removing tensors can invalidate it.
    if (t.name == name) return &t;
  }
  return nullptr;
}

bool TensorSet::remove(const std::string& name) {
  for (auto it = tensors.begin(); it != tensors.end(); ++it) {
    if (it->name == name) {
      // Erasing invalidates the iterator, so the method returns at once.
      tensors.erase(it);
      return true;
    }
  }
  return false;
}

Geometry base_sized_geometry(ggml_type matrix_type) {
  Geometry g;
  g.n_mels = 80;
  g.d_model = 512;
  g.enc_heads = 8;
  g.dec_heads = 8;
  g.enc_layers = 6;
  g.dec_layers = 6;
  g.n_audio_ctx = 1500;
  g.n_text_ctx = 448;
  g.n_vocab = 51865;
  g.matrix_type = matrix_type;
  g.conv_type = GGML_TYPE_F16;
  g.seed = 3;
  return g;
}

Geometry tiny_sized_geometry(ggml_type matrix_type) {
  // Mel bands, context lengths, vocabulary size, tensor types and seed carry over. The heads
  // shrink with the width, so each still covers 64 values: 512 / 8 and 384 / 6.
  Geometry g = base_sized_geometry(matrix_type);
  g.d_model = 384;
  g.enc_heads = 6;
  g.dec_heads = 6;
  g.enc_layers = 4;
  g.dec_layers = 4;
  return g;
}

TinyWhisper make_tiny_whisper(const Geometry& g) {
  TinyWhisper model;
  model.geometry = g;
  // Each add call uses the next seed; with g.seed 3 the first tensor gets 3 * 7919 + 1 = 23758.
  // Inserting or reordering add calls therefore changes the values of the tensors that follow.
  std::uint32_t seed = g.seed * 7919u;
  const std::int64_t d = g.d_model;
  const std::int64_t f = 4 * d;
  auto add = [&](const std::string& name, ggml_type type, std::vector<std::int64_t> ne, float scale, float offset) {
    Tensor t;
    t.name = name;
    std::vector<float> values = random_values(static_cast<std::size_t>(element_count(ne)), ++seed, scale);
    for (float& v : values) v += offset;
    set_tensor(t, type, std::move(ne), values);
    model.tensors.push_back(std::move(t));
  };
  // Scaling by one over the square root of the input width keeps the size of a matrix product
  // roughly independent of the width. For d = 512 wd is about 0.044, and wf, with 2048 inputs,
  // about 0.022.
  const float wd = 1.0f / std::sqrt(static_cast<float>(d));
  const float wf = 1.0f / std::sqrt(static_cast<float>(f));
  const ggml_type m = g.matrix_type;
  const std::int64_t n_freq = g.n_fft / 2 + 1;

  // An offset equal to the scale moves the values to zero and above: filters run from 0 to 0.02
  // and the window from 0 to 1. Norm weights below use 0.2 around 1 in the same way.
  add("frontend.mel_filterbank", GGML_TYPE_F32, {n_freq, g.n_mels}, 0.01f, 0.01f);
  add("frontend.window", GGML_TYPE_F32, {g.n_fft}, 0.5f, 0.5f);
  add("enc.conv.0.weight", g.conv_type, {3, g.n_mels, d}, 1.0f / std::sqrt(3.0f * g.n_mels), 0.0f);
  add("enc.conv.0.bias", GGML_TYPE_F32, {d}, 0.1f, 0.0f);
  add("enc.conv.1.weight", g.conv_type, {3, d, d}, 1.0f / std::sqrt(3.0f * d), 0.0f);
  add("enc.conv.1.bias", GGML_TYPE_F32, {d}, 0.1f, 0.0f);
  add("enc.pos_emb.weight", GGML_TYPE_F32, {d, g.n_audio_ctx}, 0.3f, 0.0f);
  add("enc.final_norm.weight", GGML_TYPE_F32, {d}, 0.2f, 1.0f);
  add("enc.final_norm.bias", GGML_TYPE_F32, {d}, 0.1f, 0.0f);
  for (std::int32_t i = 0; i < g.enc_layers; ++i) {
    const std::string p = "enc.blocks." + std::to_string(i) + ".";
    add(p + "norm_attn.weight", GGML_TYPE_F32, {d}, 0.2f, 1.0f);
    add(p + "norm_attn.bias", GGML_TYPE_F32, {d}, 0.1f, 0.0f);
    add(p + "attn.q.weight", m, {d, d}, wd, 0.0f);
    add(p + "attn.q.bias", GGML_TYPE_F32, {d}, 0.1f, 0.0f);
    // The key projection has a weight but no bias, as in Whisper's own architecture.
    add(p + "attn.k.weight", m, {d, d}, wd, 0.0f);
    add(p + "attn.v.weight", m, {d, d}, wd, 0.0f);
    add(p + "attn.v.bias", GGML_TYPE_F32, {d}, 0.1f, 0.0f);
    add(p + "attn.out.weight", m, {d, d}, wd, 0.0f);
    add(p + "attn.out.bias", GGML_TYPE_F32, {d}, 0.1f, 0.0f);
    add(p + "norm_ffn.weight", GGML_TYPE_F32, {d}, 0.2f, 1.0f);
    add(p + "norm_ffn.bias", GGML_TYPE_F32, {d}, 0.1f, 0.0f);
    // Shapes are innermost first, so {d, f} maps d inputs to f outputs, and fc2 reverses this.
    // That is why fc1 scales with wd and fc2 with wf. With a block type for m, both d and f must
    // be multiples of its block size.
    add(p + "ffn.fc1.weight", m, {d, f}, wd, 0.0f);
    add(p + "ffn.fc1.bias", GGML_TYPE_F32, {f}, 0.1f, 0.0f);
    add(p + "ffn.fc2.weight", m, {f, d}, wf, 0.0f);
    add(p + "ffn.fc2.bias", GGML_TYPE_F32, {d}, 0.1f, 0.0f);
  }
  add("dec.token_embd.weight", m, {d, g.n_vocab}, 0.5f, 0.0f);
  add("dec.pos_emb.weight", GGML_TYPE_F32, {d, g.n_text_ctx}, 0.3f, 0.0f);
  add("dec.final_norm.weight", GGML_TYPE_F32, {d}, 0.2f, 1.0f);
  add("dec.final_norm.bias", GGML_TYPE_F32, {d}, 0.1f, 0.0f);
  for (std::int32_t i = 0; i < g.dec_layers; ++i) {
    const std::string p = "dec.blocks." + std::to_string(i) + ".";
    // Self and cross attention have the same shapes and differ only in their names, so one body
    // builds both.
    for (const char* stack : {"self_attn", "cross_attn"}) {
      const std::string norm = std::string(stack) == "self_attn" ? "norm_self" : "norm_cross";
      const std::string a = p + stack + ".";
      add(p + norm + ".weight", GGML_TYPE_F32, {d}, 0.2f, 1.0f);
      add(p + norm + ".bias", GGML_TYPE_F32, {d}, 0.1f, 0.0f);
      add(a + "q.weight", m, {d, d}, wd, 0.0f);
      add(a + "q.bias", GGML_TYPE_F32, {d}, 0.1f, 0.0f);
      add(a + "k.weight", m, {d, d}, wd, 0.0f);
      add(a + "v.weight", m, {d, d}, wd, 0.0f);
      add(a + "v.bias", GGML_TYPE_F32, {d}, 0.1f, 0.0f);
      add(a + "out.weight", m, {d, d}, wd, 0.0f);
      add(a + "out.bias", GGML_TYPE_F32, {d}, 0.1f, 0.0f);
    }
    add(p + "norm_ffn.weight", GGML_TYPE_F32, {d}, 0.2f, 1.0f);
    add(p + "norm_ffn.bias", GGML_TYPE_F32, {d}, 0.1f, 0.0f);
    add(p + "ffn.fc1.weight", m, {d, f}, wd, 0.0f);
    add(p + "ffn.fc1.bias", GGML_TYPE_F32, {f}, 0.1f, 0.0f);
    add(p + "ffn.fc2.weight", m, {f, d}, wf, 0.0f);
    add(p + "ffn.fc2.bias", GGML_TYPE_F32, {d}, 0.1f, 0.0f);
  }

  // Plain single-letter pieces first, then (for prompts) the space and merged pieces, then the
  // special tokens.
  const std::int32_t n_specials = g.prompt_vocab ? 8 : 7;
  // Letters give way to special tokens in a small vocabulary: n_vocab 20 without prompts leaves 13
  // letters, while 40 is capped at 26.
  const std::int32_t n_plain = std::clamp<std::int32_t>(g.n_vocab - n_specials, 0, 26);
  for (std::int32_t i = 0; i < n_plain; ++i) {
    model.vocab.push_back(std::string(1, static_cast<char>('a' + i)));
  }
  if (g.prompt_vocab) {
    const std::string space = "\xC4\xA0";  // U+0120, the byte-level stand-in for ' '
    const std::vector<std::string> pieces{space, space + "h", "el", "lo", space + "hel", space + "hello"};
    // The minimum is 26 letters + 6 pieces + 8 special tokens = 40.
    if (n_plain < 26 || g.n_vocab < 26 + static_cast<std::int32_t>(pieces.size()) + n_specials) {
      throw std::invalid_argument("make_tiny_whisper: prompt_vocab needs n_vocab >= 40");
    }
    model.vocab.insert(model.vocab.end(), pieces.begin(), pieces.end());
    // List order is merge priority. Each merge's result must be in `pieces`, and its two parts
    // must be letters, the space piece or results of earlier merges.
    model.merges = {space + " h", "e l", "l o", space + "h el", space + "hel lo"};
  }
  const char* const specials[] = {"<|endoftext|>", "<|startoftranscript|>", "<|en|>",          "<|de|>",
                                  "<|translate|>", "<|transcribe|>",        "<|notimestamps|>"};
  const std::int32_t first_special = static_cast<std::int32_t>(model.vocab.size());
  for (const char* special : specials) {
    model.vocab.emplace_back(special);
  }
  // The offsets repeat the order of `specials`, so the two must change together. Without prompts,
  // end-of-text is 26, transcribe 31 and no-timestamps 32.
  model.eot_id = first_special;
  model.sot_id = first_special + 1;
  model.translate_id = first_special + 4;
  model.transcribe_id = first_special + 5;
  model.no_timestamps_id = first_special + 6;
  if (g.prompt_vocab) {
    // Appended after the other special tokens, so their offsets are the same in both layouts.
    model.prev_sot_id = static_cast<std::int32_t>(model.vocab.size());
    model.vocab.emplace_back("<|startofprev|>");
  }
  // Filler stops at 1024 names even for a large n_vocab: at 51865 the embedding still has a row
  // per token, but the vocabulary lists just 1024. The id in the name keeps fillers distinct.
  for (std::int32_t i = static_cast<std::int32_t>(model.vocab.size()); i < g.n_vocab && i < 1024; ++i) {
    model.vocab.push_back("x" + std::to_string(i));
  }
  return model;
}

}  // namespace test_whisper
