// Filling the tokenizer: GGUF keys (every type and count checked) and plain token lists.

#include <gtest/gtest.h>

#include <functional>

#include "speech-engine/core/tokenizer/tests/tokenizer_fixture.h"

namespace transcribe::tokenizer_test {
namespace {

// The score and type arrays below need one entry for each of these four tokens. Id 2 is the
// product of the merge "a b", and id 3 is the control token that the begin and end ids point to.
const std::vector<std::string> kTokens = {"a", "b", "ab", "<|ctl|>"};

// A complete, valid "gpt2" key set that the cases below spoil one key at a time.
GgufKeys valid_keys() {
  GgufKeys keys;
  // The special ids mix UINT32 and INT32 on purpose, as both are accepted, and -1 can be stored
  // only as INT32.
  keys.str("tokenizer.ggml.model", "gpt2")
      .str("tokenizer.ggml.pre", "gpt2")
      .strs("tokenizer.ggml.tokens", kTokens)
      .f32s("tokenizer.ggml.scores", {0.5f, -1.0f, 2.0f, 0.0f})
      .i32s("tokenizer.ggml.token_type", {1, 1, 1, 3})
      .strs("tokenizer.ggml.merges", {"a b"})
      .u32("tokenizer.ggml.unknown_token_id", 0)
      .i32("tokenizer.ggml.bos_token_id", 3)
      .u32("tokenizer.ggml.eos_token_id", 3)
      .i32("tokenizer.ggml.blank_token_id", -1);
  return keys;
}

// Builds the key under which a pair's rank is stored. The separator keeps pairs apart that join to
// the same text: without it ("a", "bc") and ("ab", "c") would share the key "abc".
std::string merge_key(const std::string& left, const std::string& right) {
  return left + Tokenizer::merge_separator + right;
}

class TokenizerLoad : public LoggedTest {};

TEST_F(TokenizerLoad, ReadsEveryKeyOfAWellFormedFile) {
  Tokenizer tokenizer;
  ASSERT_EQ(valid_keys().load_into(tokenizer), TRANSCRIBE_OK);
  EXPECT_EQ(tokenizer.model_name, "gpt2");
  EXPECT_EQ(tokenizer.pre_name, "gpt2");
  EXPECT_EQ(tokenizer.kind, Tokenizer::byte_level);
  EXPECT_EQ(tokenizer.tokens, kTokens);
  EXPECT_EQ(tokenizer.scores, (std::vector<float>{0.5f, -1.0f, 2.0f, 0.0f}));
  EXPECT_EQ(tokenizer.token_types, (std::vector<std::int32_t>{1, 1, 1, 3}));
  EXPECT_EQ(tokenizer.vocab.size(), kTokens.size());
  EXPECT_EQ(tokenizer.token_to_id("ab"), 2);
  ASSERT_EQ(tokenizer.merge_ranks.size(), 1u);
  EXPECT_EQ(tokenizer.merge_ranks.at(merge_key("a", "b")), 0);
  EXPECT_EQ(tokenizer.unknown_id, 0);
  EXPECT_EQ(tokenizer.bos_id, 3);
  EXPECT_EQ(tokenizer.eos_id, 3);
  EXPECT_EQ(tokenizer.blank_id, -1);
  EXPECT_TRUE(log().empty());
}

TEST_F(TokenizerLoad, AbsentOptionalKeysGiveTheirDefaults) {
  GgufKeys keys;
  keys.str("tokenizer.ggml.model", "gpt2").strs("tokenizer.ggml.tokens", kTokens);
  Tokenizer tokenizer;
  ASSERT_EQ(keys.load_into(tokenizer), TRANSCRIBE_OK);
  // An absent key is filled with a real name, not left empty. The difference shows when a "char"
  // model encodes: it accepts the empty name but refuses "qwen2".
  EXPECT_EQ(tokenizer.pre_name, "qwen2");
  EXPECT_TRUE(tokenizer.scores.empty());
  EXPECT_TRUE(tokenizer.token_types.empty());
  // Missing merges do not fail the load; a "gpt2" tokenizer without them can still decode, and
  // encode is what refuses.
  EXPECT_TRUE(tokenizer.merge_ranks.empty());
  EXPECT_EQ(tokenizer.unknown_id, -1);
  EXPECT_EQ(tokenizer.bos_id, -1);
  EXPECT_EQ(tokenizer.eos_id, -1);
  EXPECT_EQ(tokenizer.blank_id, -1);
}

TEST_F(TokenizerLoad, ModelValueChoosesTheKindOrIsRefused) {
  struct Case {
    const char* model;
    transcribe_status status;
    std::int32_t kind;
  };
  // Names are matched with their case, so "GPT2" is refused. An empty name counts as present but
  // unknown and gives NOT_IMPLEMENTED, whereas an absent key gives a load error with a message.
  // After a refusal the kind reads `pieces`, so the status must be checked before the kind means
  // anything.
  const Case cases[] = {
      {"gpt2", TRANSCRIBE_OK, Tokenizer::byte_level},
      {"char", TRANSCRIBE_OK, Tokenizer::raw_bytes},
      {"bpe", TRANSCRIBE_OK, Tokenizer::pieces},
      {"unigram", TRANSCRIBE_OK, Tokenizer::pieces},
      {"GPT2", TRANSCRIBE_ERR_NOT_IMPLEMENTED, Tokenizer::pieces},
      {"llama", TRANSCRIBE_ERR_NOT_IMPLEMENTED, Tokenizer::pieces},
      {"", TRANSCRIBE_ERR_NOT_IMPLEMENTED, Tokenizer::pieces},
  };
  for (const Case& c : cases) {
    GgufKeys keys;
    keys.str("tokenizer.ggml.model", c.model).strs("tokenizer.ggml.tokens", kTokens);
    Tokenizer tokenizer;
    EXPECT_EQ(keys.load_into(tokenizer), c.status) << "model \"" << c.model << "\"";
    EXPECT_EQ(tokenizer.kind, c.kind) << "model \"" << c.model << "\"";
  }
  EXPECT_TRUE(log().empty()) << "an unknown model is refused without a message";
}

TEST_F(TokenizerLoad, NullContextIsAnInvalidArgument) {
  Tokenizer tokenizer;
  EXPECT_EQ(tokenizer.load(nullptr), TRANSCRIBE_ERR_INVALID_ARGUMENT);
}

TEST_F(TokenizerLoad, KeysOfTheWrongTypeOrCountFailTheLoad) {
  struct Case {
    const char* name;
    const char* key;  // the key the refusal names
    std::function<void(gguf_context*)> spoil;
  };
  // These three outlive the table because some of the lambdas capture them by reference.
  const std::vector<std::int32_t> four_ints = {1, 1, 1, 3};
  const std::vector<float> four_floats = {0, 0, 0, 0};
  const char* one_string[] = {"x"};
  // A key that is present but unusable is refused, even where its absence would be fine: an empty
  // score array fails, a missing one does not. Types must match exactly, so the value 3 is refused
  // as INT64 or UINT8 although it would fit. As UINT32, 0x80000000 is 2147483648, one more than an
  // int32 can hold.
  const Case cases[] = {
      {"model absent", "tokenizer.ggml.model", [](gguf_context* g) { gguf_remove_key(g, "tokenizer.ggml.model"); }},
      {"model as uint32", "tokenizer.ggml.model",
       [](gguf_context* g) { gguf_set_val_u32(g, "tokenizer.ggml.model", 2); }},
      {"model as string array", "tokenizer.ggml.model",
       [&](gguf_context* g) { gguf_set_arr_str(g, "tokenizer.ggml.model", one_string, 1); }},
      {"pre as int32", "tokenizer.ggml.pre", [](gguf_context* g) { gguf_set_val_i32(g, "tokenizer.ggml.pre", 1); }},
      {"pre as string array", "tokenizer.ggml.pre",
       [&](gguf_context* g) { gguf_set_arr_str(g, "tokenizer.ggml.pre", one_string, 1); }},
      {"tokens absent", "tokenizer.ggml.tokens", [](gguf_context* g) { gguf_remove_key(g, "tokenizer.ggml.tokens"); }},
      {"tokens as one string", "tokenizer.ggml.tokens",
       [](gguf_context* g) { gguf_set_val_str(g, "tokenizer.ggml.tokens", "a"); }},
      {"tokens empty", "tokenizer.ggml.tokens",
       [](gguf_context* g) { gguf_set_arr_str(g, "tokenizer.ggml.tokens", nullptr, 0); }},
      {"tokens as int32 array", "tokenizer.ggml.tokens",
       [&](gguf_context* g) {
         gguf_set_arr_data(g, "tokenizer.ggml.tokens", GGUF_TYPE_INT32, four_ints.data(), four_ints.size());
       }},
      {"scores as int32 array", "tokenizer.ggml.scores",
       [&](gguf_context* g) {
         // Four elements match the token count, so the element type is the sole reason for the
         // refusal.
         gguf_set_arr_data(g, "tokenizer.ggml.scores", GGUF_TYPE_INT32, four_ints.data(), four_ints.size());
       }},
      {"scores as one float", "tokenizer.ggml.scores",
       [](gguf_context* g) { gguf_set_val_f32(g, "tokenizer.ggml.scores", 1.0f); }},
      {"scores one short", "tokenizer.ggml.scores",
       [&](gguf_context* g) {
         // Three scores for four tokens: the type is right and the count is not.
         gguf_set_arr_data(g, "tokenizer.ggml.scores", GGUF_TYPE_FLOAT32, four_floats.data(), 3);
       }},
      {"scores empty", "tokenizer.ggml.scores",
       [](gguf_context* g) { gguf_set_arr_data(g, "tokenizer.ggml.scores", GGUF_TYPE_FLOAT32, nullptr, 0); }},
      {"scores as float64 array", "tokenizer.ggml.scores",
       [](gguf_context* g) {
         const double values[] = {0, 0, 0, 0};
         gguf_set_arr_data(g, "tokenizer.ggml.scores", GGUF_TYPE_FLOAT64, values, 4);
       }},
      {"token types as uint32 array", "tokenizer.ggml.token_type",
       [&](gguf_context* g) {
         // INT32 and UINT32 elements have the same width, so the same data can be written under
         // the other type, and the values 1 and 3 would even read alike. The tag alone has to
         // cause the refusal.
         gguf_set_arr_data(g, "tokenizer.ggml.token_type", GGUF_TYPE_UINT32, four_ints.data(), four_ints.size());
       }},
      {"token types one too many", "tokenizer.ggml.token_type",
       [](gguf_context* g) {
         const std::int32_t values[] = {1, 1, 1, 1, 1};
         gguf_set_arr_data(g, "tokenizer.ggml.token_type", GGUF_TYPE_INT32, values, 5);
       }},
      {"token types as strings", "tokenizer.ggml.token_type",
       [&](gguf_context* g) { gguf_set_arr_str(g, "tokenizer.ggml.token_type", one_string, 1); }},
      {"merges as int32 array", "tokenizer.ggml.merges",
       [&](gguf_context* g) { gguf_set_arr_data(g, "tokenizer.ggml.merges", GGUF_TYPE_INT32, four_ints.data(), 1); }},
      {"merges as one string", "tokenizer.ggml.merges",
       [](gguf_context* g) { gguf_set_val_str(g, "tokenizer.ggml.merges", "a b"); }},
      {"unknown id as string", "tokenizer.ggml.unknown_token_id",
       [](gguf_context* g) { gguf_set_val_str(g, "tokenizer.ggml.unknown_token_id", "0"); }},
      {"bos id as int64", "tokenizer.ggml.bos_token_id",
       [](gguf_context* g) { gguf_set_val_i64(g, "tokenizer.ggml.bos_token_id", 3); }},
      {"eos id as uint32 beyond int32", "tokenizer.ggml.eos_token_id",
       [](gguf_context* g) { gguf_set_val_u32(g, "tokenizer.ggml.eos_token_id", 0x80000000u); }},
      {"eos id as uint8", "tokenizer.ggml.eos_token_id",
       [](gguf_context* g) { gguf_set_val_u8(g, "tokenizer.ggml.eos_token_id", 3); }},
      {"blank id as float", "tokenizer.ggml.blank_token_id",
       [](gguf_context* g) { gguf_set_val_f32(g, "tokenizer.ggml.blank_token_id", 1.0f); }},
      {"blank id as int32 array", "tokenizer.ggml.blank_token_id",
       [&](gguf_context* g) {
         gguf_set_arr_data(g, "tokenizer.ggml.blank_token_id", GGUF_TYPE_INT32, four_ints.data(), 1);
       }},
  };
  for (const Case& c : cases) {
    // Each case starts from a fresh valid set, so exactly one key is bad. Setting a key that
    // already exists replaces it, whatever type it had.
    GgufKeys keys = valid_keys();
    c.spoil(keys.raw());
    Tokenizer tokenizer;
    clear_log();
    EXPECT_EQ(keys.load_into(tokenizer), TRANSCRIBE_ERR_GGUF_LOAD) << c.name;
    // ASSERT, because the lines below index the first entry. A second message for the same refusal
    // would fail here too.
    ASSERT_EQ(log().size(), 1u) << c.name << ": every refusal says why";
    EXPECT_EQ(log()[0].level, TRANSCRIBE_LOG_ERROR) << c.name;
    // The space after the key makes the match cover the whole name, so a longer key with the same
    // beginning does not pass.
    EXPECT_TRUE(log()[0].text.starts_with(std::string("tokenizer.load: ") + c.key + " "))
        << c.name << ": " << log()[0].text;
  }
}

TEST_F(TokenizerLoad, SpecialIdsAcceptBothIntegerWidths) {
  GgufKeys keys = valid_keys();
  // Both keys swap the integer type they have in valid_keys. The blank id 7 also differs from the
  // default of -1, which shows that it was read.
  keys.i32("tokenizer.ggml.unknown_token_id", -1).u32("tokenizer.ggml.blank_token_id", 7);
  Tokenizer tokenizer;
  ASSERT_EQ(keys.load_into(tokenizer), TRANSCRIBE_OK);
  EXPECT_EQ(tokenizer.unknown_id, -1);
  // The vocabulary has four tokens, so 7 names none of them; code that indexes by a special id has
  // to check the range itself.
  EXPECT_EQ(tokenizer.blank_id, 7) << "ids are stored as read, even beyond the vocabulary";
}

TEST_F(TokenizerLoad, MergeWithoutASeparatingSpaceFailsAndNamesItsPosition) {
  struct Case {
    const char* merge;
    const char* message;
  };
  // A space in first position belongs to the left piece and does not separate, so " a" fails just
  // as "ab" does.
  const Case cases[] = {
      {"ab", "tokenizer.load: merge 1 has no space separator: \"ab\""},
      {" a", "tokenizer.load: merge 1 has no space separator: \" a\""},
      {"a", "tokenizer.load: merge 1 has no space separator: \"a\""},
      {"", "tokenizer.load: merge 1 has no space separator: \"\""},
  };
  for (const Case& c : cases) {
    clear_log();
    GgufKeys keys = valid_keys();
    // The bad merge sits between two good ones, so the 1 in the message shows that positions count
    // from 0.
    keys.strs("tokenizer.ggml.merges", {"a b", c.merge, "b a"});
    Tokenizer tokenizer;
    EXPECT_EQ(keys.load_into(tokenizer), TRANSCRIBE_ERR_GGUF_LOAD) << c.merge;
    expect_one_line(TRANSCRIBE_LOG_ERROR, c.message);
  }
}

TEST_F(TokenizerLoad, MergeSplitsAtTheFirstSpaceAfterItsFirstByte) {
  GgufKeys keys = valid_keys();
  // In " a b" the search skips the first byte and finds the space at index 2, giving " a" and "b".
  // In "a  b" it stops at index 1, giving "a" and " b". All three entries join different pairs, so
  // none replaces another and each rank is its position.
  keys.strs("tokenizer.ggml.merges", {" a b", "a  b", "a b"});
  Tokenizer tokenizer;
  ASSERT_EQ(keys.load_into(tokenizer), TRANSCRIBE_OK);
  EXPECT_EQ(tokenizer.merge_ranks.size(), 3u);
  EXPECT_EQ(tokenizer.merge_ranks.at(merge_key(" a", "b")), 0) << "a leading space stays with the left piece";
  EXPECT_EQ(tokenizer.merge_ranks.at(merge_key("a", " b")), 1) << "a second space belongs to the right piece";
  EXPECT_EQ(tokenizer.merge_ranks.at(merge_key("a", "b")), 2);
}

TEST_F(TokenizerLoad, RepeatedMergeKeepsItsEarlierRankAndRepeatedTextItsLowerId) {
  GgufKeys keys = valid_keys();
  // The new list keeps four entries because the scores and types from valid_keys stay in place and
  // must match its length.
  keys.strs("tokenizer.ggml.tokens", {"x", "a", "x", "a"}).strs("tokenizer.ggml.merges", {"b c", "a b", "b c"});
  Tokenizer tokenizer;
  ASSERT_EQ(keys.load_into(tokenizer), TRANSCRIBE_OK);
  EXPECT_EQ(tokenizer.merge_ranks.at(merge_key("b", "c")), 0);
  // The rank is the position in the file. The repeated "b c" at position 2 is passed over and does
  // not move it.
  EXPECT_EQ(tokenizer.merge_ranks.at(merge_key("a", "b")), 1);
  EXPECT_EQ(tokenizer.token_to_id("x"), 0);
  EXPECT_EQ(tokenizer.token_to_id("a"), 1);
  EXPECT_EQ(tokenizer.token_text(2), "x") << "the repeated entry keeps its own place in the token list";
}

TEST_F(TokenizerLoad, ReloadForgetsTheEarlierSpecialTokensAndMerges) {
  Tokenizer tokenizer;
  ASSERT_EQ(valid_keys().load_into(tokenizer), TRANSCRIBE_OK);
  // Registered after the load, because loading clears such tokens; they have to be added again
  // after each reload.
  tokenizer.add_special_token("<|extra|>", 9);
  GgufKeys keys;
  // This set has neither merges nor scores, so whatever is found in those fields afterwards would
  // be left from the first load.
  keys.str("tokenizer.ggml.model", "bpe").strs("tokenizer.ggml.tokens", {"z"});
  ASSERT_EQ(keys.load_into(tokenizer), TRANSCRIBE_OK);
  EXPECT_EQ(tokenizer.token_to_id("<|extra|>"), -1);
  EXPECT_EQ(tokenizer.token_to_id("a"), -1);
  EXPECT_TRUE(tokenizer.merge_ranks.empty());
  EXPECT_TRUE(tokenizer.scores.empty());
}

TEST(TokenizerFromTokens, BuildsARawBytesVocabularyWithTheGivenIds) {
  Tokenizer tokenizer;
  // The ids are given in the order unknown, begin, end, blank.
  ASSERT_EQ(tokenizer.load_from_tokens({"x", "y", "x"}, TokenizerSpecialIds{-1, 1, 2, -1}), TRANSCRIBE_OK);
  EXPECT_EQ(tokenizer.kind, Tokenizer::raw_bytes);
  EXPECT_EQ(tokenizer.model_name, "");
  EXPECT_EQ(tokenizer.pre_name, "");
  EXPECT_EQ(tokenizer.tokens, (std::vector<std::string>{"x", "y", "x"}));
  EXPECT_EQ(tokenizer.token_to_id("x"), 0);
  EXPECT_EQ(tokenizer.unknown_id, -1);
  EXPECT_EQ(tokenizer.bos_id, 1);
  EXPECT_EQ(tokenizer.eos_id, 2);
  EXPECT_EQ(tokenizer.blank_id, -1);
  // A plain list needs no merges, since the raw-byte encoder ranks by id, and the empty
  // pre-tokenizer name left by this load is one it accepts.
  EXPECT_TRUE(tokenizer.can_encode());
}

TEST(TokenizerFromTokens, ReplacesAnEarlierGgufLoadCompletely) {
  Tokenizer tokenizer;
  // Loaded with the full key set so that each field checked below has something in it to be
  // cleared.
  ASSERT_EQ(valid_keys().load_into(tokenizer), TRANSCRIBE_OK);
  tokenizer.add_special_token("<|extra|>", 9);
  ASSERT_EQ(tokenizer.load_from_tokens({"q"}, TokenizerSpecialIds{}), TRANSCRIBE_OK);
  EXPECT_EQ(tokenizer.model_name, "");
  EXPECT_EQ(tokenizer.pre_name, "");
  EXPECT_TRUE(tokenizer.scores.empty());
  EXPECT_TRUE(tokenizer.token_types.empty());
  EXPECT_TRUE(tokenizer.merge_ranks.empty());
  EXPECT_EQ(tokenizer.token_to_id("<|extra|>"), -1);
  EXPECT_EQ(tokenizer.token_to_id("a"), -1);
  // It was 3 after the first load; a default TokenizerSpecialIds sets it back to -1.
  EXPECT_EQ(tokenizer.bos_id, -1);
}

TEST(TokenizerFromTokens, EmptyListIsRefusedAndChangesNothing) {
  Tokenizer tokenizer;
  ASSERT_EQ(tokenizer.load_from_tokens({"x", "y"}, TokenizerSpecialIds{0, 1, 1, -1}), TRANSCRIBE_OK);
  tokenizer.add_special_token("<|sot|>", 5);
  // The ids passed here differ from the stored ones, so a write made before the refusal would show
  // below.
  EXPECT_EQ(tokenizer.load_from_tokens({}, TokenizerSpecialIds{7, 7, 7, 7}), TRANSCRIBE_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(tokenizer.tokens, (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(tokenizer.token_to_id("y"), 1);
  // A successful load would have forgotten this token. The list must therefore be checked before
  // anything is cleared, and a caller can go on using the tokenizer after the refusal.
  EXPECT_EQ(tokenizer.token_to_id("<|sot|>"), 5);
  EXPECT_EQ(tokenizer.unknown_id, 0);
  EXPECT_EQ(tokenizer.bos_id, 1);
}

}  // namespace
}  // namespace transcribe::tokenizer_test
