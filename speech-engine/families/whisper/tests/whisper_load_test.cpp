// Loading whisper GGUF models: hyperparameters and their checks, the tensor catalogue, the front
// end, capabilities and language tables, and session creation.

#include "speech-engine/core/log/engine_log.h"
#include "speech-engine/core/testing/family_test_support.h"
#include "speech-engine/families/whisper/tests/whisper_fixture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

namespace whisper_test {
namespace {

using test_whisper::GgufKeys;
using test_whisper::TinyWhisper;
using transcribe::testing::LogCapture;
using transcribe::testing::ScopedEnv;
using transcribe::testing::TempDir;

// Builds the small random-access model that the load and session tests start from, entirely in
// memory. A test may alter its tensors, derive GGUF keys from it, alter those too, write both to a
// temporary file and load that file through the C entry, then check either the filled model or the
// error status and logged message. Two calls with the same matrix type are expected to give equal
// weights, which lets a test compare a loaded model with a second, separately built one.
TinyWhisper tiny(ggml_type matrix_type = GGML_TYPE_F32) {
  test_whisper::Geometry g;
  g.matrix_type = matrix_type;
  return test_whisper::make_tiny_whisper(g);
}

// Fixture for tests that load one edited file at a time. The load helper leaves its outcome in the
// status and log members, so a test has to read them before it loads again. Models are locals of
// the test body and are therefore destroyed before the fixture's directory.
class WhisperLoad : public ::testing::Test {
 protected:
  // Writes the tiny model with edited keys and tensors and loads it.
  ModelPtr load(const std::function<void(GgufKeys&)>& edit_keys,
                const std::function<void(TinyWhisper&)>& edit_model = nullptr) {
    // A fresh model for each call keeps one table case's edits from leaking into the next.
    TinyWhisper model = tiny();
    if (edit_model) edit_model(model);
    // The tensor edit runs before the keys are derived and the key edit comes last, so a key edit
    // has the final word over whatever the model gave.
    GgufKeys keys = test_whisper::whisper_gguf_keys(model);
    if (edit_keys) edit_keys(keys);
    // Each load within a test writes to the same path, so a later call replaces the file of the
    // earlier one.
    const std::string path = dir_.file("model.gguf");
    // EXPECT rather than ASSERT, because a fatal gtest assertion can't be used in a function that
    // returns a value. After a failed write the load below still runs.
    EXPECT_TRUE(test_whisper::write_gguf(path, keys, model.tensors));
    // Cleared just before loading, so a message found afterwards belongs to this load and not to
    // an earlier case or to writing the file.
    log_.clear();
    return load_model(path, status_);
  }

