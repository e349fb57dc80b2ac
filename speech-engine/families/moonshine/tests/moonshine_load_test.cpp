// Loading moonshine files: every key and tensor check refuses a bad file with its message and
// status 4, accepted variations load with the documented values, sessions take their attention
// switches, and no damaged file crashes the loader.
#include "speech-engine/families/moonshine/tests/moonshine_fixture.h"

#include "speech-engine/core/compute/backend_set.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>

namespace moonshine_test {
namespace {

using test_moonshine::Geometry;
using test_moonshine::GgufKeys;
using test_moonshine::make_tiny_moonshine;
using test_moonshine::TinyMoonshine;
using transcribe::testing::LogCapture;
using transcribe::testing::ScopedEnv;
using transcribe::testing::TempDir;

// One row of the refusal table: mutate edits a complete key set, and message is the log text
// expected for that one edit. A row should break one rule at a time, or an earlier check may log a
// different message.
struct KeyCase {
  const char* name;
  std::function<void(GgufKeys&)> mutate;
  const char* message;
};

// Each row writes the same tiny model under altered keys and expects three things together: the
// GGUF load status, no model object, and the exact message in the captured log. Checking the
// message proves that the intended check refused the file and not some other one.
TEST(MoonshineLoad, BadKeysAreRefusedWithTheirMessage) {
  // Returns its argument unchanged; its use is to give a braced list the type vector of uint32, so
  // that set stores an unsigned array.
  const auto u32s = [](std::vector<std::uint32_t> v) { return v; };
  // Limit rows sit just past the limit: 0x80000000 is 2147483647 + 1, token id 16 is the first one
  // outside a vocabulary of 16, and a padding multiple of 17 is one more than d_model 16. Head
  // counts 3 and 5 are chosen because neither divides 16.
  const KeyCase cases[] = {
      {"missing layer count", [](GgufKeys& k) { k.erase("stt.moonshine.encoder.n_layers"); },
       "moonshine: required KV \"stt.moonshine.encoder.n_layers\" missing or wrong type"},
      {"signed width", [](GgufKeys& k) { k.set("stt.moonshine.encoder.d_model", std::int32_t{16}); },
       "moonshine: required KV \"stt.moonshine.encoder.d_model\" missing or wrong type"},
      {"kv heads signed", [](GgufKeys& k) { k.set("stt.moonshine.encoder.n_kv_heads", std::int32_t{2}); },
       "moonshine: KV stt.moonshine.encoder.n_kv_heads has wrong type"},
      {"theta as integer", [](GgufKeys& k) { k.set("stt.moonshine.rope_theta", std::uint32_t{10000}); },
       "moonshine: KV stt.moonshine.rope_theta has wrong type"},
      {"tie as text", [](GgufKeys& k) { k.set("stt.moonshine.decoder.tie_word_embeddings", std::string("yes")); },
       "moonshine: optional KV \"stt.moonshine.decoder.tie_word_embeddings\" has wrong type"},
      {"zero encoder heads", [](GgufKeys& k) { k.set("stt.moonshine.encoder.n_heads", std::uint32_t{0}); },
       "moonshine: encoder hparams must be positive"},
      {"encoder heads do not divide", [](GgufKeys& k) { k.set("stt.moonshine.encoder.n_heads", std::uint32_t{3}); },
       "moonshine: enc d_model (16) not divisible by n_heads (3)"},
      {"no positions", [](GgufKeys& k) { k.set("stt.moonshine.decoder.max_position_embeddings", std::uint32_t{0}); },
       "moonshine: decoder hparams must be positive"},
      {"vocabulary above the signed range",
       [](GgufKeys& k) { k.set("stt.moonshine.decoder.vocab_size", std::uint32_t{0x80000000u}); },
       "moonshine: KV \"stt.moonshine.decoder.vocab_size\" value 2147483648 exceeds 2147483647"},
      {"decoder heads do not divide", [](GgufKeys& k) { k.set("stt.moonshine.decoder.n_heads", std::uint32_t{5}); },
       "moonshine: dec d_model (16) not divisible by n_heads (5)"},
      {"widths differ", [](GgufKeys& k) { k.set("stt.moonshine.decoder.d_model", std::uint32_t{32}); },
       "moonshine: encoder d_model (16) != decoder d_model (32); cross-attn would mismatch"},
      {"encoder activation", [](GgufKeys& k) { k.set("stt.moonshine.encoder.activation", std::string("GELU")); },
       "moonshine: only \"gelu\" encoder activation is supported (got \"GELU\")"},
      {"decoder activation", [](GgufKeys& k) { k.set("stt.moonshine.decoder.activation", std::string("gelu")); },
       "moonshine: only \"silu\" decoder activation is supported (got \"gelu\")"},
      {"untied head", [](GgufKeys& k) { k.set("stt.moonshine.decoder.tie_word_embeddings", false); },
       "moonshine: stt.moonshine.decoder.tie_word_embeddings=false is not supported (no separate lm_head tensor)"},
      {"attention bias", [](GgufKeys& k) { k.set("stt.moonshine.attention_bias", true); },
       "moonshine: stt.moonshine.attention_bias=true is not supported (catalog has no attn bias slots)"},
      {"rotary factor 0", [](GgufKeys& k) { k.set("stt.moonshine.partial_rotary_factor", 0.0f); },
       "moonshine: invalid partial_rotary_factor=0 (expected (0, 1])"},
      {"rotary factor 1.5", [](GgufKeys& k) { k.set("stt.moonshine.partial_rotary_factor", 1.5f); },
       "moonshine: invalid partial_rotary_factor=1.5 (expected (0, 1])"},
      {"mel front end", [](GgufKeys& k) { k.set("stt.frontend.type", std::string("mel")); },
       "moonshine: unsupported frontend type \"mel\" (only \"raw\")"},
      {"8 kHz", [](GgufKeys& k) { k.set("stt.frontend.sample_rate", std::uint32_t{8000}); },
       "moonshine: unsupported sample_rate=8000 (only 16000 Hz)"},
      {"two channels",
       [&](GgufKeys& k) {
         // The other two arrays keep their three entries, so only the channel count in the message
         // drops to 2. The message reports all three counts, whichever array is wrong.
         k.set("stt.moonshine.conv_stem.channels", u32s({16, 16}));
       },
       "moonshine: conv stem expected 3 entries each (channels=2, kernel_sizes=3, strides=3)"},
      {"four kernels",
       [&](GgufKeys& k) {
         // Too many entries are refused just like too few; a fourth kernel size is not silently
         // dropped.
         k.set("stt.moonshine.conv_stem.kernel_sizes", u32s({7, 3, 3, 3}));
       },
       "moonshine: conv stem expected 3 entries each (channels=3, kernel_sizes=4, strides=3)"},
      {"two strides",
       [&](GgufKeys& k) {
         // Strides are tried both short and long, here with 2 entries and in the next row with 4,
         // so a check for a minimum count alone would not pass.
         k.set("stt.moonshine.conv_stem.strides", u32s({3, 2}));
       },
       "moonshine: conv stem expected 3 entries each (channels=3, kernel_sizes=3, strides=2)"},
      {"four strides",
       [&](GgufKeys& k) {
         k.set("stt.moonshine.conv_stem.strides", u32s({3, 2, 2, 2}));
       },
       "moonshine: conv stem expected 3 entries each (channels=3, kernel_sizes=3, strides=4)"},
      {"stem channels",
       [&](GgufKeys& k) {
         // The 17 is what clashes with the encoder width of 16. A middle entry that differs from
         // the width is allowed, as the accepted channels 16, 24, 16 in the next test show.
         k.set("stt.moonshine.conv_stem.channels", u32s({16, 32, 17}));
       },
       "moonshine: conv stem channels [16, 32, 17] disagree with enc_d_model=16"},
      {"float stem",
       [](GgufKeys& k) {
         // The array has the right length and sensible values, so only its element type can be
         // refused. The 6 in the message is GGUF's own number for float32.
         k.set("stt.moonshine.conv_stem.kernel_sizes", std::vector<float>{7.0f, 3.0f, 3.0f});
       },
       "moonshine: KV stt.moonshine.conv_stem.kernel_sizes array element type is not u32/i32 (got 6)"},
      {"scalar stem", [](GgufKeys& k) { k.set("stt.moonshine.conv_stem.strides", std::uint32_t{2}); },
       "moonshine: KV stt.moonshine.conv_stem.strides is not an array"},
      {"missing stem", [](GgufKeys& k) { k.erase("stt.moonshine.conv_stem.channels"); },
       "moonshine: missing required KV stt.moonshine.conv_stem.channels"},
      {"zero stride",
       [&](GgufKeys& k) {
         // Three entries pass the count check, so this row reaches the check on the values. One
         // zero is enough to refuse the file, and the untouched kernel sizes are printed along
         // with the strides.
         k.set("stt.moonshine.conv_stem.strides", u32s({3, 0, 2}));
       },
       "moonshine: conv stem kernel sizes [7, 3, 3], strides [3, 0, 2] and channels must be positive"},
      {"two groups", [](GgufKeys& k) { k.set("stt.moonshine.conv_stem.groupnorm_num_groups", std::uint32_t{2}); },
       "moonshine: only num_groups=1 GroupNorm is supported (got 2)"},
      {"end token of 2^32 - 1", [](GgufKeys& k) { k.set("stt.moonshine.eos_token_id", std::uint32_t{0xFFFFFFFFu}); },
       "moonshine: KV \"stt.moonshine.eos_token_id\" value 4294967295 exceeds 2147483647"},
      {"start token past the vocabulary",
       [](GgufKeys& k) { k.set("stt.moonshine.decoder_start_token_id", std::uint32_t{16}); },
       "moonshine: token id stt.moonshine.decoder_start_token_id (16) outside the vocabulary [0, 16)"},
      {"end token past the vocabulary", [](GgufKeys& k) { k.set("stt.moonshine.eos_token_id", std::uint32_t{99}); },
       "moonshine: token id stt.moonshine.eos_token_id (99) outside the vocabulary [0, 16)"},
      {"pad token past the vocabulary", [](GgufKeys& k) { k.set("stt.moonshine.pad_token_id", std::uint32_t{16}); },
       "moonshine: token id stt.moonshine.pad_token_id (16) outside the vocabulary [0, 16)"},
      {"heads padded past the width",
       [](GgufKeys& k) { k.set("stt.moonshine.pad_head_dim_to_multiple_of", std::uint32_t{17}); },
       "moonshine: pad_head_dim_to_multiple_of=17 outside [0, d_model=16]"},
  };
  // Shared by all rows because they change only keys; the tensors written to each file are the
  // same.
  const TinyMoonshine model = make_tiny_moonshine(Geometry{});
  for (const KeyCase& c : cases) {
    // Built anew for each row so that one row's edit cannot carry over into the next.
    GgufKeys keys = test_moonshine::moonshine_gguf_keys(model);
    c.mutate(keys);
    TempDir dir;
    LogCapture log;
    // Starts as success, the opposite of what is expected, so a loader that returned without
    // setting a status would fail the check.
    transcribe_status status = TRANSCRIBE_OK;
    ModelPtr loaded = load(dir, model, status, &keys);
    EXPECT_EQ(status, TRANSCRIBE_ERR_GGUF_LOAD) << c.name;
    EXPECT_EQ(loaded, nullptr) << c.name;
    // A failing row prints its name and the whole captured log, which shows what the loader said
    // instead.
    EXPECT_TRUE(log.has(3, c.message)) << c.name << "\n" << log.joined();
  }
}

// One row of the acceptance table: mutate changes the keys as in KeyCase, and check then reads the
// loaded model to see which values the loader settled on.
struct AcceptedCase {
  const char* name;
  std::function<void(GgufKeys&)> mutate;
  std::function<void(const transcribe::moonshine::MoonshineModel&)> check;
};

// The counterpart of the refusal table: these edits must load, and the values kept in the model
// must match. It also pins the fallbacks for keys that are absent, so changing a default in the
// loader has to be matched here.
TEST(MoonshineLoad, AcceptedVariationsAndDefaults) {
  using transcribe::moonshine::MoonshineModel;
  // The row with 448 positions expects 112000 ms because each position stands for 250 ms of audio:
  // 448 * 250 = 112000.
  const AcceptedCase cases[] = {
      {"rotary factor 1.0", [](GgufKeys& k) { k.set("stt.moonshine.partial_rotary_factor", 1.0f); },
       [](const MoonshineModel& m) { EXPECT_FLOAT_EQ(m.hparams.partial_rotary_factor, 1.0f); }},
      {"signed stem arrays",
       [](GgufKeys& k) {
         // Channels and strides are written as signed arrays while the kernel sizes stay unsigned,
         // so a single load covers both element types the loader takes.
         k.set("stt.moonshine.conv_stem.channels", std::vector<std::int32_t>{16, 24, 16})
             .set("stt.moonshine.conv_stem.strides", std::vector<std::int32_t>{3, 2, 2});
       },
       [](const MoonshineModel& m) {
         EXPECT_EQ(m.hparams.conv_stem_channels, (std::vector<std::int32_t>{16, 24, 16}));
         // The mutation leaves this key alone, so it shows an unsigned array arriving in the same
         // int32 vector as the signed ones.
         EXPECT_EQ(m.hparams.conv_stem_kernel_sizes, (std::vector<std::int32_t>{7, 3, 3})) << "unsigned array";
       }},
      {"448 positions", [](GgufKeys& k) { k.set("stt.moonshine.decoder.max_position_embeddings", std::uint32_t{448}); },
       [](const MoonshineModel& m) { EXPECT_EQ(m.capabilities.max_audio_ms, 112000); }},
      {"optional keys absent",
       [](GgufKeys& k) {
         // These five keys are optional: with all of them gone the load must still succeed, and
         // the checks below name the value each falls back to where one is tested.
         k.erase("stt.variant").erase("stt.moonshine.partial_rotary_factor").erase("stt.moonshine.rope_theta");
         k.erase("stt.moonshine.pad_head_dim_to_multiple_of").erase("stt.moonshine.conv_stem.groupnorm_eps");
       },
       [](const MoonshineModel& m) {
         // The erased variant key falls back to the family name.
         EXPECT_EQ(m.variant, "moonshine");
         EXPECT_FLOAT_EQ(m.hparams.partial_rotary_factor, 0.9f);
         EXPECT_FLOAT_EQ(m.hparams.rope_theta, 10000.0f);
         // Zero is the fallback here and lies inside the accepted range [0, d_model], so it has to
         // be told apart from a bad value.
         EXPECT_EQ(m.hparams.pad_head_dim_to_multiple_of, 0);
         EXPECT_TRUE(m.hparams.tie_word_embeddings);
         EXPECT_EQ(m.hparams.enc_n_kv_heads, 2) << "the head count";
         EXPECT_EQ(m.hparams.groupnorm_num_groups, 1);
         // At 250 ms per position, 8000 ms corresponds to 32 decoder positions.
         EXPECT_EQ(m.capabilities.max_audio_ms, 8000) << "250 ms per position";
         EXPECT_EQ(m.capabilities.sample_rate, 16000);
         EXPECT_EQ(m.capabilities.timestamps, 0);
         EXPECT_FALSE(m.capabilities.translate);
         // Masks out a single bit, so other feature bits may be set without failing this check.
         EXPECT_EQ(m.capabilities.features & 0x8u, 0x8u);
         EXPECT_EQ(m.capabilities.n_languages, 0);
       }},
      {"capability keys", [](GgufKeys& k) { k.set("stt.capability.lang_detect", true); },
       [](const MoonshineModel& m) { EXPECT_TRUE(m.hparams.cap_lang_detect); }},
  };
  const TinyMoonshine model = make_tiny_moonshine(Geometry{});
  for (const AcceptedCase& c : cases) {
    GgufKeys keys = test_moonshine::moonshine_gguf_keys(model);
    c.mutate(keys);
    TempDir dir;
    // Starts as an error, so TRANSCRIBE_OK can only have come from the loader.
    transcribe_status status = TRANSCRIBE_ERR_BACKEND;
    ModelPtr loaded = load(dir, model, status, &keys);
    // Must stop here on failure, because the check below dereferences the loaded model. The first
    // row that fails to load therefore ends the test and later rows do not run.
    ASSERT_EQ(status, TRANSCRIBE_OK) << c.name;
    c.check(as_moonshine(loaded.get()));
  }
}

// One row of the tensor table. Here mutate works on the model's tensors and leaves the keys to be
// derived from it, so the two can be made to disagree.
struct TensorCase {
  const char* name;
  std::function<void(TinyMoonshine&)> mutate;
  const char* message;  // null: loads
};

// Stores the tensor again under another element type with its shape kept. The name must exist in
// the model, since the result of find is used straight away.
void retype(TinyMoonshine& m, const std::string& name, ggml_type type) {
  test_whisper::Tensor* t = m.find(name);
  // Copied first because set_tensor rewrites the very tensor these values come from.
  const std::vector<float> values = t->values;
  test_whisper::set_tensor(*t, type, t->ne, values);
}

// Gives a tensor a new shape and makes its data fit. Shrinking the embedding to {16, 15} keeps the
// first 240 values, and growing a tensor would fill the rest with zeros.
void reshape(TinyMoonshine& m, const std::string& name, std::vector<std::int64_t> ne) {
  test_whisper::Tensor* t = m.find(name);
  std::int64_t n = 1;
  for (const std::int64_t d : ne) n *= d;
  std::vector<float> values = t->values;
  // The value count has to equal the product of the dimensions, so that the file is well formed
  // and the loader's shape check is what refuses it.
  values.resize(static_cast<std::size_t>(n), 0.0f);
  test_whisper::set_tensor(*t, t->type, std::move(ne), values);
}

// Covers absence, element type and shape, and ends with two rows that must load, so the checks are
// held from both sides: a norm in f16 is refused but an attention projection in f16 is accepted.
TEST(MoonshineLoad, BadTensorsAreRefusedWithTheLookupMessage) {
  const TensorCase cases[] = {
      {"missing cross output", [](TinyMoonshine& m) { m.remove("dec.blocks.1.cross_attn.out.weight"); },
       "moonshine: missing tensor \"dec.blocks.1.cross_attn.out.weight\""},
      {"missing stem bias", [](TinyMoonshine& m) { m.remove("enc.conv.2.bias"); },
       "moonshine: missing tensor \"enc.conv.2.bias\""},
      {"half-precision norm", [](TinyMoonshine& m) { retype(m, "enc.final_norm.weight", GGML_TYPE_F16); },
       "moonshine: tensor \"enc.final_norm.weight\" type mismatch: expected one of {f32}, got f16"},
      {"quantised stem", [](TinyMoonshine& m) { retype(m, "enc.conv.1.weight", GGML_TYPE_BF16); },
       "moonshine: tensor \"enc.conv.1.weight\" type mismatch: expected one of {f32,f16}, got bf16"},
      {"gated width",
       [](TinyMoonshine& m) {
         // The decoder's first feed-forward matrix yields a value half and a gate half, so 32 rows
         // are expected for a feed-forward width of 16. A matrix of 16 rows would have no gate.
         reshape(m, "dec.blocks.0.ffn.fc1.weight", {16, 16});
       },
       "moonshine: tensor \"dec.blocks.0.ffn.fc1.weight\" shape mismatch: expected ne[1]=32, got 16"},
      {"stem kernel",
       [](TinyMoonshine& m) {
         // For a convolution ne[0] is the kernel length; the single input channel and 16 output
         // channels are left correct, so only the length can be refused.
         reshape(m, "enc.conv.0.weight", {5, 1, 16});
       },
       "moonshine: tensor \"enc.conv.0.weight\" shape mismatch: expected ne[0]=7, got 5"},
      {"embedding rows",
       [](TinyMoonshine& m) {
         // One row per token is needed, and 15 rows would leave the last id of the 16-entry
         // vocabulary without an embedding.
         reshape(m, "dec.token_embd.weight", {16, 15});
       },
       "moonshine: tensor \"dec.token_embd.weight\" shape mismatch: expected ne[1]=16, got 15"},
      {"half-precision projections load",
       [](TinyMoonshine& m) { retype(m, "enc.blocks.0.attn.q.weight", GGML_TYPE_F16); }, nullptr},
      {"trailing unit dimension loads",
       [](TinyMoonshine& m) {
         // ggml shapes have four dimensions with unused ones set to 1, so {24, 1} and {24}
         // describe the same tensor.
         reshape(m, "enc.conv.1.bias", {24, 1});
       },
       nullptr},
  };
  for (const TensorCase& c : cases) {
    // Rebuilt for each row, unlike in the key tests, because mutate changes the model's tensors in
    // place.
    TinyMoonshine model = make_tiny_moonshine(Geometry{});
    c.mutate(model);
    TempDir dir;
    LogCapture log;
    transcribe_status status = TRANSCRIBE_OK;
    ModelPtr loaded = load(dir, model, status);
    // A null message marks a row that must load, so the refusal checks below are skipped for it.
    if (c.message == nullptr) {
      EXPECT_EQ(status, TRANSCRIBE_OK) << c.name << log.joined();
      continue;
    }
    EXPECT_EQ(status, TRANSCRIBE_ERR_GGUF_LOAD) << c.name;
    EXPECT_EQ(loaded, nullptr) << c.name;
    EXPECT_TRUE(log.has(3, c.message)) << c.name << "\n" << log.joined();
  }
}

// Loads one model and opens a session per row, checking how the backend kind and two environment
// variables decide the separate attention switches of encoder and decoder.
TEST(MoonshineLoad, SessionsTakeTheAttentionSwitches) {
  struct Case {
    std::int32_t kind;
    std::map<std::string, std::string> env;
    bool flash_enc;
    bool flash_dec;
  };
  // Without variables both switches are on for CPU, while Metal turns off the decoder's only.
  // TRANSCRIBE_NO_FLASH turns both off, TRANSCRIBE_FORCE_FLASH turns both on, and the last row
  // shows that forcing wins when both are set.
  const Case cases[] = {
      {transcribe::TRANSCRIBE_BACKEND_KIND_CPU, {}, true, true},
      {transcribe::TRANSCRIBE_BACKEND_KIND_METAL, {}, true, false},
      {transcribe::TRANSCRIBE_BACKEND_KIND_CPU, {{"TRANSCRIBE_NO_FLASH", "1"}}, false, false},
      {transcribe::TRANSCRIBE_BACKEND_KIND_METAL, {{"TRANSCRIBE_FORCE_FLASH", "1"}}, true, true},
      {transcribe::TRANSCRIBE_BACKEND_KIND_CPU,
       {{"TRANSCRIBE_NO_FLASH", "1"}, {"TRANSCRIBE_FORCE_FLASH", "1"}},
       true,
       true},
  };
  TempDir dir;
  ModelPtr model = load_ok(dir, make_tiny_moonshine(Geometry{}));
  ASSERT_TRUE(model);
  for (const Case& c : cases) {
    // Has to be in place before the session is opened, since the flags are read from the session
    // right after that.
    ScopedEnv env(c.env);
    // Only the recorded kind changes and the model stays loaded as it was, so the Metal rows do
    // not reload anything.
    as_moonshine(model.get()).backends.primary_kind = c.kind;
    SessionPtr session = open_session(model.get());
    ASSERT_TRUE(session);
    EXPECT_EQ(as_moonshine(session.get()).flash_enc, c.flash_enc) << c.kind;
    EXPECT_EQ(as_moonshine(session.get()).flash_dec, c.flash_dec) << c.kind;
  }
  // Leaves the kind at CPU whichever row came last, so reordering the table has no effect on what
  // follows.
  as_moonshine(model.get()).backends.primary_kind = transcribe::TRANSCRIBE_BACKEND_KIND_CPU;

  // A model object the loader did not stamp as moonshine gets no session.
  transcribe::moonshine::MoonshineModel unstamped;
  transcribe_session_params params;
  transcribe_session_params_init(&params);
  // Starts as null and must still be null after the refusal, so a caller never receives a
  // half-made session.
  transcribe_session* out = nullptr;
  EXPECT_EQ(unstamped.session_init(params, &out), TRANSCRIBE_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(out, nullptr);
}

TEST(MoonshineLoad, DamagedFilesNeverCrashTheLoader) {
  TempDir dir;
  const std::string path = dir.file("good.gguf");
  // The undamaged file must be written first, as the helper works from it; without it the test
  // would prove nothing, hence the assert.
  ASSERT_TRUE(test_moonshine::write_moonshine(path, make_tiny_moonshine(Geometry{})));
  transcribe::testing::expect_damaged_copies_never_crash_the_loader(path, dir);
}

TEST(MoonshineLoad, ExtremeIntegerKeysAreRefusedOrRunSafely) {
  // A decoder that ends at once: a random one would, with a million positions allowed, decode a
  // million tokens (safely, but for minutes).
  Geometry g = rigged({test_moonshine::Vocab::he});
  // One layer on each side keeps the work small. The geometry has to be final before the model is
  // built from it.
  g.enc_layers = 1;
  g.dec_layers = 1;
  const TinyMoonshine model = make_tiny_moonshine(g);
  transcribe::testing::expect_extreme_integer_keys_refused_or_run_safely(
      test_moonshine::moonshine_gguf_keys(model),
      [&model](const std::string& path, const GgufKeys& keys) {
        // Writes the same tensors under whatever keys the helper passes in. The model is captured
        // by reference, so it must outlive the call.
        return test_moonshine::write_moonshine(path, model, keys);
      },
      test_audio(800));
}

// A token id the family reads that lies outside the vocabulary is refused at load.
TEST(MoonshineLoad, TokenIdsOutsideTheVocabularyAreRefusedAtLoad) {
  const TinyMoonshine model = make_tiny_moonshine(Geometry{});
  // The helper receives a valid key set and a writer, so it can alter the ids and write each
  // variant with this model's tensors.
  transcribe::testing::expect_special_ids_checked(test_moonshine::moonshine_gguf_keys(model),
                                                  [&model](const std::string& path, const GgufKeys& keys) {
                                                    return test_moonshine::write_moonshine(path, model, keys);
                                                  });
}

}  // namespace
}  // namespace moonshine_test
