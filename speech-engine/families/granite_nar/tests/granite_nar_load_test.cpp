// Loading: the capability block and its limits, the key and invariant refusals, the tensors, the
// folded batch norm, and damaged or extreme files.
#include "speech-engine/core/testing/engine_test_support.h"
#include "speech-engine/families/granite_nar/tests/granite_nar_fixture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>

namespace granite_nar_test {
namespace {

using test_granite_nar::GgufKeys;
using test_granite_nar::TinyGraniteNar;

// Key prefixes of the three model parts, joined with a key's last name wherever a test edits the
// file's metadata.
const std::string kEnc = "stt.granite_nar.encoder.";
const std::string kPrj = "stt.granite_nar.projector.";
const std::string kText = "stt.granite_nar.text.";

// Reads the values straight from the loaded model, so the numbers below follow from the default
// tiny geometry.
TEST(GraniteNarLoad, PublishesCapabilitiesLimitsAndTheFrontEnd) {
  transcribe::testing::TempDir dir;
  const TinyGraniteNar model = test_granite_nar::make_tiny_granite_nar(test_granite_nar::Geometry{});
  ModelPtr loaded = load_ok(dir, model);
  ASSERT_TRUE(loaded);
  const transcribe::granite_nar::GraniteNarModel& m = as_nar(loaded.get());
  const transcribe::transcribe_capabilities& caps = m.capabilities;
  EXPECT_EQ(m.variant, "granite-speech-nar");
  EXPECT_EQ(m.backend_name, "CPU");
  EXPECT_EQ(caps.sample_rate, 16000);
  EXPECT_EQ(caps.timestamps, 0);
  EXPECT_FALSE(caps.translate);
  EXPECT_EQ(caps.n_languages, 0);
  // Of the three bits under the mask 0x38 only 0x08 may be set; the other bits are not checked
  // here.
  EXPECT_EQ(caps.features & 0x38u, 0x08u);
  // q = 6 / 2: ((2048 - 256) / 3) x 6 x 160 x 2000 / 16000; one audio embedding covers 40 ms.
  EXPECT_EQ(caps.max_audio_ms, 71640);
  // The flag says that the position budget below holds. The 256 reported as the generation cap is
  // the same 256 taken off the positions in the audio limit above.
  EXPECT_TRUE(caps.decoder_limit_flag_a);
  EXPECT_EQ(caps.max_decoder_positions, 2048);
  EXPECT_EQ(caps.prompt_tokens, 0);
  EXPECT_EQ(caps.generation_cap_tokens, 256);
  EXPECT_DOUBLE_EQ(caps.ms_per_encoder_frame, 40.0);
  // Head width 8, one key/value head, two decoder layers, and a final 2 for keys and values.
  EXPECT_EQ(caps.cache_elements_per_position, 8 * 1 * 2 * 2);
  EXPECT_EQ(m.hparams.eos_id, model.tokenizer.eos_id);
  // A positive index counts finished layers and a negative one counts from the end, so 2 is the
  // second layer's output and -1 the last layer's.
  EXPECT_EQ(m.hparams.enc_layer_indices, (std::vector<std::int32_t>{2, -1}));
  EXPECT_EQ(m.hparams.ctc_chars.size(), 4u);
  ASSERT_TRUE(m.frontend.has_value());
  EXPECT_NE(m.weights.ctc_bpe_w, nullptr);
  EXPECT_GT(m.load_time_us, 0);
}

// Batch norm with fixed statistics is (x - mean) / sqrt(var + eps) * w + b, which is the same as x
// * scale + shift. The loader stores the two folded vectors and this test works them out again
// from the four tensors in the file.
TEST(GraniteNarLoad, FoldsEachBatchNormIntoScaleAndShift) {
  transcribe::testing::TempDir dir;
  const TinyGraniteNar model = test_granite_nar::make_tiny_granite_nar(test_granite_nar::Geometry{});
  ModelPtr loaded = load_ok(dir, model);
  ASSERT_TRUE(loaded);
  // Index 1 here must match the 1 in the tensor prefix on the next line, or two different layers
  // would be compared.
  const auto& layer = as_nar(loaded.get()).weights.enc_layers[1];
  const std::string p = "enc.blocks.1.conv_bn.";
  const std::vector<float>& w = model.at(p + "weight").values;
  const std::vector<float>& b = model.at(p + "bias").values;
  const std::vector<float>& mean = model.at(p + "running_mean").values;
  const std::vector<float>& var = model.at(p + "running_var").values;
  std::vector<float> scale(w.size()), shift(w.size());
  // The values are fetched through the back end because a weight's data pointer need not be
  // readable by the host.
  ggml_backend_tensor_get(layer.bn_scale, scale.data(), 0, scale.size() * sizeof(float));
  ggml_backend_tensor_get(layer.bn_shift, shift.data(), 0, shift.size() * sizeof(float));
  for (std::size_t c = 0; c < w.size(); ++c) {
    // Worked out in double, with the epsilon under the root; the shift then subtracts the mean
    // already multiplied by the scale.
    const double s = w[c] / std::sqrt(double{var[c]} + 1e-5);
    EXPECT_NEAR(scale[c], s, 1e-5) << c;
    EXPECT_NEAR(shift[c], b[c] - mean[c] * s, 1e-5) << c;
  }
}

// Calls publish_limits on hand-filled parameters, so combinations can be tried that no loadable
// file could carry, such as a block size of 0.
TEST(GraniteNarLoad, LimitsFollowTheWindowsAndPositions) {
  struct Case {
    std::int32_t block, downsample, positions;
    std::int64_t max_audio_ms;
    bool budget;
    double ms_per_embedding;
  };
  // A downsample rate of 0 counts 3 embeddings per window; 256 positions or fewer leave no audio.
  const Case cases[] = {
      {6, 2, 2048, 71640, true, 40.0}, {6, 0, 2048, 71640, true, 40.0},
      {6, 2, 256, 0, true, 40.0},      {6, 2, 0, 0, false, 0.0},
      {0, 2, 2048, 0, false, 0.0},     {15, 5, 4096, 384000, true, 100.0}};  // (3840 / 3) x 15 x 160 x 2000 / 16000
  for (const Case& c : cases) {
    transcribe::granite_nar::GraniteNarHParams h;
    h.prj_block_size = c.block;
    h.prj_downsample_rate = c.downsample;
    h.dec_max_position_embeddings = c.positions;
    h.fe_hop_length = 160;
    h.fe_sample_rate = 16000;
    h.dec_head_dim = 64;
    h.dec_n_kv_heads = 8;
    h.dec_n_layers = 40;
    transcribe::transcribe_capabilities caps;
    transcribe::granite_nar::publish_limits(h, caps);
    EXPECT_EQ(caps.max_audio_ms, c.max_audio_ms) << c.block << "/" << c.downsample << "/" << c.positions;
    EXPECT_EQ(caps.decoder_limit_flag_a, c.budget);
    EXPECT_DOUBLE_EQ(caps.ms_per_encoder_frame, c.ms_per_embedding);
    // The position fields are compared only where the flag says there is a budget.
    if (c.budget) {
      EXPECT_EQ(caps.max_decoder_positions, c.positions);
      EXPECT_EQ(caps.cache_elements_per_position, 64 * 8 * 40 * 2);
    }
  }
  // Huge file values saturate instead of wrapping.
  transcribe::granite_nar::GraniteNarHParams h;
  // One embedding per window here, so the product is near 2^31 cubed, about 2^93, before the
  // factor 2000, far past what 64 bits hold. The limit must stop at the largest value, not come
  // out small or negative.
  h.prj_block_size = 0x7FFFFFFF;
  h.prj_downsample_rate = 0x7FFFFFFF;
  h.dec_max_position_embeddings = 0x7FFFFFFF;
  h.fe_hop_length = 0x7FFFFFFF;
  h.fe_sample_rate = 1;
  transcribe::transcribe_capabilities caps;
  transcribe::granite_nar::publish_limits(h, caps);
  EXPECT_EQ(caps.max_audio_ms, std::numeric_limits<std::int64_t>::max());
}

// One refused file: a label for failure output, the change that spoils a valid set of keys, and
// text that the log must contain.
struct Refusal {
  const char* name;
  std::function<void(GgufKeys&)> edit;
  const char* message;  // a fragment of the logged line
};

TEST(GraniteNarLoad, RefusesKeysAndBrokenInvariantsWithStatusFour) {
  // Fixes the literal's type to unsigned 32-bit, the type the loader wants for counts. A plain int
  // would be refused for its type before its value was looked at, as the signed layer count row
  // shows.
  const auto u = [](std::uint32_t v) { return v; };
  // Each row spoils one rule and leaves the rest of the keys valid, so the message shows which
  // check fired. For example, a rate of 4 fails because 6 % 4 = 2, and 3 projector heads fail
  // because 16 % 3 = 1. A blank of 5 ends the shift that blank 0 gives, so the BPE classes no
  // longer fit the decoder vocabulary.
  const Refusal rows[] = {
      {"captured count", [&](GgufKeys& k) { k.set(kPrj + "num_encoder_layers", u(1)); },
       "granite_nar: prj_num_encoder_layers (1) != len(enc_layer_indices) (2)"},
      {"decoder and projector widths", [&](GgufKeys& k) { k.set(kPrj + "llm_dim", u(32)); },
       "granite_nar: dec_hidden (16) != prj_llm_dim (32)"},
      {"indices of strings", [&](GgufKeys& k) { k.set(kEnc + "layer_indices", std::string("1")); },
       "granite_nar: encoder.layer_indices wrong type"},
      {"characters of integers", [&](GgufKeys& k) { k.set("stt.granite_nar.ctc_chars", std::vector<std::int32_t>{1}); },
       "granite_nar: ctc_chars wrong type"},
      {"signed layer count", [&](GgufKeys& k) { k.set(kEnc + "n_layers", std::int32_t{3}); },
       "granite_nar: required KV \"stt.granite_nar.encoder.n_layers\" missing or wrong type"},
      {"missing key", [&](GgufKeys& k) { k.erase(kText + "rope_theta"); },
       "granite_nar: required KV \"stt.granite_nar.text.rope_theta\" missing or wrong type"},
      {"optional flag of another type", [&](GgufKeys& k) { k.set(kPrj + "attn_bias", u(1)); },
       "granite_nar: optional KV \"stt.granite_nar.projector.attn_bias\" has wrong type"},
      {"one encoder layer", [&](GgufKeys& k) { k.set(kEnc + "n_layers", u(1)); },
       "encoder.n_layers (1) must be at least 2"},
      {"no captured layer",
       [&](GgufKeys& k) {
         // Both keys change together: with the count left at 2, the file would also break the rule
         // that the count equals the number of indices.
         k.set(kEnc + "layer_indices", std::vector<std::int32_t>{});
         k.set(kPrj + "num_encoder_layers", u(0));
       },
       "encoder.layer_indices is empty"},
      {"input not two mel frames", [&](GgufKeys& k) { k.set(kEnc + "input_dim", u(24)); },
       "encoder.input_dim (24) != 2 * frontend.num_mels (8)"},
      {"captured width", [&](GgufKeys& k) { k.set(kPrj + "encoder_dim", u(8)); },
       "prj_encoder_dim (8) != enc_hidden (16)"},
      {"block past the positions", [&](GgufKeys& k) { k.set(kEnc + "context_size", u(7)); },
       "encoder.context_size (7) > encoder.max_pos_emb (6)"},
      {"context of zero", [&](GgufKeys& k) { k.set(kEnc + "context_size", u(0)); },
       "encoder.context_size (0) must be at least 1"},
      {"downsample of zero", [&](GgufKeys& k) { k.set(kPrj + "downsample_rate", u(0)); },
       "projector.downsample_rate (0) must be at least 1"},
      {"block of zero", [&](GgufKeys& k) { k.set(kPrj + "block_size", u(0)); }, "projector.block_size (0) must be"},
      {"heads of zero", [&](GgufKeys& k) { k.set(kPrj + "n_heads", u(0)); }, "projector.n_heads (0) must be"},
      {"block not whole queries", [&](GgufKeys& k) { k.set(kPrj + "downsample_rate", u(4)); },
       "projector.block_size (6) is not a multiple of downsample_rate (4)"},
      {"projector heads", [&](GgufKeys& k) { k.set(kPrj + "n_heads", u(3)); }, "prj_hidden (16) % n_heads (3) != 0"},
      {"decoder heads", [&](GgufKeys& k) { k.set(kText + "n_kv_heads", u(3)); },
       "text.n_heads (2) is not a multiple of n_kv_heads (3)"},
      {"sample rate of zero", [&](GgufKeys& k) { k.set("stt.frontend.sample_rate", u(0)); },
       "frontend.sample_rate (0) must be at least 1"},
      {"pooling window of zero", [&](GgufKeys& k) { k.set(kEnc + "bpe_pool_window", u(0)); },
       "encoder.bpe_pool_window (0) must be at least 1"},
      {"no BPE head", [&](GgufKeys& k) { k.set(kEnc + "bpe_output_dim", u(0)); },
       "a model without a BPE head cannot transcribe"},
      {"BPE classes past the vocabulary", [&](GgufKeys& k) { k.set(kEnc + "bpe_blank_id", u(5)); },
       "index past the decoder vocabulary"},
      {"vocabulary of zero", [&](GgufKeys& k) { k.set(kText + "vocab_size", u(0)); },
       "text.vocab_size (0) must be at least 1"},
  };
  // The tensors stay the same for all rows; only the keys written beside them differ.
  const TinyGraniteNar model = test_granite_nar::make_tiny_granite_nar(test_granite_nar::Geometry{});
  for (const Refusal& row : rows) {
    transcribe::testing::TempDir dir;
    // A new capture for each row, so a line logged by an earlier row cannot satisfy this one.
    transcribe::testing::LogCapture log;
    GgufKeys keys = test_granite_nar::granite_nar_gguf_keys(model);
    row.edit(keys);
    transcribe_status status = TRANSCRIBE_OK;
    ModelPtr loaded = load(dir, model, status, &keys);
    // Three things must agree on a refusal: the status, an empty model pointer, and the logged
    // reason.
    EXPECT_EQ(status, TRANSCRIBE_ERR_GGUF_LOAD) << row.name;
    EXPECT_FALSE(loaded) << row.name;
    EXPECT_GE(log.count_containing(row.message), 1) << row.name << ": " << log.joined();
  }
}

// The decoder's vocabulary size, the token list and the end id come from separate keys, so the
// loader has to compare them with each other.
TEST(GraniteNarLoad, TokenizerMustMatchTheDecoder) {
  transcribe::testing::TempDir dir;
  const TinyGraniteNar model = test_granite_nar::make_tiny_granite_nar(test_granite_nar::Geometry{});
  // The token count is also the first id past the end, since valid ids run from 0 to n - 1. It
  // therefore serves as the bad end id, and n + 1 as the wrong vocabulary size.
  const auto n = static_cast<std::uint32_t>(model.tokenizer.tokens.size());
  const std::function<void(GgufKeys&)> edits[] = {
      [&](GgufKeys& k) { k.set(kText + "vocab_size", n + 1); },
      [&](GgufKeys& k) { k.erase("tokenizer.ggml.eos_token_id"); },
      [&](GgufKeys& k) { k.set("tokenizer.ggml.eos_token_id", n); },
  };
  // Same order as the edits above; the loop pairs the two arrays by index.
  const char* messages[] = {"granite_nar: tokenizer vocab (", "granite_nar: tokenizer has no eos_token_id",
                            "outside the vocabulary"};
  for (std::size_t i = 0; i < std::size(edits); ++i) {
    transcribe::testing::LogCapture log;
    GgufKeys keys = test_granite_nar::granite_nar_gguf_keys(model);
    edits[i](keys);
    transcribe_status status = TRANSCRIBE_OK;
    EXPECT_FALSE(load(dir, model, status, &keys)) << i;
    EXPECT_EQ(status, TRANSCRIBE_ERR_GGUF_LOAD) << i;
    EXPECT_GE(log.count_containing(messages[i]), 1) << log.joined();
  }
}

// Two groups of keys may be missing: those erased in the first block fall back to fixed values,
// and the capture indices fall back to the last layer.
TEST(GraniteNarLoad, DefaultsOfTheOptionalKeys) {
  const TinyGraniteNar model = test_granite_nar::make_tiny_granite_nar(test_granite_nar::Geometry{});
  {
    // Without a blank id the required-key line is logged once and blank 0 is used.
    transcribe::testing::TempDir dir;
    transcribe::testing::LogCapture log;
    // The variant name passed here must come back unchanged, unlike the default one seen in the
    // first test.
    GgufKeys keys = test_granite_nar::granite_nar_gguf_keys(model, "own-variant");
    // Three erased keys: the blank id falls back to 0 with a log line, the character list to
    // empty, and the padding mode to "reflect".
    keys.erase(kEnc + "bpe_blank_id").erase("stt.granite_nar.ctc_chars").erase("stt.frontend.pad_mode");
    ModelPtr loaded = load_ok(dir, model, &keys);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(log.count_containing("\"stt.granite_nar.encoder.bpe_blank_id\" missing or wrong type"), 1);
    EXPECT_EQ(as_nar(loaded.get()).hparams.enc_bpe_blank_id, 0);
    EXPECT_TRUE(as_nar(loaded.get()).hparams.ctc_chars.empty());
    EXPECT_EQ(as_nar(loaded.get()).hparams.fe_pad_mode, "reflect");
    EXPECT_EQ(loaded->variant, "own-variant");
  }
  {
    // Without capture indices the projector sees the last layer, which needs one captured layer.
    test_granite_nar::Geometry g;
    // The fallback list has one entry, so the model is built with one capture; otherwise the
    // projector's layer count would not match the list.
    g.layer_indices = {-1};
    const TinyGraniteNar one = test_granite_nar::make_tiny_granite_nar(g);
    GgufKeys keys = test_granite_nar::granite_nar_gguf_keys(one);
    keys.erase(kEnc + "layer_indices");
    transcribe::testing::TempDir dir;
    ModelPtr loaded = load_ok(dir, one, &keys);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(as_nar(loaded.get()).hparams.enc_layer_indices, (std::vector<std::int32_t>{-1}));
  }
}

// The first loop removes one tensor at a time while the keys stay whole; the second keeps all
// tensors and changes the storage type of one.
TEST(GraniteNarLoad, TensorsAreCheckedByNameTypeAndShape) {
  // Names from the encoder, the projector and the decoder, including a batch norm statistic that
  // is needed only for folding.
  const char* missing[] = {"enc.blocks.2.attn_kv.weight", "enc.blocks.0.conv_bn.running_var", "enc.ctc_bpe.bias",
                           "prj.layer_norms.1.bias",      "prj.blocks.0.ffn_fc2.bias",        "dec.output_norm.weight"};
  for (const char* name : missing) {
    transcribe::testing::TempDir dir;
    TinyGraniteNar model = test_granite_nar::make_tiny_granite_nar(test_granite_nar::Geometry{});
    // Stops the test if the name is not in the model, since the load would then succeed for the
    // wrong reason.
    ASSERT_TRUE(model.remove(name));
    transcribe::testing::LogCapture log;
    transcribe_status status = TRANSCRIBE_OK;
    EXPECT_FALSE(load(dir, model, status)) << name;
    EXPECT_EQ(status, TRANSCRIBE_ERR_GGUF_LOAD) << name;
    EXPECT_TRUE(log.has(3, std::string("granite_nar: missing tensor \"") + name + "\"")) << log.joined();
  }
  struct Retype {
    const char* name;
    ggml_type type;
    bool accepted;
  };
  // Which types pass depends on the tensor's use: the token table, the query, the window positions
  // and the depthwise kernel may be half precision, an integer token table is refused, and a bias
  // must not be F16. Q8_0 is refused for the query and the depthwise kernel.
  const Retype retypes[] = {{"dec.token_embd.weight", GGML_TYPE_F16, true},
                            {"dec.token_embd.weight", GGML_TYPE_I32, false},
                            {"prj.query", GGML_TYPE_F16, true},
                            {"prj.window_positions", GGML_TYPE_BF16, true},
                            {"enc.blocks.0.conv_depthwise.weight", GGML_TYPE_F16, true},
                            {"enc.blocks.0.conv_depthwise.weight", GGML_TYPE_Q8_0, false},
                            {"prj.query", GGML_TYPE_Q8_0, false},
                            {"enc.blocks.1.norm_post.bias", GGML_TYPE_F16, false}};
  for (const Retype& r : retypes) {
    transcribe::testing::TempDir dir;
    TinyGraniteNar model = test_granite_nar::make_tiny_granite_nar(test_granite_nar::Geometry{});
    test_granite_nar::Tensor* t = model.find(r.name);
    ASSERT_NE(t, nullptr);
    // Q8_0 needs whole blocks of 32 in a row: widen the row where it is too short.
    std::vector<std::int64_t> ne = t->ne;
    std::vector<float> values = t->values;
    if (r.type == GGML_TYPE_Q8_0 && ne[0] % 32 != 0) {
      // The number of rows is kept and only their length changes: 3 rows of 16 would become 3 rows
      // of 32. The fill value 0.5 does not matter, as nothing is run.
      const std::int64_t rows = static_cast<std::int64_t>(values.size()) / ne[0];
      ne[0] = 32;
      values.assign(static_cast<std::size_t>(32 * rows), 0.5f);
    }
    test_whisper::set_tensor(*t, r.type, ne, values);
    transcribe::testing::LogCapture log;
    transcribe_status status = TRANSCRIBE_OK;
    ModelPtr loaded = load(dir, model, status);
    // Only accepted or not accepted is compared, so any failing status counts as a refusal.
    EXPECT_EQ(status == TRANSCRIBE_OK, r.accepted) << r.name << " " << ggml_type_name(r.type) << log.joined();
  }
}

TEST(GraniteNarLoad, DamagedFilesNeverCrashTheLoader) {
  transcribe::testing::TempDir dir;
  const TinyGraniteNar model = test_granite_nar::make_tiny_granite_nar(test_granite_nar::Geometry{});
  const std::string path = dir.file("good.gguf");
  // The undamaged file must exist first, because the damaged copies are made from it in the same
  // folder.
  ASSERT_TRUE(test_granite_nar::write_granite_nar(path, model));
  transcribe::testing::LogCapture log;
  transcribe::testing::expect_damaged_copies_never_crash_the_loader(path, dir);
}

TEST(GraniteNarLoad, ExtremeIntegerKeysAreRefusedOrRunSafely) {
  const TinyGraniteNar model = test_granite_nar::make_tiny_granite_nar(test_granite_nar::Geometry{});
  transcribe::testing::LogCapture log;
  // The writer passed in swaps the keys but keeps the tensors, so an extreme value meets weights
  // of ordinary size. It holds the model by reference, and so must not be called after this test
  // ends. The audio is half a second, 8000 samples.
  transcribe::testing::expect_extreme_integer_keys_refused_or_run_safely(
      test_granite_nar::granite_nar_gguf_keys(model),
      [&](const std::string& path, const GgufKeys& keys) {
        return test_granite_nar::write_granite_nar(path, model, keys);
      },
      test_audio(kSecond / 2));
}

// A context too small for any run would load and then fail every run with "input too long".
TEST(GraniteNarLoad, ContextTooSmallForAnyRunIsRefusedAtLoad) {
  // The least that can run: an audio position and a text one.
  const TinyGraniteNar model = test_granite_nar::make_tiny_granite_nar(test_granite_nar::Geometry{});
  // The writer changes the metadata alone; the limit under test is the decoder's position count,
  // and 2 is the smallest value that must get past the check.
  transcribe::testing::expect_key_refused_below(
      test_granite_nar::granite_nar_gguf_keys(model),
      [&](const std::string& path, const GgufKeys& keys) {
        return test_granite_nar::write_granite_nar(path, model, keys);
      },
      "stt.granite_nar.text.max_position_embeddings", 2);
}

// Front-end settings with which no run could compute features are refused at load, naming the
// setting, instead of failing every run.
TEST(GraniteNarLoad, UnrunnableFrontEndSettingsAreRefusedAtLoad) {
  const TinyGraniteNar model = test_granite_nar::make_tiny_granite_nar(test_granite_nar::Geometry{});
  // A copy of the shared list, so adding the frequency limits here does not change what the tests
  // of other families see.
  std::vector<transcribe::testing::FrontendCase> cases = transcribe::testing::kUnrunnableFrontendSettings;
  cases.insert(cases.end(), transcribe::testing::kUnrunnableFrequencyLimits.begin(),
               transcribe::testing::kUnrunnableFrequencyLimits.end());
  transcribe::testing::expect_frontend_settings_refused(
      test_granite_nar::granite_nar_gguf_keys(model),
      [&](const std::string& path, const GgufKeys& keys) {
        return test_granite_nar::write_granite_nar(path, model, keys);
      },
      cases);
}

// A token id the family reads that lies outside the vocabulary is refused at load.
TEST(GraniteNarLoad, TokenIdsOutsideTheVocabularyAreRefusedAtLoad) {
  const TinyGraniteNar model = test_granite_nar::make_tiny_granite_nar(test_granite_nar::Geometry{});
  // The text ids of the keys are not used: the tokenizer's end id stands in for them.
  transcribe::testing::expect_special_ids_checked(
      test_granite_nar::granite_nar_gguf_keys(model),
      [&](const std::string& path, const GgufKeys& keys) {
        return test_granite_nar::write_granite_nar(path, model, keys);
      },
      {"stt.granite_nar.text.bos_id", "stt.granite_nar.text.eos_id", "stt.granite_nar.text.pad_id"});
}

}  // namespace
}  // namespace granite_nar_test
