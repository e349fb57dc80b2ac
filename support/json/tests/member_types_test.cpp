/*
 * Pins how structured members travel between JSON text and C++: named enums, untagged variants,
 * string maps, held JSON values, nested optional records and lists of flags. Most tables go
 * through member_outcome, which decodes text into a Holder and folds success or failure into one
 * string, so a row can state either result. Rows compare whole sentences, which fixes both wording
 * and column. The last two tests also go through json::Value to show that this route agrees with
 * text.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "support/json/record.h"

namespace json = support::json;

namespace {

enum class Source { mic, system, overlap };

// The parameter is unnamed because only its type matters. The list order is visible in failures,
// which offer `mic`, `system`, `overlap` in that order.
json::EnumNames<Source> describe_enum(Source) {
  return {"Source", {{Source::mic, "mic"}, {Source::system, "system"}, {Source::overlap, "overlap"}}};
}

struct DecisionObject {
  std::optional<std::string> text;
  std::optional<std::string> evidence;
  std::optional<std::string> support;

  // Without omit_when_empty an empty optional is written as null, so {} comes back with all three
  // members spelled out.
  static json::RecordDescriptor<DecisionObject> describe() {
    return json::record("DecisionObject", json::optional("text", &DecisionObject::text),
                        json::optional("evidence", &DecisionObject::evidence),
                        json::optional("support", &DecisionObject::support));
  }
};

// Either a bare string or an object; the string form is tried first.
struct Decision : std::variant<std::string, DecisionObject> {
  using variant::variant;
  // Supplies the name at the end of "untagged enum Decision" in the failure sentence; a bare
  // std::variant has none to show.
  static constexpr std::string_view untagged_name = "Decision";
};

struct Span {
  std::uint64_t start_ms = 0;
  std::uint64_t end_ms = 0;
  Source source = Source::mic;

  static json::RecordDescriptor<Span> describe() {
    return json::record("Span", json::field("start_ms", &Span::start_ms), json::field("end_ms", &Span::end_ms),
                        json::field("source", &Span::source));
  }
};

struct Holder {
  std::vector<Decision> decisions;
  std::map<std::string, std::string> settings;
  json::Value extra;
  std::optional<Span> last;
  std::vector<Span> spans;

  // No member is required, so {} decodes. Encoded keys follow this order, and omit_when_empty
  // drops an empty last, while an untouched extra is written as null.
  static json::RecordDescriptor<Holder> describe() {
    return json::record("Holder", json::defaulted("decisions", &Holder::decisions),
                        json::defaulted("settings", &Holder::settings), json::defaulted("extra", &Holder::extra),
                        json::optional("last", &Holder::last).omit_when_empty(),
                        json::defaulted("spans", &Holder::spans));
  }
};

struct MemberCase {
  const char* name;
  const char* input;
  const char* expected;  // the record re-encoded, or "error: " and the sentence
};

// Re-encoding makes defaults visible: input naming only spans still yields decisions, settings and
// extra.
std::string member_outcome(const char* input) {
  auto decoded = json::decode<Holder>(input);
  return decoded ? json::encode(*decoded) : "error: " + decoded.error().text();
}

// Column 45 in both failures is where the value of source starts; its key starts at 36. An integer
// is refused as a wrong type, not read as an enumerator's index.
TEST(JsonMemberTypes, EnumsWithNames) {
  const MemberCase cases[] = {
      {"known names", R"({"spans":[{"start_ms":0,"end_ms":5,"source":"overlap"}]})",
       R"({"decisions":[],"settings":{},"extra":null,"spans":[{"start_ms":0,"end_ms":5,"source":"overlap"}]})"},
      {"names are case-sensitive", R"({"spans":[{"start_ms":0,"end_ms":5,"source":"Mic"}]})",
       "error: unknown variant `Mic`, expected one of `mic`, `system`, `overlap` at line 1 column 45"},
      {"number is the wrong type", R"({"spans":[{"start_ms":0,"end_ms":5,"source":1}]})",
       "error: invalid type: integer `1`, expected enum Source at line 1 column 45"},
  };
  for (const MemberCase& c : cases) EXPECT_EQ(member_outcome(c.input), c.expected) << c.name;
  EXPECT_EQ(json::encode(Source::system), R"("system")");
  // The underlying type is int, so 42 is a legal Source that no name covers. Encoding it gives
  // null instead of failing.
  EXPECT_EQ(json::encode(static_cast<Source>(42)), "null");
}

// A failed form hides its own reason: {"text":5} is reported as matching no variant at column 1,
// not as a bad string at the member. Broken syntax keeps its own sentence.
TEST(JsonMemberTypes, UntaggedTwoFormEnumTriesFormsInOrder) {
  struct FormCase {
    const char* name;
    const char* input;
    int form;  // 0 text, 1 object, -1 error
    // In rows with form -1 this holds the error sentence, without the "error: " prefix.
    const char* reencoded;
  };
  const FormCase cases[] = {
      {"string form", R"("ship it")", 0, R"("ship it")"},
      {"object form", R"({"text":"t","support":"s"})", 1, R"({"text":"t","evidence":null,"support":"s"})"},
      {"empty object", "{}", 1, R"({"text":null,"evidence":null,"support":null})"},
      {"number", "5", -1, "data did not match any variant of untagged enum Decision at line 1 column 1"},
      {"boolean", "true", -1, "data did not match any variant of untagged enum Decision at line 1 column 1"},
      {"null", "null", -1, "data did not match any variant of untagged enum Decision at line 1 column 1"},
      {"array", "[]", -1, "data did not match any variant of untagged enum Decision at line 1 column 1"},
      {"object with a bad member", R"({"text":5})", -1,
       "data did not match any variant of untagged enum Decision at line 1 column 1"},
      {"syntax error inside", R"({"text":"a",})", -1, "trailing comma at line 1 column 13"},
  };
  for (const FormCase& c : cases) {
    auto decoded = json::decode<Decision>(c.input);
    if (c.form < 0) {
      ASSERT_FALSE(decoded.has_value()) << c.name;
      EXPECT_EQ(decoded.error().text(), c.reencoded) << c.name;
      continue;
    }
    // The streamed part runs only when the assertion fails, so error() is not called on a
    // successful result.
    ASSERT_TRUE(decoded.has_value()) << c.name << ": " << decoded.error().text();
    EXPECT_EQ(static_cast<int>(decoded->index()), c.form) << c.name;
    EXPECT_EQ(json::encode(*decoded), c.reencoded) << c.name;
  }
}

// One bad element fails the whole Holder. The position is that of the 7, column 32, not of the
// list, which opens at column 14.
TEST(JsonMemberTypes, UntaggedFailureInAListFailsTheRecord) {
  EXPECT_EQ(member_outcome(R"({"decisions":["a",{"text":"b"},7]})"),
            "error: data did not match any variant of untagged enum Decision at line 1 column 32");
  auto decoded = json::decode<Holder>(R"({"decisions":["a",{"text":"b"}]})");
  ASSERT_TRUE(decoded.has_value());
  ASSERT_EQ(decoded->decisions.size(), 2u);
  EXPECT_EQ(std::get<std::string>(decoded->decisions[0]), "a");
  EXPECT_EQ(std::get<DecisionObject>(decoded->decisions[1]).text, "b");
}

// Forms do not convert into each other: 12 becomes the integer, "12" stays a string, and -1 fits
// neither because the integer form is unsigned.
TEST(JsonMemberTypes, PlainVariantIsUntaggedToo) {
  using Number = std::variant<std::uint64_t, std::string>;
  auto first = json::decode<Number>("12");
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(std::get<std::uint64_t>(*first), 12u);
  auto second = json::decode<Number>(R"("12")");
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(std::get<std::string>(*second), "12");
  auto neither = json::decode<Number>("-1");
  ASSERT_FALSE(neither.has_value());
  EXPECT_EQ(neither.error().text(), "data did not match any variant of untagged enum at line 1 column 1");
}

// std::map orders its keys, so b, a comes back as a, b. A duplicate is reported where the second
// key starts, column 22, and a wrong value where that value starts, column 26.
TEST(JsonMemberTypes, MapsOfFreeKeys) {
  const MemberCase cases[] = {
      {"written sorted", R"({"settings":{"b":"2","a":"1"}})",
       R"({"decisions":[],"settings":{"a":"1","b":"2"},"extra":null,"spans":[]})"},
      {"duplicate key", R"({"settings":{"a":"1","a":"2"}})", "error: duplicate key `a` at line 1 column 22"},
      {"wrong value type", R"({"settings":{"a":"1","b":2}})",
       "error: invalid type: integer `2`, expected a string at line 1 column 26"},
      {"not an object", R"({"settings":[]})", "error: invalid type: sequence, expected a map at line 1 column 13"},
  };
  for (const MemberCase& c : cases) EXPECT_EQ(member_outcome(c.input), c.expected) << c.name;

  // Duplicate keys are an error unless the caller passes keep_last; then the later "2" wins.
  auto lenient = json::decode<std::map<std::string, std::string>>(R"({"a":"1","a":"2"})", json::Duplicates::keep_last);
  ASSERT_TRUE(lenient.has_value());
  EXPECT_EQ(lenient->at("a"), "2");
  auto bad = json::decode<Holder>(R"({"settings":{"a":"1","b":2}})");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().path, "settings.b");
}

// Unlike the settings map, a held object keeps its key order, z before a. The largest 64-bit
// unsigned integer must also survive, which a detour through double would round.
TEST(JsonMemberTypes, ArbitraryJsonMembersAreKeptAsTheyCame) {
  const char* input = R"({"extra":{"z":[1,2.5,"x",null,{"k":true}],"a":18446744073709551615}})";
  auto decoded = json::decode<Holder>(input);
  ASSERT_TRUE(decoded.has_value()) << decoded.error().text();
  EXPECT_EQ(decoded->extra.dump(), R"({"z":[1,2.5,"x",null,{"k":true}],"a":18446744073709551615})");
  // Sorting reaches inside the held value too, but array elements stay in place.
  EXPECT_EQ(
      json::encode(*decoded, json::Style::compact, json::Order::sorted),
      R"({"decisions":[],"extra":{"a":18446744073709551615,"z":[1,2.5,"x",null,{"k":true}]},"settings":{},"spans":[]})");
  // A duplicate inside the held value is still a duplicate when reading text.
  EXPECT_EQ(member_outcome(R"({"extra":{"a":1,"a":2}})"), "error: duplicate key `a` at line 1 column 17");
}

// Absent and null both leave last empty. A nested record may also arrive in array form and is
// written back as an object. A missing field is reported at the nested closing brace, column 22.
TEST(JsonMemberTypes, OptionalNestedRecord) {
  const MemberCase cases[] = {
      {"absent is left out", "{}", R"({"decisions":[],"settings":{},"extra":null,"spans":[]})"},
      {"null is absent", R"({"last":null})", R"({"decisions":[],"settings":{},"extra":null,"spans":[]})"},
      {"present", R"({"last":[1,2,"mic"]})",
       R"({"decisions":[],"settings":{},"extra":null,"last":{"start_ms":1,"end_ms":2,"source":"mic"},"spans":[]})"},
      {"bad inside", R"({"last":{"start_ms":1}})", "error: missing field `end_ms` at line 1 column 22"},
  };
  for (const MemberCase& c : cases) EXPECT_EQ(member_outcome(c.input), c.expected) << c.name;
}

// std::vector<bool> hands out proxy objects instead of bool references, so success with other
// vectors says little about it.
TEST(JsonMemberTypes, ListsOfFlags) {
  struct FlagCase {
    const char* input;
    const char* expected;
    const char* path;
  };
  const FlagCase cases[] = {
      {"[true,false,true]", "[true,false,true]", ""},
      {"[]", "[]", ""},
      {"[true,1]", "error: invalid type: integer `1`, expected a boolean at line 1 column 7", "[1]"},
      {"null", "error: invalid type: null, expected a sequence at line 1 column 1", ""},
  };
  for (const FlagCase& c : cases) {
    auto decoded = json::decode<std::vector<bool>>(c.input);
    EXPECT_EQ(decoded ? json::encode(*decoded) : "error: " + decoded.error().text(), c.expected) << c.input;
    if (!decoded) {
      EXPECT_EQ(decoded.error().path, c.path) << c.input;
    }
    auto document = json::Value::parse(c.input);
    ASSERT_TRUE(document.has_value()) << c.input;
    auto from_value = json::decode<std::vector<bool>>(*document);
    EXPECT_EQ(from_value.has_value(), decoded.has_value()) << c.input << " through a value";
  }
}

// Fills every Holder member, with both forms of Decision, so that each kind passes through
// to_value. Records are compared by their encoded text, since Holder defines no equality.
TEST(JsonMemberTypes, ToValueMatchesTextEncoding) {
  Holder h;
  h.decisions = {Decision(std::string("a")), Decision(DecisionObject{"t", std::nullopt, "s"})};
  h.settings = {{"k", "v"}};
  h.extra = json::Array{1, "two"};
  h.last = Span{1, 2, Source::system};
  h.spans = {Span{3, 4, Source::overlap}};
  json::Value v = json::to_value(h);
  EXPECT_EQ(v.dump(), json::encode(h));
  EXPECT_EQ(v.dump(json::Style::pretty, json::Order::sorted),
            json::encode(h, json::Style::pretty, json::Order::sorted));
  auto back = json::decode<Holder>(v);
  ASSERT_TRUE(back.has_value()) << back.error().text();
  EXPECT_EQ(json::encode(*back), json::encode(h));
}

}  // namespace
