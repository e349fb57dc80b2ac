/*
 * Tests the JSON value type on its own, without records. Text is parsed and dumped again to fix
 * the canonical form, and values are also built in code to check lookups, integer ranges, equality
 * and changes to objects. Tables carry most of the cases, each with a name that is printed on
 * failure. Several tests depend on whether a value is const, since the same brackets insert on a
 * mutable value and only read on a const one.
 */
#include "support/json/value.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace json = support::json;
using json::Array;
using json::Object;
using json::Value;

namespace {

// Dumping need not repeat the input: white space goes, \/ is written as a plain slash, and 1e3
// becomes 1000.0 so that it still reads as a real.
TEST(JsonValue, ParseThenDumpGivesCanonicalText) {
  struct Case {
    const char* name;
    const char* input;
    const char* compact;
  };
  // 9007199254740993 is 2^53 + 1, which a double cannot hold, so it shows that integers do not
  // pass through one. 18446744073709551615 is the last exact integer; one more turns into a real.
  // The surrogates d83d and de00 combine to U+1F600, which is the four bytes F0 9F 98 80.
  const Case cases[] = {
      {"null", " null ", "null"},
      {"booleans", "[true,false]", "[true,false]"},
      {"white space everywhere", " \t\r\n{ \"a\" : [ 1 , 2 ] } \n", R"({"a":[1,2]})"},
      {"member order kept", R"({"z":1,"a":2,"m":3})", R"({"z":1,"a":2,"m":3})"},
      {"negative zero integer", "-0", "0"},
      {"u64 max exact", "18446744073709551615", "18446744073709551615"},
      {"above 2^53 exact", "9007199254740993", "9007199254740993"},
      {"i64 min exact", "-9223372036854775808", "-9223372036854775808"},
      {"integer beyond u64 becomes a real", "18446744073709551616", "1.8446744073709552e19"},
      {"real keeps a fraction digit", "2.0", "2.0"},
      {"exponent literal is a real", "1e3", "1000.0"},
      {"small real", "0.000001", "1e-6"},
      {"escapes decoded then re-escaped", R"("a\"b\\c\/d\b\f\n\r\t")", R"("a\"b\\c/d\b\f\n\r\t")"},
      {"control escape written in lower hex", R"("\u001F")", R"("\u001f")"},
      {"unicode escape becomes UTF-8", R"("\u00e9\u2603")", "\"\xC3\xA9\xE2\x98\x83\""},
      {"surrogate pair", R"("\ud83d\ude00")", "\"\xF0\x9F\x98\x80\""},
      {"raw UTF-8 passes through", "\"\xE2\x82\xAC\"", "\"\xE2\x82\xAC\""},
      {"empty containers", R"({"a":[],"b":{}})", R"({"a":[],"b":{}})"},
  };
  for (const Case& c : cases) {
    auto parsed = Value::parse(c.input);
    ASSERT_TRUE(parsed.has_value()) << c.name << ": " << parsed.error().text();
    EXPECT_EQ(parsed->dump(), c.compact) << c.name;
  }
}

// Empty containers stay closed on one line at any depth, and a scalar gets no indentation.
// Otherwise each element has its own line, two spaces deeper than its container.
TEST(JsonValue, PrettyDumpIndentsTwoSpacesWithoutTrailingNewline) {
  struct Case {
    const char* name;
    const char* input;
    const char* pretty;
  };
  const Case cases[] = {
      {"scalar", "5", "5"},
      {"empty object", "{}", "{}"},
      {"empty array", "[]", "[]"},
      {"flat object", R"({"a":1,"b":"x"})", "{\n  \"a\": 1,\n  \"b\": \"x\"\n}"},
      {"nested", R"({"a":[1,{"b":null}],"c":{}})",
       "{\n  \"a\": [\n    1,\n    {\n      \"b\": null\n    }\n  ],\n  \"c\": {}\n}"},
      {"array of empties", "[[],{}]", "[\n  [],\n  {}\n]"},
  };
  for (const Case& c : cases) {
    auto parsed = Value::parse(c.input);
    ASSERT_TRUE(parsed.has_value()) << c.name << ": " << parsed.error().text();
    EXPECT_EQ(parsed->dump_pretty(), c.pretty) << c.name;
    EXPECT_EQ(parsed->dump(json::Style::pretty), c.pretty) << c.name;
  }
}

// Byte order puts "B" (0x42) before "a" (0x61). Sorting reaches the object inside the array too,
// but array elements keep their positions.
TEST(JsonValue, SortedOrderSortsEveryObjectByKeyBytes) {
  auto parsed = Value::parse(R"({"b":{"z":1,"a":2},"a":[{"y":1,"x":2}],"B":0})");
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->dump(json::Style::compact, json::Order::sorted),
            R"({"B":0,"a":[{"x":2,"y":1}],"b":{"a":2,"z":1}})");
  // The value itself keeps its insertion order.
  EXPECT_EQ(parsed->dump(), R"({"b":{"z":1,"a":2},"a":[{"y":1,"x":2}],"B":0})");
}

