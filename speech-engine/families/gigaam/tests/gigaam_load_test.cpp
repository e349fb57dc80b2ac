// Loading gigaam files: every key and tensor check refuses a bad file with its message and status
// 4, the accepted variations load with their defaults, and no damaged file crashes the loader.
#include "speech-engine/families/gigaam/tests/gigaam_fixture.h"

#include <gtest/gtest.h>

#include <functional>

namespace gigaam_test {
namespace {

using test_gigaam::Geometry;
using test_gigaam::GgufKeys;
using test_gigaam::make_tiny_gigaam;
using test_gigaam::TinyGigaam;
using transcribe::testing::LogCapture;
using transcribe::testing::TempDir;

// mutate edits the keys of a valid model, so a case differs from a loadable file by its own change
// alone. head picks which of the two base models is used.
struct KeyCase {
  const char* name;
  std::function<void(GgufKeys&)> mutate;
  const char* message;
  std::string head = "rnnt";
};

TEST(GigaamLoad, BadKeysAreRefusedWithTheirMessage) {
  // Key types are matched exactly: a signed 2 is refused where an unsigned 2 loads. Zero heads
  // must give the same message as an uneven split, so the loader has to handle zero before it
  // takes the remainder.
  const KeyCase cases[] = {
      {"missing layer count", [](GgufKeys& k) { k.erase("stt.gigaam.encoder.n_layers"); },
       "gigaam: required KV \"stt.gigaam.encoder.n_layers\" missing or wrong type"},
      {"signed layer count", [](GgufKeys& k) { k.set("stt.gigaam.encoder.n_layers", std::int32_t{2}); },
       "gigaam: required KV \"stt.gigaam.encoder.n_layers\" missing or wrong type"},
      {"head kind in capitals", [](GgufKeys& k) { k.set("stt.gigaam.head_kind", std::string("RNNT")); },
       "gigaam: unsupported stt.gigaam.head_kind=RNNT"},
      {"width not divisible", [](GgufKeys& k) { k.set("stt.gigaam.encoder.n_heads", std::uint32_t{3}); },
       "gigaam: invariant d_model % n_heads != 0 (d_model=16, n_heads=3)"},
      {"no heads", [](GgufKeys& k) { k.set("stt.gigaam.encoder.n_heads", std::uint32_t{0}); },
       "gigaam: invariant d_model % n_heads != 0 (d_model=16, n_heads=0)"},
      {"770 wide with 16 heads",
       [](GgufKeys& k) {
         // 770 = 48 x 16 + 2, so the remainder is 2. The tensors are still 16 wide, and the
         // expected message shows that the keys are checked before the tensor shapes.
         k.set("stt.gigaam.encoder.d_model", std::uint32_t{770}).set("stt.gigaam.encoder.n_heads", std::uint32_t{16});
       },
       "gigaam: invariant d_model % n_heads != 0 (d_model=770, n_heads=16)"},
      {"relative attention",
       [](GgufKeys& k) { k.set("stt.gigaam.encoder.self_attention_model", std::string("rel_pos")); },
       "gigaam: unsupported self_attention_model=rel_pos (expected rotary)"},
      {"batch norm", [](GgufKeys& k) { k.set("stt.gigaam.encoder.conv_norm_type", std::string("batch_norm")); },
       "gigaam: unsupported conv_norm_type=batch_norm (expected layer_norm)"},
      {"even subsampling kernel", [](GgufKeys& k) { k.set("stt.gigaam.encoder.subs_kernel_size", std::uint32_t{4}); },
       "gigaam: subs_kernel_size=4 must be odd"},
      {"even depthwise kernel", [](GgufKeys& k) { k.set("stt.gigaam.encoder.conv_kernel", std::uint32_t{4}); },
       "gigaam: conv_kernel=4 must be odd"},
      {"ctc head width", [](GgufKeys& k) { k.set("stt.gigaam.head.feat_in", std::uint32_t{8}); },
       "gigaam: ctc head.feat_in (8) != encoder.d_model (16)", "ctc"},
      {"ctc without classes", [](GgufKeys& k) { k.erase("stt.gigaam.head.num_classes"); },
       "gigaam: required KV \"stt.gigaam.head.num_classes\" missing or wrong type", "ctc"},
      {"vocabularies differ", [](GgufKeys& k) { k.set("stt.gigaam.predictor.vocab", std::uint32_t{12}); },
       "gigaam: pred_vocab (12) != joint_n_classes (13)"},
      {"two lstm layers", [](GgufKeys& k) { k.set("stt.gigaam.predictor.n_layers", std::uint32_t{2}); },
       "gigaam: predictor.n_layers=2 unsupported (expected 1)"},
      {"no lstm layer", [](GgufKeys& k) { k.set("stt.gigaam.predictor.n_layers", std::uint32_t{0}); },
       "gigaam: predictor.n_layers=0 unsupported (expected 1)"},
      {"missing activation", [](GgufKeys& k) { k.erase("stt.gigaam.joint.activation"); },
       "gigaam: required KV \"stt.gigaam.joint.activation\" missing or wrong type"},
      {"center as integer", [](GgufKeys& k) { k.set("stt.frontend.center", std::uint32_t{1}); },
       "gigaam: optional KV \"stt.frontend.center\" has wrong type"},
      {"missing clamp", [](GgufKeys& k) { k.erase("stt.frontend.log_clamp_min"); },
       "gigaam: required KV \"stt.frontend.log_clamp_min\" missing or wrong type"},
      {"dither as integer", [](GgufKeys& k) { k.set("stt.frontend.dither", std::uint32_t{0}); },
       "gigaam: required KV \"stt.frontend.dither\" missing or wrong type"},
      {"mel count differs from the encoder input",
       [](GgufKeys& k) { k.set("stt.gigaam.encoder.feat_in", std::uint32_t{8}); },
       "gigaam: encoder.feat_in (8) != frontend.num_mels (16)"},
      {"zero hop", [](GgufKeys& k) { k.set("stt.frontend.hop_length", std::uint32_t{0}); },
       "gigaam: front-end setting \"stt.frontend.hop_length\" is 0; it must be from 1 to 512 (the frame length)"},
      {"window longer than the frame", [](GgufKeys& k) { k.set("stt.frontend.win_length", std::uint32_t{513}); },
       "gigaam: front-end setting \"stt.frontend.win_length\" is 513; it must be from 1 to 512 (n_fft)"},
      {"empty window", [](GgufKeys& k) { k.set("stt.frontend.win_length", std::uint32_t{0}); },
       "gigaam: front-end setting \"stt.frontend.win_length\" is 0; it must be from 1 to 512 (n_fft)"},
  };
  Geometry ctc_geometry;
  ctc_geometry.head = "ctc";
  // Both base models are built once and shared by the cases, which is possible because the
  // mutations touch only the keys.
  const TinyGigaam rnnt = make_tiny_gigaam(Geometry{});
  const TinyGigaam ctc = make_tiny_gigaam(ctc_geometry);
  for (const KeyCase& c : cases) {
    const TinyGigaam& model = c.head == "ctc" ? ctc : rnnt;
    // A fresh key set for each case keeps one mutation from reaching the next.
    GgufKeys keys = test_gigaam::gigaam_gguf_keys(model);
    c.mutate(keys);
    TempDir dir;
    LogCapture log;
    transcribe_status status = TRANSCRIBE_OK;
    // The tensors are written unchanged next to the mutated keys.
    ModelPtr loaded = load(dir, model, status, &keys);
    EXPECT_EQ(status, TRANSCRIBE_ERR_GGUF_LOAD) << c.name;
    // A refusal must leave no model behind, besides returning the error status.
    EXPECT_EQ(loaded, nullptr) << c.name;
    // On failure the captured log is printed, so a changed wording can be told from a missing
    // check.
    EXPECT_TRUE(log.has(3, c.message)) << c.name << "\n" << log.joined();
  }
}

// Unlike KeyCase, the mutation works on the model's tensors, and the file is then written with the
// model's own keys.
struct TensorCase {
  const char* name;
  std::function<void(TinyGigaam&)> mutate;
  const char* message;
  std::string head = "rnnt";
};

// Stores the same values in another type with the shape kept, so the type check is the one that
// must object. The name has to exist in the model, as the result of find is used directly.
void retype(TinyGigaam& m, const std::string& name, ggml_type type) {
  test_whisper::Tensor* t = m.find(name);
  // A copy, because set_tensor rewrites the tensor these values belong to.
  const std::vector<float> values = t->values;
  test_whisper::set_tensor(*t, type, t->ne, values);
}

// Gives a tensor another shape and fits its data to the new element count by cutting it off or
// appending zeros, so the file stays consistent in itself and just disagrees with the keys.
void reshape(TinyGigaam& m, const std::string& name, std::vector<std::int64_t> ne) {
  test_whisper::Tensor* t = m.find(name);
  std::int64_t n = 1;
  for (const std::int64_t d : ne) n *= d;
  std::vector<float> values = t->values;
  values.resize(static_cast<std::size_t>(n), 0.0f);
  test_whisper::set_tensor(*t, t->type, std::move(ne), values);
}

TEST(GigaamLoad, BadTensorsAreRefusedWithTheLookupMessage) {
  const TensorCase cases[] = {
      {"missing window", [](TinyGigaam& m) { m.remove("frontend.window"); },
       "gigaam: missing tensor \"frontend.window\""},
      {"filterbank of another fft",
       [](TinyGigaam& m) {
         // 129 bins belong to an FFT of 256 (256 / 2 + 1), while the model's 512 needs 257.
         reshape(m, "frontend.mel_filterbank", {129, 16});
       },
       "gigaam: tensor \"frontend.mel_filterbank\" shape mismatch: expected ne[0]=257, got 129"},
      {"missing block bias", [](TinyGigaam& m) { m.remove("enc.blocks.1.conv.ln.bias"); },
       "gigaam: missing tensor \"enc.blocks.1.conv.ln.bias\""},
      {"half-precision norm", [](TinyGigaam& m) { retype(m, "enc.blocks.0.norm_out.weight", GGML_TYPE_F16); },
       "gigaam: tensor \"enc.blocks.0.norm_out.weight\" type mismatch: expected one of {f32}, got f16"},
      {"bf16 convolution", [](TinyGigaam& m) { retype(m, "enc.pre_encode.conv.2.weight", GGML_TYPE_BF16); },
       "gigaam: tensor \"enc.pre_encode.conv.2.weight\" type mismatch: expected one of {f32,f16}, got bf16"},
      {"wrong attention width",
       [](TinyGigaam& m) {
         // 32 x 8 holds the same 256 values as the expected 16 x 16, so a check of the element
         // count alone would miss it.
         reshape(m, "enc.blocks.0.attn.linear_k.weight", {32, 8});
       },
       "gigaam: tensor \"enc.blocks.0.attn.linear_k.weight\" shape mismatch: expected ne[0]=16, got 32"},
      {"missing lstm", [](TinyGigaam& m) { m.remove("pred.lstm.0.Wh"); }, "gigaam: missing tensor \"pred.lstm.0.Wh\""},
      {"joint output", [](TinyGigaam& m) { reshape(m, "joint.out.bias", {12}); },
       "gigaam: tensor \"joint.out.bias\" shape mismatch: expected ne[0]=13, got 12"},
      {"bf16 ctc head", [](TinyGigaam& m) { retype(m, "head.ctc.weight", GGML_TYPE_BF16); },
       "gigaam: tensor \"head.ctc.weight\" type mismatch: expected one of {f32,f16}, got bf16", "ctc"},
  };
  for (const TensorCase& c : cases) {
    Geometry g;
    g.head = c.head;
    // Built anew for every case, since the mutation changes the model itself.
    TinyGigaam model = make_tiny_gigaam(g);
    c.mutate(model);
    TempDir dir;
    LogCapture log;
    transcribe_status status = TRANSCRIBE_OK;
    // Without a key set, load writes the keys that belong to the model.
    ModelPtr loaded = load(dir, model, status);
    EXPECT_EQ(status, TRANSCRIBE_ERR_GGUF_LOAD) << c.name;
    EXPECT_EQ(loaded, nullptr) << c.name;
    EXPECT_TRUE(log.has(3, c.message)) << c.name << "\n" << log.joined();
  }
}

// The variations are an absent optional key, an absent variant under either head, and a tensor
// that the loader does not ask for. None of them may stop the load.
TEST(GigaamLoad, AcceptedFilesLoadWithTheirDefaults) {
  struct Case {
    const char* name;
    std::string head;
    std::function<void(GgufKeys&)> mutate_keys;
    std::function<void(TinyGigaam&)> mutate_model;
  };
  const Case cases[] = {
      {"rnnt without a variant or centre key", "rnnt",
       [](GgufKeys& k) { k.erase("stt.variant").erase("stt.frontend.center"); }, [](TinyGigaam&) {}},
      {"ctc without a variant, predictor or joint", "ctc", [](GgufKeys& k) { k.erase("stt.variant"); },
       [](TinyGigaam&) {}},
      {"a tensor nobody reads", "rnnt", [](GgufKeys& k) { k.erase("stt.variant"); },
       [](TinyGigaam& m) {
         // A well-formed tensor under a name that the loader has no use for; it must be ignored,
         // not refused.
         test_whisper::Tensor extra;
         extra.name = "extra.unused";
         test_whisper::set_tensor(extra, GGML_TYPE_F32, {4}, {1.0f, 2.0f, 3.0f, 4.0f});
         m.tensors.push_back(extra);
       }},
  };
  for (const Case& c : cases) {
    Geometry g;
    g.head = c.head;
    TinyGigaam model = make_tiny_gigaam(g);
    c.mutate_model(model);
    // Taken after the model mutation, so the keys describe the model as it will be written.
    GgufKeys keys = test_gigaam::gigaam_gguf_keys(model);
    c.mutate_keys(keys);
    TempDir dir;
    transcribe_status status = TRANSCRIBE_OK;
    ModelPtr loaded = load(dir, model, status, &keys);
    // An assertion, because the cast below dereferences the loaded model.
    ASSERT_EQ(status, TRANSCRIBE_OK) << c.name;
    const auto& m = as_gigaam(loaded.get());
    // All cases drop the variant key, so this is the default name. It is the same for a CTC file:
    // the head kind comes from its own key, not from the variant.
    EXPECT_EQ(m.variant, "gigaam-v3-e2e-rnnt") << c.name;
    EXPECT_EQ(m.hparams.head_kind, c.head == "ctc" ? transcribe::gigaam::kHeadCtc : transcribe::gigaam::kHeadRnnt);
    // The first case removes the key, so there false is the loader's default.
    EXPECT_FALSE(m.hparams.center) << c.name;
    EXPECT_EQ(m.capabilities.sample_rate, 16000);
    EXPECT_EQ(m.capabilities.timestamps, TRANSCRIBE_TIMESTAMPS_TOKEN);
    EXPECT_FALSE(m.capabilities.translate);
    // The mask checks one feature bit and leaves the others free.
    EXPECT_EQ(m.capabilities.features & 0x8u, 0x8u);
    EXPECT_EQ(m.capabilities.max_audio_ms, 25000);
    EXPECT_EQ(std::string(transcribe_model_architecture(loaded.get())), "gigaam");
    // The host copies hold the head of the file's kind only, in the tensors' element order.
    if (c.head == "ctc") {
      // Compared exactly, without a tolerance: the host copy must be the stored values themselves.
      EXPECT_EQ(m.decoder.ctc_weight, model.at("head.ctc.weight").values) << c.name;
      EXPECT_TRUE(m.decoder.embed.empty()) << c.name;
    } else {
      // For the transducer the joint and LSTM weights are filled, and the CTC weight must stay
      // empty.
      EXPECT_EQ(m.decoder.joint_out_weight, model.at("joint.out.weight").values) << c.name;
      ASSERT_EQ(m.decoder.lstm.size(), 1u) << c.name;
      EXPECT_EQ(m.decoder.lstm[0].wx, model.at("pred.lstm.0.Wx").values) << c.name;
      EXPECT_TRUE(m.decoder.ctc_weight.empty()) << c.name;
    }
    // 512 / 2 + 1, derived from the FFT length.
    EXPECT_EQ(m.frontend.n_freq, 257);
    EXPECT_EQ(m.frontend.window, model.at("frontend.window").values);
    EXPECT_EQ(m.frontend.filterbank, model.at("frontend.mel_filterbank").values);
  }
}

TEST(GigaamLoad, QuantisedHeadWeightsAreConvertedForTheHost) {
  Geometry g;
  // Quantised matrices cannot be copied to the host as they are; they first have to be expanded to
  // floats.
  g.matrix_type = GGML_TYPE_Q8_0;
  g.pred_hidden = 32;  // Q8_0 rows are whole blocks of 32
  g.joint_hidden = 32;
  g.d_model = 32;
  g.d_ff = 32;
  g.n_heads = 4;
  const TinyGigaam model = make_tiny_gigaam(g);
  TempDir dir;
  ModelPtr loaded = load_ok(dir, model);
  ASSERT_TRUE(loaded);
  const auto& m = as_gigaam(loaded.get());
  // The writer keeps what the stored blocks decode to, so the conversion must give it exactly.
  EXPECT_EQ(m.decoder.joint_enc_weight, model.at("joint.enc.weight").values);
  // The recurrent LSTM matrix is checked besides the joint one, so the conversion is covered in
  // both parts of the decoder.
  EXPECT_EQ(m.decoder.lstm[0].wh, model.at("pred.lstm.0.Wh").values);
}

// Checks the conversion by itself first, then the same tensor inside a decoder, where the failure
// has to surface as a load status.
TEST(GigaamLoad, AWeightWithoutAFloatConversionRefusesTheLoad) {
  // With no_alloc set the tensor has no data, so the type must be refused before anything is read
  // from it.
  ggml_init_params params{ggml_tensor_overhead() * 4, nullptr, true};
  ggml_context* ctx = ggml_init(params);
  ASSERT_NE(ctx, nullptr);
  ggml_tensor* ids = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, 8);
  ggml_set_name(ids, "head.ctc.bias");
  LogCapture log;
  // Filled beforehand, so the check below proves that a failed conversion clears old contents
  // instead of leaving them.
  std::vector<float> out(3, 1.0f);
  EXPECT_FALSE(transcribe::gigaam::tensor_to_host(ids, out));
  EXPECT_TRUE(out.empty());
  EXPECT_TRUE(log.has(3, "gigaam decoder: tensor \"head.ctc.bias\" type i32 has no to_float")) << log.joined();

