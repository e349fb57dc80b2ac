// Context life cycle, model information, vocabulary, languages, parameter defaults and the
// refusal of damaged model files.

#include "whisper-compat/tests/compat_fixture.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <string>

namespace compat_test {
namespace {

using transcribe::testing::TempDir;

// The records are passed by value across the C boundary, so their layout is part of the interface.
static_assert(sizeof(whisper_context_params) == 48);
// Offsets are pinned besides the sizes because two members of equal width could swap places
// without changing the size of the record.
static_assert(offsetof(whisper_context_params, dtw_aheads) == 24);
// With 8-byte size_t and pointers this member fills bytes 40 to 48, so the record ends without
// padding.
static_assert(offsetof(whisper_context_params, dtw_mem_size) == 40);
static_assert(sizeof(whisper_token_data) == 56);
static_assert(offsetof(whisper_token_data, t0) == 24);
static_assert(offsetof(whisper_token_data, vlen) == 48);
static_assert(sizeof(whisper_vad_params) == 24);
static_assert(sizeof(whisper_vad_context_params) == 12);
static_assert(sizeof(whisper_full_params) == 304);
static_assert(offsetof(whisper_full_params, token_timestamps) == 28);
static_assert(offsetof(whisper_full_params, audio_ctx) == 56);
static_assert(offsetof(whisper_full_params, suppress_regex) == 64);
static_assert(offsetof(whisper_full_params, carry_initial_prompt) == 80);
static_assert(offsetof(whisper_full_params, language) == 104);
static_assert(offsetof(whisper_full_params, temperature) == 116);
static_assert(offsetof(whisper_full_params, greedy) == 144);
static_assert(offsetof(whisper_full_params, beam_search) == 148);
static_assert(offsetof(whisper_full_params, new_segment_callback) == 160);
static_assert(offsetof(whisper_full_params, grammar_rules) == 240);
static_assert(offsetof(whisper_full_params, vad) == 268);
static_assert(offsetof(whisper_full_params, vad_params) == 280);

TEST(WhisperParams, DefaultSetsDifferOnlyInTheirSamplingCounts) {
  const whisper_full_params greedy = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
  const whisper_full_params beam = whisper_full_default_params(WHISPER_SAMPLING_BEAM_SEARCH);
  EXPECT_EQ(greedy.greedy.best_of, 5);
  EXPECT_EQ(greedy.beam_search.beam_size, -1);
  EXPECT_EQ(beam.greedy.best_of, -1);
  EXPECT_EQ(beam.beam_search.beam_size, 5);
  EXPECT_EQ(beam.strategy, WHISPER_SAMPLING_BEAM_SEARCH);
  // The beam set takes over the three members that may differ. Any other default that differs
  // between the two strategies then shows up in the byte comparison, including members added
  // later.
  whisper_full_params aligned = beam;
  aligned.strategy = greedy.strategy;
  aligned.greedy = greedy.greedy;
  aligned.beam_search = greedy.beam_search;
  // memcmp also sees padding bytes and the address of the language string, so both sets must agree
  // on those and not just on the values of their members.
  EXPECT_EQ(std::memcmp(&aligned, &greedy, sizeof aligned), 0);
  EXPECT_EQ(greedy.n_max_text_ctx, 16384);
  EXPECT_TRUE(greedy.no_context);
  EXPECT_TRUE(greedy.suppress_blank);
  EXPECT_FALSE(greedy.suppress_nst);
  EXPECT_STREQ(greedy.language, "en");
  EXPECT_FLOAT_EQ(greedy.temperature_inc, 0.2f);
  EXPECT_FLOAT_EQ(greedy.entropy_thold, 2.4f);
  EXPECT_FLOAT_EQ(greedy.logprob_thold, -1.0f);
  EXPECT_FLOAT_EQ(greedy.no_speech_thold, 0.6f);
  EXPECT_EQ(greedy.vad_params.speech_pad_ms, 30);
  const whisper_context_params c = whisper_context_default_params();
  EXPECT_TRUE(c.use_gpu);
  EXPECT_TRUE(c.flash_attn);
  EXPECT_EQ(c.dtw_n_top, -1);
  // 128 * 1024 * 1024 bytes.
  EXPECT_EQ(c.dtw_mem_size, 134217728u);
}

TEST(WhisperVocabulary, SpecialIdsFollowTheVocabularySize) {
  struct Case {
    std::int32_t n_vocab;
    whisper_token eot, sot, translate, beg;
    int multilingual;
  };
  // The larger vocabulary has one more id before end-of-text, so each special id moves up by one:
  // the timestamps begin at 50364 instead of 50363. In both rows the translate id is the start
  // token plus 100.
  const Case cases[] = {{51864, 50256, 50257, 50357, 50363, 0}, {51865, 50257, 50258, 50358, 50364, 1}};
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.n_vocab);
    // Both files share one directory, so the vocabulary size goes into the name. A file without
    // weights is enough here, since the questions concern ids and names alone.
    ContextPtr ctx = load(write_empty_model(dir, c.n_vocab, "empty" + std::to_string(c.n_vocab) + ".bin"));
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(whisper_token_eot(ctx.get()), c.eot);
    EXPECT_EQ(whisper_token_sot(ctx.get()), c.sot);
    EXPECT_EQ(whisper_token_translate(ctx.get()), c.translate);
    EXPECT_EQ(whisper_token_transcribe(ctx.get()), c.translate + 1);
    EXPECT_EQ(whisper_token_not(ctx.get()), c.beg - 1);
    EXPECT_EQ(whisper_token_beg(ctx.get()), c.beg);
    // A language token is the start token plus one plus the language id, so id 2 lands at the
    // start token plus 3.
    EXPECT_EQ(whisper_token_lang(ctx.get(), 2), c.sot + 3);
    EXPECT_EQ(whisper_is_multilingual(ctx.get()), c.multilingual);
    // Ids past the stored entries carry their role in their name.
    EXPECT_STREQ(whisper_token_to_str(ctx.get(), c.beg), "[_BEG_]");
    // Timestamp names count steps from the first timestamp id, here 150 of them.
    EXPECT_STREQ(whisper_token_to_str(ctx.get(), c.beg + 150), "[_TT_150]");
    EXPECT_STREQ(whisper_token_to_str(ctx.get(), c.sot), "[_SOT_]");
    EXPECT_STREQ(whisper_token_to_str(ctx.get(), c.sot + 1), "[_LANG_en]");
    EXPECT_STREQ(whisper_token_to_str(ctx.get(), whisper_token_not(ctx.get())), "[_NOT_]");
  }
}

