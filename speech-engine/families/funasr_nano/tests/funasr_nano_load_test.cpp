// Loading: an accepted file and its defaults, capabilities and context figures; every refused key,
// tensor and tokenizer with its message; damaged copies and integer keys at their edges.
#include "speech-engine/families/funasr_nano/tests/funasr_nano_fixture.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>

namespace funasr_nano_test {
namespace {

using test_funasr_nano::Geometry;
using test_funasr_nano::GgufKeys;
using test_funasr_nano::make_tiny_funasr_nano;
using test_funasr_nano::TinyFunAsrNano;
using transcribe::testing::LogCapture;
using transcribe::testing::TempDir;

// Only the family's own keys get this prefix. Front-end, variant and capability keys are spelled
// out in full where they are used.
std::string key(const char* name) { return std::string("stt.funasr_nano.") + name; }

struct KeyCase {
  const char* name;
  // It works on a key set made afresh for the case, so no change carries over to the next one.
  std::function<void(GgufKeys&)> mutate;
  const char* message;
};

TEST(FunAsrNanoLoad, BadKeysAreRefusedWithTheirMessage) {
  const TinyFunAsrNano model = make_tiny_funasr_nano(Geometry{});
  // A case has to pass the checks before the one it aims at. The adaptor width case sets llm_dim
  // to 8 and also d_head to 4, so that 2 x 4 = 8 still holds and the comparison with the decoder's
  // 16 is reached. The type of a value matters as well: 1u for the low frame rate flag is refused
  // for its type, not for its value.
  const KeyCase cases[] = {
      {"missing layer count", [](GgufKeys& k) { k.erase(key("decoder.n_layers")); },
       "funasr_nano: required KV \"stt.funasr_nano.decoder.n_layers\" missing or wrong type"},
      {"optional flag of another type", [](GgufKeys& k) { k.set(key("adaptor.use_low_frame_rate"), 1u); },
       "funasr_nano: optional KV \"stt.funasr_nano.adaptor.use_low_frame_rate\" has wrong type"},
      {"one encoder block", [](GgufKeys& k) { k.set(key("encoder.n_blocks"), 1u); },
       "funasr_nano: encoder hparams invalid (n_blocks=1 tp_blocks=2 d_model=16 d_input=24 n_heads=2 d_ff=32 "
       "kernel=3 \xE2\x80\x94 kernel must be positive and odd)"},
      {"even kernel", [](GgufKeys& k) { k.set(key("encoder.kernel_size"), 4u); },
       "funasr_nano: encoder hparams invalid (n_blocks=3 tp_blocks=2 d_model=16 d_input=24 n_heads=2 d_ff=32 "
       "kernel=4 \xE2\x80\x94 kernel must be positive and odd)"},
      {"heads not dividing the width", [](GgufKeys& k) { k.set(key("encoder.n_heads"), 3u); },
       "funasr_nano: encoder d_model (16) not divisible by n_heads (3)"},
      {"stacked width", [](GgufKeys& k) { k.set("stt.frontend.lfr_m", 4u); },
       "funasr_nano: encoder d_input (24) must equal num_mels (8) \xC3\x97 lfr_m (4) = 32"},
      {"attention type", [](GgufKeys& k) { k.set(key("encoder.attention_type"), std::string("mha")); },
       "funasr_nano: unsupported encoder attention type \"mha\""},
      {"adaptor heads", [](GgufKeys& k) { k.set(key("adaptor.d_head"), 4u); },
       "funasr_nano: adaptor llm_dim (16) != n_heads (2) * d_head (4)"},
      {"adaptor activation", [](GgufKeys& k) { k.set(key("adaptor.activation"), std::string("gelu")); },
       "funasr_nano: unsupported adaptor activation \"gelu\" (only \"relu\" is implemented)"},
      {"zero decoder heads", [](GgufKeys& k) { k.set(key("decoder.n_heads"), 0u); },
       "funasr_nano: decoder hparams must be positive"},
      {"grouped heads", [](GgufKeys& k) { k.set(key("decoder.n_kv_heads"), 3u); },
       "funasr_nano: dec n_heads (4) not divisible by n_kv_heads (3)"},
      {"decoder activation gelu", [](GgufKeys& k) { k.set(key("decoder.activation"), std::string("gelu")); },
       "funasr_nano: unsupported decoder activation \"gelu\""},
      {"untied head", [](GgufKeys& k) { k.set(key("decoder.tie_word_embeddings"), false); },
       "funasr_nano: decoder.tie_word_embeddings=false is not supported (graph reuses dec.token_embd.weight as the "
       "lm_head)"},
      {"adaptor width", [](GgufKeys& k) { k.set(key("adaptor.llm_dim"), 8u).set(key("adaptor.d_head"), 4u); },
       "funasr_nano: adaptor.llm_dim (8) != decoder.hidden_size (16)"},
      {"frontend type", [](GgufKeys& k) { k.set("stt.frontend.type", std::string("mel")); },
       "funasr_nano: unsupported frontend type \"mel\""},
      {"window", [](GgufKeys& k) { k.set("stt.frontend.window", std::string("hann")); },
       "funasr_nano: unsupported frontend window \"hann\""},
      {"normalize", [](GgufKeys& k) { k.set("stt.frontend.normalize", std::string("per_feature")); },
       "funasr_nano: unsupported frontend normalize \"per_feature\" (only \"none\" is implemented; CMVN was dropped "
       "at convert)"},
      {"fbank style", [](GgufKeys& k) { k.set("stt.frontend.fbank_style", std::string("librosa")); },
       "funasr_nano: unsupported fbank_style \"librosa\""},
      // The three below guard the run against what the file cannot carry.
      {"adaptor input other than the encoder width", [](GgufKeys& k) { k.set(key("adaptor.encoder_dim"), 24u); },
       "funasr_nano: adaptor.encoder_dim (24) != encoder d_model (16)"},
      {"cmvn without statistics", [](GgufKeys& k) { k.set("stt.frontend.apply_cmvn", true); },
       "funasr_nano: stt.frontend.apply_cmvn=true is not supported (the file carries no CMVN statistics)"},
      {"front end at 8 kHz", [](GgufKeys& k) { k.set("stt.frontend.sample_rate", 8000u); },
       "funasr_nano: frontend sample_rate 8000 unsupported (only 16000 Hz is implemented)"},
      {"vocabulary size", [](GgufKeys& k) { k.set(key("decoder.vocab_size"), 7u); },
       "funasr_nano: tokenizer vocab (" /* checked by prefix below */},
  };
  for (const KeyCase& c : cases) {
    GgufKeys keys = test_funasr_nano::funasr_nano_gguf_keys(model);
    c.mutate(keys);
    LogCapture log;
    TempDir dir;
    // The status starts as OK, so a load that fails without reporting it would be caught below.
    transcribe_status status = TRANSCRIBE_OK;
    ModelPtr loaded = load(dir, model, status, &keys);
    EXPECT_EQ(status, TRANSCRIBE_ERR_GGUF_LOAD) << c.name;
    EXPECT_EQ(loaded, nullptr) << c.name;
    // The tokenizer's size is not written into the table, so this case looks for the start of the
    // message, in exactly one log line. The branch is chosen by the case's name, so the two
    // strings must be changed together.
    if (std::string(c.name) == "vocabulary size") {
      EXPECT_EQ(log.count_containing(c.message), 1) << log.joined();
    } else {
      EXPECT_TRUE(log.has(3, c.message)) << c.name << "\n" << log.joined();
    }
  }
}

// The cases edit the tokenizer instead of a key. Each of the first three takes away one piece that
// the chat template needs, and the last makes the token list longer than the decoder's vocabulary.
TEST(FunAsrNanoLoad, TokenizerWithoutAChatPieceOrOfAnotherSizeIsRefused) {
  struct Case {
    const char* name;
    std::function<void(TinyFunAsrNano&)> mutate;
    // Null marks the case whose message contains sizes and is put together in the loop.
    const char* message;
  };
  // Renaming a token keeps the sizes, so only the missing piece can fail the load.
  const Case cases[] = {
      {"no assistant", [](TinyFunAsrNano& m) { m.tokenizer.tokens[m.id("assistant")] = "helper"; },
       "funasr_nano: chat-template piece \"assistant\" not in tokenizer"},
      {"no newline", [](TinyFunAsrNano& m) { m.tokenizer.tokens[m.id(test_funasr_nano::kNewline)] = "nl"; },
       "funasr_nano: chat-template piece \"\xC4\x8A\" not in tokenizer"},
      {"no im_end", [](TinyFunAsrNano& m) { m.tokenizer.tokens[m.id("<|im_end|>")] = "<|end|>"; },
       "funasr_nano: chat-template piece \"<|im_end|>\" not in tokenizer"},
      {"one token more than the decoder",
       [](TinyFunAsrNano& m) {
         // Tokens and types are parallel lists, so both grow by one. The vocabulary size is then
         // the only thing that disagrees.
         m.tokenizer.tokens.push_back("extra");
         m.tokenizer.types.push_back(1);
       },
       nullptr},
  };
  for (const Case& c : cases) {
    TinyFunAsrNano model = make_tiny_funasr_nano(Geometry{});
    // The keys must be taken before the mutation. Taken afterwards, they would be drawn from the
    // longer token list, and the size mismatch could disappear.
    GgufKeys keys = test_funasr_nano::funasr_nano_gguf_keys(model);  // the decoder keeps its own size
    c.mutate(model);
    // Only the tokenizer keys are written again from the changed model, which brings the edit into
    // the file while the decoder keys stay as they were.
    test_whisper::set_tokenizer_keys(keys, model.tokenizer);
    LogCapture log;
    TempDir dir;
    transcribe_status status = TRANSCRIBE_OK;
    ModelPtr loaded = load(dir, model, status, &keys);
    EXPECT_EQ(status, TRANSCRIBE_ERR_GGUF_LOAD) << c.name;
    EXPECT_EQ(loaded, nullptr) << c.name;
    // In the size case the list has already grown by one, so its present size is the tokenizer's
    // figure and one less is the decoder's. A decoder of 50 tokens would give "(51) != decoder
    // vocab_size (50)".
    const std::string expected = c.message != nullptr
                                     ? c.message
                                     : "funasr_nano: tokenizer vocab (" +
                                           std::to_string(model.tokenizer.tokens.size()) + ") != decoder vocab_size (" +
                                           std::to_string(model.tokenizer.tokens.size() - 1) + ")";
    EXPECT_TRUE(log.has(3, expected)) << c.name << "\n" << log.joined();
  }
}

// The cases change tensors and leave the keys as the model writes them. They cover accepted
// alternative types, refused types, missing tensors, a wrong width, and two tensors that are valid
// alone but must share a type.
TEST(FunAsrNanoLoad, TensorsAreBoundByTypeAndShape) {
  struct Case {
    const char* name;
    std::function<void(TinyFunAsrNano&)> mutate;
    // A case that loads is checked for its status only, so its message stays null and is not read.
    bool loads;
    const char* message;
    std::int32_t hidden = 16;  // 32 lets a decoder row hold a quantised block
  };
  // It returns a mutation that stores the same shape and values under another type. The lambda
  // keeps only the name's pointer, which is fine for the string literals used here, and the name
  // must be that of an existing tensor because the found pointer is used directly.
  const auto retype = [](const char* name, ggml_type type) {
    return [name, type](TinyFunAsrNano& m) {
      test_whisper::Tensor* t = m.find(name);
      test_whisper::set_tensor(*t, type, t->ne, t->values);
    };
  };
  // F16 is an accepted type for the fsmn kernel, and BF16 is not. In the last case F16 would do
  // for the up matrix by itself, and it is refused because the gate of layer 1 keeps another type.
  const Case cases[] = {
      {"fsmn kernel in F16", retype("enc.encoders.0.attn.fsmn.weight", GGML_TYPE_F16), true, nullptr},
      {"quantised embedding", retype("dec.token_embd.weight", GGML_TYPE_Q8_0), true, nullptr, 32},
      {"fsmn kernel in bf16", retype("enc.encoders.0.attn.fsmn.weight", GGML_TYPE_BF16), false,
       "funasr_nano: tensor \"enc.encoders.0.attn.fsmn.weight\" type mismatch: expected one of {f32,f16}, got bf16"},
      {"missing adaptor bias", [](TinyFunAsrNano& m) { m.remove("adaptor.blocks.1.attn.v.bias"); }, false,
       "funasr_nano: missing tensor \"adaptor.blocks.1.attn.v.bias\""},
      {"missing embedding", [](TinyFunAsrNano& m) { m.remove("dec.token_embd.weight"); }, false,
       "funasr_nano: missing tensor \"dec.token_embd.weight\""},
      {"integer embedding", retype("dec.token_embd.weight", GGML_TYPE_I32), false,
       "funasr_nano: tensor \"dec.token_embd.weight\" type mismatch: expected one of "
       "{f32,f16,bf16,q4_0,q4_1,q5_0,q5_1,q8_0,q4_K,q5_K,q6_K}, got i32"},
      {"embedding of another width",
       [](TinyFunAsrNano& m) {
         test_whisper::Tensor* t = m.find("dec.token_embd.weight");
         // The row count is kept, so the vocabulary still fits and only the width of 8 against 16
         // is wrong.
         const std::int64_t rows = t->ne[1];
         test_whisper::set_tensor(*t, GGML_TYPE_F32, {8, rows},
                                  std::vector<float>(static_cast<std::size_t>(8 * rows), 0.1f));
       },
       false, "funasr_nano: dec.token_embd.weight ne[0]=8, expected 16"},
      {"gate and up of two types", retype("dec.layers.1.ffn.up.weight", GGML_TYPE_F16), false,
       "funasr_nano: ffn gate/up dtype mismatch at layer 1"},
  };
  for (const Case& c : cases) {
    Geometry g;
    // The width is set before the model is built, so all decoder and adaptor tensors follow it.
    // Changing it afterwards would leave the shapes in disagreement.
    g.hidden = c.hidden;
    TinyFunAsrNano model = make_tiny_funasr_nano(g);
    c.mutate(model);
    LogCapture log;
    TempDir dir;
    transcribe_status status = TRANSCRIBE_OK;
    ModelPtr loaded = load(dir, model, status);
    if (c.loads) {
      EXPECT_EQ(status, TRANSCRIBE_OK) << c.name << "\n" << log.joined();
      // An accepted file has no refusal to look for, so the checks below are skipped.
      continue;
    }
    EXPECT_EQ(status, TRANSCRIBE_ERR_GGUF_LOAD) << c.name;
    EXPECT_EQ(loaded, nullptr) << c.name;
    EXPECT_TRUE(log.has(3, c.message)) << c.name << "\n" << log.joined();
  }
}

// Each case changes at most one aspect of an accepted file and states the figures it expects. What
// does not depend on the case, such as the sample rate, the token limits and the chat ids, is
// checked for all of them in the loop.
TEST(FunAsrNanoLoad, AcceptedFileLoadsWithItsDefaultsCapabilitiesAndFigures) {
  struct Case {
    const char* name;
    std::function<void(GgufKeys&)> mutate;
    const char* variant;
    // The 304 positions held back are the 48 prompt and 256 generated tokens checked below. The
    // other 1744 hold eight stacked frames of 20 ms each, which is 279040 ms, or 34880 ms at full
    // rate. The product before the division is 4464640000, too large for 32 bits, hence the LL. A
    // context of exactly 304 leaves nothing for audio and gives 0.
    std::int64_t max_audio_ms;
    // This is the audio time that one decoder position stands for: 160 x 2 samples at 16 kHz are
    // 20 ms, and eight such frames at the low rate are 160 ms.
    double ms_per_position;
  };
  // 2048 positions, hop 160, lfr_n 2, 16 kHz: (2048 - 304) x 160 x 2 / 16000 s per stacked frame.
  const Case cases[] = {
      {"as written", [](GgufKeys&) {}, "tiny-test", 8000LL * 1744 * 160 * 2 / 16000, 160.0},
      {"no variant", [](GgufKeys& k) { k.erase("stt.variant"); }, "fun-asr-nano-2512", 8000LL * 1744 * 160 * 2 / 16000,
       160.0},
      {"empty variant", [](GgufKeys& k) { k.set("stt.variant", std::string()); }, "fun-asr-nano-2512",
       8000LL * 1744 * 160 * 2 / 16000, 160.0},
      {"full frame rate", [](GgufKeys& k) { k.set(key("adaptor.use_low_frame_rate"), false); }, "tiny-test",
       1000LL * 1744 * 160 * 2 / 16000, 20.0},
      {"swish activation", [](GgufKeys& k) { k.set(key("decoder.activation"), std::string("swish")); }, "tiny-test",
       8000LL * 1744 * 160 * 2 / 16000, 160.0},
      {"a context of 304", [](GgufKeys& k) { k.set(key("decoder.max_position_embeddings"), 304u); }, "tiny-test", 0,
       160.0},
      // Factors near 2^31 saturate the figure instead of wrapping it (the hop is held to the frame).
      {"huge figures",
       [](GgufKeys& k) {
         // About 2.1e9 positions of 4.3e11 ms each would be some 9.2e20 ms, beyond the 9.2e18 that
         // a signed 64-bit integer can hold, so the largest value is expected. The time per
         // position is a double and is still expected in full.
         k.set(key("decoder.max_position_embeddings"), 2147483647u)
             .set("stt.frontend.hop_length", 400u)
             .set("stt.frontend.lfr_n", 2147483647u);
       },
       "tiny-test", std::numeric_limits<std::int64_t>::max(), 8.0 * 2147483647.0 * 400.0 * 1000.0 / 16000.0},
      // The prompt always transcribes, so a file's translate flag cannot stand.
      {"translate asked for", [](GgufKeys& k) { k.set("stt.capability.translate", true); }, "tiny-test",
       8000LL * 1744 * 160 * 2 / 16000, 160.0},
  };
  // One model serves all cases, since they change only the keys, which are built anew each time.
  const TinyFunAsrNano model = make_tiny_funasr_nano(Geometry{});
  for (const Case& c : cases) {
    GgufKeys keys = test_funasr_nano::funasr_nano_gguf_keys(model);
    c.mutate(keys);
    TempDir dir;
    ModelPtr loaded = load_ok(dir, model, &keys);
    ASSERT_NE(loaded, nullptr) << c.name;
    // This refers into the loaded model, so it is valid only while loaded lives, which is the rest
    // of this pass.
    const auto& m = as_funasr(loaded.get());
    EXPECT_EQ(m.variant, c.variant) << c.name;
    const auto& caps = m.capabilities;
    EXPECT_EQ(caps.sample_rate, 16000) << c.name;
    // This holds for every case, including the one whose file sets the translate flag.
    EXPECT_FALSE(caps.translate) << c.name;
    EXPECT_EQ(caps.timestamps, 0) << c.name;
    // Both bits of the mask must be set. Other bits may be set or not without failing the check.
    EXPECT_EQ(caps.features & 0x28u, 0x28u) << c.name;
    EXPECT_EQ(caps.max_audio_ms, c.max_audio_ms) << c.name;
    EXPECT_TRUE(caps.decoder_limit_flag_a) << c.name;
    EXPECT_EQ(caps.prompt_tokens, 48) << c.name;
    EXPECT_EQ(caps.generation_cap_tokens, 256) << c.name;
    EXPECT_DOUBLE_EQ(caps.ms_per_encoder_frame, c.ms_per_position) << c.name;
    EXPECT_EQ(caps.cache_elements_per_position, 8 * 2 * 2 * 2) << c.name;
    ASSERT_NE(m.frontend, nullptr) << c.name;
    // The ids are compared with the positions of these pieces in the model's own token list, so
    // the test does not depend on fixed numbers.
    EXPECT_EQ(m.chat.im_start, model.id("<|im_start|>")) << c.name;
    EXPECT_EQ(m.chat.assistant, model.id("assistant")) << c.name;
    EXPECT_EQ(m.hparams.eos_id, model.id(test_funasr_nano::kEos)) << c.name;
  }
}

TEST(FunAsrNanoLoad, AnEmptyTpStackLoadsAndRuns) {
  Geometry g = rigged(test_funasr_nano::hello_rig());
  // Zero is allowed here, unlike for the main encoder, where even a single block is refused. The
  // file then has no tp layers to bind, and the run has to get through the encoder without them.
  g.tp_blocks = 0;
  TempDir dir;
  ModelPtr model = load_ok(dir, make_tiny_funasr_nano(g));
  ASSERT_NE(model, nullptr);
  SessionPtr session = open_session(model.get());
  const std::vector<float> audio = test_audio(kSecond);
  const transcribe_run_params params = default_run_params();
  // A truncated result is not accepted here, unlike in the graph test, so the rigged decoder has
  // to finish the text by itself.
  ASSERT_EQ(transcribe_run(session.get(), audio.data(), kSecond, &params), TRANSCRIBE_OK);
  EXPECT_EQ(as_funasr(session.get()).text, " hello world");
}

TEST(FunAsrNanoLoad, DamagedCopiesNeverCrashTheLoader) {
  const TinyFunAsrNano model = make_tiny_funasr_nano(Geometry{});
  TempDir dir;
  const std::string path = dir.file("good.gguf");
  // The damaged copies are made from this file. Without a good one to start from the check would
  // say nothing, so a failed write ends the test.
  ASSERT_TRUE(test_funasr_nano::write_funasr_nano(path, model));
  transcribe::testing::expect_damaged_copies_never_crash_the_loader(path, dir);
}

TEST(FunAsrNanoLoad, ExtremeIntegerKeysAreRefusedOrRunSafely) {
  // Rigged to end at once, so the runs that do load stay short.
  Geometry g = rigged({{test_funasr_nano::kNewline, test_funasr_nano::kEos}});
  // The stacks are cut down so that each run costs little. The main encoder keeps two blocks
  // because a file with one is refused, which would hide the effect of the key under test.
  g.dec_layers = 1;
  g.n_blocks = 2;
  g.tp_blocks = 1;
  g.ad_blocks = 1;
  const TinyFunAsrNano model = make_tiny_funasr_nano(g);
  // The helper supplies the altered keys, and the callback writes them with the same unchanged
  // tensors, so a refusal or a run comes from the keys alone. The 3200 samples are 0.2 s at 16
  // kHz, input for the files that do load.
  transcribe::testing::expect_extreme_integer_keys_refused_or_run_safely(
      test_funasr_nano::funasr_nano_gguf_keys(model),
      [&](const std::string& path, const GgufKeys& keys) {
        return test_funasr_nano::write_funasr_nano(path, model, keys);
      },
      test_audio(3200));
}

// A context too small for any run would load and then fail every run with "input too long".
TEST(FunAsrNanoLoad, ContextTooSmallForAnyRunIsRefusedAtLoad) {
  // The least that can run: a prompt token and the 256-token reserve.
  const TinyFunAsrNano model = make_tiny_funasr_nano(Geometry{});
  // The limit of 257 is lower than the 304 positions used for the audio figure. A context of 304
  // therefore still loads, as the capability test shows, although it reports no room for audio.
  transcribe::testing::expect_key_refused_below(
      test_funasr_nano::funasr_nano_gguf_keys(model),
      [&](const std::string& path, const GgufKeys& keys) {
        return test_funasr_nano::write_funasr_nano(path, model, keys);
      },
      "stt.funasr_nano.decoder.max_position_embeddings", 257);
}

// Front-end settings with which no run could compute features are refused at load, naming the
// setting, instead of failing every run.
TEST(FunAsrNanoLoad, UnrunnableFrontEndSettingsAreRefusedAtLoad) {
  const TinyFunAsrNano model = make_tiny_funasr_nano(Geometry{});
  // The fbank front end derives its FFT from the window; n_fft is read and not used.
  std::vector<transcribe::testing::FrontendCase> cases;
  // The list of settings is shared, so this family filters it instead of keeping its own. A case
  // added to the list is tested here too, unless its key is n_fft.
  for (const transcribe::testing::FrontendCase& c : transcribe::testing::kUnrunnableFrontendSettings) {
    if (std::string(c.key) != "n_fft") cases.push_back(c);
  }
  // The helper writes one file per remaining case through the callback, which adds the model's
  // tensors to the keys it is given.
  transcribe::testing::expect_frontend_settings_refused(
      test_funasr_nano::funasr_nano_gguf_keys(model),
      [&](const std::string& path, const GgufKeys& keys) {
        return test_funasr_nano::write_funasr_nano(path, model, keys);
      },
      cases);
}

// A token id the family reads that lies outside the vocabulary is refused at load.
TEST(FunAsrNanoLoad, TokenIdsOutsideTheVocabularyAreRefusedAtLoad) {
  const TinyFunAsrNano model = make_tiny_funasr_nano(Geometry{});
  // The starting keys are those of a model that loads, so an id moved outside the vocabulary is
  // the one reason for a refusal. The callback captures the model by reference and is used only
  // during this call, while the model is alive.
  transcribe::testing::expect_special_ids_checked(test_funasr_nano::funasr_nano_gguf_keys(model),
                                                  [&](const std::string& path, const GgufKeys& keys) {
                                                    return test_funasr_nano::write_funasr_nano(path, model, keys);
                                                  });
}

}  // namespace
}  // namespace funasr_nano_test