  transcribe::gigaam::GigaamTensors tensors;
  tensors.ctc_bias = ids;
  transcribe::gigaam::GigaamHParams h;
  // The head kind selects which weights are copied; with CTC the tensor placed in ctc_bias is
  // among them.
  h.head_kind = transcribe::gigaam::kHeadCtc;
  transcribe::gigaam::GigaamHostDecoder decoder;
  EXPECT_EQ(transcribe::gigaam::copy_decoder_weights(tensors, h, decoder), TRANSCRIBE_ERR_GGUF_LOAD);
  ggml_free(ctx);
}

// Without blocks the encoder graph has no encoded output, as the builder test shows. The file is
// still valid, so the problem appears at the run and not at the load.
TEST(GigaamLoad, WideModelWithoutBlocksLoadsAndEveryRunFails) {
  Geometry g;
  g.d_model = 768;
  g.n_heads = 16;  // head width 48
  g.n_layers = 0;
  g.d_ff = 8;
  const TinyGigaam model = make_tiny_gigaam(g);
  TempDir dir;
  ModelPtr loaded = load_ok(dir, model);
  ASSERT_TRUE(loaded);
  // An empty block list is accepted by the loader rather than treated as missing tensors.
  EXPECT_TRUE(as_gigaam(loaded.get()).tensors.blocks.empty());
  SessionPtr session = open_session(loaded.get());
  const std::vector<float> audio = test_audio(kOneSecond);
  // Capture begins after the load, so the message must come from the run.
  LogCapture log;
  EXPECT_EQ(transcribe_run(session.get(), audio.data(), kOneSecond, nullptr), TRANSCRIBE_ERR_GGUF_LOAD);
  EXPECT_TRUE(log.has(3, "gigaam: rnnt.encoded missing")) << log.joined();
  // The failed run must not leave the session marked as holding a result.
  EXPECT_FALSE(as_gigaam(session.get()).valid);
}

TEST(GigaamLoad, DamagedFilesNeverCrashTheLoader) {
  TempDir dir;
  const std::string path = dir.file("good.gguf");
  // The starting file has to be good, or the damaged copies would be refused for reasons unrelated
  // to the damage.
  ASSERT_TRUE(test_gigaam::write_gigaam(path, make_tiny_gigaam(Geometry{})));
  transcribe::testing::expect_damaged_copies_never_crash_the_loader(path, dir);
}

TEST(GigaamLoad, ExtremeIntegerKeysAreRefusedOrRunSafely) {
  for (const char* head : {"rnnt", "ctc"}) {
    // The checks are made inside a shared helper, so the trace adds the head kind to its failure
    // messages.
    SCOPED_TRACE(head);
    Geometry g;
    g.head = head;
    const TinyGigaam model = make_tiny_gigaam(g);
    // The helper receives the valid keys and a writer. It varies the integers and calls the writer
    // for the files, while the tensors stay those of the unchanged model.
    transcribe::testing::expect_extreme_integer_keys_refused_or_run_safely(
        test_gigaam::gigaam_gguf_keys(model),
        [&model](const std::string& path, const GgufKeys& keys) {
          // The model is captured by reference, which holds because the helper is called while the
          // model is in scope.
          return test_gigaam::write_gigaam(path, model, keys);
        },
        test_audio(4000));
  }
}

// Front-end settings with which no run could compute features are refused at load, naming the
// setting, instead of failing every run. The filterbank is the file's, so no frequency limit is used.
TEST(GigaamLoad, UnrunnableFrontEndSettingsAreRefusedAtLoad) {
  const TinyGigaam model = make_tiny_gigaam(Geometry{});
  // The list of settings is shared test support; this family supplies its own keys and writer.
  transcribe::testing::expect_frontend_settings_refused(
      test_gigaam::gigaam_gguf_keys(model),
      [&model](const std::string& path, const GgufKeys& keys) { return test_gigaam::write_gigaam(path, model, keys); },
      transcribe::testing::kUnrunnableFrontendSettings);
}

}  // namespace
}  // namespace gigaam_test
