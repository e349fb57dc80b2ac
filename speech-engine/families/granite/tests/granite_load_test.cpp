// Loading: the capability block, the refusals of the key checks (with the choices made for the
// values the format leaves open), the tensors, and damaged or extreme files.
#include "speech-engine/core/testing/engine_test_support.h"
#include "speech-engine/families/granite/tests/granite_fixture.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace granite_test {
namespace {

using test_granite::GgufKeys;
using test_granite::TinyGranite;

// Loads the unmodified tiny model and checks the numbers derived from its keys, so a change to the
// default geometry changes the expected values here.
TEST(GraniteLoad, PublishesCapabilitiesAndLimits) {
  transcribe::testing::TempDir dir;
  const TinyGranite model = test_granite::make_tiny_granite(test_granite::Geometry{});
  ModelPtr loaded = load_ok(dir, model);
  ASSERT_TRUE(loaded);
  const transcribe::granite::GraniteModel& m = as_granite(loaded.get());
  const transcribe::transcribe_capabilities& caps = m.capabilities;
  EXPECT_EQ(m.variant, "granite-speech");
  EXPECT_EQ(caps.sample_rate, 16000);
  EXPECT_EQ(caps.timestamps, 3);
  EXPECT_TRUE(caps.translate);
  // The mask looks at bits 3 to 5 together: bit 3 must be set while bits 4 and 5 must be clear.
  // Other feature bits are not checked.
  EXPECT_EQ(caps.features & 0x38u, 0x08u);
  // q = 6 / 2 = 3: (1728 / 3) x 6 x 160 x 2000 / 16000; one audio token covers 40 ms.
  EXPECT_EQ(caps.max_audio_ms, 69120);
  EXPECT_TRUE(caps.decoder_limit_flag_a);
  // The 1728 in the sum above is what these limits leave for audio: 2048 positions less 64 for the
  // prompt and 256 for generation.
  EXPECT_EQ(caps.max_decoder_positions, 2048);
  EXPECT_EQ(caps.prompt_tokens, 64);
  EXPECT_EQ(caps.generation_cap_tokens, 256);
  // A window of 6 encoder frames, each two hops of 160 samples at 16 kHz, lasts 120 ms and yields
  // 3 audio tokens, hence 40 ms for each.
  EXPECT_DOUBLE_EQ(caps.ms_per_encoder_frame, 40.0);
  EXPECT_EQ(caps.cache_elements_per_position, 8 * 1 * 2 * 2);
  // This token is optional and its id is -1 when the vocabulary lacks it, so a value of 0 or more
  // shows that it was found.
  EXPECT_GE(m.special.start_of_role, 0);
  EXPECT_NE(m.weights.enc_layers[0].bn_scale, nullptr);
  EXPECT_NE(m.weights.dec_layers[0].gate_up, nullptr);
}

TEST(GraniteLoad, WithoutWordTimestampKeyAndAtTheLimitEdge) {
  transcribe::testing::TempDir dir;
  test_granite::Geometry g;
  // 320 is exactly 64 prompt positions plus 256 generated ones, so nothing is left for audio. The
  // model must still load and report a limit of 0 ms.
  g.max_positions = 320;
  const TinyGranite model = test_granite::make_tiny_granite(g);
  GgufKeys keys = test_granite::granite_gguf_keys(model, "my-own-variant");
  // The key is set to false, not removed. That alone takes the timestamps capability from 3 in the
  // test above to 0.
  keys.set("stt.capability.word_timestamps", false);
  ModelPtr loaded = load_ok(dir, model, &keys);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->variant, "my-own-variant");
  EXPECT_EQ(loaded->capabilities.timestamps, 0);
  EXPECT_EQ(loaded->capabilities.max_audio_ms, 0);
  EXPECT_TRUE(loaded->capabilities.decoder_limit_flag_a);
}

// One row of the refusal table. The edit is applied to a fresh set of valid keys, so a row has to
// contain everything needed to reach its check and nothing that trips an earlier one.
struct Refusal {
  const char* name;
  std::function<void(GgufKeys&)> edit;
  const char* message;  // a fragment of the logged line
};

