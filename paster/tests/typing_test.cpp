#include "paster/typing.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "paster/utf16.h"
#include "platform/input/fake/fake_input_injector.h"
#include "support/time/manual_clock.h"

namespace hesk::paster {
namespace {

using platform::FakeInputInjector;
using platform::KeyEvent;

class Typing : public ::testing::Test {
 protected:
  std::shared_ptr<support::ManualClock> clock = std::make_shared<support::ManualClock>();
  FakeInputInjector input{clock};
};

TEST_F(Typing, EachUnitIsAPressAndReleasePair) {
  ASSERT_TRUE(type_text(input, "a\nb"));
  auto batches = input.batches();
  ASSERT_EQ(batches.size(), 1u);
  const std::vector<KeyEvent> expected = {
      {0, 'a', 4}, {0, 'a', 6}, {0, '\r', 4}, {0, '\r', 6}, {0, '\n', 4}, {0, '\n', 6}, {0, 'b', 4}, {0, 'b', 6},
  };
  EXPECT_EQ(batches[0].events, expected);
}

TEST_F(Typing, BatchesHoldAtMost512Events) {
  struct Case {
    std::size_t units;
    std::vector<std::size_t> batch_sizes;
  };
  const Case cases[] = {{1, {2}}, {256, {512}}, {257, {512, 2}}, {300, {512, 88}}, {600, {512, 512, 176}}};
  for (const auto& c : cases) {
    FakeInputInjector fresh(clock);
    ASSERT_TRUE(type_text(fresh, std::string(c.units, 'x'))) << c.units;
    std::vector<std::size_t> sizes;
    for (const auto& b : fresh.batches()) sizes.push_back(b.events.size());
    EXPECT_EQ(sizes, c.batch_sizes) << c.units << " units";
  }
}

TEST_F(Typing, ShortBatchStopsWithCountsAndSendsNoMore) {
  input.limit_call(1, 100);
  auto typed = type_text(input, std::string(600, 'x'));
  ASSERT_FALSE(typed);
  EXPECT_EQ(typed.error(), "injected 100/512 key events (blocked by target?)");
  EXPECT_EQ(input.batches().size(), 2u);
}

TEST_F(Typing, TracksHowMuchOfTheTextGotThrough) {
  constexpr std::size_t kAll = static_cast<std::size_t>(-1);
  const std::string grin = "\xF0\x9F\x98\x80";  // one character, two UTF-16 units
  struct Case {
    const char* name;
    std::string text;
    std::size_t injected;
    std::size_t second_call = kAll;  // what the target takes of a follow-up call
    std::size_t typed_bytes;
    std::size_t calls;
  };
  const Case cases[] = {
      {"nothing injected", "abc", 0, kAll, 0, 1},
      {"a press alone types its unit", "abc", 1, kAll, 1, 1},
      {"one full pair", "abc", 2, kAll, 1, 1},
      {"second press", "abc", 3, kAll, 2, 1},
      {"stop after the first half sends the second half", grin + "x", 2, kAll, 4, 2},
      {"stop after the first half's press sends its release too", grin + "x", 1, kAll, 4, 2},
      {"second half refused: the character is not typed", grin + "x", 2, 0, 0, 2},
      {"both halves pressed", grin + "x", 3, kAll, 4, 1},
      {"carriage return of a line feed counts as the line break", "\nx", 1, kAll, 1, 1},
  };
  for (const auto& c : cases) {
    FakeInputInjector fresh(clock);
    fresh.limit_call(0, c.injected);
    if (c.second_call != kAll) fresh.limit_call(1, c.second_call);
    auto typed = type_text_tracked(fresh, c.text);
    ASSERT_FALSE(typed) << c.name;
    EXPECT_EQ(typed.error().typed_bytes, c.typed_bytes) << c.name;
    EXPECT_EQ(typed.error().error, fmt::format("injected {}/{} key events (blocked by target?)", c.injected,
                                               typing_units(c.text).size() * 2))
        << c.name;
    EXPECT_EQ(fresh.batches().size(), c.calls) << c.name;
  }
}

// A surrogate pair at the 256-unit mark goes whole into the next batch.
TEST_F(Typing, BatchesNeverSplitASurrogatePair) {
  struct Case {
    std::size_t units_before;
    std::vector<std::size_t> batch_sizes;
  };
  const Case cases[] = {{254, {512, 2}}, {255, {510, 6}}, {256, {512, 6}}};
  for (const auto& c : cases) {
    FakeInputInjector fresh(clock);
    std::string text(c.units_before, 'x');
    text += "\xF0\x9F\x98\x80y";
    ASSERT_TRUE(type_text(fresh, text)) << c.units_before;
    std::vector<std::size_t> sizes;
    for (const auto& b : fresh.batches()) sizes.push_back(b.events.size());
    EXPECT_EQ(sizes, c.batch_sizes) << c.units_before << " units before the pair";
  }
}

TEST_F(Typing, InvalidUtf8IsTypedWithReplacementCharacters) {
  ASSERT_TRUE(type_text(input, "a\xFF"));
  auto events = input.injected_events();
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[2].scan_code, 0xFFFD);
}

TEST_F(Typing, CtrlChordIsFourSingleEventCalls) {
  send_ctrl_chord(input, kVirtualKeyV);
  auto batches = input.batches();
  ASSERT_EQ(batches.size(), 4u);
  const KeyEvent expected[] = {{17, 0, 0}, {86, 0, 0}, {86, 0, 2}, {17, 0, 2}};
  for (std::size_t i = 0; i < 4; ++i) {
    ASSERT_EQ(batches[i].events.size(), 1u);
    EXPECT_EQ(batches[i].events[0], expected[i]) << "event " << i;
  }
}

}  // namespace
}  // namespace hesk::paster