// The strict error points at the opening quote of the second "a", column 14.
TEST(JsonValue, DuplicateKeysRejectedOrLaterKept) {
  const char* text = R"({"a":1,"b":2,"a":3})";
  auto strict = Value::parse(text);
  ASSERT_FALSE(strict.has_value());
  EXPECT_EQ(strict.error().text(), "duplicate key `a` at line 1 column 14");

  auto lenient = Value::parse(text, json::Duplicates::keep_last);
  ASSERT_TRUE(lenient.has_value()) << lenient.error().text();
  // The later value takes the first one's place.
  EXPECT_EQ(lenient->dump(), R"({"a":3,"b":2})");
}

TEST(JsonValue, DuplicateKeysFoundInLargeObjects) {
  // Large objects look keys up through an index; it must see the same duplicates as a scan.
  std::string text = "{";
  // Leaves a trailing comma after 40 members, k0 to k39, so that each test text can add one last
  // member and the closing brace.
  for (int i = 0; i < 40; ++i) text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  std::string strict_text = text + "\"k3\":100}";
  auto strict = Value::parse(strict_text);
  ASSERT_FALSE(strict.has_value());
  EXPECT_EQ(strict.error().message, "duplicate key `k3`");

  auto lenient = Value::parse(strict_text, json::Duplicates::keep_last);
  ASSERT_TRUE(lenient.has_value());
  // The size is checked before the lookups below, because brackets on a mutable value would add a
  // null under a missing key.
  EXPECT_EQ(lenient->size(), 40u);
  EXPECT_EQ((*lenient)["k3"], Value(100));
  EXPECT_EQ((*lenient)["k39"], Value(39));

  // The counterpart: a new key, k40, must not be mistaken for a duplicate, which gives 41 members.
  auto distinct = Value::parse(text + "\"k40\":40}");
  ASSERT_TRUE(distinct.has_value());
  EXPECT_EQ(distinct->size(), 41u);
}

TEST(JsonValue, BuildersAndAccessors) {
  Value v = Object{{"text", "hi"}, {"n", 3}, {"list", Array{1, "two", true, nullptr}}};
  // Brackets first insert null under the new key, and the assignment then replaces it, so "added"
  // ends up last in the dump.
  v["added"] = 2.5;
  v["list"].push_back(Value(Object{}));

  EXPECT_EQ(v.dump(), R"({"text":"hi","n":3,"list":[1,"two",true,null,{}],"added":2.5})");
  EXPECT_TRUE(v.is_object());
  EXPECT_EQ(v["text"].as_string(), "hi");
  EXPECT_EQ(v["n"].as_i64(), 3);
  EXPECT_EQ(v["n"].as_u64(), 3u);
  EXPECT_EQ(v["n"].as_double(), 3.0);
  // Accessors do not convert between numbers and text: an integer gives no string.
  EXPECT_EQ(v["n"].as_string(), std::nullopt);
  EXPECT_EQ(v["list"].size(), 5u);
  EXPECT_EQ(v["list"][1].as_string(), "two");
  EXPECT_EQ(v["list"][2].as_bool(), true);
  EXPECT_TRUE(v["list"][3].is_null());
  EXPECT_EQ(v.find("missing"), nullptr);
  ASSERT_NE(v.find("added"), nullptr);
  EXPECT_TRUE(v.find("added")->is_real());

  // A const reference selects the read-only overloads. On v itself, the missing key would be
  // inserted and index 99 would trip an assertion.
  const Value& frozen = v;
  EXPECT_TRUE(frozen["missing"].is_null());
  EXPECT_TRUE(frozen["list"][99].is_null());
  EXPECT_FALSE(frozen.contains("missing"));  // const lookups never insert

  // Starts as null and becomes an array at the first push_back.
  Value array;
  array.push_back(1);
  array.push_back("x");
  EXPECT_EQ(array.dump(), R"([1,"x"])");
}

