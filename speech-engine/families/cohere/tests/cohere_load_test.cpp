// Loading cohere files: every key and tensor check refuses a bad file with its message and
// status 4, accepted variations load with the documented defaults, the load-time rewrites equal
// their definitions, and no damaged file crashes the loader.
#include "speech-engine/families/cohere/tests/cohere_fixture.h"

#include "ggml-compat/fake-devices/fake_devices.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

namespace cohere_test {
namespace {

using test_cohere::Geometry;
using test_cohere::GgufKeys;
using test_cohere::make_tiny_cohere;
using test_cohere::TinyCohere;
using transcribe::testing::LogCapture;
using transcribe::testing::ScopedEnv;
using transcribe::testing::TempDir;

// One spoiled set of keys: `mutate` edits the keys made from a good model, and `message` is what
// the error log must then hold.
struct KeyCase {
  const char* name;
  std::function<void(GgufKeys&)> mutate;
  const char* message;
};

// Each case starts from fresh keys and spoils one of them, so the refusal can be put down to that
// key. A refused load must also leave the handle null.
TEST(CohereLoad, BadKeysAreRefusedWithTheirMessage) {
  // Keeps the values unsigned. The type passed to set decides the type stored in the file, as the
  // signed width case shows, so a plain int literal would be refused for its type before its value
  // was looked at.
  auto u = [](std::uint32_t v) { return v; };
  // The values are picked to fail one check each. 16 leaves a remainder of 1 when divided by 3 or
  // by 5. An n_fft of 1 << 20 is a power of two, so it is the limit of 16000 that refuses it,
  // while 400 is within that limit but not a power of two. A window of 1024 exceeds the unchanged
  // n_fft of 512, and an f_min of 9000 lies above the unchanged f_max of 8000.
  const KeyCase cases[] = {
      {"missing layer count", [](GgufKeys& k) { k.erase("stt.cohere.encoder.n_layers"); },
       "cohere: required KV \"stt.cohere.encoder.n_layers\" missing or wrong type"},
      {"signed width", [](GgufKeys& k) { k.set("stt.cohere.encoder.d_model", std::int32_t{16}); },
       "cohere: required KV \"stt.cohere.encoder.d_model\" missing or wrong type"},
      {"bool as string", [](GgufKeys& k) { k.set("stt.cohere.encoder.use_bias", std::string("yes")); },
       "cohere: optional KV \"stt.cohere.encoder.use_bias\" has wrong type"},
      {"zero kernel", [&](GgufKeys& k) { k.set("stt.cohere.encoder.conv_kernel", u(0)); },
       "cohere: encoder hparams must be positive"},
      {"width not divisible", [&](GgufKeys& k) { k.set("stt.cohere.encoder.n_heads", u(3)); },
       "cohere: encoder d_model (16) not divisible by n_heads (3)"},
      {"zero positions", [&](GgufKeys& k) { k.set("stt.cohere.decoder.max_seq_len", u(0)); },
       "cohere: decoder hparams must be positive"},
      {"hidden not divisible", [&](GgufKeys& k) { k.set("stt.cohere.decoder.n_heads", u(5)); },
       "cohere: decoder hidden (16) not divisible by n_heads (5)"},
      {"gelu", [](GgufKeys& k) { k.set("stt.cohere.decoder.activation", std::string("gelu")); },
       "cohere: unsupported decoder activation \"gelu\" (only relu, silu, swish are implemented)"},
      {"activation case", [](GgufKeys& k) { k.set("stt.cohere.decoder.activation", std::string("ReLU")); },
       "cohere: unsupported decoder activation \"ReLU\" (only relu, silu, swish are implemented)"},
      {"missing start token", [](GgufKeys& k) { k.erase("stt.cohere.decoder_start_token_id"); },
       "cohere: required KV \"stt.cohere.decoder_start_token_id\" missing or wrong type"},
      {"zero hop", [&](GgufKeys& k) { k.set("stt.frontend.hop_length", u(0)); },
       "cohere: front-end setting \"stt.frontend.hop_length\" is 0; it must be from 1 to 512 (the frame length)"},
      {"window above fft", [&](GgufKeys& k) { k.set("stt.frontend.win_length", u(1024)); },
       "cohere: front-end setting \"stt.frontend.win_length\" is 1024; it must be from 1 to 512 (n_fft)"},
      {"inverted band", [](GgufKeys& k) { k.set("stt.frontend.f_min", 9000.0f); },
       "cohere: frontend mel band invalid: f_min=9000.000000 f_max=8000.000000"},
      {"negative band", [](GgufKeys& k) { k.set("stt.frontend.f_min", -1.0f); },
       "cohere: frontend mel band invalid: f_min=-1.000000 f_max=8000.000000"},
      {"mfcc", [](GgufKeys& k) { k.set("stt.frontend.type", std::string("mfcc")); },
       "cohere: unsupported frontend type \"mfcc\" (only \"mel\")"},
      {"hamming", [](GgufKeys& k) { k.set("stt.frontend.window", std::string("hamming")); },
       "cohere: unsupported frontend window \"hamming\" (only \"hann\" is implemented)"},
      {"normalize none", [](GgufKeys& k) { k.set("stt.frontend.normalize", std::string("none")); },
       "cohere: unsupported frontend normalize \"none\" (only \"per_feature\" is implemented)"},
      {"fft not a power of two", [&](GgufKeys& k) { k.set("stt.frontend.n_fft", u(400)); },
       "cohere: frontend n_fft (400) must be a power of 2"},
      {"huge fft", [&](GgufKeys& k) { k.set("stt.frontend.n_fft", u(1u << 20)); },
       "cohere: front-end setting \"stt.frontend.n_fft\" is 1048576; it must be from 2 to 16000 (one second of audio)"},
      {"pad mode", [](GgufKeys& k) { k.set("stt.frontend.pad_mode", std::string("none")); },
       "cohere: unsupported frontend pad_mode \"none\" (only \"reflect\" and \"constant\" are implemented)"},
      {"dither missing", [](GgufKeys& k) { k.erase("stt.frontend.dither"); },
       "cohere: required KV \"stt.frontend.dither\" missing or wrong type"},
      {"no end token", [](GgufKeys& k) { k.erase("tokenizer.ggml.eos_token_id"); },
       "cohere: GGUF tokenizer has no eos_token_id -- regenerate with an up-to-date converter"},
  };
  // Only the keys vary here, so one model can be shared by all the cases.
  const TinyCohere model = make_tiny_cohere(Geometry{});
  for (const KeyCase& c : cases) {
    GgufKeys keys = test_cohere::cohere_gguf_keys(model);
    c.mutate(keys);
    TempDir dir;
    // A new capture for each case, so a message logged by an earlier case cannot satisfy this one.
    LogCapture log;
    transcribe_status status = TRANSCRIBE_OK;
    ModelPtr loaded = load(dir, model, status, &keys);
    EXPECT_EQ(status, TRANSCRIBE_ERR_GGUF_LOAD) << c.name;
    EXPECT_EQ(loaded, nullptr) << c.name;
    EXPECT_TRUE(log.has(kError, c.message)) << c.name << "\n" << log.joined();
  }
}

// One spoiled model: `mutate` changes its tensors and the keys are then written from the result. A
// null `message` means that only the status and the null handle are checked.
struct TensorCase {
  const char* name;
  std::function<void(TinyCohere&)> mutate;
  const char* message;
};

TEST(CohereLoad, BadTensorsAreRefusedWithTheLookupMessage) {
  const TensorCase cases[] = {
      {"missing decoder bias", [](TinyCohere& m) { m.remove("dec.blocks.1.ff.dense_out.bias"); },
       "cohere: missing tensor \"dec.blocks.1.ff.dense_out.bias\""},
      {"missing running variance", [](TinyCohere& m) { m.remove("enc.blocks.0.conv.bn.running_var"); },
       "cohere: missing tensor \"enc.blocks.0.conv.bn.running_var\""},
      {"quantised norm",
       [](TinyCohere& m) {
         // The shape stays at 16 values and only the stored type changes, so it is the type check
         // that has to refuse the norm.
         test_whisper::set_tensor(*m.find("enc.blocks.0.norm_ff1.weight"), GGML_TYPE_F16, {16},
                                  std::vector<float>(16, 1.0f));
       },
       "cohere: tensor \"enc.blocks.0.norm_ff1.weight\" type mismatch: expected one of {f32}, got f16"},
      {"wrong projection width",
       [](TinyCohere& m) {
         // ne[0] keeps its right value of 16 and ne[1] is halved, 16 * 8 = 128 values, so the
         // message must name the second dimension.
         test_whisper::set_tensor(*m.find("enc_dec_proj.weight"), GGML_TYPE_F32, {16, 8},
                                  std::vector<float>(128, 0.1f));
       },
       "cohere: tensor \"enc_dec_proj.weight\" shape mismatch: expected ne[1]=16, got 8"},
      {"missing embedding", [](TinyCohere& m) { m.remove("dec.embed.token.weight"); },
       "cohere: missing tensor \"dec.embed.token.weight\""},
      {"integer embedding",
       [](TinyCohere& m) {
         // Shape and values are kept and only the type becomes an integer one, which is not among
         // the types the message lists for the embedding.
         test_whisper::Tensor* t = m.find("dec.embed.token.weight");
         test_whisper::set_tensor(*t, GGML_TYPE_I32, t->ne, t->values);
       },
       "cohere: tensor \"dec.embed.token.weight\" type mismatch: expected one of "
       "{f32,f16,bf16,q4_0,q4_1,q5_0,q5_1,q8_0,q4_K,q5_K,q6_K}, got i32"},
      {"embedding width",
       [](TinyCohere& m) {
         // 8 * 40 = 320 values, as many as the expected 16 * 20, so a check of the element count
         // alone would let this through; the width itself has to be compared.
         test_whisper::set_tensor(*m.find("dec.embed.token.weight"), GGML_TYPE_F32, {8, 40},
                                  std::vector<float>(320, 0.1f));
       },
       "cohere: dec.embed.token.weight ne[0]=8, expected 16"},
      {"head bias not the vocabulary",
       [](TinyCohere& m) {
         // One value short of the vocabulary of 20, the length the message expects.
         test_whisper::set_tensor(*m.find("head.bias"), GGML_TYPE_F32, {19}, std::vector<float>(19, 0.0f));
       },
       "cohere: tensor \"head.bias\" shape mismatch: expected ne[0]=20, got 19"},
      {"filterbank of the wrong size",
       [](TinyCohere& m) {
         // The tiny model has no filterbank of its own, so one is appended. Its 257 columns are
         // the bins of a 512-point transform, 512 / 2 + 1, but it has 127 mel rows where 128 are
         // needed. Being optional does not excuse a tensor from the size check once it is present.
         test_whisper::Tensor bank;
         bank.name = "frontend.mel_filterbank";
         test_whisper::set_tensor(bank, GGML_TYPE_F32, {257, 127}, std::vector<float>(257 * 127, 0.01f));
         m.tensors.push_back(bank);
       },
       nullptr},
  };
  for (const TensorCase& c : cases) {
    // Built anew for each case, because the mutation alters the model itself and would otherwise
    // carry over into the next case.
    TinyCohere model = make_tiny_cohere(Geometry{});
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

// Checks that leaving out or changing optional settings still gives a usable model, and that the
// capabilities which do not depend on the change stay the same in every case.
TEST(CohereLoad, AcceptedVariationsLoadWithTheirDefaults) {
  const TinyCohere model = make_tiny_cohere(Geometry{});
  struct Case {
    const char* name;
    std::function<void(GgufKeys&)> mutate;
    std::string variant;
    // 400000 ms are 5000 encoder frames of 80 ms each. With pos_emb_max_len at 0 the capability is
    // 0 as well, which stands for no limit rather than for no audio.
    std::int64_t max_audio_ms;
  };
  // A variant that is present but empty is treated like a missing one: both fall back to
  // "cohere-asr". The pad mode may be left out altogether, unlike dither, whose absence is
  // refused.
  const Case cases[] = {
      {"as written", [](GgufKeys&) {}, "tiny-test", 400000},
      {"no variant", [](GgufKeys& k) { k.erase("stt.variant"); }, "cohere-asr", 400000},
      {"empty variant", [](GgufKeys& k) { k.set("stt.variant", std::string()); }, "cohere-asr", 400000},
      {"swish, no pad mode",
       [](GgufKeys& k) {
         k.set("stt.cohere.decoder.activation", std::string("swish"));
         k.erase("stt.frontend.pad_mode");
       },
       "tiny-test", 400000},
      {"no length limit", [](GgufKeys& k) { k.set("stt.cohere.encoder.pos_emb_max_len", std::uint32_t{0}); },
       "tiny-test", 0},
  };
  for (const Case& c : cases) {
    GgufKeys keys = test_cohere::cohere_gguf_keys(model);
    c.mutate(keys);
    TempDir dir;
    transcribe_status status = TRANSCRIBE_OK;
    ModelPtr loaded = load(dir, model, status, &keys);
    ASSERT_EQ(status, TRANSCRIBE_OK) << c.name;
    const auto& m = as_cohere(loaded.get());
    EXPECT_EQ(m.variant, c.variant) << c.name;
    EXPECT_EQ(m.capabilities.max_audio_ms, c.max_audio_ms) << c.name;
    EXPECT_EQ(m.capabilities.sample_rate, 16000) << c.name;
    EXPECT_EQ(m.capabilities.timestamps, 0) << c.name;
    EXPECT_FALSE(m.capabilities.translate) << c.name;
    // Looks at the three bits of the mask 0x38 alone: 0x8 must be set, 0x10 and 0x20 must be
    // clear. The other feature bits are not checked here.
    EXPECT_EQ(m.capabilities.features & 0x38u, 0x8u) << c.name;
    EXPECT_EQ(m.capabilities.n_languages, 2) << c.name;
    EXPECT_EQ(m.capabilities.max_decoder_positions, 64) << c.name;
    EXPECT_EQ(m.capabilities.prompt_tokens, 10) << c.name;
    EXPECT_EQ(m.capabilities.generation_cap_tokens, 512) << c.name;
    EXPECT_DOUBLE_EQ(m.capabilities.ms_per_encoder_frame, 80.0) << c.name;
    EXPECT_EQ(m.capabilities.cache_elements_per_position, 2 * 16 * 2) << c.name;
    EXPECT_EQ(m.hparams.eos_token_id, test_cohere::Vocab::eos) << c.name;
    // Without the optional tensors the front end makes its own filterbank and window.
    ASSERT_TRUE(m.frontend.has_value()) << c.name;
  }
}

// Copies a tensor out through the backend call, which works wherever its buffer lives. The size is
// counted at four bytes per element, so the tensor must be F32.
std::vector<float> tensor_values(const ggml_tensor* t) {
  std::vector<float> v(static_cast<std::size_t>(ggml_nelements(t)));
  ggml_backend_tensor_get(t, v.data(), 0, v.size() * sizeof(float));
  return v;
}

TEST(CohereLoad, FoldedBatchNormAndFusedQueryBiasEqualTheirDefinitions) {
  Geometry g;
  // Three blocks, so the count in the log message and the loop below cover more than the first and
  // last block.
  g.enc_layers = 3;
  const TinyCohere model = make_tiny_cohere(g);
  TempDir dir;
  LogCapture log;
  ModelPtr loaded = load_ok(dir, model);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(log.count_containing("cohere: fused Q bias into pos_u/pos_v for 3 encoder blocks"), 1);
  const auto& m = as_cohere(loaded.get());
  // The loaded slots are compared with values worked out here from the raw tensors of the file,
  // block by block and channel by channel.
  for (int layer = 0; layer < g.enc_layers; ++layer) {
    const std::string p = "enc.blocks." + std::to_string(layer) + ".";
    const auto& slots = m.tensors.enc_layers[static_cast<std::size_t>(layer)];
    // Slot 9 must be empty once the query bias has been fused, so that the bias is not applied a
    // second time.
    EXPECT_EQ(slots[9], nullptr) << layer;
    const std::vector<float>& w = model.at(p + "conv.bn.weight").values;
    const std::vector<float>& b = model.at(p + "conv.bn.bias").values;
    const std::vector<float>& mean = model.at(p + "conv.bn.running_mean").values;
    const std::vector<float>& var = model.at(p + "conv.bn.running_var").values;
    const std::vector<float> scale = tensor_values(slots[31]);
    const std::vector<float> shift = tensor_values(slots[32]);
    const std::vector<float>& q = model.at(p + "attn.linear_q.bias").values;
    const std::vector<float> u = tensor_values(slots[17]);
    const std::vector<float> v = tensor_values(slots[18]);
    for (std::size_t c = 0; c < w.size(); ++c) {
      // Batch norm at inference is (x - mean) / sqrt(var + eps) * w + b, which equals s * x + (b -
      // mean * s), so one scale and one shift per channel replace four tensors. With w = 2, var =
      // 4, mean = 3 and b = 1, s is about 1 and the shift about -2. The eps of 1e-5 has to match
      // the one used by the loader.
      const double s = w[c] / std::sqrt(static_cast<double>(var[c]) + 1e-5);
      EXPECT_NEAR(scale[c], s, 1e-5) << layer << " channel " << c;
      EXPECT_NEAR(shift[c], b[c] - mean[c] * s, 1e-5) << layer << " channel " << c;
      // In relative-position attention the query meets the two position biases as q + u and q + v.
      // A bias inside q can therefore be moved into both: (Wx + b) + u = Wx + (b + u), and
      // likewise for v. It has to be added to both, or one of the two attention terms would lose
      // it.
      EXPECT_NEAR(u[c], model.at(p + "attn.pos_bias_u").values[c] + q[c], 1e-6) << layer << " channel " << c;
      EXPECT_NEAR(v[c], model.at(p + "attn.pos_bias_v").values[c] + q[c], 1e-6) << layer << " channel " << c;
    }
  }
}

TEST(CohereLoad, FrontEndTensorsOfTheFileAreUsed) {
  // A filterbank of the right size replaces the built-in one: an all-zero bank gives features
  // that no longer depend on the audio.
  TinyCohere model = make_tiny_cohere(Geometry{});
  test_whisper::Tensor bank;
  bank.name = "frontend.mel_filterbank";
  // The right size this time: 257 bins by 128 mel rows.
  test_whisper::set_tensor(bank, GGML_TYPE_F32, {257, 128}, std::vector<float>(257 * 128, 0.0f));
  model.tensors.push_back(bank);
  test_whisper::Tensor window;
  window.name = "frontend.window";
  test_whisper::set_tensor(window, GGML_TYPE_F32, {400}, std::vector<float>(400, 1.0f));
  model.tensors.push_back(window);
  TempDir dir;
  ModelPtr loaded = load_ok(dir, model);
  ASSERT_TRUE(loaded);
  const auto& m = as_cohere(loaded.get());
  std::vector<float> first, second;
  std::int32_t bins = 0, frames = 0;
  // The two calls get different audio, and compute returns 0 on success. The audio is a temporary
  // that lives until the end of the statement, so compute has to finish with it before returning.
  ASSERT_EQ(m.frontend->compute(test_audio(8000, 3).data(), 8000, first, bins, frames, 1), 0);
  ASSERT_EQ(m.frontend->compute(test_audio(8000, 9).data(), 8000, second, bins, frames, 1), 0);
  EXPECT_EQ(first, second);
}

// Stores the convolutions as F16 and looks at the type each loaded weight ends up with: F32 on the
// CPU, the stored F16 on a GPU device.
TEST(CohereLoad, PointwiseWeightsArePromotedOnlyOnTheCpu) {
  Geometry g;
  g.conv_type = GGML_TYPE_F16;
  const TinyCohere model = make_tiny_cohere(g);
  {
    TempDir dir;
    // Loaded before the fake GPU is registered, so this load has no such device to choose.
    ModelPtr cpu = load_ok(dir, model);
    ASSERT_TRUE(cpu);
    // Slots 21 and 25 are checked in different blocks, so promotion has to reach both slots and
    // more than the first block.
    EXPECT_EQ(as_cohere(cpu.get()).tensors.enc_layers[0][21]->type, GGML_TYPE_F32);
    EXPECT_EQ(as_cohere(cpu.get()).tensors.enc_layers[1][25]->type, GGML_TYPE_F32);
  }
  // The fake device takes the place of real GPU hardware, which lets the other half of the rule be
  // tested on any machine.
  ggml_fake_devices::DeviceConfig config;
  config.name = "CohereGpu0";
  config.registry_name = "CohereGpu";
  ggml_fake_devices::register_device(config);
  {
    TempDir dir;
    transcribe_model_params params;
    transcribe_model_params_init(&params);
    // Default parameters are enough to get the GPU here; the weight that keeps its F16 type below
    // shows that the device was taken.
    ModelPtr gpu = load_ok(dir, model, &params);
    ASSERT_TRUE(gpu);
    EXPECT_EQ(as_cohere(gpu.get()).tensors.enc_layers[0][21]->type, GGML_TYPE_F16);
  }
  // Called after the block above has closed, so the model is destroyed while its device still
  // exists. It also keeps the device from being seen by later tests.
  ggml_fake_devices::reset();
}

TEST(CohereLoad, SessionsTakeTheirLimitsAndFlashSwitches) {
  const TinyCohere model = make_tiny_cohere(Geometry{});
  TempDir dir;
  ModelPtr loaded = load_ok(dir, model);
  ASSERT_TRUE(loaded);
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    // The size the caller claims for its record. Fields beyond it must be ignored, even if they
    // hold something.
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
  // The model is loaded once, outside the loop, so the flash switches must be read when a session
  // is opened and not when the model is loaded.
  for (const Case& c : cases) {
    ScopedEnv env(c.env);
    transcribe_session_params params;
    transcribe_session_params_init(&params);
    // Set after the init call, which fills in the record. n_ctx is set to 32 in all the cases: a
    // session that reports 0 for the 16-byte record shows that the field past the claimed end was
    // not read.
    params.struct_size = c.struct_size;
    params.n_ctx = 32;
    transcribe_session* raw = nullptr;
    ASSERT_EQ(transcribe_session_init(loaded.get(), &params, &raw), TRANSCRIBE_OK) << c.name;
    SessionPtr session(raw);
    const auto& s = as_cohere(raw);
    EXPECT_EQ(s.n_ctx, c.n_ctx) << c.name;
    EXPECT_EQ(s.enc_flash, c.enc_flash) << c.name;
    EXPECT_EQ(s.dec_flash, c.dec_flash) << c.name;
  }
  // A model of another family is refused.
  transcribe_model other;
  transcribe_session* raw = nullptr;
  // Called directly rather than through the C entry, with a plain base model that is not a
  // CohereModel. The refusal must leave the output handle null.
  EXPECT_EQ(transcribe::cohere::session_init(&other, transcribe_session_params{}, &raw),
            TRANSCRIBE_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(raw, nullptr);
}

TEST(CohereLoad, MutatedFilesNeverCrashTheLoader) {
  TempDir dir;
  const std::string path = dir.file("good.gguf");
  // The good file has to exist first, as the damaged copies are made from it in the same folder.
  ASSERT_TRUE(test_cohere::write_cohere(path, make_tiny_cohere(Geometry{})));
  transcribe::testing::expect_damaged_copies_never_crash_the_loader(path, dir);
}

TEST(CohereLoad, ExtremeIntegerKeysAreRefusedOrRunSafely) {
  const TinyCohere model = make_tiny_cohere(Geometry{});
  // The shared helper varies the keys and calls back to have each set written with the same
  // tensors. The lambda holds the model by reference, so the model must outlive the call. The
  // audio, 4000 samples or a quarter of a second, is for the key sets that do load.
  transcribe::testing::expect_extreme_integer_keys_refused_or_run_safely(
      test_cohere::cohere_gguf_keys(model),
      [&model](const std::string& path, const GgufKeys& keys) { return test_cohere::write_cohere(path, model, keys); },
      test_audio(4000));
}

// Front-end settings with which no run could compute features are refused at load, naming the
// setting, instead of failing every run.
TEST(CohereLoad, UnrunnableFrontEndSettingsAreRefusedAtLoad) {
  const TinyCohere model = make_tiny_cohere(Geometry{});
  // A copy of the shared list, so adding the frequency limits to it leaves the list as it is for
  // other tests.
  std::vector<transcribe::testing::FrontendCase> cases = transcribe::testing::kUnrunnableFrontendSettings;
  cases.insert(cases.end(), transcribe::testing::kUnrunnableFrequencyLimits.begin(),
               transcribe::testing::kUnrunnableFrequencyLimits.end());
  transcribe::testing::expect_frontend_settings_refused(
      test_cohere::cohere_gguf_keys(model),
      [&model](const std::string& path, const GgufKeys& keys) { return test_cohere::write_cohere(path, model, keys); },
      cases);
}

// A token id the family reads that lies outside the vocabulary is refused at load.
TEST(CohereLoad, TokenIdsOutsideTheVocabularyAreRefusedAtLoad) {
  const TinyCohere model = make_tiny_cohere(Geometry{});
  // The helper starts from keys that load and varies the token ids, while the writer keeps the
  // tensors unchanged, so a refusal is due to the ids alone.
  transcribe::testing::expect_special_ids_checked(
      test_cohere::cohere_gguf_keys(model),
      [&model](const std::string& path, const GgufKeys& keys) { return test_cohere::write_cohere(path, model, keys); });
}

}  // namespace
}  // namespace cohere_test