TEST(GraniteLoad, RefusesKeysWithStatusFour) {
  // Integer keys carry their type, so a plain int literal would not do; the wrapper makes each
  // value a std::uint32_t.
  const auto u = [](std::uint32_t v) { return v; };
  const std::string e = "stt.granite.encoder.";
  const std::string d = "stt.granite.decoder.";
  // The rows lean on the default geometry: a position range of 6, 3 encoder layers, an encoder
  // width of 16, 8 mel bands and a downsample rate of 2. Changing one of these defaults means
  // updating the fragments that quote them.
  const Refusal rows[] = {
      {"context above range", [&](GgufKeys& k) { k.set(e + "context_size", u(7)); },
       "context_size (7) > max_pos_emb (6)"},
      {"heads do not make the width", [&](GgufKeys& k) { k.set(e + "head_dim", u(4)); }, "encoder n_heads * head_dim"},
      {"cat entry out of range", [&](GgufKeys& k) { k.set(e + "cat_hidden_layers", std::vector<std::int32_t>{3}); },
       "cat_hidden_layers entry 3 out of range [0, 3)"},
      {"cat entry zero", [&](GgufKeys& k) { k.set(e + "cat_hidden_layers", std::vector<std::int32_t>{0}); },
       "captures no layer of its own"},
      {"cat entry repeated",
       [&](GgufKeys& k) {
         // Two entries ask for a projector input of 16 * (1 + 2) = 48, so that key is changed too.
         // Without it the width would not match either, and the row would no longer isolate the
         // repeated entry.
         k.set(e + "cat_hidden_layers", std::vector<std::int32_t>{2, 2});
         k.set("stt.granite.projector.encoder_hidden_size", u(48));
       },
       "captures no layer of its own"},
      {"cat list of strings", [&](GgufKeys& k) { k.set(e + "cat_hidden_layers", std::string("2")); },
       "cat_hidden_layers has wrong type"},
      {"projector input width", [&](GgufKeys& k) { k.set("stt.granite.projector.encoder_hidden_size", u(16)); },
       "does not match hidden*(1+|cat_hidden_layers|) = 16 * (1 + 1) = 32"},
      {"encoder input not two mel frames", [&](GgufKeys& k) { k.set(e + "input_dim", u(24)); },
       "encoder input_dim (24) != 2 * num_mels (8)"},
      {"window of zero", [&](GgufKeys& k) { k.set("stt.granite.window_size", u(0)); }, "must be positive"},
      {"downsample of zero", [&](GgufKeys& k) { k.set("stt.granite.downsample_rate", u(0)); }, "must be positive"},
      {"sample rate of zero", [&](GgufKeys& k) { k.set("stt.frontend.sample_rate", u(0)); }, "must be positive"},
      {"queries per window not a multiple of 3", [&](GgufKeys& k) { k.set("stt.granite.window_size", u(8)); },
       "(8 / 2 = 4) must be a positive multiple of 3"},
      {"capital Swish", [&](GgufKeys& k) { k.set(d + "hidden_act", std::string("Swish")); },
       "unsupported decoder hidden_act \"Swish\""},
      {"logits scaling zero", [&](GgufKeys& k) { k.set(d + "logits_scaling", 0.0f); },
       "decoder multipliers must be > 0"},
      {"per-feature normalisation", [&](GgufKeys& k) { k.set("stt.frontend.normalize", std::string("per_feature")); },
       "unsupported frontend normalize"},
      {"slaney mel norm", [&](GgufKeys& k) { k.set("stt.frontend.mel_norm", std::string("slaney")); },
       "unsupported frontend mel_norm"},
      {"projector activation", [&](GgufKeys& k) { k.set("stt.granite.projector.hidden_act", std::string("relu")); },
       "only gelu"},
      {"vocabulary size", [&](GgufKeys& k) { k.set(d + "vocab_size", u(7)); }, "tokenizer vocab"},
      {"float key of another type", [&](GgufKeys& k) { k.set(d + "rope_theta", u(10000)); }, "rope_theta"},
  };
  const TinyGranite model = test_granite::make_tiny_granite(test_granite::Geometry{});
  for (const Refusal& row : rows) {
    transcribe::testing::TempDir dir;
    // A new capture for each row keeps a message logged by an earlier row from satisfying this
    // one.
    transcribe::testing::LogCapture log;
    GgufKeys keys = test_granite::granite_gguf_keys(model);
    row.edit(keys);
    // Starting from OK means that a load which fails without setting the status is caught as well.
    transcribe_status status = TRANSCRIBE_OK;
    ModelPtr loaded = load(dir, model, status, &keys);
    EXPECT_EQ(status, TRANSCRIBE_ERR_GGUF_LOAD) << row.name;
    EXPECT_FALSE(loaded) << row.name;
    // All rows share one status, so only the logged fragment proves that the intended check
    // refused the file and not some other one.
    EXPECT_GE(log.count_containing(row.message), 1) << row.name << ": " << log.joined();
  }
}

