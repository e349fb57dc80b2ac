// Loading voxtral files: every key, tokenizer and tensor check refuses a bad file with its message
// and status 4, accepted variations load with the documented defaults, capabilities and budget,
// and no damaged file crashes the loader.
#include "speech-engine/families/voxtral/tests/voxtral_fixture.h"

#include <gtest/gtest.h>

#include <functional>

namespace voxtral_test {
namespace {

using test_voxtral::Geometry;
using test_voxtral::GgufKeys;
using test_voxtral::make_tiny_voxtral;
using test_voxtral::TinyVoxtral;
using transcribe::testing::LogCapture;
using transcribe::testing::TempDir;

// The three prefix helpers let the tables below name only the last part of a key, while each
// expected message spells the key out in full. A slip in a prefix therefore shows up as a message
// that does not match.
std::string enc(const char* key) { return std::string("stt.voxtral.encoder.") + key; }
std::string dec(const char* key) { return std::string("stt.voxtral.decoder.") + key; }
std::string proj(const char* key) { return std::string("stt.voxtral.projector.") + key; }

// One way to spoil a good key set. The function edits the keys in place, and the message is the
// text the log must hold afterwards, numbers included, so a change to the tiny geometry also means
// changing the messages.
struct KeyCase {
  const char* name;
  std::function<void(GgufKeys&)> mutate;
  const char* message;
};

// Writes the model with a spoiled key set, loads it and demands three things together: the load
// status, no model, and the expected message. The status alone would not do, since all the checks
// share it; the message proves that the intended check fired and not an earlier one.
void expect_refused(const TinyVoxtral& model, const KeyCase& c) {
  // The keys are generated anew for each call, so one case's edit cannot reach the next one.
  GgufKeys keys = test_voxtral::voxtral_gguf_keys(model);
  c.mutate(keys);
  // The capture has to exist before the load, because the message is logged while the file is
  // being read.
  LogCapture log;
  TempDir dir;
  // Starting from success means a loader that returned null without setting the status would fail
  // the next check.
  transcribe_status status = TRANSCRIBE_OK;
  ModelPtr loaded = load(dir, model, status, &keys);
  EXPECT_EQ(status, TRANSCRIBE_ERR_GGUF_LOAD) << c.name;
  EXPECT_EQ(loaded, nullptr) << c.name;
  EXPECT_TRUE(log.has(3, c.message)) << c.name << "\n" << log.joined();
}

TEST(VoxtralLoad, BadKeysAreRefusedWithTheirMessage) {
  // Most cases change one key and leave its partners alone so that the relation breaks: the
  // encoder width is 16, so 3 heads leave a remainder, and a head width of 4 disagrees with 16 / 2
  // = 8. The window messages print the frame count held by the file, not one worked out from the
  // samples. That is why 480000 samples are reported with 16 frames, although 480000 / 160 is
  // 3000. A missing bos id reads as -1 and so shares its message with a stored -1, while a missing
  // eos has its own.
  const KeyCase cases[] = {
      {"missing layer count", [](GgufKeys& k) { k.erase(dec("n_layers")); },
       "voxtral: required KV \"stt.voxtral.decoder.n_layers\" missing or wrong type"},
      {"signed head width", [](GgufKeys& k) { k.set(enc("head_dim"), std::int32_t{8}); },
       "voxtral: required KV \"stt.voxtral.encoder.head_dim\" missing or wrong type"},
      {"theta as integer", [](GgufKeys& k) { k.set(dec("rope_theta"), std::uint32_t{10000}); },
       "voxtral: required KV \"stt.voxtral.decoder.rope_theta\" missing or wrong type"},
      {"no placeholder id", [](GgufKeys& k) { k.erase("stt.voxtral.audio_token_id"); },
       "voxtral: required KV \"stt.voxtral.audio_token_id\" missing or wrong type"},
      {"tie flag as string", [](GgufKeys& k) { k.set(dec("tie_word_embeddings"), std::string("no")); },
       "voxtral: optional KV \"stt.voxtral.decoder.tie_word_embeddings\" has wrong type"},
      {"centre as integer", [](GgufKeys& k) { k.set("stt.frontend.center", std::uint32_t{1}); },
       "voxtral: optional KV \"stt.frontend.center\" has wrong type"},
      {"chunk length signed", [](GgufKeys& k) { k.set("stt.frontend.chunk_length", std::int32_t{30}); },
       "voxtral: \"stt.frontend.chunk_length\" has wrong type"},
      {"zero encoder layers", [](GgufKeys& k) { k.set(enc("n_layers"), std::uint32_t{0}); },
       "voxtral: encoder hparams must be positive"},
      {"encoder width not divisible", [](GgufKeys& k) { k.set(enc("n_heads"), std::uint32_t{3}); },
       "voxtral: encoder d_model (16) not divisible by n_heads (3)"},
      {"encoder head width", [](GgufKeys& k) { k.set(enc("head_dim"), std::uint32_t{4}); },
       "voxtral: encoder head_dim (4) != d_model/n_heads (8)"},
      {"zero downsample", [](GgufKeys& k) { k.set(proj("downsample_factor"), std::uint32_t{0}); },
       "voxtral: projector hparams must be positive"},
      {"projector width", [](GgufKeys& k) { k.set(proj("input_dim"), std::uint32_t{16}); },
       "voxtral: projector input_dim (16) != enc_d_model*downsample (32)"},
      {"positions not divisible",
       [](GgufKeys& k) {
         // The projector width has to move along with the factor: 16 * 3 = 48 satisfies the width
         // check, which leaves 8 positions over a factor of 3 as the only fault. With the width
         // still at 32 the message would be the one about input_dim.
         k.set(proj("downsample_factor"), std::uint32_t{3});
         k.set(proj("input_dim"), std::uint32_t{48});
       },
       "voxtral: max_source_positions (8) not divisible by downsample (3)"},
      {"zero key/value heads", [](GgufKeys& k) { k.set(dec("n_kv_heads"), std::uint32_t{0}); },
       "voxtral: decoder hparams must be positive"},
      {"grouped heads not divisible", [](GgufKeys& k) { k.set(dec("n_kv_heads"), std::uint32_t{3}); },
       "voxtral: n_heads (4) not divisible by n_kv_heads (3)"},
      {"gelu decoder", [](GgufKeys& k) { k.set(dec("hidden_act"), std::string("gelu")); },
       "voxtral: unsupported decoder hidden_act \"gelu\" (only silu/swish)"},
      {"relu encoder", [](GgufKeys& k) { k.set(enc("activation"), std::string("relu")); },
       "voxtral: unsupported encoder activation \"relu\" (only gelu)"},
      {"silu projector", [](GgufKeys& k) { k.set(proj("hidden_act"), std::string("silu")); },
       "voxtral: unsupported projector hidden_act \"silu\" (only gelu)"},
      {"front end kind", [](GgufKeys& k) { k.set("stt.frontend.type", std::string("fbank")); },
       "voxtral: unsupported frontend type \"fbank\""},
      {"placeholder past the vocabulary", [](GgufKeys& k) { k.set("stt.voxtral.audio_token_id", std::uint32_t{345}); },
       "voxtral: audio_token_id (345) outside the decoder vocabulary [0, 345)"},
      {"zero hop", [](GgufKeys& k) { k.set("stt.frontend.hop_length", std::uint32_t{0}); },
       "voxtral: front-end setting \"stt.frontend.hop_length\" is 0; it must be from 1 to 400 (the frame length)"},
      {"window longer than the encoder's", [](GgufKeys& k) { k.set("stt.frontend.n_samples", std::uint32_t{480000}); },
       "voxtral: window of 480000 samples (hop 160) gives 16 frames; the encoder needs 16 (2*max_source_positions)"},
      {"frames other than the encoder's", [](GgufKeys& k) { k.set("stt.frontend.nb_max_frames", std::uint32_t{3000}); },
       "voxtral: window of 2560 samples (hop 160) gives 3000 frames; the encoder needs 16 (2*max_source_positions)"},
      {"default thirty-second window",
       [](GgufKeys& k) {
         // Both keys go, so both defaults apply: 480000 samples and 3000 frames. They agree with
         // each other at a hop of 160, but the tiny encoder takes only 2 * 8 = 16 frames.
         k.erase("stt.frontend.n_samples");
         k.erase("stt.frontend.nb_max_frames");
       },
       "voxtral: window of 480000 samples (hop 160) gives 3000 frames; the encoder needs 16 (2*max_source_positions)"},
      {"no eos", [](GgufKeys& k) { k.erase("tokenizer.ggml.eos_token_id"); },
       "voxtral: GGUF tokenizer has no eos_token_id"},
      {"no bos", [](GgufKeys& k) { k.erase("tokenizer.ggml.bos_token_id"); },
       "voxtral: token id tokenizer.ggml.bos_token_id (-1) outside the vocabulary [0, 345)"},
      {"bos of -1", [](GgufKeys& k) { k.set("tokenizer.ggml.bos_token_id", std::int32_t{-1}); },
       "voxtral: token id tokenizer.ggml.bos_token_id (-1) outside the vocabulary [0, 345)"},
      {"bos past the vocabulary", [](GgufKeys& k) { k.set("tokenizer.ggml.bos_token_id", std::uint32_t{345}); },
       "voxtral: token id tokenizer.ggml.bos_token_id (345) outside the vocabulary [0, 345)"},
  };
  // One model serves all the cases, since only the keys vary and expect_refused takes it as const.
  const TinyVoxtral model = make_tiny_voxtral(Geometry{});
  // With 345 tokens the valid ids run from 0 to 344, so the 345 used in the cases above is the
  // first id past the end. If the vocabulary grew, that id would become valid and those cases
  // would no longer test anything.
  ASSERT_EQ(model.tokenizer.tokens.size(), 345u) << "the messages above name the tiny vocabulary's size";
  for (const KeyCase& c : cases) expect_refused(model, c);
}

// Edits the token list itself instead of the ids that refer to it. Each case goes through
// expect_refused as a key edit, because the tokenizer is stored in the file's keys.
TEST(VoxtralLoad, TokenizerWithoutAControlTokenOrOfAnotherSizeIsRefused) {
  struct Case {
    const char* name;
    std::function<void(std::vector<std::string>&)> edit;
    const char* message;
  };
  const Case cases[] = {
      {"no [TRANSCRIBE]",
       [](std::vector<std::string>& t) {
         // Renaming the token in place keeps the count at 345 and every other id where it was, so
         // the size check cannot be what refuses the file.
         std::replace(t.begin(), t.end(), std::string(test_voxtral::kTranscribe), std::string("[TRANSCRIBE_X]"));
       },
       "voxtral: control token \"[TRANSCRIBE]\" not in tokenizer"},
      {"no [INST]",
       [](std::vector<std::string>& t) {
         std::replace(t.begin(), t.end(), std::string(test_voxtral::kInst), std::string("[INST_X]"));
       },
       "voxtral: control token \"[INST]\" not in tokenizer"},
      {"one token more", [](std::vector<std::string>& t) { t.push_back("[EXTRA]"); },
       "voxtral: tokenizer vocab (346) != decoder vocab_size (345)"},
  };
  const TinyVoxtral model = make_tiny_voxtral(Geometry{});
  for (const Case& c : cases) {
    // Each case edits its own copy, so a renamed token is back in place for the next case.
    std::vector<std::string> tokens = model.tokenizer.tokens;
    c.edit(tokens);
    // The type list is sized after the edit, so it stays as long as the token list even when a
    // token was added. Otherwise the two lists would disagree and the 346 against 345 comparison
    // would not be the only fault.
    std::vector<std::int32_t> types(tokens.size(), 1);
    // The lambda holds the two local lists by reference. That works because expect_refused calls
    // it before returning, while both are still alive.
    expect_refused(
        model,
        {c.name, [&](GgufKeys& k) { k.set("tokenizer.ggml.tokens", tokens).set("tokenizer.ggml.token_type", types); },
         c.message});
  }
}

// Stores a tensor again under another type with the same shape and values, so that the type is the
// only thing that differs.
void retype(TinyVoxtral& m, const std::string& name, ggml_type type) {
  test_whisper::Tensor* t = m.find(name);
  // A fatal assertion in a helper leaves only the helper. The calling test goes on with an
  // unedited model and then fails on the expected refusal as well, so look at the first failure
  // when a tensor name has changed.
  ASSERT_NE(t, nullptr) << name;
  // The values are copied out first because set_tensor rewrites the same tensor they come from.
  const std::vector<float> values = t->values;
  test_whisper::set_tensor(*t, type, t->ne, values);
}

// Gives a tensor another shape but keeps its type. The old values cannot fit the new size, so it
// is filled with 0.5 to the product of the dimensions, for example 16 * 9 = 144 values.
void reshape(TinyVoxtral& m, const std::string& name, std::vector<std::int64_t> ne) {
  test_whisper::Tensor* t = m.find(name);
  ASSERT_NE(t, nullptr) << name;
  std::int64_t n = 1;
  for (const std::int64_t d : ne) n *= d;
  test_whisper::set_tensor(*t, t->type, ne, std::vector<float>(static_cast<std::size_t>(n), 0.5f));
}

TEST(VoxtralLoad, BadTensorsAreRefusedWithTheirMessage) {
  struct Case {
    const char* name;
    std::function<void(TinyVoxtral&)> edit;
    std::string message;
  };
  // The accepted types depend on the tensor's role: the embedding may be quantized, a convolution
  // may be only f32 or f16, and a bias only f32. So bf16 is refused for the convolution although
  // the embedding's list contains it.
  const Case cases[] = {
      {"integer embedding", [](TinyVoxtral& m) { retype(m, "dec.token_embd.weight", GGML_TYPE_I32); },
       "voxtral: tensor \"dec.token_embd.weight\" type mismatch: expected one of "
       "{f32,f16,bf16,q4_0,q4_1,q5_0,q5_1,q8_0,q4_K,q5_K,q6_K}, got i32"},
      {"missing head", [](TinyVoxtral& m) { m.remove("dec.output.weight"); },
       "voxtral: missing tensor \"dec.output.weight\""},
      {"missing key projection", [](TinyVoxtral& m) { m.remove("enc.blocks.1.attn.k.weight"); },
       "voxtral: missing tensor \"enc.blocks.1.attn.k.weight\""},
      {"positions of another length",
       [](TinyVoxtral& m) {
         // The width of 16 stays right and only the length is off by one, so the message has to
         // name ne[1].
         reshape(m, "enc.pos_emb.weight", {16, 9});
       },
       "voxtral: tensor \"enc.pos_emb.weight\" shape mismatch: expected ne[1]=8, got 9"},
      {"first convolution over other bins",
       [](TinyVoxtral& m) {
         // The middle dimension is the number of mel bins, which is 8 in the tiny model.
         reshape(m, "enc.conv.0.weight", {3, 4, 16});
       },
       "voxtral: tensor \"enc.conv.0.weight\" shape mismatch: expected ne[1]=8, got 4"},
      {"projector input",
       [](TinyVoxtral& m) {
         // The projector takes two encoder frames of width 16 side by side, so a row must hold 32
         // values and not 16.
         reshape(m, "proj.linear_1.weight", {16, 16});
       },
       "voxtral: tensor \"proj.linear_1.weight\" shape mismatch: expected ne[0]=32, got 16"},
      {"brain-float convolution", [](TinyVoxtral& m) { retype(m, "enc.conv.1.weight", GGML_TYPE_BF16); },
       "voxtral: tensor \"enc.conv.1.weight\" type mismatch: expected one of {f32,f16}, got bf16"},
      {"half-precision bias", [](TinyVoxtral& m) { retype(m, "enc.blocks.0.attn.v.bias", GGML_TYPE_F16); },
       "voxtral: tensor \"enc.blocks.0.attn.v.bias\" type mismatch: expected one of {f32}, got f16"},
      {"matrix of rank three",
       [](TinyVoxtral& m) {
         // The loader looks past the two dimensions of a matrix and refuses a third one that is
         // not 1, so extra data cannot go unnoticed.
         reshape(m, "dec.blocks.0.attn.q.weight", {16, 32, 2});
       },
       "voxtral: tensor \"dec.blocks.0.attn.q.weight\" has unexpected non-1 ne[2]=2 (rank too high)"},
  };
  for (const Case& c : cases) {
    // Here the edits change tensors, so each case needs a new model; the key tests can share
    // theirs because they only change a copy of the keys.
    TinyVoxtral model = make_tiny_voxtral(Geometry{});
    c.edit(model);
    LogCapture log;
    TempDir dir;
    transcribe_status status = TRANSCRIBE_OK;
    ModelPtr loaded = load(dir, model, status);
    EXPECT_EQ(status, TRANSCRIBE_ERR_GGUF_LOAD) << c.name;
    EXPECT_TRUE(log.has(3, c.message)) << c.name << "\n" << log.joined();
  }
}

// The loader keeps the gate and up matrices of a layer as one joined tensor, and a ggml tensor has
// a single type, so the two must be stored alike.
TEST(VoxtralLoad, GateAndUpOfTwoTypesAreRefused) {
  Geometry g;  // rows of whole k-quant blocks in the decoder
  // A ggml k-quant block covers 256 values and a row must be made of whole blocks, so 256 is the
  // smallest width that can be stored in these types.
  g.hidden = 256;
  g.intermediate = 32;
  // Two layers let the fault sit in layer 1 while layer 0 still matches, which shows that the
  // check goes past the first layer and reports the right index.
  g.dec_layers = 2;
  TinyVoxtral model = make_tiny_voxtral(g);
  retype(model, "dec.blocks.1.ffn.gate.weight", GGML_TYPE_Q4_K);
  retype(model, "dec.blocks.1.ffn.up.weight", GGML_TYPE_Q6_K);
  LogCapture log;
  TempDir dir;
  transcribe_status status = TRANSCRIBE_OK;
  ModelPtr loaded = load(dir, model, status);
  EXPECT_EQ(status, TRANSCRIBE_ERR_GGUF_LOAD);
  // The message prints the types as numbers. Taking them from the enum keeps the expectation in
  // step with ggml.
  const std::string message = "voxtral: ffn gate/up dtype mismatch at layer 1 (" + std::to_string(GGML_TYPE_Q4_K) +
                              " vs " + std::to_string(GGML_TYPE_Q6_K) + ")";
  EXPECT_TRUE(log.has(3, message)) << log.joined();
}

TEST(VoxtralLoad, AcceptedFileLoadsWithItsDefaultsCapabilitiesAndBudget) {
  struct Case {
    const char* name;
    std::function<void(GgufKeys&)> edit;
    std::string variant;
    std::int64_t max_audio_ms;
    bool budget;
  };
  // (16 frames x 160 x 1000 / 16000 = 160 ms per window) x (2048 - 464) / 4 tokens.
  const std::int64_t full = 160 * (2048 - 464) / 4;
  // The 464 tokens held back are the 16 prompt tokens and the 448 generated ones checked below,
  // which makes the full limit 160 * 1584 / 4 = 63360 ms. A context of exactly 464 leaves no room
  // for audio, so the limit is 0, yet the budget is still published. Without a frame count the
  // limit is also 0, but there the budget is absent.
  const Case cases[] = {
      {"no variant", [](GgufKeys& k) { k.erase("stt.variant"); }, "voxtral-mini-3b-2507", full, true},
      {"empty variant", [](GgufKeys& k) { k.set("stt.variant", std::string()); }, "voxtral-mini-3b-2507", full, true},
      {"own variant", [](GgufKeys& k) { k.set("stt.variant", std::string("anything at all")); }, "anything at all",
       full, true},
      {"swish decoder", [](GgufKeys& k) { k.set(dec("hidden_act"), std::string("swish")); }, "tiny-test", full, true},
      {"tied flag", [](GgufKeys& k) { k.set(dec("tie_word_embeddings"), true); }, "tiny-test", full, true},
      {"no frame count", [](GgufKeys& k) { k.erase("stt.frontend.nb_max_frames"); }, "tiny-test", 0, false},
      {"context at the allowance", [](GgufKeys& k) { k.set(dec("max_position_embeddings"), std::uint32_t{464}); },
       "tiny-test", 0, true},
      {"no translation", [](GgufKeys& k) { k.set("stt.capability.translate", false); }, "tiny-test", full, true},
  };
  const TinyVoxtral model = make_tiny_voxtral(Geometry{});
  for (const Case& c : cases) {
    GgufKeys keys = test_voxtral::voxtral_gguf_keys(model);
    c.edit(keys);
    TempDir dir;
    transcribe_status status = TRANSCRIBE_OK;
    ModelPtr loaded = load(dir, model, status, &keys);
    // Fatal, because the lines that follow read through the loaded model.
    ASSERT_EQ(status, TRANSCRIBE_OK) << c.name;
    const auto& m = as_voxtral(loaded.get());
    const auto& caps = m.capabilities;
    EXPECT_EQ(m.variant, c.variant) << c.name;
    EXPECT_EQ(caps.max_audio_ms, c.max_audio_ms) << c.name;
    EXPECT_EQ(caps.sample_rate, 16000) << c.name;
    EXPECT_EQ(caps.timestamps, 0) << c.name;
    // The expectation hangs on the case's name, so renaming that case would break it. The
    // conversion to std::string makes this a comparison of text and not of pointers.
    EXPECT_EQ(caps.translate, std::string(c.name) != "no translation") << c.name;
    EXPECT_FALSE(caps.lang_detect) << c.name;
    EXPECT_FALSE(caps.streaming) << c.name;
    // The mask 0x39 picks bits 0, 3, 4 and 5. Bits 0 and 3 must be set and bits 4 and 5 clear; the
    // other bits are left open.
    EXPECT_EQ(caps.features & 0x39u, 0x9u) << c.name;
    EXPECT_EQ(caps.decoder_limit_flag_a, c.budget) << c.name;
    // The budget numbers are compared only where the flag says they are present. A window of 160
    // ms becomes 4 audio tokens, hence 40 ms for each.
    if (c.budget) {
      EXPECT_EQ(caps.prompt_tokens, 16) << c.name;
      EXPECT_EQ(caps.generation_cap_tokens, 448) << c.name;
      EXPECT_DOUBLE_EQ(caps.ms_per_encoder_frame, 40.0) << c.name;
      EXPECT_EQ(caps.cache_elements_per_position, 2 * 8 * 2 * 2) << c.name;
    }
    // Expected ids are looked up by the token's text, so the test does not depend on the order of
    // the tiny vocabulary.
    EXPECT_EQ(m.controls.bos, model.id(test_voxtral::kBos)) << c.name;
    EXPECT_EQ(m.controls.transcribe, model.id(test_voxtral::kTranscribe)) << c.name;
    EXPECT_EQ(m.controls.eos, model.id(test_voxtral::kEos)) << c.name;
    EXPECT_EQ(m.hparams.audio_token_id, model.id(test_voxtral::kAudio)) << c.name;
    ASSERT_TRUE(m.frontend.has_value()) << c.name;
    EXPECT_TRUE(m.frontend->usable()) << c.name;
    ASSERT_EQ(m.weights.dec_layers.size(), 2u) << c.name;
    for (const auto& layer : m.weights.dec_layers) {
      ASSERT_NE(layer.gate_up, nullptr) << c.name;
      // Twice the feed-forward width of 16, since gate and up lie one after the other in the
      // joined tensor.
      EXPECT_EQ(layer.gate_up->ne[1], 2 * 16) << c.name;
    }
    // This holds for the tied flag too: the file carries its own dec.output.weight, and the flag
    // does not make the loader replace it with the embedding.
    EXPECT_NE(m.weights.output, m.weights.token_embd) << c.name;
  }
}

TEST(VoxtralLoad, FrontEndTablesFromTheFileAreUsedOrRefused) {
  TinyVoxtral model = make_tiny_voxtral(Geometry{});
  // A real transform over 400 samples has 400 / 2 + 1 = 201 distinct frequency bins, so a bank for
  // 8 mel bins holds 1608 values, stored here as one flat row.
  const std::int64_t bins = 400 / 2 + 1;
  test_whisper::Tensor bank;
  bank.name = "frontend.mel_filterbank";
  test_whisper::set_tensor(bank, GGML_TYPE_F32, {bins * 8},
                           std::vector<float>(static_cast<std::size_t>(bins * 8), 0.25f));
  test_whisper::Tensor window;
  window.name = "frontend.window";
  test_whisper::set_tensor(window, GGML_TYPE_F32, {400}, std::vector<float>(400, 1.0f));
  // The model receives copies, so later changes must go through model.find and not through these
  // locals.
  model.tensors.push_back(bank);
  model.tensors.push_back(window);
  {
    TempDir dir;
    ModelPtr loaded = load_ok(dir, model);
    ASSERT_NE(loaded, nullptr);
    const auto& fe = *as_voxtral(loaded.get()).frontend;
    // A bank that is 0.25 everywhere could not come from computing mel filters, so equality shows
    // that the file's table was used.
    EXPECT_EQ(fe.filterbank(), std::vector<float>(static_cast<std::size_t>(bins * 8), 0.25f));
    EXPECT_EQ(fe.window()[200], 1.0);
  }
  for (const ggml_type type : {GGML_TYPE_F16, GGML_TYPE_F32}) {
    // An F16 window, then an F32 window of the wrong length.
    const std::int64_t n = type == GGML_TYPE_F16 ? 400 : 399;
    // The window is replaced inside the model while the good filter bank stays. The F16 case keeps
    // the right length of 400 and the F32 case has the right type but 399 values, so each has one
    // fault.
    test_whisper::set_tensor(*model.find("frontend.window"), type, {n}, std::vector<float>(n, 1.0f));
    LogCapture log;
    TempDir dir;
    transcribe_status status = TRANSCRIBE_OK;
    ModelPtr loaded = load(dir, model, status);
    EXPECT_EQ(status, TRANSCRIBE_ERR_GGUF_LOAD) << type;
    EXPECT_EQ(loaded, nullptr) << type;
  }
}

TEST(VoxtralLoad, DamagedCopiesNeverCrashTheLoader) {
  const TinyVoxtral model = make_tiny_voxtral(Geometry{});
  TempDir dir;
  const std::string path = dir.file("good.gguf");
  // Fatal, because damaging a file that was never written properly would prove nothing.
  ASSERT_TRUE(test_voxtral::write_voxtral(path, model));
  transcribe::testing::expect_damaged_copies_never_crash_the_loader(path, dir);
}

TEST(VoxtralLoad, ExtremeIntegerKeysAreRefusedOrRunSafely) {
  // Rigged to end at once, so the runs that do load stay short.
  Geometry g = rigged({{test_voxtral::kTranscribe, test_voxtral::kEos}});
  // One layer on each side keeps the many loads and runs cheap.
  g.dec_layers = 1;
  g.enc_layers = 1;
  const TinyVoxtral model = make_tiny_voxtral(g);
  // The callback writes the same tensors with each altered key set. The 3200 samples are more than
  // one window of 2560, so a run that does start has to go past the first window.
  transcribe::testing::expect_extreme_integer_keys_refused_or_run_safely(
      test_voxtral::voxtral_gguf_keys(model),
      [&](const std::string& path, const GgufKeys& keys) { return test_voxtral::write_voxtral(path, model, keys); },
      test_audio(3200));
}

// A context too small for any run would load and then fail every run with "input too long".
TEST(VoxtralLoad, ContextTooSmallForAnyRunIsRefusedAtLoad) {
  // The least that can run: a prompt token and the 448-token reserve.
  const TinyVoxtral model = make_tiny_voxtral(Geometry{});
  transcribe::testing::expect_key_refused_below(
      test_voxtral::voxtral_gguf_keys(model),
      [&](const std::string& path, const GgufKeys& keys) { return test_voxtral::write_voxtral(path, model, keys); },
      "stt.voxtral.decoder.max_position_embeddings", 449);
}

// Front-end settings with which no run could compute features are refused at load, naming the
// setting, instead of failing every run.
TEST(VoxtralLoad, UnrunnableFrontEndSettingsAreRefusedAtLoad) {
  const TinyVoxtral model = make_tiny_voxtral(Geometry{});
  // A copy is taken because the frequency limits are appended to it and the shared list must stay
  // as it is for its other users.
  std::vector<transcribe::testing::FrontendCase> cases = transcribe::testing::kUnrunnableFrontendSettings;
  cases.insert(cases.end(), transcribe::testing::kUnrunnableFrequencyLimits.begin(),
               transcribe::testing::kUnrunnableFrequencyLimits.end());
  transcribe::testing::expect_frontend_settings_refused(
      test_voxtral::voxtral_gguf_keys(model),
      [&](const std::string& path, const GgufKeys& keys) { return test_voxtral::write_voxtral(path, model, keys); },
      cases);
}

// A token id the family reads that lies outside the vocabulary is refused at load.
TEST(VoxtralLoad, TokenIdsOutsideTheVocabularyAreRefusedAtLoad) {
  const TinyVoxtral model = make_tiny_voxtral(Geometry{});
  // Only the keys change between the files, so the vocabulary keeps its 345 tokens and the valid
  // range stays fixed.
  transcribe::testing::expect_special_ids_checked(
      test_voxtral::voxtral_gguf_keys(model),
      [&](const std::string& path, const GgufKeys& keys) { return test_voxtral::write_voxtral(path, model, keys); });
}

}  // namespace
}  // namespace voxtral_test
