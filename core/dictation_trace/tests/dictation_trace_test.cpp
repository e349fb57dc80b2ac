#include "core/dictation_trace/dictation_trace.h"

#include <gtest/gtest.h>

#include <string>

namespace hesk::core {
namespace {

using support::json::Object;
using support::json::Value;

// The FNV-1a 64-bit offset basis: the hash of no bytes at all.
constexpr const char* kEmptyHash = "cbf29ce484222325";

TEST(DictationTrace, NewTraceGivesEmptyShape) {
  EXPECT_EQ(dictation_trace_to_json(new_dictation_trace()).dump(),
            R"({"stages":[],"summary":{},"texts":{},"version":1})");
}

TEST(DictationTrace, HashMatchesPublishedVectors) {
  struct Case {
    const char* text;
    const char* reference;
  };
  const Case cases[] = {
      {"", "t_cbf29ce484222325"},
      {"a", "t_af63dc4c8601ec8c"},
      {"foobar", "t_85944171f73967e8"},
  };
  for (const Case& c : cases) {
    DictationTrace trace = new_dictation_trace();
    EXPECT_EQ(record_trace_text(trace, c.text), c.reference) << c.text;
    ASSERT_TRUE(trace.texts.contains(c.reference)) << c.text;
    EXPECT_EQ("t_" + trace.texts.at(c.reference).hash, c.reference) << c.text;
  }
}

struct StoredCase {
  const char* name;
  std::string input;
  std::string stored;
  std::uint64_t chars;
  std::uint64_t words;
  bool redacted;
};

TEST(DictationTrace, RecordedTextsAreNormalisedAndCounted) {
  const StoredCase cases[] = {
      {"empty", "", "", 0, 0, false},
      {"one line feed", "\n", "", 0, 0, false},
      {"CRLF lines lose their endings", "one\r\ntwo\r\n", "one\ntwo", 7, 2, false},
      {"lone carriage returns are white space", "a\r\rb\r", "a b", 3, 2, false},
      {"blank lines kept, final break dropped", "\n\nx\n", "\n\nx", 3, 1, false},
      {"words normalised per line", "  hi   there \n\tyou ", "hi there\nyou", 12, 3, false},
      {"scalars counted, not bytes", "h\u00e9llo w\u00f6rld", "h\u00e9llo w\u00f6rld", 11, 2, false},
      {"secret line redacted, other line kept", "password=abc\nfine  text", "password= [REDACTED_SECRET]\nfine text",
       37, 4, true},
      {"invalid byte becomes a replacement character",
       "a\xff"
       "b",
       "a\xEF\xBF\xBD"
       "b",
       3, 1, false},
  };
  for (const StoredCase& c : cases) {
    DictationTrace trace = new_dictation_trace();
    std::string reference = record_trace_text(trace, c.input);
    ASSERT_EQ(trace.texts.size(), 1u) << c.name;
    const TraceText& text = trace.texts.at(reference);
    EXPECT_EQ(text.text, c.stored) << c.name;
    EXPECT_EQ(text.chars, c.chars) << c.name;
    EXPECT_EQ(text.words, c.words) << c.name;
    EXPECT_EQ(text.redacted, c.redacted) << c.name;
    // The reference belongs to the stored form: recording that form again finds the same entry.
    EXPECT_EQ(record_trace_text(trace, c.stored), reference) << c.name;
    EXPECT_EQ(trace.texts.size(), 1u) << c.name;
  }
}

TEST(DictationTrace, EmptyTextAndLineFeedShareOneEntry) {
  DictationTrace trace = new_dictation_trace();
  std::string first = record_trace_text(trace, "");
  std::string second = record_trace_text(trace, "\n");
  EXPECT_EQ(first, second);
  ASSERT_EQ(trace.texts.size(), 1u);
  EXPECT_EQ(trace.texts.at(first), (TraceText{kEmptyHash, 0, 0, false, ""}));
}

TEST(DictationTrace, FirstEntryOfARedactedFormIsKept) {
  const std::string literal = "[REDACTED_SECRET]";
  const std::string key = "sk-abcdefghijklmnopqrstuvwx";
  struct Case {
    const char* name;
    std::string first;
    std::string second;
    bool flag;
  };
  const Case cases[] = {
      {"literal marker first", literal, key, false},
      {"real key first", key, literal, true},
  };
  for (const Case& c : cases) {
    DictationTrace trace = new_dictation_trace();
    std::string a = record_trace_text(trace, c.first);
    std::string b = record_trace_text(trace, c.second);
    EXPECT_EQ(a, b) << c.name;
    ASSERT_EQ(trace.texts.size(), 1u) << c.name;
    EXPECT_EQ(trace.texts.at(a).redacted, c.flag) << c.name;
  }
}

TEST(DictationTrace, StageWritesEveryFieldInKeyOrder) {
  DictationTrace trace = new_dictation_trace();
  push_trace_stage(trace, {.stage = "paste", .component = "paster", .function = "insert_text_prefer_direct"});
  push_trace_stage(trace, {.stage = "polish",
                           .component = "stt",
                           .function = "polish",
                           .input = "a",
                           .output = "foobar",
                           .duration_ms = -5,
                           .reason = "user setting",
                           .risk = "meaning",
                           .metadata = Object{{"zeta", 1}, {"alpha", Object{{"y", 2}, {"b", 3}}}}});
  EXPECT_EQ(dictation_trace_to_json(std::move(trace)).dump(),
            R"({"stages":[)"
            R"({"changed":false,"component":"paster","function":"insert_text_prefer_direct","index":0,)"
            R"("metadata":null,"stage":"paste"},)"
            R"({"changed":true,"component":"stt","duration_ms":-5,"function":"polish","index":1,)"
            R"("input_ref":"t_af63dc4c8601ec8c","metadata":{"alpha":{"b":3,"y":2},"zeta":1},)"
            R"("output_ref":"t_85944171f73967e8","reason":"user setting","risk":"meaning","stage":"polish"}],)"
            R"("summary":{},"texts":{)"
            R"("t_85944171f73967e8":{"chars":6,"hash":"85944171f73967e8","redacted":false,"text":"foobar","words":1},)"
            R"("t_af63dc4c8601ec8c":{"chars":1,"hash":"af63dc4c8601ec8c","redacted":false,"text":"a","words":1}},)"
            R"("version":1})");
}

struct ChangeCase {
  const char* name;
  std::optional<std::string_view> input;
  std::optional<std::string_view> output;
  bool changed;
  std::size_t texts;
  bool same_refs;
};

TEST(DictationTrace, ChangedComparesUnredactedTextsWhenBothGiven) {
  const ChangeCase cases[] = {
      {"same text", "hello", "hello", false, 1, true},
      {"only output", std::nullopt, "hello", false, 1, false},
      {"only input", "hello", std::nullopt, false, 1, false},
      {"differ only in spacing", "a  b", "a b", true, 1, true},
      {"different secrets redact alike", "token=one", "token=two", true, 1, true},
      {"different texts", "hello", "world", true, 2, false},
  };
  for (const ChangeCase& c : cases) {
    DictationTrace trace = new_dictation_trace();
    push_trace_stage(trace, {.stage = "s", .component = "c", .function = "f", .input = c.input, .output = c.output});
    ASSERT_EQ(trace.stages.size(), 1u) << c.name;
    const TraceStage& stage = trace.stages[0];
    EXPECT_EQ(stage.changed, c.changed) << c.name;
    EXPECT_EQ(trace.texts.size(), c.texts) << c.name;
    EXPECT_EQ(stage.input_ref.has_value(), c.input.has_value()) << c.name;
    EXPECT_EQ(stage.output_ref.has_value(), c.output.has_value()) << c.name;
    EXPECT_EQ(stage.input_ref.has_value() && stage.input_ref == stage.output_ref, c.same_refs) << c.name;

    Value json = dictation_trace_to_json(std::move(trace));
    const Value& written = json["stages"][0];
    EXPECT_EQ(written.contains("input_ref"), c.input.has_value()) << c.name;
    EXPECT_EQ(written.contains("output_ref"), c.output.has_value()) << c.name;
    EXPECT_FALSE(written.contains("duration_ms")) << c.name;
    EXPECT_FALSE(written.contains("reason")) << c.name;
    EXPECT_FALSE(written.contains("risk")) << c.name;
  }
}

TEST(DictationTrace, UnredactedSecretNeverReachesTheJson) {
  DictationTrace trace = new_dictation_trace();
  push_trace_stage(trace, {.stage = "raw",
                           .component = "stt",
                           .function = "transcribe",
                           .input = "my password=hunter2 ok\nkey sk-proj1234567890abcdefghij",
                           .output = "Authorization: Bearer eyJabc.def.ghi"});
  std::string text = dictation_trace_to_json(std::move(trace)).dump();
  for (const char* secret : {"hunter2", "sk-proj", "eyJabc"}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  }
  EXPECT_NE(text.find(R"("text":"my password= [REDACTED_SECRET]\nkey [REDACTED_SECRET]")"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("text":"Authorization: Bearer [REDACTED_SECRET]")"), std::string::npos) << text;
}

TEST(DictationTrace, SummaryKeepsLastValueInKeyOrder) {
  DictationTrace trace = new_dictation_trace();
  set_trace_metadata(trace, "paste_success", false);
  set_trace_metadata(trace, "output_status", "pasted");
  set_trace_metadata(trace, "paste_success", true);
  EXPECT_EQ(dictation_trace_to_json(trace).dump(),
            R"({"stages":[],"summary":{"output_status":"pasted","paste_success":true},"texts":{},"version":1})");

  // A summary a caller replaced by a non-object is started afresh.
  trace.summary = Value(3);
  set_trace_metadata(trace, "paste_success", 1);
  EXPECT_EQ(trace.summary, Value(Object{{"paste_success", 1}}));
}

}  // namespace
}  // namespace hesk::core
