// Loading canary files: every key and tensor check refuses a bad file with its message and status
// 4, accepted variations load with their defaults and publish the languages, pairs and
// capabilities, the load-time rewrites equal their definitions, and no damaged file crashes the
// loader.
#include "speech-engine/families/canary/tests/canary_fixture.h"

#include "ggml-compat/fake-devices/fake_devices.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <map>

namespace canary_test {
namespace {

using test_canary::Geometry;
using test_canary::GgufKeys;
using test_canary::make_tiny_canary;
using test_canary::TinyCanary;
using test_canary::Vocab;
using transcribe::testing::LogCapture;
using transcribe::testing::ScopedEnv;
using transcribe::testing::TempDir;

// One row of the bad-key table: mutate edits a complete, valid key set, and message is the error
// text the loader has to log for the result.
struct KeyCase {
  const char* name;
  std::function<void(GgufKeys&)> mutate;
  const char* message;
};

// Every row must give the load error, no model and its own message. The two large FFT sizes reach
// different checks: 1u << 31 is 2147483648, one more than a signed 32-bit integer holds, so it
// fails when the key is read, while 1u << 20 is 1048576, which fits and is a power of two, so it
// gets as far as the 65536 limit. In the same way 24 is the first id outside a vocabulary of 24
// tokens, whose last id is 23.
TEST(CanaryLoad, BadKeysAreRefusedWithTheirMessage) {
  // Forces an unsigned 32-bit value into the key. The stored type matters: the signed width row
  // writes the usual width, 16, as std::int32_t and is refused for its type.
  auto u = [](std::uint32_t v) { return v; };
  const KeyCase cases[] = {
      {"missing layer count", [](GgufKeys& k) { k.erase("stt.canary.encoder.n_layers"); },
       "canary: required KV \"stt.canary.encoder.n_layers\" missing or wrong type"},
      {"signed width", [](GgufKeys& k) { k.set("stt.canary.encoder.d_model", std::int32_t{16}); },
       "canary: required KV \"stt.canary.encoder.d_model\" missing or wrong type"},
      {"bool as string", [](GgufKeys& k) { k.set("stt.canary.decoder.pre_ln", std::string("yes")); },
       "canary: optional KV \"stt.canary.decoder.pre_ln\" has wrong type"},
      {"zero kernel", [&](GgufKeys& k) { k.set("stt.canary.encoder.conv_kernel", u(0)); },
       "canary: encoder hparams must be positive"},
      {"width not divisible", [&](GgufKeys& k) { k.set("stt.canary.encoder.n_heads", u(3)); },
       "canary: encoder d_model (16) not divisible by n_heads (3)"},
      {"zero vocabulary", [&](GgufKeys& k) { k.set("stt.canary.decoder.vocab_size", u(0)); },
       "canary: decoder hparams must be positive"},
      {"decoder not divisible", [&](GgufKeys& k) { k.set("stt.canary.decoder.n_heads", u(5)); },
       "canary: decoder d_model (16) not divisible by n_heads (5)"},
      {"activation case", [](GgufKeys& k) { k.set("stt.canary.decoder.activation", std::string("ReLU")); },
       "canary: unsupported decoder activation \"ReLU\" (only relu, silu, swish are implemented)"},
      {"mfcc", [](GgufKeys& k) { k.set("stt.frontend.type", std::string("mfcc")); },
       "canary: unsupported frontend type \"mfcc\" (only \"mel\")"},
      {"hann periodic", [](GgufKeys& k) { k.set("stt.frontend.window", std::string("hann_periodic")); },
       "canary: unsupported frontend window \"hann_periodic\" (only \"hann\")"},
      {"normalize none", [](GgufKeys& k) { k.set("stt.frontend.normalize", std::string("none")); },
       "canary: unsupported frontend normalize \"none\""},
      {"fft not a power of two", [&](GgufKeys& k) { k.set("stt.frontend.n_fft", u(400)); },
       "canary: frontend n_fft (400) must be a power of 2"},
      // Every special id indexes the vocabulary (24 tokens); the load refuses one past it.
      {"end of text past the vocabulary", [&](GgufKeys& k) { k.set("stt.canary.special.endoftext_id", u(24)); },
       "canary: token id endoftext_id (24) outside the vocabulary [0, 24)"},
      {"end of text past the vocabulary and no tokenizer end",
       [&](GgufKeys& k) {
         // With the tokenizer's end token gone, endoftext_id is the remaining source of the end
         // token, so this row covers the range check on the fallback path as well.
         k.erase("tokenizer.ggml.eos_token_id");
         k.set("stt.canary.special.endoftext_id", u(24));
       },
       "canary: token id endoftext_id (24) outside the vocabulary [0, 24)"},
      {"tokenizer end past the vocabulary", [&](GgufKeys& k) { k.set("tokenizer.ggml.eos_token_id", u(24)); },
       "canary: token id eos_token_id (24) outside the vocabulary [0, 24)"},
      {"punctuation id past the vocabulary", [&](GgufKeys& k) { k.set("stt.canary.special.pnc_id", u(24)); },
       "canary: token id pnc_id (24) outside the vocabulary [0, 24)"},
      {"language id past the vocabulary", [&](GgufKeys& k) { k.set("stt.canary.special.lang.de_id", u(99)); },
       "canary: token id lang.de_id (99) outside the vocabulary [0, 24)"},
      {"fft of 2^31", [&](GgufKeys& k) { k.set("stt.frontend.n_fft", u(1u << 31)); },
       "canary: KV \"stt.frontend.n_fft\" value 2147483648 exceeds 2147483647"},
      {"huge fft", [&](GgufKeys& k) { k.set("stt.frontend.n_fft", u(1u << 20)); },
       "canary: frontend n_fft (1048576) above 65536 is not supported"},
      {"pad mode", [](GgufKeys& k) { k.set("stt.frontend.pad_mode", std::string("none")); },
       "canary: unsupported frontend pad_mode \"none\""},
      {"prompt format case", [](GgufKeys& k) { k.set("stt.canary.tokenizer.prompt_format", std::string("Canary2")); },
       "canary: unsupported prompt_format \"Canary2\" (only \"canary\" and \"canary2\")"},
      {"missing prompt format", [](GgufKeys& k) { k.erase("stt.canary.tokenizer.prompt_format"); },
       "canary: required KV \"stt.canary.tokenizer.prompt_format\" missing or wrong type"},
      {"dither missing", [](GgufKeys& k) { k.erase("stt.frontend.dither"); },
       "canary: required KV \"stt.frontend.dither\" missing or wrong type"},
      {"missing start of transcript", [](GgufKeys& k) { k.erase("stt.canary.special.startoftranscript_id"); },
       "canary: required special-token KV missing: stt.canary.special.startoftranscript_id"},
      {"pad id as text", [](GgufKeys& k) { k.set("stt.canary.special.pad_id", std::string("16")); },
       "canary: special-token KV stt.canary.special.pad_id has wrong type"},
      {"optional id as float", [](GgufKeys& k) { k.set("stt.canary.special.translate_id", 15.0f); },
       "canary: optional special-token KV stt.canary.special.translate_id has wrong type"},
      {"language id as text", [](GgufKeys& k) { k.set("stt.canary.special.lang.de_id", std::string("7")); },
       "canary: stt.canary.special.lang.de_id wrong type"},
      {"vocabulary size", [&](GgufKeys& k) { k.set("stt.canary.decoder.vocab_size", u(25)); },
       "canary: tokenizer vocab (24) != stt.canary.decoder.vocab_size (25)"},
      {"no end token anywhere",
       [](GgufKeys& k) {
         k.erase("tokenizer.ggml.eos_token_id");
         // An id of -1 counts as not set here: the expected message says that no end token exists,
         // not that -1 lies outside the vocabulary.
         k.set("stt.canary.special.endoftext_id", std::int32_t{-1});
       },
       "canary: GGUF tokenizer has no eos_token_id and no stt.canary.special.endoftext_id \xE2\x80\x94 regenerate "
       "GGUF"},
      {"mismatched copy",
       [&](GgufKeys& k) {
         // Both edits are needed to reach this message. Widths of 32 and 16 conflict because the
         // projection that would join them is switched off at the same time.
         k.set("stt.canary.decoder.encoder_decoder_proj", false).set("stt.canary.encoder.d_model", u(32));
       },
       "canary: encoder d_model (32) differs from decoder d_model (16) and the file has no encoder-to-decoder "
       "projection"},
  };
  // One model serves the whole table because the rows change keys and leave the tensors alone.
  const TinyCanary model = make_tiny_canary(Geometry{});
  for (const KeyCase& c : cases) {
    // The keys are rebuilt for each row, so an edit made by one row cannot carry over into the
    // next.
    GgufKeys keys = test_canary::canary_gguf_keys(model);
    c.mutate(keys);
    TempDir dir;
    // The capture has to exist before the load to receive its messages, and a new one per row
    // keeps an earlier row's error from satisfying this one.
    LogCapture log;
    transcribe_status status = TRANSCRIBE_OK;
    ModelPtr loaded = load(dir, model, status, &keys);
    EXPECT_EQ(status, TRANSCRIBE_ERR_GGUF_LOAD) << c.name;
    EXPECT_EQ(loaded, nullptr) << c.name;
    EXPECT_TRUE(log.has(kError, c.message)) << c.name << "\n" << log.joined();
  }
}

// One row of the bad-tensor table: mutate changes the model's tensors in place. A null message
// means that the row checks the status and the missing model but not the log text.
struct TensorCase {
  const char* name;
  std::function<void(TinyCanary&)> mutate;
  const char* message;
};

// These files are written with the model's own keys, which still describe the original sizes. A
// resized tensor therefore disagrees with the keys, as when an embedding for 40 tokens meets a
// vocabulary of 24.
TEST(CanaryLoad, BadTensorsAreRefusedWithTheLookupMessage) {
  const TensorCase cases[] = {
      {"missing decoder bias", [](TinyCanary& m) { m.remove("dec.layer.1.ffn.down.bias"); },
       "canary: missing tensor \"dec.layer.1.ffn.down.bias\""},
      {"missing running variance", [](TinyCanary& m) { m.remove("enc.blocks.0.conv.bn.running_var"); },
       "canary: missing tensor \"enc.blocks.0.conv.bn.running_var\""},
      {"missing projection", [](TinyCanary& m) { m.remove("enc.proj.bias"); },
       "canary: missing tensor \"enc.proj.bias\""},
      {"quantised norm",
       [](TinyCanary& m) {
         // F16 is enough to trigger the refusal, since f32 is the single type accepted for this
         // norm weight. The shape stays at 16, so the type is the only thing wrong.
         test_whisper::set_tensor(*m.find("dec.layer.0.norm2.weight"), GGML_TYPE_F16, {16},
                                  std::vector<float>(16, 1.0f));
       },
       "canary: tensor \"dec.layer.0.norm2.weight\" type mismatch: expected one of {f32}, got f16"},
      {"missing embedding", [](TinyCanary& m) { m.remove("dec.embed.token.weight"); },
       "canary: missing tensor \"dec.embed.token.weight\""},
      {"integer embedding",
       [](TinyCanary& m) {
         // Shape and values are taken over from the existing tensor, which leaves the integer type
         // as the one difference the loader can object to.
         test_whisper::Tensor* t = m.find("dec.embed.token.weight");
         test_whisper::set_tensor(*t, GGML_TYPE_I32, t->ne, t->values);
       },
       "canary: tensor \"dec.embed.token.weight\" type mismatch: expected one of "
       "{f32,f16,bf16,q4_0,q4_1,q5_0,q5_1,q8_0,q4_K,q5_K,q6_K}, got i32"},
      {"embedding of another vocabulary",
       [](TinyCanary& m) {
         // Dimensions are listed with the embedding width first: 16 values for each of 40 tokens,
         // hence 640 floats. The loader expects 24 tokens.
         test_whisper::set_tensor(*m.find("dec.embed.token.weight"), GGML_TYPE_F32, {16, 40},
                                  std::vector<float>(640, 0.1f));
       },
       "canary: dec.embed.token.weight shape [16,40] expected [16,24]"},
      {"head of another vocabulary",
       [](TinyCanary& m) {
         // The bias holds one value per vocabulary token, so 23 entries fall one short of the 24
         // expected.
         test_whisper::set_tensor(*m.find("dec.head.bias"), GGML_TYPE_F32, {23}, std::vector<float>(23, 0.0f));
       },
       "canary: tensor \"dec.head.bias\" shape mismatch: expected ne[0]=24, got 23"},
      {"window of the wrong size",
       [](TinyCanary& m) {
         // The window is appended as an extra tensor instead of being looked up and altered like
         // the tensors in the rows above.
         test_whisper::Tensor window;
         window.name = "frontend.window";
         test_whisper::set_tensor(window, GGML_TYPE_F32, {399}, std::vector<float>(399, 1.0f));
         m.tensors.push_back(window);
       },
       nullptr},
  };
  for (const TensorCase& c : cases) {
    // Unlike in the key test, the model is built again for each row, because mutate removes or
    // overwrites its tensors.
    TinyCanary model = make_tiny_canary(Geometry{});
    c.mutate(model);
    TempDir dir;
    LogCapture log;
    transcribe_status status = TRANSCRIBE_OK;
    ModelPtr loaded = load(dir, model, status);
    EXPECT_EQ(status, TRANSCRIBE_ERR_GGUF_LOAD) << c.name;
    EXPECT_EQ(loaded, nullptr) << c.name;
    if (c.message != nullptr) {
      EXPECT_TRUE(log.has(kError, c.message)) << c.name << "\n" << log.joined();
    }
  }
}

// Follows the file's language keys to two places: the family's hparams, which hold the languages a
// run can select, and the capabilities published to callers, which may list more.
TEST(CanaryLoad, PublishesLanguagesPairsAndCapabilities) {
  const TinyCanary model = make_tiny_canary(Geometry{});
  TempDir dir;
  GgufKeys keys = test_canary::canary_gguf_keys(model);
  // "de" in both lists is listed once; "es" has no id key and is not selectable.
  keys.set("stt.canary.tokenizer.lang_codes", std::vector<std::string>{"en", "de", "fr", "de"});
  transcribe_status status = TRANSCRIBE_OK;
  ModelPtr loaded = load(dir, model, status, &keys);
  // This must stop the test on failure, since as_canary dereferences the model on the next line.
  ASSERT_EQ(status, TRANSCRIBE_OK);
  const auto& m = as_canary(loaded.get());
  EXPECT_EQ(m.hparams.languages, (std::vector<std::string>{"en", "de", "fr"}));
  // Ids run parallel to the language list: entry i here is the token of languages[i], so dropping
  // the repeated "de" must not shift the id of "fr".
  EXPECT_EQ(m.hparams.language_ids, (std::vector<std::int32_t>{Vocab::en, Vocab::de, Vocab::fr}));
  EXPECT_EQ(m.hparams.translation_pairs, (std::vector<std::string>{"en>de", "en>fr"}));
  EXPECT_EQ(m.hparams.eos_id, Vocab::eos);
  const transcribe::transcribe_capabilities* caps = &m.capabilities;
  EXPECT_EQ(caps->sample_rate, 16000);
  EXPECT_TRUE(caps->translate);
  EXPECT_EQ(caps->timestamps, 0);
  // The mask 0x38 picks bits 3, 4 and 5. The expected 0x18 means that bits 3 and 4 are set and bit
  // 5 is clear; other feature bits are not compared.
  EXPECT_EQ(caps->features & 0x38u, 0x18u);
  EXPECT_EQ(caps->max_audio_ms, 400000);
  // Stops the test if the count is wrong, because the next line reads index 3. The published list
  // has four entries against three in hparams: "es" is announced although no run can select it.
  ASSERT_EQ(caps->n_languages, 4);
  EXPECT_STREQ(caps->languages[3], "es");
  EXPECT_EQ(m.capabilities.max_decoder_positions, 64);
  EXPECT_EQ(m.capabilities.generation_cap_tokens, 512);
  EXPECT_EQ(m.capabilities.cache_elements_per_position, 2 * 16 * 2);
  EXPECT_TRUE(m.capabilities.decoder_limit_flag_a && m.capabilities.decoder_limit_flag_b);
  EXPECT_STREQ(transcribe_model_architecture(loaded.get()), "canary");
  EXPECT_EQ(m.variant, "tiny-test");
}

TEST(CanaryLoad, AcceptedVariationsLoadWithTheirDefaults) {
  const TinyCanary model = make_tiny_canary(Geometry{});
  // The expected columns are the three results these rows can change. A max_audio_ms of 0 is what
  // a model without a position limit reports, not a limit of zero length.
  struct Case {
    const char* name;
    std::function<void(GgufKeys&)> mutate;
    std::string variant;
    std::int64_t max_audio_ms;
    std::int32_t eos;
  };
  const Case cases[] = {
      {"no variant", [](GgufKeys& k) { k.erase("stt.variant"); }, "canary", 400000, Vocab::eos},
      {"no position limit", [](GgufKeys& k) { k.set("stt.canary.encoder.pos_emb_max_len", std::uint32_t{0}); },
       "tiny-test", 0, Vocab::eos},
      {"end token from the special keys",
       [](GgufKeys& k) {
         // Erasing the tokenizer's key makes the loader fall back to endoftext_id. Giving that key
         // the padding id instead of Vocab::eos shows that the value really comes from there.
         k.erase("tokenizer.ggml.eos_token_id");
         k.set("stt.canary.special.endoftext_id", std::int32_t{Vocab::pad});
       },
       "tiny-test", 400000, Vocab::pad},
      {"optional keys absent",
       [](GgufKeys& k) {
         // Five keys go in one row, so the load has to succeed with none of them present, and the
         // variant, audio limit and end token must come out as they do with the full key set.
         k.erase("stt.canary.decoder.pre_ln").erase("stt.canary.encoder.use_bias").erase("stt.frontend.pad_mode");
         k.erase("stt.canary.special.translate_id").erase("stt.translation.pairs");
       },
       "tiny-test", 400000, Vocab::eos},
  };
  for (const Case& c : cases) {
    GgufKeys keys = test_canary::canary_gguf_keys(model);
    c.mutate(keys);
    TempDir dir;
    transcribe_status status = TRANSCRIBE_OK;
    ModelPtr loaded = load(dir, model, status, &keys);
    ASSERT_EQ(status, TRANSCRIBE_OK) << c.name;
    const auto& m = as_canary(loaded.get());
    EXPECT_EQ(m.variant, c.variant) << c.name;
    EXPECT_EQ(m.capabilities.max_audio_ms, c.max_audio_ms) << c.name;
    EXPECT_EQ(m.hparams.eos_id, c.eos) << c.name;
  }
  // Without the switch the projection tensors are not looked up, even when present.
  Geometry g;
  g.projection = true;
  TinyCanary with_projection = make_tiny_canary(g);
  GgufKeys keys = test_canary::canary_gguf_keys(with_projection);
  // Switching the projection off is accepted here because the encoder and decoder widths agree;
  // with widths of 32 and 16 the load is refused, as the mismatched copy row of the bad-key test
  // shows.
  keys.set("stt.canary.decoder.encoder_decoder_proj", false);
  TempDir dir;
  transcribe_status status = TRANSCRIBE_OK;
  ModelPtr loaded = load(dir, with_projection, status, &keys);
  ASSERT_EQ(status, TRANSCRIBE_OK);
  EXPECT_EQ(as_canary(loaded.get()).tensors.enc_proj_weight, nullptr);
  EXPECT_EQ(as_canary(loaded.get()).hparams.pad_mode, "constant");
}

// Reads a loaded tensor back through its backend, so the data need not lie in host memory. The
// tensor must be F32: the byte count is the element count times sizeof(float), which would overrun
// a narrower type.
std::vector<float> tensor_values(const ggml_tensor* t) {
  std::vector<float> v(static_cast<std::size_t>(ggml_nelements(t)));
  ggml_backend_tensor_get(t, v.data(), 0, v.size() * sizeof(float));
  return v;
}

// Batch norm with fixed statistics computes (x - mean) / sqrt(var + eps) * w + b, which is the
// same as x * s + (b - mean * s) with s = w / sqrt(var + eps). The loader stores s and the shift
// in place of the four tensors. For w = 2, b = 1, mean = 3 and var = 4, s is just under 1 and the
// shift is close to -2.
TEST(CanaryLoad, FoldedBatchNormEqualsItsDefinition) {
  Geometry g;
  g.enc_layers = 3;
  const TinyCanary model = make_tiny_canary(g);
  TempDir dir;
  ModelPtr loaded = load_ok(dir, model);
  // load_ok reports a failed load without ending the test, so the pointer is checked here before
  // it is dereferenced.
  ASSERT_TRUE(loaded);
  const auto& m = as_canary(loaded.get());
  for (int layer = 0; layer < g.enc_layers; ++layer) {
    const std::string p = "enc.blocks." + std::to_string(layer) + ".";
    const auto& slots = m.tensors.enc_layers[static_cast<std::size_t>(layer)];
    const std::vector<float>& w = model.at(p + "conv.bn.weight").values;
    const std::vector<float>& b = model.at(p + "conv.bn.bias").values;
    const std::vector<float>& mean = model.at(p + "conv.bn.running_mean").values;
    const std::vector<float>& var = model.at(p + "conv.bn.running_var").values;
    // Slots are addressed by position: 31 holds the folded scale, 32 the folded shift, and 9,
    // checked below, the query bias. Reordering the layer's slots means changing these numbers
    // too.
    const std::vector<float> scale = tensor_values(slots[31]);
    const std::vector<float> shift = tensor_values(slots[32]);
    // The query bias stays where it is.
    EXPECT_NE(slots[9], nullptr) << layer;
    for (std::size_t c = 0; c < w.size(); ++c) {
      // The 1e-5 inside the root belongs to the batch-norm formula and keeps a zero variance from
      // dividing by zero. It is separate from the 1e-5 tolerance below, which allows for the
      // loaded values being floats while this is computed in double.
      const double s = w[c] / std::sqrt(static_cast<double>(var[c]) + 1e-5);
      EXPECT_NEAR(scale[c], s, 1e-5) << layer << " channel " << c;
      EXPECT_NEAR(shift[c], b[c] - mean[c] * s, 1e-5) << layer << " channel " << c;
    }
  }
}

// The file stores the convolution weights as F16, so finding F32 after a load shows that the
// loader converted them. The CPU half looks at one slot in each of two layers, 21 in the first and
// 25 in the second.
TEST(CanaryLoad, PointwiseWeightsArePromotedOnlyOnTheCpu) {
  Geometry g;
  g.conv_type = GGML_TYPE_F16;
  const TinyCanary model = make_tiny_canary(g);
  {
    TempDir dir;
    ModelPtr cpu = load_ok(dir, model);
    ASSERT_TRUE(cpu);
    EXPECT_EQ(as_canary(cpu.get()).tensors.enc_layers[0][21]->type, GGML_TYPE_F32);
    EXPECT_EQ(as_canary(cpu.get()).tensors.enc_layers[1][25]->type, GGML_TYPE_F32);
  }
  // The CPU half has to come first: the fake device stays registered until reset, and a load with
  // default parameters would then pick it.
  register_fake_gpu("CanaryLoadGpu");
  {
    TempDir dir;
    transcribe_model_params params;
    // Default parameters name no device, so this load also relies on the registered GPU being
    // preferred to the CPU.
    transcribe_model_params_init(&params);
    ModelPtr gpu = load_ok(dir, model, &params);
    ASSERT_TRUE(gpu);
    EXPECT_EQ(as_canary(gpu.get()).tensors.enc_layers[0][21]->type, GGML_TYPE_F16);
  }
  // The inner block has ended by now, so the model pointer is gone before its device is removed,
  // and later tests no longer see the fake GPU.
  ggml_fake_devices::reset();
}

TEST(CanaryLoad, SessionsTakeTheirLimitsAndFlashSwitches) {
  const TinyCanary model = make_tiny_canary(Geometry{});
  TempDir dir;
  ModelPtr loaded = load_ok(dir, model);
  ASSERT_TRUE(loaded);
  // Each row gives the environment and record size for opening one session, followed by the
  // context limit and the two flash switches that the session must end up with.
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::uint64_t struct_size;
    std::int32_t n_ctx;
    bool enc_flash;
    bool dec_flash;
  };
  const Case cases[] = {
      {"defaults", {}, sizeof(transcribe_session_params), 32, true, true},
      {"short record keeps no n_ctx", {}, 16, 0, true, true},
      {"no flash", {{"TRANSCRIBE_NO_FLASH", "1"}}, sizeof(transcribe_session_params), 32, false, false},
  };
  for (const Case& c : cases) {
    // The model was loaded before the variable is set, so the no flash row passes only if the
    // switch is read after loading. Leaving the loop body restores the environment for the next
    // row.
    ScopedEnv env(c.env);
    transcribe_session_params params;
    transcribe_session_params_init(&params);
    // This goes after the init call, which fills the record with defaults. struct_size states how
    // many bytes of the record count: at 16 the n_ctx field lies beyond them, so the 32 written
    // next is ignored and the session reports 0.
    params.struct_size = c.struct_size;
    params.n_ctx = 32;
    transcribe_session* raw = nullptr;
    ASSERT_EQ(transcribe_session_init(loaded.get(), &params, &raw), TRANSCRIBE_OK) << c.name;
    // Taking the raw pointer over at once ends the session with each pass, before the model it was
    // opened on, which is declared outside the loop.
    SessionPtr session(raw);
    const auto& s = as_canary(raw);
    EXPECT_EQ(s.n_ctx, c.n_ctx) << c.name;
    EXPECT_EQ(s.enc_flash, c.enc_flash) << c.name;
    EXPECT_EQ(s.dec_flash, c.dec_flash) << c.name;
  }
  // A plain base model is not a canary model. The family's session_init is called directly, since
  // it is this function's own type check that is tested, and it must leave the output pointer
  // null.
  transcribe_model other;
  transcribe_session* raw = nullptr;
  EXPECT_EQ(transcribe::canary::session_init(&other, transcribe_session_params{}, &raw),
            TRANSCRIBE_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(raw, nullptr);
}

TEST(CanaryLoad, MutatedFilesNeverCrashTheLoader) {
  TempDir dir;
  const std::string path = dir.file("good.gguf");
  // The damaged copies start from this file, so the test stops if it could not be written.
  ASSERT_TRUE(test_canary::write_canary(path, make_tiny_canary(Geometry{})));
  transcribe::testing::expect_damaged_copies_never_crash_the_loader(path, dir);
}

// The callback writes the same tensors with whatever keys the helper has altered. Audio is passed
// along because a file that still loads is to be run as well, not just opened.
TEST(CanaryLoad, ExtremeIntegerKeysAreRefusedOrRunSafely) {
  const TinyCanary model = make_tiny_canary(Geometry{});
  transcribe::testing::expect_extreme_integer_keys_refused_or_run_safely(
      test_canary::canary_gguf_keys(model),
      [&model](const std::string& path, const GgufKeys& keys) { return test_canary::write_canary(path, model, keys); },
      test_audio(4000));
}

// Front-end settings with which no run could compute features are refused at load, naming the
// setting, instead of failing every run.
TEST(CanaryLoad, UnrunnableFrontEndSettingsAreRefusedAtLoad) {
  const TinyCanary model = make_tiny_canary(Geometry{});
  // The shared list is copied before the frequency-limit cases are appended, which leaves the
  // original untouched and lets both groups go through a single call.
  std::vector<transcribe::testing::FrontendCase> cases = transcribe::testing::kUnrunnableFrontendSettings;
  cases.insert(cases.end(), transcribe::testing::kUnrunnableFrequencyLimits.begin(),
               transcribe::testing::kUnrunnableFrequencyLimits.end());
  transcribe::testing::expect_frontend_settings_refused(
      test_canary::canary_gguf_keys(model),
      [&model](const std::string& path, const GgufKeys& keys) { return test_canary::write_canary(path, model, keys); },
      cases);
}

// A token id the family reads that lies outside the vocabulary is refused at load.
TEST(CanaryLoad, TokenIdsOutsideTheVocabularyAreRefusedAtLoad) {
  // The bad-key table pins the exact messages for a few ids, such as 24 and 99; this test hands
  // the full key set to the shared id check. The callback holds the model by reference, so the
  // model must outlive the call.
  const TinyCanary model = make_tiny_canary(Geometry{});
  transcribe::testing::expect_special_ids_checked(
      test_canary::canary_gguf_keys(model),
      [&model](const std::string& path, const GgufKeys& keys) { return test_canary::write_canary(path, model, keys); });
}

}  // namespace
}  // namespace canary_test
