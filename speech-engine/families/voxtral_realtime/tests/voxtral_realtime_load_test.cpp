// Loading voxtral_realtime files: every key, tokenizer and tensor check refuses a bad file with its
// message and status 4, accepted variations load with the documented defaults and capabilities,
// and no damaged file or extreme integer crashes the loader.
#include "speech-engine/families/voxtral_realtime/tests/voxtral_realtime_fixture.h"

#include <gtest/gtest.h>

#include <functional>

namespace voxtral_realtime_test {
namespace {

using test_voxtral_realtime::Geometry;
using test_voxtral_realtime::GgufKeys;
using test_voxtral_realtime::make_tiny_voxtral_realtime;
using test_voxtral_realtime::TinyVoxtralRealtime;
using transcribe::testing::LogCapture;
using transcribe::testing::TempDir;

// These four helpers put the key prefix of one section in front of a short name, so the cases
// below can name a key by its last part.
std::string enc(const char* key) { return std::string("stt.voxtral_realtime.encoder.") + key; }
std::string dec(const char* key) { return std::string("stt.voxtral_realtime.decoder.") + key; }
std::string proj(const char* key) { return std::string("stt.voxtral_realtime.projector.") + key; }
std::string time_key(const char* key) { return std::string("stt.voxtral_realtime.time.") + key; }

// One way to spoil a good set of keys. The message is a std::string because some cases build it at
// run time from the vocabulary size.
struct KeyCase {
  const char* name;
  std::function<void(GgufKeys&)> mutate;
  std::string message;
};

// Starts from the complete keys of a good model and applies a single change, so the refusal can be
// put down to that change. The tensors stay as they were.
void expect_refused(const TinyVoxtralRealtime& model, const KeyCase& c) {
  GgufKeys keys = test_voxtral_realtime::voxtral_realtime_gguf_keys(model);
  c.mutate(keys);
  // The capture has to exist before load() is called, or the message would be missed.
  LogCapture log;
  TempDir dir;
  // The status starts as OK, so a loader that returned null without setting it would still fail
  // the check below.
  transcribe_status status = TRANSCRIBE_OK;
  ModelPtr loaded = load(dir, model, status, &keys);
  // These are EXPECTs and not ASSERTs, so one run reports everything wrong with a case and still
  // goes on to the next.
  EXPECT_EQ(status, TRANSCRIBE_ERR_GGUF_LOAD) << c.name;
  EXPECT_EQ(loaded, nullptr) << c.name;
  EXPECT_TRUE(log.has(3, c.message)) << c.name << "\n" << log.joined();
}

TEST(VoxtralRealtimeLoad, BadKeysAreRefusedWithTheirMessage) {
  const TinyVoxtralRealtime model = make_tiny_voxtral_realtime(Geometry{});
  // The vocabulary size is taken from the model and not written as a number, so the cases and
  // messages that depend on it follow the tiny tokenizer if it changes.
  const std::string vocab = std::to_string(model.tokenizer.tokens.size());
  // Each case sets or erases one key. Several sit right beside an accepted value: a window of 1025
  // is refused, while 1024 is accepted further down, since 1024 + 512 fills the 1536 slots
  // exactly. Others keep a plausible number but change its type, because a signed integer is not
  // taken for an unsigned one.
  const KeyCase cases[] = {
      {"missing layer count", [](GgufKeys& k) { k.erase(dec("n_layers")); },
       "voxtral_realtime: required KV \"stt.voxtral_realtime.decoder.n_layers\" missing or wrong type"},
      {"signed window", [](GgufKeys& k) { k.set(enc("sliding_window"), std::int32_t{16}); },
       "voxtral_realtime: required KV \"stt.voxtral_realtime.encoder.sliding_window\" missing or wrong type"},
      {"no token length", [](GgufKeys& k) { k.erase(proj("audio_length_per_tok")); },
       "voxtral_realtime: required KV \"stt.voxtral_realtime.projector.audio_length_per_tok\" missing or wrong type"},
      {"theta as integer", [](GgufKeys& k) { k.set(time_key("embed_theta"), std::uint32_t{10000}); },
       "voxtral_realtime: required KV \"stt.voxtral_realtime.time.embed_theta\" missing or wrong type"},
      {"no log-mel ceiling", [](GgufKeys& k) { k.erase("stt.frontend.global_log_mel_max"); },
       "voxtral_realtime: required KV \"stt.frontend.global_log_mel_max\" missing or wrong type"},
      {"pad id signed", [](GgufKeys& k) { k.set("stt.voxtral_realtime.streaming_pad_token_id", std::int32_t{3}); },
       "voxtral_realtime: streaming_pad_token_id wrong type"},
      {"tie flag as string", [](GgufKeys& k) { k.set(dec("tie_word_embeddings"), std::string("yes")); },
       "voxtral_realtime: optional KV \"stt.voxtral_realtime.decoder.tie_word_embeddings\" has wrong type"},
      {"zero window", [](GgufKeys& k) { k.set(enc("sliding_window"), std::uint32_t{0}); },
       "voxtral_realtime: encoder hparams must be positive"},
      {"grouped encoder heads", [](GgufKeys& k) { k.set(enc("n_kv_heads"), std::uint32_t{1}); },
       "voxtral_realtime: encoder expects full MHA (n_heads==n_kv_heads)"},
      {"projector width", [](GgufKeys& k) { k.set(proj("input_dim"), std::uint32_t{16}); },
       "voxtral_realtime: projector input_dim (16) != enc_d_model*downsample (32)"},
      {"zero key/value heads", [](GgufKeys& k) { k.set(dec("n_kv_heads"), std::uint32_t{0}); },
       "voxtral_realtime: decoder hparams must be positive"},
      {"grouped heads not divisible", [](GgufKeys& k) { k.set(dec("n_kv_heads"), std::uint32_t{3}); },
       "voxtral_realtime: n_heads (4) not divisible by n_kv_heads (3)"},
      {"untied head", [](GgufKeys& k) { k.set(dec("tie_word_embeddings"), false); },
       "voxtral_realtime: decoder expects tied lm_head"},
      {"gelu decoder", [](GgufKeys& k) { k.set(dec("hidden_act"), std::string("gelu")); },
       "voxtral_realtime: unsupported decoder hidden_act \"gelu\""},
      {"gelu encoder", [](GgufKeys& k) { k.set(enc("hidden_act"), std::string("gelu")); },
       "voxtral_realtime: unsupported encoder hidden_act \"gelu\""},
      {"erf projector", [](GgufKeys& k) { k.set(proj("hidden_act"), std::string("gelu_erf")); },
       "voxtral_realtime: unsupported projector hidden_act \"gelu_erf\""},
      {"time width", [](GgufKeys& k) { k.set(time_key("embed_dim"), std::uint32_t{8}); },
       "voxtral_realtime: time_embed_dim (8) != dec_hidden (16)"},
      {"front end kind", [](GgufKeys& k) { k.set("stt.frontend.type", std::string("fbank")); },
       "voxtral_realtime: unsupported frontend type \"fbank\""},
      {"window leaving no room for a chunk", [](GgufKeys& k) { k.set(enc("sliding_window"), std::uint32_t{1025}); },
       "voxtral_realtime: encoder sliding_window (1025) leaves no room for a 512-frame chunk in the 1536-slot "
       "encoder cache"},
      {"zero token length", [](GgufKeys& k) { k.set(proj("audio_length_per_tok"), std::uint32_t{0}); },
       "voxtral_realtime: frontend sizes out of range (sample_rate=16000 n_fft=400 win_length=400 hop_length=160 "
       "audio_length_per_tok=0)"},
      {"front end of other bins", [](GgufKeys& k) { k.set("stt.frontend.num_mels", std::uint32_t{80}); },
       "voxtral_realtime: frontend num_mels (80) != encoder num_mel_bins (8)"},
      {"delay beyond the stream's", [](GgufKeys& k) { k.set(time_key("default_num_delay_tokens"), std::uint32_t{31}); },
       "voxtral_realtime: default_num_delay_tokens (31) outside [0, 30]"},
      {"no bos", [](GgufKeys& k) { k.erase("tokenizer.ggml.bos_token_id"); },
       "voxtral_realtime: tokenizer missing bos/eos id"},
      {"bos past the vocabulary",
       [&](GgufKeys& k) { k.set("tokenizer.ggml.bos_token_id", static_cast<std::uint32_t>(std::stoi(vocab))); },
       "voxtral_realtime: tokenizer missing bos/eos id"},
      {"pad past the vocabulary",
       [&](GgufKeys& k) {
         // Ids run from 0 to size - 1, so the size itself is the first id outside the vocabulary.
         // This catches a check that is off by one.
         k.set("stt.voxtral_realtime.streaming_pad_token_id", static_cast<std::uint32_t>(std::stoi(vocab)));
       },
       "voxtral_realtime: token id stt.voxtral_realtime.streaming_pad_token_id (" + vocab +
           ") outside the vocabulary [0, " + vocab + ")"},
      {"pad of 2^31", [](GgufKeys& k) { k.set("stt.voxtral_realtime.streaming_pad_token_id", 0x80000000u); },
       "voxtral_realtime: KV \"stt.voxtral_realtime.streaming_pad_token_id\" value 2147483648 exceeds 2147483647"},
      {"vocabulary one larger",
       [&](GgufKeys& k) { k.set(dec("vocab_size"), static_cast<std::uint32_t>(std::stoi(vocab) + 1)); },
       "voxtral_realtime: tokenizer vocab (" + vocab + ") != decoder vocab_size (" +
           std::to_string(std::stoi(vocab) + 1) + ")"},
  };
  // Every case gets its own keys, log, directory and file inside the helper, so the order of the
  // cases does not matter.
  for (const KeyCase& c : cases) expect_refused(model, c);
}

// Stores a tensor again in another type with the same shape and values, so the type is the only
// thing wrong with it. If the name is unknown, the ASSERT leaves just this helper. The model then
// stays good and the test fails twice over.
void retype(TinyVoxtralRealtime& m, const std::string& name, ggml_type type) {
  test_whisper::Tensor* t = m.find(name);
  ASSERT_NE(t, nullptr) << name;
  // The values are copied first because set_tensor writes into the same tensor they come from.
  const std::vector<float> values = t->values;
  test_whisper::set_tensor(*t, type, t->ne, values);
}

// Here the keys stay good and the tensors are spoiled: removed, or stored in a type that the
// loader does not take at that place.
TEST(VoxtralRealtimeLoad, BadTensorsAreRefusedWithTheirMessage) {
  struct Case {
    const char* name;
    std::function<void(TinyVoxtralRealtime&)> edit;
    std::string message;
  };
  // F16 is a valid type for the feed-forward weights in itself. The last two cases fail because
  // only one of the pair is changed, so gate and up no longer agree.
  const Case cases[] = {
      {"missing inverse frequencies", [](TinyVoxtralRealtime& m) { m.remove("dec.time_embed.inv_freq"); },
       "voxtral_realtime: missing tensor \"dec.time_embed.inv_freq\""},
      {"missing ada layer", [](TinyVoxtralRealtime& m) { m.remove("dec.blocks.1.ada.linear_2.weight"); },
       "voxtral_realtime: missing tensor \"dec.blocks.1.ada.linear_2.weight\""},
      {"brain-float convolution", [](TinyVoxtralRealtime& m) { retype(m, "enc.conv.0.weight", GGML_TYPE_BF16); },
       "voxtral_realtime: tensor \"enc.conv.0.weight\" type mismatch: expected one of {f32,f16}, got bf16"},
      {"encoder gate and up of two types",
       [](TinyVoxtralRealtime& m) { retype(m, "enc.blocks.1.ffn.up.weight", GGML_TYPE_F16); },
       "voxtral_realtime: enc ffn gate/up dtype mismatch at layer 1"},
      {"decoder gate and up of two types",
       [](TinyVoxtralRealtime& m) { retype(m, "dec.blocks.0.ffn.gate.weight", GGML_TYPE_F16); },
       "voxtral_realtime: dec ffn gate/up dtype mismatch at layer 0"},
  };
  for (const Case& c : cases) {
    // The model is built anew for each case, since the edits change it in place and would
    // otherwise pile up.
    TinyVoxtralRealtime model = make_tiny_voxtral_realtime(Geometry{});
    c.edit(model);
    LogCapture log;
    TempDir dir;
    transcribe_status status = TRANSCRIBE_OK;
    // No keys are passed, unlike in expect_refused(): the edits here touch tensors only.
    ModelPtr loaded = load(dir, model, status);
    EXPECT_EQ(status, TRANSCRIBE_ERR_GGUF_LOAD) << c.name;
    EXPECT_EQ(loaded, nullptr) << c.name;
    EXPECT_TRUE(log.has(3, c.message)) << c.name << "\n" << log.joined();
  }
}

// Each case makes a change the loader must tolerate, then all of them go through the same checks.
// Only the variant name and the pad id are expected to differ from case to case.
TEST(VoxtralRealtimeLoad, AcceptedFileLoadsWithItsDefaultsAndCapabilities) {
  struct Case {
    const char* name;
    std::function<void(GgufKeys&, TinyVoxtralRealtime&)> edit;
    std::string variant;
    std::int32_t pad;
  };
  const TinyVoxtralRealtime base = make_tiny_voxtral_realtime(Geometry{});
  // The pad id that the tiny tokenizer gives its own pad token. It is expected wherever the file
  // still names a pad id; without that key the loader falls back to 32.
  const std::int32_t own_pad = base.id(test_voxtral_realtime::kPad);
  const Case cases[] = {
      {"no variant", [](GgufKeys& k, TinyVoxtralRealtime&) { k.erase("stt.variant"); }, "voxtral-mini-4b-realtime-2602",
       own_pad},
      {"own variant", [](GgufKeys& k, TinyVoxtralRealtime&) { k.set("stt.variant", std::string("any text")); },
       "any text", own_pad},
      {"no pad id", [](GgufKeys& k, TinyVoxtralRealtime&) { k.erase("stt.voxtral_realtime.streaming_pad_token_id"); },
       "tiny-test", 32},
      {"no tie flag", [](GgufKeys& k, TinyVoxtralRealtime&) { k.erase(dec("tie_word_embeddings")); }, "tiny-test",
       own_pad},
      {"swish layers",
       [](GgufKeys& k, TinyVoxtralRealtime&) {
         // Both activations are changed together, so the encoder and the decoder each have to
         // accept this name.
         k.set(dec("hidden_act"), std::string("swish"));
         k.set(enc("hidden_act"), std::string("swish"));
       },
       "tiny-test", own_pad},
      {"window at the limit", [](GgufKeys& k, TinyVoxtralRealtime&) { k.set(enc("sliding_window"), 1024u); },
       "tiny-test", own_pad},
      {"key projection bias is never looked up",
       [](GgufKeys&, TinyVoxtralRealtime& m) {
         // An extra tensor of three values is added to a file that is otherwise complete. The load
         // has to succeed with it present, so a tensor the loader has no use for is no reason to
         // refuse.
         test_whisper::Tensor bias;
         bias.name = "enc.blocks.0.attn.k.bias";
         test_whisper::set_tensor(bias, GGML_TYPE_F16, {3}, {1.0f, 2.0f, 3.0f});
         m.tensors.push_back(bias);
       },
       "tiny-test", own_pad},
  };
  for (const Case& c : cases) {
    // A copy, so that a case which adds a tensor does not change the base for those after it.
    TinyVoxtralRealtime model = base;
    // The keys are made before the edit because the edit may change either of them. Both are then
    // handed to load().
    GgufKeys keys = test_voxtral_realtime::voxtral_realtime_gguf_keys(model);
    c.edit(keys, model);
    TempDir dir;
    transcribe_status status = TRANSCRIBE_OK;
    ModelPtr loaded = load(dir, model, status, &keys);
    // This has to be an ASSERT: the lines below dereference the loaded model. A refusal here
    // therefore ends the test, and the remaining cases are not tried.
    ASSERT_EQ(status, TRANSCRIBE_OK) << c.name;
    const auto& m = as_realtime(loaded.get());
    const auto& caps = m.capabilities;
    EXPECT_EQ(m.variant, c.variant) << c.name;
    EXPECT_EQ(caps.sample_rate, 16000) << c.name;
    EXPECT_EQ(caps.timestamps, 0) << c.name;
    EXPECT_FALSE(caps.translate) << c.name;
    EXPECT_TRUE(caps.streaming) << c.name;
    EXPECT_TRUE(caps.realtime_flag) << c.name;
    // Only this one bit is tested; the others may be set or not.
    EXPECT_EQ(caps.features & 0x8u, 0x8u) << c.name;
    EXPECT_EQ(caps.max_audio_ms, 0) << c.name;
    EXPECT_FALSE(caps.decoder_limit_flag_a) << c.name;
    // The expected ids are looked up in the tokenizer by token and not written as numbers, so they
    // hold wherever the tiny vocabulary places them.
    EXPECT_EQ(m.controls.bos, model.id(test_voxtral_realtime::kBos)) << c.name;
    EXPECT_EQ(m.controls.eos, model.id(test_voxtral_realtime::kEos)) << c.name;
    EXPECT_EQ(m.controls.streaming_pad, c.pad) << c.name;
    EXPECT_EQ(m.controls.left_pad_tokens, 32) << c.name;
    // 640 samples are four hops of 160, or 40 ms of audio per token at 16000 Hz.
    EXPECT_EQ(m.hparams.samples_per_token(), 640) << c.name;
    // The front end is optional, so its presence is asserted before the next line looks inside it.
    ASSERT_TRUE(m.frontend.has_value()) << c.name;
    EXPECT_TRUE(m.frontend->usable()) << c.name;
    // Besides checking the count, this makes sure the loop below has layers to look at. Over an
    // empty list it would pass without checking anything.
    ASSERT_EQ(m.weights.dec_layers.size(), 2u) << c.name;
    for (const auto& layer : m.weights.dec_layers) {
      ASSERT_NE(layer.gate_up, nullptr) << c.name;
      // The loader joins the gate and up weights of a layer into one tensor. Two blocks of 16 rows
      // give 32 in the second dimension. One tensor has one type, which is why files with
      // different types for the two are refused above.
      EXPECT_EQ(layer.gate_up->ne[1], 2 * 16) << c.name;
    }
  }
}

// The undamaged file has to be written first, since the shared helper makes its copies from it.
// The ASSERT stops the test if that fails, as damaging a missing file would prove nothing.
TEST(VoxtralRealtimeLoad, DamagedCopiesNeverCrashTheLoader) {
  const TinyVoxtralRealtime model = make_tiny_voxtral_realtime(Geometry{});
  TempDir dir;
  const std::string path = dir.file("good.gguf");
  ASSERT_TRUE(test_voxtral_realtime::write_voxtral_realtime(path, model));
  transcribe::testing::expect_damaged_copies_never_crash_the_loader(path, dir);
}

// An extreme value may be refused or may load. A file that loads is also run on a short clip of
// 3200 samples, five tokens' worth at 640 samples each.
TEST(VoxtralRealtimeLoad, ExtremeIntegerKeysAreRefusedOrRunSafely) {
  // Rigged to end at once, so the runs that do load stay short.
  Geometry g;
  // The rig pairs the pad token with the end token. A model that never reached its end token would
  // make every accepted file slow to run.
  g.rig = {{test_voxtral_realtime::kPad, test_voxtral_realtime::kEos}};
  // One layer on each side keeps both the files and the runs small, as the helper writes and loads
  // many of them.
  g.dec_layers = 1;
  g.enc_layers = 1;
  const TinyVoxtralRealtime model = make_tiny_voxtral_realtime(g);
  // The helper knows nothing about this family. It works on a set of keys and calls back to have a
  // file written with them, while the tensors stay those of the model captured by reference, which
  // must outlive the call.
  transcribe::testing::expect_extreme_integer_keys_refused_or_run_safely(
      test_voxtral_realtime::voxtral_realtime_gguf_keys(model),
      [&](const std::string& path, const GgufKeys& keys) {
        return test_voxtral_realtime::write_voxtral_realtime(path, model, keys);
      },
      test_audio(3200));
}

// A context too small for any run would load and then fail every run with "input too long".
TEST(VoxtralRealtimeLoad, ContextTooSmallForAnyRunIsRefusedAtLoad) {
  // The least that can run: an audio token and a generated one.
  const TinyVoxtralRealtime model = make_tiny_voxtral_realtime(Geometry{});
  // The key is named in full and the model is otherwise good, so the context length alone decides
  // between refusal and acceptance.
  transcribe::testing::expect_key_refused_below(
      test_voxtral_realtime::voxtral_realtime_gguf_keys(model),
      [&](const std::string& path, const GgufKeys& keys) {
        return test_voxtral_realtime::write_voxtral_realtime(path, model, keys);
      },
      "stt.voxtral_realtime.decoder.max_position_embeddings", 2);
}

// Front-end settings with which no run could compute features are refused at load, naming the
// setting, instead of failing every run.
TEST(VoxtralRealtimeLoad, UnrunnableFrontEndSettingsAreRefusedAtLoad) {
  const TinyVoxtralRealtime model = make_tiny_voxtral_realtime(Geometry{});
  // A copy of the shared list, because the frequency limits are appended to it next. The shared
  // lists themselves must stay as they are for other tests that use them.
  std::vector<transcribe::testing::FrontendCase> cases = transcribe::testing::kUnrunnableFrontendSettings;
  cases.insert(cases.end(), transcribe::testing::kUnrunnableFrequencyLimits.begin(),
               transcribe::testing::kUnrunnableFrequencyLimits.end());
  // Both groups go through in a single call. The keys passed in are good ones, so a refusal comes
  // from the front-end setting of the case at hand.
  transcribe::testing::expect_frontend_settings_refused(
      test_voxtral_realtime::voxtral_realtime_gguf_keys(model),
      [&](const std::string& path, const GgufKeys& keys) {
        return test_voxtral_realtime::write_voxtral_realtime(path, model, keys);
      },
      cases);
}

// A token id the family reads that lies outside the vocabulary is refused at load.
TEST(VoxtralRealtimeLoad, TokenIdsOutsideTheVocabularyAreRefusedAtLoad) {
  // The tokenizer is left unchanged, so its size marks the limit that the ids in the keys are held
  // to.
  const TinyVoxtralRealtime model = make_tiny_voxtral_realtime(Geometry{});
  transcribe::testing::expect_special_ids_checked(
      test_voxtral_realtime::voxtral_realtime_gguf_keys(model), [&](const std::string& path, const GgufKeys& keys) {
        return test_voxtral_realtime::write_voxtral_realtime(path, model, keys);
      });
}

}  // namespace
}  // namespace voxtral_realtime_test
