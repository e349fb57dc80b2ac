// Loading canary_qwen files: every key, tokenizer and tensor check refuses a bad file with its
// message and status 4, accepted variations load with the documented defaults, budget and prompt,
// the weight rewrites happen where they should, and no damaged file crashes the loader.
#include "speech-engine/families/canary_qwen/tests/canary_qwen_fixture.h"

#include "ggml-compat/fake-devices/fake_devices.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

namespace canary_qwen_test {
namespace {

using test_canary_qwen::Geometry;
using test_canary_qwen::GgufKeys;
using test_canary_qwen::make_tiny_canary_qwen;
using test_canary_qwen::TinyCanaryQwen;
using transcribe::testing::LogCapture;
using transcribe::testing::TempDir;

std::string enc(const char* key) { return std::string("stt.canary_qwen.encoder.") + key; }
std::string dec(const char* key) { return std::string("stt.canary_qwen.decoder.") + key; }
const std::string kLocator = "stt.canary_qwen.perception.audio_locator_id";

// One edit to an otherwise valid key set and the error it must cause. The message is a
// std::string, since some texts contain the vocabulary size, known only once the model is built.
struct KeyCase {
  const char* name;
  std::function<void(GgufKeys&)> mutate;
  std::string message;
};

// Refusal must show in three ways: the load status, a null model and the exact message at log
// level 3. Because only one key differs from a file that loads, the message can be traced to that
// key.
TEST(CanaryQwenLoad, BadKeysAreRefusedWithTheirMessage) {
  const TinyCanaryQwen model = make_tiny_canary_qwen(Geometry{});
  // Valid ids run from 0 to V - 1, so V itself is the smallest locator that must be refused.
  // Declaring V + 1 as the vocabulary size makes the key disagree with the token list by one.
  const auto V = static_cast<std::uint32_t>(model.tokenizer.tokens.size());
  const std::string v = std::to_string(V);
  // Required keys are strict about type: a depth stored as signed is treated like a missing one.
  // The locator may be signed, so -1 gets past the type check and fails on its range. The head
  // cases use the default geometry of 4 heads, width 4 and hidden 16: 4 does not divide by 3, and
  // a head width of 8 gives 4 * 8 = 32 instead of 16.
  const KeyCase cases[] = {
      {"missing encoder depth", [](GgufKeys& k) { k.erase(enc("n_layers")); },
       "canary_qwen: required KV \"stt.canary_qwen.encoder.n_layers\" missing or wrong type"},
      {"signed decoder depth", [](GgufKeys& k) { k.set(dec("n_layers"), std::int32_t{2}); },
       "canary_qwen: required KV \"stt.canary_qwen.decoder.n_layers\" missing or wrong type"},
      {"eps as integer", [](GgufKeys& k) { k.set(dec("rms_norm_eps"), std::uint32_t{0}); },
       "canary_qwen: required KV \"stt.canary_qwen.decoder.rms_norm_eps\" missing or wrong type"},
      {"tied head as string", [](GgufKeys& k) { k.set(dec("tie_word_embeddings"), std::string("yes")); },
       "canary_qwen: optional KV \"stt.canary_qwen.decoder.tie_word_embeddings\" has wrong type"},
      {"no pad mode", [](GgufKeys& k) { k.erase("stt.frontend.pad_mode"); },
       "canary_qwen: required KV \"stt.frontend.pad_mode\" missing or wrong type"},
      {"locator missing", [](GgufKeys& k) { k.erase(kLocator); },
       "canary_qwen: missing or invalid stt.canary_qwen.perception.audio_locator_id"},
      {"locator as float", [](GgufKeys& k) { k.set(kLocator, 5.0f); },
       "canary_qwen: missing or invalid stt.canary_qwen.perception.audio_locator_id"},
      {"negative locator", [](GgufKeys& k) { k.set(kLocator, std::int32_t{-1}); },
       "canary_qwen: audio_locator_id must be >= 0"},
      {"locator at the vocabulary size", [V](GgufKeys& k) { k.set(kLocator, V); },
       "canary_qwen: audio_locator_id (" + v + ") must be below decoder vocab_size (" + v + ")"},
      {"zero key/value heads", [](GgufKeys& k) { k.set(dec("n_kv_heads"), std::uint32_t{0}); },
       "canary_qwen: dec.n_kv_heads (0) and enc.n_heads (2) must be positive"},
      {"zero encoder heads", [](GgufKeys& k) { k.set(enc("n_heads"), std::uint32_t{0}); },
       "canary_qwen: dec.n_kv_heads (2) and enc.n_heads (0) must be positive"},
      {"heads not grouped evenly", [](GgufKeys& k) { k.set(dec("n_kv_heads"), std::uint32_t{3}); },
       "canary_qwen: dec.n_heads (4) must be divisible by dec.n_kv_heads (3)"},
      {"head width", [](GgufKeys& k) { k.set(dec("head_dim"), std::uint32_t{8}); },
       "canary_qwen: dec.n_heads(4) * dec.head_dim(8) != dec.hidden(16)"},
      {"projector width", [](GgufKeys& k) { k.set("stt.canary_qwen.perception.output_dim", std::uint32_t{32}); },
       "canary_qwen: perception.output_dim(32) must equal dec.hidden(16) for direct concat into LM embedding stream"},
      {"subsampling 4", [](GgufKeys& k) { k.set(enc("subsampling_factor"), std::uint32_t{4}); },
       "canary_qwen: only subsampling_factor=8 num_mels=128 supported (got 4, 128)"},
      {"80 mels", [](GgufKeys& k) { k.set("stt.frontend.num_mels", std::uint32_t{80}); },
       "canary_qwen: only subsampling_factor=8 num_mels=128 supported (got 8, 80)"},
      {"zero sample rate", [](GgufKeys& k) { k.set("stt.frontend.sample_rate", std::uint32_t{0}); },
       "canary_qwen: frontend sample_rate, n_fft, win_length and hop_length must be positive"},
      {"vocabulary size differs", [V](GgufKeys& k) { k.set(dec("vocab_size"), V + 1); },
       "canary_qwen: tokenizer vocab (" + v + ") != decoder vocab_size (" + std::to_string(V + 1) + ")"},
      {"no eos", [](GgufKeys& k) { k.erase("tokenizer.ggml.eos_token_id"); },
       "canary_qwen: GGUF tokenizer has no eos_token_id"},
  };
  for (const KeyCase& c : cases) {
    // Built anew for each case, so edits do not pile up.
    GgufKeys keys = test_canary_qwen::canary_qwen_gguf_keys(model);
    c.mutate(keys);
    LogCapture log;
    TempDir dir;
    // Starts as success, so a load that never wrote the status would fail the check below.
    transcribe_status status = TRANSCRIBE_OK;
    ModelPtr loaded = load(dir, model, status, &keys);
    EXPECT_EQ(status, TRANSCRIBE_ERR_GGUF_LOAD) << c.name;
    EXPECT_EQ(loaded, nullptr) << c.name;
    EXPECT_TRUE(log.has(3, c.message)) << c.name << "\n" << log.joined();
  }
}

// The prompt is assembled from these pieces, so the loader must find each of them in the
// vocabulary. One piece at a time is renamed and the error has to name it.
TEST(CanaryQwenLoad, VocabularyWithoutAChatPieceIsRefusedEvenForAnUnusedOne) {
  const TinyCanaryQwen model = make_tiny_canary_qwen(Geometry{});
  for (const char* piece : {"<|im_start|>", "<|im_end|>", "user", "assistant"}) {
    // Renaming in a copy keeps the vocabulary the same size, so the size check against the decoder
    // still passes and the load gets as far as the piece lookup.
    std::vector<std::string> tokens = model.tokenizer.tokens;
    const std::int32_t at = model.id(piece);
    // A negative id means the piece was not found, and it would turn into a huge index in the cast
    // below.
    ASSERT_GE(at, 0) << piece;
    tokens[static_cast<std::size_t>(at)] = "<|renamed|>";
    GgufKeys keys = test_canary_qwen::canary_qwen_gguf_keys(model);
    keys.set("tokenizer.ggml.tokens", tokens);
    LogCapture log;
    TempDir dir;
    transcribe_status status = TRANSCRIBE_OK;
    ModelPtr loaded = load(dir, model, status, &keys);
    EXPECT_EQ(status, TRANSCRIBE_ERR_GGUF_LOAD) << piece;
    EXPECT_TRUE(log.has(3, std::string("canary_qwen: chat-template piece \"") + piece + "\" not in tokenizer"))
        << piece << "\n"
        << log.joined();
  }
}

// Stores the same values and shape under another type, so only the type check can object. ASSERT
// in a helper leaves the helper and not the calling test; the recorded failure still fails the
// test.
void retype(TinyCanaryQwen& m, const std::string& name, ggml_type type) {
  test_whisper::Tensor* t = m.find(name);
  ASSERT_NE(t, nullptr) << name;
  // A copy is needed because set_tensor rewrites the tensor that owns these values.
  const std::vector<float> values = t->values;
  test_whisper::set_tensor(*t, type, t->ne, values);
}

// Gives a tensor a new shape but keeps its type. The old values would not fit the new element
// count, so it is filled with a constant; the load is expected to fail on the shape, so the
// contents do not matter.
void reshape(TinyCanaryQwen& m, const std::string& name, std::vector<std::int64_t> ne) {
  test_whisper::Tensor* t = m.find(name);
  ASSERT_NE(t, nullptr) << name;
  std::int64_t n = 1;
  for (const std::int64_t d : ne) n *= d;
  test_whisper::set_tensor(*t, t->type, ne, std::vector<float>(static_cast<std::size_t>(n), 0.5f));
}

// Like KeyCase, but the edit works on the tensors, and the messages are fixed texts because none
// depends on a computed size.
struct TensorCase {
  const char* name;
  std::function<void(TinyCanaryQwen&)> edit;
  const char* message;
};

// Covers a missing tensor, a type the tensor's role does not allow, and a wrong shape. The
// accepted types depend on the role: a bias must be F32, a convolution kernel may also be F16, and
// the token embedding may be any of the listed float or quantised types but not an integer one.
TEST(CanaryQwenLoad, BadTensorsAreRefusedWithTheirMessage) {
  const TensorCase cases[] = {
      {"missing projector", [](TinyCanaryQwen& m) { m.remove("enc.proj.weight"); },
       "canary_qwen: missing tensor \"enc.proj.weight\""},
      {"missing batch-norm variance", [](TinyCanaryQwen& m) { m.remove("enc.blocks.1.conv.bn.running_var"); },
       "canary_qwen: missing tensor \"enc.blocks.1.conv.bn.running_var\""},
      {"missing key norm", [](TinyCanaryQwen& m) { m.remove("dec.blocks.1.attn.k_norm.weight"); },
       "canary_qwen: missing tensor \"dec.blocks.1.attn.k_norm.weight\""},
      {"F16 bias", [](TinyCanaryQwen& m) { retype(m, "enc.pre_encode.conv.0.bias", GGML_TYPE_F16); },
       "canary_qwen: tensor \"enc.pre_encode.conv.0.bias\" type mismatch: expected one of {f32}, got f16"},
      {"BF16 kernel", [](TinyCanaryQwen& m) { retype(m, "enc.blocks.0.conv.depthwise.weight", GGML_TYPE_BF16); },
       "canary_qwen: tensor \"enc.blocks.0.conv.depthwise.weight\" type mismatch: expected one of {f32,f16}, got bf16"},
      {"integer embedding", [](TinyCanaryQwen& m) { retype(m, "dec.token_embd.weight", GGML_TYPE_I32); },
       "canary_qwen: tensor \"dec.token_embd.weight\" type mismatch: expected one of "
       "{f32,f16,bf16,q4_0,q4_1,q5_0,q5_1,q8_0,q4_K,q5_K,q6_K}, got i32"},
      {"embedding width",
       [](TinyCanaryQwen& m) {
         // The embedding's first dimension must be the hidden width of 16; 8 breaks that
         // dimension, which the message names.
         reshape(m, "dec.token_embd.weight", {8, 313});
       },
       "canary_qwen: tensor \"dec.token_embd.weight\" shape mismatch: expected ne[0]=16, got 8"},
      {"projector rank",
       [](TinyCanaryQwen& m) {
         // The width of 16 is right, but the second dimension of 2 turns a vector into a matrix,
         // which is reported as excess rank and not as a wrong size.
         reshape(m, "enc.proj.bias", {16, 2});
       },
       "canary_qwen: tensor \"enc.proj.bias\" has unexpected non-1 ne[1]=2 (rank too high)"},
      {"key width",
       [](TinyCanaryQwen& m) {
         // Two key/value heads of width 4 give 8 outputs. A square 16 by 16 matrix would fit only
         // if there were as many key/value heads as query heads.
         reshape(m, "dec.blocks.0.attn.k.weight", {16, 16});
       },
       "canary_qwen: tensor \"dec.blocks.0.attn.k.weight\" shape mismatch: expected ne[1]=8, got 16"},
  };
  for (const TensorCase& c : cases) {
    // The edits change the model in place, so each case needs a new one.
    TinyCanaryQwen model = make_tiny_canary_qwen(Geometry{});
    c.edit(model);
    LogCapture log;
    TempDir dir;
    transcribe_status status = TRANSCRIBE_OK;
    ModelPtr loaded = load(dir, model, status);
    EXPECT_EQ(status, TRANSCRIBE_ERR_GGUF_LOAD) << c.name;
    EXPECT_EQ(loaded, nullptr) << c.name;
    EXPECT_TRUE(log.has(3, c.message)) << c.name << "\n" << log.joined();
  }
}

// Each case changes at most one key, in a way the loader must accept, and then the capabilities,
// hyperparameters and prompt pieces are checked in full. This also shows that the change had no
// effect beyond the one expected.
TEST(CanaryQwenLoad, AcceptedFileLoadsWithItsDefaultsBudgetAndPrompt) {
  struct Case {
    const char* name;
    std::function<void(GgufKeys&)> edit;
    std::string variant;
    // The audio limit is what the context has left after the 32 prompt tokens and the 256
    // generated ones, at 80 ms per encoder frame: (2048 - 32 - 256) * 80 = 140800. A context of
    // 288 leaves 288 - 32 - 256 = 0 and still loads.
    std::int64_t max_audio_ms;
    std::int32_t max_positions;
    // Whether the load is expected to log a line about the projector width because the key is
    // absent.
    bool output_dim_message;
  };
  const Case cases[] = {
      {"no variant", [](GgufKeys& k) { k.erase("stt.variant"); }, "canary-qwen-2.5b", 140800, 2048, false},
      {"own variant", [](GgufKeys&) {}, "tiny-test", 140800, 2048, false},
      {"locator as INT32", [](GgufKeys& k) { k.set(kLocator, std::int32_t{7}); }, "tiny-test", 140800, 2048, false},
      {"no projector width", [](GgufKeys& k) { k.erase("stt.canary_qwen.perception.output_dim"); }, "tiny-test", 140800,
       2048, true},
      {"context at the reserve", [](GgufKeys& k) { k.set(dec("max_position_embeddings"), std::uint32_t{288}); },
       "tiny-test", 0, 288, false},
  };
  const TinyCanaryQwen model = make_tiny_canary_qwen(Geometry{});
  for (const Case& c : cases) {
    GgufKeys keys = test_canary_qwen::canary_qwen_gguf_keys(model);
    c.edit(keys);
    LogCapture log;
    TempDir dir;
    transcribe_status status = TRANSCRIBE_OK;
    ModelPtr loaded = load(dir, model, status, &keys);
    ASSERT_EQ(status, TRANSCRIBE_OK) << c.name << "\n" << log.joined();
    const auto& m = as_canary(loaded.get());
    const auto& caps = m.capabilities;
    EXPECT_EQ(m.variant, c.variant) << c.name;
    // Exactly one line when the key is missing and none otherwise, so the default is neither
    // silent nor reported for files that carry the key.
    EXPECT_EQ(log.count_containing("stt.canary_qwen.perception.output_dim"), c.output_dim_message ? 1 : 0) << c.name;
    // Holds in every case: without the key the width comes out as the decoder's hidden width, 16,
    // which is also what the key says when present.
    EXPECT_EQ(m.hparams.perception_output_dim, 16) << c.name;
    EXPECT_EQ(caps.max_audio_ms, c.max_audio_ms) << c.name;
    EXPECT_EQ(caps.sample_rate, 16000) << c.name;
    EXPECT_FALSE(caps.translate) << c.name;
    EXPECT_EQ(caps.timestamps, 0) << c.name;
    EXPECT_NE(caps.features & 0x8u, 0u) << c.name;
    EXPECT_EQ(caps.n_languages, 0) << c.name;
    EXPECT_TRUE(caps.decoder_limit_flag_a) << c.name;
    EXPECT_EQ(caps.max_decoder_positions, c.max_positions) << c.name;
    EXPECT_EQ(caps.prompt_tokens, 32) << c.name;
    EXPECT_EQ(caps.generation_cap_tokens, 256) << c.name;
    EXPECT_DOUBLE_EQ(caps.ms_per_encoder_frame, 80.0) << c.name;
    // Head width 4, times 2 key/value heads, times 2 decoder layers, times 2 for keys and values:
    // 32 elements per cached position.
    EXPECT_EQ(caps.cache_elements_per_position, 4 * 2 * 2 * 2) << c.name;
    EXPECT_EQ(m.hparams.eos_id, model.id(test_canary_qwen::kEos)) << c.name;
    ASSERT_TRUE(m.frontend.has_value()) << c.name;
    EXPECT_TRUE(m.frontend->usable()) << c.name;
    // The prompt pieces around the audio.
    ASSERT_GE(m.prompt_prefix.size(), 2u) << c.name;
    EXPECT_EQ(m.prompt_prefix.front(), model.id("<|im_start|>")) << c.name;
    // Decoding starts after the leading chat token, which was checked by id above; the rest of the
    // prefix must read as the user role and the instruction, up to where the audio begins.
    EXPECT_EQ(m.tokenizer_.decode(m.prompt_prefix.data() + 1, static_cast<std::int32_t>(m.prompt_prefix.size() - 1)),
              "user\nTranscribe the following: ")
        << c.name;
    const std::vector<std::int32_t> suffix = m.prompt_suffix;
    // Three ids are checked by index and the rest is decoded, so at least four are needed before
    // anything is read.
    ASSERT_GE(suffix.size(), 4u) << c.name;
    EXPECT_EQ(suffix[0], model.id("<|im_end|>")) << c.name;
    EXPECT_EQ(suffix[1], model.id(test_canary_qwen::kNewline)) << c.name;
    EXPECT_EQ(suffix[2], model.id("<|im_start|>")) << c.name;
    // Skips the end token, the newline and the start token. The prompt ends right after the
    // assistant role's newline, where generation begins.
    EXPECT_EQ(m.tokenizer_.decode(suffix.data() + 3, static_cast<std::int32_t>(suffix.size() - 3)), "assistant\n")
        << c.name;
    // Each decoder layer also carries its gate and up projections joined in one matrix, so it has
    // twice the intermediate width of 16 as rows.
    for (const auto& layer : m.weights.dec_layers) {
      ASSERT_NE(layer.gate_up, nullptr) << c.name;
      EXPECT_EQ(layer.gate_up->ne[1], 2 * 16) << c.name;
    }
  }
}

// The tiny model has no front-end tensors by default, so the first load must compute the window
// and filterbank. The second adds a window to the same model to show that a table in the file is
// checked instead of quietly replaced.
TEST(CanaryQwenLoad, FileWithoutFrontEndTablesComputesItsOwn) {
  TinyCanaryQwen model = make_tiny_canary_qwen(Geometry{});
  {
    TempDir dir;
    ModelPtr loaded = load_ok(dir, model);
    ASSERT_NE(loaded, nullptr);
    const auto& fe = *as_canary(loaded.get()).frontend;
    // Symmetric Hann over the 400-sample window, centred in the 512 frame.
    EXPECT_NEAR(fe.window()[56], 0.0, 1e-12);
    // The margin on each side is (512 - 400) / 2 = 56, so the window covers 56 to 455. A periodic
    // Hann window would not reach zero at its last sample; the symmetric one does, and this pins
    // that choice.
    EXPECT_NEAR(fe.window()[56 + 399], 0.0, 1e-12);
    EXPECT_FALSE(fe.filterbank().empty());
  }
  // A present table of the wrong size fails the load.
  test_whisper::Tensor window;
  window.name = "frontend.window";
  // One element short of the 400-sample window, with the right type and rank, so only the element
  // count can be at fault.
  test_whisper::set_tensor(window, GGML_TYPE_F32, {399}, std::vector<float>(399, 1.0f));
  model.tensors.push_back(window);
  LogCapture log;
  TempDir dir;
  transcribe_status status = TRANSCRIBE_OK;
  ModelPtr loaded = load(dir, model, status);
  EXPECT_EQ(status, TRANSCRIBE_ERR_GGUF_LOAD);
  EXPECT_EQ(loaded, nullptr);
  EXPECT_TRUE(log.has(3, "canary_qwen: tensor \"frontend.window\" has 399 elements, expected 400")) << log.joined();
}

// In inference batch normalisation is (x - mean) / sqrt(var + eps) * weight + bias, which is the
// same as x * scale + shift. The loader works out both once for each channel, and the test
// recomputes them from the four tensors as they were written.
TEST(CanaryQwenLoad, BatchNormIsFoldedIntoScaleAndShift) {
  const TinyCanaryQwen model = make_tiny_canary_qwen(Geometry{});
  TempDir dir;
  ModelPtr loaded = load_ok(dir, model);
  ASSERT_NE(loaded, nullptr);
  const auto& m = as_canary(loaded.get());
  for (std::size_t l = 0; l < 2; ++l) {
    const std::string p = "enc.blocks." + std::to_string(l) + ".conv.bn.";
    const auto& w = model.at(p + "weight").values;
    const auto& b = model.at(p + "bias").values;
    const auto& mean = model.at(p + "running_mean").values;
    const auto& var = model.at(p + "running_var").values;
    std::vector<float> scale(16), shift(16);
    // Slots 31 and 32 of an encoder layer hold the folded scale and shift. They are read through
    // the backend call because a weight's memory belongs to a backend and need not be directly
    // addressable.
    ggml_backend_tensor_get(m.weights.enc_layers[l][31], scale.data(), 0, 16 * sizeof(float));
    ggml_backend_tensor_get(m.weights.enc_layers[l][32], shift.data(), 0, 16 * sizeof(float));
    for (std::size_t c = 0; c < 16; ++c) {
      // Computed in double with the epsilon inside the root. For example, weight 2 and variance 4
      // give a scale of about 1; with mean 0.5 and bias 0.25 the shift is then 0.25 - 0.5 = -0.25.
      const double s = w[c] / std::sqrt(double{var[c]} + 1e-5);
      // Relative to the scale, with a small floor so that a scale near zero does not demand an
      // impossible precision.
      EXPECT_NEAR(scale[c], s, 1e-5 * std::abs(s) + 1e-6) << l << " " << c;
      EXPECT_NEAR(shift[c], b[c] - mean[c] * s, 1e-5) << l << " " << c;
    }
  }
}

// The stored types of the weights after loading, grouped by the rule that decides whether they are
// converted. GGML_TYPE_COUNT is no real type, so a field left unset cannot match an expected one.
struct Promotions {
  std::vector<ggml_type> kernels;  // each layer's three convolution kernels
  ggml_type pre_encode_kernel = GGML_TYPE_COUNT;
  std::vector<ggml_type> matrices;  // every matrix the linear promotion covers
  // Kept apart from `matrices` because it is built at load and is not part of the promoted count
  // in the log. With several layers this holds the type of the last one.
  ggml_type gate_up = GGML_TYPE_COUNT;
};

// Collects the types in a fixed order, encoder first and decoder last, but callers compare against
// one uniform type, so only the number of entries matters to them.
Promotions promotions_of(const transcribe::canary_qwen::CanaryQwenModel& m) {
  Promotions p;
  p.pre_encode_kernel = m.weights.pre_encode.conv0_weight->type;
  p.matrices.push_back(m.weights.pre_encode.out_weight->type);
  for (const auto& layer : m.weights.enc_layers) {
    // These slots are the layer's convolution kernels, and the nine in the next line are its
    // linear weights. The numbers are positions in the loader's layer array, so a change of its
    // order has to be followed here.
    for (const std::size_t slot : {21, 23, 25}) p.kernels.push_back(layer[slot]->type);
    for (const std::size_t slot : {2, 4, 8, 10, 12, 14, 16, 35, 37}) p.matrices.push_back(layer[slot]->type);
  }
  p.matrices.push_back(m.weights.proj_w->type);
  p.matrices.push_back(m.weights.token_embd->type);
  for (const auto& layer : m.weights.dec_layers) {
    for (const ggml_tensor* t : {layer.q, layer.k, layer.v, layer.o, layer.gate, layer.up, layer.down}) {
      p.matrices.push_back(t->type);
    }
    p.gate_up = layer.gate_up->type;
  }
  return p;
}

// Loads one file twice, first on the CPU and then on a fake GPU. F16 convolution kernels become
// F32 on both, while BF16 matrices become F32 on the CPU only and keep their type on the GPU.
TEST(CanaryQwenLoad, F16KernelsArePromotedEverywhereAndBf16MatricesOnTheCpuOnly) {
  Geometry g;
  g.conv_type = GGML_TYPE_F16;
  g.matrix_type = GGML_TYPE_BF16;
  g.embedding_type = GGML_TYPE_BF16;
  const TinyCanaryQwen model = make_tiny_canary_qwen(g);
  // One pre-encode output matrix, 9 in each of 2 encoder layers, the projector and the token
  // embedding, and 7 in each of 2 decoder layers: 1 + 18 + 2 + 14 = 35, the number the log line
  // must give.
  const std::size_t n_matrices = 1 + 2 * 9 + 2 + 2 * 7;
  {
    LogCapture log;
    TempDir dir;
    ModelPtr loaded = load_ok(dir, model);
    ASSERT_NE(loaded, nullptr);
    const Promotions p = promotions_of(as_canary(loaded.get()));
    // Two encoder layers with three kernels each.
    EXPECT_EQ(p.kernels, std::vector<ggml_type>(6, GGML_TYPE_F32));
    // The first subsampling kernel keeps its F16 type, so it is neither converted nor counted
    // among the six.
    EXPECT_EQ(p.pre_encode_kernel, GGML_TYPE_F16);
    EXPECT_EQ(p.matrices, std::vector<ggml_type>(n_matrices, GGML_TYPE_F32));
    // The joined matrix must follow the promoted gate and up weights; on the GPU below it stays
    // BF16 with them.
    EXPECT_EQ(p.gate_up, GGML_TYPE_F32);
    EXPECT_TRUE(log.has(1, "canary_qwen: promoted 6 F16 conv weights to F32")) << log.joined();
    EXPECT_TRUE(log.has(1, "canary_qwen: promoted 35 BF16 linear weights to F32 for CPU backend")) << log.joined();
  }
  ggml_fake_devices::DeviceConfig config;
  config.name = "CanaryQwenGpu0";
  config.registry_name = "CanaryQwenGpu";
  // Registered only after the CPU half has finished, so that the first load cannot choose this
  // device.
  ggml_fake_devices::register_device(config);
  {
    LogCapture log;
    TempDir dir;
    transcribe_model_params params;
    transcribe_model_params_init(&params);
    // Automatic selection must prefer the fake GPU, and the backend name below proves that it did;
    // otherwise the type checks would say nothing about a GPU load.
    params.backend = TRANSCRIBE_BACKEND_AUTO;
    transcribe_status status = TRANSCRIBE_OK;
    ModelPtr loaded = load(dir, model, status, nullptr, &params);
    ASSERT_EQ(status, TRANSCRIBE_OK) << log.joined();
    EXPECT_STREQ(transcribe_model_backend_name(loaded.get()), "CanaryQwenGpu0");
    const Promotions p = promotions_of(as_canary(loaded.get()));
    EXPECT_EQ(p.kernels, std::vector<ggml_type>(6, GGML_TYPE_F32));
    EXPECT_EQ(p.matrices, std::vector<ggml_type>(n_matrices, GGML_TYPE_BF16));
    EXPECT_EQ(p.gate_up, GGML_TYPE_BF16);
    EXPECT_TRUE(log.has(1, "canary_qwen: promoted 6 F16 conv weights to F32")) << log.joined();
    // No conversion took place, so no line about one may appear, not even with a count of zero.
    EXPECT_EQ(log.count_containing("BF16 linear"), 0) << log.joined();
  }
  // The registration is global to the process, so without the reset later tests could load their
  // models onto the fake device. The model loaded on it has already been released at the end of
  // the inner scope.
  ggml_fake_devices::reset();
}

// One good file is written, and the shared helper derives damaged copies from it in the same
// folder. What matters is that every load returns; no particular message is expected.
TEST(CanaryQwenLoad, DamagedCopiesNeverCrashTheLoader) {
  const TinyCanaryQwen model = make_tiny_canary_qwen(Geometry{});
  TempDir dir;
  const std::string path = dir.file("good.gguf");
  // Without a good file to start from the damaged copies would prove nothing, so the test stops
  // here if the write fails.
  ASSERT_TRUE(test_canary_qwen::write_canary_qwen(path, model));
  transcribe::testing::expect_damaged_copies_never_crash_the_loader(path, dir);
}

TEST(CanaryQwenLoad, ExtremeIntegerKeysAreRefusedOrRunSafely) {
  // Rigged to end at once, so the runs that do load stay short.
  Geometry g = rigged({{test_canary_qwen::kNewline, test_canary_qwen::kEos}});
  // One layer on each side keeps every load and run cheap, since the helper tries many values over
  // the integer keys.
  g.dec_layers = 1;
  g.enc_layers = 1;
  const TinyCanaryQwen model = make_tiny_canary_qwen(g);
  // The helper changes the keys and calls the lambda to write the same tensors under them. Each
  // variant may be refused or may load, and one that loads is also run on the short clip, because
  // a bad value can do its harm later than the load. The capture by reference is fine, as the
  // lambda is used only during this call.
  transcribe::testing::expect_extreme_integer_keys_refused_or_run_safely(
      test_canary_qwen::canary_qwen_gguf_keys(model),
      [&](const std::string& path, const GgufKeys& keys) {
        return test_canary_qwen::write_canary_qwen(path, model, keys);
      },
      test_audio(3200));
}

// A context too small for any run would load and then fail every run with "input too long".
TEST(CanaryQwenLoad, ContextTooSmallForAnyRunIsRefusedAtLoad) {
  // The least that can run: a prompt token and the 256-token budget.
  const TinyCanaryQwen model = make_tiny_canary_qwen(Geometry{});
  // The bound is 1 + 256 = 257. It is lower than the 288 used earlier, where the file loads with
  // an audio limit of zero: a context without room for audio is accepted, one without room for any
  // prompt is not.
  transcribe::testing::expect_key_refused_below(
      test_canary_qwen::canary_qwen_gguf_keys(model),
      [&](const std::string& path, const GgufKeys& keys) {
        return test_canary_qwen::write_canary_qwen(path, model, keys);
      },
      "stt.canary_qwen.decoder.max_position_embeddings", 257);
}

// Front-end settings with which no run could compute features are refused at load, naming the
// setting, instead of failing every run.
TEST(CanaryQwenLoad, UnrunnableFrontEndSettingsAreRefusedAtLoad) {
  const TinyCanaryQwen model = make_tiny_canary_qwen(Geometry{});
  // Copied so that the frequency limits can be appended without changing the list that other
  // families' tests share.
  std::vector<transcribe::testing::FrontendCase> cases = transcribe::testing::kUnrunnableFrontendSettings;
  cases.insert(cases.end(), transcribe::testing::kUnrunnableFrequencyLimits.begin(),
               transcribe::testing::kUnrunnableFrequencyLimits.end());
  // The writer takes whatever keys the helper hands it and leaves the tensors alone, so a refusal
  // can come only from the changed front-end setting.
  transcribe::testing::expect_frontend_settings_refused(
      test_canary_qwen::canary_qwen_gguf_keys(model),
      [&](const std::string& path, const GgufKeys& keys) {
        return test_canary_qwen::write_canary_qwen(path, model, keys);
      },
      cases);
}

// A token id the family reads that lies outside the vocabulary is refused at load.
TEST(CanaryQwenLoad, TokenIdsOutsideTheVocabularyAreRefusedAtLoad) {
  const TinyCanaryQwen model = make_tiny_canary_qwen(Geometry{});
  // The helper starts from the complete valid key set and finds the special token ids in it, so
  // this test supplies only the keys and a way to write a file with them.
  transcribe::testing::expect_special_ids_checked(test_canary_qwen::canary_qwen_gguf_keys(model),
                                                  [&](const std::string& path, const GgufKeys& keys) {
                                                    return test_canary_qwen::write_canary_qwen(path, model, keys);
                                                  });
}

}  // namespace
}  // namespace canary_qwen_test
