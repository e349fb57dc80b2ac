// Loading moonshine_streaming files: every key and tensor check refuses a bad file with its
// message and status 4, accepted variations load with the documented values, the model takes
// only its stream extension, sessions take their attention switches, and no damaged file crashes
// the loader.
#include "speech-engine/families/moonshine_streaming/tests/moonshine_streaming_fixture.h"

#include "speech-engine/core/model/extension.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>

namespace moonshine_streaming_test {
namespace {

using test_moonshine_streaming::Geometry;
using test_moonshine_streaming::GgufKeys;
using test_moonshine_streaming::make_tiny_moonshine_streaming;
using test_moonshine_streaming::TinyMoonshineStreaming;
using transcribe::testing::LogCapture;
using transcribe::testing::ScopedEnv;
using transcribe::testing::TempDir;

// Prefix of the family's own keys. Keys that carry another prefix, such as stt.frontend.type,
// stt.variant and stt.capability.streaming, are spelled out in full where a case touches them.
const std::string K = "stt.moonshine_streaming.";

// One edit to a key set that would otherwise load, with the log line the loader must then write.
struct KeyCase {
  const char* name;
  std::function<void(GgufKeys&)> mutate;
  const char* message;
};

// Each row breaks one key of an otherwise valid set, so the refusal has to come from that key. The
// message is checked along with the status because the failures share one status code; only the
// text shows that the intended check fired and not an earlier one.
TEST(MoonshineStreamingLoad, BadKeysAreRefusedWithTheirMessage) {
  // The numbers in the messages follow from the tiny geometry: width 16, two heads, two encoder
  // layers, 16 token ids. Encoder heads may be narrower than the width but not wider, so head
  // width 9 fails with 2 * 9 = 18 > 16. The decoder needs equality, so head width 4 fails with 2 *
  // 4 = 8. Ids run from 0 to 15, which makes 16 the first one refused.
  const KeyCase cases[] = {
      {"missing layer count", [](GgufKeys& k) { k.erase(K + "encoder.n_layers"); },
       "moonshine_streaming: required KV \"stt.moonshine_streaming.encoder.n_layers\" missing or wrong type"},
      {"frame duration missing although unused", [](GgufKeys& k) { k.erase(K + "encoder.frame_ms"); },
       "moonshine_streaming: required KV \"stt.moonshine_streaming.encoder.frame_ms\" missing or wrong type"},
      {"kv heads signed", [](GgufKeys& k) { k.set(K + "encoder.n_kv_heads", std::int32_t{2}); },
       "moonshine_streaming: KV stt.moonshine_streaming.encoder.n_kv_heads has wrong type"},
      {"windows as floats",
       [](GgufKeys& k) {
         // The length is right for two layers and the values are whole numbers, so the element
         // type alone is at fault. The 6 in the message is GGUF's type number for a 32-bit float.
         k.set(K + "encoder.sliding_windows", std::vector<float>{4, 2, 3, 1});
       },
       "moonshine_streaming: KV stt.moonshine_streaming.encoder.sliding_windows array element type is not u32/i32 "
       "(got 6)"},
      {"theta as integer", [](GgufKeys& k) { k.set(K + "rope_theta", std::uint32_t{10000}); },
       "moonshine_streaming: KV stt.moonshine_streaming.rope_theta has wrong type"},
      {"zero head width", [](GgufKeys& k) { k.set(K + "encoder.head_dim", std::uint32_t{0}); },
       "moonshine_streaming: encoder hparams must be positive"},
      {"encoder heads too wide", [](GgufKeys& k) { k.set(K + "encoder.head_dim", std::uint32_t{9}); },
       "moonshine_streaming: encoder d_model (16) < n_heads (2) * head_dim (9)"},
      {"no positions", [](GgufKeys& k) { k.set(K + "decoder.max_position_embeddings", std::uint32_t{0}); },
       "moonshine_streaming: decoder hparams must be positive"},
      {"decoder heads do not multiply out", [](GgufKeys& k) { k.set(K + "decoder.head_dim", std::uint32_t{4}); },
       "moonshine_streaming: decoder d_model (16) != n_heads (2) * head_dim (4)"},
      {"encoder activation", [](GgufKeys& k) { k.set(K + "encoder.activation", std::string("GELU")); },
       "moonshine_streaming: only \"gelu\" encoder activation supported (got \"GELU\")"},
      {"decoder activation", [](GgufKeys& k) { k.set(K + "decoder.activation", std::string("gelu")); },
       "moonshine_streaming: only \"silu\" decoder activation supported (got \"gelu\")"},
      {"tied head although the head is there", [](GgufKeys& k) { k.set(K + "decoder.tie_word_embeddings", true); },
       "moonshine_streaming: tie_word_embeddings=true is not supported (reference always carries a separate "
       "proj_out.weight)"},
      {"attention bias", [](GgufKeys& k) { k.set(K + "attention_bias", true); },
       "moonshine_streaming: attention_bias=true is not supported"},
      {"rotary factor 0", [](GgufKeys& k) { k.set(K + "partial_rotary_factor", 0.0f); },
       "moonshine_streaming: invalid partial_rotary_factor=0 (expected (0, 1])"},
      {"front end in capitals", [](GgufKeys& k) { k.set("stt.frontend.type", std::string("RAW")); },
       "moonshine_streaming: unsupported frontend type \"RAW\" (only \"raw\")"},
      {"8 kHz", [](GgufKeys& k) { k.set("stt.frontend.sample_rate", std::uint32_t{8000}); },
       "moonshine_streaming: unsupported sample_rate=8000 (only 16000 Hz)"},
      {"no frame length", [](GgufKeys& k) { k.set(K + "encoder.frame_len", std::uint32_t{0}); },
       "moonshine_streaming: invalid encoder frame_len=0"},
      {"one window short",
       [](GgufKeys& k) {
         // Two layers need four entries, a left and a right window for each. The 2 in brackets in
         // the message is the layer count, not the expected length.
         k.set(K + "encoder.sliding_windows", std::vector<std::uint32_t>{4, 2, 3});
       },
       "moonshine_streaming: encoder.sliding_windows length 3 != 2 * n_layers (2)"},
      {"hidden size disagrees", [](GgufKeys& k) { k.set(K + "encoder_hidden_size", std::uint32_t{32}); },
       "moonshine_streaming: encoder_hidden_size (32) disagrees with encoder.d_model (16)"},
      {"token id at 2^31", [](GgufKeys& k) { k.set(K + "pad_token_id", std::uint32_t{0x80000000u}); },
       "moonshine_streaming: KV \"stt.moonshine_streaming.pad_token_id\" value 2147483648 exceeds 2147483647"},
      {"end token past the vocabulary", [](GgufKeys& k) { k.set(K + "eos_token_id", std::uint32_t{16}); },
       "moonshine_streaming: special token id 16 out of range (vocab_size=16)"},
      {"start token past the vocabulary", [](GgufKeys& k) { k.set(K + "decoder_start_token_id", std::uint32_t{99}); },
       "moonshine_streaming: special token id 99 out of range (vocab_size=16)"},
  };
  // The tensors stay the same for all rows; only the keys written beside them change.
  const TinyMoonshineStreaming model = make_tiny_moonshine_streaming(Geometry{});
  for (const KeyCase& c : cases) {
    // Built afresh for each row, so that one row's edit can't carry over into the next.
    GgufKeys keys = test_moonshine_streaming::moonshine_streaming_gguf_keys(model);
    c.mutate(keys);
    TempDir dir;
    LogCapture log;
    // Starts as OK, so the expected error can only have been written by the load.
    transcribe_status status = TRANSCRIBE_OK;
    ModelPtr loaded = load(dir, model, status, &keys);
    EXPECT_EQ(status, TRANSCRIBE_ERR_GGUF_LOAD) << c.name;
    EXPECT_EQ(loaded, nullptr) << c.name;
    // A failure prints the captured log, which shows which check spoke instead of the expected
    // one.
    EXPECT_TRUE(log.has(3, c.message)) << c.name << "\n" << log.joined();
  }
}

// The check gets the family's own model type, because it reads parsed fields such as hparams and
// variant directly.
struct AcceptedCase {
  const char* name;
  std::function<void(GgufKeys&)> mutate;
  std::function<void(const StreamingModel&)> check;
};

// The counterpart of the refusals: unusual but legal keys must load, and optional keys that are
// left out must give fixed defaults. A changed default in the loader shows up here.
TEST(MoonshineStreamingLoad, AcceptedVariationsAndDefaults) {
  const AcceptedCase cases[] = {
      {"rotary factor 1", [](GgufKeys& k) { k.set(K + "partial_rotary_factor", 1.0f); },
       [](const StreamingModel& m) { EXPECT_FLOAT_EQ(m.hparams.partial_rotary_factor, 1.0f); }},
      {"signed windows",
       [](GgufKeys& k) {
         // Signed elements are as good as unsigned ones for this key, unlike the float array
         // refused above. The pairs read as left 5, right 1 for the first layer and left 2, right
         // 3 for the second.
         k.set(K + "encoder.sliding_windows", std::vector<std::int32_t>{5, 1, 2, 3});
       },
       [](const StreamingModel& m) {
         // Compares the whole vector, so both the order and the count of the windows are held.
         EXPECT_EQ(m.hparams.sliding_windows, (std::vector<std::int32_t>{5, 1, 2, 3}));
       }},
      {"hidden size equal to the width", [](GgufKeys& k) { k.set(K + "encoder_hidden_size", std::uint32_t{16}); },
       [](const StreamingModel& m) { EXPECT_EQ(m.hparams.encoder_hidden_size, 16); }},
      {"optional keys absent",
       [](GgufKeys& k) {
         // These keys are optional, unlike the layer count or the frame duration, whose absence is
         // refused.
         k.erase("stt.variant").erase(K + "partial_rotary_factor").erase(K + "rope_theta");
         k.erase(K + "pad_head_dim_to_multiple_of").erase(K + "adapter_has_proj");
       },
       [](const StreamingModel& m) {
         // The fallback variant is written with a hyphen, while the architecture name checked in
         // the loop below has an underscore.
         EXPECT_EQ(m.variant, "moonshine-streaming");
         EXPECT_FLOAT_EQ(m.hparams.partial_rotary_factor, 0.8f);
         EXPECT_FLOAT_EQ(m.hparams.rope_theta, 10000.0f);
         EXPECT_FLOAT_EQ(m.hparams.cmvn_eps, 1e-6f);
         EXPECT_EQ(m.hparams.pad_head_dim_to_multiple_of, 0);
         // Without a value of its own the hidden size follows the encoder width. When the key is
         // present it has to agree with that width: 16 is accepted and 32 is refused.
         EXPECT_EQ(m.hparams.encoder_hidden_size, 16) << "the encoder width";
         EXPECT_EQ(m.hparams.enc_n_kv_heads, 2) << "the head count";
         EXPECT_FALSE(m.hparams.tie_word_embeddings);
         EXPECT_FALSE(m.hparams.adapter_has_proj);
         // The limit comes from the position table: 200 positions at 250 ms each make 50000 ms.
         EXPECT_EQ(m.capabilities.max_audio_ms, 50000) << "250 ms per position";
         EXPECT_EQ(m.capabilities.sample_rate, 16000);
         EXPECT_EQ(m.capabilities.timestamps, 0);
         EXPECT_FALSE(m.capabilities.translate);
         EXPECT_TRUE(m.capabilities.streaming);
         // Tests a single bit, so the check still holds if the family reports further features.
         EXPECT_EQ(m.capabilities.features & 0x8u, 0x8u);
         EXPECT_EQ(m.capabilities.n_languages, 0);
       }},
      {"streaming switched off", [](GgufKeys& k) { k.set("stt.capability.streaming", false); },
       [](const StreamingModel& m) {
         // The key has to reach both the parsed hparams and the capabilities that the model
         // reports.
         EXPECT_FALSE(m.capabilities.streaming);
         EXPECT_FALSE(m.hparams.cap_streaming);
       }},
  };
  const TinyMoonshineStreaming model = make_tiny_moonshine_streaming(Geometry{});
  for (const AcceptedCase& c : cases) {
    GgufKeys keys = test_moonshine_streaming::moonshine_streaming_gguf_keys(model);
    c.mutate(keys);
    TempDir dir;
    // Starts as an error, the reverse of the refusal test, so that OK must come from the load
    // itself.
    transcribe_status status = TRANSCRIBE_ERR_BACKEND;
    ModelPtr loaded = load(dir, model, status, &keys);
    // Stops the test here, because the check below dereferences the loaded model.
    ASSERT_EQ(status, TRANSCRIBE_OK) << c.name;
    EXPECT_STREQ(transcribe_model_architecture(loaded.get()), "moonshine_streaming");
    c.check(as_streaming(loaded.get()));
  }
}

// Two hooks are needed because they act at different times: geometry runs before the tiny model is
// built and decides which tensors and shapes it has, while mutate damages the finished model.
struct TensorCase {
  const char* name;
  std::function<void(Geometry&)> geometry;
  std::function<void(TinyMoonshineStreaming&)> mutate;
  const char* message;  // null: loads
};

// Stores a tensor's values again in another type with the shape unchanged, so that a refusal can
// only concern the type. The values are copied first because set_tensor is handed the very tensor
// they come from. The name must be one the model has, since the pointer from find is used
// directly.
void retype(TinyMoonshineStreaming& m, const std::string& name, ggml_type type) {
  test_whisper::Tensor* t = m.find(name);
  const std::vector<float> values = t->values;
  test_whisper::set_tensor(*t, type, t->ne, values);
}

// Gives a tensor a new shape and makes its data fit, so the file stays consistent and only the
// shape is wrong. For {16, 199} the count is 3184, so the last 16 of the 3200 values are cut off;
// a larger shape would be filled up with zeros.
void reshape(TinyMoonshineStreaming& m, const std::string& name, std::vector<std::int64_t> ne) {
  test_whisper::Tensor* t = m.find(name);
  std::int64_t n = 1;
  for (const std::int64_t d : ne) n *= d;
  std::vector<float> values = t->values;
  values.resize(static_cast<std::size_t>(n), 0.0f);
  test_whisper::set_tensor(*t, t->type, std::move(ne), values);
}

// Tensor checks run against the shapes that the keys call for, and the message names the tensor
// and the first detail that differs. The last two rows load, which marks the limits of the checks:
// f16 is refused for the compression scalar but accepted for an attention projection.
TEST(MoonshineStreamingLoad, BadTensorsAreRefusedWithTheLookupMessage) {
  // For rows that keep the default geometry.
  const auto same = [](Geometry&) {};
  const TensorCase cases[] = {
      {"missing output head", same, [](TinyMoonshineStreaming& m) { m.remove("dec.lm_head.weight"); },
       "moonshine_streaming: missing tensor \"dec.lm_head.weight\""},
      {"missing compression", same, [](TinyMoonshineStreaming& m) { m.remove("enc.embedder.comp.log_k"); },
       "moonshine_streaming: missing tensor \"enc.embedder.comp.log_k\""},
      {"half-precision compression", same,
       [](TinyMoonshineStreaming& m) { retype(m, "enc.embedder.comp.log_k", GGML_TYPE_F16); },
       "moonshine_streaming: tensor \"enc.embedder.comp.log_k\" type mismatch: expected one of {f32}, got f16"},
      {"quantised convolution", same,
       [](TinyMoonshineStreaming& m) { retype(m, "enc.embedder.conv1.weight", GGML_TYPE_BF16); },
       "moonshine_streaming: tensor \"enc.embedder.conv1.weight\" type mismatch: expected one of {f32,f16}, got bf16"},
      {"position table short", same,
       [](TinyMoonshineStreaming& m) {
         // One row less than the 200 positions, so an off-by-one in the row check would be
         // noticed.
         reshape(m, "adapter.pos_emb.weight", {16, 199});
       },
       "moonshine_streaming: tensor \"adapter.pos_emb.weight\" shape mismatch: expected ne[1]=200, got 199"},
      {"attention width", same,
       [](TinyMoonshineStreaming& m) {
         // Uses the second block, so checks that stopped after the first would not pass. The input
         // side must be heads times head width, 2 * 8 = 16.
         reshape(m, "enc.blocks.1.attn.out.weight", {8, 16});
       },
       "moonshine_streaming: tensor \"enc.blocks.1.attn.out.weight\" shape mismatch: expected ne[0]=16, got 8"},
      {"gated width", same,
       [](TinyMoonshineStreaming& m) {
         // The decoder's first feed-forward layer yields two halves, one gating the other, so its
         // output is twice the inner width: 2 * 16 = 32. A plain layer of 16 is therefore refused.
         reshape(m, "dec.blocks.0.ffn.fc1.weight", {16, 16});
       },
       "moonshine_streaming: tensor \"dec.blocks.0.ffn.fc1.weight\" shape mismatch: expected ne[1]=32, got 16"},
      {"projection missing", [](Geometry& g) { g.adapter_has_proj = true; },
       [](TinyMoonshineStreaming& m) { m.remove("adapter.proj.weight"); },
       "moonshine_streaming: missing tensor \"adapter.proj.weight\""},
      {"projection not asked for is not read", same, [](TinyMoonshineStreaming&) {}, nullptr},
      {"half-precision projections load", same,
       [](TinyMoonshineStreaming& m) { retype(m, "dec.blocks.1.cross_attn.k.weight", GGML_TYPE_F16); }, nullptr},
  };
  for (const TensorCase& c : cases) {
    // The geometry must be changed before the model is made. In the missing projection row the
    // flag first makes the projection required, and mutate then takes its tensor away.
    Geometry g;
    c.geometry(g);
    TinyMoonshineStreaming model = make_tiny_moonshine_streaming(g);
    c.mutate(model);
    TempDir dir;
    LogCapture log;
    transcribe_status status = TRANSCRIBE_OK;
    ModelPtr loaded = load(dir, model, status);
    // Rows without a message must load; they skip the refusal checks below.
    if (c.message == nullptr) {
      EXPECT_EQ(status, TRANSCRIBE_OK) << c.name << log.joined();
      continue;
    }
    EXPECT_EQ(status, TRANSCRIBE_ERR_GGUF_LOAD) << c.name;
    EXPECT_EQ(loaded, nullptr) << c.name;
    EXPECT_TRUE(log.has(3, c.message)) << c.name << "\n" << log.joined();
  }
}

// The loader checks each tensor against its own side's width, and both sides are consistent here.
// The clash between encoder width 16 and decoder width 32 only matters where encoder frames enter
// the decoder, so it is reported by the run and not by the load.
TEST(MoonshineStreamingLoad, WidthsThatDifferWithoutProjectionLoadButNeverAdapt) {
  Geometry g;
  g.dec_d_model = 32;
  g.dec_ffn = 32;
  TempDir dir;
  ModelPtr model = load_ok(dir, make_tiny_moonshine_streaming(g));
  ASSERT_TRUE(model);
  SessionPtr session = open_session(model.get());
  LogCapture log;
  const std::vector<float> audio = test_audio(1600);
  // The run returns the load error code even though the load went through. The 1600 samples are
  // 100 ms at 16 kHz.
  EXPECT_EQ(transcribe_run(session.get(), audio.data(), 1600, nullptr), TRANSCRIBE_ERR_GGUF_LOAD);
  EXPECT_TRUE(log.has(3, "moonshine_streaming adapter: enc_h (16) != dec_h (32) but adapter_has_proj=false"))
      << log.joined();

  // With the projection the same widths run.
  g.adapter_has_proj = true;
  // A second directory, as the first model and its session are still alive at this point.
  TempDir other;
  ModelPtr projected = load_ok(other, make_tiny_moonshine_streaming(g));
  ASSERT_TRUE(projected);
  SessionPtr runs = open_session(projected.get());
  const transcribe_status status = transcribe_run(runs.get(), audio.data(), 1600, nullptr);
  // Truncation is fine too: this decoder isn't rigged to end, so it may reach its output limit.
  // What counts is that the adapter no longer refuses the widths.
  EXPECT_TRUE(status == TRANSCRIBE_OK || status == TRANSCRIBE_ERR_OUTPUT_TRUNCATED) << status;
}

// Both the context and the tag must match: the right tag in a run context is refused, and so is a
// different tag in the stream context.
TEST(MoonshineStreamingLoad, OnlyTheStreamExtensionIsTaken) {
  TempDir dir;
  ModelPtr model = load_ok(dir, make_tiny_moonshine_streaming(Geometry{}));
  ASSERT_TRUE(model);
  const StreamingModel& m = as_streaming(model.get());
  using transcribe::ext_tag;
  EXPECT_TRUE(m.accepts_ext(transcribe::TRANSCRIBE_EXT_CONTEXT_STREAM, ext_tag("MSST")));
  EXPECT_FALSE(m.accepts_ext(transcribe::TRANSCRIBE_EXT_CONTEXT_RUN, ext_tag("MSST")));
  EXPECT_FALSE(m.accepts_ext(transcribe::TRANSCRIBE_EXT_CONTEXT_STREAM, ext_tag("WHRN")));

  // A run that carries the stream record is refused before it starts.
  SessionPtr session = open_session(model.get());
  // Must outlive the run below, because params only points to it.
  StreamExt ext;
  transcribe_run_params params = default_run_params();
  params.ext = &ext;
  const std::vector<float> audio = test_audio(1600);
  EXPECT_EQ(transcribe_run(session.get(), audio.data(), 1600, &params), TRANSCRIBE_ERR_INVALID_ARGUMENT);
}

// The switches are read when a session is opened, not when the model is loaded: one model serves
// all the rows, and each new session picks up the environment of its row.
TEST(MoonshineStreamingLoad, SessionsTakeTheAttentionSwitches) {
  struct Case {
    std::map<std::string, std::string> env;
    bool flash;
  };
  // With nothing set flash attention is on, and when both switches are set the forcing one wins.
  const Case cases[] = {
      {{}, true},
      {{{"TRANSCRIBE_NO_FLASH", "1"}}, false},
      {{{"TRANSCRIBE_NO_FLASH", "1"}, {"TRANSCRIBE_FORCE_FLASH", "1"}}, true},
  };
  TempDir dir;
  ModelPtr model = load_ok(dir, make_tiny_moonshine_streaming(Geometry{}));
  ASSERT_TRUE(model);
  for (const Case& c : cases) {
    // Has to be in place before the session is opened. It lives for one iteration, so the next row
    // doesn't inherit its variables.
    ScopedEnv env(c.env);
    SessionPtr session = open_session(model.get());
    ASSERT_TRUE(session);
    // One switch drives both halves, so encoder and decoder are checked against the same
    // expectation.
    EXPECT_EQ(as_streaming(session.get()).flash_enc, c.flash);
    EXPECT_EQ(as_streaming(session.get()).flash_dec, c.flash);
  }
  // A model object the loader did not stamp as this family gets no session.
  StreamingModel unstamped;
  // Properly initialised parameters leave the unstamped model as the only reason for the refusal.
  transcribe_session_params params;
  transcribe_session_params_init(&params);
  transcribe_session* out = nullptr;
  EXPECT_EQ(unstamped.session_init(params, &out), TRANSCRIBE_ERR_INVALID_ARGUMENT);
  // The output pointer must stay null on failure, so a caller can't mistake it for a session.
  EXPECT_EQ(out, nullptr);
}

// Starts from one valid file and hands it to the shared helper, which works on damaged copies of
// it.
TEST(MoonshineStreamingLoad, DamagedFilesNeverCrashTheLoader) {
  TempDir dir;
  const std::string path = dir.file("good.gguf");
  // Without a good file to start from the damaged copies would prove nothing, so a failed write
  // ends the test.
  ASSERT_TRUE(test_moonshine_streaming::write_moonshine_streaming(path, make_tiny_moonshine_streaming(Geometry{})));
  transcribe::testing::expect_damaged_copies_never_crash_the_loader(path, dir);
}

TEST(MoonshineStreamingLoad, ExtremeIntegerKeysAreRefusedOrRunSafely) {
  // A decoder that ends at once, so that a run over a file allowing many positions stays short.
  Geometry g = rigged({test_moonshine_streaming::Vocab::he});
  // One layer on each side keeps the runs short. The windows must shrink along with it, since one
  // encoder layer takes exactly one pair.
  g.enc_layers = 1;
  g.dec_layers = 1;
  g.sliding_windows = {4, 2};
  const TinyMoonshineStreaming model = make_tiny_moonshine_streaming(g);
  transcribe::testing::expect_extreme_integer_keys_refused_or_run_safely(
      test_moonshine_streaming::moonshine_streaming_gguf_keys(model),
      [&model](const std::string& path, const GgufKeys& keys) {
        // Writes the altered keys next to unchanged tensors, so a key that no longer fits its
        // tensors reaches the loader as it would from a real file.
        return test_moonshine_streaming::write_moonshine_streaming(path, model, keys);
      },
      test_audio(800));
}

// A token id the family reads that lies outside the vocabulary is refused at load.
TEST(MoonshineStreamingLoad, TokenIdsOutsideTheVocabularyAreRefusedAtLoad) {
  // Ids are tested against this model's 16-entry vocabulary.
  const TinyMoonshineStreaming model = make_tiny_moonshine_streaming(Geometry{});
  // The helper starts from the valid keys and uses the callback to write each altered set beside
  // the same tensors.
  transcribe::testing::expect_special_ids_checked(test_moonshine_streaming::moonshine_streaming_gguf_keys(model),
                                                  [&model](const std::string& path, const GgufKeys& keys) {
                                                    return test_moonshine_streaming::write_moonshine_streaming(
                                                        path, model, keys);
                                                  });
}

}  // namespace
}  // namespace moonshine_streaming_test
