/*
 * Checks the reading and writing of a list of titled items with a done flag. The first test reads
 * hand-written JSON in its object and array forms and sorts what gets defaults from what fails the
 * whole read. The second encodes a list, pins the exact text, and reads that text back to the same
 * value.
 */
#include "desktop/meeting/model/manual_actions.h"

#include <gtest/gtest.h>

#include <optional>

namespace hesk::meeting {
namespace {

TEST(ManualActions, ReadsItemsWithTheirDefaults) {
  struct Case {
    const char* name;
    const char* text;
    std::optional<ManualActions> expected;  // none: the read fails
  };
  // Only done has a default, false; an item without a title fails the read, and so do the good
  // items beside it. An array item therefore needs one or two elements: [] lacks the title, and
  // ["a",true,1] has one too many.
  const Case cases[] = {
      {"item without done", R"({"items":[{"title":"Book the room"}]})", ManualActions{{{"Book the room", false}}}},
      {"empty object", "{}", ManualActions{}},
      {"unknown members", R"({"items":[{"title":"a","done":true,"at":1}],"v":2})", ManualActions{{{"a", true}}}},
      {"title and true as an array", R"({"items":[["Book the room",true]]})", ManualActions{{{"Book the room", true}}}},
      {"title alone as an array", R"({"items":[["Book the room"]]})", ManualActions{{{"Book the room", false}}}},
      {"whole file as an array", R"([[["a",true]]])", ManualActions{{{"a", true}}}},
      {"item without title", R"({"items":[{"title":"a"},{"done":true}]})", std::nullopt},
      {"empty array item", R"({"items":[[]]})", std::nullopt},
      {"three-element array item", R"({"items":[["a",true,1]]})", std::nullopt},
      {"done not a boolean", R"({"items":[{"title":"a","done":"yes"}]})", std::nullopt},
      {"null items", R"({"items":null})", std::nullopt},
      {"repeated title", R"({"items":[{"title":"a","title":"b"}]})", std::nullopt},
      {"not JSON", "items", std::nullopt},
  };
  for (const Case& c : cases) {
    auto actions = read_manual_actions(c.text);
    if (!c.expected) {
      EXPECT_FALSE(actions) << c.name;
      continue;
    }
    ASSERT_TRUE(actions) << c.name << ": " << actions.error();
    EXPECT_EQ(*actions, *c.expected) << c.name;
  }
}

TEST(ManualActions, FileIsPrettyAndReadsBack) {
  const ManualActions actions{{{"Book the room", true}, {"Send notes", false}}};
  const std::string text = encode_manual_actions(actions);
  // The text is compared byte for byte: two-space indents, title before done, and no newline at
  // the end.
  EXPECT_EQ(text, R"({
  "items": [
    {
      "title": "Book the room",
      "done": true
    },
    {
      "title": "Send notes",
      "done": false
    }
  ]
})");
  auto back = read_manual_actions(text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, actions);
  // An empty list keeps its items member and is written as [] on one line.
  EXPECT_EQ(encode_manual_actions({}), "{\n  \"items\": []\n}");
}

}  // namespace
}  // namespace hesk::meeting
