/*
 * Pins how a record is read from a JSON array, where position replaces the field name. Small
 * records with different mixes of required, optional and defaulted fields are each run through
 * check, which decodes the same input from text and from a parsed json::Value and expects matching
 * outcomes. Success is written back in object form, so defaults that were filled in become
 * visible.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "support/json/record.h"

namespace json = support::json;

namespace {

// Required, optional and defaulted fields in the array form.
struct Row {
  std::string term;
  std::uint32_t count = 0;
  // Optional allows null but not absence in the array form: ["t",2,null] reads and ["t",2] does
  // not.
  std::optional<std::string> note;
  std::optional<std::string> kind;  // defaulted: may be missing from the end
  // The default is not zero, so a row can tell a kept initializer from a zeroed field.
  std::int32_t weight = 10;

  // The order listed here is the array order, so moving an entry changes what an existing array
  // means.
  static json::RecordDescriptor<Row> describe() {
    return json::record("Row", json::field("term", &Row::term), json::field("count", &Row::count),
                        json::optional("note", &Row::note), json::defaulted("kind", &Row::kind),
                        json::defaulted("weight", &Row::weight));
  }
};

// Every field defaulted: any prefix of the array reads.
struct Switches {
  bool a = false;
  std::string b = "stable";
  bool c = true;

  static json::RecordDescriptor<Switches> describe() {
    return json::record("Switches", json::defaulted("a", &Switches::a), json::defaulted("b", &Switches::b),
                        json::defaulted("c", &Switches::c));
  }
};

// Defaulted fields, but the array form must still be complete.
struct FullOnly {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t z = 0;

  static json::RecordDescriptor<FullOnly> describe() {
    // Failures use the name given here, "struct Point", not the C++ type name.
    return json::record("Point", json::defaulted("x", &FullOnly::x), json::defaulted("y", &FullOnly::y),
                        json::defaulted("z", &FullOnly::z))
        .tail_defaults(false);
  }
};

struct ObjectOnly {
  std::int32_t x = 0;

  static json::RecordDescriptor<ObjectOnly> describe() {
    // With the array form off, [4] is a type error at its opening bracket, not a length error.
    return json::record("ObjectOnly", json::field("x", &ObjectOnly::x)).positional(false);
  }
};

// A required field after a defaulted one: a short array fails at the required one.
struct GapThenRequired {
  std::int32_t a = 0;
  // An array that leaves out b also lacks c and fails, so this 7 cannot come from a short array.
  std::int32_t b = 7;
  std::int32_t c = 0;

  static json::RecordDescriptor<GapThenRequired> describe() {
    return json::record("GapThenRequired", json::field("a", &GapThenRequired::a),
                        json::defaulted("b", &GapThenRequired::b), json::field("c", &GapThenRequired::c));
  }
};

struct Case {
  const char* name;
  const char* input;
  const char* expected;  // the value re-encoded, or "error: " and the sentence
};

template <typename T>
void check(const Case& c) {
  auto from_text = json::decode<T>(std::string(c.input));
  std::string got = from_text ? json::encode(*from_text) : "error: " + from_text.error().text();
  EXPECT_EQ(got, c.expected) << c.name;

  // The same array through a parsed value gives the same outcome, without a position.
  auto document = json::Value::parse(c.input);
  // A failed ASSERT returns from check alone; the caller's loop goes on with its next row.
  ASSERT_TRUE(document.has_value()) << c.name;
  auto from_value = json::decode<T>(*document);
  std::string expected = c.expected;
  if (auto at = expected.find(" at line "); at != std::string::npos) expected.resize(at);
  std::string got_value = from_value ? json::encode(*from_value) : "error: " + from_value.error().message;
  EXPECT_EQ(got_value, expected) << c.name << " (through a value)";
}

// Length errors point at the closing bracket: column 7 for ["t",2]. The long row reports 7, so
// counting goes on past the fifth element to the end of the array.
TEST(JsonPositional, RecordWithRequiredOptionalAndDefaultedTail) {
  const Case cases[] = {
      {"all five", R"(["t",2,"n","k",3])", R"({"term":"t","count":2,"note":"n","kind":"k","weight":3})"},
      {"defaulted tail missing", R"(["t",2,null])", R"({"term":"t","count":2,"note":null,"kind":null,"weight":10})"},
      {"one defaulted missing", R"(["t",2,"n","k"])", R"({"term":"t","count":2,"note":"n","kind":"k","weight":10})"},
      {"optional must still be present", R"(["t",2])",
       "error: invalid length 2, expected struct Row with 5 elements at line 1 column 7"},
      {"required missing", R"(["t"])",
       "error: invalid length 1, expected struct Row with 5 elements at line 1 column 5"},
      {"empty array", "[]", "error: invalid length 0, expected struct Row with 5 elements at line 1 column 2"},
      {"too long", R"(["t",2,null,null,1,"extra",{}])",
       "error: invalid length 7, expected struct Row with 5 elements at line 1 column 30"},
      {"wrong type at a position", R"(["t","2",null])",
       "error: invalid type: string \"2\", expected u32 at line 1 column 6"},
  };
  for (const Case& c : cases) check<Row>(c);
}

// Leaving an element out selects its default, but null does not: b is a plain string and refuses
// it.
TEST(JsonPositional, AllDefaultedRecordReadsAnyPrefix) {
  const Case cases[] = {
      {"empty", "[]", R"({"a":false,"b":"stable","c":true})"},
      {"one", "[true]", R"({"a":true,"b":"stable","c":true})"},
      {"two", R"([true,"beta"])", R"({"a":true,"b":"beta","c":true})"},
      {"three", R"([true,"beta",false])", R"({"a":true,"b":"beta","c":false})"},
      {"four", R"([true,"beta",false,1])",
       "error: invalid length 4, expected struct Switches with 3 elements at line 1 column 21"},
      {"null for a text", R"([false,null])", "error: invalid type: null, expected a string at line 1 column 8"},
  };
  for (const Case& c : cases) check<Switches>(c);
}

// tail_defaults(false) affects arrays alone; the object {"y":5} still fills x and z.
TEST(JsonPositional, TailDefaultsCanBeRefused) {
  const Case cases[] = {
      {"complete", "[1,2,3]", R"({"x":1,"y":2,"z":3})"},
      {"short", "[1,2]", "error: invalid length 2, expected struct Point with 3 elements at line 1 column 5"},
      {"objects still default", R"({"y":5})", R"({"x":0,"y":5,"z":0})"},
  };
  for (const Case& c : cases) check<FullOnly>(c);
}

TEST(JsonPositional, ArrayFormCanBeRefused) {
  const Case cases[] = {
      {"object", R"({"x":4})", R"({"x":4})"},
      {"array", "[4]", "error: invalid type: sequence, expected struct ObjectOnly at line 1 column 1"},
  };
  for (const Case& c : cases) check<ObjectOnly>(c);
}

// The number in the sentence is the index of the first field that could not be filled, not always
// the array's size. For [1], b can default and c at index 2 cannot, so it says length 2, the same
// as for [1,2].
TEST(JsonPositional, LengthErrorNamesTheFirstFieldThatMustHaveAValue) {
  const Case cases[] = {
      {"complete", "[1,2,3]", R"({"a":1,"b":2,"c":3})"},
      {"stops before the defaulted one", "[1]",
       "error: invalid length 2, expected struct GapThenRequired with 3 elements at line 1 column 3"},
      {"stops before the last required", "[1,2]",
       "error: invalid length 2, expected struct GapThenRequired with 3 elements at line 1 column 5"},
  };
  for (const Case& c : cases) check<GapThenRequired>(c);
}

struct One {
  std::int32_t v = 0;
  static json::RecordDescriptor<One> describe() { return json::record("One", json::field("v", &One::v)); }
};

// The count in the sentence must agree with its noun: "1 element", not "1 elements".
TEST(JsonPositional, SingleFieldRecordSaysElement) {
  const Case cases[] = {
      {"empty", "[]", "error: invalid length 0, expected struct One with 1 element at line 1 column 2"},
      {"one", "[3]", R"({"v":3})"},
  };
  for (const Case& c : cases) check<One>(c);
}

}  // namespace
