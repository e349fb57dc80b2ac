// Decoding for each vocabulary kind, and the read-only lookups.

#include <gtest/gtest.h>

#include "speech-engine/core/tokenizer/tests/tokenizer_fixture.h"

namespace transcribe::tokenizer_test {
namespace {

using Texts = std::vector<std::string>;
using Ids = std::vector<std::int32_t>;

// The tokens are written as GGUF bytes and read back before the tokenizer sees them; they pass as
// C strings, so a text holding a NUL would be cut there. An empty type list leaves the key out,
// because an array whose count differs from the tokens is refused.
Tokenizer loaded(const char* model, const Texts& tokens, const std::vector<std::int32_t>& token_types = {}) {
  GgufKeys keys;
  keys.str("tokenizer.ggml.model", model).strs("tokenizer.ggml.tokens", tokens);
  if (!token_types.empty()) keys.i32s("tokenizer.ggml.token_type", token_types);
  Tokenizer tokenizer;
  EXPECT_EQ(keys.load_into(tokenizer), TRANSCRIBE_OK) << model;
  return tokenizer;
}

std::string decode(const Tokenizer& tokenizer, const Ids& ids) {
  return tokenizer.decode(ids.data(), static_cast<std::int32_t>(ids.size()));
}

TEST(TokenizerDecode, EachKindSpellsItsTokens) {
  struct Case {
    const char* name;
    const char* model;  // null: built from a plain token list
    Texts tokens;
    Ids ids;
    std::string text;
  };
  // In the byte-level map "Ġ" stands for the space and "Ċ" for the newline, so ids 2, 0, 1 spell
  // "hi", " world", "\n". U+00E9 stands for byte E9, a lead byte with nothing after it, hence
  // U+FFFD. The malformed pieces pass through as C4 80, which together form a valid character. One
  // literal below is split because a hex escape takes all the hex digits that follow, so \x81b
  // would be read as a single escape.
  const Case cases[] = {
      {"byte-level stand-ins become their bytes", "gpt2", {"Ġworld", "Ċ", "hi"}, {2, 0, 1}, "hi world\n"},
      {"byte-level U+00E9 is the byte E9, alone no character", "gpt2", {"\xC3\xA9"}, {0}, "\xEF\xBF\xBD"},
      {"byte-level stand-ins of C3 and A9 spell U+00E9", "gpt2", {"\xC3\x83", "\xC2\xA9"}, {0, 1}, "\xC3\xA9"},
      {"byte-level keeps characters outside the map", "gpt2", {"\xE4\xB8\xAD", "Ġ"}, {1, 0}, " \xE4\xB8\xAD"},
      {"byte-level keeps malformed bytes", "gpt2", {"a\xC4", "\x80"}, {0, 1}, "a\xC4\x80"},
      {"raw bytes concatenate", "char", {"ab", "\xE2\x96\x81", "<0x41>"}, {0, 1, 2}, "ab\xE2\x96\x81<0x41>"},
      {"token lists concatenate", nullptr, {"x", " y"}, {1, 0, 1}, " yx y"},
      {"byte piece, upper-case digits", "bpe", {"<0x41>"}, {0}, "A"},
      {"byte piece, lower-case digits", "unigram", {"<0x4a>"}, {0}, "J"},
      {"byte pieces build multi-byte text", "bpe", {"<0xE4>", "<0xB8>", "<0xAD>"}, {0, 1, 2}, "\xE4\xB8\xAD"},
      {"not a hex digit", "bpe", {"<0x4G>"}, {0}, "<0x4G>"},
      {"too long for a byte piece", "bpe", {"<0x414>"}, {0}, "<0x414>"},
      {"an upper-case X is no byte piece", "bpe", {"<0X41>"}, {0}, "<0X41>"},
      {"U+2581 becomes a space", "unigram", {"\xE2\x96\x81", "hello"}, {0, 1}, " hello"},
      {"every U+2581 inside a piece",
       "bpe",
       {"a\xE2\x96\x81"
        "b\xE2\x96\x81\xE2\x96\x81"},
       {0},
       "a b  "},
      {"a leading space is kept", "bpe", {"\xE2\x96\x81hi"}, {0, 0}, " hi hi"},
  };
  for (const Case& c : cases) {
    Tokenizer tokenizer;
    // With no model there is no GGUF key to write, so the list goes straight to load_from_tokens,
    // which gives a raw_bytes tokenizer.
    if (c.model == nullptr) {
      ASSERT_EQ(tokenizer.load_from_tokens(c.tokens, TokenizerSpecialIds{}), TRANSCRIBE_OK) << c.name;
    } else {
      tokenizer = loaded(c.model, c.tokens);
    }
    EXPECT_EQ(decode(tokenizer, c.ids), c.text) << c.name;
  }
}

// Strings leave the engine as UTF-8: a character whose bytes are spread over tokens is given
// with the token that completes it, and bytes that never make one come out as U+FFFD.
TEST(TokenizerDecode, EachTokenTextIsUtf8WithCutCharactersHeldForTheNextToken) {
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    const char* name;
    const char* model;
    Texts tokens;
    Ids ids;
    Texts each;
  };
  const Texts byte_pieces = {"<0xC3>", "<0xA9>", "a"};
  // Traced for ids 0, 2, 1: byte C3 is held and gives "", the letter cannot continue it and gives
  // U+FFFD plus "a", and A9 then has no lead byte and gives U+FFFD. A byte still held at the last
  // id comes out with that id. An id outside the vocabulary gives "" but does not drop the held
  // byte.
  const Case cases[] = {
      {"byte pieces make one character", "bpe", byte_pieces, {0, 1, 2}, {"", "\xC3\xA9", "a"}},
      {"a cut last character", "bpe", byte_pieces, {2, 0}, {"a", fffd}},
      {"a lead byte broken by a letter", "bpe", byte_pieces, {0, 2, 1}, {"", fffd + "a", fffd}},
      {"an id outside the vocabulary in between", "bpe", byte_pieces, {0, 9, 1}, {"", "", "\xC3\xA9"}},
      {"byte-level halves", "gpt2", {"\xC3\x83", "\xC2\xA9", "Ġx"}, {2, 0, 1}, {" x", "", "\xC3\xA9"}},
      {"raw-bytes halves", "char", {"\xE4\xB8", "\xAD", "x"}, {0, 1, 2}, {"", "\xE4\xB8\xAD", "x"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Tokenizer tokenizer = loaded(c.model, c.tokens);
    const Texts each = tokenizer.decode_each(c.ids.data(), static_cast<std::int32_t>(c.ids.size()));
    EXPECT_EQ(each, c.each);
    std::string joined;
    for (const std::string& text : each) joined += text;
    // Text shown token by token must add up to the text decoded in one call, replacement
    // characters included.
    EXPECT_EQ(decode(tokenizer, c.ids), joined);
  }
  const Tokenizer tokenizer = loaded("bpe", byte_pieces);
  // A null pointer gives no entries at all, not two empty ones.
  EXPECT_TRUE(tokenizer.decode_each(nullptr, 2).empty());
}

TEST(TokenizerDecode, SkipsIdsOutsideTheVocabulary) {
  for (const char* model : {"gpt2", "char", "bpe"}) {
    const Tokenizer tokenizer = loaded(model, {"a", "b"});
    // Two tokens make 2 the first id past the end; bad ids on either side are passed over without
    // disturbing the order of the rest.
    EXPECT_EQ(decode(tokenizer, {-1, 0, 2, 1, -7, 1000}), "ab") << model;
    EXPECT_EQ(decode(tokenizer, {2, -1}), "") << model;
  }
}

TEST(TokenizerDecode, NoIdsGiveTheEmptyText) {
  const Tokenizer tokenizer = loaded("char", {"a"});
  const std::int32_t id = 0;
  EXPECT_EQ(tokenizer.decode(nullptr, 3), "");
  EXPECT_EQ(tokenizer.decode(&id, 0), "");
  EXPECT_EQ(tokenizer.decode(&id, -1), "");
  EXPECT_EQ(tokenizer.decode(&id, 1), "a");
}

TEST(TokenizerDecode, ControlTokensAreSpelledLikeAnyOther) {
  const Tokenizer tokenizer = loaded("gpt2", {"<|sot|>", "hi"}, {3, 1});
  ASSERT_TRUE(tokenizer.is_control_token(0));
  // Decoding does not drop control tokens, so a caller that wants clean text has to filter with
  // is_control_token first.
  EXPECT_EQ(decode(tokenizer, {0, 1}), "<|sot|>hi");
}

TEST(TokenizerLookup, ControlTokensAreTheIdsOfTypeThree) {
  const Tokenizer typed = loaded("bpe", {"a", "<s>", "b"}, {1, 3, 2});
  const Tokenizer untyped = loaded("bpe", {"a", "<s>", "b"});
  struct Case {
    std::int32_t id;
    bool typed_control;
  };
  const Case cases[] = {{-1, false}, {0, false}, {1, true}, {2, false}, {3, false}, {1000, false}};
  for (const Case& c : cases) {
    EXPECT_EQ(typed.is_control_token(c.id), c.typed_control) << "id " << c.id;
    // The text "<s>" alone does not make a control token; without the type array no id counts as
    // one.
    EXPECT_FALSE(untyped.is_control_token(c.id)) << "id " << c.id << " without token types";
  }
}

TEST(TokenizerLookup, TokenTextOutsideTheVocabularyIsOneSharedEmptyString) {
  const Tokenizer tokenizer = loaded("bpe", {"a", "bc"});
  EXPECT_EQ(tokenizer.token_text(1), "bc");
  // Bound as references, not copies, so that the addresses can be compared below.
  const std::string& below = tokenizer.token_text(-1);
  const std::string& beyond = tokenizer.token_text(2);
  EXPECT_EQ(below, "");
  EXPECT_EQ(&below, &beyond);
  // A temporary tokenizer hands out the same address, so the empty string does not belong to any
  // one tokenizer.
  EXPECT_EQ(&Tokenizer().token_text(0), &below) << "shared by every tokenizer";
}

TEST(TokenizerLookup, SpecialTokensAreFoundOnlyWhenTheVocabularyLacksTheText) {
  Tokenizer tokenizer;
  ASSERT_EQ(tokenizer.load_from_tokens({"a", "<|endoftext|>"}, TokenizerSpecialIds{}), TRANSCRIBE_OK);
  // This id stays hidden, because the vocabulary already holds the text at id 1.
  tokenizer.add_special_token("<|endoftext|>", 50);
  tokenizer.add_special_token("<|translate|>", 60);
  tokenizer.add_special_token("<|translate|>", 61);
  EXPECT_EQ(tokenizer.token_to_id("<|endoftext|>"), 1) << "the vocabulary comes first";
  EXPECT_EQ(tokenizer.token_to_id("<|translate|>"), 61) << "a later registration replaces the id";
  EXPECT_EQ(tokenizer.token_to_id("<|transcribe|>"), -1);
  EXPECT_EQ(tokenizer.token_to_id("A"), -1) << "texts compare exactly";
}

TEST(TokenizerLookup, CanEncodeFollowsTheKindAndTheMerges) {
  struct Case {
    const char* name;
    const char* model;  // null: built from a plain token list
    bool with_merges;
    bool can_encode;
  };
  // "bpe" is refused even with merges, since its kind has no encoder, while "gpt2" depends on
  // them. The "char" case answers true although its absent pre-tokenizer key defaults to "qwen2",
  // with which encode refuses any text that is not empty: can_encode does not look at the split
  // rules.
  const Case cases[] = {
      {"gpt2 with merges", "gpt2", true, true},
      {"gpt2 without merges", "gpt2", false, false},
      {"char without a pre-tokenizer", "char", false, true},
      {"bpe with merges", "bpe", true, false},
      {"unigram", "unigram", false, false},
      {"token list", nullptr, false, true},
  };
  for (const Case& c : cases) {
    Tokenizer tokenizer;
    if (c.model == nullptr) {
      ASSERT_EQ(tokenizer.load_from_tokens({"a", "b"}, TokenizerSpecialIds{}), TRANSCRIBE_OK);
    } else {
      GgufKeys keys;
      keys.str("tokenizer.ggml.model", c.model).strs("tokenizer.ggml.tokens", {"a", "b", "ab"});
      if (c.with_merges) keys.strs("tokenizer.ggml.merges", {"a b"});
      ASSERT_EQ(keys.load_into(tokenizer), TRANSCRIBE_OK) << c.name;
    }
    EXPECT_EQ(tokenizer.can_encode(), c.can_encode) << c.name;
  }
  EXPECT_FALSE(Tokenizer().can_encode()) << "a fresh tokenizer";
}

}  // namespace
}  // namespace transcribe::tokenizer_test
