/*
 * Exercises the slot that holds the Groq key: setting, trimming, clearing, and what a reader sees
 * once the slot is poisoned.
 */
#include "desktop/meeting/engine/models/groq_key_slot.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace hesk::meeting {
namespace {

class GroqKeySlot : public ::testing::Test {
 protected:
  // The slot outlives a single test, so it is emptied before and after each one; a leftover key or
  // poisoning would otherwise change the next result.
  void SetUp() override { reset_meeting_groq_key_for_tests(); }
  void TearDown() override { reset_meeting_groq_key_for_tests(); }
};

TEST_F(GroqKeySlot, ASetKeyIsReadTrimmedAndABlankOrAbsentOneClearsIt) {
  EXPECT_EQ(meeting_groq_key(), std::nullopt);
  struct Step {
    std::optional<std::string_view> set;
    std::optional<std::string> read;
  };
  // The steps share one slot and their order matters: the blank value and the absent one each
  // follow a set key, so there is something to clear.
  const Step steps[] = {
      {"  gsk-first \n", "gsk-first"}, {"gsk-second", "gsk-second"}, {" \t ", std::nullopt},
      {"gsk-third", "gsk-third"},      {std::nullopt, std::nullopt},
  };
  for (const Step& step : steps) {
    set_meeting_groq_key(step.set);
    EXPECT_EQ(meeting_groq_key(), step.read) << step.set.value_or("<none>");
  }
}

TEST_F(GroqKeySlot, WhilePoisonedTheOldKeyStays) {
  set_meeting_groq_key("gsk-kept");
  poison_meeting_groq_key_for_tests();
  // After poisoning, neither a new key nor a clear takes effect, while reading still works.
  set_meeting_groq_key("gsk-dropped");
  EXPECT_EQ(meeting_groq_key(), "gsk-kept");
  set_meeting_groq_key(std::nullopt);
  EXPECT_EQ(meeting_groq_key(), "gsk-kept");
}

}  // namespace
}  // namespace hesk::meeting
