// Loading parakeet files: every key and tensor check refuses a bad file with its message and
// status 4, accepted variations load with the documented defaults, and no mutated file crashes
// the loader.
#include "speech-engine/families/parakeet/parakeet_stream_config.h"
#include "speech-engine/families/parakeet/tests/parakeet_fixture.h"

#include "ggml-compat/fake-devices/fake_devices.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <random>

namespace parakeet_test {
namespace {

using test_parakeet::Geometry;
using test_parakeet::GgufKeys;
using test_parakeet::make_tiny_parakeet;
using test_parakeet::TinyParakeet;
using transcribe::testing::LogCapture;
using transcribe::testing::TempDir;

// mutate edits a complete, valid key set, and message is the text the log must contain. head
// chooses which tiny model the keys come from, because some checks are reached only with another
// head.
struct KeyCase {
  const char* name;
  std::function<void(GgufKeys&)> mutate;
  const char* message;
  std::string head = "tdt";
};

// Every row starts from keys that load, so the refusal can be traced to its own change. A refusal
// means three things together: the load status, no model and the logged message.
TEST(ParakeetLoad, BadKeysAreRefusedWithTheirMessage) {
  const KeyCase cases[] = {
      {"missing layer count", [](GgufKeys& k) { k.erase("stt.parakeet.encoder.n_layers"); },
       "parakeet: required KV \"stt.parakeet.encoder.n_layers\" missing or wrong type"},
      {"signed layer count", [](GgufKeys& k) { k.set("stt.parakeet.encoder.n_layers", std::int32_t{2}); },
       "parakeet: required KV \"stt.parakeet.encoder.n_layers\" missing or wrong type"},
      {"zero heads", [](GgufKeys& k) { k.set("stt.parakeet.encoder.n_heads", std::uint32_t{0}); },
       "parakeet: encoder hparams must be positive"},
      {"width not divisible", [](GgufKeys& k) { k.set("stt.parakeet.encoder.n_heads", std::uint32_t{3}); },
       "parakeet: encoder d_model (16) not divisible by n_heads (3)"},
      {"bool as string", [](GgufKeys& k) { k.set("stt.parakeet.encoder.use_bias", std::string("yes")); },
       "parakeet: optional KV \"stt.parakeet.encoder.use_bias\" has wrong type"},
      {"empty choices",
       [](GgufKeys& k) { k.set("stt.parakeet.encoder.att_context_size_choices", std::vector<std::int32_t>{}); },
       "parakeet: stt.parakeet.encoder.att_context_size_choices has odd length 0 (expected pairs)"},
      {"odd choices",
       [](GgufKeys& k) {
         // Three numbers cannot be split into (left, right) pairs. The empty list above is refused
         // by the same check, with length 0 in its message.
         k.set("stt.parakeet.encoder.att_context_size_choices", std::vector<std::int32_t>{1, 2, 3});
       },
       "parakeet: stt.parakeet.encoder.att_context_size_choices has odd length 3 (expected pairs)"},
      {"inconsistent choices",
       [](GgufKeys& k) {
         // The length is even, so the pair check passes. The first pair must repeat the separate
         // left and right keys, which are -1 and -1 in this file, and (70, 6) does not.
         k.set("stt.parakeet.encoder.att_context_size_choices", std::vector<std::int32_t>{70, 6, -1, -1});
       },
       "parakeet: att_context_size_choices[0] = (70, 6) but att_context_left/right = (-1, -1); GGUF is inconsistent"},
      {"choices of strings",
       [](GgufKeys& k) { k.set("stt.parakeet.encoder.att_context_size_choices", std::vector<std::string>{"a"}); },
       "parakeet: stt.parakeet.encoder.att_context_size_choices has wrong type (expected int32 array)"},
      {"chunk menu of strings",
       [](GgufKeys& k) { k.set("stt.parakeet.encoder.att_chunk_left_choices", std::string("70")); },
       "parakeet: stt.parakeet.encoder.att_chunk_left_choices has wrong type (expected int32 array)"},
      {"rc style without menus",
       [](GgufKeys& k) {
         // Only the left menu is filled, which is where the counts 1/0/0 in the message come from.
         k.set("stt.parakeet.encoder.att_context_style", std::string("chunked_limited_with_rc"))
             .set("stt.parakeet.encoder.att_chunk_left_choices", std::vector<std::int32_t>{70});
       },
       "parakeet: att_context_style=chunked_limited_with_rc requires non-empty att_chunk_{left,chunk,right}_choices "
       "arrays in the GGUF; got 1/0/0 entries"},
      {"unknown style", [](GgufKeys& k) { k.set("stt.parakeet.encoder.att_context_style", std::string("causal")); },
       "parakeet: unsupported att_context_style \"causal\" (allowed: regular, chunked_limited, "
       "chunked_limited_with_rc)"},
      {"chunked without right context",
       [](GgufKeys& k) {
         // The chunk length is the right context plus one, so a right context of -1 would give
         // chunks of no frames.
         k.set("stt.parakeet.encoder.att_context_style", std::string("chunked_limited"))
             .set("stt.parakeet.encoder.att_context_left", std::int32_t{70});
         // The key is removed, not set, which shows that an absent right context counts as -1. The
         // choices are then set to the matching pair (70, -1), so that the consistency check
         // passes and the style check is the one that refuses.
         k.erase("stt.parakeet.encoder.att_context_right");
         k.set("stt.parakeet.encoder.att_context_size_choices", std::vector<std::int32_t>{70, -1});
       },
       "parakeet: att_context_style=chunked_limited requires att_context_right >= 0 (got -1); the chunk length is "
       "undefined"},
      {"unknown conv norm", [](GgufKeys& k) { k.set("stt.parakeet.encoder.conv_norm_type", std::string("group")); },
       "parakeet: unsupported conv_norm_type \"group\" (allowed: batch_norm, layer_norm)"},
      {"unknown head", [](GgufKeys& k) { k.set("stt.parakeet.head_kind", std::string("lstm")); },
       "parakeet: unsupported head_kind \"lstm\" (allowed: tdt, rnnt, ctc)"},
      {"missing joint", [](GgufKeys& k) { k.erase("stt.parakeet.joint.hidden"); },
       "parakeet: required KV \"stt.parakeet.joint.hidden\" missing or wrong type"},
      {"missing durations", [](GgufKeys& k) { k.erase("stt.parakeet.tdt.durations"); },
       "parakeet: required KV \"stt.parakeet.tdt.durations\" missing or wrong type (head_kind=tdt)"},
      {"signed max symbols", [](GgufKeys& k) { k.set("stt.parakeet.tdt.max_symbols", std::int32_t{5}); },
       "parakeet: optional KV \"stt.parakeet.tdt.max_symbols\" has wrong type"},
      {"empty durations", [](GgufKeys& k) { k.set("stt.parakeet.tdt.durations", std::vector<std::int32_t>{}); },
       "parakeet: stt.parakeet.tdt.durations must be non-empty (head_kind=tdt)"},
      {"durations and outputs differ",
       [](GgufKeys& k) {
         // The joint network of the tiny model has five extra outputs, one for each duration, so a
         // list of two cannot be matched to them.
         k.set("stt.parakeet.tdt.durations", std::vector<std::int32_t>{0, 1});
       },
       "parakeet: stt.parakeet.tdt.durations length (2) must equal joint.num_extra_outputs (5)"},
      {"negative duration",
       [](GgufKeys& k) {
         // Five entries keep the length check satisfied, so the loader gets as far as the values
         // and finds the -2.
         k.set("stt.parakeet.tdt.durations", std::vector<std::int32_t>{0, 1, -2, 3, 4});
       },
       "parakeet: stt.parakeet.tdt.durations contains negative value -2"},
      {"small vocabulary", [](GgufKeys& k) { k.set("stt.parakeet.predictor.vocab", std::uint32_t{1}); },
       "parakeet: predictor hparams must be positive"},
      {"unknown activation", [](GgufKeys& k) { k.set("stt.parakeet.joint.activation", std::string("gelu")); },
       "parakeet: unsupported joint activation \"gelu\" (only relu, sigmoid, tanh are implemented)"},
      {"rnnt with durations", [](GgufKeys& k) { k.set("stt.parakeet.joint.num_extra_outputs", std::uint32_t{1}); },
       "parakeet: head_kind=rnnt requires joint.num_extra_outputs=0 (got 1)", "rnnt"},
      {"zero hop", [](GgufKeys& k) { k.set("stt.frontend.hop_length", std::uint32_t{0}); },
       "parakeet: front-end setting \"stt.frontend.hop_length\" is 0; it must be from 1 to 512 (the frame length)"},
      {"window past fft", [](GgufKeys& k) { k.set("stt.frontend.win_length", std::uint32_t{1024}); },
       "parakeet: front-end setting \"stt.frontend.win_length\" is 1024; it must be from 1 to 512 (n_fft)"},
      {"fft not a power of two", [](GgufKeys& k) { k.set("stt.frontend.n_fft", std::uint32_t{400}); },
       "parakeet: frontend n_fft (400) must be a power of 2 (radix-2 FFT requirement)"},
      {"mel band", [](GgufKeys& k) { k.set("stt.frontend.f_min", 9000.0f); },
       "parakeet: frontend mel band invalid: f_min=9000.000000 f_max=8000.000000"},
      {"negative dither", [](GgufKeys& k) { k.set("stt.frontend.dither", -1.0f); },
       "parakeet: frontend dither must be >= 0 (got -1.000000)"},
      {"dither as int", [](GgufKeys& k) { k.set("stt.frontend.dither", std::uint32_t{0}); },
       "parakeet: required KV \"stt.frontend.dither\" missing or wrong type"},
      {"front end kind", [](GgufKeys& k) { k.set("stt.frontend.type", std::string("mfcc")); },
       "parakeet: unsupported frontend type \"mfcc\" (only \"mel\")"},
      {"window kind", [](GgufKeys& k) { k.set("stt.frontend.window", std::string("hamming")); },
       "parakeet: unsupported frontend window \"hamming\" (only \"hann\" is implemented)"},
      {"normalisation", [](GgufKeys& k) { k.set("stt.frontend.normalize", std::string("global")); },
       "parakeet: unsupported frontend normalize \"global\" (only \"per_feature\" and \"none\" are implemented)"},
      {"prompt without locales",
       [](GgufKeys& k) {
         // The base model has no prompts, so the row switches them on with four valid keys. The
         // missing locale list is then the first thing the loader can object to.
         k.set("stt.parakeet.prompt.num_prompts", std::uint32_t{2})
             .set("stt.parakeet.prompt.hidden", std::uint32_t{8})
             .set("stt.parakeet.prompt.field", std::string("f"))
             .set("stt.parakeet.prompt.activation", std::string("relu"));
       },
       "parakeet: stt.parakeet.prompt.dictionary.locales is required when prompt.num_prompts > 0"},
  };
  // Both models are built once and stay unchanged; each row takes a new key set from one of them,
  // so no mutation carries over to the next row.
  const TinyParakeet tdt = make_tiny_parakeet(Geometry{});
  Geometry rnnt_geometry;
  rnnt_geometry.head = "rnnt";
  const TinyParakeet rnnt = make_tiny_parakeet(rnnt_geometry);
  for (const KeyCase& c : cases) {
    const TinyParakeet& model = c.head == "rnnt" ? rnnt : tdt;
    GgufKeys keys = test_parakeet::parakeet_gguf_keys(model);
    c.mutate(keys);
    TempDir dir;
    // The capture has to exist before the load, because the messages are written while the file is
    // being read.
    LogCapture log;
    transcribe_status status = TRANSCRIBE_OK;
    ModelPtr loaded = load(dir, model, status, &keys);
    EXPECT_EQ(status, TRANSCRIBE_ERR_GGUF_LOAD) << c.name;
    EXPECT_EQ(loaded, nullptr) << c.name;
    EXPECT_TRUE(log.has(3, c.message)) << c.name << "\n" << log.joined();
  }
}

// Needs no head field, unlike KeyCase, because all rows change the same prompted model.
struct PromptCase {
  const char* name;
  std::function<void(GgufKeys&)> mutate;
  const char* message;
};

// The starting file has a complete dictionary of two locales and two indices. The rows break its
// types, its lengths, its ranges or the settings next to it.
TEST(ParakeetLoad, BadPromptDictionariesAreRefused) {
  const PromptCase cases[] = {
      {"locales of ints",
       [](GgufKeys& k) { k.set("stt.parakeet.prompt.dictionary.locales", std::vector<std::int32_t>{1}); },
       "parakeet: stt.parakeet.prompt.dictionary.locales has wrong type (expected string array)"},
      {"no indices", [](GgufKeys& k) { k.erase("stt.parakeet.prompt.dictionary.indices"); },
       "parakeet: stt.parakeet.prompt.dictionary.indices is required when prompt.num_prompts > 0"},
      {"indices of strings",
       [](GgufKeys& k) { k.set("stt.parakeet.prompt.dictionary.indices", std::vector<std::string>{"0"}); },
       "parakeet: stt.parakeet.prompt.dictionary.indices has wrong type (expected int32 array)"},
      {"length mismatch",
       [](GgufKeys& k) { k.set("stt.parakeet.prompt.dictionary.indices", std::vector<std::int32_t>{0}); },
       "parakeet: prompt dictionary locales/indices length mismatch (2 vs 1)"},
      {"activation", [](GgufKeys& k) { k.set("stt.parakeet.prompt.activation", std::string("tanh")); },
       "parakeet: unsupported prompt activation \"tanh\" (only \"relu\" is implemented)"},
      {"zero hidden", [](GgufKeys& k) { k.set("stt.parakeet.prompt.hidden", std::uint32_t{0}); },
       "parakeet: prompt.hidden must be > 0 (got 0)"},
      {"index out of range",
       [](GgufKeys& k) {
         // With two prompts the valid indices are 0 and 1. The list keeps two entries, so the
         // length check passes and the range check has to find the 2.
         k.set("stt.parakeet.prompt.dictionary.indices", std::vector<std::int32_t>{0, 2});
       },
       "parakeet: prompt dictionary index 2 out of range [0, 2)"},
      {"auto id out of range", [](GgufKeys& k) { k.set("stt.parakeet.prompt.auto_id", std::uint32_t{2}); },
       "parakeet: prompt.auto_id 2 out of range [0, 2)"},
  };
  // Two prompts make the generated file carry the prompt keys that the rows then remove or
  // replace.
  Geometry g;
  g.num_prompts = 2;
  const TinyParakeet model = make_tiny_parakeet(g);
  for (const PromptCase& c : cases) {
    GgufKeys keys = test_parakeet::parakeet_gguf_keys(model);
    c.mutate(keys);
    TempDir dir;
    LogCapture log;
    transcribe_status status = TRANSCRIBE_OK;
    EXPECT_EQ(load(dir, model, status, &keys), nullptr) << c.name;
    EXPECT_EQ(status, TRANSCRIBE_ERR_GGUF_LOAD) << c.name;
    EXPECT_TRUE(log.has(3, c.message)) << c.name << "\n" << log.joined();
  }
}

// A null message marks a change that the loader must accept.
struct TensorCase {
  const char* name;
  std::function<void(TinyParakeet&)> mutate;
  const char* message;
};

// Changes only the stored type; shape and values are passed back as they were. The tensor must
// exist, since the result of find is used directly.
void retype(TinyParakeet& m, const std::string& name, ggml_type type) {
  test_whisper::Tensor* t = m.find(name);
  // A copy is taken because set_tensor rewrites the tensor that owns these values, and the
  // argument would otherwise refer to the vector being replaced.
  const std::vector<float> values = t->values;
  test_whisper::set_tensor(*t, type, t->ne, values);
}

// Keeps the values when the count fits, else zero-fills to the new shape.
void reshape(TinyParakeet& m, const std::string& name, std::vector<std::int64_t> ne) {
  test_whisper::Tensor* t = m.find(name);
  std::int64_t n = 1;
  for (const std::int64_t d : ne) n *= d;
  std::vector<float> values = t->values;
  // A larger shape is filled up with zeros and a smaller one cuts values off the end:
  // joint.out.bias going from 18 to 17 loses its last value. The data therefore always matches the
  // shape, and the loader sees a well-formed tensor of the wrong size.
  values.resize(static_cast<std::size_t>(n), 0.0f);
  test_whisper::set_tensor(*t, t->type, std::move(ne), values);
}

// These files are readable, but their tensors do not fit the settings in the keys. The rows cover
// missing tensors, stored types that are not allowed and wrong shapes, and each message names the
// tensor.
TEST(ParakeetLoad, BadTensorsAreRefusedWithTheLookupMessage) {
  const TensorCase cases[] = {
      {"missing block bias", [](TinyParakeet& m) { m.remove("enc.blocks.0.ff1.linear1.bias"); },
       "parakeet: missing tensor \"enc.blocks.0.ff1.linear1.bias\""},
      {"missing running variance", [](TinyParakeet& m) { m.remove("enc.blocks.1.conv.bn.running_var"); },
       "parakeet: missing tensor \"enc.blocks.1.conv.bn.running_var\""},
      {"quantised norm", [](TinyParakeet& m) { retype(m, "enc.blocks.0.norm_out.weight", GGML_TYPE_F16); },
       "parakeet: tensor \"enc.blocks.0.norm_out.weight\" type mismatch: expected one of {f32}, got f16"},
      {"quantised convolution", [](TinyParakeet& m) { retype(m, "enc.pre_encode.conv.0.weight", GGML_TYPE_BF16); },
       "parakeet: tensor \"enc.pre_encode.conv.0.weight\" type mismatch: expected one of {f32,f16}, got bf16"},
      {"wrong width",
       [](TinyParakeet& m) {
         // {32, 8} has the same 256 elements as the expected {16, 16}, so a check of the element
         // count alone would let it through.
         reshape(m, "enc.blocks.0.attn.linear_q.weight", {32, 8});
       },
       "parakeet: tensor \"enc.blocks.0.attn.linear_q.weight\" shape mismatch: expected ne[0]=16, got 32"},
      {"trailing dimension",
       [](TinyParakeet& m) {
         // 32 * 8 * 2 equals the expected 32 * 16, so again only the dimensions differ. The
         // message names ne[1] because it is the first one that does not match.
         reshape(m, "enc.blocks.1.ff2.linear2.weight", {32, 8, 2});
       },
       "parakeet: tensor \"enc.blocks.1.ff2.linear2.weight\" shape mismatch: expected ne[1]=16, got 8"},
      {"rank too high",
       [](TinyParakeet& m) {
         // ggml treats unused dimensions as 1, so {16, 1, 1, 1} and {16} describe the same shape
         // and the row expects success.
         reshape(m, "enc.blocks.0.norm_ff1.bias", {16, 1, 1, 1});
       },
       nullptr},
      {"pre-encoder width",
       [](TinyParakeet& m) {
         // The two dimensions are swapped. The projection must take 8 inputs, the flattened
         // channels and bins of the subsampling, and here it would take 16.
         reshape(m, "enc.pre_encode.out.weight", {16, 8});
       },
       "parakeet: tensor \"enc.pre_encode.out.weight\" shape mismatch: expected ne[0]=8, got 16"},
      {"joint output", [](TinyParakeet& m) { reshape(m, "joint.out.bias", {17}); },
       "parakeet: tensor \"joint.out.bias\" shape mismatch: expected ne[0]=18, got 17"},
      {"missing lstm", [](TinyParakeet& m) { m.remove("pred.lstm.0.Wh"); },
       "parakeet: missing tensor \"pred.lstm.0.Wh\""},
  };
  for (const TensorCase& c : cases) {
    // Built again for each row, because mutate damages the model itself and not a copy of its
    // keys.
    TinyParakeet model = make_tiny_parakeet(Geometry{});
    c.mutate(model);
    TempDir dir;
    LogCapture log;
    transcribe_status status = TRANSCRIBE_OK;
    ModelPtr loaded = load(dir, model, status);
    // Must come before the refusal checks, which would fail for the accepted row and would use the
    // null message.
    if (c.message == nullptr) {
      // Extra trailing 1s are the same shape: the file loads.
      EXPECT_EQ(status, TRANSCRIBE_OK) << c.name;
      continue;
    }
    EXPECT_EQ(status, TRANSCRIBE_ERR_GGUF_LOAD) << c.name;
    EXPECT_EQ(loaded, nullptr) << c.name;
    EXPECT_TRUE(log.has(3, c.message)) << c.name << "\n" << log.joined();
  }
}

// A CTC file has no key for the number of classes, so the count comes from the shape of the head's
// weight. It gives 13 classes, and the blank is the last of them, 12.
TEST(ParakeetLoad, CtcHeadTakesItsClassCountFromTheWeight) {
  Geometry g;
  g.head = "ctc";
  TinyParakeet model = make_tiny_parakeet(g);
  TempDir dir;
  // No predictor or joint keys are written for a CTC head; it loads without them.
  ModelPtr loaded = load_ok(dir, model);
  ASSERT_TRUE(loaded);
  const auto& m = as_parakeet(loaded.get());
  EXPECT_EQ(m.hparams.n_classes, 13);
  EXPECT_EQ(m.decoder.blank, 12);
  // The limit on symbols belongs to the other heads, so it stays 0 here, while a TDT file without
  // the key gets 10.
  EXPECT_EQ(m.hparams.max_symbols, 0);

  // The weight is the only source of the class count, so without it the load has to fail and
  // cannot fall back on a default.
  model.remove("head.ctc.weight");
  // A second folder keeps the file of the model loaded above from being overwritten while that
  // model is still alive.
  TempDir other;
  LogCapture log;
  transcribe_status status = TRANSCRIBE_OK;
  EXPECT_EQ(load(other, model, status), nullptr);
  EXPECT_EQ(status, TRANSCRIBE_ERR_GGUF_LOAD);
  EXPECT_TRUE(log.has(3, "parakeet: missing tensor \"head.ctc.weight\""));
}

// Removes optional keys from a valid file and checks the values that the loader puts in their
// place.
TEST(ParakeetLoad, DefaultsOfAbsentKeys) {
  const TinyParakeet model = make_tiny_parakeet(Geometry{});
  GgufKeys keys = test_parakeet::parakeet_gguf_keys(model, "");
  // Without these keys the limit on symbols becomes 10, both contexts become -1 and the style
  // falls back to one that does not stream.
  keys.erase("stt.parakeet.tdt.max_symbols").erase("stt.parakeet.encoder.att_context_left");
  keys.erase("stt.parakeet.encoder.att_context_right").erase("stt.parakeet.encoder.att_context_style");
  // With num_prompts 0 the other prompt keys are not read, even when malformed.
  keys.set("stt.parakeet.prompt.num_prompts", std::uint32_t{0}).set("stt.parakeet.prompt.hidden", std::string("x"));
  TempDir dir;
  transcribe_status status = TRANSCRIBE_OK;
  ModelPtr loaded = load(dir, model, status, &keys);
  ASSERT_EQ(status, TRANSCRIBE_OK);
  const auto& m = as_parakeet(loaded.get());
  EXPECT_EQ(m.variant, "tdt-0.6b-v2");
  EXPECT_EQ(m.hparams.max_symbols, 10);
  // The list of choices is not left empty: it holds one pair, equal to the left and right
  // contexts, so code that reads the first choice finds one.
  ASSERT_EQ(m.hparams.att_context_size_choices.size(), 1u);
  EXPECT_EQ(m.hparams.att_context_size_choices[0], std::make_pair(-1, -1));
  EXPECT_FALSE(m.hparams.prompt_enabled);
  EXPECT_FALSE(m.capabilities.streaming);
  EXPECT_EQ(m.capabilities.sample_rate, 16000);
  EXPECT_EQ(m.capabilities.timestamps, TRANSCRIBE_TIMESTAMPS_TOKEN);
  EXPECT_EQ(m.capabilities.features & 0x8u, 0x8u);
  EXPECT_NE(m.bn_ctx, nullptr) << "batch norm is folded";
}

// Tests two separate answers: whether the model reports streaming, and which stream extension
// record it accepts. They can differ, so neither may be derived from the other.
TEST(ParakeetLoad, StreamingFlagAndExtensionTagsFollowTheAttentionStyle) {
  struct Case {
    const char* style;
    std::int32_t left;
    std::int32_t right;
    bool streaming;
    bool cache_aware;
    bool buffered;
  };
  // In the third row the left context is unlimited. The model then does not report streaming, yet
  // it still accepts the cache-aware record, because that answer depends on the style alone.
  const Case cases[] = {
      {"regular", -1, -1, false, false, false},
      {"chunked_limited", 70, 6, true, true, false},
      {"chunked_limited", -1, 6, false, true, false},
      {"chunked_limited_with_rc", -1, -1, true, false, true},
  };
  for (const Case& c : cases) {
    Geometry g;
    g.style = c.style;
    g.att_left = c.left;
    g.att_right = c.right;
    const TinyParakeet model = make_tiny_parakeet(g);
    GgufKeys keys = test_parakeet::parakeet_gguf_keys(model);
    // All rows get the same three menus, so the presence of these keys cannot explain a difference
    // between rows. They also let the rc style load, which refuses empty menus.
    keys.set("stt.parakeet.encoder.att_chunk_left_choices", std::vector<std::int32_t>{70})
        .set("stt.parakeet.encoder.att_chunk_chunk_choices", std::vector<std::int32_t>{1})
        .set("stt.parakeet.encoder.att_chunk_right_choices", std::vector<std::int32_t>{6});
    TempDir dir;
    transcribe_status status = TRANSCRIBE_OK;
    ModelPtr loaded = load(dir, model, status, &keys);
    ASSERT_EQ(status, TRANSCRIBE_OK) << c.style;
    const auto& m = as_parakeet(loaded.get());
    EXPECT_EQ(m.capabilities.streaming, c.streaming) << c.style << " " << c.left;
    using transcribe::parakeet::kTagBufferedStream;
    using transcribe::parakeet::kTagCacheAwareStream;
    EXPECT_EQ(m.accepts_ext(transcribe::TRANSCRIBE_EXT_CONTEXT_STREAM, kTagCacheAwareStream), c.cache_aware);
    EXPECT_EQ(m.accepts_ext(transcribe::TRANSCRIBE_EXT_CONTEXT_STREAM, kTagBufferedStream), c.buffered);
    // The same tag is refused in the context of a run, and the next check uses a context number of
    // neither kind; the tag alone must not be enough.
    EXPECT_FALSE(m.accepts_ext(transcribe::TRANSCRIBE_EXT_CONTEXT_RUN, kTagCacheAwareStream));
    EXPECT_FALSE(m.accepts_ext(2, kTagBufferedStream));
  }
}

// Calls the lookup on hand-made settings, without a file. -1 means that no prompt applies.
TEST(ParakeetLoad, PromptIdForLanguage) {
  transcribe::parakeet::ParakeetHParams h;
  EXPECT_EQ(transcribe::parakeet::prompt_id_for_language(h, "en-US"), -1) << "prompts off";
  h.prompt_enabled = true;
  h.num_prompts = 3;
  // The two lists belong together by position, so "hi-IN" at position 1 has prompt 2. The answer
  // is the stored index and not the position.
  h.prompt_locales = {"en-US", "hi-IN"};
  h.prompt_indices = {0, 2};
  struct Case {
    const char* language;
    std::int32_t auto_id;
    std::int32_t expected;
  };
  // Names must match exactly, so "en-us" finds nothing. An unknown name gives -1 even when an
  // automatic id is set. A null or empty language takes the automatic id, or the first index in
  // the list when that id is -1.
  const Case cases[] = {{"hi-IN", -1, 2}, {"en-us", -1, -1}, {"de-DE", 1, -1},
                        {nullptr, 1, 1},  {"", 1, 1},        {nullptr, -1, 0}};
  for (const Case& c : cases) {
    h.prompt_auto_id = c.auto_id;
    EXPECT_EQ(transcribe::parakeet::prompt_id_for_language(h, c.language), c.expected)
        << (c.language ? c.language : "(null)") << " auto " << c.auto_id;
  }
  // With no indices and no automatic id there is nothing left to fall back on, so the answer
  // changes from 0 to -1.
  h.prompt_indices.clear();
  h.prompt_auto_id = -1;
  EXPECT_EQ(transcribe::parakeet::prompt_id_for_language(h, nullptr), -1);
}

// Covers two settings that leave parts of the loaded model empty: layer norm in the convolution
// module has no running statistics to fold, and use_bias off leaves the bias slots null. The run
// at the end shows that the graph copes with both.
TEST(ParakeetLoad, LayerNormModelsFoldNothingAndUnusedBiasesAreIgnored) {
  Geometry g;
  g.conv_layer_norm = true;
  TinyParakeet model = make_tiny_parakeet(g);
  GgufKeys keys = test_parakeet::parakeet_gguf_keys(model);
  keys.set("stt.parakeet.encoder.use_bias", false);  // the file still carries the biases
  TempDir dir;
  transcribe_status status = TRANSCRIBE_OK;
  ModelPtr loaded = load(dir, model, status, &keys);
  ASSERT_EQ(status, TRANSCRIBE_OK);
  const auto& m = as_parakeet(loaded.get());
  // The folded batch norm tensors have their own context, so a null pointer shows that none were
  // made.
  EXPECT_EQ(m.bn_ctx, nullptr);
  EXPECT_EQ(m.tensors.layers[0][3], nullptr) << "bias slots stay empty without use_bias";
  SessionPtr session = open_session(loaded.get());
  const std::vector<float> audio = test_audio(8000);
  EXPECT_EQ(transcribe_run(session.get(), audio.data(), 8000, nullptr), TRANSCRIBE_OK);
}

// Loads the same F16 model twice. On the CPU the pointwise weights are widened to F32, while on a
// GPU device they keep their stored type. The outputs are then compared.
TEST(ParakeetLoad, PointwiseWeightsArePromotedOnlyOnTheCpu) {
  Geometry g;
  g.conv_type = GGML_TYPE_F16;
  const TinyParakeet model = make_tiny_parakeet(g);
  const std::vector<float> audio = test_audio(8000);
  std::vector<float> cpu_output;
  {
    // The inner scope releases the session, the model and the folder before the device is
    // registered. Only the copied output is carried over to the second half.
    TempDir dir;
    ModelPtr cpu = load_ok(dir, model);
    ASSERT_TRUE(cpu);
    // Slots 21 and 25 hold the two pointwise weights. They are checked in different layers, so a
    // promotion that covers only the first layer or only one of the weights would show.
    EXPECT_EQ(as_parakeet(cpu.get()).tensors.layers[0][21]->type, GGML_TYPE_F32);
    EXPECT_EQ(as_parakeet(cpu.get()).tensors.layers[1][25]->type, GGML_TYPE_F32);
    SessionPtr session = open_session(cpu.get());
    ASSERT_EQ(transcribe_run(session.get(), audio.data(), 8000, nullptr), TRANSCRIBE_OK);
    cpu_output = as_parakeet(session.get()).enc_host;
  }
  ggml_fake_devices::DeviceConfig config;
  config.name = "ParakeetGpu0";
  config.registry_name = "ParakeetGpu";
  // Registered only after the CPU half, so that the first load has no GPU to choose.
  ggml_fake_devices::register_device(config);
  {
    TempDir dir;
    transcribe_model_params params;
    transcribe_model_params_init(&params);
    // With the automatic choice the load is expected to pick the registered device; the unchanged
    // F16 type below is the sign that it did.
    params.backend = TRANSCRIBE_BACKEND_AUTO;
    transcribe_status status = TRANSCRIBE_OK;
    ModelPtr gpu = load(dir, model, status, nullptr, &params);
    ASSERT_EQ(status, TRANSCRIBE_OK);
    EXPECT_EQ(as_parakeet(gpu.get()).tensors.layers[0][21]->type, GGML_TYPE_F16);
    // The GPU path runs end to end and agrees with the CPU within the F16 rounding.
    SessionPtr session = open_session(gpu.get());
    ASSERT_EQ(transcribe_run(session.get(), audio.data(), 8000, nullptr), TRANSCRIBE_OK);
    // The tolerance is wider than in the encoder tests on the CPU, because one side computes with
    // weights kept in half precision.
    EXPECT_LE(worst_error(as_parakeet(session.get()).enc_host, cpu_output, 1e-2, 1e-2), 1.0);
  }
  // Devices are registered for the whole process, so they are cleared here to keep later tests
  // from loading onto this one.
  ggml_fake_devices::reset();
}

// One good file is the starting point, and the helper writes its damaged copies to the same
// folder.
TEST(ParakeetLoad, MutatedFilesNeverCrashTheLoader) {
  TempDir dir;
  const std::string path = dir.file("good.gguf");
  // Asserted and not just expected: if the good file could not be written, the damaged copies
  // would test nothing.
  ASSERT_TRUE(test_parakeet::write_parakeet(path, make_tiny_parakeet(Geometry{})));
  transcribe::testing::expect_damaged_copies_never_crash_the_loader(path, dir);
}

// Stream records of random sizes, tags and fields: check and begin agree, answer only the
// record statuses, and a stream they accept runs.
TEST(ParakeetLoad, RandomStreamRecordsAreCheckedSafely) {
  TempDir dir;
  // The first two tags belong to the two stream records. The third matches neither, so a record
  // that carries it should be refused whatever its fields hold.
  const std::uint32_t tags[] = {transcribe::parakeet::transcribe_parakeet_stream_ext{}.tag,
                                transcribe::parakeet::transcribe_parakeet_buffered_ext{}.tag, 0x12345678u};
  // Small and ordinary numbers give a record a chance of being accepted, while the two limits of
  // the type test the arithmetic for overflow. -1 is listed twice and so comes up twice as often
  // as the others.
  const std::int32_t values[] = {-1, -1, -2, 0, 1, 2, 3, 80, 160, 240, 320, 100, INT32_MIN, INT32_MAX};
  const std::vector<float> audio = transcribe::testing::test_audio(6000);
  // The fixed seed makes the same records in every run, so a failure can be repeated.
  std::mt19937 random(20261217u);
  // One geometry accepts the cache-aware record and the other the buffered one, so both kinds get
  // their turn at being accepted and refused.
  for (const Geometry& g : {test_parakeet::cache_aware_geometry(), test_parakeet::buffered_geometry()}) {
    SCOPED_TRACE(g.style);
    const ModelPtr model = load_ok(dir, make_tiny_parakeet(g));
    SessionPtr session = open_session(model.get());
    auto& s = as_parakeet(session.get());
    LogCapture log;
    int accepted = 0;
    for (int round = 0; round < 300; ++round) {
      const std::uint64_t size = random() % 48;
      // The declared size runs from 0 to 47, but the buffer has at least 16 bytes. The size and
      // the tag can then be read even when the record claims to be shorter than its own header, as
      // with a size of 5.
      std::vector<unsigned char> record(std::max<std::size_t>(size, 16));
      for (unsigned char& byte : record) byte = static_cast<unsigned char>(random());
      // A record starts with its 8-byte size, followed by the 4-byte tag at offset 8. The fields
      // begin at 16; bytes 12 to 15 keep their random content.
      std::memcpy(record.data(), &size, sizeof size);
      const std::uint32_t tag = tags[random() % 3];
      std::memcpy(record.data() + 8, &tag, sizeof tag);
      // Only whole 4-byte fields are overwritten. With a size of 30 these are the ones at 16, 20
      // and 24, and the last two bytes stay random, as in a record cut off inside a field.
      for (std::size_t at = 16; at + 4 <= record.size(); at += 4) {
        const std::int32_t value =
            random() % 4 == 0 ? static_cast<std::int32_t>(random()) : values[random() % std::size(values)];
        std::memcpy(record.data() + at, &value, sizeof value);
      }
      const transcribe_status checked = s.stream_check(default_run_params(), record.data());
      // Stops at the first other status, since that would mean a bad record is reported as some
      // unrelated failure.
      ASSERT_TRUE(checked == TRANSCRIBE_OK || checked == TRANSCRIBE_ERR_INVALID_ARGUMENT ||
                  checked == TRANSCRIBE_ERR_STRUCT_SIZE)
          << checked;
      // Beginning a stream must give the same answer as the check before it. The session is reused
      // for all rounds, so a refused or unfinished stream must not disturb the next one.
      ASSERT_EQ(s.stream_begin(default_run_params(), record.data()), checked);
      // The counter rises only for accepted records, because the second operand is not evaluated
      // otherwise. The first three accepted streams are fed and finished; the rest are only begun,
      // which keeps 300 rounds short.
      if (checked == TRANSCRIBE_OK && accepted++ < 3) {
        ASSERT_EQ(s.stream_feed(audio.data(), 6000, nullptr), TRANSCRIBE_OK);
        ASSERT_EQ(s.stream_finish(nullptr), TRANSCRIBE_OK);
      }
    }
    // If every record were refused, the loop would pass without ever running a stream, so at least
    // one must have been accepted.
    EXPECT_GT(accepted, 0);
  }
}

// The helper changes the integer keys and writes each variant through the callback. A variant may
// be refused at load, or it must get through a run on the short audio.
TEST(ParakeetLoad, ExtremeIntegerKeysAreRefusedOrRunSafely) {
  const TinyParakeet model = make_tiny_parakeet(Geometry{});
  transcribe::testing::expect_extreme_integer_keys_refused_or_run_safely(
      test_parakeet::parakeet_gguf_keys(model),
      [&model](const std::string& path, const GgufKeys& keys) {
        // Only the keys vary, and the tensors are those of the same model. The lambda holds the
        // model by reference, which must therefore live until the helper returns.
        return test_parakeet::write_parakeet(path, model, keys);
      },
      test_audio(4000));
}

// Front-end settings with which no run could compute features are refused at load, naming the
// setting, instead of failing every run.
TEST(ParakeetLoad, UnrunnableFrontEndSettingsAreRefusedAtLoad) {
  const TinyParakeet model = make_tiny_parakeet(Geometry{});
  // The shared list is copied because the frequency cases are appended to it. They are kept as a
  // separate list, so a caller has to add them itself.
  std::vector<transcribe::testing::FrontendCase> cases = transcribe::testing::kUnrunnableFrontendSettings;
  cases.insert(cases.end(), transcribe::testing::kUnrunnableFrequencyLimits.begin(),
               transcribe::testing::kUnrunnableFrequencyLimits.end());
  transcribe::testing::expect_frontend_settings_refused(
      test_parakeet::parakeet_gguf_keys(model),
      [&model](const std::string& path, const GgufKeys& keys) {
        // Takes the changed settings with the tensors of an intact model, so a refusal can only
        // come from the front-end keys.
        return test_parakeet::write_parakeet(path, model, keys);
      },
      cases);
}

}  // namespace
}  // namespace parakeet_test