TEST(JsonValue, IntegerAccessorsRespectRanges) {
  struct Case {
    const char* name;
    Value value;
    std::optional<std::int64_t> i64;
    std::optional<std::uint64_t> u64;
  };
  // INT64_MAX is readable through both accessors, UINT64_MAX only through the unsigned one, and -5
  // only through the signed one. The real 1.0 gives neither, although it is a whole number.
  const Case cases[] = {
      {"negative", Value(-5), -5, std::nullopt},
      {"u64 max", Value(UINT64_MAX), std::nullopt, UINT64_MAX},
      {"i64 max", Value(INT64_MAX), INT64_MAX, static_cast<std::uint64_t>(INT64_MAX)},
      {"real is not an integer", Value(1.0), std::nullopt, std::nullopt},
      {"string", Value("1"), std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.value.as_i64(), c.i64) << c.name;
    EXPECT_EQ(c.value.as_u64(), c.u64) << c.name;
  }
}

TEST(JsonValue, Equality) {
  struct Case {
    const char* name;
    Value a;
    Value b;
    bool equal;
  };
  // Casting 0.1f directly to double would give about 0.10000000149, which is not equal to 0.1.
  // UINT64_MAX and -1 share the same 64 bits, so a comparison by bit pattern would wrongly call
  // them equal.
  const Case cases[] = {
      {"signed and unsigned sources of one integer", Value(std::uint8_t{7}), Value(std::int64_t{7}), true},
      {"integer and real differ", Value(1), Value(1.0), false},
      {"float widens through its shortest text", Value(0.1f), Value(0.1), true},
      {"objects ignore member order", Object{{"a", 1}, {"b", 2}}, Object{{"b", 2}, {"a", 1}}, true},
      {"objects with different values", Object{{"a", 1}}, Object{{"a", 2}}, false},
      {"arrays keep element order", Array{1, 2}, Array{2, 1}, false},
      {"null and false differ", Value(), Value(false), false},
      {"big unsigned and negative", Value(UINT64_MAX), Value(-1), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.a == c.b, c.equal) << c.name;
    // Object comparison walks one side and looks keys up in the other, so both directions are
    // tried.
    EXPECT_EQ(c.b == c.a, c.equal) << c.name << " (swapped)";
  }
}

TEST(JsonValue, ObjectInsertReplacesInPlaceAndEraseRemoves) {
  Object o{{"a", 1}, {"b", 2}, {"a", 3}};  // a later duplicate in the list replaces
  EXPECT_EQ(o.size(), 2u);
  // "b" keeps its place when its value changes, even to another kind, while the new "c" goes to
  // the end.
  o.insert_or_assign("b", "x");
  o.insert_or_assign("c", nullptr);
  EXPECT_EQ(Value(o).dump(), R"({"a":3,"b":"x","c":null})");
  EXPECT_TRUE(o.erase("a"));
  EXPECT_FALSE(o.erase("a"));
  EXPECT_EQ(Value(o).dump(), R"({"b":"x","c":null})");
}

// JSON has no notation for infinity or NaN. The float case takes a separate branch in its
// constructor, so it is covered beside the doubles.
TEST(JsonValue, NonFiniteRealsAreWrittenAsNull) {
  Value v = Array{Value(std::numeric_limits<double>::infinity()), Value(std::numeric_limits<double>::quiet_NaN()),
                  Value(-std::numeric_limits<float>::infinity())};
  EXPECT_EQ(v.dump(), "[null,null,null]");
}

// 0xFF can never occur in UTF-8, and 0xC3 is a lead byte with nothing after it. Each is replaced
// by U+FFFD, the bytes EF BF BD, on writing.
TEST(JsonValue, InvalidUtf8InOwnStringsIsReplacedOnWrite) {
  Value v = std::string("ok\xFF\xC3");
  EXPECT_EQ(v.dump(), "\"ok\xEF\xBF\xBD\xEF\xBF\xBD\"");
}

}  // namespace