TEST(GraniteLoad, AcceptsTheEdgesTheChecksAllow) {
  const TinyGranite model = test_granite::make_tiny_granite(test_granite::Geometry{});
  // These are the accepted neighbours of two refused rows: a context of 6 equals the position
  // range where 7 exceeds it, and lower-case swish is taken where the capitalised form is not.
  const std::function<void(GgufKeys&)> edits[] = {
      [](GgufKeys& k) { k.set("stt.granite.encoder.context_size", std::uint32_t{6}); },
      [](GgufKeys& k) { k.set("stt.granite.decoder.hidden_act", std::string("swish")); },
  };
  for (const auto& edit : edits) {
    transcribe::testing::TempDir dir;
    GgufKeys keys = test_granite::granite_gguf_keys(model);
    edit(keys);
    EXPECT_TRUE(load_ok(dir, model, &keys));
  }
}

TEST(GraniteLoad, TiedEmbeddingsNeedNoHeadAndUntiedDo) {
  transcribe::testing::TempDir dir;
  test_granite::Geometry g;
  // With tied embeddings the output projection reuses the token embedding, so the model has to
  // load without a separate head.
  g.tied = true;
  EXPECT_TRUE(load_ok(dir, test_granite::make_tiny_granite(g)));

  TinyGranite untied = test_granite::make_tiny_granite(test_granite::Geometry{});
  // The removal itself is asserted, because a misspelt tensor name would leave the model whole and
  // the load would then succeed.
  ASSERT_TRUE(untied.remove("dec.output.weight"));
  transcribe::testing::LogCapture log;
  transcribe_status status = TRANSCRIBE_OK;
  EXPECT_FALSE(load(dir, untied, status));
  EXPECT_EQ(status, TRANSCRIBE_ERR_GGUF_LOAD);
}

TEST(GraniteLoad, MissingAndMistypedTensorsAreRefused) {
  // The names are spread over encoder attention, batch-norm statistics, the projector's query and
  // a cross-attention bias, and the decoder feed-forward, so each part of the tensor list is
  // probed.
  const char* names[] = {"enc.blocks.1.attn.kv.weight", "enc.blocks.0.conv.bn.running_var", "proj.query",
                         "proj.qformer.blocks.0.cross_attn.k.bias", "dec.blocks.1.ffn.up.weight"};
  for (const char* name : names) {
    transcribe::testing::TempDir dir;
    // The model is rebuilt on each pass because remove changes it; a shared one would have several
    // tensors missing and would not show which was noticed.
    TinyGranite model = test_granite::make_tiny_granite(test_granite::Geometry{});
    ASSERT_TRUE(model.remove(name));
    transcribe::testing::LogCapture log;
    transcribe_status status = TRANSCRIBE_OK;
    EXPECT_FALSE(load(dir, model, status)) << name;
    EXPECT_EQ(status, TRANSCRIBE_ERR_GGUF_LOAD) << name;
  }
  // Gate and up stored in different types.
  transcribe::testing::TempDir dir;
  TinyGranite model = test_granite::make_tiny_granite(test_granite::Geometry{});
  test_granite::Tensor* up = model.find("dec.blocks.0.ffn.up.weight");
  ASSERT_NE(up, nullptr);
  // Shape and values are passed back unchanged, so the storage type is the only difference from a
  // valid file. The gate tensor of the same layer keeps its original type, which creates the
  // mismatch.
  test_whisper::set_tensor(*up, GGML_TYPE_F16, up->ne, up->values);
  transcribe::testing::LogCapture log;
  transcribe_status status = TRANSCRIBE_OK;
  EXPECT_FALSE(load(dir, model, status));
  EXPECT_TRUE(log.has(3, "granite: ffn gate/up dtype mismatch at dec layer 0"));
}

