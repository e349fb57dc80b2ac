/*
 * Tests how records described by a static describe() are decoded from JSON and encoded again.
 * Small structs supply the descriptors, and record_outcome folds a decode and the encode after it
 * into one string, so a comparison can name either a result or an error. Decoding goes straight
 * from text, through a document when later duplicates are kept, or from a json::Value; of these,
 * the direct route is the one that gives a line and column for errors in the record's content. The
 * encoding tests start from full_note, and the last test encodes in a child process that is
 * already exiting.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "support/json/record.h"

namespace json = support::json;

namespace {

// One field of each presence, and both ways of writing an empty optional.
struct Note {
  std::string text;
  std::uint32_t id = 0;
  std::optional<std::string> meaning;  // written as null when empty
  std::optional<std::string> hint;     // left out when empty
  std::string channel = "stable";      // default from the record's initialiser
  // The initialiser says false and the descriptor says true, so the two defaults can be told
  // apart: {"text":"a","id":1} must come back with enabled true.
  bool enabled = false;                // default given to the descriptor
  // A missing key leaves the list empty and it is written as [], but an explicit null is refused,
  // unlike for the optional members.
  std::vector<std::string> tags;

  // The order of the fields here is the order of the keys in declared output, so moving one
  // changes the expected texts below.
  static json::RecordDescriptor<Note> describe() {
    // The alias is for reading: "body" fills text, but encoding writes "text". Both names count as
    // one field, so giving both in an object is a duplicate.
    return json::record("Note", json::field("text", &Note::text).alias("body"), json::field("id", &Note::id),
                        json::optional("meaning", &Note::meaning),
                        json::optional("hint", &Note::hint).omit_when_empty(),
                        json::defaulted("channel", &Note::channel), json::defaulted("enabled", &Note::enabled, true),
                        json::defaulted("tags", &Note::tags));
  }
};

// Contrast to Note, which skips keys it does not know: this record refuses them.
struct StrictPair {
  std::int32_t a = 0;
  std::int32_t b = 0;

  static json::RecordDescriptor<StrictPair> describe() {
    return json::record("StrictPair", json::field("a", &StrictPair::a), json::field("b", &StrictPair::b))
        .deny_unknown_keys();
  }
};

// An optional member whose initialiser holds a value: a missing key must still clear it.
struct Preset {
  std::optional<std::int32_t> level = 5;

  static json::RecordDescriptor<Preset> describe() {
    return json::record("Preset", json::optional("level", &Preset::level));
  }
};

// Holds records inside a list inside a record, so that error paths need both a key and an index,
// as in notes[1].id.
struct Notebook {
  std::string title;
  std::vector<Note> notes;

  static json::RecordDescriptor<Notebook> describe() {
    return json::record("Notebook", json::field("title", &Notebook::title), json::field("notes", &Notebook::notes));
  }
};

// Returns the compact encoding of the decoded record, or "error: " and the error's text. The
// prefix keeps a failure from being taken for an encoding. The path is not added separately, so
// tests that need it on the direct route call json::decode themselves.
template <typename T>
std::string record_outcome(const std::string& text, json::Duplicates duplicates = json::Duplicates::reject) {
  auto decoded = json::decode<T>(text, duplicates);
  if (!decoded) return "error: " + decoded.error().text();
  return json::encode(*decoded);
}

// Each input is judged by its re-encoded form, which also shows what was filled in. An empty
// meaning appears as null, an empty hint disappears, and the keys come out in declared order
// whatever order they were read in.
TEST(JsonRecord, DecodesObjectsByExactKeys) {
  struct Case {
    const char* name;
    const char* input;
    const char* encoded;
  };
  const Case cases[] = {
      {"only required keys; defaults fill the rest", R"({"text":"a","id":1})",
       R"({"text":"a","id":1,"meaning":null,"channel":"stable","enabled":true,"tags":[]})"},
      {"keys in any order", R"({"tags":["x"],"id":2,"enabled":false,"text":"b"})",
       R"({"text":"b","id":2,"meaning":null,"channel":"stable","enabled":false,"tags":["x"]})"},
      {"null optional reads as no value", R"({"text":"a","id":1,"meaning":null,"hint":null})",
       R"({"text":"a","id":1,"meaning":null,"channel":"stable","enabled":true,"tags":[]})"},
      {"optional values present", R"({"text":"a","id":1,"meaning":"m","hint":"h"})",
       R"({"text":"a","id":1,"meaning":"m","hint":"h","channel":"stable","enabled":true,"tags":[]})"},
      {"unknown keys skipped whatever their value",
       R"({"x":{"deep":[1,{"y":null}],"z":"\u00e9"},"text":"a","w":[[]],"id":1,"v":-1.5e3})",
       R"({"text":"a","id":1,"meaning":null,"channel":"stable","enabled":true,"tags":[]})"},
      {"unknown keys may repeat", R"({"x":1,"x":2,"text":"a","id":1})",
       R"({"text":"a","id":1,"meaning":null,"channel":"stable","enabled":true,"tags":[]})"},
      {"alias reads into the field", R"({"body":"via alias","id":1})",
       R"({"text":"via alias","id":1,"meaning":null,"channel":"stable","enabled":true,"tags":[]})"},
      {"white space around the value", " \n\t{\"text\":\"a\",\"id\":1}\r\n ",
       R"({"text":"a","id":1,"meaning":null,"channel":"stable","enabled":true,"tags":[]})"},
  };
  for (const Case& c : cases) EXPECT_EQ(record_outcome<Note>(c.input), c.encoded) << c.name;
}

// Checks the whole sentence and, apart from it, the path. Columns count from 1 and point at the
// offending token: in {"text":"a","text":"b","id":1} the second key opens at column 13. A missing
// field is only known at the end of the object, so {"id":1} reports column 8, its closing brace.
TEST(JsonRecord, RejectsBadInputWithItsSentence) {
  struct Case {
    const char* name;
    const char* input;
    const char* error;
    // Keys and indexes leading to the value at fault. It is empty when the fault lies with the
    // outermost object itself, as with a missing or repeated key, or with the syntax around it.
    const char* path;
  };
  const Case cases[] = {
      {"missing required key", R"({"id":1})", "missing field `text` at line 1 column 8", ""},
      {"keys are case-sensitive", R"({"Text":"a","id":1})", "missing field `text` at line 1 column 19", ""},
      {"duplicate key", R"({"text":"a","text":"b","id":1})", "duplicate field `text` at line 1 column 13", ""},
      {"duplicate after a null", R"({"meaning":null,"text":"a","id":1,"meaning":"x"})",
       "duplicate field `meaning` at line 1 column 35", ""},
      {"name and alias together", R"({"text":"a","body":"b","id":1})", "duplicate field `text` at line 1 column 13",
       ""},
      {"wrong type", R"({"text":5,"id":1})", "invalid type: integer `5`, expected a string at line 1 column 9", "text"},
      {"null for a required text", R"({"text":null,"id":1})",
       "invalid type: null, expected a string at line 1 column 9", "text"},
      {"wrong type in an optional", R"({"text":"a","id":1,"meaning":["m"]})",
       "invalid type: sequence, expected a string at line 1 column 30", "meaning"},
      {"boolean from a number", R"({"text":"a","id":1,"enabled":1})",
       "invalid type: integer `1`, expected a boolean at line 1 column 30", "enabled"},
      {"boolean from a string", R"({"text":"a","id":1,"enabled":"true"})",
       "invalid type: string \"true\", expected a boolean at line 1 column 30", "enabled"},
      {"null list", R"({"text":"a","id":1,"tags":null})", "invalid type: null, expected a sequence at line 1 column 27",
       "tags"},
      {"bad list element", R"({"text":"a","id":1,"tags":["x",2]})",
       "invalid type: integer `2`, expected a string at line 1 column 32", "tags[1]"},
      {"integer out of range", R"({"text":"a","id":4294967296})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 18", "id"},
      {"trailing text", R"({"text":"a","id":1} {})", "trailing characters at line 1 column 21", ""},
      {"trailing comma", R"({"text":"a","id":1,})", "trailing comma at line 1 column 20", ""},
      {"not an object", R"("x")", "invalid type: string \"x\", expected struct Note at line 1 column 1", ""},
      {"number at the top", "12", "invalid type: integer `12`, expected struct Note at line 1 column 1", ""},
      {"empty text", "", "unexpected end of input at line 1 column 1", ""},
      {"only white space", "  \n ", "unexpected end of input at line 2 column 2", ""},
      {"byte-order mark is not white space", "\xEF\xBB\xBF{}", "expected a JSON value at line 1 column 1", ""},
      {"position on a later line", "{\n  \"text\": \"a\",\n  \"id\": \"1\"\n}",
       "invalid type: string \"1\", expected u32 at line 3 column 9", "id"},
      {"missing colon", R"({"text" "a"})", "expected `:` after an object key at line 1 column 9", ""},
      {"key not a string", R"({text:"a"})", "expected a string as object key at line 1 column 2", ""},
  };
  for (const Case& c : cases) {
    auto decoded = json::decode<Note>(std::string(c.input));
    // An assertion that leaves the test, because the lines below read the error, which is there
    // only if decoding failed.
    ASSERT_FALSE(decoded.has_value()) << c.name;
    EXPECT_EQ(decoded.error().text(), c.error) << c.name;
    EXPECT_EQ(decoded.error().path, c.path) << c.name;
  }
}

// The sentence lists the accepted keys as well as the unknown one. In the second input, "c" opens
// at column 8 and is refused even though both required keys are present.
TEST(JsonRecord, DenyUnknownKeysNamesTheKey) {
  EXPECT_EQ(record_outcome<StrictPair>(R"({"a":1,"b":2})"), R"({"a":1,"b":2})");
  EXPECT_EQ(record_outcome<StrictPair>(R"({"a":1,"c":3,"b":2})"),
            "error: unknown field `c`, expected one of `a`, `b` at line 1 column 8");
  // Here the text is read through a document, which keeps no positions for its members, so the
  // same sentence ends without a line and column.
  EXPECT_EQ(record_outcome<StrictPair>(json::Value(json::Object{{"a", 1}, {"b", 2}, {"c", 3}}).dump(),
                                       json::Duplicates::keep_last),
            "error: unknown field `c`, expected one of `a`, `b`");
}

// Preset starts with level 5, so a decoder that merely skipped absent keys would give 5 here. Both
// the text route and the Value route have to reset the member to empty.
TEST(JsonRecord, MissingOptionalClearsAnInitialisedMember) {
  EXPECT_EQ(record_outcome<Preset>("{}"), R"({"level":null})");
  EXPECT_EQ(record_outcome<Preset>(R"({"level":2})"), R"({"level":2})");
  auto through_value = json::decode<Preset>(json::Value(json::Object{}));
  ASSERT_TRUE(through_value.has_value());
  EXPECT_EQ(through_value->level, std::nullopt);
}

// The path grows by one step for each level entered. In the first text the minus sign of -2 stands
// at column 60 and belongs to the second note, hence notes[1].id.
TEST(JsonRecord, ErrorsNameThePathThroughNestedRecords) {
  const char* text = R"({"title":"t","notes":[{"text":"a","id":1},{"text":"b","id":-2}]})";
  auto decoded = json::decode<Notebook>(text);
  ASSERT_FALSE(decoded.has_value());
  EXPECT_EQ(decoded.error().text(), "invalid value: integer `-2`, expected u32 at line 1 column 60");
  EXPECT_EQ(decoded.error().path, "notes[1].id");

  auto missing = json::decode<Notebook>(R"({"title":"t","notes":[{"id":1}]})");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text(), "missing field `text` at line 1 column 30");
  // The path stops at the note that lacks the field, because there is no value for `text` to point
  // at.
  EXPECT_EQ(missing.error().path, "notes[0]");
}

// Compares the two duplicate policies on one text. Rejecting stops at the second "text", column
// 24; keeping the last gives "second", while the field keeps its declared place in the output.
TEST(JsonRecord, DocumentReadersKeepTheLaterDuplicate) {
  const char* text = R"({"text":"first","id":1,"text":"second"})";
  EXPECT_EQ(record_outcome<Note>(text), "error: duplicate field `text` at line 1 column 24");
  EXPECT_EQ(record_outcome<Note>(text, json::Duplicates::keep_last),
            R"({"text":"second","id":1,"meaning":null,"channel":"stable","enabled":true,"tags":[]})");
  // Through a document, errors have no position; the path locates them instead.
  EXPECT_EQ(record_outcome<Note>(R"({"text":"a","id":"x"})", json::Duplicates::keep_last),
            "error: invalid type: string \"x\", expected u32 at `id`");
  EXPECT_EQ(record_outcome<Note>(R"({"id":1})", json::Duplicates::keep_last), "error: missing field `text`");
  // Syntax errors of the document still carry their position.
  EXPECT_EQ(record_outcome<Note>(R"({"text":"a",})", json::Duplicates::keep_last),
            "error: trailing comma at line 1 column 13");
}

// Both routes must accept the same inputs and yield the same record. The third input is an array
// of four elements, matching text, id, meaning and hint in declared order; the seven fields need
// not all be present.
TEST(JsonRecord, DecodeFromValueMatchesDecodeFromText) {
  const char* inputs[] = {
      R"({"text":"a","id":1})",
      R"({"text":"a","id":1,"meaning":"m","hint":"h","channel":"beta","enabled":false,"tags":["t"]})",
      R"(["a",1,null,null])",
  };
  for (const char* input : inputs) {
    auto document = json::Value::parse(input);
    ASSERT_TRUE(document.has_value()) << input;
    auto from_value = json::decode<Note>(*document);
    auto from_text = json::decode<Note>(input);
    // The streamed message is evaluated only when the assertion fails, so error() is not called on
    // a result that holds a value.
    ASSERT_TRUE(from_value.has_value()) << input << ": " << from_value.error().text();
    ASSERT_TRUE(from_text.has_value()) << input;
    // Note has no equality operator, so the records are compared through their encodings.
    EXPECT_EQ(json::encode(*from_value), json::encode(*from_text)) << input;
  }
}

// Sample for the encoding tests. The text needs escapes for a line break and for quotes, meaning
// is empty so that null gets written, and hint is set so that its key appears.
Note full_note() {
  Note n;
  n.text = "line\nwith \"quotes\"";
  n.id = 7;
  n.meaning = std::nullopt;
  n.hint = "h";
  n.channel = "beta";
  n.enabled = true;
  n.tags = {"a", "b"};
  return n;
}

// Sorting changes only the place of the keys: "channel" comes first and "text" last, while the
// elements of tags stay as they are. Style changes only the white space.
TEST(JsonRecord, EncodesByteExactInEachStyleAndOrder) {
  struct Case {
    const char* name;
    json::Style style;
    json::Order order;
    const char* text;
  };
  // The compact texts are raw literals, where \n is already the JSON escape. The pretty text uses
  // ordinary literals, so a JSON escape is spelt \\n and a plain \n is a real line break.
  const Case cases[] = {
      {"compact declared", json::Style::compact, json::Order::declared,
       R"({"text":"line\nwith \"quotes\"","id":7,"meaning":null,"hint":"h","channel":"beta","enabled":true,"tags":["a","b"]})"},
      {"compact sorted", json::Style::compact, json::Order::sorted,
       R"({"channel":"beta","enabled":true,"hint":"h","id":7,"meaning":null,"tags":["a","b"],"text":"line\nwith \"quotes\""})"},
      {"pretty declared", json::Style::pretty, json::Order::declared,
       "{\n"
       "  \"text\": \"line\\nwith \\\"quotes\\\"\",\n"
       "  \"id\": 7,\n"
       "  \"meaning\": null,\n"
       "  \"hint\": \"h\",\n"
       "  \"channel\": \"beta\",\n"
       "  \"enabled\": true,\n"
       "  \"tags\": [\n"
       "    \"a\",\n"
       "    \"b\"\n"
       "  ]\n"
       "}"},
  };
  for (const Case& c : cases) EXPECT_EQ(json::encode(full_note(), c.style, c.order), c.text) << c.name;
}

TEST(JsonRecord, EncodeToValueFollowsTheSameRules) {
  Note n = full_note();
  // With hint empty, to_value must leave out the member altogether rather than store a null, or
  // the two dumps would differ.
  n.hint.reset();
  json::Value v = json::to_value(n);
  EXPECT_EQ(
      v.dump(),
      R"({"text":"line\nwith \"quotes\"","id":7,"meaning":null,"channel":"beta","enabled":true,"tags":["a","b"]})");
  EXPECT_EQ(v.dump(), json::encode(n));
}

// Encodes in the pretty style and compares in the compact one, so the added white space must not
// affect what is read back.
TEST(JsonRecord, RoundTripKeepsEveryValue) {
  Note n = full_note();
  auto back = json::decode<Note>(json::encode(n, json::Style::pretty));
  ASSERT_TRUE(back.has_value()) << back.error().text();
  EXPECT_EQ(json::encode(*back), json::encode(n));
}

// Encoded only by the exit-time test below, so its descriptor is first built inside that test.
struct ExitTimeReport {
  std::string run;
  std::vector<std::string> tags;

  static json::RecordDescriptor<ExitTimeReport> describe() {
    return json::record("ExitTimeReport", json::field("run", &ExitTimeReport::run),
                        json::field("tags", &ExitTimeReport::tags));
  }
};

// Writes to stderr because that is the stream a death test matches. std::_Exit then ends the
// process with code 0 at once, without further handlers or destructors; a crash while encoding
// would never reach it.
void encode_report_at_exit() {
  std::fprintf(stderr, "at exit: %s\n", json::encode(ExitTimeReport{"run-7", {"late", "patch"}}).c_str());
  std::_Exit(0);
}

// A fire-and-forget job may still be encoding while the process exits. The handler, registered
// before the descriptor is built, runs after the statics built later have been destroyed.
TEST(JsonRecordDeathTest, ADescriptorIsStillThereWhileTheProcessExits) {
  // In this style the child starts the test binary afresh instead of going on in a forked copy of
  // the parent, so it cannot inherit a descriptor that was already built.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The result of the first encode is thrown away; the call matters because it builds the
  // descriptor after the handler is registered. Swapping those two statements would let the
  // handler run before the descriptor's statics are destroyed, and the test would prove nothing.
  // The pattern escapes braces and brackets because it is a regular expression.
  EXPECT_EXIT(
      {
        std::atexit(encode_report_at_exit);
        (void)json::encode(ExitTimeReport{"first", {}});
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), R"(at exit: \{"run":"run-7","tags":\["late","patch"\]\})");
}

}  // namespace
