// Loading sensevoice files: every key and tensor check refuses a bad file with its message and
// status 4, the accepted variations load with their defaults, and no damaged file crashes the
// loader.
#include "speech-engine/families/sensevoice/tests/sensevoice_fixture.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>

namespace sensevoice_test {
namespace {

using test_sensevoice::Geometry;
using test_sensevoice::GgufKeys;
using test_sensevoice::make_tiny_sensevoice;
using test_sensevoice::TinySenseVoice;
using transcribe::testing::LogCapture;
using transcribe::testing::TempDir;

struct KeyCase {
  const char* name;
  std::function<void(GgufKeys&)> mutate;
  std::string message;
};

TEST(SenseVoiceLoad, BadKeysAreRefusedWithTheirMessage) {
  const char* const encoder_invalid =
      "sensevoice: encoder hparams invalid (n_blocks=%d tp_blocks=2 d_model=16 d_input=24 n_heads=2 d_ff=32 "
      "kernel=%d — kernel must be positive and odd)";
  auto invalid = [&](int blocks, int kernel) {
    char out[256];
    std::snprintf(out, sizeof(out), encoder_invalid, blocks, kernel);
    return std::string(out);
  };
  auto u = [](std::uint32_t v) { return v; };
  const KeyCase cases[] = {
      {"missing block count", [](GgufKeys& k) { k.erase("stt.sensevoice.encoder.n_blocks"); },
       "sensevoice: required KV \"stt.sensevoice.encoder.n_blocks\" missing or wrong type"},
      {"signed block count", [](GgufKeys& k) { k.set("stt.sensevoice.encoder.n_blocks", std::int32_t{3}); },
       "sensevoice: required KV \"stt.sensevoice.encoder.n_blocks\" missing or wrong type"},
      {"one main layer", [&](GgufKeys& k) { k.set("stt.sensevoice.encoder.n_blocks", u(1)); }, invalid(1, 3)},
      {"even kernel", [&](GgufKeys& k) { k.set("stt.sensevoice.encoder.kernel_size", u(4)); }, invalid(3, 4)},
      {"no kernel", [&](GgufKeys& k) { k.set("stt.sensevoice.encoder.kernel_size", u(0)); }, invalid(3, 0)},
      {"width not divisible", [](GgufKeys& k) { k.set("stt.sensevoice.encoder.n_heads", std::uint32_t{3}); },
       "sensevoice: encoder d_model (16) not divisible by n_heads (3)"},
      {"zero hop", [](GgufKeys& k) { k.set("stt.frontend.hop_length", std::uint32_t{0}); },
       "sensevoice: front-end setting \"stt.frontend.hop_length\" is 0; it must be from 1 to 400 (the frame length)"},
      {"zero n_fft", [](GgufKeys& k) { k.set("stt.frontend.n_fft", std::uint32_t{0}); },
       "sensevoice: frontend dimensions must be positive"},
      {"input width not mels x stack", [](GgufKeys& k) { k.set("stt.sensevoice.encoder.d_input", std::uint32_t{25}); },
       "sensevoice: encoder d_input (25) must equal num_mels (8) × lfr_m (3) = 24"},
      {"other attention", [](GgufKeys& k) { k.set("stt.sensevoice.encoder.attention_type", std::string("SANM")); },
       "sensevoice: unsupported attention type \"SANM\" (only \"sanm\" is implemented)"},
      {"other front end", [](GgufKeys& k) { k.set("stt.frontend.type", std::string("log_mel")); },
       "sensevoice: unsupported frontend type \"log_mel\" (only \"kaldi_fbank_lfr\" is implemented)"},
      {"window with a capital", [](GgufKeys& k) { k.set("stt.frontend.window", std::string("Hamming")); },
       "sensevoice: unsupported frontend window \"Hamming\" (only \"hamming\" is implemented)"},
      {"other normalisation", [](GgufKeys& k) { k.set("stt.frontend.normalize", std::string("global")); },
       "sensevoice: unsupported frontend normalize \"global\" (only \"per_feature\" is implemented)"},
      {"other fbank style", [](GgufKeys& k) { k.set("stt.frontend.fbank_style", std::string("slaney")); },
       "sensevoice: unsupported fbank_style \"slaney\" (only \"kaldi_htk\" is implemented)"},
      {"normalize_before as integer",
       [](GgufKeys& k) { k.set("stt.sensevoice.encoder.normalize_before", std::uint32_t{1}); },
       "sensevoice: optional KV \"stt.sensevoice.encoder.normalize_before\" has wrong type"},
      {"dither as integer", [](GgufKeys& k) { k.set("stt.frontend.dither", std::uint32_t{0}); },
       "sensevoice: required KV \"stt.frontend.dither\" missing or wrong type"},
      {"missing stacking hop", [](GgufKeys& k) { k.erase("stt.frontend.lfr_n"); },
       "sensevoice: required KV \"stt.frontend.lfr_n\" missing or wrong type"},
      {"missing text-normalisation row", [](GgufKeys& k) { k.erase("stt.sensevoice.special.woitn"); },
       "sensevoice: required KV \"stt.sensevoice.special.woitn\" missing or wrong type"},
      {"8 kHz front end", [](GgufKeys& k) { k.set("stt.frontend.sample_rate", std::uint32_t{8000}); },
       "sensevoice: frontend sample_rate 8000 unsupported (only 16000 Hz is implemented)"},
      {"language row past the table", [](GgufKeys& k) { k.set("stt.sensevoice.special.lang_ko", std::uint32_t{16}); },
       "sensevoice: query row lang_ko=16 outside the 16 rows of \"enc.embed.weight\""},
      {"text-normalisation row beyond 2^31",
       [](GgufKeys& k) { k.set("stt.sensevoice.special.withitn", std::uint32_t{0x80000000u}); },
       "sensevoice: KV \"stt.sensevoice.special.withitn\" value 2147483648 exceeds 2147483647"},
  };
  const TinySenseVoice model = make_tiny_sensevoice(Geometry{});
  for (const KeyCase& c : cases) {
    GgufKeys keys = test_sensevoice::sensevoice_gguf_keys(model);
    c.mutate(keys);
    TempDir dir;
    LogCapture log;
    transcribe_status status = TRANSCRIBE_OK;
    ModelPtr loaded = load(dir, model, status, &keys);
    EXPECT_EQ(status, TRANSCRIBE_ERR_GGUF_LOAD) << c.name;
    EXPECT_EQ(loaded, nullptr) << c.name;
    EXPECT_TRUE(log.has(3, c.message)) << c.name << "\n" << log.joined();
  }
}

void retype(TinySenseVoice& m, const std::string& name, ggml_type type) {
  test_whisper::Tensor* t = m.find(name);
  const std::vector<float> values = t->values;
  test_whisper::set_tensor(*t, type, t->ne, values);
}

void reshape(TinySenseVoice& m, const std::string& name, std::vector<std::int64_t> ne) {
  test_whisper::Tensor* t = m.find(name);
  std::int64_t n = 1;
  for (const std::int64_t d : ne) n *= d;
  std::vector<float> values = t->values;
  values.resize(static_cast<std::size_t>(n), 0.0f);
  test_whisper::set_tensor(*t, t->type, std::move(ne), values);
}

TEST(SenseVoiceLoad, BadTensorsAreRefusedWithTheLookupMessage) {
  struct Case {
    const char* name;
    std::function<void(TinySenseVoice&)> mutate;
    const char* message;
  };
  const Case cases[] = {
      {"missing cmvn scale", [](TinySenseVoice& m) { m.remove("frontend.cmvn.scale"); },
       "sensevoice: missing tensor \"frontend.cmvn.scale\""},
      {"half-precision query table", [](TinySenseVoice& m) { retype(m, "enc.embed.weight", GGML_TYPE_F16); },
       "sensevoice: tensor \"enc.embed.weight\" type mismatch: expected one of {f32}, got f16"},
      {"query table of 15 rows",
       [](TinySenseVoice& m) {
         reshape(m, "enc.embed.weight", {24, 15});
       },
       "sensevoice: tensor \"enc.embed.weight\" shape mismatch: expected ne[1]=16, got 15"},
      {"first layer of model width",
       [](TinySenseVoice& m) {
         reshape(m, "enc.encoders0.0.attn.qkv.weight", {16, 48});
       },
       "sensevoice: tensor \"enc.encoders0.0.attn.qkv.weight\" shape mismatch: expected ne[0]=24, got 16"},
      {"missing second main layer", [](TinySenseVoice& m) { m.remove("enc.encoders.1.ffn.fc2.bias"); },
       "sensevoice: missing tensor \"enc.encoders.1.ffn.fc2.bias\""},
      {"memory kernel in bf16",
       [](TinySenseVoice& m) { retype(m, "enc.tp_encoders.1.attn.fsmn.weight", GGML_TYPE_BF16); },
       "sensevoice: tensor \"enc.tp_encoders.1.attn.fsmn.weight\" type mismatch: expected one of {f32,f16}, got bf16"},
      {"memory kernel of rank four",
       [](TinySenseVoice& m) {
         reshape(m, "enc.encoders.0.attn.fsmn.weight", {3, 1, 16, 2});
       },
       "sensevoice: tensor \"enc.encoders.0.attn.fsmn.weight\" has unexpected non-1 ne[3]=2 (rank too high)"},
      {"missing tp norm", [](TinySenseVoice& m) { m.remove("enc.tp_norm.bias"); },
       "sensevoice: missing tensor \"enc.tp_norm.bias\""},
      {"head of another vocabulary",
       [](TinySenseVoice& m) {
         const std::int64_t v = m.at("ctc.head.bias").ne[0];
         reshape(m, "ctc.head.bias", {v - 1});
       },
       nullptr},
  };
  for (const Case& c : cases) {
    TinySenseVoice model = make_tiny_sensevoice(Geometry{});
    c.mutate(model);
    TempDir dir;
    LogCapture log;
    transcribe_status status = TRANSCRIBE_OK;
    ModelPtr loaded = load(dir, model, status);
    EXPECT_EQ(status, TRANSCRIBE_ERR_GGUF_LOAD) << c.name;
    EXPECT_EQ(loaded, nullptr) << c.name;
    if (c.message != nullptr) {
      EXPECT_TRUE(log.has(3, c.message)) << c.name << "\n" << log.joined();
    } else {
      EXPECT_EQ(log.count_containing("sensevoice: tensor \"ctc.head.bias\" shape mismatch"), 1) << log.joined();
    }
  }
}

TEST(SenseVoiceLoad, AnEmptyVocabularyIsRefused) {
  const TinySenseVoice model = make_tiny_sensevoice(Geometry{});
  GgufKeys keys = test_sensevoice::sensevoice_gguf_keys(model);
  keys.set("tokenizer.ggml.tokens", std::vector<std::string>{})
      .set("tokenizer.ggml.token_type", std::vector<std::int32_t>{})
      .set("tokenizer.ggml.merges", std::vector<std::string>{})
      .erase("tokenizer.ggml.eos_token_id");
  TempDir dir;
  LogCapture log;
  transcribe_status status = TRANSCRIBE_OK;
  EXPECT_EQ(load(dir, model, status, &keys), nullptr);
  EXPECT_EQ(status, TRANSCRIBE_ERR_GGUF_LOAD) << "the tokenizer refuses it first";

  // The binding refuses to run without the vocabulary size it sizes the head by.
  ModelPtr loaded = load_ok(dir, model);
  ASSERT_TRUE(loaded);
  auto& m = as_sensevoice(loaded.get());
  transcribe::sensevoice::SenseVoiceHParams h = m.hparams;
  h.vocab_size = 0;
  transcribe::sensevoice::SenseVoiceWeights w;
  EXPECT_EQ(transcribe::sensevoice::build_sensevoice_weights(m.weights_ctx, h, w), TRANSCRIBE_ERR_GGUF_LOAD);
  EXPECT_TRUE(log.has(3, "sensevoice: build_sensevoice_weights called before tokenizer load (vocab_size=0)"))
      << log.joined();
  EXPECT_EQ(transcribe::sensevoice::build_sensevoice_weights(nullptr, m.hparams, w), TRANSCRIBE_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(transcribe::sensevoice::read_hparams(nullptr, h), TRANSCRIBE_ERR_INVALID_ARGUMENT);
}

TEST(SenseVoiceLoad, LanguageAndNormalisationRows) {
  transcribe::sensevoice::SenseVoiceHParams h;
  h.lang_auto = 0;
  h.lang_zh = 3;
  h.lang_en = 4;
  h.lang_yue = 7;
  h.lang_ja = 11;
  h.lang_ko = 12;
  h.lang_nospeech = 13;
  h.withitn = 14;
  h.woitn = 15;
  struct Case {
    const char* language;
    std::int32_t row;
  };
  const Case cases[] = {{nullptr, 0}, {"", 0},    {"auto", 0},      {"zh", 3}, {"en", 4}, {"yue", 7},
                        {"ja", 11},   {"ko", 12}, {"nospeech", 13}, {"fr", 0}, {"EN", 0}, {"zh-CN", 0}};
  for (const Case& c : cases) {
    EXPECT_EQ(transcribe::sensevoice::language_query_id(h, c.language), c.row) << (c.language ? c.language : "null");
  }
  EXPECT_EQ(transcribe::sensevoice::textnorm_query_id(h, 0), 15);
  EXPECT_EQ(transcribe::sensevoice::textnorm_query_id(h, 1), 15);
  EXPECT_EQ(transcribe::sensevoice::textnorm_query_id(h, 2), 14);
}

TEST(SenseVoiceLoad, AcceptedFilesLoadWithTheirDefaults) {
  struct Case {
    const char* name;
    Geometry geometry;
    std::function<void(GgufKeys&)> mutate;
    std::string variant;
  };
  Geometry no_tp;
  no_tp.tp_blocks = 0;
  Geometry q8;
  q8.d_model = 32;
  q8.d_ff = 64;
  q8.matrix_type = GGML_TYPE_Q8_0;
  Geometry half;
  half.matrix_type = GGML_TYPE_F16;
  half.fsmn_type = GGML_TYPE_F16;
  const Case cases[] = {
      {"no variant, no optional keys", Geometry{},
       [](GgufKeys& k) {
         k.erase("stt.variant")
             .erase("stt.sensevoice.encoder.normalize_before")
             .erase("stt.frontend.upscale_samples")
             .erase("stt.frontend.snip_edges");
       },
       "sensevoice-small"},
      {"stored-only keys of any value", Geometry{},
       [](GgufKeys& k) {
         k.set("stt.frontend.n_fft", std::uint32_t{7})
             .set("stt.frontend.dither", 0.5f)
             .set("stt.sensevoice.encoder.sanm_shift", std::uint32_t{9})
             .set("stt.sensevoice.encoder.normalize_before", false)
             .set("stt.frontend.snip_edges", false);
       },
       "tiny-test"},
      {"no second stack", no_tp, [](GgufKeys&) {}, "tiny-test"},
      {"q8_0 projections and head", q8, [](GgufKeys&) {}, "tiny-test"},
      {"f16 projections and memory kernels", half, [](GgufKeys&) {}, "tiny-test"},
  };
  for (const Case& c : cases) {
    const TinySenseVoice model = make_tiny_sensevoice(c.geometry);
    GgufKeys keys = test_sensevoice::sensevoice_gguf_keys(model);
    c.mutate(keys);
    TempDir dir;
    transcribe_status status = TRANSCRIBE_OK;
    ModelPtr loaded = load(dir, model, status, &keys);
    ASSERT_EQ(status, TRANSCRIBE_OK) << c.name;
    const auto& m = as_sensevoice(loaded.get());
    EXPECT_EQ(m.variant, c.variant) << c.name;
    EXPECT_STREQ(transcribe_model_architecture(loaded.get()), "sensevoice");
    EXPECT_EQ(m.capabilities.sample_rate, 16000);
    EXPECT_EQ(m.capabilities.timestamps, TRANSCRIBE_TIMESTAMPS_NONE);
    EXPECT_FALSE(m.capabilities.translate);
    EXPECT_EQ(m.capabilities.features & 0x28u, 0x28u) << "feature bit 0x08 and ITN control";
    EXPECT_EQ(m.capabilities.features & TRANSCRIBE_FEATURE_PNC, 0u);
    EXPECT_EQ(m.capabilities.max_audio_ms, 30000);
    EXPECT_EQ(m.capabilities.n_languages, 0);
    EXPECT_EQ(m.hparams.vocab_size, static_cast<std::int32_t>(model.tokenizer.tokens.size()));
    EXPECT_EQ(m.weights.encoders.size(), 2u) << c.name;
    EXPECT_EQ(m.weights.tp_encoders.size(), static_cast<std::size_t>(c.geometry.tp_blocks)) << c.name;
    ASSERT_NE(m.frontend, nullptr) << c.name;
    EXPECT_TRUE(m.frontend->usable()) << c.name;
    EXPECT_EQ(m.frontend->feature_dim, 24);
    EXPECT_EQ(m.frontend->n_fft, 512) << c.name << ": from the window, whatever n_fft says";
    EXPECT_TRUE(m.frontend->apply_cmvn);
    EXPECT_TRUE(m.frontend->upscale_samples);
    EXPECT_EQ(m.frontend->cmvn_shift, model.at("frontend.cmvn.shift").values) << c.name;
    EXPECT_EQ(m.frontend->cmvn_scale, model.at("frontend.cmvn.scale").values) << c.name;
    EXPECT_GT(m.load_time_us, 0);
  }
}

TEST(SenseVoiceLoad, FileKeysSetLanguagesCapabilitiesAndTheSampleScale) {
  const TinySenseVoice model = make_tiny_sensevoice(Geometry{});
  GgufKeys keys = test_sensevoice::sensevoice_gguf_keys(model);
  keys.set("general.languages", std::vector<std::string>{"zh", "en", "fr"})
      .set("stt.capability.lang_detect", true)
      .set("stt.frontend.upscale_samples", false);
  TempDir dir;
  transcribe_status status = TRANSCRIBE_OK;
  ModelPtr loaded = load(dir, model, status, &keys);
  ASSERT_EQ(status, TRANSCRIBE_OK);
  const auto& m = as_sensevoice(loaded.get());
  ASSERT_EQ(m.capabilities.n_languages, 3);
  EXPECT_STREQ(m.capabilities.languages[2], "fr");
  EXPECT_TRUE(m.capabilities.lang_detect);
  EXPECT_FALSE(m.frontend->upscale_samples);

  keys.set("stt.capability.translate", std::uint32_t{1});
  LogCapture log;
  ModelPtr refused = load(dir, model, status, &keys);
  EXPECT_EQ(status, TRANSCRIBE_ERR_GGUF_LOAD);
  EXPECT_EQ(refused, nullptr);
}

TEST(SenseVoiceLoad, DamagedFilesNeverCrashTheLoader) {
  TempDir dir;
  const std::string path = dir.file("good.gguf");
  ASSERT_TRUE(test_sensevoice::write_sensevoice(path, make_tiny_sensevoice(Geometry{})));
  transcribe::testing::expect_damaged_copies_never_crash_the_loader(path, dir);
}

TEST(SenseVoiceLoad, ExtremeIntegerKeysAreRefusedOrRunSafely) {
  const TinySenseVoice model = make_tiny_sensevoice(Geometry{});
  transcribe::testing::expect_extreme_integer_keys_refused_or_run_safely(
      test_sensevoice::sensevoice_gguf_keys(model),
      [&model](const std::string& path, const GgufKeys& keys) {
        return test_sensevoice::write_sensevoice(path, model, keys);
      },
      test_audio(4000));
}

// Front-end settings with which no run could compute features are refused at load, naming the
// setting, instead of failing every run.
TEST(SenseVoiceLoad, UnrunnableFrontEndSettingsAreRefusedAtLoad) {
  const TinySenseVoice model = make_tiny_sensevoice(Geometry{});
  // The fbank front end derives its FFT from the window; n_fft is read and not used.
  std::vector<transcribe::testing::FrontendCase> cases;
  for (const transcribe::testing::FrontendCase& c : transcribe::testing::kUnrunnableFrontendSettings) {
    if (std::string(c.key) != "n_fft") cases.push_back(c);
  }
  transcribe::testing::expect_frontend_settings_refused(
      test_sensevoice::sensevoice_gguf_keys(model),
      [&model](const std::string& path, const GgufKeys& keys) {
        return test_sensevoice::write_sensevoice(path, model, keys);
      },
      cases);
}

}  // namespace
}  // namespace sensevoice_test
