/*
 * Feeds malformed, truncated and extreme JSON to both ways of reading text, Value::parse and
 * decode into a record, and expects an error value rather than a crash or an exception. Most tests
 * run a table of named inputs and compare the full sentence, so a change of wording or of the
 * reported column fails them. The last two kinds of input are generated instead: each proper
 * prefix of a valid document, and random byte edits of one. Target serves as the record
 * throughout.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "support/json/record.h"

namespace json = support::json;

namespace {

// Nested in Target so that cuts and edits also land inside a list of records and a list of
// integers.
struct Inner {
  std::string name;
  std::vector<std::int32_t> values;

  static json::RecordDescriptor<Inner> describe() {
    return json::record("Inner", json::field("name", &Inner::name), json::field("values", &Inner::values));
  }
};

// Mixes the kinds of presence: text is required, level is optional, items and extra may be
// missing. Unknown keys are not denied, which the skipped "junk" case below relies on, and extra
// holds arbitrary JSON.
struct Target {
  std::string text;
  std::optional<double> level;
  std::vector<Inner> items;
  json::Value extra;

  static json::RecordDescriptor<Target> describe() {
    return json::record("Target", json::field("text", &Target::text), json::optional("level", &Target::level),
                        json::defaulted("items", &Target::items), json::defaulted("extra", &Target::extra));
  }
};

// Brackets are balanced, so depth is the only thing that can be wrong with the text.
std::string nested_arrays(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// {"a":{"a":... without the closing braces.
std::string nested_objects(std::size_t depth) {
  std::string out;
  for (std::size_t i = 0; i < depth; ++i) out += R"({"a":)";
  return out;
}

TEST(JsonHostileInput, DeepNestingIsCappedWithAClearError) {
  // Exactly 128 levels must still pass; the cases below start at 129 and so pin the limit from
  // both sides.
  EXPECT_TRUE(json::Value::parse(nested_arrays(json::kMaxDepth)).has_value());

  struct Case {
    const char* name;
    std::string input;
    const char* error;
  };
  const std::string too_deep = nested_arrays(json::kMaxDepth + 1);
  // Never closed, yet the expected error is the depth one: the reader has to stop at the 129th
  // bracket, long before it could notice the missing end.
  const std::string very_deep = std::string(1'000'000, '[');
  // The column is that of the first opener over the limit. Each object level takes the five
  // characters {"a": so 128 levels fill 640 columns and the next brace stands at 641.
  const Case cases[] = {
      {"value one level too deep", too_deep, "nesting deeper than 128 levels at line 1 column 129"},
      {"value a million deep", very_deep, "nesting deeper than 128 levels at line 1 column 129"},
      {"objects", nested_objects(200), "nesting deeper than 128 levels at line 1 column 641"},
  };
  for (const Case& c : cases) {
    auto parsed = json::Value::parse(c.input);
    ASSERT_FALSE(parsed.has_value()) << c.name;
    EXPECT_EQ(parsed.error().text(), c.error) << c.name;
  }

  // Inside records: a held value, and an unknown key whose value is skipped. The record's own
  // object counts as the first level.
  const Case record_cases[] = {
      {"held value", R"({"text":"a","extra":)" + very_deep, "nesting deeper than 128 levels at line 1 column 148"},
      {"skipped unknown key", R"({"text":"a","junk":)" + very_deep,
       "nesting deeper than 128 levels at line 1 column 147"},
  };
  // The record uses up one level, so 127 brackets fit and the 128th fails. The text before the
  // brackets is 20 characters long for "extra" and 19 for "junk", which gives columns 148 and 147.
  for (const Case& c : record_cases) {
    auto decoded = json::decode<Target>(c.input);
    // Fatal rather than EXPECT, because reading error() from a successful result is undefined
    // behaviour.
    ASSERT_FALSE(decoded.has_value()) << c.name;
    EXPECT_EQ(decoded.error().text(), c.error) << c.name;
  }
}

TEST(JsonHostileInput, BrokenStringsAreErrors) {
  struct Case {
    const char* name;
    std::string input;
    const char* error;
  };
  const Case cases[] = {
      {"lone high surrogate", R"("\ud800")", "lone surrogate `\\ud800` in string at line 1 column 2"},
      {"lone low surrogate", R"("\udc00")", "lone surrogate `\\udc00` in string at line 1 column 2"},
      {"high surrogate then letter", R"("\ud83dx")", "lone surrogate `\\ud83d` in string at line 1 column 2"},
      {"high surrogate then non-surrogate escape", R"("\ud83d\u0041")",
       "lone surrogate `\\ud83d` in string at line 1 column 2"},
      {"two high surrogates", R"("\ud83d\ud83d")", "lone surrogate `\\ud83d` in string at line 1 column 2"},
      {"bad hex digit", R"("\u12G4")", "invalid \\u escape in string at line 1 column 6"},
      {"unknown escape", R"("\x41")", "invalid escape in string at line 1 column 2"},
      {"raw control character", "\"a\x01\"", "control character in string at line 1 column 3"},
      {"raw line break", "\"a\nb\"", "control character in string at line 1 column 3"},
      {"overlong UTF-8", "\"\xC0\x80\"", "invalid UTF-8 in string at line 1 column 2"},
      {"encoded surrogate", "\"\xED\xA0\x80\"", "invalid UTF-8 in string at line 1 column 2"},
      {"above U+10FFFF", "\"\xF4\x90\x80\x80\"", "invalid UTF-8 in string at line 1 column 2"},
      {"cut sequence", "\"\xE2\x82\"", "invalid UTF-8 in string at line 1 column 2"},
      {"lone continuation byte", "\"\x80\"", "invalid UTF-8 in string at line 1 column 2"},
      {"invalid UTF-8 in a key", "{\"\xFF\":1}", "invalid UTF-8 in string at line 1 column 3"},
      {"unterminated", R"("abc)", "unexpected end of input at line 1 column 5"},
      {"unterminated after escape", R"("abc\)", "unexpected end of input at line 1 column 6"},
      {"cut unicode escape", R"("\u12)", "unexpected end of input at line 1 column 6"},
  };
  for (const Case& c : cases) {
    auto parsed = json::Value::parse(c.input);
    ASSERT_FALSE(parsed.has_value()) << c.name;
    EXPECT_EQ(parsed.error().text(), c.error) << c.name;
    // The record reader reports the same fault.
    auto decoded = json::decode<Target>(R"({"text":)" + c.input + "}");
    // Only failure is checked, since wrapping shifts the columns and can change the fault: after
    // an input ending in a backslash, the added brace becomes the escaped character.
    ASSERT_FALSE(decoded.has_value()) << c.name << " in a record";
  }
}

TEST(JsonHostileInput, HugeNumbers) {
  struct Case {
    const char* name;
    std::string input;
    const char* outcome;  // dump of the parsed value, or the error sentence
  };
  // Too large is an error, but too small is not: a number that underflows reads as 0.0. A zero
  // mantissa stays zero whatever its exponent, and a long fraction is rounded to the nearest
  // double.
  const Case cases[] = {
      {"huge exponent", "1e999999999999999999999", "number out of range at line 1 column 1"},
      {"huge negative exponent", "1e-999999999999999999999", "0.0"},
      {"zero with huge exponent", "0e999999999999999999999", "0.0"},
      {"long integer", "1" + std::string(400, '0'), "number out of range at line 1 column 1"},
      {"long fraction", "0." + std::string(5000, '3'), "0.3333333333333333"},
      {"many leading fraction zeros", "0." + std::string(400, '0') + "1", "0.0"},
  };
  for (const Case& c : cases) {
    auto parsed = json::Value::parse(c.input);
    std::string got = parsed ? parsed->dump() : parsed.error().text();
    EXPECT_EQ(got, c.outcome) << c.name;
  }
  auto as_u64 = json::decode<std::uint64_t>("1" + std::string(400, '0'));
  ASSERT_FALSE(as_u64.has_value());
  // The first 30 characters cover the fixed wording and six digits, leaving open how the rest of
  // the 401-digit number is shown.
  EXPECT_EQ(as_u64.error().message.substr(0, 30), "invalid value: integer `100000");
}

TEST(JsonHostileInput, EveryTruncationIsAnError) {
  const std::string full =
      R"({"text":"h\u00e9llo \ud83d\ude00","level":-1.5e-3,"items":[{"name":"n","values":[1,-2,3]}],)"
      R"("extra":{"k":[true,false,null,"s"]}})";
  // The complete text must be accepted first; otherwise the failures below would prove nothing
  // about cutting it.
  ASSERT_TRUE(json::decode<Target>(full).has_value());
  ASSERT_TRUE(json::Value::parse(full).has_value());
  // Starts with the empty text and stops one short of the full length. The outer object closes
  // with the very last byte, so no shorter prefix can be a complete document.
  for (std::size_t length = 0; length < full.size(); ++length) {
    std::string cut = full.substr(0, length);
    auto decoded = json::decode<Target>(cut);
    ASSERT_FALSE(decoded.has_value()) << "record, length " << length;
    EXPECT_GE(decoded.error().line, 1u) << "record, length " << length;
    EXPECT_FALSE(decoded.error().message.empty()) << "record, length " << length;
    auto parsed = json::Value::parse(cut);
    ASSERT_FALSE(parsed.has_value()) << "value, length " << length;
    EXPECT_FALSE(parsed.error().message.empty()) << "value, length " << length;
  }
}

TEST(JsonHostileInput, StrayBytesAreErrors) {
  struct Case {
    const char* name;
    std::string input;
    const char* error;
  };
  // The inputs with a NUL byte pass their length explicitly, as construction from a plain literal
  // would stop at that byte. A wrong word is reported at its start, as in [nul] at column 2, while
  // [tru runs out of input and is reported at the end, column 5.
  const Case cases[] = {
      {"NUL byte after the value", std::string("{}\0", 3), "trailing characters at line 1 column 3"},
      {"NUL byte as a value", std::string("[\0]", 3), "expected a JSON value at line 1 column 2"},
      {"two top-level values", "1 2", "trailing characters at line 1 column 3"},
      {"comment", "[1] // no", "trailing characters at line 1 column 5"},
      {"single quotes", "['a']", "expected a JSON value at line 1 column 2"},
      {"bare word", "[nul]", "expected a JSON value at line 1 column 2"},
      {"cut literal", "[tru", "unexpected end of input at line 1 column 5"},
      {"missing comma", "[1 2]", "expected `,` or `]` after an array element at line 1 column 4"},
      {"missing member comma", R"({"a":1 "b":2})", "expected `,` or `}` after an object member at line 1 column 8"},
      {"leading comma", "[,1]", "expected a JSON value at line 1 column 2"},
  };
  for (const Case& c : cases) {
    auto parsed = json::Value::parse(c.input);
    ASSERT_FALSE(parsed.has_value()) << c.name;
    EXPECT_EQ(parsed.error().text(), c.error) << c.name;
  }
}

TEST(JsonHostileInput, MutatedDocumentsNeverEscapeAsExceptions) {
  const std::string base =
      R"({"text":"abc","level":2.5,"items":[{"name":"x","values":[1,2]}],"extra":{"a":[1,{"b":null}]}})";
  const char replacements[] = {'{', '}', '[', ']', '"', ',', ':', '\\', '0', '-', 'e', '.', ' ', 'n', '\x80', '\xFF'};
  // The fixed seed makes a failure repeatable with the same standard library; the distributions
  // may map the numbers differently in another one.
  std::mt19937 random(7);
  std::uniform_int_distribution<std::size_t> position(0, base.size() - 1);
  // Both bounds are inclusive, hence the minus one. The array is a list of single characters
  // without a terminating NUL, so its size is the number of choices.
  std::uniform_int_distribution<std::size_t> pick(0, sizeof replacements - 1);
  int rejected = 0;
  for (int round = 0; round < 5000; ++round) {
    std::string mutated = base;
    // Edits may hit the same position twice or write the byte already there, so some documents
    // remain valid; that is why success is allowed below.
    for (int edits = 0; edits < 3; ++edits) mutated[position(random)] = replacements[pick(random)];
    // Declared outside the macro, which runs its statement in a block of its own, so that the
    // result can be inspected afterwards.
    std::optional<std::expected<Target, json::Error>> decoded;
    ASSERT_NO_THROW(decoded = json::decode<Target>(mutated)) << mutated;
    if (!*decoded) {
      ++rejected;
      EXPECT_GE((*decoded).error().line, 1u) << mutated;
      EXPECT_FALSE((*decoded).error().message.empty()) << mutated;
    }
    ASSERT_NO_THROW((void)json::Value::parse(mutated)) << mutated;
  }
  // Makes sure the checks on errors ran at least once.
  EXPECT_GT(rejected, 0);
}

}  // namespace
