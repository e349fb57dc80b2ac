// Loading qwen3_asr files: every key and tensor check refuses a bad file with its message and
// status 4, accepted variations load with the documented defaults and budget, and no damaged file
// crashes the loader.
#include "speech-engine/families/qwen3_asr/tests/qwen3_asr_fixture.h"

#include <gtest/gtest.h>

#include <functional>

namespace qwen3_asr_test {
namespace {

using test_qwen3_asr::Geometry;
using test_qwen3_asr::GgufKeys;
using test_qwen3_asr::make_tiny_qwen3_asr;
using test_qwen3_asr::TinyQwen3Asr;
using transcribe::testing::LogCapture;
using transcribe::testing::TempDir;

constexpr char kEnc[] = "stt.qwen3_asr.encoder.";
constexpr char kDec[] = "stt.qwen3_asr.decoder.";

std::string enc(const char* key) { return std::string(kEnc) + key; }
std::string dec(const char* key) { return std::string(kDec) + key; }

// One change to an otherwise valid set of keys, and the message the loader must log for it.
struct KeyCase {
  const char* name;
  std::function<void(GgufKeys&)> mutate;
  const char* message;
};

TEST(Qwen3AsrLoad, BadKeysAreRefusedWithTheirMessage) {
  // A key of the right value but the wrong type is refused like a missing one: the layer count
  // must be unsigned. Several numbers are derived. A head_dim/2 of 4 is what the rotary sections
  // must add up to, and raising one to 3 makes the sum 5. An n_window of 1000 means 2000 frames
  // per chunk, halved three times to 250 positions, over the limit of 64. The id 313 is the first
  // one outside a vocabulary of 313 tokens.
  const KeyCase cases[] = {
      {"missing layer count", [](GgufKeys& k) { k.erase(dec("n_layers")); },
       "qwen3_asr: required KV \"stt.qwen3_asr.decoder.n_layers\" missing or wrong type"},
      {"signed layer count", [](GgufKeys& k) { k.set(dec("n_layers"), std::int32_t{2}); },
       "qwen3_asr: required KV \"stt.qwen3_asr.decoder.n_layers\" missing or wrong type"},
      {"eps as integer", [](GgufKeys& k) { k.set(dec("rms_norm_eps"), std::uint32_t{0}); },
       "qwen3_asr: required KV \"stt.qwen3_asr.decoder.rms_norm_eps\" missing or wrong type"},
      {"interleave as string", [](GgufKeys& k) { k.set(dec("rope_mrope_interleaved"), std::string("yes")); },
       "qwen3_asr: optional KV \"stt.qwen3_asr.decoder.rope_mrope_interleaved\" has wrong type"},
      {"pad mode as integer", [](GgufKeys& k) { k.set("stt.frontend.pad_mode", std::uint32_t{1}); },
       "qwen3_asr: optional KV \"stt.frontend.pad_mode\" has wrong type"},
      {"frame cap as string", [](GgufKeys& k) { k.set("stt.frontend.nb_max_frames", std::string("3000")); },
       "qwen3_asr: \"stt.frontend.nb_max_frames\" has wrong type"},
      {"zero encoder heads", [](GgufKeys& k) { k.set(enc("n_heads"), std::uint32_t{0}); },
       "qwen3_asr: encoder hparams must be positive"},
      {"encoder width not divisible", [](GgufKeys& k) { k.set(enc("n_heads"), std::uint32_t{3}); },
       "qwen3_asr: encoder d_model (16) not divisible by n_heads (3)"},
      {"zero decoder width", [](GgufKeys& k) { k.set(dec("hidden_size"), std::uint32_t{0}); },
       "qwen3_asr: decoder hparams must be positive"},
      {"grouped heads not divisible", [](GgufKeys& k) { k.set(dec("n_kv_heads"), std::uint32_t{3}); },
       "qwen3_asr: n_heads (4) not divisible by n_kv_heads (3)"},
      {"gelu decoder", [](GgufKeys& k) { k.set(dec("hidden_act"), std::string("gelu")); },
       "qwen3_asr: unsupported decoder hidden_act \"gelu\" (only silu/swish)"},
      {"relu encoder", [](GgufKeys& k) { k.set(enc("activation"), std::string("relu")); },
       "qwen3_asr: unsupported encoder activation \"relu\" (only gelu)"},
      {"front end kind", [](GgufKeys& k) { k.set("stt.frontend.type", std::string("fbank")); },
       "qwen3_asr: unsupported frontend type \"fbank\""},
      {"untied head", [](GgufKeys& k) { k.set(dec("tie_word_embeddings"), false); },
       "qwen3_asr: decoder.tie_word_embeddings=false is not supported in this port (graph assumes tied lm_head)"},
      {"rotary sections", [](GgufKeys& k) { k.set(dec("rope_mrope_section_t"), std::uint32_t{3}); },
       "qwen3_asr: mrope_section t+h+w (5) != head_dim/2 (4); single-modality RoPE reduction no longer valid"},
      {"plain rotary layout", [](GgufKeys& k) { k.set(dec("rope_mrope_interleaved"), false); },
       "qwen3_asr: dec_rope_mrope_interleaved=false is not supported; the decoder graph assumes the interleaved "
       "MRoPE layout"},
      {"projector width", [](GgufKeys& k) { k.set(enc("output_dim"), std::uint32_t{32}); },
       "qwen3_asr: enc_output_dim (32) != dec_hidden (16); audio injection requires matching dims"},
      {"audio id past the vocabulary", [](GgufKeys& k) { k.set("stt.qwen3_asr.audio_token_id", std::uint32_t{5000}); },
       "qwen3_asr: audio_token_id (5000) outside the decoder vocabulary [0, 313)"},
      {"audio end id past the vocabulary",
       [](GgufKeys& k) { k.set("stt.qwen3_asr.audio_end_token_id", std::uint32_t{313}); },
       "qwen3_asr: audio_end_token_id (313) outside the decoder vocabulary [0, 313)"},
      {"front end and encoder mels differ", [](GgufKeys& k) { k.set("stt.frontend.num_mels", std::uint32_t{80}); },
       "qwen3_asr: frontend num_mels (80) != encoder num_mel_bins (8)"},
      {"zero sample rate", [](GgufKeys& k) { k.set("stt.frontend.sample_rate", std::uint32_t{0}); },
       "qwen3_asr: front-end setting \"stt.frontend.sample_rate\" is 0; it must be from 1 to 384000"},
      {"chunk wider than the positions", [](GgufKeys& k) { k.set(enc("n_window"), std::uint32_t{1000}); },
       "qwen3_asr: encoder n_window (1000) gives 250 positions per chunk, outside [1, max_source_positions=64]"},
      {"no eos", [](GgufKeys& k) { k.erase("tokenizer.ggml.eos_token_id"); },
       "qwen3_asr: GGUF tokenizer has no eos_token_id"},
  };
  const TinyQwen3Asr model = make_tiny_qwen3_asr(Geometry{});
  // Several messages contain this number, so a change in the tiny vocabulary should stop the test
  // here and not fail as a row of puzzling mismatches.
  ASSERT_EQ(model.tokenizer.tokens.size(), 313u) << "the messages above name the tiny vocabulary's size";
  for (const KeyCase& c : cases) {
    // Built anew for each case, so that one change does not carry over into the next file.
    GgufKeys keys = test_qwen3_asr::qwen3_asr_gguf_keys(model);
    c.mutate(keys);
    LogCapture log;
    TempDir dir;
    transcribe_status status = TRANSCRIBE_OK;
    // Only the keys differ from the good file; the tensors come from the untouched model. A
    // refusal is therefore due to the changed key.
    ModelPtr loaded = load(dir, model, status, &keys);
    EXPECT_EQ(status, TRANSCRIBE_ERR_GGUF_LOAD) << c.name;
    // A refused load must also leave the caller without a model, not with a half-built one.
    EXPECT_EQ(loaded, nullptr) << c.name;
    EXPECT_TRUE(log.has(3, c.message)) << c.name << "\n" << log.joined();
  }
}

struct TokenizerCase {
  const char* name;
  std::function<void(std::vector<std::string>&)> edit;
  const char* message;
};

TEST(Qwen3AsrLoad, TokenizerWithoutTheChatPiecesOrOfAnotherSizeIsRefused) {
  // The first two edits rename a piece in place, so the count stays at 313 and only the search for
  // the piece can fail. The third leaves every piece alone and adds one, so only the count can
  // fail.
  const TokenizerCase cases[] = {
      {"no newline piece", [](std::vector<std::string>& t) { t[10] = "<|no_newline|>"; },
       "qwen3_asr: chat-template piece \"\xC4\x8A\" not in tokenizer"},
      {"no im_start", [](std::vector<std::string>& t) { t[t.size() - 1 - 6] = "<|renamed|>"; },
       "qwen3_asr: chat-template piece \"<|im_start|>\" not in tokenizer"},
      {"one token more", [](std::vector<std::string>& t) { t.push_back("<|extra|>"); },
       "qwen3_asr: tokenizer vocab (314) != decoder vocab_size (313)"},
  };
  const TinyQwen3Asr model = make_tiny_qwen3_asr(Geometry{});
  // The edits above address tokens by position. These two checks confirm that the positions still
  // hold the intended pieces: index 10, and seventh from the end, which is size - 1 - 6.
  ASSERT_EQ(model.tokenizer.tokens[10], "\xC4\x8A");
  ASSERT_EQ(model.tokenizer.tokens[model.tokenizer.tokens.size() - 7], "<|im_start|>");
  for (const TokenizerCase& c : cases) {
    std::vector<std::string> tokens = model.tokenizer.tokens;
    c.edit(tokens);
    // As long as the edited token list, so that the added token does not leave the two arrays with
    // different lengths.
    std::vector<std::int32_t> types(tokens.size(), 1);
    GgufKeys keys = test_qwen3_asr::qwen3_asr_gguf_keys(model);
    keys.set("tokenizer.ggml.tokens", tokens).set("tokenizer.ggml.token_type", types);
    LogCapture log;
    TempDir dir;
    transcribe_status status = TRANSCRIBE_OK;
    ModelPtr loaded = load(dir, model, status, &keys);
    EXPECT_EQ(status, TRANSCRIBE_ERR_GGUF_LOAD) << c.name;
    EXPECT_TRUE(log.has(3, c.message)) << c.name << "\n" << log.joined();
  }
}

struct TensorCase {
  const char* name;
  std::function<void(TinyQwen3Asr&)> edit;
  const char* message;
};

// Stores a tensor's values again in another type with the same shape. If the name is unknown,
// ASSERT_NE leaves this helper alone, and the test then loads an unchanged model and fails on its
// status.
void retype(TinyQwen3Asr& m, const std::string& name, ggml_type type) {
  test_whisper::Tensor* t = m.find(name);
  ASSERT_NE(t, nullptr) << name;
  // A copy, because set_tensor writes to the tensor these values come from.
  const std::vector<float> values = t->values;
  test_whisper::set_tensor(*t, type, t->ne, values);
}

// Gives a tensor another shape. The element count has to match the new dimensions, so the old
// values are dropped for a constant; the load is expected to fail on the shape before the values
// matter.
void reshape(TinyQwen3Asr& m, const std::string& name, std::vector<std::int64_t> ne) {
  test_whisper::Tensor* t = m.find(name);
  ASSERT_NE(t, nullptr) << name;
  std::int64_t n = 1;
  for (const std::int64_t d : ne) n *= d;
  test_whisper::set_tensor(*t, t->type, ne, std::vector<float>(static_cast<std::size_t>(n), 0.5f));
}

TEST(Qwen3AsrLoad, BadTensorsAreRefusedWithTheirMessage) {
  // Each edit leaves the keys as they were, so file and hyperparameters disagree. The embedding is
  // tested on both axes: 8 for a width of 16, and 312 rows for a vocabulary of 313. The last case
  // pairs two types that are each accepted for a matrix; they fail together because gate and up
  // are joined into one tensor, which can have only one type. It uses layer 1, so a check of the
  // first layer alone would not pass.
  const TensorCase cases[] = {
      {"missing projector", [](TinyQwen3Asr& m) { m.remove("enc.proj2.weight"); },
       "qwen3_asr: missing tensor \"enc.proj2.weight\""},
      {"missing embedding", [](TinyQwen3Asr& m) { m.remove("dec.token_embd.weight"); },
       "qwen3_asr: missing tensor \"dec.token_embd.weight\""},
      {"integer embedding", [](TinyQwen3Asr& m) { retype(m, "dec.token_embd.weight", GGML_TYPE_I32); },
       "qwen3_asr: tensor \"dec.token_embd.weight\" type mismatch: expected one of "
       "{f32,f16,bf16,q4_0,q4_1,q5_0,q5_1,q8_0,q4_K,q5_K,q6_K}, got i32"},
      {"embedding width",
       [](TinyQwen3Asr& m) {
         reshape(m, "dec.token_embd.weight", {8, 313});
       },
       "qwen3_asr: dec.token_embd.weight ne[0]=8, expected 16"},
      {"embedding rows",
       [](TinyQwen3Asr& m) {
         reshape(m, "dec.token_embd.weight", {16, 312});
       },
       "qwen3_asr: dec.token_embd.weight ne[1]=312, expected 313"},
      {"quantised bias", [](TinyQwen3Asr& m) { retype(m, "enc.conv.0.bias", GGML_TYPE_F16); },
       "qwen3_asr: tensor \"enc.conv.0.bias\" type mismatch: expected one of {f32}, got f16"},
      {"flattened width",
       [](TinyQwen3Asr& m) {
         reshape(m, "enc.conv_out.weight", {8, 16});
       },
       "qwen3_asr: tensor \"enc.conv_out.weight\" shape mismatch: expected ne[0]=4, got 8"},
      {"gate and up of two types",
       [](TinyQwen3Asr& m) {
         retype(m, "dec.blocks.1.ffn.gate.weight", GGML_TYPE_Q8_0);
         retype(m, "dec.blocks.1.ffn.up.weight", GGML_TYPE_F16);
       },
       nullptr},
  };
  Geometry wide;  // rows of whole Q8_0 blocks in the decoder
  wide.hidden = 32;
  wide.d_model = 32;
  wide.intermediate = 32;
  for (const TensorCase& c : cases) {
    // The case without a message is the one with two types. It needs the wide model, since Q8_0
    // rows come in blocks of 32 and the default width of 16 is half a block.
    const bool gate_case = c.message == nullptr;
    TinyQwen3Asr model = make_tiny_qwen3_asr(gate_case ? wide : Geometry{});
    c.edit(model);
    LogCapture log;
    TempDir dir;
    transcribe_status status = TRANSCRIBE_OK;
    ModelPtr loaded = load(dir, model, status);
    EXPECT_EQ(status, TRANSCRIBE_ERR_GGUF_LOAD) << c.name;
    // Put together here because the message contains the numeric values of the two ggml types,
    // which are taken from the enum and not written out.
    const std::string message = gate_case
                                    ? "qwen3_asr: ffn gate/up dtype mismatch at layer 1 (" +
                                          std::to_string(GGML_TYPE_Q8_0) + " vs " + std::to_string(GGML_TYPE_F16) + ")"
                                    : c.message;
    EXPECT_TRUE(log.has(3, message)) << c.name << "\n" << log.joined();
  }
}

TEST(Qwen3AsrLoad, AcceptedFileLoadsWithItsDefaultsAndBudget) {
  struct Case {
    const char* name;
    std::function<void(GgufKeys&)> edit;
    std::string variant;
    std::int64_t max_audio_ms;
  };
  // The audio limit is what the context leaves after 256 tokens of output and 48 for the prompt,
  // at 80 ms a token: (1024 - 256 - 48) * 80 = 57600. A context of 304 is exactly that reserve, so
  // the limit is 0, and the file still loads.
  const Case cases[] = {
      {"no variant", [](GgufKeys& k) { k.erase("stt.variant"); }, "qwen3-asr", 57600},
      {"empty variant", [](GgufKeys& k) { k.set("stt.variant", std::string()); }, "qwen3-asr", 57600},
      {"own variant", [](GgufKeys&) {}, "tiny-test", 57600},
      {"swish decoder", [](GgufKeys& k) { k.set(dec("hidden_act"), std::string("swish")); }, "tiny-test", 57600},
      {"context at the reserve", [](GgufKeys& k) { k.set(dec("max_position_embeddings"), std::uint32_t{304}); },
       "tiny-test", 0},
  };
  Geometry g;
  g.max_positions = 1024;
  const TinyQwen3Asr model = make_tiny_qwen3_asr(g);
  for (const Case& c : cases) {
    GgufKeys keys = test_qwen3_asr::qwen3_asr_gguf_keys(model);
    c.edit(keys);
    TempDir dir;
    transcribe_status status = TRANSCRIBE_OK;
    ModelPtr loaded = load(dir, model, status, &keys);
    // Must stop the test on failure, because the model is dereferenced on the next line.
    ASSERT_EQ(status, TRANSCRIBE_OK) << c.name;
    const auto& m = as_qwen(loaded.get());
    EXPECT_EQ(m.variant, c.variant) << c.name;
    EXPECT_EQ(m.capabilities.max_audio_ms, c.max_audio_ms) << c.name;
    EXPECT_EQ(m.capabilities.sample_rate, 16000) << c.name;
    EXPECT_FALSE(m.capabilities.translate) << c.name;
    EXPECT_NE(m.capabilities.features & 0x8u, 0u) << c.name;
    EXPECT_TRUE(m.capabilities.decoder_limit_flag_a) << c.name;
    // The reserve used for the limit above. It is larger than the 15 prompt tokens a run without a
    // hint takes in the batch tests.
    EXPECT_EQ(m.capabilities.prompt_tokens, 48) << c.name;
    EXPECT_EQ(m.capabilities.generation_cap_tokens, 256) << c.name;
    EXPECT_DOUBLE_EQ(m.capabilities.ms_per_encoder_frame, 80.0) << c.name;
    EXPECT_EQ(m.capabilities.cache_elements_per_position, 8 * 2 * 2 * 2) << c.name;
    EXPECT_EQ(m.hparams.eos_id, model.id(test_qwen3_asr::kEos)) << c.name;
    // Agrees with the tokenizer test, which finds the newline piece at index 10.
    EXPECT_EQ(m.chat.newline, 10) << c.name;
    EXPECT_EQ(m.chat.assistant, model.id("assistant")) << c.name;
    ASSERT_TRUE(m.frontend.has_value()) << c.name;
    EXPECT_TRUE(m.frontend->usable()) << c.name;
    for (const auto& layer : m.weights.dec_layers) {
      // This tensor is not in the file; the loader makes it from gate and up.
      ASSERT_NE(layer.gate_up, nullptr) << c.name;
      // The gate's rows followed by as many rows of up, hence twice the intermediate size.
      EXPECT_EQ(layer.gate_up->ne[1], 2 * g.intermediate) << c.name;
    }
  }
}

TEST(Qwen3AsrLoad, FrontEndTablesFromTheFileAreUsedOrRefused) {
  TinyQwen3Asr model = make_tiny_qwen3_asr(Geometry{});
  // A real transform over 400 samples has 400 / 2 + 1 = 201 distinct frequency bins. With 8 mel
  // bins the filterbank therefore needs 201 * 8 = 1608 values.
  const std::int64_t bins = 400 / 2 + 1;
  test_whisper::Tensor bank;
  bank.name = "frontend.mel_filterbank";
  // A constant bank is unlike any computed one, so finding it in the front end proves that the
  // file's table was used.
  test_whisper::set_tensor(bank, GGML_TYPE_F32, {bins * 8},
                           std::vector<float>(static_cast<std::size_t>(bins * 8), 0.25f));
  test_whisper::Tensor window;
  window.name = "frontend.window";
  test_whisper::set_tensor(window, GGML_TYPE_F32, {400}, std::vector<float>(400, 1.0f));
  model.tensors.push_back(bank);
  model.tensors.push_back(window);
  {
    // The scope closes this model and removes its folder before the same tensors are changed and
    // written again.
    TempDir dir;
    ModelPtr loaded = load_ok(dir, model);
    ASSERT_NE(loaded, nullptr);
    const auto& fe = *as_qwen(loaded.get()).frontend;
    EXPECT_EQ(fe.filterbank(), std::vector<float>(static_cast<std::size_t>(bins * 8), 0.25f));
    EXPECT_EQ(fe.window()[200], 1.0);
  }
  // A window of the wrong length fails the load.
  test_whisper::set_tensor(*model.find("frontend.window"), GGML_TYPE_F32, {399}, std::vector<float>(399, 1.0f));
  // The window now has 399 values where the settings ask for 400. The filterbank is still the one
  // accepted above, so the refusal comes from the window.
  LogCapture log;
  TempDir dir;
  transcribe_status status = TRANSCRIBE_OK;
  ModelPtr loaded = load(dir, model, status);
  EXPECT_EQ(status, TRANSCRIBE_ERR_GGUF_LOAD);
  EXPECT_EQ(loaded, nullptr);
}

TEST(Qwen3AsrLoad, DamagedCopiesNeverCrashTheLoader) {
  const TinyQwen3Asr model = make_tiny_qwen3_asr(Geometry{});
  TempDir dir;
  const std::string path = dir.file("good.gguf");
  // The damaged copies are made from this file, so without it there would be nothing to test.
  ASSERT_TRUE(test_qwen3_asr::write_qwen3_asr(path, model));
  transcribe::testing::expect_damaged_copies_never_crash_the_loader(path, dir);
}

TEST(Qwen3AsrLoad, ExtremeIntegerKeysAreRefusedOrRunSafely) {
  // Rigged to end at once, so the runs that do load stay short.
  Geometry g = rigged({{test_qwen3_asr::kNewline, test_qwen3_asr::kEos}});
  // One layer on each side keeps every load and run small, as the helper goes through the integer
  // keys one after another. The rig answers the newline that ends the prompt with the end token,
  // so decoding stops at the first token.
  g.dec_layers = 1;
  g.enc_layers = 1;
  const TinyQwen3Asr model = make_tiny_qwen3_asr(g);
  // The helper changes the keys and calls back to have the file written; the tensors are the same
  // each time. The 3200 samples, a fifth of a second, are for files that do load.
  transcribe::testing::expect_extreme_integer_keys_refused_or_run_safely(
      test_qwen3_asr::qwen3_asr_gguf_keys(model),
      [&](const std::string& path, const GgufKeys& keys) { return test_qwen3_asr::write_qwen3_asr(path, model, keys); },
      test_audio(3200));
}

// A context too small for any run would load and then fail every run with "input too long".
TEST(Qwen3AsrLoad, ContextTooSmallForAnyRunIsRefusedAtLoad) {
  // The least that can run: a prompt token and the 256-token budget.
  const TinyQwen3Asr model = make_tiny_qwen3_asr(Geometry{});
  // Values under 257 must be refused at load. This is a looser limit than the 304 positions at
  // which the accepted file reports an audio limit of 0: a model may load and still promise no
  // audio length.
  transcribe::testing::expect_key_refused_below(
      test_qwen3_asr::qwen3_asr_gguf_keys(model),
      [&](const std::string& path, const GgufKeys& keys) { return test_qwen3_asr::write_qwen3_asr(path, model, keys); },
      "stt.qwen3_asr.decoder.max_position_embeddings", 257);
}

// Front-end settings with which no run could compute features are refused at load, naming the
// setting, instead of failing every run.
TEST(Qwen3AsrLoad, UnrunnableFrontEndSettingsAreRefusedAtLoad) {
  const TinyQwen3Asr model = make_tiny_qwen3_asr(Geometry{});
  // A copy, so that adding the frequency limits leaves the list shared with other tests as it is.
  std::vector<transcribe::testing::FrontendCase> cases = transcribe::testing::kUnrunnableFrontendSettings;
  cases.insert(cases.end(), transcribe::testing::kUnrunnableFrequencyLimits.begin(),
               transcribe::testing::kUnrunnableFrequencyLimits.end());
  transcribe::testing::expect_frontend_settings_refused(
      test_qwen3_asr::qwen3_asr_gguf_keys(model),
      [&](const std::string& path, const GgufKeys& keys) { return test_qwen3_asr::write_qwen3_asr(path, model, keys); },
      cases);
}

// A token id the family reads that lies outside the vocabulary is refused at load.
TEST(Qwen3AsrLoad, TokenIdsOutsideTheVocabularyAreRefusedAtLoad) {
  const TinyQwen3Asr model = make_tiny_qwen3_asr(Geometry{});
  // The keys start out valid and the callback writes them with unchanged tensors, so the helper's
  // altered token ids are the only difference from a file that loads.
  transcribe::testing::expect_special_ids_checked(test_qwen3_asr::qwen3_asr_gguf_keys(model),
                                                  [&](const std::string& path, const GgufKeys& keys) {
                                                    return test_qwen3_asr::write_qwen3_asr(path, model, keys);
                                                  });
}

}  // namespace
}  // namespace qwen3_asr_test