TEST(WhisperVocabulary, SpecialIdsOfTheLargeVocabulary) {
  TempDir dir;
  // This size has one language more than 51865. Language 99 sits at the start token plus 1 + 99,
  // and the task and timestamp ids move up by one again: translate goes from 50358 to 50359.
  ContextPtr ctx = load(write_empty_model(dir, 51866, "empty.bin"));
  ASSERT_NE(ctx, nullptr);
  EXPECT_EQ(whisper_token_translate(ctx.get()), 50359);
  EXPECT_EQ(whisper_token_beg(ctx.get()), 50365);
  EXPECT_STREQ(whisper_token_to_str(ctx.get(), whisper_token_sot(ctx.get()) + 100), "[_LANG_yue]");
}

TEST(WhisperModelInfo, HeaderValuesAndType) {
  TempDir dir;
  test_whisper::TinyWhisper model = tiny_model(51864, 7);
  ContextPtr ctx = load(write_model(dir, model, "tiny.bin"));
  ASSERT_NE(ctx, nullptr);
  EXPECT_EQ(whisper_model_n_vocab(ctx.get()), 51864);
  EXPECT_EQ(whisper_model_n_audio_ctx(ctx.get()), 1500);
  EXPECT_EQ(whisper_model_n_audio_state(ctx.get()), 32);
  EXPECT_EQ(whisper_model_n_text_ctx(ctx.get()), 448);
  EXPECT_EQ(whisper_model_n_text_layer(ctx.get()), 1);
  EXPECT_EQ(whisper_model_n_mels(ctx.get()), 80);
  // A single encoder layer matches none of the published model sizes, so the type stays 0 and its
  // readable name is "unknown".
  EXPECT_EQ(whisper_model_type(ctx.get()), 0);
  EXPECT_STREQ(whisper_model_type_readable(ctx.get()), "unknown");
  EXPECT_STREQ(whisper_token_to_str(ctx.get(), 0), "a");
  EXPECT_STREQ(whisper_token_to_str(ctx.get(), 50256), "<|endoftext|>");
}

TEST(WhisperTokenize, LongestEntryFirstAndTheCountWhenTooSmall) {
  TempDir dir;
  test_whisper::LegacyFile file = legacy_file(tiny_model(51864, 3));
  // Tokenizing reads the vocabulary alone, so the weights are left out of the file.
  file.tensors.clear();
  // These replace the names "[300]" and "[301]". The first entry includes its leading space, so it
  // can cover a whole word, while no entry exists for " he".
  file.vocab[300] = " hello";
  file.vocab[301] = "he";
  const std::string path = dir.file("vocab.bin");
  ASSERT_TRUE(test_whisper::write_bytes_to(path, test_whisper::legacy_bytes(file)));
  ContextPtr ctx = load(path);
  ASSERT_NE(ctx, nullptr);
  whisper_token ids[8] = {};
  // Each word is covered from its first byte by the longest entry that matches there.
  ASSERT_EQ(whisper_tokenize(ctx.get(), " hello he", ids, 8), 3);
  // " hello" is one entry, 300. For " he" the longest match at the space is the space itself, 220,
  // and after it "he" (301) wins over the single letter h.
  EXPECT_EQ(ids[0], 300);
  EXPECT_EQ(ids[1], 220);
  EXPECT_EQ(ids[2], 301);
  // Three tokens do not fit into two slots, so the result is the needed count, negated. A caller
  // can size its buffer from that and ask again.
  EXPECT_EQ(whisper_tokenize(ctx.get(), "abc", ids, 2), -3);
  EXPECT_EQ(whisper_token_count(ctx.get(), "abc"), 3);
  EXPECT_EQ(whisper_token_count(ctx.get(), ""), 0);
}

