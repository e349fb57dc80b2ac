// Encoding: byte-level BPE ranked by merges, raw-byte BPE ranked by id, and the refusals.

#include <gtest/gtest.h>

#include <stdexcept>

#include "speech-engine/core/threads/parallel_for.h"

#include "speech-engine/core/tokenizer/tests/tokenizer_fixture.h"
#include "speech-engine/core/unicode/byte_level_map.h"

namespace transcribe::tokenizer_test {
namespace {

using Texts = std::vector<std::string>;
using Ids = std::vector<std::int32_t>;

// Every byte's stand-in character (id = byte value), then the product of each merge in order,
// then `extra`: a byte-level vocabulary in which every merge can be emitted.
Texts byte_level_vocabulary(const Texts& merges, const Texts& extra = {}) {
  Texts tokens(transcribe::unicode::byte_level_map().byte_text.begin(),
               transcribe::unicode::byte_level_map().byte_text.end());
  for (const std::string& merge : merges) {
    // The search starts at 1 to match the loader, which leaves a leading space with the left
    // piece. Each merge must have a space after its first byte: without one, npos + 1 wraps to 0
    // and "ab" would be added as "abab".
    const std::size_t space = merge.find(' ', 1);
    tokens.push_back(merge.substr(0, space) + merge.substr(space + 1));
  }
  tokens.insert(tokens.end(), extra.begin(), extra.end());
  return tokens;
}

// A "gpt2" tokenizer loaded from GGUF keys; a null `pre` leaves the key out.
Tokenizer gpt2_tokenizer(const char* pre, const Texts& merges, const Texts& tokens) {
  GgufKeys keys;
  keys.str("tokenizer.ggml.model", "gpt2").strs("tokenizer.ggml.tokens", tokens);
  if (pre != nullptr) keys.str("tokenizer.ggml.pre", pre);
  // An empty list leaves the key out; the load still succeeds, but encode then refuses.
  if (!merges.empty()) keys.strs("tokenizer.ggml.merges", merges);
  Tokenizer tokenizer;
  EXPECT_EQ(keys.load_into(tokenizer), TRANSCRIBE_OK);
  return tokenizer;
}

Tokenizer gpt2_tokenizer(const char* pre, const Texts& merges) {
  return gpt2_tokenizer(pre, merges, byte_level_vocabulary(merges));
}

// Ids are positions in the list, and raw-byte merges are ranked by id, so the order of `tokens`
// decides which merges win.
Tokenizer raw_tokenizer(const Texts& tokens) {
  Tokenizer tokenizer;
  EXPECT_EQ(tokenizer.load_from_tokens(tokens, TokenizerSpecialIds{}), TRANSCRIBE_OK);
  return tokenizer;
}

// Comparing texts keeps the expectations independent of ids, which shift with the number of
// merges. An id outside the vocabulary would show up as an empty text.
Texts texts_of(const Tokenizer& tokenizer, const Ids& ids) {
  Texts texts;
  for (const std::int32_t id : ids) texts.push_back(tokenizer.token_text(id));
  return texts;
}

class TokenizerEncode : public LoggedTest {};

TEST_F(TokenizerEncode, ByteLevelMergesByRankAndDecodesBack) {
  struct Case {
    const char* name;
    Texts merges;
    const char* text;
    Texts pieces;
  };
  const Case cases[] = {
      {"words merge up to whole tokens",
       {"h e", "l l", "he ll", "hell o", "Ġ w", "o r", "Ġw or", "Ġwor l", "Ġworl d"},
       "hello world",
       {"hello", "Ġworld"}},
      {"the lower rank wins on the left", {"a b", "b c"}, "abc", {"ab", "c"}},
      {"the lower rank wins on the right", {"b c", "a b"}, "abc", {"a", "bc"}},
      {"equal ranks merge leftmost first", {"a a"}, "aaa", {"aa", "a"}},
      {"merged pieces merge again", {"a a", "aa aa"}, "aaaaa", {"aaaa", "a"}},
      {"merges never cross words", {"a Ġ", "Ġ b"}, "a b", {"a", "Ġb"}},
      {"a run of spaces leaves its last one to the next word", {"Ġ Ġ", "Ġ b"}, "a   b", {"a", "ĠĠ", "Ġb"}},
      {"two-byte text goes through the byte map", {"Ã ©"}, "\xC3\xA9", {"Ã©"}},
      {"unmerged bytes stay single", {"a b"}, "\xC3\xA9\n", {"Ã", "©", "Ċ"}},
      {"special-token text is ordinary text", {"e n"}, "<|en|>", {"<", "|", "en", "|", ">"}},
  };
  for (const Case& c : cases) {
    const Tokenizer tokenizer = gpt2_tokenizer("gpt2", c.merges);
    Ids ids;
    ASSERT_EQ(tokenizer.encode(c.text, ids), TRANSCRIBE_OK) << c.name;
    EXPECT_EQ(texts_of(tokenizer, ids), c.pieces) << c.name;
    EXPECT_EQ(tokenizer.decode(ids.data(), static_cast<std::int32_t>(ids.size())), c.text) << c.name;
  }
  // The log is not cleared between cases, so this one check covers them all.
  EXPECT_TRUE(log().empty());
}

TEST_F(TokenizerEncode, SpecialTokenTextIsNotRecognised) {
  const Tokenizer tokenizer = gpt2_tokenizer("gpt2", {"a b"}, byte_level_vocabulary({"a b"}, {"<|endoftext|>"}));
  // Without this guard the loop below would compare against -1 and pass even if the token were
  // missing.
  ASSERT_GE(tokenizer.token_to_id("<|endoftext|>"), 0);
  Ids ids;
  ASSERT_EQ(tokenizer.encode("<|endoftext|>", ids), TRANSCRIBE_OK);
  EXPECT_GT(ids.size(), 1u);
  for (const std::int32_t id : ids) EXPECT_NE(id, tokenizer.token_to_id("<|endoftext|>"));
}

TEST_F(TokenizerEncode, PreTokenizerNameChoosesTheSplitRules) {
  const Texts merges = {"1 2", "12 3", "123 4", "1234 5", "4 5"};
  struct Case {
    const char* pre;  // null: key absent
    Texts pieces;
  };
  const Texts one_by_one = {"1", "2", "3", "4", "5"};
  // The split limits what can merge. "gpt2" keeps the run of digits whole, so ranks 0 to 3 build
  // "12345"; "granite" cuts after three digits, leaving "123" and "45"; "qwen2" cuts after each
  // digit, so no pair is left. An empty or absent name acts like "qwen2" and logs nothing.
  const Case cases[] = {
      {"gpt2", {"12345"}}, {"granite", {"123", "45"}}, {"qwen2", one_by_one}, {"", one_by_one}, {nullptr, one_by_one},
  };
  for (const Case& c : cases) {
    const char* shown = c.pre == nullptr ? "(absent)" : c.pre;
    const Tokenizer tokenizer = gpt2_tokenizer(c.pre, merges);
    Ids ids;
    ASSERT_EQ(tokenizer.encode("12345", ids), TRANSCRIBE_OK) << shown;
    EXPECT_EQ(texts_of(tokenizer, ids), c.pieces) << shown;
  }
  EXPECT_TRUE(log().empty());
}

TEST_F(TokenizerEncode, UnknownPreTokenizerWarnsAndFallsBackToQwen2) {
  // Names are matched with their case, so "Qwen2" is unknown. Under the "gpt2" rules "12" would
  // merge into one piece, so two pieces show which rules were used.
  const Tokenizer tokenizer = gpt2_tokenizer("Qwen2", {"1 2"});
  Ids ids;
  ASSERT_EQ(tokenizer.encode("12", ids), TRANSCRIBE_OK);
  EXPECT_EQ(texts_of(tokenizer, ids), (Texts{"1", "2"}));
  expect_one_line(TRANSCRIBE_LOG_WARNING,
                  "tokenizer.encode: unknown tokenizer.ggml.pre \"Qwen2\"; falling back to qwen2");
}

TEST_F(TokenizerEncode, RepeatedTokenTextEncodesToItsLowestId) {
  Texts tokens = byte_level_vocabulary({"a b"});
  const auto first_ab = static_cast<std::int32_t>(tokens.size() - 1);
  // The second "ab" gets id 257, one above the merge product at 256.
  tokens.push_back("ab");
  const Tokenizer tokenizer = gpt2_tokenizer("gpt2", {"a b"}, tokens);
  Ids ids;
  ASSERT_EQ(tokenizer.encode("ab", ids), TRANSCRIBE_OK);
  EXPECT_EQ(ids, Ids{first_ab});
  EXPECT_EQ(tokenizer.token_to_id("ab"), first_ab);
}

TEST_F(TokenizerEncode, RepeatedMergeUsesItsEarlierRank) {
  // Listed again after "b c", the pair "a b" still outranks it.
  const Texts merges = {"a b", "b c", "a b"};
  // Had the last entry replaced the first, "a b" would have rank 2, "b c" would win with rank 1,
  // and the pieces would be "a" and "bc".
  const Tokenizer tokenizer = gpt2_tokenizer("gpt2", merges);
  Ids ids;
  ASSERT_EQ(tokenizer.encode("abc", ids), TRANSCRIBE_OK);
  EXPECT_EQ(texts_of(tokenizer, ids), (Texts{"ab", "c"}));
}

TEST_F(TokenizerEncode, MergedPieceOutsideTheVocabularyFallsBackToItsCharacters) {
  Texts tokens(transcribe::unicode::byte_level_map().byte_text.begin(),
               transcribe::unicode::byte_level_map().byte_text.end());
  const Tokenizer tokenizer = gpt2_tokenizer("gpt2", {"a b"}, tokens);  // no "ab" token
  Ids ids;
  ASSERT_EQ(tokenizer.encode("ab", ids), TRANSCRIBE_OK);
  EXPECT_EQ(ids, (Ids{'a', 'b'}));
  EXPECT_TRUE(log().empty());
}

TEST_F(TokenizerEncode, CharacterMissingFromTheVocabularyStopsWithWhatWasEncoded) {
  const Tokenizer tokenizer = gpt2_tokenizer("gpt2", {"a b"}, {"a", "b", "ab", "Ġ"});
  Ids ids;
  // The second word is "Ġ", "z", "b" with no merge that applies; the space gets id 3 before "z"
  // fails, and "b" is never reached. On this error the output holds a partial result, so a caller
  // must look at the status before using the ids.
  EXPECT_EQ(tokenizer.encode("ab zb", ids), TRANSCRIBE_ERR_GGUF_LOAD);
  EXPECT_EQ(ids, (Ids{2, 3})) << "\"ab\" and the space were appended before \"z\"";
  expect_one_line(TRANSCRIBE_LOG_ERROR, "tokenizer.encode: byte-fallback piece not in vocab (\"z\")");
}

TEST_F(TokenizerEncode, ByteLevelWithoutMergesCannotEncodeEvenEmptyText) {
  const Tokenizer tokenizer = gpt2_tokenizer("gpt2", {});
  EXPECT_FALSE(tokenizer.can_encode());
  for (const char* text : {"", "abc"}) {
    clear_log();
    // Filled beforehand to show that encode empties the output even when it refuses.
    Ids ids = {7};
    EXPECT_EQ(tokenizer.encode(text, ids), TRANSCRIBE_ERR_GGUF_LOAD) << '"' << text << '"';
    EXPECT_TRUE(ids.empty());
    expect_one_line(TRANSCRIBE_LOG_ERROR,
                    "tokenizer.encode: \"gpt2\" tokenizer loaded without tokenizer.ggml.merges; encode unavailable");
  }
}

TEST_F(TokenizerEncode, EmptyTextGivesNoIds) {
  const Tokenizer tokenizer = gpt2_tokenizer("gpt2", {"a b"});
  Ids ids = {1, 2, 3};
  EXPECT_EQ(tokenizer.encode("", ids), TRANSCRIBE_OK);
  EXPECT_TRUE(ids.empty());
}

TEST_F(TokenizerEncode, PieceVocabulariesCannotEncode) {
  for (const char* model : {"bpe", "unigram"}) {
    GgufKeys keys;
    // Merges are supplied so that the refusal can come from the kind alone. Its status differs
    // from the one for missing merges, and nothing is logged.
    keys.str("tokenizer.ggml.model", model)
        .strs("tokenizer.ggml.tokens", {"a", "b"})
        .strs("tokenizer.ggml.merges", {"a b"});
    Tokenizer tokenizer;
    ASSERT_EQ(keys.load_into(tokenizer), TRANSCRIBE_OK) << model;
    Ids ids = {1};
    EXPECT_EQ(tokenizer.encode("ab", ids), TRANSCRIBE_ERR_NOT_IMPLEMENTED) << model;
    EXPECT_TRUE(ids.empty()) << model;
    EXPECT_FALSE(tokenizer.can_encode()) << model;
  }
  EXPECT_TRUE(log().empty());
}

TEST_F(TokenizerEncode, RawBytesMergesByTokenIdAndDecodesBack) {
  struct Case {
    const char* name;
    Texts tokens;
    const char* text;
    Texts pieces;
  };
  // With "bc" at id 3 and "ab" at id 4, "abc" first merges "bc", and "a" is left over. In the next
  // case the ids are swapped and so is the result. A single byte needs a token only if it is still
  // unmerged at the end: {"a", "ab"} has none for "b", yet "ab" encodes.
  const Case cases[] = {
      {"the lower id wins on the right", {"a", "b", "c", "bc", "ab"}, "abc", {"a", "bc"}},
      {"the lower id wins on the left", {"a", "b", "c", "ab", "bc"}, "abc", {"ab", "c"}},
      {"merged pieces merge again", {"a", "b", "c", "ab", "abc"}, "abc", {"abc"}},
      {"a merged byte needs no token of its own", {"a", "ab"}, "ab", {"ab"}},
      {"merges never cross words", {"a", "b", " ", "a ", " b"}, "a b", {"a", " b"}},
      {"multi-byte characters merge byte by byte", {"\xC3", "\xA9", "\xC3\xA9", "a"}, "a\xC3\xA9", {"a", "\xC3\xA9"}},
  };
  for (const Case& c : cases) {
    const Tokenizer tokenizer = raw_tokenizer(c.tokens);
    Ids ids;
    ASSERT_EQ(tokenizer.encode(c.text, ids), TRANSCRIBE_OK) << c.name;
    EXPECT_EQ(texts_of(tokenizer, ids), c.pieces) << c.name;
    EXPECT_EQ(tokenizer.decode(ids.data(), static_cast<std::int32_t>(ids.size())), c.text) << c.name;
  }
  EXPECT_TRUE(log().empty());
}

TEST_F(TokenizerEncode, RawBytesUsesTheLowestIdOfARepeatedText) {
  const Tokenizer tokenizer = raw_tokenizer({"a", "b", "ab", "ab"});
  Ids ids;
  ASSERT_EQ(tokenizer.encode("abab", ids), TRANSCRIBE_OK);
  // Both halves take id 2, not 3; "abab" is no token, so they do not merge further.
  EXPECT_EQ(ids, (Ids{2, 2}));
}

TEST_F(TokenizerEncode, RawByteMissingFromTheVocabularyStopsWithWhatWasEncoded) {
  const Tokenizer tokenizer = raw_tokenizer({"a"});
  Ids ids;
  EXPECT_EQ(tokenizer.encode("az", ids), TRANSCRIBE_ERR_GGUF_LOAD);
  EXPECT_EQ(ids, Ids{0});
  expect_one_line(TRANSCRIBE_LOG_ERROR, "tokenizer.encode: byte 0x7A not in vocab");
}

TEST_F(TokenizerEncode, RawBytesWithoutTokensCannotEncode) {
  Tokenizer tokenizer;
  // The kind is set by hand because load_from_tokens refuses an empty list. Unlike the "gpt2"
  // tokenizer without merges, this one refuses without a message.
  tokenizer.kind = Tokenizer::raw_bytes;
  Ids ids;
  EXPECT_EQ(tokenizer.encode("a", ids), TRANSCRIBE_ERR_GGUF_LOAD);
  EXPECT_FALSE(tokenizer.can_encode());
  EXPECT_TRUE(log().empty());
}

TEST_F(TokenizerEncode, CharModelEncodesOnlyWithTheGpt2Rules) {
  struct Case {
    const char* pre;  // null: key absent
    transcribe_status status;
    const char* message;  // null: nothing logged
  };
  // An empty name is accepted here, which matters for plain token lists too, since
  // load_from_tokens leaves the name empty. An absent key is different: the loader fills in
  // "qwen2", and that is refused.
  const Case cases[] = {
      {"gpt2", TRANSCRIBE_OK, nullptr},
      {"", TRANSCRIBE_OK, nullptr},
      {nullptr, TRANSCRIBE_ERR_INVALID_ARGUMENT,
       "tokenizer.encode: pretokenizer \"qwen2\" not supported with raw-bytes vocab"},
      {"granite", TRANSCRIBE_ERR_INVALID_ARGUMENT,
       "tokenizer.encode: pretokenizer \"granite\" not supported with raw-bytes vocab"},
  };
  for (const Case& c : cases) {
    const char* shown = c.pre == nullptr ? "(absent)" : c.pre;
    clear_log();
    GgufKeys keys;
    keys.str("tokenizer.ggml.model", "char").strs("tokenizer.ggml.tokens", {"a", "b", "ab"});
    if (c.pre != nullptr) keys.str("tokenizer.ggml.pre", c.pre);
    Tokenizer tokenizer;
    ASSERT_EQ(keys.load_into(tokenizer), TRANSCRIBE_OK) << shown;
    // True even in the refused cases, so a caller cannot take can_encode as a promise that encode
    // will succeed.
    EXPECT_TRUE(tokenizer.can_encode()) << shown;

    Ids ids;
    EXPECT_EQ(tokenizer.encode("", ids), TRANSCRIBE_OK) << shown << ": empty text needs no rules";
    EXPECT_EQ(tokenizer.encode("ab", ids), c.status) << shown;
    if (c.message == nullptr) {
      EXPECT_EQ(ids, Ids{2}) << shown;
      EXPECT_TRUE(log().empty()) << shown;
    } else {
      EXPECT_TRUE(ids.empty()) << shown;
      expect_one_line(TRANSCRIBE_LOG_ERROR, c.message);
    }
  }
}

TEST_F(TokenizerEncode, MalformedUtf8ThrowsForBothBpeKindsAndLeavesNoIds) {
  struct Case {
    const char* name;
    std::string text;
    const char* message;
  };
  // F5 80 80 80 has the shape of a four-byte sequence but decodes to 0x140000, so it fails the
  // range check and not the length check.
  const Case cases[] = {
      {"cut two-byte sequence", "ab\xC3", "transcribe::unicode: malformed UTF-8 (2-byte)"},
      {"stray continuation byte", "\x80", "transcribe::unicode: malformed UTF-8 lead byte"},
      {"cut four-byte sequence", "\xF0\x9F\x98", "transcribe::unicode: malformed UTF-8 (4-byte)"},
      {"value above U+10FFFF", "\xF5\x80\x80\x80", "transcribe::unicode: codepoint out of range"},
  };
  const Tokenizer byte_level = gpt2_tokenizer("gpt2", {"a b"});
  const Tokenizer raw = raw_tokenizer({"a", "b", "ab"});
  for (const Case& c : cases) {
    for (const Tokenizer* tokenizer : {&byte_level, &raw}) {
      const char* kind = tokenizer == &byte_level ? "byte-level" : "raw bytes";
      Ids ids = {5, 6};
      // Malformed text is reported by an exception, not by a status, so callers must be ready for
      // both.
      try {
        (void)tokenizer->encode(c.text, ids);
        ADD_FAILURE() << kind << ", " << c.name << ": no exception";
      } catch (const std::invalid_argument& error) {
        EXPECT_STREQ(error.what(), c.message) << kind << ", " << c.name;
      }
      // The "ab" before the cut byte is not kept either, unlike a missing token, where the ids
      // found so far stay.
      EXPECT_TRUE(ids.empty()) << kind << ", " << c.name;
    }
  }
}

TEST_F(TokenizerEncode, OverlongNulEncodesAsTheZeroByte) {
  const Tokenizer byte_level = gpt2_tokenizer("gpt2", {"a b"});
  Ids ids;
  // C0 80 is a two-byte spelling of code point 0. It is accepted and becomes the single byte 00,
  // so decoding these ids does not give back the two original bytes.
  ASSERT_EQ(byte_level.encode("\xC0\x80", ids), TRANSCRIBE_OK);
  EXPECT_EQ(ids, Ids{0}) << "the stand-in of byte 00 has id 0 in this vocabulary";

  // Built with a length, because as a C string the NUL would end the text and leave the token
  // empty.
  const Tokenizer raw = raw_tokenizer({"a", std::string(1, '\0')});
  ASSERT_EQ(raw.encode("\xC0\x80", ids), TRANSCRIBE_OK);
  EXPECT_EQ(ids, Ids{1});
}

TEST_F(TokenizerEncode, OneTokenizerServesManyThreadsAtOnce) {
  const Texts merges = {"h e", "l l", "he ll", "hell o", "Ġ w", "o r", "Ġw or", "1 2", "Ã ©"};
  const Tokenizer tokenizer = gpt2_tokenizer("gpt2", merges);
  const Texts texts = {"hello world", "12 \xC3\xA9 hello", "world hello hello", "o r l d 1 2 3"};
  // Filled on this thread before the parallel part starts, which then only reads it.
  std::vector<Ids> expected;
  for (const std::string& text : texts) {
    ASSERT_EQ(tokenizer.encode(text, expected.emplace_back()), TRANSCRIBE_OK) << text;
  }
  constexpr int kCalls = 256;
  // The 256 calls give each of the four texts 64 turns. The callback has its own ids and reports
  // through its return value, so the one test assertion runs after the loop has finished.
  const bool all_same = transcribe_parallel_for(kCalls, 4, [&](int index) {
    const auto which = static_cast<std::size_t>(index) % texts.size();
    Ids ids;
    if (tokenizer.encode(texts[which], ids) != TRANSCRIBE_OK || ids != expected[which]) return false;
    return tokenizer.decode(ids.data(), static_cast<std::int32_t>(ids.size())) == texts[which];
  });
  EXPECT_TRUE(all_same);
}

}  // namespace
}  // namespace transcribe::tokenizer_test