TEST(GraniteLoad, MissingRequiredPieceAndOptionalRoles) {
  // One pass drops a piece the family cannot do without and the other an optional role marker, so
  // the same edit must refuse the file in the first case and load it in the second.
  for (const bool drop_pad : {true, false}) {
    transcribe::testing::TempDir dir;
    TinyGranite model = test_granite::make_tiny_granite(test_granite::Geometry{});
    // Renaming the token keeps the vocabulary size.
    const std::string victim = drop_pad ? test_granite::kPad : test_granite::kStartOfRole;
    // Deleting the entry instead would make the token count disagree with the decoder's
    // vocab_size, and the load would be refused for that reason.
    for (std::string& t : model.tokenizer.tokens) {
      if (t == victim) t = "<|renamed|>";
    }
    transcribe::testing::LogCapture log;
    transcribe_status status = TRANSCRIBE_OK;
    ModelPtr loaded = load(dir, model, status);
    if (drop_pad) {
      EXPECT_EQ(status, TRANSCRIBE_ERR_GGUF_LOAD);
      EXPECT_TRUE(log.has(3, "granite: tokenizer missing required piece \"<|pad|>\""));
    } else {
      ASSERT_EQ(status, TRANSCRIBE_OK);
      // The value -1 stands for an absent role, so code that uses this id has to test for it
      // before putting it in a prompt.
      EXPECT_EQ(as_granite(loaded.get()).special.start_of_role, -1);
    }
  }
}

TEST(GraniteLoad, DamagedFilesNeverCrashTheLoader) {
  transcribe::testing::TempDir dir;
  const TinyGranite model = test_granite::make_tiny_granite(test_granite::Geometry{});
  const std::string path = dir.file("good.gguf");
  // The undamaged file is written and checked first, since the damaged copies are made from it and
  // would prove little if the source were incomplete.
  ASSERT_TRUE(test_granite::write_granite(path, model));
  transcribe::testing::LogCapture log;
  transcribe::testing::expect_damaged_copies_never_crash_the_loader(path, dir);
}

TEST(GraniteLoad, ExtremeIntegerKeysAreRefusedOrRunSafely) {
  const TinyGranite model = test_granite::make_tiny_granite(test_granite::Geometry{});
  transcribe::testing::LogCapture log;
  // The callback writes the same tensors under whatever keys it is handed, so tensors and keys can
  // disagree. Half a second of audio is supplied for the files that load and are then run.
  transcribe::testing::expect_extreme_integer_keys_refused_or_run_safely(
      test_granite::granite_gguf_keys(model),
      [&](const std::string& path, const GgufKeys& keys) { return test_granite::write_granite(path, model, keys); },
      test_audio(kSecond / 2));
}

// Front-end settings with which no run could compute features are refused at load, naming the
// setting, instead of failing every run.
TEST(GraniteLoad, UnrunnableFrontEndSettingsAreRefusedAtLoad) {
  const TinyGranite model = test_granite::make_tiny_granite(test_granite::Geometry{});
  // This is a copy of the shared list, so adding the frequency limits below leaves the original as
  // it was for other tests.
  std::vector<transcribe::testing::FrontendCase> cases = transcribe::testing::kUnrunnableFrontendSettings;
  cases.insert(cases.end(), transcribe::testing::kUnrunnableFrequencyLimits.begin(),
               transcribe::testing::kUnrunnableFrequencyLimits.end());
  transcribe::testing::expect_frontend_settings_refused(
      test_granite::granite_gguf_keys(model),
      [&](const std::string& path, const GgufKeys& keys) { return test_granite::write_granite(path, model, keys); },
      cases);
}

// A token id the family reads that lies outside the vocabulary is refused at load.
TEST(GraniteLoad, TokenIdsOutsideTheVocabularyAreRefusedAtLoad) {
  // The tensors and vocabulary stay fixed here; the callback only rewrites the file with the
  // altered keys.
  const TinyGranite model = test_granite::make_tiny_granite(test_granite::Geometry{});
  // The audio id is read and not used: audio positions carry id 0.
  transcribe::testing::expect_special_ids_checked(
      test_granite::granite_gguf_keys(model),
      [&](const std::string& path, const GgufKeys& keys) { return test_granite::write_granite(path, model, keys); },
      {"stt.granite.audio_token_id"});
}

}  // namespace
}  // namespace granite_test
