// Loading medasr files: every key and tensor check refuses a bad file with its message and status
// 4, an accepted file loads with its capabilities, folded batch norm and front end, loads on two
// threads at once do not disturb each other, and no damaged file crashes the loader.
#include "speech-engine/families/medasr/tests/medasr_fixture.h"

#include "speech-engine/families/medasr/medasr_hparams.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <thread>

namespace medasr_test {
namespace {

using test_medasr::Geometry;
using test_medasr::GgufKeys;
using test_medasr::make_tiny_medasr;
using test_medasr::TinyMedAsr;
using transcribe::testing::LogCapture;
using transcribe::testing::TempDir;

// One way to spoil the metadata. The mutation is applied to a complete set of valid keys, so the
// expected message can only come from that one change.
struct KeyCase {
  const char* name;
  std::function<void(GgufKeys&)> mutate;
  const char* message;
};

// Besides the status and the message, each case checks that no model is handed out after a failed
// load.
TEST(MedAsrLoad, BadKeysAreRefusedWithTheirMessage) {
  // A key of the wrong type is reported like a missing one: a signed width, or an integer where a
  // float belongs, is refused and not converted. Keys described as read-only are required all the
  // same.
  const KeyCase cases[] = {
      {"missing layer count", [](GgufKeys& k) { k.erase("stt.medasr.encoder.n_layers"); },
       "medasr: required KV \"stt.medasr.encoder.n_layers\" missing or wrong type"},
      {"signed width", [](GgufKeys& k) { k.set("stt.medasr.encoder.hidden", std::int32_t{16}); },
       "medasr: required KV \"stt.medasr.encoder.hidden\" missing or wrong type"},
      {"read-only activation missing", [](GgufKeys& k) { k.erase("stt.medasr.encoder.hidden_act"); },
       "medasr: required KV \"stt.medasr.encoder.hidden_act\" missing or wrong type"},
      {"read-only momentum missing", [](GgufKeys& k) { k.erase("stt.medasr.encoder.batch_norm_momentum"); },
       "medasr: required KV \"stt.medasr.encoder.batch_norm_momentum\" missing or wrong type"},
      {"residual weight as integer", [](GgufKeys& k) { k.set("stt.medasr.encoder.ff_residual_w1", std::uint32_t{1}); },
       "medasr: required KV \"stt.medasr.encoder.ff_residual_w1\" missing or wrong type"},
      {"1024 wide with 12 heads",
       [](GgufKeys& k) {
         // 1024 = 12 * 85 + 4, so the width cannot be split evenly over the heads. Zero heads, in
         // the next case, gets the same message.
         k.set("stt.medasr.encoder.hidden", std::uint32_t{1024}).set("stt.medasr.encoder.n_heads", std::uint32_t{12});
       },
       "medasr: invariant hidden % n_heads != 0 (hidden=1024, n_heads=12)"},
      {"no heads", [](GgufKeys& k) { k.set("stt.medasr.encoder.n_heads", std::uint32_t{0}); },
       "medasr: invariant hidden % n_heads != 0 (hidden=16, n_heads=0)"},
      {"three subsampling layers", [](GgufKeys& k) { k.set("stt.medasr.encoder.sub_n_layers", std::uint32_t{3}); },
       "medasr: unsupported subsampling shape (n_layers=3, stride=2) — only 2 stride-2 convs implemented"},
      {"stride four", [](GgufKeys& k) { k.set("stt.medasr.encoder.sub_stride", std::uint32_t{4}); },
       "medasr: unsupported subsampling shape (n_layers=2, stride=4) — only 2 stride-2 convs implemented"},
      {"yarn rotary", [](GgufKeys& k) { k.set("stt.medasr.encoder.rope_type", std::string("yarn")); },
       "medasr: unsupported rope_type=yarn (expected default)"},
      {"missing blank", [](GgufKeys& k) { k.erase("stt.medasr.ctc.blank_id"); },
       "medasr: required KV \"stt.medasr.ctc.blank_id\" missing or wrong type"},
      {"missing pad mode", [](GgufKeys& k) { k.erase("stt.frontend.pad_mode"); },
       "medasr: required KV \"stt.frontend.pad_mode\" missing or wrong type"},
      {"upper edge as integer", [](GgufKeys& k) { k.set("stt.frontend.mel_upper_hz", std::uint32_t{8000}); },
       "medasr: required KV \"stt.frontend.mel_upper_hz\" missing or wrong type"},
      {"front end narrower than the first layer", [](GgufKeys& k) { k.set("stt.frontend.num_mels", std::uint32_t{8}); },
       "medasr: frontend.num_mels (8) != encoder.num_mel_bins (16)"},
  };
  const TinyMedAsr model = make_tiny_medasr(Geometry{});
  for (const KeyCase& c : cases) {
    // Built anew for each case so that the changes do not add up.
    GgufKeys keys = test_medasr::medasr_gguf_keys(model);
    c.mutate(keys);
    TempDir dir;
    // Has to exist before the load, as the messages are written during it.
    LogCapture log;
    transcribe_status status = TRANSCRIBE_OK;
    ModelPtr loaded = load(dir, model, status, &keys);
    EXPECT_EQ(status, TRANSCRIBE_ERR_GGUF_LOAD) << c.name;
    EXPECT_EQ(loaded, nullptr) << c.name;
    EXPECT_TRUE(log.has(3, c.message)) << c.name << "\n" << log.joined();
  }
}

TEST(MedAsrLoad, RangeAndRotaryChecksComeBeforeTheHeadKeys) {
  // The subsampling refusal wins although the head's keys are missing too: they are read later.
  const TinyMedAsr model = make_tiny_medasr(Geometry{});
  // Two faults in one file show the order of the checks: whichever is read first is the one
  // reported.
  GgufKeys keys = test_medasr::medasr_gguf_keys(model);
  keys.set("stt.medasr.encoder.sub_stride", std::uint32_t{3}).erase("stt.medasr.ctc.vocab_size");
  TempDir dir;
  LogCapture log;
  transcribe_status status = TRANSCRIBE_OK;
  ModelPtr loaded = load(dir, model, status, &keys);
  EXPECT_EQ(status, TRANSCRIBE_ERR_GGUF_LOAD);
  EXPECT_EQ(log.count_containing("unsupported subsampling shape"), 1) << log.joined();
  // No mention of the missing key proves that loading stopped at the subsampling check and did not
  // go on collecting errors.
  EXPECT_EQ(log.count_containing("stt.medasr.ctc.vocab_size"), 0) << log.joined();
}

// The counterpart of KeyCase for tensors: the mutation changes the model itself, and load then
// writes it with the model's own keys.
struct TensorCase {
  const char* name;
  std::function<void(TinyMedAsr&)> mutate;
  const char* message;
};

TEST(MedAsrLoad, BadTensorsAreRefusedWithTheLookupMessage) {
  // Covers a missing tensor, a wrong dimension, a wrong element type and a surplus dimension, for
  // the front end, the blocks, the subsampling and the head.
  const TensorCase cases[] = {
      {"missing window", [](TinyMedAsr& m) { m.remove("frontend.window"); },
       "medasr: missing tensor \"frontend.window\""},
      {"filterbank laid the other way",
       [](TinyMedAsr& m) {
         // Both orders hold 16 * 257 = 4112 values, so the size alone would not reveal the
         // mistake; the check goes by dimension and names the first that differs.
         reshape(m, "frontend.mel_filterbank", {257, 16});
       },
       "medasr: tensor \"frontend.mel_filterbank\" shape mismatch: expected ne[0]=16, got 257"},
      {"running variance of block 1 missing", [](TinyMedAsr& m) { m.remove("enc.blocks.1.conv_bn.running_var"); },
       "medasr: missing tensor \"enc.blocks.1.conv_bn.running_var\""},
      {"q8_0 depthwise kernel",
       [](TinyMedAsr& m) {
         // Q8_0 stores blocks of 32 values, so the rows are made 32 long before the type is
         // changed. The refusal expected here is the one for the type.
         reshape(m, "enc.blocks.0.conv_depthwise.weight", {32, 1, 16});
         retype(m, "enc.blocks.0.conv_depthwise.weight", GGML_TYPE_Q8_0);
       },
       "medasr: tensor \"enc.blocks.0.conv_depthwise.weight\" type mismatch: expected one of {f32,f16}, got q8_0"},
      {"half-precision norm", [](TinyMedAsr& m) { retype(m, "enc.blocks.0.norm_post.weight", GGML_TYPE_F16); },
       "medasr: tensor \"enc.blocks.0.norm_post.weight\" type mismatch: expected one of {f32}, got f16"},
      {"second convolution too wide",
       [](TinyMedAsr& m) {
         // The first two dimensions are right, so the check has to reach ne[2] to find 16 where
         // the 12 subsampling channels belong.
         reshape(m, "enc.subsampling.conv_1.weight", {3, 16, 16});
       },
       "medasr: tensor \"enc.subsampling.conv_1.weight\" shape mismatch: expected ne[2]=12, got 16"},
      {"head with an extra dimension",
       [](TinyMedAsr& m) {
         // ne[0] is the expected 13; only the second dimension is surplus, and reshape fills its
         // values with zeros.
         reshape(m, "ctc.proj.bias", {13, 2});
       },
       "medasr: tensor \"ctc.proj.bias\" has unexpected non-1 ne[1]=2 (rank too high)"},
      {"missing output norm", [](TinyMedAsr& m) { m.remove("enc.out_norm.weight"); },
       "medasr: missing tensor \"enc.out_norm.weight\""},
  };
  for (const TensorCase& c : cases) {
    // Made inside the loop because the mutation changes it.
    TinyMedAsr model = make_tiny_medasr(Geometry{});
    c.mutate(model);
    TempDir dir;
    LogCapture log;
    transcribe_status status = TRANSCRIBE_OK;
    ModelPtr loaded = load(dir, model, status);
    EXPECT_EQ(status, TRANSCRIBE_ERR_GGUF_LOAD) << c.name;
    EXPECT_EQ(loaded, nullptr) << c.name;
    EXPECT_TRUE(log.has(3, c.message)) << c.name << "\n" << log.joined();
    EXPECT_EQ(log.count_containing("fuse_batch_norm"), 0) << c.name << ": the lookup fails before the fusion";
  }
}

// Recomputes scale and shift in double from the values the file was written with and compares them
// for each channel of each block. The load test and the two-thread test both use it.
void expect_folded(const TinyMedAsr& model, const transcribe::medasr::MedAsrModel& m) {
  // Guards the indexing below: with a wrong number of blocks the helper returns here.
  ASSERT_EQ(m.tensors.bn_scale.size(), static_cast<std::size_t>(model.geometry.n_layers));
  for (int l = 0; l < model.geometry.n_layers; ++l) {
    const std::string p = "enc.blocks." + std::to_string(l) + ".conv_bn.";
    const auto& w = model.at(p + "weight").values;
    const auto& b = model.at(p + "bias").values;
    const auto& mean = model.at(p + "running_mean").values;
    const auto& var = model.at(p + "running_var").values;
    for (std::size_t c = 0; c < w.size(); ++c) {
      const double scale = w[c] / std::sqrt(static_cast<double>(var[c]) + 1e-5);
      const double shift = b[c] - mean[c] * scale;
      // The tolerance grows with the value: about 1e-6 near zero and about 3e-4 for a scale of
      // 316, which leaves room for the rounding to float.
      EXPECT_NEAR(m.tensors.bn_scale[static_cast<std::size_t>(l)][c], scale, 1e-6 * (1.0 + std::fabs(scale)))
          << l << "," << c;
      EXPECT_NEAR(m.tensors.bn_shift[static_cast<std::size_t>(l)][c], shift, 1e-6 * (1.0 + std::fabs(shift)))
          << l << "," << c;
    }
  }
}

// Changes the tensors and keys first, then writes and loads once; what follows reads the one
// loaded model.
TEST(MedAsrLoad, AcceptedFileLoadsWithCapabilitiesFoldedBatchNormAndTheFileFrontEnd) {
  TinyMedAsr model = make_tiny_medasr(Geometry{});
  // A zero variance and unit weight: scale 1 / sqrt(1e-5); the epsilon is fixed, not the file's.
  test_whisper::Tensor* var = model.find("enc.blocks.0.conv_bn.running_var");
  std::vector<float> values = var->values;
  values[0] = 0.0f;
  // Changes the in-memory model before it is written, so the loader and expect_folded start from
  // the same values.
  test_whisper::set_tensor(*var, GGML_TYPE_F32, var->ne, values);
  test_whisper::Tensor* weight = model.find("enc.blocks.0.conv_bn.weight");
  values = weight->values;
  values[0] = 1.0f;
  test_whisper::set_tensor(*weight, GGML_TYPE_F32, weight->ne, values);
  GgufKeys keys = test_medasr::medasr_gguf_keys(model, "");
  // Sets the position limit from which the longest audio follows: 5000 frames of 40 ms are 200000
  // ms.
  keys.set("stt.medasr.encoder.max_pos_emb", std::uint32_t{5000});
  TempDir dir;
  transcribe_status status = TRANSCRIBE_OK;
  ModelPtr loaded = load(dir, model, status, &keys);
  // Stops here on failure, as the cast on the next line dereferences the model.
  ASSERT_EQ(status, TRANSCRIBE_OK);
  const auto& m = as_medasr(loaded.get());
  EXPECT_EQ(std::string(transcribe_model_architecture(loaded.get())), "medasr");
  EXPECT_EQ(m.variant, "medasr");
  EXPECT_EQ(m.capabilities.sample_rate, 16000);
  EXPECT_EQ(m.capabilities.timestamps, TRANSCRIBE_TIMESTAMPS_TOKEN);
  EXPECT_FALSE(m.capabilities.translate);
  EXPECT_FALSE(m.capabilities.lang_detect);
  EXPECT_FALSE(m.capabilities.streaming);
  EXPECT_EQ(m.capabilities.features & 0x8u, 0x8u);
  EXPECT_EQ(m.capabilities.max_audio_ms, 200000) << "40 ms per frame over 5000 positions";
  EXPECT_EQ(m.hparams.hidden_act, "silu");
  EXPECT_FLOAT_EQ(m.hparams.layer_norm_eps, 1e-6f);
  // 1 / sqrt(1e-5) is 316.2278. Using the layer norm's 1e-6 by mistake would give 1000, so this
  // one channel tells the two apart.
  EXPECT_NEAR(m.tensors.bn_scale[0][0], 316.2278, 1e-3);
  expect_folded(model, m);
  EXPECT_GT(m.load_time_us, 0);

  // The front end is optional in the model type, so its presence is asserted before it is
  // dereferenced.
  ASSERT_TRUE(m.frontend.has_value());
  const transcribe::MelFrontendConfig& fe = m.frontend->config();
  EXPECT_EQ(fe.pad_mode, "none");
  EXPECT_EQ(fe.normalize, "none");
  EXPECT_EQ(fe.pre_emphasis, 0.0f);
  EXPECT_FLOAT_EQ(fe.log_clamp_min, 1e-5f);
  EXPECT_FLOAT_EQ(fe.f_min, 125.0f);
  EXPECT_FLOAT_EQ(fe.f_max, 7600.0f);
  // Exact comparison: the window has to be the file's own samples and not one computed anew.
  EXPECT_EQ(fe.window_samples, model.at("frontend.window").values);
  // The file's [num_mels, n_freq] filterbank becomes num_mels rows of n_freq weights.
  const auto& bank = model.at("frontend.mel_filterbank").values;
  const std::size_t mels = 16, n_freq = 257;
  ASSERT_EQ(m.frontend->filterbank().size(), mels * n_freq);
  // The two corners, (0, 0) and (15, 256), have the same index in both layouts, 0 and 4111. The
  // middle point tells them apart: row 3, bin 100 is 3 * 257 + 100 = 871 in the front end but 100
  // * 16 + 3 = 1603 in the file.
  for (const auto& [mel, f] : {std::pair<std::size_t, std::size_t>{0, 0}, {3, 100}, {15, 256}}) {
    EXPECT_EQ(m.frontend->filterbank()[mel * n_freq + f], bank[f * mels + mel]) << mel << "," << f;
  }
}

// Frame length is hop * 1000 / rate times the subsampling factor: 160 * 1000 / 16000 is 10 ms, and
// a factor of 4 makes it 40.
TEST(MedAsrLoad, MillisecondsPerEncoderFrame) {
  struct Case {
    const char* name;
    std::int32_t hop, rate, stride, layers;
    std::int64_t expected;
  };
  // A stride or layer count of zero falls back to a factor of 4, while a hop or rate of zero gives
  // 0, so a missing rate does not cause a division by zero. A hop of 100 gives 6.25 ms times 4,
  // that is 25: rounding before the multiplication would return 24.
  const Case cases[] = {
      {"standard hop", 160, 16000, 2, 2, 40},
      {"longer hop", 320, 16000, 2, 2, 80},
      {"no stride counts as four", 160, 16000, 0, 2, 40},
      {"no layers counts as four", 160, 16000, 2, 0, 40},
      {"no hop", 0, 16000, 2, 2, 0},
      {"no rate", 160, 0, 2, 2, 0},
      {"whole milliseconds", 100, 16000, 2, 2, 25},
  };
  for (const Case& c : cases) {
    transcribe::medasr::MedAsrHParams h;
    h.hop_length = c.hop;
    h.sample_rate = c.rate;
    h.sub_stride = c.stride;
    h.sub_n_layers = c.layers;
    EXPECT_EQ(transcribe::medasr::ms_per_encoder_frame(h), c.expected) << c.name;
  }
}

// Calls the fusion directly with hand-made inputs, which reaches refusals that the tensor lookup
// would otherwise come ahead of.
TEST(MedAsrLoad, FusionRefusesACatalogueThatDoesNotFitTheBlocks) {
  transcribe::medasr::MedAsrHParams h;
  h.n_layers = 2;
  h.hidden = 16;
  transcribe::medasr::MedAsrTensors t;
  // One entry for two layers, so the sizes disagree before any tensor is looked at.
  transcribe::medasr::BatchNormCatalogue catalogue(1);
  LogCapture log;
  EXPECT_EQ(transcribe::medasr::fuse_batch_norm(h, t, catalogue), TRANSCRIBE_ERR_GGUF_LOAD);
  EXPECT_TRUE(log.has(3, "medasr fuse_batch_norm: raw BN catalog size 1 != n_layers 2")) << log.joined();
  // Now the count fits, but the entries are empty, so the refusal moves on to the first layer's
  // missing tensors.
  catalogue.resize(2);
  EXPECT_EQ(transcribe::medasr::fuse_batch_norm(h, t, catalogue), TRANSCRIBE_ERR_GGUF_LOAD);
  EXPECT_TRUE(log.has(3, "medasr fuse_batch_norm: missing raw BN tensor at layer 0")) << log.joined();
  // The catalogue still has two entries, yet the status is the one for an invalid argument and not
  // for a bad file: the layer count is checked ahead of the size comparison.
  h.n_layers = 0;
  EXPECT_EQ(transcribe::medasr::fuse_batch_norm(h, t, catalogue), TRANSCRIBE_ERR_INVALID_ARGUMENT);
}

// Without blocks there are no block tensors to be missing, so the lookup passes. The status shows
// where the load stopped: the fusion reports an invalid argument, while the key and tensor checks
// report a load error.
TEST(MedAsrLoad, AFileWithoutBlocksFailsInTheFusion) {
  Geometry g;
  g.n_layers = 0;
  TempDir dir;
  transcribe_status status = TRANSCRIBE_OK;
  ModelPtr loaded = load(dir, make_tiny_medasr(g), status);
  EXPECT_EQ(status, TRANSCRIBE_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(loaded, nullptr);
}

// Different depths and seeds make any mixing visible: a catalogue shared between the loads would
// give a wrong block count or wrong values in expect_folded.
TEST(MedAsrLoad, TwoModelsLoadAtOnceOnTwoThreads) {
  // Each load keeps its own batch-norm catalogue, so neither sees the other's blocks.
  Geometry deep;
  deep.n_layers = 3;
  deep.seed = 11;
  Geometry shallow;
  shallow.n_layers = 1;
  shallow.seed = 12;
  const TinyMedAsr models[2] = {make_tiny_medasr(deep), make_tiny_medasr(shallow)};
  TempDir dir;
  const std::string paths[2] = {dir.file("deep.gguf"), dir.file("shallow.gguf")};
  // Both files are written before any thread starts; the threads only read them.
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(test_medasr::write_medasr(paths[i], models[i]));
  // Repeated because an interleaving that causes trouble may not occur in a single round.
  for (int round = 0; round < 5; ++round) {
    transcribe_model* loaded[2] = {nullptr, nullptr};
    // Starts as a failure, so a status that was never written cannot pass for success.
    transcribe_status statuses[2] = {TRANSCRIBE_ERR_INVALID_ARGUMENT, TRANSCRIBE_ERR_INVALID_ARGUMENT};
    std::thread threads[2];
    for (int i = 0; i < 2; ++i) {
      // The index is captured by value because the loop goes on changing it. Everything else is
      // captured by reference and outlives the threads; each thread writes only its own array
      // elements, so no lock is needed.
      threads[i] =
          std::thread([&, i] { statuses[i] = transcribe_model_load_file(paths[i].c_str(), nullptr, &loaded[i]); });
    }
    // Both threads must have finished before their results may be read.
    for (std::thread& t : threads) t.join();
    for (int i = 0; i < 2; ++i) {
      // Takes ownership ahead of the check, so this model is freed even if the assertion leaves
      // the test.
      ModelPtr owned(loaded[i]);
      ASSERT_EQ(statuses[i], TRANSCRIBE_OK) << round << "," << i;
      expect_folded(models[i], as_medasr(owned.get()));
    }
  }
}

// Only the sound file is made here; the shared helper gets its path and the folder for the damaged
// copies.
TEST(MedAsrLoad, DamagedFilesNeverCrashTheLoader) {
  TempDir dir;
  const std::string path = dir.file("good.gguf");
  ASSERT_TRUE(test_medasr::write_medasr(path, make_tiny_medasr(Geometry{})));
  transcribe::testing::expect_damaged_copies_never_crash_the_loader(path, dir);
}

// The tensors stay the same throughout; the callback writes the model again with whatever keys the
// helper passes. Short audio of 4000 samples is supplied for the files that do load.
TEST(MedAsrLoad, ExtremeIntegerKeysAreRefusedOrRunSafely) {
  const TinyMedAsr model = make_tiny_medasr(Geometry{});
  transcribe::testing::expect_extreme_integer_keys_refused_or_run_safely(
      test_medasr::medasr_gguf_keys(model),
      [&model](const std::string& path, const GgufKeys& keys) { return test_medasr::write_medasr(path, model, keys); },
      test_audio(4000));
}

// Front-end settings with which no run could compute features are refused at load, naming the
// setting, instead of failing every run.
TEST(MedAsrLoad, UnrunnableFrontEndSettingsAreRefusedAtLoad) {
  const TinyMedAsr model = make_tiny_medasr(Geometry{});
  // A copy, so adding the frequency limits leaves the shared list as other tests see it.
  std::vector<transcribe::testing::FrontendCase> cases = transcribe::testing::kUnrunnableFrontendSettings;
  cases.insert(cases.end(), transcribe::testing::kUnrunnableFrequencyLimits.begin(),
               transcribe::testing::kUnrunnableFrequencyLimits.end());
  transcribe::testing::expect_frontend_settings_refused(
      test_medasr::medasr_gguf_keys(model),
      [&model](const std::string& path, const GgufKeys& keys) { return test_medasr::write_medasr(path, model, keys); },
      cases);
}

// A token id the family reads that lies outside the vocabulary is refused at load.
TEST(MedAsrLoad, TokenIdsOutsideTheVocabularyAreRefusedAtLoad) {
  // The helper decides which ids to change; the callback supplies this family's way of writing a
  // file.
  const TinyMedAsr model = make_tiny_medasr(Geometry{});
  transcribe::testing::expect_special_ids_checked(
      test_medasr::medasr_gguf_keys(model),
      [&model](const std::string& path, const GgufKeys& keys) { return test_medasr::write_medasr(path, model, keys); });
}

}  // namespace
}  // namespace medasr_test