  TempDir dir_;
  LogCapture log_;
  // Filled in by the latest load; a test that loads in a loop sees only the current case's result.
  transcribe_status status_ = -1;
};

TEST_F(WhisperLoad, GgufModelLoadsThroughTheCEntryWithEveryPartFilled) {
  // Built apart from the model that is written to disk; the value comparisons below rest on both
  // builds giving the same numbers.
  const TinyWhisper reference = tiny();
  // A null edit becomes an empty std::function, which the helper skips, so this file carries the
  // unmodified keys and tensors.
  ModelPtr model = load(nullptr);
  ASSERT_EQ(status_, TRANSCRIBE_OK) << log_.joined();
  EXPECT_STREQ(transcribe_model_architecture(model.get()), "whisper");
  EXPECT_STREQ(transcribe_model_backend_name(model.get()), "CPU");
  auto& m = as_whisper(model.get());
  EXPECT_EQ(m.variant, "whisper-tiny-test");
  EXPECT_GT(m.load_time_us, 0);
  EXPECT_EQ(m.hparams.enc_d_model, 32);
  EXPECT_EQ(m.hparams.sot_token_id, reference.sot_id);  // absent key: the decoder start id
  EXPECT_EQ(m.hparams.suppress_tokens, (std::vector<std::int32_t>{1, 2}));
  EXPECT_EQ(m.hparams.fe_f_max, 8000.0f);
  EXPECT_EQ(m.tokenizer_.pre_name, "gpt2");  // the file said "whisper"
  // The accessor must return the address of the model's own tokenizer member, not of a copy.
  EXPECT_EQ(m.tokenizer(), &m.tokenizer_);

  EXPECT_EQ(m.capabilities.sample_rate, 16000);
  EXPECT_TRUE(m.capabilities.lang_detect);
  EXPECT_TRUE(m.capabilities.translate);
  EXPECT_EQ(m.capabilities.timestamps, TRANSCRIBE_TIMESTAMPS_SEGMENT);
  // The mask keeps the low six feature bits: 0x0f means bits 0 to 3 are set and bits 4 and 5 are
  // clear. Higher bits aren't examined, so setting one wouldn't fail this line.
  EXPECT_EQ(m.capabilities.features & 0x3f, 0x0fu);
  EXPECT_EQ(m.language_codes, (std::vector<std::string>{"en", "de"}));
  // Ids run parallel to the language codes: entry 0 belongs to "en" and entry 1 to "de", each
  // found by looking up the code wrapped as "<|en|>".
  EXPECT_EQ(m.language_token_ids,
            (std::vector<std::int32_t>{m.tokenizer_.token_to_id("<|en|>"), m.tokenizer_.token_to_id("<|de|>")}));
  ASSERT_EQ(m.capabilities.n_languages, 2);

  // Fatal on purpose, since the lines below dereference the optional.
  ASSERT_TRUE(m.frontend.has_value());
  // The front end has its own name for this mode: the key check accepts only "whisper_logmel", yet
  // the built configuration reads "per_utterance".
  EXPECT_EQ(m.frontend->config().normalize, "per_utterance");
  // The window and filterbank must be the ones stored in the file, value for value, so a loader
  // that computed its own would fail here on the slightest difference.
  EXPECT_EQ(m.frontend->config().window_samples, reference.at("frontend.window").values);
  EXPECT_EQ(m.frontend->config().mel_filterbank, reference.at("frontend.mel_filterbank").values);

  // Weights arrived on the back end byte for byte.
  const std::vector<float> q = get_f32(m.tensors.enc_layers[0].attn_q_w);
  EXPECT_EQ(q, reference.at("enc.blocks.0.attn.q.weight").values);
  EXPECT_EQ(m.tensors.dec_layers.size(), 1u);
}

TEST_F(WhisperLoad, EmptyOrMissingVariantBecomesWhisper) {
  // The empty string stands for a key that is present without content, the null pointer for a key
  // that is erased; both must end in the same variant name.
  for (const char* variant : std::initializer_list<const char*>{"", nullptr}) {
    ModelPtr model = load([&](GgufKeys& keys) {
      if (variant == nullptr) {
        keys.erase("stt.variant");
      } else {
        keys.set("stt.variant", std::string(variant));
      }
    });
    ASSERT_EQ(status_, TRANSCRIBE_OK) << log_.joined();
    EXPECT_EQ(as_whisper(model.get()).variant, "whisper");
  }
}

TEST_F(WhisperLoad, AcceptedVariationsLoad) {
  // One change to otherwise good keys, and an optional look at the loaded model. A null check, as
  // for zero dither, means that loading successfully is the whole requirement.
  struct Case {
    const char* name;
    std::function<void(GgufKeys&)> edit;
    std::function<void(const transcribe::whisper::WhisperModel&)> check;
  };
  const Case cases[] = {
      {"symmetric hann window", [](GgufKeys& k) { k.set("stt.frontend.window", std::string("hann")); },
       [](const auto& m) { EXPECT_EQ(m.frontend->config().window, "hann"); }},
      {"explicit sot id", [](GgufKeys& k) { k.set("stt.whisper.sot_token_id", std::uint32_t{3}); },
       [](const auto& m) { EXPECT_EQ(m.hparams.sot_token_id, 3); }},
      {"dither zero", [](GgufKeys& k) { k.set("stt.frontend.dither", 0.0f); }, nullptr},
      {"qwen2 pre-tokenizer", [](GgufKeys& k) { k.set("tokenizer.ggml.pre", std::string("qwen2")); },
       [](const auto& m) { EXPECT_EQ(m.tokenizer_.pre_name, "gpt2"); }},
      {"language detection off keeps unknown codes",
       [](GgufKeys& k) {
         // With detection off, the rule that each language needs its own token no longer applies.
         // The same "xx" is refused in the bad-key table, where detection stays on.
         k.set("stt.capability.lang_detect", false);
         k.set("general.languages", std::vector<std::string>{"en", "", "xx"});
       },
       [](const auto& m) {
         // The empty entry is dropped while "xx" is kept, so three listed languages become two
         // codes.
         EXPECT_EQ(m.language_codes, (std::vector<std::string>{"en", "xx"}));
         // No ids are gathered at all, not even for "en", so the id list isn't parallel to the
         // codes when detection is off.
         EXPECT_TRUE(m.language_token_ids.empty());
         EXPECT_FALSE(m.capabilities.lang_detect);
       }},
      {"translation off", [](GgufKeys& k) { k.set("stt.capability.translate", false); },
       [](const auto& m) { EXPECT_FALSE(m.capabilities.translate); }},
  };
  for (const Case& c : cases) {
    ModelPtr model = load(c.edit);
    // Stops at the first failing case, because the check that follows dereferences the model.
    ASSERT_EQ(status_, TRANSCRIBE_OK) << c.name << "\n" << log_.joined();
    if (c.check) c.check(as_whisper(model.get()));
  }
}

TEST_F(WhisperLoad, BadKeysAreRefusedWithTheirMessage) {
  // The message is the error line the load must log. An empty one, as for the mistyped capability
  // flag, limits the case to the status and the null model.
  struct Case {
    const char* name;
    std::function<void(GgufKeys&)> edit;
    std::string message;
  };
  // Each case breaks one rule, so the expected message can be tied to one check. The numbers come
  // from the small geometry: width 32 leaves a remainder of 2 for both 3 and 5 heads, 9 mel bands
  // clash with the encoder's 8, and 0x80000000 is 2147483648, one more than a signed 32-bit
  // integer holds. Optional keys are strict as well: leaving one out is accepted, but giving it
  // another type is an error, even INT32 in place of UINT32.
  const Case cases[] = {
      {"required key missing", [](GgufKeys& k) { k.erase("stt.whisper.encoder.d_model"); },
       "whisper: required KV \"stt.whisper.encoder.d_model\" missing or wrong type"},
      {"required key of another type", [](GgufKeys& k) { k.set("stt.frontend.type", std::uint32_t{1}); },
       "whisper: required KV \"stt.frontend.type\" missing or wrong type"},
      {"optional id as INT32", [](GgufKeys& k) { k.set("stt.whisper.sot_token_id", std::int32_t{3}); },
       "whisper: KV stt.whisper.sot_token_id has wrong type"},
      {"optional float as UINT32", [](GgufKeys& k) { k.set("stt.frontend.f_max", std::uint32_t{8000}); },
       "whisper: KV stt.frontend.f_max has wrong type"},
      {"optional bool as string", [](GgufKeys& k) { k.set("stt.frontend.center", std::string("yes")); },
       "whisper: optional KV \"stt.frontend.center\" has wrong type"},
      {"token list of strings",
       [](GgufKeys& k) { k.set("stt.whisper.suppress_tokens", std::vector<std::string>{"1"}); },
       "whisper: KV stt.whisper.suppress_tokens has wrong type (expected int32 array)"},
      {"layer count of 2^31", [](GgufKeys& k) { k.set("stt.whisper.encoder.n_layers", std::uint32_t{0x80000000u}); },
       "whisper: KV \"stt.whisper.encoder.n_layers\" value 2147483648 exceeds 2147483647"},
      {"encoder heads do not divide", [](GgufKeys& k) { k.set("stt.whisper.encoder.n_heads", std::uint32_t{3}); },
       "whisper: encoder d_model (32) not divisible by n_heads (3)"},
      {"zero decoder vocabulary", [](GgufKeys& k) { k.set("stt.whisper.decoder.vocab_size", std::uint32_t{0}); },
       "whisper: decoder hparams must be positive"},
      {"decoder heads do not divide", [](GgufKeys& k) { k.set("stt.whisper.decoder.n_heads", std::uint32_t{5}); },
       "whisper: decoder d_model (32) not divisible by n_heads (5)"},
      {"stacks of different widths", [](GgufKeys& k) { k.set("stt.whisper.decoder.d_model", std::uint32_t{64}); },
       "whisper: encoder d_model (32) != decoder d_model (64); cross-attention would mismatch"},
      {"relu activation", [](GgufKeys& k) { k.set("stt.whisper.decoder.activation", std::string("relu")); },
       "whisper: only \"gelu\" activation is supported (enc=\"gelu\", dec=\"relu\")"},
      {"untied embeddings", [](GgufKeys& k) { k.set("stt.whisper.decoder.tie_word_embeddings", false); },
       "whisper: stt.whisper.decoder.tie_word_embeddings=false is not supported (no separate lm_head tensor in "
       "the catalog)"},
      {"scaled embeddings", [](GgufKeys& k) { k.set("stt.whisper.decoder.scale_embedding", true); },
       "whisper: stt.whisper.decoder.scale_embedding=true is not supported (decoder graph does not apply the "
       "sqrt(d_model) embed scale)"},
      {"no-timestamps id of 2^31",
       [](GgufKeys& k) { k.set("stt.whisper.no_timestamps_token_id", std::uint32_t{0x80000000u}); },
       "whisper: KV \"stt.whisper.no_timestamps_token_id\" value 2147483648 exceeds 2147483647"},
      {"zero hop", [](GgufKeys& k) { k.set("stt.frontend.hop_length", std::uint32_t{0}); },
       "whisper: front-end setting \"stt.frontend.hop_length\" is 0; it must be from 1 to 400 (the frame length)"},
      {"short window", [](GgufKeys& k) { k.set("stt.frontend.win_length", std::uint32_t{320}); },
       "whisper: frontend win_length (320) != n_fft (400); only full-length window is supported"},
      {"front end with other band count", [](GgufKeys& k) { k.set("stt.frontend.num_mels", std::uint32_t{9}); },
       "whisper: frontend num_mels (9) != encoder num_mel_bins (8)"},
      {"front end of another kind", [](GgufKeys& k) { k.set("stt.frontend.type", std::string("fbank")); },
       "whisper: unsupported frontend type \"fbank\" (only \"mel\")"},
      {"hamming window", [](GgufKeys& k) { k.set("stt.frontend.window", std::string("hamming")); },
       "whisper: unsupported frontend window \"hamming\" (only \"hann\"/\"hann_periodic\" is supported)"},
      {"capitalised window", [](GgufKeys& k) { k.set("stt.frontend.window", std::string("Hann")); },
       "whisper: unsupported frontend window \"Hann\" (only \"hann\"/\"hann_periodic\" is supported)"},
      {"per-feature normalisation", [](GgufKeys& k) { k.set("stt.frontend.normalize", std::string("per_feature")); },
       "whisper: unsupported frontend normalize \"per_feature\" (only \"whisper_logmel\" is supported)"},
      {"htk mel scale", [](GgufKeys& k) { k.set("stt.frontend.mel_norm", std::string("htk")); },
       "whisper: unsupported frontend mel_norm \"htk\" (only \"slaney\" is supported)"},
      {"constant padding", [](GgufKeys& k) { k.set("stt.frontend.pad_mode", std::string("constant")); },
       "whisper: unsupported frontend pad_mode \"constant\" (only \"reflect\" is supported)"},
      {"uncentred frames", [](GgufKeys& k) { k.set("stt.frontend.center", false); },
       "whisper: non-centered STFT is not supported"},
      {"dither", [](GgufKeys& k) { k.set("stt.frontend.dither", 0.5f); },
       "whisper: stt.frontend.dither=0.5 is not supported (frontend is deterministic; expected 0.0)"},
      {"language without a token",
       [](GgufKeys& k) {
         // Detection is on in the unmodified keys, so each listed language must have a token in
         // the vocabulary; "en" has one and "xx" doesn't.
         k.set("general.languages", std::vector<std::string>{"en", "xx"});
       },
       "whisper: language 'xx' has no '<|xx|>' token in tokenizer vocab"},
      {"capability flag of another type", [](GgufKeys& k) { k.set("stt.capability.translate", std::uint32_t{1}); }, ""},
  };
  for (const Case& c : cases) {
    ModelPtr model = load(c.edit);
    // Non-fatal checks let the remaining cases run after one fails, which is possible because
    // nothing here dereferences the model.
    EXPECT_EQ(status_, TRANSCRIBE_ERR_GGUF_LOAD) << c.name << "\n" << log_.joined();
    EXPECT_EQ(model, nullptr) << c.name;
    if (!c.message.empty()) {
      EXPECT_TRUE(log_.has(transcribe::TRANSCRIBE_LOG_ERROR, c.message)) << c.name << "\n" << log_.joined();
    }
  }
}

TEST_F(WhisperLoad, BadTensorsAreRefusedWithTheirMessage) {
  // Like the bad-key cases, but the edit changes tensors and leaves the keys as derived from the
  // edited model.
  struct Case {
    const char* name;
    std::function<void(TinyWhisper&)> edit;
    std::string message;
  };
  // Changes only the storage type and keeps shape and values, so a refusal can come only from the
  // type check. The inner lambda captures by copy because it outlives this call; the captured name
  // pointer stays valid since the callers pass string literals.
  const auto retype = [](const char* name, ggml_type type) {
    return [=](TinyWhisper& m) {
      test_whisper::Tensor& t = *m.find(name);
      test_whisper::set_tensor(t, type, t.ne, t.values);
    };
  };
  // Changes the shape and keeps the type. The old values no longer fit, so the tensor is refilled
  // with 0.5; the load is refused for its shape or size, which makes the values irrelevant.
  const auto reshape = [](const char* name, std::vector<std::int64_t> ne) {
    return [=](TinyWhisper& m) {
      test_whisper::Tensor& t = *m.find(name);
      std::int64_t n = 1;
      // The value count must equal the product of the dimensions: {201, 9} gives 1809 values and
      // {400, 2} gives 800.
      for (std::int64_t v : ne) n *= v;
      test_whisper::set_tensor(t, t.type, ne, std::vector<float>(static_cast<std::size_t>(n), 0.5f));
    };
  };
  // Two styles of size check show in the messages. Block tensors are compared dimension by
  // dimension: the norm weight's first dimension, 32, is right, so only the extra 2 is reported.
  // Front-end tensors are compared by element count: the filterbank needs 201 bins times 8 bands,
  // 1608, and 201 is 400 / 2 + 1 for a 400-point transform. The type numbers in the last message
  // are ggml's own, 1 for F16 and 0 for F32.
  const Case cases[] = {
      {"no window", [](TinyWhisper& m) { m.remove("frontend.window"); }, "whisper: missing tensor \"frontend.window\""},
      {"no decoder block tensor", [](TinyWhisper& m) { m.remove("dec.blocks.0.cross_attn.v.bias"); },
       "whisper: missing tensor \"dec.blocks.0.cross_attn.v.bias\""},
      // Q8_0 needs rows of 32, so the type check has to come before the shape check to name it.
      {"quantised convolution",
       [](TinyWhisper& m) {
         // A first dimension of 32 fills exactly one Q8_0 block per row, so the tensor can be
         // written to the file and the refusal comes from the loader.
         test_whisper::set_tensor(*m.find("enc.conv.0.weight"), GGML_TYPE_Q8_0, {32, 8, 32},
                                  std::vector<float>(32 * 8 * 32, 0.25f));
       },
       "whisper: tensor \"enc.conv.0.weight\" type mismatch: expected one of {f32,f16}, got q8_0"},
      {"half-precision bias", retype("enc.blocks.0.attn.q.bias", GGML_TYPE_F16),
       "whisper: tensor \"enc.blocks.0.attn.q.bias\" type mismatch: expected one of {f32}, got f16"},
      {"projection of the wrong width", reshape("enc.blocks.0.ffn.fc1.weight", {32, 64}),
       "whisper: tensor \"enc.blocks.0.ffn.fc1.weight\" shape mismatch: expected ne[1]=128, got 64"},
      {"norm weight with an extra dimension", reshape("enc.final_norm.weight", {32, 2}),
       "whisper: tensor \"enc.final_norm.weight\" has unexpected non-1 ne[1]=2 (rank too high)"},
      {"window of twice the length", reshape("frontend.window", {400, 2}),
       "whisper: tensor \"frontend.window\" has 800 elements, expected 400"},
      {"filterbank of the wrong size", reshape("frontend.mel_filterbank", {201, 9}),
       "whisper: tensor \"frontend.mel_filterbank\" has 1809 elements, expected 1608"},
      {"window stored as half precision", retype("frontend.window", GGML_TYPE_F16),
       "whisper: tensor \"frontend.window\" has type 1, expected F32 (0)"},
  };
  for (const Case& c : cases) {
    ModelPtr model = load(nullptr, c.edit);
    EXPECT_EQ(status_, TRANSCRIBE_ERR_GGUF_LOAD) << c.name << "\n" << log_.joined();
    EXPECT_EQ(model, nullptr) << c.name;
    EXPECT_TRUE(log_.has(transcribe::TRANSCRIBE_LOG_ERROR, c.message)) << c.name << "\n" << log_.joined();
  }
}

// Unlike convolutions and biases, the token embedding may be quantised. Its rows are 32 wide, a
// whole Q8_0 block, and the bound tensor must keep that type rather than be expanded to floats on
// loading.
TEST_F(WhisperLoad, QuantisedTokenEmbeddingBinds) {
  ModelPtr model = load(nullptr, [](TinyWhisper& m) {
    test_whisper::Tensor& t = *m.find("dec.token_embd.weight");
    test_whisper::set_tensor(t, GGML_TYPE_Q8_0, t.ne, t.values);
  });
  ASSERT_EQ(status_, TRANSCRIBE_OK) << log_.joined();
  EXPECT_EQ(as_whisper(model.get()).tensors.dec_token_embd->type, GGML_TYPE_Q8_0);
}

// Front-end settings with which no run could compute features are refused at load, naming the
// setting, instead of failing every run.
TEST(WhisperLoadFrontEnd, UnrunnableFrontEndSettingsAreRefusedAtLoad) {
  const TinyWhisper model = tiny();
  // A copy of the shared table, so that appending the frequency-limit cases leaves the original
  // unchanged for other tests.
  std::vector<transcribe::testing::FrontendCase> cases = transcribe::testing::kUnrunnableFrontendSettings;
  cases.insert(cases.end(), transcribe::testing::kUnrunnableFrequencyLimits.begin(),
               transcribe::testing::kUnrunnableFrequencyLimits.end());
  // The shared helper is given good keys and a way to write a file from any keys it passes back.
  // The tensors written are the same each time, so only the key settings can cause a refusal. The
  // model is captured by reference and lives until the test ends.
  transcribe::testing::expect_frontend_settings_refused(
      test_whisper::whisper_gguf_keys(model),
      [&model](const std::string& path, const GgufKeys& keys) {
        return test_whisper::write_gguf(path, keys, model.tensors);
      },
      cases);
}

// A token id the family reads that lies outside the vocabulary is refused at load.
TEST(WhisperLoadIds, TokenIdsOutsideTheVocabularyAreRefusedAtLoad) {
  const TinyWhisper model = tiny();
  // Works like the front-end test above: the helper supplies the keys, and the callback pairs them
  // with one unchanged set of tensors.
  transcribe::testing::expect_special_ids_checked(test_whisper::whisper_gguf_keys(model),
                                                  [&model](const std::string& path, const GgufKeys& keys) {
                                                    return test_whisper::write_gguf(path, keys, model.tensors);
                                                  });
}

// One model, loaded before any variable is set, serves all the cases, so a differing switch can
// only come from opening the session.
TEST(WhisperSessionInit, FlashSwitchesFollowTheEnvironment) {
  TempDir dir;
  transcribe_status status = -1;
  ModelPtr model = load_model(write_gguf_model(dir, tiny()), status);
  ASSERT_EQ(status, TRANSCRIBE_OK);
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    bool flash;
  };
  // The last case sets both variables: forcing overrides disabling, so the switch ends up on.
  const Case cases[] = {
      {"default", {}, true},
      {"no flash", {{"TRANSCRIBE_NO_FLASH", "1"}}, false},
      {"force wins", {{"TRANSCRIBE_NO_FLASH", "1"}, {"TRANSCRIBE_FORCE_FLASH", "1"}}, true},
  };
  for (const Case& c : cases) {
    // Must come before the session is opened, as that is when the switches are decided. Being
    // declared first, it is also destroyed after the session.
    ScopedEnv env(c.env);
    SessionPtr session = open_session(model.get(), 3);
    ASSERT_NE(session, nullptr) << c.name;
    auto& s = as_whisper(session.get());
    EXPECT_EQ(s.flash_enc, c.flash) << c.name;
    EXPECT_EQ(s.flash_dec, c.flash) << c.name;
    EXPECT_EQ(s.n_threads, 3) << c.name;
    // The session holds a plain pointer to the model, so the model has to outlive it; here it is
    // declared outside the loop.
    EXPECT_EQ(s.model, model.get()) << c.name;
    EXPECT_EQ(s.kv.n_batch, 1) << c.name;
  }
}

TEST(WhisperSessionInit, RunExtensionIsCheckedByTheWhisperSession) {
  TempDir dir;
  transcribe_status status = -1;
  ModelPtr model = load_model(write_gguf_model(dir, tiny()), status);
  ASSERT_EQ(status, TRANSCRIBE_OK);
  SessionPtr session = open_session(model.get(), 1);
  ASSERT_NE(session, nullptr);
  // A generic extension record: 8 bytes of size, a 4-byte tag and 76 bytes of body, 88 in all.
  // Both claimed sizes, 64 and 80, stay within that, so a reader that trusts the size field
  // doesn't run past the object.
  struct Record {
    std::uint64_t struct_size;
    char tag[4];
    char body[76];
  };
  struct Case {
    const char* name;
    std::uint64_t size;
    const char* tag;
    transcribe_status expected;
  };
  // A short "WHRN" record passes the tag check and fails the size check; other tags are refused.
  const Case cases[] = {
      {"short whisper record", 64, "WHRN", TRANSCRIBE_ERR_STRUCT_SIZE},
      {"stream tag", 80, "PKST", TRANSCRIBE_ERR_INVALID_ARGUMENT},
  };
  LogCapture log;
  // A tenth of a second of silence at 16 kHz. The audio is valid, which leaves the extension
  // record as the reason for each refusal.
  const std::vector<float> pcm(1600, 0.0f);
  for (const Case& c : cases) {
    Record record{};
    record.struct_size = c.size;
    // Copies exactly four characters: the literal's terminating zero has no room in the tag, which
    // isn't a C string.
    std::memcpy(record.tag, c.tag, 4);
    transcribe_run_params params;
    transcribe_run_params_init(&params);
    // Only the address is stored, so the record must stay alive until the run returns.
    params.ext = &record;
    EXPECT_EQ(transcribe_run(session.get(), pcm.data(), static_cast<std::int32_t>(pcm.size()), &params), c.expected)
        << c.name;
  }
  // The batched run is the whisper session's, which refuses an empty batch.
  transcribe_run_params params;
  transcribe_run_params_init(&params);
  // Called on the session object itself rather than through a C entry, so the refusal of a count
  // of zero is the session's own; the null arrays hold nothing to read.
  EXPECT_EQ(session->run_batch(nullptr, nullptr, 0, params), TRANSCRIBE_ERR_INVALID_ARGUMENT);
}

// Calls the front-end set-up directly, without a file or a model, to pin down its behaviour on
// failure.
TEST(WhisperFrontend, UnknownNormalisationIsRefusedAndTheVectorsAreTaken) {
  transcribe::whisper::WhisperHParams h;
  h.fe_normalize = "global";
  // A few values are enough, since the test only needs to see whether the vectors are emptied.
  std::vector<float> bank{1, 2};
  std::vector<float> window{3};
  std::optional<transcribe::MelFrontend> frontend;
  LogCapture log;
  EXPECT_EQ(transcribe::whisper::init_frontend(h, bank, window, frontend), TRANSCRIBE_ERR_GGUF_LOAD);
  EXPECT_TRUE(log.has(transcribe::TRANSCRIBE_LOG_ERROR, "whisper: unsupported fe_normalize='global'"));
  // Both vectors are emptied even though the call fails, so a caller can't retry with the same
  // ones and must fill them again.
  EXPECT_TRUE(bank.empty());
  EXPECT_TRUE(window.empty());
  // A refused set-up leaves the optional empty, so its presence can be used to tell whether a
  // front end was built.
  EXPECT_FALSE(frontend.has_value());
}

}  // namespace
}  // namespace whisper_test