TEST(WhisperLanguages, CodesNamesAndUnknowns) {
  struct Case {
    const char* text;
    int id;
  };
  // Codes and full English names lead to the same id. Unknown text, the word "auto" and empty text
  // all give -1, so a caller cannot tell these apart by the result.
  const Case cases[] = {{"en", 0},    {"german", 2},          {"de", 2},  {"hi", 17}, {"yue", 99},
                        {"auto", -1}, {"haitian creole", 80}, {"xx", -1}, {"", -1}};
  for (const Case& c : cases) {
    EXPECT_EQ(whisper_lang_id(c.text), c.id) << c.text;
  }
  EXPECT_EQ(whisper_lang_max_id(), 99);
  EXPECT_STREQ(whisper_lang_str(17), "hi");
  EXPECT_STREQ(whisper_lang_str_full(99), "cantonese");
  // Valid ids run from 0 to 99; one past either end gives null instead of a string.
  EXPECT_EQ(whisper_lang_str(100), nullptr);
  EXPECT_EQ(whisper_lang_str_full(-1), nullptr);
}

TEST(WhisperLoad, DamagedFilesGiveNoContext) {
  TempDir dir;
  test_whisper::TinyWhisper model = tiny_model(51864, 9);
  const test_whisper::LegacyFile file = legacy_file(model);
  const std::string good = test_whisper::legacy_bytes(file);
  // The tensor records follow the vocabulary, so this offset anchors the cuts: ten bytes before it
  // the vocabulary is incomplete, 200 bytes after it the first tensor is.
  const std::size_t records = test_whisper::legacy_tensor_records_offset(file);
  struct Case {
    const char* name;
    std::string bytes;
  };
  std::string wrong_magic = good;
  wrong_magic[0] = 'X';
  std::string huge_dim = good;
  // The first record's first dimension claims far more data than the file holds.
  const std::int32_t big = 1 << 30;
  // Three 32-bit fields come before the dimensions in a record, which puts the first dimension at
  // byte 12. memcpy is used because the offset need not be aligned for an int32.
  std::memcpy(huge_dim.data() + records + 12, &big, sizeof big);
  test_whisper::LegacyFile bad_ftype = file;
  bad_ftype.header.ftype = 5;
  const Case cases[] = {
      {"wrong magic", wrong_magic},
      {"cut in the header", good.substr(0, 30)},
      {"cut in the vocabulary", good.substr(0, records - 10)},
      {"cut inside a tensor", good.substr(0, records + 200)},
      {"size past the end", huge_dim},
      {"unknown weight type", test_whisper::legacy_bytes(bad_ftype)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case overwrites the same file, which works because the load is over before the next
    // write.
    const std::string path = dir.file("bad.bin");
    ASSERT_TRUE(test_whisper::write_bytes_to(path, c.bytes));
    EXPECT_EQ(load(path), nullptr);
  }
  EXPECT_EQ(load(dir.file("missing.bin")), nullptr);
}

TEST(WhisperLoad, StatesAreIndependentOfTheDefaultOne) {
  TempDir dir;
  const std::string path = write_empty_model(dir, 51864, "empty.bin");
  whisper_context_params params = whisper_context_default_params();
  // This context comes without a state of its own, so the run below depends entirely on the one
  // made separately.
  whisper_context* ctx = whisper_init_from_file_with_params_no_state(path.c_str(), params);
  ASSERT_NE(ctx, nullptr);
  whisper_state* state = whisper_init_state(ctx);
  ASSERT_NE(state, nullptr);
  const std::vector<float> audio = tones(16000);
  whisper_full_params p = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
  // A model without tensor records still accepts audio: the call succeeds and the frames of the
  // one second are counted, but no segment comes out.
  EXPECT_EQ(whisper_full_with_state(ctx, state, p, audio.data(), static_cast<int>(audio.size())), 0);
  EXPECT_EQ(whisper_full_n_segments_from_state(state), 0);
  EXPECT_EQ(whisper_n_len_from_state(state), 99);
  // The test owns both objects and releases the state while its context still exists. The two
  // calls on null after that must return without doing anything.
  whisper_free_state(state);
  whisper_free(ctx);
  whisper_free_state(nullptr);
  whisper_free(nullptr);
}

}  // namespace
}  // namespace compat_test
